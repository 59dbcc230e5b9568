/*
 * Checks how a decoder turns container records into the bytes a codec reads. An item's layers or a
 * track's sample table become a list of samples with offset and size; preparing a sample then
 * gives it data, read by file offset for a track or through the item's gathered extents for an
 * item. The tests pin down when that data is a view into the source and when it is an owned copy,
 * and what a partial read leaves for the next one. Size hints, count limits and received bytes
 * bound what a file may claim, and injected allocation failures cover the out-of-memory paths. A
 * source has to be set on the decoder before samples are prepared, and sample lists are built
 * before either.
 */
#include <gtest/gtest.h>


#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "decode/decode_fixtures.h"
#include "decode/item_data.h"
#include "support/alloc_failure.h"
#include "support/box_builder.h"

using namespace kest_test;

namespace {

using InputPtr = Owned<kestCodecDecodeInput, kestCodecDecodeInputDestroy>;
using TablePtr = Owned<kestSampleTable, kestSampleTableDestroy>;

// The reference points into the list's own storage, so it must not be held across a push to the
// same list.
const kestDecodeSample & sampleAt(const kestCodecDecodeInput * input, uint32_t i)
{
    return *kestArrayAt<kestDecodeSample>(&input->samples, i);
}

// Copies the bytes out so that tests compare contents; whether the view shares memory with the
// source is checked separately by pointer.
std::vector<uint8_t> viewBytes(const kestROData & view)
{
    return std::vector<uint8_t>(view.data, view.data + view.size);
}

std::vector<uint8_t> sampleBytes(const kestDecodeSample & sample)
{
    return std::vector<uint8_t>(sample.data.data, sample.data.data + sample.data.size);
}

// There is no bounds check: offset + size must not exceed bytes.size().
std::vector<uint8_t> slice(const std::vector<uint8_t> & bytes, size_t offset, size_t size)
{
    return std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + size);
}

// The range is half open, so a pointer one past the last byte counts as outside, and an empty
// buffer contains nothing.
bool isInside(const void * p, const std::vector<uint8_t> & buffer)
{
    const uint8_t * byte = static_cast<const uint8_t *>(p);
    return byte >= buffer.data() && byte < buffer.data() + buffer.size();
}

// ---------------------------------------------------------------------------------------------
// Tiles and item samples

TEST(Tiles, CreateTileAppendsAnEmptyTileOrNothing)
{
    // One successful creation is counted first, then repeated with its 1st, 2nd and later
    // allocations failing in turn, so the loop follows the number of allocations without a
    // constant to maintain.
    TestDecoder t;
    kestDecoderData * data = t.decoder->data;
    const uint64_t allocations = countAllocations([&] { ASSERT_NE(kestDecoderCreateTile(data, KEST_CODEC_TYPE_AV1, 1, 1, 0), nullptr); });
    // Removes the tile made while counting; otherwise the count of 0 expected after each failure
    // could not hold.
    kestDecoderDataClearTiles(data);
    for (uint64_t n = 1; n <= allocations; ++n) {
        ScopedAllocationFailure fail(n);
        EXPECT_EQ(kestDecoderCreateTile(data, KEST_CODEC_TYPE_AV1, 1, 1, 0), nullptr) << n;
        // A tile that could not be completed must not stay in the list, where later code would
        // find it without its image or input.
        EXPECT_EQ(data->tiles.count, 0u) << n;
    }

    // The values differ from one another so that a swapped width and height or a lost operating
    // point shows up.
    kestTile * tile = kestDecoderCreateTile(data, KEST_CODEC_TYPE_AV1, 640, 480, 3);
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(data->tiles.count, 1u);
    EXPECT_EQ(tile->codecType, KEST_CODEC_TYPE_AV1);
    EXPECT_EQ(tile->width, 640u);
    EXPECT_EQ(tile->height, 480u);
    EXPECT_EQ(tile->operatingPoint, 3u);
    ASSERT_NE(tile->image, nullptr);
    ASSERT_NE(tile->input, nullptr);
    EXPECT_EQ(tile->input->samples.count, 0u);
    // A new tile's input starts as colour; a caller that wants another category has to set it.
    EXPECT_EQ(tile->input->category, static_cast<uint32_t>(KEST_INPUT_CATEGORY_COLOR));
    EXPECT_EQ(tile->codec, nullptr);
}

// Lies outside the 16-bit range of a layer ID, so that 0xFFFF can be tested as a value really
// stored in the property.
constexpr int kNoLsel = -1;

// One row describes an item of 1000 bytes, the properties attached to it and the samples expected.
// The sample fields, from sampleSizes on, are compared only when result is KEST_RESULT_OK.
struct ItemSamplesCase {
    const char * name;
    // When not empty it must have exactly three entries, because the test copies indices 0 to 2
    // without looking at the size. A 0 ends the explicit sizes.
    std::vector<uint32_t> a1lx; // empty: no 'a1lx'
    int lsel;
    bool allowProgressive;
    // 0 means no limit.
    uint32_t imageCountLimit;
    // 0 stands for a source of unknown size, which switches the size check off.
    uint64_t sizeHint;
    kestResult result;
    const char * message;
    std::vector<uint64_t> sampleSizes;
    uint8_t spatialID; // of every sample
    bool allLayers;
    bool progressive;
};

// With layers allowed and none selected, each layer becomes a sample of its own; a selected layer
// or a caller that does not want progressive decoding gets a single sample instead.
TEST(ItemSamples, LayersAndLayerSelection)
{
    const char * tooLarge = "Exceeded kestIO's sizeHint, possibly truncated data";
    // The last layer takes what the explicit sizes leave of the 1000 bytes: 100 and 200 leave 700,
    // and 100, 200 and 300 leave 400 for a fourth. Sizes of 100 and 900 leave nothing, which is
    // refused at index 1. Selecting layer 1 needs the bytes of layers 0 and 1, hence one sample of
    // 300. Selecting a layer without 'a1lx' takes the whole item, since nothing says where the
    // layer ends.
    const ItemSamplesCase cases[] = {
        { "whole item", {}, kNoLsel, true, 0, 0, KEST_RESULT_OK, "", { 1000 }, 255, false, false },
        { "three layers", { 100, 200, 0 }, kNoLsel, true, 0, 0, KEST_RESULT_OK, "", { 100, 200, 700 }, 255, true, true },
        { "four layers", { 100, 200, 300 }, kNoLsel, true, 0, 0, KEST_RESULT_OK, "", { 100, 200, 300, 400 }, 255, true, true },
        { "lsel 0xFFFF keeps layers", { 100, 200, 0 }, 0xFFFF, true, 0, 0, KEST_RESULT_OK, "", { 100, 200, 700 }, 255, true, true },
        { "progressive not allowed", { 100, 200, 0 }, kNoLsel, false, 0, 0, KEST_RESULT_OK, "", { 1000 }, 255, false, true },
        { "first layer too large", { 1000, 0, 0 }, kNoLsel, true, 0, 0, KEST_RESULT_BMFF_PARSE_FAILED,
          "a1lx layer index [0] does not fit in item size", {}, 0, false, false },
        { "second layer leaves nothing", { 100, 900, 0 }, kNoLsel, true, 0, 0, KEST_RESULT_BMFF_PARSE_FAILED,
          "a1lx layer index [1] does not fit in item size", {}, 0, false, false },
        { "lsel 1", { 100, 200, 0 }, 1, true, 0, 0, KEST_RESULT_OK, "", { 300 }, 1, true, false },
        { "lsel beyond layers", { 100, 200, 0 }, 3, true, 0, 0, KEST_RESULT_BMFF_PARSE_FAILED,
          "lsel property requests layer index [3] which isn't present in a1lx property ([3] layers)", {}, 0, false, false },
        { "lsel without a1lx", {}, 2, true, 0, 0, KEST_RESULT_OK, "", { 1000 }, 2, true, false },
        { "layers over count limit", { 100, 200, 0 }, kNoLsel, true, 2, 0, KEST_RESULT_BMFF_PARSE_FAILED,
          "Exceeded kestDecoder's imageCountLimit (progressive)", {}, 0, false, true },
        { "layers within count limit", { 100, 200, 0 }, kNoLsel, true, 3, 0, KEST_RESULT_OK, "", { 100, 200, 700 }, 255, true, true },
        { "item beyond size hint", {}, kNoLsel, true, 0, 999, KEST_RESULT_BMFF_PARSE_FAILED, tooLarge, {}, 0, false, false },
    };
    for (const ItemSamplesCase & c : cases) {
        SCOPED_TRACE(c.name);
        TestDecoder t;
        kestDecoderItem * item = t.addItem(7, "av01", { { 0, 1000 } });
        if (!c.a1lx.empty()) {
            kestProperty * a1lx = addProperty(item, "a1lx");
            for (size_t i = 0; i < 3; ++i) {
                a1lx->a1lx.layerSize[i] = c.a1lx[i];
            }
        }
        // The property is added only when the case asks for it, since an absent 'lsel' and one
        // holding 0xFFFF are separate cases, although both keep the layers apart.
        if (c.lsel != kNoLsel) {
            addProperty(item, "lsel")->lsel.layerID = static_cast<uint16_t>(c.lsel);
        }
        InputPtr input(kestCodecDecodeInputCreate());
        ASSERT_TRUE(input);
        kestBool progressive = KEST_FALSE;
        const kestResult result =
            kestDecoderBuildItemSamples(input.get(), item, c.allowProgressive, c.imageCountLimit, c.sizeHint, &t.decoder->diag, &progressive);
        // The assertion ends the whole test, not just this case, because the checks below would
        // read a list that does not match the row.
        ASSERT_EQ(result, c.result) << t.error();
        EXPECT_STREQ(t.error(), c.message);
        if (result != KEST_RESULT_OK) {
            continue;
        }
        // The flag tells whether the item has layers to show progressively, not whether they were
        // split: it is set in the "progressive not allowed" case, where a single sample comes out,
        // and clear when 'lsel' picks one layer.
        EXPECT_EQ(progressive, c.progressive ? KEST_TRUE : KEST_FALSE);
        // Set both when the layers are separate samples and when one layer is selected; clear when
        // the item is handed over as one plain sample.
        EXPECT_EQ(input->allLayers, c.allLayers ? KEST_TRUE : KEST_FALSE);
        ASSERT_EQ(input->samples.count, c.sampleSizes.size());
        // Samples must lie back to back from the start of the item, so each expected offset is the
        // sum of the sizes before it: 0, 100 and 300 for sizes 100, 200 and 700.
        uint64_t offset = 0;
        for (uint32_t i = 0; i < input->samples.count; ++i) {
            const kestDecodeSample & sample = sampleAt(input.get(), i);
            EXPECT_EQ(sample.itemID, 7u);
            EXPECT_EQ(sample.offset, offset) << i;
            EXPECT_EQ(sample.size, c.sampleSizes[i]) << i;
            EXPECT_EQ(sample.spatialID, c.spatialID) << i;
            // Only the first layer can be decoded on its own; the later ones build on it, so they
            // must not be taken for places to start decoding.
            EXPECT_EQ(sample.sync, i == 0 ? KEST_TRUE : KEST_FALSE) << i;
            EXPECT_EQ(sample.data.size, 0u) << "nothing is read yet";
            offset += sample.size;
        }
    }
}

TEST(ItemSamples, OutOfMemoryWhileAddingLayers)
{
    TestDecoder t;
    kestDecoderItem * item = t.addItem(1, "av01", { { 0, 1000 } });
    // One explicit size gives two samples, of 100 and 900 bytes. The second one no longer fits the
    // initial room, so the list has to grow and that allocation fails.
    addProperty(item, "a1lx")->a1lx.layerSize[0] = 100;
    InputPtr input(kestCodecDecodeInputCreate());
    ScopedAllocationFailure fail(1); // the sample list starts with room for one
    kestBool progressive = KEST_FALSE;
    EXPECT_EQ(kestDecoderBuildItemSamples(input.get(), item, KEST_TRUE, 0, 0, &t.decoder->diag, &progressive), KEST_RESULT_OUT_OF_MEMORY);
}

// ---------------------------------------------------------------------------------------------
// Track samples

struct TableSpec {
    // File offsets of the chunks. Chunk numbers count from 1, so the first entry is chunk 1.
    std::vector<uint64_t> chunks;
    std::vector<std::pair<uint32_t, uint32_t>> sampleToChunks; // first chunk, samples per chunk
    // A size other than 0 applies to each sample and leaves sizes unused; 0 means the sizes are
    // listed one by one.
    uint32_t allSamplesSize;
    std::vector<uint32_t> sizes;
    // Sample numbers count from 1. An empty list means there is no 'stss' at all, so this struct
    // cannot describe a box that is present but empty.
    std::vector<uint32_t> syncSamples;
    // The default of 1048576 bytes is far above the sample counts of the small tables, so that
    // this bound takes effect only in tests that set it.
    uint64_t receivedEnd = 1 << 20; // where the 'stbl' ended in the file
};

// Builds the table directly, without parsing boxes, so that it can hold entries in odd order or
// with impossible values. Each pushed record is filled at once, before another push to the same
// array could move it.
TablePtr makeTable(const TableSpec & spec)
{
    TablePtr table(kestSampleTableCreate());
    EXPECT_TRUE(table);
    for (uint64_t offset : spec.chunks) {
        kestArrayPushTyped<kestSampleTableChunk>(&table->chunks)->offset = offset;
    }
    for (const auto & entry : spec.sampleToChunks) {
        kestSampleTableSampleToChunk * stsc = kestArrayPushTyped<kestSampleTableSampleToChunk>(&table->sampleToChunks);
        stsc->firstChunk = entry.first;
        stsc->samplesPerChunk = entry.second;
        stsc->sampleDescriptionIndex = 1;
    }
    table->allSamplesSize = spec.allSamplesSize;
    table->receivedEnd = spec.receivedEnd;
    for (uint32_t size : spec.sizes) {
        *kestArrayPushTyped<uint32_t>(&table->sampleSizes) = size;
    }
    for (uint32_t number : spec.syncSamples) {
        kestArrayPushTyped<kestSyncSample>(&table->syncSamples)->sampleNumber = number;
    }
    // The flag is kept apart from the list because a missing 'stss' means that each sample is a
    // keyframe, which an empty list alone would not say.
    table->hasSyncSampleBox = spec.syncSamples.empty() ? KEST_FALSE : KEST_TRUE;
    return table;
}

TEST(TrackSamples, MapsChunksToSamplesAndMarksSyncSamples)
{
    kestDiagnostics diag = {};
    // Chunks 1 and 2 hold two samples, chunk 3 one; 'stss' names samples 3, 0 and 99.
    TablePtr table = makeTable({ { 1000, 2000, 3000 }, { { 1, 2 }, { 3, 1 } }, 0, { 10, 20, 30, 40, 50 }, { 0, 3, 99 } });
    InputPtr input(kestCodecDecodeInputCreate());
    // With a size hint of 4000 the furthest sample, 50 bytes at 3000, ends at 3050 and passes. The
    // count limit of 0 is no limit.
    ASSERT_EQ(kestDecoderBuildTrackSamples(input.get(), table.get(), 0, 4000, &diag), KEST_RESULT_OK) << diag.error;
    // Offsets restart at each chunk and grow by the sizes within it: sample 2 is at 1000 + 10 and
    // sample 4 at 2000 + 30.
    const uint64_t offsets[] = { 1000, 1010, 2000, 2030, 3000 };
    const uint64_t sizes[] = { 10, 20, 30, 40, 50 };
    // Sample 3, at index 2, is named by 'stss'. The first sample is a sync sample although the
    // table does not name it, because decoding has to start somewhere. Numbers 0 and 99 match no
    // sample and are ignored without an error.
    const kestBool sync[] = { KEST_TRUE, KEST_FALSE, KEST_TRUE, KEST_FALSE, KEST_FALSE };
    ASSERT_EQ(input->samples.count, 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        const kestDecodeSample & sample = sampleAt(input.get(), i);
        EXPECT_EQ(sample.offset, offsets[i]) << i;
        EXPECT_EQ(sample.size, sizes[i]) << i;
        EXPECT_EQ(sample.sync, sync[i]) << i;
        EXPECT_EQ(sample.itemID, 0u);
        EXPECT_EQ(sample.spatialID, kAnySpatialID);
    }

    // One common size; without 'stss' every sample is a keyframe.
    table = makeTable({ { 100 }, { { 1, 3 } }, 7, {}, {} });
    input.reset(kestCodecDecodeInputCreate());
    // Three samples under a limit of 3 show that the limit itself is still allowed. The last one
    // starts at 100 + 2 * 7 = 114.
    ASSERT_EQ(kestDecoderBuildTrackSamples(input.get(), table.get(), 3, 0, &diag), KEST_RESULT_OK) << diag.error;
    ASSERT_EQ(input->samples.count, 3u);
    EXPECT_EQ(sampleAt(input.get(), 2).offset, 114u);
    EXPECT_EQ(sampleAt(input.get(), 0).sync, KEST_TRUE);
    EXPECT_EQ(sampleAt(input.get(), 1).sync, KEST_TRUE);

    // Out of order, the last entry in table order whose first chunk is not after the chunk
    // applies: here {1, 2} for every chunk.
    table = makeTable({ { 100, 200, 300 }, { { 3, 1 }, { 1, 2 } }, 1, {}, {} });
    input.reset(kestCodecDecodeInputCreate());
    ASSERT_EQ(kestDecoderBuildTrackSamples(input.get(), table.get(), 0, 0, &diag), KEST_RESULT_OK) << diag.error;
    // Three chunks of two samples each. Were {3, 1} applied to chunk 3, the count would be 5.
    EXPECT_EQ(input->samples.count, 6u);
}

// One table that must be refused, with the limits in force. The result code is the same for each
// row, so the message tells which check fired.
struct BrokenTableCase {
    const char * name;
    TableSpec table;
    uint32_t imageCountLimit;
    uint64_t sizeHint;
    const char * message;
};

TEST(TrackSamples, RefusesBrokenTables)
{
    const char * emptyChunk = "Sample table contains a chunk with 0 samples";
    const char * pastSizeHint = "Exceeded kestIO's sizeHint, possibly truncated data";
    // Each row breaks one rule. A first entry at chunk 2 leaves chunk 1 without samples. Two
    // chunks of two samples make 4, over the limit of 3. Two samples of 3 bytes at 100 end at 106,
    // past the hint of 105. Adding 10 to UINT64_MAX - 5 would wrap round to a small number and
    // pass a plain comparison with the file size, so overflow needs a check of its own.
    const BrokenTableCase cases[] = {
        { "first entry at chunk 2", { { 100, 200 }, { { 2, 1 } }, 0, { 1, 1 }, {} }, 0, 0, emptyChunk },
        { "no samples per chunk", { { 100 }, { { 1, 0 } }, 0, { 1 }, {} }, 0, 0, emptyChunk },
        { "sizes run out", { { 100 }, { { 1, 3 } }, 0, { 1, 2 }, {} }, 0, 0, "Truncated sample table" },
        { "over count limit", { { 100, 200 }, { { 1, 2 } }, 1, {}, {} }, 3, 0, "Exceeded kestDecoder's imageCountLimit" },
        { "sample ends past size hint", { { 100 }, { { 1, 2 } }, 0, { 3, 3 }, {} }, 0, 105, pastSizeHint },
        { "offset and size overflow", { { UINT64_MAX - 5 }, { { 1, 1 } }, 0, { 10 }, {} }, 0, 0,
          "Sample table contains an offset/size pair which overflows: [18446744073709551610 / 10]" },
    };
    for (const BrokenTableCase & c : cases) {
        SCOPED_TRACE(c.name);
        kestDiagnostics diag = {};
        TablePtr table = makeTable(c.table);
        InputPtr input(kestCodecDecodeInputCreate());
        EXPECT_EQ(kestDecoderBuildTrackSamples(input.get(), table.get(), c.imageCountLimit, c.sizeHint, &diag),
                  KEST_RESULT_BMFF_PARSE_FAILED);
        EXPECT_STREQ(diag.error, c.message);
    }
}

// A table of one common sample size has no per-sample entries, so a few bytes of 'stsc' could
// claim billions of sample records. They must fit in the file before any record is made.
TEST(TrackSamples, SampleCountIsBoundedByTheFileBeforeAllocating)
{
    // The first claims 4000000000 samples of 1 byte in a file of 1000 bytes. In the second a chunk
    // is 5 * 200 = 1000 bytes, exactly the file, so a check per chunk passes; only the running
    // total of 3000 gives the claim away.
    const TableSpec claims[] = {
        { { 0 }, { { 1, 4000000000u } }, 1, {}, {} },
        // Every chunk fits on its own, but together they claim three times the file.
        { { 0, 0, 0 }, { { 1, 5 } }, 200, {}, {} },
    };
    for (const TableSpec & claim : claims) {
        kestDiagnostics diag = {};
        TablePtr table = makeTable(claim);
        InputPtr input(kestCodecDecodeInputCreate());
        kestResult result = KEST_RESULT_OK;
        // The result is stored by the lambda so that the count covers the build alone and the
        // checks come after it.
        const uint64_t allocations = countAllocations([&] { result = kestDecoderBuildTrackSamples(input.get(), table.get(), 0, 1000, &diag); });
        EXPECT_EQ(result, KEST_RESULT_BMFF_PARSE_FAILED);
        EXPECT_STREQ(diag.error, "Exceeded kestIO's sizeHint, possibly truncated data");
        // A count of 0 proves that the claim is refused before the list grows; an error reached
        // after allocating would not be enough.
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(input->samples.count, 0u);
    }
}

// Without a file size or a count limit, a few bytes of 'stsc' must still not claim billions of
// records: the list may not outgrow the bytes received.
TEST(TrackSamples, SampleCountIsBoundedByTheBytesReceivedWhenTheSizeIsUnknown)
{
    TableSpec claim = { { 0 }, { { 1, 4000000000u } }, 1, {}, {} };
    // With both limits passed as 0 below, this is the one bound left. Each sample takes at least
    // one byte, so 1000 bytes received cannot hold more than 1000 samples.
    claim.receivedEnd = 1000;
    kestDiagnostics diag = {};
    TablePtr table = makeTable(claim);
    InputPtr input(kestCodecDecodeInputCreate());
    kestResult result = KEST_RESULT_OK;
    const uint64_t allocations = countAllocations([&] { result = kestDecoderBuildTrackSamples(input.get(), table.get(), 0, 0, &diag); });
    EXPECT_EQ(result, KEST_RESULT_BMFF_PARSE_FAILED);
    EXPECT_STREQ(diag.error, "Sample table claims more samples than the 1000 bytes received can hold");
    EXPECT_EQ(allocations, 0u);

    // As many samples as bytes received is still accepted.
    claim.sampleToChunks = { { 1, 1000 } };
    table = makeTable(claim);
    input.reset(kestCodecDecodeInputCreate());
    ASSERT_EQ(kestDecoderBuildTrackSamples(input.get(), table.get(), 0, 0, &diag), KEST_RESULT_OK) << diag.error;
    EXPECT_EQ(input->samples.count, 1000u);
}

// Out of order, the last entry in table order whose first chunk is not after the chunk applies.
TEST(TrackSamples, SampleToChunkEntriesOutOfOrder)
{
    // Chunks 1 to 6 get 1, 2, 2, 4, 4 and 4 samples: {5, 3} is always overridden by {4, 4} and
    // {9, 7} applies to no chunk.
    TableSpec spec = { { 100, 200, 300, 400, 500, 600 }, { { 5, 3 }, { 1, 1 }, { 2, 2 }, { 9, 7 }, { 4, 4 } }, 1, {}, {} };
    kestDiagnostics diag = {};
    TablePtr table = makeTable(spec);
    InputPtr input(kestCodecDecodeInputCreate());
    ASSERT_EQ(kestDecoderBuildTrackSamples(input.get(), table.get(), 0, 0, &diag), KEST_RESULT_OK) << diag.error;
    const uint32_t perChunk[] = { 1, 2, 2, 4, 4, 4 };
    std::vector<uint32_t> counted(6, 0);
    for (uint32_t i = 0; i < input->samples.count; ++i) {
        // Recovers the chunk from the offset. Chunks start 100 apart and hold at most four samples
        // of 1 byte, so offsets 400 to 403 all give index 3, which is chunk 4.
        ++counted[sampleAt(input.get(), i).offset / 100 - 1];
    }
    for (uint32_t c = 0; c < 6; ++c) {
        EXPECT_EQ(counted[c], perChunk[c]) << "chunk " << c + 1;
    }

    // Entries that never apply, after one that does, cost nothing per chunk: 200000 chunks and
    // 200000 such entries (a search per chunk would take minutes) build at once.
    TableSpec hostile = { std::vector<uint64_t>(200000, 0), { { 2, 1 }, { 1, 1 } }, 1, {}, {} };
    // Appends 200000 entries whose first chunk lies far beyond the last chunk. The entry in force
    // stays {1, 1}, which comes after {2, 1} in the table and so overrides it for chunk 2 onwards.
    hostile.sampleToChunks.resize(200002, { 0xFFFFFFFFu, 1 });
    // Lifts the bound on received bytes well above 200000 samples, so that the test measures the
    // search and not the refusal.
    hostile.receivedEnd = UINT64_C(1) << 40;
    table = makeTable(hostile);
    input.reset(kestCodecDecodeInputCreate());
    ASSERT_EQ(kestDecoderBuildTrackSamples(input.get(), table.get(), 0, 0, &diag), KEST_RESULT_OK) << diag.error;
    // One sample for each chunk, from {1, 1}.
    EXPECT_EQ(input->samples.count, 200000u);
}

TEST(TrackSamples, OutOfMemoryWhileAddingSamples)
{
    kestDiagnostics diag = {};
    TablePtr table = makeTable({ { 100 }, { { 1, 2 } }, 5, {}, {} });
    InputPtr input(kestCodecDecodeInputCreate());
    // Armed after the table and the input exist, so the first allocation to fail is one made by
    // the build itself.
    ScopedAllocationFailure fail(1);
    EXPECT_EQ(kestDecoderBuildTrackSamples(input.get(), table.get(), 0, 0, &diag), KEST_RESULT_OUT_OF_MEMORY);
}

// ---------------------------------------------------------------------------------------------
// Item bytes

TEST(ItemRead, SingleExtentOfPersistentSourceIsAView)
{
    const std::vector<uint8_t> file = countingBytes(200);
    TestDecoder t;
    ASSERT_EQ(kestDecoderSetIOMemory(t.decoder, file.data(), file.size()), KEST_RESULT_OK);
    kestDecoderItem * item = t.addItem(1, "av01", { { 50, 100 } });

    kestROData view = {};
    // The last two numbers are the offset into the item and the number of bytes wanted, where 0
    // asks for everything up to the item's end.
    ASSERT_EQ(kestDecoderItemRead(t.decoder->data, item, t.decoder->io, &view, 0, 0, &t.decoder->diag), KEST_RESULT_OK) << t.error();
    EXPECT_EQ(view.data, file.data() + 50);
    EXPECT_EQ(view.size, 100u);
    EXPECT_EQ(t.bytesOf(item)->ownsData, KEST_FALSE);
    EXPECT_EQ(t.bytesOf(item)->partial, KEST_FALSE);

    // Once the whole item is known, reads are served from it up to its end.
    ASSERT_EQ(kestDecoderItemRead(t.decoder->data, item, t.decoder->io, &view, 10, 5, &t.decoder->diag), KEST_RESULT_OK);
    EXPECT_EQ(view.data, file.data() + 60);
    EXPECT_EQ(view.size, 90u);
    // An offset equal to the item's size already counts as past the end, so a caller gets an error
    // and not an empty view.
    EXPECT_EQ(kestDecoderItemRead(t.decoder->data, item, t.decoder->io, &view, 100, 0, &t.decoder->diag), KEST_RESULT_TRUNCATED_DATA);
    EXPECT_STREQ(t.error(), "Item ID 1 read has overflowing offset");
}

TEST(ItemRead, CopiesWhenTheBytesWouldNotStayValid)
{
    // A view will do only for one extent of a persistent source. Several extents are not
    // contiguous in memory, and a non-persistent source may reuse its buffer at the next read, so
    // both cases need an owned copy.
    const std::vector<uint8_t> file = countingBytes(200);
    struct Case {
        const char * name;
        bool persistent;
        std::vector<kestExtent> extents;
    };
    const Case cases[] = {
        { "two extents, persistent source", true, { { 150, 30 }, { 10, 20 } } },
        { "one extent, non-persistent source", false, { { 10, 50 } } },
        { "two extents, non-persistent source", false, { { 150, 30 }, { 10, 20 } } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TestSource source(file, c.persistent);
        TestDecoder t;
        kestDecoderSetIO(t.decoder, &source.io);
        kestDecoderItem * item = t.addItem(1, "av01", c.extents);
        // The extents are joined in the order the item lists them, not by file offset: bytes 150
        // to 179 come before 10 to 29.
        std::vector<uint8_t> expected;
        for (const kestExtent & extent : c.extents) {
            const std::vector<uint8_t> part = slice(file, extent.offset, extent.size);
            expected.insert(expected.end(), part.begin(), part.end());
        }

        kestROData view = {};
        ASSERT_EQ(kestDecoderItemRead(t.decoder->data, item, &source.io, &view, 0, 0, &t.decoder->diag), KEST_RESULT_OK) << t.error();
        EXPECT_EQ(t.bytesOf(item)->ownsData, KEST_TRUE);
        EXPECT_FALSE(isInside(view.data, source.bytes));
        // Another read through the source must not disturb the item's bytes.
        kestROData other = {};
        ASSERT_EQ(source.io.read(&source.io, 0, 0, 200, &other), KEST_RESULT_OK);
        EXPECT_EQ(viewBytes(view), expected);

        // From an offset, with a partial count that the fully read item no longer needs.
        ASSERT_EQ(kestDecoderItemRead(t.decoder->data, item, &source.io, &view, 25, 10, &t.decoder->diag), KEST_RESULT_OK);
        // Ten bytes were asked for, but the whole item of 50 bytes is in memory, so the view runs
        // from 25 to the end.
        EXPECT_EQ(viewBytes(view), slice(expected, 25, expected.size() - 25));
    }
}

// Builds a 'meta' box with four items stored in an 'idat' of 8 bytes. Item 1 is one extent and
// item 2 two, both within bounds. Item 3 starts at 9, past the end, and item 4 starts inside but
// ends at 4 + 5 = 9. Without the 'idat' the locations stay the same and point at nothing.
Bytes idatMeta(bool withIdat)
{
    IlocLayout layout;
    layout.version = 1;
    std::vector<Bytes> children = {
        hdlr("pict"),
        iinf({ infe(1, "av01"), infe(2, "av01"), infe(3, "av01"), infe(4, "av01") }),
        iloc(layout, { { 1, { { 2, 4 } }, 0, 1 },
                       { 2, { { 0, 2 }, { 6, 2 } }, 0, 1 },
                       { 3, { { 9, 1 } }, 0, 1 },
                       { 4, { { 4, 5 } }, 0, 1 } }),
    };
    if (withIdat) {
        children.push_back(idat({ 10, 11, 12, 13, 14, 15, 16, 17 }));
    }
    return meta(children);
}

TEST(ItemRead, ItemsStoredInIdat)
{
    const Bytes metaBox = idatMeta(true);
    TestDecoder t;
    ASSERT_EQ(kestDecoderSetIOMemory(t.decoder, metaBox.data(), metaBox.size()), KEST_RESULT_OK);
    const Bytes content = contentOf(metaBox);
    ASSERT_EQ(kestParseMetaBox(t.meta(), 8, content.data(), content.size(), &t.decoder->diag), KEST_RESULT_OK) << t.error();
    // Sized 5 so that item IDs 1 to 4 serve directly as indices; slot 0 stays unused.
    kestDecoderItem * items[5] = {};
    for (uint32_t id = 1; id <= 4; ++id) {
        ASSERT_EQ(kestMetaFindOrCreateItem(t.meta(), id, &items[id]), KEST_RESULT_OK);
        ASSERT_EQ(items[id]->idatStored, KEST_TRUE);
    }

    kestROData view = {};
    ASSERT_EQ(kestDecoderItemRead(t.decoder->data, items[1], t.decoder->io, &view, 0, 0, &t.decoder->diag), KEST_RESULT_OK) << t.error();
    // The view points into the bytes held by the parsed 'meta', so it is valid only as long as
    // they are.
    EXPECT_EQ(view.data, t.meta()->idat.data + 2) << "one extent in 'idat' is a view";
    EXPECT_EQ(viewBytes(view), (std::vector<uint8_t>{ 12, 13, 14, 15 }));

    ASSERT_EQ(kestDecoderItemRead(t.decoder->data, items[2], t.decoder->io, &view, 0, 0, &t.decoder->diag), KEST_RESULT_OK) << t.error();
    EXPECT_EQ(t.bytesOf(items[2])->ownsData, KEST_TRUE);
    EXPECT_EQ(viewBytes(view), (std::vector<uint8_t>{ 10, 11, 16, 17 }));

    EXPECT_EQ(kestDecoderItemRead(t.decoder->data, items[3], t.decoder->io, &view, 0, 0, &t.decoder->diag), KEST_RESULT_BMFF_PARSE_FAILED);
    EXPECT_STREQ(t.error(), "Item ID 3 has impossible extent offset in idat buffer");

    // Empties the message left by item 3, so that the text checked next can only come from the
    // read of item 4.
    kestDiagnosticsClearError(&t.decoder->diag);
    EXPECT_EQ(kestDecoderItemRead(t.decoder->data, items[4], t.decoder->io, &view, 0, 0, &t.decoder->diag), KEST_RESULT_BMFF_PARSE_FAILED);
    EXPECT_STREQ(t.error(), "Item ID 4 has impossible extent size in idat buffer");

    TestDecoder noIdat;
    const Bytes noIdatContent = contentOf(idatMeta(false));
    ASSERT_EQ(kestParseMetaBox(noIdat.meta(), 8, noIdatContent.data(), noIdatContent.size(), &noIdat.decoder->diag), KEST_RESULT_OK);
    kestDecoderItem * item = nullptr;
    ASSERT_EQ(kestMetaFindOrCreateItem(noIdat.meta(), 1, &item), KEST_RESULT_OK);
    // No source is passed: an item stored in 'idat' is refused for the missing box before a source
    // would be needed.
    EXPECT_EQ(kestDecoderItemRead(noIdat.decoder->data, item, nullptr, &view, 0, 0, &noIdat.decoder->diag), KEST_RESULT_NO_CONTENT);
    EXPECT_STREQ(noIdat.error(), "Item ID 1 is stored in an idat, but no associated idat box was found");
}

struct TruncationCase {
    const char * name;
    // Decides which check can fire: with a known size a bad claim is refused up front, with an
    // unknown one it shows only when the read comes back short.
    bool knownSize;
    std::vector<kestExtent> extents;
    uint64_t extraSize; // claimed beyond the extents
    uint64_t offset;
    kestResult result;
    const char * message;
};

TEST(ItemRead, ReportsTruncation)
{
    // The source holds 100 bytes. An extent at 150 fails although its item of 10 bytes is small
    // enough, so total size and extent position are checked separately. An extent of 20 bytes at
    // 90 delivers only 10.
    const TruncationCase cases[] = {
        { "no extents", true, {}, 0, 0, KEST_RESULT_TRUNCATED_DATA, "Item ID 1 has zero extents" },
        { "item larger than the file", true, { { 0, 101 } }, 0, 0, KEST_RESULT_TRUNCATED_DATA,
          "Item ID 1 reported size failed size hint sanity check. Truncated data?" },
        { "offset past the item", true, { { 0, 10 } }, 0, 10, KEST_RESULT_TRUNCATED_DATA, "Item ID 1 read has overflowing offset" },
        { "extent past the file", true, { { 150, 10 } }, 0, 0, KEST_RESULT_BMFF_PARSE_FAILED,
          "Item ID 1 extent offset failed size hint sanity check. Truncated data?" },
        { "short read", false, { { 90, 20 } }, 0, 0, KEST_RESULT_TRUNCATED_DATA,
          "Item ID 1 tried to read 20 bytes, but only received 10 bytes" },
        { "size beyond the extents", true, { { 0, 10 } }, 5, 0, KEST_RESULT_TRUNCATED_DATA, "Item ID 1 has 5 unexpected trailing bytes" },
    };
    for (const TruncationCase & c : cases) {
        SCOPED_TRACE(c.name);
        TestSource source(countingBytes(100), true, c.knownSize);
        TestDecoder t;
        kestDecoderSetIO(t.decoder, &source.io);
        kestDecoderItem * item = t.addItem(1, "av01", c.extents);
        // Raises the claimed size without adding an extent, so in the last case the extents supply
        // 10 of 15 bytes and 5 remain unaccounted for.
        item->size += c.extraSize;
        kestROData view = {};
        EXPECT_EQ(kestDecoderItemRead(t.decoder->data, item, &source.io, &view, c.offset, 0, &t.decoder->diag), c.result);
        EXPECT_STREQ(t.error(), c.message);
    }
}

TEST(ItemRead, PartialReadThenFullRead)
{
    const std::vector<uint8_t> file = countingBytes(12000);
    for (bool persistent : { true, false }) {
        SCOPED_TRACE(persistent ? "persistent" : "non-persistent");
        TestSource source(file, persistent);
        TestDecoder t;
        kestDecoderSetIO(t.decoder, &source.io);
        // Two extents force a gathered copy for the persistent source too, so both rounds of the
        // loop exercise the same buffer handling. The item is 6000 + 4000 = 10000 bytes.
        kestDecoderItem * item = t.addItem(1, "av01", { { 1000, 6000 }, { 8000, 4000 } });

        kestROData view = {};
        ASSERT_EQ(kestDecoderItemRead(t.decoder->data, item, &source.io, &view, 0, 64, &t.decoder->diag), KEST_RESULT_OK) << t.error();
        EXPECT_EQ(viewBytes(view), slice(file, 1000, 64));
        EXPECT_EQ(t.bytesOf(item)->partial, KEST_TRUE);
        EXPECT_EQ(source.readCount, 1);
        // Remembered to show below that the full read fills the same buffer and does not replace
        // it.
        const uint8_t * buffer = t.bytesOf(item)->data.data;

        ASSERT_EQ(kestDecoderItemRead(t.decoder->data, item, &source.io, &view, 0, 0, &t.decoder->diag), KEST_RESULT_OK) << t.error();
        // One read for the 64 bytes plus one for each of the two extents. The part already read is
        // fetched again, so the full read does not continue where the partial one stopped.
        EXPECT_EQ(source.readCount, 3) << "gathered again from the start";
        EXPECT_EQ(t.bytesOf(item)->partial, KEST_FALSE);
        ASSERT_EQ(view.size, 10000u);
        // Item bytes 5990 to 6009 straddle the seam at 6000: the last ten of the first extent,
        // then the first ten of the second.
        EXPECT_EQ(slice(viewBytes(view), 5990, 20), cat({ slice(file, 6990, 10), slice(file, 8000, 10) }));
        EXPECT_EQ(t.bytesOf(item)->data.data, buffer) << "a source of known size gets the whole buffer at once";

        ASSERT_EQ(kestDecoderItemRead(t.decoder->data, item, &source.io, &view, 9990, 0, &t.decoder->diag), KEST_RESULT_OK);
        // Item offset 9990 is 3990 bytes into the second extent, so it maps to file offset 8000 +
        // 3990 = 11990.
        EXPECT_EQ(viewBytes(view), slice(file, 11990, 10));
        EXPECT_EQ(source.readCount, 3) << "a fully read item is not read again";
    }
}

TEST(ItemRead, RetriesAfterWaitingOnIO)
{
    const std::vector<uint8_t> file = countingBytes(200);
    TestSource source(file, false);
    // The first extent, bytes 0 to 49, has arrived, while the second needs bytes up to 150. The
    // read therefore stops halfway through the item.
    source.available = 120;
    TestDecoder t;
    kestDecoderSetIO(t.decoder, &source.io);
    kestDecoderItem * item = t.addItem(1, "av01", { { 0, 50 }, { 100, 50 } });

    kestROData view = {};
    EXPECT_EQ(kestDecoderItemRead(t.decoder->data, item, &source.io, &view, 0, 0, &t.decoder->diag), KEST_RESULT_WAITING_ON_IO);
    EXPECT_EQ(t.bytesOf(item)->partial, KEST_TRUE) << "half an item must not pass for a whole one";
    ASSERT_EQ(kestDecoderItemRead(t.decoder->data, item, &source.io, &view, 0, 40, &t.decoder->diag), KEST_RESULT_OK) << "what has arrived is usable";
    EXPECT_EQ(viewBytes(view), slice(file, 0, 40));

    source.available = file.size();
    ASSERT_EQ(kestDecoderItemRead(t.decoder->data, item, &source.io, &view, 0, 0, &t.decoder->diag), KEST_RESULT_OK) << t.error();
    EXPECT_EQ(viewBytes(view), cat({ slice(file, 0, 50), slice(file, 100, 50) }));
    EXPECT_EQ(t.bytesOf(item)->partial, KEST_FALSE);
}

// A source of unknown size cannot vouch for the size the file claims: the buffer grows only with
// bytes actually received.
TEST(ItemRead, UnknownSizeSourceAllocatesOnlyWhatArrives)
{
    TestSource source(countingBytes(100), false, false);
    TestDecoder t;
    kestDecoderSetIO(t.decoder, &source.io);
    // The second extent claims 2^40 bytes while the source has 50 left after the first. Allocating
    // by the claimed size would ask for a terabyte.
    kestDecoderItem * item = t.addItem(1, "av01", { { 0, 50 }, { 50, UINT64_C(1) << 40 } });
    kestROData view = {};
    EXPECT_EQ(kestDecoderItemRead(t.decoder->data, item, &source.io, &view, 0, 0, &t.decoder->diag), KEST_RESULT_TRUNCATED_DATA);
    EXPECT_STREQ(t.error(), "Item ID 1 tried to read 1099511627776 bytes, but only received 50 bytes");
    EXPECT_LE(t.bytesOf(item)->data.size, 100u);

    // Partial reads of such an item still work, growing the buffer as needed.
    ASSERT_EQ(kestDecoderItemRead(t.decoder->data, item, &source.io, &view, 40, 30, &t.decoder->diag), KEST_RESULT_OK);
    // Bytes 40 to 69 of the item take 10 from the first extent and 20 from the second. The extents
    // adjoin in the file, so one slice of the source gives the expected bytes.
    EXPECT_EQ(viewBytes(view), slice(source.bytes, 40, 30));
    EXPECT_LE(t.bytesOf(item)->data.size, 100u);
}

TEST(ItemRead, OutOfMemoryLeavesTheItemReadable)
{
    const std::vector<uint8_t> file = countingBytes(100);
    TestDecoder t;
    ASSERT_EQ(kestDecoderSetIOMemory(t.decoder, file.data(), file.size()), KEST_RESULT_OK);
    kestDecoderItem * item = t.addItem(1, "av01", { { 60, 20 }, { 0, 20 } });
    ASSERT_NE(t.bytesOf(item), nullptr); // the decoder's record exists: the buffer is what fails
    kestROData view = {};
    {
        // The inner scope ends the injected failure, so that the same read can be repeated on the
        // same item and must then succeed.
        ScopedAllocationFailure fail(1);
        EXPECT_EQ(kestDecoderItemRead(t.decoder->data, item, t.decoder->io, &view, 0, 0, &t.decoder->diag), KEST_RESULT_OUT_OF_MEMORY);
    }
    ASSERT_EQ(kestDecoderItemRead(t.decoder->data, item, t.decoder->io, &view, 0, 0, &t.decoder->diag), KEST_RESULT_OK);
    EXPECT_EQ(viewBytes(view), cat({ slice(file, 60, 20), slice(file, 0, 20) }));
}

// ---------------------------------------------------------------------------------------------
// Preparing samples

kestDecodeSample * addTrackSample(kestCodecDecodeInput * input, uint64_t offset, uint64_t size)
{
    // The returned pointer is valid until the next push to this list, which may move the records.
    kestDecodeSample * sample = kestArrayPushTyped<kestDecodeSample>(&input->samples);
    sample->offset = offset;
    sample->size = size;
    sample->spatialID = kAnySpatialID;
    return sample;
}

TEST(PrepareSample, TrackSampleFromPersistentSourceIsAView)
{
    const std::vector<uint8_t> file = countingBytes(100);
    TestSource source(file, true);
    TestDecoder t;
    kestDecoderSetIO(t.decoder, &source.io);
    InputPtr input(kestCodecDecodeInputCreate());
    kestDecodeSample * sample = addTrackSample(input.get(), 10, 20);

    // Asks for 8 of the 20 bytes; the sample is marked partial so that a later call knows to read
    // it again.
    ASSERT_EQ(kestDecoderPrepareSample(t.decoder, sample, 8), KEST_RESULT_OK);
    EXPECT_EQ(sample->data.data, source.bytes.data() + 10);
    EXPECT_EQ(sample->data.size, 8u);
    EXPECT_EQ(sample->partialData, KEST_TRUE);
    EXPECT_EQ(sample->ownsData, KEST_FALSE);

    ASSERT_EQ(kestDecoderPrepareSample(t.decoder, sample, 0), KEST_RESULT_OK);
    EXPECT_EQ(sample->data.size, 20u);
    EXPECT_EQ(sample->partialData, KEST_FALSE);
    ASSERT_EQ(kestDecoderPrepareSample(t.decoder, sample, 0), KEST_RESULT_OK);
    // The partial and the full read make two; the third call finds a complete sample and leaves
    // the source alone.
    EXPECT_EQ(source.readCount, 2) << "a complete sample is kept";
}

TEST(PrepareSample, TrackSampleFromNonPersistentSourceIsCopied)
{
    const std::vector<uint8_t> file = countingBytes(100);
    TestSource source(file, false);
    TestDecoder t;
    kestDecoderSetIO(t.decoder, &source.io);
    InputPtr input(kestCodecDecodeInputCreate());
    kestDecodeSample * first = addTrackSample(input.get(), 10, 20);
    kestDecodeSample * second = addTrackSample(input.get(), 50, 30);
    first = kestArrayAt<kestDecodeSample>(&input->samples, 0); // the push may have moved it

    ASSERT_EQ(kestDecoderPrepareSample(t.decoder, first, 4), KEST_RESULT_OK);
    EXPECT_EQ(first->ownsData, KEST_TRUE);
    EXPECT_EQ(first->partialData, KEST_TRUE);
    ASSERT_EQ(kestDecoderPrepareSample(t.decoder, first, 0), KEST_RESULT_OK);
    ASSERT_EQ(kestDecoderPrepareSample(t.decoder, second, 0), KEST_RESULT_OK);
    // Compared only after the second sample was read as well, since a sample that merely pointed
    // into the source's buffer could have been overwritten by that read.
    EXPECT_EQ(sampleBytes(*first), slice(file, 10, 20));
    EXPECT_EQ(sampleBytes(*second), slice(file, 50, 30));
    EXPECT_EQ(first->partialData, KEST_FALSE);
    kestDecodeSample * third = addTrackSample(input.get(), 0, 5);
    {
        ScopedAllocationFailure fail(1);
        // A non-persistent source needs a buffer for the copy, and that allocation is the one that
        // fails.
        EXPECT_EQ(kestDecoderPrepareSample(t.decoder, third, 0), KEST_RESULT_OUT_OF_MEMORY);
    }
}

TEST(PrepareSample, TrackSampleFailures)
{
    TestSource source(countingBytes(100), true);
    TestDecoder t;
    kestDecoderSetIO(t.decoder, &source.io);
    InputPtr input(kestCodecDecodeInputCreate());

    kestDecodeSample * sample = addTrackSample(input.get(), 101, 1);
    EXPECT_EQ(kestDecoderPrepareSample(t.decoder, sample, 0), KEST_RESULT_BMFF_PARSE_FAILED) << "starts past the size hint";

    // With the hint gone the position can no longer be checked beforehand, so the same sample now
    // gets as far as the read: 90 + 20 = 110 is past the 100 bytes there are.
    source.io.sizeHint = 0;
    sample->offset = 90;
    sample->size = 20;
    EXPECT_EQ(kestDecoderPrepareSample(t.decoder, sample, 0), KEST_RESULT_TRUNCATED_DATA);
    // The bytes that did arrive are not kept, so a short sample cannot be mistaken for a usable
    // one.
    EXPECT_EQ(sample->data.size, 0u);

    // Five of the sample's ten bytes are there. The full request has to wait, and the request for
    // 5 below succeeds with what has arrived.
    source.available = 95;
    sample->size = 10;
    EXPECT_EQ(kestDecoderPrepareSample(t.decoder, sample, 0), KEST_RESULT_WAITING_ON_IO);
    ASSERT_EQ(kestDecoderPrepareSample(t.decoder, sample, 5), KEST_RESULT_OK);
    EXPECT_EQ(sample->partialData, KEST_TRUE);
    source.available = 100;
    ASSERT_EQ(kestDecoderPrepareSample(t.decoder, sample, 0), KEST_RESULT_OK);
    EXPECT_EQ(sampleBytes(*sample), slice(source.bytes, 90, 10));
    EXPECT_EQ(sample->partialData, KEST_FALSE);
}

TEST(PrepareSample, ItemSampleViewsTheItemBytes)
{
    const std::vector<uint8_t> file = countingBytes(1200);
    TestDecoder t;
    ASSERT_EQ(kestDecoderSetIOMemory(t.decoder, file.data(), file.size()), KEST_RESULT_OK);
    kestDecoderItem * item = t.addItem(3, "av01", { { 100, 1000 } });
    // Splits the 1000 bytes into layers of 300 and 700.
    addProperty(item, "a1lx")->a1lx.layerSize[0] = 300;
    InputPtr input(kestCodecDecodeInputCreate());
    kestBool progressive = KEST_FALSE;
    ASSERT_EQ(kestDecoderBuildItemSamples(input.get(), item, KEST_TRUE, 0, file.size(), &t.decoder->diag, &progressive), KEST_RESULT_OK);
    ASSERT_EQ(input->samples.count, 2u);
    kestDecodeSample * layer0 = kestArrayAt<kestDecodeSample>(&input->samples, 0);
    kestDecodeSample * layer1 = kestArrayAt<kestDecodeSample>(&input->samples, 1);

    // The first layer alone leaves the item partly read.
    ASSERT_EQ(kestDecoderPrepareSample(t.decoder, layer0, 0), KEST_RESULT_OK) << t.error();
    EXPECT_EQ(layer0->data.data, file.data() + 100);
    EXPECT_EQ(layer0->data.size, 300u);
    EXPECT_EQ(layer0->ownsData, KEST_FALSE);
    // The layer's own 300 bytes are complete, yet the sample is marked partial because the mark
    // follows the item, of which 700 bytes are still unread.
    EXPECT_EQ(layer0->partialData, KEST_TRUE);

    ASSERT_EQ(kestDecoderPrepareSample(t.decoder, layer1, 16), KEST_RESULT_OK) << t.error();
    // The item starts at 100 in the file and the layer at 300 in the item, hence 400. It is still
    // a view into the file's memory, with nothing copied.
    EXPECT_EQ(layer1->data.data, file.data() + 400);
    EXPECT_EQ(layer1->data.size, 16u);
    ASSERT_EQ(kestDecoderPrepareSample(t.decoder, layer1, 0), KEST_RESULT_OK) << t.error();
    EXPECT_EQ(layer1->data.size, 700u);
    EXPECT_EQ(layer1->partialData, KEST_FALSE);
}

} // namespace
