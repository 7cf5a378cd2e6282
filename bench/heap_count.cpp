/*
 * Replaces the global operator new and delete with malloc and free, keeping atomic totals of live
 * bytes, their peak and blocks taken.
 */
#include "heap_count.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};
std::atomic<std::size_t> blocksTaken{0};

}  // namespace

std::size_t startHeapPeak() {
    peakBytes = liveBytes.load();
    return peakBytes;
}

std::size_t heapPeak() { return peakBytes; }

std::size_t heapBlocks() { return blocksTaken; }

void* operator new(std::size_t size) {
    // malloc(0) may return null, which would be taken for exhaustion.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block) throw std::bad_alloc();
    ++blocksTaken;
    // Adds the usable size, which delete can ask for again and subtract.
    const std::size_t now = liveBytes += ::malloc_usable_size(block);
    std::size_t peak = peakBytes.load();
    // A failed exchange reloads peak, so a higher one from another thread ends the loop.
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return block;
}

void operator delete(void* pointer) noexcept {
    if (!pointer) return;
    // Measured before free, while the block is still valid.
    liveBytes -= ::malloc_usable_size(pointer);
    std::free(pointer);
}

void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }
