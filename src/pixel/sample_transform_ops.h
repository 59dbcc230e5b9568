// The operators of sample-transform expressions on signed 32-bit values. Arithmetic results are
// computed exactly in 64 bits and saturated to the int32 range.
#pragma once

#include <cstdint>

#include "container/sample_transform_payload.h"

inline int32_t kestSampleTransformSaturate(int64_t v)
{
    return v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v));
}

// 0 and 1 are their own powers (so 0 to the power 0 is 0), -1 alternates, negative exponents
// give 0, and the first partial product outside int32 saturates towards the result's sign.
inline int32_t kestSampleTransformPow(int32_t a, int32_t b)
{
    if (a == 0 || a == 1) {
        return a;
    }
    if (a == -1) {
        return (b % 2 == 0) ? 1 : -1;
    }
    if (b == 0) {
        return 1;
    }
    if (b == 1) {
        return a;
    }
    if (b < 0) {
        return 0;
    }
    int64_t product = a;
    for (int32_t i = 1; i < b; ++i) {
        product *= a;
        if (product < INT32_MIN || product > INT32_MAX) {
            return (a < 0 && (b % 2) != 0) ? INT32_MIN : INT32_MAX;
        }
    }
    return static_cast<int32_t>(product);
}

inline int32_t kestSampleTransformApplyUnary(uint32_t op, int32_t v)
{
    switch (op) {
        case KEST_SAMPLE_TRANSFORM_NEGATION:
            return kestSampleTransformSaturate(-static_cast<int64_t>(v));
        case KEST_SAMPLE_TRANSFORM_ABSOLUTE:
            return kestSampleTransformSaturate(v < 0 ? -static_cast<int64_t>(v) : v);
        case KEST_SAMPLE_TRANSFORM_NOT:
            return ~v;
        case KEST_SAMPLE_TRANSFORM_LOG2:
            return v >= 2 ? 31 - __builtin_clz(static_cast<uint32_t>(v)) : 0;
        default:
            return 0; // excluded by validation
    }
}

// a is the value below the top of the stack, b the top.
inline int32_t kestSampleTransformApplyBinary(uint32_t op, int32_t a, int32_t b)
{
    switch (op) {
        case KEST_SAMPLE_TRANSFORM_SUM:
            return kestSampleTransformSaturate(static_cast<int64_t>(a) + b);
        case KEST_SAMPLE_TRANSFORM_DIFFERENCE:
            return kestSampleTransformSaturate(static_cast<int64_t>(a) - b);
        case KEST_SAMPLE_TRANSFORM_PRODUCT:
            return kestSampleTransformSaturate(static_cast<int64_t>(a) * b);
        case KEST_SAMPLE_TRANSFORM_QUOTIENT:
            return b == 0 ? a : kestSampleTransformSaturate(static_cast<int64_t>(a) / b);
        case KEST_SAMPLE_TRANSFORM_AND:
            return a & b;
        case KEST_SAMPLE_TRANSFORM_OR:
            return a | b;
        case KEST_SAMPLE_TRANSFORM_XOR:
            return a ^ b;
        case KEST_SAMPLE_TRANSFORM_POW:
            return kestSampleTransformPow(a, b);
        case KEST_SAMPLE_TRANSFORM_MIN:
            return a < b ? a : b;
        case KEST_SAMPLE_TRANSFORM_MAX:
            return a > b ? a : b;
        default:
            return 0; // excluded by validation
    }
}
