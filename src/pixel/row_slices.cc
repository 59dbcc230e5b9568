// Row slices over POSIX threads.
#include "pixel/row_slices.h"

#include <pthread.h>

namespace {

// Slices of fewer rows than this cost more to start than they save.
constexpr uint32_t kMinRowsPerSlice = 16;

struct SliceJob {
    pthread_t thread;
    bool started;
    kestRowSliceFunction function;
    void * context;
    uint32_t slice;
    uint32_t firstRow;
    uint32_t rowCount;
};

void * runSlice(void * arg)
{
    SliceJob * job = static_cast<SliceJob *>(arg);
    job->function(job->context, job->slice, job->firstRow, job->rowCount);
    return nullptr;
}

} // namespace

uint32_t kestRowSliceCount(uint32_t height, int32_t maxThreads)
{
    uint32_t count = maxThreads < 2 ? 1u : static_cast<uint32_t>(maxThreads);
    if (count > kMaxRowSlices) {
        count = kMaxRowSlices;
    }
    const uint32_t byHeight = height / kMinRowsPerSlice;
    if (count > byHeight) {
        count = byHeight < 1 ? 1 : byHeight;
    }
    return count;
}

void kestRunRowSlices(uint32_t height, int32_t maxThreads, kestRowSliceFunction function, void * context)
{
    const uint32_t count = kestRowSliceCount(height, maxThreads);
    SliceJob jobs[kMaxRowSlices];
    const uint32_t rowsPerSlice = height / count;
    for (uint32_t k = 0; k < count; ++k) {
        SliceJob & job = jobs[k];
        job.started = false;
        job.function = function;
        job.context = context;
        job.slice = k;
        job.firstRow = k * rowsPerSlice;
        job.rowCount = (k == count - 1) ? height - job.firstRow : rowsPerSlice;
        if (k > 0) {
            job.started = pthread_create(&job.thread, nullptr, runSlice, &job) == 0;
        }
    }
    runSlice(&jobs[0]);
    for (uint32_t k = 1; k < count; ++k) {
        if (jobs[k].started) {
            pthread_join(jobs[k].thread, nullptr);
        } else {
            runSlice(&jobs[k]);
        }
    }
}
