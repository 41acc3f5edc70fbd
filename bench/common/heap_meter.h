// Counts the heap bytes a benchmark holds, including the allocator's per-block overhead, by
// replacing the global operator new and delete of the benchmark program.
#pragma once

#include <cstddef>

namespace bench {

// Bytes held now, and the most held since the last reset_peak().
std::size_t heap_in_use();
std::size_t heap_peak();
void reset_peak();

}  // namespace bench
