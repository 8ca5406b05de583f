// The system services on this host, on small directory trees built here: the
// drive and its paths, the directory search, commands, Ctrl-Break, the pause
// and the end of the process. Whatever ends the process runs in a child.
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/host.h"
#include "platform/posix/services_internal.h"
#include "platform/screen.h"
#include "platform/services.h"

namespace {

namespace fs = std::filesystem;

// Whether SIGINT came ignored (a background job): then commands get it ignored too.
const bool kSigintIgnoredAtStart = [] {
  struct sigaction sa;
  return sigaction(SIGINT, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}();

// Two exit routines, registered against their priority order. While a child
// sets Trace_Fd they write their names there; Late_Action says what the late
// one does besides.
int Trace_Fd = -1;
enum class Late { nothing, exit_again, break_then_exit } Late_Action = Late::nothing;

void trace(const char* text) {
  if (Trace_Fd >= 0 && ::write(Trace_Fd, text, std::strlen(text)) < 0) std::abort();
}

int Break_Then_Exit() {
  trace("break\n");
  pc::exit(3);
}

void Routine_Late() {
  trace("late\n");
  if (Late_Action == Late::exit_again) pc::exit(9);
  if (Late_Action == Late::break_then_exit) {
    pc::setcbrk(1);
    pc::ctrlbrk(Break_Then_Exit);
    raise(SIGINT);
    pc::chdir("\\");
  }
}
void Routine_Early() { trace("early\n"); }

pc::exit_routine Late_Entry(Routine_Late, 50);
pc::exit_routine Early_Entry(Routine_Early, 10);

int Breaks = 0;
int Count_Break() {
  ++Breaks;
  return 1;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string host_cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? buf : "?";
}

std::string cwd_text() {
  char buf[pc::MAXPATH];
  return pc::getcwd(buf, sizeof buf) ? buf : "(null)";
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int ends[2];
    if (::pipe(ends) == 0) r = ends[0], w = ends[1];
  }
  void put(long value) const {
    if (::write(w, &value, sizeof value) != sizeof value) _exit(90);
  }
  long get() const {
    long value = -1;
    while (::read(r, &value, sizeof value) < 0 && errno == EINTR) {
    }
    return value;
  }
};

// How a child ended: its exit status or 128 + its signal, what it wrote on
// standard error, and what the exit routines traced.
struct Outcome {
  int status;
  std::string err;
  std::string trace;
};

class ServicesTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/korvex-svc-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    top_ = name;
    ::chmod(top_.c_str(), 0755);
    start_ = host_cwd();
    for (const char* var : {"KORVEX_DRIVE", "COMSPEC"})
      if (const char* v = std::getenv(var)) saved_env_[var] = v;
  }

  void TearDown() override {
    ASSERT_EQ(::chdir(start_.c_str()), 0);
    for (const char* var : {"KORVEX_DRIVE", "COMSPEC"}) {
      auto it = saved_env_.find(var);
      if (it != saved_env_.end()) ::setenv(var, it->second.c_str(), 1); else ::unsetenv(var);
    }
    pc::posix::services_reset_for_test();
    std::error_code ec;
    fs::permissions(top_, fs::perms::all, ec);
    for (auto& e : fs::recursive_directory_iterator(top_, ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(top_, ec);
  }

  std::string at(const std::string& rel) const { return rel.empty() ? top_ : top_ + "/" + rel; }
  void dir(const std::string& rel) { ASSERT_EQ(::mkdir(at(rel).c_str(), 0755), 0) << rel; }
  void file(const std::string& rel) { write_text(at(rel), "x"); }
  void link(const std::string& rel, const std::string& target) { ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0); }

  // The drive as a fresh process would find it: KORVEX_DRIVE (or none) and
  // the host's current directory.
  void start_drive(const char* drive, const std::string& cwd, bool walk_by_names = false) {
    if (drive) ::setenv("KORVEX_DRIVE", drive, 1); else ::unsetenv("KORVEX_DRIVE");
    ASSERT_EQ(::chdir(cwd.c_str()), 0) << cwd;
    pc::posix::services_reset_for_test(walk_by_names);
  }

  // Runs body in a child whose exit routines trace; its return is the status.
  // meanwhile runs in this process, with the child's id, before the wait.
  Outcome in_child(const std::function<int()>& body, const std::function<void(pid_t)>& meanwhile = {}) {
    char err_name[] = "/tmp/korvex-svc-err-XXXXXX", trace_name[] = "/tmp/korvex-svc-trace-XXXXXX";
    ::close(::mkstemp(err_name));
    ::close(::mkstemp(trace_name));
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int e = ::open(err_name, O_WRONLY | O_TRUNC);
      int n = ::open("/dev/null", O_WRONLY);
      Trace_Fd = ::open(trace_name, O_WRONLY | O_TRUNC);
      ::dup2(e, 2);
      ::dup2(n, 1);
      _exit(body());
    }
    if (meanwhile) meanwhile(pid);
    int st = 0;
    ::waitpid(pid, &st, 0);
    Outcome o{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), read_text(err_name), read_text(trace_name)};
    ::unlink(err_name);
    ::unlink(trace_name);
    return o;
  }

  // The command run alone in a child, which this process ends with SIGTERM
  // once the command has written the file "started".
  Outcome terminated_once_started(const std::string& command) {
    const std::string started = at("started");
    return in_child([&] { return pc::system(command.c_str()) + 100; },
                    [&](pid_t pid) {
                      for (int i = 0; i < 1000 && ::access(started.c_str(), F_OK) != 0; ++i) ::usleep(10'000);
                      EXPECT_EQ(::access(started.c_str(), F_OK), 0);
                      ::kill(pid, SIGTERM);
                    });
  }

  std::string top_, start_;
  std::map<std::string, std::string> saved_env_;
};

// Every entry a search gives, in order, as "name attr" lines.
std::string search(int mask, const char* pattern = "*.*") {
  std::string out;
  pc::ffblk found{};
  for (int r = pc::findfirst(pattern, &found, mask); r == 0; r = pc::findnext(&found)) {
    char attr[8];
    std::snprintf(attr, sizeof attr, " %02x\n", found.ff_attrib);
    out += found.ff_name + std::string(attr);
  }
  EXPECT_EQ(pc::error_code(), pc::ENMFILE) << pc::error_text();
  EXPECT_EQ(found.ff_place, nullptr);
  return out;
}

std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// The search: entries in the host's order, and what each one is.
TEST_F(ServicesTest, SearchGivesEachEntryInHostOrderWithItsAttributes) {
  const std::string long_name(255, 'n');
  dir("DIR");
  file("file.txt");
  dir(".hidden");
  file(".profile");
  link("link", "DIR");
  dir("a\\b");
  dir(long_name);
  const std::map<std::string, int> attrs = {
      {".", 0x12},     {"..", 0x12},     {"DIR", 0x10}, {"file.txt", 0}, {".hidden", 0x12},
      {".profile", 2}, {"link", 0},      {"a/b", 0x10}, {long_name, 0x10}};
  std::vector<std::string> host_order;
  DIR* d = ::opendir(top_.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    std::replace(n.begin(), n.end(), '\\', '/');
    host_order.push_back(n);
  }
  ::closedir(d);

  start_drive(top_.c_str(), top_);
  for (int mask : {0x12, 0x00, 0x02, 0x10}) {
    std::string expected;
    for (auto& n : host_order) {
      int a = attrs.at(n);
      char attr[8];
      std::snprintf(attr, sizeof attr, " %02x\n", a);
      if ((a & ~mask & 0x1e) == 0) expected += n + attr;
    }
    EXPECT_EQ(search(mask), expected) << "mask " << mask;
  }
  EXPECT_EQ(search(0x12, "*.TXT"), "file.txt 00\n");
  EXPECT_EQ(search(0x12, "a/?"), "a/b 10\n");
  EXPECT_EQ(search(0x12, "?IR"), "DIR 10\n");

  // The name with "\" is its own directory, and the long name can be entered.
  ASSERT_EQ(pc::chdir("\\a/b"), 0) << pc::error_text();
  EXPECT_EQ(host_cwd(), at("a\\b"));
  ASSERT_EQ(pc::chdir(("\\" + long_name).c_str()), 0) << pc::error_text();
  EXPECT_EQ(cwd_text(), "C:\\" + long_name);
}

// A directory that holds no directory need not be read for the scan, which
// keeps directories alone: its search with the scan's mask gives "." and
// ".." first and no other directory, whatever files it holds, while every
// other search gives every entry. A directory whose only directory is
// hidden, or a link to one, is no such leaf.
TEST_F(ServicesTest, LeavesGiveTheScanNoDirectoryAndOtherSearchesEverything) {
  dir("LEAF");
  file("LEAF/a.txt");
  file("LEAF/.profile");
  link("LEAF/up", "..");
  dir("NODE");
  dir("NODE/.git");
  file("NODE/b.txt");
  dir("EMPTY");
  start_drive(top_.c_str(), top_);
  const auto directories = [](const std::string& listing) {
    std::string out;
    std::stringstream in(listing);
    for (std::string l; std::getline(in, l);)
      if (std::stoi(l.substr(l.size() - 2), nullptr, 16) & 0x10) out += l + "\n";
    return out;
  };
  for (int round = 0; round < 2; ++round) {  // the second time from the caches
    ASSERT_EQ(pc::chdir("\\LEAF"), 0) << pc::error_text();
    EXPECT_EQ(directories(search(0x12)), ". 12\n.. 12\n");
    EXPECT_EQ(sorted_lines(search(0x00)), "a.txt 00\nup 00\n");
    EXPECT_EQ(sorted_lines(search(0x02)), ".profile 02\na.txt 00\nup 00\n");
    EXPECT_EQ(search(0x12, "*.TXT"), "a.txt 00\n");
    ASSERT_EQ(pc::chdir("\\NODE"), 0) << pc::error_text();
    EXPECT_EQ(sorted_lines(search(0x12)), ". 12\n.. 12\n.git 12\nb.txt 00\n");
    ASSERT_EQ(pc::chdir("\\EMPTY"), 0) << pc::error_text();
    EXPECT_EQ(search(0x12), ". 12\n.. 12\n");
  }
}

TEST_F(ServicesTest, AbandonedSearchesAreGivenBack) {
  dir("DIR");
  start_drive(top_.c_str(), top_);
  auto open_fds = [] {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
  };
  // The descriptors of finished searches are closed a batch at a time, and
  // the rest when the drive is forgotten: with no drive, every one is back.
  const int before = open_fds();
  pc::ffblk found{};
  for (int i = 0; i < 300; ++i) ASSERT_EQ(pc::findfirst("*.*", &found, 0x12), 0);
  pc::ffblk never_used;
  std::memset(&never_used, 0x5a, sizeof never_used);  // a place that is no search's
  ASSERT_EQ(pc::findfirst("*.*", &never_used, 0x12), 0);
  while (pc::findnext(&never_used) == 0) {
  }
  while (pc::findnext(&found) == 0) {
  }
  EXPECT_EQ(pc::findnext(&found), -1);
  EXPECT_LT(open_fds(), before + 100);  // no search is held open
  pc::posix::services_reset_for_test();
  EXPECT_EQ(open_fds(), before);
}

// Descriptors of others that take numbers among the searches' stay open.
TEST_F(ServicesTest, FinishedSearchesCloseOnlyTheirOwnDescriptors) {
  dir("DIR");
  start_drive(top_.c_str(), top_);
  std::vector<int> others;
  pc::ffblk found{};
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(pc::chdir(i % 2 ? "\\DIR" : "\\"), 0) << pc::error_text();
    ASSERT_EQ(pc::findfirst("*.*", &found, 0x12), 0);
    while (pc::findnext(&found) == 0) {
    }
    if (i % 3 == 0) others.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (i % 7 == 0) {  // a number below the searches' is free again
      ::close(others.front());
      others.erase(others.begin());
    }
  }
  pc::posix::services_reset_for_test();
  for (int fd : others) {
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << fd;
    ::close(fd);
  }
}

// Descriptors that wait to be closed do not make the program run out: with
// only a few free, a scan's changes and searches still succeed.
TEST_F(ServicesTest, DescriptorsWaitingToBeClosedAreClosedWhenNoneIsLeft) {
  dir("DIR");
  start_drive(top_.c_str(), top_);
  Outcome o = in_child([] {
    // New descriptors get the lowest free numbers: only 8 of them are left.
    int lowest = ::open("/dev/null", O_RDONLY);
    ::close(lowest);
    rlimit few{static_cast<rlim_t>(lowest + 8), static_cast<rlim_t>(lowest + 8)};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 77;
    pc::ffblk found{};
    for (int i = 0; i < 200; ++i) {
      if (pc::chdir(i % 2 ? "\\DIR" : "\\") != 0) return 10 + pc::error_code();
      if (pc::findfirst("*.*", &found, 0x12) != 0) return 100 + pc::error_code();
      while (pc::findnext(&found) == 0) {
      }
    }
    return 0;
  });
  EXPECT_EQ(o.status, 0) << o.err;
}

// A directory that can be entered but not read, and one that cannot be entered.
TEST_F(ServicesTest, UnreadableDirectoryGivesTheReason) {
  dir("locked");
  dir("closed");
  ::chmod(at("locked").c_str(), 0311);
  ::chmod(at("closed").c_str(), 0600);
  start_drive(top_.c_str(), top_);
  Outcome o = in_child([] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 77;
    if (pc::chdir("\\closed") != -1 || pc::error_code() != EACCES) return 1;
    if (pc::chdir("\\locked") != 0) return 2;
    pc::ffblk found{};
    if (pc::findfirst("*.*", &found, 0x12) != -1 || found.ff_place) return 3;
    return std::strcmp(pc::error_text(), "Permission denied") == 0 ? 0 : 4;
  });
  if (o.status == 77) GTEST_SKIP() << "cannot drop root privileges";
  EXPECT_EQ(o.status, 0);
}

// Mount points: another file system and bind mounts of the same one are
// system entries, and the drive without KORVEX_DRIVE ends at either.
TEST_F(ServicesTest, MountPointsAreSystemEntriesAndEndTheDrive) {
  dir("DIR");
  dir("DIR/inner");
  for (const char* m : {"bound", "with space", "back\\slash", "tmpfs"}) dir(m);
  const std::string top = top_;
  Outcome o = in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    for (const char* m : {"bound", "with space", "back\\slash"})
      if (::mount((top + "/DIR").c_str(), (top + "/" + m).c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
    if (::mount("none", (top + "/tmpfs").c_str(), "tmpfs", 0, "") != 0) return 77;
    ::mkdir((top + "/tmpfs/sub").c_str(), 0755);
    std::string report;
    start_drive(top.c_str(), top);
    report += sorted_lines(search(0x12)) + "--\n" + sorted_lines(search(0x16)) + "--\n";
    start_drive(nullptr, top + "/tmpfs/sub");
    report += cwd_text() + "\n";
    start_drive(nullptr, top + "/bound/inner");
    report += cwd_text() + "\n";
    pc::chdir("\\");
    report += host_cwd() + "\n";
    trace(report.c_str());
    return 0;
  });
  if (o.status == 77) GTEST_SKIP() << "cannot make mounts here (needs root and unshare)";
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.trace,
            ". 12\n.. 12\nDIR 10\n--\n"
            ". 12\n.. 12\nDIR 10\nback/slash 14\nbound 14\ntmpfs 14\nwith space 14\n--\n"
            "C:\\sub\n"
            "C:\\inner\n" +
                top + "/bound\n");
}

// A mount made beneath the drive after its mounts were listed (by a command
// of the run) is not entered, nor anything below it, by openat2 and name by
// name alike; the directory it covers is found again once it goes.
TEST_F(ServicesTest, AMountMadeDuringTheRunIsNotEntered) {
  dir("drive");
  dir("drive/A");
  dir("drive/B");
  dir("drive/B/own");
  dir("other");
  dir("other/b1");
  dir("other/b1/b2");
  const std::string top = top_;
  for (bool by_names : {false, true}) {
    Outcome o = in_child([&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
      std::string report;
      start_drive((top + "/drive").c_str(), top + "/drive", by_names);
      if (pc::chdir("\\A") != 0) return 1;
      if (::mount((top + "/other").c_str(), (top + "/drive/B").c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
      for (const char* path : {"\\B", "\\B\\b1", "\\B\\b1\\b2"}) {
        int r = pc::chdir(path);
        report += std::string(path) + " " + (r == 0 ? cwd_text() : pc::error_text()) + "\n";
      }
      report += host_cwd() + "\n";
      ::umount((top + "/drive/B").c_str());
      report += pc::chdir("\\B\\own") == 0 ? cwd_text() : pc::error_text();
      trace(report.c_str());
      return 0;
    });
    if (o.status == 77) GTEST_SKIP() << "cannot make mounts here (needs root and unshare)";
    EXPECT_EQ(o.status, 0) << by_names;
    EXPECT_EQ(o.trace,
              "\\B Invalid cross-device link\n"
              "\\B\\b1 Invalid cross-device link\n"
              "\\B\\b1\\b2 Invalid cross-device link\n" +
                  top + "/drive/A\n"
                  "C:\\B\\own")
        << by_names;
  }
}

// chdir and getcwd under KORVEX_DRIVE, by openat2 and name by name.
class ChdirTest : public ServicesTest, public testing::WithParamInterface<bool> {
 protected:
  struct Case {
    std::string path;
    const char* then;  // getcwd afterwards, or the failure's reason
  };
  // Changes to each path in turn on the drive at root, starting in the
  // directory whose getcwd text is now: the outcome, getcwd's text and the
  // host's current directory after each.
  void walk(const std::string& root, std::string now, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      bool ok = std::strncmp(c.then, "C:", 2) == 0;
      EXPECT_EQ(pc::chdir(c.path.c_str()), ok ? 0 : -1) << c.path;
      if (ok) {
        now = c.then;
      } else {
        EXPECT_STREQ(pc::error_text(), c.then) << c.path;
      }
      EXPECT_EQ(cwd_text(), now) << c.path;
      std::string host = root;
      if (now != "C:\\") host += '/';
      for (char ch : now.substr(3)) host += ch == '\\' ? '/' : ch == '/' ? '\\' : ch;
      EXPECT_EQ(host_cwd(), host) << c.path;
    }
  }
};

TEST_P(ChdirTest, EntersDirectoriesOnTheDriveOnly) {
  dir("drive");
  dir("drive/DIR");
  dir("drive/DIR/SUB");
  dir("drive/a\\b");
  dir("drive/a\\b/inner");
  dir("drive/locked");
  file("drive/file.txt");
  link("drive/link", "DIR");
  link("drive/out", "/");
  dir("outside");
  const std::string root = at("drive");
  start_drive(root.c_str(), root + "/DIR", GetParam());
  EXPECT_EQ(cwd_text(), "C:\\DIR");

  const std::string too_deep = [] {
    std::string p;
    while (p.size() < 4100) p += "\\abc";
    return p;
  }();
  walk(root, "C:\\DIR", {
      {"\\", "C:\\"},
      {"DIR", "C:\\DIR"},
      {"SUB", "C:\\DIR\\SUB"},
      {"..", "C:\\DIR"},
      {"c:\\DIR\\.\\SUB\\..\\..\\DIR\\SUB", "C:\\DIR\\SUB"},
      {"C:..\\..\\..\\..", "C:\\"},
      {"\\a/b\\inner", "C:\\a/b\\inner"},
      {"\\a\\b", "No such file or directory"},
      {"\\missing", "No such file or directory"},
      {"\\file.txt", "Not a directory"},
      {"\\link", "Not a directory"},
      {"\\link\\SUB", "Not a directory"},
      {"\\out", "Not a directory"},
      {"\\..\\outside", "No such file or directory"},
      {"\\..\\drive\\DIR", "No such file or directory"},
      {"D:\\DIR", "No such file or directory"},
      {"", "No such file or directory"},
      {"\\" + std::string(256, 'x'), "File name too long"},
      {too_deep, "File name too long"},
  });

  // getcwd's text fits exactly or not at all.
  char small[16];
  std::memset(small, '#', sizeof small);
  ASSERT_EQ(pc::chdir("\\DIR"), 0);
  EXPECT_EQ(pc::getcwd(small, 6), nullptr);
  EXPECT_EQ(small[0], '#');
  EXPECT_EQ(pc::getcwd(small, 7), small);
  EXPECT_STREQ(small, "C:\\DIR");
}

// Each path gives its own directory, whatever text and directory the one
// before it shares with it.
TEST_P(ChdirTest, APathSharingTextWithTheLastGivesItsOwnDirectory) {
  for (const char* d : {"", "/A", "/A/B", "/A/B/C", "/A/B/C/D", "/A/B/CC", "/A/BB", "/AB", "/a\\b", "/a\\b/c"})
    dir("drive" + std::string(d));
  const std::string root = at("drive");
  start_drive(root.c_str(), root, GetParam());
  walk(root, "C:\\", {
      {"\\A\\B\\C", "C:\\A\\B\\C"},
      {"\\A\\B\\C", "C:\\A\\B\\C"},
      {"\\A\\B\\CC", "C:\\A\\B\\CC"},
      {"\\A\\BB", "C:\\A\\BB"},
      {"\\A\\B", "C:\\A\\B"},
      {"\\A\\B\\C\\D", "C:\\A\\B\\C\\D"},
      {"\\A", "C:\\A"},
      {"\\AB", "C:\\AB"},
      {"\\A", "C:\\A"},
      {"\\A\\.\\B\\\\C\\", "C:\\A\\B\\C"},
      {"\\A\\\\B", "C:\\A\\B"},
      {"\\A\\\\BB", "C:\\A\\BB"},
      {"\\A\\.\\B", "C:\\A\\B"},
      {"\\A\\.\\BB", "C:\\A\\BB"},
      {"\\A\\B\\C\\D", "C:\\A\\B\\C\\D"},
      {"\\A\\B\\C\\..\\CC", "C:\\A\\B\\CC"},
      {"\\A\\B\\C", "C:\\A\\B\\C"},
      {"..\\..\\BB", "C:\\A\\BB"},
      {"\\A\\B\\C", "C:\\A\\B\\C"},
      {"\\A\\B\\CX", "No such file or directory"},
      {"\\A\\B\\C\\D", "C:\\A\\B\\C\\D"},
      {"\\A\\B\\C\\DD", "No such file or directory"},
      {"\\A\\B\\CC", "C:\\A\\B\\CC"},
      {"\\a/b", "C:\\a/b"},
      {"\\a/b\\c", "C:\\a/b\\c"},
      {"\\a", "No such file or directory"},
      {"\\a/b\\..\\AB", "C:\\AB"},
      {"C:\\A\\B", "C:\\A\\B"},
      {"\\A\\B\\C", "C:\\A\\B\\C"},
      {"\\", "C:\\"},
      {"\\A\\B", "C:\\A\\B"},
      {"\\A\\B\\" + std::string(256, 'x'), "File name too long"},
      {"\\A\\B\\C", "C:\\A\\B\\C"},
  });
}

INSTANTIATE_TEST_SUITE_P(Openat2AndNameByName, ChdirTest, testing::Bool());

TEST_F(ServicesTest, StartingDirectoryOutsideTheDriveCanBeEnteredAgain) {
  dir("drive");
  dir("drive/DIR");
  dir("outside");
  start_drive(at("drive").c_str(), at("outside"));
  const std::string start = cwd_text();
  EXPECT_EQ(start, "C:" + at("outside"));
  EXPECT_EQ(pc::chdir("DIR"), -1);  // relative to a directory off the drive
  ASSERT_EQ(pc::chdir("\\DIR"), 0);
  EXPECT_EQ(host_cwd(), at("drive/DIR"));
  EXPECT_EQ(pc::chdir(("C:" + at("outsid")).c_str()), -1);
  EXPECT_EQ(pc::chdir(("C:" + at("outside/")).c_str()), -1);
  EXPECT_EQ(cwd_text(), "C:\\DIR");
  ASSERT_EQ(pc::chdir(start.c_str()), 0);
  EXPECT_EQ(host_cwd(), at("outside"));
  EXPECT_EQ(cwd_text(), start);
}

TEST_F(ServicesTest, WithoutKorvexDriveTheRootIsTheMountPoint) {
  dir("DIR");
  start_drive(nullptr, at("DIR"));
  const std::string start = cwd_text();
  ASSERT_EQ(pc::chdir("\\"), 0);
  const std::string root = host_cwd();
  EXPECT_EQ(cwd_text(), "C:\\");
  std::string expected = "C:\\" + at("DIR").substr(root == "/" ? 1 : root.size() + 1);
  std::replace(expected.begin() + 3, expected.end(), '/', '\\');
  EXPECT_EQ(start, expected);
  // The root is the mount point of the tree's file system: a listed mount
  // point with nothing listed between it and the tree.
  std::ifstream info("/proc/self/mountinfo");
  std::string closest;
  for (std::string line; std::getline(info, line);) {
    std::stringstream fields(line);
    std::string f, point;
    for (int i = 0; i < 5; ++i) fields >> f;
    point = f;
    std::string below = point == "/" ? "/" : point + "/";
    if ((at("DIR") + "/").compare(0, below.size(), below) == 0 && point.size() > closest.size()) closest = point;
  }
  EXPECT_EQ(root, closest);
  ASSERT_EQ(pc::chdir(start.c_str()), 0);
  EXPECT_EQ(host_cwd(), at("DIR"));
}

// A bad KORVEX_DRIVE stops the program when the drive is first needed, and
// only then; the name reaches the terminal as glyphs.
TEST_F(ServicesTest, BadKorvexDriveStopsAtFirstNeed) {
  file("file");
  const std::string esc_glyph = "\xe2\x86\x90";  // U+2190, the PC's glyph of ESC
  const std::pair<std::string, std::string> cases[] = {
      {"/no/such", "\"/no/such\" is not a readable directory: No such file or directory"},
      {at("file"), "\"" + at("file") + "\" is not a readable directory: Not a directory"},
      {"/no/\x1b[31m", "\"/no/" + esc_glyph + "[31m\" is not a readable directory: No such file or directory"},
  };
  for (auto& [drive, message] : cases) {
    start_drive(drive.c_str(), top_);
    Outcome o = in_child([] {
      if (pc::chdir("") != -1 || pc::system("exit 4") != 4) return 2;
      pc::sleep(0);
      char buf[pc::MAXPATH];
      pc::getcwd(buf, sizeof buf);
      return 0;
    });
    EXPECT_EQ(o.status, 1) << drive;
    EXPECT_EQ(o.err, "korvex: KORVEX_DRIVE " + message + "\n");
    EXPECT_EQ(o.trace, "early\nlate\n");
  }
}

TEST_F(ServicesTest, SystemRunsTheInterpreterAndGivesItsStatus) {
  dir("DIR");
  file("plain");
  write_text(at("show-args"), "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > args\n");
  ::chmod(at("show-args").c_str(), 0755);
  start_drive(top_.c_str(), top_);
  ::unsetenv("COMSPEC");
  const std::string long_word(1000, 'w');
  const std::pair<std::string, int> cases[] = {
      {"true", 0}, {"exit 3", 3}, {"kill -9 $$", 128 + 9}, {"test -d DIR && echo " + long_word + " > long", 0}};
  for (auto& [command, status] : cases) EXPECT_EQ(pc::system(command.c_str()), status) << command;
  EXPECT_EQ(read_text(at("long")), long_word + "\n");

  // In the current directory, through COMSPEC with "-c".
  ASSERT_EQ(pc::chdir("\\DIR"), 0);
  ::setenv("COMSPEC", at("show-args").c_str(), 1);
  EXPECT_EQ(pc::system("echo hi"), 0);
  EXPECT_EQ(read_text(at("DIR/args")), at("show-args") + "|-c|echo hi|");
  ::setenv("COMSPEC", "sh", 1);  // a bare name is found along PATH
  EXPECT_EQ(pc::system("exit 6"), 6);
  EXPECT_EQ(pc::system(nullptr), 1) << "an interpreter is there";
  ::setenv("COMSPEC", "no-such-shell", 1);
  EXPECT_EQ(pc::system(nullptr), 0) << "no interpreter";

  // Along PATH as execvp looks: a candidate that is not a program makes way
  // for the next; an empty entry is the current directory.
  dir("bin1");
  dir("bin2");
  write_text(at("bin1/kxsh"), "#!/bin/sh\nexit 1\n");
  write_text(at("bin2/kxsh"), "#!/bin/sh\nexit 8\n");
  ::chmod(at("bin2/kxsh").c_str(), 0755);
  write_text(at("DIR/kxonly"), "#!/bin/sh\nexit 1\n");
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (at("bin1") + "::" + at("bin2")).c_str(), 1);
  ::setenv("COMSPEC", "kxsh", 1);
  EXPECT_EQ(pc::system("x"), 8);

  // An interpreter that cannot start; a bare name that is only found as a
  // file that is not a program is denied, as execvp says.
  ::setenv("COMSPEC", "kxonly", 1);
  EXPECT_EQ(pc::system("x"), -1);
  EXPECT_EQ(std::string(pc::error_text()), "kxonly: Permission denied");
  ::setenv("PATH", saved_path.c_str(), 1);
  const std::pair<std::string, const char*> failures[] = {{"/no/such/shell", "No such file or directory"},
                                                          {"no-such-shell", "No such file or directory"},
                                                          {at("plain"), "Permission denied"}};
  for (auto& [shell, why] : failures) {
    ::setenv("COMSPEC", shell.c_str(), 1);
    EXPECT_EQ(pc::system("true"), -1) << shell;
    EXPECT_EQ(std::string(pc::error_text()), shell + ": " + why);
  }
}

// Commands side by side, in a child each (the threads that start them stay
// there). Each test runs the jobs as a run does: a job starts once fewer
// than N run, the oldest is finished while it waits for room.
class JobsTest : public ServicesTest {
 protected:
  // Runs command once in each directory given, N at a time; the statuses in
  // order, or a word on what went wrong.
  static std::string run_jobs(const std::vector<std::string>& dirs, const std::string& command, int n) {
    std::vector<int> statuses;
    std::vector<int> waiting;  // the jobs in the order started
    auto finish_oldest = [&]() -> bool {
      const int status = pc::finish_job(waiting.front());
      waiting.erase(waiting.begin());
      statuses.push_back(status);
      return status != -1 || pc::error_code() != 0;
    };
    for (const std::string& dir : dirs) {
      if (pc::chdir(dir.c_str()) != 0) return "chdir " + dir;
      for (;;) {
        const int over = pc::wait_job(waiting.empty() ? -1 : waiting.front(), n);
        if (over == 0) break;
        if (over < 0) return std::string("wait_job: ") + pc::error_text();
        finish_oldest();
      }
      const int job = pc::start_job(command.c_str());
      if (job < 0) return std::string("start_job: ") + pc::error_text();
      waiting.push_back(job);
    }
    while (!waiting.empty()) finish_oldest();
    std::string out;
    for (int status : statuses) out += std::to_string(status) + " ";
    return out;
  }

  // The threads of this process.
  static int threads() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
  }

  // Runs body in a child; what it returns (a word on what went wrong, or
  // "") is the outcome.
  std::string in_child_saying(const std::function<std::string()>& body) {
    Pipe said;
    Outcome o = in_child([&] {
      const std::string word = body();
      if (::write(said.w, word.data(), word.size()) < 0) return 2;
      return 0;
    });
    ::close(said.w);
    char buf[4096];
    const ssize_t n = ::read(said.r, buf, sizeof buf);
    ::close(said.r);
    return o.status != 0 ? "status " + std::to_string(o.status) : std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
};

// Each job gives its own status, whatever order they end in, and runs in
// the directory current when it started; an interpreter that cannot start
// is said as the command run alone says it.
TEST_F(JobsTest, EachJobGivesItsStatusAndRunsInItsDirectory) {
  for (const char* d : {"a", "b", "c", "d"}) dir(d);
  start_drive(top_.c_str(), top_);
  ::unsetenv("COMSPEC");
  const std::string said = in_child_saying([] {
    const std::pair<const char*, int> cases[] = {
        {"sleep 0.2; exit 3", 3}, {"exit 0", 0}, {"kill -9 $$", 128 + 9}, {"pwd -P > here; exit 7", 7}};
    const char* dirs[] = {"\\a", "\\b", "\\c", "\\d"};
    int jobs[4];
    for (int i = 0; i < 4; ++i) {
      if (pc::chdir(dirs[i]) != 0) return std::string("chdir");
      jobs[i] = pc::start_job(cases[i].first);
    }
    std::string out;
    for (int i = 0; i < 4; ++i) {
      const int status = pc::finish_job(jobs[i]);
      if (status != cases[i].second) out += std::string(cases[i].first) + " gave " + std::to_string(status) + "; ";
    }
    ::setenv("COMSPEC", "/no/such/shell", 1);
    const int job = pc::start_job("true");
    if (job < 0 || pc::finish_job(job) != -1 ||
        std::string(pc::error_text()) != "/no/such/shell: No such file or directory")
      out += std::string("no interpreter: ") + pc::error_text();
    return out;
  });
  EXPECT_EQ(said, "");
  EXPECT_EQ(read_text(at("d/here")), fs::canonical(at("d")).string() + "\n");
}

// Many short jobs, N at a time: every one runs in its own directory, and
// the threads that start them are made as needed, one for each job that
// runs at once at the most.
TEST_F(JobsTest, ManyShortJobsRunEachInItsDirectoryWithThreadsAsNeeded) {
  std::vector<std::string> dirs;
  for (int i = 0; i < 60; ++i) {
    dir("d" + std::to_string(i));
    dirs.push_back("\\d" + std::to_string(i));
  }
  start_drive(top_.c_str(), top_);
  ::unsetenv("COMSPEC");
  for (int n : {1, 8}) {
    const std::string said = in_child_saying([&dirs, n] {
      std::thread([] {}).join();  // a runtime's own thread, made at the first thread, is there before
      const int before = threads();
      const std::string statuses = run_jobs(dirs, "pwd -P > here", n);
      std::string expected;
      for (std::size_t i = 0; i < dirs.size(); ++i) expected += "0 ";
      if (statuses != expected) return statuses;
      const int made = threads() - before;
      return made >= 1 && made <= n ? std::string() : "threads made: " + std::to_string(made);
    });
    EXPECT_EQ(said, "") << n;
    for (int i = 0; i < 60; ++i) {
      const std::string d = at("d" + std::to_string(i));
      EXPECT_EQ(read_text(d + "/here"), fs::canonical(d).string() + "\n") << n << " " << d;
      ::unlink((d + "/here").c_str());
    }
  }
}

// The threads the jobs made, once their launches are done, leave the crash
// signals unblocked, as every thread of the program does: a crash in any of
// them reaches the handler that puts the terminal back. What each blocks is
// read from the kernel's record of it.
TEST_F(JobsTest, TheThreadsThatStartJobsLeaveTheCrashSignalsUnblocked) {
  std::vector<std::string> dirs;
  for (int i = 0; i < 8; ++i) {
    dir("d" + std::to_string(i));
    dirs.push_back("\\d" + std::to_string(i));
  }
  start_drive(top_.c_str(), top_);
  ::unsetenv("COMSPEC");
  const std::string said = in_child_saying([&dirs] {
    std::thread([] {}).join();  // a runtime's own thread, made at the first thread, is there before
    auto tasks = [] {
      std::vector<std::string> out;
      if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
          if (e->d_name[0] != '.') out.emplace_back(e->d_name);
        ::closedir(d);
      }
      return out;
    };
    const std::vector<std::string> before = tasks();
    const std::string statuses = run_jobs(dirs, "true", 4);
    if (statuses != "0 0 0 0 0 0 0 0 ") return statuses;
    std::string out;
    int made = 0;
    for (const std::string& task : tasks()) {
      if (std::find(before.begin(), before.end(), task) != before.end()) continue;
      ++made;
      std::ifstream in("/proc/self/task/" + task + "/status");
      unsigned long long blocked = 0;
      for (std::string line; std::getline(in, line);)
        if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
      for (int sig : pc::posix::kCrashSignals)
        if (blocked & (1ULL << (sig - 1))) out += task + " blocks " + strsignal(sig) + "; ";
    }
    return made >= 1 ? out : std::string("no thread made");
  });
  EXPECT_EQ(said, "");
}

// A user's limit of processes that leaves room for a few: fewer threads
// are made, a start waits while other jobs run, and every job runs all the
// same. With room for the program alone, no job can start: said as such.
TEST_F(JobsTest, AUsersLimitOfProcessesMeansFewerAtOnceNotAFailedRun) {
  std::vector<std::string> dirs;
  for (int i = 0; i < 24; ++i) {
    dir("d" + std::to_string(i));
    ::chmod(at("d" + std::to_string(i)).c_str(), 0777);
    dirs.push_back("\\d" + std::to_string(i));
  }
  start_drive(top_.c_str(), top_);
  ::unsetenv("COMSPEC");
  // A user of its own, so that no other process counts against the limit.
  const uid_t user = 50000 + static_cast<uid_t>(::getpid() % 10000);
  // Only builtins: the commands themselves make no process.
  const std::string command = "i=0; while [ $i -lt 300 ]; do i=$((i+1)); done; pwd -P > here";
  // Room for one, three and seven processes beside the program (and a
  // thread a sanitizer may keep).
  for (int limit : {4, 6, 10}) {
    for (int n : {1, 8}) {
      const std::string said = in_child_saying([&, limit, n] {
        if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) return std::string("skip");
        rlimit processes{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        ::setrlimit(RLIMIT_NPROC, &processes);
        std::string expected;
        for (std::size_t i = 0; i < dirs.size(); ++i) expected += "0 ";
        const std::string statuses = run_jobs(dirs, command, n);
        return statuses == expected ? std::string() : statuses;
      });
      if (said == "skip") GTEST_SKIP() << "cannot run as another user";
      EXPECT_EQ(said, "") << "limit " << limit << ", " << n << " at once";
    }
  }
  const std::string said = in_child_saying([&] {
    if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) return std::string("skip");
    rlimit processes{1, 1};
    ::setrlimit(RLIMIT_NPROC, &processes);
    const int job = pc::start_job(command.c_str());
    const int status = job >= 0 ? pc::finish_job(job) : -2;
    return std::to_string(status) + " " + pc::error_text();
  });
  EXPECT_EQ(said, "-1 /bin/sh: Resource temporarily unavailable");
}

TEST_F(ServicesTest, CtrlCBelongsToTheCommandWhileItRuns) {
  start_drive(top_.c_str(), top_);
  ::unsetenv("COMSPEC");
  Breaks = 0;
  pc::setcbrk(1);
  pc::ctrlbrk(Count_Break);
  EXPECT_EQ(pc::system("kill -INT $PPID; kill -QUIT $PPID; exit 5"), 5);
  // An interpreter that handles Ctrl-C or Ctrl-\\ and exits lets the run go on.
  EXPECT_EQ(pc::system("trap 'exit 4' INT QUIT; kill -INT $$; kill -QUIT $$; exit 5"), 4);
  cwd_text();
  EXPECT_EQ(Breaks, 0);
  if (!kSigintIgnoredAtStart) {
    // One that dies of either is a Ctrl-Break, noticed as system returns.
    EXPECT_EQ(pc::system("kill -INT $$"), 128 + SIGINT);
    EXPECT_EQ(Breaks, 1);
    EXPECT_EQ(pc::system("kill -QUIT $$"), 128 + SIGQUIT);
    EXPECT_EQ(Breaks, 2);
    Breaks = 0;
  }
  // The command starts with no signal blocked, and with Ctrl-C and Ctrl-\\ at
  // their defaults unless they were ignored when the program started.
  EXPECT_EQ(pc::system("exec grep -E '^Sig(Blk|Ign)' /proc/self/status > sigs"), 0);
  const std::string sigs = read_text(at("sigs"));
  EXPECT_NE(sigs.find("SigBlk:\t0000000000000000\n"), std::string::npos) << sigs;
  std::size_t ign = sigs.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  unsigned long long ignored = std::stoull(sigs.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ((ignored >> (SIGINT - 1)) & 1, kSigintIgnoredAtStart ? 1u : 0u) << sigs;
  cwd_text();
  EXPECT_EQ(Breaks, 0);
  // The break handler is in force again afterwards.
  raise(SIGINT);
  cwd_text();
  EXPECT_EQ(Breaks, 1);
}

// Without a Ctrl-Break handler (SIGINT at its default in the program) the
// keys are the command's all the same, and SIGINT is as it was after.
TEST_F(ServicesTest, CtrlCBelongsToTheCommandAlsoWithoutABreakHandler) {
  start_drive(top_.c_str(), top_);
  ::unsetenv("COMSPEC");
  struct sigaction before, after;
  ASSERT_EQ(sigaction(SIGINT, nullptr, &before), 0);
  EXPECT_EQ(pc::system("kill -INT $PPID; kill -QUIT $PPID; exit 5"), 5);
  ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
  EXPECT_TRUE(after.sa_handler == before.sa_handler);
}

TEST_F(ServicesTest, TerminationWhileACommandRunsReachesItAndEndsInOrder) {
  start_drive(top_.c_str(), top_);
  ::unsetenv("COMSPEC");
  // The command traps SIGTERM and says so; without it, it would end by itself
  // after about ten seconds with status 9.
  Outcome o = terminated_once_started(
      "trap 'echo got > got; exit 0' TERM; echo > started; "
      "i=0; while [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; exit 9");
  EXPECT_EQ(o.status, 128 + SIGTERM);
  EXPECT_EQ(o.trace, "early\nlate\n");
  EXPECT_EQ(read_text(at("got")), "got\n");
}

// A command that ignores the termination and has started a job that does
// too cannot keep the program: after a grace time both are killed, and the
// program ends in order with the signal's status.
TEST_F(ServicesTest, ACommandThatIgnoresTheTerminationIsKilled) {
  start_drive(top_.c_str(), top_);
  ::unsetenv("COMSPEC");
  Outcome o = terminated_once_started(
      "trap '' TERM; sh -c 'trap \"\" TERM; echo $$ > job; while :; do sleep 0.05; done' & "
      "echo $$ > shell; while [ ! -s job ]; do sleep 0.01; done; echo > started; "
      "while :; do sleep 0.05; done");
  EXPECT_EQ(o.status, 128 + SIGTERM);
  EXPECT_EQ(o.trace, "early\nlate\n");
  for (const char* name : {"shell", "job"}) {
    pid_t pid = std::atoi(read_text(at(name)).c_str());
    ASSERT_GT(pid, 0) << name;
    EXPECT_NE(::kill(pid, 0), 0) << name << " outlived the program";
  }
}

// A pending break is served at the start of each service call, not by the
// string helpers, and only while checking is on; a handler that returns
// non-zero lets the call go on.
TEST_F(ServicesTest, PendingBreakRunsTheHandlerAtTheNextServiceCall) {
  dir("DIR");
  start_drive(top_.c_str(), top_);
  ::unsetenv("COMSPEC");
  Breaks = 0;
  pc::ctrlbrk(Count_Break);
  pc::setcbrk(1);
  pc::ffblk found{};
  char buf[pc::MAXPATH];
  const std::pair<const char*, std::function<bool()>> calls[] = {
      {"findfirst", [&] { return pc::findfirst("*.*", &found, 0x12) == 0; }},
      {"findnext", [&] { return pc::findnext(&found) == 0; }},
      {"chdir", [] { return pc::chdir("\\DIR") == 0; }},
      {"getcwd", [&] { return pc::getcwd(buf, sizeof buf) && std::string(buf) == "C:\\DIR"; }},
      {"system", [] { return pc::system("exit 7") == 7; }},
      {"sleep", [] { return pc::sleep(0), true; }},
  };
  for (auto& [name, call] : calls) {
    int before = Breaks;
    raise(SIGINT);
    EXPECT_TRUE(call()) << name;
    EXPECT_EQ(Breaks, before + 1) << name;
  }
  raise(SIGINT);
  pc::strlen("abc");
  char s[] = "ab";
  pc::strrev(s);
  EXPECT_EQ(Breaks, 6);
  pc::setcbrk(0);
  cwd_text();
  EXPECT_EQ(Breaks, 6);
  pc::setcbrk(1);
  cwd_text();
  EXPECT_EQ(Breaks, 7);
  cwd_text();
  EXPECT_EQ(Breaks, 7);
}

int Stop_Break() { return 0; }

// A handler that breaks again within itself, Again_Left times: each break
// is noticed at the service call that follows it.
int Again_Left = 0, Handler_Runs = 0, Handler_Depth = 0, Deepest = 0;
int Break_Within() {
  struct Depth {
    Depth() { Deepest = std::max(Deepest, ++Handler_Depth); }
    ~Depth() { --Handler_Depth; }
  } depth;
  ++Handler_Runs;
  if (Again_Left > 0) {
    --Again_Left;
    raise(SIGINT);
    pc::sleep(0);
    trace("went on after the break\n");
  }
  return 1;
}

// A break noticed while the handler runs starts it again from its
// beginning, by a loop, never within itself: a flood of them leaves the
// stack as it was, and the call that noticed the first one goes on once.
TEST_F(ServicesTest, ABreakWithinTheHandlerStartsItAgainWithoutNesting) {
  start_drive(top_.c_str(), top_);
  for (int again : {0, 1, 200'000}) {
    Outcome o = in_child([again] {
      Again_Left = again;
      pc::setcbrk(1);
      pc::ctrlbrk(Break_Within);
      raise(SIGINT);
      cwd_text();
      trace("resumed\n");
      return Handler_Runs == again + 1 && Deepest == 1 && Handler_Depth == 0 ? 0 : 5;
    });
    EXPECT_EQ(o.status, 0) << again;
    EXPECT_EQ(o.trace, "resumed\n") << again;
  }
}

TEST_F(ServicesTest, BreakHandlerReturningZeroEndsAtOnceWithoutExitRoutines) {
  start_drive(top_.c_str(), top_);
  Outcome o = in_child([] {
    pc::setcbrk(1);
    pc::ctrlbrk(Stop_Break);
    raise(SIGINT);
    cwd_text();
    trace("went on\n");
    return 9;
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.trace, "");
}

// A break from a timer while sleep waits.
void break_in(long ms) {
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGINT;
  timer_t timer;
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &ev, &timer), 0);
  itimerspec when{};
  when.it_value.tv_nsec = ms * 1'000'000;
  ASSERT_EQ(timer_settime(timer, 0, &when, nullptr), 0);
}

TEST_F(ServicesTest, SleepNoticesABreak) {
  Outcome o = in_child([] {
    pc::setcbrk(1);
    pc::ctrlbrk(Stop_Break);
    break_in(100);
    pc::sleep(30);
    return 9;
  });
  EXPECT_EQ(o.status, 0);

  // A handler that resumes: the pause goes on to its end.
  Breaks = 0;
  pc::setcbrk(1);
  pc::ctrlbrk(Count_Break);
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  break_in(100);
  pc::sleep(1);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  EXPECT_EQ(Breaks, 1);
  EXPECT_GE((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1'000'000, 990);
}

TEST_F(ServicesTest, ExitRunsEachRoutineOnceAndKeepsTheLowEightBits) {
  const std::pair<int, int> statuses[] = {{0, 0}, {1, 1}, {256 + 7, 7}, {-1, 255}};
  for (auto [given, status] : statuses) {
    Outcome o = in_child([given = given]() -> int { pc::exit(given); });
    EXPECT_EQ(o.status, status) << given;
    EXPECT_EQ(o.trace, "early\nlate\n");
  }
  // exit again from within a routine, directly or from a break handler.
  const std::pair<Late, std::pair<int, const char*>> again[] = {
      {Late::exit_again, {9, "early\nlate\n"}}, {Late::break_then_exit, {3, "early\nlate\nbreak\n"}}};
  for (auto& [action, expected] : again) {
    Outcome o = in_child([action = action]() -> int {
      Late_Action = action;
      pc::exit(1);
    });
    EXPECT_EQ(o.status, expected.first);
    EXPECT_EQ(o.trace, expected.second);
  }
}

// The ending of everything below the program, in PID namespaces of the
// tests' own, where numbers are handed out as a test asks (ns_last_pid).
// Each process that has no part in the run blocks every signal and, when
// told, writes what is pending on it: what the program sent it by mistake.

// How a child ended: its exit status, or 128 + its signal.
int ended_with(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// SIGTERM at its default, and blocked or not (how: SIG_BLOCK, SIG_UNBLOCK).
void default_term(int how) {
  signal(SIGTERM, SIG_DFL);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(how, &term, nullptr);
}

// A child that waits, with SIGTERM at its default and not blocked, until a
// signal ends it. A SIGTERM that comes before it is set so finds the
// parent's disposition and mask: to be sure of it, the parent sets SIGTERM
// to its default first (and may block it for itself).
pid_t waiter() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    default_term(SIG_UNBLOCK);
    for (;;) ::pause();
  }
  return pid;
}

// Runs init as process 1 of a new PID namespace with its own /proc; its
// return is the status (77: no namespace can be made here). Whatever is
// left in the namespace after 20 seconds is killed, and the status is then
// 128 + SIGALRM.
int in_pid_namespace(const std::function<int()>& init) {
  std::fflush(nullptr);
  const pid_t outer = ::fork();
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(77);
    signal(SIGALRM, SIG_DFL);
    ::alarm(20);
    const pid_t first = ::fork();
    if (first == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the namespace goes with its keeper
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(77);
      _exit(init());
    }
    _exit(ended_with(first));
  }
  return ended_with(outer);
}

// The next process made in this PID namespace gets the number pid.
void next_pid_is(pid_t pid) {
  std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
}

// A process that takes no part: every signal blocked until a word comes on
// told, then the signals pending on it go to out as a mask.
pid_t bystander(const Pipe& told, const Pipe& out) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  sigset_t all, pending;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  told.get();
  sigpending(&pending);
  long mask = 0;
  for (int sig = 1; sig < 64; ++sig)
    if (sigismember(&pending, sig) == 1) mask |= 1L << (sig - 1);
  out.put(mask);
  _exit(0);
}

// Asks each of n bystanders what reached it; 0 when nothing did (and none died).
int bystanders_untouched(const Pipe& told, const Pipe& out, int n) {
  for (int i = 0; i < n; ++i) told.put(0);
  int bad = 0;
  for (int i = 0; i < n; ++i) {
    long mask = out.get();
    if (mask != 0) ++bad;
  }
  return bad;
}

void (*g_hook_body)() = nullptr;
void run_hook_once() {
  if (auto body = g_hook_body) {
    g_hook_body = nullptr;
    body();
  }
}

// A command's process ends one of its own between the listing and the
// signals, and its number goes to a process outside the run: that one gets
// nothing; the command and the process it made later are ended.
TEST(EndChildren, ANumberTakenByAnotherProcessMeanwhileIsNotSignalled) {
  static Pipe told, out, to_command, from_command, to_stranger, from_stranger;
  const int status = in_pid_namespace([] {
    // The stranger makes a bystander under the number asked for.
    if (::fork() == 0) {
      for (;;) {
        const long number = to_stranger.get();
        if (number <= 0) _exit(0);
        next_pid_is(static_cast<pid_t>(number));
        from_stranger.put(bystander(told, out));
      }
    }
    const pid_t program = ::fork();
    if (program == 0) {
      const pid_t command = ::fork();
      if (command == 0) {
        signal(SIGTERM, SIG_DFL);
        const pid_t inner = waiter();
        from_command.put(inner);
        to_command.get();  // the inner process ends, reaped here
        ::kill(inner, SIGKILL);
        ended_with(inner);
        from_command.put(0);
        for (;;) ::pause();
      }
      static pid_t inner;
      inner = static_cast<pid_t>(from_command.get());
      g_hook_body = [] {
        to_command.put(1);
        from_command.get();
        to_stranger.put(inner);
        if (from_stranger.get() != inner) _exit(3);  // the number went elsewhere
      };
      pc::posix::set_after_listing_for_test(run_hook_once);
      pc::posix::end_children(SIGTERM, 0, {command});
      _exit(::kill(command, 0) == 0 ? 4 : 0);
    }
    const int ended = ended_with(program);
    to_stranger.put(0);
    const int untouched = bystanders_untouched(told, out, 1);
    return ended != 0 ? ended : untouched == 0 ? 0 : 10;
  });
  if (status == 77) GTEST_SKIP() << "no PID namespace here (needs root and unshare)";
  EXPECT_EQ(status, 0) << "3: number not reused; 4: command lived on; 10: the bystander was signalled";
}

// A number signalled once and taken since by a new process below the
// program: the new one gets the signal too.
TEST(EndChildren, ANewDescendantUnderAnOldNumberIsSignalled) {
  static Pipe result;
  const int status = in_pid_namespace([] {
    const pid_t program = ::fork();
    if (program == 0) {
      static Pipe ready;
      const pid_t command = ::fork();
      if (command == 0) {
        // Survives the termination itself (held back); reports how its
        // second process under the first one's number ended.
        default_term(SIG_BLOCK);
        const pid_t first = waiter();
        ready.put(1);
        ended_with(first);
        next_pid_is(first);
        const pid_t second = waiter();
        result.put(second != first ? 3 : ended_with(second) == 128 + SIGTERM ? 0 : 5);
        _exit(0);
      }
      ready.get();
      pc::posix::end_children(SIGTERM, 0, {command});
      _exit(0);
    }
    ::close(result.w);  // a command that dies without a word gives -1
    ended_with(program);
    return static_cast<int>(result.get());
  });
  if (status == 77) GTEST_SKIP() << "no PID namespace here (needs root and unshare)";
  EXPECT_EQ(status, 0) << "3: number not reused; 5: the new process was not signalled";
}

// A /proc of an outer PID namespace, where the program's number names
// another process: there process 2 has children 3, 4 and 5, and in the
// program's namespace, where the program is 2, processes 3, 4 and 5 take no
// part in the run. They get nothing; the program's own command is ended.
TEST(EndChildren, AProcOfAnotherNamespaceIsNotTrusted) {
  static Pipe told, out, decoy_ready, go;
  const int status = in_pid_namespace([] {
    const pid_t decoy = ::fork();
    if (decoy == 0) {
      long numbers = 0;
      for (int i = 0; i < 3; ++i) numbers = numbers * 10 + waiter();
      decoy_ready.put(numbers);
      for (;;) ::pause();
    }
    if (decoy != 2 || decoy_ready.get() != 345) return 3;
    // A namespace of its own without a /proc of its own.
    if (::unshare(CLONE_NEWPID) != 0) return 77;
    const pid_t inner_init = ::fork();
    if (inner_init == 0) {
      const pid_t program = ::fork();
      if (program == 0) {
        go.get();
        const pid_t command = ::fork();
        if (command == 0) {
          signal(SIGTERM, SIG_DFL);
          go.put(1);
          for (;;) ::pause();
        }
        go.get();  // the command is ready for the signal
        pc::posix::end_children(SIGTERM, 0, {command});
        _exit(::kill(command, 0) == 0 ? 4 : 0);
      }
      for (pid_t expected = 3; expected <= 5; ++expected)
        if (bystander(told, out) != expected) _exit(3);
      go.put(1);
      const int ended = ended_with(program);
      const int untouched = bystanders_untouched(told, out, 3);
      _exit(ended != 0 ? ended : untouched == 0 ? 0 : 10);
    }
    return ended_with(inner_init);
  });
  if (status == 77) GTEST_SKIP() << "no PID namespace here (needs root and unshare)";
  EXPECT_EQ(status, 0) << "3: numbers not as planned; 4: the command lived on; 10: a bystander was signalled";
}

// Without process descriptors (a kernel that has none): only the program's
// own children are signalled, and what they leave behind comes to the
// program, their subreaper, to be signalled in turn.
TEST(EndChildren, WithoutProcessDescriptorsTheProgramsOwnChildrenAreEndedInTurn) {
  const int status = in_pid_namespace([] {
    const pid_t program = ::fork();
    if (program == 0) {
      static Pipe ready;
      ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
      const pid_t command = ::fork();
      if (command == 0) {
        signal(SIGTERM, SIG_DFL);
        const pid_t inner = waiter();
        ready.put(inner);
        for (;;) ::pause();
      }
      const pid_t inner = static_cast<pid_t>(ready.get());
      // pidfd_open fails with ENOSYS from here on.
      sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog program_filter{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program_filter) != 0)
        _exit(77);
      pc::posix::end_children(SIGTERM, 0, {command});
      _exit(::kill(command, 0) == 0 ? 4 : ::kill(inner, 0) == 0 ? 5 : 0);
    }
    return ended_with(program);
  });
  if (status == 77) GTEST_SKIP() << "no PID namespace or seccomp filter here";
  EXPECT_EQ(status, 0) << "4: the command lived on; 5: what it left behind lived on";
}

TEST_F(ServicesTest, ExitWritesTheNotesAsGlyphs) {
  Outcome o = in_child([]() -> int {
    pc::exit_note(pc::NOTE_SUMMARY, "dropped");
    pc::exit_note(pc::NOTE_STOP, "first");
    pc::exit_note(pc::NOTE_STOP, "a\x1b[2J\xff\xc3\xa9");
    pc::exit_note(pc::NOTE_SUMMARY, nullptr);
    pc::exit(1);
  });
  EXPECT_EQ(o.err, "korvex: a\xe2\x86\x90[2J\xc2\xa0\xc3\xa9\n");
  o = in_child([]() -> int {
    pc::exit_note(pc::NOTE_SUMMARY, "2 directories skipped");
    pc::exit_note(pc::NOTE_STOP, "stopped");
    pc::exit(1);
  });
  EXPECT_EQ(o.err, "korvex: stopped\nkorvex: 2 directories skipped\n");
}

TEST_F(ServicesTest, TerminationSignalEndsAtTheNextServiceCall) {
  start_drive(top_.c_str(), top_);
  const std::pair<int, std::function<void()>> cases[] = {
      {SIGTERM, [] { cwd_text(); }},
      {SIGHUP, [] { pc::posix::serve_termination(); }},
  };
  for (auto& [sig, call] : cases) {
    Outcome o = in_child([sig = sig, call = call] {
      raise(sig);
      pc::strlen("not here");
      trace("pending\n");
      call();
      return 9;
    });
    EXPECT_EQ(o.status, 128 + sig);
    EXPECT_EQ(o.trace, "pending\nearly\nlate\n");
  }
}

// Storage is never given back: what a test takes stays reachable from here.
void* Kept[8];

TEST(Services, AllocateGivesZeroedAlignedStorage) {
  std::vector<std::pair<unsigned char*, std::size_t>> blocks;
  for (std::size_t size : {1, 3, 24, 0, 1000, 3 << 20, 7}) {
    auto* p = static_cast<unsigned char*>(pc::allocate(size));
    ASSERT_NE(p, nullptr);
    Kept[blocks.size()] = p;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(void*), 0u);
    EXPECT_TRUE(std::all_of(p, p + size, [](unsigned char c) { return c == 0; }));
    std::memset(p, 0xff, size);
    blocks.emplace_back(p, size);
  }
  for (auto& [p, size] : blocks)
    EXPECT_TRUE(std::all_of(p, p + size, [](unsigned char c) { return c == 0xff; }));  // none overlaps
}

TEST(Services, StringHelpers) {
  char a[] = "abc", b[] = "";
  EXPECT_STREQ(pc::strrev(a), "cba");
  EXPECT_STREQ(pc::strrev(b), "");
  char buf[16];
  EXPECT_STREQ(pc::strcat(pc::strcpy(buf, "C:"), "\\DOS"), "C:\\DOS");
  EXPECT_EQ(pc::strlen(buf), 6u);
  EXPECT_LT(pc::strcmp("A", "B"), 0);
}

}  // namespace

// A failed write of the program's own output: one line with the first
// reason, the run goes on and ends with status 1 (a signal's status stays);
// a reader that has gone ends the run, in order, at the next service call.
TEST_F(ServicesTest, WriteErrorsAreSaidOnceAndEndWithStatus1) {
  start_drive(top_.c_str(), top_);
  Outcome o = in_child([]() -> int {
    pc::posix::write_failed(ENOSPC);
    pc::posix::write_failed(EIO);
    if (pc::chdir("\\") != 0) return 5;
    pc::exit(0);
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "korvex: write error: No space left on device\n");
  EXPECT_EQ(o.trace, "early\nlate\n");
  o = in_child([]() -> int {
    pc::posix::write_failed(EBADF);
    pc::exit(130);
  });
  EXPECT_EQ(o.status, 130);
  o = in_child([]() -> int {
    pc::posix::write_failed(EPIPE);
    pc::chdir("\\");
    trace("went on\n");
    return 0;
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "korvex: write error: Broken pipe\n");
  EXPECT_EQ(o.trace, "early\nlate\n");
}
