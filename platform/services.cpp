// The system services that are the same on every host: Ctrl-Break checking
// and its handler, served at a service call by one protocol; the end of the
// process in its order (the exit-routine table, the console put back, the
// notes, the status); the note slots; storage that is never given back; the
// stop of the run at start. What the host does at each step it gives through
// services_host.h.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/services.h"
#include "platform/services_host.h"

namespace pc {
namespace {

bool g_checking = false;             // setcbrk
int (*g_break_handler)() = nullptr;  // ctrlbrk

// A Ctrl-Break noticed while its handler runs: the handler starts again
// from its beginning, by a new turn of the loop that called it (a handler
// never runs within itself, however many breaks come).
struct Break_Again {};
bool g_in_handler = false;

char* g_notes[3] = {nullptr, nullptr, nullptr};  // by exit_note_slot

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

// Runs the routines lower priority first, each at most once: a routine is
// marked before it runs, so an exit from within one (a break handler's)
// runs only those not yet begun.
void run_exit_routines() {
  for (int i = 0; i < g_routine_count; ++i) {
    Entry& e = g_routines[i];
    if (e.done) continue;
    e.done = true;
    e.routine();
  }
}

// Zeroed storage aligned for a pointer (what the records hold): taken from
// large blocks, a large request in a block of its own so that the current
// block's rest stays. nullptr when there is no more.
void* take_storage(std::size_t bytes) {
  constexpr std::size_t kAlign = alignof(void*);
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  static char* next = nullptr;
  static std::size_t left = 0;
  if (bytes > SIZE_MAX - kAlign) return nullptr;
  std::size_t size = bytes == 0 ? kAlign : (bytes + kAlign - 1) & ~(kAlign - 1);
  if (size > left) {
    if (size > kBlock / 4) return std::calloc(1, size);
    char* block = static_cast<char*>(std::calloc(1, kBlock));
    if (!block) return nullptr;
    next = block;
    left = kBlock;
  }
  void* p = next;
  next += size;
  left -= size;
  return p;
}

}  // namespace

exit_routine::exit_routine(void (*routine)(), int priority) {
  if (!routine || g_routine_count == kMaxRoutines) return;
  // Kept in order of priority, lower first; equal ones in registration order.
  int at = g_routine_count++;
  while (at > 0 && g_routines[at - 1].priority > priority) {
    g_routines[at] = g_routines[at - 1];
    --at;
  }
  g_routines[at] = {routine, priority, false};
}

bool serve_break() {
  if (!g_checking || !host::break_arrived()) return false;
  if (g_in_handler) throw Break_Again{};
  g_in_handler = true;
  for (;;) {
    host::before_break();
    host::clear_break();
    try {
      const bool resume = g_break_handler && g_break_handler() != 0;
      g_in_handler = false;
      if (!resume) {
        host::restore_console();
        host::end_process(0);
      }
      return true;
    } catch (const Break_Again&) {
    }
  }
}

void setcbrk(int on) { g_checking = on != 0; }
bool break_checking() { return g_checking; }

void ctrlbrk(int (*handler)()) {
  g_break_handler = handler;
  host::break_handler_set(handler != nullptr);
}

[[noreturn]] void exit(int status) {
  host::before_exit();
  run_exit_routines();
  std::fflush(nullptr);
  host::restore_console();
  // Output that could not all be written is not a complete run.
  if (status == 0 && host::output_failed()) status = 1;
  for (const char* note : g_notes)
    if (note) host::write_note(note);
  host::end_process(status & 0xff);
}

void exit_note(exit_note_slot slot, const char* text) {
  if (slot != NOTE_STOP && slot != NOTE_SUMMARY && slot != NOTE_KEYS) return;
  std::free(g_notes[slot]);
  g_notes[slot] = nullptr;
  if (text) {
    const std::size_t n = std::strlen(text) + 1;
    g_notes[slot] = static_cast<char*>(std::malloc(n));
    if (g_notes[slot]) std::memcpy(g_notes[slot], text, n);
  }
}

void* allocate(std::size_t bytes) {
  void* storage = take_storage(bytes);
  if (!storage) host::out_of_storage();
  return storage;
}

[[noreturn]] void stop_with(const char* message) {
  cprintf("\r\n%s\r\n", message);
  exit_note(NOTE_STOP, message);
  exit(1);
}

void common_services_reset_for_test() {
  g_in_handler = false;
  setcbrk(0);
  ctrlbrk(nullptr);
  exit_note(NOTE_STOP, nullptr);
  exit_note(NOTE_SUMMARY, nullptr);
  exit_note(NOTE_KEYS, nullptr);
}

}  // namespace pc
