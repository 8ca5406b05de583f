// The end of the processes the program started and of all they started in
// turn, and the wait for the command run alone. The program is the child
// subreaper of everything its commands start: a process a command leaves
// behind (a background job, a daemon in a session of its own) becomes the
// program's child when its parent ends, so that a termination can reach it
// and nothing of the run outlives the program.
//
// A process is signalled only when it is provably the program's: through
// its process descriptor, once it is seen to be still below the program. A
// number alone may name any process on the machine by the time it is used.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/posix/clock.h"
#include "platform/posix/host.h"
#include "platform/posix/services_internal.h"

namespace pc::posix {
namespace {

// A process's descriptor: it names one process for good, and a signal sent
// through it never reaches another that has taken the number since.
int open_process(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool signal_process(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }
// Not yet reaped: while so, its number names it and no other.
bool present(int pidfd) { return signal_process(pidfd, 0); }

// The children of one process, from the kernel's list of each of its
// threads' children; false when the kernel keeps no such list.
bool children_of(pid_t pid, std::vector<std::pair<pid_t, pid_t>>& out) {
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
    while (std::fscanf(f, "%ld", &child) == 1) out.emplace_back(static_cast<pid_t>(child), pid);
    std::fclose(f);
  }
  ::closedir(dir);
  return listed;
}

// The parent of a process as /proc/PID/stat gives it, or -1.
pid_t parent_of(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (!f) return -1;
  char line[1024];
  std::size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = '\0';
  const char* end = std::strrchr(line, ')');  // the name may hold anything
  long parent;
  if (!end || std::sscanf(end + 1, " %*c %ld", &parent) != 1) return -1;
  return static_cast<pid_t>(parent);
}

// Every process below this one by number, as (process, parent), parents
// before their children: from the children lists, or where the kernel has
// none, from the parent of every process in /proc. Only a listing: a number
// may name another process by the time it is used.
std::vector<std::pair<pid_t, pid_t>> listed_descendants() {
  const pid_t self = ::getpid();
  std::vector<std::pair<pid_t, pid_t>> out;
  if (children_of(self, out)) {
    for (std::size_t at = 0; at < out.size(); ++at) children_of(out[at].first, out);
    return out;
  }
  std::vector<std::pair<pid_t, pid_t>> all;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      const pid_t parent = parent_of(pid);
      if (parent > 0) all.emplace_back(pid, parent);
    }
    ::closedir(proc);
  }
  std::vector<pid_t> below{self};
  for (std::size_t at = 0; at < below.size(); ++at)
    for (auto [process, parent] : all)
      if (parent == below[at]) {
        out.emplace_back(process, parent);
        below.push_back(process);
      }
  return out;
}

void (*g_after_listing)() = nullptr;  // a test's hook

// The processes below this one that are provably the program's, each with
// its descriptor: a listed process counts when, with its descriptor open, its
// parent is still the one it was listed under and both are still there (a
// process that is there keeps its number). The root of it all is the
// program itself, whose children only it reaps.
std::vector<std::pair<pid_t, int>> descendants() {
  const std::vector<std::pair<pid_t, pid_t>> listed = listed_descendants();
  if (g_after_listing) g_after_listing();
  const pid_t self = ::getpid();
  std::vector<std::pair<pid_t, int>> ours;
  std::unordered_map<pid_t, int> found;  // process → descriptor, among ours
  for (auto [pid, parent] : listed) {
    int parent_fd = -1;
    if (parent != self) {
      auto it = found.find(parent);
      if (it == found.end()) continue;
      parent_fd = it->second;
    }
    const int fd = open_process(pid);
    if (fd < 0) continue;
    if (parent_of(pid) != parent || (parent_fd >= 0 && !present(parent_fd)) || !present(fd)) {
      ::close(fd);
      continue;
    }
    if (!found.emplace(pid, fd).second) {
      ::close(fd);
      continue;
    }
    ours.emplace_back(pid, fd);
  }
  return ours;
}

// Whether this process can open process descriptors (false on a kernel
// without them, or where they are refused to it).
bool has_process_descriptors() {
  const int fd = open_process(::getpid());
  if (fd >= 0) ::close(fd);
  return fd >= 0 || errno != ENOSYS;
}

// Whether /proc shows the processes as this process numbers them: it may
// belong to another PID namespace, where the numbers name other processes.
bool proc_is_ours() {
  char link[32];
  const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  char* end;
  const long pid = std::strtol(link, &end, 10);
  return *end == '\0' && pid == ::getpid();
}

}  // namespace

void set_after_listing_for_test(void (*hook)()) { g_after_listing = hook; }

namespace {

bool g_subreaper = false;  // this process is the subreaper of what its commands leave

}  // namespace

// Once per process: the setting stays made for good, but a process made by
// fork starts without it (and without the mark, cleared in the child).
void become_subreaper() {
  if (g_subreaper) return;
  static const bool watched = [] {
    return pthread_atfork(nullptr, nullptr, [] { g_subreaper = false; }) == 0;
  }();
  (void)watched;
  g_subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

// Ends everything the program started or inherited, signalling only what
// is provably its own: each process below it (but the one the signal was
// forwarded to already) gets the signal and then SIGCONT (a stopped one
// would not act on it), and those that end are reaped, round after round as
// orphans come to the program, until it has no child left. What still lives
// after a grace time is killed; one that not even that ends (stuck in the
// kernel) is left after a second grace time.
//
// Without process descriptors, or when /proc is not this process's, only the
// program's own children are signalled (their numbers stay theirs until the
// program reaps them): those listed in /proc when it is this process's, else
// the ones named in own. The rest come to the program, its subreaper, as their
// parents end; with a /proc that shows none of them the wait ends when the
// children in own have gone.
void end_children(int sig, pid_t forwarded, const std::vector<pid_t>& own) {
  constexpr std::int64_t kGraceNs = 5'000'000'000;
  const std::int64_t start = now_ns();
  // What has been signalled, by number with its descriptor (-1: one of the
  // program's own children, whose number is its own until it is reaped): a
  // number whose process has gone since may name a new one.
  std::unordered_map<pid_t, int> signalled;
  auto forget = [&signalled](std::unordered_map<pid_t, int>::iterator it) {
    if (it->second >= 0) ::close(it->second);
    return signalled.erase(it);
  };
  if (forwarded > 0) signalled.emplace(forwarded, -1);
  std::vector<pid_t> left = own;  // the children in own not yet reaped
  for (;;) {
    int status;
    pid_t r;
    while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (auto it = signalled.find(r); it != signalled.end()) forget(it);
      left.erase(std::remove(left.begin(), left.end(), r), left.end());
    }
    if (r < 0 && errno == ECHILD) break;
    const bool proc = proc_is_ours();
    if (!proc && left.empty()) break;
    auto send = [&](pid_t pid, int fd) {
      if (auto it = signalled.find(pid); it != signalled.end()) {
        if (it->second < 0 || present(it->second)) {  // the same process
          if (fd >= 0) ::close(fd);
          return;
        }
        forget(it);
      }
      if (fd >= 0) {
        signal_process(fd, sig);
        signal_process(fd, SIGCONT);
      } else {
        ::kill(pid, sig);
        ::kill(pid, SIGCONT);
      }
      signalled.emplace(pid, fd);
    };
    if (proc && has_process_descriptors()) {
      for (auto [pid, fd] : descendants()) send(pid, fd);
    } else if (proc) {
      for (auto [pid, parent] : listed_descendants())
        if (parent == ::getpid()) send(pid, -1);
    } else {
      for (pid_t pid : left) send(pid, -1);
    }
    const std::int64_t waited = now_ns() - start;
    if (waited > 2 * kGraceNs) break;
    if (sig != SIGKILL && waited > kGraceNs) {
      sig = SIGKILL;
      while (!signalled.empty()) forget(signalled.begin());
    }
    timespec step{0, 2'000'000};
    nanosleep(&step, nullptr);
  }
  while (!signalled.empty()) forget(signalled.begin());
}

namespace {

// Reaps what a command left behind and has ended since, without waiting.
void reap_orphans() {
  int status;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

}  // namespace

// Waits for the command run alone: its status as system gives it, or -1.
// A termination (also one that came before the command was known) ends the
// command and all it started (serve_pending then ends the program); a stop
// (Ctrl-Z) stops the program with it.
int wait_command(pid_t pid) {
  forward_termination_to(pid);
  int status = 0;
  int result = -1;
  for (;;) {
    if (const int sig = termination_signal()) {
      forward_termination_to(0);
      end_children(sig, termination_forwarded_to(pid) ? pid : 0, {pid});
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
        note_break();
      break;
    }
    if (r < 0 && errno != EINTR) {
      set_error(errno);
      break;
    }
  }
  forward_termination_to(0);
  reap_orphans();
  return result;
}


}  // namespace pc::posix
