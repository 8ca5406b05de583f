// The read-ahead: worker threads that read, ahead of a breadth-first scan,
// the directories it will enter next, so that chdir and the search that
// follows take a listing instead of reading the directory.
//
// A scan enters the directories its searches found in the order found, so
// the order is known in advance: the predictions are a queue in that order,
// which the scan consumes from its front. Each prediction is its parent (an
// earlier prediction) and its name. The workers read the predictions nearest
// the front, in batches, with the reader the drive gave at start, and from
// each listing they predict the directories in it that the scan will enter,
// so the predictions run ahead of the scan by themselves. A directory whose
// listing the scan reads itself (not read ahead, or not readable by a worker)
// has its predictions from the scan's own search of it.
//
// Predictions and listings are held within a fixed number of bytes and a
// fixed count; when either is full, predicting pauses where it stands and
// goes on from there once the scan has consumed some, so the queue never has
// a hole. The workers end when the scan has consumed every prediction. Not
// for the program module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pc::posix {

// One directory as it was read: its entries in the host's order, each an
// attribute byte (the FA_* bits the search gives, before any mask), the host
// name and a NUL.
struct Listing {
  std::vector<char> entries;
  std::size_t cost = 0;  // the bytes it holds of the read-ahead's budget
  bool for_kids = false; // read again for the kids alone: may use the whole budget
  // Not read: the reader found that the directory holds no directory (its
  // count of links says so where the file system keeps that count), so it
  // gives the scan's search "." and ".." alone; any other search reads it.
  bool leaf = false;
};

// Reads directory rel (host names from the root, "/" between) as chdir and a
// search would, into *into, with buffer for the host's reads. False when the
// scan must read it itself: it cannot be opened for reading or entered, a
// read fails, or it does not fit in the budget (readahead_reserve said no).
// Runs on a worker, beside the scan.
using Reader = bool (*)(const std::string& rel, Listing* into, char* buffer, std::size_t size);

// The search mask of the program's breadth-first scan, and the entries of
// such a search that the scan enters: directories (an entry the mask lets
// through, so neither a mount point nor a label) whose name does not begin
// with ".". attrib is the entry's FA_* bits before any mask. The program's
// scan keeps exactly these; a test holds the two together.
extern const int kScanMask;
bool scan_enters(unsigned char attrib, const char* name);

// Whether the read-ahead works in this process: off with KORVEX_READAHEAD=0
// (for tests and benchmarks), with one CPU, and in a forked child.
bool readahead_on();

// What a reader keeps for this thread (descriptors to close together),
// let go of: a worker calls it before it waits for work and before it ends.
using Flush = void (*)();

// The drive is set up: reader is how the workers read a directory.
void readahead_start(Reader reader, Flush flush = nullptr);

// Whether this thread's table of descriptors is its own (a worker's, where
// the host gave it one): a reader may keep descriptors there a while, which
// the scan's limit on descriptors never sees.
bool readahead_own_table();

// The scan searches directory rel (which chdir entered last) with the scan's
// mask and every name. True when the directories it finds are to be given
// with readahead_expect: rel's listing was not read ahead, so its
// predictions come from this search. A search while nothing is predicted
// starts the predictions afresh from rel.
bool readahead_searching(const std::string& rel);

// That search found a directory the scan will enter (scan_enters said so).
void readahead_expect(const char* name);

// chdir is about to enter rel: its listing, when a worker has read it (after
// waiting for the worker that is reading it), else nullptr (read it as
// always). Predictions before rel are given up: the scan passed them by.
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

// For tests. Stops the workers and forgets everything. workers < 0: as many
// as the CPUs say; 0: off. budget: the bytes it may hold (0: the usual).
void readahead_reset_for_test(int workers = -1, std::size_t budget = 0);
// What the read-ahead has seen since the reset.
struct ReadAheadFigures {
  std::size_t held;         // bytes held now
  std::size_t peak;         // the most bytes held at any time
  std::size_t taken;        // listings chdir took
  std::size_t passed;       // predictions the scan passed by
  std::size_t unpredicted;  // directories chdir entered that were not predicted
  int workers;              // workers running now
};
ReadAheadFigures readahead_figures_for_test();
// Whether a worker has read the prediction rel, not yet taken.
bool readahead_read_for_test(const std::string& rel);

}  // namespace pc::posix
