// The bounds-checked read stream and the ISOBMFF box header reader.
#include "container/stream.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "core/diagnostics.h"
#include "core/result.h"

namespace {

// Reads integers, bit fields, strings and box headers from a memory buffer, advancing one shared
// offset. The byte reads pass through kestROStreamRead and the bit reads through kestROStreamSkip,
// which check the remaining length and report truncation under the stream's context name. The
// offset never passes the end of the data, and the length arithmetic depends on that. A count of
// used bits tracks a partly read byte, and byte reads leave it alone, so a run of bit fields
// should add up to whole bytes before the next byte read.
constexpr uint8_t kUUIDType[4] = { 'u', 'u', 'i', 'd' };

// Assembles a big-endian or little-endian unsigned value from bytes already bounds-checked.
template <typename T>
T kestLoadUnsigned(const uint8_t * bytes, bool littleEndian)
{
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        // The shift follows the byte order: bytes 0x12 0x34 give 0x1234 as big-endian, where the
        // first byte moves up by 8, and 0x3412 as little-endian.
        const size_t shiftIndex = littleEndian ? i : sizeof(T) - 1 - i;
        v = static_cast<T>(v | (static_cast<T>(bytes[i]) << (8 * shiftIndex)));
    }
    return v;
}

template <typename T>
kestBool kestROStreamReadUnsigned(kestROStream * stream, T * v, bool littleEndian)
{
    uint8_t bytes[sizeof(T)];
    // The bytes go to a local buffer first, so the caller's value is untouched when the data is
    // too short.
    KEST_CHECK(kestROStreamRead(stream, bytes, sizeof(T)));
    *v = kestLoadUnsigned<T>(bytes, littleEndian);
    return KEST_TRUE;
}

} // namespace

// The stream keeps the pointer to raw, not a copy, so both raw and the bytes it describes must
// outlive it.
void kestROStreamStart(kestROStream * stream, const kestROData * raw, kestDiagnostics * diag, const char * diagContext)
{
    stream->raw = raw;
    stream->offset = 0;
    stream->numUsedBitsInPartialByte = 0;
    stream->diag = diag;
    stream->diagContext = diagContext;
}

const uint8_t * kestROStreamCurrent(const kestROStream * stream)
{
    return stream->raw->data + stream->offset;
}

kestBool kestROStreamHasBytesLeft(const kestROStream * stream, uint64_t byteCount)
{
    // Comparing with the remainder avoids the sum offset + byteCount, which could wrap for a huge
    // count taken from a file.
    return byteCount <= kestROStreamRemainingBytes(stream);
}

uint64_t kestROStreamRemainingBytes(const kestROStream * stream)
{
    // Cannot wrap below zero, because the offset is moved only after a length check or by the
    // clamp in kestROStreamSetOffset.
    return stream->raw->size - stream->offset;
}

uint64_t kestROStreamOffset(const kestROStream * stream)
{
    return stream->offset;
}

void kestROStreamSetOffset(kestROStream * stream, uint64_t offset)
{
    // A position past the end is clamped without an error; the next read of one byte or more then
    // fails as truncated.
    stream->offset = std::min(offset, stream->raw->size);
    // A new position starts on a byte boundary; a leftover partial byte would refer to a byte
    // that is no longer the one just before the offset.
    stream->numUsedBitsInPartialByte = 0;
}

kestBool kestROStreamSkip(kestROStream * stream, size_t byteCount)
{
    if (!kestROStreamHasBytesLeft(stream, byteCount)) {
        kestDiagnosticsPrintf(stream->diag, "%s: Failed to skip %zu bytes, truncated data?", stream->diagContext, byteCount);
        return KEST_FALSE;
    }
    stream->offset += byteCount;
    return KEST_TRUE;
}

kestBool kestROStreamRead(kestROStream * stream, uint8_t * data, size_t size)
{
    if (!kestROStreamHasBytesLeft(stream, size)) {
        kestDiagnosticsPrintf(stream->diag, "%s: Failed to read %zu bytes, truncated data?", stream->diagContext, size);
        return KEST_FALSE;
    }
    // memcpy must not be given null pointers even for zero bytes, and an empty buffer may have
    // one.
    if (size != 0) {
        memcpy(data, kestROStreamCurrent(stream), size);
    }
    stream->offset += size;
    return KEST_TRUE;
}

kestBool kestROStreamReadU16(kestROStream * stream, uint16_t * v)
{
    return kestROStreamReadUnsigned(stream, v, false);
}

kestBool kestROStreamReadU32(kestROStream * stream, uint32_t * v)
{
    return kestROStreamReadUnsigned(stream, v, false);
}

kestBool kestROStreamReadU64(kestROStream * stream, uint64_t * v)
{
    return kestROStreamReadUnsigned(stream, v, false);
}

kestBool kestROStreamReadU16Endianness(kestROStream * stream, uint16_t * v, kestBool littleEndian)
{
    return kestROStreamReadUnsigned(stream, v, littleEndian != KEST_FALSE);
}

kestBool kestROStreamReadU32Endianness(kestROStream * stream, uint32_t * v, kestBool littleEndian)
{
    return kestROStreamReadUnsigned(stream, v, littleEndian != KEST_FALSE);
}

kestBool kestROStreamReadUX8(kestROStream * stream, uint64_t * v, uint64_t factor)
{
    switch (factor) {
        // A factor of 0 means the field is absent: the value is 0 and nothing is consumed.
        case 0:
            *v = 0;
            return KEST_TRUE;
        case 1: {
            uint8_t value;
            KEST_CHECK(kestROStreamRead(stream, &value, 1));
            *v = value;
            return KEST_TRUE;
        }
        case 2: {
            uint16_t value;
            KEST_CHECK(kestROStreamReadU16(stream, &value));
            *v = value;
            return KEST_TRUE;
        }
        case 4: {
            uint32_t value;
            KEST_CHECK(kestROStreamReadU32(stream, &value));
            *v = value;
            return KEST_TRUE;
        }
        case 8:
            return kestROStreamReadU64(stream, v);
        default:
            kestDiagnosticsPrintf(stream->diag,
                                  "%s: Failed to read UX8 value; Unsupported UX8 factor [%" PRIu64 "]",
                                  stream->diagContext,
                                  factor);
            return KEST_FALSE;
    }
}

// Takes bits from the most significant end of each byte and may cross byte boundaries. If the data
// ends part way, v already holds the bits read so far, so it must not be used after a failure.
kestBool kestROStreamReadBits(kestROStream * stream, uint32_t * v, uint32_t bitCount)
{
    if (bitCount > 32) {
        return KEST_FALSE;
    }
    *v = 0;
    while (bitCount > 0) {
        // A new byte is consumed when the last one is used up. The test for offset 0 keeps the
        // index offset - 1 below from going under the start of the data.
        if (stream->numUsedBitsInPartialByte == 0 || stream->offset == 0) {
            stream->numUsedBitsInPartialByte = 0;
            KEST_CHECK(kestROStreamSkip(stream, 1));
        }
        // The partial byte is the one just before offset, which is inside the data (offset >= 1).
        const uint8_t partialByte = stream->raw->data[stream->offset - 1];
        const uint32_t usedBits = static_cast<uint32_t>(stream->numUsedBitsInPartialByte);
        const uint32_t take = std::min<uint32_t>(bitCount, 8 - usedBits);
        // Moves the wanted bits to the bottom and masks off those already used. Reading 1 and then
        // 15 bits from 0x80 0x05 gives 1 first; the second call takes 7 zero bits, then 8 bits
        // worth 5, and returns 5.
        const uint32_t bits = (partialByte >> (8 - usedBits - take)) & ((1u << take) - 1u);
        bitCount -= take;
        // bitCount is now the number of bits still to read, all of which go below these.
        *v |= static_cast<uint32_t>(static_cast<uint64_t>(bits) << bitCount);
        // Wraps to 0 when the byte is finished, which makes the next round fetch another.
        stream->numUsedBitsInPartialByte = (usedBits + take) % 8;
    }
    return KEST_TRUE;
}

kestBool kestROStreamReadBitsU8(kestROStream * stream, uint8_t * v, uint32_t bitCount)
{
    if (bitCount > 8) {
        return KEST_FALSE;
    }
    uint32_t value;
    KEST_CHECK(kestROStreamReadBits(stream, &value, bitCount));
    *v = static_cast<uint8_t>(value);
    return KEST_TRUE;
}

kestBool kestROStreamReadBitsU16(kestROStream * stream, uint16_t * v, uint32_t bitCount)
{
    if (bitCount > 16) {
        return KEST_FALSE;
    }
    uint32_t value;
    KEST_CHECK(kestROStreamReadBits(stream, &value, bitCount));
    *v = static_cast<uint16_t>(value);
    return KEST_TRUE;
}

kestBool kestROStreamReadString(kestROStream * stream, char * output, size_t outputSize)
{
    const uint64_t remaining = kestROStreamRemainingBytes(stream);
    // The search is limited to the remaining bytes, so an unterminated string fails instead of
    // running past the buffer.
    const void * terminator = remaining == 0 ? nullptr : memchr(kestROStreamCurrent(stream), '\0', static_cast<size_t>(remaining));
    if (!terminator) {
        kestDiagnosticsPrintf(stream->diag, "%s: Failed to find a NULL terminator when reading a string", stream->diagContext);
        return KEST_FALSE;
    }
    const size_t length = static_cast<size_t>(static_cast<const uint8_t *>(terminator) - kestROStreamCurrent(stream));
    if (output && outputSize > 0) {
        // One place is kept for the terminator. For "abcdef" and an outputSize of 4, the output is
        // "abc".
        const size_t copied = std::min(length, outputSize - 1);
        if (copied > 0) {
            memcpy(output, kestROStreamCurrent(stream), copied);
        }
        output[copied] = '\0';
    }
    // The whole string and its terminator are consumed even if the output was cut or is null, so
    // the next field is read from the right place.
    stream->offset += length + 1;
    return KEST_TRUE;
}

// Leaves the stream at the first byte of the box content. It does not check that the content is
// present, so a caller that needs it must do so, as kestROStreamReadBoxHeader does.
kestBool kestROStreamReadBoxHeaderPartial(kestROStream * stream, kestBoxHeader * header, kestBool topLevel)
{
    const uint64_t start = stream->offset;

    uint32_t smallSize;
    KEST_CHECK(kestROStreamReadU32(stream, &smallSize));
    KEST_CHECK(kestROStreamRead(stream, header->type, sizeof(header->type)));

    uint64_t size = smallSize;
    // A 32-bit size of 1 announces a 64-bit size after the type.
    if (smallSize == 1) {
        KEST_CHECK(kestROStreamReadU64(stream, &size));
    }
    if (memcmp(header->type, kUUIDType, sizeof(kUUIDType)) == 0) {
        KEST_CHECK(kestROStreamRead(stream, header->usertype, sizeof(header->usertype)));
    } else {
        memset(header->usertype, 0, sizeof(header->usertype));
    }

    if (size != 0) {
        // The stored size counts the header, whose length varies with the optional fields, so it
        // is measured. A plain box of size 100 has an 8-byte header and 92 bytes of content; a
        // stored size of 5 would wrap in the subtraction and is refused.
        const uint64_t headerLength = stream->offset - start;
        if (size < headerLength) {
            kestDiagnosticsPrintf(stream->diag, "%s: Header size overflow check failure", stream->diagContext);
            return KEST_FALSE;
        }
        header->size = size - headerLength;
        header->isSizeZeroBox = KEST_FALSE;
        return KEST_TRUE;
    }
    // Size 0 means that the box runs to the end of the file, which makes sense only at top level.
    // The header then reports size 0 and sets isSizeZeroBox, so callers must test that flag before
    // trusting the size.
    if (!topLevel) {
        kestDiagnosticsPrintf(stream->diag, "%s: Non-top-level box with size 0", stream->diagContext);
        return KEST_FALSE;
    }
    header->size = 0;
    header->isSizeZeroBox = KEST_TRUE;
    return KEST_TRUE;
}

kestBool kestROStreamReadBoxHeader(kestROStream * stream, kestBoxHeader * header)
{
    KEST_CHECK(kestROStreamReadBoxHeaderPartial(stream, header, KEST_FALSE));
    if (!kestROStreamHasBytesLeft(stream, header->size)) {
        kestDiagnosticsPrintf(stream->diag, "%s: Child box too large, possibly truncated data", stream->diagContext);
        return KEST_FALSE;
    }
    return KEST_TRUE;
}

// Either output may be null when the caller has no use for it; all four bytes are consumed
// regardless.
kestBool kestROStreamReadVersionAndFlags(kestROStream * stream, uint8_t * version, uint32_t * flags)
{
    uint8_t bytes[4];
    KEST_CHECK(kestROStreamRead(stream, bytes, sizeof(bytes)));
    if (version) {
        *version = bytes[0];
    }
    if (flags) {
        *flags = (static_cast<uint32_t>(bytes[1]) << 16) | (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
    }
    return KEST_TRUE;
}

kestBool kestROStreamReadAndEnforceVersion(kestROStream * stream, uint8_t enforcedVersion, uint32_t * flags)
{
    uint8_t version;
    KEST_CHECK(kestROStreamReadVersionAndFlags(stream, &version, flags));
    if (version != enforcedVersion) {
        kestDiagnosticsPrintf(stream->diag,
                              "%s: Expecting box version %u, got version %u",
                              stream->diagContext,
                              static_cast<unsigned>(enforcedVersion),
                              static_cast<unsigned>(version));
        return KEST_FALSE;
    }
    return KEST_TRUE;
}

kestROByteStream::kestROByteStream(const uint8_t * raw, size_t rawLen, kestDiagnostics * diag, const char * context)
    : data{ raw, rawLen }
{
    // stream points at the data member of this same object, so the object must stay where it is
    // while the stream is in use.
    kestROStreamStart(&stream, &data, diag, context);
}
