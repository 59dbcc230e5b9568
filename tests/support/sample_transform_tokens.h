// Helpers of the sample-transform tests: expressions built token by token, and single samples of
// 8- and 16-bit planes read and written.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "container/sample_transform_payload.h"
#include "core/memory.h"
#include "kest/kest.h"

namespace kest_test {

using ImagePtr = Owned<kestImage, kestImageDestroy>;

// Ties the token array to a scope: the destructor releases what fill() built, so a test that
// leaves early through a failed ASSERT still frees it.
struct Expression {
    kestSampleTransformExpression tokens = {};
    ~Expression() { kestArrayDestroy(&tokens); }
};

inline kestSampleTransformToken C(int32_t v)
{
    kestSampleTransformToken t = {};
    t.type = KEST_SAMPLE_TRANSFORM_CONSTANT;
    t.constant = v;
    return t;
}
inline kestSampleTransformToken In(uint8_t i)
{
    kestSampleTransformToken t = {};
    t.type = KEST_SAMPLE_TRANSFORM_INPUT_IMAGE_ITEM_INDEX;
    t.inputImageItemIndex = i;
    return t;
}
inline kestSampleTransformToken Op(uint32_t type)
{
    kestSampleTransformToken t = {};
    t.type = type;
    return t;
}

// Push hands back the address of the new slot and the token is copied into it, so the tokens keep
// the order of the list. A failed ASSERT returns from this helper alone; the calling test runs on.
inline void fill(Expression * e, const std::vector<kestSampleTransformToken> & tokens)
{
    ASSERT_TRUE(kestSampleTransformExpressionCreate(&e->tokens, 4));
    for (const kestSampleTransformToken & t : tokens) {
        *kestSampleTransformExpressionPush(&e->tokens) = t;
    }
}

inline uint32_t sampleAt(const kestImage * image, kestChannelIndex c, uint32_t x, uint32_t y)
{
    // Row bytes, not width, separate the rows, since a row may carry padding.
    const uint8_t * row = kestImagePlane(image, c) + static_cast<size_t>(y) * kestImagePlaneRowBytes(image, c);
    if (image->depth > 8) {
        uint16_t v;
        // memcpy needs no alignment; x = 3 reads bytes 6 and 7.
        memcpy(&v, row + 2 * x, 2);
        return v;
    }
    return row[x];
}

inline void setSample(kestImage * image, kestChannelIndex c, uint32_t x, uint32_t y, uint32_t v)
{
    uint8_t * row = kestImagePlane(image, c) + static_cast<size_t>(y) * kestImagePlaneRowBytes(image, c);
    if (image->depth > 8) {
        // Nothing is clamped: the casts keep the low bits, so 256 written at depth 8 becomes 0.
        const uint16_t s = static_cast<uint16_t>(v);
        memcpy(row + 2 * x, &s, 2);
    } else {
        row[x] = static_cast<uint8_t>(v);
    }
}

inline ImagePtr imageOf(uint32_t depth, uint32_t w, uint32_t h, kestPixelFormat format, kestPlanesFlags planes)
{
    ImagePtr image(kestImageCreate(w, h, depth, format));
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(kestImageAllocatePlanes(image.get(), planes), KEST_RESULT_OK);
    return image;
}

} // namespace kest_test
