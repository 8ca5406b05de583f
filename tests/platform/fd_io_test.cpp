// The shared write loop: what it does with a full non-blocking descriptor, a
// reader that has gone, and a signal that interrupts it.
#include "platform/posix/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using pc::posix::write_all;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

std::string read_all(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) != 0;)
    if (r > 0) got.append(buf, static_cast<std::size_t>(r));
    else if (errno != EINTR) break;
  return got;
}

TEST(WriteAll, WaitsWhileANonBlockingPipeIsFullAndKeepsErrno) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
  const std::string data = pattern(1 << 20);  // far more than a pipe holds
  std::string got;
  std::thread reader([&] {
    usleep(20'000);  // the writer meets a full pipe first
    got = read_all(p[0]);
  });
  errno = 1234;
  EXPECT_EQ(write_all(p[1], data.data(), data.size()), 0);
  EXPECT_EQ(errno, 1234);
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_TRUE(got == data);
}

TEST(WriteAll, ReportsAReaderThatHasGone) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  EXPECT_EQ(write_all(p[1], "x", 1), EPIPE);
  close(p[1]);
  EXPECT_EQ(write_all(-1, "x", 1), EBADF);
  sigaction(SIGPIPE, &old, nullptr);
}

// What went out before an error: a file that takes four bytes of ten.
TEST(WriteAll, SaysHowMuchWentOutBeforeAnError) {
  char name[] = "/tmp/korvex-write-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  unlink(name);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit four{4, RLIM_INFINITY};
    std::size_t written = 99;
    if (setrlimit(RLIMIT_FSIZE, &four) != 0) _exit(2);
    const int error = write_all(fd, "0123456789", 10, nullptr, &written);
    _exit(error == EFBIG && written == 4 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::size_t written = 99;
  EXPECT_EQ(write_all(fd, "ab", 2, nullptr, &written), 0);
  EXPECT_EQ(written, 2u);
  close(fd);
}

std::atomic<bool> g_stop_asked{false};
bool stop_now() {
  g_stop_asked = true;
  return true;
}
void on_signal(int) {}

// A signal while the write is blocked: given up when stop says so, retried
// (every byte out once the reader drains) without stop.
TEST(WriteAll, ASignalStopsItOnlyWhenTheCallerSays) {
  struct sigaction act {}, old {};
  act.sa_handler = on_signal;  // no SA_RESTART: the blocked write fails with EINTR
  sigemptyset(&act.sa_mask);
  sigaction(SIGUSR1, &act, &old);
  for (bool with_stop : {true, false}) {
    SCOPED_TRACE(with_stop ? "with stop" : "without stop");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string data = pattern(1 << 18);
    const pthread_t writer = pthread_self();
    std::string got;
    std::atomic<bool> done{false};
    // A write that has put some bytes in the pipe returns their count when
    // interrupted; the signals go on until one meets a write with none.
    std::thread other([&] {
      for (int i = 0; with_stop ? !done : i < 3; ++i) {
        usleep(10'000);
        pthread_kill(writer, SIGUSR1);
      }
      if (!with_stop) got = read_all(p[0]);
      close(p[0]);
    });
    g_stop_asked = false;
    const int error = write_all(p[1], data.data(), data.size(), with_stop ? stop_now : nullptr);
    done = true;
    close(p[1]);
    other.join();
    if (with_stop) {
      EXPECT_EQ(error, EINTR);
      EXPECT_TRUE(g_stop_asked);
    } else {
      EXPECT_EQ(error, 0);
      EXPECT_TRUE(got == data);
    }
  }
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
