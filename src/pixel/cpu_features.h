// The instruction-set levels the pixel kernels are chosen by. The CPU is read here and nowhere
// else; every kernel family picks one table of functions for the widest level in the feature set
// it is given. The public entry points give the detected set; tests give it with some levels
// masked off, so that every level this CPU runs is compared with the portable loops.
#pragma once

#include <cstdint>

// A set of levels. Each level includes the ones before it: a set read from the CPU holds a level
// only along with every level below it, and masking keeps that (kestCpuFeaturesUpTo).
typedef uint32_t kestCpuFeatures;

// Scalar fused multiply-adds (fma).
constexpr kestCpuFeatures kCpuFMA = 1u << 0;
// AVX2 with FMA (avx2, fma).
constexpr kestCpuFeatures kCpuAVX2 = 1u << 1;
// AVX-512 foundation with byte and word, vector length and doubleword and quadword instructions
// (avx512f, avx512bw, avx512vl, avx512dq).
constexpr kestCpuFeatures kCpuAVX512 = 1u << 2;
// AVX-512 with byte permutes (avx512vbmi).
constexpr kestCpuFeatures kCpuAVX512VBMI = 1u << 3;

// The levels in order, none first.
constexpr kestCpuFeatures kCpuLevels[] = { 0, kCpuFMA, kCpuAVX2, kCpuAVX512, kCpuAVX512VBMI };

// The levels this CPU runs (none on other processors or compilers).
kestCpuFeatures kestCpuFeaturesDetect();

// features without the levels above level (level 0 leaves none).
constexpr kestCpuFeatures kestCpuFeaturesUpTo(kestCpuFeatures features, kestCpuFeatures level)
{
    return level == 0 ? 0 : features & (level | (level - 1u));
}
