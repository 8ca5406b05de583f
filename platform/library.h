// What every host's services build on alike: storage that is never given
// back, and the exit-routine table. Not for the program module, which calls pc::allocate.
#pragma once

#include <cstddef>

namespace pc {

// Zeroed storage aligned for a pointer (what the records hold), never given
// back: taken from large blocks, a large request in a block of its own so
// that the current block's rest stays. nullptr when there is no more (the
// host records why).
void* take_storage(std::size_t bytes);

// Runs the routines of the exit-routine table, lower priority first, each at
// most once: a routine is marked before it runs, so an exit from within one
// (a break handler's) runs only those not yet begun.
void run_exit_routines();

}  // namespace pc
