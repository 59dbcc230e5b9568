// Tone-map metadata of an HDR gain map (ISO 21496-1): the checks every reader and writer applies
// to a kestGainMap's numbers, the equality tests used for grid cells, and the 'tmap' derived item
// payload that carries the numbers in a file.
#pragma once

#include "container/stream.h"
#include "kest/kest.h"

// Byte size of a 'tmap' payload after its version byte, with one or three channel records.
constexpr uint64_t kToneMapSingleChannelMetadataSize = 61;
constexpr uint64_t kToneMapMultiChannelMetadataSize = 141;

// KEST_RESULT_OK, or KEST_RESULT_INVALID_ARGUMENT with the reason in diag.
kestResult kestGainMapValidateMetadata(const kestGainMap * gainMap, kestDiagnostics * diag);

// True when channels 1 and 2 hold exactly the fractions of channel 0.
kestBool kestGainMapMetadataIsSingleChannel(const kestGainMap * gainMap);

// The numbers that shape the alternate rendition (headrooms and per-channel fractions);
// useBaseColorSpace is not compared.
kestBool kestGainMapMetadataEqual(const kestGainMap * a, const kestGainMap * b);
// The description of the alternate rendition: ICC, CICP, range, depth, plane count and CLLI.
kestBool kestGainMapAltMetadataEqual(const kestGainMap * a, const kestGainMap * b);

// Reads the fields that follow writer_version (flags, headrooms, channel records) into gainMap.
// A single channel record is copied to all three channels. Fields are stored as they are read.
kestBool kestGainMapReadMetadata(kestGainMap * gainMap, kestROStream * stream);

// Reads a whole 'tmap' payload into gainMap (which the caller has set to the gain map defaults).
// An unsupported version or minimum version records a message, leaves gainMap untouched and
// returns KEST_RESULT_OK with *supported false: the caller then ignores the gain map. A truncated,
// trailing or invalid payload gives KEST_RESULT_INVALID_TONE_MAPPED_IMAGE.
kestResult kestParseToneMappedImagePayload(kestGainMap * gainMap,
                                           const kestROData * payload,
                                           kestDiagnostics * diag,
                                           kestBool * supported);

// Validates gainMap and writes its 'tmap' payload into payload (one channel record when all three
// channels are equal, else three), trimmed to the bytes written.
kestResult kestWriteToneMappedImagePayload(kestRWData * payload, const kestGainMap * gainMap, kestDiagnostics * diag);
