// How a command starts on this host: the interpreter found as execvp finds
// it, by the start of a command run alone and by that of a job alike; the
// job's directory, input, output and process group; the signals every
// command gets; and the handover done before the command runs, however its
// start goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/posix/launch.h"

namespace pc::posix {
namespace {

namespace fs = std::filesystem;

// Whether Ctrl-C and Ctrl-\ came ignored (a background job): then commands
// get them ignored too.
bool ignored_now(int sig) {
  struct sigaction sa;
  return sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}
const bool kSigintIgnoredAtStart = ignored_now(SIGINT);
const bool kSigquitIgnoredAtStart = ignored_now(SIGQUIT);

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// A directory of its own for each test, the process's current directory and
// PATH as found put back at the end.
class Scratch {
 public:
  Scratch() {
    char name[] = "/tmp/korvex-launch-XXXXXX";
    if (::mkdtemp(name)) top_ = name;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) cwd_ = cwd;
    if (const char* path = std::getenv("PATH")) path_ = path, had_path_ = true;
  }
  ~Scratch() {
    if (had_path_) ::setenv("PATH", path_.c_str(), 1); else ::unsetenv("PATH");
    if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) std::abort();
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  std::string at(const std::string& rel) const { return rel.empty() ? top_ : top_ + "/" + rel; }

 private:
  std::string top_, cwd_, path_;
  bool had_path_ = false;
};

// How a start went: the interpreter's status, or the reason it did not start.
struct Outcome {
  int status = -1;
  int error = 0;
  bool operator==(const Outcome&) const = default;
};

std::string described(const Outcome& o) {
  return o.error ? std::string("error ") + std::strerror(o.error) : "status " + std::to_string(o.status);
}

int status_of(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Started alone, in the process's current directory, with nothing to hand over.
Outcome alone(const char* shell, const char* command) {
  const Started started = start_alone(shell, command, Handover{});
  if (started.error) return {-1, started.error};
  return {status_of(started.pid), 0};
}

// Started as a job in directory; what it wrote comes back in *output.
Outcome job(const char* shell, const char* command, const std::string& directory, std::string* output = nullptr,
            pid_t* group = nullptr) {
  const int dir = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int ends[2];
  if (dir < 0 || ::pipe2(ends, O_CLOEXEC) != 0) return {-1, errno};
  pid_t pid = -1;
  const int error = start_job_process(shell, command, dir, ends[1], ends[1], &pid);
  ::close(dir);
  ::close(ends[1]);
  if (group && !error) *group = ::getpgid(pid);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(ends[0]);
  if (output) *output = out;
  if (group && !error && *group == pid) *group = 0;  // its own group: the job's process leads it
  if (error) return {-1, error};
  return {status_of(pid), 0};
}

// Both starts take the same search: a candidate along PATH that is not a
// program (a file without the execute bit, a directory) makes way for the
// next, an empty entry is the directory the command runs in (a job's own,
// whatever the program's is), and a name found only as a file that is not a
// program is denied.
TEST(Launch, BothStartsFindTheInterpreterAsExecvpDoes) {
  Scratch s;
  for (const char* d : {"bin1", "bin2", "bin1/kxdir", "here"}) ASSERT_EQ(::mkdir(s.at(d).c_str(), 0755), 0) << d;
  write_text(s.at("bin1/kxsh"), "#!/bin/sh\nexit 1\n", 0644);
  write_text(s.at("bin2/kxsh"), "#!/bin/sh\nexit 8\n", 0755);
  write_text(s.at("bin2/kxdir"), "#!/bin/sh\nexit 9\n", 0755);
  write_text(s.at("bin1/kxonly"), "#!/bin/sh\nexit 1\n", 0644);
  write_text(s.at("here/kxhere"), "#!/bin/sh\nexit 5\n", 0755);
  ::setenv("PATH", (s.at("bin1") + "::" + s.at("bin2")).c_str(), 1);
  const std::string by_path = s.at("bin2/kxsh");
  const struct {
    const char* shell;
    const char* runs_in;
    Outcome expected;
  } cases[] = {
      {"kxsh", "", {8, 0}},
      {"kxdir", "", {9, 0}},
      {"kxhere", "here", {5, 0}},
      {"kxhere", "", {-1, ENOENT}},
      {"kxonly", "", {-1, EACCES}},
      {"no-such-shell", "here", {-1, ENOENT}},
      {by_path.c_str(), "here", {8, 0}},
      {"/no/such/shell", "", {-1, ENOENT}},
      {"bin2/kxsh", "", {8, 0}},  // a relative path, from the directory the command runs in
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chdir(s.at(c.runs_in).c_str()), 0);
    EXPECT_EQ(described(alone(c.shell, "x")), described(c.expected)) << "alone: " << c.shell << " in " << c.runs_in;
    ASSERT_EQ(::chdir(s.at("bin1").c_str()), 0);  // the program elsewhere
    EXPECT_EQ(described(job(c.shell, "x", s.at(c.runs_in))), described(c.expected)) << "job: " << c.shell << " in " << c.runs_in;
  }
  // Without PATH, the system's default path.
  ::unsetenv("PATH");
  EXPECT_EQ(described(alone("sh", "exit 4")), described({4, 0}));
  EXPECT_EQ(described(job("sh", "exit 4", s.at(""))), described({4, 0}));
}

// A job runs in the directory given, whatever the program's current one,
// with standard input from /dev/null and standard output and error into its
// pipe, in a session of its own: it leads its process group and has no
// controlling terminal.
TEST(Launch, AJobStartsInItsDirectoryWithNullInputIntoItsPipeInASessionOfItsOwn) {
  Scratch s;
  ASSERT_EQ(::mkdir(s.at("job dir").c_str(), 0755), 0);
  std::string output;
  pid_t group = -1;
  const char* command =
      "pwd; cat; echo to-error >&2; [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo leads-its-session; "
      "(: < /dev/tty) 2>/dev/null || echo no-terminal; exit 3";
  EXPECT_EQ(described(job("/bin/sh", command, s.at("job dir"), &output, &group)), described({3, 0}));
  EXPECT_EQ(output, s.at("job dir") + "\nto-error\nleads-its-session\nno-terminal\n");
  EXPECT_EQ(group, 0) << "the job leads a process group of its own";
}

// A job that cannot have its directory or its pipe does not start at all:
// never in the program's directory, never writing where the program does.
TEST(Launch, AJobWithoutItsDirectoryOrItsPipeDoesNotStart) {
  Scratch s;
  ASSERT_EQ(::chdir(s.at("").c_str()), 0);
  const int dir = ::open(s.at("").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int ends[2];
  ASSERT_GE(dir, 0);
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  for (const auto& [directory, output] : {std::pair{-1, ends[1]}, {dir, -1}}) {
    pid_t pid = -1;
    const int error = start_job_process("/bin/sh", "echo ran > ran", directory, output, output, &pid);
    EXPECT_EQ(error, EBADF) << directory << " " << output;
    if (error == 0) status_of(pid);
    EXPECT_FALSE(fs::exists(s.at("ran"))) << directory << " " << output;
  }
  ::close(dir);
  ::close(ends[0]);
  ::close(ends[1]);
}

// Every command starts with no signal blocked, and with each signal at its
// default unless it was ignored when the program started: Ctrl-C and Ctrl-\,
// which the program ignores while a command runs, are at their defaults in
// the command.
TEST(Launch, BothStartsGiveSignalsAtTheirDefaultsAndNoneBlocked) {
  Scratch s;
  ASSERT_EQ(::chdir(s.at("").c_str()), 0);
  struct sigaction ignore {}, old_int, old_quit;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  const char* command = "exec grep -E '^Sig(Blk|Ign)' /proc/self/status > sigs";
  Outcome by_alone = alone("/bin/sh", command);
  const std::string alone_sigs = read_text(s.at("sigs"));
  Outcome by_job = job("/bin/sh", command, s.at(""));
  const std::string job_sigs = read_text(s.at("sigs"));
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);

  for (const auto& [what, outcome, sigs] : {std::tuple{"alone", by_alone, alone_sigs}, {"job", by_job, job_sigs}}) {
    EXPECT_EQ(described(outcome), described({0, 0})) << what;
    EXPECT_NE(sigs.find("SigBlk:\t0000000000000000\n"), std::string::npos) << what << ": " << sigs;
    const std::size_t ign = sigs.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << what;
    const unsigned long long ignored = std::stoull(sigs.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ((ignored >> (SIGINT - 1)) & 1, kSigintIgnoredAtStart ? 1u : 0u) << what << ": " << sigs;
    EXPECT_EQ((ignored >> (SIGQUIT - 1)) & 1, kSigquitIgnoredAtStart ? 1u : 0u) << what << ": " << sigs;
  }
}

// The handover of a command run alone is done before the command runs: its
// bytes first, then the watch read empty; also when no interpreter starts;
// and a terminal that refuses the bytes is told, while the command still runs.
TEST(Launch, TheHandoverIsDoneBeforeTheCommandAndHoweverTheStartGoes) {
  Scratch s;
  ASSERT_EQ(::chdir(s.at("").c_str()), 0);
  int watch[2];
  ASSERT_EQ(::pipe2(watch, O_CLOEXEC | O_NONBLOCK), 0);
  struct {
    const char* shell;
    const char* to;
    bool took;
    Outcome expected;
    const char* seen;
  } cases[] = {
      {"/bin/sh", "log", true, {0, 0}, "handed;command"},
      {"/no/such/shell", "log", true, {-1, ENOENT}, "handed;"},
      {"/bin/sh", "/dev/full", false, {0, 0}, "command"},
  };
  for (const auto& c : cases) {
    ::unlink(s.at("log").c_str());
    Handover handover;
    handover.fd = ::open(c.to == std::string("log") ? s.at("log").c_str() : c.to,
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(handover.fd, 0) << c.to;
    handover.bytes = "handed;";
    handover.watch = watch[0];
    ASSERT_EQ(::write(watch[1], "events", 6), 6);
    const Started started = start_alone(c.shell, "printf command >> log", handover);
    ::close(handover.fd);
    EXPECT_EQ(started.terminal_took, c.took) << c.shell << " " << c.to;
    const Outcome outcome = started.error ? Outcome{-1, started.error} : Outcome{status_of(started.pid), 0};
    EXPECT_EQ(described(outcome), described(c.expected)) << c.shell << " " << c.to;
    EXPECT_EQ(read_text(s.at("log")), c.seen) << c.shell << " " << c.to;
    char events[16];
    EXPECT_EQ(::read(watch[0], events, sizeof events), -1) << "the watch is read empty";
  }
  ::close(watch[0]);
  ::close(watch[1]);
}

// A POSIX shell, known by its name's last part, gets "--" after -c, so that
// a command that begins with "-" is a command to it; any other interpreter
// gets the command right after -c, since many would run the "--".
TEST(Launch, APosixShellGetsTheCommandAfterTheEndOfItsOptions) {
  const std::pair<const char*, bool> names[] = {
      {"sh", true},         {"/bin/sh", true},  {"/usr/bin/dash", true}, {"bash", true},
      {"/opt/x/zsh", true}, {"mksh", true},     {"ksh93", true},         {"busybox", false},
      {"fish", false},      {"/bin/csh", false}, {"python3", false},     {"kxsh", false},
      {"sh5", false},       {"/bin/sh/x", false}, {"", false},
  };
  for (const auto& [name, posix] : names) EXPECT_EQ(posix_shell(name), posix) << name;

  Scratch s;
  for (const char* d : {"posix", "other", "bin"}) ASSERT_EQ(::mkdir(s.at(d).c_str(), 0755), 0) << d;
  const std::string shows_args = "#!/bin/sh\nprintf '%s|' \"$@\"\nprintf '%s|' \"$@\" > args\n";
  write_text(s.at("posix/sh"), shows_args, 0755);
  write_text(s.at("other/fish"), shows_args, 0755);
  write_text(s.at("bin/-x"), "#!/bin/sh\nexit 7\n", 0755);
  ASSERT_EQ(::chdir(s.at("").c_str()), 0);
  for (const auto& [shell, args] : {std::pair{s.at("posix/sh"), "-c|--|-x|"}, {s.at("other/fish"), "-c|-x|"}}) {
    EXPECT_EQ(described(alone(shell.c_str(), "-x")), described({0, 0})) << shell;
    EXPECT_EQ(read_text(s.at("args")), args) << "alone: " << shell;
    std::string output;
    EXPECT_EQ(described(job(shell.c_str(), "-x", s.at(""), &output)), described({0, 0})) << shell;
    EXPECT_EQ(output, args) << "job: " << shell;
  }
  // A real shell runs the command "-x" (a program of that name), not its
  // option.
  ::setenv("PATH", (s.at("bin") + ":/bin:/usr/bin").c_str(), 1);
  EXPECT_EQ(described(alone("/bin/sh", "-x")), described({7, 0}));
  EXPECT_EQ(described(job("sh", "-x", s.at(""))), described({7, 0}));
}

}  // namespace
}  // namespace pc::posix
