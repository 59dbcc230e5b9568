// The recipes' pixel work: splitting a 16-bit image into the high and low parts the encoder codes
// as AV1, each written as a small expression evaluated from the 16-bit source.
#include "core/image.h"
#include "core/result.h"
#include "encode/sample_transform.h"

namespace {

// Builds the token expressions and runs the per-sample arithmetic that turns a 16-bit source into
// a high part and a low part. Simple splits go through deriveFromSource, which creates the output
// image and applies one operation with one constant; the residual split evaluates a longer postfix
// expression over two images. The residual recipe needs the high part encoded and decoded before
// its low part is asked for. On an error after the output image exists, it is destroyed and the
// caller's pointer is set back to null.
kestSampleTransformToken input(uint8_t index)
{
    kestSampleTransformToken token = {};
    token.type = KEST_SAMPLE_TRANSFORM_INPUT_IMAGE_ITEM_INDEX;
    token.inputImageItemIndex = index;
    return token;
}

kestSampleTransformToken constant(int32_t value)
{
    kestSampleTransformToken token = {};
    token.type = KEST_SAMPLE_TRANSFORM_CONSTANT;
    token.constant = value;
    return token;
}

kestSampleTransformToken op(kestSampleTransformTokenType type)
{
    kestSampleTransformToken token = {};
    token.type = type;
    return token;
}

// [in1, constant, op] from source into a new image of depth.
kestResult deriveFromSource(const kestImage * source,
                            kestPlanesFlags planes,
                            uint32_t depth,
                            kestSampleTransformTokenType operation,
                            int32_t operand,
                            kestImage ** out)
{
    KEST_CHECK_RESULT(kestSampleTransformCreateImage(out, source, depth, planes));
    const kestResult result = kestSampleTransformApplyConstant(*out, source, operation, operand, planes);
    if (result != KEST_RESULT_OK) {
        kestImageDestroy(*out);
        *out = nullptr;
    }
    return result;
}

// Tokens are in postfix order and input indices start at 1, so input(1) is source. With source
// 1000 and a decoded high sample of 63, the result is 1000 - 1008 + 128 = 120. The 128 keeps small
// negative differences representable in an unsigned 8-bit sample.
kestResult residual(const kestImage * source, kestPlanesFlags planes, const kestImage * decodedHighPart, kestImage * lowPart)
{
    // The factor 16 fits a 12-bit high part, so a missing or 8-bit one is refused.
    if (!decodedHighPart || decodedHighPart->depth <= 8) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    // source - 16 x high + 128
    const kestSampleTransformToken tokens[] = { input(1),
                                                input(2),
                                                constant(16),
                                                op(KEST_SAMPLE_TRANSFORM_PRODUCT),
                                                op(KEST_SAMPLE_TRANSFORM_DIFFERENCE),
                                                constant(128),
                                                op(KEST_SAMPLE_TRANSFORM_SUM) };
    const kestImage * inputs[] = { source, decodedHighPart };
    return kestSampleTransformEvaluateTokens(lowPart, kSampleTransformBitDepth32, 7, tokens, 2, inputs, planes);
}

} // namespace

kestResult kestSampleTransformRecipeHighPart(uint32_t recipe,
                                             const kestImage * source,
                                             kestPlanesFlags planes,
                                             kestImage ** highPart)
{
    *highPart = nullptr;
    const uint32_t depth = kestSampleTransformRecipeHighPartDepth(recipe);
    if (depth == 0 || source->depth != 16) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    // Dividing by 256 keeps the top 8 bits and by 16 the top 12: 0xABCD gives 0xAB or 0xABC.
    return deriveFromSource(source, planes, depth, KEST_SAMPLE_TRANSFORM_QUOTIENT, depth == 8 ? 256 : 16, highPart);
}

// On success the caller owns *lowPart. decodedHighPart is read by the residual recipe alone, and
// lowPartLossless by 12b4b alone.
kestResult kestSampleTransformRecipeLowPart(uint32_t recipe,
                                            const kestImage * source,
                                            kestPlanesFlags planes,
                                            kestBool lowPartLossless,
                                            const kestImage * decodedHighPart,
                                            kestImage ** lowPart)
{
    *lowPart = nullptr;
    if (source->depth != 16) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    switch (recipe) {
        case kSampleTransformRecipe8b8b:
            // The mask keeps what the division by 256 drops: 0xABCD gives 0xCD.
            return deriveFromSource(source, planes, 8, KEST_SAMPLE_TRANSFORM_AND, 255, lowPart);
        case kSampleTransformRecipe12b4b: {
            // The 4 low bits in the top of a byte: quantisation error below 16 then cannot reach them.
            KEST_CHECK_RESULT(deriveFromSource(source, planes, 8, KEST_SAMPLE_TRANSFORM_AND, 15, lowPart));
            // Works in place: a nibble of 13 becomes 208, and the largest, 15, becomes 240, which
            // still fits 8 bits.
            kestResult result = kestSampleTransformApplyConstant(*lowPart, *lowPart, KEST_SAMPLE_TRANSFORM_PRODUCT, 16, planes);
            if (result == KEST_RESULT_OK && !lowPartLossless) {
                // Moves the value to the middle of its step of 16. 208 becomes 215, so an error
                // from -7 to +8 stays within 208 to 223 and still divides down to 13. Lossless
                // coding needs no such margin.
                result = kestSampleTransformApplyConstant(*lowPart, *lowPart, KEST_SAMPLE_TRANSFORM_SUM, 7, planes);
            }
            if (result != KEST_RESULT_OK) {
                kestImageDestroy(*lowPart);
                *lowPart = nullptr;
            }
            return result;
        }
        case kSampleTransformRecipe12b8bResidual: {
            // The evaluation writes into an existing image, so the 8-bit output has to be created
            // first.
            KEST_CHECK_RESULT(kestSampleTransformCreateImage(lowPart, source, 8, planes));
            const kestResult result = residual(source, planes, decodedHighPart, *lowPart);
            if (result != KEST_RESULT_OK) {
                kestImageDestroy(*lowPart);
                *lowPart = nullptr;
            }
            return result;
        }
        default:
            return KEST_RESULT_INTERNAL_ERROR;
    }
}
