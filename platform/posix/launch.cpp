// A command starts: the interpreter's search along PATH, the start of a
// command run alone (which hands the terminal over in the new process) and
// the start of a job. See launch.h.
#include "platform/posix/launch.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/fd_io.h"

extern char** environ;

namespace pc::posix {
namespace {

// Every signal that was not ignored when the program started: at its
// default in a command.
sigset_t g_defaults;

// The signals this host gives a handler or ignores (the services: Ctrl-C,
// Ctrl-\, the termination and crash signals, SIGCHLD; the console: the
// job-control signals and resizes). The new process of a command run alone
// puts each back before it unblocks signals, since until it becomes the
// interpreter a handler of the program would run in the program's memory;
// the interpreter's start puts back every other handler.
constexpr int kTouchedSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD,
                                   SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
                                   SIGTSTP, SIGCONT, SIGWINCH};

// execvp's rule for the candidates of interpreter_paths: one that is not
// there, or not a program, makes way for the next; any other failure ends
// the search. When none started, a candidate that was there but denied
// gives the reason, else the last failure. Plain data: the new process of a
// command run alone keeps its search on its own stack.
struct Search {
  int error = ENOENT;
  bool denied = false;

  // Takes one candidate's failure; whether the next is tried.
  bool goes_on(int failure) {
    error = failure;
    if (failure == EACCES) denied = true;
    return failure == ENOENT || failure == ENOTDIR || failure == EACCES || failure == ELOOP ||
           failure == ENAMETOOLONG;
  }
  int reason() const { return denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error; }
};

// The interpreter's arguments for a command (see posix_shell).
struct Arguments {
  char* argv[5];
  Arguments(const char* shell, const char* command) {
    const bool ends_options = posix_shell(shell);
    argv[0] = const_cast<char*>(shell);
    argv[1] = const_cast<char*>("-c");
    argv[2] = const_cast<char*>(ends_options ? "--" : command);
    argv[3] = ends_options ? const_cast<char*>(command) : nullptr;
    argv[4] = nullptr;
  }
};

// Why a command run alone is started by clone and not by posix_spawn: the
// handover. Its bytes and modes, written by the program a moment before a
// posix_spawn start, wake the terminal (tmux) at a time that costs every
// short command far more than when the new process writes them just before
// it becomes the interpreter. Measured in tmux on 10,000 directories of
// ":" (ratio to the spawn loop, less the final pause; target 1.15): with the
// program writing them, then posix_spawnp, 1.12 and 1.22 (medians of 5
// rounds, on two occasions) and 1.21 (7 rounds interleaved with this start);
// with this start, 0.98 to 1.07 on the same occasions.
//
// The new process shares the program's memory and runs on this stack while
// the program is suspended (CLONE_VFORK), until it has become the
// interpreter or ended; so one stack serves every start, and what it writes
// into Alone is there when clone returns (clone is given Alone's address, so
// nothing of it is assumed unchanged across the call).
alignas(64) char g_alone_stack[128 * 1024];

struct Alone {
  // Read by the new process.
  const std::vector<std::string>* paths;
  char** argv;
  const Handover* handover;
  int group_terminal;  // see start_in_group; -1 for start_alone
  const bool* replace;
  const cpu_set_t* affinity;  // see start_in_group; may be null
  // Written by the new process.
  bool terminal_took;
  int error;  // why no candidate became the interpreter; 0 when one did
};

// The new process of a command run alone, all signals blocked: hands the
// terminal over, puts the signals back, unblocks them and becomes the
// interpreter. Only system calls: it takes no storage and changes nothing the
// program holds but Alone's results. Not instrumented: the sanitizers do not
// know this stack.
__attribute__((no_sanitize("address", "undefined"))) int become_interpreter(void* arg) {
  Alone& alone = *static_cast<Alone*>(arg);
  alone.terminal_took = hand_over(*alone.handover);
  if (alone.group_terminal >= 0) {
    // A group of its own in the terminal's foreground (SIGTTOU is blocked,
    // so that a background group may take it).
    setpgid(0, 0);
    const pid_t group = getpid();
    ioctl(alone.group_terminal, TIOCSPGRP, &group);
    for (int fd = 0; fd < 3; ++fd)
      if (alone.replace[fd]) dup2(alone.group_terminal, fd);
    if (alone.affinity) sched_setaffinity(0, sizeof *alone.affinity, alone.affinity);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // (A group's starter has no handlers: its signals are the commands'.)
  if (alone.group_terminal < 0)
    for (int sig : kTouchedSignals)
      if (sigismember(&g_defaults, sig)) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  Search search;
  for (const std::string& path : *alone.paths) {
    execve(path.c_str(), alone.argv, environ);
    if (!search.goes_on(errno)) break;
  }
  alone.error = search.reason();
  _exit(127);
}

}  // namespace

void note_signals_at_start() {
  sigemptyset(&g_defaults);
  for (int sig = 1; sig < 32; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction now;
    const bool ignored =
        sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN;
    if (!ignored) sigaddset(&g_defaults, sig);
  }
  // SIGCHLD is at its default in the program whatever it was at start (an
  // ignored SIGCHLD makes children's status unobtainable), and so in every
  // command.
  sigaddset(&g_defaults, SIGCHLD);
}

bool ignored_at_start(int sig) { return sigismember(&g_defaults, sig) == 0; }

bool hand_over(const Handover& handover) {
  if (handover.fd < 0) return true;
  const bool took = write_all(handover.fd, handover.bytes.data(), handover.bytes.size()) == 0;
  set_modes(handover.fd, handover.modes);
  if (handover.watch >= 0) {
    char events[1024];
    while (::read(handover.watch, events, sizeof events) > 0 || errno == EINTR) {
    }
  }
  return took;
}

bool posix_shell(const char* shell) {
  const char* name = std::strrchr(shell, '/');
  name = name ? name + 1 : shell;
  for (const char* known : {"sh", "ash", "dash", "bash", "ksh", "ksh93", "mksh", "lksh", "oksh",
                            "pdksh", "posh", "yash", "zsh"})
    if (std::strcmp(name, known) == 0) return true;
  return false;
}

std::vector<std::string> interpreter_paths(const char* name) {
  std::vector<std::string> out;
  if (std::strchr(name, '/')) {
    out.emplace_back(name);
    return out;
  }
  const char* path = std::getenv("PATH");
  if (!path) path = "/bin:/usr/bin";
  for (const char* p = path;; ++p) {
    const char* end = std::strchr(p, ':');
    const std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    const std::string dir(p, n);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + name);
    if (!end) break;
    p = end;
  }
  return out;
}

namespace {

Started start(const char* shell, const char* command, const Handover& handover, int group_terminal,
              const bool* replace, const cpu_set_t* affinity) {
  const std::vector<std::string> paths = interpreter_paths(shell);
  Arguments arguments(shell, command);
  Alone alone{&paths, arguments.argv, &handover, group_terminal, replace, affinity, true, 0};
  // No handler of the program may run in the new process before it has put
  // the signals back.
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  char* const stack_top = g_alone_stack + sizeof g_alone_stack;
  const pid_t pid = clone(become_interpreter, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &alone);
  const int error = pid < 0 ? errno : 0;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  Started started;
  if (pid < 0) {
    started.terminal_took = hand_over(handover);
    started.error = error;
    return started;
  }
  started.terminal_took = alone.terminal_took;
  if (alone.error) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    started.error = alone.error;
    return started;
  }
  started.pid = pid;
  return started;
}

}  // namespace

Started start_alone(const char* shell, const char* command, const Handover& handover) {
  if (handover.starter) return handover.starter->start(shell, command, handover);
  return start(shell, command, handover, -1, nullptr, nullptr);
}

Started start_in_group(const char* shell, const char* command, const Handover& handover,
                       int terminal, const bool replace[3], const cpu_set_t* affinity) {
  return start(shell, command, handover, terminal, replace, affinity);
}

namespace {

// The job's interpreter started with the actions and attributes prepared:
// the candidates of interpreter_paths in turn. 0 with *pid, or the reason.
int spawn_interpreter(const char* shell, const char* command, int directory,
                      const posix_spawn_file_actions_t& actions, const posix_spawnattr_t& attributes,
                      pid_t* pid) {
  Arguments arguments(shell, command);
  const bool along_path = std::strchr(shell, '/') == nullptr;
  Search search;
  for (const std::string& path : interpreter_paths(shell)) {
    // A candidate that is not there (seen from the job's directory, as the
    // new process would see it) fails as its start would, without a process
    // made for it.
    if (along_path && ::faccessat(directory, path.c_str(), F_OK, 0) != 0 &&
        (errno == ENOENT || errno == ENOTDIR)) {
      if (search.goes_on(errno)) continue;
      break;
    }
    const int error = posix_spawn(pid, path.c_str(), &actions, &attributes, arguments.argv, environ);
    if (error == 0) return 0;
    if (!search.goes_on(error)) break;
  }
  return search.reason();
}

}  // namespace

int start_job_process(const char* shell, const char* command, int directory, int output,
                      int errors, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  if (int error = posix_spawn_file_actions_init(&actions)) return error;
  posix_spawnattr_t attributes;
  if (int error = posix_spawnattr_init(&attributes)) {
    posix_spawn_file_actions_destroy(&actions);
    return error;
  }
  // Each step's failure is the start's: a job never runs with less than all
  // of them (in the program's directory, say).
  sigset_t none;
  sigemptyset(&none);
  int error = posix_spawn_file_actions_addfchdir_np(&actions, directory);
  if (!error) error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!error) error = posix_spawn_file_actions_adddup2(&actions, output, 1);
  if (!error) error = posix_spawn_file_actions_adddup2(&actions, errors, 2);
  if (!error) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (!error) error = posix_spawnattr_setsigdefault(&attributes, &g_defaults);
  // A session of its own: no controlling terminal, so that a command that
  // wants the terminal fails at once instead of stopping for ever in a
  // background group (and a process group of its own, led by the job).
  if (!error)
    error = posix_spawnattr_setflags(&attributes,
                                     POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  if (!error) error = spawn_interpreter(shell, command, directory, actions, attributes, pid);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

}  // namespace pc::posix
