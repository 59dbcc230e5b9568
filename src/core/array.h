// A growable array of fixed-size plain records. Storage beyond count is always zero, so a pushed
// element starts zero-filled. Elements are copied bytewise: owners free what elements point to
// before popping or destroying. Growth moves the storage.
#pragma once

#include <cstdint>

#include "kest/kest.h"

struct kestArray {
    void * elements;
    uint32_t elementSize;
    uint32_t count;
    uint32_t capacity;
};

kestBool kestArrayCreate(kestArray * array, uint32_t elementSize, uint32_t initialCapacity);
void * kestArrayPush(kestArray * array);
void kestArrayPop(kestArray * array);
void kestArrayDestroy(kestArray * array);

// Typed view of element i; the caller has checked i < count.
template <typename T>
inline T * kestArrayAt(const kestArray * array, uint32_t i)
{
    return static_cast<T *>(array->elements) + i;
}

template <typename T>
inline T * kestArrayPushTyped(kestArray * array)
{
    return static_cast<T *>(kestArrayPush(array));
}
