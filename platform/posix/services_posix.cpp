// The system services on this host that are not about the drive: signals
// (Ctrl-Break, the termination signals, crashes), running a command through
// the interpreter, the pause, the end of the process with its exit routines
// and notes, the failure record, storage and the string helpers.
//
// Signal handlers here only record what arrived (and forward a termination
// signal to a running command); everything else happens at a service call.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/posix/host.h"
#include "platform/posix/services_internal.h"
#include "platform/posix/terminal.h"
#include "platform/posix/terminal_device.h"
#include "platform/posix/terminal_paint.h"
#include "platform/screen.h"
#include "platform/services.h"

extern char** environ;

namespace pc::posix {
namespace {

volatile std::sig_atomic_t g_break = 0;       // SIGINT arrived
volatile std::sig_atomic_t g_terminate = 0;   // SIGTERM or SIGHUP arrived: its number
volatile std::sig_atomic_t g_child = 0;       // the command running, to forward it to

bool g_checking = false;                  // setcbrk
int (*g_break_handler)() = nullptr;       // ctrlbrk
int g_error = 0;                          // the last failure
std::string g_error_subject;              // what it concerned, when the cause alone would not say

// The dispositions found at start decide what a command gets: every signal
// that was not ignored then is at its default in the command.
sigset_t g_child_defaults;

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_crash_previous[NSIG];

void on_break(int) { g_break = 1; }

void on_termination(int sig) {
  int saved = errno;
  g_terminate = sig;
  if (g_child > 0) kill(static_cast<pid_t>(g_child), sig);
  errno = saved;
}

// The terminal as found, then the signal's own action (what was installed
// before this program's, normally the default): a fault comes back when the
// instruction runs again, a sent signal is raised once more.
void on_crash(int sig, siginfo_t* info, void*) {
  sigaction(sig, &g_crash_previous[sig], nullptr);
  console_emergency_restore();
  if (info == nullptr || info->si_code <= 0 || sig == SIGABRT) raise(sig);
}

bool ignored(int sig) {
  struct sigaction now;
  return sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN;
}

void install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking wait comes back to serve it
  sigaction(sig, &sa, nullptr);
}

// In force before main begins, so that the program ends in order however it
// is ended. SIGHUP or SIGTERM ignored at start (nohup) stays ignored; SIGCHLD
// ignored at start would make the command's status unobtainable.
bool install_at_start() {
  sigemptyset(&g_child_defaults);
  for (int sig = 1; sig < 32; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (!ignored(sig)) sigaddset(&g_child_defaults, sig);
  }
  sigaddset(&g_child_defaults, SIGCHLD);
  signal(SIGCHLD, SIG_DFL);
  for (int sig : {SIGTERM, SIGHUP})
    if (!ignored(sig)) install(sig, on_termination);
  for (int sig : kCrashSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = on_crash;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(sig, &sa, &g_crash_previous[sig]);
  }
  return true;
}

[[maybe_unused]] const bool g_installed = install_at_start();

// Serves a pending Ctrl-Break. True when the handler ran and resumed the call.
bool serve_break() {
  if (!g_checking || !g_break) return false;
  g_break = 0;
  if (!g_break_handler || g_break_handler() == 0) {
    console_restore();
    _exit(0);
  }
  return true;
}

// The exit-routine table, filled by static registrations before main begins:
// constant-initialised, so a registration from any file finds it ready.
struct Entry {
  void (*routine)();
  int priority;
  bool done;
};
constexpr int kMaxRoutines = 64;
Entry g_routines[kMaxRoutines];
int g_routine_count = 0;

char* g_notes[2] = {nullptr, nullptr};

// A note as the user's terminal can show it: every character a glyph (none
// moves the cursor or drives the terminal); on a terminal whose locale is not
// UTF-8, non-ASCII glyphs as ASCII stand-ins; elsewhere (a log) as UTF-8.
std::string shown(const char* text) {
  static const bool stand_ins =
      ::isatty(2) && !locale_is_utf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"),
                                     std::getenv("LANG"), nullptr);
  std::string out;
  auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t n = std::strlen(text);
  for (std::size_t i = 0; i < n;) {
    int len;
    char32_t glyph = text_glyph(s + i, n - i, &len);
    if (stand_ins)
      append_glyph(out, glyph, false);
    else
      append_utf8(out, glyph);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t n = text.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void restore_action(int sig, const struct sigaction& old) { sigaction(sig, &old, nullptr); }

// What the new process needs between its start and the command's: it shares
// the program's memory (the program waits meanwhile), so it only reads this
// and writes the failure into it.
struct Launch {
  std::vector<std::string> paths;  // the interpreter's file, or each candidate along PATH
  char** argv;
  Handover* handover;
  volatile int error;  // why no candidate could start
};

// The signals this host gives a handler or ignores for a command's sake; in
// the new process each goes back to its default unless it was ignored when
// the program started. (Every other signal is as found.)
constexpr int kTouchedSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD,
                                   SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The new process's own stack: the program is suspended until the command has
// started (or the start failed), so one stack serves every command.
alignas(64) char g_launch_stack[128 * 1024];

// Runs in the new process, all signals blocked: hands the terminal over,
// resets the signals, unblocks them and becomes the command. Only system
// calls: no storage is taken and nothing the program holds is changed.
__attribute__((no_sanitize("address", "undefined"))) int launch(void* arg) {
  Launch* l = static_cast<Launch*>(arg);
  perform(*l->handover);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : kTouchedSignals)
    if (sigismember(&g_child_defaults, sig)) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = ENOENT;
  bool denied = false;
  for (const std::string& path : l->paths) {
    execve(path.c_str(), l->argv, environ);
    error = errno;
    if (error == EACCES) denied = true;
    // As execvp: a candidate that is not there, or not a program, makes way
    // for the next; any other failure ends the search.
    if (error != ENOENT && error != ENOTDIR && error != EACCES && error != ELOOP && error != ENAMETOOLONG)
      break;
  }
  l->error = denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error;
  _exit(127);
}

// Where a bare interpreter name is looked for: each directory of PATH (an
// empty one is the current directory), else the system's default path.
std::vector<std::string> candidates(const char* name) {
  std::vector<std::string> out;
  if (std::strchr(name, '/')) {
    out.emplace_back(name);
    return out;
  }
  const char* path = std::getenv("PATH");
  if (!path) path = "/bin:/usr/bin";
  for (const char* p = path;; ++p) {
    const char* end = std::strchr(p, ':');
    std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    std::string dir(p, n);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + name);
    if (!end) break;
    p = end;
  }
  return out;
}

// Starts argv with the interpreter shell (a path, or a bare name looked up
// along PATH) in a new process that first performs the handover. Returns 0
// with *pid, or the reason no command started (the handover is then done or
// still to do, as far as the new process came).
int start_command(const char* shell, char** argv, Handover& handover, pid_t* pid) {
  Launch l{candidates(shell), argv, &handover, 0};
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  pid_t child = clone(launch, g_launch_stack + sizeof g_launch_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &l);
  int error = child < 0 ? errno : 0;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return error;
  if (l.error) {
    // Started, but not the command: the process is reaped here.
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return l.error;
  }
  *pid = child;
  return 0;
}

}  // namespace

void serve_termination() {
  int sig = g_terminate;
  if (sig == 0) return;
  g_terminate = 0;
  pc::exit(128 + sig);
}

void serve_pending() {
  console_tick();
  serve_termination();
  if (serve_break()) serve_termination();
}

void set_error(int code) {
  g_error = code;
  g_error_subject.clear();
}

[[noreturn]] void stop_with(const char* message) {
  pc::cprintf("\r\n%s\r\n", message);
  pc::exit_note(NOTE_STOP, message);
  pc::exit(1);
}

void services_reset_for_test(bool walk_by_names) {
  drive_reset_for_test(walk_by_names);
  g_break = 0;
  g_terminate = 0;
  g_checking = false;
  g_break_handler = nullptr;
  signal(SIGINT, SIG_DFL);
  exit_note(NOTE_STOP, nullptr);
  exit_note(NOTE_SUMMARY, nullptr);
}

}  // namespace pc::posix

namespace pc {

using posix::serve_pending;
using posix::set_error;

void setcbrk(int on) { posix::g_checking = on != 0; }

void ctrlbrk(int (*handler)()) {
  posix::g_break_handler = handler;
  posix::install(SIGINT, handler ? posix::on_break : SIG_DFL);
}

int system(const char* command) {
  serve_pending();
  const char* shell = std::getenv("COMSPEC");
  if (!shell || !*shell) shell = "/bin/sh";
  if (!command) return ::access(shell, X_OK) == 0;
  if (int e = posix::settle_current_directory()) {
    set_error(e);
    return -1;
  }

  posix::Handover handover;
  posix::console_release(&handover);
  // Ctrl-C belongs to the command while it runs.
  struct sigaction ignore {}, old_int, old_quit;
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);

  char* argv[] = {const_cast<char*>(shell), const_cast<char*>("-c"), const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  int failed = posix::start_command(shell, argv, handover, &pid);
  posix::perform(handover);  // when no process came to do it
  posix::console_handed_over(handover);

  int result = -1;
  if (failed) {
    set_error(failed);
    posix::g_error_subject = shell;  // the interpreter that could not start
  } else {
    posix::g_child = pid;
    if (int sig = posix::g_terminate) kill(pid, sig);  // arrived before the command was known
    int status = 0;
    for (;;) {
      pid_t r = waitpid(pid, &status, 0);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) {
        set_error(errno);
        status = -1;
        break;
      }
    }
    posix::g_child = 0;
    if (status == -1)
      result = -1;
    else if (WIFEXITED(status))
      result = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      result = 128 + WTERMSIG(status);
  }
  posix::restore_action(SIGINT, old_int);
  posix::restore_action(SIGQUIT, old_quit);
  posix::console_reclaim();
  serve_pending();
  return result;
}

void sleep(unsigned seconds) {
  serve_pending();
  posix::console_flush();
  constexpr long kStep = 50'000'000;  // a break is noticed at least this often
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long end = (now.tv_sec + static_cast<long long>(seconds)) * 1'000'000'000LL + now.tv_nsec;
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = end - (now.tv_sec * 1'000'000'000LL + now.tv_nsec);
    if (left <= 0) return;
    timespec step{0, left < kStep ? static_cast<long>(left) : kStep};
    nanosleep(&step, nullptr);
    serve_pending();
  }
}

exit_routine::exit_routine(void (*routine)(), int priority) {
  using posix::g_routines;
  if (!routine || posix::g_routine_count == posix::kMaxRoutines) return;
  // Kept in order of priority, lower first; equal ones in registration order.
  int at = posix::g_routine_count++;
  while (at > 0 && g_routines[at - 1].priority > priority) {
    g_routines[at] = g_routines[at - 1];
    --at;
  }
  g_routines[at] = {routine, priority, false};
}

[[noreturn]] void exit(int status) {
  // A routine is marked before it runs: an exit from within it (a break
  // handler's) runs only those not yet begun, then ends with its own status.
  for (int i = 0; i < posix::g_routine_count; ++i) {
    posix::Entry& e = posix::g_routines[i];
    if (e.done) continue;
    e.done = true;
    e.routine();
  }
  std::fflush(nullptr);
  posix::console_restore();
  for (char* note : posix::g_notes)
    if (note) posix::write_all(2, "korvex: " + posix::shown(note) + "\n");
  _exit(status & 0xff);
}

const char* error_text() {
  if (posix::g_error == ENMFILE) return "No more files";
  if (posix::g_error_subject.empty()) return std::strerror(posix::g_error);
  static std::string text;
  text = posix::g_error_subject + ": " + std::strerror(posix::g_error);
  return text.c_str();
}

int error_code() { return posix::g_error; }

const char* getenv(const char* name) { return std::getenv(name); }

void exit_note(exit_note_slot slot, const char* text) {
  if (slot != NOTE_STOP && slot != NOTE_SUMMARY) return;
  std::free(posix::g_notes[slot]);
  posix::g_notes[slot] = text ? strdup(text) : nullptr;
}

void* allocate(std::size_t bytes) {
  // Records are taken from large zeroed blocks and never given back; a large
  // request gets a block of its own so that the current block's rest stays.
  constexpr std::size_t kAlign = alignof(void*);
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  static char* next = nullptr;
  static std::size_t left = 0;
  if (bytes > SIZE_MAX - kAlign) {
    set_error(ENOMEM);
    return nullptr;
  }
  std::size_t size = bytes == 0 ? kAlign : (bytes + kAlign - 1) & ~(kAlign - 1);
  if (size > left) {
    if (size > kBlock / 4) {
      void* own = std::calloc(1, size);
      if (!own) set_error(ENOMEM);
      return own;
    }
    char* block = static_cast<char*>(std::calloc(1, kBlock));
    if (!block) {
      set_error(ENOMEM);
      return nullptr;
    }
    next = block;
    left = kBlock;
  }
  void* p = next;
  next += size;
  left -= size;
  return p;
}

std::size_t strlen(const char* s) { return std::strlen(s); }
char* strcpy(char* to, const char* from) { return std::strcpy(to, from); }
char* strcat(char* to, const char* from) { return std::strcat(to, from); }
int strcmp(const char* a, const char* b) { return std::strcmp(a, b); }

char* strrev(char* s) {
  std::size_t n = std::strlen(s);
  for (std::size_t i = 0; i < n / 2; ++i) {
    char t = s[i];
    s[i] = s[n - 1 - i];
    s[n - 1 - i] = t;
  }
  return s;
}

char* strupr(char* s) {
  for (char* p = s; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return s;
}

}  // namespace pc
