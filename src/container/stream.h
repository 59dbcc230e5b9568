// The bounds-checked read stream through which every byte of container structure is read, and
// the ISOBMFF (ISO/IEC 14496-12) box header reader.
//
// Every read returns KEST_TRUE on success. A failing read records one message, prefixed by the
// stream's context label ("Box[iloc]: ..."), in the stream's diagnostics and returns KEST_FALSE.
// A single read (bytes, one integer, a skip, a string) moves the offset only on success; a
// compound read (box header, version and flags, bits spanning bytes) that fails part-way keeps
// what it consumed. The stream never reads outside its buffer, whatever the bytes claim.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kest/kest.h"

// Big-endian (network order) to host conversions, shared by the reader and the writer.
inline uint16_t kestHTONS(uint16_t v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return v;
#else
    return __builtin_bswap16(v);
#endif
}
inline uint32_t kestHTONL(uint32_t v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return v;
#else
    return __builtin_bswap32(v);
#endif
}
inline uint64_t kestHTON64(uint64_t v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return v;
#else
    return __builtin_bswap64(v);
#endif
}
inline uint16_t kestNTOHS(uint16_t v)
{
    return kestHTONS(v);
}
inline uint32_t kestNTOHL(uint32_t v)
{
    return kestHTONL(v);
}
inline uint64_t kestNTOH64(uint64_t v)
{
    return kestHTON64(v);
}

// A cursor over borrowed bytes. Invariant: offset <= raw->size. Owns nothing; raw must outlive it.
struct kestROStream {
    const kestROData * raw;
    uint64_t offset;
    // 0 to 7: bits already consumed by bit reads from the byte just before offset.
    uint64_t numUsedBitsInPartialByte;
    kestDiagnostics * diag; // may be null: messages are then dropped
    const char * diagContext; // "Box[iloc]"
};

// An ISOBMFF box header. size is the size of the content (box size minus header length).
struct kestBoxHeader {
    // The box extends to the end of the file (size field 0); only possible at top level.
    kestBool isSizeZeroBox;
    uint64_t size;
    uint8_t type[4];
    // Extended type of a 'uuid' box; all zero otherwise.
    uint8_t usertype[16];
};

// A read stream that carries its own view of the bytes, for parsers handed a pointer and a length.
struct kestROByteStream {
    kestROData data;
    kestROStream stream;

    kestROByteStream(const uint8_t * raw, size_t rawLen, kestDiagnostics * diag, const char * context);
    kestROByteStream(const kestROByteStream &) = delete;
    kestROByteStream & operator=(const kestROByteStream &) = delete;
};

void kestROStreamStart(kestROStream * stream, const kestROData * raw, kestDiagnostics * diag, const char * diagContext);

const uint8_t * kestROStreamCurrent(const kestROStream * stream);
kestBool kestROStreamHasBytesLeft(const kestROStream * stream, uint64_t byteCount);
uint64_t kestROStreamRemainingBytes(const kestROStream * stream);
uint64_t kestROStreamOffset(const kestROStream * stream);
// Clamps to the size of the data; never fails.
void kestROStreamSetOffset(kestROStream * stream, uint64_t offset);

kestBool kestROStreamSkip(kestROStream * stream, size_t byteCount);
kestBool kestROStreamRead(kestROStream * stream, uint8_t * data, size_t size);
kestBool kestROStreamReadU16(kestROStream * stream, uint16_t * v);
kestBool kestROStreamReadU32(kestROStream * stream, uint32_t * v);
kestBool kestROStreamReadU64(kestROStream * stream, uint64_t * v);
// Little-endian when littleEndian is set, big-endian otherwise (TIFF headers name their order).
kestBool kestROStreamReadU16Endianness(kestROStream * stream, uint16_t * v, kestBool littleEndian);
kestBool kestROStreamReadU32Endianness(kestROStream * stream, uint32_t * v, kestBool littleEndian);
// A big-endian value factor bytes wide (0, 1, 2, 4 or 8), widened to 64 bits. Factor 0 reads
// nothing and yields 0.
kestBool kestROStreamReadUX8(kestROStream * stream, uint64_t * v, uint64_t factor);

// Most significant bit first. A bit count above the output width returns false without a message.
kestBool kestROStreamReadBits(kestROStream * stream, uint32_t * v, uint32_t bitCount);
kestBool kestROStreamReadBitsU8(kestROStream * stream, uint8_t * v, uint32_t bitCount);
kestBool kestROStreamReadBitsU16(kestROStream * stream, uint16_t * v, uint32_t bitCount);

// A NUL-terminated string. With a non-null output of non-zero size, it is copied there, cut to
// outputSize - 1 characters and terminated; otherwise it is skipped.
kestBool kestROStreamReadString(kestROStream * stream, char * output, size_t outputSize);

// Reads a box header without checking that its content fits in the remaining bytes. A size of 0
// is accepted only when topLevel is set.
kestBool kestROStreamReadBoxHeaderPartial(kestROStream * stream, kestBoxHeader * header, kestBool topLevel);
// Reads a child box header whose content must fit in the remaining bytes.
kestBool kestROStreamReadBoxHeader(kestROStream * stream, kestBoxHeader * header);
// The 8-bit version and 24-bit flags of a full box; either output may be null.
kestBool kestROStreamReadVersionAndFlags(kestROStream * stream, uint8_t * version, uint32_t * flags);
kestBool kestROStreamReadAndEnforceVersion(kestROStream * stream, uint8_t enforcedVersion, uint32_t * flags);
