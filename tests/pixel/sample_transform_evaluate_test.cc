// Sample-transform evaluation: every operator at its edges, and evaluation over planes (the
// recipes' specialised loops against the general stack machine).
#include "pixel/sample_transform.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "pixel/sample_transform_ops.h"
#include "support/sample_transform_files.h"
#include "support/sample_transform_tokens.h"

namespace kest_test {
namespace {

// ---------------------------------------------------------------------------------------------
// Operators

TEST(SampleTransformExpression, OperatorsAtTheirEdges)
{
    // Unary rows carry 0 in b as a filler; the loop below passes only a for them.
    struct Case {
        uint32_t op;
        int32_t a, b; // b unused by unary operators
        int32_t expected;
    };
    // Results outside the int32 range saturate instead of wrapping: negating INT32_MIN gives
    // INT32_MAX, and 65536 * 65536 = 2^32 stops there too. LOG2 rounds down, so 1023 gives 9 where
    // 1024 gives 10, and 0 and -8 both give 0. QUOTIENT truncates towards zero, -7 / 2 being -3,
    // and a zero divisor returns the dividend. In POW, 0 to the 0 is 0, 5 to the -1 is 0, and a
    // negative base overflows by the parity of the exponent: -3 to the 21 ends at INT32_MIN, to
    // the 20 at INT32_MAX.
    const std::vector<Case> cases = {
        { KEST_SAMPLE_TRANSFORM_NEGATION, INT32_MIN, 0, INT32_MAX },
        { KEST_SAMPLE_TRANSFORM_NEGATION, INT32_MAX, 0, -INT32_MAX },
        { KEST_SAMPLE_TRANSFORM_ABSOLUTE, INT32_MIN, 0, INT32_MAX },
        { KEST_SAMPLE_TRANSFORM_ABSOLUTE, -7, 0, 7 },
        { KEST_SAMPLE_TRANSFORM_NOT, INT32_MIN, 0, INT32_MAX },
        { KEST_SAMPLE_TRANSFORM_NOT, 0, 0, -1 },
        { KEST_SAMPLE_TRANSFORM_LOG2, 0, 0, 0 },
        { KEST_SAMPLE_TRANSFORM_LOG2, 1, 0, 0 },
        { KEST_SAMPLE_TRANSFORM_LOG2, 2, 0, 1 },
        { KEST_SAMPLE_TRANSFORM_LOG2, 1024, 0, 10 },
        { KEST_SAMPLE_TRANSFORM_LOG2, 1023, 0, 9 },
        { KEST_SAMPLE_TRANSFORM_LOG2, INT32_MAX, 0, 30 },
        { KEST_SAMPLE_TRANSFORM_LOG2, -8, 0, 0 },
        { KEST_SAMPLE_TRANSFORM_SUM, INT32_MAX, 1, INT32_MAX },
        { KEST_SAMPLE_TRANSFORM_SUM, INT32_MIN, -1, INT32_MIN },
        { KEST_SAMPLE_TRANSFORM_DIFFERENCE, INT32_MIN, 1, INT32_MIN },
        { KEST_SAMPLE_TRANSFORM_DIFFERENCE, INT32_MAX, -1, INT32_MAX },
        { KEST_SAMPLE_TRANSFORM_DIFFERENCE, 3, 5, -2 },
        { KEST_SAMPLE_TRANSFORM_PRODUCT, 65536, 65536, INT32_MAX },
        { KEST_SAMPLE_TRANSFORM_PRODUCT, -65536, 65536, INT32_MIN },
        { KEST_SAMPLE_TRANSFORM_PRODUCT, INT32_MIN, -1, INT32_MAX },
        { KEST_SAMPLE_TRANSFORM_PRODUCT, -3, 7, -21 },
        { KEST_SAMPLE_TRANSFORM_QUOTIENT, 7, 0, 7 },
        { KEST_SAMPLE_TRANSFORM_QUOTIENT, INT32_MIN, 0, INT32_MIN },
        { KEST_SAMPLE_TRANSFORM_QUOTIENT, INT32_MIN, -1, INT32_MAX },
        { KEST_SAMPLE_TRANSFORM_QUOTIENT, -7, 2, -3 },
        { KEST_SAMPLE_TRANSFORM_QUOTIENT, 7, -2, -3 },
        { KEST_SAMPLE_TRANSFORM_AND, -1, 0x0F0F, 0x0F0F },
        { KEST_SAMPLE_TRANSFORM_OR, INT32_MIN, 1, INT32_MIN + 1 },
        { KEST_SAMPLE_TRANSFORM_XOR, -1, INT32_MAX, INT32_MIN },
        { KEST_SAMPLE_TRANSFORM_POW, 0, 0, 0 },
        { KEST_SAMPLE_TRANSFORM_POW, 1, -5, 1 },
        { KEST_SAMPLE_TRANSFORM_POW, -1, 4, 1 },
        { KEST_SAMPLE_TRANSFORM_POW, -1, 3, -1 },
        { KEST_SAMPLE_TRANSFORM_POW, -1, -3, -1 },
        { KEST_SAMPLE_TRANSFORM_POW, 7, 0, 1 },
        { KEST_SAMPLE_TRANSFORM_POW, 7, 1, 7 },
        { KEST_SAMPLE_TRANSFORM_POW, 5, -1, 0 },
        { KEST_SAMPLE_TRANSFORM_POW, 3, 4, 81 },
        { KEST_SAMPLE_TRANSFORM_POW, 2, 30, 1 << 30 },
        { KEST_SAMPLE_TRANSFORM_POW, 2, 31, INT32_MAX },
        { KEST_SAMPLE_TRANSFORM_POW, 2, INT32_MAX, INT32_MAX },
        { KEST_SAMPLE_TRANSFORM_POW, -2, 31, INT32_MIN },
        { KEST_SAMPLE_TRANSFORM_POW, -2, 32, INT32_MAX },
        { KEST_SAMPLE_TRANSFORM_POW, -3, 21, INT32_MIN },
        { KEST_SAMPLE_TRANSFORM_POW, -3, 20, INT32_MAX },
        { KEST_SAMPLE_TRANSFORM_POW, INT32_MIN, 2, INT32_MAX },
        { KEST_SAMPLE_TRANSFORM_MIN, -1, 1, -1 },
        { KEST_SAMPLE_TRANSFORM_MIN, INT32_MIN, INT32_MAX, INT32_MIN },
        { KEST_SAMPLE_TRANSFORM_MAX, -1, 1, 1 },
    };
    for (const Case & c : cases) {
        // Unary operator codes lie at or below this bound and binary ones above it, so one
        // comparison picks the function. A unary operator numbered past the bound would be run as
        // a binary one.
        const bool unary = c.op <= KEST_SAMPLE_TRANSFORM_LAST_UNARY_OPERATOR;
        const int32_t got = unary ? kestSampleTransformApplyUnary(c.op, c.a) : kestSampleTransformApplyBinary(c.op, c.a, c.b);
        EXPECT_EQ(got, c.expected) << "operator " << c.op << " on " << c.a << (unary ? "" : ", " + std::to_string(c.b));
    }
}

// ---------------------------------------------------------------------------------------------
// Evaluation over planes

TEST(SampleTransformEvaluate, ResultsAreClampedToTheDestinationDepth)
{
    // [in1, constant, DIFFERENCE] over 8-bit samples 0 and 255, through constants that push
    // results below 0 and above the largest value of 8, 10 and 16 bits.
    ImagePtr source = imageOf(8, 2, 1, KEST_PIXEL_FORMAT_YUV400, KEST_PLANES_YUV);
    // The two samples are the ends of the 8-bit range, so one constant can push one of them out of
    // range while the other still fits.
    setSample(source.get(), KEST_CHAN_Y, 0, 0, 0);
    setSample(source.get(), KEST_CHAN_Y, 1, 0, 255);
    // first and second are the results expected for the samples 0 and 255, in that order.
    struct Case {
        uint32_t depth;
        int32_t subtract;
        uint32_t first, second;
    };
    // At 8 bits, minus 5 gives -5 and 250, stored as 0 and 250; minus -45 gives 45 and 300, stored
    // as 45 and 255. At 10 bits, minus -1000 gives 1000 and 1255, the latter cut to 1023.
    // Subtracting INT32_MIN first saturates at INT32_MAX and is then clamped to 65535; a wrapping
    // subtraction would turn negative and end at 0.
    for (const Case & c : { Case{ 8, 5, 0, 250 }, Case{ 8, -45, 45, 255 }, Case{ 10, -1000, 1000, 1023 }, Case{ 16, INT32_MIN, 65535, 65535 },
                            Case{ 16, INT32_MAX, 0, 0 } }) {
        ImagePtr out = imageOf(c.depth, 2, 1, KEST_PIXEL_FORMAT_YUV400, KEST_PLANES_YUV);
        // The sample is the left operand and the constant the right one. With the operands
        // swapped, the first case would give 5 and 0 instead of 0 and 250.
        ASSERT_EQ(kestSampleTransformApplyConstant(out.get(), source.get(), KEST_SAMPLE_TRANSFORM_DIFFERENCE, c.subtract, KEST_PLANES_YUV),
                  KEST_RESULT_OK);
        EXPECT_EQ(sampleAt(out.get(), KEST_CHAN_Y, 0, 0), c.first) << c.depth << " bits, minus " << c.subtract;
        EXPECT_EQ(sampleAt(out.get(), KEST_CHAN_Y, 1, 0), c.second) << c.depth << " bits, minus " << c.subtract;
    }
}

// The result code tells the kinds of refusal apart: plane sizes that disagree are a parse failure,
// a missing plane or too few inputs an internal error, and an unsupported depth code is not
// implemented. Sizes matter only for the planes that the flags select.
TEST(SampleTransformEvaluate, RefusesMismatchedInputsAndInvalidExpressions)
{
    ImagePtr dst = imageOf(16, 5, 3, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_ALL);
    ImagePtr same = imageOf(8, 5, 3, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_ALL);
    // This image and the next two each differ from same in one property: the width, the chroma
    // format or the alpha plane. A refusal can then be put down to that property.
    ImagePtr narrower = imageOf(8, 4, 3, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_ALL);
    ImagePtr otherFormat = imageOf(8, 5, 3, KEST_PIXEL_FORMAT_YUV444, KEST_PLANES_ALL);
    ImagePtr noAlpha = imageOf(8, 5, 3, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_YUV);
    // The recipe supplies a valid expression over two inputs, so the failures below come from the
    // images, the depth code or the count.
    Expression recipe;
    ASSERT_EQ(kestSampleTransformRecipeToExpression(kSampleTransformRecipe8b8b, &recipe.tokens), KEST_RESULT_OK);
    // The array always holds both images, even when count is 1, so a lower count changes only what
    // the evaluator is told and not what is in memory.
    auto run = [&](const kestImage * a, const kestImage * b, kestPlanesFlags planes, uint32_t code = kSampleTransformBitDepth32,
                   uint32_t count = 2) {
        const kestImage * inputs[] = { a, b };
        return kestSampleTransformEvaluate(dst.get(), code, &recipe.tokens, count, inputs, planes);
    };
    // These two calls are the baseline for the refusals. They also show that 8-bit inputs with a
    // 16-bit destination are accepted, so depth is not part of the size check.
    EXPECT_EQ(run(same.get(), same.get(), KEST_PLANES_YUV), KEST_RESULT_OK);
    EXPECT_EQ(run(same.get(), same.get(), KEST_PLANES_A), KEST_RESULT_OK);
    EXPECT_EQ(run(same.get(), narrower.get(), KEST_PLANES_YUV), KEST_RESULT_BMFF_PARSE_FAILED);
    // Here the odd one out is the first input and the alpha plane is evaluated, so the check has
    // to cover either position and both kinds of plane.
    EXPECT_EQ(run(narrower.get(), same.get(), KEST_PLANES_A), KEST_RESULT_BMFF_PARSE_FAILED);
    // Luma agrees at 5x3. Only chroma differs, 5x3 for 4:4:4 against 3x2 for 4:2:0, so comparing
    // image sizes alone would miss it.
    EXPECT_EQ(run(same.get(), otherFormat.get(), KEST_PLANES_YUV), KEST_RESULT_BMFF_PARSE_FAILED);
    EXPECT_EQ(run(same.get(), otherFormat.get(), KEST_PLANES_A), KEST_RESULT_OK) << "alpha planes have the same size";
    EXPECT_EQ(run(same.get(), noAlpha.get(), KEST_PLANES_A), KEST_RESULT_INTERNAL_ERROR);
    EXPECT_EQ(run(same.get(), same.get(), KEST_PLANES_YUV, 1), KEST_RESULT_NOT_IMPLEMENTED);
    // The tokens that pass with two inputs must be refused with one, or the expression would refer
    // to an input beyond the count.
    EXPECT_EQ(run(same.get(), same.get(), KEST_PLANES_YUV, kSampleTransformBitDepth32, 1), KEST_RESULT_INTERNAL_ERROR);
    // The lambda is tied to dst, which has alpha, so this call is written out. Both inputs have
    // alpha here, which leaves the destination as the sole cause of the error.
    ImagePtr dstNoAlpha = imageOf(16, 5, 3, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_YUV);
    const kestImage * inputs[] = { same.get(), same.get() };
    EXPECT_EQ(kestSampleTransformEvaluate(dstNoAlpha.get(), kSampleTransformBitDepth32, &recipe.tokens, 2, inputs, KEST_PLANES_A),
              KEST_RESULT_INTERNAL_ERROR);
}

// The specialised loops of the recipes' expressions give exactly what the stack machine gives,
// for every storage width of the inputs and the destination, and values that leave the range.
TEST(SampleTransformEvaluate, SpecialisedLoopsMatchTheStackMachine)
{
    // The first input has highDepth and the second lowDepth; all images of a case share one
    // format.
    struct Case {
        uint32_t highDepth, lowDepth, dstDepth;
        kestPixelFormat format;
    };
    // Samples of 8 bits take one byte and deeper ones two, so the rows mix byte and 16-bit storage
    // on both inputs and the destination. One row has the second input deeper than the first, and
    // the 8, 8, 8 row leaves little room for results, which exercises the clamp.
    const std::vector<Case> cases = {
        { 8, 8, 16, KEST_PIXEL_FORMAT_YUV420 }, { 12, 8, 16, KEST_PIXEL_FORMAT_YUV444 }, { 12, 12, 16, KEST_PIXEL_FORMAT_YUV422 },
        { 8, 12, 12, KEST_PIXEL_FORMAT_YUV420 }, { 10, 8, 10, KEST_PIXEL_FORMAT_YUV400 }, { 8, 8, 8, KEST_PIXEL_FORMAT_YUV444 },
        { 16, 16, 16, KEST_PIXEL_FORMAT_YUV420 },
    };
    // The seed runs on across recipes and cases, so each image gets its own seed while a failure
    // still repeats on the next run.
    uint32_t seed = 1;
    for (uint32_t recipe : { kSampleTransformRecipe8b8b, kSampleTransformRecipe12b4b, kSampleTransformRecipe12b8bResidual }) {
        Expression e;
        ASSERT_EQ(kestSampleTransformRecipeToExpression(recipe, &e.tokens), KEST_RESULT_OK);
        for (const Case & c : cases) {
            ImagePtr high(makeRandomImage(37, 19, c.highDepth, c.format, KEST_PLANES_ALL, seed++));
            ImagePtr low(makeRandomImage(37, 19, c.lowDepth, c.format, KEST_PLANES_ALL, seed++));
            ImagePtr fast = imageOf(c.dstDepth, 37, 19, c.format, KEST_PLANES_ALL);
            ImagePtr reference = imageOf(c.dstDepth, 37, 19, c.format, KEST_PLANES_ALL);
            const kestImage * inputs[] = { high.get(), low.get() };
            // Colour and alpha are evaluated by separate calls into the same pair of images. Both
            // calls must be done before the comparison below, which covers all the planes at once.
            for (kestPlanesFlags planes : { KEST_PLANES_YUV, KEST_PLANES_A }) {
                ASSERT_EQ(kestSampleTransformEvaluate(fast.get(), kSampleTransformBitDepth32, &e.tokens, 2, inputs, planes), KEST_RESULT_OK);
                ASSERT_EQ(kestSampleTransformEvaluateGeneral(reference.get(), kSampleTransformBitDepth32, &e.tokens, 2, inputs, planes),
                          KEST_RESULT_OK);
            }
            EXPECT_EQ(maxPlaneDifference(fast.get(), reference.get(), KEST_PLANES_ALL), 0u)
                << "recipe " << recipe << ", depths " << c.highDepth << "/" << c.lowDepth << " -> " << c.dstDepth;
        }
    }
}

TEST(SampleTransformEvaluate, InPlaceOverTheFirstInput)
{
    ImagePtr image(makeRandomImage(9, 7, 16, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_YUV, 3));
    ImagePtr expected = imageOf(16, 9, 7, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_YUV);
    // The separate destination has to be filled first, because the next call overwrites its own
    // input. In the opposite order this call would XOR a second time and give back the original
    // samples. XOR with 0x5A5A keeps a 16-bit sample in range, 0xFFFF becoming 0xA5A5, so clamping
    // cannot hide a difference.
    ASSERT_EQ(kestSampleTransformApplyConstant(expected.get(), image.get(), KEST_SAMPLE_TRANSFORM_XOR, 0x5A5A, KEST_PLANES_YUV), KEST_RESULT_OK);
    ASSERT_EQ(kestSampleTransformApplyConstant(image.get(), image.get(), KEST_SAMPLE_TRANSFORM_XOR, 0x5A5A, KEST_PLANES_YUV), KEST_RESULT_OK);
    EXPECT_EQ(maxPlaneDifference(image.get(), expected.get(), KEST_PLANES_YUV), 0u);
}

} // namespace
} // namespace kest_test
