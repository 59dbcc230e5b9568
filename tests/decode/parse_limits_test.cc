// Sizes and counts that a file claims but cannot back: a track of 2^32 samples, a grid of
// 100000 x 100000, items larger than the file. kestDecoderParse must refuse each with its result
// and message before anything of the claimed size is allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "decode/decode_fixtures.h"
#include "kest/kest.h"
#include "support/alloc_failure.h"
#include "support/box_builder.h"

using namespace kest_test;

namespace {

using DecoderPtr = Owned<kestDecoder, kestDecoderDestroy>;

// Everything a parse of these small files allocates fits well within this; any claim the tests
// make is at least 2^32.
constexpr uint64_t kLargestExpectedAllocation = 64 * 1024;

struct Outcome {
    kestResult result;
    std::string error;
    uint64_t largestAllocation;
    int32_t imageCount;
};

// Parses with the decoder's io already attached; limit adjustments are made by the caller first.
Outcome parse(kestDecoder * decoder)
{
    kestTestResetAllocationCount();
    const kestResult result = kestDecoderParse(decoder);
    return { result, decoder->diag.error, kestTestLargestAllocation(), decoder->imageCount };
}

Outcome parseMemory(const Bytes & file, uint32_t imageCountLimit = 2592000)
{
    DecoderPtr decoder(kestDecoderCreate());
    EXPECT_TRUE(decoder);
    decoder->imageCountLimit = imageCountLimit;
    EXPECT_EQ(kestDecoderSetIOMemory(decoder.get(), file.data(), file.size()), KEST_RESULT_OK);
    return parse(decoder.get());
}

struct LimitCase {
    const char * name;
    Bytes file;
    uint32_t imageCountLimit;
    kestResult result;
    const char * message; // a prefix of the message
};

void expectRefused(const LimitCase & c, const Outcome & outcome)
{
    EXPECT_EQ(outcome.result, c.result) << c.name << ": " << outcome.error;
    EXPECT_EQ(outcome.error.rfind(c.message, 0), 0u) << c.name << ": " << outcome.error;
    EXPECT_LE(outcome.largestAllocation, kLargestExpectedAllocation) << c.name;
}

// An image sequence whose one track has the given sample-to-chunk, sample-size and chunk-offset
// boxes, followed by 64 bytes of media data.
Bytes sequenceFile(const Bytes & sampleToChunk, const Bytes & sampleSizes, const Bytes & chunkOffsets)
{
    const Bytes table = stbl({ stsd({ sampleEntry("av01", { av1C() }) }), stts({ { 1, 1 } }), sampleToChunk, sampleSizes, chunkOffsets });
    const Bytes track = trak({ tkhd(1, 64, 64), mdia({ mdhd(30, 1), hdlr("pict"), minf({ table }) }) });
    return cat({ ftyp("avis", { "avis", "msf1", "miaf" }), moov({ mvhd(), track }), box("mdat", Bytes(64, 0)) });
}

TEST(ParseLimits, TrackSampleTablesClaimingTooMuch)
{
    constexpr uint32_t kAll = 0xFFFFFFFF;
    const LimitCase cases[] = {
        { "2^32-1 samples in one chunk", sequenceFile(stsc({ { 1, kAll, 1 } }), stsz(1, kAll), stco({ 100 })), 2592000,
          KEST_RESULT_BMFF_PARSE_FAILED, "Exceeded kestDecoder's imageCountLimit" },
        { "2^32-1 samples in one chunk, no count limit", sequenceFile(stsc({ { 1, kAll, 1 } }), stsz(1, kAll), stco({ 100 })), 0,
          KEST_RESULT_BMFF_PARSE_FAILED, "Exceeded kestIO's sizeHint, possibly truncated data" },
        { "2^31 samples in each of two chunks, no count limit",
          sequenceFile(stsc({ { 1, 0x80000000u, 1 } }), stsz(1, kAll), stco({ 100, 200 })), 0, KEST_RESULT_BMFF_PARSE_FAILED,
          "Exceeded kestIO's sizeHint, possibly truncated data" },
        { "a size list claiming 2^32-1 entries", sequenceFile(stsc({ { 1, 1, 1 } }), stsz(0, kAll, { 1 }), stco({ 100 })), 2592000,
          KEST_RESULT_BMFF_PARSE_FAILED, "Box[stsz]: Failed to read 4 bytes" },
        { "a 4 GiB sample", sequenceFile(stsc({ { 1, 1, 1 } }), stsz(0, 1, { kAll }), stco({ 100 })), 2592000,
          KEST_RESULT_BMFF_PARSE_FAILED, "Exceeded kestIO's sizeHint, possibly truncated data" },
        { "a sample at the end of the 64-bit range", sequenceFile(stsc({ { 1, 1, 1 } }), stsz(4, 1), co64({ UINT64_MAX - 1 })), 2592000,
          KEST_RESULT_BMFF_PARSE_FAILED, "Sample table contains an offset/size pair which overflows: [18446744073709551614 / 4]" },
    };
    for (const LimitCase & c : cases) {
        expectRefused(c, parseMemory(c.file, c.imageCountLimit));
    }

    // The count in a common-size 'stsz' is not what locates samples: the chunks are.
    const Outcome honest = parseMemory(sequenceFile(stsc({ { 1, 2, 1 } }), stsz(1, kAll), stco({ 100 })));
    EXPECT_EQ(honest.result, KEST_RESULT_OK) << honest.error;
    EXPECT_EQ(honest.imageCount, 2);
}

// A still whose primary item is a 'grid' (ID 1, payload in the 'idat') over tileCount AV1 tiles
// (IDs 2...), every item with an 'ispe' of the given sizes.
Bytes gridFile(const Bytes & payload, uint32_t gridWidth, uint32_t gridHeight, uint32_t tileCount)
{
    const Bytes tileSample = { 0x12, 0x00, 0x0A, 0x0B, 0x00, 0x00, 0x00, 0x24 };
    std::vector<Bytes> infes = { infe(1, "grid") };
    IlocLayout layout;
    layout.version = 1;
    IlocItem gridLocation = { 1, { { 0, payload.size() } } };
    gridLocation.constructionMethod = 1;
    std::vector<IlocItem> locations = { gridLocation };
    std::vector<IpmaEntry> associations = { { 1, { { false, 1 }, { false, 4 } } } };
    std::vector<uint32_t> tiles;
    for (uint32_t i = 0; i < tileCount; ++i) {
        const uint32_t id = 2 + i;
        infes.push_back(infe(id, "av01"));
        IlocItem tile = { id, { { payload.size(), tileSample.size() } } };
        tile.constructionMethod = 1;
        locations.push_back(tile);
        associations.push_back({ id, { { false, 2 }, { true, 3 }, { false, 4 } } });
        tiles.push_back(id);
    }
    const Bytes metaBox = meta({ hdlr("pict"), pitm(1), iloc(layout, locations), iinf(infes), iref({ { "dimg", 1, tiles } }),
                                 iprp({ ipco({ ispe(gridWidth, gridHeight), ispe(64, 64), av1C(), pixi({ 8, 8, 8 }) }), ipma(associations) }),
                                 idat(cat({ payload, tileSample })) });
    return cat({ ftyp("avif", { "mif1", "miaf" }), metaBox });
}

Bytes gridPayload(uint8_t rowsMinusOne, uint8_t columnsMinusOne, uint32_t width, uint32_t height)
{
    BoxWriter w;
    return w.u8(0).u8(1).u8(rowsMinusOne).u8(columnsMinusOne).u32(width).u32(height).result();
}

TEST(ParseLimits, GridsClaimingTooMuch)
{
    const LimitCase cases[] = {
        { "an 'ispe' of 100000 x 100000", gridFile(gridPayload(0, 0, 64, 64), 100000, 100000, 1), 0, KEST_RESULT_BMFF_PARSE_FAILED,
          "Item ID [1] dimensions are too large [100000x100000]" },
        { "a payload of 100000 x 100000", gridFile(gridPayload(0, 0, 100000, 100000), 64, 64, 1), 0, KEST_RESULT_NOT_IMPLEMENTED,
          "Grid box dimensions are too large: [100000 x 100000]" },
        // 65536 cells claimed, one tile given: refused before a cell map is made.
        { "256 x 256 cells", gridFile(gridPayload(255, 255, 64, 64), 64, 64, 1), 0, KEST_RESULT_INVALID_IMAGE_GRID, "" },
    };
    for (const LimitCase & c : cases) {
        expectRefused(c, parseMemory(c.file));
    }
    const Outcome valid = parseMemory(gridFile(gridPayload(0, 0, 64, 64), 64, 64, 1));
    EXPECT_EQ(valid.result, KEST_RESULT_OK) << valid.error;
}

// A still whose primary 'av01' item (ID 1) lies in the media data at the given extents (offsets
// relative to the start of the 'mdat' content), with an optional 'Exif' item (ID 2) there too.
struct StillLayout {
    IlocLayout iloc;
    std::vector<IlocExtent> colorExtents;
    std::vector<IlocExtent> exifExtents; // no Exif item when empty
};

Bytes stillFile(const StillLayout & layout)
{
    const Bytes media(64, 0);
    auto build = [&](uint64_t mediaOffset) {
        std::vector<Bytes> infes = { infe(1, "av01") };
        std::vector<IlocItem> locations = { { 1, layout.colorExtents } };
        for (IlocExtent & extent : locations[0].extents) {
            extent.offset += mediaOffset;
        }
        std::vector<Reference> references;
        if (!layout.exifExtents.empty()) {
            infes.push_back(infe(2, "Exif"));
            IlocItem exif = { 2, layout.exifExtents };
            for (IlocExtent & extent : exif.extents) {
                extent.offset += mediaOffset;
            }
            locations.push_back(exif);
            references.push_back({ "cdsc", 2, { 1 } });
        }
        std::vector<Bytes> children = { hdlr("pict"), pitm(1), iloc(layout.iloc, locations), iinf(infes) };
        if (!references.empty()) {
            children.push_back(iref(references));
        }
        children.push_back(iprp({ ipco({ ispe(64, 64), av1C(), pixi({ 8, 8, 8 }) }), ipma({ { 1, { { false, 1 }, { true, 2 }, { false, 3 } } } }) }));
        return cat({ ftyp("avif", { "mif1", "miaf" }), meta(children) });
    };
    // The 'mdat' follows the 'meta', whose size does not depend on the offsets written into it.
    const uint64_t mediaOffset = build(0).size() + 8;
    return cat({ build(mediaOffset), box("mdat", media) });
}

TEST(ParseLimits, ItemsLargerThanTheFile)
{
    StillLayout oneHugeExtent;
    oneHugeExtent.colorExtents = { { 0, 0xFFFFFFFF } };
    StillLayout wideLength;
    wideLength.iloc.lengthSize = 8;
    wideLength.colorExtents = { { 0, UINT64_C(1) << 40 } };
    StillLayout overflowingExtents;
    overflowingExtents.iloc.lengthSize = 8;
    overflowingExtents.colorExtents = { { 0, UINT64_C(1) << 63 }, { 0, UINT64_C(1) << 63 } };
    StillLayout hugeExif;
    hugeExif.colorExtents = { { 0, 16 } };
    hugeExif.exifExtents = { { 16, 0xFFFFFFFF } };

    const LimitCase cases[] = {
        { "a 4 GiB extent", stillFile(oneHugeExtent), 0, KEST_RESULT_BMFF_PARSE_FAILED, "Exceeded kestIO's sizeHint, possibly truncated data" },
        { "a 1 TiB extent with 64-bit lengths", stillFile(wideLength), 0, KEST_RESULT_BMFF_PARSE_FAILED,
          "Exceeded kestIO's sizeHint, possibly truncated data" },
        { "extents adding up past 2^64", stillFile(overflowingExtents), 0, KEST_RESULT_BMFF_PARSE_FAILED,
          "Item ID [1] contains an extent length which overflows the item size" },
        { "a 4 GiB Exif item", stillFile(hugeExif), 0, KEST_RESULT_TRUNCATED_DATA,
          "Item ID 2 reported size failed size hint sanity check. Truncated data?" },
    };
    for (const LimitCase & c : cases) {
        expectRefused(c, parseMemory(c.file));
    }
}

// A source that neither knows its size nor keeps its bytes cannot bound an item by the file: the
// bytes it delivers are the only bound, so the item buffer grows with them and no further.
TEST(ParseLimits, ItemLargerThanAStreamOfUnknownSize)
{
    StillLayout layout;
    layout.iloc.lengthSize = 8;
    layout.colorExtents = { { 0, UINT64_C(1) << 40 } };
    const Bytes file = stillFile(layout);
    TestSource source(file, /*persistent=*/false, /*knownSize=*/false);
    DecoderPtr decoder(kestDecoderCreate());
    kestDecoderSetIO(decoder.get(), &source.io);
    const Outcome outcome = parse(decoder.get());
    EXPECT_EQ(outcome.result, KEST_RESULT_TRUNCATED_DATA) << outcome.error;
    EXPECT_EQ(outcome.error, "Item ID 1 tried to read 128 bytes, but only received 64 bytes");
    EXPECT_LE(outcome.largestAllocation, kLargestExpectedAllocation);
}

} // namespace
