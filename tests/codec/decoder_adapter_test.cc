// The decoding side of both codec adapters (libaom and dav1d), run through the same cases, and
// the two compared on one lossy stream.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "core/memory.h"
#include "kest/kest.h"
#include "support/alloc_failure.h"
#include "support/av1_stream.h"

namespace {

using kest_test::AV1Frame;
using kest_test::av1PatternSample;
using kest_test::av1SampleOf;
using Bytes = std::vector<uint8_t>;
using CodecPtr = Owned<kestCodec, kestCodecDestroy>;
using ImagePtr = Owned<kestImage, kestImageDestroy>;

// Settings are written into the record after creation and before the first getNextImage call. The
// codec keeps diag, which must therefore outlive it.
CodecPtr makeDecoder(kestCodecChoice choice, kestDiagnostics * diag, kestBool allLayers = KEST_FALSE)
{
    kestCodec * codec = nullptr;
    EXPECT_EQ(kestCodecCreate(choice, KEST_CODEC_FLAG_CAN_DECODE, &codec), KEST_RESULT_OK);
    codec->diag = diag;
    codec->maxThreads = 1;
    codec->imageSizeLimit = 16384 * 16384;
    codec->allLayers = allLayers;
    return CodecPtr(codec);
}

// Row bytes count bytes at any depth, so the row address is formed on a byte pointer and cast to
// 16-bit samples only above depth 8.
uint16_t sampleOfPlane(const kestImage * image, uint32_t plane, uint32_t x, uint32_t y)
{
    const uint8_t * row = image->yuvPlanes[plane] + static_cast<size_t>(y) * image->yuvRowBytes[plane];
    return image->depth > 8 ? reinterpret_cast<const uint16_t *>(row)[x] : row[x];
}

// Checks every sample of the image's planes against the pattern the stream was coded with.
void expectPattern(const kestImage * image, uint32_t pattern)
{
    const uint32_t planeCount = image->yuvFormat == KEST_PIXEL_FORMAT_YUV400 ? 1 : 3;
    for (uint32_t p = 0; p < planeCount; ++p) {
        for (uint32_t y = 0; y < kestImagePlaneHeight(image, p); ++y) {
            for (uint32_t x = 0; x < kestImagePlaneWidth(image, p); ++x) {
                // A fatal assertion inside a helper returns from the helper alone. It stops the
                // loops at the first wrong sample, but the calling test goes on.
                ASSERT_EQ(sampleOfPlane(image, p, x, y), av1PatternSample(p, x, y, image->depth, pattern))
                    << "plane " << p << " at " << x << "," << y;
            }
        }
    }
}

// The planes lent to an image belong to the codec; drop them before the image is destroyed.
void forgetBorrowedPlanes(kestImage * image)
{
    image->yuvPlanes[0] = image->yuvPlanes[1] = image->yuvPlanes[2] = nullptr;
    image->alphaPlane = nullptr;
}

// Holds what a test passes to getNextImage, and runs with the codec choice as its parameter. As
// fixture members, diag and image outlive codecs created in a test body, so a codec's diag pointer
// stays valid, while planes it lent can be left dangling in the image.
class DecoderAdapter : public testing::TestWithParam<kestCodecChoice>
{
protected:
    // Also runs when a fatal assertion leaves the test early. By then the codec is gone, so the
    // pointers are cleared without being followed before the image is destroyed.
    void TearDown() override { forgetBorrowedPlanes(image.get()); }

    kestBool next(kestCodec * codec, const kestDecodeSample * sample, kestBool alpha = KEST_FALSE)
    {
        return codec->getNextImage(codec, sample, alpha, &limitedAlpha, image.get());
    }

    kestDiagnostics diag = {};
    ImagePtr image{ kestImageCreateEmpty() };
    kestBool limitedAlpha = KEST_FALSE;
};

// The library name becomes the suffix of the test name, so a failure shows which adapter it came
// from. GoogleTest accepts only letters, digits and underscores here, which "aom" and "dav1d"
// satisfy.
std::string backendName(const testing::TestParamInfo<kestCodecChoice> & info)
{
    return kestCodecName(info.param, KEST_CODEC_FLAG_CAN_DECODE);
}

TEST_P(DecoderAdapter, LendsLosslessPlanesForEveryLayout)
{
    // Odd sizes such as 33x17, 21x13 and 17x9 exercise the rounding of chroma planes and short
    // last rows. Rows that stop after the range flag keep AV1Frame's own values for the colour
    // codes and sample position, and the checks below read those same fields.
    const AV1Frame frames[] = {
        { 64, 48, 8, AOM_IMG_FMT_I420, false, false },
        { 33, 17, 8, AOM_IMG_FMT_I420, false, true, { 1, 13, 1 }, AOM_CSP_VERTICAL },
        { 40, 24, 10, AOM_IMG_FMT_I420, false, false, { 9, 16, 9 }, AOM_CSP_COLOCATED },
        { 40, 24, 10, AOM_IMG_FMT_I444, false, true },
        { 21, 13, 12, AOM_IMG_FMT_I422, false, false },
        { 40, 24, 10, AOM_IMG_FMT_I420, true, false },
        { 17, 9, 8, AOM_IMG_FMT_I420, true, true },
    };
    for (const AV1Frame & f : frames) {
        SCOPED_TRACE(testing::Message() << f.width << "x" << f.height << " depth " << f.depth << " format " << f.format << " mono "
                                        << f.monochrome);
        const Bytes coded = kest_test::encodeAV1Frame(f);
        ASSERT_FALSE(coded.empty());
        CodecPtr codec = makeDecoder(GetParam(), &diag);
        const kestDecodeSample sample = av1SampleOf(coded);
        ASSERT_TRUE(next(codec.get(), &sample)) << diag.error;
        EXPECT_EQ(image->width, f.width);
        EXPECT_EQ(image->height, f.height);
        EXPECT_EQ(image->depth, f.depth);
        EXPECT_EQ(image->yuvRange, f.fullRange ? KEST_RANGE_FULL : KEST_RANGE_LIMITED);
        EXPECT_EQ(image->colorPrimaries, f.cicp[0]);
        EXPECT_EQ(image->transferCharacteristics, f.cicp[1]);
        EXPECT_EQ(image->matrixCoefficients, f.cicp[2]);
        // The cast compares plain numbers, so it relies on both enums giving a position the same
        // value.
        EXPECT_EQ(image->yuvChromaSamplePosition, static_cast<kestChromaSamplePosition>(f.chromaSamplePosition));
        EXPECT_FALSE(image->imageOwnsYUVPlanes);
        const kestPixelFormat expectedFormat = f.monochrome                    ? KEST_PIXEL_FORMAT_YUV400
                                               : f.format == AOM_IMG_FMT_I444 ? KEST_PIXEL_FORMAT_YUV444
                                               : f.format == AOM_IMG_FMT_I422 ? KEST_PIXEL_FORMAT_YUV422
                                                                               : KEST_PIXEL_FORMAT_YUV420;
        // Fatal, because expectPattern picks the plane count and sizes from this format.
        ASSERT_EQ(image->yuvFormat, expectedFormat);
        if (f.monochrome) {
            EXPECT_EQ(image->yuvPlanes[1], nullptr);
            EXPECT_EQ(image->yuvPlanes[2], nullptr);
            EXPECT_EQ(image->yuvRowBytes[1], 0u);
            EXPECT_EQ(image->yuvRowBytes[2], 0u);
        }
        expectPattern(image.get(), 0);
        // Nothing is left for a colour input once the sample is used up.
        EXPECT_FALSE(next(codec.get(), nullptr));
        // The codec is destroyed at the end of this iteration but the image is reused, so the
        // borrowed pointers must go first.
        forgetBorrowedPlanes(image.get());
    }
}

TEST_P(DecoderAdapter, AlphaTakesTheLumaPlaneAndKeepsItsLastFrame)
{
    for (const bool fullRange : { false, true }) {
        SCOPED_TRACE(fullRange ? "full range" : "limited range");
        const Bytes coded = kest_test::encodeAV1Frame({ 32, 32, 10, AOM_IMG_FMT_I420, true, fullRange });
        CodecPtr codec = makeDecoder(GetParam(), &diag);
        const kestDecodeSample sample = av1SampleOf(coded);
        ASSERT_TRUE(next(codec.get(), &sample, KEST_TRUE)) << diag.error;
        // The flag reports limited range, hence the inversion: a full-range stream must leave it
        // false.
        EXPECT_EQ(limitedAlpha, fullRange ? KEST_FALSE : KEST_TRUE);
        EXPECT_EQ(image->width, 32u);
        EXPECT_EQ(image->depth, 10u);
        ASSERT_NE(image->alphaPlane, nullptr);
        EXPECT_FALSE(image->imageOwnsAlphaPlane);
        EXPECT_EQ(image->yuvPlanes[0], nullptr); // alpha leaves the colour planes alone
        const uint16_t * row1 = reinterpret_cast<const uint16_t *>(image->alphaPlane + image->alphaRowBytes);
        // Column 3 of row 1. The row bytes were added before the cast, since adding them to a
        // 16-bit pointer would move twice as far.
        EXPECT_EQ(row1[3], av1PatternSample(0, 3, 1, 10));
        // A sample that yields nothing lends the previous alpha frame again.
        uint8_t * const first = image->alphaPlane;
        // Cleared so that the comparison below proves the second call set the pointer again,
        // rather than finding the old one still there.
        image->alphaPlane = nullptr;
        ASSERT_TRUE(next(codec.get(), nullptr, KEST_TRUE));
        EXPECT_EQ(image->alphaPlane, first);
        image->alphaPlane = nullptr;
    }
}

// The message names the failing library call, so the library's own text is in diag.
TEST_P(DecoderAdapter, FailuresNameTheLibraryCall)
{
    const bool aom = GetParam() == KEST_CODEC_CHOICE_AOM;
    const Bytes garbage(64, 0xFF);
    const Bytes coded = kest_test::encodeAV1Frame({ 64, 48, 8, AOM_IMG_FMT_I420, false, false });
    struct Case {
        const char * name;
        const Bytes * bytes;
        uint32_t sizeLimit;
        const char * aomPrefix; // null: any message (older libaom lacks the size control, the adapter words it)
        const char * dav1dPrefix;
    };
    // The second case allows 64 * 48 - 1 = 3071 pixels for a frame of 3072, so it misses the limit
    // by one and the stream itself is not at fault.
    const Case cases[] = {
        { "corrupt data", &garbage, 0, "aom_codec_decode() failed: ", "dav1d_send_data() failed: " },
        { "frame above the size limit", &coded, 64 * 48 - 1, nullptr, "dav1d_send_data() failed: " },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the message of the previous case, which could otherwise satisfy the checks of this
        // one.
        diag = {};
        CodecPtr codec = makeDecoder(GetParam(), &diag);
        // Replaces the generous limit from makeDecoder, and must do so before the first decode.
        codec->imageSizeLimit = c.sizeLimit;
        const kestDecodeSample sample = av1SampleOf(*c.bytes);
        EXPECT_FALSE(next(codec.get(), &sample));
        const char * prefix = aom ? c.aomPrefix : c.dav1dPrefix;
        if (!prefix) {
            EXPECT_NE(diag.error[0], '\0');
            continue;
        }
        // A result of 0 means the message starts with the prefix; text found further in does not
        // count.
        EXPECT_EQ(std::string(diag.error).rfind(prefix, 0), 0u) << diag.error;
        EXPECT_GT(strlen(diag.error), strlen(prefix)) << "the library's error text follows: " << diag.error;
    }
    // At the limit exactly, the frame is decoded.
    CodecPtr codec = makeDecoder(GetParam(), &diag);
    // The limit is inclusive: 3072 pixels pass where 3071 did not.
    codec->imageSizeLimit = 64 * 48;
    const kestDecodeSample sample = av1SampleOf(coded);
    EXPECT_TRUE(next(codec.get(), &sample)) << diag.error;
}

// Two lossless spatial layers in one temporal unit; layer i carries pattern i.
class LayeredDecoderAdapter : public DecoderAdapter
{
protected:
    void SetUp() override
    {
        layers = kest_test::encodeAV1Layers({ 48, 32, 8, AOM_IMG_FMT_I420, false, true }, 2);
        // Fatal, because both elements are indexed next. A fatal failure in SetUp also keeps the
        // test body from running.
        ASSERT_EQ(layers.size(), 2u);
        // The layers are joined in coding order, the base layer first, to form the whole temporal
        // unit.
        whole = layers[0];
        whole.insert(whole.end(), layers[1].begin(), layers[1].end());
    }

    std::vector<Bytes> layers;
    Bytes whole;
};

TEST_P(LayeredDecoderAdapter, SelectsTheSpatialLayerTheSampleAsksFor)
{
    struct Case {
        kestBool allLayers;
        uint8_t spatialID;
        int expectedPattern; // -1: no frame
    };
    // With both layers output, asking for layer 0 or 1 yields its own pattern, and layer 2 does
    // not exist, so the call must fail instead of substituting another. Without allLayers and with
    // any layer accepted, the frame must carry pattern 1.
    const Case cases[] = {
        { KEST_TRUE, 0, 0 }, { KEST_TRUE, 1, 1 }, { KEST_TRUE, 2, -1 },
        { KEST_FALSE, kAnySpatialID, 1 }, // only the final layer is output
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << "allLayers " << c.allLayers << " spatialID " << int(c.spatialID));
        // A fresh codec for each case, so that no frame left pending by the previous one can be
        // returned.
        CodecPtr codec = makeDecoder(GetParam(), &diag, c.allLayers);
        const kestDecodeSample sample = av1SampleOf(whole, c.spatialID);
        if (c.expectedPattern < 0) {
            EXPECT_FALSE(next(codec.get(), &sample));
            continue;
        }
        ASSERT_TRUE(next(codec.get(), &sample)) << diag.error;
        expectPattern(image.get(), static_cast<uint32_t>(c.expectedPattern));
        forgetBorrowedPlanes(image.get());
    }
}

TEST_P(LayeredDecoderAdapter, OutputsEveryLayerInTurn)
{
    // One sample per layer, as a progressive item is fed.
    CodecPtr codec = makeDecoder(GetParam(), &diag, KEST_TRUE);
    // The same codec takes both samples, since the second layer may be predicted from the first
    // and needs the decoder's state.
    for (uint32_t i = 0; i < 2; ++i) {
        const kestDecodeSample sample = av1SampleOf(layers[i]);
        ASSERT_TRUE(next(codec.get(), &sample)) << diag.error;
        expectPattern(image.get(), i);
    }
    // The whole unit as one sample: the second layer is still pending after the first call and
    // comes before anything of the next sample.
    CodecPtr single = makeDecoder(GetParam(), &diag, KEST_TRUE);
    const kestDecodeSample sample = av1SampleOf(whole);
    ASSERT_TRUE(next(single.get(), &sample)) << diag.error;
    expectPattern(image.get(), 0);
    // Holds the same bytes as the first sample, so the pattern tells where the frame came from: 1
    // is the pending layer, while 0 would mean that the new sample had overtaken it.
    const kestDecodeSample again = av1SampleOf(whole);
    ASSERT_TRUE(next(single.get(), &again)) << diag.error;
    expectPattern(image.get(), 1);
}

// dav1d gets its own copy of each sample; failing to make it leaves the codec as it was.
TEST(Dav1dDecoder, SampleCopyFailureLeavesTheCodecUsable)
{
    const Bytes coded = kest_test::encodeAV1Frame({ 16, 16, 8, AOM_IMG_FMT_I420, false, false });
    kestDiagnostics diag = {};
    CodecPtr codec = makeDecoder(KEST_CODEC_CHOICE_DAV1D, &diag);
    ImagePtr image(kestImageCreateEmpty());
    const kestDecodeSample sample = av1SampleOf(coded);
    kestBool limitedAlpha = KEST_FALSE;
    {
        // Confined to this block, so that allocations work again for the retry below.
        ScopedAllocationFailure failure(1);
        EXPECT_FALSE(codec->getNextImage(codec.get(), &sample, KEST_FALSE, &limitedAlpha, image.get()));
    }
    EXPECT_NE(std::string(diag.error).find("Out of memory"), std::string::npos) << diag.error;
    // Sends the same sample to the same codec. Success shows that the failed attempt neither used
    // up the data nor left the decoder in a broken state.
    EXPECT_TRUE(codec->getNextImage(codec.get(), &sample, KEST_FALSE, &limitedAlpha, image.get()));
    expectPattern(image.get(), 0);
    forgetBorrowedPlanes(image.get());
}

INSTANTIATE_TEST_SUITE_P(Backends, DecoderAdapter, testing::Values(KEST_CODEC_CHOICE_AOM, KEST_CODEC_CHOICE_DAV1D), backendName);
// A derived fixture does not inherit the instantiation of its base, so without this line the
// layered tests would not run for either library.
INSTANTIATE_TEST_SUITE_P(Backends, LayeredDecoderAdapter, testing::Values(KEST_CODEC_CHOICE_AOM, KEST_CODEC_CHOICE_DAV1D), backendName);

// Lossy streams exercise the in-loop filters; both libraries must produce the same samples.
TEST(DecoderAdapters, AgreeOnLossyStreams)
{
    const AV1Frame frames[] = {
        { 96, 64, 8, AOM_IMG_FMT_I420, false, false },
        { 80, 48, 10, AOM_IMG_FMT_I444, false, true },
        { 50, 30, 12, AOM_IMG_FMT_I422, false, false },
    };
    for (const AV1Frame & f : frames) {
        SCOPED_TRACE(testing::Message() << "depth " << f.depth << " format " << f.format);
        // The samples no longer match the input pattern, so the two decoders are checked against
        // each other instead of against a formula.
        const Bytes coded = kest_test::encodeAV1Frame(f, false);
        const kestDecodeSample sample = av1SampleOf(coded);
        kestDiagnostics diag = {};
        kestBool limitedAlpha = KEST_FALSE;
        CodecPtr aom = makeDecoder(KEST_CODEC_CHOICE_AOM, &diag);
        CodecPtr dav1d = makeDecoder(KEST_CODEC_CHOICE_DAV1D, &diag);
        ImagePtr fromAOM(kestImageCreateEmpty());
        ImagePtr fromDav1d(kestImageCreateEmpty());
        ASSERT_TRUE(aom->getNextImage(aom.get(), &sample, KEST_FALSE, &limitedAlpha, fromAOM.get())) << diag.error;
        ASSERT_TRUE(dav1d->getNextImage(dav1d.get(), &sample, KEST_FALSE, &limitedAlpha, fromDav1d.get())) << diag.error;
        // Format and depth must match before the loops, which take the plane sizes from the libaom
        // image and use them to read both.
        ASSERT_EQ(fromAOM->yuvFormat, fromDav1d->yuvFormat);
        ASSERT_EQ(fromAOM->depth, fromDav1d->depth);
        uint32_t differing = 0;
        // Three planes are valid here because none of the frames above is monochrome.
        for (uint32_t p = 0; p < 3; ++p) {
            for (uint32_t y = 0; y < kestImagePlaneHeight(fromAOM.get(), p); ++y) {
                for (uint32_t x = 0; x < kestImagePlaneWidth(fromAOM.get(), p); ++x) {
                    // The comparison adds 0 or 1, so a failure reports how many samples differ
                    // instead of stopping at the first.
                    differing += sampleOfPlane(fromAOM.get(), p, x, y) != sampleOfPlane(fromDav1d.get(), p, x, y);
                }
            }
        }
        EXPECT_EQ(differing, 0u);
        forgetBorrowedPlanes(fromAOM.get());
        forgetBorrowedPlanes(fromDav1d.get());
    }
}

} // namespace
