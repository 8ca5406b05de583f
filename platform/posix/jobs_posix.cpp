// Commands run side by side (jobs): the table of jobs, the launcher (the
// threads that make the jobs' processes), the loop that reads every job's pipes and reaps what has ended,
// and start_job, wait_job and finish_job. Each job writes into pipes of its
// own that are read as output arrives; the output of the job whose turn it
// is is shown, that of the others waits its turn (job_output.h), and where
// nothing can take more it waits in the pipe. In the window a job's output
// and errors share one pipe and reach the screen model as a terminal would
// show them; in line mode they have a pipe each: the output passes to
// standard output byte for byte, and the errors, kept apart, go to standard
// error after the output of the same turn.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console_host.h"
#include "platform/posix/fd_io.h"
#include "platform/posix/host.h"
#include "platform/posix/job_output.h"
#include "platform/posix/launch.h"
#include "platform/posix/services_internal.h"
#include "platform/screen.h"
#include "platform/services.h"
#include "platform/window_stream.h"

namespace pc::posix {
namespace {

// What waits of every job's output in memory: up to 1 MiB a stream and
// 16 MiB in all; the rest waits in a temporary file, or in its pipe.
JobOutput::Memory g_memory = [] {
  JobOutput::Memory memory{std::size_t{1} << 20, std::size_t{16} << 20};
  memory.raise_file_limit = raise_file_limit;
  return memory;
}();
// The biggest read from a pipe into the program's buffer; the turn's pipe in
// line mode, enlarged to kTurnPipe, moves that much at a time.
constexpr std::size_t kRead = 64 * 1024;
constexpr int kTurnPipe = 1 << 20;
// Jobs that run and jobs that wait to be shown, together.
constexpr std::size_t kMaxJobs = static_cast<std::size_t>(pc::job_turns(pc::MAX_JOBS));
// The most threads the launcher has, and the stack each gets: a launch needs
// little of it.
constexpr int kLauncherThreads = 16;
constexpr std::size_t kLauncherStack = 128 * 1024;

// What a job's launch and end set is read and written under g_launcher.lock
// (a launch that waits for room reaps the other jobs): used, the launch's
// outcome, its end and status.
struct Job {
  bool used = false;
  // Set by its launch: the process, its descriptor, or the reason it could
  // not start; launched once either is known.
  bool launched = false;
  int error = 0;
  pid_t pid = -1;
  int pipe = -1;        // read end; -1 once the job's output has ended
  int error_pipe = -1;  // line mode: the read end of its errors' pipe, the same
  int pidfd = -1;       // the interpreter's process descriptor: readable once it has ended
  bool exited = false;  // the interpreter has ended, with status
  bool ending = false;  // its process descriptor says it has ended: to be reaped
  int status = 0;
  bool window = false;   // started for the window: output and errors share the pipe
  JobOutput output{&g_memory};  // what waits to be shown, and the showing of it
  JobOutput errors{&g_memory};  // line mode: its errors, shown after its output
  bool errors_through = false;  // its errors go out as they come (no room to keep them)
  bool turn = false;            // its turn has come
};
std::vector<Job> g_jobs;  // its storage never moves: the launcher writes into it

// The launcher. Making a job's process keeps the thread that makes it until
// the new process has become the interpreter (a vfork-style start), far
// longer than the program's own work for a directory; the launches are
// therefore made by threads of their own, so that several are made at once.
// A thread is made when a launch finds none waiting, so that a run of N at
// once has at most N of them (and kLauncherThreads at the most); where none
// can be made, the program's own thread makes the launch. A launch request
// carries what the new process needs; the thread that makes it closes the
// request's descriptors when done and wakes the program.
struct Launch {
  std::size_t slot;
  int directory;  // where the command runs
  int output;     // the write end of the job's pipe
  int errors;     // the write end of its errors' pipe (or output again)
  std::string command;
};
struct Launcher {
  std::mutex lock;
  std::condition_variable posted, done;
  std::deque<Launch> queue;
  int in_flight = 0;      // requests posted and not yet made
  int idle = 0;           // threads that hold no request (waiting, or about to)
  bool cancelled = false; // the launches are being taken back: none waits for room
  int threads = 0;        // the launcher's threads
  // The threads have given way: a launch met the user's limit of processes
  // with no command of the run left to end but the program's own threads.
  // They end, none is made again, and the program's own thread makes the
  // launches.
  bool given_way = false;
  bool ready = false;     // the wake-up made, the table's storage, the subreaper
  int wake = -1;          // an eventfd: readable when a launch has been made
};
Launcher g_launcher;

}  // namespace

bool jobs_unfinished() {
  for (const Job& job : g_jobs)
    if (job.used) return true;
  return false;
}

namespace {

// The jobs whose interpreter runs, or is still to start: one that has ended
// no longer counts, also while its output waits its turn.
int jobs_at_work() {
  std::lock_guard<std::mutex> hold(g_launcher.lock);
  int count = 0;
  for (const Job& job : g_jobs)
    if (job.used && !job.exited && !job.error) ++count;
  return count;
}

// Whether the job is over: its output has ended, and its interpreter too
// (or it could not start).
bool over(const Job& job) {
  std::lock_guard<std::mutex> hold(g_launcher.lock);
  return job.pipe < 0 && job.error_pipe < 0 && job.launched && (job.exited || job.error);
}

// Reaps the jobs' own processes that have ended; under g_launcher.lock.
void reap_ended_jobs() {
  int status;
  for (Job& job : g_jobs) {
    if (!job.used || job.exited || !job.launched || job.pid <= 0) continue;
    if (::waitpid(job.pid, &status, WNOHANG) == job.pid) {
      job.exited = true;
      job.status = status;
    }
  }
}

// Whether a process of another job than this one still runs; under
// g_launcher.lock.
bool others_run(std::size_t slot) {
  for (std::size_t i = 0; i < g_jobs.size(); ++i) {
    const Job& job = g_jobs[i];
    if (i != slot && job.used && job.launched && job.pid > 0 && !job.exited) return true;
  }
  return false;
}

// Makes the launch; from a thread of the launcher, or (here) from the
// program's own. False when a thread gave the launch back to the program's
// own thread and is to end.
bool launch(Launch& request, bool here) {
  pid_t pid = -1;
  int error;
  for (int after_threads = 0;; ) {
    error = start_job_process(interpreter(), request.command.c_str(), request.directory, request.output,
                              request.errors, &pid);
    if (error != EAGAIN) break;
    // The user's limit of processes is reached: the launch waits while the
    // commands of other jobs run, for one of them to end (reaped here, so
    // that the wait ends also where the program's own thread waits on it).
    // With none left, the launcher's threads give way to the command.
    {
      std::lock_guard<std::mutex> hold(g_launcher.lock);
      reap_ended_jobs();
      if (g_launcher.cancelled) break;
      if (!others_run(request.slot)) {
        if (!here) {
          g_launcher.given_way = true;
          g_launcher.queue.push_front(std::move(request));
          --g_launcher.threads;
          g_launcher.posted.notify_all();
          g_launcher.done.notify_all();
          const std::uint64_t one = 1;
          write_all(g_launcher.wake, &one, sizeof one);
          return false;
        }
        // Threads that are still ending may hold the room a while.
        if (g_launcher.threads == 0 && ++after_threads > 40) break;
      }
    }
    // The program's own thread does not wait past a break or a termination.
    if (here && (termination_pending() || break_pending())) break;
    timespec step{0, 5'000'000};
    nanosleep(&step, nullptr);
  }
  const int pidfd = error ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::close(request.directory);
  ::close(request.output);
  if (request.errors != request.output) ::close(request.errors);
  {
    std::lock_guard<std::mutex> hold(g_launcher.lock);
    Job& job = g_jobs[request.slot];
    job.launched = true;
    job.error = error;
    job.pid = error ? -1 : pid;
    job.pidfd = pidfd;
    job.ending = pidfd < 0;  // without a process descriptor, looked at each time
    --g_launcher.in_flight;
    if (!here) ++g_launcher.idle;  // free for the next launch from now on
  }
  g_launcher.done.notify_all();
  const std::uint64_t one = 1;
  write_all(g_launcher.wake, &one, sizeof one);
  return true;
}

// A thread of the launcher: counted idle from when it is made and again from
// when its launch is made, so that a launch queued meanwhile finds it.
void* launcher_thread(void*) {
  std::unique_lock<std::mutex> hold(g_launcher.lock);
  for (;;) {
    g_launcher.posted.wait(hold, [] { return !g_launcher.queue.empty() || g_launcher.given_way; });
    --g_launcher.idle;
    if (g_launcher.given_way) {
      --g_launcher.threads;
      g_launcher.done.notify_all();
      return nullptr;
    }
    Launch request = std::move(g_launcher.queue.front());
    g_launcher.queue.pop_front();
    hold.unlock();
    if (!launch(request, false)) return nullptr;
    hold.lock();
  }
}

// What the jobs need before the first launch: the wake-up, the table's
// storage, and the subreaper. False (errno set) when the wake-up cannot be had.
bool prepare_launcher() {
  if (g_launcher.ready) return true;
  g_launcher.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_launcher.wake < 0) return false;
  g_jobs.reserve(kMaxJobs);
  // The process that starts the commands inherits what they leave behind.
  become_subreaper();
  g_launcher.ready = true;
  return true;
}

// One more thread for the launcher: with every signal blocked but SIGCHLD
// and the crashes, so that the program's handlers run in the program's own
// thread, and a small stack. SIGCHLD has no handler: unblocked in the thread
// that started a job (its parent), the job's end is dropped as it is sent,
// instead of waking the program's own thread to be discarded there. A crash
// in the thread reaches the crash handler, which puts the terminal back.
// False when the host would not make it (the user's limit of processes, or
// of memory): the run then has one fewer.
bool add_launcher_thread() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kLauncherStack);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  sigset_t all, old;
  sigfillset(&all);
  sigdelset(&all, SIGCHLD);
  for (int sig : kCrashSignals) sigdelset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  {
    std::lock_guard<std::mutex> hold(g_launcher.lock);
    ++g_launcher.threads;  // counted before it can end
    ++g_launcher.idle;
  }
  pthread_t thread;
  const bool made = pthread_create(&thread, &attributes, launcher_thread, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attributes);
  if (!made) {
    std::lock_guard<std::mutex> hold(g_launcher.lock);
    --g_launcher.threads;
    --g_launcher.idle;
  }
  return made;
}

// The launches the threads gave back to the program's own thread, made here.
void launch_given_back() {
  for (;;) {
    std::unique_lock<std::mutex> hold(g_launcher.lock);
    if (g_launcher.queue.empty() || (g_launcher.threads > 0 && !g_launcher.given_way)) return;
    Launch request = std::move(g_launcher.queue.front());
    g_launcher.queue.pop_front();
    hold.unlock();
    launch(request, true);
  }
}

// Hands the launch to a thread that waits for one, or to a new one; where
// there is no thread at all, makes it here.
void queue_launch(Launch request) {
  std::unique_lock<std::mutex> hold(g_launcher.lock);
  g_launcher.queue.push_back(std::move(request));
  ++g_launcher.in_flight;
  const bool more = !g_launcher.given_way && g_launcher.idle < static_cast<int>(g_launcher.queue.size()) &&
                    g_launcher.threads < kLauncherThreads;
  hold.unlock();
  if (more) add_launcher_thread();
  g_launcher.posted.notify_one();
  launch_given_back();
}

// Waits until every launch queued has been made; those not yet begun are
// taken back first.
void take_back_launches() {
  std::unique_lock<std::mutex> hold(g_launcher.lock);
  g_launcher.cancelled = true;
  for (Launch& request : g_launcher.queue) {
    ::close(request.directory);
    ::close(request.output);
    if (request.errors != request.output) ::close(request.errors);
    Job& job = g_jobs[request.slot];
    job.launched = true;
    job.error = ECANCELED;
    --g_launcher.in_flight;
  }
  g_launcher.queue.clear();
  g_launcher.done.wait(hold, [] { return g_launcher.in_flight == 0; });
  g_launcher.cancelled = false;
}

// Where a turn's output and errors go. In the window, the screen model, read
// as a terminal reads it: turns come one after the other, so one stream
// serves them all, ended with each turn. In line mode, standard output byte
// for byte once the program's own lines composed so far have gone out (as a command run alone writes after
// them); after a failed write nothing more goes out there, and the run ends
// as the program's own writes end it.
pc::WindowStream g_window_stream;
void to_window(const char* p, std::size_t n) {
  g_window_stream.write(pc::host::screen(), std::string_view(p, n));
  pc::host::output_done();
}
void end_window_turn(const Job& job) {
  if (job.window) g_window_stream.end(pc::host::screen());
}
bool g_output_failed = false;
void to_output(const char* p, std::size_t n) {
  console_flush();
  if (g_output_failed) return;
  const int error = write_all(1, p, n, termination_pending);
  if (error != 0 && error != EINTR) write_failed(error);
  if (error != 0) g_output_failed = true;
}
void to_errors(const char* p, std::size_t n) {
  console_flush();
  write_all(2, p, n, termination_pending);
}
JobOutput::Sink output_sink(const Job& job) { return job.window ? to_window : to_output; }

// What waited of the turn's output, shown: in line mode the kernel copies
// what waited in a file straight to standard output.
void show_waiting_output(Job& job) {
  if (!job.turn && !job.window && job.pipe >= 0) {
    // Its output now goes to standard output as fast as it comes: a bigger
    // pipe lets it come in bigger steps (where the host allows it).
    ::fcntl(job.pipe, F_SETPIPE_SZ, kTurnPipe);
  }
  job.turn = true;
  if (job.window || !job.output.waiting()) {
    job.output.show_waiting(output_sink(job));
    return;
  }
  console_flush();
  job.output.show_waiting(to_output, g_output_failed ? -1 : 1);
}

// The turn's output in line mode, from its pipe to standard output: moved by
// the kernel where both allow it (what it does not move stays in the pipe),
// else read and written (buffer: kRead bytes). What read gives.
bool g_no_splice = false;
long pass_output(Job& job, std::size_t most, char* buffer) {
  if (!g_no_splice && !g_output_failed) {
    console_flush();
    const ssize_t n = ::splice(job.pipe, nullptr, 1, nullptr, most, SPLICE_F_MOVE);
    if (n >= 0) return n;
    if (errno == EINTR) return -1;
    // EAGAIN: the pipe is empty, or standard output, made non-blocking by
    // a command, is full; read and write then wait as they should.
    if (errno != EAGAIN) g_no_splice = true;
  }
  const ssize_t n = ::read(job.pipe, buffer, most < kRead ? most : kRead);
  if (n > 0) to_output(buffer, static_cast<std::size_t>(n));
  return n;
}

// Lines for the user about the run's jobs, each said once: at once on
// standard error in line mode, after the terminal is put back in the window.
std::string g_notes_at_end;
void say_once(bool& said, const char* text) {
  if (said) return;
  said = true;
  const std::string line = std::string("korvex: ") + text + "\n";
  if (pc::host::line_mode()) {
    console_flush();
    write_all(2, line.data(), line.size());
  } else {
    g_notes_at_end += line;
  }
}
bool g_said_pipes = false, g_said_files = false;

// The descriptors the jobs may hold together: the limit of open files (as
// far as the hard limit lets it be raised) less those the program held when
// the first job started and a few to spare; and those they hold now (under
// g_launcher.lock). A job that does not fit waits until another one has
// given its descriptors back.
constexpr int kSpareFiles = 16;
int g_file_budget = -1;
int file_budget() {
  if (g_file_budget >= 0) return g_file_budget;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t cap = files.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : files.rlim_max;
  int open = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++open;
    ::closedir(d);
    --open;  // the listing's own
  } else {
    open = 16;
  }
  const long budget = static_cast<long>(cap > (rlim_t{1} << 20) ? rlim_t{1} << 20 : cap) - open - kSpareFiles;
  g_file_budget = budget > 0 ? static_cast<int>(budget) : 0;
  return g_file_budget;
}
int files_held() {
  int held = g_memory.files;
  for (const Job& job : g_jobs) {
    if (!job.used) continue;
    held += (job.pipe >= 0) + (job.error_pipe >= 0) + (job.pidfd >= 0);
    if (!job.launched) held += job.window ? 2 : 3;  // its directory and write ends, until launched
  }
  return held;
}
// What a new job takes: its directory, its pipes (both ends while it
// starts), its process descriptor, and one temporary file.
int files_for_a_job() { return pc::host::line_mode() ? 1 + 4 + 1 + 1 : 1 + 2 + 1 + 1; }
bool room_for_a_job() {
  std::lock_guard<std::mutex> hold(g_launcher.lock);
  return files_held() + files_for_a_job() <= file_budget();
}

// Reaps what has ended: a job's interpreter keeps its status, anything else
// (left behind by a command) is gone. While a launch is being made, a process
// could end before its job knows it: then only the jobs' own are reaped.
void reap_jobs() {
  int status;
  pid_t r;
  std::lock_guard<std::mutex> hold(g_launcher.lock);
  for (Job& job : g_jobs) {
    if (!job.used || job.exited || !job.ending) continue;
    if (job.launched && job.pid > 0 && ::waitpid(job.pid, &status, WNOHANG) == job.pid) {
      job.exited = true;
      job.status = status;
    }
  }
  if (g_launcher.in_flight > 0) return;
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
// output or end. The output of the job shown goes out; that of the others
// is kept as far as there is room, and is left in its pipe where there is
// none.
void read_jobs(int shown, int timeout_ms) {
  struct Source {
    int job;       // -1: the wake-up; the job's number otherwise
    int what;      // 0 its output, 1 its errors, 2 its process descriptor
    std::size_t room;
  };
  static std::vector<pollfd> fds;
  static std::vector<Source> from;
  fds.clear();
  from.clear();
  fds.push_back({g_launcher.wake, POLLIN, 0});
  from.push_back({-1, 0, 0});
  {
    std::lock_guard<std::mutex> hold(g_launcher.lock);
    g_memory.file_room = file_budget() - files_held() - files_for_a_job();
    for (std::size_t i = 0; i < g_jobs.size(); ++i) {
      const Job& job = g_jobs[i];
      if (job.used && job.pidfd >= 0 && !job.exited) {
        fds.push_back({job.pidfd, POLLIN, 0});
        from.push_back({static_cast<int>(i), 2, 0});
      }
    }
  }
  for (std::size_t i = 0; i < g_jobs.size(); ++i) {
    Job& job = g_jobs[i];
    if (!job.used) continue;
    const bool live = static_cast<int>(i) == shown;
    if (job.pipe >= 0) {
      const std::size_t most = live && !job.window ? kTurnPipe : kRead;
      const std::size_t room = live ? most : job.output.room();
      if (room > 0) {
        fds.push_back({job.pipe, POLLIN, 0});
        from.push_back({static_cast<int>(i), 0, room < most ? room : most});
      }
    }
    if (job.error_pipe >= 0) {
      const bool refused = g_memory.refused;
      const std::size_t room = live && job.errors_through ? kRead : job.errors.room();
      if (live) g_memory.refused = refused;
      if (room > 0) {
        fds.push_back({job.error_pipe, POLLIN, 0});
        from.push_back({static_cast<int>(i), 1, room < kRead ? room : kRead});
      } else if (live) {
        // The turn's errors cannot wait for its output's end: from now on
        // they go out as they come, what waited first.
        job.errors_through = true;
        job.errors.show_waiting(to_errors);
        fds.push_back({job.error_pipe, POLLIN, 0});
        from.push_back({static_cast<int>(i), 1, kRead});
      }
    }
  }
  if (g_memory.refused)
    say_once(g_said_pipes,
             "no room left to keep the output of commands waiting their turn: it waits in their pipes");
  if (::poll(fds.data(), fds.size(), timeout_ms) > 0) {
    static char buffer[kRead];
    if (fds[0].revents) {
      std::uint64_t count;
      while (::read(g_launcher.wake, &count, sizeof count) < 0 && errno == EINTR) {
      }
      launch_given_back();
    }
    {
      std::lock_guard<std::mutex> hold(g_launcher.lock);
      for (std::size_t k = 0; k < fds.size(); ++k)
        if (fds[k].revents && from[k].what == 2) g_jobs[static_cast<std::size_t>(from[k].job)].ending = true;
    }
    // The turn's output first. While it comes in whole pipefuls, the run
    // waits on the output, not on the commands: the others' output then
    // waits in their pipes for a round, rather than taking the time that
    // the turn's output needs on its way through a file.
    static std::vector<std::size_t> order;
    order.clear();
    for (std::size_t k = 1; k < fds.size(); ++k)
      if (from[k].job == shown) order.push_back(k);
    for (std::size_t k = 1; k < fds.size(); ++k)
      if (from[k].job != shown) order.push_back(k);
    bool flowing = false;
    for (const std::size_t k : order) {
      if (fds[k].revents == 0 || from[k].what == 2) continue;
      const bool live = from[k].job == shown;
      if (flowing && !live) continue;
      Job& job = g_jobs[static_cast<std::size_t>(from[k].job)];
      const bool errors = from[k].what == 1;
      int& fd = errors ? job.error_pipe : job.pipe;
      long n;
      if (!live || (errors && !job.errors_through)) {
        n = (errors ? job.errors : job.output).keep_from(fd, from[k].room, buffer);
      } else if (!errors && !job.window) {
        n = pass_output(job, from[k].room, buffer);
        flowing = n >= static_cast<long>(kRead / 2);
      } else {
        n = ::read(fd, buffer, from[k].room);
        if (n > 0 && errors) to_errors(buffer, static_cast<std::size_t>(n));
        if (n > 0 && !errors) output_sink(job)(buffer, static_cast<std::size_t>(n));
      }
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  reap_jobs();
}

void free_job(Job& job) {
  if (job.pipe >= 0) ::close(job.pipe);
  if (job.error_pipe >= 0) ::close(job.error_pipe);
  if (job.pidfd >= 0) ::close(job.pidfd);
  std::lock_guard<std::mutex> hold(g_launcher.lock);  // a waiting launch looks at every job
  job = Job{};
}

}  // namespace

// Ends every job: its output is no longer read (a command that writes on
// gets EPIPE), each process below the program gets the signal, and the
// program waits for them, as at a termination.
void end_jobs(int sig) {
  take_back_launches();
  std::vector<pid_t> own;
  for (Job& job : g_jobs) {
    if (job.used && job.pid > 0 && !job.exited) own.push_back(job.pid);
    if (job.used) free_job(job);
  }
  end_children(sig, 0, own);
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


void write_job_notes() { write_all(2, g_notes_at_end.data(), g_notes_at_end.size()); }

void signal_jobs(int sig) {
  std::lock_guard<std::mutex> hold(g_launcher.lock);
  for (const Job& job : g_jobs)
    if (job.used && job.launched && !job.exited && job.pid > 0) ::kill(-job.pid, sig);
}

}  // namespace pc::posix

namespace pc {

using posix::serve_pending;
using posix::set_error;

int max_jobs() { return MAX_JOBS; }

int start_job(const char* command) {
  serve_pending();
  while (!posix::prepare_launcher()) {
    const int error = errno;
    if (error == EMFILE && posix::raise_file_limit()) continue;
    set_error(error);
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
  if (directory < 0) {
    set_error(errno);
    return -1;
  }
  // A pipe for the output, and in line mode one for the errors apart.
  const bool window = !pc::host::line_mode();
  int ends[2][2] = {{-1, -1}, {-1, -1}};
  for (int k = 0; k < (window ? 1 : 2); ++k) {
    while (::pipe2(ends[k], O_CLOEXEC) != 0) {
      const int error = errno;
      if (error == EMFILE && posix::raise_file_limit()) continue;
      ::close(directory);
      if (k == 1) ::close(ends[0][0]), ::close(ends[0][1]);
      set_error(error);
      return -1;
    }
    ::fcntl(ends[k][0], F_SETFL, O_NONBLOCK);
  }
  std::unique_lock<std::mutex> hold(posix::g_launcher.lock);
  if (slot == posix::g_jobs.size()) posix::g_jobs.emplace_back();
  posix::Job& job = posix::g_jobs[slot];
  job = posix::Job{};
  job.used = true;
  job.window = window;
  job.pipe = ends[0][0];
  job.error_pipe = ends[1][0];
  hold.unlock();
  posix::queue_launch({slot, directory, ends[0][1], window ? ends[0][1] : ends[1][1], command});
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
  posix::show_waiting_output(job);
  // Then as it arrives (a break or a termination served here ends it).
  while (job.used && !posix::over(job)) {
    posix::read_jobs(number, 50);
    serve_pending();
  }
  if (!job.used) return -1;
  if (job.error) {
    posix::end_window_turn(job);
    posix::set_error(job.error, posix::interpreter());
    posix::free_job(job);
    return -1;
  }
  posix::end_window_turn(job);
  job.errors.show_waiting(posix::to_errors);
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
    posix::show_waiting_output(*job);
  }
  for (;;) {
    if (job && posix::over(*job)) return 1;
    const int at_work = posix::jobs_at_work();
    if (at_work < running) {
      // One more, as far as the descriptors go: with none at work there
      // is nothing to wait for.
      if (at_work == 0 || posix::room_for_a_job()) return 0;
      if (!posix::g_said_files) {
        const std::string text = std::to_string(at_work) +
                                 " commands at once, not more: the limit of open files allows no more";
        posix::say_once(posix::g_said_files, text.c_str());
      }
    }
    posix::read_jobs(shown, 50);
    serve_pending();
    if (job && !job->used) {
      set_error(ECANCELED);
      return -1;
    }
  }
}

}  // namespace pc
