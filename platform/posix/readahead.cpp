// The read-ahead's predictions, its workers and its budget (see readahead.h).
//
// Every prediction is a node: its parent's node and its name. The queue is a
// ring of slots (a node, its listing once read, and where its read stands)
// with three positions that only grow: head (the next one the scan enters),
// claimed (the next one a worker may claim) and tail (where the next
// prediction goes). The nodes are also linked in queue order, and a cursor
// walks that list behind them: the node there gives the directories it holds
// (its kids, which a worker found in its listing or the scan's own search
// found) to the tail once they are known, and only then does the cursor move
// on, so the kids of every node reach the queue in the order the scan will
// enter them. Kids that do not fit in the budget when their directory is
// read are not kept: a worker reads the directory again when the cursor
// comes near it.
//
// The scan's thread alone moves head and lets go of what it passed; the
// workers claim under claim_lock, and whoever moves the cursor holds
// grow_lock. A slot the scan has passed is written again only once no claim
// can still be looking at it: every so often the scan takes claim_lock once,
// and the slots and nodes passed before that are let go (retire).
#include "platform/posix/readahead.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/posix/services_internal.h"
#include "platform/services.h"

namespace pc::posix {

const int kScanMask = FA_HIDDEN | FA_DIREC;

bool scan_enters(unsigned char attrib, const char* name) {
  if (attrib & (FA_HIDDEN | FA_SYSTEM | FA_DIREC | FA_LABEL) & ~kScanMask) return false;  // the search's mask
  return name[0] != '.' && (attrib & FA_DIREC);
}

namespace {

// The bytes the read-ahead may hold (tests set less): listings, nodes and
// the workers' read buffers. Listings read ahead take no more than a part of
// it, and kids that may be read again later leave room for those that must
// be read again, so that the cursor can go on.
constexpr std::ptrdiff_t kBudget = 7 << 20;
constexpr std::ptrdiff_t listing_part(std::ptrdiff_t budget) { return budget / 4; }
constexpr std::ptrdiff_t optional_part(std::ptrdiff_t budget) { return budget / 8 * 7; }
// A buffer for the host's directory reads (each worker's, and the scan's
// thread's when it reads too).
constexpr std::size_t kReadBuffer = 32768;
// The most predictions in the queue (fewer keep the cursor closer behind,
// which holds fewer nodes on a wide tree); how far ahead of the scan the
// workers read; the most a worker claims at a time.
constexpr std::uint64_t kRing = 8192;
constexpr std::uint64_t kMostAhead = 2048;
constexpr std::uint64_t kBatch = 16;
// How far into the queue chdir looks for the directory it enters: the scan
// passes a prediction by only where it does not enter a directory its
// search gave (one whose path is too long for it), so the one it enters is
// near the front; beyond this it is read as if it had not been predicted.
constexpr std::uint64_t kLookAhead = 64;
// Nodes the scan's thread consumes between its grows of the queue.
constexpr std::size_t kGrowEvery = 32;
// Slots the scan has passed, let go together.
constexpr std::size_t kRetireEvery = 256;
// Directories read again for their kids at a time, and how far past the
// cursor they are looked for.
constexpr std::size_t kJobs = 64;
constexpr int kJobReach = 512;
// A directory read for the scan keeps its kids when the cursor is this close
// behind it; further ahead they would wait long, and it is read again.
constexpr std::uint64_t kNear = 1024;
// How long a worker waits awake for work before it sleeps (some µs), and
// the scan for a worker's read (longer: a read takes some µs, a sleep and
// its wake many more, and the scan has nothing else to do).
constexpr int kSpins = 2000;
constexpr int kAwaitSpins = 50000;
// Up to this many workers, the scan's thread reads too while it waits.
constexpr std::size_t kFewWorkers = 4;
// A worker's stack: a directory read is a few frames deep.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStack = 1 << 20;
#else
constexpr std::size_t kStack = 128 << 10;
#endif

// Where a slot's read stands.
enum : int { waiting, reading, by_scan, done, failed };
// What is known of a node's kids: not yet, all of them, none kept (to be
// read again), being read again.
enum : int { kids_unknown, kids_ready, kids_later, kids_job };

struct Node {
  Node* parent;
  Node* kids = nullptr;   // the first directory in it that the scan enters; the rest follow by qnext
  Node* qnext = nullptr;  // the next kid of its parent, then (in the queue) the next in queue order
  // The queue's hold (until the scan passes it), the cursor's (until its
  // kids are in the queue), and one for each kid.
  std::atomic<int> refs{2};
  std::atomic<unsigned char> kids_state{kids_unknown};
  // Only the scan's thread touches these.
  bool passed = false;       // the scan went by without entering it
  bool scans_kids = false;   // its kids come from the scan's search
  bool searched = false;     // that search has begun
  bool kids_dropped = false; // that search's kids did not fit
  unsigned char len;
  std::uint32_t seq;         // its place in the queue (the low bits)
  char* name() { return reinterpret_cast<char*>(this + 1); }
  const char* name() const { return reinterpret_cast<const char*>(this + 1); }
};

struct Slot {
  Node* node;
  Listing* listing;  // set before state is done
  std::atomic<int> state;
};

// Listings and nodes the scan's thread is done with, which a worker frees
// before it claims its next reads: a free of memory that another thread's
// allocator gave takes that allocator's lock, which its worker takes at
// every read, and the scan would wait for it.
struct Trash {
  std::vector<Listing*> listings;
  std::vector<Node*> nodes;  // each with a hold to let go
  std::size_t bytes = 0;
};
constexpr std::size_t kTrashCount = 512;
constexpr std::size_t kTrashBytes = 64 << 10;

// The state's fields in groups by the threads that write them, each group on
// cache lines of its own: a line that one CPU writes and others read moves
// between them at every write, and the scan's thread reads some at every
// chdir.
constexpr std::size_t kLine = 128;  // two lines: the host fetches them in pairs

struct State {
  // Set before the workers start.
  Reader reader = nullptr;
  std::unique_ptr<Slot[]> ring;
  std::ptrdiff_t budget = kBudget;
  std::atomic<std::size_t> count{1};  // workers
  std::atomic<std::size_t> workers_running{0};
  // The scan's thread writes these, the workers read them.
  alignas(kLine) std::atomic<std::uint64_t> head{0};
  // The head as of the last retire: the slots before it may be written again.
  std::atomic<std::uint64_t> safe_head{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> paused{false};
  std::atomic<Slot*> awaited{nullptr};  // the slot the scan sleeps on
  // Whoever grows the queue writes these.
  alignas(kLine) std::atomic<std::uint64_t> tail{0};
  std::mutex grow_lock;
  // Under grow_lock: the node whose kids go to the queue next (nullptr: no
  // more can come), the last node in the queue, the kid of the cursor's node
  // to go next (nullptr: its first), the furthest node looked at for reading
  // again, the directories to read again for their kids.
  Node* cursor = nullptr;
  Node* last = nullptr;
  Node* next_kid = nullptr;
  Node* looked = nullptr;
  std::atomic<std::uint32_t> cursor_at{0};  // the cursor node's place in the queue (low bits)
  std::vector<Node*> jobs;
  std::atomic<int> job_count{0};
  // Kids too many for the whole budget: the cursor stays where it is.
  std::atomic<bool> stopped{false};
  // The workers write these.
  alignas(kLine) std::mutex claim_lock;
  std::uint64_t claimed = 0;  // under claim_lock
  // Idle workers wait for epoch to change.
  alignas(kLine) std::atomic<int> epoch{0};
  std::atomic<int> sleeping{0};
  alignas(kLine) std::atomic<int> opening{0};  // directories being read now
  // Signed: a child after fork gives back what it inherited to a new state.
  alignas(kLine) std::atomic<std::ptrdiff_t> held{0};
  alignas(kLine) std::atomic<std::ptrdiff_t> listings{0};  // the listings' part of held
  alignas(kLine) std::atomic<std::ptrdiff_t> peak{0};
  // What the scan's thread is done with, for a worker to free.
  alignas(kLine) std::atomic<Trash*> dump{nullptr};
  // Only the scan's thread touches these.
  alignas(kLine) Node* current = nullptr;  // the node chdir entered last
  Node* kept = nullptr;               // the last node consumed that the cursor has yet to come to
  std::uint32_t kept_seq = 0;
  std::vector<Node*> consumed;        // consumed since the last grow, each with the scan's hold
  Node* current_last_kid = nullptr;   // the last kid its search gave
  std::vector<Node*> retired;
  std::vector<pthread_t> workers;
  int on = -1;                        // unknown yet
  int wanted = -1;                    // workers; -1: from the CPUs
  std::size_t taken = 0, passed = 0, unpredicted = 0;
  // Bytes of held and of listings that the scan's thread has let go of and
  // not yet given back (see give_back).
  std::ptrdiff_t owed_held = 0, owed_listings = 0;
  Trash* bin = nullptr;               // what it is done with so far
  std::ptrdiff_t buffers = 0;         // the read buffers' part of held
  // The scan's thread's read buffer while it reads too (few workers).
  std::vector<char> scan_buffer;
  std::string scan_rel;
};

// A moment's pause in a loop that waits on another CPU.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Sleeps while *word holds value; wakes up to count sleepers on word.
void futex_wait(std::atomic<int>* word, int value) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<int>* word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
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
  std::ptrdiff_t now = s->held.load(std::memory_order_relaxed);
  do {
    if (now + bytes > limit) return false;
  } while (!s->held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  std::ptrdiff_t peak = s->peak.load(std::memory_order_relaxed);
  while (now + bytes > peak && !s->peak.compare_exchange_weak(peak, now + bytes, std::memory_order_relaxed)) {
  }
  return true;
}

// Reserves bytes for a listing: of the listings' part too, unless it is
// read for its kids alone. Both are reserved before anything is held, so
// that neither part passes its limit, however many reserve at once.
bool reserve(State* s, bool for_kids, std::ptrdiff_t bytes) {
  if (!for_kids) {
    std::ptrdiff_t now = s->listings.load(std::memory_order_relaxed);
    do {
      if (now + bytes > listing_part(s->budget)) return false;
    } while (!s->listings.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  }
  if (try_hold(s, bytes, s->budget)) return true;
  if (!for_kids) s->listings.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

// Whether this thread is one of the workers.
thread_local bool t_worker = false;

// What the scan's thread lets go of is given back this many bytes at a time:
// each give back writes counters that the workers write at every read.
constexpr std::ptrdiff_t kGiveBack = 32 << 10;

void give_back(State* s) {
  if (s->owed_held) s->held.fetch_sub(s->owed_held, std::memory_order_relaxed);
  if (s->owed_listings) s->listings.fetch_sub(s->owed_listings, std::memory_order_relaxed);
  s->owed_held = s->owed_listings = 0;
}

// Bytes let go of, of the listings' part too when listing is set.
void let_go(State* s, std::ptrdiff_t bytes, bool listing) {
  if (t_worker) {
    hold(s, -bytes);
    if (listing) s->listings.fetch_sub(bytes, std::memory_order_relaxed);
    return;
  }
  s->owed_held += bytes;
  if (listing) s->owed_listings += bytes;
  if (s->owed_held >= kGiveBack) give_back(s);
}

void toss(State* s);

void free_listing(State* s, Listing* listing) {
  if (!listing) return;
  if (Trash* bin = t_worker ? nullptr : s->bin) {
    bin->listings.push_back(listing);
    bin->bytes += listing->cost;
    if (bin->listings.size() >= kTrashCount || bin->bytes >= kTrashBytes) toss(s);
    return;
  }
  let_go(s, static_cast<std::ptrdiff_t>(listing->cost), !listing->for_kids);
  delete listing;
}

// What a node of a name of len bytes costs, the allocator's word with it.
std::size_t node_cost(std::size_t len) { return (sizeof(Node) + len + 1 + 8 + 15) / 16 * 16; }

// A node whose cost has been held.
Node* make_node(Node* parent, const char* name, std::size_t len) {
  void* at = ::operator new(sizeof(Node) + len + 1);
  Node* n = new (at) Node;
  n->parent = parent;
  n->len = static_cast<unsigned char>(len);
  std::memcpy(n->name(), name, len);
  n->name()[len] = '\0';
  return n;
}

// Lets holds of a node go; the last frees it, and lets go of its parent.
void unref(State* s, Node* n, int count = 1) {
  while (n && n->refs.fetch_sub(count, std::memory_order_acq_rel) == count) {
    Node* parent = n->parent;
    let_go(s, static_cast<std::ptrdiff_t>(node_cost(n->len)), false);
    n->~Node();
    ::operator delete(n);
    n = parent;
    count = 1;
  }
}

// Kids that never reached the queue: each has the queue's and the cursor's hold.
void drop_kids(State* s, Node* kid) {
  while (kid) {
    Node* next = kid->qnext;
    unref(s, kid, 2);
    kid = next;
  }
}

// Frees what the trash holds, and the trash.
void empty(State* s, Trash* t) {
  for (Listing* l : t->listings) {
    let_go(s, static_cast<std::ptrdiff_t>(l->cost), !l->for_kids);
    delete l;
  }
  for (Node* n : t->nodes) unref(s, n);
  delete t;
}

// The scan's thread hands its trash to the workers, unless the last is
// still waiting for one: then it frees it itself.
void toss(State* s) {
  Trash* full = s->bin;
  s->bin = new Trash;
  s->bin->listings.reserve(kTrashCount);
  Trash* none = nullptr;
  if (!s->dump.compare_exchange_strong(none, full, std::memory_order_acq_rel)) empty(s, full);
}

// The kids of a listing's directory, all or none: nullptr with *fits false
// when they would pass limit.
Node* kids_of(State* s, Node* n, const Listing& listing, std::ptrdiff_t limit, bool* fits) {
  const std::vector<char>& e = listing.entries;
  std::size_t cost = 0;
  int count = 0;
  for (std::size_t at = 0; at < e.size();) {
    const char* name = e.data() + at + 1;
    const std::size_t len = std::strlen(name);
    if (scan_enters(static_cast<unsigned char>(e[at]), name)) cost += node_cost(len), ++count;
    at += len + 2;
  }
  *fits = try_hold(s, static_cast<std::ptrdiff_t>(cost), limit);
  if (!*fits) return nullptr;
  n->refs.fetch_add(count, std::memory_order_relaxed);
  Node* kids = nullptr;
  Node** link = &kids;
  for (std::size_t at = 0; at < e.size();) {
    const char* name = e.data() + at + 1;
    const std::size_t len = std::strlen(name);
    if (scan_enters(static_cast<unsigned char>(e[at]), name)) {
      *link = make_node(n, name, len);
      link = &(*link)->qnext;
    }
    at += len + 2;
  }
  return kids;
}

bool has_kids(const Listing& listing) {
  const std::vector<char>& e = listing.entries;
  for (std::size_t at = 0; at < e.size();) {
    const char* name = e.data() + at + 1;
    if (scan_enters(static_cast<unsigned char>(e[at]), name)) return true;
    at += std::strlen(name) + 2;
  }
  return false;
}

// Whether a node's name follows its parent's with a "/" between: not below
// a root that is the drive's root itself (no name).
bool after_slash(const Node* n) { return n->parent && (n->parent->parent || n->parent->len > 0); }

// The node's directory, host names from the root.
void path_of(const Node* n, std::string& out) {
  std::size_t size = 0;
  for (const Node* p = n; p; p = p->parent) size += p->len + after_slash(p);
  out.resize(size);
  for (const Node* p = n; p; p = p->parent) {
    size -= p->len;
    std::memcpy(out.data() + size, p->name(), p->len);
    if (after_slash(p)) out[--size] = '/';
  }
}

bool same_path(const Node* n, std::string_view rel) {
  std::size_t end = rel.size();
  for (const Node* p = n; p; p = p->parent) {
    if (end < p->len || std::memcmp(rel.data() + end - p->len, p->name(), p->len) != 0) return false;
    end -= p->len;
    if (after_slash(p)) {
      if (end == 0 || rel[end - 1] != '/') return false;
      --end;
    }
  }
  return end == 0;
}

// New work for the workers: those awake see it at once. A sleeping one is
// woken only for a batch of it, or when none is awake; a woken worker that
// finds more than its batch wakes the next (claim), so that the scan's
// thread seldom pays for a wake.
void wake(State* s, std::uint64_t work) {
  s->epoch.fetch_add(1, std::memory_order_seq_cst);
  const int sleepers = s->sleeping.load(std::memory_order_seq_cst);
  if (sleepers == 0 || work == 0) return;
  if (work < kBatch && static_cast<std::size_t>(sleepers) < s->workers_running.load(std::memory_order_relaxed)) return;
  futex_wake(&s->epoch, work >= kBatch * static_cast<std::uint64_t>(sleepers) ? sleepers : 1);
}

// Puts the directories past the cursor whose kids were not kept in the jobs
// for the workers to read again, up to the first whose directory has not
// been read yet (it may keep its kids still). Under grow_lock.
void find_jobs(State* s) {
  Node* n = s->looked ? s->looked : s->cursor;
  for (int step = 0; n && step < kJobReach && s->jobs.size() < kJobs; ++step) {
    if (static_cast<std::uint32_t>(n->seq - s->cursor->seq) >= kNear) break;
    unsigned char known = kids_later;
    if (n->kids_state.compare_exchange_strong(known, kids_job, std::memory_order_acq_rel)) s->jobs.push_back(n);
    else if (known == kids_unknown) break;
    s->looked = n;
    if (n == s->last) break;
    n = n->qnext;
  }
  s->job_count.store(static_cast<int>(s->jobs.size()), std::memory_order_release);
}

void unlink_consumed(State* s, Node* n);

// Moves the cursor on over the nodes whose kids are known, putting the kids
// in the queue while there is room. It is left to whoever holds the lock
// already; the scan's thread first takes the nodes it has consumed since out
// of the cursor's way.
void grow(State* s, bool scan = false) {
  std::unique_lock<std::mutex> lk(s->grow_lock, std::defer_lock);
  // The scan's thread waits for the lock only when the queue holds nothing
  // for it to take.
  const bool need = scan && s->head.load(std::memory_order_relaxed) == s->tail.load(std::memory_order_acquire);
  if (need) lk.lock();
  else if (!lk.try_lock()) return;
  if (scan) {
    for (Node* n : s->consumed) unlink_consumed(s, n);
    s->consumed.clear();
  }
  std::uint64_t tail = s->tail.load(std::memory_order_relaxed);
  const std::uint64_t first = tail;
  const std::size_t jobs = s->jobs.size();
  while (Node* n = s->cursor) {
    unsigned char known = n->kids_state.load(std::memory_order_acquire);
    if (known == kids_later && n->kids_state.compare_exchange_strong(known, kids_job, std::memory_order_acq_rel))
      s->jobs.push_back(n);  // passed over while a read was put off
    if (known != kids_ready) break;
    Node* kid = s->next_kid ? s->next_kid : n->kids;
    const std::uint64_t floor = s->safe_head.load(std::memory_order_acquire);
    while (kid && tail - floor < kRing) {
      Slot& slot = s->ring[tail++ % kRing];
      slot.node = kid;
      slot.listing = nullptr;
      kid->seq = static_cast<std::uint32_t>(tail - 1);
      slot.state.store(waiting, std::memory_order_release);
      s->last->qnext = kid;
      s->last = kid;
      kid = kid->qnext;
    }
    if (kid) {
      s->next_kid = kid;
      break;
    }
    s->next_kid = nullptr;
    if (s->looked == n) s->looked = nullptr;
    // The last of all, with no kids: nothing more comes.
    s->cursor = s->last == n ? nullptr : n->qnext;
    if (s->cursor) s->cursor_at.store(s->cursor->seq, std::memory_order_relaxed);
    unref(s, n);
  }
  if (s->cursor && s->jobs.size() < kJobs) find_jobs(s);
  s->job_count.store(static_cast<int>(s->jobs.size()), std::memory_order_release);
  if (s->jobs.size() > jobs) wake(s, s->jobs.size() - jobs);
  if (tail == first) return;
  s->tail.store(tail, std::memory_order_release);
  wake(s, tail - first);
}

// Claims up to most slots from the front of those unclaimed that are within
// reach, into batch (as positions); fewer close behind the scan, so that the
// workers share them.
std::size_t claim(State* s, std::uint64_t* batch, std::uint64_t most = kBatch) {
  if (s->paused.load(std::memory_order_relaxed) || s->stopping.load(std::memory_order_relaxed)) return 0;
  if (s->listings.load(std::memory_order_relaxed) + static_cast<std::ptrdiff_t>(kReadBuffer) > listing_part(s->budget))
    return 0;
  std::lock_guard<std::mutex> lk(s->claim_lock);
  const std::uint64_t head = s->head.load(std::memory_order_acquire);
  const std::uint64_t end = std::min(s->tail.load(std::memory_order_acquire), head + kMostAhead);
  if (s->claimed < head) s->claimed = head;
  if (s->claimed >= end) return 0;
  const std::uint64_t want =
      std::clamp<std::uint64_t>((end - s->claimed) / (2 * s->count.load(std::memory_order_relaxed)), 1, most);
  for (std::uint64_t i = 0; i < want; ++i) batch[i] = s->claimed++;
  if (end - s->claimed >= kBatch && s->sleeping.load(std::memory_order_relaxed) > 0) futex_wake(&s->epoch, 1);
  return want;
}

// Reads a claimed slot's directory, unless the scan came to it first, and
// makes its kids from the listing.
void read_slot(State* s, std::uint64_t at, std::vector<char>& buffer, std::string& rel) {
  Slot& slot = s->ring[at % kRing];
  int expected = waiting;
  if (!slot.state.compare_exchange_strong(expected, reading, std::memory_order_acq_rel)) return;
  // Reading: the scan does not pass the slot until it is done.
  Node* n = slot.node;
  Listing* listing = nullptr;
  s->opening.fetch_add(1, std::memory_order_seq_cst);
  if (!s->paused.load(std::memory_order_seq_cst)) {
    path_of(n, rel);
    if (reserve(s, false, sizeof(Listing))) {
      listing = new Listing;
      listing->cost = sizeof(Listing);
      if (!s->reader(rel, listing, buffer.data(), buffer.size())) {
        free_listing(s, listing);
        listing = nullptr;
      }
    }
  }
  if (s->opening.fetch_sub(1, std::memory_order_seq_cst) == 1 && s->paused.load(std::memory_order_seq_cst))
    futex_wake(&s->opening, INT32_MAX);
  if (listing) {
    // Near the cursor, or while the budget is far from full, the kids are
    // kept: reading the directory again costs a worker more than the bytes.
    bool fits = !has_kids(*listing);
    if (!fits && static_cast<std::uint32_t>(at - s->cursor_at.load(std::memory_order_relaxed)) < kNear)
      n->kids = kids_of(s, n, *listing, optional_part(s->budget), &fits);
    else if (!fits)
      n->kids = kids_of(s, n, *listing, s->budget / 2, &fits);
    n->kids_state.store(fits ? kids_ready : kids_later, std::memory_order_release);
    slot.listing = listing;
  }
  slot.state.store(listing ? done : failed, std::memory_order_seq_cst);
  if (s->awaited.load(std::memory_order_seq_cst) == &slot) futex_wake(&slot.state, 1);
}

// Reads a directory again, for its kids alone. When they do not fit even in
// the whole budget, predicting stops at this node.
void read_kids(State* s, Node* n, std::vector<char>& buffer, std::string& rel) {
  Listing listing;
  listing.for_kids = true;
  bool read = false;
  s->opening.fetch_add(1, std::memory_order_seq_cst);
  const bool paused = s->paused.load(std::memory_order_seq_cst);
  if (!paused) {
    path_of(n, rel);
    read = s->reader(rel, &listing, buffer.data(), buffer.size());
  }
  if (s->opening.fetch_sub(1, std::memory_order_seq_cst) == 1 && s->paused.load(std::memory_order_seq_cst))
    futex_wake(&s->opening, INT32_MAX);
  bool fits = true;
  Node* kids = nullptr;
  if (read) kids = kids_of(s, n, listing, s->budget, &fits);
  // Not read for want of room: no guess. Else it cannot be read, and the
  // scan finds nothing in it either.
  else fits = listing.cost == 0;
  hold(s, -static_cast<std::ptrdiff_t>(listing.cost));
  if (paused) {
    n->kids_state.store(kids_later, std::memory_order_release);  // again once the pause is over
    return;
  }
  if (!fits) {
    s->stopped.store(true, std::memory_order_release);
    return;
  }
  n->kids = kids;
  n->kids_state.store(kids_ready, std::memory_order_release);
}

// A directory to read again, if any.
Node* take_job(State* s) {
  if (s->job_count.load(std::memory_order_acquire) == 0 || s->paused.load(std::memory_order_relaxed)) return nullptr;
  std::unique_lock<std::mutex> lk(s->grow_lock, std::try_to_lock);
  if (!lk.owns_lock() || s->jobs.empty()) return nullptr;
  Node* n = s->jobs.back();
  s->jobs.pop_back();
  s->job_count.store(static_cast<int>(s->jobs.size()), std::memory_order_release);
  return n;  // the cursor's hold keeps it
}

// A worker opens and closes a directory for every read: in a table of
// descriptors shared with the other threads each of those takes the table's
// one lock, which the workers then wait on more than they read. So a worker
// has a copy of the table of its own (the drive's root, the terminal for the
// crash handler, as they were when it started); the scan's descriptors and
// their limit are then the scan's alone. Where the host cannot, the table
// stays shared; so it does under ThreadSanitizer, which takes a descriptor's
// number for the same descriptor in every thread.
void own_descriptors() {
#if !defined(__SANITIZE_THREAD__)
  ::unshare(CLONE_FILES);
#endif
}

void* work(void* arg) {
  State* s = static_cast<State*>(arg);
  t_worker = true;
  own_descriptors();
  std::vector<char> buffer(kReadBuffer);
  std::string rel;
  std::uint64_t batch[kBatch];
  for (;;) {
    // The epoch is read before the stop is looked at: a stop made after this
    // read changes the epoch, so the sleep below cannot miss it.
    const int epoch = s->epoch.load(std::memory_order_seq_cst);
    if (s->stopping.load(std::memory_order_seq_cst)) break;
    if (Node* job = take_job(s)) {
      read_kids(s, job, buffer, rel);
      grow(s);
      continue;
    }
    if (s->dump.load(std::memory_order_relaxed)) {
      if (Trash* t = s->dump.exchange(nullptr, std::memory_order_acq_rel)) empty(s, t);
    }
    const std::size_t count = claim(s, batch);
    if (count == 0) {
      // A moment awake, since more comes at every chdir; then asleep, but
      // not while a directory waits to be read again (take_job may have
      // found the lock taken by a grow that adds no jobs, and wakes no one).
      const auto idle = [s, epoch] {
        return s->epoch.load(std::memory_order_seq_cst) == epoch &&
               (s->job_count.load(std::memory_order_seq_cst) == 0 || s->paused.load(std::memory_order_seq_cst));
      };
      int spin = 0;
      while (spin < kSpins && idle()) ++spin, relax();
      if (spin < kSpins) continue;
      s->sleeping.fetch_add(1, std::memory_order_seq_cst);
      if (idle()) futex_wait(&s->epoch, epoch);
      s->sleeping.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    for (std::size_t i = 0; i < count; ++i) read_slot(s, batch[i], buffer, rel);
    grow(s);
  }
  return nullptr;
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

// The read buffers of so many workers, and the scan's thread's when it
// reads too.
std::ptrdiff_t buffers_of(std::size_t workers) {
  return static_cast<std::ptrdiff_t>((workers + (workers <= kFewWorkers)) * kReadBuffer);
}

// As many workers as can be made of those wanted and as the budget has room
// for their buffers (it may be full of predictions): a thread the host will
// not give, or a buffer the budget will not, means one fewer, and with none
// the scan reads every directory (and tries again at its next chdir).
void start_workers(State* s) {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, after_fork_child); });
  int n = workers_wanted(s);
  while (n > 0 && !try_hold(s, buffers_of(static_cast<std::size_t>(n)), s->budget)) --n;
  if (n == 0) return;
  s->count.store(static_cast<std::size_t>(n > 0 ? n : 1), std::memory_order_relaxed);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  sigset_t old;
  block_signals(&old);
  for (int i = 0; i < n; ++i) {
    pthread_t t;
    if (pthread_create(&t, &attr, work, s) != 0) break;
    pthread_setname_np(t, "korvex-ahead");
    s->workers.push_back(t);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  s->workers_running.store(s->workers.size(), std::memory_order_relaxed);
  // The buffers of the workers the host would not give go back.
  s->buffers = s->workers.empty() ? 0 : buffers_of(s->workers.size());
  hold(s, s->buffers - buffers_of(static_cast<std::size_t>(n)));
  if (s->workers.empty()) return;
  if (s->workers.size() <= kFewWorkers) s->scan_buffer.resize(kReadBuffer);
  s->count.store(s->workers.size(), std::memory_order_relaxed);
  s->bin = new Trash;
  s->bin->listings.reserve(kTrashCount);
}

void stop_workers(State* s) {
  if (s->workers.empty()) return;
  s->stopping.store(true, std::memory_order_seq_cst);
  s->epoch.fetch_add(1, std::memory_order_seq_cst);
  futex_wake(&s->epoch, INT32_MAX);
  for (pthread_t t : s->workers) pthread_join(t, nullptr);
  s->workers.clear();
  s->stopping.store(false, std::memory_order_relaxed);
  if (Trash* t = s->dump.exchange(nullptr, std::memory_order_acquire)) empty(s, t);
  Trash* bin = s->bin;
  s->bin = nullptr;
  if (bin) empty(s, bin);
  hold(s, -s->buffers);
  s->buffers = 0;
  give_back(s);
  std::vector<char>().swap(s->scan_buffer);
  std::string().swap(s->scan_rel);
}

// The scan has passed these nodes' slots: once no claim can be looking at
// them (a claim in progress ends before claim_lock is had), the slots may be
// written again and the nodes are let go.
void retire(State* s, Node* n, bool now = false) {
  if (n) s->retired.push_back(n);
  if (s->retired.size() < kRetireEvery && !now) return;
  const std::uint64_t head = s->head.load(std::memory_order_relaxed);
  { std::lock_guard<std::mutex> lk(s->claim_lock); }
  s->safe_head.store(head, std::memory_order_release);
  if (Trash* bin = s->bin) {
    bin->nodes.insert(bin->nodes.end(), s->retired.begin(), s->retired.end());
    s->retired.clear();
    toss(s);
    return;
  }
  for (Node* r : s->retired) unref(s, r);
  s->retired.clear();
}

// The scan has consumed n (entered it or passed it by). When it is known to
// hold none of the scan's directories and the cursor has yet to come to it,
// the cursor need not: it leaves the cursor's list, which so holds only the
// directories whose kids are still to come.
void consumed(State* s, Node* n) {
  n->refs.fetch_add(1, std::memory_order_relaxed);  // until grow has seen it
  s->consumed.push_back(n);
}

// Under grow_lock.
void unlink_consumed(State* s, Node* n) {
  Node* c = s->cursor;
  if (c && static_cast<std::int32_t>(n->seq - c->seq) > 0) {  // the cursor has yet to come to it
    // The last one kept, unless the cursor has passed it (it may be gone).
    Node* before = s->kept && static_cast<std::int32_t>(s->kept_seq - c->seq) >= 0 ? s->kept : c;
    if (n->kids_state.load(std::memory_order_acquire) != kids_ready || n->kids || before->qnext != n) {
      s->kept = n;
      s->kept_seq = n->seq;
    } else {
      before->qnext = n->qnext;
      if (s->last == n) s->last = before;
      if (s->looked == n) s->looked = before;
      unref(s, n);  // the cursor's hold
    }
  }
  unref(s, n);
}

// The scan is done with the directory chdir entered last: the kids its own
// search gave are complete (or were too many to keep). True when they came
// from that search.
bool finish_current(State* s) {
  Node* c = s->current;
  if (!c) return false;
  s->current = nullptr;
  const bool searched = c->scans_kids;
  if (searched) c->kids_state.store(c->kids_dropped ? kids_later : kids_ready, std::memory_order_release);
  retire(s, c);
  return searched;
}

// The scan's thread waits for a worker to finish reading the slot; with few
// workers, it reads the next unclaimed slots itself meanwhile.
void await(State* s, Slot& slot) {
  give_back(s);  // the workers may be waiting for room
  while (!s->scan_buffer.empty() && slot.state.load(std::memory_order_acquire) == reading) {
    std::uint64_t next;
    if (claim(s, &next, 1) == 0) break;
    read_slot(s, next, s->scan_buffer, s->scan_rel);
    grow(s);
  }
  for (int spin = 0; spin < kAwaitSpins && slot.state.load(std::memory_order_acquire) == reading; ++spin) relax();
  if (slot.state.load(std::memory_order_acquire) != reading) return;
  s->awaited.store(&slot, std::memory_order_seq_cst);
  while (slot.state.load(std::memory_order_seq_cst) == reading) futex_wait(&slot.state, reading);
  s->awaited.store(nullptr, std::memory_order_relaxed);
}

// The scan went by the slot without entering its directory; so it will by
// everything below it.
void pass(State* s, Slot& slot) {
  Node* n = slot.node;
  n->passed = true;
  ++s->passed;
  int expected = waiting;
  if (!slot.state.compare_exchange_strong(expected, by_scan, std::memory_order_acq_rel) && expected == reading)
    await(s, slot);
  if (slot.state.load(std::memory_order_acquire) == done) {
    free_listing(s, slot.listing);
    slot.listing = nullptr;
  }
  // Kids not known yet are none: the scan never searches it.
  unsigned char known = kids_unknown;
  if (!n->kids_state.compare_exchange_strong(known, kids_ready, std::memory_order_acq_rel) && known == kids_later)
    n->kids_state.compare_exchange_strong(known, kids_ready, std::memory_order_acq_rel);
  consumed(s, n);
  retire(s, n);
}

// Whether every prediction has been consumed and none can come.
bool drained(State* s) {
  if (s->current || s->head.load(std::memory_order_relaxed) != s->tail.load(std::memory_order_acquire)) return false;
  if (s->stopped.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lk(s->grow_lock);
  return s->cursor == nullptr;
}

// Forgets what the cursor had not given yet. No worker reads a directory
// again now: none runs, or the cursor has nothing left.
void clear(State* s) {
  std::lock_guard<std::mutex> lk(s->grow_lock);
  for (Node* n = s->cursor; n;) {
    Node* kid = s->next_kid ? s->next_kid : n->kids;
    s->next_kid = nullptr;
    if (n->kids_state.load() == kids_ready) drop_kids(s, kid);
    n->kids = nullptr;
    Node* next = n == s->last ? nullptr : n->qnext;
    unref(s, n);
    n = next;
  }
  s->cursor = s->last = s->next_kid = s->looked = nullptr;
  s->kept = nullptr;
  for (Node* n : s->consumed) unref(s, n);
  s->consumed.clear();
  s->jobs.clear();
  s->job_count.store(0);
  s->stopped.store(false);
}

// What the next chdirs will read, asked of the memory now: a worker wrote it
// on another CPU, and each line of it read there makes the scan wait. The
// slot and node of the next directory and, when read, its listing's entries
// (whose record was asked for one chdir before), and the record of the
// listing after it.
void fetch_ahead(State* s, std::uint64_t next, std::uint64_t tail) {
  if (next >= tail) return;
  Slot& slot = s->ring[next % kRing];
  __builtin_prefetch(slot.node);
  if (slot.state.load(std::memory_order_acquire) == done) {
    const std::vector<char>& entries = slot.listing->entries;
    const std::size_t most = std::min<std::size_t>(entries.size(), 512);
    for (std::size_t at = 0; at < most; at += 64) __builtin_prefetch(entries.data() + at);
  }
  if (next + 1 >= tail) return;
  Slot& after = s->ring[(next + 1) % kRing];
  __builtin_prefetch(&after, 1);
  if (after.state.load(std::memory_order_acquire) == done) __builtin_prefetch(after.listing);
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

void readahead_start(Reader reader) { g_state->reader = reader; }

bool readahead_searching(const std::string& rel) {
  State* s = g_state;
  if (!s->reader || !readahead_on()) return false;
  if (Node* c = s->current) {
    if (!c->scans_kids || c->searched) return false;
    c->searched = true;
    s->current_last_kid = nullptr;
    // Far ahead of the cursor its kids would wait long: read again instead.
    if (static_cast<std::uint32_t>(c->seq - s->cursor_at.load(std::memory_order_relaxed)) >= kNear) {
      c->kids_dropped = true;
      return false;
    }
    return true;
  }
  if (rel.size() > 255) return false;  // a root's name is one node's
  if (!s->ring) s->ring.reset(new Slot[kRing]);
  else if (!drained(s) || s->stopped.load()) return false;  // after a stop, no more in this process
  // Predicting starts afresh from here: the scan is in rel, searching it.
  // After a stop, a worker may still be reading a directory for its kids.
  if (s->stopped.load()) stop_workers(s);
  retire(s, nullptr, true);
  clear(s);
  if (!try_hold(s, static_cast<std::ptrdiff_t>(node_cost(rel.size())), s->budget)) return false;
  Node* root = make_node(nullptr, rel.data(), rel.size());
  root->scans_kids = root->searched = true;
  const std::uint64_t at = s->tail.load(std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lk(s->grow_lock);
    Slot& slot = s->ring[at % kRing];
    slot.node = root;
    slot.listing = nullptr;
    slot.state.store(by_scan, std::memory_order_relaxed);
    s->cursor = s->last = root;
    root->seq = static_cast<std::uint32_t>(at);
    s->cursor_at.store(root->seq, std::memory_order_relaxed);
  }
  s->tail.store(at + 1, std::memory_order_release);
  s->head.store(at + 1, std::memory_order_release);
  s->current = root;
  s->current_last_kid = nullptr;
  return true;
}

void readahead_expect(const char* name) {
  State* s = g_state;
  Node* c = s->current;
  if (!c || c->kids_dropped) return;
  const std::size_t len = std::strlen(name);
  if (!try_hold(s, static_cast<std::ptrdiff_t>(node_cost(len)), optional_part(s->budget))) {
    // Too many to keep: a worker reads the directory again when the cursor
    // comes near it.
    drop_kids(s, c->kids);
    c->kids = s->current_last_kid = nullptr;
    c->kids_dropped = true;
    return;
  }
  Node* kid = make_node(c, name, len);
  c->refs.fetch_add(1, std::memory_order_relaxed);
  if (s->current_last_kid) s->current_last_kid->qnext = kid;
  else c->kids = kid;
  s->current_last_kid = kid;
}

Listing* readahead_take(const std::string& rel) {
  State* s = g_state;
  if (!s->ring) return nullptr;
  // The scan's thread grows the queue when the kids its own search gave are
  // to go in, when little is left in it, or for a batch of the nodes it
  // consumed; else the workers do, after every read.
  const bool searched = finish_current(s);
  if (searched || s->consumed.size() >= kGrowEvery ||
      s->head.load(std::memory_order_relaxed) + kLookAhead >= s->tail.load(std::memory_order_acquire))
    grow(s, true);
  std::uint64_t head = s->head.load(std::memory_order_relaxed);
  const std::uint64_t tail = s->tail.load(std::memory_order_acquire);
  // Below a directory the scan passed by, it passes everything.
  while (head < tail && s->ring[head % kRing].node->parent && s->ring[head % kRing].node->parent->passed) {
    s->head.store(head + 1, std::memory_order_release);
    pass(s, s->ring[head++ % kRing]);
  }
  std::uint64_t at = head;
  const std::uint64_t end = std::min(tail, head + kLookAhead);
  while (at < end && !same_path(s->ring[at % kRing].node, rel)) ++at;
  if (at == end) {
    if (!drained(s)) ++s->unpredicted;
    else stop_workers(s);
    return nullptr;
  }
  for (; head < at; ++head) {
    s->head.store(head + 1, std::memory_order_release);
    pass(s, s->ring[head % kRing]);
  }
  Slot& slot = s->ring[at % kRing];
  s->head.store(at + 1, std::memory_order_release);
  s->current = slot.node;
  if (s->workers.empty() && at + 1 < tail) start_workers(s);
  int expected = waiting;
  if (!slot.state.compare_exchange_strong(expected, by_scan, std::memory_order_acq_rel) && expected == reading)
    await(s, slot);
  if (slot.state.load(std::memory_order_acquire) != done) {
    slot.node->scans_kids = true;  // by_scan or failed: read here, as always
    return nullptr;
  }
  consumed(s, slot.node);
  Listing* listing = slot.listing;
  slot.listing = nullptr;
  ++s->taken;
  fetch_ahead(s, at + 1, tail);
  return listing;
}

void readahead_release(Listing* listing) { free_listing(g_state, listing); }

bool readahead_reserve(Listing* listing, std::size_t bytes) {
  State* s = g_state;
  if (!reserve(s, listing->for_kids, static_cast<std::ptrdiff_t>(bytes))) return false;
  listing->cost += bytes;
  return true;
}

void readahead_quiesce() {
  State* s = g_state;
  if (s->workers.empty()) return;
  s->paused.store(true, std::memory_order_seq_cst);
  for (int n; (n = s->opening.load(std::memory_order_seq_cst)) != 0;) futex_wait(&s->opening, n);
}

void readahead_resume() {
  State* s = g_state;
  if (s->workers.empty()) return;
  s->paused.store(false, std::memory_order_seq_cst);
  wake(s, kBatch * s->workers.size());
}

void readahead_reset_for_test(int workers, std::size_t budget) {
  State* s = g_state;
  stop_workers(s);
  if (s->ring) {
    // Everything goes: the scan's current node (and the kids its search
    // gave), what the queue holds, what the cursor had not given.
    if (Node* c = s->current) {
      s->current = nullptr;
      if (c->scans_kids) {
        drop_kids(s, c->kids);
        c->kids = nullptr;
        c->kids_state.store(kids_ready);
      }
      retire(s, c);
    }
    const std::uint64_t tail = s->tail.load();
    for (std::uint64_t at = s->head.load(); at < tail; ++at) {
      Slot& slot = s->ring[at % kRing];
      free_listing(s, slot.listing);
      slot.listing = nullptr;
      retire(s, slot.node);
    }
    s->head.store(tail);
    retire(s, nullptr, true);
    clear(s);
  }
  give_back(s);
  auto* fresh = new State;
  fresh->wanted = workers;
  fresh->reader = s->reader;
  if (budget > 0) fresh->budget = static_cast<std::ptrdiff_t>(budget);
  // Listings still taken give their bytes back to the new state.
  fresh->held.store(s->held.load());
  fresh->listings.store(s->listings.load());
  g_state = fresh;
  delete s;
}

ReadAheadFigures readahead_figures_for_test() {
  State* s = g_state;
  give_back(s);
  return {static_cast<std::size_t>(s->held.load()), static_cast<std::size_t>(s->peak.load()), s->taken,
          s->passed, s->unpredicted, static_cast<int>(s->workers.size())};
}

bool readahead_read_for_test(const std::string& rel) {
  State* s = g_state;
  if (!s->ring) return false;
  const std::uint64_t tail = s->tail.load(std::memory_order_acquire);
  for (std::uint64_t at = s->head.load(); at < tail; ++at) {
    Slot& slot = s->ring[at % kRing];
    if (same_path(slot.node, rel)) return slot.state.load(std::memory_order_acquire) == done && slot.listing;
  }
  return false;
}

}  // namespace pc::posix
