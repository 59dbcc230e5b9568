// The file description handed to applications (kestDecoderDescribeFile): a copy of the parsed
// model in public records. Everything of one description lives in blocks that are never moved,
// so records can point at each other, and all of it is released at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/meta.h"
#include "container/properties.h"
#include "kest/kest.h"

struct kestDescriptionBlock;

// What kestDecoderDescribeFile allocates; the caller holds &description.
struct kestDescriptionStorage {
    kestFileDescription description;
    kestDescriptionBlock * blocks;
};

// Zero-filled storage of size bytes, aligned for any record; null when allocation fails.
void * kestDescriptionAllocate(kestDescriptionStorage * storage, size_t size);

template <typename T>
T * kestDescriptionMake(kestDescriptionStorage * storage, size_t count = 1)
{
    if (count > SIZE_MAX / sizeof(T)) {
        return nullptr;
    }
    return static_cast<T *>(kestDescriptionAllocate(storage, sizeof(T) * count));
}

// A copy of text (at most capacity bytes, NUL-terminated or not); null when allocation fails.
const char * kestDescriptionCopyText(kestDescriptionStorage * storage, const char * text, size_t capacity);

// The top-level boxes through io, and the brands (from the model, else from the first 'ftyp' the
// walk reads).
kestResult kestDescribeBoxesAndBrands(kestDescriptionStorage * storage, const kestDecoderData * data, kestIO * io);

// A list of property records copied from a kestArray of kestProperty.
kestResult kestDescribeProperties(kestDescriptionStorage * storage,
                                  const kestArray * properties,
                                  const kestPropertyDescription * const ** outList,
                                  uint32_t * outCount);

// Fills the sample-transform fields of a 'sato' item's record: reads its payload through io
// (or the meta's 'idat') and parses it with inputCount inputs.
kestResult kestDescribeSampleTransform(kestDescriptionStorage * storage,
                                       const kestDecoderItem & item,
                                       uint32_t inputCount,
                                       kestIO * io,
                                       kestItemDescription * described);

// Fills the grid fields of a 'grid' item's record: reads its payload through the decoder's input
// (or the meta's 'idat') and checks it against the decoder's size limits.
kestResult kestDescribeGrid(kestDescriptionStorage * storage, const kestDecoder & decoder, const kestDecoderItem & item, kestItemDescription * described);
