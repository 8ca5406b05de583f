// The system services that are the same on every host: Ctrl-Break checking
// and its handler, served at a service call by one protocol; the end of the
// process in its order (exit routines, the console put back, the notes, the
// status); the note slots; storage; the stop of the run at start. What the
// host does at each step it gives through services_host.h.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/library.h"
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

}  // namespace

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
