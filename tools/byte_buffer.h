// A byte vector whose resize leaves new bytes uninitialised.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

// Pictures and compression buffers are sized first and then written in full (or sized for the
// worst case and written in part), so zero-filling them would only cost time and touch pages
// on one thread that the threads writing them would otherwise touch first.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U> &) noexcept
    {
    }
    template <typename U>
    void construct(U * pointer) noexcept
    {
        ::new (static_cast<void *>(pointer)) U;
    }
    template <typename U, typename... Arguments>
    void construct(U * pointer, Arguments &&... arguments)
    {
        ::new (static_cast<void *>(pointer)) U(std::forward<Arguments>(arguments)...);
    }
};
using ByteBuffer = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

// Resizes a buffer whose size comes from an input (a picture's header, a plane) without letting an
// allocation failure escape as an exception: false, with the buffer as it was, when the memory is
// not there.
template <typename Buffer>
bool tryResize(Buffer * buffer, size_t size)
{
    try {
        buffer->resize(size);
    } catch (const std::bad_alloc &) {
        return false;
    } catch (const std::length_error &) {
        return false;
    }
    return true;
}
