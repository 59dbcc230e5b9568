// Fixtures shared by the decoding tests: a decoder with its private state built by hand, items
// added straight to its model, and an input source whose data arrives when the test says so.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "container/meta.h"
#include "core/memory.h"
#include "decode/decoder.h"
#include "decode/item_data.h"

namespace kest_test {

// A kestIO over a byte string. Only the first `available` bytes have arrived: a read that needs
// more answers KEST_RESULT_WAITING_ON_IO. A non-persistent source hands out one scratch buffer
// that it scribbles over on every read, so a view kept too long shows wrong bytes.
class TestSource
{
public:
    TestSource(std::vector<uint8_t> content, bool persistent, bool knownSize = true)
        : bytes(std::move(content)), available(bytes.size())
    {
        io.read = read;
        io.destroy = [](kestIO *) {}; // the test owns the source
        io.persistent = persistent ? KEST_TRUE : KEST_FALSE;
        io.sizeHint = knownSize ? bytes.size() : 0;
        io.data = this;
    }
    TestSource(const TestSource &) = delete;
    TestSource & operator=(const TestSource &) = delete;

    kestIO io = {};
    std::vector<uint8_t> bytes;
    size_t available;
    int readCount = 0;

private:
    static kestResult read(kestIO * io, uint32_t, uint64_t offset, uint64_t size, kestROData * out)
    {
        TestSource * self = static_cast<TestSource *>(io->data);
        ++self->readCount;
        if (offset > self->bytes.size()) {
            return KEST_RESULT_IO_ERROR;
        }
        const uint64_t count = std::min<uint64_t>(size, self->bytes.size() - offset);
        if (offset + count > self->available) {
            return KEST_RESULT_WAITING_ON_IO;
        }
        const uint8_t * start = self->bytes.data() + offset;
        if (io->persistent) {
            out->data = start;
        } else {
            std::fill(self->scratch_.begin(), self->scratch_.end(), 0xEE);
            self->scratch_.assign(start, start + count);
            out->data = self->scratch_.data();
        }
        out->size = count;
        return KEST_RESULT_OK;
    }

    std::vector<uint8_t> scratch_;
};

// A decoder with a fresh private state, as a parse leaves it before the reset.
class TestDecoder
{
public:
    TestDecoder()
    {
        decoder = kestDecoderCreate();
        EXPECT_NE(decoder, nullptr);
        decoder->data = kestDecoderDataCreate(&decoder->diag);
        EXPECT_NE(decoder->data, nullptr);
    }
    ~TestDecoder() { kestDecoderDestroy(decoder); }
    TestDecoder(const TestDecoder &) = delete;
    TestDecoder & operator=(const TestDecoder &) = delete;

    kestMeta * meta() const { return decoder->data->meta; }
    const char * error() const { return decoder->diag.error; }

    // Adds an item made of the given extents; its size is their sum.
    kestDecoderItem * addItem(uint32_t id, const char type[4], const std::vector<kestExtent> & extents, bool idatStored = false)
    {
        kestDecoderItem * item = nullptr;
        EXPECT_EQ(kestMetaFindOrCreateItem(meta(), id, &item), KEST_RESULT_OK);
        memcpy(item->type, type, 4);
        item->idatStored = idatStored ? KEST_TRUE : KEST_FALSE;
        for (const kestExtent & extent : extents) {
            *kestArrayPushTyped<kestExtent>(&item->extents) = extent;
            item->size += extent.size;
        }
        return item;
    }

    // The decoder's record of the bytes it read of the item.
    kestItemBytes * bytesOf(const kestDecoderItem * item) const { return kestDecoderItemBytes(decoder->data, item); }

    kestDecoder * decoder = nullptr;
};

inline kestProperty * addProperty(kestDecoderItem * item, const char type[4])
{
    kestProperty * property = kestArrayPushTyped<kestProperty>(&item->properties);
    memcpy(property->type, type, 4);
    return property;
}

// count bytes counting up from first, wrapping at 256.
inline std::vector<uint8_t> countingBytes(size_t count, uint8_t first = 0)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

} // namespace kest_test
