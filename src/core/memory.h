// Internal memory helpers: every allocation of the library goes through kestAlloc so that
// exhaustion is a result code, never an abort. Owned<> releases a create/destroy pair on every
// early return.
#pragma once

#include <cstdint>
#include <cstring>

#include "kest/kest.h"

// Allocates size bytes starting at a multiple of alignment (a power of two, at least the size of a
// pointer), released with kestFree like every other allocation; null on failure.
void * kestAllocAligned(size_t size, size_t alignment);

// Allocates a 64-bit byte count; null when it does not fit in size_t or the allocator fails.
inline void * kestAllocU64(uint64_t size)
{
    if (size > SIZE_MAX) {
        return nullptr;
    }
    return kestAlloc(static_cast<size_t>(size));
}

// Allocates zero-filled storage for one T (a plain C record).
template <typename T>
T * kestAllocZeroed()
{
    T * p = static_cast<T *>(kestAlloc(sizeof(T)));
    if (p) {
        memset(p, 0, sizeof(T));
    }
    return p;
}

// Owns a pointer and releases it with Destroy unless release() hands it on.
template <typename T, void (*Destroy)(T *)>
class Owned
{
public:
    Owned() = default;
    explicit Owned(T * p) : p_(p) {}
    ~Owned() { reset(); }
    Owned(const Owned &) = delete;
    Owned & operator=(const Owned &) = delete;
    Owned(Owned && other) noexcept : p_(other.release()) {}
    Owned & operator=(Owned && other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }

    T * get() const { return p_; }
    T * operator->() const { return p_; }
    T & operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

    T * release()
    {
        T * p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(T * p = nullptr)
    {
        if (p_) {
            Destroy(p_);
        }
        p_ = p;
    }

private:
    T * p_ = nullptr;
};

inline void kestFreeBytes(uint8_t * p)
{
    kestFree(p);
}
using OwnedBytes = Owned<uint8_t, kestFreeBytes>;
