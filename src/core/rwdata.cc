// The owned byte buffer.
#include <algorithm>
#include <cstring>

#include "core/memory.h"
#include "kest/kest.h"

extern "C" {

// Any change of size, even shrinking, moves the data to a new block. Bytes beyond the old size are
// uninitialised, and on failure the old buffer stays intact.
kestResult kestRWDataRealloc(kestRWData * raw, size_t newSize)
{
    if (raw->size == newSize) {
        return KEST_RESULT_OK;
    }
    if (newSize == 0) {
        kestRWDataFree(raw);
        return KEST_RESULT_OK;
    }
    uint8_t * newData = static_cast<uint8_t *>(kestAlloc(newSize));
    if (!newData) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    if (raw->size != 0) {
        memcpy(newData, raw->data, static_cast<size_t>(std::min<uint64_t>(raw->size, newSize)));
    }
    kestFree(raw->data);
    raw->data = newData;
    raw->size = newSize;
    return KEST_RESULT_OK;
}

// data must not point into raw's own buffer, since resizing frees that before the copy. With len 0
// data is not read and may be null.
kestResult kestRWDataSet(kestRWData * raw, const uint8_t * data, size_t len)
{
    if (len == 0) {
        kestRWDataFree(raw);
        return KEST_RESULT_OK;
    }
    const kestResult result = kestRWDataRealloc(raw, len);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    memcpy(raw->data, data, len);
    return KEST_RESULT_OK;
}

// Leaves an empty buffer that can be filled or freed again.
void kestRWDataFree(kestRWData * raw)
{
    kestFree(raw->data);
    raw->data = nullptr;
    raw->size = 0;
}

} // extern "C"
