// One stream of a command run side by side with others (its output, or in
// line mode its errors apart): while another command's turn is shown, what
// it writes waits, first in memory up to a bound for each command and one for
// all of them together, then in a temporary file, and beyond what the file
// takes in memory again, within the same bounds. When nothing can take more,
// room() says so and the rest waits in the command's pipe (the command
// blocks on it, as on a slow terminal) until its turn comes. Memory stays
// bounded whatever the file does; a file that failed is tried again rarely.
//
// When its turn comes, what waited is shown in the order written, and then
// what arrives as it arrives; every byte passes unchanged (in the window,
// the stream that takes it joins a sequence whose bytes came in two reads).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/posix/clock.h"

namespace pc::posix {

class JobOutput {
 public:
  // Where shown text goes.
  using Sink = void (*)(const char* text, std::size_t length);

  // What every command's waiting output shares: the bounds of memory and
  // what is kept now; the temporary files open, and how many more may be
  // opened now; when a file may be tried again after one failed; whether
  // output has been left in a pipe for want of room.
  struct Memory {
    std::size_t per_job;
    std::size_t in_all;
    std::size_t used = 0;
    int files = 0;
    int file_room = INT_MAX;
    std::int64_t retry_at = 0;  // on the clock below, in nanoseconds
    bool refused = false;
    std::int64_t (*now)() = coarse_now_ns;
    // More descriptors, when a file's open finds none (nullptr: none to be had).
    bool (*raise_file_limit)() = nullptr;
  };
  // How long a file that failed is left alone.
  static constexpr std::int64_t kRetry = 1'000'000'000;

  explicit JobOutput(Memory* memory) : memory_(memory) {}
  JobOutput(JobOutput&& other) noexcept;
  JobOutput& operator=(JobOutput&& other) noexcept;
  ~JobOutput();

  // How many bytes keep() takes now; 0: none, the rest waits in the pipe
  // (memory->refused is then set).
  std::size_t room();
  // Output that arrived while the command waits its turn: at most what
  // room() gave (more is kept all the same, in memory).
  void keep(const char* text, std::size_t length);
  // The same, taken from the pipe: at most most bytes (what room() gave),
  // moved by the kernel when they go into the file, else read through
  // buffer (of at least most bytes). What read gives: the bytes taken, 0 at
  // the pipe's end, or -1 with errno.
  long keep_from(int pipe, std::size_t most, char* buffer);
  // Whether anything waits.
  bool waiting() const { return !kept_.empty() || spill_ >= 0 || !beyond_.empty(); }
  // What waited, in the order written: memory first, then the file, then
  // the memory after it. Its memory and file are given back. The file's part
  // goes straight to direct when it is given (the kernel copies it), as far
  // as direct takes it; the rest goes to the sink.
  void show_waiting(Sink sink, int direct = -1);

 private:
  std::size_t memory_room() const;
  bool open_file();
  bool reserve();
  void release();

  Memory* memory_;
  std::string kept_;       // waiting, in memory
  int spill_ = -1;         // waiting after kept_: a temporary file
  std::size_t size_ = 0;   // the bytes the file holds
  std::size_t reserved_ = 0;   // its space set aside (size_ and more)
  bool unreserved_ = false;    // its file system sets no space aside
  std::string beyond_;     // waiting after a file that took no more
};

}  // namespace pc::posix
