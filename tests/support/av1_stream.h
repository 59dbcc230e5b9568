// AV1 streams made in the test with libaom's encoder, and coded-sample views of them, for the
// codec adapter tests. Pixel values follow a fixed pattern so lossless decodes can be checked.
#pragma once

#include <aom/aom_image.h>
#include <cstdint>
#include <vector>

#include "codec/sample.h"

namespace kest_test {

struct AV1Frame {
    uint32_t width, height, depth;
    aom_img_fmt_t format; // 8-bit format; the high-bitdepth flag is added for depth > 8
    bool monochrome;
    bool fullRange;
    uint16_t cicp[3] = { 2, 2, 2 }; // colour primaries, transfer characteristics, matrix coefficients
    aom_chroma_sample_position_t chromaSamplePosition = AOM_CSP_UNKNOWN;
};

// The value coded at (x, y) of a plane; pattern tells frames (or layers) apart.
uint16_t av1PatternSample(uint32_t plane, uint32_t x, uint32_t y, uint32_t depth, uint32_t pattern = 0);

// One key frame of the pattern, lossless (decodes to exactly av1PatternSample) or lossy.
std::vector<uint8_t> encodeAV1Frame(const AV1Frame & frame, bool lossless = true, uint32_t pattern = 0);

// One lossless temporal unit of layerCount spatial layers, each at full size; layer i carries
// pattern i and is returned as its own chunk (concatenate them for the whole unit).
std::vector<std::vector<uint8_t>> encodeAV1Layers(const AV1Frame & frame, uint32_t layerCount);

// A sample viewing bytes (which must outlive it).
kestDecodeSample av1SampleOf(const std::vector<uint8_t> & bytes, uint8_t spatialID = kAnySpatialID);

} // namespace kest_test
