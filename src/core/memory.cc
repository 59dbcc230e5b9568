#include <cstdlib>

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
