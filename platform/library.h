// What every host's services build on alike: storage that is never given
// back. Not for the program module, which calls pc::allocate.
#pragma once

#include <cstddef>

namespace pc {

// Zeroed storage aligned for a pointer (what the records hold), never given
// back: taken from large blocks, a large request in a block of its own so
// that the current block's rest stays. nullptr when there is no more (the
// host records why).
void* take_storage(std::size_t bytes);

}  // namespace pc
