// Finding an item of a 'meta' by its ID in constant time: an open-addressing hash table of
// positions in meta->items. Files may hold tens of thousands of items, and every 'iloc', 'infe',
// 'ipma' and 'iref' entry and every decoded sample looks one up, so a linear search would make
// parsing quadratic in the file size.
#pragma once

#include <cstdint>

struct kestMeta;
struct kestDecoderItem;

struct kestItemIndex {
    uint32_t * slots; // position in meta->items + 1; 0 marks an empty slot
    uint32_t capacity; // a power of two, at least twice the number of items; 0 before the first
};

// Makes room for one more item; false when the allocation fails (the index stays as it was).
bool kestItemIndexReserveOne(kestMeta * meta);
// Records the item at that position of meta->items; room must have been reserved.
void kestItemIndexInsert(kestMeta * meta, uint32_t position);
void kestItemIndexDestroy(kestItemIndex * index);

// The item with that ID, or null.
kestDecoderItem * kestMetaFindItem(const kestMeta * meta, uint32_t itemID);
// Its position in meta->items; false when there is no such item.
bool kestMetaFindItemPosition(const kestMeta * meta, uint32_t itemID, uint32_t * position);
