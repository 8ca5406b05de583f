// Line mode for any host: the screen model's rows as plain text lines. A row
// goes out as a line when the cursor leaves it by a line feed, when it wraps
// (then without a line end, so that a long path stays one line), or at a
// flush point (a key wait, a command, the end). A row that has not changed
// since it went out does not go out again, so text overwritten in place (the
// progress row) never reaches the output. The host writes what is composed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/screen.h"

namespace pc {

class Lines final : public Screen::RowListener {
 public:
  // Lines of screen's rows, each ended by line_end; send gets the text
  // composed so far (then cleared) when it grows large, and at flush.
  Lines(Screen& screen, std::string_view line_end, std::function<void(const std::string&)> send);

  void row_left(int row, Screen::Leave how) override;
  // Every changed row, top to bottom, ends as a line; then flush.
  void flush_point();
  // What is composed goes to send.
  void flush();

 private:
  void emit(int row, bool wrapped, int last);

  Screen& screen_;
  std::string line_end_;
  std::function<void(const std::string&)> send_;
  std::string out_;
  bool continued_ = false;
};

}  // namespace pc
