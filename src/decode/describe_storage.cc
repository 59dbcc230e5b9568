// The storage of a file description: blocks from kestAlloc handed out front to back and freed
// together by kestFileDescriptionDestroy.
#include <cstddef>
#include <cstring>

#include "decode/describe.h"

struct kestDescriptionBlock {
    kestDescriptionBlock * next;
    size_t used;
    size_t capacity;
};

namespace {

constexpr size_t kAlignment = alignof(std::max_align_t);
constexpr size_t kHeaderSize = (sizeof(kestDescriptionBlock) + kAlignment - 1) / kAlignment * kAlignment;
// Most descriptions fit in one block; a large file takes several rather than one huge one.
constexpr size_t kBlockCapacity = 64 * 1024;

uint8_t * blockBytes(kestDescriptionBlock * block)
{
    return reinterpret_cast<uint8_t *>(block) + kHeaderSize;
}

// A block of its own for one large request goes behind the current block, which keeps serving
// the small ones.
kestDescriptionBlock * addBlock(kestDescriptionStorage * storage, size_t capacity, bool dedicated)
{
    if (capacity > SIZE_MAX - kHeaderSize) {
        return nullptr;
    }
    auto * block = static_cast<kestDescriptionBlock *>(kestAlloc(kHeaderSize + capacity));
    if (!block) {
        return nullptr;
    }
    block->used = 0;
    block->capacity = capacity;
    if (dedicated && storage->blocks) {
        block->next = storage->blocks->next;
        storage->blocks->next = block;
    } else {
        block->next = storage->blocks;
        storage->blocks = block;
    }
    return block;
}

} // namespace

void * kestDescriptionAllocate(kestDescriptionStorage * storage, size_t size)
{
    if (size > SIZE_MAX - kAlignment) {
        return nullptr;
    }
    const size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
    kestDescriptionBlock * block = storage->blocks;
    if (!block || block->capacity - block->used < rounded) {
        const bool dedicated = rounded > kBlockCapacity / 4;
        block = addBlock(storage, dedicated ? rounded : kBlockCapacity, dedicated);
        if (!block) {
            return nullptr;
        }
    }
    uint8_t * bytes = blockBytes(block) + block->used;
    block->used += rounded;
    memset(bytes, 0, rounded);
    return bytes;
}

const char * kestDescriptionCopyText(kestDescriptionStorage * storage, const char * text, size_t capacity)
{
    const size_t length = strnlen(text, capacity);
    char * copy = kestDescriptionMake<char>(storage, length + 1);
    if (copy) {
        memcpy(copy, text, length);
    }
    return copy;
}

void kestFileDescriptionDestroy(kestFileDescription * description)
{
    if (!description) {
        return;
    }
    // The public record is the first member of the storage record.
    auto * storage = reinterpret_cast<kestDescriptionStorage *>(description);
    for (kestDescriptionBlock * block = storage->blocks; block;) {
        kestDescriptionBlock * next = block->next;
        kestFree(block);
        block = next;
    }
    kestFree(storage);
}
