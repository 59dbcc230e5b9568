// Sample-transform expressions: the 'sato' payload read and written, validity, every operator at
// its edges, evaluation over planes (the recipes' specialised loops against the general stack
// machine), and the recipes' split of 16-bit images into coded parts and back.
#include "encode/sample_transform.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "encode/sample_transform_ops.h"
#include "support/sample_transform_files.h"

namespace kest_test {
namespace {

using ImagePtr = Owned<kestImage, kestImageDestroy>;

struct Expression {
    kestSampleTransformExpression tokens = {};
    ~Expression() { kestArrayDestroy(&tokens); }
};

kestSampleTransformToken C(int32_t v)
{
    kestSampleTransformToken t = {};
    t.type = KEST_SAMPLE_TRANSFORM_CONSTANT;
    t.constant = v;
    return t;
}
kestSampleTransformToken In(uint8_t i)
{
    kestSampleTransformToken t = {};
    t.type = KEST_SAMPLE_TRANSFORM_INPUT_IMAGE_ITEM_INDEX;
    t.inputImageItemIndex = i;
    return t;
}
kestSampleTransformToken Op(uint32_t type)
{
    kestSampleTransformToken t = {};
    t.type = type;
    return t;
}

void fill(Expression * e, const std::vector<kestSampleTransformToken> & tokens)
{
    ASSERT_TRUE(kestSampleTransformExpressionCreate(&e->tokens, 4));
    for (const kestSampleTransformToken & t : tokens) {
        *kestSampleTransformExpressionPush(&e->tokens) = t;
    }
}

uint32_t sampleAt(const kestImage * image, kestChannelIndex c, uint32_t x, uint32_t y)
{
    const uint8_t * row = kestImagePlane(image, c) + static_cast<size_t>(y) * kestImagePlaneRowBytes(image, c);
    if (image->depth > 8) {
        uint16_t v;
        memcpy(&v, row + 2 * x, 2);
        return v;
    }
    return row[x];
}

void setSample(kestImage * image, kestChannelIndex c, uint32_t x, uint32_t y, uint32_t v)
{
    uint8_t * row = kestImagePlane(image, c) + static_cast<size_t>(y) * kestImagePlaneRowBytes(image, c);
    if (image->depth > 8) {
        const uint16_t s = static_cast<uint16_t>(v);
        memcpy(row + 2 * x, &s, 2);
    } else {
        row[x] = static_cast<uint8_t>(v);
    }
}

ImagePtr imageOf(uint32_t depth, uint32_t w, uint32_t h, kestPixelFormat format, kestPlanesFlags planes)
{
    ImagePtr image(kestImageCreate(w, h, depth, format));
    EXPECT_EQ(kestImageAllocatePlanes(image.get(), planes), KEST_RESULT_OK);
    return image;
}

// ---------------------------------------------------------------------------------------------
// Payload

TEST(SampleTransformPayload, Recipe8b8bBytesAndRoundTripOfEveryRecipe)
{
    Expression recipe1;
    ASSERT_EQ(kestSampleTransformRecipeToExpression(kSampleTransformRecipe8b8b, &recipe1.tokens), KEST_RESULT_OK);
    kestRWData payload = {};
    ASSERT_EQ(kestWriteSampleTransformPayload(&payload, &recipe1.tokens), KEST_RESULT_OK);
    const std::vector<uint8_t> expected = { 0x02, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x82, 0x02, 0x85 };
    EXPECT_EQ(std::vector<uint8_t>(payload.data, payload.data + payload.size), expected);
    kestRWDataFree(&payload);

    for (uint32_t recipe : { kSampleTransformRecipe8b8b, kSampleTransformRecipe12b4b, kSampleTransformRecipe12b8bResidual }) {
        Expression written, read;
        ASSERT_EQ(kestSampleTransformRecipeToExpression(recipe, &written.tokens), KEST_RESULT_OK);
        EXPECT_TRUE(kestSampleTransformExpressionIsValid(&written.tokens, 2));
        EXPECT_FALSE(kestSampleTransformExpressionIsValid(&written.tokens, 1)) << "input 2 needs two inputs";
        ASSERT_EQ(kestWriteSampleTransformPayload(&payload, &written.tokens), KEST_RESULT_OK);
        ASSERT_EQ(kestParseSampleTransformPayload(payload.data, payload.size, 2, &read.tokens, nullptr), KEST_RESULT_OK);
        ASSERT_EQ(read.tokens.count, written.tokens.count);
        for (uint32_t t = 0; t < read.tokens.count; ++t) {
            const kestSampleTransformToken * r = kestArrayAt<kestSampleTransformToken>(&read.tokens, t);
            const kestSampleTransformToken * w = kestArrayAt<kestSampleTransformToken>(&written.tokens, t);
            EXPECT_EQ(r->type, w->type) << "recipe " << recipe << ", token " << t;
            EXPECT_EQ(r->constant, w->constant) << "recipe " << recipe << ", token " << t;
            EXPECT_EQ(r->inputImageItemIndex, w->inputImageItemIndex) << "recipe " << recipe << ", token " << t;
        }
        kestRWDataFree(&payload);
    }
    Expression none;
    EXPECT_EQ(kestSampleTransformRecipeToExpression(kSampleTransformRecipeNone, &none.tokens), KEST_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(kestSampleTransformRecipeToExpression(4, &none.tokens), KEST_RESULT_INVALID_ARGUMENT);
}

TEST(SampleTransformPayload, ConstantsAreSignedAndEveryOperatorByteReadsBack)
{
    // -2 as a constant, then each operator applied once, keeping one value on the stack.
    std::vector<uint8_t> bytes = { 0x02, 0, 0x00, 0xFF, 0xFF, 0xFF, 0xFE };
    uint32_t count = 1;
    for (uint8_t op : { 64, 65, 66, 67 }) {
        bytes.push_back(op);
        ++count;
    }
    for (uint8_t op = 128; op <= 137; ++op) {
        bytes.push_back(0x01); // input 1
        bytes.push_back(op);
        count += 2;
    }
    bytes[1] = static_cast<uint8_t>(count);
    Expression e;
    ASSERT_EQ(kestParseSampleTransformPayload(bytes.data(), bytes.size(), 1, &e.tokens, nullptr), KEST_RESULT_OK);
    ASSERT_EQ(e.tokens.count, count);
    EXPECT_EQ(kestArrayAt<kestSampleTransformToken>(&e.tokens, 0)->constant, -2);
    EXPECT_EQ(kestArrayAt<kestSampleTransformToken>(&e.tokens, 4)->type, static_cast<uint32_t>(KEST_SAMPLE_TRANSFORM_LOG2));
    EXPECT_EQ(kestArrayAt<kestSampleTransformToken>(&e.tokens, count - 1)->type, static_cast<uint32_t>(KEST_SAMPLE_TRANSFORM_MAX));
    kestRWData rewritten = {};
    ASSERT_EQ(kestWriteSampleTransformPayload(&rewritten, &e.tokens), KEST_RESULT_OK);
    EXPECT_EQ(std::vector<uint8_t>(rewritten.data, rewritten.data + rewritten.size), bytes);
    kestRWDataFree(&rewritten);
}

TEST(SampleTransformPayload, InvalidPayloadsAreRefusedAndLeaveNoExpression)
{
    struct Case {
        const char * what;
        std::vector<uint8_t> bytes;
        uint32_t inputCount;
        kestResult result;
        const char * message; // prefix of the diagnostic, or null for none
    };
    const std::vector<Case> cases = {
        { "empty", {}, 1, KEST_RESULT_BMFF_PARSE_FAILED, "Box[sato]" },
        { "version 1", { 0x42, 0x01, 0x01 }, 1, KEST_RESULT_NOT_IMPLEMENTED, nullptr },
        { "bit depth 1 (16-bit arithmetic)", { 0x01, 0x01, 0x01 }, 1, KEST_RESULT_NOT_IMPLEMENTED, nullptr },
        { "bit depth 3 (64-bit arithmetic)", { 0x03, 0x01, 0x01 }, 1, KEST_RESULT_NOT_IMPLEMENTED, nullptr },
        { "no token count", { 0x02 }, 1, KEST_RESULT_BMFF_PARSE_FAILED, "Box[sato]" },
        { "token count 0", { 0x02, 0x00 }, 1, KEST_RESULT_BMFF_PARSE_FAILED, nullptr },
        { "fewer tokens than counted", { 0x02, 0x03, 0x01, 0x01 }, 1, KEST_RESULT_BMFF_PARSE_FAILED, "Box[sato]" },
        { "truncated constant", { 0x02, 0x01, 0x00, 0x00, 0x01 }, 1, KEST_RESULT_BMFF_PARSE_FAILED, "Box[sato]" },
        { "stack underflow (unary)", { 0x02, 0x01, 0x40 }, 1, KEST_RESULT_BMFF_PARSE_FAILED, nullptr },
        { "stack underflow (binary)", { 0x02, 0x02, 0x01, 0x82 }, 1, KEST_RESULT_BMFF_PARSE_FAILED, nullptr },
        { "two values left", { 0x02, 0x02, 0x01, 0x01 }, 1, KEST_RESULT_BMFF_PARSE_FAILED, nullptr },
        { "input index beyond the references", { 0x02, 0x01, 0x03 }, 2, KEST_RESULT_BMFF_PARSE_FAILED, nullptr },
        { "input 32 with one reference", { 0x02, 0x01, 0x20 }, 1, KEST_RESULT_BMFF_PARSE_FAILED, nullptr },
        { "unknown token byte", { 0x02, 0x03, 0x01, 0x01, 0x50 }, 1, KEST_RESULT_BMFF_PARSE_FAILED, nullptr },
        { "reserved operator 138", { 0x02, 0x03, 0x01, 0x01, 0x8A }, 1, KEST_RESULT_BMFF_PARSE_FAILED, nullptr },
        { "trailing byte", { 0x02, 0x01, 0x01, 0x00 }, 1, KEST_RESULT_BMFF_PARSE_FAILED, nullptr },
    };
    for (const Case & c : cases) {
        kestDiagnostics diag = {};
        Expression e;
        EXPECT_EQ(kestParseSampleTransformPayload(c.bytes.data(), c.bytes.size(), c.inputCount, &e.tokens, &diag), c.result) << c.what;
        EXPECT_EQ(e.tokens.count, 0u) << c.what;
        EXPECT_EQ(e.tokens.elements, nullptr) << c.what;
        if (c.message) {
            EXPECT_EQ(std::string(diag.error).rfind(c.message, 0), 0u) << c.what << ": " << diag.error;
        }
    }
    // Reserved bits are not checked.
    const uint8_t reserved[] = { 0x3E, 0x01, 0x01 };
    Expression e;
    EXPECT_EQ(kestParseSampleTransformPayload(reserved, sizeof(reserved), 1, &e.tokens, nullptr), KEST_RESULT_OK);
}

TEST(SampleTransformPayload, WritingMoreThan255TokensIsRefused)
{
    Expression e;
    std::vector<kestSampleTransformToken> tokens = { C(1) };
    for (int i = 0; i < 128; ++i) {
        tokens.push_back(C(1));
        tokens.push_back(Op(KEST_SAMPLE_TRANSFORM_SUM));
    }
    fill(&e, tokens); // 257 tokens, valid as an expression
    kestRWData payload = {};
    EXPECT_EQ(kestWriteSampleTransformPayload(&payload, &e.tokens), KEST_RESULT_INTERNAL_ERROR);
    EXPECT_EQ(payload.data, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Validity and operators

TEST(SampleTransformExpression, Validity)
{
    struct Case {
        std::vector<kestSampleTransformToken> tokens;
        uint32_t inputCount;
        bool valid;
    };
    const std::vector<Case> cases = {
        { {}, 1, false },
        { { C(5) }, 0, true },
        { { In(1) }, 1, true },
        { { In(1) }, 0, false },
        { { In(0) }, 1, false },
        { { In(2), In(1), Op(KEST_SAMPLE_TRANSFORM_DIFFERENCE) }, 2, true },
        { { In(1), Op(KEST_SAMPLE_TRANSFORM_NOT) }, 1, true },
        { { Op(KEST_SAMPLE_TRANSFORM_NOT) }, 1, false },
        { { In(1), Op(KEST_SAMPLE_TRANSFORM_SUM) }, 1, false },
        { { In(1), In(1) }, 1, false },
        { { In(1), In(1), Op(KEST_SAMPLE_TRANSFORM_INVALID) }, 1, false },
        { { In(1), In(1), Op(100) }, 1, false },
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Expression e;
        ASSERT_TRUE(kestSampleTransformExpressionCreate(&e.tokens, 1));
        for (const kestSampleTransformToken & t : cases[i].tokens) {
            *kestSampleTransformExpressionPush(&e.tokens) = t;
        }
        EXPECT_EQ(kestSampleTransformExpressionIsValid(&e.tokens, cases[i].inputCount) != 0, cases[i].valid) << "case " << i;
    }
}

TEST(SampleTransformExpression, OperatorsAtTheirEdges)
{
    struct Case {
        uint32_t op;
        int32_t a, b; // b unused by unary operators
        int32_t expected;
    };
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
    setSample(source.get(), KEST_CHAN_Y, 0, 0, 0);
    setSample(source.get(), KEST_CHAN_Y, 1, 0, 255);
    struct Case {
        uint32_t depth;
        int32_t subtract;
        uint32_t first, second;
    };
    for (const Case & c : { Case{ 8, 5, 0, 250 }, Case{ 8, -45, 45, 255 }, Case{ 10, -1000, 1000, 1023 }, Case{ 16, INT32_MIN, 65535, 65535 },
                            Case{ 16, INT32_MAX, 0, 0 } }) {
        ImagePtr out = imageOf(c.depth, 2, 1, KEST_PIXEL_FORMAT_YUV400, KEST_PLANES_YUV);
        ASSERT_EQ(kestSampleTransformApplyConstant(out.get(), source.get(), KEST_SAMPLE_TRANSFORM_DIFFERENCE, c.subtract, KEST_PLANES_YUV),
                  KEST_RESULT_OK);
        EXPECT_EQ(sampleAt(out.get(), KEST_CHAN_Y, 0, 0), c.first) << c.depth << " bits, minus " << c.subtract;
        EXPECT_EQ(sampleAt(out.get(), KEST_CHAN_Y, 1, 0), c.second) << c.depth << " bits, minus " << c.subtract;
    }
}

TEST(SampleTransformEvaluate, RefusesMismatchedInputsAndInvalidExpressions)
{
    ImagePtr dst = imageOf(16, 5, 3, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_ALL);
    ImagePtr same = imageOf(8, 5, 3, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_ALL);
    ImagePtr narrower = imageOf(8, 4, 3, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_ALL);
    ImagePtr otherFormat = imageOf(8, 5, 3, KEST_PIXEL_FORMAT_YUV444, KEST_PLANES_ALL);
    ImagePtr noAlpha = imageOf(8, 5, 3, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_YUV);
    Expression recipe;
    ASSERT_EQ(kestSampleTransformRecipeToExpression(kSampleTransformRecipe8b8b, &recipe.tokens), KEST_RESULT_OK);
    auto run = [&](const kestImage * a, const kestImage * b, kestPlanesFlags planes, uint32_t code = kSampleTransformBitDepth32,
                   uint32_t count = 2) {
        const kestImage * inputs[] = { a, b };
        return kestSampleTransformEvaluate(dst.get(), code, &recipe.tokens, count, inputs, planes);
    };
    EXPECT_EQ(run(same.get(), same.get(), KEST_PLANES_YUV), KEST_RESULT_OK);
    EXPECT_EQ(run(same.get(), same.get(), KEST_PLANES_A), KEST_RESULT_OK);
    EXPECT_EQ(run(same.get(), narrower.get(), KEST_PLANES_YUV), KEST_RESULT_BMFF_PARSE_FAILED);
    EXPECT_EQ(run(narrower.get(), same.get(), KEST_PLANES_A), KEST_RESULT_BMFF_PARSE_FAILED);
    EXPECT_EQ(run(same.get(), otherFormat.get(), KEST_PLANES_YUV), KEST_RESULT_BMFF_PARSE_FAILED);
    EXPECT_EQ(run(same.get(), otherFormat.get(), KEST_PLANES_A), KEST_RESULT_OK) << "alpha planes have the same size";
    EXPECT_EQ(run(same.get(), noAlpha.get(), KEST_PLANES_A), KEST_RESULT_INTERNAL_ERROR);
    EXPECT_EQ(run(same.get(), same.get(), KEST_PLANES_YUV, 1), KEST_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(run(same.get(), same.get(), KEST_PLANES_YUV, kSampleTransformBitDepth32, 1), KEST_RESULT_INTERNAL_ERROR);
    ImagePtr dstNoAlpha = imageOf(16, 5, 3, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_YUV);
    const kestImage * inputs[] = { same.get(), same.get() };
    EXPECT_EQ(kestSampleTransformEvaluate(dstNoAlpha.get(), kSampleTransformBitDepth32, &recipe.tokens, 2, inputs, KEST_PLANES_A),
              KEST_RESULT_INTERNAL_ERROR);
}

// The specialised loops of the recipes' expressions give exactly what the stack machine gives,
// for every storage width of the inputs and the destination, and values that leave the range.
TEST(SampleTransformEvaluate, SpecialisedLoopsMatchTheStackMachine)
{
    struct Case {
        uint32_t highDepth, lowDepth, dstDepth;
        kestPixelFormat format;
    };
    const std::vector<Case> cases = {
        { 8, 8, 16, KEST_PIXEL_FORMAT_YUV420 }, { 12, 8, 16, KEST_PIXEL_FORMAT_YUV444 }, { 12, 12, 16, KEST_PIXEL_FORMAT_YUV422 },
        { 8, 12, 12, KEST_PIXEL_FORMAT_YUV420 }, { 10, 8, 10, KEST_PIXEL_FORMAT_YUV400 }, { 8, 8, 8, KEST_PIXEL_FORMAT_YUV444 },
        { 16, 16, 16, KEST_PIXEL_FORMAT_YUV420 },
    };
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
    ASSERT_EQ(kestSampleTransformApplyConstant(expected.get(), image.get(), KEST_SAMPLE_TRANSFORM_XOR, 0x5A5A, KEST_PLANES_YUV), KEST_RESULT_OK);
    ASSERT_EQ(kestSampleTransformApplyConstant(image.get(), image.get(), KEST_SAMPLE_TRANSFORM_XOR, 0x5A5A, KEST_PLANES_YUV), KEST_RESULT_OK);
    EXPECT_EQ(maxPlaneDifference(image.get(), expected.get(), KEST_PLANES_YUV), 0u);
}

// ---------------------------------------------------------------------------------------------
// Recipes

// Splits source, optionally perturbs the coded parts as a lossy codec would, and rebuilds it
// with the recipe's 'sato' expression.
ImagePtr roundTrip(uint32_t recipe, const kestImage * source, kestPlanesFlags planes, bool lossless, const kestImage * decodedHigh = nullptr)
{
    kestImage * high = nullptr;
    kestImage * low = nullptr;
    EXPECT_EQ(kestSampleTransformRecipeHighPart(recipe, source, planes, &high), KEST_RESULT_OK);
    ImagePtr highOwner(high);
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
            ImagePtr source(makeRandomImage(13, 9, 16, format, KEST_PLANES_ALL, seed++));
            for (kestPlanesFlags planes : { KEST_PLANES_YUV, KEST_PLANES_A }) {
                ImagePtr rebuilt = roundTrip(recipe, source.get(), planes, true);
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
        ASSERT_EQ(kestSampleTransformRecipeLowPart(kSampleTransformRecipe12b4b, source.get(), KEST_PLANES_YUV, KEST_FALSE, nullptr, &low),
                  KEST_RESULT_OK);
        ImagePtr lowOwner(low);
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
    ASSERT_EQ(kestSampleTransformApplyConstant(farHigh.get(), high, KEST_SAMPLE_TRANSFORM_SUM, 9, KEST_PLANES_YUV), KEST_RESULT_OK);
    ImagePtr rebuilt = roundTrip(kSampleTransformRecipe12b8bResidual, source.get(), KEST_PLANES_YUV, false, farHigh.get());
    EXPECT_LE(maxPlaneDifference(rebuilt.get(), source.get(), KEST_PLANES_YUV), 16u);
}

TEST(SampleTransformRecipe, RefusesWhatIsNotA16BitSplit)
{
    ImagePtr twelve(makeRandomImage(4, 4, 12, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_YUV, 5));
    ImagePtr sixteen(makeRandomImage(4, 4, 16, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_YUV, 6));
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
