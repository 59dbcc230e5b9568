// CICP colour primaries and matrix coefficients tables, luma coefficients, and the matrices that
// move linear RGB between sets of primaries through CIE XYZ with a Bradford adaptation to D50.
#include "pixel/color.h"

#include <cmath>
#include <cstring>

namespace {

// Turns numeric colour codes into chromaticities, luma weights and 3x3 matrices. Lookups read two
// constant tables, and a primaries code missing from its table falls back to the first row instead
// of failing. Luma weights come from the matrix table, from the primaries for code 12, or else
// from BT.601 values. RGB-to-RGB conversion meets at one shared white: the source matrix leads
// into XYZ at D50, and the inverse of the destination's matrix leads out. Matrix steps run in
// double precision and report degenerate input by returning false, so callers must check the
// result before using the matrix.
struct ColorPrimariesRow {
    kestColorPrimaries code;
    const char * name;
    float primaries[8]; // rX, rY, gX, gY, bX, bY, wX, wY
};

// ITU-T H.273 table 2. The first row doubles as the fallback for unknown codes.
constexpr ColorPrimariesRow kColorPrimariesTable[] = {
    { 1, "BT.709", { 0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f, 0.3127f, 0.329f } },
    { 4, "BT.470-6 System M", { 0.67f, 0.33f, 0.21f, 0.71f, 0.14f, 0.08f, 0.31f, 0.316f } },
    { 5, "BT.470-6 System BG", { 0.64f, 0.33f, 0.29f, 0.6f, 0.15f, 0.06f, 0.3127f, 0.329f } },
    { 6, "BT.601", { 0.63f, 0.34f, 0.31f, 0.595f, 0.155f, 0.07f, 0.3127f, 0.329f } },
    { 7, "SMPTE 240M", { 0.63f, 0.34f, 0.31f, 0.595f, 0.155f, 0.07f, 0.3127f, 0.329f } },
    { 8, "Generic film", { 0.681f, 0.319f, 0.243f, 0.692f, 0.145f, 0.049f, 0.31f, 0.316f } },
    { 9, "BT.2020", { 0.708f, 0.292f, 0.17f, 0.797f, 0.131f, 0.046f, 0.3127f, 0.329f } },
    { 10, "XYZ", { 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.3333f, 0.3333f } },
    { 11, "SMPTE RP 431-2", { 0.68f, 0.32f, 0.265f, 0.69f, 0.15f, 0.06f, 0.314f, 0.351f } },
    { 12, "SMPTE EG 432-1 (DCI P3)", { 0.68f, 0.32f, 0.265f, 0.69f, 0.15f, 0.06f, 0.3127f, 0.329f } },
    { 22, "EBU Tech. 3213-E", { 0.63f, 0.34f, 0.295f, 0.605f, 0.155f, 0.077f, 0.3127f, 0.329f } },
};

// ITU-T H.273 table 4, the rows with fixed kr and kb.
constexpr kestMatrixCoefficientsRow kMatrixCoefficientsTable[] = {
    { 1, "BT.709", 0.2126f, 0.0722f },
    { 4, "FCC USFC 73.682", 0.3f, 0.11f },
    { 5, "BT.470-6 System BG", 0.299f, 0.114f },
    { 6, "BT.601", 0.299f, 0.114f },
    { 7, "SMPTE ST 240", 0.212f, 0.087f },
    { 9, "BT.2020 (non-constant luminance)", 0.2627f, 0.0593f },
};

// Has no row in the matrix table because its kr and kb depend on the image's primaries;
// kestComputeLumaCoefficients tests for it before the table lookup.
constexpr kestMatrixCoefficients kChromaticityDerivedNCL = 12;
// Absolute, per coordinate. It must stay below the gaps between rows: BT.709 and System BG differ
// only in green, 0.3 against 0.29 in x.
constexpr float kPrimariesMatchTolerance = 0.001f;
// Smallest magnitude accepted as a divisor here: a determinant, a cone response or the white's y.
constexpr double kSingularThreshold = 1e-12;

// The reference points into the constant table, so it stays valid for the whole run. Code 2, for
// example, has no row and yields BT.709.
const ColorPrimariesRow & primariesRow(kestColorPrimaries cp)
{
    for (const ColorPrimariesRow & row : kColorPrimariesTable) {
        if (row.code == cp) {
            return row;
        }
    }
    return kColorPrimariesTable[0];
}

bool primariesMatch(const float a[8], const float b[8])
{
    for (int i = 0; i < 8; ++i) {
        // Written as a negated less-than so that a NaN coordinate counts as a mismatch.
        if (!(std::fabs(a[i] - b[i]) < kPrimariesMatchTolerance)) {
            return false;
        }
    }
    return true;
}

// ---- 3x3 matrix arithmetic, double precision ----

void multiply(const kestMatrix3x3 a, const kestMatrix3x3 b, kestMatrix3x3 out)
{
    // The product is built aside and copied last, so out may be the same matrix as a or b.
    kestMatrix3x3 product;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            product[r][c] = std::fma(a[r][0], b[0][c], std::fma(a[r][1], b[1][c], a[r][2] * b[2][c]));
        }
    }
    memcpy(out, product, sizeof(product));
}

// Treats v as a column vector, so in a product of matrices the rightmost one acts first. The local
// result lets out and v be the same array.
void multiplyVector(const kestMatrix3x3 m, const double v[3], double out[3])
{
    double result[3];
    for (int r = 0; r < 3; ++r) {
        result[r] = std::fma(m[r][0], v[0], std::fma(m[r][1], v[1], m[r][2] * v[2]));
    }
    memcpy(out, result, sizeof(result));
}

// Adjugate over the determinant; false when the matrix is (nearly) singular.
bool invert(const kestMatrix3x3 m, kestMatrix3x3 out)
{
    // Cofactors of the first row. They give the determinant and are used again as the first column
    // of the inverse.
    const double c00 = std::fma(m[1][1], m[2][2], -m[1][2] * m[2][1]);
    const double c01 = std::fma(m[1][2], m[2][0], -m[1][0] * m[2][2]);
    const double c02 = std::fma(m[1][0], m[2][1], -m[1][1] * m[2][0]);
    const double det = std::fma(m[0][0], c00, std::fma(m[0][1], c01, m[0][2] * c02));
    // The negated comparison also rejects a NaN determinant. On failure out is left untouched.
    if (!(std::fabs(det) >= kSingularThreshold)) {
        return false;
    }
    const double inv = 1.0 / det;
    kestMatrix3x3 result = {
        { c00 * inv,
          std::fma(m[0][2], m[2][1], -m[0][1] * m[2][2]) * inv,
          std::fma(m[0][1], m[1][2], -m[0][2] * m[1][1]) * inv },
        { c01 * inv,
          std::fma(m[0][0], m[2][2], -m[0][2] * m[2][0]) * inv,
          std::fma(m[0][2], m[1][0], -m[0][0] * m[1][2]) * inv },
        { c02 * inv,
          std::fma(m[0][1], m[2][0], -m[0][0] * m[2][1]) * inv,
          std::fma(m[0][0], m[1][1], -m[0][1] * m[1][0]) * inv },
    };
    memcpy(out, result, sizeof(result));
    return true;
}

// Bradford cone response matrix and the D50 white's response to it.
constexpr kestMatrix3x3 kBradford = {
    { 0.8951, 0.2664, -0.1614 },
    { -0.7502, 1.7135, 0.0367 },
    { 0.0389, -0.0685, 1.0296 },
};
// Depends on kBradford: changing that matrix means recomputing these three values.
constexpr double kD50ConeResponse[3] = { 0.996284, 1.02043, 0.818644 };

// Chromatic adaptation from the white W (XYZ) to D50.
bool bradfordAdaptationToD50(const double white[3], kestMatrix3x3 adaptation)
{
    double cone[3];
    multiplyVector(kBradford, white, cone);
    kestMatrix3x3 scaledBradford;
    // Scaling row r of the Bradford matrix equals multiplying it from the left by a diagonal
    // matrix of the D50-to-source cone ratios, which saves one full product.
    for (int r = 0; r < 3; ++r) {
        if (!(std::fabs(cone[r]) >= kSingularThreshold)) {
            return false;
        }
        const double scale = kD50ConeResponse[r] / cone[r];
        for (int c = 0; c < 3; ++c) {
            scaledBradford[r][c] = scale * kBradford[r][c];
        }
    }
    kestMatrix3x3 bradfordInverse;
    if (!invert(kBradford, bradfordInverse)) {
        return false;
    }
    // Read from right to left: to cone space, scale, back to XYZ. The source white therefore lands
    // on D50.
    multiply(bradfordInverse, scaledBradford, adaptation);
    return true;
}

} // namespace

// Returns a pointer into the constant table, or null when the code has no fixed coefficients, so
// callers need a null check.
const kestMatrixCoefficientsRow * kestMatrixCoefficientsFindRow(kestMatrixCoefficients mc)
{
    for (const kestMatrixCoefficientsRow & row : kMatrixCoefficientsTable) {
        if (row.code == mc) {
            return &row;
        }
    }
    return nullptr;
}

void kestLumaCoefficientsFromPrimaries(uint16_t colorPrimaries, float coeffs[3])
{
    const float * p = primariesRow(colorPrimaries).primaries;
    const float rX = p[0], rY = p[1], gX = p[2], gY = p[3], bX = p[4], bY = p[5], wX = p[6], wY = p[7];
    const float zr = 1.0f - (rX + rY);
    const float zg = 1.0f - (gX + gY);
    const float zb = 1.0f - (bX + bY);
    const float zw = 1.0f - (wX + wY);
    const float denominator = wY * (rX * (gY * zb - bY * zg) + gX * (bY * zr - rY * zb) + bX * (rY * zg - gY * zr));
    const float kr = rY * (wX * (gY * zb - bY * zg) + wY * (bX * zg - gX * zb) + zw * (gX * bY - bX * gY)) / denominator;
    const float kb = bY * (wX * (rY * zg - gY * zr) + wY * (gX * zr - rX * zg) + zw * (rX * gY - gX * rY)) / denominator;
    coeffs[0] = kr;
    // Green takes the remainder, so the three weights sum to one up to rounding.
    coeffs[1] = 1.0f - kr - kb;
    coeffs[2] = kb;
}

// Writes the weights in R, G, B order. With neither code 12 nor a table row, the result is 0.299,
// 0.587, 0.114.
void kestComputeLumaCoefficients(const kestImage * image, float coeffs[3])
{
    if (image->matrixCoefficients == kChromaticityDerivedNCL) {
        kestLumaCoefficientsFromPrimaries(image->colorPrimaries, coeffs);
        return;
    }
    // BT.601 is what decoders assume when the matrix is not one with fixed coefficients.
    float kr = 0.299f;
    float kb = 0.114f;
    if (const kestMatrixCoefficientsRow * row = kestMatrixCoefficientsFindRow(image->matrixCoefficients)) {
        kr = row->kr;
        kb = row->kb;
    }
    coeffs[0] = kr;
    coeffs[1] = 1.0f - kr - kb;
    coeffs[2] = kb;
}

// Builds the matrix for column vectors of linear RGB. An unknown code gives the BT.709 matrix, not
// a failure; false means degenerate chromaticities, and matrix is then not written.
kestBool kestRGBToXYZD50Matrix(kestColorPrimaries cp, kestMatrix3x3 matrix)
{
    float p[8];
    kestColorPrimariesGetValues(cp, p);
    const double rX = p[0], rY = p[1], gX = p[2], gY = p[3], bX = p[4], bY = p[5], wX = p[6], wY = p[7];
    // The white's y is a divisor below, so it is checked first.
    if (!(std::fabs(wY) >= kSingularThreshold)) {
        return KEST_FALSE;
    }
    // Columns: the XYZ of each primary at unit luminance-free scale (its xyz chromaticity).
    const kestMatrix3x3 primaries = {
        { rX, gX, bX },
        { rY, gY, bY },
        { 1.0 - rX - rY, 1.0 - gX - gY, 1.0 - bX - bY },
    };
    kestMatrix3x3 primariesInverse;
    if (!invert(primaries, primariesInverse)) {
        return KEST_FALSE;
    }
    // XYZ of the white, normalised to Y = 1. For BT.709 this is about 0.9505, 1, 1.0891.
    const double white[3] = { wX / wY, 1.0, (1.0 - wX - wY) / wY };
    // Scale each primary so that R = G = B = 1 lands on the white point.
    double scale[3];
    multiplyVector(primariesInverse, white, scale);
    kestMatrix3x3 rgbToXYZ;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Scales by column, since each column belongs to one primary; scaling rows would mix
            // the primaries.
            rgbToXYZ[r][c] = primaries[r][c] * scale[c];
        }
    }
    kestMatrix3x3 adaptation;
    if (!bradfordAdaptationToD50(white, adaptation)) {
        return KEST_FALSE;
    }
    // Adaptation stands on the left because it applies to XYZ values, after the RGB step.
    multiply(adaptation, rgbToXYZ, matrix);
    return KEST_TRUE;
}

// Inverts the forward matrix, so it takes D50-adapted XYZ and shares that function's fallback for
// unknown codes. The matrix is written only on success.
kestBool kestXYZD50ToRGBMatrix(kestColorPrimaries cp, kestMatrix3x3 matrix)
{
    kestMatrix3x3 rgbToXYZ;
    if (!kestRGBToXYZD50Matrix(cp, rgbToXYZ)) {
        return KEST_FALSE;
    }
    return invert(rgbToXYZ, matrix) ? KEST_TRUE : KEST_FALSE;
}

// Both halves use D50, so source white maps to destination white up to rounding. Equal primaries
// still go through the full computation and give an approximate identity.
kestBool kestRGBToRGBMatrix(kestColorPrimaries srcPrimaries, kestColorPrimaries dstPrimaries, kestMatrix3x3 matrix)
{
    kestMatrix3x3 srcToXYZ;
    kestMatrix3x3 xyzToDst;
    if (!kestRGBToXYZD50Matrix(srcPrimaries, srcToXYZ) || !kestXYZD50ToRGBMatrix(dstPrimaries, xyzToDst)) {
        return KEST_FALSE;
    }
    multiply(xyzToDst, srcToXYZ, matrix);
    return KEST_TRUE;
}

// Works in place on linear values. Nothing is clamped, so colours outside the destination gamut
// come out below 0 or above 1.
void kestLinearRGBConvertColorSpace(float rgb[3], const kestMatrix3x3 matrix)
{
    const double in[3] = { rgb[0], rgb[1], rgb[2] };
    double out[3];
    multiplyVector(matrix, in, out);
    for (int i = 0; i < 3; ++i) {
        rgb[i] = static_cast<float>(out[i]);
    }
}

extern "C" {

// Writes eight floats in the order rX, rY, gX, gY, bX, bY, wX, wY, for unknown codes too, so the
// result does not reveal whether the code was found.
void kestColorPrimariesGetValues(kestColorPrimaries cp, float outPrimaries[8])
{
    memcpy(outPrimaries, primariesRow(cp).primaries, sizeof(float) * 8);
}

// The first matching row wins. BT.601 and SMPTE 240M have identical values, so those primaries
// return 6 and not 7. The name points to constant text that the caller must not free, and outName
// may be null.
kestColorPrimaries kestColorPrimariesFind(const float inPrimaries[8], const char ** outName)
{
    for (const ColorPrimariesRow & row : kColorPrimariesTable) {
        if (primariesMatch(inPrimaries, row.primaries)) {
            if (outName) {
                *outName = row.name;
            }
            return row.code;
        }
    }
    if (outName) {
        *outName = nullptr;
    }
    // No row has code 0, so it marks "no match" unambiguously.
    return 0;
}

} // extern "C"
