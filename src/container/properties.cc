// The 'ipco' container and the layout of every item property the library interprets
// (ISO/IEC 23008-12, the AV1 Image File Format and ISO/IEC 14496-12 for 'colr' and 'pasp').
#include "container/properties.h"

#include <cstring>

#include "container/stream.h"
#include "core/diagnostics.h"
#include "core/result.h"

namespace {

// One property box: its content and where that content starts in the file.
struct PropertyContent {
    const uint8_t * data;
    size_t size;
    // Absolute, so that a property can point at data in the file without keeping the buffer.
    uint64_t fileOffset;
};

using PropertyParser = kestResult (*)(kestProperty * property, const PropertyContent & content, kestDiagnostics * diag);

// Gives each parser a stream of its own over just one property's content. Reads are thus bounded
// by that box and cannot run into the next one, and the context string names the box in
// diagnostics.
struct PropertyStream : kestROByteStream {
    PropertyStream(const PropertyContent & content, kestDiagnostics * diag, const char * context)
        : kestROByteStream(content.data, content.size, diag, context)
    {
    }
};

constexpr kestResult kParseFailed = KEST_RESULT_BMFF_PARSE_FAILED;

// Stores the size as read. Zero or very large dimensions are not rejected here, so code that uses
// them has to apply its own limits.
kestResult parseSpatialExtents(kestProperty * property, const PropertyContent & content, kestDiagnostics * diag)
{
    PropertyStream s(content, diag, "Box[ispe]");
    KEST_CHECK_ERR(kestROStreamReadAndEnforceVersion(&s.stream, 0, nullptr), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadU32(&s.stream, &property->ispe.width), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadU32(&s.stream, &property->ispe.height), kParseFailed);
    return KEST_RESULT_OK;
}

// Shared by the item and track forms, which have the same layout up to the end of the string and
// differ only in the name shown in diagnostics. Bytes after the string are not read.
kestResult parseAuxiliaryType(kestProperty * property, const PropertyContent & content, kestDiagnostics * diag, const char * context)
{
    PropertyStream s(content, diag, context);
    KEST_CHECK_ERR(kestROStreamReadAndEnforceVersion(&s.stream, 0, nullptr), kParseFailed);
    // The buffer has a fixed size, which is passed along so that the read is bounded by it as well
    // as by the box.
    KEST_CHECK_ERR(kestROStreamReadString(&s.stream, property->auxC.auxType, sizeof(property->auxC.auxType)), kParseFailed);
    return KEST_RESULT_OK;
}

kestResult parseItemAuxiliaryType(kestProperty * property, const PropertyContent & content, kestDiagnostics * diag)
{
    return parseAuxiliaryType(property, content, diag, "Box[auxC]");
}

kestResult parseTrackAuxiliaryType(kestProperty * property, const PropertyContent & content, kestDiagnostics * diag)
{
    return parseAuxiliaryType(property, content, diag, "Box[auxi]");
}

// AV1CodecConfigurationRecord: only the four fixed bytes; configOBUs are not needed here.
kestResult parseCodecConfiguration(kestProperty * property, const PropertyContent & content, kestDiagnostics * diag)
{
    PropertyStream s(content, diag, "Box[av1C]");
    kestROStream * stream = &s.stream;
    kestCodecConfigurationBox * av1C = &property->av1C;
    uint8_t marker = 0;
    uint8_t version = 0;
    // The fields are packed, so they must be read in exactly this order. A first byte of 0x81
    // gives marker 1 and version 1.
    KEST_CHECK_ERR(kestROStreamReadBitsU8(stream, &marker, 1), kParseFailed);
    if (marker != 1) {
        kestDiagnosticsPrintf(diag, "%.4s contains illegal marker: [%u]", "av1C", marker);
        return kParseFailed;
    }
    KEST_CHECK_ERR(kestROStreamReadBitsU8(stream, &version, 7), kParseFailed);
    if (version != 1) {
        kestDiagnosticsPrintf(diag, "%.4s contains illegal version: [%u]", "av1C", version);
        return kParseFailed;
    }
    // The second byte holds the profile and level, the third the tier and the format flags. For
    // example, 0x04 gives profile 0 and level index 4, and 0x0C gives 8-bit colour with both
    // subsampling flags set, which is 4:2:0.
    KEST_CHECK_ERR(kestROStreamReadBitsU8(stream, &av1C->seqProfile, 3), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadBitsU8(stream, &av1C->seqLevelIdx0, 5), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadBitsU8(stream, &av1C->seqTier0, 1), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadBitsU8(stream, &av1C->highBitdepth, 1), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadBitsU8(stream, &av1C->twelveBit, 1), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadBitsU8(stream, &av1C->monochrome, 1), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadBitsU8(stream, &av1C->chromaSubsamplingX, 1), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadBitsU8(stream, &av1C->chromaSubsamplingY, 1), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadBitsU8(stream, &av1C->chromaSamplePosition, 2), kParseFailed);
    // Reserved bits and initial_presentation_delay.
    KEST_CHECK_ERR(kestROStreamSkip(stream, 1), kParseFailed);
    return KEST_RESULT_OK;
}

// Handles the two kinds of colour description, an ICC profile or coded nclx values. One box sets
// at most one of the two flags; a file with both kinds has two 'colr' properties. Another colour
// type is accepted with both flags false, so users must test the flags before reading the values.
kestResult parseColourInformation(kestProperty * property, const PropertyContent & content, kestDiagnostics * diag)
{
    PropertyStream s(content, diag, "Box[colr]");
    kestROStream * stream = &s.stream;
    kestColourInformationBox * colr = &property->colr;
    // Cleared first so that an unknown colour type leaves both flags false.
    colr->hasICC = KEST_FALSE;
    colr->hasNCLX = KEST_FALSE;

    uint8_t colourType[4];
    KEST_CHECK_ERR(kestROStreamRead(stream, colourType, 4), kParseFailed);
    if (!memcmp(colourType, "rICC", 4) || !memcmp(colourType, "prof", 4)) {
        // The profile is fetched later through the input source; only its place is kept.
        colr->iccOffset = content.fileOffset + kestROStreamOffset(stream);
        // The profile is all that follows the four type bytes. Content of 560 bytes at file offset
        // 2000 gives iccOffset 2004 and iccSize 556.
        colr->iccSize = kestROStreamRemainingBytes(stream);
        if (colr->iccSize == 0) {
            kestDiagnosticsPrintf(diag, "Box[colr] contains empty ICC_profile");
            return kParseFailed;
        }
        // Set only after the size was found to be nonzero, so hasICC implies a profile with at
        // least one byte.
        colr->hasICC = KEST_TRUE;
    } else if (!memcmp(colourType, "nclx", 4)) {
        KEST_CHECK_ERR(kestROStreamReadU16(stream, &colr->colorPrimaries), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU16(stream, &colr->transferCharacteristics), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU16(stream, &colr->matrixCoefficients), kParseFailed);
        uint8_t fullRangeFlag = 0;
        uint8_t reserved = 0;
        // The top bit of the last byte is the range flag and the other seven are reserved: 0x80
        // means full range, 0x00 limited, and 0x81 is rejected below.
        KEST_CHECK_ERR(kestROStreamReadBitsU8(stream, &fullRangeFlag, 1), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadBitsU8(stream, &reserved, 7), kParseFailed);
        colr->range = fullRangeFlag ? KEST_RANGE_FULL : KEST_RANGE_LIMITED;
        if (reserved != 0) {
            kestDiagnosticsPrintf(diag, "Box[colr] contains nonzero reserved bits [%u]", reserved);
            return kParseFailed;
        }
        // Set last, so the flag is true only when all the values were read and the reserved bits
        // were zero.
        colr->hasNCLX = KEST_TRUE;
    }
    return KEST_RESULT_OK;
}

constexpr uint8_t kMaxPixiPlaneCount = 4;
constexpr uint8_t kMaxPixiPlaneDepth = 16;

// Requires one to four channels that all have the same depth, from 1 to 16 bits. A zero depth is
// an error in the file, while a valid layout that the library does not handle gives
// KEST_RESULT_NOT_IMPLEMENTED, so callers can tell the two apart.
kestResult parsePixelInformation(kestProperty * property, const PropertyContent & content, kestDiagnostics * diag)
{
    PropertyStream s(content, diag, "Box[pixi]");
    kestROStream * stream = &s.stream;
    kestPixelInformationProperty * pixi = &property->pixi;
    KEST_CHECK_ERR(kestROStreamReadAndEnforceVersion(stream, 0, nullptr), kParseFailed);
    KEST_CHECK_ERR(kestROStreamRead(stream, &pixi->planeCount, 1), kParseFailed);
    // Must come before the loop, since the count is used there to index planeDepths. It also
    // ensures that planeDepths[0] is filled when the property is accepted.
    if (pixi->planeCount == 0 || pixi->planeCount > kMaxPixiPlaneCount) {
        kestDiagnosticsPrintf(diag, "Box[pixi] contains unsupported plane count [%u]", pixi->planeCount);
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    for (uint8_t channel = 0; channel < pixi->planeCount; ++channel) {
        uint8_t depth = 0;
        KEST_CHECK_ERR(kestROStreamRead(stream, &depth, 1), kParseFailed);
        pixi->planeDepths[channel] = depth;
        if (depth == 0) {
            kestDiagnosticsPrintf(diag, "Box[pixi] plane depth shall not be 0 for channel %u", channel);
            return kParseFailed;
        }
        if (depth > kMaxPixiPlaneDepth) {
            kestDiagnosticsPrintf(diag, "Box[pixi] plane depth %d is not supported", depth);
            return KEST_RESULT_NOT_IMPLEMENTED;
        }
        // Channel 0 is compared with itself and passes. Depths 10, 10, 10 are accepted; 8, 8, 10
        // stop at channel 2.
        if (depth != pixi->planeDepths[0]) {
            kestDiagnosticsPrintf(diag, "Box[pixi] contains unsupported mismatched plane depths [%u != %u]", depth, pixi->planeDepths[0]);
            return KEST_RESULT_NOT_IMPLEMENTED;
        }
    }
    return KEST_RESULT_OK;
}

// Keeps the two numbers of the ratio unchecked. Either may be zero, so test them before dividing.
kestResult parsePixelAspectRatio(kestProperty * property, const PropertyContent & content, kestDiagnostics * diag)
{
    PropertyStream s(content, diag, "Box[pasp]");
    KEST_CHECK_ERR(kestROStreamReadU32(&s.stream, &property->pasp.hSpacing), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadU32(&s.stream, &property->pasp.vSpacing), kParseFailed);
    return KEST_RESULT_OK;
}

// Only reads the four fractions. Whether the denominators are nonzero and the crop fits the image
// is left to the code that applies it.
kestResult parseCleanAperture(kestProperty * property, const PropertyContent & content, kestDiagnostics * diag)
{
    PropertyStream s(content, diag, "Box[clap]");
    kestCleanApertureBox * clap = &property->clap;
    // Listed in the order of the box, each numerator before its denominator. The loop below
    // depends on this order, so do not sort the entries.
    uint32_t * const fields[] = { &clap->cleanApertureWidthN, &clap->cleanApertureWidthD, &clap->cleanApertureHeightN,
                                  &clap->cleanApertureHeightD, &clap->horizOffN,          &clap->horizOffD,
                                  &clap->vertOffN,            &clap->vertOffD };
    for (uint32_t * field : fields) {
        KEST_CHECK_ERR(kestROStreamReadU32(&s.stream, field), kParseFailed);
    }
    return KEST_RESULT_OK;
}

// The angle is a number of quarter turns, 0 to 3, not degrees. A byte of 0x03 means 270 degrees
// anticlockwise, while 0x05 has a reserved bit set and fails.
kestResult parseImageRotation(kestProperty * property, const PropertyContent & content, kestDiagnostics * diag)
{
    PropertyStream s(content, diag, "Box[irot]");
    uint8_t reserved = 0;
    KEST_CHECK_ERR(kestROStreamReadBitsU8(&s.stream, &reserved, 6), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadBitsU8(&s.stream, &property->irot.angle, 2), kParseFailed);
    if (reserved != 0) {
        kestDiagnosticsPrintf(diag, "Box[irot] contains nonzero reserved bits [%u]", reserved);
        return kParseFailed;
    }
    return KEST_RESULT_OK;
}

// The lowest bit selects the axis, so the stored value is 0 or 1. The seven bits above it must be
// zero.
kestResult parseImageMirror(kestProperty * property, const PropertyContent & content, kestDiagnostics * diag)
{
    PropertyStream s(content, diag, "Box[imir]");
    uint8_t reserved = 0;
    KEST_CHECK_ERR(kestROStreamReadBitsU8(&s.stream, &reserved, 7), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadBitsU8(&s.stream, &property->imir.axis, 1), kParseFailed);
    if (reserved != 0) {
        kestDiagnosticsPrintf(diag, "Box[imir] contains nonzero reserved bits [%u]", reserved);
        return kParseFailed;
    }
    return KEST_RESULT_OK;
}

// Two 16-bit values with no version or flags before them, unlike in 'ispe' or 'pixi'.
kestResult parseContentLightLevel(kestProperty * property, const PropertyContent & content, kestDiagnostics * diag)
{
    PropertyStream s(content, diag, "Box[clli]");
    KEST_CHECK_ERR(kestROStreamReadU16(&s.stream, &property->clli.maxCLL), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadU16(&s.stream, &property->clli.maxPALL), kParseFailed);
    return KEST_RESULT_OK;
}

// AV1 allows 32 operating points (operating_points_cnt_minus_1 has 5 bits).
constexpr uint8_t kMaxOperatingPoints = 32;

kestResult parseOperatingPointSelector(kestProperty * property, const PropertyContent & content, kestDiagnostics * diag)
{
    PropertyStream s(content, diag, "Box[a1op]");
    KEST_CHECK_ERR(kestROStreamRead(&s.stream, &property->a1op.opIndex, 1), kParseFailed);
    // Valid indices are 0 to 31. Whether the stream really has that operating point cannot be told
    // from this box.
    if (property->a1op.opIndex >= kMaxOperatingPoints) {
        kestDiagnosticsPrintf(diag, "Box[a1op] contains an unsupported operating point [%u]", property->a1op.opIndex);
        return kParseFailed;
    }
    return KEST_RESULT_OK;
}

// AV1 spatial_id has 2 bits; 0xFFFF selects every layer.
constexpr uint16_t kMaxLayerCount = 4;
constexpr uint16_t kAllLayers = 0xFFFF;

kestResult parseLayerSelector(kestProperty * property, const PropertyContent & content, kestDiagnostics * diag)
{
    PropertyStream s(content, diag, "Box[lsel]");
    KEST_CHECK_ERR(kestROStreamReadU16(&s.stream, &property->lsel.layerID), kParseFailed);
    const uint16_t layerID = property->lsel.layerID;
    // Accepts 0 to 3 and 0xFFFF; everything from 4 to 0xFFFE fails. Code that uses layerID as an
    // index must handle 0xFFFF first.
    if (layerID >= kMaxLayerCount && layerID != kAllLayers) {
        kestDiagnosticsPrintf(diag, "Box[lsel] contains an unsupported layer [%u]", layerID);
        return kParseFailed;
    }
    return KEST_RESULT_OK;
}

// Reads the byte sizes of the layers into a fixed array, whose length sets how many are read. The
// first byte chooses whether they take 16 or 32 bits each in the file.
kestResult parseLayeredImageIndexing(kestProperty * property, const PropertyContent & content, kestDiagnostics * diag)
{
    PropertyStream s(content, diag, "Box[a1lx]");
    uint8_t largeSize = 0;
    KEST_CHECK_ERR(kestROStreamRead(&s.stream, &largeSize, 1), kParseFailed);
    // Only the lowest bit has a meaning, so 0 and 1 are the valid values.
    if (largeSize > 1) {
        kestDiagnosticsPrintf(diag, "Box[a1lx] has bits set in the reserved section [%u]", largeSize);
        return kParseFailed;
    }
    for (uint32_t & layerSize : property->a1lx.layerSize) {
        if (largeSize) {
            KEST_CHECK_ERR(kestROStreamReadU32(&s.stream, &layerSize), kParseFailed);
        } else {
            uint16_t smallSize = 0;
            KEST_CHECK_ERR(kestROStreamReadU16(&s.stream, &smallSize), kParseFailed);
            // Widened, so users of layerSize need not know which width the file had.
            layerSize = smallSize;
        }
    }
    return KEST_RESULT_OK;
}

// Keeps a property that the library does not interpret, with its payload and user type, so that it
// can still be reported and its place in the list is kept.
kestResult parseOpaque(kestProperty * property, const kestBoxHeader & header, const PropertyContent & content)
{
    // Tells kestPropertyListDestroy that this property has a payload to free.
    property->isOpaque = KEST_TRUE;
    memcpy(property->opaque.usertype, header.usertype, sizeof(property->opaque.usertype));
    return kestRWDataSet(&property->opaque.boxPayload, content.data, content.size);
}

// Pairs a box type with its parser. The type has no terminating zero, so compare it with memcmp
// over four bytes.
struct PropertyType {
    char type[4];
    PropertyParser parse;
};

// The auxiliary type is handled apart: 'auxC' for items, 'auxi' for tracks.
constexpr PropertyType kInterpretedProperties[] = {
    { { 'i', 's', 'p', 'e' }, parseSpatialExtents },     { { 'a', 'v', '1', 'C' }, parseCodecConfiguration },
    { { 'c', 'o', 'l', 'r' }, parseColourInformation },  { { 'p', 'i', 'x', 'i' }, parsePixelInformation },
    { { 'p', 'a', 's', 'p' }, parsePixelAspectRatio },   { { 'c', 'l', 'a', 'p' }, parseCleanAperture },
    { { 'i', 'r', 'o', 't' }, parseImageRotation },      { { 'i', 'm', 'i', 'r' }, parseImageMirror },
    { { 'c', 'l', 'l', 'i' }, parseContentLightLevel },  { { 'a', '1', 'o', 'p' }, parseOperatingPointSelector },
    { { 'l', 's', 'e', 'l' }, parseLayerSelector },      { { 'a', '1', 'l', 'x' }, parseLayeredImageIndexing },
};

// Returns the parser for a type, or null when the property is to be kept as opaque. The auxiliary
// type depends on the context: 'auxC' in a track and 'auxi' in an item are not interpreted and end
// up opaque.
PropertyParser findPropertyParser(const uint8_t type[4], kestBool isTrack)
{
    if (!memcmp(type, isTrack ? "auxi" : "auxC", 4)) {
        return isTrack ? parseTrackAuxiliaryType : parseItemAuxiliaryType;
    }
    for (const PropertyType & known : kInterpretedProperties) {
        if (!memcmp(type, known.type, 4)) {
            return known.parse;
        }
    }
    return nullptr;
}

} // namespace

kestBool kestPropertyListCreate(kestArray * properties)
{
    return kestArrayCreate(properties, sizeof(kestProperty), kPropertyListInitialCapacity);
}

// Frees the payloads of opaque properties, then the array. The parsers for known types allocate
// nothing, so their entries need no cleanup. Pointers returned by kestPropertyFind are invalid
// afterwards.
void kestPropertyListDestroy(kestArray * properties)
{
    for (uint32_t i = 0; i < properties->count; ++i) {
        kestProperty * property = kestArrayAt<kestProperty>(properties, i);
        if (property->isOpaque) {
            kestRWDataFree(&property->opaque.boxPayload);
        }
    }
    kestArrayDestroy(properties);
}

// Appends one property per child box, in file order and without dropping any, because items refer
// to properties by their position in this list. The same code reads the child boxes of an 'av01'
// sample entry, with isTrack set. On failure the list keeps what was added so far and the caller
// still has to destroy it.
kestResult kestParseItemPropertyContainerBox(kestArray * properties,
                                             uint64_t rawOffset,
                                             const uint8_t * raw,
                                             size_t rawLen,
                                             kestBool isTrack,
                                             kestDiagnostics * diag)
{
    kestROData data = { raw, rawLen };
    kestROStream stream;
    kestROStreamStart(&stream, &data, diag, "Box[ipco]");
    while (kestROStreamHasBytesLeft(&stream, 1)) {
        kestBoxHeader header;
        KEST_CHECK_ERR(kestROStreamReadBoxHeader(&stream, &header), kParseFailed);
        const PropertyContent content = { kestROStreamCurrent(&stream), static_cast<size_t>(header.size),
                                          rawOffset + kestROStreamOffset(&stream) };

        // Pushed before parsing so that the parser can write straight into the list. An entry
        // whose parsing fails therefore remains in it.
        kestProperty * property = kestArrayPushTyped<kestProperty>(properties);
        if (!property) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        memcpy(property->type, header.type, 4);
        // Must be set before a parser can fail, since kestPropertyListDestroy reads the flag on
        // every entry, including one only half filled.
        property->isOpaque = KEST_FALSE;
        const PropertyParser parse = findPropertyParser(header.type, isTrack);
        if (parse) {
            KEST_CHECK_RESULT(parse(property, content, diag));
        } else {
            KEST_CHECK_RESULT(parseOpaque(property, header, content));
        }
        // The parser used a separate stream, so this one still stands at the start of the content.
        // Bytes that the parser left unread are skipped too.
        KEST_CHECK_ERR(kestROStreamSkip(&stream, content.size), kParseFailed);
    }
    return KEST_RESULT_OK;
}

// Returns the first property of that type, or null. Later duplicates are not seen, and opaque
// properties match as well, since only the four type bytes are compared. The pointer refers into
// the array, so do not keep it while properties are still being added.
kestProperty * kestPropertyFind(const kestArray * properties, const char * type)
{
    for (uint32_t i = 0; i < properties->count; ++i) {
        kestProperty * property = kestArrayAt<kestProperty>(properties, i);
        if (!memcmp(property->type, type, 4)) {
            return property;
        }
    }
    return nullptr;
}

// Recognizes the two identifiers in use for alpha planes. The whole string must match, including
// case, so a longer string with one of them as its prefix is not alpha.
kestBool kestIsAlphaURN(const char * urn)
{
    return !strcmp(urn, "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha") || !strcmp(urn, "urn:mpeg:hevc:2015:auxid:1");
}
