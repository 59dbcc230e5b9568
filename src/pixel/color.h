// Colour science shared by the YUV/RGB conversions and the gain map code: CICP tables, luma
// coefficients, and linear-light matrices between sets of primaries (through CIE XYZ, D50).
#pragma once

#include <cstdint>

#include "kest/kest.h"
#include "pixel/transfer.h"

// One row of the matrix coefficients table: the codes whose Y'CbCr matrix follows from a fixed
// kr and kb (ITU-T H.273 equations 38 to 40).
struct kestMatrixCoefficientsRow {
    kestMatrixCoefficients code;
    const char * name;
    float kr;
    float kb;
};

// The table row of mc, or null for the codes without fixed coefficients (identity, YCgCo,
// chromaticity-derived, ICtCp, unspecified, reserved).
const kestMatrixCoefficientsRow * kestMatrixCoefficientsFindRow(kestMatrixCoefficients mc);

// kr, kg, kb for the image's matrixCoefficients: derived from its colorPrimaries for code 12,
// the table's values for the codes it holds, BT.601 otherwise.
void kestComputeLumaCoefficients(const kestImage * image, float coeffs[3]);

// kr, kg, kb of the chromaticity-derived non-constant luminance system (H.273 equations 48 to 51)
// for the given primaries; codes without a table row use BT.709.
void kestLumaCoefficientsFromPrimaries(uint16_t colorPrimaries, float coeffs[3]);

// Row-major 3x3 matrix applied to column vectors.
typedef double kestMatrix3x3[3][3];

// Linear RGB in primaries cp to CIE XYZ, Bradford-adapted to D50. False when the primaries or
// their white point are degenerate.
kestBool kestRGBToXYZD50Matrix(kestColorPrimaries cp, kestMatrix3x3 matrix);
// The inverse of kestRGBToXYZD50Matrix.
kestBool kestXYZD50ToRGBMatrix(kestColorPrimaries cp, kestMatrix3x3 matrix);
// Linear RGB in srcPrimaries to linear RGB in dstPrimaries.
kestBool kestRGBToRGBMatrix(kestColorPrimaries srcPrimaries, kestColorPrimaries dstPrimaries, kestMatrix3x3 matrix);

// rgb = matrix x rgb, computed in double precision.
void kestLinearRGBConvertColorSpace(float rgb[3], const kestMatrix3x3 matrix);
