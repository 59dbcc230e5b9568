// Sample transforms ('sato' derived image items, ISO/IEC 23008-12): a postfix expression over up to
// 32 coded input images that rebuilds each output sample in signed 32-bit arithmetic. The encoder
// uses them to carry 16-bit images as two AV1 inputs of at most 12 bits; the decoder evaluates
// them after its inputs are decoded. This header holds the token model, the payload format, the
// evaluator and the recipes' pixel work that both sides share.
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

// Evaluates expression for every sample of the chosen planes (KEST_PLANES_YUV or KEST_PLANES_A)
// of dstImage, whose planes of that kind must exist. inputs[i] is input i + 1; every input plane
// must have the destination plane's size. Results are clamped to the destination's depth.
kestResult kestSampleTransformEvaluate(kestImage * dstImage,
                                       uint32_t bitDepthCode,
                                       const kestSampleTransformExpression * expression,
                                       uint32_t inputCount,
                                       const kestImage * const * inputs,
                                       kestPlanesFlags planes);
// The same with the general stack machine only: the reference the specialised loops must match.
kestResult kestSampleTransformEvaluateGeneral(kestImage * dstImage,
                                              uint32_t bitDepthCode,
                                              const kestSampleTransformExpression * expression,
                                              uint32_t inputCount,
                                              const kestImage * const * inputs,
                                              kestPlanesFlags planes);
// Evaluates tokenCount tokens given as an array.
kestResult kestSampleTransformEvaluateTokens(kestImage * dstImage,
                                             uint32_t bitDepthCode,
                                             uint32_t tokenCount,
                                             const kestSampleTransformToken * tokens,
                                             uint32_t inputCount,
                                             const kestImage * const * inputs,
                                             kestPlanesFlags planes);
// dstImage = srcImage <operator> constant, sample by sample (srcImage may be dstImage).
kestResult kestSampleTransformApplyConstant(kestImage * dstImage,
                                            const kestImage * srcImage,
                                            kestSampleTransformTokenType op,
                                            int32_t constant,
                                            kestPlanesFlags planes);

// An image of srcImage's width, height and yuvFormat at depth with the chosen planes allocated.
kestResult kestSampleTransformCreateImage(kestImage ** image, const kestImage * srcImage, uint32_t depth, kestPlanesFlags planes);

// The 'sato' expression of a recipe (kSampleTransformRecipe*): input 1 holds
// the most significant part, input 2 the least significant part. expression is created.
kestResult kestSampleTransformRecipeToExpression(uint32_t recipe, kestSampleTransformExpression * expression);

// The depth at which a recipe codes its high part (input 1): 8 or 12; 0 for no recipe.
uint32_t kestSampleTransformRecipeHighPartDepth(uint32_t recipe);

// The image the encoder codes for a recipe's input, from a 16-bit image (a whole image or one
// grid cell). planes selects the colour planes (KEST_PLANES_YUV) or alpha (KEST_PLANES_A).
//  - High part (input 1, coded losslessly for recipes 1 and 2): 8 bits (recipe 1) or 12 bits.
//  - Low part (input 2, always 8 bits). Recipe 2 adds half a step (7) when the low part is coded
//    lossily, so that quantisation error rounds instead of truncating. Recipe 3 needs the high part
//    as the decoder will see it (decodedHighPart, 12 bits): the low part is the residual against it.
kestResult kestSampleTransformRecipeHighPart(uint32_t recipe,
                                             const kestImage * source,
                                             kestPlanesFlags planes,
                                             kestImage ** highPart);
kestResult kestSampleTransformRecipeLowPart(uint32_t recipe,
                                            const kestImage * source,
                                            kestPlanesFlags planes,
                                            kestBool lowPartLossless,
                                            const kestImage * decodedHighPart,
                                            kestImage ** lowPart);
