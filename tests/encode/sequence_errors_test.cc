// Refused sequences: a frame that does not match the first, a locked setting changed between
// frames, and timing the movie box cannot hold. An add call that fails leaves the frames already
// added as they were: the sequence goes on and is written whole.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/encode_images.h"
#include "support/sequence_files.h"

namespace kest_test {
namespace {

// Other tests depend on these values: quality 100 lets expectSequenceGoesOn compare pixels
// exactly, and ChangedLockedSettingIsRefusedUntilRestored puts speed 10 and timescale 30 back as
// literals, so change them there too.
EncoderPtr sequenceEncoder()
{
    EncoderPtr encoder(kestEncoderCreate());
    encoder->speed = 10;
    encoder->quality = 100;
    encoder->timescale = 30;
    return encoder;
}

// The seed fixes the content, so a test can call frame(i) again for the expected pixels instead of
// keeping the image it added.
ImagePtr frame(uint32_t seed, bool alpha = false)
{
    TestImageSpec spec;
    spec.seed = seed;
    spec.alpha = alpha;
    return makeTestImage(spec);
}

kestResult addFrame(kestEncoder * encoder, const kestImage * image, uint64_t duration = 1)
{
    return kestEncoderAddImage(encoder, image, duration, KEST_ADD_IMAGE_FLAG_NONE);
}

// After the refused frame: one more good frame, then the file holds frames 0, 1 and 2 bit for bit.
void expectSequenceGoesOn(kestEncoder * encoder)
{
    // Expects an encoder that has accepted frame(0) and nothing else. A failed ASSERT leaves only
    // this helper, so a calling loop still goes on to its next case.
    ASSERT_EQ(addFrame(encoder, frame(1).get()), KEST_RESULT_OK) << encoder->diag.error;
    kestRWData output = {};
    ASSERT_EQ(kestEncoderFinish(encoder, &output), KEST_RESULT_OK) << encoder->diag.error;
    const std::vector<uint8_t> file = takeBytes(&output);
    DecoderPtr decoder(kestDecoderCreate());
    ASSERT_EQ(kestDecoderSetIOMemory(decoder.get(), file.data(), file.size()), KEST_RESULT_OK);
    ASSERT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
    // The caller's frame plus the one added above; a refused frame that had slipped in would make
    // it 3.
    ASSERT_EQ(decoder->imageCount, 2);
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK);
        EXPECT_EQ(frameDifference(packedFrameOf(decoder->image), packedFrameOf(frame(i).get())), "") << "frame " << i;
    }
}

// Each row sets either change or make; the other is nullptr, which std::function holds as empty
// and tests as false.
struct BadFrameCase {
    const char * name;
    std::function<void(kestImage *)> change; // applied to a copy of a good frame
    std::function<ImagePtr()> make; // or a frame made afresh
    kestResult expected;
};

TEST(SequenceErrors, FrameUnlikeTheFirstIsRefusedAndTheSequenceGoesOn)
{
    // The inner lambda captures by value because the parameters are gone once made returns. No
    // image is built until its row runs.
    auto made = [](uint32_t width, uint32_t height, uint32_t depth, kestPixelFormat format) {
        return [=]() {
            TestImageSpec spec;
            spec.width = width;
            spec.height = height;
            spec.depth = depth;
            spec.format = format;
            return makeTestImage(spec);
        };
    };
    // The made rows each depart in one value from 32 x 24, 8 bits, 4:2:0. Another size gives
    // NOT_IMPLEMENTED; depth, format, range and matrix give INCOMPATIBLE_IMAGE.
    const BadFrameCase cases[] = {
        { "wider", nullptr, made(34, 24, 8, KEST_PIXEL_FORMAT_YUV420), KEST_RESULT_NOT_IMPLEMENTED },
        { "lower", nullptr, made(32, 22, 8, KEST_PIXEL_FORMAT_YUV420), KEST_RESULT_NOT_IMPLEMENTED },
        { "deeper", nullptr, made(32, 24, 10, KEST_PIXEL_FORMAT_YUV420), KEST_RESULT_INCOMPATIBLE_IMAGE },
        { "444", nullptr, made(32, 24, 8, KEST_PIXEL_FORMAT_YUV444), KEST_RESULT_INCOMPATIBLE_IMAGE },
        { "limited_range", [](kestImage * image) { image->yuvRange = KEST_RANGE_LIMITED; }, nullptr, KEST_RESULT_INCOMPATIBLE_IMAGE },
        { "other_matrix", [](kestImage * image) { image->matrixCoefficients = 9; }, nullptr, KEST_RESULT_INCOMPATIBLE_IMAGE },
    };
    for (const BadFrameCase & c : cases) {
        SCOPED_TRACE(c.name);
        EncoderPtr encoder = sequenceEncoder();
        ASSERT_EQ(addFrame(encoder.get(), frame(0).get()), KEST_RESULT_OK);
        // Seed 5 belongs to neither frame(0) nor frame(1), so the final comparison can tell pixels
        // of the refused image from both.
        ImagePtr bad = c.make ? c.make() : frame(5);
        if (c.change) {
            c.change(bad.get());
        }
        EXPECT_EQ(addFrame(encoder.get(), bad.get()), c.expected);
        expectSequenceGoesOn(encoder.get());
    }
}

// Alpha once present must stay: a later frame without it is refused.
TEST(SequenceErrors, FrameWithoutTheAlphaOfTheFirstIsRefused)
{
    EncoderPtr encoder = sequenceEncoder();
    ASSERT_EQ(addFrame(encoder.get(), frame(0, true).get()), KEST_RESULT_OK);
    // Same seed as the good frame that follows, so the missing alpha is the only difference.
    // expectSequenceGoesOn cannot finish this test: its frame(1) has no alpha and would be refused
    // too.
    EXPECT_EQ(addFrame(encoder.get(), frame(1, false).get()), KEST_RESULT_INCOMPATIBLE_IMAGE);
    ASSERT_EQ(addFrame(encoder.get(), frame(1, true).get()), KEST_RESULT_OK);
    kestRWData output = {};
    ASSERT_EQ(kestEncoderFinish(encoder.get(), &output), KEST_RESULT_OK);
    kestResult result = KEST_RESULT_OK;
    DecoderPtr decoder = decodeFile(takeBytes(&output), &result);
    EXPECT_EQ(result, KEST_RESULT_OK);
}

TEST(SequenceErrors, ChangedLockedSettingIsRefusedUntilRestored)
{
    struct Case {
        const char * name;
        std::function<void(kestEncoder *, bool)> set; // changed or restored
    };
    // The restored value must equal the one in force when frame(0) was added: 10 and 30 come from
    // sequenceEncoder, while the other three are for fields it leaves as kestEncoderCreate set
    // them.
    const Case cases[] = {
        { "speed", [](kestEncoder * e, bool changed) { e->speed = changed ? 9 : 10; } },
        { "timescale", [](kestEncoder * e, bool changed) { e->timescale = changed ? 25 : 30; } },
        { "keyframeInterval", [](kestEncoder * e, bool changed) { e->keyframeInterval = changed ? 5 : 0; } },
        { "repetitionCount", [](kestEncoder * e, bool changed) { e->repetitionCount = changed ? 3 : KEST_REPETITION_COUNT_INFINITE; } },
        { "maxThreads", [](kestEncoder * e, bool changed) { e->maxThreads = changed ? 2 : 1; } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EncoderPtr encoder = sequenceEncoder();
        ASSERT_EQ(addFrame(encoder.get(), frame(0).get()), KEST_RESULT_OK);
        c.set(encoder.get(), true);
        EXPECT_EQ(addFrame(encoder.get(), frame(1).get()), KEST_RESULT_CANNOT_CHANGE_SETTING);
        c.set(encoder.get(), false);
        expectSequenceGoesOn(encoder.get());
    }
}

// A duration of 0 counts as 1; the timing of the other frames is unchanged.
TEST(SequenceErrors, ZeroDurationIsWrittenAsOne)
{
    EncoderPtr encoder = sequenceEncoder();
    // The zero sits in the middle so that its effect shows twice: in its own duration and in the
    // start of the next frame, 3 + 1 = 4 rather than 3.
    const uint64_t durations[] = { 3, 0, 2 };
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(addFrame(encoder.get(), frame(i).get(), durations[i]), KEST_RESULT_OK);
    }
    kestRWData output = {};
    ASSERT_EQ(kestEncoderFinish(encoder.get(), &output), KEST_RESULT_OK);
    const std::vector<uint8_t> file = takeBytes(&output);
    DecoderPtr decoder(kestDecoderCreate());
    ASSERT_EQ(kestDecoderSetIOMemory(decoder.get(), file.data(), file.size()), KEST_RESULT_OK);
    ASSERT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK);
    const uint64_t expected[][2] = { { 0, 3 }, { 3, 1 }, { 4, 2 } };
    for (uint32_t i = 0; i < 3; ++i) {
        kestImageTiming timing;
        ASSERT_EQ(kestDecoderNthImageTiming(decoder.get(), i, &timing), KEST_RESULT_OK);
        EXPECT_EQ(timing.ptsInTimescales, expected[i][0]) << "frame " << i;
        EXPECT_EQ(timing.durationInTimescales, expected[i][1]) << "frame " << i;
    }
    EXPECT_EQ(decoder->durationInTimescales, 6u);
}

// Timing the movie box cannot hold is refused at finish with a message, not written cut.
TEST(SequenceErrors, TimingTheMovieCannotHoldIsRefused)
{
    struct Case {
        const char * name;
        uint64_t timescale;
        int32_t repetitionCount;
        std::vector<uint64_t> durations;
        kestResult expected;
        const char * message; // start of diag.error; empty for none
    };
    // In the overflow row a repetition count of n means n + 1 plays: 3 x (2^32 - 1) units x 2^31
    // plays is about 2.8e19, above the 64-bit limit of about 1.8e19. Two such frames would give
    // 2^64 - 2^32 and still fit, hence three.
    const Case cases[] = {
        { "timescale_0", 0, KEST_REPETITION_COUNT_INFINITE, { 1, 1 }, KEST_RESULT_INVALID_ARGUMENT, "Invalid timescale [0]" },
        { "timescale_above_32_bits", 1ull << 32, KEST_REPETITION_COUNT_INFINITE, { 1, 1 }, KEST_RESULT_INVALID_ARGUMENT, "Invalid timescale [4294967296]" },
        { "repetition_below_infinite", 30, -2, { 1, 1 }, KEST_RESULT_INVALID_ARGUMENT, "Invalid repetitionCount [-2]" },
        { "duration_above_32_bits", 30, 0, { 1, 1ull << 32 }, KEST_RESULT_INVALID_ARGUMENT, "Frame 1 has a duration of 4294967296" },
        { "repeated_total_overflows", 30, INT32_MAX, { UINT32_MAX, UINT32_MAX, UINT32_MAX }, KEST_RESULT_INVALID_ARGUMENT,
          "The sequence duration" },
        { "largest_durations_infinite", 30, KEST_REPETITION_COUNT_INFINITE, { UINT32_MAX, UINT32_MAX }, KEST_RESULT_OK, "" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EncoderPtr encoder = sequenceEncoder();
        encoder->quality = 50;
        encoder->timescale = c.timescale;
        encoder->repetitionCount = c.repetitionCount;
        for (uint32_t i = 0; i < c.durations.size(); ++i) {
            // Adding succeeds even with the values under test; the refusal is expected from
            // kestEncoderFinish.
            ASSERT_EQ(addFrame(encoder.get(), frame(i).get(), c.durations[i]), KEST_RESULT_OK);
        }
        kestRWData output = {};
        EXPECT_EQ(kestEncoderFinish(encoder.get(), &output), c.expected);
        // Compares just the first strlen(c.message) characters, so a row fixes the start of the
        // message and leaves the rest free.
        EXPECT_EQ(std::string(encoder->diag.error).compare(0, strlen(c.message), c.message), 0) << encoder->diag.error;
        if (c.expected == KEST_RESULT_OK) {
            const std::vector<uint8_t> file = takeBytes(&output);
            const BoxSpan stts = findBox(file, "moov/trak/mdia/minf/stbl/stts");
            EXPECT_EQ(readU32(file, stts.start + 8), UINT32_MAX);
            const BoxSpan mdhd = findBox(file, "moov/trak/mdia/mdhd");
            // Two 8-byte times and the 4-byte timescale come before the duration. The total,
            // 8589934590, needs more than 32 bits, and 2ull keeps the product here from wrapping.
            EXPECT_EQ(readU64(file, mdhd.start + 20), 2ull * UINT32_MAX);
        }
        // Refused rows never reach takeBytes, so this releases whatever the failed finish left in
        // output.
        kestRWDataFree(&output);
    }
}

} // namespace
} // namespace kest_test
