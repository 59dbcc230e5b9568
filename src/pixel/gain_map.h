// HDR gain maps (ISO 21496-1): the pieces shared by applying a gain map to a base rendition and
// computing one from two renditions.
#pragma once

#include <cstdint>
#include <cstring>

#include "kest/kest.h"
#include "pixel/color.h"
#include "pixel/reformat.h"
#include "pixel/transfer.h"

// A fraction as a single-precision value; 0 for a zero denominator.
inline float kestSignedFractionToFloat(kestSignedFraction f)
{
    return f.d == 0 ? 0.0f : static_cast<float>(f.n) / static_cast<float>(f.d);
}
inline float kestUnsignedFractionToFloat(kestUnsignedFraction f)
{
    return f.d == 0 ? 0.0f : static_cast<float>(f.n) / static_cast<float>(f.d);
}

// A half float as a single float: the exponent bias moves from 15 to 127 by a product with 2^112,
// so that zeros, subnormals and normals all come out exact. The sign is kept apart.
inline float kestHalfToFloat(uint16_t half)
{
    const uint32_t bits = (static_cast<uint32_t>(half & 0x8000u) << 16) | (static_cast<uint32_t>(half & 0x7fffu) << 13);
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f * 5.192296858534828e+33f; // 2^112
}
// The half float of a non-negative single float, mantissa truncated.
inline uint16_t kestFloatToHalf(float v)
{
    const float scaled = v * 1.9259299444e-34f; // 2^-112
    uint32_t bits;
    memcpy(&bits, &scaled, sizeof(bits));
    return static_cast<uint16_t>(bits >> 13);
}

// One pixel of an RGB image as R, G, B, A in [0, 1] (half floats as they are). Gray layouts give
// their gray value in R, G and B; layouts without alpha give A = 1.
void kestGetRGBAPixel(const kestRGBImage * rgb, const kestRGBChannelLayout * layout, uint32_t x, uint32_t y, float rgba[4]);
// Writes R, G, B (and A when the layout has alpha): integers as trunc(v * max + 0.5), half floats
// as they are. Gray layouts take G.
void kestSetRGBAPixel(const kestRGBImage * rgb, const kestRGBChannelLayout * layout, uint32_t x, uint32_t y, const float rgba[4]);

// The primaries the gain map arithmetic works in: the one of the two whose gamut holds the other
// with the least negative components. KEST_RESULT_NOT_IMPLEMENTED when no matrix can be built.
kestResult kestChooseGainMapMathPrimaries(kestColorPrimaries basePrimaries, kestColorPrimaries altPrimaries, kestColorPrimaries * mathPrimaries);

// The range of count values without up to 0.05% isolated outliers at either end.
kestResult kestFindGainMapMinMax(const float * values, uint64_t count, float * outMin, float * outMax);
// Its steps, for callers that know the extremes and count over rows of their own: the values
// that may go at each end; the number of buckets for the range [lo, hi] (0 when nothing can be
// trimmed); counting sign * value into the buckets; and the trimmed range the counts give.
int kestGainMapAllowedOutliers(uint64_t count);
uint32_t kestGainMapBucketCount(float lo, float hi, int allowed);
void kestGainMapFillBuckets(const float * values, uint64_t count, float sign, float lo, float hi, uint32_t bucketCount, uint64_t * buckets);
void kestGainMapTrimRange(const uint64_t * buckets, uint32_t bucketCount, int allowed, float lo, float hi, float * outMin, float * outMax);

// Encoded values of a transfer function over linear light, interpolated between values sampled
// at 128 points per octave from 2^-24 to 2^8; outside that range (and for NaN) the function
// itself is called, and so it is in the segments where a straight line strays from the function
// (kinks such as the clamp at 1 or the toe of the log curves). Results are clamped to [0, 1] and
// stay within a quarter of a 16-bit step of the function at the points checked, within a third
// between them.
class kestEncodingTable
{
public:
    static constexpr int kSegmentBits = 7;
    static constexpr uint32_t kFirstKey = (127u - 24u) << kSegmentBits; // 2^-24
    static constexpr uint32_t kEndKey = (127u + 8u) << kSegmentBits;    // 2^8
    static constexpr uint32_t kSegments = kEndKey - kFirstKey;

    // withOctaves: also fit the octave polynomials below (about half of the build's time), which
    // only the AVX-512 kernels use; without them every octave takes encode().
    void build(kestTransferFunction toGamma, bool withOctaves);
    float encode(float linear) const
    {
        uint32_t bits;
        memcpy(&bits, &linear, sizeof(bits));
        const uint32_t key = bits >> (23 - kSegmentBits);
        const uint32_t segment = key - kFirstKey; // wraps for small keys
        if (segment >= kSegments || exactSegment_[segment]) {
            return exact(linear);
        }
        const float fraction = static_cast<float>(bits & ((1u << (23 - kSegmentBits)) - 1u)) * (1.0f / (1u << (23 - kSegmentBits)));
        return values_[segment] + deltas_[segment] * fraction;
    }
    // encode() over n values in place: the lanes a line serves first, in a loop without
    // branches, then the few that need the function.
    void encodeValues(float * values, uint32_t n) const;
    // For the vector kernels: per segment its first value and the step to the next (NaN where
    // the function must be called), so that encode() is values + deltas * fraction.
    const float * segmentValues() const { return values_; }
    const float * segmentDeltas() const { return deltas_; }
    // The same two side by side per segment (value, delta), for one 64-bit load per lane.
    const float * segmentPairs() const { return pairs_; }

    // For kernels that hold small tables in registers: per octave of linear light from 2^-24 to
    // 2^8, a polynomial in u = 2 * (mantissa fraction) - 1 evaluated by Horner's rule with fused
    // steps, term k of octave o at octaveTerms(k)[o]. An octave where the polynomial strays more
    // than a quarter of a 16-bit step from the function at any of the points checked has a NaN
    // term 0: its values take encode(). Octaves with a kink (the clamp at 1, a linear toe) fail.
    static constexpr int kOctaves = 32;
    static constexpr uint32_t kFirstOctaveExponent = 127u - 24u;
    static constexpr int kPolynomialTerms = 8;
    const float * octaveTerms(int k) const { return terms_[k]; }
    // The polynomial of one octave at the mantissa fraction bits, clamped to [0, 1]; the kernels
    // round every step as this does.
    float evaluateOctave(uint32_t octave, uint32_t mantissaBits) const;
    float exact(float linear) const
    {
        return kestClampUnit(toGamma_(linear));
    }

private:
    kestTransferFunction toGamma_;
    float values_[kSegments + 1];
    float deltas_[kSegments];
    alignas(8) float pairs_[2 * kSegments];
    bool exactSegment_[kSegments];
    float terms_[kPolynomialTerms][kOctaves];

    void fitOctaves();
};
