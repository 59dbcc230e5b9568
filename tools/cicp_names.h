// Names of the ITU-T H.273 (CICP) code points, for people reading `kest info`.
#pragma once

#include <cstdint>

const char * colorPrimariesName(uint16_t code);
const char * transferCharacteristicsName(uint16_t code);
const char * matrixCoefficientsName(uint16_t code);
