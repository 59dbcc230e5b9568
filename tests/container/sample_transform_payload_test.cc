// The 'sato' payload read and written, and which token lists form a valid expression.
#include "container/sample_transform_payload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/sample_transform_tokens.h"

namespace kest_test {
namespace {

// ---------------------------------------------------------------------------------------------
// Payload

TEST(SampleTransformPayload, Recipe8b8bBytesAndRoundTripOfEveryRecipe)
{
    Expression recipe1;
    ASSERT_EQ(kestSampleTransformRecipeToExpression(kSampleTransformRecipe8b8b, &recipe1.tokens), KEST_RESULT_OK);
    kestRWData payload = {};
    ASSERT_EQ(kestWriteSampleTransformPayload(&payload, &recipe1.tokens), KEST_RESULT_OK);
    // Byte 0x02 holds version 0 and bit depth code 2, and 0x05 is the token count. Token 0x00
    // announces a constant, stored big-endian as 00 00 01 00, which is 256. Then come input 1,
    // operator 130, input 2 and operator 133. Three operands and two binary operators leave one
    // value.
    const std::vector<uint8_t> expected = { 0x02, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x82, 0x02, 0x85 };
    EXPECT_EQ(std::vector<uint8_t>(payload.data, payload.data + payload.size), expected);
    // Released here because the loop below writes into the same variable.
    kestRWDataFree(&payload);

    for (uint32_t recipe : { kSampleTransformRecipe8b8b, kSampleTransformRecipe12b4b, kSampleTransformRecipe12b8bResidual }) {
        Expression written, read;
        ASSERT_EQ(kestSampleTransformRecipeToExpression(recipe, &written.tokens), KEST_RESULT_OK);
        EXPECT_TRUE(kestSampleTransformExpressionIsValid(&written.tokens, 2));
        // Validity depends on the number of inputs supplied, not only on the tokens: these recipes
        // use input 2, so one input is not enough.
        EXPECT_FALSE(kestSampleTransformExpressionIsValid(&written.tokens, 1)) << "input 2 needs two inputs";
        ASSERT_EQ(kestWriteSampleTransformPayload(&payload, &written.tokens), KEST_RESULT_OK);
        ASSERT_EQ(kestParseSampleTransformPayload(payload.data, payload.size, 2, &read.tokens, nullptr), KEST_RESULT_OK);
        // Must hold before the loop, which uses one index for both lists.
        ASSERT_EQ(read.tokens.count, written.tokens.count);
        for (uint32_t t = 0; t < read.tokens.count; ++t) {
            const kestSampleTransformToken * r = kestArrayAt<kestSampleTransformToken>(&read.tokens, t);
            const kestSampleTransformToken * w = kestArrayAt<kestSampleTransformToken>(&written.tokens, t);
            EXPECT_EQ(r->type, w->type) << "recipe " << recipe << ", token " << t;
            // Compared for every token, even those that are not constants, and likewise the input
            // index below. Parser and recipe builder must therefore leave unused fields with the
            // same value.
            EXPECT_EQ(r->constant, w->constant) << "recipe " << recipe << ", token " << t;
            EXPECT_EQ(r->inputImageItemIndex, w->inputImageItemIndex) << "recipe " << recipe << ", token " << t;
        }
        kestRWDataFree(&payload);
    }
    Expression none;
    // Having no recipe is not an empty expression: it is refused like the unknown number 4.
    EXPECT_EQ(kestSampleTransformRecipeToExpression(kSampleTransformRecipeNone, &none.tokens), KEST_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(kestSampleTransformRecipeToExpression(4, &none.tokens), KEST_RESULT_INVALID_ARGUMENT);
}

TEST(SampleTransformPayload, ConstantsAreSignedAndEveryOperatorByteReadsBack)
{
    // -2 as a constant, then each operator applied once, keeping one value on the stack.
    std::vector<uint8_t> bytes = { 0x02, 0, 0x00, 0xFF, 0xFF, 0xFF, 0xFE };
    // Counts the constant already in the list. The second header byte stays 0 until the total is
    // known.
    uint32_t count = 1;
    for (uint8_t op : { 64, 65, 66, 67 }) {
        bytes.push_back(op);
        ++count;
    }
    // These operators take two values and leave one, so an input is pushed before each to keep the
    // stack at one value.
    for (uint8_t op = 128; op <= 137; ++op) {
        bytes.push_back(0x01); // input 1
        bytes.push_back(op);
        count += 2;
    }
    // The total is 1 + 4 + 2 x 10 = 25, which fits the single count byte.
    bytes[1] = static_cast<uint8_t>(count);
    Expression e;
    ASSERT_EQ(kestParseSampleTransformPayload(bytes.data(), bytes.size(), 1, &e.tokens, nullptr), KEST_RESULT_OK);
    ASSERT_EQ(e.tokens.count, count);
    // The bytes FF FF FF FE are -2 in two's complement; an unsigned reading would give 4294967294.
    EXPECT_EQ(kestArrayAt<kestSampleTransformToken>(&e.tokens, 0)->constant, -2);
    // Index 4 is the last of the four unary operators, byte 67, after the constant at index 0.
    // With the check on the last token, byte 137, this ties the ends of both operator ranges to
    // their enumerators.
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
    // The low two bits of the first byte are the bit depth code and the top two the version, so
    // 0x42 is version 1 with depth code 2. Token 0x40 is a unary operator on an empty stack; 0x82
    // needs two values but finds one. Byte 0x50, 80, lies between the unary and binary ranges, and
    // 0x8A, 138, is just past the last binary operator. A null message means the text is not
    // compared.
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
        // Fresh for each row, so a message from an earlier row cannot satisfy this one.
        kestDiagnostics diag = {};
        Expression e;
        EXPECT_EQ(kestParseSampleTransformPayload(c.bytes.data(), c.bytes.size(), c.inputCount, &e.tokens, &diag), c.result) << c.what;
        // Some rows fail only after tokens were read, such as the one that leaves two values. Even
        // then the output must end with no tokens and no storage.
        EXPECT_EQ(e.tokens.count, 0u) << c.what;
        EXPECT_EQ(e.tokens.elements, nullptr) << c.what;
        if (c.message) {
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix.
            EXPECT_EQ(std::string(diag.error).rfind(c.message, 0), 0u) << c.what << ": " << diag.error;
        }
    }
    // Reserved bits are not checked.
    const uint8_t reserved[] = { 0x3E, 0x01, 0x01 };
    // 0x3E is 00 1111 10 in binary: version 0, all four reserved bits set, and the supported depth
    // code 2.
    Expression e;
    EXPECT_EQ(kestParseSampleTransformPayload(reserved, sizeof(reserved), 1, &e.tokens, nullptr), KEST_RESULT_OK);
}

TEST(SampleTransformPayload, WritingMoreThan255TokensIsRefused)
{
    Expression e;
    // One starting value, then 128 pairs of a constant and a sum: 1 + 2 x 128 = 257 tokens. Each
    // pair brings the stack back to one value, so only the length stands in the way.
    std::vector<kestSampleTransformToken> tokens = { C(1) };
    for (int i = 0; i < 128; ++i) {
        tokens.push_back(C(1));
        tokens.push_back(Op(KEST_SAMPLE_TRANSFORM_SUM));
    }
    fill(&e, tokens); // 257 tokens, valid as an expression
    kestRWData payload = {};
    // The payload stores the count in one byte, so 257 cannot be written. The refusal must come
    // without leaving an allocated buffer behind.
    EXPECT_EQ(kestWriteSampleTransformPayload(&payload, &e.tokens), KEST_RESULT_INTERNAL_ERROR);
    EXPECT_EQ(payload.data, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Validity

TEST(SampleTransformExpression, Validity)
{
    struct Case {
        std::vector<kestSampleTransformToken> tokens;
        uint32_t inputCount;
        bool valid;
    };
    // Inputs count from 1, so input 0 is refused even when one input exists. A lone constant needs
    // no inputs at all, and inputs may appear in any order. An expression must end with exactly
    // one value, which rules out the empty list and two inputs without an operator.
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
        // Room for one token is requested although some rows push three, so pushing also has to
        // make the list grow.
        ASSERT_TRUE(kestSampleTransformExpressionCreate(&e.tokens, 1));
        for (const kestSampleTransformToken & t : cases[i].tokens) {
            *kestSampleTransformExpressionPush(&e.tokens) = t;
        }
        // The comparison with 0 turns the library's boolean into a bool, so that both sides have
        // the same type.
        EXPECT_EQ(kestSampleTransformExpressionIsValid(&e.tokens, cases[i].inputCount) != 0, cases[i].valid) << "case " << i;
    }
}

} // namespace
} // namespace kest_test
