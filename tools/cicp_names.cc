/*
 * Turns numeric colour code points into fixed names through three constant tables, one for each
 * kind of code. Each public function passes its own table to one shared linear search, which falls
 * back to "reserved", so a caller gets printable text for any 16-bit value. The results are string
 * literals: they stay valid for the whole run and must not be freed.
 */
#include "cicp_names.h"

#include <array>
#include <cstddef>

namespace {

struct CodeName {
    uint16_t code;
    const char * name;
};

// Compares codes instead of indexing by them, because the tables have gaps: 3 is in none of them,
// so it runs through the whole table and comes out as "reserved".
template <size_t N>
const char * lookUp(const std::array<CodeName, N> & table, uint16_t code)
{
    for (const CodeName & entry : table) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return "reserved";
}

// The array size must grow with each added row; a count that is too small does not compile.
constexpr std::array<CodeName, 13> kColorPrimaries = { {
    { 0, "reserved" },
    { 1, "BT.709" },
    { 2, "unspecified" },
    { 4, "BT.470 System M" },
    { 5, "BT.470 System B, G (BT.601 625)" },
    { 6, "BT.601 525 (SMPTE 170M)" },
    { 7, "SMPTE 240M" },
    { 8, "generic film" },
    { 9, "BT.2020" },
    { 10, "XYZ (SMPTE ST 428-1)" },
    { 11, "DCI-P3 (SMPTE RP 431-2)" },
    { 12, "Display P3 (SMPTE EG 432-1)" },
    { 22, "EBU Tech. 3213-E" },
} };

constexpr std::array<CodeName, 18> kTransferCharacteristics = { {
    { 0, "reserved" },
    { 1, "BT.709" },
    { 2, "unspecified" },
    { 4, "gamma 2.2 (BT.470 System M)" },
    { 5, "gamma 2.8 (BT.470 System B, G)" },
    { 6, "BT.601" },
    { 7, "SMPTE 240M" },
    { 8, "linear" },
    { 9, "logarithmic 100:1" },
    { 10, "logarithmic 316:1" },
    { 11, "IEC 61966-2-4" },
    { 12, "BT.1361" },
    { 13, "sRGB" },
    { 14, "BT.2020 10-bit" },
    { 15, "BT.2020 12-bit" },
    { 16, "PQ (SMPTE ST 2084)" },
    { 17, "SMPTE ST 428-1" },
    { 18, "HLG (ARIB STD-B67)" },
} };

// Code 0 has a meaning here, unlike in the two tables above.
constexpr std::array<CodeName, 17> kMatrixCoefficients = { {
    { 0, "identity (RGB)" },
    { 1, "BT.709" },
    { 2, "unspecified" },
    { 4, "FCC" },
    { 5, "BT.470 System B, G (BT.601 625)" },
    { 6, "BT.601 525 (SMPTE 170M)" },
    { 7, "SMPTE 240M" },
    { 8, "YCgCo" },
    { 9, "BT.2020 non-constant luminance" },
    { 10, "BT.2020 constant luminance" },
    { 11, "SMPTE ST 2085" },
    { 12, "chromaticity-derived non-constant luminance" },
    { 13, "chromaticity-derived constant luminance" },
    { 14, "ICtCp" },
    { 15, "IPT-C2" },
    { 16, "YCgCo-Re" },
    { 17, "YCgCo-Ro" },
} };

} // namespace

const char * colorPrimariesName(uint16_t code)
{
    return lookUp(kColorPrimaries, code);
}

const char * transferCharacteristicsName(uint16_t code)
{
    return lookUp(kTransferCharacteristics, code);
}

const char * matrixCoefficientsName(uint16_t code)
{
    return lookUp(kMatrixCoefficients, code);
}
