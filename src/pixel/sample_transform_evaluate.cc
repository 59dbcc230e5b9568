// Evaluation of sample-transform expressions over whole planes. The general loop interprets the
// tokens once per sample on a small stack; the recipes' 'sato' expressions, which every file this
// library writes uses, run in specialised loops that give the same results far faster.
#include <cstring>

#include "core/image.h"
#include "core/memory.h"
#include "core/result.h"
#include "pixel/sample_access.h"
#include "pixel/sample_transform.h"
#include "pixel/sample_transform_ops.h"

namespace {

// Computes every destination sample from the input samples at the same position, one plane at a
// time. The entry points lead to evaluate, which checks the expression and the plane sizes,
// collects a PlaneSet for each channel and hands it to one of two loops: an interpreter working on
// a postfix stack, or a combinePlane instance picked by recipe and sample widths. Both loops have
// to give identical results, since the choice depends only on whether the tokens match a known
// recipe. The checks must run first, because the interpreter pops its stack without testing for
// underflow.
constexpr kestChannelIndex kYUVChannels[] = { KEST_CHAN_Y, KEST_CHAN_U, KEST_CHAN_V };
constexpr kestChannelIndex kAlphaChannels[] = { KEST_CHAN_A };

struct ChannelList {
    // Points at one of the constant arrays above, so a list can be returned and copied without
    // owning anything.
    const kestChannelIndex * channels;
    uint32_t count;
};

ChannelList channelsOf(kestPlanesFlags planes)
{
    // Compared as a whole value, not as a bit: a combination of flags would select the YUV
    // channels and leave alpha out.
    if (planes == KEST_PLANES_A) {
        return { kAlphaChannels, 1 };
    }
    return { kYUVChannels, 3 };
}

int32_t maxSampleOf(const kestImage * image)
{
    // Depth 10 gives 1023 and depth 16 gives 65535. evaluate rejects depth 0 and depths above 16
    // before this is used.
    return static_cast<int32_t>((1u << image->depth) - 1);
}

int32_t loadSample(const uint8_t * row, uint32_t x, bool wide)
{
    // Wide samples take two bytes. x is widened before it is doubled, so the byte offset is
    // computed in size_t.
    return wide ? kestLoadSample<uint16_t>(row + 2 * static_cast<size_t>(x)) : row[x];
}

void storeSample(uint8_t * row, uint32_t x, bool wide, int32_t value, int32_t maxValue)
{
    // Clamping has to precede the narrowing cast: 300 stored at depth 8 becomes 255, where the
    // bare cast would wrap it to 44.
    const int32_t clamped = value < 0 ? 0 : (value > maxValue ? maxValue : value);
    if (wide) {
        kestStoreSample<uint16_t>(row + 2 * static_cast<size_t>(x), static_cast<uint16_t>(clamped));
    } else {
        row[x] = static_cast<uint8_t>(clamped);
    }
}

// One plane of every input and of the destination, checked to exist and to share one size.
struct PlaneSet {
    // One size serves the destination and the inputs, because checkSizes has already required them
    // to be equal.
    uint32_t width;
    uint32_t height;
    uint8_t * dst;
    uint32_t dstRowBytes;
    // in[i] is what a token calls input i + 1. Entries from inputCount on stay unset and must not
    // be read.
    const uint8_t * in[kSampleTransformMaxInputCount];
    uint32_t inRowBytes[kSampleTransformMaxInputCount];
};

bool hasPlanes(const kestImage * image, kestPlanesFlags planes)
{
    // For YUV this looks at luma alone; a chroma plane that is missing although its size is not
    // zero is caught later by gatherPlanes.
    return planes == KEST_PLANES_A ? image->alphaPlane != nullptr : image->yuvPlanes[KEST_CHAN_Y] != nullptr;
}

kestResult checkSizes(const kestImage * dstImage, uint32_t inputCount, const kestImage * const * inputs, kestPlanesFlags planes)
{
    if (!hasPlanes(dstImage, planes)) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    for (uint32_t i = 0; i < inputCount; ++i) {
        if (!inputs[i] || !hasPlanes(inputs[i], planes)) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
    }
    const ChannelList list = channelsOf(planes);
    for (uint32_t c = 0; c < list.count; ++c) {
        const kestChannelIndex channel = list.channels[c];
        for (uint32_t i = 0; i < inputCount; ++i) {
            // Sizes are compared channel by channel, so inputs that agree in luma but differ in
            // chroma size are refused too. A mismatch is reported as a parse failure, unlike a
            // missing plane, which is an internal error.
            if (kestImagePlaneWidth(inputs[i], channel) != kestImagePlaneWidth(dstImage, channel) ||
                kestImagePlaneHeight(inputs[i], channel) != kestImagePlaneHeight(dstImage, channel)) {
                return KEST_RESULT_BMFF_PARSE_FAILED;
            }
        }
    }
    return KEST_RESULT_OK;
}

// False when the plane is empty (no rows or columns: nothing to evaluate). A missing plane of a
// non-empty size is an internal error.
kestResult gatherPlanes(kestImage * dstImage,
                        uint32_t inputCount,
                        const kestImage * const * inputs,
                        kestChannelIndex channel,
                        PlaneSet * set,
                        bool * empty)
{
    set->width = kestImagePlaneWidth(dstImage, channel);
    set->height = kestImagePlaneHeight(dstImage, channel);
    *empty = set->width == 0 || set->height == 0;
    // Returns before the pointers are looked up, so an absent plane of size zero is no error. The
    // rest of set is then unset, and the caller has to skip the channel.
    if (*empty) {
        return KEST_RESULT_OK;
    }
    set->dst = kestImagePlane(dstImage, channel);
    set->dstRowBytes = kestImagePlaneRowBytes(dstImage, channel);
    if (!set->dst) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    for (uint32_t i = 0; i < inputCount; ++i) {
        set->in[i] = kestImagePlane(inputs[i], channel);
        set->inRowBytes[i] = kestImagePlaneRowBytes(inputs[i], channel);
        if (!set->in[i]) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
    }
    return KEST_RESULT_OK;
}

// The reference: every sample runs the whole token list on an empty stack.
kestResult evaluatePlaneGeneral(const PlaneSet & set,
                                const kestImage * dstImage,
                                const kestSampleTransformExpression * expression,
                                uint32_t inputCount,
                                const kestImage * const * inputs,
                                int32_t * stack,
                                uint32_t stackCapacity)
{
    bool inputWide[kSampleTransformMaxInputCount];
    for (uint32_t i = 0; i < inputCount; ++i) {
        // Each input has its own depth, so an 8-bit and a 16-bit input can be mixed in one
        // expression.
        inputWide[i] = inputs[i]->depth > 8;
    }
    const bool dstWide = dstImage->depth > 8;
    const int32_t maxValue = maxSampleOf(dstImage);
    const kestSampleTransformToken * tokens = kestArrayAt<kestSampleTransformToken>(expression, 0);
    const uint32_t tokenCount = expression->count;
    for (uint32_t y = 0; y < set.height; ++y) {
        const uint8_t * rows[kSampleTransformMaxInputCount];
        for (uint32_t i = 0; i < inputCount; ++i) {
            rows[i] = set.in[i] + static_cast<size_t>(y) * set.inRowBytes[i];
        }
        uint8_t * dstRow = set.dst + static_cast<size_t>(y) * set.dstRowBytes;
        for (uint32_t x = 0; x < set.width; ++x) {
            // Worked example: for the tokens input 1, constant 256, PRODUCT, input 2, SUM and the
            // samples 3 and 7, the stack goes 3; 3, 256; 768; 768, 7; 775. Restarting at depth 0
            // lets one stack serve all samples.
            uint32_t depth = 0;
            for (uint32_t t = 0; t < tokenCount; ++t) {
                const kestSampleTransformToken & token = tokens[t];
                if (token.type == KEST_SAMPLE_TRANSFORM_CONSTANT || token.type == KEST_SAMPLE_TRANSFORM_INPUT_IMAGE_ITEM_INDEX) {
                    // A second line of defence for the buffer: a valid expression stays within the
                    // capacity that evaluate computes.
                    if (depth == stackCapacity) {
                        return KEST_RESULT_INTERNAL_ERROR;
                    }
                    if (token.type == KEST_SAMPLE_TRANSFORM_CONSTANT) {
                        stack[depth++] = token.constant;
                    } else {
                        // Tokens count inputs from 1 and rows from 0. An index of 0 would wrap to
                        // a huge value, so this relies on the validation in evaluate, which is
                        // given inputCount.
                        const uint32_t i = token.inputImageItemIndex - 1u;
                        stack[depth++] = loadSample(rows[i], x, inputWide[i]);
                    }
                } else if (token.type <= KEST_SAMPLE_TRANSFORM_LAST_UNARY_OPERATOR) {
                    // The range test depends on the order of the enum: constants and inputs are
                    // handled above, unary operators go up to the named last one, and what follows
                    // is binary. A unary result replaces the top, so the depth stays the same.
                    stack[depth - 1] = kestSampleTransformApplyUnary(token.type, stack[depth - 1]);
                } else {
                    // The lower value is the left operand: 10 then 3 under DIFFERENCE leaves 7.
                    // The result overwrites the lower slot before the top is dropped.
                    stack[depth - 2] = kestSampleTransformApplyBinary(token.type, stack[depth - 2], stack[depth - 1]);
                    --depth;
                }
            }
            // A valid expression leaves its single result in stack[0]. The inputs at x were loaded
            // before this store and later samples lie elsewhere, which is why the destination
            // image may also be an input.
            storeSample(dstRow, x, dstWide, stack[0], maxValue);
        }
    }
    return KEST_RESULT_OK;
}

// The recipes' 'sato' expressions, as the encoder writes them. Inputs are unsigned and at most 16
// bits wide, so none of their operations can saturate: plain int32 arithmetic is exact.
enum class Recipe { kNone, k8b8b, k12b4b, k12b8bResidual };

// High 0x12 and low 0x34 give 0x1234. The OR equals a sum only while low is below 256; with a
// wider low the overlapping bits merge, so the two are not interchangeable. Even a 16-bit high
// reaches just 65535 * 256 = 16776960, well inside int32.
struct Combine8b8b {
    static int32_t apply(int32_t high, int32_t low) { return (high << 8) | low; }
};
// The low input carries its useful bits in the upper half of a byte: high 0xABC and low 0xD0 give
// 0xABC0 + 0xD = 0xABCD. The lower four bits of low are dropped.
struct Combine12b4b {
    static int32_t apply(int32_t high, int32_t low) { return (high << 4) + (low >> 4); }
};
// The low input is a signed correction stored with an offset of 128: high 100 and low 130 give
// 1600 + 130 - 128 = 1602. The result can be negative, down to -128 for two zero samples, so the
// clamp at zero in combinePlane matters here.
struct Combine12b8bResidual {
    static int32_t apply(int32_t high, int32_t low) { return (high << 4) + low - 128; }
};

// Compares only the field that the token's type uses. Operators are equal by type alone, whatever
// their constant or index fields hold.
bool tokensEqual(const kestSampleTransformToken & a, const kestSampleTransformToken & b)
{
    if (a.type != b.type) {
        return false;
    }
    if (a.type == KEST_SAMPLE_TRANSFORM_CONSTANT) {
        return a.constant == b.constant;
    }
    return a.type != KEST_SAMPLE_TRANSFORM_INPUT_IMAGE_ITEM_INDEX || a.inputImageItemIndex == b.inputImageItemIndex;
}

// Builds each recipe's expression anew and compares it token by token, so a match means exactly
// the same tokens in the same order. An equivalent expression written differently is still
// evaluated correctly, just by the general loop.
Recipe recognizeRecipe(const kestSampleTransformExpression * expression)
{
    constexpr uint32_t kRecipes[] = { kSampleTransformRecipe8b8b,
                                                       kSampleTransformRecipe12b4b,
                                                       kSampleTransformRecipe12b8bResidual };
    // Parallel to kRecipes: the same r indexes both, so the two arrays and the loop bound have to
    // change together.
    constexpr Recipe kKinds[] = { Recipe::k8b8b, Recipe::k12b4b, Recipe::k12b8bResidual };
    for (uint32_t r = 0; r < 3; ++r) {
        kestSampleTransformExpression candidate;
        if (kestSampleTransformRecipeToExpression(kRecipes[r], &candidate) != KEST_RESULT_OK) {
            return Recipe::kNone; // the general loop will do
        }
        bool same = candidate.count == expression->count;
        // The equal counts are established first, which keeps t inside both arrays.
        for (uint32_t t = 0; same && t < candidate.count; ++t) {
            same = tokensEqual(*kestArrayAt<kestSampleTransformToken>(&candidate, t), *kestArrayAt<kestSampleTransformToken>(expression, t));
        }
        // Released before the match is acted on, so neither outcome leaks the candidate.
        kestArrayDestroy(&candidate);
        if (same) {
            return kKinds[r];
        }
    }
    return Recipe::kNone;
}

// Takes the sample types as template parameters, so the inner loop has no width tests. Input 1 is
// the high part and input 2 the low part; swapping them changes the result.
template <typename Combine, typename High, typename Low, typename Out>
void combinePlane(const PlaneSet & set, int32_t maxValue)
{
    for (uint32_t y = 0; y < set.height; ++y) {
        const uint8_t * high = set.in[0] + static_cast<size_t>(y) * set.inRowBytes[0];
        const uint8_t * low = set.in[1] + static_cast<size_t>(y) * set.inRowBytes[1];
        uint8_t * out = set.dst + static_cast<size_t>(y) * set.dstRowBytes;
        for (uint32_t x = 0; x < set.width; ++x) {
            const int32_t v = Combine::apply(kestLoadSample<High>(high + sizeof(High) * x), kestLoadSample<Low>(low + sizeof(Low) * x));
            // The same clamp as in storeSample; the general loop and this one agree on
            // out-of-range results only while both clamp alike.
            const int32_t clamped = v < 0 ? 0 : (v > maxValue ? maxValue : v);
            kestStoreSample<Out>(out + sizeof(Out) * x, static_cast<Out>(clamped));
        }
    }
}

template <typename Combine, typename High, typename Low>
void combinePlaneForOutput(const PlaneSet & set, const kestImage * dstImage)
{
    if (dstImage->depth > 8) {
        combinePlane<Combine, High, Low, uint16_t>(set, maxSampleOf(dstImage));
    } else {
        combinePlane<Combine, High, Low, uint8_t>(set, maxSampleOf(dstImage));
    }
}

// Turns the run-time depths into types, once per plane. Three recipes, four input width pairs and
// two output widths make 24 instances of combinePlane. Both inputs are read without a check, which
// is allowed because evaluate looks for a recipe only when there are two.
template <typename Combine>
void combinePlaneForInputs(const PlaneSet & set, const kestImage * dstImage, const kestImage * const * inputs)
{
    const bool highWide = inputs[0]->depth > 8;
    const bool lowWide = inputs[1]->depth > 8;
    if (highWide && lowWide) {
        combinePlaneForOutput<Combine, uint16_t, uint16_t>(set, dstImage);
    } else if (highWide) {
        combinePlaneForOutput<Combine, uint16_t, uint8_t>(set, dstImage);
    } else if (lowWide) {
        combinePlaneForOutput<Combine, uint8_t, uint16_t>(set, dstImage);
    } else {
        combinePlaneForOutput<Combine, uint8_t, uint8_t>(set, dstImage);
    }
}

void evaluatePlaneRecipe(Recipe recipe, const PlaneSet & set, const kestImage * dstImage, const kestImage * const * inputs)
{
    switch (recipe) {
        case Recipe::k8b8b:
            combinePlaneForInputs<Combine8b8b>(set, dstImage, inputs);
            break;
        case Recipe::k12b4b:
            combinePlaneForInputs<Combine12b4b>(set, dstImage, inputs);
            break;
        case Recipe::k12b8bResidual:
            combinePlaneForInputs<Combine12b8bResidual>(set, dstImage, inputs);
            break;
        // evaluate sends this case to the general loop; it is listed so that the switch names
        // every enumerator.
        case Recipe::kNone:
            break;
    }
}

// The release function that Owned calls for the stack buffer, typed for int32_t.
void freeStack(int32_t * stack)
{
    kestFree(stack);
}

kestResult evaluate(kestImage * dstImage,
                    uint32_t bitDepthCode,
                    const kestSampleTransformExpression * expression,
                    uint32_t inputCount,
                    const kestImage * const * inputs,
                    kestPlanesFlags planes,
                    bool allowSpecialised)
{
    // The count is bounded first because the arrays in PlaneSet and in the general loop have
    // kSampleTransformMaxInputCount entries.
    if (inputCount > kSampleTransformMaxInputCount || !kestSampleTransformExpressionIsValid(expression, inputCount)) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    KEST_CHECK_RESULT(checkSizes(dstImage, inputCount, inputs, planes));
    // The operators saturate to the int32 range, so 32-bit intermediates are the only precision
    // offered.
    if (bitDepthCode != kSampleTransformBitDepth32) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    // A sample is stored in one or two bytes, so 16 bits is the most a destination can hold.
    if (dstImage->depth == 0 || dstImage->depth > 16) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    // Each binary operator pops one more value than it pushes, so a valid expression never holds
    // more than half its tokens plus one.
    const uint32_t stackCapacity = expression->count / 2 + 1;
    // Allocated once for the whole call, not per plane or sample. Five tokens, for instance, give
    // a capacity of 5 / 2 + 1 = 3.
    Owned<int32_t, freeStack> stack(static_cast<int32_t *>(kestAlloc(stackCapacity * sizeof(int32_t))));
    if (!stack) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // The recipes combine exactly two inputs, so other counts skip the comparison. The answer
    // holds for each channel and is worked out once.
    const Recipe recipe = allowSpecialised && inputCount == 2 ? recognizeRecipe(expression) : Recipe::kNone;
    const ChannelList list = channelsOf(planes);
    for (uint32_t c = 0; c < list.count; ++c) {
        PlaneSet set;
        bool empty = false;
        // A failure at a later channel returns with the earlier planes already written, so the
        // destination's contents mean nothing after an error.
        KEST_CHECK_RESULT(gatherPlanes(dstImage, inputCount, inputs, list.channels[c], &set, &empty));
        if (empty) {
            continue;
        }
        if (recipe != Recipe::kNone) {
            evaluatePlaneRecipe(recipe, set, dstImage, inputs);
        } else {
            KEST_CHECK_RESULT(evaluatePlaneGeneral(set, dstImage, expression, inputCount, inputs, stack.get(), stackCapacity));
        }
    }
    return KEST_RESULT_OK;
}

} // namespace

kestResult kestSampleTransformEvaluate(kestImage * dstImage,
                                       uint32_t bitDepthCode,
                                       const kestSampleTransformExpression * expression,
                                       uint32_t inputCount,
                                       const kestImage * const * inputs,
                                       kestPlanesFlags planes)
{
    return evaluate(dstImage, bitDepthCode, expression, inputCount, inputs, planes, true);
}

kestResult kestSampleTransformEvaluateGeneral(kestImage * dstImage,
                                              uint32_t bitDepthCode,
                                              const kestSampleTransformExpression * expression,
                                              uint32_t inputCount,
                                              const kestImage * const * inputs,
                                              kestPlanesFlags planes)
{
    return evaluate(dstImage, bitDepthCode, expression, inputCount, inputs, planes, false);
}

kestResult kestSampleTransformEvaluateTokens(kestImage * dstImage,
                                             uint32_t bitDepthCode,
                                             uint32_t tokenCount,
                                             const kestSampleTransformToken * tokens,
                                             uint32_t inputCount,
                                             const kestImage * const * inputs,
                                             kestPlanesFlags planes)
{
    // A temporary copy of the caller's array in the form that evaluate takes; it lives until the
    // end of this call.
    kestSampleTransformExpression expression;
    if (!kestSampleTransformExpressionCreate(&expression, tokenCount)) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    kestResult result = KEST_RESULT_OK;
    for (uint32_t i = 0; i < tokenCount && result == KEST_RESULT_OK; ++i) {
        kestSampleTransformToken * slot = kestSampleTransformExpressionPush(&expression);
        if (slot) {
            *slot = tokens[i];
        } else {
            result = KEST_RESULT_OUT_OF_MEMORY;
        }
    }
    // Errors after the creation are kept in result and not returned at once, so that every such
    // path reaches the destroy call.
    if (result == KEST_RESULT_OK) {
        result = kestSampleTransformEvaluate(dstImage, bitDepthCode, &expression, inputCount, inputs, planes);
    }
    kestArrayDestroy(&expression);
    return result;
}

kestResult kestSampleTransformApplyConstant(kestImage * dstImage,
                                            const kestImage * srcImage,
                                            kestSampleTransformTokenType op,
                                            int32_t constant,
                                            kestPlanesFlags planes)
{
    // Postfix order: the sample, the constant, then the operator. With DIFFERENCE and 128, a
    // sample of 130 becomes 2. op has to be binary, since two values are pushed before it.
    kestSampleTransformToken tokens[3] = {};
    tokens[0].type = KEST_SAMPLE_TRANSFORM_INPUT_IMAGE_ITEM_INDEX;
    tokens[0].inputImageItemIndex = 1;
    tokens[1].type = KEST_SAMPLE_TRANSFORM_CONSTANT;
    tokens[1].constant = constant;
    tokens[2].type = op;
    const kestImage * inputs[1] = { srcImage };
    return kestSampleTransformEvaluateTokens(dstImage, kSampleTransformBitDepth32, 3, tokens, 1, inputs, planes);
}

kestResult kestSampleTransformCreateImage(kestImage ** image, const kestImage * srcImage, uint32_t depth, kestPlanesFlags planes)
{
    *image = kestImageCreate(srcImage->width, srcImage->height, depth, srcImage->yuvFormat);
    if (!*image) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // Range and colour description travel with the samples into the coded inputs.
    kestImageCopyProperties(*image, srcImage);
    (*image)->depth = depth;
    // Must follow the depth assignment: the allocation gets no depth argument and takes the sample
    // size from the image.
    const kestResult result = kestImageAllocatePlanes(*image, planes);
    if (result != KEST_RESULT_OK) {
        // Frees whatever the image already holds; the caller then sees null and has nothing to
        // release.
        kestImageDestroy(*image);
        *image = nullptr;
    }
    return result;
}
