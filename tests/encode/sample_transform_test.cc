// Sample-transform recipes: the split of 16-bit images into the coded parts and back.
#include "encode/sample_transform.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/sample_transform_files.h"
#include "support/sample_transform_tokens.h"

namespace kest_test {
namespace {

// ---------------------------------------------------------------------------------------------
// Recipes

// Splits source, optionally perturbs the coded parts as a lossy codec would, and rebuilds it
// with the recipe's 'sato' expression.
ImagePtr roundTrip(uint32_t recipe, const kestImage * source, kestPlanesFlags planes, bool lossless, const kestImage * decodedHigh = nullptr)
{
    // Both start null because failures below are only recorded: gtest's ASSERT macros need a void
    // function, so EXPECT is used and the null check further down is what stops the run.
    kestImage * high = nullptr;
    kestImage * low = nullptr;
    EXPECT_EQ(kestSampleTransformRecipeHighPart(recipe, source, planes, &high), KEST_RESULT_OK);
    // Ownership passes to an ImagePtr right after each call, so the early return frees the parts
    // too; high and low stay usable as plain pointers.
    ImagePtr highOwner(high);
    // The low part must be computed against the same high part that the expression later receives.
    // A caller's decodedHigh therefore replaces high in both places, while the recipe's own high
    // is still made and has its depth checked.
    const kestImage * highSeen = decodedHigh ? decodedHigh : high;
    EXPECT_EQ(kestSampleTransformRecipeLowPart(recipe, source, planes, lossless ? KEST_TRUE : KEST_FALSE, highSeen, &low), KEST_RESULT_OK);
    ImagePtr lowOwner(low);
    if (!high || !low) {
        return ImagePtr();
    }
    EXPECT_EQ(high->depth, kestSampleTransformRecipeHighPartDepth(recipe));
    EXPECT_EQ(low->depth, 8u);
    Expression e;
    EXPECT_EQ(kestSampleTransformRecipeToExpression(recipe, &e.tokens), KEST_RESULT_OK);
    ImagePtr rebuilt = imageOf(16, source->width, source->height, source->yuvFormat, planes);
    // Order matters: the high part is the first input and the low part the second.
    const kestImage * inputs[] = { highSeen, low };
    EXPECT_EQ(kestSampleTransformEvaluate(rebuilt.get(), kSampleTransformBitDepth32, &e.tokens, 2, inputs, planes), KEST_RESULT_OK);
    return rebuilt;
}

TEST(SampleTransformRecipe, TheSample0xABCD)
{
    ImagePtr source = imageOf(16, 1, 1, KEST_PIXEL_FORMAT_YUV400, KEST_PLANES_YUV);
    setSample(source.get(), KEST_CHAN_Y, 0, 0, 0xABCD);
    struct Case {
        uint32_t recipe;
        bool lossless;
        uint32_t high, low;
    };
    // 8b8b cuts 0xABCD into its two bytes. 12b4b keeps the top 12 bits, 0xABC, and puts the last
    // digit in the high nibble of a byte: 0xD0 when lossless, or 0xD0 + 7 = 0xD7 when lossy, near
    // the middle of the step.
    for (const Case & c : { Case{ kSampleTransformRecipe8b8b, true, 0xAB, 0xCD }, Case{ kSampleTransformRecipe12b4b, true, 0xABC, 0xD0 },
                            Case{ kSampleTransformRecipe12b4b, false, 0xABC, 0xD7 } }) {
        kestImage * high = nullptr;
        kestImage * low = nullptr;
        ASSERT_EQ(kestSampleTransformRecipeHighPart(c.recipe, source.get(), KEST_PLANES_YUV, &high), KEST_RESULT_OK);
        ImagePtr highOwner(high);
        ASSERT_EQ(kestSampleTransformRecipeLowPart(c.recipe, source.get(), KEST_PLANES_YUV, c.lossless, nullptr, &low), KEST_RESULT_OK);
        ImagePtr lowOwner(low);
        EXPECT_EQ(sampleAt(high, KEST_CHAN_Y, 0, 0), c.high) << c.recipe;
        EXPECT_EQ(sampleAt(low, KEST_CHAN_Y, 0, 0), c.low) << c.recipe;
        ImagePtr rebuilt = roundTrip(c.recipe, source.get(), KEST_PLANES_YUV, c.lossless);
        EXPECT_EQ(sampleAt(rebuilt.get(), KEST_CHAN_Y, 0, 0), 0xABCDu) << c.recipe;
    }
    // Recipe 3 against a decoded high part of 0xABB: the residual carries 0xABCD - 0xABB0 + 128.
    ImagePtr decodedHigh = imageOf(12, 1, 1, KEST_PIXEL_FORMAT_YUV400, KEST_PLANES_YUV);
    setSample(decodedHigh.get(), KEST_CHAN_Y, 0, 0, 0xABB);
    kestImage * low = nullptr;
    ASSERT_EQ(kestSampleTransformRecipeLowPart(kSampleTransformRecipe12b8bResidual, source.get(), KEST_PLANES_YUV, KEST_FALSE, decodedHigh.get(), &low),
              KEST_RESULT_OK);
    ImagePtr lowOwner(low);
    // 0xABCD is 43981 and 0xABB0 is 43952, so the residual is 29 + 128 = 157. Rebuilding gives 16
    // x 0xABB + 157 - 128 = 43981 again, although the decoded high part is one step below 0xABC.
    EXPECT_EQ(sampleAt(low, KEST_CHAN_Y, 0, 0), 157u);
    ImagePtr rebuilt = roundTrip(kSampleTransformRecipe12b8bResidual, source.get(), KEST_PLANES_YUV, false, decodedHigh.get());
    EXPECT_EQ(sampleAt(rebuilt.get(), KEST_CHAN_Y, 0, 0), 0xABCDu);
}

TEST(SampleTransformRecipe, LosslessPartsRebuildEverySampleExactly)
{
    const kestPixelFormat formats[] = { KEST_PIXEL_FORMAT_YUV444, KEST_PIXEL_FORMAT_YUV422, KEST_PIXEL_FORMAT_YUV420, KEST_PIXEL_FORMAT_YUV400 };
    uint32_t seed = 10;
    for (uint32_t recipe : { kSampleTransformRecipe8b8b, kSampleTransformRecipe12b4b, kSampleTransformRecipe12b8bResidual }) {
        for (kestPixelFormat format : formats) {
            // Width and height are odd, so subsampled chroma cannot be an exact half. The seed
            // moves on with each recipe and format, giving 12 different images.
            ImagePtr source(makeRandomImage(13, 9, 16, format, KEST_PLANES_ALL, seed++));
            for (kestPlanesFlags planes : { KEST_PLANES_YUV, KEST_PLANES_A }) {
                ImagePtr rebuilt = roundTrip(recipe, source.get(), planes, true);
                // roundTrip returns an empty pointer when a part could not be made; stop before
                // get() hands null to the comparison.
                ASSERT_TRUE(rebuilt);
                EXPECT_EQ(maxPlaneDifference(rebuilt.get(), source.get(), planes), 0u) << "recipe " << recipe << ", format " << format;
            }
        }
    }
}

// What a lossy codec may do to the coded parts, and what that costs in 16 bits.
TEST(SampleTransformRecipe, ErrorInTheCodedPartsStaysWithinTheRecipesBound)
{
    ImagePtr source(makeRandomImage(23, 11, 16, KEST_PIXEL_FORMAT_YUV444, KEST_PLANES_YUV, 99));

    // Recipe 2: the low part carries its 4 bits in the top of a byte plus half a step, so an error
    // of -7 to +8 in the decoded low part leaves the result exact.
    for (int32_t error : { -7, 8 }) {
        kestImage * high = nullptr;
        kestImage * low = nullptr;
        ASSERT_EQ(kestSampleTransformRecipeHighPart(kSampleTransformRecipe12b4b, source.get(), KEST_PLANES_YUV, &high), KEST_RESULT_OK);
        ImagePtr highOwner(high);
        // Lossless must be false, as only the lossy form adds 7. The digit 0xD is stored as 0xD7,
        // and errors of -7 and +8 give 0xD0 and 0xDF, both still 0xD; starting from 0xD0, an error
        // of -7 would give 0xC9 and the wrong digit.
        ASSERT_EQ(kestSampleTransformRecipeLowPart(kSampleTransformRecipe12b4b, source.get(), KEST_PLANES_YUV, KEST_FALSE, nullptr, &low),
                  KEST_RESULT_OK);
        ImagePtr lowOwner(low);
        // Applied in place, low being both result and input. The lossy low values run from 0x07 to
        // 0xF7, so -7 and +8 reach exactly 0 and 255 and nothing is clamped.
        ASSERT_EQ(kestSampleTransformApplyConstant(low, low, KEST_SAMPLE_TRANSFORM_SUM, error, KEST_PLANES_YUV), KEST_RESULT_OK);
        Expression e;
        ASSERT_EQ(kestSampleTransformRecipeToExpression(kSampleTransformRecipe12b4b, &e.tokens), KEST_RESULT_OK);
        ImagePtr rebuilt = imageOf(16, 23, 11, KEST_PIXEL_FORMAT_YUV444, KEST_PLANES_YUV);
        const kestImage * inputs[] = { high, low };
        ASSERT_EQ(kestSampleTransformEvaluate(rebuilt.get(), kSampleTransformBitDepth32, &e.tokens, 2, inputs, KEST_PLANES_YUV), KEST_RESULT_OK);
        EXPECT_EQ(maxPlaneDifference(rebuilt.get(), source.get(), KEST_PLANES_YUV), 0u) << "low part error " << error;
    }

    // Recipe 3: a high part off by up to 7 steps of 16 is absorbed by the residual exactly.
    kestImage * high = nullptr;
    ASSERT_EQ(kestSampleTransformRecipeHighPart(kSampleTransformRecipe12b8bResidual, source.get(), KEST_PLANES_YUV, &high), KEST_RESULT_OK);
    ImagePtr highOwner(high);
    // The residual is the sample's last 4 bits + 128 - 16 x error. At -7 it is at most 15 + 128 +
    // 112 = 255, and at +7 at least 128 - 112 = 16, so it fits a byte; -8 would need up to 271.
    for (int32_t error : { -7, 7 }) {
        ImagePtr decodedHigh = imageOf(12, 23, 11, KEST_PIXEL_FORMAT_YUV444, KEST_PLANES_YUV);
        ASSERT_EQ(kestSampleTransformApplyConstant(decodedHigh.get(), high, KEST_SAMPLE_TRANSFORM_SUM, error, KEST_PLANES_YUV), KEST_RESULT_OK);
        // Clamping at 0 and 4095 can move a sample by less than the error; the residual absorbs
        // whatever the decoded high part is.
        ImagePtr rebuilt = roundTrip(kSampleTransformRecipe12b8bResidual, source.get(), KEST_PLANES_YUV, false, decodedHigh.get());
        EXPECT_EQ(maxPlaneDifference(rebuilt.get(), source.get(), KEST_PLANES_YUV), 0u) << "high part error " << error;
    }
    // Off by 9 steps (144), the residual clamps at 0: the result is 16 x high + 16, at most 16 off.
    ImagePtr farHigh = imageOf(12, 23, 11, KEST_PIXEL_FORMAT_YUV444, KEST_PLANES_YUV);
    // For a sample ending in digit d the residual would be d + 128 - 144 = d - 16, always
    // negative. Clamping it to 0 leaves an error of 16 - d: 16 for d = 0, 1 for d = 15.
    ASSERT_EQ(kestSampleTransformApplyConstant(farHigh.get(), high, KEST_SAMPLE_TRANSFORM_SUM, 9, KEST_PLANES_YUV), KEST_RESULT_OK);
    ImagePtr rebuilt = roundTrip(kSampleTransformRecipe12b8bResidual, source.get(), KEST_PLANES_YUV, false, farHigh.get());
    EXPECT_LE(maxPlaneDifference(rebuilt.get(), source.get(), KEST_PLANES_YUV), 16u);
}

TEST(SampleTransformRecipe, RefusesWhatIsNotA16BitSplit)
{
    ImagePtr twelve(makeRandomImage(4, 4, 12, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_YUV, 5));
    ImagePtr sixteen(makeRandomImage(4, 4, 16, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_YUV, 6));
    // A non-null start value, never dereferenced, gives the null check after the first call its
    // meaning: the failing call itself must have cleared out.
    kestImage * out = reinterpret_cast<kestImage *>(1);
    EXPECT_EQ(kestSampleTransformRecipeHighPart(kSampleTransformRecipe8b8b, twelve.get(), KEST_PLANES_YUV, &out), KEST_RESULT_INTERNAL_ERROR);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(kestSampleTransformRecipeHighPart(kSampleTransformRecipeNone, sixteen.get(), KEST_PLANES_YUV, &out), KEST_RESULT_INTERNAL_ERROR);
    EXPECT_EQ(kestSampleTransformRecipeLowPart(kSampleTransformRecipe8b8b, twelve.get(), KEST_PLANES_YUV, KEST_TRUE, nullptr, &out),
              KEST_RESULT_INTERNAL_ERROR);
    EXPECT_EQ(kestSampleTransformRecipeLowPart(kSampleTransformRecipe12b8bResidual, sixteen.get(), KEST_PLANES_YUV, KEST_TRUE, nullptr, &out),
              KEST_RESULT_INTERNAL_ERROR)
        << "the residual needs the decoded high part";
    EXPECT_EQ(out, nullptr);
}

} // namespace
} // namespace kest_test
