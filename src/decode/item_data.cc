// Reading item and sample bytes through the input source. Bytes are fetched only when needed and
// kept, and views are handed out instead of copies wherever the bytes stay valid: a persistent
// source's views, or the meta's 'idat'.
#include <algorithm>
#include <cstring>

#include "core/diagnostics.h"
#include "core/memory.h"
#include "core/result.h"
#include "decode/item_data.h"

namespace {

struct ItemReadRange {
    uint64_t offset; // first byte wanted, inside the item
    uint64_t size; // bytes wanted from there
    uint64_t end; // the item is gathered from its start up to here
};

kestResult readFromSource(kestIO * io, uint64_t offset, uint64_t size, kestROData * out)
{
    if (!io || !io->read) {
        return KEST_RESULT_IO_NOT_SET;
    }
    *out = {};
    return io->read(io, 0, offset, size, out);
}

uint64_t sizeHintOf(const kestIO * io)
{
    return io ? io->sizeHint : 0;
}

kestResult checkItemReadable(const kestDecoderItem * item, const kestIO * io, uint64_t offset, kestDiagnostics * diag)
{
    if (item->extents.count == 0) {
        kestDiagnosticsPrintf(diag, "Item ID %u has zero extents", item->id);
        return KEST_RESULT_TRUNCATED_DATA;
    }
    if (item->idatStored && item->meta->idat.size == 0) {
        kestDiagnosticsPrintf(diag, "Item ID %u is stored in an idat, but no associated idat box was found", item->id);
        return KEST_RESULT_NO_CONTENT;
    }
    const uint64_t sizeHint = sizeHintOf(io);
    if (sizeHint != 0 && item->size > sizeHint) {
        kestDiagnosticsPrintf(diag, "Item ID %u reported size failed size hint sanity check. Truncated data?", item->id);
        return KEST_RESULT_TRUNCATED_DATA;
    }
    if (offset >= item->size) {
        kestDiagnosticsPrintf(diag, "Item ID %u read has overflowing offset", item->id);
        return KEST_RESULT_TRUNCATED_DATA;
    }
    return KEST_RESULT_OK;
}

// The bytes of one extent (at most size of them) from the 'idat' or the file.
kestResult readExtent(const kestDecoderItem * item, kestIO * io, const kestExtent & extent, uint64_t size, kestROData * out, kestDiagnostics * diag)
{
    if (item->idatStored) {
        const kestRWData & idat = item->meta->idat;
        if (extent.offset > idat.size) {
            kestDiagnosticsPrintf(diag, "Item ID %u has impossible extent offset in idat buffer", item->id);
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
        if (extent.size > idat.size - extent.offset) {
            kestDiagnosticsPrintf(diag, "Item ID %u has impossible extent size in idat buffer", item->id);
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
        out->data = idat.data + extent.offset;
        out->size = size;
        return KEST_RESULT_OK;
    }

    const uint64_t sizeHint = sizeHintOf(io);
    if (sizeHint != 0 && extent.offset > sizeHint) {
        kestDiagnosticsPrintf(diag, "Item ID %u extent offset failed size hint sanity check. Truncated data?", item->id);
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    KEST_CHECK_RESULT(readFromSource(io, extent.offset, size, out));
    if (out->size < size) {
        kestDiagnosticsPrintf(diag, "Item ID %u tried to read %zu bytes, but only received %zu bytes", item->id, static_cast<size_t>(size),
                              static_cast<size_t>(out->size));
        return KEST_RESULT_TRUNCATED_DATA;
    }
    return KEST_RESULT_OK;
}

// The largest buffer the item's claimed size may make us allocate before its bytes are seen:
// the whole item when the source or the 'idat' shows that many bytes exist, else nothing.
uint64_t reservableItemSize(const kestDecoderItem * item, const kestIO * io)
{
    const uint64_t bound = sizeHintOf(io) != 0 ? sizeHintOf(io) : (item->idatStored ? item->meta->idat.size : 0);
    return item->size <= bound ? item->size : 0;
}

// Makes room for bytesNeeded gathered bytes. When the whole item may be reserved the buffer gets
// its final size at once and never moves again, so views handed out earlier stay valid. A source
// of unknown size only grows it as bytes actually arrive, so that a size claimed by the file
// cannot make us allocate more than the source delivers.
kestResult reserveMergedExtents(kestItemBytes * bytes, const kestDecoderItem * item, const kestIO * io, uint64_t bytesNeeded, uint64_t end)
{
    kestRWData & merged = bytes->data;
    if (bytesNeeded <= merged.size) {
        return KEST_RESULT_OK;
    }
    uint64_t newSize = reservableItemSize(item, io);
    if (newSize < bytesNeeded) {
        newSize = std::max(bytesNeeded, std::min(end, merged.size * 2));
    }
    if (newSize > SIZE_MAX) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    return kestRWDataRealloc(&merged, static_cast<size_t>(newSize));
}

// Gathers the item from its start up to range.end into bytes: as a view of the one extent when
// its bytes stay valid, else as an owned copy.
kestResult gatherExtents(kestItemBytes * bytes, const kestDecoderItem * item, kestIO * io, const ItemReadRange & range, kestDiagnostics * diag)
{
    const bool zeroCopy = item->extents.count == 1 && (item->idatStored || (io && io->persistent));
    if (!zeroCopy && !bytes->ownsData) {
        bytes->data = {}; // a view from an earlier read: never freed here
        bytes->ownsData = KEST_TRUE;
    }
    // Until the gathering completes, what the buffer holds must not pass for the whole item.
    bytes->partial = KEST_TRUE;

    uint64_t gathered = 0;
    for (uint32_t i = 0; i < item->extents.count && gathered < range.end; ++i) {
        const kestExtent & extent = *kestArrayAt<kestExtent>(&item->extents, i);
        const uint64_t chunkSize = std::min(extent.size, range.end - gathered);
        kestROData chunk = {};
        KEST_CHECK_RESULT(readExtent(item, io, extent, chunkSize, &chunk, diag));
        if (zeroCopy) {
            if (bytes->ownsData) {
                kestRWDataFree(&bytes->data);
                bytes->ownsData = KEST_FALSE;
            }
            bytes->data.data = const_cast<uint8_t *>(chunk.data);
            bytes->data.size = chunkSize;
        } else {
            KEST_CHECK_RESULT(reserveMergedExtents(bytes, item, io, gathered + chunkSize, range.end));
            if (chunkSize > bytes->data.size - gathered) {
                return KEST_RESULT_INTERNAL_ERROR;
            }
            if (chunkSize != 0) {
                memcpy(bytes->data.data + gathered, chunk.data, static_cast<size_t>(chunkSize));
            }
        }
        gathered += chunkSize;
    }
    if (gathered < range.end) {
        kestDiagnosticsPrintf(diag, "Item ID %u has %zu unexpected trailing bytes", item->id, static_cast<size_t>(range.end - gathered));
        return KEST_RESULT_TRUNCATED_DATA;
    }
    bytes->partial = (range.end != item->size) ? KEST_TRUE : KEST_FALSE;
    return KEST_RESULT_OK;
}

kestResult prepareItemSample(kestDecoder * decoder, kestDecodeSample * sample, uint64_t bytesToRead)
{
    if (!decoder->data || !decoder->data->meta) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    const kestDecoderItem * item = kestMetaFindItem(decoder->data->meta, sample->itemID);
    if (!item) {
        return KEST_RESULT_INTERNAL_ERROR; // samples are built from the meta's own items
    }
    kestItemBytes * bytes = kestDecoderItemBytes(decoder->data, item);
    if (!bytes) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    kestROData view = {};
    KEST_CHECK_RESULT(kestItemBytesRead(bytes, item, decoder->io, &view, sample->offset, bytesToRead, &decoder->diag));
    if (sample->ownsData) {
        kestRWDataFree(&sample->data);
    }
    sample->data.data = const_cast<uint8_t *>(view.data);
    sample->data.size = view.size;
    sample->ownsData = KEST_FALSE;
    sample->partialData = bytes->partial;
    return KEST_RESULT_OK;
}

kestResult prepareTrackSample(kestDecoder * decoder, kestDecodeSample * sample, uint64_t bytesToRead)
{
    kestIO * io = decoder->io;
    const uint64_t sizeHint = sizeHintOf(io);
    if (sizeHint != 0 && sample->offset > sizeHint) {
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    kestROData view = {};
    KEST_CHECK_RESULT(readFromSource(io, sample->offset, bytesToRead, &view));
    if (view.size < bytesToRead) {
        return KEST_RESULT_TRUNCATED_DATA;
    }
    if (io->persistent) {
        if (sample->ownsData) {
            kestRWDataFree(&sample->data);
        }
        sample->data.data = const_cast<uint8_t *>(view.data);
        sample->data.size = bytesToRead;
        sample->ownsData = KEST_FALSE;
    } else {
        // The source may reuse its buffer on the next read: keep a copy.
        if (!sample->ownsData) {
            sample->data = {};
            sample->ownsData = KEST_TRUE;
        }
        if (bytesToRead > SIZE_MAX) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        KEST_CHECK_RESULT(kestRWDataSet(&sample->data, view.data, static_cast<size_t>(bytesToRead)));
    }
    sample->partialData = (bytesToRead < sample->size) ? KEST_TRUE : KEST_FALSE;
    return KEST_RESULT_OK;
}

} // namespace

kestResult kestItemBytesRead(kestItemBytes * bytes,
                             const kestDecoderItem * item,
                             kestIO * io,
                             kestROData * outData,
                             uint64_t offset,
                             uint64_t partialByteCount,
                             kestDiagnostics * diag)
{
    kestRWData & merged = bytes->data;
    if (merged.size != 0 && !bytes->partial) {
        if (offset >= merged.size) {
            kestDiagnosticsPrintf(diag, "Item ID %u read has overflowing offset", item->id);
            return KEST_RESULT_TRUNCATED_DATA;
        }
        outData->data = merged.data + offset;
        outData->size = merged.size - offset;
        return KEST_RESULT_OK;
    }

    KEST_CHECK_RESULT(checkItemReadable(item, io, offset, diag));
    ItemReadRange range;
    range.offset = offset;
    range.size = item->size - offset;
    if (partialByteCount != 0 && partialByteCount < range.size) {
        range.size = partialByteCount;
    }
    range.end = offset + range.size;
    KEST_CHECK_RESULT(gatherExtents(bytes, item, io, range, diag));

    outData->data = merged.data + range.offset;
    outData->size = range.size;
    return KEST_RESULT_OK;
}

void kestItemBytesFree(kestItemBytes * bytes)
{
    if (bytes->ownsData) {
        kestRWDataFree(&bytes->data);
    }
    *bytes = {};
}

kestItemBytes * kestDecoderItemBytes(kestDecoderData * data, const kestDecoderItem * item)
{
    uint32_t position = 0;
    if (!kestMetaFindItemPosition(item->meta, item->id, &position)) {
        return nullptr;
    }
    if (!data->itemBytes.elements && !kestArrayCreate(&data->itemBytes, sizeof(kestItemBytesTable), 1)) {
        return nullptr;
    }
    kestItemBytesTable * table = nullptr;
    for (uint32_t t = 0; t < data->itemBytes.count && !table; ++t) {
        kestItemBytesTable * candidate = kestArrayAt<kestItemBytesTable>(&data->itemBytes, t);
        table = candidate->meta == item->meta ? candidate : nullptr;
    }
    if (!table) {
        table = kestArrayPushTyped<kestItemBytesTable>(&data->itemBytes);
        if (!table) {
            return nullptr;
        }
        table->meta = item->meta;
        if (!kestArrayCreate(&table->entries, sizeof(kestItemBytes), item->meta->items.count ? item->meta->items.count : 1)) {
            kestArrayPop(&data->itemBytes);
            return nullptr;
        }
    }
    // Items may be added to a meta after its table was made (tests compose models by hand).
    while (table->entries.count <= position) {
        if (!kestArrayPush(&table->entries)) {
            return nullptr;
        }
    }
    return kestArrayAt<kestItemBytes>(&table->entries, position);
}

kestResult kestDecoderItemRead(kestDecoderData * data,
                               const kestDecoderItem * item,
                               kestIO * io,
                               kestROData * outData,
                               uint64_t offset,
                               uint64_t partialByteCount,
                               kestDiagnostics * diag)
{
    kestItemBytes * bytes = kestDecoderItemBytes(data, item);
    if (!bytes) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    return kestItemBytesRead(bytes, item, io, outData, offset, partialByteCount, diag);
}

kestResult kestDecoderPrepareSample(kestDecoder * decoder, kestDecodeSample * sample, uint64_t partialByteCount)
{
    if (sample->data.size != 0 && !sample->partialData) {
        return KEST_RESULT_OK;
    }
    uint64_t bytesToRead = sample->size;
    if (partialByteCount != 0 && partialByteCount < bytesToRead) {
        bytesToRead = partialByteCount;
    }
    if (sample->itemID != 0) {
        return prepareItemSample(decoder, sample, bytesToRead);
    }
    return prepareTrackSample(decoder, sample, bytesToRead);
}
