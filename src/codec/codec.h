// The one interface through which all AV1 work goes: a record of settings and four operations.
#pragma once

#include <cstdint>

#include "core/array.h"
#include "decode/sample.h"
#include "kest/kest.h"

typedef uint32_t kestCodecType;
enum : uint32_t {
    KEST_CODEC_TYPE_UNKNOWN = 0,
    KEST_CODEC_TYPE_AV1 = 1
};

struct kestCodec;
struct kestCodecInternal; // the adapter's private state
struct kestCodecSpecificOptions; // encoder options
struct kestCodecEncodeParams; // per-call encoding parameters
struct kestEncoder;

// Decodes one coded sample (or flushes with null) into image, whose planes are then borrowed from
// the codec until its next call.
typedef kestBool (*kestCodecGetNextImageFunc)(kestCodec * codec,
                                              const kestDecodeSample * sample,
                                              kestBool alpha,
                                              kestBool * isLimitedRangeAlpha,
                                              kestImage * image);
typedef kestResult (*kestCodecEncodeImageFunc)(kestCodec * codec,
                                               kestEncoder * encoder,
                                               const kestImage * image,
                                               kestBool alpha,
                                               const kestCodecEncodeParams * params,
                                               kestArray * output);
typedef kestBool (*kestCodecEncodeFinishFunc)(kestCodec * codec, kestArray * output);
typedef void (*kestCodecDestroyInternalFunc)(kestCodec * codec);

struct kestCodec {
    kestCodecSpecificOptions * csOptions; // borrowed; encoder only
    kestCodecInternal * internal; // owned; the libaom adapter's state, or the dav1d adapter's own record
    kestDiagnostics * diag; // borrowed
    uint32_t maxThreads;
    uint32_t imageSizeLimit; // 0: no limit
    uint32_t imageDimensionLimit;
    uint8_t operatingPoint;
    kestBool allLayers;
    kestCodecGetNextImageFunc getNextImage;
    kestCodecEncodeImageFunc encodeImage;
    kestCodecEncodeFinishFunc encodeFinish;
    kestCodecDestroyInternalFunc destroy;
};

// True when some library serves the choice with the required flags: AUTO and AOM always (flags
// below 4), DAV1D only without KEST_CODEC_FLAG_CAN_ENCODE.
kestBool kestCodecIsAvailable(kestCodecChoice choice, uint32_t requiredFlags);

// Creates an unconfigured codec (every setting 0) on the library the choice names; AUTO takes
// dav1d unless encoding is required. The caller sets diag, maxThreads, the limits,
// operatingPoint and allLayers (decoding) or csOptions (encoding).
kestResult kestCodecCreate(kestCodecChoice choice, uint32_t requiredFlags, kestCodec ** codec);

// Accepts null; calls the destroy operation when set, then frees the record.
void kestCodecDestroy(kestCodec * codec);
