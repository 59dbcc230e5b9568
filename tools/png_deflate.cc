#include "png_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

struct InflateStream {
    z_stream stream;
    bool ready;
    InflateStream()
    {
        memset(&stream, 0, sizeof(stream));
        ready = inflateInit2(&stream, -MAX_WBITS) == Z_OK; // raw deflate, no zlib wrapper
    }
    ~InflateStream()
    {
        if (ready) {
            inflateEnd(&stream);
        }
    }
};

struct BlockLayout {
    uint64_t lastBlockBit = 0; // where the header of the final block begins
    uint64_t endBit = 0; // just past the final block's end-of-block code
};

// Finds the final block of a raw deflate stream by inflating it. With Z_BLOCK, zlib's inflate
// stops before every block header and reports how many bits of the last byte it took are still
// unread (zlib's examples/gzjoin.c relies on the same). Bit n of a deflate stream is bit n % 8
// (least significant first) of byte n / 8.
bool locateFinalBlock(const ByteBuffer & bytes, BlockLayout * layout)
{
    InflateStream inflater;
    if (!inflater.ready) {
        return false;
    }
    z_stream & stream = inflater.stream;
    ByteBuffer scratch(size_t(1) << 16); // the output is not needed, only the walk
    size_t offset = 0;
    for (;;) {
        if (stream.avail_in == 0) {
            if (offset == bytes.size()) {
                return false; // cut short
            }
            const size_t chunk = std::min(bytes.size() - offset, size_t(1) << 30);
            stream.next_in = const_cast<Bytef *>(bytes.data() + offset);
            stream.avail_in = static_cast<uInt>(chunk);
            offset += chunk;
        }
        stream.next_out = scratch.data();
        stream.avail_out = static_cast<uInt>(scratch.size());
        const int status = inflate(&stream, Z_BLOCK);
        if (status != Z_OK) {
            return false; // the end is seen at a block boundary below, before Z_STREAM_END
        }
        const bool atBlockBoundary = (stream.data_type & 128) != 0;
        if (!atBlockBoundary) {
            continue;
        }
        const uint64_t bit = uint64_t(stream.total_in) * 8 - (stream.data_type & 7);
        const bool afterFinalBlock = (stream.data_type & 64) != 0;
        if (afterFinalBlock) {
            layout->endBit = bit;
            return true;
        }
        layout->lastBlockBit = bit;
    }
}

// Makes a complete raw deflate stream continuable: its final block loses the final flag, and an
// empty stored block (three zero header bits, zero padding to the byte boundary, then LEN 0 and
// NLEN 0xffff) brings the end onto a byte boundary.
bool endWithEmptyStoredBlock(ByteBuffer * bytes)
{
    BlockLayout layout;
    if (!locateFinalBlock(*bytes, &layout)) {
        return false;
    }
    (*bytes)[layout.lastBlockBit / 8] &= static_cast<uint8_t>(~(1u << (layout.lastBlockBit % 8)));
    const unsigned usedBits = layout.endBit % 8;
    bytes->resize((layout.endBit + 7) / 8);
    if (usedBits != 0) {
        bytes->back() &= static_cast<uint8_t>((1u << usedBits) - 1);
    }
    const unsigned freeBits = usedBits == 0 ? 0 : 8 - usedBits;
    if (freeBits < 3) {
        bytes->push_back(0); // the header does not fit in the last byte's padding
    }
    const uint8_t emptyStored[] = { 0x00, 0x00, 0xff, 0xff };
    bytes->insert(bytes->end(), emptyStored, emptyStored + sizeof(emptyStored));
    return true;
}

} // namespace

PieceCompressor::PieceCompressor(int level) : level_(level)
{
}

PieceCompressor::~PieceCompressor()
{
    libdeflate_free_compressor(compressor_);
}

bool PieceCompressor::compress(const uint8_t * data, size_t size, bool last, DeflatePiece * piece, std::string * error)
{
    if (!compressor_) {
        compressor_ = libdeflate_alloc_compressor(level_);
        if (!compressor_) {
            *error = "out of memory";
            return false;
        }
    }
    piece->bytes.resize(libdeflate_deflate_compress_bound(compressor_, size));
    const size_t compressed = libdeflate_deflate_compress(compressor_, data, size, piece->bytes.data(), piece->bytes.size());
    if (compressed == 0) {
        *error = "deflate failed";
        return false;
    }
    piece->bytes.resize(compressed);
    piece->adler = libdeflate_adler32(1, data, size);
    piece->uncompressedSize = size;
    if (!last && !endWithEmptyStoredBlock(&piece->bytes)) {
        *error = "cannot join compressed pieces";
        return false;
    }
    return true;
}

size_t ZlibStream::size() const
{
    size_t total = header.size() + trailer.size();
    for (const DeflatePiece & piece : pieces) {
        total += piece.bytes.size();
    }
    return total;
}

ZlibStream makeZlibStream(std::vector<DeflatePiece> pieces, int level)
{
    ZlibStream stream;
    // CMF: deflate with a 32 KiB window. FLG: the level class, then check bits that make the two
    // bytes a multiple of 31.
    const unsigned cmf = 0x78;
    const unsigned levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned flg = levelClass << 6;
    flg += (31 - (cmf * 256 + flg) % 31) % 31;
    stream.header = { static_cast<uint8_t>(cmf), static_cast<uint8_t>(flg) };

    uint32_t adler = 1;
    for (const DeflatePiece & piece : pieces) {
        adler = static_cast<uint32_t>(adler32_combine64(adler, piece.adler, static_cast<z_off64_t>(piece.uncompressedSize)));
    }
    stream.trailer = { static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16), static_cast<uint8_t>(adler >> 8),
                       static_cast<uint8_t>(adler) };
    stream.pieces = std::move(pieces);
    return stream;
}
