// A hint that a large, not yet touched buffer be backed by huge pages where the system offers
// them on request (Linux transparent huge pages in "madvise" mode). Image-sized buffers are
// written once from end to end right after allocation; with 4 KiB pages each first touch is a
// page fault, which on virtual machines can cost more than the pixel work itself.
#pragma once

#include <cstdint>

// Advises the 2 MiB-aligned part of [p, p + size) for buffers of at least 8 MiB; does nothing
// elsewhere or where the hint is unknown. Never fails: the hint only changes speed.
void kestAdviseHugePages(void * p, uint64_t size);
