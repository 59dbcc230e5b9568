// Portable row loops of gain map computation and the choice of kernels.
#include "pixel/gain_map_compute_rows.h"

#include <cmath>
#include <cstring>

#include "core/memory.h"
#include "pixel/sample_access.h"

// Reads an image as rows of linear light and holds the scalar forms of the steps that follow:
// colour conversion, luminance, log2 gains and normalisation. init must succeed before read; it
// settles whether samples come from a precomputed table or pixel by pixel, and read follows that
// choice. Where a lookup kernel applies, it does the leading pixels of a row and the scalar loop
// finishes from where it stopped. kestChooseGainRowKernels fills the function table that init and
// the row loops' users share.
kestLinearRows::~kestLinearRows()
{
    kestFree(table_);
}

kestResult kestLinearRows::init(const kestRGBImage * rgb, kestTransferCharacteristics transfer, const kestGainRowKernels & kernels)
{
    // Only the pointer is kept, so the image must outlive every read.
    rgb_ = rgb;
    toLinear_ = kestToLinearFunction(transfer);
    if (!kestPrepareRGBChannelLayout(rgb, &layout_)) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    // The product is formed in 64 bits, so a large width cannot wrap to a small number and pass
    // the check.
    if (!rgb->pixels || rgb->rowBytes < static_cast<uint64_t>(rgb->width) * layout_.pixelBytes) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    // Leaving table_ null is what sends read down its per-pixel path; neverNegative_ stays false,
    // so nothing is promised about these formats.
    if (rgb->format == KEST_RGB_FORMAT_RGB_565 || kestRGBFormatIsGray(rgb->format)) {
        return KEST_RESULT_OK; // read one pixel at a time
    }
    // Integer samples above the depth's maximum are out of range and rare: the table stops at
    // the maximum (1024 entries for 10 bits instead of 65536 transfer function calls).
    tableSize_ = rgb->isFloat ? 65536u : static_cast<uint32_t>(layout_.maxChannel) + 1u;
    table_ = static_cast<float *>(kestAlloc(sizeof(float) * tableSize_));
    if (!table_) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    bool anyNegative = false;
    for (uint32_t s = 0; s < tableSize_; ++s) {
        // For float images the index is the raw half-float bit pattern, so negative halves have
        // entries too. For integers it is the code value: with a 10-bit maximum of 1023, entry
        // 1023 holds toLinear_(1.0).
        table_[s] = toLinear_(rgb->isFloat ? kestHalfToFloat(static_cast<uint16_t>(s)) : static_cast<float>(s) / layout_.maxChannelF);
        anyNegative = anyNegative || table_[s] < 0.0f;
    }
    // A 10-bit sample sits in 16 bits and can hold 1024 or more, which the table does not cover,
    // so the promise is withheld even when no entry is negative.
    const bool everySampleInTable = layout_.channelBytes == 1 || tableSize_ == 65536u;
    neverNegative_ = everySampleInTable && !anyNegative;
    // Only the pointer to kernels is kept, so the caller's table must outlive the reads. Testing
    // lookup8x4 serves both sample sizes because kestChooseGainRowKernels sets the two lookups
    // together.
    if (layout_.pixelBytes == 4 * layout_.channelBytes && kernels.lookup8x4) {
        kernels_ = &kernels;
    }
    return KEST_RESULT_OK;
}

template <typename Sample>
void kestLinearRows::readThroughTable(uint32_t y, uint32_t firstX, float * const rgb[3]) const
{
    const uint8_t * pixel = rgb_->pixels + static_cast<size_t>(y) * rgb_->rowBytes + static_cast<size_t>(firstX) * layout_.pixelBytes;
    const uint32_t offsets[3] = { layout_.offsetBytesR, layout_.offsetBytesG, layout_.offsetBytesB };
    for (uint32_t x = firstX; x < rgb_->width; ++x, pixel += layout_.pixelBytes) {
        for (int c = 0; c < 3; ++c) {
            const uint32_t s = kestLoadSample<Sample>(pixel + offsets[c]);
            // With 1024 entries, a sample of 1500 is computed as toLinear_(1500 / 1023) instead of
            // reading past the table.
            rgb[c][x] = s < tableSize_ ? table_[s] : toLinear_(static_cast<float>(s) / layout_.maxChannelF);
        }
    }
}

void kestLinearRows::read(uint32_t y, float * const rgb[3]) const
{
    if (!table_) {
        for (uint32_t x = 0; x < rgb_->width; ++x) {
            float rgba[4];
            kestGetRGBAPixel(rgb_, &layout_, x, y, rgba);
            for (int c = 0; c < 3; ++c) {
                rgb[c][x] = toLinear_(rgba[c]);
            }
        }
        return;
    }
    uint32_t done = 0;
    if (kernels_) {
        const uint8_t * row = rgb_->pixels + static_cast<size_t>(y) * rgb_->rowBytes;
        const uint32_t offsets[3] = { layout_.offsetBytesR, layout_.offsetBytesG, layout_.offsetBytesB };
        // For 8-bit samples and a width of 21 the AVX2 kernel does 16 pixels and leaves 16 to 20
        // to the loop below. The 16-bit kernel also stops at the first group holding an
        // out-of-range sample, and the loop then takes the whole rest of the row.
        done = layout_.channelBytes == 1 ? kernels_->lookup8x4(row, rgb_->width, offsets, table_, rgb)
                                         : kernels_->lookup16x4(row, rgb_->width, offsets, table_, tableSize_, rgb);
    }
    if (layout_.channelBytes == 1) {
        readThroughTable<uint8_t>(y, done, rgb);
    } else {
        readThroughTable<uint16_t>(y, done, rgb);
    }
}

void kestConvertRowPortable(float * const rgb[3], uint32_t n, const kestMatrix3x3 matrix)
{
    for (uint32_t i = 0; i < n; ++i) {
        // The row is converted in place and each output needs all three inputs, so they are copied
        // before anything is stored.
        float v[3] = { rgb[0][i], rgb[1][i], rgb[2][i] };
        kestLinearRGBConvertColorSpace(v, matrix);
        for (int c = 0; c < 3; ++c) {
            rgb[c][i] = v[c];
        }
    }
}

void kestLumaRowPortable(const float * const rgb[3], uint32_t n, const float luma[3], float * out)
{
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = luma[0] * rgb[0][i] + luma[1] * rgb[1][i] + luma[2] * rgb[2][i];
    }
}

void kestGainsRowExact(const float * base, const float * alt, uint32_t n, kestGainOffsets offsets, float * gains, kestGainRowStats * stats)
{
    // Starts from the caller's values, so the extremes build up over successive rows.
    kestGainRowStats s = *stats;
    for (uint32_t i = 0; i < n; ++i) {
        s.maxBase = base[i] > s.maxBase ? base[i] : s.maxBase;
        s.maxAlt = alt[i] > s.maxAlt ? alt[i] : s.maxAlt;
        const float ratio = (alt[i] + offsets.alternate) / (base[i] + offsets.base);
        // Written so that a NaN ratio fails the comparison and takes the floor too; the lowest
        // gain is therefore log2f(1e-10), about -33.2.
        const float gain = log2f(ratio > 1e-10f ? ratio : 1e-10f);
        s.low = gain < s.low ? gain : s.low;
        s.high = gain > s.high ? gain : s.high;
        gains[i] = gain;
    }
    *stats = s;
}

void kestNormaliseGainsRow(const float * gains, uint32_t n, const kestGainNormalisation & k, float * out)
{
    // Dividing by a zero range would give NaN or infinity.
    if (k.range == 0.0f) {
        memset(out, 0, sizeof(float) * n);
        return;
    }
    // A power of 1 is the value itself: the loop then has no call.
    const bool linear = k.gamma == 1.0f;
    for (uint32_t i = 0; i < n; ++i) {
        const float g = k.sign * gains[i];
        // Clamping to gainMin first keeps the base of powf from going negative for a positive
        // range. With sign -1, limits -1 and 1 and range 2, a gain of 0.5 becomes -0.5 and then
        // 0.25; gamma 0.5 makes it 0.5.
        const float v = g < k.gainMin ? k.gainMin : (g > k.gainMax ? k.gainMax : g);
        const float normalised = linear ? (v - k.gainMin) / k.range : powf((v - k.gainMin) / k.range, k.gamma);
        out[i] = kestClampUnit(normalised);
    }
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// The portable conversion with its fused multiply-adds as instructions instead of library calls:
// a fused multiply-add rounds once by definition, so the bits are the same.
__attribute__((target("fma"))) void convertRowWithFMAInstructions(float * const rgb[3], uint32_t n, const kestMatrix3x3 m)
{
    for (uint32_t i = 0; i < n; ++i) {
        const double in[3] = { rgb[0][i], rgb[1][i], rgb[2][i] };
        for (int r = 0; r < 3; ++r) {
            rgb[r][i] = static_cast<float>(std::fma(m[r][0], in[0], std::fma(m[r][1], in[1], m[r][2] * in[2])));
        }
    }
}
#endif

void fillBucketsPortable(const float * values, uint32_t n, float sign, float lo, float hi, uint32_t bucketCount, uint64_t * buckets)
{
    kestGainMapFillBuckets(values, n, sign, lo, hi, bucketCount, buckets);
}

} // namespace

kestGainRowKernels kestChooseGainRowKernels(bool exact, kestCpuFeatures cpu)
{
    // The null entries are part of the contract: callers must test them before calling.
    kestGainRowKernels kernels = { kestConvertRowPortable, kestLumaRowPortable, kestGainsRowExact, false, fillBucketsPortable, nullptr, nullptr, nullptr };
#if defined(__x86_64__) && defined(__GNUC__)
    if (cpu & kCpuAVX2) {
        // All but the gains round as the portable loops do: exact either way.
        kernels.convert = kestConvertRowAVX2;
        kernels.luma = kestLumaRowAVX2;
        kernels.fillBuckets = kestFillBucketsAVX2;
        kernels.writeGains8x4 = kestWriteGainsRow8x4AVX2;
        kernels.lookup8x4 = kestLookupRow8x4AVX2;
        kernels.lookup16x4 = kestLookupRow16x4AVX2;
        // The function and the flag must change together, or the extremes would be read in the
        // wrong unit, ratios as log2 values.
        if (!exact) {
            kernels.gains = kestGainsRowAVX2;
            kernels.statsHoldRatios = true;
        }
    } else if (cpu & kCpuFMA) {
        // The lookups stay null at this level, so kestLinearRows reads its table one sample at a
        // time.
        kernels.convert = convertRowWithFMAInstructions;
    }
#else
    (void)exact;
    (void)cpu;
#endif
    return kernels;
}
