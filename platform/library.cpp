// The PC C library's string helpers that the program module calls: the
// same on every host.
#include <cstring>

#include "platform/services.h"

namespace pc {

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
