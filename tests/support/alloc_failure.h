// Test helpers around the allocation failure hook of the testing library.
#pragma once

#include <cstdint>

#include "core/alloc_failure.h"

// Makes the nth allocation from now fail; turns injection off again when it goes out of scope.
class ScopedAllocationFailure
{
public:
    explicit ScopedAllocationFailure(uint64_t n) { kestTestFailNthAllocation(n); }
    ~ScopedAllocationFailure() { kestTestFailNthAllocation(0); }
    ScopedAllocationFailure(const ScopedAllocationFailure &) = delete;
    ScopedAllocationFailure & operator=(const ScopedAllocationFailure &) = delete;
};

// Counts the allocations an operation makes, so that a test can fail each of them in turn.
template <typename Operation>
uint64_t countAllocations(Operation && operation)
{
    kestTestResetAllocationCount();
    operation();
    return kestTestAllocationCount();
}
