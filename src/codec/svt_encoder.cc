// An encoding-only codec on SVT-AV1: one SVT-AV1 encoder per coded item, created on the item's
// first frame with every setting, since SVT-AV1 1.4 takes none later. SVT-AV1 codes 4:2:0 only,
// so an alpha plane travels as the luma of a 4:2:0 picture whose chroma is a constant grey:
// decoders of an alpha item read the luma alone.
#include <EbSvtAv1Enc.h>
#include <cstring>

#include "codec/option_keys.h"
#include "codec/option_store.h"
#include "codec/svt_internal.h"
#include "core/diagnostics.h"
#include "core/memory.h"
#include "core/result.h"

namespace {

// The adapter's private state; codec->internal points at it.
struct SVTState {
    EbComponentType * handle; // null until the first frame, and again after a flush
    bool initialized; // svt_av1_enc_init succeeded
    bool flushed; // the end of the stream was sent
    EbSvtAv1EncConfiguration config;
    int quantizer; // what the encoder settings asked for, before codec-specific options
    uint32_t depth;
    int64_t nextPts;
    kestRWData grey; // the constant chroma plane of alpha pictures
};

SVTState * stateOf(const kestCodec * codec)
{
    return reinterpret_cast<SVTState *>(codec->internal);
}

void reportError(kestCodec * codec, const char * operation, EbErrorType error)
{
    // SVT-AV1 explains its refusals on standard error only; its code is all the caller can get.
    kestDiagnosticsPrintf(codec->diag, "%s failed: SVT-AV1 error 0x%x", operation, static_cast<unsigned>(error));
}

void destroyEncoder(SVTState * state)
{
    if (state->initialized) {
        svt_av1_enc_deinit(state->handle);
        state->initialized = false;
    }
    if (state->handle) {
        svt_av1_enc_deinit_handle(state->handle);
        state->handle = nullptr;
    }
    state->flushed = false;
}

// Every option of this plane (prefix removed) goes through SVT-AV1's own parameter names, in the
// order they were set, after the adapter's settings so that they take precedence.
kestResult applyCodecSpecificOptions(kestCodec * codec, bool alpha, EbSvtAv1EncConfiguration * config)
{
    const kestCodecSpecificOptions * options = codec->csOptions;
    for (uint32_t i = 0; options && i < options->entries.count; ++i) {
        const kestCodecSpecificOption * option = kestArrayAt<kestCodecSpecificOption>(&options->entries, i);
        const char * name = kestOptionNameForPlane(option->key, alpha);
        if (!name) {
            continue;
        }
        if (svt_av1_enc_parse_parameter(config, name, option->value) != EB_ErrorNone) {
            kestDiagnosticsPrintf(codec->diag, "svt_av1_enc_parse_parameter(\"%s\", \"%s\") failed", name, option->value);
            return KEST_RESULT_INVALID_CODEC_SPECIFIC_OPTION;
        }
    }
    return KEST_RESULT_OK;
}

kestResult createEncoder(kestCodec * codec, const kestCodecEncodeSettings * encoderSettings, const kestImage * image, bool alpha, const kestCodecEncodeParams * params)
{
    SVTState * state = stateOf(codec);
    state->quantizer = kestSVTQuantizer(encoderSettings, alpha ? KEST_TRUE : KEST_FALSE, params->quality);
    const EbErrorType created = svt_av1_enc_init_handle(&state->handle, nullptr, &state->config);
    if (created != EB_ErrorNone) {
        state->handle = nullptr;
        reportError(codec, "svt_av1_enc_init_handle()", created);
        return KEST_RESULT_UNKNOWN_ERROR;
    }
    kestSVTConfigure(encoderSettings, image, alpha ? KEST_TRUE : KEST_FALSE, state->quantizer, params, &state->config);
    KEST_CHECK_RESULT(applyCodecSpecificOptions(codec, alpha, &state->config));
    const EbErrorType set = svt_av1_enc_set_parameter(state->handle, &state->config);
    if (set != EB_ErrorNone) {
        reportError(codec, "svt_av1_enc_set_parameter()", set);
        return KEST_RESULT_UNKNOWN_ERROR;
    }
    const EbErrorType initialized = svt_av1_enc_init(state->handle);
    if (initialized != EB_ErrorNone) {
        reportError(codec, "svt_av1_enc_init()", initialized);
        return KEST_RESULT_UNKNOWN_ERROR;
    }
    state->initialized = true;
    state->depth = image->depth;
    state->nextPts = 0;
    return KEST_RESULT_OK;
}

// A chroma plane of constant mid grey for alpha pictures, made once per codec.
kestResult greyChroma(SVTState * state, const kestImage * image)
{
    const size_t bytesPerSample = image->depth > 8 ? 2 : 1;
    const size_t samples = static_cast<size_t>(image->width / 2) * (image->height / 2);
    if (state->grey.size == samples * bytesPerSample) {
        return KEST_RESULT_OK;
    }
    KEST_CHECK_RESULT(kestRWDataRealloc(&state->grey, samples * bytesPerSample));
    const uint16_t mid = static_cast<uint16_t>(1u << (image->depth - 1));
    for (size_t i = 0; i < samples; ++i) {
        if (bytesPerSample == 2) {
            memcpy(state->grey.data + 2 * i, &mid, 2);
        } else {
            state->grey.data[i] = static_cast<uint8_t>(mid);
        }
    }
    return KEST_RESULT_OK;
}

// Describes the planes to SVT-AV1, which copies them when the picture is sent. Strides are in
// samples.
kestResult describePlanes(SVTState * state, const kestImage * image, bool alpha, EbSvtIOFormat * planes, uint32_t * byteCount)
{
    const uint32_t bytesPerSample = image->depth > 8 ? 2 : 1;
    memset(planes, 0, sizeof(*planes));
    planes->width = image->width;
    planes->height = image->height;
    planes->color_fmt = EB_YUV420;
    planes->bit_depth = static_cast<EbBitDepth>(image->depth);
    const uint32_t lumaBytes = image->width * image->height * bytesPerSample;
    *byteCount = lumaBytes + 2 * (lumaBytes / 4);
    if (alpha) {
        KEST_CHECK_RESULT(greyChroma(state, image));
        planes->luma = image->alphaPlane;
        planes->y_stride = image->alphaRowBytes / bytesPerSample;
        planes->cb = planes->cr = state->grey.data;
        planes->cb_stride = planes->cr_stride = image->width / 2;
        return KEST_RESULT_OK;
    }
    planes->luma = image->yuvPlanes[KEST_CHAN_Y];
    planes->cb = image->yuvPlanes[KEST_CHAN_U];
    planes->cr = image->yuvPlanes[KEST_CHAN_V];
    planes->y_stride = image->yuvRowBytes[KEST_CHAN_Y] / bytesPerSample;
    planes->cb_stride = image->yuvRowBytes[KEST_CHAN_U] / bytesPerSample;
    planes->cr_stride = image->yuvRowBytes[KEST_CHAN_V] / bytesPerSample;
    return KEST_RESULT_OK;
}

// Moves the packets SVT-AV1 has ready into output; with untilEnd, waits for all of them up to the
// end of the stream.
kestResult drainPackets(kestCodec * codec, kestArray * output, bool untilEnd)
{
    SVTState * state = stateOf(codec);
    for (;;) {
        EbBufferHeaderType * packet = nullptr;
        const EbErrorType got = svt_av1_enc_get_packet(state->handle, &packet, untilEnd ? 1 : 0);
        if (got == EB_NoErrorEmptyQueue) {
            return KEST_RESULT_OK;
        }
        if (got != EB_ErrorNone || !packet) {
            reportError(codec, "svt_av1_enc_get_packet()", got);
            return KEST_RESULT_UNKNOWN_ERROR;
        }
        const bool end = (packet->flags & EB_BUFFERFLAG_EOS) != 0;
        kestResult result = KEST_RESULT_OK;
        if (packet->n_filled_len > 0) {
            const kestBool sync = packet->pic_type == EB_AV1_KEY_PICTURE ? KEST_TRUE : KEST_FALSE;
            result = kestCodecEncodeOutputAddSample(output, packet->p_buffer, packet->n_filled_len, sync);
        }
        svt_av1_enc_release_out_buffer(&packet);
        if (result != KEST_RESULT_OK || end) {
            return result;
        }
    }
}

kestResult sendEndOfStream(kestCodec * codec)
{
    SVTState * state = stateOf(codec);
    EbBufferHeaderType end;
    memset(&end, 0, sizeof(end));
    end.size = sizeof(end);
    end.flags = EB_BUFFERFLAG_EOS;
    end.pic_type = EB_AV1_INVALID_PICTURE;
    const EbErrorType sent = svt_av1_enc_send_picture(state->handle, &end);
    if (sent != EB_ErrorNone) {
        reportError(codec, "svt_av1_enc_send_picture() with the end of stream", sent);
        return KEST_RESULT_UNKNOWN_ERROR;
    }
    state->flushed = true;
    return KEST_RESULT_OK;
}

kestResult encodeImage(kestCodec * codec,
                       const kestCodecEncodeSettings * encoderSettings,
                       const kestImage * image,
                       kestBool alpha,
                       const kestCodecEncodeParams * params,
                       kestArray * output)
{
    SVTState * state = stateOf(codec);
    const bool isAlpha = alpha != 0;
    KEST_CHECK_RESULT(kestSVTCheckEncoding(codec, encoderSettings, image, image->width, image->height, alpha, params, codec->diag));
    if (!state->handle) {
        const kestResult created = createEncoder(codec, encoderSettings, image, isAlpha, params);
        if (created != KEST_RESULT_OK) {
            destroyEncoder(state);
            return created;
        }
    } else if (state->config.source_width != image->width || state->config.source_height != image->height || state->depth != image->depth) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }

    EbSvtIOFormat planes;
    uint32_t byteCount = 0;
    KEST_CHECK_RESULT(describePlanes(state, image, isAlpha, &planes, &byteCount));
    EbBufferHeaderType picture;
    memset(&picture, 0, sizeof(picture));
    picture.size = sizeof(picture);
    picture.p_buffer = reinterpret_cast<uint8_t *>(&planes);
    picture.n_filled_len = byteCount;
    picture.n_alloc_len = byteCount;
    picture.pts = state->nextPts++;
    picture.pic_type = (params->addImageFlags & KEST_ADD_IMAGE_FLAG_FORCE_KEYFRAME) ? EB_AV1_KEY_PICTURE : EB_AV1_INVALID_PICTURE;
    const EbErrorType sent = svt_av1_enc_send_picture(state->handle, &picture);
    if (sent != EB_ErrorNone) {
        reportError(codec, "svt_av1_enc_send_picture()", sent);
        return KEST_RESULT_UNKNOWN_ERROR;
    }
    if (params->addImageFlags & KEST_ADD_IMAGE_FLAG_SINGLE) {
        // Everything of a still is in output before the call returns.
        KEST_CHECK_RESULT(sendEndOfStream(codec));
        const kestResult drained = drainPackets(codec, output, true);
        destroyEncoder(state);
        return drained;
    }
    return drainPackets(codec, output, false);
}

kestBool encodeFinish(kestCodec * codec, kestArray * output)
{
    SVTState * state = stateOf(codec);
    if (!state->handle || !state->initialized) {
        return KEST_TRUE;
    }
    if (!state->flushed && sendEndOfStream(codec) != KEST_RESULT_OK) {
        return KEST_FALSE;
    }
    const kestResult drained = drainPackets(codec, output, true);
    destroyEncoder(state);
    if (drained != KEST_RESULT_OK) {
        kestDiagnosticsPrintf(codec->diag, "kestCodecEncodeOutputAddSample() failed: %s", kestResultToString(drained));
        return KEST_FALSE;
    }
    return KEST_TRUE;
}

// SVT-AV1 only encodes; the registry never hands this codec a sample to decode.
kestBool getNextImage(kestCodec *, const kestDecodeSample *, kestBool, kestBool *, kestImage *)
{
    return KEST_FALSE;
}

void destroyInternal(kestCodec * codec)
{
    SVTState * state = stateOf(codec);
    if (!state) {
        return;
    }
    destroyEncoder(state);
    kestRWDataFree(&state->grey);
    kestFree(state);
    codec->internal = nullptr;
}

} // namespace

kestResult kestSVTCheckRunningEncoder(const kestCodec * codec, int quantizer, const kestCodecEncodeParams * params, kestDiagnostics * diag)
{
    const SVTState * state = codec ? stateOf(codec) : nullptr;
    if (!state || !state->handle) {
        return KEST_RESULT_OK;
    }
    if (quantizer != state->quantizer || params->tileRowsLog2 != state->config.tile_rows || params->tileColsLog2 != state->config.tile_columns ||
        (params->encoderChanges & KEST_ENCODER_CHANGE_CODEC_SPECIFIC)) {
        kestDiagnosticsPrintf(diag, "SVT-AV1 cannot change quality, quantizers, tiles or codec options within a sequence");
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    return KEST_RESULT_OK;
}

kestBool kestSVTCodecAttach(kestCodec * codec)
{
    SVTState * state = kestAllocZeroed<SVTState>();
    if (!state) {
        return KEST_FALSE;
    }
    // The record's private-state slot is typed for libaom's state; only this file reads it back.
    codec->internal = reinterpret_cast<kestCodecInternal *>(state);
    codec->getNextImage = getNextImage;
    codec->encodeImage = encodeImage;
    codec->encodeFinish = encodeFinish;
    codec->destroy = destroyInternal;
    return KEST_TRUE;
}
