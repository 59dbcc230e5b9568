// The AV1 sequence header OBU (AV1 bitstream specification, section 5.5): a small MSB-first bit
// reader and a parser that finds the first sequence header in a coded sample and keeps what the
// container needs before (or without) running the codec: colour description, range, bit depth,
// chroma layout and the fields of the 'av1C' property.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "container/properties.h"
#include "container/stream.h"
#include "kest/kest.h"

// Reads MSB first through a 64-bit cache. Past the end it yields zero bits: eof is set once the
// last byte has been loaded, error once a read needed bits beyond it.
struct kestBits {
    kestBool error;
    kestBool eof;
    uint64_t cache; // bits not yet consumed, right-aligned
    uint32_t cacheBits; // number of valid bits in cache
    kestROStream stream; // the bytes still to load
};

// Starts a reader over range, which must outlive it. An empty range starts with eof set.
void kestBitsInit(kestBits * bits, kestROData * range);
// The next n bits (1 to 32) as an unsigned value, first bit most significant.
uint32_t kestBitsRead(kestBits * bits, uint32_t n);
// Whole bytes consumed so far.
uint64_t kestBitsConsumedBytes(const kestBits * bits);

struct kestSequenceHeader {
    uint8_t reducedStillPictureHeader;
    uint32_t maxWidth;
    uint32_t maxHeight;
    uint32_t bitDepth; // 8, 10 or 12
    kestPixelFormat yuvFormat;
    kestChromaSamplePosition chromaSamplePosition; // 0 unless coded
    uint16_t colorPrimaries; // 2 (unspecified) without a colour description
    uint16_t transferCharacteristics;
    uint16_t matrixCoefficients;
    kestRange range;
    kestCodecConfigurationBox av1C;
};

// Walks the OBUs of one coded sample and reads the first sequence header OBU into header. False
// when none is found before the sample ends, when the sample or the header is malformed or cut
// short, or when codecType is not AV1. Fields are written as they are read, so a false result may
// leave some of them written.
kestBool kestParseAV1SequenceHeader(kestSequenceHeader * header, const kestROData * sample, kestCodecType codecType);

// True when sample is a whole number of well-formed OBUs: no OBU runs past its end.
kestBool kestAV1SampleEndsOnObuBoundary(const kestROData * sample);
