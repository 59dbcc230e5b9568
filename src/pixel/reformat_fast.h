// Internals of the specialised Y'CbCr to RGB loops, shared by the portable chunked loops
// (reformat_fast.cc) and the x86 vector row kernels (reformat_fast_rows.h, written once for every
// vector width and compiled in reformat_fast_avx2.cc and reformat_fast_avx512.cc).
#pragma once

#include <cstdint>

#include "pixel/cpu_features.h"
#include "pixel/reformat.h"

// Precomputed: the chroma terms of every pixel were computed beforehand (once per 4:2:0 row pair).
enum class kestChromaFilter { Nearest, Bilinear, Precomputed };

struct kestFastRowKernels;

// Weights of the 3:1 bilinear chroma filter: sample, horizontal neighbour, vertical neighbour,
// diagonal. Every loop sums them in this order, so that all round alike.
constexpr float kBilinearNear = 0.5625f;
constexpr float kBilinearSide = 0.1875f;
constexpr float kBilinearFar = 0.0625f;

// Everything a row needs, resolved once per call and only read afterwards.
struct kestFastRowContext {
    const float * tableY;
    const float * tableUV;
    uint32_t yuvMax;
    uint32_t sampleBytes;     // 1 or 2
    uint32_t chromaShiftX;    // nearest chroma: 0 or 1
    kestChromaFilter filter;  // bilinear implies chromaShiftX 1
    float maxChannelF;
    int32_t maxChannel;
    kestChromaCoefficients coefficients;
    // Loops that compute the table entries instead of reading them use the same expression,
    // (s - bias) / range, so they get the same bits.
    float biasY, rangeY, biasUV, rangeUV;
    // Four-channel packed output: bytes per pixel (4 or 8, 0 for other layouts), whether opaque
    // alpha is written along with the colour, and where each channel goes within a pixel.
    uint32_t packedPixelBytes;
    bool opaqueAlpha;
    uint8_t byteShuffle[16];
    uint64_t alphaMask; // the alpha channel's bits within a pixel
    const kestFastRowKernels * kernels;
};

// The sources of one output row. For nearest chroma, u and v are the raw chroma rows. For
// bilinear chroma the filter's sum ((near + horizontal) + vertical) + diagonal is split by the
// chroma row each part reads: per pixel, *Horizontal holds near + horizontal taps on the pixel's
// own chroma row, and *Vertical and *Diagonal the weighted taps on the neighbour row, so that each
// chroma row is weighted once for all the output rows that read it.
struct kestFastRowSources {
    const uint8_t * y;
    const uint8_t * u;
    const uint8_t * v;
    const float * uHorizontal;
    const float * uVertical;
    const float * uDiagonal;
    const float * vHorizontal;
    const float * vVertical;
    const float * vDiagonal;
    // Precomputed chroma terms per pixel (kestFastRowKernels::computeChromaTerms).
    const float * redTerms;
    const float * greenTerms;
    const float * blueTerms;
};

// kestYUVToRGBSpecialised with the kernels of the widest level in cpu, so that each level can be
// compared with the general loop.
kestResult kestYUVToRGBSpecialisedWith(const kestImage * image,
                                       kestRGBImage * rgb,
                                       const kestReformatState * state,
                                       kestBool * opaqueAlpha,
                                       kestCpuFeatures cpu);

// Converts the longest prefix of the row that the kernel covers (a multiple of its vector width,
// 8 or 16 pixels) and returns its length; 0 when it does not take the layout.
typedef uint32_t (*kestFastConvertRowFunction)(const kestFastRowContext & ctx, const kestFastRowSources & src, uint8_t * out, uint32_t width);
// Computes the red, green and blue chroma terms of the pixels of a row with horizontally
// subsampled nearest chroma, for every output row that shares the chroma row. Returns the number
// of pixels covered: the prefix that the same level's row kernel then converts.
typedef uint32_t (*kestFastChromaTermsFunction)(const kestFastRowContext & ctx, const uint8_t * u, const uint8_t * v, uint32_t width, float * red,
                                                float * green, float * blue);
// Normalises chroma samples [0, n) of a row as the lookup table would, (s - biasUV) / rangeUV
// with samples clamped to the maximum, and returns n.
typedef uint32_t (*kestFastNormalizeChromaFunction)(const kestFastRowContext & ctx, const uint8_t * row, uint32_t count, float * out);
// Weighs chroma samples [0, count) of a normalised chroma row (readable at index -1 and at count)
// for bilinear upsampling, two pixel columns per sample: horizontal = near * s + side * neighbour,
// vertical = side * s, diagonal = far * neighbour, with pixel 2j's neighbour at j - 1 and pixel
// 2j + 1's at j + 1. Returns the number of samples weighed.
typedef uint32_t (*kestFastWeighChromaFunction)(const float * row, uint32_t count, float * horizontal, float * vertical, float * diagonal);

// The vector kernels of one level; all null for the portable loops alone.
struct kestFastRowKernels {
    kestFastConvertRowFunction convertRowPrefix;
    kestFastChromaTermsFunction computeChromaTerms;
    kestFastNormalizeChromaFunction normalizeChromaRow;
    kestFastWeighChromaFunction weighChromaRow;
};

// The tables of each level (all null where the build lacks it) and the one of the widest level
// in cpu. The AVX-512 kernels write four-byte pixels; that table leaves wider ones to AVX2's.
const kestFastRowKernels & kestFastRowKernelsAVX2();
const kestFastRowKernels & kestFastRowKernelsAVX512();
const kestFastRowKernels & kestFastRowKernelsFor(kestCpuFeatures cpu);
