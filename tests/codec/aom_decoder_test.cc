/*
 * Runs the codec interface end to end on streams made on the spot. encodeLossless fills a frame
 * from the sampleAt formula and codes it losslessly with libaom, sampleOf wraps the bytes without
 * copying them, and makeDecoder opens a codec whose getNextImage fills a kestImage. Since the
 * coding is lossless, the tests recompute sampleAt at a position and expect the decoded sample to
 * equal it. The image borrows its planes from the codec, so a test clears those pointers before
 * the image is destroyed. The remaining tests cover codec lookup and the error text for corrupt
 * data.
 */
#include <gtest/gtest.h>

#include <aom/aom_codec.h>
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "core/memory.h"
#include "kest/kest.h"

namespace {

using Bytes = std::vector<uint8_t>;
using CodecPtr = Owned<kestCodec, kestCodecDestroy>;
using ImagePtr = Owned<kestImage, kestImageDestroy>;

struct Frame {
    uint32_t width, height, depth;
    aom_img_fmt_t format; // 8-bit format; the high-bitdepth flag is added for depth > 8
    bool monochrome;
    bool fullRange;
};

// Depends on nothing but its arguments, so the encoder and the checks arrive at the same value
// separately. Plane 1 at x 3, y 1 gives 50 + 9 + 5 = 64. The mask wraps larger sums into the
// depth's range: plane 0 at 63,47 gives 424, which is 168 at depth 8.
uint16_t sampleAt(uint32_t plane, uint32_t x, uint32_t y, uint32_t depth)
{
    return static_cast<uint16_t>((plane * 50 + x * 3 + y * 5) & ((1u << depth) - 1));
}

// One losslessly coded key frame, so that decoded samples equal the input.
Bytes encodeLossless(const Frame & f)
{
    aom_codec_iface_t * iface = aom_codec_av1_cx();
    aom_codec_enc_cfg_t cfg;
    EXPECT_EQ(aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_GOOD_QUALITY), AOM_CODEC_OK);
    cfg.g_w = f.width;
    cfg.g_h = f.height;
    cfg.g_bit_depth = static_cast<aom_bit_depth_t>(f.depth);
    cfg.g_input_bit_depth = f.depth;
    cfg.g_limit = 1;
    // Without look-ahead the encoder has no reason to hold the frame back for later ones.
    cfg.g_lag_in_frames = 0;
    cfg.monochrome = f.monochrome;
    // AV1 ties the profile to the layout: 10-bit 4:4:4 gets 1, 4:2:2 gets 2, and 8- or 10-bit
    // 4:2:0 gets 0. Monochrome is tested first because it has no chroma to call for profile 1.
    cfg.g_profile = (f.format == AOM_IMG_FMT_I444 && !f.monochrome) ? 1 : (f.depth == 12 || f.format == AOM_IMG_FMT_I422 ? 2 : 0);
    aom_codec_ctx_t ctx;
    EXPECT_EQ(aom_codec_enc_init(&ctx, iface, &cfg, f.depth > 8 ? AOM_CODEC_USE_HIGHBITDEPTH : 0), AOM_CODEC_OK);
    // Controls act on an initialised context, so they follow aom_codec_enc_init and come before
    // the first encode call.
    aom_codec_control(&ctx, AV1E_SET_LOSSLESS, 1);
    aom_codec_control(&ctx, AOME_SET_CPUUSED, 9);
    aom_codec_control(&ctx, AV1E_SET_COLOR_RANGE, f.fullRange ? 1 : 0);

    const aom_img_fmt_t format = static_cast<aom_img_fmt_t>(f.format | (f.depth > 8 ? AOM_IMG_FMT_HIGHBITDEPTH : 0));
    aom_image_t * input = aom_img_alloc(nullptr, format, f.width, f.height, 16);
    input->bit_depth = f.depth;
    input->range = f.fullRange ? AOM_CR_FULL_RANGE : AOM_CR_STUDIO_RANGE;
    input->monochrome = f.monochrome;
    for (uint32_t p = 0; p < 3; ++p) {
        // Chroma sizes round up, so an odd edge keeps its last sample: width 33 with shift 1 gives
        // (33 + 1) >> 1 = 17. With shift 0, as in 4:4:4, the size is unchanged.
        const uint32_t w = p ? (f.width + input->x_chroma_shift) >> input->x_chroma_shift : f.width;
        const uint32_t h = p ? (f.height + input->y_chroma_shift) >> input->y_chroma_shift : f.height;
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                // The chroma planes of a monochrome input are still allocated, so they get the
                // neutral middle value, 512 at depth 10.
                const uint16_t v = (f.monochrome && p) ? static_cast<uint16_t>(1u << (f.depth - 1)) : sampleAt(p, x, y, f.depth);
                // The stride counts bytes even for 16-bit samples and may exceed the row's width,
                // so the row is found in bytes before the cast.
                uint8_t * row = input->planes[p] + static_cast<size_t>(y) * input->stride[p];
                if (f.depth > 8) {
                    reinterpret_cast<uint16_t *>(row)[x] = v;
                } else {
                    row[x] = static_cast<uint8_t>(v);
                }
            }
        }
    }
    Bytes out;
    // The null image in the second pass flushes the encoder. Packets are drained after both calls,
    // since a packet's memory is valid only until the next call on the context.
    for (aom_image_t * image : { input, static_cast<aom_image_t *>(nullptr) }) {
        EXPECT_EQ(aom_codec_encode(&ctx, image, 0, 1, 0), AOM_CODEC_OK) << aom_codec_error_detail(&ctx);
        aom_codec_iter_t iter = nullptr;
        while (const aom_codec_cx_pkt_t * pkt = aom_codec_get_cx_data(&ctx, &iter)) {
            if (pkt->kind == AOM_CODEC_CX_FRAME_PKT) {
                const uint8_t * bytes = static_cast<const uint8_t *>(pkt->data.frame.buf);
                out.insert(out.end(), bytes, bytes + pkt->data.frame.sz);
            }
        }
    }
    aom_img_free(input);
    aom_codec_destroy(&ctx);
    return out;
}

// The sample points into the vector, so the vector must stay alive and unchanged while the sample
// is in use. The const_cast merely fits the field's type.
kestDecodeSample sampleOf(const Bytes & bytes, uint8_t spatialID = 255)
{
    kestDecodeSample sample = {};
    sample.data.data = const_cast<uint8_t *>(bytes.data());
    sample.data.size = bytes.size();
    sample.size = bytes.size();
    sample.spatialID = spatialID;
    sample.sync = KEST_TRUE;
    return sample;
}

// The codec keeps the diag pointer, so callers declare diag before the codec; locals are destroyed
// in reverse order and diag then outlives it.
CodecPtr makeDecoder(kestDiagnostics * diag)
{
    kestCodec * codec = nullptr;
    EXPECT_EQ(kestCodecCreate(KEST_CODEC_CHOICE_AUTO, KEST_CODEC_FLAG_CAN_DECODE, &codec), KEST_RESULT_OK);
    codec->diag = diag;
    codec->maxThreads = 1;
    codec->imageSizeLimit = 16384 * 16384;
    return CodecPtr(codec);
}

} // namespace

TEST(CodecRegistry, NamesChoicesAndVersions)
{
    EXPECT_STREQ(kestCodecName(KEST_CODEC_CHOICE_AUTO, KEST_CODEC_FLAG_CAN_DECODE), "aom");
    EXPECT_STREQ(kestCodecName(KEST_CODEC_CHOICE_AOM, 3), "aom");
    EXPECT_EQ(kestCodecName(2, 1), nullptr);
    EXPECT_EQ(kestCodecName(1, 4), nullptr);
    EXPECT_EQ(kestCodecChoiceFromName("aom"), KEST_CODEC_CHOICE_AOM);
    // Matching is case-sensitive, and an unknown name yields AUTO rather than an error.
    EXPECT_EQ(kestCodecChoiceFromName("AOM"), KEST_CODEC_CHOICE_AUTO);

    char versions[256];
    // The filler makes a missing terminator visible: the string built below would run on into the
    // x characters.
    memset(versions, 'x', sizeof(versions));
    kestCodecVersions(versions);
    EXPECT_EQ(std::string(versions), std::string("aom [enc/dec]:") + aom_codec_version_str());

    // Starts out non-null, so the nullptr check below proves that the failed call cleared it.
    kestCodec * codec = reinterpret_cast<kestCodec *>(&versions);
    EXPECT_EQ(kestCodecCreate(2, KEST_CODEC_FLAG_CAN_DECODE, &codec), KEST_RESULT_NO_CODEC_AVAILABLE);
    EXPECT_EQ(codec, nullptr);
    EXPECT_EQ(kestCodecCreate(1, 4, &codec), KEST_RESULT_NO_CODEC_AVAILABLE);
    kestCodecDestroy(nullptr);
}

TEST(AOMDecoder, LendsLosslessPlanesForEveryLayout)
{
    // The 33x17 frame has odd edges, so its chroma planes are rounded up to 17x9. The depth 10
    // frames are read as 16-bit samples.
    const Frame frames[] = {
        { 64, 48, 8, AOM_IMG_FMT_I420, false, false }, { 33, 17, 8, AOM_IMG_FMT_I420, false, true },
        { 40, 24, 10, AOM_IMG_FMT_I444, false, true }, { 40, 24, 10, AOM_IMG_FMT_I420, true, false },
    };
    for (const Frame & f : frames) {
        SCOPED_TRACE(testing::Message() << f.width << "x" << f.height << " depth " << f.depth << " mono " << f.monochrome);
        const Bytes coded = encodeLossless(f);
        ASSERT_FALSE(coded.empty());
        kestDiagnostics diag = {};
        CodecPtr codec = makeDecoder(&diag);
        ImagePtr image(kestImageCreateEmpty());
        const kestDecodeSample sample = sampleOf(coded);
        kestBool limitedAlpha = KEST_FALSE;
        ASSERT_TRUE(codec->getNextImage(codec.get(), &sample, KEST_FALSE, &limitedAlpha, image.get())) << diag.error;
        EXPECT_EQ(image->width, f.width);
        EXPECT_EQ(image->height, f.height);
        EXPECT_EQ(image->depth, f.depth);
        EXPECT_EQ(image->yuvRange, f.fullRange ? KEST_RANGE_FULL : KEST_RANGE_LIMITED);
        EXPECT_FALSE(image->imageOwnsYUVPlanes);
        const kestPixelFormat expectedFormat =
            f.monochrome ? KEST_PIXEL_FORMAT_YUV400 : (f.format == AOM_IMG_FMT_I444 ? KEST_PIXEL_FORMAT_YUV444 : KEST_PIXEL_FORMAT_YUV420);
        // Fatal, because the loops below take their plane sizes from the image's format.
        ASSERT_EQ(image->yuvFormat, expectedFormat);
        if (f.monochrome) {
            EXPECT_EQ(image->yuvPlanes[1], nullptr);
            EXPECT_EQ(image->yuvRowBytes[2], 0u);
        }
        const uint32_t planeCount = f.monochrome ? 1 : 3;
        for (uint32_t p = 0; p < planeCount; ++p) {
            for (uint32_t y = 0; y < kestImagePlaneHeight(image.get(), p); ++y) {
                const uint8_t * row = image->yuvPlanes[p] + static_cast<size_t>(y) * image->yuvRowBytes[p];
                for (uint32_t x = 0; x < kestImagePlaneWidth(image.get(), p); ++x) {
                    const uint16_t v = f.depth > 8 ? reinterpret_cast<const uint16_t *>(row)[x] : row[x];
                    ASSERT_EQ(v, sampleAt(p, x, y, f.depth)) << "plane " << p << " at " << x << "," << y;
                }
            }
        }
        // The next call has nothing left to give for a colour input.
        EXPECT_FALSE(codec->getNextImage(codec.get(), nullptr, KEST_FALSE, &limitedAlpha, image.get()));
        image->yuvPlanes[0] = image->yuvPlanes[1] = image->yuvPlanes[2] = nullptr; // borrowed from the codec
    }
}

TEST(AOMDecoder, AlphaTakesTheLumaPlaneAndKeepsItsLastFrame)
{
    const Bytes coded = encodeLossless({ 32, 32, 8, AOM_IMG_FMT_I420, true, false });
    kestDiagnostics diag = {};
    CodecPtr codec = makeDecoder(&diag);
    ImagePtr image(kestImageCreateEmpty());
    const kestDecodeSample sample = sampleOf(coded);
    kestBool limitedAlpha = KEST_FALSE;
    ASSERT_TRUE(codec->getNextImage(codec.get(), &sample, KEST_TRUE, &limitedAlpha, image.get())) << diag.error;
    EXPECT_TRUE(limitedAlpha);
    ASSERT_NE(image->alphaPlane, nullptr);
    EXPECT_FALSE(image->imageOwnsAlphaPlane);
    // The stream has 8 bits, so a byte offset is also a sample offset: this is x 3, y 1, where the
    // formula gives 9 + 5 = 14.
    EXPECT_EQ(image->alphaPlane[3 + image->alphaRowBytes], sampleAt(0, 3, 1, 8));
    uint8_t * const first = image->alphaPlane;
    // A null sample fails for a colour input, but for alpha it must succeed and lend the same
    // plane again.
    ASSERT_TRUE(codec->getNextImage(codec.get(), nullptr, KEST_TRUE, &limitedAlpha, image.get()));
    EXPECT_EQ(image->alphaPlane, first);
    image->alphaPlane = nullptr;
}

TEST(AOMDecoder, CorruptDataReportsLibaomsMessage)
{
    const Bytes garbage(64, 0xFF);
    kestDiagnostics diag = {};
    CodecPtr codec = makeDecoder(&diag);
    ImagePtr image(kestImageCreateEmpty());
    const kestDecodeSample sample = sampleOf(garbage);
    kestBool limitedAlpha = KEST_FALSE;
    EXPECT_FALSE(codec->getNextImage(codec.get(), &sample, KEST_FALSE, &limitedAlpha, image.get()));
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with this prefix.
    EXPECT_EQ(std::string(diag.error).rfind("aom_codec_decode() failed: ", 0), 0u) << diag.error;
}
