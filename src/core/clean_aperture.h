// Exact 32-bit rational arithmetic for clean apertures ('clap', ISO/IEC 14496-12) and the crop
// rectangle check shared by the decoder and the encoder.
#pragma once

#include <cstdint>

#include "kest/kest.h"

// kestFraction (public header) is a signed rational; every operation here keeps n and d within
// signed 32 bits or fails.

// Divides n and d by their greatest common divisor.
void kestFractionSimplify(kestFraction * f);
// Brings a and b (both simplified first) over one denominator; false when a product overflows.
kestBool kestFractionCommonDenominator(kestFraction * a, kestFraction * b);
// result = a + b (or a - b), simplified; false on overflow.
kestBool kestFractionAdd(kestFraction a, kestFraction b, kestFraction * result);
kestBool kestFractionSub(kestFraction a, kestFraction b, kestFraction * result);

// True when the rectangle is non-empty and lies inside an imageW x imageH image; otherwise a
// "[Strict]" message goes to diag.
kestBool kestCropRectIsValid(const kestCropRect * cropRect, uint32_t imageW, uint32_t imageH, kestDiagnostics * diag);
