/*
 * Maps item IDs to positions in meta->items by linear probing. A caller reserves room while the
 * item is not yet counted, then inserts its position once it is in the array with its ID set.
 * Growth keeps at least half of the slots empty, which is what ends each probe, and rebuilds the
 * table from meta->items, so an ID must not change after insertion.
 */
#include "container/item_index.h"

#include <cstring>

#include "container/meta.h"
#include "core/memory.h"

namespace {

constexpr uint32_t kMinimumCapacity = 16;

// Fibonacci hashing: item IDs are often consecutive, and this spreads them over the table.
uint32_t firstSlot(uint32_t itemID, uint32_t capacity)
{
    // The product wraps modulo 2^32 and the mask needs a power of two. With 16 slots, IDs 1, 2 and
    // 3 start at slots 9, 2 and 11.
    return (itemID * 2654435769u) & (capacity - 1);
}

kestDecoderItem * itemAt(const kestMeta * meta, uint32_t position)
{
    return *kestArrayAt<kestDecoderItem *>(&meta->items, position);
}

void place(uint32_t * slots, uint32_t capacity, uint32_t itemID, uint32_t position)
{
    uint32_t slot = firstSlot(itemID, capacity);
    while (slots[slot] != 0) {
        slot = (slot + 1) & (capacity - 1);
    }
    slots[slot] = position + 1;
}

} // namespace

bool kestItemIndexReserveOne(kestMeta * meta)
{
    kestItemIndex * index = &meta->itemIndex;
    // With 8 items in 16 slots, a ninth needs 18, so the table doubles to 32.
    const uint64_t needed = (static_cast<uint64_t>(meta->items.count) + 1) * 2;
    if (needed <= index->capacity) {
        return true;
    }
    uint64_t capacity = index->capacity ? static_cast<uint64_t>(index->capacity) * 2 : kMinimumCapacity;
    while (capacity < needed) {
        capacity *= 2;
    }
    if (capacity > UINT32_MAX) {
        return false;
    }
    uint32_t * slots = static_cast<uint32_t *>(kestAllocU64(capacity * sizeof(uint32_t)));
    if (!slots) {
        return false;
    }
    memset(slots, 0, static_cast<size_t>(capacity) * sizeof(uint32_t));
    for (uint32_t position = 0; position < meta->items.count; ++position) {
        place(slots, static_cast<uint32_t>(capacity), itemAt(meta, position)->id, position);
    }
    // The old table goes only after the new one is filled, so a failed allocation leaves lookups
    // working.
    kestFree(index->slots);
    index->slots = slots;
    index->capacity = static_cast<uint32_t>(capacity);
    return true;
}

void kestItemIndexInsert(kestMeta * meta, uint32_t position)
{
    place(meta->itemIndex.slots, meta->itemIndex.capacity, itemAt(meta, position)->id, position);
}

void kestItemIndexDestroy(kestItemIndex * index)
{
    kestFree(index->slots);
    index->slots = nullptr;
    index->capacity = 0;
}

bool kestMetaFindItemPosition(const kestMeta * meta, uint32_t itemID, uint32_t * position)
{
    const kestItemIndex & index = meta->itemIndex;
    // Before the first reservation there is no table to probe.
    if (index.capacity == 0) {
        return false;
    }
    for (uint32_t slot = firstSlot(itemID, index.capacity); index.slots[slot] != 0; slot = (slot + 1) & (index.capacity - 1)) {
        if (itemAt(meta, index.slots[slot] - 1)->id == itemID) {
            *position = index.slots[slot] - 1;
            return true;
        }
    }
    return false;
}

kestDecoderItem * kestMetaFindItem(const kestMeta * meta, uint32_t itemID)
{
    uint32_t position = 0;
    return kestMetaFindItemPosition(meta, itemID, &position) ? itemAt(meta, position) : nullptr;
}
