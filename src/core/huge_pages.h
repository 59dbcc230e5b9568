// Image-sized buffers backed by huge pages where the system offers them on request (Linux
// transparent huge pages in "madvise" mode). Such buffers are written once from end to end right
// after allocation; with 4 KiB pages each first touch is a page fault, which on virtual machines
// can cost more than the pixel work itself.
#pragma once

#include <cstdint>

// Allocates a buffer of size bytes, released with kestFree, advised as kestAdviseHugePages does.
// One of at least 32 MiB also starts on a 2 MiB boundary and is reserved up to the next one, so
// that every page of it can be a huge page (the part of a 2 MiB page outside an allocation never
// is): at most 2 MiB, a sixteenth of such a buffer, is reserved beyond what was asked for. Null
// on failure.
void * kestAllocLarge(uint64_t size);

// Advises the 2 MiB-aligned part of [p, p + size) for buffers of at least 8 MiB; does nothing
// elsewhere or where the hint is unknown. Never fails: the hint only changes speed.
void kestAdviseHugePages(void * p, uint64_t size);
