// Conversions between crop rectangles and clean apertures, and doubles to fractions.
//
// A clean aperture is a window of width cleanApertureWidthN / cleanApertureWidthD and height
// cleanApertureHeightN / cleanApertureHeightD whose centre lies at
// (W / 2 + horizOffN / horizOffD, H / 2 + vertOffN / vertOffD). Every value is read as signed
// 32 bits. The conversions are exact: any overflow or non-integer pixel position is refused.
#include "core/clean_aperture.h"

#include <cmath>
#include <cstdint>

#include "core/diagnostics.h"

namespace {

bool kestFitsInt32(int64_t v)
{
    return v >= INT32_MIN && v <= INT32_MAX;
}

// Euclid's algorithm: the pair (12, 18) goes to (18, 12), (12, 6) and (6, 0), giving 6. With one
// argument 0 the other is returned, so 0/8 simplifies to 0/1.
uint64_t kestGreatestCommonDivisor(uint64_t a, uint64_t b)
{
    while (b != 0) {
        const uint64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// The value is widened before it is negated, because -INT32_MIN does not fit in 32 bits.
uint64_t kestMagnitude(int32_t v)
{
    return v < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
}

// v / 2 exactly, for v < 2^31.
kestFraction kestHalfOf(uint32_t v)
{
    if (v % 2 == 0) {
        return { static_cast<int32_t>(v / 2), 1 };
    }
    return { static_cast<int32_t>(v), 2 };
}

// The denominator must not be 0. In 64 bits the remainder is also defined for INT32_MIN and -1.
bool kestFractionIsInteger(kestFraction f)
{
    return static_cast<int64_t>(f.n) % f.d == 0;
}

void kestClearDiagnostics(kestDiagnostics * diag)
{
    if (diag) {
        kestDiagnosticsClearError(diag);
    }
}

// The fields are unsigned but read as signed, so a stored 0x80000000 or more counts as negative
// and is refused along with 0. Later steps divide by these values without testing them again.
bool kestDenominatorsArePositive(const kestCleanApertureBox * clap)
{
    return static_cast<int32_t>(clap->cleanApertureWidthD) >= 1 && static_cast<int32_t>(clap->cleanApertureHeightD) >= 1 &&
           static_cast<int32_t>(clap->horizOffD) >= 1 && static_cast<int32_t>(clap->vertOffD) >= 1;
}

kestBool kestImageSizeFitsInt32(uint32_t imageW, uint32_t imageH, kestDiagnostics * diag)
{
    if (imageW > INT32_MAX || imageH > INT32_MAX) {
        kestDiagnosticsPrintf(diag, "[Strict] image width %u or height %u is greater than INT32_MAX", imageW, imageH);
        return KEST_FALSE;
    }
    return KEST_TRUE;
}

// The crop offset along one axis: centre - size / 2, which must be a whole number.
kestBool kestCropOffset(kestFraction center, int32_t size, const char * axis, int32_t * offset, kestDiagnostics * diag)
{
    kestFraction start;
    // size / 2 stays a fraction until the subtraction is done. With the centre at 960/1, size 1280
    // gives 960 - 640 = 320, while size 1279 gives 1920/2 - 1279/2 = 641/2, which the next test
    // refuses.
    if (!kestFractionSub(center, { size, 2 }, &start)) {
        kestDiagnosticsPrintf(diag, "[Strict] crop%s overflowed", axis);
        return KEST_FALSE;
    }
    if (!kestFractionIsInteger(start)) {
        kestDiagnosticsPrintf(diag, "[Strict] calculated crop %s offset %d/%d is not an integer", axis, start.n, start.d);
        return KEST_FALSE;
    }
    *offset = start.n / start.d;
    return KEST_TRUE;
}

// The centre of [start, start + size) as a fraction: (2 * start + size) / 2 for an odd size.
kestBool kestCropCenter(uint32_t start, uint32_t size, kestFraction * center)
{
    // Start 10 with size 5 gives 25/2, and with size 4 gives 12/1. The sum is made in 64 bits,
    // where two 32-bit inputs cannot overflow it, and is narrowed only after the range test.
    const int64_t n = size % 2 ? 2 * static_cast<int64_t>(start) + size : static_cast<int64_t>(start) + size / 2;
    if (n > INT32_MAX) {
        return KEST_FALSE;
    }
    *center = { static_cast<int32_t>(n), size % 2 ? 2 : 1 };
    return KEST_TRUE;
}

bool kestCropRectCutsChroma(const kestCropRect * cropRect, kestPixelFormat yuvFormat)
{
    return (yuvFormat == KEST_PIXEL_FORMAT_YUV420 || yuvFormat == KEST_PIXEL_FORMAT_YUV422) &&
           kestCropRectRequiresUpsampling(cropRect, yuvFormat);
}

void kestReportOddCropOffsets(kestDiagnostics * diag)
{
    kestDiagnosticsPrintf(diag, "[Strict] crop rect X and Y offsets must be even due to this image's YUV subsampling");
}

// Continued-fraction expansion of v >= 0 with a numerator of at most maxN: stops at the first
// exact convergent, or before the denominator would pass maxD.
kestBool kestDoubleToFraction(double v, double maxN, uint32_t * numerator, uint32_t * denominator)
{
    // NaN needs its own test: comparisons with it are false, so it would pass the other two.
    if (std::isnan(v) || v < 0 || v > maxN) {
        return KEST_FALSE;
    }
    // For v above 1 the denominator is capped so that v * d stays within maxN. For smaller v the
    // quotient could pass 32 bits, or divide by zero at v = 0, so the cap is the largest 32-bit
    // value.
    const double maxD = v <= 1 ? 4294967295.0 : std::floor(maxN / v);
    double d = 1;
    double previousD = 0;
    double f = v - std::floor(v);
    constexpr int kMaxRounds = 39;
    // d and previousD are successive convergent denominators and f is the fractional part still to
    // be expanded. For v = 2.5, d = 1 gives n = 3, which is not exact; f = 0.5 then makes the next
    // d 2 * 1 + 0 = 2, and n = 5 matches, so the result is 5/2.
    for (int round = 0; round < kMaxRounds; ++round) {
        const double n = std::round(v * d);
        *numerator = static_cast<uint32_t>(n);
        *denominator = static_cast<uint32_t>(d);
        // A whole v has f = 0, so 1 / f must not be reached for it; it matches here in the first
        // round with d = 1.
        if (v * d == n) {
            return KEST_TRUE;
        }
        const double nextD = std::fma(std::floor(1 / f), d, previousD);
        // The fraction stored in this round stands as the result: true means the last one found
        // within the cap, not that it is exact.
        if (nextD > maxD) {
            return KEST_TRUE;
        }
        previousD = d;
        d = nextD;
        f = 1 / f - std::floor(1 / f);
    }
    *numerator = static_cast<uint32_t>(std::round(v * d));
    *denominator = static_cast<uint32_t>(d);
    return KEST_TRUE;
}

} // namespace

// The sign of d is kept as it is, so -2/-4 becomes -1/-2. For 0/0 the divisor is 0 and nothing
// changes.
void kestFractionSimplify(kestFraction * f)
{
    const uint64_t gcd = kestGreatestCommonDivisor(kestMagnitude(f->n), kestMagnitude(f->d));
    if (gcd > 1) {
        // The divisor is cast to signed first; an unsigned 64-bit operand would turn a negative n
        // into a huge positive value.
        f->n = static_cast<int32_t>(f->n / static_cast<int64_t>(gcd));
        f->d = static_cast<int32_t>(f->d / static_cast<int64_t>(gcd));
    }
}

// Scales each numerator by the other's denominator, so the shared denominator is the product and
// not the least common one: 1/4 and 1/6 become 6/24 and 4/24. When it fails, both fractions are
// left simplified but not scaled.
kestBool kestFractionCommonDenominator(kestFraction * a, kestFraction * b)
{
    kestFractionSimplify(a);
    kestFractionSimplify(b);
    if (a->d == b->d) {
        return KEST_TRUE;
    }
    const int64_t aN = static_cast<int64_t>(a->n) * b->d;
    const int64_t commonD = static_cast<int64_t>(a->d) * b->d;
    const int64_t bN = static_cast<int64_t>(b->n) * a->d;
    if (!kestFitsInt32(aN) || !kestFitsInt32(commonD) || !kestFitsInt32(bN)) {
        return KEST_FALSE;
    }
    *a = { static_cast<int32_t>(aN), static_cast<int32_t>(commonD) };
    *b = { static_cast<int32_t>(bN), static_cast<int32_t>(commonD) };
    return KEST_TRUE;
}

// a and b are copies, so bringing them over one denominator leaves the caller's fractions alone.
// For 960/1 + -1/2 they become 1920/2 and -1/2, and the sum is 1919/2. On failure result is not
// written.
kestBool kestFractionAdd(kestFraction a, kestFraction b, kestFraction * result)
{
    if (!kestFractionCommonDenominator(&a, &b)) {
        return KEST_FALSE;
    }
    const int64_t n = static_cast<int64_t>(a.n) + b.n;
    if (!kestFitsInt32(n)) {
        return KEST_FALSE;
    }
    *result = { static_cast<int32_t>(n), a.d };
    kestFractionSimplify(result);
    return KEST_TRUE;
}

kestBool kestFractionSub(kestFraction a, kestFraction b, kestFraction * result)
{
    if (!kestFractionCommonDenominator(&a, &b)) {
        return KEST_FALSE;
    }
    const int64_t n = static_cast<int64_t>(a.n) - b.n;
    if (!kestFitsInt32(n)) {
        return KEST_FALSE;
    }
    *result = { static_cast<int32_t>(n), a.d };
    kestFractionSimplify(result);
    return KEST_TRUE;
}

kestBool kestCropRectIsValid(const kestCropRect * cropRect, uint32_t imageW, uint32_t imageH, kestDiagnostics * diag)
{
    if (cropRect->width == 0 || cropRect->height == 0) {
        kestDiagnosticsPrintf(diag, "[Strict] crop rect width and height must be nonzero");
        return KEST_FALSE;
    }
    // The edges are summed in 64 bits: x = 4294967295 with width 2 would otherwise wrap to 1 and
    // appear to lie inside the image.
    const uint64_t right = static_cast<uint64_t>(cropRect->x) + cropRect->width;
    const uint64_t bottom = static_cast<uint64_t>(cropRect->y) + cropRect->height;
    if (right > UINT32_MAX || right > imageW || bottom > UINT32_MAX || bottom > imageH) {
        kestDiagnosticsPrintf(diag, "[Strict] crop rect is out of the image's bounds");
        return KEST_FALSE;
    }
    return KEST_TRUE;
}

extern "C" {

// Moves from centre-based to corner-based form: centre = image size / 2 + offset, then corner =
// centre - aperture size / 2. A 1280x720 aperture with zero offsets in a 1920x1080 image has its
// centre at (960, 540) and its corner at (320, 180). The final bounds check runs after cropRect is
// filled, so the rectangle may be used only when this returns true.
kestBool kestCropRectFromCleanApertureBox(kestCropRect * cropRect,
                                          const kestCleanApertureBox * clap,
                                          uint32_t imageW,
                                          uint32_t imageH,
                                          kestDiagnostics * diag)
{
    kestClearDiagnostics(diag);

    if (!kestDenominatorsArePositive(clap)) {
        kestDiagnosticsPrintf(diag, "[Strict] clap contains a denominator that is not strictly positive");
        return KEST_FALSE;
    }
    const int32_t widthN = static_cast<int32_t>(clap->cleanApertureWidthN);
    const int32_t widthD = static_cast<int32_t>(clap->cleanApertureWidthD);
    const int32_t heightN = static_cast<int32_t>(clap->cleanApertureHeightN);
    const int32_t heightD = static_cast<int32_t>(clap->cleanApertureHeightD);
    if (widthN < 0 || heightN < 0) {
        kestDiagnosticsPrintf(diag, "[Strict] clap width or height is negative");
        return KEST_FALSE;
    }
    if (widthN % widthD != 0) {
        kestDiagnosticsPrintf(diag, "[Strict] clap width %d/%d is not an integer", widthN, widthD);
        return KEST_FALSE;
    }
    if (heightN % heightD != 0) {
        kestDiagnosticsPrintf(diag, "[Strict] clap height %d/%d is not an integer", heightN, heightD);
        return KEST_FALSE;
    }
    if (!kestImageSizeFitsInt32(imageW, imageH, diag)) {
        return KEST_FALSE;
    }

    const kestFraction horizOff = { static_cast<int32_t>(clap->horizOffN), static_cast<int32_t>(clap->horizOffD) };
    const kestFraction vertOff = { static_cast<int32_t>(clap->vertOffN), static_cast<int32_t>(clap->vertOffD) };
    kestFraction croppedCenterX;
    if (!kestFractionAdd(kestHalfOf(imageW), horizOff, &croppedCenterX)) {
        kestDiagnosticsPrintf(diag, "[Strict] croppedCenterX overflowed");
        return KEST_FALSE;
    }
    kestFraction croppedCenterY;
    if (!kestFractionAdd(kestHalfOf(imageH), vertOff, &croppedCenterY)) {
        kestDiagnosticsPrintf(diag, "[Strict] croppedCenterY overflowed");
        return KEST_FALSE;
    }

    const int32_t clapW = widthN / widthD;
    const int32_t clapH = heightN / heightD;
    int32_t cropX;
    int32_t cropY;
    if (!kestCropOffset(croppedCenterX, clapW, "X", &cropX, diag) || !kestCropOffset(croppedCenterY, clapH, "Y", &cropY, diag)) {
        return KEST_FALSE;
    }
    // Tested while still signed, since a negative offset would turn into a huge unsigned one. An
    // offset of 0 is accepted.
    if (cropX < 0 || cropY < 0) {
        kestDiagnosticsPrintf(diag, "[Strict] at least one crop offset is not positive");
        return KEST_FALSE;
    }
    cropRect->x = static_cast<uint32_t>(cropX);
    cropRect->y = static_cast<uint32_t>(cropY);
    cropRect->width = static_cast<uint32_t>(clapW);
    cropRect->height = static_cast<uint32_t>(clapH);
    // Zero sizes and windows reaching past the right or bottom edge have passed so far and are
    // refused here.
    return kestCropRectIsValid(cropRect, imageW, imageH, diag);
}

// The reverse path: offset = centre of the rectangle - image size / 2. A 1000 wide crop at x = 0
// in a 1920 wide image has centre 500 and offset -460/1. clap is written only once every step has
// succeeded, so a refusal leaves it as it was.
kestBool kestCleanApertureBoxFromCropRect(kestCleanApertureBox * clap,
                                          const kestCropRect * cropRect,
                                          uint32_t imageW,
                                          uint32_t imageH,
                                          kestDiagnostics * diag)
{
    kestClearDiagnostics(diag);

    if (!kestCropRectIsValid(cropRect, imageW, imageH, diag) || !kestImageSizeFitsInt32(imageW, imageH, diag)) {
        return KEST_FALSE;
    }
    if (cropRect->width > INT32_MAX || cropRect->height > INT32_MAX) {
        kestDiagnosticsPrintf(diag,
                              "[Strict] crop rect width %u or height %u is greater than INT32_MAX",
                              cropRect->width,
                              cropRect->height);
        return KEST_FALSE;
    }
    kestFraction croppedCenterX;
    if (!kestCropCenter(cropRect->x, cropRect->width, &croppedCenterX)) {
        kestDiagnosticsPrintf(diag, "[Strict] croppedCenterX overflowed");
        return KEST_FALSE;
    }
    kestFraction croppedCenterY;
    if (!kestCropCenter(cropRect->y, cropRect->height, &croppedCenterY)) {
        kestDiagnosticsPrintf(diag, "[Strict] croppedCenterY overflowed");
        return KEST_FALSE;
    }
    kestFraction horizOff;
    if (!kestFractionSub(croppedCenterX, kestHalfOf(imageW), &horizOff)) {
        kestDiagnosticsPrintf(diag, "[Strict] horizOff overflowed");
        return KEST_FALSE;
    }
    kestFraction vertOff;
    if (!kestFractionSub(croppedCenterY, kestHalfOf(imageH), &vertOff)) {
        kestDiagnosticsPrintf(diag, "[Strict] vertOff overflowed");
        return KEST_FALSE;
    }

    clap->cleanApertureWidthN = cropRect->width;
    clap->cleanApertureWidthD = 1;
    clap->cleanApertureHeightN = cropRect->height;
    clap->cleanApertureHeightD = 1;
    // Negative offsets are stored as the two's complement bit pattern, as in the 'clap' box.
    clap->horizOffN = static_cast<uint32_t>(horizOff.n);
    // Centre and half size each have denominator 1 or 2, so the offset does too and satisfies the
    // positive-denominator rule on the way back.
    clap->horizOffD = static_cast<uint32_t>(horizOff.d);
    clap->vertOffN = static_cast<uint32_t>(vertOff.n);
    clap->vertOffD = static_cast<uint32_t>(vertOff.d);
    return KEST_TRUE;
}

kestBool kestCropRectRequiresUpsampling(const kestCropRect * cropRect, kestPixelFormat yuvFormat)
{
    // A chroma sample covers two luma columns (4:2:0 and 4:2:2) and two rows (4:2:0): a crop
    // starting on an odd luma position would split it.
    if (yuvFormat == KEST_PIXEL_FORMAT_YUV420) {
        return (cropRect->x % 2) || (cropRect->y % 2);
    }
    if (yuvFormat == KEST_PIXEL_FORMAT_YUV422) {
        return cropRect->x % 2;
    }
    return KEST_FALSE;
}

// Adds the chroma alignment rule to the conversion. It can be tested only once the offsets are
// known, so cropRect has been written even when an odd offset is refused.
kestBool kestCropRectConvertCleanApertureBox(kestCropRect * cropRect,
                                             const kestCleanApertureBox * clap,
                                             uint32_t imageW,
                                             uint32_t imageH,
                                             kestPixelFormat yuvFormat,
                                             kestDiagnostics * diag)
{
    if (!kestCropRectFromCleanApertureBox(cropRect, clap, imageW, imageH, diag)) {
        return KEST_FALSE;
    }
    if (kestCropRectCutsChroma(cropRect, yuvFormat)) {
        kestReportOddCropOffsets(diag);
        return KEST_FALSE;
    }
    return KEST_TRUE;
}

kestBool kestCleanApertureBoxConvertCropRect(kestCleanApertureBox * clap,
                                             const kestCropRect * cropRect,
                                             uint32_t imageW,
                                             uint32_t imageH,
                                             kestPixelFormat yuvFormat,
                                             kestDiagnostics * diag)
{
    // Cleared here too, so that a refusal is never reported with an older caller's message.
    kestClearDiagnostics(diag);
    if (kestCropRectCutsChroma(cropRect, yuvFormat)) {
        kestReportOddCropOffsets(diag);
        return KEST_FALSE;
    }
    return kestCleanApertureBoxFromCropRect(clap, cropRect, imageW, imageH, diag);
}

kestBool kestDoubleToUnsignedFraction(double v, kestUnsignedFraction * fraction)
{
    return kestDoubleToFraction(v, static_cast<double>(UINT32_MAX), &fraction->n, &fraction->d);
}

// Expands the magnitude and puts the sign back on the numerator, so d stays positive: -0.5 becomes
// 0.5, then 1/2, then -1/2. fraction is not written when v is refused.
kestBool kestDoubleToSignedFraction(double v, kestSignedFraction * fraction)
{
    uint32_t n;
    uint32_t d;
    if (!kestDoubleToFraction(std::fabs(v), static_cast<double>(INT32_MAX), &n, &d)) {
        return KEST_FALSE;
    }
    fraction->n = v < 0 ? -static_cast<int32_t>(n) : static_cast<int32_t>(n);
    fraction->d = d;
    return KEST_TRUE;
}

} // extern "C"
