// How the drive's services that are the same on every host (drive.cpp) and
// the host's drive meet: the common part keeps the searches in progress and
// getcwd's copy; the host gives the hooks in pc::host. Not for the program
// module.
#pragma once

#include <string>

#include "platform/services.h"

namespace pc {

// Where one search stands: the host's search state derives from it. Every
// live one is on a list, so that a record whose search was abandoned can be
// told from one that was never used.
struct search_place {
  search_place* prev = nullptr;
  search_place* next = nullptr;

 protected:
  ~search_place() = default;
};

// For tests only: every search in progress ends.
void end_searches_for_test();

namespace host {

// What every service call does first.
void serve_pending();

// A search of the current directory for the pattern ("*.*" or nullptr:
// every name) and mask, as findfirst describes; nullptr with the error
// recorded when it cannot begin.
search_place* begin_search(const char* pattern, int mask);
// Fills the record with the search's next entry: 0, or -1 with the error
// recorded (ENMFILE at the end) when there is none; the search is then ended.
int next_entry(search_place* place, ffblk* record);
// Gives back what the search holds; the place is no longer used.
void end_search(search_place* place);

// The current directory's drive path, as getcwd gives it; nullptr with the
// error recorded when there is no drive.
const std::string* current_drive_path();

// Records the error of a search that has no (more) entries (ENMFILE), and of
// a buffer too small for the drive path.
void no_more_entries();
void buffer_too_small();

}  // namespace host
}  // namespace pc
