// Heap accounting for the benchmark programs: malloc and friends are wrapped so that a program
// can report the peak heap of one operation. Include from exactly one file of a program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" {
void * __libc_malloc(size_t);
void * __libc_calloc(size_t, size_t);
void * __libc_realloc(void *, size_t);
void * __libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

std::atomic<int64_t> liveBytes{ 0 };
std::atomic<int64_t> peakBytes{ 0 };

void * counted(void * p)
{
    if (p) {
        const int64_t now = liveBytes += static_cast<int64_t>(malloc_usable_size(p));
        int64_t peak = peakBytes.load();
        while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
        }
    }
    return p;
}

void uncount(void * p)
{
    if (p) {
        liveBytes -= static_cast<int64_t>(malloc_usable_size(p));
    }
}

// Peak heap growth over a baseline, in MiB, of what fn allocates.
template <typename F>
double peakHeapMiB(F && fn)
{
    const int64_t base = liveBytes.load();
    peakBytes = base;
    fn();
    return static_cast<double>(peakBytes.load() - base) / (1024.0 * 1024.0);
}

} // namespace

extern "C" {
void * malloc(size_t size)
{
    return counted(__libc_malloc(size));
}
void * calloc(size_t count, size_t size)
{
    return counted(__libc_calloc(count, size));
}
void * realloc(void * p, size_t size)
{
    uncount(p);
    return counted(__libc_realloc(p, size));
}
void free(void * p)
{
    uncount(p);
    __libc_free(p);
}
void * memalign(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size));
}
void * aligned_alloc(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size));
}
int posix_memalign(void ** out, size_t alignment, size_t size)
{
    void * p = counted(__libc_memalign(alignment, size));
    if (!p) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}
}

