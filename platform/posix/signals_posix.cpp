// Signals on this host: Ctrl-Break (SIGINT), the termination signals
// (SIGTERM, SIGHUP, SIGQUIT), and the crashes, whose handler puts the
// terminal back. The handlers only record what arrived (a termination is
// also passed on to the command run alone); what it means is served at the
// next service call (serve_pending), in the program's own thread: a break by
// the break protocol of every host (services.cpp), whose hooks are here.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/posix/host.h"
#include "platform/posix/launch.h"
#include "platform/posix/services_internal.h"
#include "platform/services.h"
#include "platform/services_host.h"

namespace pc::posix {
namespace {

volatile std::sig_atomic_t g_break = 0;       // SIGINT arrived
volatile std::sig_atomic_t g_terminate = 0;   // SIGTERM, SIGHUP or SIGQUIT arrived: its number
volatile std::sig_atomic_t g_child = 0;       // the command running, to forward it to
volatile std::sig_atomic_t g_forwarded = 0;   // the command it was forwarded to

struct sigaction g_crash_previous[NSIG];

void on_break(int) { g_break = 1; }

// A stopped command is continued, so that it can end.
void on_termination(int sig) {
  int saved = errno;
  g_terminate = sig;
  if (g_child > 0) {
    kill(static_cast<pid_t>(g_child), sig);
    kill(static_cast<pid_t>(g_child), SIGCONT);
    g_forwarded = g_child;
  }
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

void install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking wait comes back to serve it
  sigaction(sig, &sa, nullptr);
}

// In force before main begins, so that the program ends in order however it
// is ended. SIGHUP, SIGTERM or SIGQUIT ignored at start (nohup) stays
// ignored; SIGCHLD ignored at start would make the command's status
// unobtainable.
bool install_at_start() {
  note_signals_at_start();  // what the commands get
  signal(SIGCHLD, SIG_DFL);
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT})
    if (!ignored_at_start(sig)) install(sig, on_termination);
  for (int sig : {SIGTSTP, SIGCONT, SIGWINCH})
    if (!ignored_at_start(sig)) install(sig, on_job_signal);
  // A stack of its own for the crash handler, so that a stack overflow
  // puts the terminal back too.
  alignas(16) static char crash_stack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = crash_stack;
  stack.ss_size = sizeof crash_stack;
  sigaltstack(&stack, nullptr);
  for (int sig : kCrashSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = on_crash;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigaction(sig, &sa, &g_crash_previous[sig]);
  }
  return true;
}

[[maybe_unused]] const bool g_installed = install_at_start();

}  // namespace

int termination_signal() { return g_terminate; }
void forward_termination_to(pid_t command) { g_child = command; }
bool termination_forwarded_to(pid_t command) { return command > 0 && g_forwarded == command; }
void note_break() { g_break = 1; }
bool break_pending() { return pc::break_checking() && g_break; }

void serve_termination() {
  console_serve_signals();
  int sig = g_terminate;
  if (sig == 0) return;
  if (jobs_unfinished())
    end_jobs(sig);
  else
    end_children(sig, 0, {});
  g_terminate = 0;
  pc::exit(128 + sig);
}

bool termination_pending() { return g_terminate != 0; }

void serve_pending() {
  console_tick();
  serve_termination();
  serve_output_gone();
  if (pc::serve_break()) serve_termination();
}

void signals_reset_for_test() {
  g_break = 0;
  g_terminate = 0;
}

}  // namespace pc::posix

namespace pc::host {

bool break_arrived() { return posix::g_break != 0; }
void clear_break() { posix::g_break = 0; }
void break_handler_set(bool installed) { posix::install(SIGINT, installed ? posix::on_break : SIG_DFL); }
// A break ends every job first: the signal to each, then a wait for them.
void before_break() {
  if (posix::jobs_unfinished()) posix::end_jobs(SIGINT);
}

}  // namespace pc::host
