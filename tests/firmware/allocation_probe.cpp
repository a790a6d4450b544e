/*
 * Replaces the global operator new and delete so that, while an AllocationProbe exists, the size
 * of the largest single request is kept in a shared atomic. The constructor resets that maximum to
 * zero before turning probing on. Memory itself comes from malloc and goes back through free.
 */
#include "allocation_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> probing{false};
std::atomic<std::size_t> largestRequest{0};
} // namespace

AllocationProbe::AllocationProbe() {
    largestRequest = 0;
    probing = true;
}

AllocationProbe::~AllocationProbe() { probing = false; }

std::size_t AllocationProbe::largest() const { return largestRequest; }

void* operator new(std::size_t size) {
    if (probing) {
        std::size_t seen = largestRequest;
        // On failure compare_exchange_weak reloads seen, so the loop only ever raises the maximum
        // and stops once another thread has stored something at least as large.
        while (size > seen && !largestRequest.compare_exchange_weak(seen, size)) {
        }
    }
    // A zero-byte request asks malloc for one byte, so new(0) still gets a distinct non-null
    // pointer.
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
