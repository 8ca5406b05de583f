// The drive's services that are the same on every host: the searches in
// progress, each record's place among them, and getcwd's copy of the drive
// path. What the host does at each step it gives through drive_host.h.
#include <cstring>

#include "platform/drive_host.h"
#include "platform/services.h"

namespace pc {
namespace {

search_place* g_searches = nullptr;

bool live(const search_place* place) {
  for (const search_place* s = g_searches; s; s = s->next)
    if (s == place) return true;
  return false;
}

void end_search(ffblk* record) {
  search_place* s = record->ff_place;
  record->ff_place = nullptr;
  if (s->prev) s->prev->next = s->next;
  else g_searches = s->next;
  if (s->next) s->next->prev = s->prev;
  host::end_search(s);
}

int next_entry(ffblk* record) {
  if (host::next_entry(record->ff_place, record) == 0) return 0;
  end_search(record);
  return -1;
}

}  // namespace

int findfirst(const char* pattern, ffblk* record, int mask) {
  host::serve_pending();
  if (live(record->ff_place)) end_search(record);
  record->ff_place = nullptr;
  search_place* s = host::begin_search(pattern, mask);
  if (!s) return -1;
  s->prev = nullptr;
  s->next = g_searches;
  if (g_searches) g_searches->prev = s;
  g_searches = s;
  record->ff_place = s;
  return next_entry(record);
}

int findnext(ffblk* record) {
  host::serve_pending();
  if (!live(record->ff_place)) {
    record->ff_place = nullptr;
    host::no_more_entries();
    return -1;
  }
  return next_entry(record);
}

char* getcwd(char* buffer, int size) {
  host::serve_pending();
  const std::string* text = host::current_drive_path();
  if (!text) return nullptr;
  if (!buffer || size <= 0 || text->size() >= static_cast<std::size_t>(size)) {
    host::buffer_too_small();
    return nullptr;
  }
  std::memcpy(buffer, text->c_str(), text->size() + 1);
  return buffer;
}

void end_searches_for_test() {
  while (g_searches) {
    search_place* s = g_searches;
    g_searches = s->next;
    host::end_search(s);
  }
}

}  // namespace pc
