// Tone-map metadata of an HDR gain map: the checks and equality tests on its numbers, and the
// 'tmap' payload reader and writer.
#include "container/tone_map_payload.h"

#include <cstring>

#include "container/write_stream.h"
#include "core/diagnostics.h"
#include "core/result.h"

namespace {

// Moves gain map numbers between a kestGainMap and the bytes of a 'tmap' payload, refusing zero
// denominators, zero gammas and reversed ranges. Parsing reads the versions, then flags, headrooms
// and channel records, and validates last, so gainMap is already filled when validation fails.
// Writing validates first, then emits the same fields in the same order. The single-channel test
// decides how many records are written, which size is expected, and the flag that tells the reader
// how many records follow.
constexpr uint8_t kToneMapVersion = 0;
constexpr uint16_t kToneMapMinimumVersion = 0;
// Also compared on reading: a payload with exactly this writer version must end right after its
// channel records.
constexpr uint16_t kToneMapWriterVersion = 0;

// Two's complement reinterpretation without relying on implementation-defined conversions.
int32_t signedFromBits(uint32_t bits)
{
    int32_t value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

// Inverse of signedFromBits, so numerators survive a write and a read: -1 becomes 0xFFFFFFFF and
// comes back as -1.
uint32_t bitsFromSigned(int32_t value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// Compares the stored pairs, not the ratios: 1/2 and 2/4 are different. Channels that differ only
// in this way are written as three records, which keeps their numerators and denominators exact.
bool fractionsEqual(const kestSignedFraction & a, const kestSignedFraction & b)
{
    return a.n == b.n && a.d == b.d;
}

bool fractionsEqual(const kestUnsignedFraction & a, const kestUnsignedFraction & b)
{
    return a.n == b.n && a.d == b.d;
}

bool channelsEqual(const kestGainMap * a, int channelA, const kestGainMap * b, int channelB)
{
    return fractionsEqual(a->gainMapMin[channelA], b->gainMapMin[channelB]) &&
           fractionsEqual(a->gainMapMax[channelA], b->gainMapMax[channelB]) &&
           fractionsEqual(a->gainMapGamma[channelA], b->gainMapGamma[channelB]) &&
           fractionsEqual(a->baseOffset[channelA], b->baseOffset[channelB]) &&
           fractionsEqual(a->alternateOffset[channelA], b->alternateOffset[channelB]);
}

// Exact comparison of max < min: both denominators are positive, so cross-multiplying keeps the
// order, and the products fit in 64 bits.
bool maxIsLessThanMin(const kestSignedFraction & min, const kestSignedFraction & max)
{
    // For min 1/2 and max 1/3 this tests 2 * 1 < 3 * 1, which is true, so the pair is refused. A
    // product stays below 2^32 * 2^31 = 2^63 in magnitude, and the casts must come before the
    // multiplication to get that width.
    return static_cast<int64_t>(min.d) * max.n < static_cast<int64_t>(max.d) * min.n;
}

kestResult validateChannel(const kestGainMap * gainMap, int c, kestDiagnostics * diag)
{
    // Zero denominators are ruled out first because maxIsLessThanMin needs positive ones; the
    // fields are unsigned, so nonzero is enough.
    if (gainMap->gainMapMin[c].d == 0 || gainMap->gainMapMax[c].d == 0 || gainMap->gainMapGamma[c].d == 0 ||
        gainMap->baseOffset[c].d == 0 || gainMap->alternateOffset[c].d == 0) {
        kestDiagnosticsPrintf(diag, "Per-channel denominator is 0 in gain map metadata");
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    if (maxIsLessThanMin(gainMap->gainMapMin[c], gainMap->gainMapMax[c])) {
        kestDiagnosticsPrintf(diag, "Per-channel max is less than per-channel min in gain map metadata");
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    if (gainMap->gainMapGamma[c].n == 0) {
        kestDiagnosticsPrintf(diag, "Per-channel gamma is 0 in gain map metadata");
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    return KEST_RESULT_OK;
}

kestBool readSignedFraction(kestROStream * stream, kestSignedFraction * fraction)
{
    uint32_t numerator;
    KEST_CHECK(kestROStreamReadU32(stream, &numerator));
    // The numerator is stored before the denominator is read, so a stream that ends between them
    // leaves fraction half updated.
    fraction->n = signedFromBits(numerator);
    return kestROStreamReadU32(stream, &fraction->d);
}

kestBool readUnsignedFraction(kestROStream * stream, kestUnsignedFraction * fraction)
{
    KEST_CHECK(kestROStreamReadU32(stream, &fraction->n));
    return kestROStreamReadU32(stream, &fraction->d);
}

kestResult writeSignedFraction(kestRWStream * stream, const kestSignedFraction & fraction)
{
    KEST_CHECK_RESULT(kestRWStreamWriteU32(stream, bitsFromSigned(fraction.n)));
    return kestRWStreamWriteU32(stream, fraction.d);
}

kestResult writeUnsignedFraction(kestRWStream * stream, const kestUnsignedFraction & fraction)
{
    KEST_CHECK_RESULT(kestRWStreamWriteU32(stream, fraction.n));
    return kestRWStreamWriteU32(stream, fraction.d);
}

// The order of the five fractions is the file layout and must match the read loop in
// kestGainMapReadMetadata. Each fraction takes 8 bytes, so a record takes 40.
kestResult writeChannel(kestRWStream * stream, const kestGainMap * gainMap, int c)
{
    KEST_CHECK_RESULT(writeSignedFraction(stream, gainMap->gainMapMin[c]));
    KEST_CHECK_RESULT(writeSignedFraction(stream, gainMap->gainMapMax[c]));
    KEST_CHECK_RESULT(writeUnsignedFraction(stream, gainMap->gainMapGamma[c]));
    KEST_CHECK_RESULT(writeSignedFraction(stream, gainMap->baseOffset[c]));
    return writeSignedFraction(stream, gainMap->alternateOffset[c]);
}

// Everything after the version byte.
kestResult writeMetadata(kestRWStream * stream, const kestGainMap * gainMap)
{
    const kestBool singleChannel = kestGainMapMetadataIsSingleChannel(gainMap);
    KEST_CHECK_RESULT(kestRWStreamWriteU16(stream, kToneMapMinimumVersion));
    KEST_CHECK_RESULT(kestRWStreamWriteU16(stream, kToneMapWriterVersion));
    // These three bit writes add up to 8 and must stay together, because the fraction writes that
    // follow work on whole bytes. Three channel records with useBaseColorSpace set give binary
    // 11000000, or 0xC0.
    KEST_CHECK_RESULT(kestRWStreamWriteBits(stream, singleChannel ? 0 : 1, 1));
    KEST_CHECK_RESULT(kestRWStreamWriteBits(stream, gainMap->useBaseColorSpace ? 1 : 0, 1));
    KEST_CHECK_RESULT(kestRWStreamWriteBits(stream, 0, 6)); // reserved
    KEST_CHECK_RESULT(writeUnsignedFraction(stream, gainMap->baseHdrHeadroom));
    KEST_CHECK_RESULT(writeUnsignedFraction(stream, gainMap->alternateHdrHeadroom));
    // The size after the version byte is 4 for the two versions, 1 for the flags, 16 for the
    // headrooms and 40 per record: 61 with one record, 141 with three.
    const int channelCount = singleChannel ? 1 : 3;
    for (int c = 0; c < channelCount; ++c) {
        KEST_CHECK_RESULT(writeChannel(stream, gainMap, c));
    }
    return KEST_RESULT_OK;
}

} // namespace

kestResult kestGainMapValidateMetadata(const kestGainMap * gainMap, kestDiagnostics * diag)
{
    // Channels 1 and 2 are checked even when only one record is stored, and the first failure ends
    // the check.
    for (int c = 0; c < 3; ++c) {
        KEST_CHECK_RESULT(validateChannel(gainMap, c, diag));
    }
    if (gainMap->baseHdrHeadroom.d == 0 || gainMap->alternateHdrHeadroom.d == 0) {
        kestDiagnosticsPrintf(diag, "Headroom denominator is 0 in gain map metadata");
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    if (gainMap->useBaseColorSpace != 0 && gainMap->useBaseColorSpace != 1) {
        kestDiagnosticsPrintf(diag, "useBaseColorSpace is %d in gain map metadata", gainMap->useBaseColorSpace);
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    return KEST_RESULT_OK;
}

kestBool kestGainMapMetadataIsSingleChannel(const kestGainMap * gainMap)
{
    // Equality is exact, so comparing 1 and 2 with 0 also settles 1 against 2.
    return channelsEqual(gainMap, 0, gainMap, 1) && channelsEqual(gainMap, 0, gainMap, 2);
}

kestBool kestGainMapMetadataEqual(const kestGainMap * a, const kestGainMap * b)
{
    if (!fractionsEqual(a->baseHdrHeadroom, b->baseHdrHeadroom) ||
        !fractionsEqual(a->alternateHdrHeadroom, b->alternateHdrHeadroom)) {
        return KEST_FALSE;
    }
    for (int c = 0; c < 3; ++c) {
        if (!channelsEqual(a, c, b, c)) {
            return KEST_FALSE;
        }
    }
    return KEST_TRUE;
}

kestBool kestGainMapAltMetadataEqual(const kestGainMap * a, const kestGainMap * b)
{
    // Sizes are compared first so that memcmp stays within both profiles; empty profiles skip it,
    // since their data pointers may be null.
    if (a->altICC.size != b->altICC.size ||
        (a->altICC.size != 0 && memcmp(a->altICC.data, b->altICC.data, static_cast<size_t>(a->altICC.size)) != 0)) {
        return KEST_FALSE;
    }
    return a->altColorPrimaries == b->altColorPrimaries &&
           a->altTransferCharacteristics == b->altTransferCharacteristics &&
           a->altMatrixCoefficients == b->altMatrixCoefficients && a->altYUVRange == b->altYUVRange &&
           a->altDepth == b->altDepth && a->altPlaneCount == b->altPlaneCount &&
           a->altCLLI.maxCLL == b->altCLLI.maxCLL && a->altCLLI.maxPALL == b->altCLLI.maxPALL;
}

kestBool kestGainMapReadMetadata(kestGainMap * gainMap, kestROStream * stream)
{
    uint8_t isMultichannel;
    uint8_t useBaseColorSpace;
    uint8_t reserved;
    // Reads the flag byte as 1 + 1 + 6 bits. Consuming all 8 leaves the stream byte-aligned for
    // the headrooms.
    KEST_CHECK(kestROStreamReadBitsU8(stream, &isMultichannel, 1));
    KEST_CHECK(kestROStreamReadBitsU8(stream, &useBaseColorSpace, 1));
    KEST_CHECK(kestROStreamReadBitsU8(stream, &reserved, 6)); // ignored, as ISO 21496-1 asks
    gainMap->useBaseColorSpace = useBaseColorSpace ? KEST_TRUE : KEST_FALSE;

    KEST_CHECK(readUnsignedFraction(stream, &gainMap->baseHdrHeadroom));
    KEST_CHECK(readUnsignedFraction(stream, &gainMap->alternateHdrHeadroom));

    const int channelCount = isMultichannel ? 3 : 1;
    for (int c = 0; c < channelCount; ++c) {
        KEST_CHECK(readSignedFraction(stream, &gainMap->gainMapMin[c]));
        KEST_CHECK(readSignedFraction(stream, &gainMap->gainMapMax[c]));
        KEST_CHECK(readUnsignedFraction(stream, &gainMap->gainMapGamma[c]));
        KEST_CHECK(readSignedFraction(stream, &gainMap->baseOffset[c]));
        KEST_CHECK(readSignedFraction(stream, &gainMap->alternateOffset[c]));
    }
    // Starts at 1 after a single record, and at 3 otherwise, when the loop does nothing.
    // Validation checks all three channels, so the two that were not stored need these copies.
    for (int c = channelCount; c < 3; ++c) {
        gainMap->gainMapMin[c] = gainMap->gainMapMin[0];
        gainMap->gainMapMax[c] = gainMap->gainMapMax[0];
        gainMap->gainMapGamma[c] = gainMap->gainMapGamma[0];
        gainMap->baseOffset[c] = gainMap->baseOffset[0];
        gainMap->alternateOffset[c] = gainMap->alternateOffset[0];
    }
    return KEST_TRUE;
}

kestResult kestParseToneMappedImagePayload(kestGainMap * gainMap,
                                           const kestROData * payload,
                                           kestDiagnostics * diag,
                                           kestBool * supported)
{
    *supported = KEST_FALSE;
    // The stream keeps a pointer to this descriptor, so raw must live as long as stream is used.
    kestROData raw = *payload;
    kestROStream stream;
    kestROStreamStart(&stream, &raw, diag, "Box[tmap]");

    uint8_t version;
    KEST_CHECK_ERR(kestROStreamRead(&stream, &version, 1), KEST_RESULT_INVALID_TONE_MAPPED_IMAGE);
    if (version != kToneMapVersion) {
        kestDiagnosticsPrintf(diag, "Box[tmap] has unsupported version [%u]", version);
        return KEST_RESULT_OK;
    }
    uint16_t minimumVersion;
    KEST_CHECK_ERR(kestROStreamReadU16(&stream, &minimumVersion), KEST_RESULT_INVALID_TONE_MAPPED_IMAGE);
    if (minimumVersion != kToneMapMinimumVersion) {
        kestDiagnosticsPrintf(diag, "Box[tmap] has unsupported minimum version [%u]", minimumVersion);
        return KEST_RESULT_OK;
    }
    *supported = KEST_TRUE;

    // From here on a failure returns with *supported already true, so the flag alone does not mean
    // that gainMap is usable.
    uint16_t writerVersion;
    KEST_CHECK_ERR(kestROStreamReadU16(&stream, &writerVersion), KEST_RESULT_INVALID_TONE_MAPPED_IMAGE);
    KEST_CHECK_ERR(writerVersion >= minimumVersion, KEST_RESULT_INVALID_TONE_MAPPED_IMAGE);
    KEST_CHECK_ERR(kestGainMapReadMetadata(gainMap, &stream), KEST_RESULT_INVALID_TONE_MAPPED_IMAGE);
    // A later writer may append fields this reader does not know; a version 0 writer may not.
    if (writerVersion == kToneMapWriterVersion) {
        // A one-record payload is 62 bytes with its version byte. With writer version 0 a 63rd
        // byte is refused; with writer version 1 it is left unread.
        KEST_CHECK_ERR(kestROStreamRemainingBytes(&stream) == 0, KEST_RESULT_INVALID_TONE_MAPPED_IMAGE);
    }
    // Validation reports KEST_RESULT_INVALID_ARGUMENT, which is replaced here because the bad
    // numbers came from the payload and not from the caller.
    KEST_CHECK_ERR(kestGainMapValidateMetadata(gainMap, diag) == KEST_RESULT_OK, KEST_RESULT_INVALID_TONE_MAPPED_IMAGE);
    return KEST_RESULT_OK;
}

kestResult kestWriteToneMappedImagePayload(kestRWData * payload, const kestGainMap * gainMap, kestDiagnostics * diag)
{
    // Validated before anything is written, so that a refused gain map leaves no partial payload.
    KEST_CHECK_RESULT(kestGainMapValidateMetadata(gainMap, diag));

    kestRWStream stream;
    kestRWStreamInit(&stream, payload);
    KEST_CHECK_RESULT(kestRWStreamWriteU8(&stream, kToneMapVersion));
    KEST_CHECK_RESULT(writeMetadata(&stream, gainMap));

    // Minus 1 for the version byte, which the size constants leave out.
    const uint64_t metadataSize = kestRWStreamGetOffset(&stream) - 1;
    const uint64_t expectedSize =
        kestGainMapMetadataIsSingleChannel(gainMap) ? kToneMapSingleChannelMetadataSize : kToneMapMultiChannelMetadataSize;
    // Catches a change to writeMetadata that the size constants do not follow.
    if (metadataSize != expectedSize) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    // Cuts payload from its allocated capacity to 62 or 142 bytes.
    kestRWStreamTruncate(&stream);
    return KEST_RESULT_OK;
}
