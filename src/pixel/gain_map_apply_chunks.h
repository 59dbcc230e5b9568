// The pixels of a chunk of one row as float arrays, shared by the portable stages of gain map
// application (gain_map_apply_chunks.cc) and their AVX2 and AVX-512 kernels
// (gain_map_apply_avx2.cc, gain_map_apply_avx512.cc).
#pragma once

#include <cstdint>

#include "pixel/gain_map_apply.h"
#include "pixel/reformat.h"

// 256 pixels: the four arrays take 4 KiB and stay in L1 through every stage.
constexpr uint32_t kGainMapChunkPixels = 256;

struct kestGainMapChunk {
    alignas(64) float r[kGainMapChunkPixels];
    alignas(64) float g[kGainMapChunkPixels];
    alignas(64) float b[kGainMapChunkPixels];
    alignas(64) float a[kGainMapChunkPixels];
};

// The stages of one plan, chosen once per slice.
struct kestGainMapStages {
    void (*readBase)(const kestGainMapApplyPlan &, const uint8_t * pixels, uint32_t n, kestGainMapChunk &);
    void (*readAlpha)(const kestGainMapApplyPlan &, const uint8_t * pixels, uint32_t n, kestGainMapChunk &);
    void (*applyGain)(const kestGainMapApplyPlan &, const uint8_t * pixels, uint32_t n, kestGainMapChunk &);
    void (*writeOutput)(const kestGainMapApplyPlan &, uint8_t * pixels, uint32_t n, const kestGainMapChunk &);
    void (*multiply)(const float m[9], uint32_t n, kestGainMapChunk &);
    // The brightest channel of the chunk into *maxLinear and the sum of each pixel's brightest
    // channel (at least 0) into *sumPixelMax.
    void (*measureLight)(uint32_t n, const kestGainMapChunk &, float * maxLinear, double * sumPixelMax);
    uint32_t (*findNaN)(uint32_t n, const kestGainMapChunk &); // the first pixel with a NaN channel, or n
    void (*encode)(const kestEncodingTable &, float * values, uint32_t n); // the output transfer in place
};

// The stages for this plan's layouts with kernels up to the given ones (which the CPU must run),
// so that each set can be compared with the portable one.
kestGainMapStages kestGainMapChooseStages(const kestGainMapApplyPlan & plan, kestKernels kernels);

// Replaces the stages that the AVX2 kernels cover for this plan's layouts, leaving the others.
// Only called when kestFastAVX2Available().
void kestGainMapChooseAVX2Stages(const kestGainMapApplyPlan & plan, kestGainMapStages * stages);

// Replaces the stages that the AVX-512 kernels cover, after the AVX2 ones. Only called when
// kestFastAVX512Available().
void kestGainMapChooseAVX512Stages(const kestGainMapApplyPlan & plan, kestGainMapStages * stages);

// kestEncodingTable::encodeValues with eight lanes at a time, bit for bit the same.
void kestGainMapEncodeAVX2(const kestEncodingTable & table, float * values, uint32_t n);
// The output transfer through the table's octave polynomials, sixteen lanes at a time: within
// the table's bound of the function, not bit for bit encodeValues.
void kestGainMapEncodeAVX512(const kestEncodingTable & table, float * values, uint32_t n);
