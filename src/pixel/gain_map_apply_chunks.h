// The pixels of a chunk of one row as float arrays, shared by the portable stages of gain map
// application (gain_map_apply_chunks.cc) and their AVX2 and AVX-512 kernels
// (gain_map_apply_avx2.cc, gain_map_apply_avx512.cc, gain_map_apply_vbmi.cc).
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

typedef void (*kestGainMapReadStage)(const kestGainMapApplyPlan &, const uint8_t * pixels, uint32_t n, kestGainMapChunk &);
typedef void (*kestGainMapWriteStage)(const kestGainMapApplyPlan &, uint8_t * pixels, uint32_t n, const kestGainMapChunk &);
typedef void (*kestGainMapMultiplyStage)(const float m[9], uint32_t n, kestGainMapChunk &);
// The brightest channel of the chunk into *maxLinear and the sum of each pixel's brightest
// channel (at least 0) into *sumPixelMax.
typedef void (*kestGainMapMeasureStage)(uint32_t n, const kestGainMapChunk &, float * maxLinear, double * sumPixelMax);
typedef uint32_t (*kestGainMapFindNaNStage)(uint32_t n, const kestGainMapChunk &); // the first pixel with a NaN channel, or n
typedef void (*kestGainMapEncodeStage)(const kestEncodingTable &, float * values, uint32_t n); // the output transfer in place

// The stages of one plan, chosen for each band.
struct kestGainMapStages {
    kestGainMapReadStage readBase;
    kestGainMapReadStage readAlpha;
    kestGainMapReadStage applyGain;
    kestGainMapWriteStage writeOutput;
    kestGainMapMultiplyStage multiply;
    kestGainMapMeasureStage measureLight;
    kestGainMapFindNaNStage findNaN;
    kestGainMapEncodeStage encode;
};

// The stages for this plan's layouts with the kernels of the levels in cpu (which the CPU must
// run), so that each level can be compared with the portable stages.
kestGainMapStages kestGainMapChooseStages(const kestGainMapApplyPlan & plan, kestCpuFeatures cpu);

// The kernels one instruction set has, for the layouts they are named after (8-bit four-channel
// base pixels, 8-bit four-channel or gray gain map pixels, four-channel 8- or 16-bit integer
// output pixels); null where it has none. Apart from encode they give the portable stages' bits.
struct kestGainMapKernelSet {
    kestGainMapReadStage readBase8x4;
    kestGainMapReadStage readAlpha8x4;
    kestGainMapReadStage applyGain8x4;
    kestGainMapReadStage applyGain8x1;
    kestGainMapWriteStage write8x4;
    kestGainMapWriteStage write16x4;
    kestGainMapMultiplyStage multiply;
    kestGainMapMeasureStage measureLight;
    kestGainMapFindNaNStage findNaN;
    kestGainMapEncodeStage encode;
};

// The kernels of each level (empty where the build lacks it); each level's table takes over from
// the ones below it, stage by stage.
// AVX2: table lookups by gather, the output transfer bit for bit as encodeValues.
const kestGainMapKernelSet & kestGainMapAVX2Kernels();
// AVX-512: the output transfer by the table's octave polynomials (within the table's bound of
// the function); no table lookups.
const kestGainMapKernelSet & kestGainMapAVX512Kernels();
// AVX-512 VBMI: the table lookups by byte permutes, 64 values at a time.
const kestGainMapKernelSet & kestGainMapVBMIKernels();

// The chunk arrays in the order an output pixel holds them (four-channel layouts).
void kestGainMapChannelsByPosition(const kestGainMapApplyPlan & plan, const kestGainMapChunk & c, const float * byPosition[4]);
