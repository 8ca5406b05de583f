// The console operations on this host: a screen model that holds what the
// program wrote, and the writer that brings it to standard output (a frame on
// a smart terminal, or plain lines; see writer.h).
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <memory>

#include "platform/console.h"
#include "platform/console_host.h"
#include "platform/made_at_first_use.h"
#include "platform/posix/host.h"
#include "platform/posix/terminal.h"
#include "platform/posix/writer.h"
#include "platform/screen.h"

namespace pc::posix {
namespace {

// What the job-control handler saw, for console_serve_signals.
volatile std::sig_atomic_t g_stop = 0;       // SIGTSTP: stop at the next safe point
volatile std::sig_atomic_t g_continued = 0;  // SIGCONT: the program went on after a stop
volatile std::sig_atomic_t g_resized = 0;    // SIGWINCH

// Stops the process by SIGTSTP's own action (the shell reports it as
// stopped), and returns once it goes on. Where the kernel will not stop it
// (a process group with no shell to continue it) it returns at once.
void suspend_program() {
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGTSTP, &dfl, &old);
  sigset_t tstp, before;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &tstp, &before);
  raise(SIGTSTP);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGTSTP, &old, nullptr);
}

// What the start found on standard output: a smart terminal, or line mode,
// on a terminal whose answer may yet come.
struct Found {
  std::unique_ptr<LateAnswer> late;
  std::unique_ptr<Terminal> terminal = Terminal::open(&late);
};

// The screen model and the writer that brings it to standard output, chosen
// once at start; and the stops and resizes the job-control handler noted.
class Console {
 public:
  Console() : Console(Found()) {}

  Screen& screen() { return screen_; }
  Writer& writer() { return *writer_; }

  // The stops and resizes noted since the last time; see host.h.
  void serve_signals() {
    if (restored_ || writer_->busy()) return;
    if (g_stop) {
      g_stop = 0;
      writer_->suspend();
      g_continued = 0;
      signal_jobs(SIGSTOP);  // jobs run in sessions of their own, where SIGTSTP stops nothing
      suspend_program();
      signal_jobs(SIGCONT);
      const bool continued = g_continued != 0;
      g_continued = 0;
      if (!writer_->resume(continued ? Terminal::Resume::BELOW_CURSOR : Terminal::Resume::IN_PLACE))
        to_lines();
    }
    if (g_continued) {
      g_continued = 0;
      if (!writer_->resume(Terminal::Resume::BELOW_IF_MOVED)) to_lines();
    }
    if (g_resized) {
      g_resized = 0;
      if (!writer_->resized()) to_lines();
    }
  }

  void reclaim() { writer_->reclaim(g_resized != 0); }

  void stopped_with_command() {
    g_stop = 0;
    g_continued = 0;
    writer_->command_stops();
    suspend_program();
    g_continued = 0;
    writer_->command_goes_on(true);
    writer_->stopped_with_command();
  }

  // A SIGCONT that the program's own stop did not bring (it was stopped
  // alone, by SIGSTOP) is a stop all the same: the shell wrote meanwhile.
  pid_t wait_command(pid_t pid, int* status) {
    const pid_t r = writer_->wait_command(pid, status);
    if (r < 0 && errno == EINTR) {
      struct KeepErrno {
        int saved = errno;
        ~KeepErrno() { errno = saved; }
      } keep;
      if (g_continued) {
        g_continued = 0;
        writer_->command_goes_on(false);
      }
      if (g_resized) writer_->command_resized();  // the frame's part waits for the end
    }
    return r;
  }
  bool typed(int sig) const { return writer_->typed(sig); }

  void restore() {
    if (restored_) return;
    restored_ = true;
    writer_->restore();
  }

 private:
  explicit Console(Found found)
      : screen_(found.terminal ? found.terminal->columns() : 80, found.terminal ? found.terminal->rows() : 25) {
    if (found.terminal) {
      screen_.set_plain_freed_rows(true);
      int x, y;
      if (found.terminal->start_cursor(&x, &y)) screen_.set_cursor(x, y);
      writer_ = frame_writer(std::move(found.terminal), screen_);
    } else {
      writer_ = line_writer(screen_, std::move(found.late));
    }
  }

  // The terminal no longer suits a frame (it has removed it): the rest of
  // the run goes out as plain lines. The frame's writer is kept, since a key
  // wait may be reading from its terminal right now; the line the cursor is
  // on (a prompt, "Finished!") goes out at once, as a flush point would send
  // it.
  void to_lines() {
    retired_ = std::move(writer_);
    screen_.clear_changes();
    writer_ = line_writer(screen_);
    screen_.touch_row(screen_.cursor_y());
    static_cast<void>(writer_->release());
  }

  Screen screen_;
  std::unique_ptr<Writer> writer_;
  std::unique_ptr<Writer> retired_;
  bool restored_ = false;
};

MadeAtFirstUse<Console> g_console;

Console& console() { return g_console.get(); }

Screen& screen() { return console().screen(); }
Writer& writer() { return console().writer(); }

}  // namespace

void console_flush() {
  if (Console* c = g_console.made()) c->writer().flush();
}
void console_tick() {
  if (Console* c = g_console.made(std::memory_order_relaxed)) {
    if (g_stop || g_continued || g_resized) c->serve_signals();
    c->writer().tick();
  }
}
void on_job_signal(int sig) {
  if (sig == SIGTSTP) g_stop = 1;
  if (sig == SIGCONT) g_continued = 1;
  if (sig == SIGWINCH) g_resized = 1;
}
void console_serve_signals() {
  if (!g_stop && !g_continued && !g_resized) return;
  if (Console* c = g_console.made()) c->serve_signals();
}
pid_t console_wait_command(pid_t pid, int* status) {
  if (Console* c = g_console.made()) return c->wait_command(pid, status);
  return ::waitpid(pid, status, WUNTRACED);
}
bool console_typed(int sig) {
  Console* c = g_console.made();
  return !c || c->typed(sig);
}
void console_stopped_with_command() {
  if (Console* c = g_console.made()) {
    c->stopped_with_command();
  } else {
    g_stop = 0;
    suspend_program();
  }
}
Handover console_release() {
  if (Console* c = g_console.made()) return c->writer().release();
  return {};
}
void console_handover_done(bool took) {
  if (Console* c = g_console.made()) c->writer().handover_done(took);
}
void console_reclaim() {
  if (Console* c = g_console.made()) c->reclaim();
}
void console_restore() {
  if (Console* c = g_console.made()) c->restore();
}
void console_emergency_restore() {
  if (g_console.made()) terminal_emergency_restore();
}

}  // namespace pc::posix

namespace pc::host {

Screen& screen() { return posix::screen(); }
void output_done() { posix::writer().output_done(); }
int read_key() { return posix::writer().getch(); }
bool line_mode() { return posix::writer().line_mode(); }

}  // namespace pc::host
