/*
 * Checks exact fractions, the conversion between a crop rectangle and a 'clap' record, and the
 * conversion of doubles to fractions. A clap record stores the crop size and the distance from the
 * image centre to the crop centre as fractions, while a rectangle stores its top left corner in
 * whole pixels, so each conversion goes through the two centres. The tests convert in both
 * directions, then feed inputs that fail at successive checks and compare the exact diagnostic
 * text. Rewording a message therefore breaks these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/clean_aperture.h"
#include "kest/kest.h"

namespace {

// A 'clap' record from signed values, as they are stored in the box.
kestCleanApertureBox makeClap(int32_t widthN, int32_t widthD, int32_t heightN, int32_t heightD, int32_t horizOffN, int32_t horizOffD,
                              int32_t vertOffN, int32_t vertOffD)
{
    // A negative value keeps its bit pattern, so -1 is stored as 0xFFFFFFFF and has to be read
    // back as signed by the conversion.
    return { static_cast<uint32_t>(widthN),    static_cast<uint32_t>(widthD),    static_cast<uint32_t>(heightN),
             static_cast<uint32_t>(heightD),   static_cast<uint32_t>(horizOffN), static_cast<uint32_t>(horizOffD),
             static_cast<uint32_t>(vertOffN),  static_cast<uint32_t>(vertOffD) };
}

bool sameRect(const kestCropRect & a, const kestCropRect & b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

} // namespace

TEST(Fraction, ArithmeticStaysExactOrFails)
{
    // Both parts are divided by their greatest common divisor, here 2, and the sign stays on the
    // numerator. Zero reduces to 0/1, whatever its denominator was.
    kestFraction f = { -6, 4 };
    kestFractionSimplify(&f);
    EXPECT_EQ(f.n, -3);
    EXPECT_EQ(f.d, 2);
    f = { 0, 5 };
    kestFractionSimplify(&f);
    EXPECT_EQ(f.n, 0);
    EXPECT_EQ(f.d, 1);

    kestFraction r;
    // Results come back reduced: 1/6 + 2/6 = 3/6 becomes 1/2, and 2/6 - 3/6 gives -1/6.
    ASSERT_TRUE(kestFractionAdd({ 1, 6 }, { 1, 3 }, &r));
    EXPECT_EQ(r.n, 1);
    EXPECT_EQ(r.d, 2);
    ASSERT_TRUE(kestFractionSub({ 1, 3 }, { 1, 2 }, &r));
    EXPECT_EQ(r.n, -1);
    EXPECT_EQ(r.d, 6);

    // Both operands are valid here, but the sum and the difference lie one step outside the
    // int32_t range. The call has to report that instead of wrapping.
    EXPECT_FALSE(kestFractionAdd({ INT32_MAX, 1 }, { 1, 1 }, &r));
    EXPECT_FALSE(kestFractionSub({ INT32_MIN, 1 }, { 1, 1 }, &r));
    // Denominators whose product does not fit.
    EXPECT_FALSE(kestFractionAdd({ 1, 65537 }, { 1, 65539 }, &r));
    // The two denominators share no factor, so the smallest common one is their product,
    // 4295229443, which is above INT32_MAX.
    kestFraction a = { 1, 65537 }, b = { 1, 65539 };
    EXPECT_FALSE(kestFractionCommonDenominator(&a, &b));
}

TEST(CleanAperture, ConvertsBothWays)
{
    kestDiagnostics diag = {};
    kestCropRect rect;
    // The image centre is (50, 40) and the offsets are zero, so x = 50 - 60/2 = 20 and y = 40 -
    // 40/2 = 20.
    const kestCleanApertureBox clap = makeClap(60, 1, 40, 1, 0, 1, 0, 1);
    ASSERT_TRUE(kestCropRectFromCleanApertureBox(&rect, &clap, 100, 80, &diag)) << diag.error;
    EXPECT_TRUE(sameRect(rect, { 20, 20, 60, 40 }));

    kestCleanApertureBox back;
    ASSERT_TRUE(kestCleanApertureBoxFromCropRect(&back, &rect, 100, 80, &diag)) << diag.error;
    EXPECT_EQ(back.cleanApertureWidthN, 60u);
    EXPECT_EQ(back.cleanApertureWidthD, 1u);
    EXPECT_EQ(back.cleanApertureHeightN, 40u);
    EXPECT_EQ(back.cleanApertureHeightD, 1u);
    EXPECT_EQ(back.horizOffN, 0u);
    EXPECT_EQ(back.horizOffD, 1u);
    EXPECT_EQ(back.vertOffN, 0u);
    EXPECT_EQ(back.vertOffD, 1u);

    // An odd image width puts the centre on a half pixel: the offset is -1/2.
    const kestCropRect left = { 0, 0, 100, 80 };
    ASSERT_TRUE(kestCleanApertureBoxFromCropRect(&back, &left, 101, 80, &diag)) << diag.error;
    EXPECT_EQ(static_cast<int32_t>(back.horizOffN), -1);
    EXPECT_EQ(back.horizOffD, 2u);
    // Going back, 101/2 - 1/2 = 50 is the crop centre, and taking off half the width of 100 gives
    // x = 0.
    ASSERT_TRUE(kestCropRectFromCleanApertureBox(&rect, &back, 101, 80, &diag)) << diag.error;
    EXPECT_TRUE(sameRect(rect, left));

    // Non-reduced fractions in the box are accepted.
    const kestCleanApertureBox scaled = makeClap(120, 2, 80, 2, 10, 4, -6, 3);
    // The fractions stand for 60, 40, 5/2 and -2. So x = 101/2 + 5/2 - 30 = 23 and y = 40 - 2 - 20
    // = 18.
    ASSERT_TRUE(kestCropRectFromCleanApertureBox(&rect, &scaled, 101, 80, &diag)) << diag.error;
    EXPECT_TRUE(sameRect(rect, { 23, 18, 60, 40 }));
}

TEST(CleanAperture, EveryValidRectangleRoundTrips)
{
    // The sizes mix odd and even sides, so the centres of image and crop fall on whole and on half
    // pixels in each combination. Per size there are w(w+1)/2 times h(h+1)/2 rectangles, which is
    // 136 * 45 = 6120 for 16x9, so larger sizes quickly get slow.
    const uint32_t sizes[][2] = { { 1, 1 }, { 2, 3 }, { 7, 5 }, { 16, 9 } };
    for (const auto & size : sizes) {
        const uint32_t w = size[0], h = size[1];
        for (uint32_t x = 0; x < w; ++x) {
            for (uint32_t y = 0; y < h; ++y) {
                // Width and height start at 1 because an empty rectangle is refused, and the loop
                // bounds keep the rectangle inside the image.
                for (uint32_t cw = 1; x + cw <= w; ++cw) {
                    for (uint32_t ch = 1; y + ch <= h; ++ch) {
                        const kestCropRect rect = { x, y, cw, ch };
                        kestDiagnostics diag = {};
                        kestCleanApertureBox clap;
                        ASSERT_TRUE(kestCleanApertureBoxFromCropRect(&clap, &rect, w, h, &diag)) << diag.error;
                        kestCropRect back;
                        ASSERT_TRUE(kestCropRectFromCleanApertureBox(&back, &clap, w, h, &diag)) << diag.error;
                        ASSERT_TRUE(sameRect(rect, back)) << w << "x" << h << " " << x << "," << y << " " << cw << "x" << ch;
                    }
                }
            }
        }
    }
}

TEST(CleanAperture, InvalidBoxesNameTheirCause)
{
    struct Case {
        kestCleanApertureBox clap;
        uint32_t imageW, imageH;
        const char * error;
    };
    // Each row passes the checks before the one it names, so the order of checks matters as well
    // as the text. For the cropX overflow, the centre 1 + 1/(2^30+1) still fits, but subtracting
    // the half width 1/2 needs the denominator 2^31+2. A width of 61 gives 50 - 61/2 = 39/2, not a
    // whole pixel. An offset of -30 gives x = 50 - 30 - 30 = -10, and +30 gives x = 50, whose
    // right edge 110 is past 100.
    const Case cases[] = {
        { makeClap(60, 0, 40, 1, 0, 1, 0, 1), 100, 80, "[Strict] clap contains a denominator that is not strictly positive" },
        { makeClap(60, 1, 40, 1, 0, 1, 0, -1), 100, 80, "[Strict] clap contains a denominator that is not strictly positive" },
        { makeClap(-60, 1, 40, 1, 0, 1, 0, 1), 100, 80, "[Strict] clap width or height is negative" },
        { makeClap(61, 2, 40, 1, 0, 1, 0, 1), 100, 80, "[Strict] clap width 61/2 is not an integer" },
        { makeClap(60, 1, 41, 2, 0, 1, 0, 1), 100, 80, "[Strict] clap height 41/2 is not an integer" },
        { makeClap(60, 1, 40, 1, 0, 1, 0, 1), 0x80000000u, 80, "[Strict] image width 2147483648 or height 80 is greater than INT32_MAX" },
        { makeClap(60, 1, 40, 1, INT32_MAX, 1, 0, 1), 100, 80, "[Strict] croppedCenterX overflowed" },
        { makeClap(60, 1, 40, 1, 0, 1, 1, INT32_MAX), 101, 81, "[Strict] croppedCenterY overflowed" },
        { makeClap(1, 1, 40, 1, 1, (1 << 30) + 1, 0, 1), 2, 80, "[Strict] cropX overflowed" },
        { makeClap(61, 1, 40, 1, 0, 1, 0, 1), 100, 80, "[Strict] calculated crop X offset 39/2 is not an integer" },
        { makeClap(60, 1, 1, 1, 0, 1, 1, (1 << 30) + 1), 100, 2, "[Strict] cropY overflowed" },
        { makeClap(60, 1, 41, 1, 0, 1, 0, 1), 100, 80, "[Strict] calculated crop Y offset 39/2 is not an integer" },
        { makeClap(60, 1, 40, 1, -30, 1, 0, 1), 100, 80, "[Strict] at least one crop offset is not positive" },
        { makeClap(60, 1, 40, 1, 0, 1, -21, 1), 100, 80, "[Strict] at least one crop offset is not positive" },
        { makeClap(60, 1, 40, 1, 30, 1, 0, 1), 100, 80, "[Strict] crop rect is out of the image's bounds" },
        { makeClap(0, 1, 40, 1, 0, 1, 0, 1), 100, 80, "[Strict] crop rect width and height must be nonzero" },
    };
    for (const Case & c : cases) {
        kestDiagnostics diag;
        // Old text is put in first, so the exact comparison below also proves that the message is
        // replaced and not appended to.
        snprintf(diag.error, sizeof(diag.error), "stale message");
        kestCropRect rect;
        EXPECT_FALSE(kestCropRectFromCleanApertureBox(&rect, &c.clap, c.imageW, c.imageH, &diag)) << c.error;
        EXPECT_EQ(std::string(diag.error), c.error);
    }

    // Without a diagnostics record the answer is the same.
    kestCropRect rect;
    EXPECT_FALSE(kestCropRectFromCleanApertureBox(&rect, &cases[0].clap, 100, 80, nullptr));
}

TEST(CleanAperture, InvalidRectanglesNameTheirCause)
{
    struct Case {
        kestCropRect rect;
        uint32_t imageW, imageH;
        const char * error;
    };
    // In the fourth row x + width would wrap to 1 in 32 bits and look as if it were inside, so the
    // bounds check must not depend on that sum. In the overflow rows the crop centre is 2^30 +
    // 1/2, whose numerator over 2 is 2^31 + 1, too large for int32_t.
    const Case cases[] = {
        { { 0, 0, 0, 10 }, 100, 80, "[Strict] crop rect width and height must be nonzero" },
        { { 1, 0, 100, 80 }, 100, 80, "[Strict] crop rect is out of the image's bounds" },
        { { 0, 1, 100, 80 }, 100, 80, "[Strict] crop rect is out of the image's bounds" },
        { { 0xFFFFFFFFu, 0, 2, 80 }, 100, 80, "[Strict] crop rect is out of the image's bounds" },
        { { 0, 0, 10, 10 }, 100, 0x80000000u, "[Strict] image width 100 or height 2147483648 is greater than INT32_MAX" },
        { { 0x40000000, 0, 1, 1 }, 0x7FFFFFFF, 80, "[Strict] croppedCenterX overflowed" },
        { { 0, 0x40000000, 1, 1 }, 80, 0x7FFFFFFF, "[Strict] croppedCenterY overflowed" },
    };
    for (const Case & c : cases) {
        kestDiagnostics diag = {};
        kestCleanApertureBox clap;
        EXPECT_FALSE(kestCleanApertureBoxFromCropRect(&clap, &c.rect, c.imageW, c.imageH, &diag)) << c.error;
        EXPECT_EQ(std::string(diag.error), c.error);
    }

    // The right and bottom edges themselves are inside.
    kestDiagnostics diag = {};
    kestCleanApertureBox clap;
    // 40 + 60 = 100 and 30 + 50 = 80, so the rectangle ends exactly at the image size. The bounds
    // test has to allow equality.
    const kestCropRect edge = { 40, 30, 60, 50 };
    EXPECT_TRUE(kestCleanApertureBoxFromCropRect(&clap, &edge, 100, 80, &diag)) << diag.error;
    EXPECT_TRUE(kestCropRectIsValid(&edge, 100, 80, nullptr));
}

TEST(CleanAperture, SubsampledChromaNeedsEvenOffsets)
{
    struct Case {
        kestPixelFormat format;
        uint32_t x, y;
        bool requiresUpsampling;
    };
    // 4:2:0 halves the chroma in both directions, so x and y must both be even. 4:2:2 halves it
    // horizontally, so an odd y is accepted. The other formats here accept odd offsets.
    const Case cases[] = {
        { KEST_PIXEL_FORMAT_YUV420, 1, 0, true },  { KEST_PIXEL_FORMAT_YUV420, 0, 1, true },
        { KEST_PIXEL_FORMAT_YUV420, 2, 2, false }, { KEST_PIXEL_FORMAT_YUV422, 1, 0, true },
        { KEST_PIXEL_FORMAT_YUV422, 0, 1, false }, { KEST_PIXEL_FORMAT_YUV444, 1, 1, false },
        { KEST_PIXEL_FORMAT_YUV400, 1, 1, false }, { KEST_PIXEL_FORMAT_NONE, 1, 1, false },
    };
    const char * const oddMessage = "[Strict] crop rect X and Y offsets must be even due to this image's YUV subsampling";
    for (const Case & c : cases) {
        const kestCropRect rect = { c.x, c.y, 10, 10 };
        // The result is compared with zero first so that it can be matched against a bool.
        EXPECT_EQ(kestCropRectRequiresUpsampling(&rect, c.format) != 0, c.requiresUpsampling) << c.format << " " << c.x << c.y;

        // A clap whose crop rect is exactly this one, on a 20x20 image.
        kestDiagnostics diag = {};
        kestCleanApertureBox clap;
        ASSERT_TRUE(kestCleanApertureBoxFromCropRect(&clap, &rect, 20, 20, &diag));
        kestCropRect converted;
        EXPECT_EQ(kestCropRectConvertCleanApertureBox(&converted, &clap, 20, 20, c.format, &diag) != 0, !c.requiresUpsampling);
        EXPECT_EQ(std::string(diag.error), c.requiresUpsampling ? oddMessage : "");

        // On success the expected text is empty, so a call that succeeds must also clear what an
        // earlier call left behind.
        snprintf(diag.error, sizeof(diag.error), "stale message");
        EXPECT_EQ(kestCleanApertureBoxConvertCropRect(&clap, &rect, 20, 20, c.format, &diag) != 0, !c.requiresUpsampling);
        EXPECT_EQ(std::string(diag.error), c.requiresUpsampling ? oddMessage : "");
    }
}

TEST(DoubleToFraction, ContinuedFractions)
{
    struct UnsignedCase {
        double v;
        uint32_t n, d;
    };
    // Simple values must come back as the fraction a person would write: 0.1 is 1/10, although the
    // double is not exactly that. The last two have endless expansions, and their expected pairs
    // are convergents at which the search stops. For the golden ratio the next one,
    // 267914296/165580141, would still fit in 32 bits, so the stop comes from precision and not
    // from range.
    const UnsignedCase unsignedCases[] = {
        { 0.0, 0, 1 },
        { 0.5, 1, 2 },
        { 1.0 / 3.0, 1, 3 },
        { 0.1, 1, 10 },
        { 7.0, 7, 1 },
        { 4294967295.0, 4294967295u, 1 },
        { (1.0 + std::sqrt(5.0)) / 2.0, 165580141, 102334155 },
        { std::sqrt(2.0), 131836323, 93222358 },
    };
    for (const UnsignedCase & c : unsignedCases) {
        kestUnsignedFraction f = {};
        ASSERT_TRUE(kestDoubleToUnsignedFraction(c.v, &f)) << c.v;
        EXPECT_EQ(f.n, c.n) << c.v;
        EXPECT_EQ(f.d, c.d) << c.v;
    }

    struct SignedCase {
        double v;
        int32_t n;
        uint32_t d;
    };
    // The numerator carries the sign and the denominator stays unsigned, so -2.5 and 2.5 differ
    // just in the sign of 5.
    const SignedCase signedCases[] = {
        { -2.5, -5, 2 },
        { 2.5, 5, 2 },
        { -0.1, -1, 10 },
        { -2147483647.0, -2147483647, 1 },
    };
    for (const SignedCase & c : signedCases) {
        kestSignedFraction f = {};
        ASSERT_TRUE(kestDoubleToSignedFraction(c.v, &f)) << c.v;
        EXPECT_EQ(f.n, c.n) << c.v;
        EXPECT_EQ(f.d, c.d) << c.v;
    }

    kestUnsignedFraction u;
    kestSignedFraction s;
    EXPECT_FALSE(kestDoubleToUnsignedFraction(-1.0, &u));
    EXPECT_FALSE(kestDoubleToUnsignedFraction(NAN, &u));
    // This is one above the largest uint32_t, which is accepted in the table above.
    EXPECT_FALSE(kestDoubleToUnsignedFraction(4294967296.0, &u));
    EXPECT_FALSE(kestDoubleToUnsignedFraction(INFINITY, &u));
    EXPECT_FALSE(kestDoubleToSignedFraction(NAN, &s));
    EXPECT_FALSE(kestDoubleToSignedFraction(2147483648.0, &s));
    // This value would fit in int32_t, but the accepted range is symmetric and ends at 2147483647
    // in both directions.
    EXPECT_FALSE(kestDoubleToSignedFraction(-2147483648.0, &s));
}
