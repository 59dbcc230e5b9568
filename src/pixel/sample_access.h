// Loads and stores of one sample at any byte address: 16-bit planes and interleaved pixels are
// not guaranteed to be 2-byte aligned (caller buffers, odd strides, views).
#pragma once

#include <cstdint>
#include <cstring>

template <typename Sample>
inline Sample kestLoadSample(const uint8_t * p)
{
    Sample s;
    memcpy(&s, p, sizeof(s));
    return s;
}

template <typename Sample>
inline void kestStoreSample(uint8_t * p, Sample s)
{
    memcpy(p, &s, sizeof(s));
}
