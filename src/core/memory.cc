/*
 * Routes allocation through one failure check and then to the C library. With
 * KEST_ALLOC_FAILURE_INJECTION defined, that check counts requests and can make a chosen one
 * return null; otherwise it is constantly false. Plain and aligned blocks both end up in kestFree,
 * and zero-size requests return null without being counted.
 */
#include <cstdlib>

#include "core/memory.h"
#include "kest/kest.h"

#if defined(KEST_ALLOC_FAILURE_INJECTION)
#include "core/alloc_failure.h"

// Per-thread so that tests running conversions on worker threads stay deterministic.
namespace {
thread_local uint64_t allocationsUntilFailure = 0;
thread_local uint64_t allocationCount = 0;
thread_local uint64_t largestAllocation = 0;
} // namespace

void kestTestFailNthAllocation(uint64_t n)
{
    allocationsUntilFailure = n;
}

uint64_t kestTestAllocationCount()
{
    return allocationCount;
}

uint64_t kestTestLargestAllocation()
{
    return largestAllocation;
}

void kestTestResetAllocationCount()
{
    allocationCount = 0;
    largestAllocation = 0;
}

// The countdown disarms itself: after kestTestFailNthAllocation(3) two requests succeed, the third
// fails and later ones succeed again. Resetting the statistics leaves it armed.
static bool kestShouldFailAllocation(size_t size)
{
    ++allocationCount;
    if (size > largestAllocation) {
        largestAllocation = size;
    }
    if (allocationsUntilFailure == 0) {
        return false;
    }
    return --allocationsUntilFailure == 0;
}
#else
static inline bool kestShouldFailAllocation(size_t)
{
    return false;
}
#endif

extern "C" {

void * kestAlloc(size_t size)
{
    if (size == 0) {
        return nullptr;
    }
    if (kestShouldFailAllocation(size)) {
        return nullptr;
    }
    return malloc(size);
}

void kestFree(void * p)
{
    free(p);
}

} // extern "C"

void * kestAllocAligned(size_t size, size_t alignment)
{
#if defined(_WIN32)
    // Windows has no aligned allocation that free() releases; the alignment is only a speed hint.
    (void)alignment;
    return kestAlloc(size);
#else
    if (size == 0 || kestShouldFailAllocation(size)) {
        return nullptr;
    }
    void * p = nullptr;
    return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
#endif
}
