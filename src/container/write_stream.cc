// The write stream: a growable big-endian writer with box size back-patching.
#include "container/write_stream.h"

#include <algorithm>
#include <cstring>

#include "container/stream.h"
#include "core/result.h"

namespace {

// Appends bytes, integers, bit fields and box headers to a borrowed buffer that grows on demand.
// Integers and box fields pass through kestRWStreamWriteBytes, which reserves room and then copies
// at offset. Growing can move the buffer, so positions are kept as offsets, not pointers, and a
// box marker stays valid while content is added. Closing a box overwrites its size field in place,
// and truncation comes last.
constexpr size_t kGrowthStep = 1024 * 1024;
constexpr size_t kBoxHeaderSize = 8;
constexpr size_t kFullBoxHeaderSize = 12;
constexpr uint32_t kMaxFullBoxFlags = 0xFFFFFF;

// Copies size bytes at offset, after the caller reserved room, and advances.
void kestRWStreamStore(kestRWStream * stream, const void * data, size_t size)
{
    memcpy(stream->output->data + stream->offset, data, size);
    stream->offset += size;
}

template <typename T>
kestResult kestRWStreamWriteBigEndian(kestRWStream * stream, T v)
{
    // Shifting gives the same bytes on any host: 0x1234 is stored as 0x12 (shift 8), then 0x34
    // (shift 0).
    uint8_t bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
    }
    return kestRWStreamWriteBytes(stream, bytes, sizeof(T));
}

} // namespace

void kestRWStreamInit(kestRWStream * stream, kestRWData * output)
{
    stream->output = output;
    stream->offset = 0;
    stream->usedBitsInLastByte = 0;
}

size_t kestRWStreamGetOffset(const kestRWStream * stream)
{
    return stream->offset;
}

void kestRWStreamSetOffset(kestRWStream * stream, size_t offset)
{
    // usedBitsInLastByte is not touched, so move only when byte-aligned; otherwise the next bit
    // write would fill the byte before the new offset.
    stream->offset = static_cast<size_t>(std::min<uint64_t>(offset, stream->output->size));
}

// Everything past offset is cut, so after going back to overwrite a field, return to the end
// before calling this.
void kestRWStreamTruncate(kestRWStream * stream)
{
    if (stream->offset == stream->output->size) {
        return;
    }
    if (stream->offset == 0) {
        kestRWDataFree(stream->output);
        return;
    }
    // The allocation keeps its capacity; only the reported size shrinks.
    stream->output->size = stream->offset;
}

kestResult kestRWStreamReserve(kestRWStream * stream, size_t byteCount)
{
    // Tested by subtraction because offset + byteCount could wrap and seem to fit.
    if (byteCount > SIZE_MAX - stream->offset) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    const size_t needed = stream->offset + byteCount;
    if (needed <= stream->output->size) {
        return KEST_RESULT_OK;
    }
    // At offset 1048570 with 12 more bytes, needed is 1048582 and remainder 6, so padding is
    // 1048570 and capacity 2097152. An exact multiple gets no padding.
    const size_t remainder = needed % kGrowthStep;
    size_t capacity = needed;
    if (remainder != 0) {
        const size_t padding = kGrowthStep - remainder;
        if (padding > SIZE_MAX - needed) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        capacity = needed + padding;
    }
    return kestRWDataRealloc(stream->output, capacity);
}

kestResult kestRWStreamWriteBytes(kestRWStream * stream, const void * data, size_t size)
{
    if (size == 0) {
        return KEST_RESULT_OK;
    }
    KEST_CHECK_RESULT(kestRWStreamReserve(stream, size));
    kestRWStreamStore(stream, data, size);
    return KEST_RESULT_OK;
}

kestResult kestRWStreamWriteChars(kestRWStream * stream, const char * chars, size_t size)
{
    return kestRWStreamWriteBytes(stream, chars, size);
}

kestResult kestRWStreamWriteU8(kestRWStream * stream, uint8_t v)
{
    return kestRWStreamWriteBytes(stream, &v, 1);
}

kestResult kestRWStreamWriteU16(kestRWStream * stream, uint16_t v)
{
    return kestRWStreamWriteBigEndian(stream, v);
}

kestResult kestRWStreamWriteU32(kestRWStream * stream, uint32_t v)
{
    return kestRWStreamWriteBigEndian(stream, v);
}

kestResult kestRWStreamWriteU64(kestRWStream * stream, uint64_t v)
{
    return kestRWStreamWriteBigEndian(stream, v);
}

kestResult kestRWStreamWriteZeros(kestRWStream * stream, size_t byteCount)
{
    if (byteCount == 0) {
        return KEST_RESULT_OK;
    }
    KEST_CHECK_RESULT(kestRWStreamReserve(stream, byteCount));
    // The zeros are written explicitly because a reused buffer still holds its old bytes.
    memset(stream->output->data + stream->offset, 0, byteCount);
    stream->offset += byteCount;
    return KEST_RESULT_OK;
}

kestResult kestRWStreamWriteBits(kestRWStream * stream, uint32_t v, uint32_t bitCount)
{
    // The bitCount < 32 test guards the shift, since shifting a 32-bit value by 32 is undefined.
    if (bitCount > 32 || (bitCount < 32 && (v >> bitCount) != 0)) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    while (bitCount > 0) {
        if (stream->usedBitsInLastByte == 0) {
            // The new byte must start as 0, because the bits are merged into it with an OR.
            KEST_CHECK_RESULT(kestRWStreamWriteU8(stream, 0));
        }
        const uint32_t freeBits = 8 - static_cast<uint32_t>(stream->usedBitsInLastByte);
        const uint32_t take = std::min(bitCount, freeBits);
        bitCount -= take;
        // The next take bits, counted from the most significant of the bits still to write.
        const uint32_t bits = static_cast<uint32_t>((static_cast<uint64_t>(v) >> bitCount) & ((1u << take) - 1u));
        // Writing value 5 in 3 bits with 6 bits used: the first pass has 2 free bits, takes binary
        // 10 and fills the byte; the second starts a new byte and stores the last 1 shifted left
        // by 7, as 0x80.
        stream->output->data[stream->offset - 1] |= static_cast<uint8_t>(bits << (freeBits - take));
        stream->usedBitsInLastByte = (stream->usedBitsInLastByte + take) % 8;
    }
    return KEST_RESULT_OK;
}

kestResult kestRWStreamBeginFullBox(kestRWStream * stream,
                                    const char type[4],
                                    size_t contentSize,
                                    uint8_t version,
                                    uint32_t flags,
                                    kestBoxMarker * marker)
{
    // The size field is 32 bits and the flags 24: refuse what they cannot hold rather than
    // write a header that misstates the box.
    if (contentSize > UINT32_MAX - kFullBoxHeaderSize || flags > kMaxFullBoxFlags) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    if (marker) {
        *marker = stream->offset;
    }
    // Reserves all 12 bytes at once, so a failure to grow leaves no partial header.
    KEST_CHECK_RESULT(kestRWStreamReserve(stream, kFullBoxHeaderSize));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(stream, static_cast<uint32_t>(kFullBoxHeaderSize + contentSize)));
    KEST_CHECK_RESULT(kestRWStreamWriteChars(stream, type, 4));
    return kestRWStreamWriteU32(stream, (static_cast<uint32_t>(version) << 24) | flags);
}

kestResult kestRWStreamBeginBox(kestRWStream * stream, const char type[4], size_t contentSize, kestBoxMarker * marker)
{
    if (contentSize > UINT32_MAX - kBoxHeaderSize) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    if (marker) {
        *marker = stream->offset;
    }
    KEST_CHECK_RESULT(kestRWStreamReserve(stream, kBoxHeaderSize));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(stream, static_cast<uint32_t>(kBoxHeaderSize + contentSize)));
    return kestRWStreamWriteChars(stream, type, 4);
}

kestResult kestRWStreamEndBox(kestRWStream * stream, kestBoxMarker marker)
{
    // The first test keeps the subtraction from wrapping; the second requires at least a size and
    // a type since marker.
    if (marker > stream->offset || stream->offset - marker < kBoxHeaderSize) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    const size_t size = stream->offset - marker;
    if (size > UINT32_MAX) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    // The size is taken from offset, which must stand at the end of the box: begun at 100 and
    // closed at 150, it gets 50, header included. The patch leaves offset unchanged, so writing
    // continues after the box.
    const uint32_t sizeBigEndian = kestHTONL(static_cast<uint32_t>(size));
    memcpy(stream->output->data + marker, &sizeBigEndian, sizeof(sizeBigEndian));
    return KEST_RESULT_OK;
}
