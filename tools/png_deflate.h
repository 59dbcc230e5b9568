// Deflate for PNG image data: one zlib stream (RFC 1950) made by libdeflate from pieces compressed
// apart, possibly at the same time, and joined the way parallel gzip tools join theirs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "byte_buffer.h"

struct libdeflate_compressor;

// One piece of a deflate stream, compressed with no history from the pieces before it.
struct DeflatePiece {
    ByteBuffer bytes; // raw deflate (RFC 1951)
    uint32_t adler = 1; // Adler-32 of the uncompressed bytes
    size_t uncompressedSize = 0;
};

// Compresses pieces at one of libdeflate's levels (0 to 12), keeping libdeflate's state (a few
// megabytes of match-finder tables at the higher levels) from one piece to the next.
class PieceCompressor {
public:
    explicit PieceCompressor(int level);
    ~PieceCompressor();
    PieceCompressor(const PieceCompressor &) = delete;
    PieceCompressor & operator=(const PieceCompressor &) = delete;

    // Compresses size bytes. Unless last, the piece then ends on a byte boundary with no final
    // block, followed by an empty stored block (what zlib's Z_SYNC_FLUSH writes), so that the next
    // piece can follow it in the same stream.
    bool compress(const uint8_t * data, size_t size, bool last, DeflatePiece * piece, std::string * error);

private:
    int level_;
    libdeflate_compressor * compressor_ = nullptr; // made at the first piece
};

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
