// Allocation failure injection for tests. Only the testing build of the library carries it;
// the shipped library calls the system allocator directly and keeps no state.
#pragma once

#include <cstdint>

// Makes the nth kestAlloc call from now (1-based) on this thread return null, and every later
// call succeed again. 0 turns injection off.
void kestTestFailNthAllocation(uint64_t n);

// Number of non-zero kestAlloc calls made on this thread since the last reset, and the largest
// size any of them asked for (whether or not it was granted); the reset clears both.
uint64_t kestTestAllocationCount();
uint64_t kestTestLargestAllocation();
void kestTestResetAllocationCount();
