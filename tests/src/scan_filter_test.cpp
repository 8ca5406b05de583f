// The program's breadth-first scan against the read-ahead's predictions: on a
// tree that holds every kind of entry a search gives, the scan enters exactly
// the directories the read-ahead predicted, in the order predicted. Should the
// program's filter and the read-ahead's (scan_enters) ever part, the scan
// passes predictions by or enters directories that were not predicted.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/posix/readahead.h"
#include "platform/posix/services_internal.h"
#include "platform/services.h"

// The program's entry (tests/src/korvex_test.cpp includes the program).
int Korvex_Main(int argc, char** argv);

namespace {

namespace fs = std::filesystem;

// Where a child running the program writes the read-ahead's figures as it
// exits (empty: nothing is written).
std::string g_figures;

void Write_Figures() {
  if (g_figures.empty()) return;
  const pc::posix::ReadAheadFigures f = pc::posix::readahead_figures_for_test();
  std::ofstream(g_figures) << f.taken << " taken, " << f.passed << " passed, " << f.unpredicted
                           << " unpredicted\n";
}
pc::exit_routine Figures_Entry(Write_Figures, 0);

TEST(ScanFilter, TheScanEntersWhatTheReadAheadPredicts) {
  const fs::path base = fs::temp_directory_path() / ("korvex-filter-" + std::to_string(::getpid()));
  const fs::path root = base / "drive";
  // Every kind of entry: plain and nested directories, names that begin
  // with a dot (".", "..", hidden ones, "..."), files (hidden too), links
  // to directories and a dangling one, a backslash in a name, a directory
  // that cannot be read and one that cannot be entered, and a mount point
  // when this host lets the test make one.
  for (const char* d : {"a/b/c", "a/.hid/x", "...", ".x/y", "b\\s/t", "c d/e", "locked/in", "shut/in", "m/sub",
                        "wide/1", "wide/2", "wide/3"})
    fs::create_directories(root / d);
  for (const char* f : {"file", ".dotfile", "a/b/file", "wide/2/f"}) std::ofstream(root / f) << "x";
  fs::create_symlink(root / "a", root / "link");
  fs::create_symlink("a/b", root / "wide" / "rel");
  fs::create_symlink("nowhere", root / "dangling");
  fs::permissions(root / "locked", fs::perms::owner_write | fs::perms::owner_exec);
  fs::permissions(root / "shut", fs::perms::owner_read);
  const std::string figures = (base / "figures").string();
  std::ofstream(figures).close();
  fs::permissions(figures, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // A mount point beneath the drive is another drive: not entered.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("none", (root / "m").c_str(), "tmpfs", 0, "mode=755") == 0)
      ::mkdir((root / "m/in").c_str(), 0755);
    // As "nobody" when this is root, so that the permissions count.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(77);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
    ::setenv("KORVEX_DRIVE", root.c_str(), 1);
    ::setenv("COMSPEC", "/nonexistent", 1);  // the run stops at the first command, after the scan
    ::unsetenv("KORVEX_READAHEAD");
    pc::posix::services_reset_for_test();
    pc::posix::readahead_reset_for_test(2);
    g_figures = figures;
    char name[] = "korvex", command[] = ":";
    char* argv[] = {name, command, nullptr};
    Korvex_Main(2, argv);
    _exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  std::ifstream in(figures);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::permissions(root / "locked", fs::perms::owner_all);
  fs::permissions(root / "shut", fs::perms::owner_all);
  fs::remove_all(base);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_SKIP() << "cannot drop root privileges";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  // Every directory the scan entered but the root was predicted (whether a
  // worker or the scan read it), and no prediction was passed by.
  EXPECT_NE(text.find(" 0 passed, 0 unpredicted"), std::string::npos) << text;
}

}  // namespace
