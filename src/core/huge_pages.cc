#include "core/huge_pages.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

void kestAdviseHugePages(void * p, uint64_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uint64_t kHugePage = 2u << 20;
    constexpr uint64_t kMinimum = 8u << 20;
    if (!p || size < kMinimum) {
        return;
    }
    const uint64_t start = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    const uint64_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(kHugePage - 1);
    if (end > start) {
        // The result is ignored on purpose: without huge pages the buffer works the same.
        (void)madvise(reinterpret_cast<void *>(static_cast<uintptr_t>(start)), static_cast<size_t>(end - start), MADV_HUGEPAGE);
    }
#else
    (void)p;
    (void)size;
#endif
}
