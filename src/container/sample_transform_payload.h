// Sample transforms ('sato' derived image items, ISO/IEC 23008-12): a postfix expression over up to
// 32 coded input images that rebuilds each output sample in signed 32-bit arithmetic. This header
// holds the token model, the 'sato' payload read and written, and the expressions of the
// encoder's recipes, which the encoder writes and the evaluator recognises.
#pragma once

#include <cstdint>

#include "container/write_stream.h"
#include "core/array.h"
#include "kest/kest.h"

enum kestSampleTransformTokenType : uint32_t {
    KEST_SAMPLE_TRANSFORM_CONSTANT = 0,
    KEST_SAMPLE_TRANSFORM_INPUT_IMAGE_ITEM_INDEX = 1,
    KEST_SAMPLE_TRANSFORM_FIRST_UNARY_OPERATOR = 64,
    KEST_SAMPLE_TRANSFORM_NEGATION = 64,
    KEST_SAMPLE_TRANSFORM_ABSOLUTE = 65,
    KEST_SAMPLE_TRANSFORM_NOT = 66,
    KEST_SAMPLE_TRANSFORM_LOG2 = 67,
    KEST_SAMPLE_TRANSFORM_LAST_UNARY_OPERATOR = 67,
    KEST_SAMPLE_TRANSFORM_FIRST_BINARY_OPERATOR = 128,
    KEST_SAMPLE_TRANSFORM_SUM = 128,
    KEST_SAMPLE_TRANSFORM_DIFFERENCE = 129,
    KEST_SAMPLE_TRANSFORM_PRODUCT = 130,
    KEST_SAMPLE_TRANSFORM_QUOTIENT = 131,
    KEST_SAMPLE_TRANSFORM_AND = 132,
    KEST_SAMPLE_TRANSFORM_OR = 133,
    KEST_SAMPLE_TRANSFORM_XOR = 134,
    KEST_SAMPLE_TRANSFORM_POW = 135,
    KEST_SAMPLE_TRANSFORM_MIN = 136,
    KEST_SAMPLE_TRANSFORM_MAX = 137,
    KEST_SAMPLE_TRANSFORM_LAST_BINARY_OPERATOR = 137,
    KEST_SAMPLE_TRANSFORM_INVALID = 138
};

struct kestSampleTransformToken {
    uint32_t type; // kestSampleTransformTokenType
    int32_t constant; // KEST_SAMPLE_TRANSFORM_CONSTANT only
    uint8_t inputImageItemIndex; // KEST_SAMPLE_TRANSFORM_INPUT_IMAGE_ITEM_INDEX only; 1-based
};

// The only intermediate precision defined: signed 32-bit arithmetic.
constexpr uint32_t kSampleTransformBitDepth32 = 2;
// A 'sato' item may reference up to 32 inputs; a token byte of 1 to 32 names one.
constexpr uint32_t kSampleTransformMaxInputCount = 32;
constexpr uint32_t kSampleTransformMaxTokenCount = 255;

// The encoder's recipes (the values of kestSampleTransformRecipe): 16-bit samples as 8 + 8 bits,
// as 12 + 4 bits, or as 12 bits plus an 8-bit residual that overlaps them by 4 bits.
constexpr uint32_t kSampleTransformRecipeNone = 0;
constexpr uint32_t kSampleTransformRecipe8b8b = 1;
constexpr uint32_t kSampleTransformRecipe12b4b = 2;
constexpr uint32_t kSampleTransformRecipe12b8bResidual = 3;

// A kestArray of kestSampleTransformToken in postfix order.
typedef kestArray kestSampleTransformExpression;

// Creates an empty expression; false when the allocation fails.
kestBool kestSampleTransformExpressionCreate(kestSampleTransformExpression * expression, uint32_t capacity);
// Appends a token; null when the allocation fails.
kestSampleTransformToken * kestSampleTransformExpressionPush(kestSampleTransformExpression * expression);

// True when the tokens form one well-formed postfix expression over inputs 1 to inputCount.
kestBool kestSampleTransformExpressionIsValid(const kestSampleTransformExpression * expression, uint32_t inputCount);

// Reads a 'sato' payload into expression (which is created; empty on failure). Truncation is
// reported through the "Box[sato]" stream.
kestResult kestParseSampleTransformPayload(const uint8_t * payload,
                                           size_t payloadSize,
                                           uint32_t inputCount,
                                           kestSampleTransformExpression * expression,
                                           kestDiagnostics * diag);

// Writes token_count and the tokens (the payload after its first byte).
kestResult kestWriteSampleTransformTokens(kestRWStream * stream, const kestSampleTransformExpression * expression);
// The whole 'sato' payload: version 0, bit_depth 2, then the tokens. payload is replaced.
kestResult kestWriteSampleTransformPayload(kestRWData * payload, const kestSampleTransformExpression * expression);

// The 'sato' expression of a recipe (kSampleTransformRecipe*): input 1 holds
// the most significant part, input 2 the least significant part. expression is created.
kestResult kestSampleTransformRecipeToExpression(uint32_t recipe, kestSampleTransformExpression * expression);

// The depth at which a recipe codes its high part (input 1): 8 or 12; 0 for no recipe.
uint32_t kestSampleTransformRecipeHighPartDepth(uint32_t recipe);
