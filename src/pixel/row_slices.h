// Splitting a per-row job over threads, the way the YUV to RGB conversion splits its rows: at
// most 8 slices of consecutive rows (or bands taken in turn), the first run on the calling
// thread, every thread joined before returning.
#pragma once

#include <cstdint>

#include "kest/kest.h"

constexpr uint32_t kMaxRowSlices = 8;

// Runs rows [firstRow, firstRow + rowCount) of one slice; slice numbers follow the rows.
typedef void (*kestRowSliceFunction)(void * context, uint32_t slice, uint32_t firstRow, uint32_t rowCount);

// The number of slices kestRunRowSlices uses for height rows and maxThreads (1 to 8).
uint32_t kestRowSliceCount(uint32_t height, int32_t maxThreads);
// Runs every slice; a slice whose thread cannot be started runs on the calling thread.
void kestRunRowSlices(uint32_t height, int32_t maxThreads, kestRowSliceFunction function, void * context);

// The number of threads kestRunRowBands uses: one per band at most, up to kMaxRowSlices.
uint32_t kestRowBandThreadCount(uint32_t height, uint32_t bandRows, int32_t maxThreads);
// Runs bands of bandRows consecutive rows (the last one may be shorter), handed out in row order
// to the threads as each finishes its previous band, so that a thread on a busier core or on
// costlier rows simply takes fewer bands. The function gets the thread's number as its slice
// (for memory of its own) and one band's rows; firstRow / bandRows numbers the band.
void kestRunRowBands(uint32_t height, uint32_t bandRows, int32_t maxThreads, kestRowSliceFunction function, void * context);
