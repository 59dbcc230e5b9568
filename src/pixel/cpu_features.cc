// Reads the CPU's instruction sets once per call into levels; nothing is cached, since the
// library keeps no state of its own (the compiler's runtime has read the CPU at load time, so
// asking it is a few loads).
#include "pixel/cpu_features.h"

kestCpuFeatures kestCpuFeaturesDetect()
{
    kestCpuFeatures features = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if (!__builtin_cpu_supports("fma")) {
        return features;
    }
    features |= kCpuFMA;
    if (!__builtin_cpu_supports("avx2")) {
        return features;
    }
    features |= kCpuAVX2;
    if (!(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
          __builtin_cpu_supports("avx512dq"))) {
        return features;
    }
    features |= kCpuAVX512;
    if (__builtin_cpu_supports("avx512vbmi")) {
        features |= kCpuAVX512VBMI;
    }
#endif
    return features;
}
