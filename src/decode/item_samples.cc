// Tiles and the coded samples they are fed: one or more samples per image item (progressive
// layers from 'a1lx', a layer chosen by 'lsel'), one sample per entry of a track's sample table.
#include <cinttypes>
#include <cstring>

#include "core/diagnostics.h"
#include "core/memory.h"
#include "core/result.h"
#include "decode/item_data.h"

namespace {

// AV1 allows at most four spatial layers (operating point selection, AV1 section 7.18); 'a1lx'
// describes the sizes of the first three and the fourth takes what remains.
constexpr uint32_t kMaxLayerCount = 4;
constexpr uint16_t kAllLayers = 0xFFFF;
constexpr uint8_t kMaxSpatialID = 3;

struct ItemLayers {
    uint64_t sizes[kMaxLayerCount];
    uint32_t count;
};

// Splits the item into the layers 'a1lx' describes. A listed size of 0 ends the list; the last
// layer always takes whatever the listed sizes leave.
kestResult splitLayers(const kestDecoderItem * item, const kestLayeredImageIndexingProperty & a1lx, ItemLayers * layers, kestDiagnostics * diag)
{
    uint64_t remaining = item->size;
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t layerSize = a1lx.layerSize[i];
        if (layerSize == 0) {
            layers->sizes[i] = remaining;
            layers->count = i + 1;
            return KEST_RESULT_OK;
        }
        if (layerSize >= remaining) {
            kestDiagnosticsPrintf(diag, "a1lx layer index [%d] does not fit in item size", static_cast<int>(i));
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
        layers->sizes[i] = layerSize;
        remaining -= layerSize;
    }
    layers->sizes[3] = remaining;
    layers->count = kMaxLayerCount;
    return KEST_RESULT_OK;
}

kestResult pushSample(kestCodecDecodeInput * input, uint32_t itemID, uint64_t offset, uint64_t size, uint8_t spatialID, kestBool sync)
{
    kestDecodeSample * sample = kestArrayPushTyped<kestDecodeSample>(&input->samples);
    if (!sample) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    sample->itemID = itemID;
    sample->offset = offset;
    sample->size = size;
    sample->spatialID = spatialID;
    sample->sync = sync;
    return KEST_RESULT_OK;
}

// The one sample of an item whose 'lsel' asks for a single layer: the layers up to and including
// it, decoded together so that the codec can output the chosen one.
kestResult pushSelectedLayer(kestCodecDecodeInput * input,
                             const kestDecoderItem * item,
                             const ItemLayers * layers,
                             uint16_t layerID,
                             kestDiagnostics * diag)
{
    input->allLayers = KEST_TRUE;
    uint64_t size = item->size;
    if (layers) {
        if (layerID >= layers->count) {
            kestDiagnosticsPrintf(diag, "lsel property requests layer index [%u] which isn't present in a1lx property ([%u] layers)",
                                  layerID, layers->count);
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
        size = 0;
        for (uint32_t i = 0; i <= layerID; ++i) {
            size += layers->sizes[i];
        }
    }
    if (layerID > kMaxSpatialID) {
        return KEST_RESULT_INTERNAL_ERROR; // the 'lsel' parser refuses such layers
    }
    return pushSample(input, item->id, 0, size, static_cast<uint8_t>(layerID), KEST_TRUE);
}

kestResult pushAllLayers(kestCodecDecodeInput * input, const kestDecoderItem * item, const ItemLayers & layers, uint32_t imageCountLimit, kestDiagnostics * diag)
{
    if (imageCountLimit != 0 && imageCountLimit < layers.count) {
        kestDiagnosticsPrintf(diag, "Exceeded kestDecoder's imageCountLimit (progressive)");
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    input->allLayers = KEST_TRUE;
    uint64_t offset = 0;
    for (uint32_t i = 0; i < layers.count; ++i) {
        KEST_CHECK_RESULT(pushSample(input, item->id, offset, layers.sizes[i], kAnySpatialID, i == 0 ? KEST_TRUE : KEST_FALSE));
        offset += layers.sizes[i];
    }
    return KEST_RESULT_OK;
}

// Finds the sample-to-chunk entry of each chunk in turn. ISO/IEC 14496-12 lists the entries by
// increasing first chunk, so a cursor that only moves forward finds them in linear time. A table
// out of order follows the rule that the last entry, in table order, whose first chunk is not
// after the chunk applies. Only entries whose first chunk is below that of every later entry can
// ever be that last one, and in table order their first chunks increase: the cursor moves forward
// over just those, so a hostile order costs linear time as well, not entries times chunks.
class SampleToChunkCursor
{
public:
    explicit SampleToChunkCursor(const kestArray * entries) : entries_(entries) {}
    ~SampleToChunkCursor() { kestFree(candidates_); }
    SampleToChunkCursor(const SampleToChunkCursor &) = delete;
    SampleToChunkCursor & operator=(const SampleToChunkCursor &) = delete;

    // False when the list of candidates for an out-of-order table cannot be allocated.
    bool start()
    {
        bool ordered = true;
        for (uint32_t i = 1; i < entries_->count && ordered; ++i) {
            ordered = at(i)->firstChunk >= at(i - 1)->firstChunk;
        }
        if (ordered) {
            return true;
        }
        candidates_ = static_cast<uint32_t *>(kestAllocU64(static_cast<uint64_t>(entries_->count) * sizeof(uint32_t)));
        if (!candidates_) {
            return false;
        }
        // Walk back from the last entry, keeping each entry whose first chunk is below all later ones.
        uint32_t kept = 0;
        for (uint32_t i = entries_->count; i > 0; --i) {
            if (kept == 0 || at(i - 1)->firstChunk < at(candidates_[kept - 1])->firstChunk) {
                candidates_[kept++] = i - 1;
            }
        }
        // Into table order.
        for (uint32_t a = 0, b = kept - 1; a < b; ++a, --b) {
            const uint32_t swapped = candidates_[a];
            candidates_[a] = candidates_[b];
            candidates_[b] = swapped;
        }
        candidateCount_ = kept;
        return true;
    }

    // The samples in chunk (counted from 1, in increasing order over the calls), or 0 when no
    // entry applies.
    uint32_t samplesInChunk(uint32_t chunk)
    {
        const uint32_t count = candidates_ ? candidateCount_ : entries_->count;
        while (next_ < count && entry(next_)->firstChunk <= chunk) {
            ++next_;
        }
        return next_ == 0 ? 0 : entry(next_ - 1)->samplesPerChunk;
    }

private:
    const kestSampleTableSampleToChunk * at(uint32_t i) const { return kestArrayAt<kestSampleTableSampleToChunk>(entries_, i); }
    // The nth entry the cursor walks over.
    const kestSampleTableSampleToChunk * entry(uint32_t n) const { return at(candidates_ ? candidates_[n] : n); }

    const kestArray * entries_;
    uint32_t * candidates_ = nullptr; // entry indices, only for a table out of order
    uint32_t candidateCount_ = 0;
    uint32_t next_ = 0;
};

kestResult reportEmptyChunk(kestDiagnostics * diag)
{
    kestDiagnosticsPrintf(diag, "Sample table contains a chunk with 0 samples");
    return KEST_RESULT_BMFF_PARSE_FAILED;
}

kestResult reportSizeHintExceeded(kestDiagnostics * diag)
{
    kestDiagnosticsPrintf(diag, "Exceeded kestIO's sizeHint, possibly truncated data");
    return KEST_RESULT_BMFF_PARSE_FAILED;
}

// Counts the samples before any is allocated, so that a few bytes of 'stsc' cannot claim more
// sample records than the limits and the file allow. A table with one common sample size has no
// per-sample entries to bound its count, so its samples must also fit in a file of known size;
// when neither the size nor a count limit is known, the list may hold at most one sample per byte
// received so far, which keeps its memory in proportion to the input.
kestResult checkSampleCount(const kestSampleTable * sampleTable, uint32_t imageCountLimit, uint64_t sizeHint, kestDiagnostics * diag)
{
    const bool unbounded = imageCountLimit == 0 && sizeHint == 0 && sampleTable->allSamplesSize != 0;
    SampleToChunkCursor cursor(&sampleTable->sampleToChunks);
    if (!cursor.start()) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    uint64_t sampleCount = 0;
    for (uint32_t chunk = 1; chunk <= sampleTable->chunks.count; ++chunk) {
        const uint32_t samplesInChunk = cursor.samplesInChunk(chunk);
        if (samplesInChunk == 0) {
            return reportEmptyChunk(diag);
        }
        sampleCount += samplesInChunk;
        if (imageCountLimit != 0 && sampleCount > imageCountLimit) {
            kestDiagnosticsPrintf(diag, "Exceeded kestDecoder's imageCountLimit");
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
        if (sizeHint != 0 && sampleTable->allSamplesSize != 0 && sampleCount > sizeHint / sampleTable->allSamplesSize) {
            return reportSizeHintExceeded(diag);
        }
        if (unbounded && sampleCount > sampleTable->receivedEnd) {
            kestDiagnosticsPrintf(diag, "Sample table claims more samples than the %" PRIu64 " bytes received can hold",
                                  sampleTable->receivedEnd);
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
    }
    return KEST_RESULT_OK;
}

// The size of the next sample: the common size, or the next entry of the size list.
bool nextSampleSize(const kestSampleTable * sampleTable, uint32_t * sizeIndex, uint32_t * size)
{
    if (sampleTable->allSamplesSize != 0) {
        *size = sampleTable->allSamplesSize;
        return true;
    }
    if (*sizeIndex >= sampleTable->sampleSizes.count) {
        return false;
    }
    *size = *kestArrayAt<uint32_t>(&sampleTable->sampleSizes, *sizeIndex);
    ++*sizeIndex;
    return true;
}

kestResult pushChunkSamples(kestCodecDecodeInput * input,
                            const kestSampleTable * sampleTable,
                            uint64_t chunkOffset,
                            uint32_t samplesInChunk,
                            uint32_t * sizeIndex,
                            uint64_t sizeHint,
                            kestDiagnostics * diag)
{
    uint64_t offset = chunkOffset;
    for (uint32_t i = 0; i < samplesInChunk; ++i) {
        uint32_t size = 0;
        if (!nextSampleSize(sampleTable, sizeIndex, &size)) {
            kestDiagnosticsPrintf(diag, "Truncated sample table");
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
        KEST_CHECK_RESULT(pushSample(input, 0, offset, size, kAnySpatialID, KEST_FALSE));
        if (offset > UINT64_MAX - size) {
            kestDiagnosticsPrintf(diag, "Sample table contains an offset/size pair which overflows: [%" PRIu64 " / %u]", offset, size);
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
        offset += size;
        if (sizeHint != 0 && offset > sizeHint) {
            return reportSizeHintExceeded(diag);
        }
    }
    return KEST_RESULT_OK;
}

// Marks the keyframes listed by 'stss'; numbers count from 1 and those naming no sample are
// ignored. The first sample always starts a decodable sequence.
void markSyncSamples(kestCodecDecodeInput * input, const kestSampleTable * sampleTable)
{
    if (!sampleTable->hasSyncSampleBox) {
        // No 'stss': every sample is a sync sample (ISO/IEC 14496-12, 8.6.2.1).
        for (uint32_t i = 0; i < input->samples.count; ++i) {
            kestArrayAt<kestDecodeSample>(&input->samples, i)->sync = KEST_TRUE;
        }
        return;
    }
    for (uint32_t i = 0; i < sampleTable->syncSamples.count; ++i) {
        const uint32_t sampleNumber = kestArrayAt<kestSyncSample>(&sampleTable->syncSamples, i)->sampleNumber;
        if (sampleNumber >= 1 && sampleNumber <= input->samples.count) {
            kestArrayAt<kestDecodeSample>(&input->samples, sampleNumber - 1)->sync = KEST_TRUE;
        }
    }
    if (input->samples.count > 0) {
        kestArrayAt<kestDecodeSample>(&input->samples, 0)->sync = KEST_TRUE;
    }
}

} // namespace

kestTile * kestDecoderCreateTile(kestDecoderData * data, kestCodecType codecType, uint32_t width, uint32_t height, uint8_t operatingPoint)
{
    kestTile * tile = kestArrayPushTyped<kestTile>(&data->tiles);
    if (!tile) {
        return nullptr;
    }
    tile->image = kestImageCreateEmpty();
    tile->input = kestCodecDecodeInputCreate();
    if (!tile->image || !tile->input) {
        kestImageDestroy(tile->image);
        kestCodecDecodeInputDestroy(tile->input);
        kestArrayPop(&data->tiles);
        return nullptr;
    }
    tile->codecType = codecType;
    tile->width = width;
    tile->height = height;
    tile->operatingPoint = operatingPoint;
    return tile;
}

kestResult kestDecoderBuildItemSamples(kestCodecDecodeInput * input,
                                       const kestDecoderItem * item,
                                       kestBool allowProgressive,
                                       uint32_t imageCountLimit,
                                       uint64_t sizeHint,
                                       kestDiagnostics * diag,
                                       kestBool * progressive)
{
    *progressive = KEST_FALSE;
    if (sizeHint != 0 && item->size > sizeHint) {
        return reportSizeHintExceeded(diag);
    }

    ItemLayers layers = {};
    const kestProperty * a1lx = kestPropertyFind(&item->properties, "a1lx");
    if (a1lx) {
        KEST_CHECK_RESULT(splitLayers(item, a1lx->a1lx, &layers, diag));
    }
    const kestProperty * lsel = kestPropertyFind(&item->properties, "lsel");
    const bool selectsOneLayer = lsel && lsel->lsel.layerID != kAllLayers;
    // A layered item without a layer selection can be shown layer by layer.
    *progressive = (a1lx && !selectsOneLayer) ? KEST_TRUE : KEST_FALSE;

    if (selectsOneLayer) {
        return pushSelectedLayer(input, item, a1lx ? &layers : nullptr, lsel->lsel.layerID, diag);
    }
    if (*progressive && allowProgressive) {
        return pushAllLayers(input, item, layers, imageCountLimit, diag);
    }
    return pushSample(input, item->id, 0, item->size, kAnySpatialID, KEST_TRUE);
}

kestResult kestDecoderBuildTrackSamples(kestCodecDecodeInput * input,
                                        const kestSampleTable * sampleTable,
                                        uint32_t imageCountLimit,
                                        uint64_t sizeHint,
                                        kestDiagnostics * diag)
{
    KEST_CHECK_RESULT(checkSampleCount(sampleTable, imageCountLimit, sizeHint, diag));

    SampleToChunkCursor cursor(&sampleTable->sampleToChunks);
    if (!cursor.start()) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    uint32_t sizeIndex = 0;
    for (uint32_t chunk = 1; chunk <= sampleTable->chunks.count; ++chunk) {
        const uint32_t samplesInChunk = cursor.samplesInChunk(chunk);
        if (samplesInChunk == 0) {
            return reportEmptyChunk(diag);
        }
        const uint64_t chunkOffset = kestArrayAt<kestSampleTableChunk>(&sampleTable->chunks, chunk - 1)->offset;
        KEST_CHECK_RESULT(pushChunkSamples(input, sampleTable, chunkOffset, samplesInChunk, &sizeIndex, sizeHint, diag));
    }
    markSyncSamples(input, sampleTable);
    return KEST_RESULT_OK;
}
