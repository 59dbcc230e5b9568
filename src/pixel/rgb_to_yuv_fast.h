// Internals of the specialised RGB to Y'CbCr loops: the row driver (rgb_to_yuv_fast.cc) and the
// x86 vector kernels (rgb_to_yuv_fast_avx2.cc, rgb_to_yuv_fast_avx512.cc).
#pragma once

#include <cstdint>

#include "kest/kest.h"
#include "pixel/cpu_features.h"
#include "pixel/reformat.h"

// Everything a row needs, resolved once per call. The kernels evaluate the general loop's
// expressions in its order and precision, with two departures that change no result. The AVX-512
// kernels work on samples scaled by 2^32 (see there). And where the general loop quantises luma as
// floor(float(E)) with E = luma * rangeY + (biasY + 0.5) summed in double, the kernels round E to
// float with one fused multiply-add: the double sum is exact whenever |luma| >= 2^-21 (E stays
// below 2^9 and luma * rangeY, with 8-bit rangeY, has at most 32 significant bits), and otherwise
// E lies within 2^-13 of biasY + 0.5, where every rounding of it has the same floor.
struct kestRGBToYUVRowContext {
    uint32_t pixelBytes; // 3 or 4
    uint32_t offsetBytesR;
    uint32_t offsetBytesG;
    uint32_t offsetBytesB;
    kestPixelFormat yuvFormat;
    float maxChannelF; // of the RGB side
    float kr, kg, kb;
    float cbDivisor; // 2 (1 - kb), as the general loop computes it
    float crDivisor; // 2 (1 - kr)
    float rangeY;
    float biasY;
    float rangeUV;
    float biasUV;
    int32_t yuvMax;
};

// One or two rows of a conversion. 4:2:0 writes the chroma of both rows into u[0] and v[0];
// 4:4:4 and 4:2:2 write each row's own chroma row; 4:0:0 has none.
struct kestRGBToYUVRows {
    uint32_t count; // 1 or 2
    const uint8_t * rgb[2];
    uint8_t * y[2];
    uint8_t * u[2];
    uint8_t * v[2];
};

// kestRGBToYUVSpecialised with the kernels of the widest level in cpu, so that each level can be
// compared with the general loop.
kestResult kestRGBToYUVSpecialisedWith(kestImage * image,
                                       const kestRGBImage * rgb,
                                       const kestReformatState * state,
                                       kestAlphaMultiplyMode alphaMultiplyMode,
                                       kestCpuFeatures cpu);

// Converts columns [0, n) of the rows and returns n: even, and width or width - 1 when it ran; 0
// when the rows are narrower than its step (16 columns for AVX2, 32 for AVX-512) or the build
// lacks it.
typedef uint32_t (*kestRGBToYUVRowsFunction)(const kestRGBToYUVRowContext & ctx, const kestRGBToYUVRows & rows, uint32_t width);
uint32_t kestRGBToYUVRowsAVX2(const kestRGBToYUVRowContext & ctx, const kestRGBToYUVRows & rows, uint32_t width);
uint32_t kestRGBToYUVRowsAVX512(const kestRGBToYUVRowContext & ctx, const kestRGBToYUVRows & rows, uint32_t width);

// The kernels of one level, widest first (null where it has fewer): rows narrower than one
// kernel's step go to the next, and what none covers to the portable loop.
struct kestRGBToYUVKernels {
    kestRGBToYUVRowsFunction rows[2];
};
// The table of the widest level in cpu. The AVX-512 kernels need VBMI's byte permutes; AVX-512
// without them uses the AVX2 table.
const kestRGBToYUVKernels & kestRGBToYUVKernelsFor(kestCpuFeatures cpu);
