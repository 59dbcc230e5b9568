/*
 * Drives the steps that turn a 'grid' item into one image: reading its payload, mapping tile items
 * to cells, and copying decoded tiles into a canvas. The first tests link items by hand through
 * addGrid or parse a whole 'meta' box, then call the reader and the mapper on them. The assembly
 * tests skip parsing and decoding: DecodedTiles makes tiles that each hold one constant per plane,
 * so a sample read from the canvas tells which tile it came from. There the output must be
 * prepared before tiles are copied, and the cicpSet flag, passed in and out, decides whether the
 * tiles' colour description is adopted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "decode/decode_fixtures.h"
#include "core/result.h"
#include "decode/grid.h"
#include "decode/item_data.h"
#include "support/alloc_failure.h"
#include "support/box_builder.h"

using namespace kest_test;

namespace {

using ImagePtr = Owned<kestImage, kestImageDestroy>;

// A 'grid' item (ID 1) whose payload lies in the 'idat', with tileCount AV1 tiles (IDs 2...)
// in cells 0, 1, 2...
kestDecoderItem * addGrid(TestDecoder & t, const Bytes & payload, uint32_t tileCount, const char tileType[4] = "av01")
{
    // The 'idat' and the item's single extent get the same size, so a payload that is too short or
    // too long reaches the reader exactly as the test built it.
    EXPECT_EQ(kestRWDataSet(&t.meta()->idat, payload.data(), payload.size()), KEST_RESULT_OK);
    kestDecoderItem * grid = t.addItem(1, "grid", { { 0, payload.size() } }, true);
    for (uint32_t i = 0; i < tileCount; ++i) {
        // The grid is added first, so tile i has ID 2 + i and sits at index 1 + i of the item
        // list. Tests that pick a tile by index rely on this.
        kestDecoderItem * tile = t.addItem(2 + i, tileType, { { 0, 1 } });
        // These two fields stand in for a 'dimg' reference: the first names the grid the tile
        // belongs to, the second its cell.
        tile->dimgForID = 1;
        tile->dimgIdx = i;
    }
    return grid;
}

// Rows and columns are passed as stored, one less than the real count. Bit 0 of flags picks the
// width of the two sizes: flags 0 gives 4 + 2 * 2 = 8 bytes, flags 1 gives 4 + 2 * 4 = 12.
Bytes gridPayload(uint8_t version, uint8_t flags, uint8_t rowsMinusOne, uint8_t columnsMinusOne, uint32_t width, uint32_t height)
{
    BoxWriter w;
    w.u8(version).u8(flags).u8(rowsMinusOne).u8(columnsMinusOne);
    const uint32_t sizeBytes = (flags & 1) ? 4 : 2;
    return w.ux(width, sizeBytes).ux(height, sizeBytes).result();
}

// tileCount is the number of tile items linked to the grid, set apart from the rows and columns in
// the payload so that the two can disagree.
struct PayloadCase {
    const char * name;
    Bytes payload;
    uint32_t tileCount;
    kestResult result;
    // Null skips the comparison of the error text; otherwise the whole text must match.
    const char * message;
    kestImageGrid grid; // when accepted
};

TEST(GridPayload, ReadsAndChecksThePayload)
{
    // The well-formed payload is 8 bytes. This one has 9 and the next has 7, and both must fail to
    // parse: the reader has to consume the payload exactly.
    const Bytes trailing = cat({ gridPayload(0, 0, 1, 1, 1000, 800), Bytes{ 0 } });
    Bytes shortPayload = gridPayload(0, 0, 1, 1, 1000, 800);
    shortPayload.pop_back();
    const PayloadCase cases[] = {
        { "32-bit sizes", gridPayload(0, 1, 1, 1, 1000, 800), 4, KEST_RESULT_OK, "", { 2, 2, 1000, 800 } },
        { "flag bit 0 clear: 16-bit sizes", gridPayload(0, 2, 0, 2, 1000, 800), 3, KEST_RESULT_OK, "", { 1, 3, 1000, 800 } },
        { "version 1", gridPayload(1, 0, 1, 1, 1000, 800), 4, KEST_RESULT_NOT_IMPLEMENTED, "Box[grid] has unsupported version [1]", {} },
        { "zero width", gridPayload(0, 0, 1, 1, 0, 800), 4, KEST_RESULT_INVALID_IMAGE_GRID, "Grid box contains illegal dimensions: [0 x 800]",
          {} },
        { "wider than the dimension limit", gridPayload(0, 0, 1, 1, 40000, 10), 4, KEST_RESULT_NOT_IMPLEMENTED,
          "Grid box dimensions are too large: [40000 x 10]", {} },
        { "trailing byte", trailing, 4, KEST_RESULT_BMFF_PARSE_FAILED, nullptr, {} },
        { "too short", shortPayload, 4, KEST_RESULT_BMFF_PARSE_FAILED, nullptr, {} },
        { "three tiles for 2x2", gridPayload(0, 0, 1, 1, 1000, 800), 3, KEST_RESULT_INVALID_IMAGE_GRID, "", {} },
        { "five tiles for 2x2", gridPayload(0, 0, 1, 1, 1000, 800), 5, KEST_RESULT_INVALID_IMAGE_GRID, "", {} },
    };
    for (const PayloadCase & c : cases) {
        SCOPED_TRACE(c.name);
        // A new decoder for each case keeps items and error text from one case out of the next.
        TestDecoder t;
        kestDecoderItem * grid = addGrid(t, c.payload, c.tileCount);
        kestImageGrid parsed = {};
        kestCodecType codecType = KEST_CODEC_TYPE_AV1;
        ASSERT_EQ(kestDecoderReadGrid(t.decoder, grid, KEST_TRUE, &parsed, &codecType), c.result) << t.error();
        if (c.message) {
            EXPECT_STREQ(t.error(), c.message);
        }
        // The parsed geometry is compared for accepted payloads only; nothing is expected of it
        // after a failure.
        if (c.result == KEST_RESULT_OK) {
            EXPECT_EQ(codecType, KEST_CODEC_TYPE_AV1);
            EXPECT_EQ(parsed.rows, c.grid.rows);
            EXPECT_EQ(parsed.columns, c.grid.columns);
            EXPECT_EQ(parsed.outputWidth, c.grid.outputWidth);
            EXPECT_EQ(parsed.outputHeight, c.grid.outputHeight);
        }
    }
}

// A grid takes its codec type from its tiles, a coded item from its own type. When neither names a
// codec the call fails and the type reads as unknown.
TEST(GridPayload, CodecTypeOfItemsAndTiles)
{
    const Bytes payload = gridPayload(0, 0, 0, 1, 128, 64);
    kestImageGrid grid = {};
    kestCodecType codecType = KEST_CODEC_TYPE_UNKNOWN;
    {
        TestDecoder t;
        kestDecoderItem * gridItem = addGrid(t, payload, 2, "hvc1");
        // The payload is valid and the tile count fits its 1x2 cells, so the refusal comes from
        // the two 'hvc1' tiles, which name no usable codec.
        EXPECT_EQ(kestDecoderReadGrid(t.decoder, gridItem, KEST_TRUE, &grid, &codecType), KEST_RESULT_INVALID_IMAGE_GRID);
        EXPECT_EQ(codecType, KEST_CODEC_TYPE_UNKNOWN);
        // One AV1 tile is enough to name the codec.
        memcpy((*kestArrayAt<kestDecoderItem *>(&t.meta()->items, 2))->type, "av01", 4);
        EXPECT_EQ(kestDecoderReadGrid(t.decoder, gridItem, KEST_TRUE, &grid, &codecType), KEST_RESULT_OK);
        EXPECT_EQ(codecType, KEST_CODEC_TYPE_AV1);
    }
    TestDecoder t;
    kestDecoderItem * av1 = t.addItem(5, "av01", { { 0, 1 } });
    EXPECT_EQ(kestDecoderReadGrid(t.decoder, av1, KEST_TRUE, &grid, &codecType), KEST_RESULT_OK);
    EXPECT_EQ(codecType, KEST_CODEC_TYPE_AV1);
    kestDecoderItem * hevc = t.addItem(6, "hvc1", { { 0, 1 } });
    EXPECT_EQ(kestDecoderReadGrid(t.decoder, hevc, KEST_TRUE, &grid, &codecType), KEST_RESULT_INTERNAL_ERROR);
    // The variable still held AV1 from the call before, so this also shows that a failing call
    // resets it.
    EXPECT_EQ(codecType, KEST_CODEC_TYPE_UNKNOWN);

    // A grid made up for alpha is not parsed: its geometry was copied from the colour grid.
    kestDecoderItem * madeUp = t.addItem(7, "grid", {});
    kestImageGrid empty = {};
    // KEST_FALSE tells the reader not to parse a payload, and this item has no extent to read one
    // from. With an empty geometry and no tile linked to item 7, the call has nothing to work
    // with.
    EXPECT_EQ(kestDecoderReadGrid(t.decoder, madeUp, KEST_FALSE, &empty, &codecType), KEST_RESULT_INTERNAL_ERROR);
    // Gives the made-up grid a tile to take the codec from; the 1x1 geometry below matches that
    // single tile.
    av1->dimgForID = 7;
    kestImageGrid copied = { 1, 1, 64, 64 };
    EXPECT_EQ(kestDecoderReadGrid(t.decoder, madeUp, KEST_FALSE, &copied, &codecType), KEST_RESULT_OK);
    EXPECT_EQ(codecType, KEST_CODEC_TYPE_AV1);
}

// The tiles of a parsed 'meta': 'dimg' order gives the cells, whatever the item order.
TEST(GridTileMap, CellsFollowTheDimgOrder)
{
    IlocLayout layout;
    // Version 1 lets an 'iloc' entry state a construction method, which item 1 needs because its
    // payload lies in the 'idat'.
    layout.version = 1;
    const Bytes payload = gridPayload(0, 0, 1, 1, 128, 128);
    const Bytes metaBox = meta({
        hdlr("pict"),
        pitm(1),
        iinf({ infe(1, "grid"), infe(2, "av01"), infe(3, "av01"), infe(4, "av01"), infe(5, "av01") }),
        iloc(layout, { { 1, { { 0, payload.size() } }, 0, 1 }, { 2, { { 0, 1 } } }, { 3, { { 1, 1 } } }, { 4, { { 2, 1 } } },
                       { 5, { { 3, 1 } } } }),
        iref({ { "dimg", 1, { 4, 2, 5, 3 } } }),
        idat(payload),
    });
    TestDecoder t;
    ASSERT_EQ(kestDecoderSetIOMemory(t.decoder, metaBox.data(), metaBox.size()), KEST_RESULT_OK);
    // The decoder's IO gets the whole box, while the parser gets only what follows the box header.
    const Bytes content = contentOf(metaBox);
    ASSERT_EQ(kestParseMetaBox(t.meta(), 8, content.data(), content.size(), &t.decoder->diag), KEST_RESULT_OK) << t.error();
    kestDecoderItem * gridItem = *kestArrayAt<kestDecoderItem *>(&t.meta()->items, 0);
    // Makes sure index 0 really is the grid, since the expected indexes below count from it.
    ASSERT_EQ(gridItem->id, 1u);

    kestImageGrid grid = {};
    kestCodecType codecType = KEST_CODEC_TYPE_UNKNOWN;
    ASSERT_EQ(kestDecoderReadGrid(t.decoder, gridItem, KEST_TRUE, &grid, &codecType), KEST_RESULT_OK) << t.error();
    uint32_t map[4];
    ASSERT_EQ(kestDecoderGridTileMap(map, 4, gridItem), KEST_RESULT_OK);
    // Items 2, 3, 4, 5 sit at indexes 1 to 4 of the item list; 'dimg' lists 4, 2, 5, 3.
    EXPECT_EQ(map[0], 3u);
    EXPECT_EQ(map[1], 1u);
    EXPECT_EQ(map[2], 4u);
    EXPECT_EQ(map[3], 2u);
}

// Each step changes the same tile again on one decoder, so the steps build on each other and their
// order matters.
TEST(GridTileMap, RefusesBadCells)
{
    TestDecoder t;
    kestDecoderItem * gridItem = addGrid(t, gridPayload(0, 0, 1, 1, 128, 128), 4);
    // Index 0 is the grid itself, so tile(4) is the fourth tile, which starts out in cell 3.
    auto tile = [&](uint32_t index) { return *kestArrayAt<kestDecoderItem *>(&t.meta()->items, index); };
    uint32_t map[4];

    tile(4)->dimgIdx = 1; // two tiles in cell 1
    EXPECT_EQ(kestDecoderGridTileMap(map, 4, gridItem), KEST_RESULT_INVALID_IMAGE_GRID);
    tile(4)->dimgIdx = 4; // outside the grid
    EXPECT_EQ(kestDecoderGridTileMap(map, 4, gridItem), KEST_RESULT_INVALID_IMAGE_GRID);
    // Unlinks the tile from the grid, so its out-of-range cell from the step before no longer
    // counts. A cell without a tile gives a different result code from a duplicate or an outside
    // cell.
    tile(4)->dimgForID = 0; // cell 3 stays empty
    EXPECT_EQ(kestDecoderGridTileMap(map, 4, gridItem), KEST_RESULT_INTERNAL_ERROR);
}

// ---------------------------------------------------------------------------------------------
// Assembly

uint32_t sampleAt(const kestImage * image, kestChannelIndex channel, uint32_t x, uint32_t y)
{
    // The row stride is in bytes, so the row is located through a byte pointer and only then
    // viewed as 16-bit samples; x counts samples. Widening y first keeps the product from being
    // computed in 32 bits.
    const uint8_t * row = kestImagePlane(image, channel) + static_cast<size_t>(y) * kestImagePlaneRowBytes(image, channel);
    return kestImageUsesU16(image) ? reinterpret_cast<const uint16_t *>(row)[x] : row[x];
}

// Uses the plane's own width and height, so subsampled chroma planes are filled correctly, and
// leaves padding at the end of a row alone. The value must fit the sample type, or the casts cut
// it.
void fillPlane(kestImage * image, kestChannelIndex channel, uint32_t value)
{
    const uint32_t width = kestImagePlaneWidth(image, channel);
    for (uint32_t y = 0; y < kestImagePlaneHeight(image, channel); ++y) {
        uint8_t * row = kestImagePlane(image, channel) + static_cast<size_t>(y) * kestImagePlaneRowBytes(image, channel);
        if (kestImageUsesU16(image)) {
            std::fill_n(reinterpret_cast<uint16_t *>(row), width, static_cast<uint16_t>(value));
        } else {
            std::fill_n(row, width, static_cast<uint8_t>(value));
        }
    }
}

// Decoded tiles of one category as the decode loop leaves them: tile i has samples 10 + i (Y or
// alpha) and 100 + i (U), 200 + i (V).
class DecodedTiles
{
public:
    // The tiles are made inside the decoder's own data, where the assembly calls look for them.
    // The V value 200 + i fits 8-bit samples up to i = 55.
    DecodedTiles(uint32_t count, uint32_t tileW, uint32_t tileH, uint32_t depth, kestPixelFormat format, kestInputCategory category,
                 kestImageGrid grid)
    {
        info.tileCount = count;
        info.grid = grid;
        for (uint32_t i = 0; i < count; ++i) {
            kestTile * tile = kestDecoderCreateTile(t.decoder->data, KEST_CODEC_TYPE_AV1, tileW, tileH, 0);
            tile->input->category = category;
            kestImage * image = tile->image;
            image->width = tileW;
            image->height = tileH;
            image->depth = depth;
            image->yuvFormat = format;
            // Tests look for these three values on the canvas to tell whether the tiles' colour
            // description was taken over.
            image->colorPrimaries = 9;
            image->transferCharacteristics = 16;
            image->matrixCoefficients = 9;
            const bool alpha = kestIsAlphaCategory(category);
            // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
            // cannot be used in a constructor. An alpha tile gets no colour planes at all.
            EXPECT_EQ(kestImageAllocatePlanes(image, alpha ? KEST_PLANES_A : KEST_PLANES_YUV), KEST_RESULT_OK);
            if (alpha) {
                fillPlane(image, KEST_CHAN_A, 10 + i);
            } else {
                fillPlane(image, KEST_CHAN_Y, 10 + i);
                // Monochrome has no chroma planes to fill.
                if (format != KEST_PIXEL_FORMAT_YUV400) {
                    fillPlane(image, KEST_CHAN_U, 100 + i);
                    fillPlane(image, KEST_CHAN_V, 200 + i);
                }
            }
        }
    }

    // The image stays mutable even though the tile is const, which lets tests alter a tile's
    // samples or properties after construction.
    kestImage * tileImage(uint32_t i) const { return tile(i)->image; }
    const kestTile * tile(uint32_t i) const { return kestArrayAt<kestTile>(&t.decoder->data->tiles, i); }

    // Prepares the canvas, then copies tile i into cell i, stopping at the first failure. A
    // refused tile therefore leaves the earlier ones already in the canvas. cicpSet goes in as
    // well as out: true on entry means dst already has a colour description to keep.
    kestResult assemble(kestImage * dst, kestBool * cicpSet)
    {
        KEST_CHECK_RESULT(kestDecoderPrepareGridOutput(t.decoder->data, &info, dst, cicpSet));
        for (uint32_t i = 0; i < info.tileCount; ++i) {
            KEST_CHECK_RESULT(kestDecoderCopyTileToGrid(t.decoder->data, &info, dst, tile(i), i));
        }
        return KEST_RESULT_OK;
    }

    TestDecoder t;
    // Starts zeroed, and the constructor sets only the tile count and the grid.
    kestTileInfo info = {};
};

TEST(GridAssembly, CopiesTilesAndCropsTheLastColumnAndRow)
{
    // The two depths cover both sample layouts, one byte and two bytes per sample.
    for (uint32_t depth : { 8u, 10u }) {
        SCOPED_TRACE(depth);
        DecodedTiles tiles(4, 512, 512, depth, KEST_PIXEL_FORMAT_YUV420, KEST_INPUT_CATEGORY_COLOR, { 2, 2, 1000, 1000 });
        ImagePtr dst(kestImageCreateEmpty());
        kestBool cicpSet = KEST_FALSE;
        ASSERT_EQ(tiles.assemble(dst.get(), &cicpSet), KEST_RESULT_OK) << tiles.t.error();
        EXPECT_EQ(dst->width, 1000u);
        EXPECT_EQ(dst->height, 1000u);
        EXPECT_EQ(dst->depth, depth);
        EXPECT_EQ(dst->yuvFormat, static_cast<kestPixelFormat>(KEST_PIXEL_FORMAT_YUV420));
        // Without an earlier colour description the tiles give it.
        EXPECT_EQ(cicpSet, KEST_TRUE);
        EXPECT_EQ(dst->colorPrimaries, 9u);
        EXPECT_EQ(dst->transferCharacteristics, 16u);
        EXPECT_EQ(dst->matrixCoefficients, 9u);

        // Luma corners of each cell; the right column and bottom row are 488 wide and high.
        const uint32_t corners[][3] = { { 0, 0, 10 },     { 511, 511, 10 }, { 512, 0, 11 },  { 999, 511, 11 },
                                        { 0, 512, 12 },   { 511, 999, 12 }, { 512, 512, 13 }, { 999, 999, 13 } };
        for (const auto & corner : corners) {
            EXPECT_EQ(sampleAt(dst.get(), KEST_CHAN_Y, corner[0], corner[1]), corner[2]) << corner[0] << "," << corner[1];
        }
        // With 4:2:0 chroma a tile is 256 samples wide and the canvas 500, so cells meet between
        // 255 and 256 and the last sample is at 499.
        EXPECT_EQ(sampleAt(dst.get(), KEST_CHAN_U, 255, 255), 100u);
        EXPECT_EQ(sampleAt(dst.get(), KEST_CHAN_U, 256, 0), 101u);
        EXPECT_EQ(sampleAt(dst.get(), KEST_CHAN_V, 0, 256), 202u);
        EXPECT_EQ(sampleAt(dst.get(), KEST_CHAN_V, 499, 499), 203u);

        // The next image of a sequence reuses the planes and keeps the colour description.
        const uint8_t * luma = dst->yuvPlanes[KEST_CHAN_Y];
        // cicpSet is true after the first assembly, so the second must leave this 1 in place
        // instead of writing the tiles' 9 over it.
        dst->colorPrimaries = 1;
        // A new value in the last tile shows that samples are copied again even though the planes
        // are kept.
        fillPlane(tiles.tileImage(3), KEST_CHAN_Y, 42);
        ASSERT_EQ(tiles.assemble(dst.get(), &cicpSet), KEST_RESULT_OK);
        EXPECT_EQ(dst->yuvPlanes[KEST_CHAN_Y], luma);
        EXPECT_EQ(dst->colorPrimaries, 1u);
        EXPECT_EQ(sampleAt(dst.get(), KEST_CHAN_Y, 999, 999), 42u);
    }
}

TEST(GridAssembly, KeepsAnEarlierColourDescription)
{
    DecodedTiles tiles(1, 64, 64, 8, KEST_PIXEL_FORMAT_YUV444, KEST_INPUT_CATEGORY_COLOR, { 1, 1, 64, 64 });
    ImagePtr dst(kestImageCreateEmpty());
    dst->colorPrimaries = 1;
    // The flag is set before the first assembly, as if an earlier source had described the
    // colours; the tiles' 9 must not replace the 1.
    kestBool cicpSet = KEST_TRUE;
    ASSERT_EQ(tiles.assemble(dst.get(), &cicpSet), KEST_RESULT_OK) << tiles.t.error();
    EXPECT_EQ(dst->colorPrimaries, 1u);
}

TEST(GridAssembly, SingleImageWithoutGrid)
{
    // A lone input assembled this way takes its tile's expected size.
    DecodedTiles tiles(1, 70, 30, 8, KEST_PIXEL_FORMAT_YUV400, KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_0_COLOR, {});
    ImagePtr dst(kestImageCreateEmpty());
    kestBool cicpSet = KEST_FALSE;
    ASSERT_EQ(tiles.assemble(dst.get(), &cicpSet), KEST_RESULT_OK) << tiles.t.error();
    EXPECT_EQ(dst->width, 70u);
    // A height of 30 is accepted here although the geometry cases below refuse a grid tile of
    // width 63: the minimum tile size does not apply without a grid.
    EXPECT_EQ(dst->height, 30u);
    EXPECT_EQ(sampleAt(dst.get(), KEST_CHAN_Y, 69, 29), 10u);
}

// For refused cases, message needs to hold only the start of the expected error text, so it can
// stop after the offending size.
struct GeometryCase {
    const char * name;
    uint32_t tileW, tileH;
    kestPixelFormat format;
    kestImageGrid grid;
    const char * message; // null: accepted
};

TEST(GridAssembly, RefusesTilesThatDoNotFitTheCanvas)
{
    // Two tiles of 512 reach 1024, so a canvas 1030 wide or 1025 high is left partly uncovered,
    // while 1024 by 1024 is just covered.
    const char * cover = "Grid image tiles do not completely cover the image (HEIF (ISO/IEC 23008-12:2017), Section 6.6.2.3.1)";
    // The last column and row must reach into the canvas. With two columns the last one starts at
    // 512, outside a width of 500; a height of 512 is refused too, as the bottom row would only
    // touch the edge.
    const char * overlap = "Grid image tiles in the rightmost column and bottommost row do not overlap the reconstructed image grid "
                           "canvas. See MIAF (ISO/IEC 23000-22:2019), Section 7.3.11.4.2, Figure 2";
    // The last two cases differ only in format: a width of 1001 is refused where chroma is halved
    // and accepted for 4:4:4.
    const GeometryCase cases[] = {
        { "too narrow", 512, 512, KEST_PIXEL_FORMAT_YUV420, { 2, 2, 1030, 1000 }, cover },
        { "too low", 512, 512, KEST_PIXEL_FORMAT_YUV420, { 2, 2, 1000, 1025 }, cover },
        { "exactly covered", 512, 512, KEST_PIXEL_FORMAT_YUV420, { 2, 2, 1024, 1024 }, nullptr },
        { "right column outside", 512, 512, KEST_PIXEL_FORMAT_YUV420, { 2, 2, 500, 1000 }, overlap },
        { "bottom row at the edge", 512, 512, KEST_PIXEL_FORMAT_YUV420, { 2, 2, 1000, 512 }, overlap },
        { "tile below 64", 63, 64, KEST_PIXEL_FORMAT_YUV444, { 1, 1, 63, 64 }, "Grid image tile width (63)" },
        { "odd width 4:2:0", 512, 512, KEST_PIXEL_FORMAT_YUV420, { 2, 2, 1001, 1000 }, "Grid image width (1001)" },
        { "odd width 4:4:4", 512, 512, KEST_PIXEL_FORMAT_YUV444, { 2, 2, 1001, 1000 }, nullptr },
    };
    for (const GeometryCase & c : cases) {
        SCOPED_TRACE(c.name);
        // One tile for each cell, so a wrong tile count can never be the cause of a refusal.
        const uint32_t count = c.grid.rows * c.grid.columns;
        DecodedTiles tiles(count, c.tileW, c.tileH, 8, c.format, KEST_INPUT_CATEGORY_COLOR, c.grid);
        ImagePtr dst(kestImageCreateEmpty());
        kestBool cicpSet = KEST_FALSE;
        const kestResult result = tiles.assemble(dst.get(), &cicpSet);
        if (!c.message) {
            EXPECT_EQ(result, KEST_RESULT_OK) << tiles.t.error();
            continue;
        }
        EXPECT_EQ(result, KEST_RESULT_INVALID_IMAGE_GRID);
        // rfind with position 0 can only match at the very start, which makes this a prefix test.
        EXPECT_EQ(std::string(tiles.t.error()).rfind(c.message, 0), 0u) << tiles.t.error();
        // The geometry is checked before the canvas is allocated, so a refusal leaves dst without
        // planes.
        EXPECT_EQ(dst->yuvPlanes[KEST_CHAN_Y], nullptr);
    }
}

TEST(GridAssembly, RefusesMismatchedTiles)
{
    // The changes touch only the image's description. Its planes keep their 8-bit 4:2:0
    // allocation, so a mismatched tile has to be refused before its samples are read.
    struct Change {
        const char * name;
        void (*apply)(kestImage * image);
    };
    const Change changes[] = {
        { "depth", [](kestImage * image) { image->depth = 10; } },
        { "colour primaries", [](kestImage * image) { image->colorPrimaries = 1; } },
        { "range", [](kestImage * image) { image->yuvRange = KEST_RANGE_LIMITED; } },
        { "format", [](kestImage * image) { image->yuvFormat = KEST_PIXEL_FORMAT_YUV444; } },
    };
    for (const Change & change : changes) {
        SCOPED_TRACE(change.name);
        DecodedTiles tiles(4, 512, 512, 8, KEST_PIXEL_FORMAT_YUV420, KEST_INPUT_CATEGORY_COLOR, { 2, 2, 1000, 1000 });
        // Tile 1 is changed rather than tile 0, so preparing the canvas and copying the first tile
        // succeed and the mismatch shows up at the second copy.
        change.apply(tiles.tileImage(1));
        ImagePtr dst(kestImageCreateEmpty());
        kestBool cicpSet = KEST_FALSE;
        EXPECT_EQ(tiles.assemble(dst.get(), &cicpSet), KEST_RESULT_INVALID_IMAGE_GRID);
        EXPECT_STREQ(tiles.t.error(), "Grid image contains mismatched tiles");
        EXPECT_EQ(sampleAt(dst.get(), KEST_CHAN_Y, 0, 0), 10u) << "the first tile is already in place";
    }
}

TEST(GridAssembly, AlphaTilesGoIntoTheAlphaPlane)
{
    // Two tiles of 64 span 128 samples over a width of 100, so the second is cropped to 36.
    DecodedTiles tiles(2, 64, 64, 8, KEST_PIXEL_FORMAT_NONE, KEST_INPUT_CATEGORY_ALPHA, { 1, 2, 100, 64 });
    ImagePtr dst(kestImageCreate(100, 64, 8, KEST_PIXEL_FORMAT_YUV444));
    ASSERT_EQ(kestImageAllocatePlanes(dst.get(), KEST_PLANES_YUV), KEST_RESULT_OK);
    // A marker value in the colour plane, read back below to show that assembling alpha does not
    // write there.
    fillPlane(dst.get(), KEST_CHAN_Y, 7);
    kestBool cicpSet = KEST_FALSE;
    ASSERT_EQ(tiles.assemble(dst.get(), &cicpSet), KEST_RESULT_OK) << tiles.t.error();
    // Alpha tiles never supply the colour description, even though these carry one.
    EXPECT_EQ(cicpSet, KEST_FALSE);
    EXPECT_EQ(sampleAt(dst.get(), KEST_CHAN_A, 63, 63), 10u);
    EXPECT_EQ(sampleAt(dst.get(), KEST_CHAN_A, 99, 0), 11u);
    EXPECT_EQ(sampleAt(dst.get(), KEST_CHAN_Y, 99, 63), 7u) << "colour untouched";

    // The colour image must already have the alpha's size and depth.
    ImagePtr mismatched(kestImageCreate(100, 64, 10, KEST_PIXEL_FORMAT_YUV444));
    // Only the depth differs here, 10 against 8, yet the error is the one about dimensions.
    EXPECT_EQ(tiles.assemble(mismatched.get(), &cicpSet), KEST_RESULT_INVALID_IMAGE_GRID);
    EXPECT_STREQ(tiles.t.error(), "Alpha plane dimensions do not match color plane dimensions");
}

TEST(GridAssembly, OutOfMemoryAllocatingTheCanvas)
{
    DecodedTiles tiles(4, 512, 512, 8, KEST_PIXEL_FORMAT_YUV420, KEST_INPUT_CATEGORY_COLOR, { 2, 2, 1000, 1000 });
    kestBool cicpSet = KEST_FALSE;
    for (uint64_t n = 1; n <= 3; ++n) { // Y, U and V
        ImagePtr dst(kestImageCreateEmpty());
        // Without this the text from the previous round could satisfy the check below.
        kestDiagnosticsClearError(&tiles.t.decoder->diag);
        // Created after dst, so the image's own allocation is not counted and the n-th one falls
        // on a plane.
        ScopedAllocationFailure fail(n);
        EXPECT_EQ(kestDecoderPrepareGridOutput(tiles.t.decoder->data, &tiles.info, dst.get(), &cicpSet), KEST_RESULT_OUT_OF_MEMORY) << n;
        EXPECT_STREQ(tiles.t.error(), "Image allocation failure");
    }
    // The same tiles then assemble into a fresh canvas, which shows that the failed attempts left
    // the decoder's data usable.
    ImagePtr dst(kestImageCreateEmpty());
    ASSERT_EQ(tiles.assemble(dst.get(), &cicpSet), KEST_RESULT_OK);
    EXPECT_EQ(sampleAt(dst.get(), KEST_CHAN_V, 499, 499), 203u);
}

} // namespace
