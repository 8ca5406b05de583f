// The waiting output of a command run side by side, without processes: what
// the sink is given, in which order, in which pieces, and what memory it keeps.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/posix/job_output.h"

namespace {

using pc::posix::JobOutput;

std::vector<std::string> Pieces;
void Collect(const char* text, std::size_t length) { Pieces.emplace_back(text, length); }

std::string seen() {
  std::string all;
  for (const std::string& piece : Pieces) all += piece;
  return all;
}

// Whether the piece ends with a whole UTF-8 sequence (or with none begun).
bool ends_whole(const std::string& piece) {
  std::size_t at = piece.size(), continuation = 0;
  while (at > 0 && (static_cast<unsigned char>(piece[at - 1]) & 0xC0) == 0x80) --at, ++continuation;
  if (at == 0) return continuation == 0;
  const unsigned char lead = static_cast<unsigned char>(piece[at - 1]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return length <= continuation + 1;
}

class JobOutputTest : public testing::Test {
 protected:
  void SetUp() override { Pieces.clear(); }
  JobOutput::Memory memory_{1 << 20, 16 << 20};
};

// A sequence whose bytes come in two reads (or more) reaches the sink whole,
// wherever the reads split it; the end of the output shows what is left as it is.
TEST_F(JobOutputTest, ASequenceSplitAcrossReadsIsShownWhole) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
  for (std::size_t first = 0; first <= text.size(); ++first) {
    for (std::size_t second = first; second <= text.size(); ++second) {
      Pieces.clear();
      JobOutput out(&memory_);
      out.show(text.data(), first, false, Collect);
      out.show(text.data() + first, second - first, false, Collect);
      out.show(text.data() + second, text.size() - second, false, Collect);
      out.show(nullptr, 0, true, Collect);
      EXPECT_EQ(seen(), text) << first << " " << second;
      for (const std::string& piece : Pieces) EXPECT_TRUE(ends_whole(piece)) << first << " " << second;
    }
  }
  // Cut short: the start of a sequence shows at the end as it is, and a
  // lone continuation byte never waits.
  const std::pair<std::string, std::string> ends[] = {{"x\xe2\x82", "x"}, {"\x80\x80", "\x80\x80"}, {"\xf0", ""}};
  for (const auto& [given, before_end] : ends) {
    Pieces.clear();
    JobOutput out(&memory_);
    out.show(given.data(), given.size(), false, Collect);
    EXPECT_EQ(seen(), before_end);
    out.show(nullptr, 0, true, Collect);
    EXPECT_EQ(seen(), given);
  }
}

// NUL and every other byte pass unchanged, shown at once or after waiting.
TEST_F(JobOutputTest, EveryByteIsKeptAndShownUnchanged) {
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  bytes += std::string("\0\0end", 5);
  JobOutput out(&memory_);
  out.keep(bytes.data(), bytes.size());
  out.show_waiting(Collect);
  out.show(bytes.data(), bytes.size(), false, Collect);
  out.show(nullptr, 0, true, Collect);
  EXPECT_EQ(seen(), bytes + bytes);
}

// What waits, beyond the memory of a job and of all jobs together, goes to
// a temporary file, and beyond what the file takes, to memory after it: it
// shows in the order written, and its memory is given back.
TEST_F(JobOutputTest, WaitingOutputShowsInTheOrderWrittenFromMemoryFileAndBeyond) {
  std::string written;
  for (int i = 0; i < 4000; ++i) written += "line " + std::to_string(i) + "\n";
  // Reads of uneven sizes, as a pipe gives them.
  auto keep_all = [&written](JobOutput& out) {
    for (std::size_t at = 0, step = 1; at < written.size(); at += step, step = step * 3 % 997 + 1)
      out.keep(written.data() + at, std::min(step, written.size() - at));
  };
  struct Case {
    const char* name;
    std::size_t per_job, in_all, file_limit;  // file_limit 0: the file takes all
    const char* tmpdir;
  } cases[] = {
      {"in memory", 1 << 20, 16 << 20, 0, nullptr},
      {"memory then file", 1000, 16 << 20, 0, nullptr},
      {"memory, file, then memory again", 1000, 16 << 20, 8192, nullptr},
      {"all jobs' memory used up", 1 << 20, 700, 0, nullptr},
      {"no file can be made", 1000, 16 << 20, 0, "/nonexistent-korvex-dir"},
  };
  for (const Case& c : cases) {
    // In a child: the file's limit and TMPDIR stay there.
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (c.tmpdir) ::setenv("TMPDIR", c.tmpdir, 1);
      if (c.file_limit) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{c.file_limit, c.file_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      Pieces.clear();
      JobOutput::Memory memory{c.per_job, c.in_all};
      {
        JobOutput other(&memory);  // a job that keeps some of all jobs' memory
        other.keep("0123456789", 10);
        JobOutput out(&memory);
        keep_all(out);
        // Where the file takes everything, memory keeps to its bounds.
        const bool bounded = c.tmpdir || c.file_limit || memory.used <= std::min(c.in_all, c.per_job + 10);
        out.show_waiting(Collect);
        out.show(nullptr, 0, true, Collect);
        if (seen() != written) _exit(1);
        if (!bounded) _exit(2);
        if (memory.used != 10) _exit(3);  // only the other's memory is still kept
      }
      _exit(memory.used == 0 ? 0 : 4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << c.name << ": 1 order or content, 2 memory beyond its bound, 3 or 4 memory not given back; status "
        << status;
  }
}

// A store moved (as the table of jobs moves its entries) keeps its output
// and its account of memory.
TEST_F(JobOutputTest, AMovedStoreKeepsItsOutput) {
  JobOutput::Memory memory{4, 16 << 20};
  JobOutput first(&memory);
  first.keep("abcdefgh", 8);
  JobOutput moved(std::move(first));
  JobOutput assigned(&memory);
  assigned.keep("zz", 2);
  assigned = std::move(moved);
  EXPECT_EQ(memory.used, 4u);
  assigned.show_waiting(Collect);
  EXPECT_EQ(seen(), "abcdefgh");
  EXPECT_EQ(memory.used, 0u);
}

}  // namespace
