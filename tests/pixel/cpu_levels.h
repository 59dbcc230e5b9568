// The instruction-set levels the kernel tests run: the detected features masked to each level in
// turn, from none (the portable loops) up to the widest level this CPU runs.
#pragma once

#include <vector>

#include "pixel/cpu_features.h"

inline std::vector<kestCpuFeatures> cpuLevelsToTest()
{
    const kestCpuFeatures detected = kestCpuFeaturesDetect();
    std::vector<kestCpuFeatures> sets;
    for (kestCpuFeatures level : kCpuLevels) {
        if (level == 0 || (detected & level)) {
            sets.push_back(kestCpuFeaturesUpTo(detected, level));
        }
    }
    return sets;
}

// The levels whose table differs from the level below, as table(cpu) tells: one per kernel set.
template <typename Table>
std::vector<kestCpuFeatures> cpuLevelsWithOwnTable(Table table)
{
    std::vector<kestCpuFeatures> sets;
    for (kestCpuFeatures cpu : cpuLevelsToTest()) {
        if (sets.empty() || &table(cpu) != &table(sets.back())) {
            sets.push_back(cpu);
        }
    }
    return sets;
}

inline const char * cpuLevelName(kestCpuFeatures cpu)
{
    if (cpu & kCpuAVX512VBMI) {
        return "AVX-512 VBMI";
    }
    if (cpu & kCpuAVX512) {
        return "AVX-512";
    }
    if (cpu & kCpuAVX2) {
        return "AVX2";
    }
    return (cpu & kCpuFMA) ? "FMA" : "portable";
}
