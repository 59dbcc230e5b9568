// Property records of a file description: the interpreted values copied field by field from the
// parsed properties, the content of the others copied byte for byte.
#include <cstring>

#include "decode/describe.h"

namespace {

// Compares exactly four bytes with memcmp, so property.type needs no terminating zero. Every
// literal passed as type must hold at least four characters.
bool isType(const kestProperty & property, const char * type)
{
    return memcmp(property.type, type, 4) == 0;
}

// Picks the member of described->value by the four-character type and fills only that one. A type
// matched by no branch leaves the value as it was. describeProperty calls this only for properties
// that are not opaque, so a newly parsed type also needs a branch here, or its description will
// say interpreted while carrying no value.
void copyValue(const kestProperty & property, kestPropertyDescription * described)
{
    if (isType(property, "ispe")) {
        described->value.ispe.width = property.ispe.width;
        described->value.ispe.height = property.ispe.height;
    } else if (isType(property, "auxC") || isType(property, "auxi")) {
        // Both 'auxC' and 'auxi' keep their string in property.auxC. The copy below is sized by
        // the source array, so this assertion is what keeps it from running past the destination
        // if one capacity is changed alone.
        static_assert(sizeof(described->value.auxC.auxType) == sizeof(property.auxC.auxType), "auxiliary type capacity");
        memcpy(described->value.auxC.auxType, property.auxC.auxType, sizeof(property.auxC.auxType));
        // Overwrites the last byte whatever was copied, so readers can treat auxType as a C
        // string. A string that filled the whole array loses its final character.
        described->value.auxC.auxType[sizeof(described->value.auxC.auxType) - 1] = '\0';
    } else if (isType(property, "colr")) {
        const kestColourInformationBox & colr = property.colr;
        // The ICC profile is described by its offset and size only; its bytes are not copied into
        // the description.
        described->value.colr.hasICC = colr.hasICC;
        described->value.colr.iccOffset = colr.iccOffset;
        described->value.colr.iccSize = colr.iccSize;
        described->value.colr.hasNCLX = colr.hasNCLX;
        described->value.colr.colorPrimaries = colr.colorPrimaries;
        described->value.colr.transferCharacteristics = colr.transferCharacteristics;
        described->value.colr.matrixCoefficients = colr.matrixCoefficients;
        described->value.colr.range = colr.range;
    } else if (isType(property, "av1C")) {
        const kestCodecConfigurationBox & av1C = property.av1C;
        described->value.av1C.seqProfile = av1C.seqProfile;
        described->value.av1C.seqLevelIdx0 = av1C.seqLevelIdx0;
        described->value.av1C.seqTier0 = av1C.seqTier0;
        described->value.av1C.highBitdepth = av1C.highBitdepth;
        described->value.av1C.twelveBit = av1C.twelveBit;
        described->value.av1C.monochrome = av1C.monochrome;
        described->value.av1C.chromaSubsamplingX = av1C.chromaSubsamplingX;
        described->value.av1C.chromaSubsamplingY = av1C.chromaSubsamplingY;
        described->value.av1C.chromaSamplePosition = av1C.chromaSamplePosition;
    } else if (isType(property, "pixi")) {
        described->value.pixi.planeCount = property.pixi.planeCount;
        memcpy(described->value.pixi.planeDepths, property.pixi.planeDepths, sizeof(property.pixi.planeDepths));
    } else if (isType(property, "pasp")) {
        described->value.pasp = property.pasp;
    } else if (isType(property, "clap")) {
        described->value.clap = property.clap;
    } else if (isType(property, "irot")) {
        described->value.irot = property.irot;
    } else if (isType(property, "imir")) {
        described->value.imir = property.imir;
    } else if (isType(property, "clli")) {
        described->value.clli = property.clli;
    } else if (isType(property, "a1op")) {
        described->value.a1op.opIndex = property.a1op.opIndex;
    } else if (isType(property, "lsel")) {
        described->value.lsel.layerID = property.lsel.layerID;
    } else if (isType(property, "a1lx")) {
        memcpy(described->value.a1lx.layerSize, property.a1lx.layerSize, sizeof(property.a1lx.layerSize));
    }
}

// Fills one record in one of two ways. An interpreted property gets a value through copyValue and
// needs no further storage; an opaque one gets its usertype and a copy of its payload, which is
// the only step here that can fail.
kestResult describeProperty(kestDescriptionStorage * storage, const kestProperty & property, kestPropertyDescription * described)
{
    memcpy(described->type, property.type, 4);
    described->essential = property.essential;
    described->interpreted = property.isOpaque ? KEST_FALSE : KEST_TRUE;
    if (!property.isOpaque) {
        copyValue(property, described);
        return KEST_RESULT_OK;
    }
    // Copied for every opaque property, whatever its type, so a reader has to check type before
    // giving these bytes a meaning.
    memcpy(described->usertype, property.opaque.usertype, sizeof(described->usertype));
    const kestRWData & payload = property.opaque.boxPayload;
    // An empty payload needs no allocation and leaves described->payload untouched, so a null from
    // the allocator below can only mean that memory ran out.
    if (payload.size > 0) {
        uint8_t * bytes = kestDescriptionMake<uint8_t>(storage, static_cast<size_t>(payload.size));
        if (!bytes) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        // The bytes are duplicated so that the description does not point into the buffer of the
        // parsed property.
        memcpy(bytes, payload.data, static_cast<size_t>(payload.size));
        described->payload = { bytes, payload.size };
    }
    return KEST_RESULT_OK;
}

} // namespace

// Builds two parallel arrays in the storage: the records themselves and a list of pointers to
// them, which is what the caller receives. The outputs are set only after every property has been
// described, so on failure they keep their old values, and whatever was already allocated stays
// with the storage until that is destroyed.
kestResult kestDescribeProperties(kestDescriptionStorage * storage,
                                  const kestArray * properties,
                                  const kestPropertyDescription * const ** outList,
                                  uint32_t * outCount)
{
    const uint32_t count = properties->count;
    auto ** list = kestDescriptionMake<const kestPropertyDescription *>(storage, count);
    auto * records = kestDescriptionMake<kestPropertyDescription>(storage, count);
    // With no properties a null array is not an error: the call succeeds with a count of 0, and
    // readers must go by the count rather than by the pointer.
    if (count > 0 && (!list || !records)) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const kestResult result = describeProperty(storage, *kestArrayAt<kestProperty>(properties, i), &records[i]);
        if (result != KEST_RESULT_OK) {
            return result;
        }
        // The records are allocated once at their full count and never move, so these addresses
        // stay valid while later records are filled. With three properties, list[2] points at
        // records[2].
        list[i] = &records[i];
    }
    *outList = list;
    *outCount = count;
    return KEST_RESULT_OK;
}
