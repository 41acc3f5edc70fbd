/*
 * Keeps two atomic counters, bytes held and their peak, fed by the replaced global operators.
 * Plain, array and sized forms all go through counted_alloc and counted_free, which measure a
 * block the same way, so a free subtracts what its allocation added.
 */
#include "common/heap_meter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace bench {

namespace {
std::atomic<std::size_t> in_use{0};
std::atomic<std::size_t> peak{0};

// What one block really costs: its usable size plus the allocator's header.
std::size_t cost(void* p) {
    return malloc_usable_size(p) + sizeof(std::size_t);
}

void* counted_alloc(std::size_t n) {
    // malloc(0) may return null, which would look like exhaustion here.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p) {
        throw std::bad_alloc();
    }
    std::size_t now = in_use.fetch_add(cost(p)) + cost(p);
    std::size_t seen = peak.load();
    // A failed exchange reloads seen, so the loop ends once another thread has stored a higher
    // peak.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return p;
}

void counted_free(void* p) {
    if (p) {
        in_use.fetch_sub(cost(p));
        std::free(p);
    }
}
}  // namespace

std::size_t heap_in_use() {
    return in_use.load();
}
std::size_t heap_peak() {
    return peak.load();
}
void reset_peak() {
    peak.store(in_use.load());
}

}  // namespace bench

void* operator new(std::size_t n) {
    return bench::counted_alloc(n);
}
void* operator new[](std::size_t n) {
    return bench::counted_alloc(n);
}
void operator delete(void* p) noexcept {
    bench::counted_free(p);
}
void operator delete[](void* p) noexcept {
    bench::counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    bench::counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    bench::counted_free(p);
}
