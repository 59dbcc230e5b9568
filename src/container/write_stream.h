// The write stream through which the encoder produces every byte of a file and of the payloads it
// builds in memory: big-endian integers, raw bytes, MSB-first bit fields and ISOBMFF
// (ISO/IEC 14496-12) box headers whose sizes are back-patched when the box is closed.
//
// The buffer grows in whole mebibytes; while writing, output->size is the allocated capacity, not
// the number of bytes written. Call kestRWStreamTruncate once when done to make it the latter.
// Byte writes ignore a partly filled bit byte: complete bit runs to whole bytes before writing
// bytes again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kest/kest.h"

// The offset of a box's first byte, remembered to patch its size once its content is written.
typedef size_t kestBoxMarker;

struct kestRWStream {
    kestRWData * output; // borrowed
    size_t offset;
    // 0 to 7: bits already filled in the byte just before offset; 0 means byte-aligned.
    size_t usedBitsInLastByte;
};

// Writing starts over the buffer's first byte; its contents and size are left as they are.
void kestRWStreamInit(kestRWStream * stream, kestRWData * output);
size_t kestRWStreamGetOffset(const kestRWStream * stream);
// Clamps to the size of the buffer. Used to go back and overwrite a field, then to return.
void kestRWStreamSetOffset(kestRWStream * stream, size_t offset);
// Makes the buffer's size the number of bytes written (freeing it when nothing was written).
void kestRWStreamTruncate(kestRWStream * stream);

// Makes room for byteCount more bytes after offset, growing to the next multiple of 1 MiB.
kestResult kestRWStreamReserve(kestRWStream * stream, size_t byteCount);

kestResult kestRWStreamWriteBytes(kestRWStream * stream, const void * data, size_t size);
// Characters without a terminator (4CCs, strings written without their NUL).
kestResult kestRWStreamWriteChars(kestRWStream * stream, const char * chars, size_t size);
kestResult kestRWStreamWriteU8(kestRWStream * stream, uint8_t v);
kestResult kestRWStreamWriteU16(kestRWStream * stream, uint16_t v);
kestResult kestRWStreamWriteU32(kestRWStream * stream, uint32_t v);
kestResult kestRWStreamWriteU64(kestRWStream * stream, uint64_t v);
kestResult kestRWStreamWriteZeros(kestRWStream * stream, size_t byteCount);
// Appends the low bitCount (0 to 32) bits of v, most significant first. A value wider than
// bitCount bits is refused with KEST_RESULT_INVALID_ARGUMENT and nothing is written.
kestResult kestRWStreamWriteBits(kestRWStream * stream, uint32_t v, uint32_t bitCount);

// Writes an 8-byte box header (size = 8 + contentSize) and, when marker is not null, stores the
// offset of the box in it. Boxes whose size is not known up front are begun with contentSize 0
// and closed with kestRWStreamEndBox.
kestResult kestRWStreamBeginBox(kestRWStream * stream, const char type[4], size_t contentSize, kestBoxMarker * marker);
// Writes a 12-byte full-box header: size, 4CC, 8-bit version and 24-bit flags.
kestResult kestRWStreamBeginFullBox(kestRWStream * stream,
                                    const char type[4],
                                    size_t contentSize,
                                    uint8_t version,
                                    uint32_t flags,
                                    kestBoxMarker * marker);
// Patches the size field of the box begun at marker to span everything written since.
kestResult kestRWStreamEndBox(kestRWStream * stream, kestBoxMarker marker);
