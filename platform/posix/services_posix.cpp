// The system services on this host that are not about the drive: signals
// (Ctrl-Break, the termination signals, crashes), running a command through
// the interpreter and waiting for it (its start is launch.h's), the pause,
// the end of the process with its exit routines and notes, the failure
// record, storage and the string helpers.
//
// Signal handlers here only record what arrived (and forward a termination
// signal to a running command); everything else happens at a service call.
//
// The program is the child subreaper of everything its commands start: a
// process a command leaves behind (a background job, a daemon in a session
// of its own) becomes the program's child when its parent ends, so that a
// termination can reach it and nothing of the run outlives the program. The
// commands stay in the program's process group, so that Ctrl-C and Ctrl-Z
// from the keyboard reach command and program together.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/console.h"
#include "platform/posix/fd_io.h"
#include "platform/posix/host.h"
#include "platform/posix/launch.h"
#include "platform/posix/services_internal.h"
#include "platform/posix/terminal.h"
#include "platform/posix/terminal_paint.h"
#include "platform/library.h"
#include "platform/screen.h"
#include "platform/services.h"

namespace pc::posix {
namespace {

volatile std::sig_atomic_t g_break = 0;       // SIGINT arrived
volatile std::sig_atomic_t g_terminate = 0;   // SIGTERM, SIGHUP or SIGQUIT arrived: its number
volatile std::sig_atomic_t g_child = 0;       // the command running, to forward it to
volatile std::sig_atomic_t g_forwarded = 0;   // the command it was forwarded to

bool g_output_closed = false;  // standard output was closed at start
bool g_write_failed = false;   // a write of the program's own output failed
bool g_output_gone = false;    // ... because its reader has gone: the run ends

bool g_checking = false;                  // setcbrk
int (*g_break_handler)() = nullptr;       // ctrlbrk
int g_error = 0;                          // the last failure
std::string g_error_subject;              // what it concerned, when the cause alone would not say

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

bool jobs_running();
void end_jobs(int sig);
void end_children(int sig, pid_t forwarded);

// Serves a pending Ctrl-Break. True when the handler ran and resumed the call.
bool serve_break() {
  if (!g_checking || !g_break) return false;
  if (jobs_running()) end_jobs(SIGINT);
  g_break = 0;
  if (!g_break_handler || g_break_handler() == 0) {
    console_restore();
    _exit(0);
  }
  return true;
}

char* g_notes[3] = {nullptr, nullptr, nullptr};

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

void restore_action(int sig, const struct sigaction& old) { sigaction(sig, &old, nullptr); }

const char* interpreter() {
  const char* shell = std::getenv("COMSPEC");
  return shell && *shell ? shell : "/bin/sh";
}

// The children of one process, from the kernel's list of each of its
// threads' children; false when the kernel keeps no such list.
bool children_of(pid_t pid, std::vector<pid_t>& out) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(task.c_str());
  if (!dir) return false;
  bool listed = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    FILE* f = std::fopen((task + "/" + e->d_name + "/children").c_str(), "re");
    if (!f) continue;
    listed = true;
    long child;
    while (std::fscanf(f, "%ld", &child) == 1) out.push_back(static_cast<pid_t>(child));
    std::fclose(f);
  }
  ::closedir(dir);
  return listed;
}

// Every process below this one, parents before their children: from the
// children lists, or where the kernel has none, from the parent of every
// process in /proc.
std::vector<pid_t> descendants() {
  std::vector<pid_t> out;
  if (children_of(::getpid(), out)) {
    for (std::size_t at = 0; at < out.size(); ++at) children_of(out[at], out);
    return out;
  }
  std::vector<std::pair<pid_t, pid_t>> parents;  // (process, its parent)
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      FILE* f = std::fopen((std::string("/proc/") + e->d_name + "/stat").c_str(), "re");
      if (!f) continue;
      char line[1024];
      std::size_t n = std::fread(line, 1, sizeof line - 1, f);
      std::fclose(f);
      line[n] = '\0';
      const char* end = std::strrchr(line, ')');  // the name may hold anything
      long parent;
      if (end && std::sscanf(end + 1, " %*c %ld", &parent) == 1)
        parents.emplace_back(static_cast<pid_t>(std::atol(e->d_name)), static_cast<pid_t>(parent));
    }
    ::closedir(proc);
  }
  out.push_back(::getpid());
  for (std::size_t at = 0; at < out.size(); ++at)
    for (auto [process, parent] : parents)
      if (parent == out[at]) out.push_back(process);
  out.erase(out.begin());
  return out;
}

// Ends everything the program started or inherited: each process below it
// (but the one the signal was forwarded to already) gets the signal and then
// SIGCONT (a stopped one would not act on it), and those that end are
// reaped, round after round as orphans come to the program, until it has no
// child left. What still lives after a grace time is killed; one that not
// even that ends (stuck in the kernel) is left after a second grace time.
void end_children(int sig, pid_t forwarded) {
  constexpr long long kGraceNs = 5'000'000'000LL;
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::unordered_set<pid_t> signalled;
  if (forwarded > 0) signalled.insert(forwarded);
  for (;;) {
    int status;
    pid_t r;
    while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) signalled.erase(r);
    if (r < 0 && errno == ECHILD) return;
    for (pid_t pid : descendants()) {
      if (!signalled.insert(pid).second) continue;
      ::kill(pid, sig);
      ::kill(pid, SIGCONT);
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long waited = (now.tv_sec - start.tv_sec) * 1'000'000'000LL + (now.tv_nsec - start.tv_nsec);
    if (waited > 2 * kGraceNs) return;
    if (sig != SIGKILL && waited > kGraceNs) {
      sig = SIGKILL;
      signalled.clear();
    }
    timespec step{0, 2'000'000};
    nanosleep(&step, nullptr);
  }
}

// Reaps what a command left behind and has ended since, without waiting.
void reap_orphans() {
  int status;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

// Waits for the command run alone: its status as system gives it, or -1.
// A termination (also one that came before the command was known) ends the
// command and all it started (serve_pending then ends the program); a stop
// (Ctrl-Z) stops the program with it.
int wait_command(pid_t pid) {
  g_child = pid;
  int status = 0;
  int result = -1;
  for (;;) {
    if (g_terminate) {
      g_child = 0;
      end_children(g_terminate, g_forwarded == pid ? pid : 0);
      result = 0;
      break;
    }
    const pid_t r = console_wait_command(pid, &status);
    if (r == pid && WIFSTOPPED(status)) {
      console_stopped_with_command();
      continue;
    }
    if (r == pid && WIFEXITED(status)) {
      result = WEXITSTATUS(status);
      break;
    }
    if (r == pid && WIFSIGNALED(status)) {
      result = 128 + WTERMSIG(status);
      // The interpreter died of Ctrl-C or Ctrl-\ (it did not handle it and
      // exit): a Ctrl-Break, noticed here after the interpreter ran. One
      // that survives the key and exits lets the run go on, and so does one
      // that sent itself the signal.
      if ((WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT) &&
          console_typed(WTERMSIG(status)))
        g_break = 1;
      break;
    }
    if (r < 0 && errno != EINTR) {
      set_error(errno);
      break;
    }
  }
  g_child = 0;
  reap_orphans();
  return result;
}

// The jobs: commands that run side by side, each writing into a pipe of
// its own that is read as output arrives (a command never waits on a full
// pipe). The output of the job being finished goes to the console; that of
// the others waits its turn, the first kKeptInMemory bytes in memory (while
// all jobs together keep less than kKeptInAll there) and the rest in a
// temporary file, so that nothing is lost and memory stays bounded, however
// many jobs wait.
constexpr std::size_t kKeptInMemory = std::size_t{1} << 20;
constexpr std::size_t kKeptInAll = std::size_t{16} << 20;
std::size_t g_kept = 0;  // what every job keeps in memory, in bytes
constexpr std::size_t kMaxJobs = 2 * 1024 + 64;
constexpr int kStarters = 16;

struct Job {
  bool used = false;
  // Set by the starter, under g_starts.lock: the process, its descriptor, or
  // the reason it could not start; started once either is known.
  bool started = false;
  int error = 0;
  pid_t pid = -1;
  int pipe = -1;        // read end; -1 once the job's output has ended
  int ended = -1;       // the interpreter's process descriptor: readable once it has ended
  bool exited = false;  // the interpreter has ended, with status
  bool ending = false;  // its process descriptor says it has ended: to be reaped
  int status = 0;
  std::string kept;     // output waiting, in memory
  int spill = -1;       // output waiting beyond kept: a temporary file
  std::string beyond;   // output waiting beyond a file that took no more
  std::string partial;  // the start of a glyph whose bytes have not all come
};
std::vector<Job> g_jobs;  // its storage never moves: the starters write into it

// Starting a command keeps the starting thread until the new process has
// become the interpreter (a vfork-style start), far longer than the
// program's own work for a directory; the starts of jobs are therefore made
// by a few threads of their own, so that several are made at once. A start
// request carries what the new process needs; the thread that makes it
// closes the request's descriptors when done and wakes the program.
struct Start {
  std::size_t slot;
  int directory;  // where the command runs
  int output;     // the write end of the job's pipe
  std::string command;
};
struct Starts {
  std::mutex lock;
  std::condition_variable posted, done;
  std::deque<Start> queue;
  int in_flight = 0;  // requests posted and not yet made
  int threads = 0;
  int wake = -1;      // an eventfd: readable when a start has been made
};
Starts g_starts;

bool jobs_running() {
  for (const Job& job : g_jobs)
    if (job.used) return true;
  return false;
}

// The jobs whose interpreter runs, or is still to start: one that has ended
// no longer counts, also while its output waits its turn.
int jobs_at_work() {
  std::lock_guard<std::mutex> hold(g_starts.lock);
  int count = 0;
  for (const Job& job : g_jobs)
    if (job.used && !job.exited && !job.error) ++count;
  return count;
}

// Whether the job is over: its output has ended, and its interpreter too
// (or it could not start).
bool over(const Job& job) {
  std::lock_guard<std::mutex> hold(g_starts.lock);
  return job.pipe < 0 && job.started && (job.exited || job.error);
}

// An unnamed file in TMPDIR (else /tmp): gone from the file system at once.
int temporary_file() {
  const char* dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = std::string(dir) + "/korvex.XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

void make_start(Start& request) {
  pid_t pid = -1;
  const int error =
      start_job_process(interpreter(), request.command.c_str(), request.directory, request.output, &pid);
  const int ended = error ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::close(request.directory);
  ::close(request.output);
  {
    std::lock_guard<std::mutex> hold(g_starts.lock);
    Job& job = g_jobs[request.slot];
    job.started = true;
    job.error = error;
    job.pid = error ? -1 : pid;
    job.ended = ended;
    job.ending = ended < 0;  // without a process descriptor, looked at each time
    --g_starts.in_flight;
  }
  g_starts.done.notify_all();
  const std::uint64_t one = 1;
  write_all(g_starts.wake, &one, sizeof one);
}

void starter() {
  for (;;) {
    std::unique_lock<std::mutex> hold(g_starts.lock);
    g_starts.posted.wait(hold, [] { return !g_starts.queue.empty(); });
    Start request = std::move(g_starts.queue.front());
    g_starts.queue.pop_front();
    hold.unlock();
    make_start(request);
  }
}

// The threads that start jobs, made at the first job: with every signal
// blocked, so that the program's handlers run in the program's own thread.
bool start_starters() {
  if (g_starts.threads > 0) return true;
  g_starts.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_starts.wake < 0) return false;
  g_jobs.reserve(kMaxJobs);
  // The process that starts the commands inherits what they leave behind.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  for (int i = 0; i < kStarters; ++i) {
    try {
      std::thread(starter).detach();
      ++g_starts.threads;
    } catch (const std::system_error&) {
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return g_starts.threads > 0;
}

// Waits until every start posted has been made; those not yet begun are
// taken back first.
void settle_starts() {
  std::unique_lock<std::mutex> hold(g_starts.lock);
  for (Start& request : g_starts.queue) {
    ::close(request.directory);
    ::close(request.output);
    Job& job = g_jobs[request.slot];
    job.started = true;
    job.error = ECANCELED;
    --g_starts.in_flight;
  }
  g_starts.queue.clear();
  g_starts.done.wait(hold, [] { return g_starts.in_flight == 0; });
}

// Text from a job, through the console: runs of text as cprintf shows
// inserted text, and the line end, carriage return, tab and NUL by the
// job output's own rules.
void put_output(const char* p, std::size_t n) {
  std::string run;
  auto flush = [&run] {
    if (!run.empty()) pc::cprintf("%s", run.c_str());
    run.clear();
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c != '\n' && c != '\r' && c != '\t' && c != '\0') {
      run += c;
      continue;
    }
    flush();
    if (c == '\n') {
      pc::cprintf("\r\n");
    } else if (c == '\r') {
      pc::putch(13);
    } else if (c == '\t') {
      do pc::putch(' ');
      while ((pc::wherex() - 1) % 8 != 0);
    } else {
      pc::cprintf("%c", 0);
    }
  }
  flush();
}

// The job's output as it arrives: a glyph whose bytes came in two reads is
// shown whole, once the rest has come (or the output has ended).
void show(Job& job, const char* p, std::size_t n, bool last) {
  job.partial.append(p, n);
  std::size_t end = job.partial.size();
  if (!last) {
    std::size_t at = end, continuation = 0;
    while (at > 0 && continuation < 3 && (static_cast<unsigned char>(job.partial[at - 1]) & 0xC0) == 0x80) {
      --at;
      ++continuation;
    }
    if (at > 0) {
      const unsigned char lead = static_cast<unsigned char>(job.partial[at - 1]);
      const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (length > continuation + 1) end = at - 1;
    }
  }
  put_output(job.partial.data(), end);
  job.partial.erase(0, end);
}

// Output of a job that waits its turn.
void keep(Job& job, const char* p, std::size_t n) {
  if (job.spill < 0) {
    std::size_t room = job.kept.size() < kKeptInMemory ? kKeptInMemory - job.kept.size() : 0;
    if (g_kept + room > kKeptInAll) room = g_kept < kKeptInAll ? kKeptInAll - g_kept : 0;
    const std::size_t take = n < room ? n : room;
    if (job.kept.size() + take > job.kept.capacity()) {
      std::size_t grown = job.kept.capacity() * 2;
      if (grown < job.kept.size() + take) grown = job.kept.size() + take;
      job.kept.reserve(grown < kKeptInMemory ? grown : kKeptInMemory);
    }
    job.kept.append(p, take);
    g_kept += take;
    p += take;
    n -= take;
    if (n == 0) return;
    job.spill = temporary_file();
  }
  // Once the file has refused a write, it takes nothing more: what follows
  // waits in memory after it.
  if (n > 0 && job.spill >= 0 && job.beyond.empty()) {
    std::size_t written = 0;
    write_all(job.spill, p, n, nullptr, &written);
    p += written;
    n -= written;
  }
  // No room for a file, or none left in it: memory rather than a loss, in
  // the order written.
  (job.spill >= 0 ? job.beyond : job.kept).append(p, n);
  g_kept += n;
}

// What waited of the job's output, in the order written: memory first,
// then the file, then what the file could not take. From here on its output
// is shown as it arrives.
void show_waiting(Job& job) {
  // What waits in memory, a piece at a time, so that nothing on the way
  // holds a copy of it all; its memory is given back.
  auto show_kept = [&job](std::string& kept) {
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t at = 0; at < kept.size(); at += kPiece)
      show(job, kept.data() + at, kept.size() - at < kPiece ? kept.size() - at : kPiece, false);
    g_kept -= kept.size();
    std::string().swap(kept);
  };
  show_kept(job.kept);
  if (job.spill >= 0) {
    static char buffer[64 * 1024];
    ::lseek(job.spill, 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(job.spill, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) show(job, buffer, static_cast<std::size_t>(n), false);
    ::close(job.spill);
    job.spill = -1;
  }
  show_kept(job.beyond);
}

// Reaps what has ended: a job's interpreter keeps its status, anything else
// (left behind by a command) is gone. While a start is being made, a process
// could end before its job knows it: then only the jobs' own are reaped.
void reap_jobs() {
  int status;
  pid_t r;
  bool in_flight;
  {
    std::lock_guard<std::mutex> hold(g_starts.lock);
    in_flight = g_starts.in_flight > 0;
  }
  for (Job& job : g_jobs) {
    if (!job.used || job.exited || !job.ending) continue;
    std::lock_guard<std::mutex> hold(g_starts.lock);
    if (job.started && job.pid > 0 && ::waitpid(job.pid, &status, WNOHANG) == job.pid) {
      job.exited = true;
      job.status = status;
    }
  }
  if (in_flight) return;
  while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) {
    for (Job& job : g_jobs) {
      if (job.used && job.pid == r) {
        job.exited = true;
        job.status = status;
      }
    }
  }
}

// Reads what every job has written, waiting up to timeout_ms for the first
// output or end; the output of the job shown goes to the console.
void read_jobs(int shown, int timeout_ms) {
  std::vector<pollfd> fds;
  std::vector<int> which;
  fds.push_back({g_starts.wake, POLLIN, 0});
  which.push_back(-1);
  {
    std::lock_guard<std::mutex> hold(g_starts.lock);
    for (std::size_t i = 0; i < g_jobs.size(); ++i) {
      const Job& job = g_jobs[i];
      if (!job.used) continue;
      if (job.pipe >= 0) {
        fds.push_back({job.pipe, POLLIN, 0});
        which.push_back(static_cast<int>(i));
      }
      if (job.ended >= 0 && !job.exited) {
        fds.push_back({job.ended, POLLIN, 0});
        which.push_back(-2 - static_cast<int>(i));
      }
    }
  }
  if (::poll(fds.data(), fds.size(), timeout_ms) > 0) {
    static char buffer[64 * 1024];
    if (fds[0].revents) {
      std::uint64_t count;
      while (::read(g_starts.wake, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents && which[k] <= -2) g_jobs[static_cast<std::size_t>(-2 - which[k])].ending = true;
      if (fds[k].revents == 0 || which[k] < 0) continue;
      Job& job = g_jobs[static_cast<std::size_t>(which[k])];
      ssize_t n = ::read(job.pipe, buffer, sizeof buffer);
      if (n > 0) {
        if (which[k] == shown)
          show(job, buffer, static_cast<std::size_t>(n), false);
        else
          keep(job, buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(job.pipe);
        job.pipe = -1;
      }
    }
  }
  reap_jobs();
}

void free_job(Job& job) {
  g_kept -= job.kept.size() + job.beyond.size();
  if (job.pipe >= 0) ::close(job.pipe);
  if (job.spill >= 0) ::close(job.spill);
  if (job.ended >= 0) ::close(job.ended);
  job = Job{};
}

// Ends every job: its output is no longer read (a command that writes on
// gets EPIPE), each process below the program gets the signal, and the
// program waits for them, as at a termination.
void end_jobs(int sig) {
  settle_starts();
  for (Job& job : g_jobs)
    if (job.used) free_job(job);
  end_children(sig, 0);
}

// Lets every job end by itself; their output is not shown.
void wait_jobs() {
  for (;;) {
    bool running = false;
    for (const Job& job : g_jobs)
      if (job.used && !over(job)) running = true;
    if (!running) break;
    read_jobs(-1, 50);
    serve_pending();
  }
  for (Job& job : g_jobs)
    if (job.used) free_job(job);
}

}  // namespace

// More descriptors, when a job's could not be had: the soft limit doubled,
// as far as the hard limit allows. Raised only when a run needs it, so that
// the commands of a run that fits within the user's limit see that limit.
bool more_files() {
  rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return false;
  if (files.rlim_max != RLIM_INFINITY && files.rlim_cur >= files.rlim_max) return false;
  rlim_t wanted = files.rlim_cur < 64 ? 128 : files.rlim_cur * 2;
  if (files.rlim_max != RLIM_INFINITY && wanted > files.rlim_max) wanted = files.rlim_max;
  files.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

void serve_termination() {
  console_serve_signals();
  int sig = g_terminate;
  if (sig == 0) return;
  if (jobs_running())
    end_jobs(sig);
  else
    end_children(sig, 0);
  g_terminate = 0;
  pc::exit(128 + sig);
}

bool termination_pending() { return g_terminate != 0; }

void signal_jobs(int sig) {
  std::lock_guard<std::mutex> hold(g_starts.lock);
  for (const Job& job : g_jobs)
    if (job.used && job.started && !job.exited && job.pid > 0) ::kill(-job.pid, sig);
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

void serve_pending() {
  console_tick();
  serve_termination();
  serve_output_gone();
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
  g_write_failed = g_output_gone = false;
  g_checking = false;
  g_break_handler = nullptr;
  signal(SIGINT, SIG_DFL);
  exit_note(NOTE_STOP, nullptr);
  exit_note(NOTE_SUMMARY, nullptr);
  exit_note(NOTE_KEYS, nullptr);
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
  const char* shell = posix::interpreter();
  if (!command) {
    // Whether an interpreter is there, found as its start finds it.
    for (const std::string& path : posix::interpreter_paths(shell))
      if (::access(path.c_str(), X_OK) == 0) return 1;
    return 0;
  }
  // The command runs in the directory chdir last entered.
  if (int e = posix::settle_current_directory()) {
    set_error(e);
    return -1;
  }

  // The terminal as found, for the new process to hand over; Ctrl-C and
  // Ctrl-\ belong to the command while it runs; the process that starts the
  // commands inherits what they leave behind (set at each start: a process
  // made by fork is no subreaper).
  const posix::Handover handover = posix::console_release();
  struct sigaction ignore {}, old_int, old_quit;
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  int result = 0;
  if (posix::g_output_gone) {
    // No command starts once the reader of the output has gone (the flush
    // of the release found it out).
    posix::console_handed_over(posix::hand_over(handover));
  } else {
    const posix::Started started = posix::start_alone(shell, command, handover);
    posix::console_handed_over(started.terminal_took);
    if (started.error) {
      set_error(started.error);
      posix::g_error_subject = shell;  // the interpreter that could not start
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

int max_jobs() { return 1024; }

int start_job(const char* command) {
  serve_pending();
  if (!posix::start_starters()) {
    set_error(EAGAIN);
    return -1;
  }
  std::size_t slot = 0;
  while (slot < posix::g_jobs.size() && posix::g_jobs[slot].used) ++slot;
  if (slot == posix::kMaxJobs) {
    set_error(EAGAIN);
    return -1;
  }
  // The current directory, for the new process to enter: the drive's, which
  // the host's follows only now when a change took a listing read ahead.
  int directory = posix::take_current_directory();
  int ends[2];
  if (directory < 0) {
    set_error(errno);
    return -1;
  }
  while (::pipe2(ends, O_CLOEXEC) != 0) {
    const int error = errno;
    if (error == EMFILE && posix::more_files()) continue;
    ::close(directory);
    set_error(error);
    return -1;
  }
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  std::unique_lock<std::mutex> hold(posix::g_starts.lock);
  if (slot == posix::g_jobs.size()) posix::g_jobs.emplace_back();
  posix::Job& job = posix::g_jobs[slot];
  job = posix::Job{};
  job.used = true;
  job.pipe = ends[0];
  posix::g_starts.queue.push_back({slot, directory, ends[1], command});
  ++posix::g_starts.in_flight;
  hold.unlock();
  posix::g_starts.posted.notify_one();
  return static_cast<int>(slot);
}

int finish_job(int number) {
  serve_pending();
  if (number < 0 || static_cast<std::size_t>(number) >= posix::g_jobs.size() ||
      !posix::g_jobs[static_cast<std::size_t>(number)].used) {
    set_error(EINVAL);
    return -1;
  }
  posix::Job& job = posix::g_jobs[static_cast<std::size_t>(number)];
  posix::show_waiting(job);
  // Then as it arrives (a break or a termination served here ends it).
  while (job.used && !posix::over(job)) {
    posix::read_jobs(number, 50);
    serve_pending();
  }
  if (!job.used) return -1;
  if (job.error) {
    set_error(job.error);
    posix::g_error_subject = posix::interpreter();
    posix::free_job(job);
    return -1;
  }
  posix::show(job, nullptr, 0, true);
  const int status = job.status;
  posix::free_job(job);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int wait_job(int shown, int running) {
  serve_pending();
  posix::Job* job = nullptr;
  if (shown >= 0) {
    if (static_cast<std::size_t>(shown) >= posix::g_jobs.size() ||
        !posix::g_jobs[static_cast<std::size_t>(shown)].used) {
      set_error(EINVAL);
      return -1;
    }
    job = &posix::g_jobs[static_cast<std::size_t>(shown)];
    posix::show_waiting(*job);
  }
  for (;;) {
    if (job && posix::over(*job)) return 1;
    if (posix::jobs_at_work() < running) return 0;
    posix::read_jobs(shown, 50);
    serve_pending();
    if (job && !job->used) {
      set_error(ECANCELED);
      return -1;
    }
  }
}

void sleep(unsigned seconds) {
  serve_pending();
  posix::console_flush();
  constexpr long kStep = 50'000'000;  // a break is noticed at least this often
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  auto ns = [](const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
  long long end = ns(now) + static_cast<long long>(seconds) * 1'000'000'000LL;
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = end - ns(now);
    if (left <= 0) return;
    timespec step{0, left < kStep ? static_cast<long>(left) : kStep};
    nanosleep(&step, nullptr);
    // The time a service call takes (a stop, Ctrl-Z to fg) is not pause.
    timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    serve_pending();
    clock_gettime(CLOCK_MONOTONIC, &after);
    end += ns(after) - ns(before);
  }
}

[[noreturn]] void exit(int status) {
  // The commands still running end first.
  if (posix::jobs_running()) posix::wait_jobs();
  run_exit_routines();
  std::fflush(nullptr);
  posix::console_restore();
  // Output that could not all be written is not a complete run.
  if (posix::g_write_failed && status == 0) status = 1;
  for (char* note : posix::g_notes)
    if (note) {
      const std::string line = "korvex: " + posix::shown(note) + "\n";
      posix::write_all(2, line.data(), line.size());
    }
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


void exit_note(exit_note_slot slot, const char* text) {
  if (slot != NOTE_STOP && slot != NOTE_SUMMARY && slot != NOTE_KEYS) return;
  std::free(posix::g_notes[slot]);
  posix::g_notes[slot] = text ? strdup(text) : nullptr;
}

void* allocate(std::size_t bytes) {
  void* storage = take_storage(bytes);
  if (!storage) set_error(ENOMEM);
  return storage;
}

}  // namespace pc
