// Transfer characteristics (ITU-T H.273 table 3): encoded value <-> relative linear light.
#include "pixel/transfer.h"

#include <algorithm>
#include <cmath>

namespace {

// NaN passes through, because both comparisons inside std::max and std::min are false for it and
// the first argument is returned.
float clamp01(float x)
{
    return std::min(std::max(x, 0.0f), 1.0f);
}

// BT.709 (also BT.601 and the BT.2020 codes): linear segment near black, 0.45 power above.
constexpr float kBT709Alpha = 1.0992968f;
constexpr float kBT709AlphaMinus1 = 0.09929682f;
constexpr float kBT709LinearEncoded = 0.08124286f; // 4.5 x beta
constexpr float kBT709LinearLight = 0.01805397f;   // beta
constexpr float kInverse045 = 2.2222223f;

float bt709ToLinear(float x)
{
    if (x < 0.0f) {
        return 0.0f;
    }
    if (x < kBT709LinearEncoded) {
        return x / 4.5f;
    }
    if (x < 1.0f) {
        return powf((x + kBT709AlphaMinus1) / kBT709Alpha, kInverse045);
    }
    return 1.0f;
}

// The slope of x^0.45 grows without bound towards zero, hence the straight segment. Both pieces
// give about 0.0812 at beta, so changing one constant alone opens a step in the curve.
float bt709ToGamma(float x)
{
    if (x < 0.0f) {
        return 0.0f;
    }
    if (x < kBT709LinearLight) {
        return x * 4.5f;
    }
    if (x < 1.0f) {
        return kBT709Alpha * powf(x, 0.45f) - kBT709AlphaMinus1;
    }
    return 1.0f;
}

// Pure power curve. The negative test comes first because powf with a fractional exponent returns
// NaN for a negative base.
float gamma22ToLinear(float x)
{
    return x < 0.0f ? 0.0f : powf(std::min(x, 1.0f), 2.2f);
}

float gamma22ToGamma(float x)
{
    // The exponent is 1 / 2.2, undoing gamma22ToLinear within 0..1.
    return x < 0.0f ? 0.0f : powf(std::min(x, 1.0f), 0.45454544f);
}

float gamma28ToLinear(float x)
{
    return x < 0.0f ? 0.0f : powf(std::min(x, 1.0f), 2.8f);
}

float gamma28ToGamma(float x)
{
    return x < 0.0f ? 0.0f : powf(std::min(x, 1.0f), 0.35714287f);
}

// Same shape as BT.709 but with a slope of 4 near black. The two thresholds used below are one
// point seen from either side: 4 x 0.022821585 = 0.09128634.
constexpr float kSMPTE240Alpha = 1.1115721f;
constexpr float kSMPTE240AlphaMinus1 = 0.1115722f;

float smpte240ToLinear(float x)
{
    if (x < 0.0f) {
        return 0.0f;
    }
    if (x < 0.09128634f) {
        return x / 4.0f;
    }
    if (x < 1.0f) {
        return powf((x + kSMPTE240AlphaMinus1) / kSMPTE240Alpha, kInverse045);
    }
    return 1.0f;
}

float smpte240ToGamma(float x)
{
    if (x < 0.0f) {
        return 0.0f;
    }
    if (x < 0.022821585f) {
        return x * 4.0f;
    }
    if (x < 1.0f) {
        return kSMPTE240Alpha * powf(x, 0.45f) - kSMPTE240AlphaMinus1;
    }
    return 1.0f;
}

// Clamping is the whole conversion, so one function serves as both directions of code 8.
float linearBothWays(float x)
{
    return clamp01(x);
}

// Two decades of light span the encoded range: 1.0 gives 1.0, 0.5 gives 10^-1 = 0.1, and values
// just above 0 approach 0.01.
float log100ToLinear(float x)
{
    if (x <= 0.0f) {
        // Midpoint of 0..0.01, the interval that log100ToGamma collapses to 0, so black does not
        // decode to exactly zero.
        return 0.005f;
    }
    return powf(10.0f, 2.0f * (std::min(x, 1.0f) - 1.0f));
}

float log100ToGamma(float x)
{
    if (x <= 0.01f) {
        return 0.0f;
    }
    return 0.5f * log10f(std::min(x, 1.0f)) + 1.0f;
}

// As log100ToLinear but over 2.5 decades: the lower end is 10^-2.5 = 0.0031622776, and encoded 0
// returns half of that.
float log100Sqrt10ToLinear(float x)
{
    if (x <= 0.0f) {
        return 0.0015811388f;
    }
    return powf(10.0f, 2.5f * (std::min(x, 1.0f) - 1.0f));
}

float log100Sqrt10ToGamma(float x)
{
    if (x <= 0.0031622776f) {
        return 0.0f;
    }
    return log10f(std::min(x, 1.0f)) / 2.5f + 1.0f;
}

// IEC 61966-2-4 (xvYCC): the BT.709 curve mirrored for negative values, unbounded above.
float iec61966ToLinear(float x)
{
    if (x < -kBT709LinearEncoded) {
        // For negative x the quotient equals (|x| + alpha - 1) / alpha, which keeps the base of
        // powf positive; the leading minus restores the sign.
        return -powf((x - kBT709AlphaMinus1) / -kBT709Alpha, kInverse045);
    }
    if (x < kBT709LinearEncoded) {
        return x / 4.5f;
    }
    return powf((x + kBT709AlphaMinus1) / kBT709Alpha, kInverse045);
}

float iec61966ToGamma(float x)
{
    if (x < -kBT709LinearLight) {
        return -kBT709Alpha * powf(-x, 0.45f) + kBT709AlphaMinus1;
    }
    if (x < kBT709LinearLight) {
        return x * 4.5f;
    }
    return kBT709Alpha * powf(x, 0.45f) - kBT709AlphaMinus1;
}

// BT.1361 extended colour gamut: negative values down to -0.25 on a quarter-scale curve.
constexpr float kBT1361NegativeAlpha = 0.2748242f;
// Both negative-side constants are a quarter of the BT.709 ones (1.0992968 / 4 and 0.09929682 /
// 4). At -0.25 the base becomes 1 and the result is exactly the clamp value, -0.25.
constexpr float kBT1361NegativeOffset = 0.024824206f;

float bt1361ToLinear(float x)
{
    if (x < -0.25f) {
        return -0.25f;
    }
    if (x < 0.0f) {
        return -0.25f * powf((x - kBT1361NegativeOffset) / -kBT1361NegativeAlpha, kInverse045);
    }
    return bt709ToLinear(x);
}

float bt1361ToGamma(float x)
{
    if (x < -0.25f) {
        return -0.25f;
    }
    if (x < 0.0f) {
        // Multiplying by -4 maps -0.25..0 onto 1..0, so the power sees a non-negative base; at
        // -0.25 the result is -0.2748 + 0.0248 = -0.25.
        return -kBT1361NegativeAlpha * powf(-4.0f * x, 0.45f) + kBT1361NegativeOffset;
    }
    return bt709ToGamma(x);
}

float srgbToLinear(float x)
{
    if (x < 0.0f) {
        return 0.0f;
    }
    if (x < 0.03929337f) {
        return x / 12.92f;
    }
    if (x < 1.0f) {
        return powf((x + 0.055010717f) / 1.0550107f, 2.4f);
    }
    return 1.0f;
}

float srgbToGamma(float x)
{
    if (x < 0.0f) {
        return 0.0f;
    }
    if (x < 0.0030412825f) {
        return x * 12.92f;
    }
    if (x < 1.0f) {
        return 1.0550107f * powf(x, 0.41666666f) - 0.055010717f;
    }
    return 1.0f;
}

// SMPTE ST 2084. Linear 1.0 is diffuse white at 203 cd/m2, so the 10000 cd/m2 peak is 10000 / 203.
constexpr float kPQM1 = 0.1593017578125f;
constexpr float kPQM2 = 78.84375f;
constexpr float kPQC1 = 0.8359375f;
constexpr float kPQC2 = 18.8515625f;
constexpr float kPQC3 = 18.6875f;
// Reciprocals of M1 and M2: decoding undoes the outer power M2 first, then M1, so these must
// change together with the forward exponents.
constexpr float kPQInverseM1 = 6.277395f;
constexpr float kPQInverseM2 = 0.012683313f;
constexpr float kPQPeakOverWhite = 10000.0f / 203.0f;
constexpr float kSmallestNormalFloat = 1.1754944e-38f;

float pqToLinear(float x)
{
    if (x <= 0.0f) {
        return 0.0f;
    }
    // Above 1.0 the denominator goes through zero and the curve explodes: clamp to the peak.
    const float p = powf(std::min(x, 1.0f), kPQInverseM2);
    // For very small codes p is below C1; without the floor at zero the outer powf would get a
    // negative base and return NaN. At x = 1 numerator and denominator are both 0.1640625, so the
    // result is exactly the peak, about 49.26.
    const float numerator = std::max(p - kPQC1, 0.0f);
    const float denominator = std::max(kPQC2 - kPQC3 * p, kSmallestNormalFloat);
    return powf(numerator / denominator, kPQInverseM1) * kPQPeakOverWhite;
}

float pqToGamma(float x)
{
    if (!(x > 0.0f)) { // also NaN
        return 0.0f;
    }
    // Rescales from white-relative to peak-relative light and clips above the peak. Linear 1.0
    // becomes 0.0203, which encodes to about 0.58.
    const float y = std::min(x / kPQPeakOverWhite, 1.0f);
    const float a = powf(y, kPQM1);
    // (c1 + c2 a) / (1 + c3 a) written as 1 + (c1 - 1 + (c2 - c3) a) / (1 + c3 a): exact at a = 1.
    return powf(1.0f + ((kPQC1 - 1.0f) + (kPQC2 - kPQC3) * a) / (1.0f + kPQC3 * a), kPQM2);
}

// SMPTE ST 428-1 (DCDM): 2.6 power of XYZ scaled by 48 / 52.37.
constexpr float kST428Scale = 0.9165553f;

// Only the lower end is clamped. Encoded 1.0 gives 1 / 0.9165553, about 1.091, so results can
// exceed 1.0.
float st428ToLinear(float x)
{
    return powf(std::max(x, 0.0f), 2.6f) / kST428Scale;
}

float st428ToGamma(float x)
{
    return powf(std::max(x, 0.0f) * kST428Scale, 0.3846154f);
}

// ARIB STD-B67 (HLG) with the reference display's system gamma 1.2 at 1000 cd/m2.
constexpr float kHLGA = 0.17883277f;
constexpr float kHLGB = 0.28466892f;
constexpr float kHLGC = 0.5599107f;
constexpr float kHLGPeakOverWhite = 1000.0f / 203.0f;

float hlgToLinear(float x)
{
    if (x < 0.0f) {
        return 0.0f;
    }
    // Square segment up to 0.5, exponential above; both give 1/12 at 0.5 and the upper one reaches
    // about 1.0 at x = 1. There is no upper clamp, so larger codes exceed the peak.
    const float sceneLinear = x <= 0.5f ? x * x * 0.33333334f : (expf((x - kHLGC) / kHLGA) + kHLGB) / 12.0f;
    return powf(sceneLinear, 1.2f) * kHLGPeakOverWhite;
}

float hlgToGamma(float x)
{
    const float y = clamp01(x / kHLGPeakOverWhite);
    // 1 / 1.2 removes the system gamma before the scene-light curve is inverted; the branch at
    // 1/12 matches the encoded value 0.5.
    const float sceneLinear = powf(y, 0.8333333f);
    if (sceneLinear <= 0.083333336f) {
        return sqrtf(3.0f * sceneLinear);
    }
    return kHLGA * logf(12.0f * sceneLinear - kHLGB) + kHLGC;
}

struct TransferRow {
    kestTransferCharacteristics code;
    const char * name;
    kestTransferFunction toLinear;
    kestTransferFunction toGamma;
};

// The BT.709 row must stay first, since transferRow falls back to index 0. Each row's two
// functions must be inverses over their common range.
constexpr TransferRow kTransferTable[] = {
    { 1, "BT.709", bt709ToLinear, bt709ToGamma },
    { 4, "BT.470-6 System M", gamma22ToLinear, gamma22ToGamma },
    { 5, "BT.470-6 System BG", gamma28ToLinear, gamma28ToGamma },
    { 6, "BT.601", bt709ToLinear, bt709ToGamma },
    { 7, "SMPTE 240M", smpte240ToLinear, smpte240ToGamma },
    { 8, "Linear", linearBothWays, linearBothWays },
    { 9, "100:1 Log", log100ToLinear, log100ToGamma },
    { 10, "100sqrt(10):1 Log", log100Sqrt10ToLinear, log100Sqrt10ToGamma },
    { 11, "IEC 61966-2-4", iec61966ToLinear, iec61966ToGamma },
    { 12, "BT.1361", bt1361ToLinear, bt1361ToGamma },
    { 13, "sRGB", srgbToLinear, srgbToGamma },
    { 14, "10bit BT.2020", bt709ToLinear, bt709ToGamma },
    { 15, "12bit BT.2020", bt709ToLinear, bt709ToGamma },
    { 16, "SMPTE ST 2084 (PQ)", pqToLinear, pqToGamma },
    { 17, "SMPTE ST 428-1", st428ToLinear, st428ToGamma },
    { 18, "ARIB STD-B67 (HLG)", hlgToLinear, hlgToGamma },
};

// The reference points into a static table, so it stays valid after return. Codes without a row,
// such as 0 or 2, get BT.709.
const TransferRow & transferRow(kestTransferCharacteristics tc)
{
    for (const TransferRow & row : kTransferTable) {
        if (row.code == tc) {
            return row;
        }
    }
    return kTransferTable[0];
}

constexpr kestTransferCharacteristics kGamma22 = 4;
constexpr kestTransferCharacteristics kGamma28 = 5;
constexpr kestTransferCharacteristics kLinear = 8;
constexpr float kGammaMatchTolerance = 0.001f;

} // namespace

kestTransferFunction kestToLinearFunction(kestTransferCharacteristics tc)
{
    return transferRow(tc).toLinear;
}

kestTransferFunction kestToGammaFunction(kestTransferCharacteristics tc)
{
    return transferRow(tc).toGamma;
}

extern "C" {

// Answers only for pure power curves. Unlike the function lookups there is no BT.709 fallback:
// other codes return NOT_IMPLEMENTED and leave *outGamma untouched.
kestResult kestTransferCharacteristicsGetGamma(kestTransferCharacteristics tc, float * outGamma)
{
    if (!outGamma) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    switch (tc) {
        case kGamma22:
            *outGamma = 2.2f;
            return KEST_RESULT_OK;
        case kGamma28:
            *outGamma = 2.8f;
            return KEST_RESULT_OK;
        case kLinear:
            *outGamma = 1.0f;
            return KEST_RESULT_OK;
        default:
            return KEST_RESULT_NOT_IMPLEMENTED;
    }
}

// Expects the decoding exponent, so 2.2 matches but 0.4545 does not. The tolerance windows do not
// overlap, so the order of tests is irrelevant; NaN or no match returns 0.
kestTransferCharacteristics kestTransferCharacteristicsFindByGamma(float gamma)
{
    if (std::fabs(gamma - 2.2f) < kGammaMatchTolerance) {
        return kGamma22;
    }
    if (std::fabs(gamma - 1.0f) < kGammaMatchTolerance) {
        return kLinear;
    }
    if (std::fabs(gamma - 2.8f) < kGammaMatchTolerance) {
        return kGamma28;
    }
    return 0;
}

} // extern "C"
