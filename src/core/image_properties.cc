// Metadata carried by an image: ICC and XMP payloads, opaque item properties, and the gain map
// record. Also the shared dimension-limit test.
#include <array>
#include <cstring>

#include "core/image.h"
#include "core/memory.h"

namespace {

// Box types the library interprets or writes itself; callers may not add them as opaque properties.
constexpr std::array<const char *, 45> kKnownBoxTypes = {
    "ftyp", "uuid", "meta", "hdlr", "pitm", "dinf", "dref", "idat", "iloc", "iinf", "infe", "iprp",
    "ipco", "av1C", "av2C", "ispe", "pixi", "pasp", "colr", "auxC", "clap", "irot", "imir", "clli",
    "cclv", "mdcv", "amve", "reve", "ndwt", "a1op", "lsel", "a1lx", "cmin", "cmex", "ipma", "iref",
    "auxl", "thmb", "dimg", "prem", "cdsc", "grpl", "altr", "ster", "mdat",
};

// Stored for properties whose box type is not uuid, so their usertype is sixteen zero bytes and
// never uninitialised memory.
constexpr uint8_t kZeroUsertype[16] = {};
constexpr uint8_t kUUIDBoxType[4] = { 'u', 'u', 'i', 'd' };

} // namespace

// Compares exactly four bytes, because boxtype carries no terminating zero. The list includes
// uuid, so that type cannot be added through kestImageAddOpaqueProperty and has to come with a
// checked UUID.
kestBool kestIsKnownBoxType(const uint8_t boxtype[4])
{
    for (const char * known : kKnownBoxTypes) {
        if (memcmp(boxtype, known, 4) == 0) {
            return KEST_TRUE;
        }
    }
    return KEST_FALSE;
}

kestBool kestIsValidUUID(const uint8_t uuid[16])
{
    // The top two bits of byte 8 hold the variant: 0xA7 & 0xC0 gives 0x80 and passes, while an
    // all-zero UUID stops here.
    if ((uuid[8] & 0xC0) != 0x80) {
        return KEST_FALSE;
    }
    const uint8_t version = uuid[6] >> 4;
    return version >= 1 && version <= 8;
}

kestBool kestDimensionsTooLarge(uint32_t width, uint32_t height, uint32_t sizeLimit, uint32_t dimensionLimit)
{
    if (height == 0) {
        return KEST_TRUE; // callers reject empty sizes first; never divide by zero
    }
    // Dividing avoids a product that wraps: 65536 x 65536 is 0 in 32 bits, but with a limit of
    // 1000000 the quotient is 15 and 65536 exceeds it. Rounding down loses nothing, since width is
    // a whole number.
    if (width > sizeLimit / height) {
        return KEST_TRUE;
    }
    return dimensionLimit != 0 && (width > dimensionLimit || height > dimensionLimit);
}

void kestImageClearProperties(kestImage * image)
{
    // Payloads go first, because the list holds the only pointers to them. Resetting the pointer
    // and count afterwards makes a second call harmless and lets the list be filled again.
    for (uint64_t i = 0; i < image->numProperties; ++i) {
        kestRWDataFree(&image->properties[i].boxPayload);
    }
    kestFree(image->properties);
    image->properties = nullptr;
    image->numProperties = 0;
}

// Grows the list by exactly one entry per call, so pointers to earlier entries become invalid. If
// the list itself cannot be grown, the image is left as it was.
kestResult kestImagePushProperty(kestImage * image,
                                 const uint8_t boxtype[4],
                                 const uint8_t usertype[16],
                                 const uint8_t * data,
                                 size_t dataSize)
{
    const uint64_t newCount = image->numProperties + 1;
    // A count that wrapped to 0 or a byte size beyond size_t is refused before the multiplication
    // below.
    if (newCount == 0 || newCount > SIZE_MAX / sizeof(kestImageItemProperty)) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    kestImageItemProperty * grown =
        static_cast<kestImageItemProperty *>(kestAlloc(static_cast<size_t>(newCount) * sizeof(kestImageItemProperty)));
    if (!grown) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // The bytewise copy hands the payload pointers over to the new list, so the old list is freed
    // without freeing its payloads.
    if (image->numProperties) {
        memcpy(grown, image->properties, static_cast<size_t>(image->numProperties) * sizeof(kestImageItemProperty));
    }
    kestFree(image->properties);
    image->properties = grown;
    image->numProperties = newCount;

    kestImageItemProperty & added = grown[newCount - 1];
    // kestRWDataSet reads the old size and frees the old pointer, so both must be zero before it
    // runs.
    memset(&added, 0, sizeof(added));
    memcpy(added.boxtype, boxtype, sizeof(added.boxtype));
    memcpy(added.usertype, usertype, sizeof(added.usertype));
    // The entry is already counted here. If the payload copy fails, it stays in the list with an
    // empty payload, which kestImageClearProperties can release.
    return kestRWDataSet(&added.boxPayload, data, dataSize);
}

extern "C" {

kestResult kestImageSetProfileICC(kestImage * image, const uint8_t * icc, size_t iccSize)
{
    return kestRWDataSet(&image->icc, icc, iccSize);
}

kestResult kestImageSetMetadataXMP(kestImage * image, const uint8_t * xmp, size_t xmpSize)
{
    return kestRWDataSet(&image->xmp, xmp, xmpSize);
}

kestResult kestImageAddOpaqueProperty(kestImage * image, const uint8_t boxtype[4], const uint8_t * data, size_t dataSize)
{
    if (kestIsKnownBoxType(boxtype)) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    return kestImagePushProperty(image, boxtype, kZeroUsertype, data, dataSize);
}

kestResult kestImageAddUUIDProperty(kestImage * image, const uint8_t uuid[16], const uint8_t * data, size_t dataSize)
{
    if (!kestIsValidUUID(uuid)) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    return kestImagePushProperty(image, kUUIDBoxType, uuid, data, dataSize);
}

kestGainMap * kestGainMapCreate(void)
{
    kestGainMap * gainMap = kestAllocZeroed<kestGainMap>();
    if (!gainMap) {
        return nullptr;
    }
    // Each fraction gets denominator 1, so the zero-filled values read as 0/1 instead of 0/0;
    // gamma starts at 1/1.
    for (int c = 0; c < 3; ++c) {
        gainMap->gainMapMin[c].d = 1;
        gainMap->gainMapMax[c].d = 1;
        gainMap->gainMapGamma[c] = { 1, 1 };
        gainMap->baseOffset[c].d = 1;
        gainMap->alternateOffset[c].d = 1;
    }
    gainMap->baseHdrHeadroom.d = 1;
    gainMap->alternateHdrHeadroom.d = 1;
    gainMap->useBaseColorSpace = KEST_TRUE;
    gainMap->altColorPrimaries = KEST_COLOR_PRIMARIES_UNSPECIFIED;
    gainMap->altTransferCharacteristics = KEST_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
    gainMap->altMatrixCoefficients = KEST_MATRIX_COEFFICIENTS_UNSPECIFIED;
    gainMap->altYUVRange = KEST_RANGE_FULL;
    return gainMap;
}

// The gain map owns its image and its altICC bytes, so both are released before the record that
// points to them.
void kestGainMapDestroy(kestGainMap * gainMap)
{
    if (!gainMap) {
        return;
    }
    kestImageDestroy(gainMap->image);
    kestRWDataFree(&gainMap->altICC);
    kestFree(gainMap);
}

} // extern "C"
