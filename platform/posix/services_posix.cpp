// The system services on this host that are neither the drive, the signals,
// the end of the program's processes nor the commands run side by side: the
// command run alone (its start is launch.h's, its wait the reaper's), the
// pause, the failure record, the standard descriptors at start and the
// program's own output failing, the limit of open files, and this host's
// steps of the end of the process (services.cpp gives their order).
//
// On a smart terminal the command run alone runs on the console's terminal
// for commands, whose line discipline makes Ctrl-C and Ctrl-Z typed there
// its signals; in line mode it stays in the program's process group, so
// that Ctrl-C and Ctrl-Z from the keyboard reach command and program
// together.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/clock.h"
#include "platform/posix/fd_io.h"
#include "platform/posix/host.h"
#include "platform/posix/launch.h"
#include "platform/posix/services_internal.h"
#include "platform/posix/terminal.h"
#include "platform/posix/terminal_paint.h"
#include "platform/services.h"
#include "platform/services_host.h"

namespace pc::posix {
namespace {

bool g_output_closed = false;  // standard output was closed at start
bool g_write_failed = false;   // a write of the program's own output failed
bool g_output_gone = false;    // ... because its reader has gone: the run ends

int g_error = 0;               // the last failure
std::string g_error_subject;   // what it concerned, when the cause alone would not say

// Descriptors 0 to 2 that are closed at start are opened on /dev/null, so
// that no directory or terminal the program opens takes their number (and a
// command gets /dev/null there); a closed standard output still counts as one
// that cannot be written. Runs before any other initialisation.
__attribute__((constructor(101))) void reopen_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
    if (fd == 1) g_output_closed = true;
  }
}

// Each thread of the program would get a malloc arena of its own, 64 MiB of
// address space each: a few serve them all.
__attribute__((constructor)) void bound_arenas() { mallopt(M_ARENA_MAX, 4); }

// A note as the user's terminal can show it: every character a glyph (none
// moves the cursor or drives the terminal); on a terminal whose locale is not
// UTF-8, non-ASCII glyphs as ASCII stand-ins; elsewhere (a log) as UTF-8.
std::string as_glyphs(const char* text) {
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

void restore_action(int sig, const struct sigaction& old) { sigaction(sig, &old, nullptr); }

}  // namespace

const char* interpreter() {
  const char* shell = std::getenv("COMSPEC");
  return shell && *shell ? shell : "/bin/sh";
}

// More descriptors, when a job's could not be had: the soft limit doubled,
// as far as the hard limit allows. Raised only when a run needs it, so that
// the commands of a run that fits within the user's limit see that limit.
bool raise_file_limit() {
  rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return false;
  if (files.rlim_max != RLIM_INFINITY && files.rlim_cur >= files.rlim_max) return false;
  rlim_t wanted = files.rlim_cur < 64 ? 128 : files.rlim_cur * 2;
  if (files.rlim_max != RLIM_INFINITY && wanted > files.rlim_max) wanted = files.rlim_max;
  files.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

bool output_closed_at_start() { return g_output_closed; }

void write_failed(int error) {
  if (error == EPIPE) g_output_gone = true;
  if (g_write_failed) return;
  g_write_failed = true;
  const std::string line = std::string("korvex: write error: ") + std::strerror(error) + "\n";
  write_all(2, line.data(), line.size());
}

// A reader that has gone ends the run, in order, with status 1.
void serve_output_gone() {
  if (g_output_gone) {
    g_output_gone = false;
    pc::exit(1);
  }
}

void set_error(int code) {
  g_error = code;
  g_error_subject.clear();
}

void set_error(int code, const char* subject) {
  g_error = code;
  g_error_subject = subject;
}

void services_reset_for_test(bool walk_by_names) {
  drive_reset_for_test(walk_by_names);
  signals_reset_for_test();
  common_services_reset_for_test();
  g_write_failed = g_output_gone = false;
}

}  // namespace pc::posix

namespace pc {

using posix::serve_pending;
using posix::set_error;

int system(const char* command) {
  serve_pending();
  const char* shell = posix::interpreter();
  if (!command) {
    // Whether an interpreter is there, found as its start finds it.
    for (const std::string& path : posix::interpreter_paths(shell))
      if (::access(path.c_str(), X_OK) == 0) return 1;
    return 0;
  }
  // The command runs in the directory chdir last entered.
  if (int e = posix::catch_up_current_directory()) {
    set_error(e);
    return -1;
  }

  // The terminal as found, for the new process to hand over; Ctrl-C and
  // Ctrl-\ belong to the command while it runs; the process that starts the
  // commands inherits what they leave behind.
  const posix::Handover handover = posix::console_release();
  struct sigaction ignore {}, old_int, old_quit;
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  posix::become_subreaper();

  int result = 0;
  if (posix::g_output_gone) {
    // No command starts once the reader of the output has gone (the flush
    // of the release found it out).
    posix::console_handover_done(posix::perform_handover(handover));
  } else {
    const posix::Started started = posix::start_alone(shell, command, handover);
    posix::console_handover_done(started.terminal_took);
    if (started.error) {
      set_error(started.error, shell);  // the interpreter that could not start
      result = -1;
    } else {
      result = posix::wait_command(started.pid);
    }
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
  std::int64_t end = posix::now_ns() + static_cast<std::int64_t>(seconds) * 1'000'000'000;
  for (;;) {
    const std::int64_t left = end - posix::now_ns();
    if (left <= 0) return;
    timespec step{0, left < kStep ? static_cast<long>(left) : kStep};
    nanosleep(&step, nullptr);
    // The time a service call takes (a stop, Ctrl-Z to fg) is not pause.
    const std::int64_t before = posix::now_ns();
    serve_pending();
    end += posix::now_ns() - before;
  }
}

const char* error_text() {
  if (posix::g_error == ENMFILE) return "No more files";
  if (posix::g_error_subject.empty()) return std::strerror(posix::g_error);
  static std::string text;
  text = posix::g_error_subject + ": " + std::strerror(posix::g_error);
  return text.c_str();
}

int error_code() { return posix::g_error; }

}  // namespace pc

namespace pc::host {

// The commands still running end first.
void before_exit() {
  if (posix::jobs_unfinished()) posix::wait_jobs();
}
void restore_console() { posix::console_restore(); }
bool output_failed() { return posix::g_write_failed; }
void write_note(const char* text) {
  const std::string line = "korvex: " + posix::as_glyphs(text) + "\n";
  posix::write_all(2, line.data(), line.size());
}
[[noreturn]] void end_process(int status) {
  // The jobs' lines that waited for the terminal to be put back, after the notes.
  posix::write_job_notes();
  _exit(status);
}
void out_of_storage() { posix::set_error(ENOMEM); }

}  // namespace pc::host
