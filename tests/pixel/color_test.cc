/*
 * Checks how numeric colour codes become primaries, transfer curves, luma coefficients and RGB
 * conversion matrices. Expected results come either from fixed numbers or from an inverse call, as
 * when a code's values are looked up again or a sample is decoded and encoded back. Unknown codes
 * matter as much as known ones, because the lookups answer them with BT.709 or another fixed
 * fallback, a null row or an error result. The tests share only constants, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/image.h"
#include "kest/kest.h"
#include "pixel/color.h"
#include "pixel/transfer.h"

namespace {

// Four x, y pairs: red, green, blue, then the white point at indices 6 and 7.
constexpr float kBT709[8] = { 0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f, 0.3127f, 0.329f };
// Codes expected to have primaries of their own. A code that falls back to BT.709 would fail the
// self-lookup below, because it would be found as 1.
constexpr kestColorPrimaries kPrimariesCodes[] = { 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 22 };

void expectValues(const float actual[8], const float expected[8])
{
    for (int i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(actual[i], expected[i]) << "value " << i;
    }
}

} // namespace

TEST(ColorPrimaries, UnknownCodesGetBT709)
{
    // These codes sit in the gaps around the known ones, such as 3 before 4, 13 after 12, and 21
    // and 23 on either side of 22.
    for (kestColorPrimaries cp : { 0, 1, 2, 3, 13, 21, 23, 0xFFFF }) {
        float values[8];
        kestColorPrimariesGetValues(cp, values);
        SCOPED_TRACE(cp);
        expectValues(values, kBT709);
    }
    // A known code with other values shows that the lookup does not simply answer BT.709 to
    // everything.
    float bt2020[8];
    kestColorPrimariesGetValues(9, bt2020);
    const float expected[8] = { 0.708f, 0.292f, 0.17f, 0.797f, 0.131f, 0.046f, 0.3127f, 0.329f };
    expectValues(bt2020, expected);
}

TEST(ColorPrimaries, FindReturnsFirstRowWithinTolerance)
{
    // Every row finds itself, except SMPTE 240M whose values are BT.601's (first match wins).
    for (kestColorPrimaries cp : kPrimariesCodes) {
        float values[8];
        kestColorPrimariesGetValues(cp, values);
        const char * name = nullptr;
        // Code 7 carries the same values as 6, so the search stops at 6 and can never return 7.
        EXPECT_EQ(kestColorPrimariesFind(values, &name), cp == 7 ? 6 : cp) << cp;
        EXPECT_NE(name, nullptr);
    }

    // DCI P3 and RP 431-2 differ only in their white point.
    float p3[8];
    kestColorPrimariesGetValues(12, p3);
    const char * name = nullptr;
    ASSERT_EQ(kestColorPrimariesFind(p3, &name), 12);
    EXPECT_STREQ(name, "SMPTE EG 432-1 (DCI P3)");

    float near[8];
    memcpy(near, kBT709, sizeof(near));
    // The two offsets bracket a tolerance of 0.001 on a single coordinate: white x 0.3136 still
    // matches BT.709, while 0.3138 does not. The second value restarts from kBT709, so the offsets
    // don't add up.
    near[6] += 0.0009f;
    EXPECT_EQ(kestColorPrimariesFind(near, nullptr), 1);
    near[6] = kBT709[6] + 0.0011f;
    // A miss must overwrite the caller's name with null, so the pointer starts out non-null here.
    name = "stale";
    EXPECT_EQ(kestColorPrimariesFind(near, &name), 0);
    EXPECT_EQ(name, nullptr);
}

TEST(TransferCharacteristics, GammaLookups)
{
    struct Case {
        kestTransferCharacteristics tc;
        kestResult result;
        float gamma;
    };
    const Case cases[] = {
        { 4, KEST_RESULT_OK, 2.2f },
        { 5, KEST_RESULT_OK, 2.8f },
        { 8, KEST_RESULT_OK, 1.0f },
        { 1, KEST_RESULT_NOT_IMPLEMENTED, -7.0f },
        { 13, KEST_RESULT_NOT_IMPLEMENTED, -7.0f },
        { 2, KEST_RESULT_NOT_IMPLEMENTED, -7.0f },
    };
    for (const Case & c : cases) {
        // The sentinel -7 shows that a failed lookup leaves the output untouched; the failing rows
        // above expect it back.
        float gamma = -7.0f;
        EXPECT_EQ(kestTransferCharacteristicsGetGamma(c.tc, &gamma), c.result) << c.tc;
        EXPECT_EQ(gamma, c.gamma) << c.tc;
    }
    EXPECT_EQ(kestTransferCharacteristicsGetGamma(4, nullptr), KEST_RESULT_INVALID_ARGUMENT);

    struct FindCase {
        float gamma;
        kestTransferCharacteristics tc;
    };
    // Matches need a gamma close to a table value: 2.1992 is 0.0008 from 2.2 and matches, 2.202 is
    // 0.002 away and gives 0. NaN must match nothing.
    const FindCase finds[] = {
        { 2.2f, 4 }, { 2.2005f, 4 }, { 2.1992f, 4 }, { 2.202f, 0 }, { 2.0f, 0 },
        { 1.0f, 8 }, { 0.9995f, 8 }, { 2.8f, 5 },    { 2.4f, 0 },   { NAN, 0 },
    };
    for (const FindCase & f : finds) {
        EXPECT_EQ(kestTransferCharacteristicsFindByGamma(f.gamma), f.tc) << f.gamma;
    }
}

TEST(TransferFunctions, RoundTripThroughLinear)
{
    // Encoded -> linear -> encoded returns the input within 2e-4 over the whole encoded range,
    // for every code (unknown codes included, which use BT.709).
    for (kestTransferCharacteristics tc = 0; tc <= 20; ++tc) {
        const kestTransferFunction toLinear = kestToLinearFunction(tc);
        const kestTransferFunction toGamma = kestToGammaFunction(tc);
        // The log curves cut off below their range: their encoded 0 maps to the floor value.
        const float lowest = tc == 9 ? 0.02f : (tc == 10 ? 0.01f : 0.0f);
        for (int i = 0; i <= 1000; ++i) {
            // Covers both ends of the range: for code 9, i = 0 gives 0.02, i = 500 gives 0.51 and
            // i = 1000 gives 1.
            const float x = lowest + (1.0f - lowest) * i / 1000.0f;
            ASSERT_NEAR(toGamma(toLinear(x)), x, 2e-4f) << "tc " << tc << " x " << x;
        }
    }
    // The extended-gamut curves also round trip below zero.
    for (float x : { -0.5f, -0.2f, -0.05f, -0.001f }) {
        EXPECT_NEAR(kestToGammaFunction(11)(kestToLinearFunction(11)(x)), x, 2e-4f) << x;
    }
    // Code 12 bottoms out at linear -0.25, as KnownValues checks, so its inputs stop at -0.2
    // instead of -0.5.
    for (float x : { -0.2f, -0.05f, -0.001f }) {
        EXPECT_NEAR(kestToGammaFunction(12)(kestToLinearFunction(12)(x)), x, 2e-4f) << x;
    }
}

TEST(TransferFunctions, KnownValues)
{
    // Linear 1.0 stands for 203 cd/m2, so the 10000 cd/m2 PQ peak is about 49.26.
    const float pqPeak = 10000.0f / 203.0f;
    const auto toLinear = [](kestTransferCharacteristics tc, float x) { return kestToLinearFunction(tc)(x); };
    const auto toGamma = [](kestTransferCharacteristics tc, float x) { return kestToGammaFunction(tc)(x); };

    EXPECT_EQ(toLinear(13, 1.0f), 1.0f);
    // The sRGB power segment: ((0.5 + 0.055) / 1.055)^2.4 = 0.21404.
    EXPECT_NEAR(toLinear(13, 0.5f), 0.21404f, 1e-5f);
    EXPECT_EQ(toLinear(13, -0.25f), 0.0f);
    EXPECT_NEAR(toLinear(16, 1.0f), pqPeak, 1e-3f);
    // ST 2084: code value 0.5 is about 92.2 cd/m2.
    EXPECT_NEAR(toLinear(16, 0.5f) * 203.0f, 92.25f, 0.1f);
    // Out-of-range PQ input stays at the peak instead of blowing up.
    EXPECT_NEAR(toLinear(16, 1.5f), pqPeak, 1e-3f);
    EXPECT_EQ(toLinear(16, -1.0f), 0.0f);
    EXPECT_EQ(toGamma(16, pqPeak), 1.0f);
    EXPECT_EQ(toGamma(16, 1e6f), 1.0f);
    // NaN has to end as 0 rather than pass through the clamp.
    EXPECT_EQ(toGamma(16, NAN), 0.0f);
    // HLG: 75% signal is reference white (BT.2408), the peak is 1000 cd/m2.
    EXPECT_NEAR(toLinear(18, 0.75f), 1.0f, 0.01f);
    EXPECT_NEAR(toLinear(18, 1.0f), 1000.0f / 203.0f, 0.01f);
    EXPECT_NEAR(toGamma(18, 1000.0f / 203.0f), 1.0f, 1e-5f);
    EXPECT_EQ(toLinear(8, 1.5f), 1.0f);
    EXPECT_EQ(toGamma(8, -0.5f), 0.0f);
    // Every linear value up to 0.01 encodes to 0 on this curve, so 0 decodes to the middle of that
    // interval, 0.005.
    EXPECT_FLOAT_EQ(toLinear(9, 0.0f), 0.005f);
    EXPECT_EQ(toLinear(12, -1.0f), -0.25f);
    EXPECT_FLOAT_EQ(toLinear(4, 0.5f), powf(0.5f, 2.2f));
    // Codes without their own curve use BT.709's.
    EXPECT_EQ(kestToLinearFunction(2), kestToLinearFunction(1));
    // Compares the returned functions themselves, not sampled results.
    EXPECT_EQ(kestToGammaFunction(19), kestToGammaFunction(1));
}

TEST(LumaCoefficients, FromMatrixCoefficientsAndPrimaries)
{
    struct Case {
        uint16_t matrixCoefficients;
        uint16_t colorPrimaries;
        float kr;
        float kb;
        float tolerance;
    };
    // Tolerance 0 demands the exact table constants. Code 1 with primaries 9 keeps 0.2126, so the
    // matrix code wins over the primaries; codes 0, 2 and 8 fall back to 0.299 and 0.114. Code 12
    // derives its values from the primaries, hence the 1e-4, and unknown primaries 2 then count as
    // BT.709.
    const Case cases[] = {
        { 1, 9, 0.2126f, 0.0722f, 0.0f },   { 9, 1, 0.2627f, 0.0593f, 0.0f },   { 7, 1, 0.212f, 0.087f, 0.0f },
        { 4, 1, 0.3f, 0.11f, 0.0f },        { 2, 1, 0.299f, 0.114f, 0.0f },     { 0, 1, 0.299f, 0.114f, 0.0f },
        { 8, 1, 0.299f, 0.114f, 0.0f },     { 12, 1, 0.2126f, 0.0722f, 1e-4f }, { 12, 9, 0.2627f, 0.0593f, 1e-4f },
        { 12, 2, 0.2126f, 0.0722f, 1e-4f },
    };
    kestImage image;
    kestImageSetDefaults(&image);
    for (const Case & c : cases) {
        image.matrixCoefficients = c.matrixCoefficients;
        image.colorPrimaries = c.colorPrimaries;
        float coeffs[3];
        kestComputeLumaCoefficients(&image, coeffs);
        SCOPED_TRACE(testing::Message() << "mc " << c.matrixCoefficients << " cp " << c.colorPrimaries);
        EXPECT_NEAR(coeffs[0], c.kr, c.tolerance);
        EXPECT_NEAR(coeffs[2], c.kb, c.tolerance);
        // The green weight is checked only through this sum: for BT.709 it must be 1 - 0.2126 -
        // 0.0722 = 0.7152.
        EXPECT_FLOAT_EQ(coeffs[0] + coeffs[1] + coeffs[2], 1.0f);
    }

    ASSERT_NE(kestMatrixCoefficientsFindRow(6), nullptr);
    EXPECT_STREQ(kestMatrixCoefficientsFindRow(6)->name, "BT.601");
    // A null row is no error for the coefficients: 0, 2, 8 and 12 have none, yet the cases above
    // still get values for them.
    for (kestMatrixCoefficients mc : { 0, 2, 3, 8, 10, 12, 16 }) {
        EXPECT_EQ(kestMatrixCoefficientsFindRow(mc), nullptr) << mc;
    }
}

TEST(PrimariesMatrices, KnownConversions)
{
    // To a code's own primaries, and XYZ there and back: identity.
    for (kestColorPrimaries cp : kPrimariesCodes) {
        kestMatrix3x3 same;
        ASSERT_TRUE(kestRGBToRGBMatrix(cp, cp, same)) << cp;
        kestMatrix3x3 toXYZ, fromXYZ;
        ASSERT_TRUE(kestRGBToXYZD50Matrix(cp, toXYZ));
        ASSERT_TRUE(kestXYZD50ToRGBMatrix(cp, fromXYZ));
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                const double identity = r == c ? 1.0 : 0.0;
                EXPECT_NEAR(same[r][c], identity, 1e-9) << cp;
                // Element (r, c) of fromXYZ times toXYZ, which takes RGB to XYZ and back.
                const double roundTrip = fromXYZ[r][0] * toXYZ[0][c] + fromXYZ[r][1] * toXYZ[1][c] + fromXYZ[r][2] * toXYZ[2][c];
                EXPECT_NEAR(roundTrip, identity, 1e-9) << cp;
            }
        }
    }

    // BT.709 primaries in XYZ D50 (the Bradford-adapted sRGB matrix of ICC profiles).
    kestMatrix3x3 srgbToXYZ;
    ASSERT_TRUE(kestRGBToXYZD50Matrix(1, srgbToXYZ));
    // Rows are X, Y, Z and columns red, green, blue. Each row sums to the D50 white: 0.9642, 1 and
    // 0.8252.
    const double expectedSRGB[3][3] = { { 0.4360747, 0.3850649, 0.1430804 },
                                        { 0.2225045, 0.7168786, 0.0606169 },
                                        { 0.0139322, 0.0971045, 0.7141733 } };
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(srgbToXYZ[r][c], expectedSRGB[r][c], 2e-4) << r << "," << c;
        }
    }

    kestMatrix3x3 toBT2020;
    ASSERT_TRUE(kestRGBToRGBMatrix(1, 9, toBT2020));
    // Pure red picks out the matrix's first column; the conversion overwrites the array in place.
    float red[3] = { 1.0f, 0.0f, 0.0f };
    kestLinearRGBConvertColorSpace(red, toBT2020);
    EXPECT_NEAR(red[0], 0.6274f, 1e-3f);
    EXPECT_NEAR(red[1], 0.0691f, 1e-3f);
    EXPECT_NEAR(red[2], 0.0164f, 1e-3f);
    // Both sets of primaries have the white point 0.3127, 0.329, so white must stay white.
    float white[3] = { 1.0f, 1.0f, 1.0f };
    kestLinearRGBConvertColorSpace(white, toBT2020);
    for (float v : white) {
        EXPECT_NEAR(v, 1.0f, 1e-5f);
    }
}
