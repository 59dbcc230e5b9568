// The 'sato' payload: reading it into tokens, checking the expression, writing it back, and the
// expressions of the encoder's recipes.
#include <cstring>

#include "container/sample_transform_payload.h"
#include "container/stream.h"
#include "core/result.h"

namespace {

// Converts sample transform expressions between payload bytes and token arrays, and builds the
// fixed expressions of the recipes. On reading, bytes become tokens one by one, and the finished
// array is then checked as a whole by simulating the depth of the evaluation stack. Writing
// reverses the byte mapping but does not repeat that check, so the caller must supply a
// well-formed expression. The functions that fill an expression from a payload or a recipe start
// by zeroing it and release it again on failure, so it must not own tokens when passed in.
bool isUnaryOperator(uint32_t type)
{
    return type >= KEST_SAMPLE_TRANSFORM_FIRST_UNARY_OPERATOR && type <= KEST_SAMPLE_TRANSFORM_LAST_UNARY_OPERATOR;
}

bool isBinaryOperator(uint32_t type)
{
    return type >= KEST_SAMPLE_TRANSFORM_FIRST_BINARY_OPERATOR && type <= KEST_SAMPLE_TRANSFORM_LAST_BINARY_OPERATOR;
}

// The token a payload byte stands for (a constant's value is read separately).
kestSampleTransformToken tokenOfByte(uint8_t byte)
{
    // The order of the tests matters: 0 is the constant marker, so it has to be taken out before
    // the range test that reads 1 to 32 as input numbers. Byte 5 becomes an input token with index
    // 5, and byte 130 a product. Bytes in the gaps, such as 40 or 100, become the invalid type,
    // which the validity check refuses later.
    kestSampleTransformToken token = {};
    if (byte == KEST_SAMPLE_TRANSFORM_CONSTANT) {
        token.type = KEST_SAMPLE_TRANSFORM_CONSTANT;
    } else if (byte <= kSampleTransformMaxInputCount) {
        token.type = KEST_SAMPLE_TRANSFORM_INPUT_IMAGE_ITEM_INDEX;
        token.inputImageItemIndex = byte;
    } else if (isUnaryOperator(byte) || isBinaryOperator(byte)) {
        token.type = byte;
    } else {
        token.type = KEST_SAMPLE_TRANSFORM_INVALID;
    }
    return token;
}

// Leaves the expression as it stands on failure, possibly created and half filled;
// kestParseSampleTransformPayload does the cleanup.
kestResult readTokens(kestROStream * stream, uint32_t inputCount, kestSampleTransformExpression * expression)
{
    uint8_t version = 0, reserved = 0, bitDepth = 0;
    if (!kestROStreamReadBitsU8(stream, &version, 2) || !kestROStreamReadBitsU8(stream, &reserved, 4) ||
        !kestROStreamReadBitsU8(stream, &bitDepth, 2)) {
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    // A different version or precision is reported as not implemented rather than as broken data.
    // The reserved bits are read only to step over them, and their value is ignored.
    if (version != 0 || bitDepth != kSampleTransformBitDepth32) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    uint8_t tokenCount = 0;
    if (!kestROStreamReadBitsU8(stream, &tokenCount, 8) || tokenCount == 0) {
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    if (!kestSampleTransformExpressionCreate(expression, tokenCount)) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    for (uint32_t i = 0; i < tokenCount; ++i) {
        uint8_t byte = 0;
        if (!kestROStreamReadBitsU8(stream, &byte, 8)) {
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
        kestSampleTransformToken token = tokenOfByte(byte);
        if (token.type == KEST_SAMPLE_TRANSFORM_CONSTANT) {
            uint32_t value = 0;
            if (!kestROStreamReadU32(stream, &value)) {
                return KEST_RESULT_BMFF_PARSE_FAILED;
            }
            // The 32 bits are reinterpreted as two's complement, so 0xFFFFFFFF becomes -1.
            token.constant = static_cast<int32_t>(value);
        }
        kestSampleTransformToken * slot = kestSampleTransformExpressionPush(expression);
        if (!slot) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        *slot = token;
    }
    // Bytes after the last token are an error, as is an expression that does not reduce to one
    // value. This is also where invalid tokens and inputs beyond inputCount are caught.
    if (kestROStreamHasBytesLeft(stream, 1) || !kestSampleTransformExpressionIsValid(expression, inputCount)) {
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    return KEST_RESULT_OK;
}

kestSampleTransformToken constantToken(int32_t value)
{
    kestSampleTransformToken token = {};
    token.type = KEST_SAMPLE_TRANSFORM_CONSTANT;
    token.constant = value;
    return token;
}

kestSampleTransformToken inputToken(uint8_t index)
{
    kestSampleTransformToken token = {};
    token.type = KEST_SAMPLE_TRANSFORM_INPUT_IMAGE_ITEM_INDEX;
    token.inputImageItemIndex = index;
    return token;
}

kestSampleTransformToken operatorToken(kestSampleTransformTokenType type)
{
    kestSampleTransformToken token = {};
    token.type = type;
    return token;
}

} // namespace

kestBool kestSampleTransformExpressionCreate(kestSampleTransformExpression * expression, uint32_t capacity)
{
    // A capacity of zero is raised to one, so the array is never created with no room.
    return kestArrayCreate(expression, sizeof(kestSampleTransformToken), capacity ? capacity : 1);
}

kestSampleTransformToken * kestSampleTransformExpressionPush(kestSampleTransformExpression * expression)
{
    return kestArrayPushTyped<kestSampleTransformToken>(expression);
}

kestBool kestSampleTransformExpressionIsValid(const kestSampleTransformExpression * expression, uint32_t inputCount)
{
    if (expression->count == 0) {
        return KEST_FALSE;
    }
    // depth is the number of values an evaluator would have on its stack. Constants and inputs
    // push one, a unary operator replaces the top, and a binary operator takes two and pushes one.
    // For 256, in1, PRODUCT, in2, OR it runs 1, 2, 1, 2, 1 and the expression is valid.
    uint32_t depth = 0;
    for (uint32_t i = 0; i < expression->count; ++i) {
        const kestSampleTransformToken * token = kestArrayAt<kestSampleTransformToken>(expression, i);
        if (token->type == KEST_SAMPLE_TRANSFORM_CONSTANT) {
            ++depth;
        } else if (token->type == KEST_SAMPLE_TRANSFORM_INPUT_IMAGE_ITEM_INDEX) {
            // Inputs are 1-based, so 0 is as wrong as a number above inputCount.
            if (token->inputImageItemIndex == 0 || token->inputImageItemIndex > inputCount) {
                return KEST_FALSE;
            }
            ++depth;
        } else if (isUnaryOperator(token->type)) {
            if (depth < 1) {
                return KEST_FALSE;
            }
        } else if (isBinaryOperator(token->type)) {
            if (depth < 2) {
                return KEST_FALSE;
            }
            --depth;
        } else {
            return KEST_FALSE;
        }
    }
    // A larger depth means leftover operands: two constants without an operator end at 2 and are
    // refused.
    return depth == 1 ? KEST_TRUE : KEST_FALSE;
}

kestResult kestParseSampleTransformPayload(const uint8_t * payload,
                                           size_t payloadSize,
                                           uint32_t inputCount,
                                           kestSampleTransformExpression * expression,
                                           kestDiagnostics * diag)
{
    // readTokens can fail before it creates the array. Zeroing first gives kestArrayDestroy a
    // defined state to work on in that case.
    memset(expression, 0, sizeof(*expression));
    kestROByteStream bytes(payload, payloadSize, diag, "Box[sato]");
    const kestResult result = readTokens(&bytes.stream, inputCount, expression);
    if (result != KEST_RESULT_OK) {
        kestArrayDestroy(expression);
    }
    return result;
}

kestResult kestWriteSampleTransformTokens(kestRWStream * stream, const kestSampleTransformExpression * expression)
{
    // The count is stored in one byte, so a longer expression would be silently cut by the cast
    // below.
    if (expression->count > kSampleTransformMaxTokenCount) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    KEST_CHECK_RESULT(kestRWStreamWriteU8(stream, static_cast<uint8_t>(expression->count)));
    for (uint32_t i = 0; i < expression->count; ++i) {
        const kestSampleTransformToken * token = kestArrayAt<kestSampleTransformToken>(expression, i);
        // An input is written as its index alone. Writing its type, which is 1, would read back as
        // input 1 whatever the index was.
        if (token->type == KEST_SAMPLE_TRANSFORM_INPUT_IMAGE_ITEM_INDEX) {
            KEST_CHECK_RESULT(kestRWStreamWriteU8(stream, token->inputImageItemIndex));
            continue;
        }
        KEST_CHECK_RESULT(kestRWStreamWriteU8(stream, static_cast<uint8_t>(token->type)));
        if (token->type == KEST_SAMPLE_TRANSFORM_CONSTANT) {
            // The value follows its marker byte directly, as readTokens expects: constant 256 is
            // the marker 0 followed by 256 in four bytes.
            KEST_CHECK_RESULT(kestRWStreamWriteU32(stream, static_cast<uint32_t>(token->constant)));
        }
    }
    return KEST_RESULT_OK;
}

kestResult kestWriteSampleTransformPayload(kestRWData * payload, const kestSampleTransformExpression * expression)
{
    kestRWDataFree(payload);
    kestRWStream stream;
    kestRWStreamInit(&stream, payload);
    // The three fields fill one byte in the order readTokens takes them, 2, 4 and 2 bits. Each
    // later step runs only if the one before succeeded, and a failure frees the payload so that no
    // partial one is returned.
    kestResult result = kestRWStreamWriteBits(&stream, 0, 2); // version
    if (result == KEST_RESULT_OK) {
        result = kestRWStreamWriteBits(&stream, 0, 4); // reserved
    }
    if (result == KEST_RESULT_OK) {
        result = kestRWStreamWriteBits(&stream, kSampleTransformBitDepth32, 2);
    }
    if (result == KEST_RESULT_OK) {
        result = kestWriteSampleTransformTokens(&stream, expression);
    }
    kestRWStreamTruncate(&stream);
    if (result != KEST_RESULT_OK) {
        kestRWDataFree(payload);
    }
    return result;
}

uint32_t kestSampleTransformRecipeHighPartDepth(uint32_t recipe)
{
    switch (recipe) {
        case kSampleTransformRecipe8b8b:
            return 8;
        case kSampleTransformRecipe12b4b:
        case kSampleTransformRecipe12b8bResidual:
            return 12;
        default:
            return 0;
    }
}

kestResult kestSampleTransformRecipeToExpression(uint32_t recipe, kestSampleTransformExpression * expression)
{
    memset(expression, 0, sizeof(*expression));
    // Seven is the length of the longest recipe below; a longer one needs a larger array.
    kestSampleTransformToken tokens[7];
    uint32_t count = 0;
    switch (recipe) {
        // For the sample 43981 (0xABCD), in1 is 171 and in2 is 205: 256 x 171 = 43776, and OR with
        // 205 gives 43981. The product has its low 8 bits clear, so OR acts as a sum as long as
        // in2 is at most 255.
        case kSampleTransformRecipe8b8b: // (256 x in1) OR in2
            tokens[count++] = constantToken(256);
            tokens[count++] = inputToken(1);
            tokens[count++] = operatorToken(KEST_SAMPLE_TRANSFORM_PRODUCT);
            tokens[count++] = inputToken(2);
            tokens[count++] = operatorToken(KEST_SAMPLE_TRANSFORM_OR);
            break;
        // The low 4 bits sit in the upper half of an 8-bit in2, hence the division. For 43981, in1
        // is 2748 and in2 is 208: 43968 + 208 / 16 = 43981.
        case kSampleTransformRecipe12b4b: // 16 x in1 + in2 / 16
            tokens[count++] = constantToken(16);
            tokens[count++] = inputToken(1);
            tokens[count++] = operatorToken(KEST_SAMPLE_TRANSFORM_PRODUCT);
            tokens[count++] = inputToken(2);
            tokens[count++] = constantToken(16);
            tokens[count++] = operatorToken(KEST_SAMPLE_TRANSFORM_QUOTIENT);
            tokens[count++] = operatorToken(KEST_SAMPLE_TRANSFORM_SUM);
            break;
        // in2 is centred on 128 so that it can correct in both directions, from -128 to 127. With
        // in1 at 2748 and in2 at 141, the result is 43968 + 141 - 128 = 43981.
        case kSampleTransformRecipe12b8bResidual: // 16 x in1 + in2 - 128
            tokens[count++] = constantToken(16);
            tokens[count++] = inputToken(1);
            tokens[count++] = operatorToken(KEST_SAMPLE_TRANSFORM_PRODUCT);
            tokens[count++] = inputToken(2);
            tokens[count++] = operatorToken(KEST_SAMPLE_TRANSFORM_SUM);
            tokens[count++] = constantToken(128);
            tokens[count++] = operatorToken(KEST_SAMPLE_TRANSFORM_DIFFERENCE);
            break;
        default:
            return KEST_RESULT_INVALID_ARGUMENT;
    }
    if (!kestSampleTransformExpressionCreate(expression, count)) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        kestSampleTransformToken * slot = kestSampleTransformExpressionPush(expression);
        if (!slot) {
            kestArrayDestroy(expression);
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        *slot = tokens[i];
    }
    return KEST_RESULT_OK;
}
