// The per-pixel part of gain map application, prepared once per call and shared read-only by
// the row slices.
#pragma once

#include <cstdint>

#include "kest/kest.h"
#include "pixel/cpu_features.h"
#include "pixel/gain_map.h"
#include "pixel/row_slices.h"

struct kestGainMapApplyPlan {
    // The base's RGB layout. Its pixels are the whole base image, unless yuvBase is set: then
    // each slice converts yuvBase band by band into rows of its own, laid out as base says
    // (base->pixels unused), so that the converted rows are still in cache when they are read
    // and the conversion runs on every thread.
    const kestRGBImage * base;
    kestRGBChannelLayout baseLayout;
    const kestImage * yuvBase;
    kestRGBImage * output;
    kestRGBChannelLayout outputLayout;

    // Base samples to linear light (or to plain values when only the layout changes), indexed
    // by the raw 8- or 16-bit sample: 256 or 65536 values.
    float * linearTable;
    kestTransferFunction toLinear; // for the layouts read one pixel at a time

    bool convertsLight; // false: samples are only re-laid out, clamped
    bool baseToMath;
    kestMatrix3x3 baseToMathMatrix;
    bool mathToOutput;
    kestMatrix3x3 mathToOutputMatrix;
    // The same matrices in single precision, row by row, for the chunked loops.
    float baseToMathRows[9];
    float mathToOutputRows[9];

    // The gain, absent when the weight is 0. factorTables[c][s] = exp2(w * logBoost) for the gain
    // map sample s of channel c (gainMapMaxSample + 1 values per channel).
    const kestRGBImage * gainMapRGB;
    kestRGBChannelLayout gainMapLayout;
    // A full-range 8-bit one-channel gain map of half the base's size in both directions, which
    // each band doubles for its own rows (then gainMapRGB has no pixels, only the layout).
    const kestImage * gainMapToDouble;
    float * factorTables[3];
    bool sameFactorTables; // the three tables hold the same values
    uint32_t gainMapMaxSample;
    float baseOffset[3];
    float alternateOffset[3];

    // Linear light to the output transfer: interpolated, or exact per value (avoidAcceleratedPaths).
    bool exactEncoding;
    kestEncodingTable encoding;

    // The instruction-set levels the kernels are chosen from: the CPU's.
    kestCpuFeatures cpu;
};

// Packed 565 and gray layouts, which the loops read and write a pixel at a time.
inline bool kestGainMapIsPixelLayout(const kestRGBImage * rgb)
{
    return rgb->format == KEST_RGB_FORMAT_RGB_565 || kestRGBFormatIsGray(rgb->format);
}

// What one slice found: the brightest linear value, the sum of each pixel's brightest channel,
// and the first pixel that came out NaN.
struct kestGainMapSliceResult {
    kestResult failure; // a band conversion or allocation that failed, else KEST_RESULT_OK
    float maxLinear;
    double sumPixelMax;
    bool foundNaN;
    uint32_t nanX;
    uint32_t nanY;
};

// Rows [firstRow, firstRow + rowCount) of the output and where their inputs are. base holds base
// row firstRow, the next rows plan->base->rowBytes apart (the packed and gray layouts, read pixel
// by pixel, are always the whole base image and ignore it); gain likewise holds gain map row
// firstRow, rows plan->gainMapRGB->rowBytes apart (null without a gain).
struct kestGainMapBand {
    const uint8_t * base;
    const uint8_t * gain;
    uint32_t firstRow;
    uint32_t rowCount;
};

// Tone maps a band of plan->output; stops at the first NaN.
void kestGainMapApplyRows(const kestGainMapApplyPlan * plan, const kestGainMapBand & band, kestGainMapSliceResult * result);
// The same for interleaved 8- or 16-bit bases and outputs, a chunk of pixels at a time; within
// the stated bound of the exact formula, not bit for bit. False when the layouts need the pixel
// loop.
bool kestGainMapApplyRowsChunked(const kestGainMapApplyPlan * plan, const kestGainMapBand & band, kestGainMapSliceResult * result);
