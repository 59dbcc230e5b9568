// Private state of the libaom adapter, shared by its decoding and encoding sides.
#pragma once

#include <aom/aom_codec.h>
#include <aom/aom_image.h>

#include "codec/codec.h"

struct kestCodecInternal {
    // Decoding
    kestBool decoderInitialized;
    aom_codec_ctx_t decoder;
    aom_codec_iter_t iter;
    aom_image_t * image; // the frame most recently returned, owned by libaom

    // Encoding
    kestBool encoderInitialized;
    aom_codec_ctx_t encoder;
};

kestBool kestAOMCodecGetNextImage(kestCodec * codec,
                                  const kestDecodeSample * sample,
                                  kestBool alpha,
                                  kestBool * isLimitedRangeAlpha,
                                  kestImage * image);
void kestAOMCodecDestroyInternal(kestCodec * codec);

// Records "<operation> failed: <error>: <detail>" for a failing libaom call.
void kestAOMReportError(kestCodec * codec, aom_codec_ctx_t * context, const char * operation);
