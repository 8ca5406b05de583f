// The PC C library's helpers that the program module calls, and the storage
// behind allocate: the same on every host.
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

char* strupr(char* s) {
  for (char* p = s; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return s;
}

}  // namespace pc
