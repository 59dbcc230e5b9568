#include "core/huge_pages.h"

#include "core/memory.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

constexpr uint64_t kHugePage = 2u << 20;
constexpr uint64_t kMinimum = 8u << 20;
// glibc serves a block below 32 MiB from its heap once it has freed one that large, and such
// blocks come back already touched; aligning them there made glibc trim and regrow its heap,
// with more page faults than before. Larger blocks are always mapped afresh, where alignment
// lets every page of the block be a huge page.
constexpr uint64_t kAlwaysMapped = 32u << 20;

} // namespace

void * kestAllocLarge(uint64_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (size >= kAlwaysMapped && size <= SIZE_MAX - kHugePage) {
        const uint64_t reserved = (size + kHugePage - 1) & ~(kHugePage - 1);
        void * p = kestAllocAligned(static_cast<size_t>(reserved), static_cast<size_t>(kHugePage));
        kestAdviseHugePages(p, reserved);
        return p;
    }
#endif
    void * p = kestAllocU64(size);
    kestAdviseHugePages(p, size);
    return p;
}

void kestAdviseHugePages(void * p, uint64_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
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
