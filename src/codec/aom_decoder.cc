// The decoding side of the libaom adapter: one libaom decoder context per codec, fed one coded
// sample at a time; decoded planes are lent to the caller's image until the next call.
#include <aom/aom_decoder.h>
#include <aom/aomdx.h>

#include <cstring>
#include <type_traits>

#include "codec/aom_internal.h"
#include "core/diagnostics.h"

namespace {

// Decodes AV1 samples through libaom and hands out the resulting planes without copying them.
// kestAOMCodecGetNextImage sets up the decoder on first use, then alternates between asking libaom
// for a frame and feeding it the sample, and passes the chosen frame to lendAlpha or lendColor.
// The position in libaom's output and the last chosen frame live in codec->internal between calls,
// so calls on one codec depend on their order.
constexpr uint8_t kAnyLayer = kAnySpatialID;

bool initializeDecoder(kestCodec * codec, aom_codec_iface_t * decoderInterface)
{
    kestCodecInternal * internal = codec->internal;
    // Zeroed first; width and height stay 0 because the size is learned from the bitstream.
    aom_codec_dec_cfg_t config = {};
    config.threads = codec->maxThreads;
    config.w = 0;
    config.h = 0;
    config.allow_lowbitdepth = 1;
    if (aom_codec_dec_init_ver(&internal->decoder, decoderInterface, &config, 0, AOM_DECODER_ABI_VERSION) != AOM_CODEC_OK) {
        kestAOMReportError(codec, &internal->decoder, "aom_codec_dec_init()");
        return false;
    }
    // Set before the controls below, so that kestAOMCodecDestroyInternal frees the context even
    // when one of them fails.
    internal->decoderInitialized = KEST_TRUE;
#if defined(AOM_CTRL_AOMD_SET_FRAME_SIZE_LIMIT)
    if (codec->imageSizeLimit != 0 &&
        aom_codec_control(&internal->decoder, AOMD_SET_FRAME_SIZE_LIMIT, codec->imageSizeLimit) != AOM_CODEC_OK) {
        kestAOMReportError(codec, &internal->decoder, "aom_codec_control(AOMD_SET_FRAME_SIZE_LIMIT)");
        return false;
    }
#endif
    // With 0, libaom puts out only the final frame of a sample; with 1, each spatial layer comes
    // out as a frame of its own.
    if (aom_codec_control(&internal->decoder, AV1D_SET_OUTPUT_ALL_LAYERS, codec->allLayers ? 1 : 0) != AOM_CODEC_OK) {
        kestAOMReportError(codec, &internal->decoder, "aom_codec_control(AV1D_SET_OUTPUT_ALL_LAYERS)");
        return false;
    }
    if (aom_codec_control(&internal->decoder, AV1D_SET_OPERATING_POINT, static_cast<int>(codec->operatingPoint)) != AOM_CODEC_OK) {
        kestAOMReportError(codec, &internal->decoder, "aom_codec_control(AV1D_SET_OPERATING_POINT)");
        return false;
    }
    internal->iter = nullptr;
    return true;
}

// The colour fields of a decoded frame are copied from the bitstream's 8-bit codes, so they may
// hold values outside libaom's enums (matrix coefficients 129, say). Loading such a field as its
// enum type is undefined behaviour; its bytes are read as the underlying integer instead.
template <typename Enum>
uint32_t bitstreamCode(const Enum & field)
{
    std::underlying_type_t<Enum> code;
    memcpy(&code, &field, sizeof(code));
    return static_cast<uint32_t>(code);
}

// libaom versions without a frame size control still have their output checked here.
bool exceedsSizeLimit(const kestCodec * codec, const aom_image_t * frame)
{
    // Dividing avoids the overflow that d_w * d_h could have. With a limit of 100 and a height of
    // 30 the quotient is 3: width 3 (90 pixels) passes, width 4 (120) does not. The test for a
    // zero height guards the division.
    return codec->imageSizeLimit != 0 && frame->d_h != 0 && frame->d_w > codec->imageSizeLimit / frame->d_h;
}

bool toPixelFormat(const aom_image_t * frame, kestPixelFormat * format)
{
    switch (frame->fmt) {
        case AOM_IMG_FMT_I420:
        case AOM_IMG_FMT_I42016:
            *format = KEST_PIXEL_FORMAT_YUV420;
            break;
        case AOM_IMG_FMT_I422:
        case AOM_IMG_FMT_I42216:
            *format = KEST_PIXEL_FORMAT_YUV422;
            break;
        case AOM_IMG_FMT_I444:
        case AOM_IMG_FMT_I44416:
            *format = KEST_PIXEL_FORMAT_YUV444;
            break;
        default:
            // The format is left unset here, so callers must not read it after a false result.
            return false;
    }
    // Comes after the switch because libaom has no separate format for monochrome: such a frame
    // arrives in a format with chroma and only this flag tells.
    if (frame->monochrome) {
        *format = KEST_PIXEL_FORMAT_YUV400;
    }
    return true;
}

void lendAlpha(const aom_image_t * frame, kestBool * isLimitedRangeAlpha, kestImage * image)
{
    image->width = frame->d_w;
    image->height = frame->d_h;
    image->depth = frame->bit_depth;
    // The image's old plane is freed before its pointer is replaced. Ownership is then switched
    // off, since the new plane belongs to libaom and must not be freed with the image.
    kestImageFreePlanes(image, KEST_PLANES_A);
    // Alpha is coded as a picture of its own, with its samples in the luma plane.
    image->alphaPlane = frame->planes[0];
    image->alphaRowBytes = static_cast<uint32_t>(frame->stride[0]);
    image->imageOwnsAlphaPlane = KEST_FALSE;
    *isLimitedRangeAlpha = bitstreamCode(frame->range) == AOM_CR_STUDIO_RANGE;
}

bool lendColor(const aom_image_t * frame, kestImage * image)
{
    kestPixelFormat format;
    // Checked before the image is touched, so an unsupported format leaves it as it was.
    if (!toPixelFormat(frame, &format)) {
        return false;
    }
    image->width = frame->d_w;
    image->height = frame->d_h;
    image->depth = frame->bit_depth;
    image->yuvFormat = format;
    image->yuvRange = bitstreamCode(frame->range) == AOM_CR_FULL_RANGE ? KEST_RANGE_FULL : KEST_RANGE_LIMITED;
    image->yuvChromaSamplePosition = bitstreamCode(frame->csp) & 3; // a 2-bit field in AV1
    image->colorPrimaries = static_cast<uint16_t>(bitstreamCode(frame->cp) & 0xff);
    image->transferCharacteristics = static_cast<uint16_t>(bitstreamCode(frame->tc) & 0xff);
    image->matrixCoefficients = static_cast<uint16_t>(bitstreamCode(frame->mc) & 0xff);

    kestImageFreePlanes(image, KEST_PLANES_YUV);
    // Monochrome frames lend only the luma plane; their chroma planes carry no picture.
    const int planeCount = format == KEST_PIXEL_FORMAT_YUV400 ? 1 : 3;
    for (int i = 0; i < planeCount; ++i) {
        image->yuvPlanes[i] = frame->planes[i];
        image->yuvRowBytes[i] = static_cast<uint32_t>(frame->stride[i]);
    }
    image->imageOwnsYUVPlanes = KEST_FALSE;
    return true;
}

} // namespace

// Shared by the decoding and encoding sides. libaom may have no detail text, and a null pointer
// must not reach %s.
void kestAOMReportError(kestCodec * codec, aom_codec_ctx_t * context, const char * operation)
{
    const char * detail = aom_codec_error_detail(context);
    kestDiagnosticsPrintf(codec->diag, "%s failed: %s: %s", operation, aom_codec_error(context), detail ? detail : "no error detail");
}

kestBool kestAOMCodecGetNextImage(kestCodec * codec,
                                  const kestDecodeSample * sample,
                                  kestBool alpha,
                                  kestBool * isLimitedRangeAlpha,
                                  kestImage * image)
{
    kestCodecInternal * internal = codec->internal;
    aom_codec_iface_t * decoderInterface = aom_codec_av1_dx();
    if (!internal->decoderInitialized && !initializeDecoder(codec, decoderInterface)) {
        return KEST_FALSE;
    }

    uint8_t wantedLayer = kAnyLayer;
    const kestDecodeSample * pending = sample;
    aom_image_t * frame = nullptr;
    for (;;) {
        // Runs before the sample is fed: a frame still waiting from an earlier sample is returned
        // first, and this call then does not decode its own sample. This is how the layers of one
        // sample come out over several calls.
        frame = aom_codec_get_frame(&internal->decoder, &internal->iter);
        if (frame) {
            // Tested ahead of the layer choice, so an oversized frame fails the call even if its
            // layer would have been skipped.
            if (exceedsSizeLimit(codec, frame)) {
                kestDiagnosticsPrintf(codec->diag, "Decoded frame of %ux%u exceeds the size limit", frame->d_w, frame->d_h);
                return KEST_FALSE;
            }
            if (wantedLayer == kAnyLayer || wantedLayer == frame->spatial_id) {
                internal->image = frame;
                break;
            }
            continue; // a frame of another spatial layer
        }
        if (pending) {
            // The old iterator belongs to the previous sample's output; null starts at the first
            // frame of the new one.
            internal->iter = nullptr;
            if (aom_codec_decode(&internal->decoder, pending->data.data, static_cast<size_t>(pending->data.size), nullptr) != AOM_CODEC_OK) {
                kestAOMReportError(codec, &internal->decoder, "aom_codec_decode()");
                return KEST_FALSE;
            }
            // The layer filter applies only to frames of this sample; those left from before were
            // taken whatever their layer.
            wantedLayer = pending->spatialID;
            // The sample is fed once; when libaom runs out of frames again, the loop ends below.
            pending = nullptr;
            continue;
        }
        // Nothing more from this sample. An alpha sample that yields no frame keeps the last one.
        if (alpha && internal->image) {
            frame = internal->image;
            break;
        }
        return KEST_FALSE;
    }

    if (alpha) {
        lendAlpha(frame, isLimitedRangeAlpha, image);
        return KEST_TRUE;
    }
    return lendColor(frame, image) ? KEST_TRUE : KEST_FALSE;
}

void kestAOMCodecDestroyInternal(kestCodec * codec)
{
    // Null when already destroyed, so a second call does nothing. One record holds both contexts,
    // and only those that were initialized may be destroyed.
    kestCodecInternal * internal = codec->internal;
    if (!internal) {
        return;
    }
    if (internal->decoderInitialized) {
        aom_codec_destroy(&internal->decoder);
    }
    if (internal->encoderInitialized) {
        aom_codec_destroy(&internal->encoder);
    }
    kestFree(internal);
    codec->internal = nullptr;
}
