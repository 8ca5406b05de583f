// The read-ahead: worker threads that read, ahead of the scan, the
// directories it will enter next. A scan enters the directories its searches
// found in the order they were found (breadth first), so each directory that
// findnext gives is remembered here as a prediction, and the workers read the
// oldest predictions (a bounded number ahead) with the drive's own reader.
// When chdir reaches a predicted directory, its listing is taken from here and
// the search that follows gives the entries from it, as read.
//
// Everything here is held within a fixed number of bytes (predictions and
// listings together); what does not fit is not predicted or not read ahead,
// and the scan reads it itself as it always did. Not for the program module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pc::posix {

// One directory as a worker read it: its entries in the host's order, each
// an attribute byte (the FA_* bits the search gives, before any mask), the
// host name and a NUL.
struct Listing {
  std::vector<char> entries;
  std::size_t cost = 0;  // the bytes it holds of the read-ahead's budget
};

// Implemented by the drive: reads directory rel (host names from the root,
// "/" between) as chdir and a search would, into *into, with buffer for the
// host's reads. False when the scan must read it itself: it cannot be opened
// for reading or entered, a read fails, or it does not fit in the budget
// (readahead_reserve said no). Runs on a worker: touches nothing of the
// drive but what stays the same while a scan runs.
bool read_directory_ahead(const std::string& rel, Listing* into, char* buffer, std::size_t size);

// Whether the read-ahead works in this process: off with KORVEX_READAHEAD=0
// (for tests and benchmarks), with one CPU, and in a forked child.
bool readahead_on();

// findnext gave the directory name in the searched directory parent_rel.
// Kept with the scan until its next chdir, which hands it to the workers.
void readahead_expect(const std::string& parent_rel, std::string_view name);

// chdir is about to enter rel: its listing, when a worker has read it (after
// waiting for the worker that is reading it), else nullptr (read it as
// always). Predictions older than rel are given up: the scan passed them.
Listing* readahead_take(const std::string& rel);

// A listing taken is done with.
void readahead_release(Listing* listing);

// For a listing's reader: bytes about to be held; false when they would
// pass the budget.
bool readahead_reserve(Listing* listing, std::size_t bytes);

// The scan has run out of descriptors: until readahead_resume, no worker
// opens a directory, and this returns once none holds one.
void readahead_quiesce();
void readahead_resume();

// For tests. Stops the workers and forgets everything; the next prediction
// starts them again. workers < 0: as many as the CPUs say; 0: off. budget:
// the bytes it may hold (0: the usual 8 MiB).
void readahead_reset_for_test(int workers = -1, std::size_t budget = 0);
// The bytes held now; the most held at any time since the reset; how many
// listings chdir has taken; whether a worker has read the prediction rel.
std::size_t readahead_held_for_test();
std::size_t readahead_peak_for_test();
std::size_t readahead_taken_for_test();
bool readahead_read_for_test(const std::string& rel);

}  // namespace pc::posix
