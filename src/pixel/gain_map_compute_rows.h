// The row work of gain map computation: renditions read as linear light a row at a time, their
// colour conversion, luminance and log2 gains, with the portable loops
// (gain_map_compute_rows.cc) and their AVX2 kernels (gain_map_compute_avx2.cc) behind one table.
#pragma once

#include <cstdint>

#include "pixel/cpu_features.h"
#include "pixel/gain_map.h"

struct kestGainRowKernels;

// One rendition read as linear light into three planar rows, through a table of every raw
// sample value where the layout allows.
class kestLinearRows
{
public:
    ~kestLinearRows();

    // KEST_RESULT_NOT_IMPLEMENTED for an unsupported layout. The rows are read with the lookup
    // kernels of kernels where they take the layout.
    kestResult init(const kestRGBImage * rgb, kestTransferCharacteristics transfer, const kestGainRowKernels & kernels);
    // Linear R, G and B of row y into rgb[0], rgb[1] and rgb[2] (width values each).
    void read(uint32_t y, float * const rgb[3]) const;
    // True when no sample can read as a negative value: the table covers every sample value
    // and holds no negative entry.
    bool neverNegative() const { return neverNegative_; }

private:
    template <typename Sample>
    void readThroughTable(uint32_t y, uint32_t firstX, float * const rgb[3]) const;

    const kestRGBImage * rgb_ = nullptr;
    kestRGBChannelLayout layout_ = {};
    kestTransferFunction toLinear_ = nullptr;
    float * table_ = nullptr;
    uint32_t tableSize_ = 0; // integer samples at or above it (out of range) are computed
    bool neverNegative_ = false;
    const kestGainRowKernels * kernels_ = nullptr; // lookups for four-channel layouts, or null
};

// Extremes of one channel's values over some rows. Brightest values start at 1; the log gain
// extremes are tracked as the gains themselves by exact kernels, as ratios by fast ones.
struct kestGainRowStats {
    float maxBase;
    float maxAlt;
    float low;
    float high;
};

struct kestGainOffsets {
    float base;
    float alternate;
};

// n linear RGB values converted in place by matrix in double precision, each row of the product
// as fma(m0, r, fma(m1, g, m2 * b)) and rounded to single precision.
typedef void (*kestConvertRowFunction)(float * const rgb[3], uint32_t n, const kestMatrix3x3 matrix);
// kr * R + kg * G + kb * B in single precision, left to right.
typedef void (*kestLumaRowFunction)(const float * const rgb[3], uint32_t n, const float luma[3], float * out);
// gain[i] = log2(max((alt[i] + offsets.alternate) / (base[i] + offsets.base), 1e-10)); stats
// takes in the row's brightest base and alternate values and the gain (or ratio) extremes.
typedef void (*kestGainsRowFunction)(const float * base, const float * alt, uint32_t n, kestGainOffsets offsets, float * gains,
                                     kestGainRowStats * stats);

// Stored gains times sign, clamped to [gainMin, gainMax], to gain map samples in [0, 1]:
// (v - gainMin) / range, raised to gamma; range 0 makes every sample 0.
struct kestGainNormalisation {
    float sign;
    float gainMin;
    float gainMax;
    float range;
    float gamma;
};
void kestNormaliseGainsRow(const float * gains, uint32_t n, const kestGainNormalisation & k, float * out);

// Adds the bucket of sign * value for each value, as kestGainMapFillBuckets does.
typedef void (*kestFillBucketsFunction)(const float * values, uint32_t n, float sign, float lo, float hi, uint32_t bucketCount, uint64_t * buckets);
// Quantizes normalised gains into 8-bit four-byte pixels; returns how many leading pixels it did.
typedef uint32_t (*kestWriteGainsFunction)(const float * const gains[3], uint32_t n, const kestGainNormalisation * const k[3], const uint32_t offsets[4],
                                           uint8_t * pixels);

// Table lookups of the R, G and B samples at byte offsets of pixels of 4 bytes (8-bit samples)
// or 8 bytes (16-bit samples); they return how many leading pixels they did (a 16-bit sample at
// or above tableSize stops them).
typedef uint32_t (*kestLookupRow8Function)(const uint8_t * pixels, uint32_t n, const uint32_t offsets[3], const float * table, float * const rgb[3]);
typedef uint32_t (*kestLookupRow16Function)(const uint8_t * pixels, uint32_t n, const uint32_t offsets[3], const float * table, uint32_t tableSize,
                                            float * const rgb[3]);

// The kernels of one level.
struct kestGainRowKernels {
    kestConvertRowFunction convert;
    kestLumaRowFunction luma;
    kestGainsRowFunction gains;
    bool statsHoldRatios; // low and high are ratios: their log2f gives the gain extremes
    kestFillBucketsFunction fillBuckets;
    kestWriteGainsFunction writeGains8x4; // null: normalise and write a pixel at a time
    kestLookupRow8Function lookup8x4;     // null: look samples up one at a time
    kestLookupRow16Function lookup16x4;
};

// The kernels of the widest level in cpu: the portable loops, with FMA their conversion's fused
// multiply-adds as instructions, with AVX2 the vector kernels. All give the portable loops' bits
// but the AVX2 gains, whose log2 may be a few units in the last place off: exact keeps log2f
// for every gain.
kestGainRowKernels kestChooseGainRowKernels(bool exact, kestCpuFeatures cpu);

// The portable loops, also the reference the vector kernels are tested against.
void kestConvertRowPortable(float * const rgb[3], uint32_t n, const kestMatrix3x3 matrix);
void kestLumaRowPortable(const float * const rgb[3], uint32_t n, const float luma[3], float * out);
void kestGainsRowExact(const float * base, const float * alt, uint32_t n, kestGainOffsets offsets, float * gains, kestGainRowStats * stats);

#if defined(__x86_64__) && defined(__GNUC__)
void kestConvertRowAVX2(float * const rgb[3], uint32_t n, const kestMatrix3x3 matrix);
void kestLumaRowAVX2(const float * const rgb[3], uint32_t n, const float luma[3], float * out);
void kestGainsRowAVX2(const float * base, const float * alt, uint32_t n, kestGainOffsets offsets, float * gains, kestGainRowStats * stats);
uint32_t kestLookupRow8x4AVX2(const uint8_t * pixels, uint32_t n, const uint32_t offsets[3], const float * table, float * const rgb[3]);
uint32_t kestLookupRow16x4AVX2(const uint8_t * pixels, uint32_t n, const uint32_t offsets[3], const float * table, uint32_t tableSize, float * const rgb[3]);
// Normalised gains (gamma 1) quantized into 8-bit pixels of 4 bytes with R, G, B and A at byte
// offsets (A = 255), as kestNormaliseGainsRow and trunc(v * 255 + 0.5) give them; returns how
// many leading pixels it did.
uint32_t kestWriteGainsRow8x4AVX2(const float * const gains[3], uint32_t n, const kestGainNormalisation * const k[3], const uint32_t offsets[4],
                                  uint8_t * pixels);
// Adds each value's bucket to buckets as kestGainMapFillBuckets does.
void kestFillBucketsAVX2(const float * values, uint32_t n, float sign, float lo, float hi, uint32_t bucketCount, uint64_t * buckets);
#endif
