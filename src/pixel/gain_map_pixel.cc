// Pixel access for the gain map loops: one pixel at a time through a channel layout, and the
// table of encoded values the output side interpolates.
#include "pixel/gain_map.h"

#include "pixel/sample_access.h"

#include <cmath>
#include <limits>

namespace {

// Converts single pixels between their stored form and four floats, and builds a table that stands
// in for a transfer function when linear values are encoded. build samples the function at evenly
// spaced float bit patterns and tests where a straight line between samples is close enough; on
// request fitOctaves also fits one polynomial per power of two. NaN is the shared mark for a piece
// that failed its test. encodeValues relies on that mark to fall back to the exact function, so
// build has to run first.
float loadChannel(const uint8_t * p, const kestRGBImage * rgb, const kestRGBChannelLayout * layout)
{
    if (layout->channelBytes == 1) {
        return static_cast<float>(*p) / layout->maxChannelF;
    }
    const uint16_t v = kestLoadSample<uint16_t>(p);
    return rgb->isFloat ? kestHalfToFloat(v) : static_cast<float>(v) / layout->maxChannelF;
}

// Integer formats need v in [0, 1], as nothing here clamps it: a larger value would lose its high
// bits in the narrowing cast. Adding 0.5 before truncation rounds to nearest, so 0.5 with a
// maximum of 255 gives 128. Half floats are stored without scaling.
void storeChannel(uint8_t * p, const kestRGBImage * rgb, const kestRGBChannelLayout * layout, float v)
{
    if (rgb->isFloat) {
        kestStoreSample<uint16_t>(p, kestFloatToHalf(v));
        return;
    }
    const uint32_t q = static_cast<uint32_t>(v * layout->maxChannelF + 0.5f);
    if (layout->channelBytes == 1) {
        *p = static_cast<uint8_t>(q);
    } else {
        kestStoreSample<uint16_t>(p, static_cast<uint16_t>(q));
    }
}

} // namespace

void kestGetRGBAPixel(const kestRGBImage * rgb, const kestRGBChannelLayout * layout, uint32_t x, uint32_t y, float rgba[4])
{
    const uint8_t * pixel = rgb->pixels + static_cast<size_t>(y) * rgb->rowBytes + static_cast<size_t>(x) * layout->pixelBytes;
    if (rgb->format == KEST_RGB_FORMAT_RGB_565) {
        const uint16_t packed = kestLoadSample<uint16_t>(pixel);
        const uint32_t r = packed >> 11, g = (packed >> 5) & 63, b = packed & 31;
        // The top bits are repeated in the low ones so that full scale stays full scale: 31
        // becomes 248 | 7 = 255, and 16 becomes 128 | 4 = 132.
        rgba[0] = static_cast<float>((r << 3) | (r >> 2)) / 255.0f;
        rgba[1] = static_cast<float>((g << 2) | (g >> 4)) / 255.0f;
        rgba[2] = static_cast<float>((b << 3) | (b >> 2)) / 255.0f;
        rgba[3] = 1.0f;
        return;
    }
    if (kestRGBFormatIsGray(rgb->format)) {
        rgba[0] = rgba[1] = rgba[2] = loadChannel(pixel + layout->offsetBytesGray, rgb, layout);
    } else {
        rgba[0] = loadChannel(pixel + layout->offsetBytesR, rgb, layout);
        rgba[1] = loadChannel(pixel + layout->offsetBytesG, rgb, layout);
        rgba[2] = loadChannel(pixel + layout->offsetBytesB, rgb, layout);
    }
    // Formats without alpha read as opaque.
    rgba[3] = kestRGBFormatHasAlpha(rgb->format) ? loadChannel(pixel + layout->offsetBytesA, rgb, layout) : 1.0f;
}

void kestSetRGBAPixel(const kestRGBImage * rgb, const kestRGBChannelLayout * layout, uint32_t x, uint32_t y, const float rgba[4])
{
    uint8_t * pixel = rgb->pixels + static_cast<size_t>(y) * rgb->rowBytes + static_cast<size_t>(x) * layout->pixelBytes;
    if (rgb->format == KEST_RGB_FORMAT_RGB_565) {
        // Each channel is rounded to 8 bits and its low bits are then dropped, so 0.5 becomes 128
        // and is stored as 16 in red. A value read by kestGetRGBAPixel writes back unchanged: 16
        // reads as 132 / 255, and 132 >> 3 is 16 again.
        const uint32_t r = static_cast<uint32_t>(rgba[0] * 255.0f + 0.5f);
        const uint32_t g = static_cast<uint32_t>(rgba[1] * 255.0f + 0.5f);
        const uint32_t b = static_cast<uint32_t>(rgba[2] * 255.0f + 0.5f);
        kestStoreSample<uint16_t>(pixel, static_cast<uint16_t>(((r >> 3) & 31) << 11 | ((g >> 2) & 63) << 5 | ((b >> 3) & 31)));
        return;
    }
    if (kestRGBFormatIsGray(rgb->format)) {
        // Gray is taken from the green slot alone, so callers must put the value in rgba[1].
        storeChannel(pixel + layout->offsetBytesGray, rgb, layout, rgba[1]);
    } else {
        storeChannel(pixel + layout->offsetBytesR, rgb, layout, rgba[0]);
        storeChannel(pixel + layout->offsetBytesG, rgb, layout, rgba[1]);
        storeChannel(pixel + layout->offsetBytesB, rgb, layout, rgba[2]);
    }
    if (kestRGBFormatHasAlpha(rgb->format)) {
        storeChannel(pixel + layout->offsetBytesA, rgb, layout, rgba[3]);
    }
}

void kestEncodingTable::build(kestTransferFunction toGamma, bool withOctaves)
{
    toGamma_ = toGamma;
    // The key is the float's exponent with its top kSegmentBits mantissa bits, so each power of
    // two gets the same number of segments. The loop runs one past the last segment because each
    // segment also needs the value at its right end.
    for (uint32_t i = 0; i <= kSegments; ++i) {
        const uint32_t bits = (kFirstKey + i) << (23 - kSegmentBits);
        float linear;
        memcpy(&linear, &bits, sizeof(linear));
        values_[i] = exact(linear);
    }
    // A segment is interpolated only when the line between its ends stays close to the function
    // inside it.
    constexpr float kTolerance = 0.25f / 65535.0f;
    for (uint32_t i = 0; i < kSegments; ++i) {
        exactSegment_[i] = false;
        for (uint32_t quarter = 1; quarter < 4; ++quarter) {
            // A segment spans 2^(23 - kSegmentBits) bit patterns, so a shift two smaller steps by
            // a quarter of it. The exponent is constant inside a segment, which makes equal steps
            // in bits equal steps in value.
            const uint32_t bits = ((kFirstKey + i) << (23 - kSegmentBits)) + (quarter << (21 - kSegmentBits));
            float linear;
            memcpy(&linear, &bits, sizeof(linear));
            const float line = values_[i] + (values_[i + 1] - values_[i]) * (static_cast<float>(quarter) * 0.25f);
            // The tolerance is a quarter of a 16-bit code step, about 3.8e-6.
            if (std::fabs(line - exact(linear)) > kTolerance) {
                exactSegment_[i] = true;
            }
        }
        // A NaN delta makes every interpolation in the segment NaN, even at fraction 0, so
        // encodeValues needs no separate look at exactSegment_.
        deltas_[i] = exactSegment_[i] ? std::numeric_limits<float>::quiet_NaN() : values_[i + 1] - values_[i];
        // The same start and delta side by side; they must stay in step with values_ and deltas_.
        pairs_[2 * i] = values_[i];
        pairs_[2 * i + 1] = deltas_[i];
    }
    if (withOctaves) {
        fitOctaves();
    } else {
        for (uint32_t octave = 0; octave < kOctaves; ++octave) {
            for (int k = 0; k < kPolynomialTerms; ++k) {
                // Marks every octave as unfitted, so terms_ never holds unset coefficients.
                terms_[k][octave] = std::numeric_limits<float>::quiet_NaN();
            }
        }
    }
}

namespace {

constexpr int kTerms = kestEncodingTable::kPolynomialTerms;

// The monomial coefficients (in u) of the Chebyshev interpolant through the function's values at
// the Chebyshev nodes of [-1, 1]: close to the best polynomial of its degree for smooth functions.
void chebyshevInterpolant(const double valuesAtNodes[kTerms], const double nodes[kTerms], double monomial[kTerms])
{
    // T_k as monomial coefficients, built by T_{k+1} = 2u T_k - T_{k-1}.
    double chebyshev[kTerms][kTerms] = {};
    chebyshev[0][0] = 1.0;
    chebyshev[1][1] = 1.0;
    for (int k = 1; k + 1 < kTerms; ++k) {
        for (int i = 0; i < kTerms; ++i) {
            // For example T_2 = 2u^2 - 1 is stored as -1, 0, 2.
            chebyshev[k + 1][i] = (i > 0 ? 2.0 * chebyshev[k][i - 1] : 0.0) - chebyshev[k - 1][i];
        }
    }
    for (int i = 0; i < kTerms; ++i) {
        monomial[i] = 0.0;
    }
    for (int k = 0; k < kTerms; ++k) {
        double a = 0.0;
        for (int j = 0; j < kTerms; ++j) {
            // cos(k * acos(u)) is T_k(u). Summing over the nodes isolates one coefficient only
            // because the T_k are orthogonal over exactly these points, so the nodes cannot be
            // changed alone.
            a += valuesAtNodes[j] * std::cos(k * std::acos(nodes[j]));
        }
        a *= (k == 0 ? 1.0 : 2.0) / kTerms;
        for (int i = 0; i < kTerms; ++i) {
            monomial[i] += a * chebyshev[k][i];
        }
    }
}

float linearAt(uint32_t octave, uint32_t mantissaBits)
{
    // mantissaBits must be below 2^23, or the OR would alter the exponent.
    const uint32_t bits = ((kestEncodingTable::kFirstOctaveExponent + octave) << 23) | mantissaBits;
    float linear;
    memcpy(&linear, &bits, sizeof(linear));
    return linear;
}

} // namespace

float kestEncodingTable::evaluateOctave(uint32_t octave, uint32_t mantissaBits) const
{
    // Maps the octave onto [-1, 1): mantissa 0 gives -1 and 2^22 gives 0.
    const float u = static_cast<float>(mantissaBits) * (1.0f / (1u << 22)) - 1.0f; // exact
    float p = terms_[kTerms - 1][octave];
    // Horner's rule adds the constant term last, so a NaN there alone spoils the whole sum.
    for (int k = kTerms - 2; k >= 0; --k) {
        p = std::fma(p, u, terms_[k][octave]);
    }
    return kestClampUnit(p);
}

void kestEncodingTable::fitOctaves()
{
    constexpr float kTolerance = 0.25f / 65535.0f;
    constexpr uint32_t kCheckedPoints = 256;
    constexpr double kPi = 3.14159265358979323846;
    double nodes[kTerms];
    for (int j = 0; j < kTerms; ++j) {
        nodes[j] = std::cos(kPi * (j + 0.5) / kTerms);
    }
    for (uint32_t octave = 0; octave < kOctaves; ++octave) {
        double valuesAtNodes[kTerms];
        for (int j = 0; j < kTerms; ++j) {
            const double fraction = (nodes[j] + 1.0) / 2.0;
            // Scaling by 2^23 - 1 keeps a node near 1 inside this octave.
            valuesAtNodes[j] = exact(linearAt(octave, static_cast<uint32_t>(fraction * ((1u << 23) - 1))));
        }
        double monomial[kTerms];
        chebyshevInterpolant(valuesAtNodes, nodes, monomial);
        for (int k = 0; k < kTerms; ++k) {
            // Narrowed before the check below, so the measured error includes this rounding.
            terms_[k][octave] = static_cast<float>(monomial[k]);
        }
        // Checked as the kernels compute it, at evenly spread points and the octave's last value.
        bool fits = true;
        for (uint32_t j = 0; j <= kCheckedPoints && fits; ++j) {
            // Points lie 32768 patterns apart; the 257th would be 2^23, the start of the next
            // octave, so the last mantissa replaces it.
            const uint32_t mantissaBits = j == kCheckedPoints ? (1u << 23) - 1 : j * ((1u << 23) / kCheckedPoints);
            const float expected = exact(linearAt(octave, mantissaBits));
            // A NaN error fails this comparison and so counts as not fitting.
            fits = std::fabs(evaluateOctave(octave, mantissaBits) - expected) <= kTolerance;
        }
        if (!fits) {
            terms_[0][octave] = std::numeric_limits<float>::quiet_NaN();
        }
    }
}

void kestEncodingTable::encodeValues(float * values, uint32_t n) const
{
    constexpr uint32_t kBlock = 64;
    float lines[kBlock];
    for (uint32_t start = 0; start < n; start += kBlock) {
        float * v = values + start;
        const uint32_t count = n - start < kBlock ? n - start : kBlock;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t bits;
            memcpy(&bits, &v[i], sizeof(bits));
            // The subtraction is unsigned: a key below kFirstKey wraps to a huge number, so the
            // single comparison that follows rejects both sides of the table.
            const uint32_t segment = (bits >> (23 - kSegmentBits)) - kFirstKey;
            const bool inside = segment < kSegments;
            // Values outside still load entry 0, which keeps the index in bounds without a branch;
            // their result is discarded.
            const uint32_t safe = inside ? segment : 0;
            const float fraction = static_cast<float>(bits & ((1u << (23 - kSegmentBits)) - 1u)) * (1.0f / (1u << (23 - kSegmentBits)));
            const float line = values_[safe] + deltas_[safe] * fraction;
            lines[i] = inside ? line : std::numeric_limits<float>::quiet_NaN();
        }
        // NaN marks the values outside the table and in segments the line does not serve.
        for (uint32_t i = 0; i < count; ++i) {
            // Only NaN differs from itself, so this test breaks if the compiler is allowed to
            // assume there are no NaNs. The lines are kept apart from v so that exact still gets
            // the original value.
            v[i] = lines[i] == lines[i] ? lines[i] : exact(v[i]);
        }
    }
}
