// Moving between images: random access from the nearest keyframe, keyframe queries, timing, the
// byte range an image needs, and how much of an incrementally decoded image is ready.
#include <cmath>
#include <cstring>

#include "core/diagnostics.h"
#include "core/result.h"
#include "decode/decoder.h"
#include "decode/frame.h"

namespace {

const kestTile * tileAt(const kestDecoderData * data, uint32_t index)
{
    return kestArrayAt<kestTile>(&data->tiles, index);
}

const kestDecodeSample * sampleAt(const kestTile * tile, uint32_t index)
{
    return kestArrayAt<kestDecodeSample>(&tile->input->samples, index);
}

// imageCount is signed, so it is tested above 0 before the cast; a negative count turned unsigned
// would let huge indices through.
bool frameInRange(const kestDecoder * decoder, uint32_t frameIndex)
{
    return decoder->imageCount > 0 && frameIndex < static_cast<uint32_t>(decoder->imageCount);
}

// The 'stts' delta covering sample i; the last entry covers every sample beyond the table.
uint64_t sampleDuration(const kestSampleTable * table, uint64_t i)
{
    const kestArray & entries = table->timeToSamples;
    // Without 'stts' entries a sample lasts one tick, which agrees with durationBefore returning
    // the plain count.
    if (entries.count == 0) {
        return 1;
    }
    uint64_t total = 0;
    for (uint32_t e = 0; e < entries.count; ++e) {
        const kestSampleTableTimeToSample * entry = kestArrayAt<kestSampleTableTimeToSample>(&entries, e);
        total += entry->sampleCount;
        // With entries of 2 samples at delta 10 and 3 at delta 20, sample 1 is below the total of
        // 2 and gets 10, and sample 2 is below 5 and gets 20. Sample 9 passes both and takes the
        // 20 after the loop.
        if (i < total) {
            return entry->sampleDelta;
        }
    }
    return kestArrayAt<kestSampleTableTimeToSample>(&entries, entries.count - 1)->sampleDelta;
}

// Sum of the durations of samples 0 to count - 1, one 'stts' entry at a time.
uint64_t durationBefore(const kestSampleTable * table, uint64_t count)
{
    const kestArray & entries = table->timeToSamples;
    if (entries.count == 0) {
        return count;
    }
    uint64_t sum = 0;
    uint64_t remaining = count;
    for (uint32_t e = 0; e < entries.count && remaining != 0; ++e) {
        const kestSampleTableTimeToSample * entry = kestArrayAt<kestSampleTableTimeToSample>(&entries, e);
        const bool isLast = e + 1 == entries.count;
        // The last entry takes whatever remains, even beyond its own count, to match
        // sampleDuration. With 2 samples at 10 and 3 at 20, a count of 7 gives 2 * 10 + 5 * 20 =
        // 120.
        const uint64_t covered = isLast ? remaining : (remaining < entry->sampleCount ? remaining : entry->sampleCount);
        sum += covered * entry->sampleDelta;
        remaining -= covered;
    }
    return sum;
}

// The file range holding an item sample: its offset skipped and its size covered across the
// item's extents in order.
kestResult itemSampleExtent(const kestMeta * meta, const kestDecodeSample * sample, kestExtent * out)
{
    const kestDecoderItem * item = kestMetaFindItem(meta, sample->itemID);
    if (!item || item->extents.count == 0) {
        return KEST_RESULT_TRUNCATED_DATA;
    }
    *out = {};
    // The bytes of such an item lie in the 'meta' box's 'idat', so the range stays empty and
    // mergeExtent adds nothing for it.
    if (item->idatStored) {
        return meta->idat.size != 0 ? KEST_RESULT_OK : KEST_RESULT_NO_CONTENT;
    }
    // An empty sample would skip the loop below and leave lowest at UINT64_MAX, making the final
    // subtraction wrap.
    if (sample->size == 0) {
        return KEST_RESULT_TRUNCATED_DATA;
    }
    uint64_t toSkip = sample->offset;
    uint64_t needed = sample->size;
    // Extents are listed in item order, which need not be file order, so the lowest start and the
    // highest end are tracked separately.
    uint64_t lowest = UINT64_MAX;
    uint64_t highestEnd = 0;
    for (uint32_t e = 0; e < item->extents.count && needed != 0; ++e) {
        const kestExtent * extent = kestArrayAt<kestExtent>(&item->extents, e);
        if (extent->offset > UINT64_MAX - extent->size) {
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
        // The sample starts at or after the end of this extent. Equality belongs here too: it
        // passes over empty extents and one that ends exactly where the sample begins.
        if (toSkip >= extent->size) {
            toSkip -= extent->size;
            continue;
        }
        // For extents of 50 bytes at 100 and 80 bytes at 300, a sample at offset 30 with size 60
        // takes 20 bytes from 130 and 40 from 300. The result is offset 130 and size 210, with the
        // gap between the extents included.
        const uint64_t start = extent->offset + toSkip;
        const uint64_t available = extent->size - toSkip;
        const uint64_t taken = available < needed ? available : needed;
        // Once the sample has begun, it continues at the very start of the following extents.
        toSkip = 0;
        needed -= taken;
        lowest = start < lowest ? start : lowest;
        highestEnd = start + taken > highestEnd ? start + taken : highestEnd;
    }
    // The extents ended before the sample was covered, so a range built from them would be too
    // short.
    if (needed != 0) {
        return KEST_RESULT_TRUNCATED_DATA;
    }
    out->offset = lowest;
    out->size = highestEnd - lowest;
    return KEST_RESULT_OK;
}

// Grows the running range to the smallest one that holds both, gaps included: 50 bytes at 100
// merged with 20 bytes at 300 become 220 bytes at 100. A size of 0 means nothing has been
// collected yet, so the first real range replaces it whatever its offset.
kestResult mergeExtent(kestExtent * running, const kestExtent & sample)
{
    if (running->size == 0) {
        *running = sample;
        return KEST_RESULT_OK;
    }
    if (sample.size == 0) {
        return KEST_RESULT_OK;
    }
    // Both ends are checked before they are computed, since a wrapped end would compare as small
    // and shrink the range.
    if (running->offset > UINT64_MAX - running->size || sample.offset > UINT64_MAX - sample.size) {
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    const uint64_t start = running->offset < sample.offset ? running->offset : sample.offset;
    const uint64_t runningEnd = running->offset + running->size;
    const uint64_t sampleEnd = sample.offset + sample.size;
    running->offset = start;
    running->size = (runningEnd > sampleEnd ? runningEnd : sampleEnd) - start;
    return KEST_RESULT_OK;
}

// Rows of the image a category fills that are decoded already.
uint32_t categoryDecodedRows(const kestDecoderData * data, const kestTileInfo & info, uint32_t height)
{
    // This also holds for a category without tiles (0 of 0), so a missing alpha plane does not
    // hold back the row count.
    if (info.decodedTileCount == info.tileCount) {
        return height;
    }
    // A sample transform or a layout without grid columns gives no partial rows; the columns test
    // also guards the division below.
    if (info.decodedTileCount == 0 || data->sampleTransformExpression.count != 0 || info.grid.columns == 0) {
        return 0;
    }
    // Integer division counts complete tile rows: with 3 columns, 7 decoded tiles of height 256
    // give 2 rows of tiles, or 512 pixel rows. The result is capped because the bottom tiles may
    // reach past the image.
    const uint64_t rows = static_cast<uint64_t>(info.decodedTileCount / info.grid.columns) * tileAt(data, info.firstTileIndex)->height;
    return rows < height ? static_cast<uint32_t>(rows) : height;
}

// Gain map rows scaled to the base image, never claiming a row whose gain map rows are missing.
uint32_t gainMapRowsOnBase(uint32_t gainMapRows, uint32_t gainMapHeight, uint32_t baseHeight)
{
    if (gainMapHeight == baseHeight) {
        return gainMapRows;
    }
    // With 270 of 540 gain map rows and a base height of 1080, this gives 540 base rows, which
    // scale back to 270. If the way back came out above the decoded rows, the answer would be 0
    // rather than too many.
    const float scaled = static_cast<float>(gainMapRows) / static_cast<float>(gainMapHeight) * static_cast<float>(baseHeight);
    const uint32_t s = static_cast<uint32_t>(std::floor(scaled));
    const double back = std::round(static_cast<double>(s) / baseHeight * gainMapHeight);
    return back > gainMapRows ? 0 : s;
}

} // namespace

extern "C" {

// Reaches a frame in one of three ways: the next frame is decoded directly, a complete current
// frame is kept as it is, and anything else is decoded forward, from a keyframe where that is
// needed or shorter.
kestResult kestDecoderNthImage(kestDecoder * decoder, uint32_t frameIndex)
{
    kestDiagnosticsClearError(&decoder->diag);
    kestDecoderData * data = decoder->data;
    if (!data) {
        return KEST_RESULT_NO_CONTENT;
    }
    if (!frameInRange(decoder, frameIndex)) {
        return KEST_RESULT_NO_IMAGES_REMAINING;
    }
    // Signed 64-bit arithmetic keeps the comparisons right while imageIndex is -1, before the
    // first image.
    const int64_t target = frameIndex;
    if (target == decoder->imageIndex + 1) {
        return kestDecoderNextImage(decoder);
    }
    // An incomplete current image falls through and is decoded again from its keyframe.
    if (target == decoder->imageIndex && kestDecoderImageIsComplete(data)) {
        return KEST_RESULT_OK;
    }
    const int64_t keyframe = kestDecoderNearestKeyframe(decoder, frameIndex);
    // Going back needs a restart, while going forward restarts only if a keyframe lies past the
    // next frame. From image 5 to 20, a keyframe at 16 skips frames 6 to 15, but one at 4 is
    // ignored and decoding goes on from 6.
    if (target <= decoder->imageIndex || keyframe > decoder->imageIndex + 1) {
        // One before the keyframe, so that the next call to kestDecoderNextImage decodes the
        // keyframe itself.
        decoder->imageIndex = static_cast<int32_t>(keyframe - 1);
        kestDecoderFlushCodecs(data);
        kestImageDropBorrowedPlanes(decoder->image);
    }
    while (decoder->imageIndex != target) {
        KEST_CHECK_RESULT(kestDecoderNextImage(decoder));
    }
    return KEST_RESULT_OK;
}

kestResult kestDecoderNthImageTiming(const kestDecoder * decoder, uint32_t frameIndex, kestImageTiming * outTiming)
{
    if (!decoder->data) {
        return KEST_RESULT_NO_CONTENT;
    }
    if (!frameInRange(decoder, frameIndex)) {
        return KEST_RESULT_NO_IMAGES_REMAINING;
    }
    const kestSampleTable * table = decoder->data->sourceSampleTable;
    // Without a source track there is no list of durations, so the current image's timing is given
    // for any index in range.
    if (!table) {
        *outTiming = decoder->imageTiming;
        return KEST_RESULT_OK;
    }
    outTiming->timescale = decoder->timescale;
    outTiming->ptsInTimescales = durationBefore(table, frameIndex);
    outTiming->durationInTimescales = sampleDuration(table, frameIndex);
    // A timescale of 0 would divide by zero; the tick values above are still filled in.
    if (decoder->timescale != 0) {
        const double timescale = static_cast<double>(decoder->timescale);
        outTiming->pts = static_cast<double>(outTiming->ptsInTimescales) / timescale;
        outTiming->duration = static_cast<double>(outTiming->durationInTimescales) / timescale;
    } else {
        outTiming->pts = 0.0;
        outTiming->duration = 0.0;
    }
    return KEST_RESULT_OK;
}

// A frame counts as a keyframe when its sample is a sync sample in all tiles, since decoding can
// only restart there if no tile depends on earlier samples. The test for zero tiles is needed
// because the loop would otherwise accept any index.
kestBool kestDecoderIsKeyframe(const kestDecoder * decoder, uint32_t frameIndex)
{
    const kestDecoderData * data = decoder->data;
    if (!data || data->tiles.count == 0) {
        return KEST_FALSE;
    }
    for (uint32_t t = 0; t < data->tiles.count; ++t) {
        const kestTile * tile = tileAt(data, t);
        if (frameIndex >= tile->input->samples.count || !sampleAt(tile, frameIndex)->sync) {
            return KEST_FALSE;
        }
    }
    return KEST_TRUE;
}

// Walks back from the frame itself and falls back to 0 without testing it. With sync samples at 0
// and 8, frame 11 gives 8 and frame 5 gives 0.
uint32_t kestDecoderNearestKeyframe(const kestDecoder * decoder, uint32_t frameIndex)
{
    if (!decoder->data) {
        return 0;
    }
    for (uint32_t k = frameIndex; k >= 1; --k) {
        if (kestDecoderIsKeyframe(decoder, k)) {
            return k;
        }
    }
    return 0;
}

kestResult kestDecoderNthImageMaxExtent(const kestDecoder * decoder, uint32_t frameIndex, kestExtent * outExtent)
{
    const kestDecoderData * data = decoder->data;
    if (!data) {
        return KEST_RESULT_NO_CONTENT;
    }
    *outExtent = {};
    const uint32_t keyframe = kestDecoderNearestKeyframe(decoder, frameIndex);
    if (keyframe > frameIndex) {
        return KEST_RESULT_OK;
    }
    // The 64-bit counter cannot wrap, so the loop ends even for the largest 32-bit frameIndex.
    for (uint64_t frame = keyframe; frame <= frameIndex; ++frame) {
        for (uint32_t t = 0; t < data->tiles.count; ++t) {
            const kestTile * tile = tileAt(data, t);
            if (frame >= tile->input->samples.count) {
                return KEST_RESULT_NO_IMAGES_REMAINING;
            }
            const kestDecodeSample * sample = sampleAt(tile, static_cast<uint32_t>(frame));
            kestExtent sampleExtent = {};
            // Track samples carry item ID 0 and their offset is already a file position. An item
            // sample's offset counts within the item's data and must be mapped through its
            // extents.
            if (sample->itemID != 0) {
                KEST_CHECK_RESULT(itemSampleExtent(data->meta, sample, &sampleExtent));
            } else {
                sampleExtent.offset = sample->offset;
                sampleExtent.size = sample->size;
            }
            KEST_CHECK_RESULT(mergeExtent(outExtent, sampleExtent));
        }
    }
    return KEST_RESULT_OK;
}

// Takes the minimum over the categories, because a row is usable once its color, alpha and gain
// map parts are all there.
uint32_t kestDecoderDecodedRowCount(const kestDecoder * decoder)
{
    const kestDecoderData * data = decoder->data;
    if (!data || !decoder->image || data->tileInfos[KEST_INPUT_CATEGORY_COLOR].tileCount == 0) {
        return 0;
    }
    const uint32_t height = decoder->image->height;
    uint32_t rows = height;
    for (uint32_t c = 0; c < KEST_INPUT_CATEGORY_COUNT; ++c) {
        const kestTileInfo & info = data->tileInfos[c];
        uint32_t categoryRows = 0;
        if (c == KEST_INPUT_CATEGORY_GAIN_MAP) {
            const kestGainMap * gainMap = decoder->image->gainMap;
            // A gain map that is absent or has no tiles must not limit the base image; the height
            // test also keeps the scaling from dividing by zero.
            if (!gainMap || !gainMap->image || gainMap->image->height == 0 || info.tileCount == 0) {
                continue;
            }
            const uint32_t gainMapHeight = gainMap->image->height;
            categoryRows = gainMapRowsOnBase(categoryDecodedRows(data, info, gainMapHeight), gainMapHeight, height);
        } else {
            categoryRows = categoryDecodedRows(data, info, height);
        }
        rows = categoryRows < rows ? categoryRows : rows;
    }
    return rows;
}

} // extern "C"
