/*
 * Keeps equal-sized records in one zero-filled block: push hands out the next free slot, doubling
 * the block when it is full, and pop zeroes the slot it takes back.
 */
#include "core/array.h"

#include <cstring>

#include "core/memory.h"

kestBool kestArrayCreate(kestArray * array, uint32_t elementSize, uint32_t initialCapacity)
{
    array->elementSize = elementSize ? elementSize : 1;
    array->count = 0;
    array->capacity = initialCapacity;
    const uint64_t bytes = static_cast<uint64_t>(array->elementSize) * initialCapacity;
    array->elements = kestAllocU64(bytes);
    if (!array->elements) {
        array->capacity = 0;
        return KEST_FALSE;
    }
    memset(array->elements, 0, static_cast<size_t>(bytes));
    return KEST_TRUE;
}

static kestBool kestArrayGrow(kestArray * array)
{
    if (array->count >= (1u << 31)) {
        return KEST_FALSE;
    }
    const uint64_t used = static_cast<uint64_t>(array->elementSize) * array->count;
    if (used >= (UINT64_C(1) << 63)) {
        return KEST_FALSE;
    }
    // Push calls this only when count equals capacity, so used is the whole block: 4 elements of
    // 12 bytes use 48, and 96 are allocated with the upper 48 zeroed.
    uint8_t * grown = static_cast<uint8_t *>(kestAllocU64(used * 2));
    if (!grown) {
        return KEST_FALSE;
    }
    memset(grown + used, 0, static_cast<size_t>(used));
    memcpy(grown, array->elements, static_cast<size_t>(used));
    // The old block goes only after the copy, and a failed allocation has returned earlier with
    // the array unchanged.
    kestFree(array->elements);
    array->elements = grown;
    array->capacity *= 2;
    return KEST_TRUE;
}

void * kestArrayPush(kestArray * array)
{
    if (array->count == array->capacity && !kestArrayGrow(array)) {
        return nullptr;
    }
    uint8_t * element = static_cast<uint8_t *>(array->elements) + static_cast<size_t>(array->elementSize) * array->count;
    ++array->count;
    return element;
}

void kestArrayPop(kestArray * array)
{
    // Count drops first, so that it indexes the last element.
    --array->count;
    uint8_t * element = static_cast<uint8_t *>(array->elements) + static_cast<size_t>(array->elementSize) * array->count;
    memset(element, 0, array->elementSize);
}

void kestArrayDestroy(kestArray * array)
{
    kestFree(array->elements);
    array->elements = nullptr;
    array->elementSize = 0;
    array->count = 0;
    array->capacity = 0;
}
