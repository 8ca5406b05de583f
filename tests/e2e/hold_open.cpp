// A library the end-to-end tests preload into the program (LD_PRELOAD) to
// hold it at one directory: the first open of a directory named
// HOLD_OPEN_NAME (by openat2 through syscall, or by openat, as the drive
// opens directories) waits until the process has been given SIGINT by the
// handler the program installed, then goes on. When the wait begins, the file
// HOLD_OPEN_MARK is made, so that the test knows the program stands there.
// Whichever thread opens it waits (the scan's own, or a read-ahead worker's);
// the handler is seen through sigaction, which wraps the program's SIGINT
// handler to note its call first. Without the signal the wait ends after
// 30 s and the open goes on as if never held.
//
// Built without sanitizers: the program's own runtime stays the one that
// intercepts.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> g_held{false};            // the one hold has begun
volatile sig_atomic_t g_interrupted = 0;    // the program's SIGINT handler was called
struct sigaction g_program_action;          // that handler as the program gave it
std::atomic<bool> g_wrapped{false};

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void on_interrupt(int sig, siginfo_t* info, void* context) {
  g_interrupted = 1;
  if (g_program_action.sa_flags & SA_SIGINFO)
    g_program_action.sa_sigaction(sig, info, context);
  else if (g_program_action.sa_handler != SIG_DFL && g_program_action.sa_handler != SIG_IGN)
    g_program_action.sa_handler(sig);
}

// Whether path's last name is the one held; a worker opens a directory
// by way of its "." entry ("a/held/.").
bool held_name(const char* path) {
  const char* name = getenv("HOLD_OPEN_NAME");
  if (!path || !name || !*name) return false;
  size_t end = strlen(path);
  if (end >= 2 && strcmp(path + end - 2, "/.") == 0) end -= 2;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  return end - start == strlen(name) && strncmp(path + start, name, end - start) == 0;
}

void hold(const char* path) {
  if (!held_name(path) || g_held.exchange(true)) return;
  if (const char* mark = getenv("HOLD_OPEN_MARK")) {
    int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (g_interrupted) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= 30) return;
    timespec pause{0, 2000000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

extern "C" {

long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& x : a) x = va_arg(ap, long);
  va_end(ap);
#ifdef SYS_openat2
  if (number == SYS_openat2) hold(reinterpret_cast<const char*>(a[1]));
#endif
  static auto real = next<long (*)(long, ...)>("syscall");
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  hold(path);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  return real(dirfd, path, flags, mode);
}

int sigaction(int sig, const struct sigaction* action, struct sigaction* old) {
  static auto real = next<int (*)(int, const struct sigaction*, struct sigaction*)>("sigaction");
  const bool handler = action && ((action->sa_flags & SA_SIGINFO) ||
                                  (action->sa_handler != SIG_DFL && action->sa_handler != SIG_IGN));
  if (sig != SIGINT || !action) {
    int r = real(sig, action, old);
    if (r == 0 && old && sig == SIGINT && g_wrapped) *old = g_program_action;
    return r;
  }
  struct sigaction previous = g_program_action;
  const bool was_wrapped = g_wrapped;
  struct sigaction given = *action;
  if (handler) {
    g_program_action = *action;
    given.sa_flags |= SA_SIGINFO;
    given.sa_sigaction = on_interrupt;
  }
  int r = real(sig, &given, old);
  if (r == 0) {
    g_wrapped = handler;
    if (old && was_wrapped) *old = previous;
  }
  return r;
}

}  // extern "C"
