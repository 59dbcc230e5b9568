// The pixels of a chunk of one row as float arrays, shared by the portable stages of gain map
// application (gain_map_apply_chunks.cc) and their AVX2 kernels (gain_map_apply_avx2.cc).
#pragma once

#include <cstdint>

#include "pixel/gain_map_apply.h"

// 256 pixels: the four arrays take 4 KiB and stay in L1 through every stage.
constexpr uint32_t kGainMapChunkPixels = 256;

struct kestGainMapChunk {
    alignas(32) float r[kGainMapChunkPixels];
    alignas(32) float g[kGainMapChunkPixels];
    alignas(32) float b[kGainMapChunkPixels];
    alignas(32) float a[kGainMapChunkPixels];
};

// The stages of one plan, chosen once per slice.
struct kestGainMapStages {
    void (*readBase)(const kestGainMapApplyPlan &, const uint8_t * pixels, uint32_t n, kestGainMapChunk &);
    void (*readAlpha)(const kestGainMapApplyPlan &, const uint8_t * pixels, uint32_t n, kestGainMapChunk &);
    void (*applyGain)(const kestGainMapApplyPlan &, const uint8_t * pixels, uint32_t n, kestGainMapChunk &);
    void (*writeOutput)(const kestGainMapApplyPlan &, uint8_t * pixels, uint32_t n, const kestGainMapChunk &);
    bool vectorEncoding; // the output transfer through kestGainMapEncodeAVX2
};

// Replaces the stages that the AVX2 kernels cover for this plan's layouts, leaving the others.
// Only called when kestFastAVX2Available().
void kestGainMapChooseAVX2Stages(const kestGainMapApplyPlan & plan, kestGainMapStages * stages);

// kestEncodingTable::encodeValues with eight lanes at a time, bit for bit the same.
void kestGainMapEncodeAVX2(const kestEncodingTable & table, float * values, uint32_t n);
