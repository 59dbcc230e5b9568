// Transfer functions between encoded (non-linear) values and relative linear light.
#pragma once

#include "kest/kest.h"

// Linear light is relative: 1.0 is the nominal peak for every code except PQ (16) and HLG (18),
// where 1.0 is a diffuse white of 203 cd/m2 (so PQ peaks at 10000 / 203).
typedef float (*kestTransferFunction)(float);

// The encoded-to-linear function of tc; codes without their own function use BT.709.
kestTransferFunction kestToLinearFunction(kestTransferCharacteristics tc);
// The linear-to-encoded function of tc; codes without their own function use BT.709.
kestTransferFunction kestToGammaFunction(kestTransferCharacteristics tc);
