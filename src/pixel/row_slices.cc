// Row bands over POSIX threads.
#include "pixel/row_slices.h"

#include <pthread.h>

#include <atomic>

namespace {

// Splits a range of rows into bands and calls a function on them from several POSIX threads.
// runBands sets up one BandQueue on its own stack, starts the extra workers and then works as
// slice 0 itself, while takeBands picks bands from the shared counter or by a fixed stride. The
// workers point into that stack frame, so the joins have to come before runBands returns.
struct BandQueue {
    std::atomic<uint32_t> nextBand;
    bool fixed; // thread k takes bands k, k + threads, ... instead of the next free one
    uint32_t threadCount;
    uint32_t bandCount;
    uint32_t bandRows;
    uint32_t height;
    kestRowSliceFunction function;
    void * context;
};

struct BandWorker {
    pthread_t thread;
    bool started;
    BandQueue * queue;
    uint32_t slice;
};

void runBand(const BandQueue * queue, uint32_t slice, uint32_t band)
{
    const uint32_t firstRow = band * queue->bandRows;
    // The last band takes what is left: with height 70 and bandRows 32, band 2 starts at row 64
    // and gets 6 rows.
    const uint32_t rowCount = queue->height - firstRow < queue->bandRows ? queue->height - firstRow : queue->bandRows;
    queue->function(queue->context, slice, firstRow, rowCount);
}

void * takeBands(void * arg)
{
    BandWorker * worker = static_cast<BandWorker *>(arg);
    BandQueue * queue = worker->queue;
    if (queue->fixed) {
        for (uint32_t band = worker->slice; band < queue->bandCount; band += queue->threadCount) {
            runBand(queue, worker->slice, band);
        }
        return nullptr;
    }
    for (;;) {
        // Relaxed order is enough, as the counter just hands out distinct numbers; pthread_create
        // and pthread_join order the other memory.
        const uint32_t band = queue->nextBand.fetch_add(1, std::memory_order_relaxed);
        if (band >= queue->bandCount) {
            return nullptr;
        }
        runBand(queue, worker->slice, band);
    }
}

void runBands(uint32_t height, uint32_t bandRows, int32_t maxThreads, bool fixed, kestRowSliceFunction function, void * context)
{
    if (height == 0 || bandRows == 0) {
        return;
    }
    BandQueue queue;
    queue.nextBand.store(0, std::memory_order_relaxed);
    queue.fixed = fixed;
    queue.threadCount = kestRowBandThreadCount(height, bandRows, maxThreads);
    queue.bandCount = (height + bandRows - 1) / bandRows;
    queue.bandRows = bandRows;
    queue.height = height;
    queue.function = function;
    queue.context = context;
    BandWorker workers[kMaxRowSlices];
    for (uint32_t k = 0; k < queue.threadCount; ++k) {
        workers[k].started = false;
        workers[k].queue = &queue;
        workers[k].slice = k;
        if (k > 0) {
            workers[k].started = pthread_create(&workers[k].thread, nullptr, takeBands, &workers[k]) == 0;
        }
    }
    // A thread that could not be started leaves its bands to the others (fixed bands: to this one).
    takeBands(&workers[0]);
    for (uint32_t k = 1; k < queue.threadCount; ++k) {
        if (workers[k].started) {
            // The thread handle is valid only if pthread_create succeeded, hence the flag.
            pthread_join(workers[k].thread, nullptr);
        } else if (fixed) {
            // Runs under slice number k, whose own memory no other thread uses because thread k
            // never started.
            takeBands(&workers[k]);
        }
    }
}

} // namespace

uint32_t kestRowBandThreadCount(uint32_t height, uint32_t bandRows, int32_t maxThreads)
{
    const uint32_t bands = bandRows == 0 ? 0 : (height + bandRows - 1) / bandRows;
    // Limits below 2, negative ones included, mean one thread. Height 70 in bands of 32 makes 3
    // bands, so a limit of 8 ends as 3.
    uint32_t count = maxThreads < 2 ? 1u : static_cast<uint32_t>(maxThreads);
    count = count > kMaxRowSlices ? kMaxRowSlices : count;
    return count > bands ? (bands < 1 ? 1 : bands) : count;
}

void kestRunRowBands(uint32_t height, uint32_t bandRows, int32_t maxThreads, kestRowSliceFunction function, void * context)
{
    runBands(height, bandRows, maxThreads, false, function, context);
}

void kestRunRowBandsFixed(uint32_t height, uint32_t bandRows, int32_t maxThreads, kestRowSliceFunction function, void * context)
{
    runBands(height, bandRows, maxThreads, true, function, context);
}
