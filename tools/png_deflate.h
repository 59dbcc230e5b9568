// Deflate for PNG image data: one zlib stream (RFC 1950) made by libdeflate from pieces compressed
// apart, possibly at the same time, and joined the way parallel gzip tools join theirs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Bytes that resize leaves uninitialised: compression buffers are sized for the worst case and
// then written, so zero-filling them first would only cost time (and touch pages never used).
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

// One piece of a deflate stream, compressed with no history from the pieces before it.
struct DeflatePiece {
    ByteBuffer bytes; // raw deflate (RFC 1951)
    uint32_t adler = 1; // Adler-32 of the uncompressed bytes
    size_t uncompressedSize = 0;
};

// Compresses size bytes at libdeflate's level (0 to 12). Unless last, the piece then ends on a
// byte boundary with no final block, followed by an empty stored block (what zlib's Z_SYNC_FLUSH
// writes), so that the next piece can follow it in the same stream.
bool compressDeflatePiece(const uint8_t * data, size_t size, int level, bool last, DeflatePiece * piece, std::string * error);

// A zlib stream (RFC 1950) held as its parts, to be written out without joining them in memory:
// the header, each piece's bytes, then the Adler-32 of all the data.
struct ZlibStream {
    std::array<uint8_t, 2> header = {};
    std::vector<DeflatePiece> pieces; // the last one compressed as last
    std::array<uint8_t, 4> trailer = {};

    size_t size() const;
    // Calls write(data, size) for each part in order.
    template <typename Write>
    void forEachPart(Write && write) const
    {
        write(header.data(), header.size());
        for (const DeflatePiece & piece : pieces) {
            write(piece.bytes.data(), piece.bytes.size());
        }
        write(trailer.data(), trailer.size());
    }
};

// Wraps pieces, in order, into a zlib stream; level (libdeflate's) only informs the header.
ZlibStream makeZlibStream(std::vector<DeflatePiece> pieces, int level);
