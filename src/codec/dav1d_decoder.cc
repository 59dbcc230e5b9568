// A decoding-only codec on dav1d: one dav1d context per codec, fed one coded sample at a time.
// The last picture dav1d returned is held here, because the image it is lent to borrows its planes
// until the next call on the same codec.
#include <cerrno>
#include <cstring>
#include <dav1d/dav1d.h>
#include <type_traits>

#include "codec/dav1d_internal.h"
#include "core/diagnostics.h"
#include "core/memory.h"

namespace {

constexpr uint8_t kAnyLayer = kAnySpatialID;
constexpr uint32_t kMaxDav1dThreads = 256; // dav1d_open refuses more

// The adapter's private state; codec->internal points at it.
struct Dav1dState {
    Dav1dContext * context; // null until the first call
    Dav1dPicture picture; // the picture most recently lent out; data[0] is null when none
};

Dav1dState * stateOf(const kestCodec * codec)
{
    return reinterpret_cast<Dav1dState *>(codec->internal);
}

void reportError(kestCodec * codec, const char * operation, int dav1dResult)
{
    // dav1d reports failures as negated POSIX error numbers.
    kestDiagnosticsPrintf(codec->diag, "%s failed: %s", operation, strerror(-dav1dResult));
}

bool holdsPicture(const Dav1dPicture & picture)
{
    return picture.data[0] != nullptr;
}

void releasePicture(Dav1dPicture * picture)
{
    if (holdsPicture(*picture)) {
        dav1d_picture_unref(picture);
    }
}

void discardSampleCopy(const uint8_t * bytes, void * /* cookie */)
{
    kestFree(const_cast<uint8_t *>(bytes));
}

bool openDecoder(kestCodec * codec)
{
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    const uint32_t threads = codec->maxThreads < kMaxDav1dThreads ? codec->maxThreads : kMaxDav1dThreads;
    settings.n_threads = threads > 0 ? static_cast<int>(threads) : 1; // 0 would mean every core
    settings.max_frame_delay = 1; // a picture per sample, never held back for frame threading
    settings.operating_point = codec->operatingPoint;
    settings.all_layers = codec->allLayers ? 1 : 0;
    settings.frame_size_limit = codec->imageSizeLimit;
    settings.logger.callback = nullptr; // failures reach the caller through diag, not stderr
    const int result = dav1d_open(&stateOf(codec)->context, &settings);
    if (result < 0) {
        reportError(codec, "dav1d_open()", result);
        return false;
    }
    return true;
}

// Hands the sample to dav1d. dav1d may keep unread bytes until later calls, and the sample's
// bytes are only promised for this call, so it gets its own copy.
bool sendSample(kestCodec * codec, const kestDecodeSample * sample)
{
    const size_t size = static_cast<size_t>(sample->data.size);
    uint8_t * copy = static_cast<uint8_t *>(kestAlloc(size));
    if (!copy) {
        kestDiagnosticsPrintf(codec->diag, "Out of memory copying a sample of %zu bytes for dav1d", size);
        return false;
    }
    memcpy(copy, sample->data.data, size);
    Dav1dData data = {};
    int result = dav1d_data_wrap(&data, copy, size, discardSampleCopy, nullptr);
    if (result < 0) {
        kestFree(copy);
        reportError(codec, "dav1d_data_wrap()", result);
        return false;
    }
    result = dav1d_send_data(stateOf(codec)->context, &data);
    if (result < 0) {
        dav1d_data_unref(&data); // still ours when dav1d refused it
        reportError(codec, "dav1d_send_data()", result);
        return false;
    }
    return true;
}

// The colour codes come from the bitstream; they are read as integers so that no value, listed
// in dav1d's enums or not, is ever loaded as an enum it does not belong to.
template <typename Enum>
uint32_t bitstreamCode(const Enum & field)
{
    std::underlying_type_t<Enum> code;
    memcpy(&code, &field, sizeof(code));
    return static_cast<uint32_t>(code);
}

bool toPixelFormat(enum Dav1dPixelLayout layout, kestPixelFormat * format)
{
    switch (layout) {
        case DAV1D_PIXEL_LAYOUT_I400:
            *format = KEST_PIXEL_FORMAT_YUV400;
            return true;
        case DAV1D_PIXEL_LAYOUT_I420:
            *format = KEST_PIXEL_FORMAT_YUV420;
            return true;
        case DAV1D_PIXEL_LAYOUT_I422:
            *format = KEST_PIXEL_FORMAT_YUV422;
            return true;
        case DAV1D_PIXEL_LAYOUT_I444:
            *format = KEST_PIXEL_FORMAT_YUV444;
            return true;
    }
    return false;
}

void lendAlpha(const Dav1dPicture & picture, kestBool * isLimitedRangeAlpha, kestImage * image)
{
    image->width = static_cast<uint32_t>(picture.p.w);
    image->height = static_cast<uint32_t>(picture.p.h);
    image->depth = static_cast<uint32_t>(picture.p.bpc);
    kestImageFreePlanes(image, KEST_PLANES_A);
    image->alphaPlane = static_cast<uint8_t *>(picture.data[0]);
    image->alphaRowBytes = static_cast<uint32_t>(picture.stride[0]);
    image->imageOwnsAlphaPlane = KEST_FALSE;
    *isLimitedRangeAlpha = picture.seq_hdr->color_range == 0 ? KEST_TRUE : KEST_FALSE;
}

bool lendColor(const Dav1dPicture & picture, kestImage * image)
{
    kestPixelFormat format;
    if (!toPixelFormat(picture.p.layout, &format)) {
        return false;
    }
    const Dav1dSequenceHeader * sequence = picture.seq_hdr;
    image->width = static_cast<uint32_t>(picture.p.w);
    image->height = static_cast<uint32_t>(picture.p.h);
    image->depth = static_cast<uint32_t>(picture.p.bpc);
    image->yuvFormat = format;
    image->yuvRange = sequence->color_range ? KEST_RANGE_FULL : KEST_RANGE_LIMITED;
    image->yuvChromaSamplePosition = bitstreamCode(sequence->chr) & 3; // a 2-bit field in AV1
    image->colorPrimaries = static_cast<uint16_t>(bitstreamCode(sequence->pri) & 0xff);
    image->transferCharacteristics = static_cast<uint16_t>(bitstreamCode(sequence->trc) & 0xff);
    image->matrixCoefficients = static_cast<uint16_t>(bitstreamCode(sequence->mtrx) & 0xff);

    kestImageFreePlanes(image, KEST_PLANES_YUV);
    const int planeCount = format == KEST_PIXEL_FORMAT_YUV400 ? 1 : 3;
    for (int i = 0; i < planeCount; ++i) {
        image->yuvPlanes[i] = static_cast<uint8_t *>(picture.data[i]);
        image->yuvRowBytes[i] = static_cast<uint32_t>(picture.stride[i == 0 ? 0 : 1]); // U and V share a stride
    }
    image->imageOwnsYUVPlanes = KEST_FALSE;
    return true;
}

// Takes the pictures dav1d has for this sample until one answers the call; found stays empty when
// none does. Pictures still pending from the previous sample come first. Without allLayers the
// wanted picture is the final one of the sample (its highest layer): dav1d holds back lower
// layers itself only when the operating point declares its layers, so the sample is drained here
// and the last picture kept.
bool decodePicture(kestCodec * codec, const kestDecodeSample * sample, Dav1dPicture * found)
{
    Dav1dContext * context = stateOf(codec)->context;
    uint8_t wantedLayer = kAnyLayer;
    const kestDecodeSample * pending = sample;
    for (;;) {
        Dav1dPicture picture = {};
        const int result = dav1d_get_picture(context, &picture);
        if (result == 0) {
            if (wantedLayer != kAnyLayer && wantedLayer != picture.frame_hdr->spatial_id) {
                dav1d_picture_unref(&picture); // a picture of another spatial layer
                continue;
            }
            releasePicture(found);
            *found = picture;
            if (codec->allLayers) {
                return true;
            }
            continue;
        }
        if (result != DAV1D_ERR(EAGAIN)) {
            releasePicture(found);
            reportError(codec, "dav1d_get_picture()", result);
            return false;
        }
        if (pending && pending->data.size != 0) {
            if (!sendSample(codec, pending)) {
                releasePicture(found);
                return false;
            }
            wantedLayer = pending->spatialID;
            pending = nullptr;
            continue;
        }
        return true; // dav1d has nothing more for this sample
    }
}

kestBool getNextImage(kestCodec * codec, const kestDecodeSample * sample, kestBool alpha, kestBool * isLimitedRangeAlpha, kestImage * image)
{
    Dav1dState * state = stateOf(codec);
    if (!state->context && !openDecoder(codec)) {
        return KEST_FALSE;
    }
    Dav1dPicture picture = {};
    if (!decodePicture(codec, sample, &picture)) {
        return KEST_FALSE;
    }
    if (holdsPicture(picture)) {
        releasePicture(&state->picture);
        state->picture = picture;
    } else if (!alpha || !holdsPicture(state->picture)) {
        return KEST_FALSE; // An alpha sample that yields no picture keeps the last one.
    }

    if (alpha) {
        lendAlpha(state->picture, isLimitedRangeAlpha, image);
        return KEST_TRUE;
    }
    return lendColor(state->picture, image) ? KEST_TRUE : KEST_FALSE;
}

void destroyInternal(kestCodec * codec)
{
    Dav1dState * state = stateOf(codec);
    if (!state) {
        return;
    }
    releasePicture(&state->picture);
    if (state->context) {
        dav1d_close(&state->context);
    }
    kestFree(state);
    codec->internal = nullptr;
}

} // namespace

kestBool kestDav1dCodecAttach(kestCodec * codec)
{
    Dav1dState * state = kestAllocZeroed<Dav1dState>();
    if (!state) {
        return KEST_FALSE;
    }
    // The record's private-state slot is typed for libaom's state; only this file reads it back.
    codec->internal = reinterpret_cast<kestCodecInternal *>(state);
    codec->getNextImage = getNextImage;
    codec->destroy = destroyInternal;
    return KEST_TRUE;
}
