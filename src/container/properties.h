// Item properties (ISO/IEC 23008-12 'iprp'): the parsed record of every property the library
// interprets, the 'ipco' container parser (also used for the child boxes of an AV1 sample entry)
// and the 'ipma' association parser.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/array.h"
#include "kest/kest.h"

struct kestMeta;

struct kestImageSpatialExtents {
    uint32_t width;
    uint32_t height;
};

// Longest auxiliary type kept, terminator included; longer URNs are cut.
constexpr size_t kAuxiliaryTypeCapacity = 64;

struct kestAuxiliaryType {
    char auxType[kAuxiliaryTypeCapacity];
};

struct kestColourInformationBox {
    kestBool hasICC;
    uint64_t iccOffset; // absolute file offset of the profile; read later through the kestIO
    uint64_t iccSize;
    kestBool hasNCLX;
    uint16_t colorPrimaries;
    uint16_t transferCharacteristics;
    uint16_t matrixCoefficients;
    kestRange range;
};

// The four fixed bytes of an AV1CodecConfigurationRecord ('av1C').
struct kestCodecConfigurationBox {
    uint8_t seqProfile;
    uint8_t seqLevelIdx0;
    uint8_t seqTier0;
    uint8_t highBitdepth;
    uint8_t twelveBit;
    uint8_t monochrome;
    uint8_t chromaSubsamplingX;
    uint8_t chromaSubsamplingY;
    uint8_t chromaSamplePosition;
};

struct kestPixelInformationProperty {
    uint8_t planeDepths[4];
    uint8_t planeCount; // 1 to 4
};

struct kestOperatingPointSelectorProperty {
    uint8_t opIndex; // 0 to 31
};

struct kestLayerSelectorProperty {
    uint16_t layerID; // 0 to 3, or 0xFFFF for all layers
};

struct kestLayeredImageIndexingProperty {
    uint32_t layerSize[3];
};

// A property the library does not interpret, kept byte for byte.
struct kestOpaqueProperty {
    uint8_t usertype[16]; // extended type of a 'uuid' box, zero otherwise
    kestRWData boxPayload; // the box content
};

struct kestProperty {
    uint8_t type[4];
    kestBool isOpaque;
    kestBool essential; // in an item's list: its 'ipma' association is marked essential
    // Selected by type; isOpaque selects opaque.
    union {
        kestImageSpatialExtents ispe;
        kestAuxiliaryType auxC; // 'auxC' for items, 'auxi' for tracks
        kestColourInformationBox colr;
        kestCodecConfigurationBox av1C;
        kestPixelInformationProperty pixi;
        kestPixelAspectRatioBox pasp;
        kestCleanApertureBox clap;
        kestImageRotation irot;
        kestImageMirror imir;
        kestContentLightLevelInformationBox clli;
        kestOperatingPointSelectorProperty a1op;
        kestLayerSelectorProperty lsel;
        kestLayeredImageIndexingProperty a1lx;
        kestOpaqueProperty opaque;
    };
};

constexpr uint32_t kPropertyListInitialCapacity = 16;

// A property list is a kestArray of kestProperty. Lists made by the 'ipco' parser own the payloads
// of their opaque entries. An item's list (filled by 'ipma') only views them: see meta.h.
kestBool kestPropertyListCreate(kestArray * properties);
// Frees the payload of every opaque entry, then the list.
void kestPropertyListDestroy(kestArray * properties);

// Parses the children of an 'ipco' box (or of an AV1 sample entry when isTrack is set) into
// properties, in file order. rawOffset is the absolute file offset of raw, so that ICC profiles
// can be located in the file.
kestResult kestParseItemPropertyContainerBox(kestArray * properties,
                                             uint64_t rawOffset,
                                             const uint8_t * raw,
                                             size_t rawLen,
                                             kestBool isTrack,
                                             kestDiagnostics * diag);

// The (version, flags) pairs of the 'ipma' boxes already read in one 'iprp'. ISO/IEC 14496-12
// allows one 'ipma' per pair; four pairs are all that an 'iprp' can meaningfully hold.
struct kestIpmaVersionsAndFlags {
    uint32_t values[4];
    uint32_t count;
};

// Faults of early writers that a caller may let pass by clearing KEST_STRICT_OLD_WRITER_FAULTS.
// A parser given null refuses them all.
struct kestOldWriterLeniency {
    bool relaxed; // the strict bit is cleared
    bool imageSequence; // the file's brands include 'avis'
    kestDiagnostics * notes; // receives one "[Relaxed] ..." note per rule let pass
};

// Parses one 'ipma' box, attaching properties of meta->properties to the items of meta.
kestResult kestParseItemPropertyAssociation(kestMeta * meta,
                                            const uint8_t * raw,
                                            size_t rawLen,
                                            kestDiagnostics * diag,
                                            kestIpmaVersionsAndFlags * seen,
                                            const kestOldWriterLeniency * leniency = nullptr);

// The first property of the given 4CC in list order, or null.
kestProperty * kestPropertyFind(const kestArray * properties, const char * type);

// True for the two auxiliary type URNs that mark an alpha plane image.
kestBool kestIsAlphaURN(const char * urn);
