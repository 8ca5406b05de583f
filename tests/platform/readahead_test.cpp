// The read-ahead behind chdir and the search: a scan gives the same entries,
// errors and order with it as without it, holds no more than its budget, and
// never lets a command run anywhere but in the directory chdir entered.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/readahead.h"
#include "platform/posix/services_internal.h"
#include "platform/services.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The scan as the program makes it: breadth first from the root, entering
// each directory found (but dot names) in the order found, searching each one
// entered. Every call's outcome is written down.
std::string scan_transcript() {
  std::string out;
  std::deque<std::string> queue{"\\"};
  pc::ffblk found{};
  while (!queue.empty()) {
    std::string path = queue.front();
    queue.pop_front();
    if (pc::chdir(path.c_str()) != 0) {
      out += "cannot enter " + path + ": " + pc::error_text() + "\n";
      continue;
    }
    out += "in " + path + "\n";
    int r = pc::findfirst("*.*", &found, pc::FA_HIDDEN | pc::FA_DIREC);
    for (; r == 0; r = pc::findnext(&found)) {
      char attr[8];
      std::snprintf(attr, sizeof attr, " %02x\n", found.ff_attrib);
      out += std::string("  ") + found.ff_name + attr;
      if (found.ff_name[0] != '.' && (found.ff_attrib & pc::FA_DIREC))
        queue.push_back(path == "\\" ? "\\" + std::string(found.ff_name) : path + "\\" + found.ff_name);
    }
    out += std::string("  end: ") + (pc::error_code() == pc::ENMFILE ? "no more" : pc::error_text()) + "\n";
  }
  return out;
}

class ReadAheadTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/korvex-ahead-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    top_ = name;
    ::chmod(top_.c_str(), 0755);
    root_ = top_ + "/drive";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    start_ = here;
    if (const char* v = std::getenv("KORVEX_DRIVE")) saved_drive_ = v;
  }

  void TearDown() override {
    ASSERT_EQ(::chdir(start_.c_str()), 0);
    if (saved_drive_.empty()) ::unsetenv("KORVEX_DRIVE"); else ::setenv("KORVEX_DRIVE", saved_drive_.c_str(), 1);
    pc::posix::services_reset_for_test();
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(top_, fs::directory_options::skip_permission_denied, ec))
      if (e.is_directory(ec) && !e.is_symlink(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(top_, ec);
  }

  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  void dir(const std::string& rel, mode_t mode = 0755) {
    fs::create_directories(at(rel));
    ::chmod(at(rel).c_str(), mode);
  }
  void file(const std::string& rel) { std::ofstream(at(rel)) << "x"; }

  // A fresh drive at the tree's root, with the read-ahead's workers (0: off)
  // and budget (0: the usual one).
  void start(int workers, std::size_t budget = 0, bool walk_by_names = false) {
    ::setenv("KORVEX_DRIVE", root_.c_str(), 1);
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    pc::posix::services_reset_for_test(walk_by_names);
    pc::posix::readahead_reset_for_test(workers, budget);
  }

  // The transcripts without and with the read-ahead, in a child that runs as
  // "nobody" when this is root, so that the permissions count; the second
  // line of the result says how many listings were read ahead.
  std::string both_ways(int workers, std::size_t budget = 0, int fds = 0,
                        const std::function<bool()>& prepare = {}, int threads = -1) {
    std::string log = top_ + "/transcripts";
    std::ofstream(log).close();
    ::chmod(log.c_str(), 0666);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int out = ::open(log.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (prepare && !prepare()) _exit(77);
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(77);
      if (threads >= 0) {
        // As many threads as the user may have, besides this process: the
        // workers that cannot be made are fewer workers.
        rlimit few{static_cast<rlim_t>(threads + 1), static_cast<rlim_t>(threads + 1)};
        if (::setrlimit(RLIMIT_NPROC, &few) != 0) _exit(78);
      }
      std::string text;
      start(0);
      text += scan_transcript() + "--\n";
      start(workers, budget);
      if (fds > 0) {
        // The workers start at the scan's first chdir; here they run out of
        // descriptors with the scan, not before.
        scan_transcript();
        int lowest = ::open("/dev/null", O_RDONLY);
        ::close(lowest);
        rlimit few{static_cast<rlim_t>(lowest + fds), static_cast<rlim_t>(lowest + fds)};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(78);
      }
      text += scan_transcript() + "--\n";
      const pc::posix::ReadAheadFigures f = pc::posix::readahead_figures_for_test();
      text += std::to_string(f.taken) + " taken, peak " + std::to_string(f.peak) + ", " +
              std::to_string(f.workers) + " workers\n";
      _exit(::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 79);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77) return "skip";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    return read_text(log);
  }

  // Splits what both_ways gave: without, with, the last line.
  static void parts(const std::string& all, std::string* without, std::string* with, std::string* figures) {
    std::size_t one = all.find("--\n");
    std::size_t two = all.find("--\n", one + 3);
    ASSERT_NE(two, std::string::npos) << all;
    *without = all.substr(0, one);
    *with = all.substr(one + 3, two - one - 3);
    *figures = all.substr(two + 3);
  }

  void swap_after_the_read();

  std::string top_, root_, start_, saved_drive_;
};

// A tree of every shape the scan meets: wide and deep, hidden directories,
// links, files, a directory that may be entered but not read, one that may
// be read but not entered, and one that allows neither.
TEST_F(ReadAheadTest, AScanGivesTheSameWithAndWithoutIt) {
  for (int i = 0; i < 120; ++i) dir("wide/w" + std::to_string(i) + "/x");
  std::string chain = "deep";
  for (int i = 0; i < 60; ++i) chain += "/level" + std::to_string(i);
  dir(chain);
  dir(".hidden/inside");
  dir("a/.dot");
  file("a/file");
  file("wide/w7/file");
  ASSERT_EQ(::symlink("../wide", at("a/link").c_str()), 0);
  ASSERT_EQ(::symlink("/", at("toroot").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", at("dangling").c_str()), 0);
  dir("back\\slash/in");
  dir("locked/inside");
  dir("readonly/inside");
  dir("closed/inside");
  dir("wide/w3/locked2/inside");
  ::chmod(at("locked").c_str(), 0311);
  ::chmod(at("wide/w3/locked2").c_str(), 0311);
  ::chmod(at("readonly").c_str(), 0644);
  ::chmod(at("closed").c_str(), 0);
  // Most of the directories come from the workers, unless a loaded machine
  // leaves them unscheduled while the scan reads for itself: then the scan
  // is tried again, and each try must give the same transcript.
  std::string without, with, figures;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string all = both_ways(4);
    if (all == "skip") GTEST_SKIP() << "cannot drop root privileges";
    parts(all, &without, &with, &figures);
    ASSERT_EQ(with, without);
    if (std::atoi(figures.c_str()) > 100) break;
  }
  EXPECT_NE(without.find("cannot enter \\readonly: Permission denied"), std::string::npos) << without;
  EXPECT_NE(without.find("cannot enter \\closed: Permission denied"), std::string::npos) << without;
  EXPECT_NE(without.find("in \\locked\n  end: Permission denied"), std::string::npos) << without;
  EXPECT_GT(std::atoi(figures.c_str()), 100) << figures;
}

// Mount points below the root's own directories, as the workers find them:
// other file systems, never listed.
TEST_F(ReadAheadTest, MountPointsBelowAreFoundTheSame) {
  dir("x/inner");
  dir("a/bound");
  dir("a/tmpfs");
  dir("a/plain/b/bound2");
  const std::string root = root_;
  std::string all = both_ways(3, 0, 0, [root] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const char* m : {"/a/bound", "/a/plain/b/bound2"})
      if (::mount((root + "/x").c_str(), (root + m).c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    if (::mount("none", (root + "/a/tmpfs").c_str(), "tmpfs", 0, "mode=755") != 0) return false;
    return ::mkdir((root + "/a/tmpfs/sub").c_str(), 0755) == 0;
  });
  if (all == "skip") GTEST_SKIP() << "cannot make mounts here (needs root and unshare) or drop privileges";
  std::string without, with, figures;
  parts(all, &without, &with, &figures);
  EXPECT_EQ(with, without);
  // The scan's searches never give a mount point.
  EXPECT_NE(without.find("in \\a\\plain\\b\n  . 12\n  .. 12\n  end: no more"), std::string::npos) << without;
  for (const char* name : {"bound", "tmpfs", "sub"}) EXPECT_EQ(without.find(name), std::string::npos) << without;
}

// With a budget too small for the predictions of a wide directory, and a
// directory too big for what is left for listings: what does not fit is read
// by the scan itself, and no more than the budget is ever held. The wider
// directory's predictions, held when the workers start, leave no room for
// all of their read buffers: fewer workers start, or none until the scan
// has consumed some.
TEST_F(ReadAheadTest, WhatDoesNotFitTheBudgetIsReadByTheScan) {
  const std::string longer(200, 'n');
  dir("wide/big");
  for (int i = 0; i < 500; ++i) file("wide/big/" + std::to_string(i) + longer);
  dir("wide/big/sub");
  const std::size_t budget = 256 << 10;
  int made = 0;
  for (int width : {600, 800}) {
    for (; made < width; ++made) dir("wide/" + std::to_string(made) + longer);
    std::string without, with, figures;
    for (int attempt = 0; attempt < 5; ++attempt) {  // as above, for a loaded machine
      std::string all = both_ways(2, budget);
      if (all == "skip") GTEST_SKIP() << "cannot drop root privileges";
      parts(all, &without, &with, &figures);
      ASSERT_EQ(with, without) << width;
      std::size_t peak = std::strtoul(figures.c_str() + figures.find("peak ") + 5, nullptr, 10);
      ASSERT_LE(peak, budget) << width << ": " << figures;
      if (std::atoi(figures.c_str()) > 0) break;
    }
    EXPECT_GT(std::atoi(figures.c_str()), 0) << width << ": " << figures;
  }
}

// With only a few descriptors free, the workers give theirs back when the
// scan runs out, and the scan goes on as without them.
TEST_F(ReadAheadTest, AScanWithFewDescriptorsGoesOn) {
  for (int i = 0; i < 60; ++i) dir("d" + std::to_string(i) + "/e");
  std::string without, with, figures;
  std::string all = both_ways(6, 0, 2);
  if (all == "skip") GTEST_SKIP() << "cannot drop root privileges";
  parts(all, &without, &with, &figures);
  EXPECT_EQ(with, without);
}

// Where the host gives fewer threads than workers wanted, or none: as many
// workers as it gives, and the scan the same.
TEST_F(ReadAheadTest, AThreadTheHostWillNotGiveIsOneWorkerFewer) {
  for (int i = 0; i < 40; ++i) dir("d" + std::to_string(i) + "/e");
  for (int threads : {2, 0}) {
    std::string without, with, figures;
    std::string all = both_ways(6, 0, 0, {}, threads);
    if (all == "skip") GTEST_SKIP() << "cannot drop root privileges";
    parts(all, &without, &with, &figures);
    EXPECT_EQ(with, without) << threads;
    // Other processes of the same user count against the limit too.
    const std::size_t at = figures.find(" workers");
    ASSERT_NE(at, std::string::npos) << figures;
    EXPECT_LE(std::atoi(figures.c_str() + figures.rfind(' ', at - 1) + 1), threads) << figures;
  }
}

// Runs body in a child, whose failures are reported there and fail the test
// here: a command started while workers run leaves the process to itself.
void in_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// The root's two directories in the order its search gives them, having
// entered the first (which hands the second to the workers) and waited until
// a worker has read the second.
std::vector<std::string> enter_first_and_wait() {
  std::vector<std::string> names;
  pc::ffblk found{};
  EXPECT_EQ(pc::chdir("\\"), 0);
  for (int r = pc::findfirst("*.*", &found, pc::FA_HIDDEN | pc::FA_DIREC); r == 0; r = pc::findnext(&found))
    if (found.ff_name[0] != '.') names.push_back(found.ff_name);
  EXPECT_EQ(names.size(), 2u);
  if (names.size() != 2) return names;
  EXPECT_EQ(pc::chdir(("\\" + names[0]).c_str()), 0);
  for (int i = 0; i < 500 && !pc::posix::readahead_read_for_test(names[1]); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(pc::posix::readahead_read_for_test(names[1]));
  return names;
}

// chdir into a directory read ahead leaves the host's directory behind; a
// command still runs in the directory chdir entered.
TEST_F(ReadAheadTest, ACommandRunsWhereChdirEntered) {
  dir("a");
  dir("b");
  in_child([this] {
    start(2);
    const std::string out = top_ + "/pwd";
    std::vector<std::string> names = enter_first_and_wait();
    ASSERT_EQ(names.size(), 2u);
    ASSERT_EQ(pc::chdir(("\\" + names[1]).c_str()), 0);
    EXPECT_EQ(pc::posix::readahead_figures_for_test().taken, 1u);
    ASSERT_EQ(pc::system(("pwd -P > " + out).c_str()), 0);
    EXPECT_EQ(read_text(out), fs::canonical(at(names[1])).string() + "\n");
  });
}

// A directory swapped for a link after a worker read it: the scan takes it as
// read, but no command runs through the link.
TEST_F(ReadAheadTest, ALinkSwappedInAfterTheReadIsNeverEntered) {
  dir("a/inner");
  dir("b/inner");
  ASSERT_EQ(::mkdir((top_ + "/outside").c_str(), 0755), 0);
  in_child([this] { swap_after_the_read(); });
}

void ReadAheadTest::swap_after_the_read() {
  start(2);
  const std::string out = top_ + "/pwd";
  std::vector<std::string> names = enter_first_and_wait();
  ASSERT_EQ(names.size(), 2u);
  fs::remove_all(at(names[1]));
  ASSERT_EQ(::symlink((top_ + "/outside").c_str(), at(names[1]).c_str()), 0);
  ASSERT_EQ(pc::chdir(("\\" + names[1]).c_str()), 0);
  EXPECT_EQ(pc::posix::readahead_figures_for_test().taken, 1u);
  std::string found_names;
  pc::ffblk found{};
  for (int r = pc::findfirst("*.*", &found, pc::FA_HIDDEN | pc::FA_DIREC); r == 0; r = pc::findnext(&found))
    found_names += std::string(found.ff_name) + " ";
  EXPECT_NE(found_names.find("inner"), std::string::npos) << found_names;  // as read
  EXPECT_EQ(pc::system(("pwd -P > " + out).c_str()), -1);
  EXPECT_STREQ(pc::error_text(), "Not a directory");
  EXPECT_FALSE(fs::exists(out));
  // The directory before it is not refused for it.
  ASSERT_EQ(pc::chdir(("\\" + names[0]).c_str()), 0);
  ASSERT_EQ(pc::system(("pwd -P > " + out).c_str()), 0);
  EXPECT_EQ(read_text(out), fs::canonical(at(names[0])).string() + "\n");
}

// The workers end when the scan has consumed every prediction: the chdir
// after the last search finds nothing more to come.
TEST_F(ReadAheadTest, TheWorkersEndWithTheScan) {
  for (int i = 0; i < 40; ++i) dir("d" + std::to_string(i) + "/e");
  in_child([this] {
    start(3);
    scan_transcript();
    ASSERT_EQ(pc::chdir("\\"), 0);
    EXPECT_EQ(pc::posix::readahead_figures_for_test().workers, 0);
    for (auto& task : fs::directory_iterator("/proc/self/task"))
      EXPECT_NE(read_text(task.path().string() + "/comm"), "korvex-ahead\n");
  });
}

// A file system mounted beneath the drive after its mounts were listed is
// another drive: its mount point cannot be entered, with the read-ahead as
// without it, whether opens go by openat2 or one name at a time; and either
// way the workers read most of the tree ahead (the mount of what a worker
// opened is found from its own descriptor).
TEST_F(ReadAheadTest, AMountMadeDuringTheScanIsNotEnteredEitherWay) {
  for (int i = 0; i < 30; ++i) dir("d" + std::to_string(i) + "/e");
  dir("d7/e/late");
  in_child([this] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return;  // needs root and a mount namespace of its own
    const std::string late = at("d7/e/late");
    for (bool walk_by_names : {false, true}) {
      std::string transcripts[2];
      std::size_t taken = 0;
      for (int workers : {0, 3}) {
        for (int attempt = 0; attempt < 5 && (workers == 0 || taken < 30); ++attempt) {  // for a loaded machine
          start(workers, 0, walk_by_names);
          ASSERT_EQ(pc::chdir("\\"), 0);  // the drive lists its mounts
          ASSERT_EQ(::mount("none", late.c_str(), "tmpfs", 0, "mode=755"), 0);
          ASSERT_EQ(::mkdir((late + "/inside").c_str(), 0755), 0);
          transcripts[workers != 0] = scan_transcript();
          ASSERT_EQ(::umount(late.c_str()), 0);
          taken = pc::posix::readahead_figures_for_test().taken;
          if (workers == 0) break;
        }
      }
      EXPECT_EQ(transcripts[1], transcripts[0]) << walk_by_names;
      EXPECT_NE(transcripts[0].find("cannot enter \\d7\\e\\late: Invalid cross-device link"), std::string::npos)
          << transcripts[0];
      EXPECT_EQ(transcripts[1].find("inside"), std::string::npos) << transcripts[1];
      EXPECT_GE(taken, 30u) << walk_by_names;  // of 61
    }
  });
}

// The workers leave every signal to the scan's thread but the crashes, whose
// handler puts the terminal back.
TEST_F(ReadAheadTest, WorkersBlockEverySignalButCrashes) {
  for (int i = 0; i < 40; ++i) dir("d" + std::to_string(i));
  start(3);
  std::string transcript = scan_transcript();
  int workers = 0;
  for (auto& task : fs::directory_iterator("/proc/self/task")) {
    const std::string path = task.path().string() + "/status";
    if (read_text(path).find("Name:\tkorvex-ahead") == std::string::npos) continue;
    ++workers;
    // A thread begins with every signal blocked until it runs its own code.
    unsigned long long blocked = ~0ULL;
    for (int i = 0; i < 500 && (blocked & (1ULL << (SIGSEGV - 1))); ++i) {
      std::string status = read_text(path);
      std::size_t at = status.find("SigBlk:\t");
      ASSERT_NE(at, std::string::npos);
      blocked = std::strtoull(status.c_str() + at + 8, nullptr, 16);
      if (blocked & (1ULL << (SIGSEGV - 1))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH, SIGCHLD, SIGALRM})
      EXPECT_TRUE(blocked & (1ULL << (sig - 1))) << sig;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) EXPECT_FALSE(blocked & (1ULL << (sig - 1))) << sig;
  }
  EXPECT_EQ(workers, 3);
}

}  // namespace
