// The output of one command run side by side with others: while another
// command's output is shown, what it writes waits, in memory up to a bound
// for each command and one for all of them together, beyond that in a
// temporary file, and beyond what the file takes in memory again after it,
// so that nothing is lost and memory stays bounded. When its turn comes, what
// waited is shown in the order written, and then what arrives as it arrives.
// Text reaches the sink in whole UTF-8 sequences: one whose bytes came in two
// reads waits for the rest (or for the end of the output).
#pragma once

#include <cstddef>
#include <string>

namespace pc::posix {

class JobOutput {
 public:
  // Where shown text goes.
  using Sink = void (*)(const char* text, std::size_t length);

  // The memory that every command's waiting output shares: the bounds, and
  // what is kept now.
  struct Memory {
    std::size_t per_job;
    std::size_t in_all;
    std::size_t used = 0;
  };

  explicit JobOutput(Memory* memory) : memory_(memory) {}
  JobOutput(JobOutput&& other) noexcept;
  JobOutput& operator=(JobOutput&& other) noexcept;
  ~JobOutput();

  // Output that arrived while the command waits its turn.
  void keep(const char* text, std::size_t length);
  // What waited, in the order written: memory first, then the file, then
  // what the file could not take. Its memory and file are given back.
  void show_waiting(Sink sink);
  // Output as it arrives, in the command's turn; last: the output has ended,
  // and a sequence still incomplete is shown as it is.
  void show(const char* text, std::size_t length, bool last, Sink sink);

 private:
  void release();

  Memory* memory_;
  std::string kept_;     // waiting, in memory
  int spill_ = -1;       // waiting beyond kept_: a temporary file
  std::string beyond_;   // waiting beyond a file that took no more
  std::string partial_;  // the start of a sequence whose bytes have not all come
};

}  // namespace pc::posix
