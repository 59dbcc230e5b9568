// The encoder object: defaults, effective qualities and tiling, the option store, and which
// settings may change between frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encode/encoder.h"
#include "support/encode_images.h"

namespace kest_test {
namespace {

TEST(EncoderSettings, Defaults)
{
    EncoderPtr encoder(kestEncoderCreate());
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->codecChoice, KEST_CODEC_CHOICE_AUTO);
    EXPECT_EQ(encoder->maxThreads, 1);
    EXPECT_EQ(encoder->speed, KEST_SPEED_DEFAULT);
    EXPECT_EQ(encoder->keyframeInterval, 0);
    EXPECT_EQ(encoder->timescale, 1u);
    EXPECT_EQ(encoder->repetitionCount, KEST_REPETITION_COUNT_INFINITE);
    EXPECT_EQ(encoder->extraLayerCount, 0u);
    // -1 means unset: kestEncoderComputeEffectiveSettings then derives the value, and with the
    // default quantizers all three qualities become 51, as the first row of the next test shows.
    EXPECT_EQ(encoder->quality, -1);
    EXPECT_EQ(encoder->qualityAlpha, -1);
    EXPECT_EQ(encoder->qualityGainMap, -1);
    EXPECT_EQ(encoder->minQuantizer, 0);
    EXPECT_EQ(encoder->maxQuantizer, 63);
    EXPECT_EQ(encoder->minQuantizerAlpha, 0);
    EXPECT_EQ(encoder->maxQuantizerAlpha, 63);
    EXPECT_EQ(encoder->tileRowsLog2, 0);
    EXPECT_EQ(encoder->tileColsLog2, 0);
    EXPECT_FALSE(encoder->autoTiling);
    EXPECT_EQ(encoder->scalingMode.horizontal.n, 1);
    EXPECT_EQ(encoder->scalingMode.horizontal.d, 1);
    EXPECT_EQ(encoder->scalingMode.vertical.n, 1);
    EXPECT_EQ(encoder->scalingMode.vertical.d, 1);
    EXPECT_EQ(encoder->creationTime, 0u);
    EXPECT_EQ(encoder->modificationTime, 0u);
    EXPECT_EQ(encoder->sampleTransformRecipe, 0u);
    EXPECT_EQ(kestEncoderGetGainMapSizeBytes(encoder.get()), 0u);
}

// Each row gets a fresh encoder, so no row inherits state, and the results are read from
// encoder->data. An unset quality comes from the mean quantizer q as ((63 - q) * 100 + 31) / 63 in
// integers: the default range 0 to 63 gives q = 31 and 3231 / 63 = 51.
TEST(EncoderSettings, EffectiveQualities)
{
    struct Case {
        int32_t quality, minQ, maxQ, qualityAlpha, minQA, maxQA;
        int32_t expectedColor, expectedAlpha;
    };
    // Only -1 counts as unset: -5 is clamped to 0 and 150 to 100 instead of being derived. In the
    // fourth row the quantizers sum to -2, so the mean is -1 and the formula gives 6431 / 63 =
    // 102, clamped to 100. A sum of -1 would truncate to a mean of 0 and never reach the clamp.
    const Case cases[] = {
        { -1, 0, 63, -1, 0, 63, 51, 51 }, // all defaults
        { -1, 0, 0, -1, 0, 63, 100, 100 }, // alpha follows colour when its quantizers are defaults
        { -1, 63, 63, -1, 0, 63, 0, 0 },
        { -1, -2, 0, -1, 0, 63, 100, 100 }, // a sum below -1
        { 150, 0, 63, -1, 10, 20, 100, 76 }, // ((63 - 15) * 100 + 31) / 63
        { -5, 0, 63, 42, 0, 63, 0, 42 },
    };
    for (const Case & c : cases) {
        EncoderPtr encoder(kestEncoderCreate());
        encoder->quality = c.quality;
        encoder->minQuantizer = c.minQ;
        encoder->maxQuantizer = c.maxQ;
        encoder->qualityAlpha = c.qualityAlpha;
        encoder->minQuantizerAlpha = c.minQA;
        encoder->maxQuantizerAlpha = c.maxQA;
        kestImage cell = {};
        kestEncoderComputeEffectiveSettings(encoder.get(), &cell);
        EXPECT_EQ(encoder->data->quality, c.expectedColor) << c.quality << " " << c.minQ << " " << c.maxQ;
        EXPECT_EQ(encoder->data->qualityAlpha, c.expectedAlpha) << c.qualityAlpha << " " << c.minQA << " " << c.maxQA;
        // The gain map quality stays at -1 in every row and must follow colour, not alpha; the
        // fifth row tells them apart with 100 against 76.
        EXPECT_EQ(encoder->data->qualityGainMap, c.expectedColor);
    }
}

TEST(EncoderSettings, AutoTiles)
{
    struct Case {
        uint32_t width, height;
        int32_t rows, cols;
    };
    // Results are exponents of two: 4000x3000 gives 2 rows by 4 columns and 1000x8000 gives 8 rows
    // by 1 column, both 8 tiles, which matches the first argument. The longer side is split more,
    // and the two small sizes stay whole.
    const Case cases[] = { { 4000, 3000, 1, 2 }, { 1000, 8000, 3, 0 }, { 512, 512, 0, 0 }, { 3840, 2160, 1, 2 }, { 1, 1, 0, 0 } };
    for (const Case & c : cases) {
        // -1 is not an expected result, so an output that was never written cannot pass for the
        // expected 0.
        int32_t rows = -1;
        int32_t cols = -1;
        kestEncoderAutoTiles(8, c.width, c.height, &rows, &cols);
        EXPECT_EQ(rows, c.rows) << c.width << "x" << c.height;
        EXPECT_EQ(cols, c.cols) << c.width << "x" << c.height;
    }
    int32_t rows = -1;
    int32_t cols = -1;
    kestEncoderAutoTiles(1, 4000, 3000, &rows, &cols);
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(cols, 0);
}

// Flattens the store into key=value strings in stored order, so that one comparison covers
// contents, order and count.
std::vector<std::string> optionList(const kestEncoder * encoder)
{
    std::vector<std::string> list;
    const kestArray & entries = encoder->csOptions->entries;
    for (uint32_t i = 0; i < entries.count; ++i) {
        const kestCodecSpecificOption * option = kestArrayAt<kestCodecSpecificOption>(&entries, i);
        list.push_back(std::string(option->key) + "=" + option->value);
    }
    return list;
}

TEST(EncoderSettings, CodecSpecificOptionStore)
{
    EncoderPtr encoder(kestEncoderCreate());
    kestEncoder * e = encoder.get();
    EXPECT_EQ(kestEncoderSetCodecSpecificOption(e, "a", "1"), KEST_RESULT_OK);
    EXPECT_EQ(kestEncoderSetCodecSpecificOption(e, "b", "2"), KEST_RESULT_OK);
    EXPECT_EQ(kestEncoderSetCodecSpecificOption(e, "c", "3"), KEST_RESULT_OK);
    EXPECT_EQ(kestEncoderSetCodecSpecificOption(e, "a", "9"), KEST_RESULT_OK); // replaced in place
    EXPECT_EQ(optionList(e), (std::vector<std::string>{ "a=9", "b=2", "c=3" }));
    EXPECT_EQ(kestEncoderSetCodecSpecificOption(e, "b", nullptr), KEST_RESULT_OK); // removed, order kept
    EXPECT_EQ(kestEncoderSetCodecSpecificOption(e, "zz", nullptr), KEST_RESULT_OK); // absent: nothing
    EXPECT_EQ(optionList(e), (std::vector<std::string>{ "a=9", "c=3" }));
}

TEST(EncoderSettings, LockedAndChangingSettings)
{
    ImagePtr image = makeTestImage({ 16, 16, 8, KEST_PIXEL_FORMAT_YUV420 });
    EncoderPtr encoder(kestEncoderCreate());
    kestEncoder * e = encoder.get();
    e->speed = 9;
    // Speed has to be set before this call, because the first accepted frame locks it.
    ASSERT_EQ(kestEncoderAddImage(e, image.get(), 1, KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_OK) << e->diag.error;

    // A locked setting refuses the frame; restoring it lets encoding go on.
    e->speed = 8;
    EXPECT_EQ(kestEncoderAddImage(e, image.get(), 1, KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_CANNOT_CHANGE_SETTING);
    e->speed = 9;

    // Quality may change and is reported to the codec.
    e->quality = 80;
    // The qualityAlpha field stays at -1, but its effective value follows colour to 80, which is
    // why both quality bits are expected. The effective values are what gets compared, so they are
    // recomputed first.
    kestEncoderComputeEffectiveSettings(e, image.get());
    kestEncoderChanges changes = 0;
    ASSERT_TRUE(kestEncoderDetectChanges(e, &changes));
    EXPECT_EQ(changes, KEST_ENCODER_CHANGE_QUALITY | KEST_ENCODER_CHANGE_QUALITY_ALPHA);
    EXPECT_EQ(kestEncoderAddImage(e, image.get(), 1, KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_OK) << e->diag.error;
    // Three calls but two frames: the refused one left nothing behind.
    EXPECT_EQ(e->data->frames.count, 2u);

    // Options are consumed by the frame that follows them.
    ASSERT_EQ(kestEncoderSetCodecSpecificOption(e, "sharpness", "2"), KEST_RESULT_OK);
    // Quality 80 was taken up by the previous frame, so only the option bit is left to report.
    kestEncoderComputeEffectiveSettings(e, image.get());
    ASSERT_TRUE(kestEncoderDetectChanges(e, &changes));
    EXPECT_EQ(changes, KEST_ENCODER_CHANGE_CODEC_SPECIFIC);
    EXPECT_EQ(kestEncoderAddImage(e, image.get(), 1, KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_OK) << e->diag.error;
    EXPECT_EQ(e->csOptions->entries.count, 0u);
}

} // namespace
} // namespace kest_test
