// Single-sample conversion between limited (video) range and full range.
#include <algorithm>
#include <cstdint>

#include "kest/kest.h"

namespace {

// Limited range spans [16, 235] for luma and [16, 240] for chroma at 8 bits, scaled by
// 2^(depth - 8) at higher depths (ITU-R BT.601 / BT.709 / BT.2100 quantisation).
struct LimitedSpan {
    int64_t low;
    int64_t span; // high - low
    int64_t fullMax;
};

constexpr int64_t kLumaSpan8 = 219;
constexpr int64_t kChromaSpan8 = 224;

bool hasLimitedRange(uint32_t depth)
{
    return depth == 8 || depth == 10 || depth == 12;
}

LimitedSpan limitedSpan(uint32_t depth, int64_t span8)
{
    const uint32_t shift = depth - 8;
    return { int64_t { 16 } << shift, span8 << shift, (int64_t { 1 } << depth) - 1 };
}

// Wide arithmetic keeps out-of-range inputs from overflowing; in-range results are those of
// the 32-bit formulas (division truncates toward zero in both).
int32_t limitedToFull(uint32_t depth, int32_t v, int64_t span8)
{
    if (!hasLimitedRange(depth)) {
        return v;
    }
    const LimitedSpan s = limitedSpan(depth, span8);
    const int64_t full = ((v - s.low) * s.fullMax + s.span / 2) / s.span;
    return static_cast<int32_t>(std::clamp<int64_t>(full, 0, s.fullMax));
}

int32_t fullToLimited(uint32_t depth, int32_t v, int64_t span8)
{
    if (!hasLimitedRange(depth)) {
        return v;
    }
    const LimitedSpan s = limitedSpan(depth, span8);
    const int64_t limited = (v * s.span + s.fullMax / 2) / s.fullMax + s.low;
    return static_cast<int32_t>(std::clamp<int64_t>(limited, s.low, s.low + s.span));
}

} // namespace

extern "C" {

int32_t kestLimitedToFullY(uint32_t depth, int32_t v)
{
    return limitedToFull(depth, v, kLumaSpan8);
}

int32_t kestLimitedToFullUV(uint32_t depth, int32_t v)
{
    return limitedToFull(depth, v, kChromaSpan8);
}

int32_t kestFullToLimitedY(uint32_t depth, int32_t v)
{
    return fullToLimited(depth, v, kLumaSpan8);
}

int32_t kestFullToLimitedUV(uint32_t depth, int32_t v)
{
    return fullToLimited(depth, v, kChromaSpan8);
}

} // extern "C"
