// The waiting output of a command run side by side, without processes: what
// the sink is given, in which order, in which pieces, what memory it keeps,
// and when it leaves the rest in the pipe.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/job_output.h"
#include "platform/screen.h"
#include "platform/window_stream.h"

namespace {

using pc::posix::JobOutput;

std::vector<std::string> Pieces;
void Collect(const char* text, std::size_t length) { Pieces.emplace_back(text, length); }

std::string seen() {
  std::string all;
  for (const std::string& piece : Pieces) all += piece;
  return all;
}

class JobOutputTest : public testing::Test {
 protected:
  void SetUp() override { Pieces.clear(); }
  JobOutput::Memory memory_{1 << 20, 16 << 20};
};

// The window's screen and the stream that feeds it, as the window's sink
// takes a command's output.
pc::Screen* WindowScreen = nullptr;
pc::WindowStream* Window = nullptr;
void ToWindow(const char* text, std::size_t length) {
  Pieces.emplace_back(text, length);
  Window->write(*WindowScreen, std::string_view(text, length));
}
std::u32string window_row(const pc::Screen& screen) {
  std::u32string row;
  for (int x = 3; x <= 22; ++x) row += screen.at(x, 2).ch;
  return row;
}

// A glyph whose bytes come in two reads (or more), kept while the command
// waits or passed in its turn, reaches the sink byte for byte in the order
// written, and the window shows it whole wherever the reads split it.
TEST_F(JobOutputTest, AGlyphSplitAcrossReadsReachesTheWindowWhole) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
  pc::Screen whole(30, 6);
  whole.window(3, 2, 22, 4);
  pc::WindowStream one;
  one.write(whole, text);
  one.end(whole);
  const std::u32string shown = window_row(whole);
  ASSERT_EQ(shown.substr(0, 4), U"a\u00e9\u20ac\U0001F600");  // the last one is wide: two cells
  ASSERT_NE(shown.find(U'z'), std::u32string::npos);
  ASSERT_EQ(shown.find(U'\uFFFD'), std::u32string::npos);
  for (std::size_t first = 0; first <= text.size(); ++first) {
    for (std::size_t second = first; second <= text.size(); ++second) {
      SCOPED_TRACE(std::to_string(first) + " " + std::to_string(second));
      Pieces.clear();
      pc::Screen screen(30, 6);
      screen.window(3, 2, 22, 4);
      pc::WindowStream stream;
      WindowScreen = &screen;
      Window = &stream;
      JobOutput out(&memory_);
      // The first read waits; its turn comes; the rest arrives in two reads.
      out.keep(text.data(), first);
      out.show_waiting(ToWindow);
      ToWindow(text.data() + first, second - first);
      ToWindow(text.data() + second, text.size() - second);
      stream.end(screen);
      EXPECT_EQ(seen(), text);
      EXPECT_TRUE(window_row(screen) == window_row(whole));
    }
  }
}

// NUL and every other byte pass unchanged, shown at once or after waiting.
TEST_F(JobOutputTest, EveryByteIsKeptAndShownUnchanged) {
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  bytes += std::string("\0\0end", 5);
  JobOutput out(&memory_);
  ASSERT_GE(out.room(), bytes.size());
  out.keep(bytes.data(), bytes.size());
  out.show_waiting(Collect);
  EXPECT_EQ(seen(), bytes);
  EXPECT_EQ(memory_.used, 0u);
}

std::int64_t FakeNow = 0;
std::int64_t fake_clock() { return FakeNow; }

// What waits goes to memory up to the bounds of a stream and of all streams,
// then to a temporary file, then, beyond what the file takes, to memory
// again within the same bounds; where nothing takes more, room() says so and
// the rest stays in the pipe, to be read in its turn. Every case shows the
// output in the order written, memory never passes its bounds and is all
// given back.
TEST_F(JobOutputTest, WaitingOutputGoesToMemoryThenTheFileThenStaysInThePipe) {
  std::string written;
  for (int i = 0; i < 40000; ++i) written += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::size_t per_job, in_all, file_limit;  // file_limit 0: the file takes all
    const char* tmpdir;
    bool in_pipe;  // some of it must wait in the pipe
  } cases[] = {
      {"in memory", 1 << 20, 16 << 20, 0, nullptr, false},
      {"memory then file", 1000, 16 << 20, 0, nullptr, false},
      {"all streams' memory used up, then file", 1 << 20, 700, 0, nullptr, false},
      {"memory, a file that takes 8 KiB, memory, pipe", 10000, 16 << 20, 8192, nullptr, true},
      {"memory, a file that takes nothing, memory, pipe", 10000, 16 << 20, 1, nullptr, true},
      {"no file can be made: memory, pipe", 1000, 16 << 20, 0, "/nonexistent-korvex-dir", true},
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
        JobOutput other(&memory);  // a stream that keeps some of all streams' memory
        other.keep("0123456789", 10);
        JobOutput out(&memory);
        // Reads of uneven sizes, as a pipe gives them, as far as there is room.
        std::size_t at = 0, most = 0;
        for (std::size_t step = 1; at < written.size(); step = step * 3 % 997 + 1) {
          const std::size_t room = out.room();
          if (room == 0) break;
          const std::size_t n = std::min({step, room, written.size() - at});
          out.keep(written.data() + at, n);
          at += n;
          most = std::max(most, memory.used);
        }
        if ((at < written.size()) != c.in_pipe || memory.refused != c.in_pipe) _exit(5);
        out.show_waiting(Collect);
        // Its turn: the rest is read from the pipe as it comes.
        Collect(written.data() + at, written.size() - at);
        if (seen() != written) _exit(1);
        if (most > std::min(c.in_all, c.per_job + 10)) _exit(2);
        if (memory.used != 10 || memory.files != 0) _exit(3);  // only the other's memory is still kept
      }
      _exit(memory.used == 0 ? 0 : 4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << c.name << ": 1 order or content, 2 memory beyond its bound, 3 or 4 memory or file not given "
        << "back, 5 the pipe used otherwise than expected; status " << status;
  }
}

// A file that could not be made is not tried again until a while later, and
// then it is: the output goes on into it.
TEST_F(JobOutputTest, AFailedFileIsTriedAgainOnlyAfterAWhile) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", "/nonexistent-korvex-dir", 1);
    JobOutput::Memory memory{4, 16 << 20};
    memory.now = fake_clock;
    FakeNow = 1000;
    JobOutput out(&memory);
    if (out.room() != 4) _exit(1);
    out.keep("abcd", 4);
    if (out.room() != 0) _exit(2);
    ::unsetenv("TMPDIR");  // a file could be made now, but it is not tried yet
    FakeNow += JobOutput::kRetry - 1;
    if (out.room() != 0 || memory.files != 0) _exit(3);
    FakeNow += 1;
    if (out.room() == 0 || memory.files != 1) _exit(4);
    out.keep("efgh", 4);
    Pieces.clear();
    out.show_waiting(Collect);
    _exit(seen() == "abcdefgh" && memory.files == 0 ? 0 : 5);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// No file is opened where the descriptors are spoken for.
TEST_F(JobOutputTest, NoFileWithoutRoomForItsDescriptor) {
  JobOutput::Memory memory{4, 16 << 20};
  memory.file_room = 0;
  JobOutput out(&memory);
  out.keep("abcd", 4);
  EXPECT_EQ(out.room(), 0u);
  EXPECT_EQ(memory.files, 0);
  EXPECT_TRUE(memory.refused);
  memory.file_room = 1;
  EXPECT_GT(out.room(), 0u);
  EXPECT_EQ(memory.files, 1);
}

// Taken from a pipe, into memory and then into the file (moved by the
// kernel), and shown straight to a descriptor: the same bytes in order.
TEST_F(JobOutputTest, OutputTakenFromAPipeAndShownStraightToADescriptor) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::string written;
  for (int i = 0; i < 3000; ++i) written += "row " + std::to_string(i) + "\t\r\n";
  written += std::string("\0\xff", 2);
  ASSERT_LT(written.size(), 60000u);  // all of it fits in both pipes
  ASSERT_EQ(::write(in[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
  ::close(in[1]);
  JobOutput::Memory memory{1000, 16 << 20};
  JobOutput store(&memory);
  char buffer[64 * 1024];
  long n;
  while (std::size_t room = store.room()) {
    n = store.keep_from(in[0], room, buffer);
    if (n <= 0) break;
  }
  EXPECT_EQ(memory.used, 1000u);
  EXPECT_EQ(memory.files, 1);
  Pieces.clear();
  store.show_waiting(Collect, out[1]);
  ::close(out[1]);
  std::string got = seen();  // what the sink was given (the memory's part)
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
  EXPECT_TRUE(got == written);
  EXPECT_EQ(seen().size(), 1000u);
  EXPECT_EQ(memory.files, 0);
  ::close(in[0]);
  ::close(out[0]);
}

// A store moved (as the table of jobs moves its entries) keeps its output
// and its account of memory and files.
TEST_F(JobOutputTest, AMovedStoreKeepsItsOutput) {
  JobOutput::Memory memory{4, 16 << 20};
  JobOutput first(&memory);
  first.keep("abcd", 4);
  ASSERT_GT(first.room(), 0u);  // a file
  first.keep("efgh", 4);
  JobOutput moved(std::move(first));
  JobOutput assigned(&memory);
  assigned.keep("zz", 2);
  assigned = std::move(moved);
  EXPECT_EQ(memory.used, 4u);
  EXPECT_EQ(memory.files, 1);
  assigned.show_waiting(Collect);
  EXPECT_EQ(seen(), "abcdefgh");
  EXPECT_EQ(memory.used, 0u);
  EXPECT_EQ(memory.files, 0);
}

}  // namespace
