/*
 * Builds AVIF test files from generated images and measures how closely decoded planes match. The
 * usual path is makeRandomImage, encodeImagePlanes for the colour or alpha planes, groupedItemFile
 * to wrap the coded bytes in a container, and maxPlaneDifference on the results. decodeAV1 turns a
 * coded frame back into a kestImage without the container. Errors from libaom are reported as
 * gtest failures, and the caller gets a null image or empty bytes.
 */
#include "support/sample_transform_files.h"

#include <aom/aom_decoder.h>
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <aom/aomdx.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace kest_test {

namespace {

constexpr kestChannelIndex kYUV[] = { KEST_CHAN_Y, KEST_CHAN_U, KEST_CHAN_V };

// The image's depth selects the sample size: two bytes above 8 bits, one byte otherwise. The
// coordinates are not checked, and the plane must exist.
uint32_t readSample(const kestImage * image, kestChannelIndex c, uint32_t x, uint32_t y)
{
    const uint8_t * row = kestImagePlane(image, c) + static_cast<size_t>(y) * kestImagePlaneRowBytes(image, c);
    if (image->depth > 8) {
        uint16_t v;
        memcpy(&v, row + 2 * x, 2);
        return v;
    }
    return row[x];
}

// The value is cut to the sample size without clamping, so callers pass values that fit the
// image's depth.
void writeSample(kestImage * image, kestChannelIndex c, uint32_t x, uint32_t y, uint32_t v)
{
    uint8_t * row = kestImagePlane(image, c) + static_cast<size_t>(y) * kestImagePlaneRowBytes(image, c);
    if (image->depth > 8) {
        const uint16_t s = static_cast<uint16_t>(v);
        memcpy(row + 2 * x, &s, 2);
    } else {
        row[x] = static_cast<uint8_t>(v);
    }
}

std::vector<kestChannelIndex> channelsOf(const kestImage * image, kestPlanesFlags planes)
{
    std::vector<kestChannelIndex> channels;
    if (planes & KEST_PLANES_YUV) {
        for (kestChannelIndex c : kYUV) {
            // A width of 0 marks a plane the image does not have, such as chroma in a monochrome
            // image. Leaving it out keeps the sample loops off missing planes.
            if (kestImagePlaneWidth(image, c) != 0) {
                channels.push_back(c);
            }
        }
    }
    if (planes & KEST_PLANES_A) {
        // Alpha is added on request without a look at the image, so the caller must know that the
        // plane is there.
        channels.push_back(KEST_CHAN_A);
    }
    return channels;
}

aom_img_fmt_t aomFormatOf(kestPixelFormat format)
{
    switch (format) {
        case KEST_PIXEL_FORMAT_YUV444:
            return AOM_IMG_FMT_I444;
        case KEST_PIXEL_FORMAT_YUV422:
            return AOM_IMG_FMT_I422;
        // Monochrome also lands here: it is encoded from a 4:2:0 input whose chroma is filler.
        default:
            return AOM_IMG_FMT_I420;
    }
}

// Closes the codec on each way out of a function. The open flag is set after a successful init, so
// a context whose init failed is not destroyed.
struct AomContext {
    aom_codec_ctx_t context = {};
    bool open = false;
    ~AomContext()
    {
        if (open) {
            aom_codec_destroy(&context);
        }
    }
};

void appendPackets(aom_codec_ctx_t * context, Bytes * out)
{
    aom_codec_iter_t iter = nullptr;
    while (const aom_codec_cx_pkt_t * pkt = aom_codec_get_cx_data(context, &iter)) {
        // The encoder can emit other packet kinds, such as statistics, which are not part of the
        // bitstream.
        if (pkt->kind == AOM_CODEC_CX_FRAME_PKT) {
            const uint8_t * bytes = static_cast<const uint8_t *>(pkt->data.frame.buf);
            out->insert(out->end(), bytes, bytes + pkt->data.frame.sz);
        }
    }
}

} // namespace

// The same arguments give the same samples, since the standard fixes the mt19937 sequence. The
// caller owns the returned image.
kestImage * makeRandomImage(uint32_t width, uint32_t height, uint32_t depth, kestPixelFormat format, kestPlanesFlags planes, uint32_t seed)
{
    kestImage * image = kestImageCreate(width, height, depth, format);
    if (!image || kestImageAllocatePlanes(image, planes) != KEST_RESULT_OK) {
        ADD_FAILURE() << "cannot allocate the test image";
        kestImageDestroy(image);
        return nullptr;
    }
    std::mt19937 random(seed);
    // The largest sample value, which also serves as a bit mask: 1023 at depth 10.
    const uint32_t maxValue = (1u << depth) - 1;
    for (kestChannelIndex c : channelsOf(image, planes)) {
        for (uint32_t y = 0; y < kestImagePlaneHeight(image, c); ++y) {
            for (uint32_t x = 0; x < kestImagePlaneWidth(image, c); ++x) {
                // The corners hold the extremes; the rest mixes smooth ramps (which code well) and noise.
                uint32_t v = static_cast<uint32_t>(random()) & maxValue;
                // One sample in three along a row stays noise. The others follow a ramp that wraps
                // at the mask: in Y with seed 0 at depth 8, x = 1 and y = 1 give (2749 + 1283) * 7
                // = 28224, and the low 8 bits are 64.
                if ((x + y) % 3 != 0) {
                    v = ((x * 2749u + y * 1283u + static_cast<uint32_t>(c) * 977u + seed) * 7u) & maxValue;
                }
                // The first sample of each plane is 0 and its right neighbour the maximum, so both
                // ends of the range occur in planes at least two samples wide.
                if (x == 0 && y == 0) {
                    v = 0;
                } else if (x == 1 && y == 0) {
                    v = maxValue;
                }
                writeSample(image, c, x, y, v);
            }
        }
    }
    return image;
}

// Encodes one still frame, with alpha going in as the luma of a full-range monochrome frame. Alpha
// is chosen when planes is exactly KEST_PLANES_A; other values encode the colour planes. The
// description is filled before the encoder is opened, so it is set even when encoding fails.
Bytes encodeImagePlanes(const kestImage * image, kestPlanesFlags planes, bool lossless, uint32_t cqLevel, AV1Frame * description)
{
    const bool alpha = planes == KEST_PLANES_A;
    AV1Frame f = {};
    f.width = image->width;
    f.height = image->height;
    f.depth = image->depth;
    f.monochrome = alpha || image->yuvFormat == KEST_PIXEL_FORMAT_YUV400;
    f.format = alpha ? AOM_IMG_FMT_I420 : aomFormatOf(image->yuvFormat);
    f.fullRange = alpha || image->yuvRange == KEST_RANGE_FULL;
    *description = f;

    aom_codec_iface_t * iface = aom_codec_av1_cx();
    aom_codec_enc_cfg_t cfg;
    Bytes out;
    if (aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_GOOD_QUALITY) != AOM_CODEC_OK) {
        ADD_FAILURE() << "no AV1 encoder";
        return out;
    }
    cfg.g_w = f.width;
    cfg.g_h = f.height;
    cfg.g_bit_depth = static_cast<aom_bit_depth_t>(f.depth);
    cfg.g_input_bit_depth = f.depth;
    // One frame with no lookahead: the encoder need not wait for later input before it codes this
    // frame.
    cfg.g_limit = 1;
    cfg.g_lag_in_frames = 0;
    cfg.monochrome = f.monochrome;
    const bool is444 = f.format == AOM_IMG_FMT_I444 && !f.monochrome;
    // AV1 profile 2 is needed for 12 bits or 4:2:2, profile 1 for 4:4:4 at lower depths, and
    // profile 0 covers 4:2:0 and monochrome. A 10-bit 4:4:4 frame thus gets 1, and a 12-bit one
    // gets 2.
    cfg.g_profile = (f.depth == 12 || (f.format == AOM_IMG_FMT_I422 && !f.monochrome)) ? 2 : (is444 ? 1 : 0);
    if (!lossless) {
        // Constant-quality mode makes the cqLevel set below the target; the lossless case ignores
        // cqLevel.
        cfg.rc_end_usage = AOM_Q;
    }
    AomContext encoder;
    if (aom_codec_enc_init(&encoder.context, iface, &cfg, f.depth > 8 ? AOM_CODEC_USE_HIGHBITDEPTH : 0) != AOM_CODEC_OK) {
        ADD_FAILURE() << "cannot open the AV1 encoder";
        return out;
    }
    encoder.open = true;
    aom_codec_ctx_t * ctx = &encoder.context;
    if (lossless) {
        aom_codec_control(ctx, AV1E_SET_LOSSLESS, 1);
    } else {
        aom_codec_control(ctx, AOME_SET_CQ_LEVEL, static_cast<int>(cqLevel));
    }
    aom_codec_control(ctx, AOME_SET_CPUUSED, 9);
    aom_codec_control(ctx, AV1E_SET_COLOR_RANGE, f.fullRange ? 1 : 0);

    // The flag turns the format into its 16-bit storage variant, in line with the flag given to
    // the encoder's init.
    const aom_img_fmt_t format = static_cast<aom_img_fmt_t>(f.format | (f.depth > 8 ? AOM_IMG_FMT_HIGHBITDEPTH : 0));
    aom_image_t * input = aom_img_alloc(nullptr, format, f.width, f.height, 16);
    if (!input) {
        ADD_FAILURE() << "cannot allocate the AV1 input";
        return out;
    }
    input->bit_depth = f.depth;
    input->range = f.fullRange ? AOM_CR_FULL_RANGE : AOM_CR_STUDIO_RANGE;
    input->monochrome = f.monochrome;
    for (uint32_t p = 0; p < 3; ++p) {
        // Adding the shift before shifting rounds odd sizes up: a width of 5 gives (5 + 1) >> 1 =
        // 3 chroma samples, and with a shift of 0 the width stays 5.
        const uint32_t w = p ? (f.width + input->x_chroma_shift) >> input->x_chroma_shift : f.width;
        const uint32_t h = p ? (f.height + input->y_chroma_shift) >> input->y_chroma_shift : f.height;
        for (uint32_t y = 0; y < h; ++y) {
            uint8_t * row = input->planes[p] + static_cast<size_t>(y) * input->stride[p];
            for (uint32_t x = 0; x < w; ++x) {
                // Mid-range is neutral chroma, 128 at depth 8 and 512 at depth 10. It stays in the
                // chroma planes of alpha and monochrome input, for which the source has nothing to
                // read.
                uint32_t v = 1u << (f.depth - 1);
                if (alpha && p == 0) {
                    v = readSample(image, KEST_CHAN_A, x, y);
                } else if (!alpha && !(f.monochrome && p)) {
                    v = readSample(image, kYUV[p], x, y);
                }
                if (f.depth > 8) {
                    reinterpret_cast<uint16_t *>(row)[x] = static_cast<uint16_t>(v);
                } else {
                    row[x] = static_cast<uint8_t>(v);
                }
            }
        }
    }
    const bool encoded = aom_codec_encode(ctx, input, 0, 1, 0) == AOM_CODEC_OK;
    // The input is freed before the result is checked, so both outcomes release it.
    aom_img_free(input);
    if (!encoded) {
        ADD_FAILURE() << aom_codec_error_detail(ctx);
        return out;
    }
    appendPackets(ctx, &out);
    // A null image flushes the encoder. Packets still held come out in the second appendPackets
    // call and must follow the first ones.
    if (aom_codec_encode(ctx, nullptr, 0, 1, 0) != AOM_CODEC_OK) {
        ADD_FAILURE() << aom_codec_error_detail(ctx);
        return {};
    }
    appendPackets(ctx, &out);
    return out;
}

// Decodes the first frame that libaom outputs into a new image, which the caller owns. With
// asAlpha, the decoded luma becomes the alpha plane of an image with no colour planes.
kestImage * decodeAV1(const Bytes & frame, bool asAlpha)
{
    AomContext decoder;
    if (aom_codec_dec_init(&decoder.context, aom_codec_av1_dx(), nullptr, 0) != AOM_CODEC_OK) {
        ADD_FAILURE() << "cannot open the AV1 decoder";
        return nullptr;
    }
    decoder.open = true;
    if (aom_codec_decode(&decoder.context, frame.data(), frame.size(), nullptr) != AOM_CODEC_OK) {
        ADD_FAILURE() << aom_codec_error_detail(&decoder.context);
        return nullptr;
    }
    aom_codec_iter_t iter = nullptr;
    aom_image_t * decoded = aom_codec_get_frame(&decoder.context, &iter);
    if (!decoded) {
        ADD_FAILURE() << "no decoded frame";
        return nullptr;
    }
    kestPixelFormat format = KEST_PIXEL_FORMAT_YUV420;
    // Monochrome has to be tested before the shifts, since libaom reports such frames with 4:2:0
    // subsampling.
    if (decoded->monochrome) {
        format = KEST_PIXEL_FORMAT_YUV400;
    } else if (decoded->x_chroma_shift == 0) {
        format = KEST_PIXEL_FORMAT_YUV444;
    } else if (decoded->y_chroma_shift == 0) {
        format = KEST_PIXEL_FORMAT_YUV422;
    }
    kestImage * image = kestImageCreate(decoded->d_w, decoded->d_h, decoded->bit_depth, asAlpha ? static_cast<kestPixelFormat>(KEST_PIXEL_FORMAT_YUV400) : format);
    if (!image || kestImageAllocatePlanes(image, asAlpha ? KEST_PLANES_A : KEST_PLANES_YUV) != KEST_RESULT_OK) {
        kestImageDestroy(image);
        return nullptr;
    }
    // Reading follows the decoder's storage size and writing follows the image depth, so an 8-bit
    // frame held in 16-bit storage is narrowed correctly.
    const bool wide = (decoded->fmt & AOM_IMG_FMT_HIGHBITDEPTH) != 0;
    for (kestChannelIndex c : channelsOf(image, asAlpha ? KEST_PLANES_A : KEST_PLANES_YUV)) {
        const uint32_t p = c == KEST_CHAN_A ? 0 : static_cast<uint32_t>(c);
        for (uint32_t y = 0; y < kestImagePlaneHeight(image, c); ++y) {
            const uint8_t * row = decoded->planes[p] + static_cast<size_t>(y) * decoded->stride[p];
            for (uint32_t x = 0; x < kestImagePlaneWidth(image, c); ++x) {
                writeSample(image, c, x, y, wide ? reinterpret_cast<const uint16_t *>(row)[x] : row[x]);
            }
        }
    }
    return image;
}

// Lays the file out as ftyp, meta and mdat. The iloc box inside meta needs absolute file offsets,
// which depend on the size of meta itself, so meta is built twice: once to measure it and once
// with the real offsets.
Bytes groupedItemFile(const std::vector<GroupedItem> & items,
                      uint32_t primaryID,
                      const std::vector<Reference> & references,
                      const std::vector<EntityGroup> & groups)
{
    const Bytes fileType = ftyp("avif", { "avif", "mif1", "miaf" });
    auto metaAt = [&](uint64_t mediaOffset) {
        std::vector<Bytes> infes;
        std::vector<IlocItem> locations;
        std::vector<Bytes> properties;
        std::vector<IpmaEntry> associations;
        uint64_t offset = mediaOffset;
        for (const GroupedItem & item : items) {
            infes.push_back(infe(item.id, item.type));
            // Each item is one extent, and the offsets run on in item order. With the media at 400
            // and items of 100 and 50 bytes, they are 400 and 500.
            locations.push_back({ item.id, { { offset, item.data.size() } } });
            offset += item.data.size();
            IpmaEntry entry = { item.id, {} };
            for (const Bytes & property : item.properties) {
                properties.push_back(property);
                // Bit n of the mask belongs to the item's property n, counted from 0, because the
                // association list still has n entries at this point. A mask of 2 marks just the
                // second property essential.
                const bool essential = (item.essentialMask >> entry.associations.size()) & 1;
                // Property indexes in ipma start at 1, so the size after the push is the index of
                // the new property. Properties are not shared: items with two and one get 1, 2 and
                // 3.
                entry.associations.push_back({ essential, static_cast<uint16_t>(properties.size()) });
            }
            if (!entry.associations.empty()) {
                associations.push_back(entry);
            }
        }
        std::vector<Bytes> children = { hdlr("pict"), pitm(primaryID), iloc({}, locations), iinf(infes) };
        if (!references.empty()) {
            children.push_back(iref(references));
        }
        children.push_back(iprp({ ipco(properties), ipma(associations) }));
        if (!groups.empty()) {
            children.push_back(grpl(groups));
        }
        return meta(children);
    };
    // The 8 bytes are the size and type fields of the mdat box header. The sum is right as long as
    // meta has the same size for offset 0 as for the real offset, so the iloc field widths must
    // not depend on the values.
    const uint64_t mediaOffset = fileType.size() + metaAt(0).size() + 8;
    Bytes media;
    // The data must be joined in the same order in which metaAt counted the offsets.
    for (const GroupedItem & item : items) {
        media.insert(media.end(), item.data.begin(), item.data.end());
    }
    return cat({ fileType, metaAt(mediaOffset), box("mdat", media) });
}

// Planes and sizes are taken from a, so b must have the same planes at no smaller a size. Samples
// are compared as raw values, which makes the result meaningful for images of equal depth; 0 means
// that the planes are identical.
uint32_t maxPlaneDifference(const kestImage * a, const kestImage * b, kestPlanesFlags planes)
{
    uint32_t worst = 0;
    for (kestChannelIndex c : channelsOf(a, planes)) {
        for (uint32_t y = 0; y < kestImagePlaneHeight(a, c); ++y) {
            for (uint32_t x = 0; x < kestImagePlaneWidth(a, c); ++x) {
                const uint32_t va = readSample(a, c, x, y);
                const uint32_t vb = readSample(b, c, x, y);
                // The smaller value is subtracted from the larger, as an unsigned difference would
                // wrap below zero.
                const uint32_t d = va > vb ? va - vb : vb - va;
                worst = d > worst ? d : worst;
            }
        }
    }
    return worst;
}

} // namespace kest_test
