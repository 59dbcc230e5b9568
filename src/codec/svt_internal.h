// The SVT-AV1 encoding adapter, as the codec registry and the encoder see it.
#pragma once

#include <EbSvtAv1Enc.h>

#include "codec/codec.h"

// Gives a freshly created codec record the SVT-AV1 adapter's private state and operations.
// False when the state cannot be allocated.
kestBool kestSVTCodecAttach(kestCodec * codec);

// Whether SVT-AV1 can code this plane of image (sized width x height in the file) with the
// encoder's settings, on codec's running encoder when it has one. When it cannot, a message
// naming the limit goes to diag and the result is KEST_RESULT_NOT_IMPLEMENTED; nothing has been
// coded yet when the encoder asks this.
kestResult kestSVTCheckEncoding(const kestCodec * codec,
                                const kestCodecEncodeSettings * encoderSettings,
                                const kestImage * image,
                                uint32_t width,
                                uint32_t height,
                                kestBool alpha,
                                const kestCodecEncodeParams * params,
                                kestDiagnostics * diag);

// A later frame of a sequence must ask for the quantizer and tiles codec's encoder was created
// with, and bring no codec-specific options: SVT-AV1 1.4 takes settings at creation only.
kestResult kestSVTCheckRunningEncoder(const kestCodec * codec, int quantizer, const kestCodecEncodeParams * params, kestDiagnostics * diag);

// The SVT-AV1 quantizer (1..63) for a plane's quality and quantizer bounds; 0 asks for lossless,
// which SVT-AV1 1.4 does not offer.
int kestSVTQuantizer(const kestCodecEncodeSettings * encoderSettings, kestBool alpha, int32_t quality);

// The SVT-AV1 preset (0 slowest .. 13 fastest) for the encoder's speed.
int kestSVTPreset(int32_t speed);

// Fills config (SVT-AV1's defaults) for one plane of image: preset, size, depth, colour
// description (full range for alpha), quantizer, tiles, threads and key frames.
void kestSVTConfigure(const kestCodecEncodeSettings * encoderSettings, const kestImage * image, kestBool alpha, int quantizer, const kestCodecEncodeParams * params, EbSvtAv1EncConfiguration * config);
