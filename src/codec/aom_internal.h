// Private state of the libaom adapter, shared by its decoding and encoding sides.
#pragma once

#include <aom/aom_codec.h>
#include <aom/aom_encoder.h>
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
    aom_codec_enc_cfg_t encoderConfig; // built at creation, amended on later frames
    kestPixelFormatInfo formatInfo;
    aom_img_fmt_t aomFormat;
    uint32_t currentLayer; // next progressive layer to encode
    int32_t firstLayerQuality;
    kestBool tuneIQ; // the quantizer comes from the IQ table
};

kestBool kestAOMCodecGetNextImage(kestCodec * codec,
                                  const kestDecodeSample * sample,
                                  kestBool alpha,
                                  kestBool * isLimitedRangeAlpha,
                                  kestImage * image);
kestResult kestAOMCodecEncodeImage(kestCodec * codec,
                                   const kestCodecEncodeSettings * encoderSettings,
                                   const kestImage * image,
                                   kestBool alpha,
                                   const kestCodecEncodeParams * params,
                                   kestArray * output);
kestBool kestAOMCodecEncodeFinish(kestCodec * codec, kestArray * output);
void kestAOMCodecDestroyInternal(kestCodec * codec);

// Records "<operation> failed: <error>: <detail>" for a failing libaom call.
void kestAOMReportError(kestCodec * codec, aom_codec_ctx_t * context, const char * operation);
