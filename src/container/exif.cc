// Exif payloads: locating the TIFF header and the orientation tag, and mapping the orientation
// to the 'irot' and 'imir' item properties that express it in an AVIF file.
#include "container/exif.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "container/stream.h"
#include "core/result.h"

namespace {

constexpr uint8_t kTiffHeaderLittleEndian[4] = { 'I', 'I', 42, 0 };
constexpr uint8_t kTiffHeaderBigEndian[4] = { 'M', 'M', 0, 42 };
constexpr uint64_t kTiffHeaderSignatureSize = 4;

constexpr uint16_t kOrientationTag = 274;
constexpr uint16_t kTypeShort = 3;

// The transforms that display an image stored with Exif orientation 1 to 8 upright: an
// anticlockwise rotation by angle quarter turns, then an optional mirror about axis.
struct OrientationTransform {
    kestTransformFlags flags;
    uint8_t angle;
    uint8_t axis;
};
constexpr std::array<OrientationTransform, 9> kOrientationTransforms = { {
    { KEST_TRANSFORM_NONE, 0, 0 }, // no orientation entry
    { KEST_TRANSFORM_NONE, 0, 0 },
    { KEST_TRANSFORM_IMIR, 0, 1 },
    { KEST_TRANSFORM_IROT, 2, 0 },
    { KEST_TRANSFORM_IMIR, 0, 0 },
    { KEST_TRANSFORM_IROT | KEST_TRANSFORM_IMIR, 1, 0 },
    { KEST_TRANSFORM_IROT, 3, 0 },
    { KEST_TRANSFORM_IROT | KEST_TRANSFORM_IMIR, 3, 0 },
    { KEST_TRANSFORM_IROT, 1, 0 },
} };

struct IfdEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint16_t firstValue; // the first 16 bits of the value field
};

kestBool kestReadIfdEntry(kestROStream * stream, kestBool littleEndian, IfdEntry * entry, uint64_t * valueOffset)
{
    KEST_CHECK(kestROStreamReadU16Endianness(stream, &entry->tag, littleEndian));
    KEST_CHECK(kestROStreamReadU16Endianness(stream, &entry->type, littleEndian));
    KEST_CHECK(kestROStreamReadU32Endianness(stream, &entry->count, littleEndian));
    *valueOffset = kestROStreamOffset(stream);
    KEST_CHECK(kestROStreamReadU16Endianness(stream, &entry->firstValue, littleEndian));
    return kestROStreamSkip(stream, 2);
}

bool kestIsOrientationEntry(const IfdEntry & entry)
{
    return entry.tag == kOrientationTag && entry.type == kTypeShort && entry.count == 1 && entry.firstValue >= 1 &&
           entry.firstValue <= 8;
}

} // namespace

extern "C" {

kestResult kestGetExifTiffHeaderOffset(const uint8_t * exif, size_t exifSize, uint64_t * offset)
{
    *offset = 0;
    if (!exif || exifSize < kTiffHeaderSignatureSize + 1) {
        return KEST_RESULT_INVALID_EXIF_PAYLOAD;
    }
    kestROData raw = { exif, exifSize };
    kestROStream stream;
    kestROStreamStart(&stream, &raw, nullptr, "Exif");
    // The header is followed by at least its IFD0 offset, so it cannot sit in the last four bytes.
    const uint64_t candidates = std::min<uint64_t>(exifSize, 0xFFFFFFFF) - kTiffHeaderSignatureSize;
    for (uint64_t candidate = 0; candidate < candidates; ++candidate) {
        kestROStreamSetOffset(&stream, candidate);
        uint8_t signature[kTiffHeaderSignatureSize];
        if (!kestROStreamRead(&stream, signature, sizeof(signature))) {
            break;
        }
        if (!memcmp(signature, kTiffHeaderLittleEndian, sizeof(signature)) || !memcmp(signature, kTiffHeaderBigEndian, sizeof(signature))) {
            *offset = candidate;
            return KEST_RESULT_OK;
        }
    }
    return KEST_RESULT_INVALID_EXIF_PAYLOAD;
}

kestResult kestGetExifOrientationOffset(const uint8_t * exif, size_t exifSize, uint64_t * offset)
{
    uint64_t tiffHeaderOffset;
    KEST_CHECK_RESULT(kestGetExifTiffHeaderOffset(exif, exifSize, &tiffHeaderOffset));

    // Offsets inside the TIFF structure count from the header's first byte.
    kestROData tiff = { exif + tiffHeaderOffset, exifSize - tiffHeaderOffset };
    kestROStream stream;
    kestROStreamStart(&stream, &tiff, nullptr, "Exif");
    uint8_t byteOrder;
    KEST_CHECK_ERR(kestROStreamRead(&stream, &byteOrder, 1), KEST_RESULT_INVALID_EXIF_PAYLOAD);
    const kestBool littleEndian = byteOrder == 'I';
    kestROStreamSetOffset(&stream, kTiffHeaderSignatureSize);

    uint32_t ifd0Offset;
    KEST_CHECK_ERR(kestROStreamReadU32Endianness(&stream, &ifd0Offset, littleEndian), KEST_RESULT_INVALID_EXIF_PAYLOAD);
    kestROStreamSetOffset(&stream, ifd0Offset); // past the end: the next read fails
    uint16_t entryCount;
    KEST_CHECK_ERR(kestROStreamReadU16Endianness(&stream, &entryCount, littleEndian), KEST_RESULT_INVALID_EXIF_PAYLOAD);

    for (uint16_t i = 0; i < entryCount; ++i) {
        IfdEntry entry;
        uint64_t valueOffset;
        KEST_CHECK_ERR(kestReadIfdEntry(&stream, littleEndian, &entry, &valueOffset), KEST_RESULT_INVALID_EXIF_PAYLOAD);
        if (kestIsOrientationEntry(entry)) {
            // A SHORT sits in the first two bytes of the value field: its low byte is the
            // first of them in little-endian order and the second in big-endian order.
            *offset = tiffHeaderOffset + valueOffset + (littleEndian ? 0 : 1);
            return KEST_RESULT_OK;
        }
    }
    *offset = exifSize;
    return KEST_RESULT_OK;
}

kestResult kestImageSetMetadataExif(kestImage * image, const uint8_t * exif, size_t exifSize)
{
    if (!exif && exifSize != 0) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    KEST_CHECK_RESULT(kestRWDataSet(&image->exif, exif, exifSize));
    // The payload is kept even when its orientation cannot be read.
    kestImageExtractExifOrientationToIrotImir(image);
    return KEST_RESULT_OK;
}

} // extern "C"

void kestImageExtractExifOrientationToIrotImir(kestImage * image)
{
    const size_t exifSize = static_cast<size_t>(image->exif.size);
    uint64_t orientationOffset;
    if (kestGetExifOrientationOffset(image->exif.data, exifSize, &orientationOffset) != KEST_RESULT_OK) {
        return;
    }
    uint8_t orientation = 0;
    if (orientationOffset < exifSize) {
        kestROData raw = { image->exif.data, image->exif.size };
        kestROStream stream;
        kestROStreamStart(&stream, &raw, nullptr, "Exif");
        kestROStreamSetOffset(&stream, orientationOffset);
        if (!kestROStreamRead(&stream, &orientation, 1) || orientation > 8) {
            orientation = 0;
        }
    }
    const OrientationTransform & transform = kOrientationTransforms[orientation];
    image->transformFlags &= ~static_cast<kestTransformFlags>(KEST_TRANSFORM_IROT | KEST_TRANSFORM_IMIR);
    image->transformFlags |= transform.flags;
    image->irot.angle = transform.angle;
    image->imir.axis = transform.axis;
}
