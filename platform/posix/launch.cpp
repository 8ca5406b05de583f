// A command starts: the interpreter's search along PATH, the start of a
// command run alone (which hands the terminal over in the new process) and
// the start of a job. See launch.h.
#include "platform/posix/launch.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/posix/fd_io.h"

extern char** environ;

namespace pc::posix {
namespace {

// The C library's clone, also where ThreadSanitizer puts its own in front of
// it: that one takes every clone for a fork, and a new process that shares
// the program's memory would then mark the program itself as a fork's child
// (which may start no thread).
#if defined(__SANITIZE_THREAD__)
#define KORVEX_CLONE_INTERCEPTED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVEX_CLONE_INTERCEPTED 1
#endif
#endif
using CloneCall = int (*)(int (*)(void*), void*, int, void*, ...);
CloneCall libc_clone() {
#ifdef KORVEX_CLONE_INTERCEPTED
  static const CloneCall real = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_NOLOAD | RTLD_LAZY);
    void* found = libc ? ::dlsym(libc, "clone") : nullptr;
    return found ? reinterpret_cast<CloneCall>(found) : &::clone;
  }();
  return real;
#else
  return &::clone;
#endif
}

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
// Those of them at their default in a command (not ignored at start) that
// the program does not keep at its default itself, then 0: SIGCHLD, set to
// its default at start and never given a handler, needs no putting back.
int g_put_back[std::size(kTouchedSignals) + 1];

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

// A command run alone is started by clone and not by posix_spawn, so that
// the new process does the handover itself, just before it becomes the
// interpreter: the handover's bytes and modes wake the terminal (tmux), and a
// wake-up while the interpreter starts costs a short command far less than
// one the program causes a moment before the start (bench/compare, section
// tmux).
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
  alone.terminal_took = perform_handover(*alone.handover);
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
    for (const int* sig = g_put_back; *sig; ++sig) sigaction(*sig, &dfl, nullptr);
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
  int* put_back = g_put_back;
  for (int sig : kTouchedSignals)
    if (sig != SIGCHLD && sigismember(&g_defaults, sig)) *put_back++ = sig;
  *put_back = 0;
}

bool ignored_at_start(int sig) { return sigismember(&g_defaults, sig) == 0; }

bool perform_handover(const Handover& handover) {
  if (handover.fd < 0) return true;
  const bool took = write_all(handover.fd, handover.bytes.data(), handover.bytes.size()) == 0;
  set_modes(handover.fd, handover.modes);
  if (handover.stamp >= 0) {
    const timespec times[2] = {handover.stamped, handover.stamped};
    futimens(handover.stamp, times);
  }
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
  const pid_t pid = libc_clone()(become_interpreter, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &alone);
  const int error = pid < 0 ? errno : 0;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  Started started;
  if (pid < 0) {
    started.terminal_took = perform_handover(handover);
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

// A job's start: the new process shares the program's memory, and the thread
// that makes the start waits (CLONE_VFORK) until it has become the
// interpreter or ended. Unlike posix_spawn, which maps a stack for each new
// process, unmaps it afterwards (each a change of the program's memory that
// every CPU running one of its threads must be told of) and puts back every
// one of the 64 signals, the process runs on a stack of the starting
// thread's own and puts back only the signals this host touches; and its
// directory, input and pipes take a system call each.
constexpr std::size_t kJobStack = 16 * 1024;

struct JobProcess {
  // Read by the new process.
  const char* const* paths;  // the candidates of interpreter_paths, then null
  char** argv;
  int directory, input, output, errors;
  // Written by the new process: why it did not become the interpreter.
  int error;
};

// What the new process calls: raw system calls, since it runs on the
// starting thread's memory and thread storage, where neither a handler of
// the program nor a sanitizer's bookkeeping may run.
__attribute__((no_sanitize("address", "undefined", "thread"))) long call(long number, long a = 0,
                                                                       long b = 0, long c = 0,
                                                                       long d = 0) {
  return ::syscall(number, a, b, c, d);
}

// Descriptor from becomes to (the same one: it is only kept across the
// interpreter's start). 0, or the error.
__attribute__((no_sanitize("address", "undefined", "thread"))) int move_to(int from, int to) {
  const long r = from == to ? call(SYS_fcntl, to, F_SETFD, 0) : call(SYS_dup3, from, to, 0);
  return r < 0 ? errno : 0;
}

// The new process of a job, all signals blocked: its directory, its input,
// output and errors, a session of its own, the signals put back, none
// blocked, and the interpreter. Each step's failure ends it: a job never runs
// with less than all of them (in the program's directory, say).
__attribute__((no_sanitize("address", "undefined", "thread"))) int become_job(void* arg) {
  JobProcess& job = *static_cast<JobProcess*>(arg);
  int error = call(SYS_fchdir, job.directory) < 0 ? errno : 0;
  if (!error) error = move_to(job.input, 0);
  if (!error) error = move_to(job.output, 1);
  if (!error) error = move_to(job.errors, 2);
  // A session of its own: no controlling terminal, so that a command that
  // wants the terminal fails at once instead of stopping for ever in a
  // background group (and a process group of its own, led by the job).
  if (!error && call(SYS_setsid) < 0) error = errno;
  if (error) {
    job.error = error;
    call(SYS_exit_group, 127);
  }
  // The kernel's sigaction, all zero: SIG_DFL, no flags, an empty mask.
  const unsigned long dfl[4] = {};
  for (const int* sig = g_put_back; *sig; ++sig) call(SYS_rt_sigaction, *sig, reinterpret_cast<long>(dfl), 0, 8);
  const unsigned long none = 0;
  call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);
  Search search;
  for (const char* const* path = job.paths; *path; ++path) {
    call(SYS_execve, reinterpret_cast<long>(*path), reinterpret_cast<long>(job.argv),
         reinterpret_cast<long>(environ));
    if (!search.goes_on(errno)) break;
  }
  job.error = search.reason();
  call(SYS_exit_group, 127);
  return 127;
}

// /dev/null, opened once for every job's input (by whichever thread of the
// launcher gets there first; tried again at the next start when it failed).
// -1 with errno when it cannot be had.
int null_input() {
  static std::atomic<int> shared{-1};
  int fd = shared.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int none = -1;
  if (shared.compare_exchange_strong(none, fd, std::memory_order_acq_rel)) return fd;
  ::close(fd);
  return none;
}

}  // namespace

int start_job_process(const char* shell, const char* command, int directory, int output,
                      int errors, pid_t* pid) {
  const int input = null_input();
  if (input < 0) return errno;
  const std::vector<std::string> candidates = interpreter_paths(shell);
  std::vector<const char*> paths;
  paths.reserve(candidates.size() + 1);
  for (const std::string& path : candidates) paths.push_back(path.c_str());
  paths.push_back(nullptr);
  Arguments arguments(shell, command);
  JobProcess job{paths.data(), arguments.argv, directory, input, output, errors, 0};
  // No handler of the program may run in the new process before it has put
  // the signals back. SIGCHLD, at its default (ignored) and never given a
  // handler, stays unblocked: the end of a job this thread started is then
  // dropped as it is sent, where a blocked one would wake another thread of
  // the program only to be discarded there.
  alignas(64) char stack[kJobStack];
  sigset_t all, old;
  sigfillset(&all);
  sigdelset(&all, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  const pid_t made = libc_clone()(become_job, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &job);
  const int error = made < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (made < 0) return error;
  if (job.error) {
    int status;
    while (::waitpid(made, &status, 0) < 0 && errno == EINTR) {
    }
    return job.error;
  }
  *pid = made;
  return 0;
}

}  // namespace pc::posix
