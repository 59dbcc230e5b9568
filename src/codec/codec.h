// The one interface through which all AV1 work goes: a record of settings and four operations.
#pragma once

#include <cstdint>

#include "codec/sample.h"
#include "core/array.h"
#include "kest/kest.h"

typedef uint32_t kestCodecType;
enum : uint32_t {
    KEST_CODEC_TYPE_UNKNOWN = 0,
    KEST_CODEC_TYPE_AV1 = 1
};

struct kestCodec;
struct kestCodecInternal; // the adapter's private state
struct kestCodecSpecificOptions; // encoder options

// Bits telling the codec which settings changed since the previous frame of the same item.
typedef uint32_t kestEncoderChanges;
enum : uint32_t {
    KEST_ENCODER_CHANGE_MIN_QUANTIZER = (1u << 0),
    KEST_ENCODER_CHANGE_MAX_QUANTIZER = (1u << 1),
    KEST_ENCODER_CHANGE_MIN_QUANTIZER_ALPHA = (1u << 2),
    KEST_ENCODER_CHANGE_MAX_QUANTIZER_ALPHA = (1u << 3),
    KEST_ENCODER_CHANGE_TILE_ROWS_LOG2 = (1u << 4),
    KEST_ENCODER_CHANGE_TILE_COLS_LOG2 = (1u << 5),
    KEST_ENCODER_CHANGE_QUALITY = (1u << 6),
    KEST_ENCODER_CHANGE_QUALITY_ALPHA = (1u << 7),
    KEST_ENCODER_CHANGE_SCALING_MODE = (1u << 8),
    KEST_ENCODER_CHANGE_CODEC_SPECIFIC = (1u << 30)
};

// One AV1 temporal unit produced by the encoder.
struct kestEncodeSample {
    kestRWData data; // owned
    kestBool sync; // a key frame
};

// The caller's encoder settings the AV1 libraries are configured from, taken from the encoder for
// each frame so that the adapters read settings, not the encoder object.
struct kestCodecEncodeSettings {
    int32_t maxThreads;
    int32_t speed; // KEST_SPEED_DEFAULT leaves the library's default
    int32_t keyframeInterval; // 0 or less: the library's default
    uint32_t extraLayerCount; // progressive layers per image
    int32_t minQuantizer;
    int32_t maxQuantizer;
    int32_t minQuantizerAlpha;
    int32_t maxQuantizerAlpha;
    kestScalingMode scalingMode;
};

// What one encodeImage call is asked to do beyond the image itself.
struct kestCodecEncodeParams {
    int32_t tileRowsLog2;
    int32_t tileColsLog2;
    int32_t quality; // effective quality 0..100 of this plane
    kestEncoderChanges encoderChanges;
    kestBool disableLaggedOutput;
    kestAddImageFlags addImageFlags;
};

// Decodes one coded sample (or flushes with null) into image, whose planes are then borrowed from
// the codec until its next call.
typedef kestBool (*kestCodecGetNextImageFunc)(kestCodec * codec,
                                              const kestDecodeSample * sample,
                                              kestBool alpha,
                                              kestBool * isLimitedRangeAlpha,
                                              kestImage * image);
typedef kestResult (*kestCodecEncodeImageFunc)(kestCodec * codec,
                                               const kestCodecEncodeSettings * encoderSettings,
                                               const kestImage * image,
                                               kestBool alpha,
                                               const kestCodecEncodeParams * params,
                                               kestArray * output);
// output is the item's list of kestEncodeSample.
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
// below 4), DAV1D only without KEST_CODEC_FLAG_CAN_ENCODE, SVT only without
// KEST_CODEC_FLAG_CAN_DECODE.
kestBool kestCodecIsAvailable(kestCodecChoice choice, uint32_t requiredFlags);

// Creates an unconfigured codec (every setting 0) on the library the choice names; AUTO takes
// dav1d unless encoding is required. The caller sets diag, maxThreads, the limits,
// operatingPoint and allLayers (decoding) or csOptions (encoding).
kestResult kestCodecCreate(kestCodecChoice choice, uint32_t requiredFlags, kestCodec ** codec);

// Whether the library the choice names for encoding can code this plane of image, sized width x
// height in the file, with the encoder's settings and params, on codec (the item's). Asked for
// every coded item before a frame is coded, so that a limit of the library refuses the frame
// before any work: KEST_RESULT_NOT_IMPLEMENTED with a message naming the limit.
kestResult kestCodecCheckEncoding(kestCodecChoice choice,
                                  const kestCodec * codec,
                                  const kestCodecEncodeSettings * encoderSettings,
                                  const kestImage * image,
                                  uint32_t width,
                                  uint32_t height,
                                  kestBool alpha,
                                  const kestCodecEncodeParams * params,
                                  kestDiagnostics * diag);

// Accepts null; calls the destroy operation when set, then frees the record.
void kestCodecDestroy(kestCodec * codec);

// Appends a sample holding a copy of the bytes to an encoder output (a kestArray of
// kestEncodeSample); on failure nothing is appended.
kestResult kestCodecEncodeOutputAddSample(kestArray * output, const uint8_t * data, size_t size, kestBool sync);
// Frees every sample's bytes and the list.
void kestCodecEncodeOutputDestroy(kestArray * output);
