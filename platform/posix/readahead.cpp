// The read-ahead's predictions, its workers and its budget (see readahead.h).
//
// The predictions form one queue in the order the scan will enter them; the
// workers claim from its front, so the directory the scan needs next is the
// one read first. chdir looks for the one it enters from the front; the
// predictions before it are those the scan passed by, and are given up.
#include "platform/posix/readahead.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/posix/services_internal.h"

namespace pc::posix {
namespace {

// The bytes the read-ahead may hold (tests set less), and the part of them
// the predictions leave for listings: a wide tree's predictions could fill it
// otherwise.
constexpr std::ptrdiff_t kBudget = 8 << 20;
constexpr std::ptrdiff_t listing_room(std::ptrdiff_t budget) { return budget / 8; }
// A buffer for the host's directory reads (each worker's, and the scan's
// thread's when it reads too); how far ahead of the scan the workers read;
// the most predictions a worker claims at a time; how many must be there to
// claim before idle workers are woken.
constexpr std::size_t kReadBuffer = 32768;
constexpr std::size_t kMostAhead = 4096;
constexpr std::size_t kBatch = 16;
constexpr std::size_t kRefill = 512;
// How long the scan waits for a worker before it sleeps: some tens of µs.
constexpr int kSpins = 4000;
// Up to this many workers, the scan's thread reads too while it waits.
constexpr std::size_t kFewWorkers = 4;
// What a prediction costs besides its path: the record and its queue slot
// with the allocator's own words.
constexpr std::size_t kPredictionOverhead = 96;
// How far into the queue chdir looks for the directory it enters: the scan
// passes by a prediction only where it does not enter a directory its
// search gave (one whose path is too long for it), so the one it enters is
// near the front; beyond this it is read as if it had not been predicted.
constexpr std::size_t kLookAhead = kMostAhead + kBatch;

struct Ahead {
  enum { waiting, reading, done };
  std::string rel;
  std::atomic<int> state{waiting};
  // The queue holds one; a worker's claim another. The last one frees it.
  std::atomic<int> owners{1};
  Listing* listing = nullptr;  // set before state is done; nullptr: the scan reads it
  std::size_t cost = 0;
};

struct State {
  std::mutex lock;
  std::condition_variable work;   // idle workers wait here
  std::condition_variable ready;  // readahead_quiesce waits here
  std::deque<Ahead*> queue;       // in the order the scan will enter them
  std::size_t claimed = 0;        // queue[0, claimed) are being read or done
  int idle = 0;                   // workers waiting on work
  int opening = 0;                // workers reading directories now
  std::atomic<bool> paused{false};
  bool stopping = false;
  std::vector<std::thread> workers;
  std::size_t count = 1;          // how many are wanted; set before they start
  // Only the scan's thread touches these.
  std::vector<Ahead*> pending;    // found since the last chdir
  int on = -1;                    // unknown yet
  int wanted = -1;                // workers; -1: from the CPUs
  // Signed: a child after fork gives back what it inherited to a new state.
  std::atomic<std::ptrdiff_t> held{0};
  std::atomic<std::ptrdiff_t> peak{0};
  std::ptrdiff_t budget = kBudget;
  std::ptrdiff_t buffers = 0;     // the read buffers' part of held
  std::size_t taken = 0;          // listings chdir took (for tests)
};

// A moment's pause in a loop that waits on another CPU.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Never freed: a worker may still be ending when the process does.
State* g_state = new State;

void hold(State* s, std::ptrdiff_t bytes) {
  std::ptrdiff_t now = s->held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::ptrdiff_t peak = s->peak.load(std::memory_order_relaxed);
  while (now > peak && !s->peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

bool try_hold(State* s, std::ptrdiff_t bytes, std::ptrdiff_t limit) {
  if (s->held.load(std::memory_order_relaxed) + bytes > limit) return false;
  hold(s, bytes);
  if (s->held.load(std::memory_order_relaxed) <= s->budget) return true;
  hold(s, -bytes);  // another thread took the rest meanwhile
  return false;
}

void free_listing(State* s, Listing* listing) {
  if (!listing) return;
  hold(s, -static_cast<std::ptrdiff_t>(listing->cost));
  delete listing;
}

void disown(State* s, Ahead* a) {
  if (a->owners.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  free_listing(s, a->listing);
  hold(s, -static_cast<std::ptrdiff_t>(a->cost));
  delete a;
}

// The predictions a worker may claim now: those within reach that no worker
// has claimed, while a read buffer's worth of the budget is left for what
// they read.
std::size_t claimable(const State* s) {
  if (s->paused.load(std::memory_order_relaxed)) return 0;
  if (s->held.load(std::memory_order_relaxed) + static_cast<std::ptrdiff_t>(kReadBuffer) > s->budget) return 0;
  std::size_t reach = std::min(s->queue.size(), kMostAhead);
  return reach > s->claimed ? reach - s->claimed : 0;
}

// Whether idle workers are woken: waking one costs the scan's thread more
// than a directory's read, so only for a good many predictions, or when the
// scan is close behind the workers.
bool worth_waking(const State* s) {
  std::size_t n = claimable(s);
  return n >= kRefill || (n > 0 && s->claimed < kBatch);
}

// Claims up to want predictions from the front of those unclaimed, into
// batch. Called with the lock held.
std::size_t claim(State* s, Ahead** batch, std::size_t want) {
  std::size_t count = 0;
  while (count < want && s->claimed < s->queue.size()) {
    Ahead* a = s->queue[s->claimed++];
    a->owners.fetch_add(1, std::memory_order_relaxed);
    a->state.store(Ahead::reading, std::memory_order_relaxed);
    batch[count++] = a;
  }
  return count;
}

// Reads a claimed prediction and hands it back.
void read_claimed(State* s, Ahead* a, std::vector<char>& buffer) {
  // A prediction the scan has passed meanwhile, or a pause, is not read.
  Listing* listing = nullptr;
  if (a->owners.load(std::memory_order_acquire) > 1 && !s->paused.load(std::memory_order_relaxed)) {
    listing = new Listing;
    if (!readahead_reserve(listing, sizeof(Listing)) ||
        !read_directory_ahead(a->rel, listing, buffer.data(), buffer.size())) {
      free_listing(s, listing);
      listing = nullptr;
    }
  }
  a->listing = listing;
  a->state.store(Ahead::done, std::memory_order_release);
  a->state.notify_all();
  disown(s, a);
}

void work(State* s) {
  std::vector<char> buffer(kReadBuffer);
  Ahead* batch[kBatch];
  std::size_t count = 0;
  std::unique_lock<std::mutex> lk(s->lock);
  for (;;) {
    if (count > 0 && --s->opening == 0 && s->paused.load(std::memory_order_relaxed)) s->ready.notify_all();
    if (claimable(s) == 0) {
      ++s->idle;
      s->work.wait(lk, [s] { return s->stopping || worth_waking(s); });
      --s->idle;
    }
    if (s->stopping) return;
    // Close behind the scan a worker takes one at a time, so that the scan
    // finds the next one unclaimed and reads it itself meanwhile; far ahead,
    // a batch.
    count = claim(s, batch, std::clamp<std::size_t>(claimable(s) / (4 * s->count), 1, kBatch));
    ++s->opening;
    lk.unlock();
    for (std::size_t i = 0; i < count; ++i) read_claimed(s, batch[i], buffer);
    lk.lock();
  }
}

// The signals a worker leaves to the process: the crashes, whose handler puts
// the terminal back. Every other signal is the scan's thread's to serve.
void block_signals(sigset_t* old) {
  sigset_t all;
  sigfillset(&all);
  for (int sig : kCrashSignals) sigdelset(&all, sig);
  pthread_sigmask(SIG_SETMASK, &all, old);
}

// A forked child has none of the workers: the read-ahead is off there, and
// what the parent held is left as it was.
void before_fork() { g_state->lock.lock(); }
void after_fork_parent() { g_state->lock.unlock(); }
void after_fork_child() {
  g_state = new State;
  g_state->on = 0;
}

int workers_wanted(const State* s) {
  if (s->wanted >= 0) return s->wanted;
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  // The scan's own thread takes one CPU.
  int n = CPU_COUNT(&cpus) - 1;
  return n < 0 ? 0 : n > 63 ? 63 : n;
}

void start_workers(State* s) {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
  const int n = workers_wanted(s);
  s->count = static_cast<std::size_t>(n > 0 ? n : 1);
  sigset_t old;
  block_signals(&old);
  try {
    for (int i = 0; i < n; ++i) {
      s->workers.emplace_back(work, s);
      pthread_setname_np(s->workers.back().native_handle(), "korvex-ahead");
    }
  } catch (const std::system_error&) {
    // Fewer workers than wanted; with none, the scan reads every directory.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (s->workers.empty()) s->on = 0;
  // The workers' buffers, and the scan's thread's when it reads too.
  s->buffers = static_cast<std::ptrdiff_t>((s->workers.size() + (s->count <= kFewWorkers)) * kReadBuffer);
  hold(s, s->buffers);
}

// Gives the predictions found since the last chdir to the workers. Called
// with the lock held.
void hand_over(State* s) {
  for (Ahead* a : s->pending) s->queue.push_back(a);
  s->pending.clear();
}

// The prediction at the front is given up: the scan has passed it.
void drop_front(State* s) {
  Ahead* a = s->queue.front();
  s->queue.pop_front();
  if (s->claimed > 0) --s->claimed;
  disown(s, a);
}

}  // namespace

bool readahead_on() {
  State* s = g_state;
  if (s->on < 0) {
    const char* setting = std::getenv("KORVEX_READAHEAD");
    s->on = !(setting && std::strcmp(setting, "0") == 0) && workers_wanted(s) > 0;
  }
  return s->on;
}

void readahead_expect(const std::string& parent_rel, std::string_view name) {
  State* s = g_state;
  if (!readahead_on()) return;
  const std::size_t size = parent_rel.size() + (parent_rel.empty() ? 0 : 1) + name.size();
  const std::size_t cost = size + kPredictionOverhead;
  if (!try_hold(s, static_cast<std::ptrdiff_t>(cost), s->budget - listing_room(s->budget))) return;
  auto* a = new Ahead;
  a->cost = cost;
  a->rel.reserve(size);
  a->rel = parent_rel;
  if (!parent_rel.empty()) a->rel += '/';
  a->rel += name;
  s->pending.push_back(a);
}

Listing* readahead_take(const std::string& rel) {
  State* s = g_state;
  if (!readahead_on()) return nullptr;
  if (s->workers.empty()) {
    if (s->pending.empty()) return nullptr;
    start_workers(s);
    if (!s->on) {
      for (Ahead* a : s->pending) disown(s, a);
      s->pending.clear();
      return nullptr;
    }
  }
  Ahead* a = nullptr;
  {
    std::lock_guard<std::mutex> lk(s->lock);
    hand_over(s);
    const std::size_t end = std::min(s->queue.size(), kLookAhead);
    std::size_t at = 0;
    while (at < end && s->queue[at]->rel != rel) ++at;
    if (at < end) {
      // The predictions before it were passed by.
      while (at-- > 0) drop_front(s);
      a = s->queue.front();
      s->queue.pop_front();
      if (s->claimed > 0) {
        --s->claimed;
      } else {
        // No worker has come to it yet: the scan reads it now, as always.
        disown(s, a);
        a = nullptr;
      }
    }
    if (s->idle > 0 && worth_waking(s)) {
      std::size_t batches = (claimable(s) + kBatch - 1) / kBatch;
      if (batches >= static_cast<std::size_t>(s->idle)) s->work.notify_all();
      else while (batches-- > 0) s->work.notify_one();
    }
  }
  if (!a) return nullptr;
  // A worker has it in hand. With few workers, the scan's thread meanwhile
  // reads the next unclaimed prediction itself, as a worker would: they
  // alone would read no faster than the scan did by itself. With more, the
  // scan's thread is the one that sets the pace, and it only waits: a
  // moment awake (the worker is done within a directory's read, sooner than
  // a sleep would end), then asleep.
  static std::vector<char> buffer(kReadBuffer);
  while (s->count <= kFewWorkers && a->state.load(std::memory_order_acquire) != Ahead::done) {
    Ahead* next = nullptr;
    {
      std::lock_guard<std::mutex> lk(s->lock);
      if (claimable(s) > 0) claim(s, &next, 1);
    }
    if (!next) break;
    read_claimed(s, next, buffer);
  }
  for (int spin = 0; spin < kSpins && a->state.load(std::memory_order_acquire) != Ahead::done; ++spin)
    relax();
  for (int st; (st = a->state.load(std::memory_order_acquire)) != Ahead::done;) a->state.wait(st);
  Listing* listing = a->listing;
  a->listing = nullptr;
  disown(s, a);
  if (listing) ++s->taken;
  return listing;
}

void readahead_release(Listing* listing) { free_listing(g_state, listing); }

bool readahead_reserve(Listing* listing, std::size_t bytes) {
  if (!try_hold(g_state, static_cast<std::ptrdiff_t>(bytes), g_state->budget)) return false;
  listing->cost += bytes;
  return true;
}

void readahead_quiesce() {
  State* s = g_state;
  if (s->workers.empty()) return;
  std::unique_lock<std::mutex> lk(s->lock);
  s->paused = true;
  s->ready.wait(lk, [s] { return s->opening == 0; });
}

void readahead_resume() {
  State* s = g_state;
  if (s->workers.empty()) return;
  std::lock_guard<std::mutex> lk(s->lock);
  s->paused = false;
  if (s->idle > 0 && claimable(s) > 0) s->work.notify_all();
}

void readahead_reset_for_test(int workers, std::size_t budget) {
  State* s = g_state;
  {
    std::lock_guard<std::mutex> lk(s->lock);
    s->stopping = true;
  }
  s->work.notify_all();
  for (std::thread& t : s->workers) t.join();
  for (Ahead* a : s->queue) disown(s, a);
  for (Ahead* a : s->pending) disown(s, a);
  auto* fresh = new State;
  fresh->wanted = workers;
  if (budget > 0) fresh->budget = static_cast<std::ptrdiff_t>(budget);
  // Listings still taken give their bytes back to the new state.
  fresh->held.store(s->held.load() - s->buffers);
  g_state = fresh;
  delete s;
}

std::size_t readahead_held_for_test() {
  return static_cast<std::size_t>(g_state->held.load());
}
std::size_t readahead_peak_for_test() {
  return static_cast<std::size_t>(g_state->peak.load());
}
std::size_t readahead_taken_for_test() { return g_state->taken; }

bool readahead_read_for_test(const std::string& rel) {
  State* s = g_state;
  std::lock_guard<std::mutex> lk(s->lock);
  for (Ahead* a : s->queue)
    if (a->rel == rel) return a->state.load() == Ahead::done && a->listing;
  return false;
}

}  // namespace pc::posix
