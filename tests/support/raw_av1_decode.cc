/*
 * Decodes AV1 bytes with dav1d or libaom and stores the last frame shown as a PackedFrame. Both
 * functions set the frame's size, depth and format first, because these decide the packed layout,
 * and then copy the planes without row padding. The decoder owns the picture memory, so the copy
 * has to be finished before the picture or context is released.
 */
#include "support/raw_av1_decode.h"

#include <aom/aom_decoder.h>
#include <aom/aomdx.h>
#include <cstring>
#include <dav1d/dav1d.h>

namespace kest_test {

namespace {

// Monochrome is tested first because the subsampling flags say nothing useful without chroma. A
// horizontal shift alone means 4:2:2, and no horizontal shift is taken as 4:4:4.
kestPixelFormat formatOf(bool monochrome, int shiftX, int shiftY)
{
    if (monochrome) {
        return KEST_PIXEL_FORMAT_YUV400;
    }
    if (shiftX && shiftY) {
        return KEST_PIXEL_FORMAT_YUV420;
    }
    return shiftX ? KEST_PIXEL_FORMAT_YUV422 : KEST_PIXEL_FORMAT_YUV444;
}

// Packs planes given as pointers and strides into frame (already sized and formatted).
void packPlanes(PackedFrame * frame, const uint8_t * const planes[3], const ptrdiff_t strides[3])
{
    // byteCount() relies on the width, height, depth and format set by the caller. The output
    // pointer then runs through the planes in the order in which PackedFrame::plane expects them.
    frame->samples.resize(frame->byteCount());
    uint8_t * out = frame->samples.data();
    for (uint32_t p = 0; p < frame->planeCount(); ++p) {
        const PlaneView view = frame->plane(static_cast<kestChannelIndex>(p));
        const size_t rowSize = static_cast<size_t>(view.width) * view.bytesPerSample;
        for (uint32_t y = 0; y < view.height; ++y) {
            // Strides are signed, so the row offset is computed in ptrdiff_t.
            memcpy(out, planes[p] + static_cast<ptrdiff_t>(y) * strides[p], rowSize);
            out += rowSize;
        }
    }
}

// The wrapped bytes belong to the caller's vector, so dav1d's release callback has nothing to
// free.
void freeNothing(const uint8_t *, void *) {}

} // namespace

bool decodeWithDav1d(const std::vector<uint8_t> & sample, PackedFrame * frame, std::string * error)
{
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    settings.n_threads = 1;
    // A frame delay of 1 keeps dav1d from holding back pictures for the sake of frame threading.
    settings.max_frame_delay = 1;
    // With a scalable stream this outputs the highest spatial layer instead of each layer.
    settings.all_layers = 0;
    settings.logger.callback = nullptr;
    Dav1dContext * context = nullptr;
    if (dav1d_open(&context, &settings) != 0) {
        *error = "dav1d_open failed";
        return false;
    }
    Dav1dData data = {};
    dav1d_data_wrap(&data, sample.data(), sample.size(), freeNothing, nullptr);
    Dav1dPicture picture = {};
    bool got = false;
    int result = 0;
    do {
        result = dav1d_send_data(context, &data);
        // EAGAIN means that dav1d wants pictures taken out before it accepts more data. It is no
        // failure, and the loop sends the remaining data again.
        if (result < 0 && result != DAV1D_ERR(EAGAIN)) {
            break;
        }
        Dav1dPicture next = {};
        const int pictureResult = dav1d_get_picture(context, &next);
        if (pictureResult == 0) {
            if (got) {
                // Each picture received holds a reference. The struct assignment below moves it to
                // picture, so the earlier one must be released first or it would leak.
                dav1d_picture_unref(&picture);
            }
            picture = next;
            got = true;
        } else if (pictureResult != DAV1D_ERR(EAGAIN)) {
            result = pictureResult;
            break;
        }
    } while (data.sz > 0);
    // Drain what is still held.
    for (;;) {
        Dav1dPicture next = {};
        if (dav1d_get_picture(context, &next) != 0) {
            break;
        }
        if (got) {
            dav1d_picture_unref(&picture);
        }
        picture = next;
        got = true;
    }
    // Drops whatever input is left when the loop ended early.
    dav1d_data_unref(&data);
    if (!got) {
        *error = "dav1d showed no frame (" + std::to_string(result) + ")";
        dav1d_close(&context);
        return false;
    }
    frame->width = static_cast<uint32_t>(picture.p.w);
    frame->height = static_cast<uint32_t>(picture.p.h);
    frame->depth = static_cast<uint32_t>(picture.p.bpc);
    const Dav1dPixelLayout layout = picture.p.layout;
    frame->format = formatOf(layout == DAV1D_PIXEL_LAYOUT_I400, layout == DAV1D_PIXEL_LAYOUT_I420 || layout == DAV1D_PIXEL_LAYOUT_I422,
                             layout == DAV1D_PIXEL_LAYOUT_I420);
    // The sequence header is reached through the picture, so it must be read before the unref
    // below.
    frame->range = picture.seq_hdr->color_range ? KEST_RANGE_FULL : KEST_RANGE_LIMITED;
    const uint8_t * planes[3] = { static_cast<const uint8_t *>(picture.data[0]), static_cast<const uint8_t *>(picture.data[1]),
                                  static_cast<const uint8_t *>(picture.data[2]) };
    // dav1d has one stride for luma and one shared by both chroma planes, so stride[1] appears
    // twice. For monochrome the chroma pointers are not read, as planeCount() is 1.
    const ptrdiff_t strides[3] = { picture.stride[0], picture.stride[1], picture.stride[1] };
    packPlanes(frame, planes, strides);
    dav1d_picture_unref(&picture);
    dav1d_close(&context);
    return true;
}

bool decodeWithLibaom(const std::vector<uint8_t> & sample, PackedFrame * frame, std::string * error)
{
    aom_codec_ctx_t context;
    aom_codec_dec_cfg_t config = {};
    config.threads = 1;
    config.allow_lowbitdepth = 1;
    if (aom_codec_dec_init(&context, aom_codec_av1_dx(), &config, 0) != AOM_CODEC_OK) {
        *error = "aom_codec_dec_init failed";
        return false;
    }
    if (aom_codec_decode(&context, sample.data(), sample.size(), nullptr) != AOM_CODEC_OK) {
        *error = std::string("aom_codec_decode: ") + aom_codec_error(&context);
        aom_codec_destroy(&context);
        return false;
    }
    aom_codec_iter_t iter = nullptr;
    const aom_image_t * image = nullptr;
    // libaom returns null when no frame is left, so image ends up as the last one shown.
    while (const aom_image_t * next = aom_codec_get_frame(&context, &iter)) {
        image = next;
    }
    if (!image) {
        *error = "libaom showed no frame";
        aom_codec_destroy(&context);
        return false;
    }
    frame->width = image->d_w;
    frame->height = image->d_h;
    frame->depth = image->bit_depth;
    frame->format = formatOf(image->monochrome != 0, static_cast<int>(image->x_chroma_shift), static_cast<int>(image->y_chroma_shift));
    frame->range = image->range == AOM_CR_FULL_RANGE ? KEST_RANGE_FULL : KEST_RANGE_LIMITED;
    // The storage width is a property of the format flag and can differ from the bit depth. Depths
    // above 8 need 16-bit storage here, as the packed layout uses two bytes for them.
    const bool wide = (image->fmt & AOM_IMG_FMT_HIGHBITDEPTH) != 0;
    if (!wide && frame->depth > 8) {
        *error = "unexpected 8-bit storage of a deep frame";
        aom_codec_destroy(&context);
        return false;
    }
    if (wide && frame->depth == 8) {
        // libaom may keep 8-bit frames in 16-bit storage; narrow them.
        frame->samples.resize(frame->byteCount());
        uint8_t * out = frame->samples.data();
        for (uint32_t p = 0; p < frame->planeCount(); ++p) {
            const PlaneView view = frame->plane(static_cast<kestChannelIndex>(p));
            for (uint32_t y = 0; y < view.height; ++y) {
                const uint16_t * row = reinterpret_cast<const uint16_t *>(image->planes[p] + static_cast<ptrdiff_t>(y) * image->stride[p]);
                for (uint32_t x = 0; x < view.width; ++x) {
                    *out++ = static_cast<uint8_t>(row[x]);
                }
            }
        }
    } else {
        const uint8_t * planes[3] = { image->planes[0], image->planes[1], image->planes[2] };
        const ptrdiff_t strides[3] = { image->stride[0], image->stride[1], image->stride[2] };
        // Storage and packed layout agree in sample size here: one byte at depth 8, two bytes
        // above.
        packPlanes(frame, planes, strides);
    }
    aom_codec_destroy(&context);
    return true;
}

} // namespace kest_test
