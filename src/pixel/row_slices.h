// The one runner of row-split pixel work (the YUV to RGB slices, the gain map bands): at most 8
// threads, the first being the calling one, every thread joined before returning.
#pragma once

#include <cstdint>

#include "kest/kest.h"

constexpr uint32_t kMaxRowSlices = 8;

// Runs rows [firstRow, firstRow + rowCount) on the thread numbered slice.
typedef void (*kestRowSliceFunction)(void * context, uint32_t slice, uint32_t firstRow, uint32_t rowCount);

// The number of threads kestRunRowBands uses: one per band at most, up to kMaxRowSlices.
uint32_t kestRowBandThreadCount(uint32_t height, uint32_t bandRows, int32_t maxThreads);
// Runs bands of bandRows consecutive rows (the last one may be shorter), handed out in row order
// to the threads as each finishes its previous band, so that a thread on a busier core or on
// costlier rows simply takes fewer bands. The function gets the thread's number as its slice
// (for memory of its own) and one band's rows; firstRow / bandRows numbers the band.
void kestRunRowBands(uint32_t height, uint32_t bandRows, int32_t maxThreads, kestRowSliceFunction function, void * context);
// The same with every band on a known thread: thread k runs bands k, k + threads, and so on, so
// that the calling thread always runs band 0 (a thread that could not be started leaves its bands
// to the calling one). For work that must not depend on which thread was quicker.
void kestRunRowBandsFixed(uint32_t height, uint32_t bandRows, int32_t maxThreads, kestRowSliceFunction function, void * context);
