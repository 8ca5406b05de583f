// The PC C library's helpers that the program module calls, the storage
// behind allocate and the exit-routine table: the same on every host.
#include "platform/library.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/services.h"

namespace pc {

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

namespace {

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

void run_exit_routines() {
  for (int i = 0; i < g_routine_count; ++i) {
    Entry& e = g_routines[i];
    if (e.done) continue;
    e.done = true;
    e.routine();
  }
}

std::size_t strlen(const char* s) { return std::strlen(s); }
char* strcpy(char* to, const char* from) { return std::strcpy(to, from); }
char* strcat(char* to, const char* from) { return std::strcat(to, from); }
int strcmp(const char* a, const char* b) { return std::strcmp(a, b); }

char* strrev(char* s) {
  std::size_t n = std::strlen(s);
  for (std::size_t i = 0; i < n / 2; ++i) {
    char t = s[i];
    s[i] = s[n - 1 - i];
    s[n - 1 - i] = t;
  }
  return s;
}

}  // namespace pc
