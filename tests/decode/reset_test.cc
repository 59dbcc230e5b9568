// Image selection on files composed item by item: which input is decoded, which alpha and gain map
// belong to it, and which property combinations are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "decode/decoder.h"
#include "kest/kest.h"
#include "support/box_builder.h"

using namespace kest_test;

namespace {

using DecoderPtr = Owned<kestDecoder, kestDecoderDestroy>;

// The type that alphaProperties writes unless a test passes another. AlphaAuxiliaryTypes expects
// one more URN to be accepted as alpha.
const char * const kAlphaURN = "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha";

// One item as itemsMeta needs it: each becomes an 'infe' entry, an 'iloc' extent, an 'ipma' entry
// and a slice of the 'idat'. References, groups and the primary ID name items by this id, so it
// has to be unique within a file.
struct Item {
    uint32_t id;
    const char * type;
    std::vector<Bytes> properties; // each associated with this item only
    // Tests that only parse can keep this default. Its length of eight bytes is the alphaOBUSize
    // that AlphaAuxiliaryTypes expects.
    Bytes data = { 0x12, 0x00, 0x0A, 0x0B, 0x00, 0x00, 0x00, 0x24 }; // stored in the 'idat'
};

// Image properties of an 8-bit 4:2:0 'av01' item.
std::vector<Bytes> av01Properties(uint32_t w, uint32_t h, std::vector<Bytes> extra = {})
{
    // Extras are appended after the three basic properties, and itemsMeta keeps that order when it
    // numbers the associations.
    std::vector<Bytes> properties = { ispe(w, h), av1C(), pixi({ 8, 8, 8 }) };
    properties.insert(properties.end(), extra.begin(), extra.end());
    return properties;
}

std::vector<Bytes> alphaProperties(uint32_t w, uint32_t h, std::vector<Bytes> extra = {}, const char * urn = kAlphaURN)
{
    // An alpha item differs from a colour item in three ways: its own av1C arguments, a single
    // 8-bit channel in pixi, and the auxC that carries the URN. Without the auxC nothing would
    // mark the item as alpha.
    std::vector<Bytes> properties = { ispe(w, h), av1C(0x81, 0x00, 0x1C), pixi({ 8 }), auxC(urn) };
    properties.insert(properties.end(), extra.begin(), extra.end());
    return properties;
}

Bytes gridPayload(uint8_t rows, uint8_t columns, uint16_t w, uint16_t h)
{
    // Rows and columns are stored minus one and sizes as big-endian 16-bit values, so
    // gridPayload(2, 2, 128, 128) gives 0, 0, 1, 1, 0, 128, 0, 128. The second zero is the flags
    // byte, which selects 16-bit rather than 32-bit sizes. A count of 0 would wrap to 255, so pass
    // at least 1.
    return { 0, 0, static_cast<uint8_t>(rows - 1), static_cast<uint8_t>(columns - 1), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w),
             static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h) };
}

// Builds the whole 'meta' box. Item data is joined into one 'idat' and located relative to it, so
// no offset depends on the size of the boxes around it. The 'iloc', 'ipma' and 'infe' entries are
// all gathered in one pass over the items, in the same order.
Bytes itemsMeta(const std::vector<Item> & items, uint32_t primaryID, const std::vector<Reference> & references = {},
                const std::vector<EntityGroup> & groups = {})
{
    std::vector<Bytes> infes;
    std::vector<IlocItem> locations;
    std::vector<Bytes> properties;
    std::vector<IpmaEntry> associations;
    Bytes data;
    for (const Item & item : items) {
        infes.push_back(infe(item.id, item.type));
        // The offset is the size of the data gathered so far, so it must be taken before this
        // item's bytes are appended. With two default items the extents are 0 to 7 and 8 to 15.
        IlocItem location = { item.id, { { data.size(), item.data.size() } } };
        // Construction method 1 makes offsets count from the start of the 'idat' payload instead
        // of the start of the file.
        location.constructionMethod = 1;
        locations.push_back(location);
        data.insert(data.end(), item.data.begin(), item.data.end());
        IpmaEntry entry = { item.id, {} };
        for (const Bytes & property : item.properties) {
            // Equal properties are not shared: each item gets its own copy in 'ipco', so changing
            // one item's list cannot affect another.
            properties.push_back(property);
            // Properties that change how the picture is decoded or shown must be essential.
            bool essential = false;
            // The four-character type follows the 4-byte box size, hence the offset of 4. A
            // property must therefore be a complete box of at least 8 bytes.
            for (const char * type : { "av1C", "irot", "imir", "clap", "a1op", "lsel" }) {
                essential = essential || memcmp(property.data() + 4, type, 4) == 0;
            }
            // Association indices are 1-based, so the size after the push is the index of the
            // property just added. If item 1 has three properties they are 1 to 3, and item 2
            // starts at 4.
            entry.associations.push_back({ essential, static_cast<uint16_t>(properties.size()) });
        }
        associations.push_back(entry);
    }
    IlocLayout layout;
    // The construction method field does not exist in 'iloc' version 0, so version 1 is the lowest
    // that can point into the 'idat'.
    layout.version = 1;
    std::vector<Bytes> children = { hdlr("pict"), pitm(primaryID), iloc(layout, locations), iinf(infes) };
    // The 'iref' and 'grpl' boxes are left out when there is nothing to put in them, so simple
    // files contain neither.
    if (!references.empty()) {
        children.push_back(iref(references));
    }
    children.push_back(iprp({ ipco(properties), ipma(associations) }));
    if (!groups.empty()) {
        children.push_back(grpl(groups));
    }
    children.push_back(idat(data));
    return meta(children);
}

// Keeps the decoder together with the bytes it was given, so a test can go on inspecting tiles,
// items and diagnostics after parse() has returned.
struct Parsed {
    DecoderPtr decoder;
    Bytes file;
    kestResult result;
};

Parsed parse(Bytes file, uint32_t strictFlags = KEST_STRICT_ENABLED, uint32_t content = KEST_IMAGE_CONTENT_COLOR_AND_ALPHA)
{
    // The bytes are moved in before their address is taken. From here on the parameter must not be
    // used, only parsed.file. Moving a Parsed later keeps the vector's buffer, so the pointer
    // handed to the decoder stays valid.
    Parsed parsed = { DecoderPtr(kestDecoderCreate()), std::move(file), KEST_RESULT_OK };
    // Both settings are made before kestDecoderParse, which runs with them.
    parsed.decoder->strictFlags = strictFlags;
    parsed.decoder->imageContentToDecode = content;
    EXPECT_EQ(kestDecoderSetIOMemory(parsed.decoder.get(), parsed.file.data(), parsed.file.size()), KEST_RESULT_OK);
    // The result is stored, not asserted, because many callers expect a refusal and then compare
    // diag.error.
    parsed.result = kestDecoderParse(parsed.decoder.get());
    return parsed;
}

Bytes stillWith(std::vector<Item> items, uint32_t primaryID = 1, std::vector<Reference> references = {},
                std::vector<EntityGroup> groups = {}, const char * brand = "avif", std::vector<const char *> compatible = {})
{
    Bytes brands;
    Bytes ftypBox;
    // At most two compatible brands reach the 'ftyp'; entries after the second are not written.
    // The tone map tests pass "tmap" here.
    if (compatible.empty()) {
        ftypBox = ftyp(brand, {});
    } else if (compatible.size() == 1) {
        ftypBox = ftyp(brand, { compatible[0] });
    } else {
        ftypBox = ftyp(brand, { compatible[0], compatible[1] });
    }
    return cat({ ftypBox, itemsMeta(items, primaryID, references, groups) });
}

// An item still (primary item 1) and a one-track sequence in the same file, padded so that the
// track's sample (offset 1000, 100 bytes) lies inside it.
Bytes stillAndTrack(const char * majorBrand)
{
    // Both compatible brands are present whatever the major brand, so only the major brand varies
    // between cases. The still is 64 wide and the track 320, which lets a test tell from the width
    // which one was selected.
    Bytes file = cat({ ftyp(majorBrand, { "avif", "avis" }), itemsMeta({ { 1, "av01", av01Properties(64, 48) } }, 1),
                       moov({ mvhd(), videoTrack(1, 320, 240) }) });
    // The padding is zeros, which is enough because SourceChoice parses and switches sources but
    // decodes no image. The resize only pads while the boxes are shorter than 1200 bytes; beyond
    // that it would cut them off.
    file.resize(1200, 0);
    return file;
}

} // namespace

// With the automatic source the major brand decides: "avif" selects the item, "mif1" and "avis"
// select the track. An explicit request wins over the brand in both directions. The second half
// checks that the choice can also be changed after parsing.
TEST(Reset, SourceChoice)
{
    struct Case {
        const char * brand;
        kestDecoderSource requested;
        uint32_t expectedWidth;
    };
    const Case cases[] = {
        { "avif", KEST_DECODER_SOURCE_AUTO, 64 },
        { "mif1", KEST_DECODER_SOURCE_AUTO, 320 },
        { "avis", KEST_DECODER_SOURCE_AUTO, 320 },
        { "avis", KEST_DECODER_SOURCE_PRIMARY_ITEM, 64 },
        { "avif", KEST_DECODER_SOURCE_TRACKS, 320 },
    };
    for (const Case & c : cases) {
        DecoderPtr decoder(kestDecoderCreate());
        decoder->requestedSource = c.requested;
        const Bytes file = stillAndTrack(c.brand);
        ASSERT_EQ(kestDecoderSetIOMemory(decoder.get(), file.data(), file.size()), KEST_RESULT_OK);
        ASSERT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK) << c.brand << " " << decoder->diag.error;
        EXPECT_EQ(decoder->image->width, c.expectedWidth) << c.brand << " " << c.requested;
        // The track is reported as present even when the primary item is the one selected.
        EXPECT_EQ(decoder->imageSequenceTrackPresent, KEST_TRUE);
    }
    // Switching the source after parsing rebuilds the selection.
    DecoderPtr decoder(kestDecoderCreate());
    const Bytes file = stillAndTrack("avis");
    ASSERT_EQ(kestDecoderSetIOMemory(decoder.get(), file.data(), file.size()), KEST_RESULT_OK);
    ASSERT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK);
    // The "avis" brand selects the track first, so these values come from it: one sample and a
    // timescale of 30.
    EXPECT_EQ(decoder->imageCount, 1);
    EXPECT_EQ(decoder->timescale, 30u);
    ASSERT_EQ(kestDecoderSetSource(decoder.get(), KEST_DECODER_SOURCE_PRIMARY_ITEM), KEST_RESULT_OK);
    EXPECT_EQ(decoder->image->width, 64u);
    // The switch leaves the decoder before its first image, and the timescale of 30 from the track
    // must give way to 1 for a still.
    EXPECT_EQ(decoder->imageIndex, -1);
    EXPECT_EQ(decoder->timescale, 1u);
}

TEST(Reset, PrimaryItemMustBeASupportedImage)
{
    // The properties are those of a valid 'av01' item, so the item type alone causes the refusal.
    const Parsed hevc = parse(stillWith({ { 1, "hvc1", av01Properties(64, 48) } }));
    EXPECT_EQ(hevc.result, KEST_RESULT_MISSING_IMAGE_ITEM);
    EXPECT_STREQ(hevc.decoder->diag.error, "Primary item not found");

    // The 'thmb' reference runs from item 1 to item 2, which makes the primary item itself a
    // thumbnail. It is refused although it could be decoded on its own.
    const Parsed thumbnail = parse(stillWith({ { 1, "av01", av01Properties(64, 48) }, { 2, "av01", av01Properties(64, 48) } }, 1,
                                             { { "thmb", 1, { 2 } } }));
    EXPECT_EQ(thumbnail.result, KEST_RESULT_MISSING_IMAGE_ITEM);
    EXPECT_STREQ(thumbnail.decoder->diag.error, "Primary item not found");

    // A primary ID of 0 names no item and gets a different message from an ID whose item is
    // unsuitable.
    const Parsed none = parse(stillWith({ { 1, "av01", av01Properties(64, 48) } }, 0));
    EXPECT_EQ(none.result, KEST_RESULT_MISSING_IMAGE_ITEM);
    EXPECT_STREQ(none.decoder->diag.error, "Primary item not specified");
}

TEST(Reset, AlphaAuxiliaryTypes)
{
    struct Case {
        const char * urn;
        bool alpha;
    };
    // An auxiliary image of an unknown type is not an error: the colour image still parses,
    // alphaPresent stays false and no alpha bytes are counted.
    const Case cases[] = { { kAlphaURN, true }, { "urn:mpeg:hevc:2015:auxid:1", true }, { "urn:example:depth", false } };
    for (const Case & c : cases) {
        const Parsed parsed = parse(stillWith({ { 1, "av01", av01Properties(64, 48) }, { 2, "av01", alphaProperties(64, 48, {}, c.urn) } }, 1,
                                              { { "auxl", 2, { 1 } } }));
        ASSERT_EQ(parsed.result, KEST_RESULT_OK) << c.urn << ": " << parsed.decoder->diag.error;
        EXPECT_EQ(parsed.decoder->alphaPresent, c.alpha ? KEST_TRUE : KEST_FALSE) << c.urn;
        EXPECT_EQ(parsed.decoder->ioStats.alphaOBUSize, c.alpha ? 8u : 0u);
    }
}

// The grid item has no alpha of its own, so the decoder has to assemble one from the tiles' alpha
// items. That works only when every tile has exactly one: a tile with none leaves the image
// opaque, a tile with two makes the file invalid.
TEST(Reset, PerTileAlphaMakesUpAnAlphaGrid)
{
    // A 2x2 grid of 64x64 tiles (items 2 to 5), each with an alpha item (6 to 9).
    auto gridFile = [](int alphaCount, bool secondAlphaForFirstTile) {
        std::vector<Item> items = { { 1, "grid", av01Properties(128, 128) } };
        items[0].data = gridPayload(2, 2, 128, 128);
        // Replaces the list set two lines above, since a grid item is not itself coded and carries
        // no av1C.
        items[0].properties = { ispe(128, 128), pixi({ 8, 8, 8 }) };
        // The order of the 'dimg' targets is the tile order: items 2 and 3 form the top row, 4 and
        // 5 the bottom one.
        std::vector<Reference> references = { { "dimg", 1, { 2, 3, 4, 5 } } };
        for (uint32_t t = 0; t < 4; ++t) {
            items.push_back({ 2 + t, "av01", av01Properties(64, 64) });
        }
        for (int a = 0; a < alphaCount; ++a) {
            items.push_back({ static_cast<uint32_t>(6 + a), "av01", alphaProperties(64, 64) });
            // Alpha item 6 + a belongs to tile 2 + a, so with alphaCount 3 the tile with ID 5 is
            // the one left without alpha.
            references.push_back({ "auxl", static_cast<uint32_t>(6 + a), { static_cast<uint32_t>(2 + a) } });
        }
        if (secondAlphaForFirstTile) {
            items.push_back({ 20, "av01", alphaProperties(64, 64) });
            references.push_back({ "auxl", 20, { 2 } });
        }
        return stillWith(items, 1, references);
    };

    const Parsed full = parse(gridFile(4, false));
    ASSERT_EQ(full.result, KEST_RESULT_OK) << full.decoder->diag.error;
    EXPECT_TRUE(full.decoder->alphaPresent);
    const kestDecoderData * data = full.decoder->data;
    // Index 0 is the colour selection and index 1 the alpha. The alpha grid takes its rows and
    // output size from the colour grid, as no alpha item in the file states them.
    EXPECT_EQ(data->tileInfos[1].tileCount, 4u);
    EXPECT_EQ(data->tileInfos[1].grid.rows, 2u);
    EXPECT_EQ(data->tileInfos[1].grid.outputWidth, 128u);
    // The made-up grid item takes an ID that no item of the file uses; it is the decoder's own,
    // and the file's items stay as they were parsed.
    const kestMadeUpAlphaGrid * madeUp = data->madeUpAlphaGrids[KEST_INPUT_CATEGORY_ALPHA];
    ASSERT_NE(madeUp, nullptr);
    EXPECT_EQ(memcmp(madeUp->item.type, "grid", 4), 0);
    // One grid, four tiles and four alpha items make nine. The made-up item must not be counted
    // among them.
    EXPECT_EQ(data->meta->items.count, 9u);
    for (uint32_t i = 0; i < data->meta->items.count; ++i) {
        const kestDecoderItem * item = *kestArrayAt<kestDecoderItem *>(&data->meta->items, i);
        EXPECT_NE(item->id, madeUp->item.id);
        // Only the colour tiles 2 to 5 point to the grid, item 1. The alpha items 6 to 9 must keep
        // 0, which shows that using them as tiles of the made-up grid wrote nothing into them.
        EXPECT_EQ(item->dimgForID, item->id >= 2 && item->id <= 5 ? 1u : 0u) << "item " << item->id;
    }

    const Parsed missing = parse(gridFile(3, false));
    ASSERT_EQ(missing.result, KEST_RESULT_OK) << missing.decoder->diag.error;
    EXPECT_FALSE(missing.decoder->alphaPresent);

    const Parsed doubled = parse(gridFile(4, true));
    EXPECT_EQ(doubled.result, KEST_RESULT_INVALID_IMAGE_GRID);
}

TEST(Reset, AlphaWithoutIspeTakesTheColourSize)
{
    // Neither ispe nor pixi is present. The file is parsed with the strict checks off, and the
    // alpha tile then takes 64x48 from the colour item.
    std::vector<Bytes> alpha = { av1C(0x81, 0x00, 0x1C), auxC(kAlphaURN) };
    const Parsed parsed = parse(stillWith({ { 1, "av01", av01Properties(64, 48) }, { 2, "av01", alpha } }, 1, { { "auxl", 2, { 1 } } }),
                                KEST_STRICT_DISABLED);
    ASSERT_EQ(parsed.result, KEST_RESULT_OK) << parsed.decoder->diag.error;
    const kestTile * alphaTile = kestArrayAt<kestTile>(&parsed.decoder->data->tiles, 1);
    EXPECT_EQ(alphaTile->width, 64u);
    EXPECT_EQ(alphaTile->height, 48u);
}

TEST(Reset, ColourDescriptionDefaultsWithoutColrOrSequenceHeader)
{
    Item color = { 1, "av01", av01Properties(64, 48) };
    // Zeros replace the default data so that no sequence header can be found. With no colr
    // property either, all three values stay at 2, which means unspecified in CICP.
    color.data.assign(10000, 0);
    const Parsed parsed = parse(stillWith({ color }));
    ASSERT_EQ(parsed.result, KEST_RESULT_OK) << parsed.decoder->diag.error;
    EXPECT_EQ(parsed.decoder->image->colorPrimaries, 2);
    EXPECT_EQ(parsed.decoder->image->transferCharacteristics, 2);
    EXPECT_EQ(parsed.decoder->image->matrixCoefficients, 2);

    // The last argument of colrNclx is the full range flag, so false must come back as limited
    // range.
    const Parsed withColr = parse(stillWith({ { 1, "av01", av01Properties(64, 48, { colrNclx(9, 16, 9, false) }) } }));
    ASSERT_EQ(withColr.result, KEST_RESULT_OK) << withColr.decoder->diag.error;
    EXPECT_EQ(withColr.decoder->image->colorPrimaries, 9);
    EXPECT_EQ(withColr.decoder->image->transferCharacteristics, 16);
    EXPECT_EQ(withColr.decoder->image->yuvRange, KEST_RANGE_LIMITED);
}

// An alpha item may leave out the transforms of its colour item, but those it does carry have to
// be the same, down to the mirror axis. In the third case both rotation and mirroring differ, and
// the rotation message is the one reported.
TEST(Reset, AlphaTransformsMustMatchTheColour)
{
    struct Case {
        const char * name;
        std::vector<Bytes> colorExtra;
        std::vector<Bytes> alphaExtra;
        kestResult expected;
        const char * message;
    };
    const std::vector<Case> cases = {
        { "equal imir", { imir(1) }, { imir(1) }, KEST_RESULT_OK, "" },
        { "alpha without transforms", { irot(1) }, {}, KEST_RESULT_OK, "" },
        { "irot on colour, imir on alpha", { irot(1) }, { imir(0) }, KEST_RESULT_NOT_IMPLEMENTED,
          "Rotation property mismatch between alpha auxiliary image item and color item" },
        { "different mirror axis", { imir(0) }, { imir(1) }, KEST_RESULT_NOT_IMPLEMENTED,
          "Mirroring property mismatch between alpha auxiliary image item and color item" },
    };
    for (const Case & c : cases) {
        const Parsed parsed = parse(stillWith({ { 1, "av01", av01Properties(64, 48, c.colorExtra) },
                                                { 2, "av01", alphaProperties(64, 48, c.alphaExtra) } },
                                              1, { { "auxl", 2, { 1 } } }));
        EXPECT_EQ(parsed.result, c.expected) << c.name << ": " << parsed.decoder->diag.error;
        // An empty message means the case succeeds, so there is no diagnostic to compare.
        if (c.message[0]) {
            EXPECT_STREQ(parsed.decoder->diag.error, c.message) << c.name;
        }
    }
}

TEST(Reset, TransformsAndOpaquePropertiesReachTheImage)
{
    const Bytes custom = box("abcd", { 1, 2, 3 });
    const Parsed parsed = parse(stillWith({ { 1, "av01", av01Properties(64, 48, { irot(3), imir(1), pasp(4, 3), clli(1000, 400), custom }) } }));
    ASSERT_EQ(parsed.result, KEST_RESULT_OK) << parsed.decoder->diag.error;
    const kestImage * image = parsed.decoder->image;
    // Compared for equality, so no further flag may be set: clli reaches the image without a
    // transform flag.
    EXPECT_EQ(image->transformFlags, static_cast<uint32_t>(KEST_TRANSFORM_IROT | KEST_TRANSFORM_IMIR | KEST_TRANSFORM_PASP));
    EXPECT_EQ(image->irot.angle, 3);
    EXPECT_EQ(image->imir.axis, 1);
    EXPECT_EQ(image->pasp.hSpacing, 4u);
    EXPECT_EQ(image->clli.maxCLL, 1000);
    // Only the box of unknown type is passed on as an opaque property; the ones the decoder
    // understands are not repeated here. Its payload of 3 bytes excludes the box header.
    ASSERT_EQ(image->numProperties, 1u);
    EXPECT_EQ(memcmp(image->properties[0].boxtype, "abcd", 4), 0);
    EXPECT_EQ(image->properties[0].boxPayload.size, 3u);
}

TEST(Reset, ToneMapItemSelection)
{
    // Item 1: base image; item 2: gain map; item 3: 'tmap' over both.
    auto toneMapFile = [](std::vector<uint32_t> altrOrder, uint8_t version) {
        Item toneMap = { 3, "tmap", { ispe(64, 48) } };
        // version, minimum_version, writer_version, flags (one channel), then 2 headrooms and 5 fractions.
        toneMap.data = { version, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
        // Brings the payload to 66 bytes. The version stays in the first byte, and everything
        // after it is zero.
        toneMap.data.resize(2 + 2 + 1 + 61, 0);
        return stillWith({ { 1, "av01", av01Properties(64, 48) }, { 2, "av01", av01Properties(32, 24) }, toneMap }, 1,
                         { { "dimg", 3, { 1, 2 } } }, { { "altr", 10, altrOrder } }, "avif", { "tmap" });
    };
    // Here the primary item is listed before the 'tmap' item in the 'altr' group, so the tone map
    // is not the preferred alternative and is passed over.
    const Parsed ignored = parse(toneMapFile({ 1, 3 }, 0), KEST_STRICT_ENABLED, KEST_IMAGE_CONTENT_ALL);
    ASSERT_EQ(ignored.result, KEST_RESULT_OK) << ignored.decoder->diag.error;
    EXPECT_EQ(ignored.decoder->image->gainMap, nullptr);

    // Now the 'tmap' item comes first and is examined. An unsupported version costs only the gain
    // map: parsing succeeds, and diag.error says why the map is absent.
    const Parsed unsupported = parse(toneMapFile({ 3, 1 }, 1), KEST_STRICT_ENABLED, KEST_IMAGE_CONTENT_ALL);
    ASSERT_EQ(unsupported.result, KEST_RESULT_OK);
    EXPECT_EQ(unsupported.decoder->image->gainMap, nullptr);
    EXPECT_STREQ(unsupported.decoder->diag.error, "Box[tmap] has unsupported version [1]");
}

// An input that is its own alpha, or an alpha and colour item that are each other's auxiliaries,
// or a gain map that is the alpha too: refused with a message instead of decoding one picture in
// two roles.
TEST(Reset, ItemsInTwoRolesAreRefused)
{
    // A valid version 0 payload, one channel: headrooms 0 and 1, gain 0 to 1, gamma 1, offsets 1/64.
    BoxWriter payload;
    // Six bytes of versions and flags, then the headroom fractions 0/1 and 1/1. The next line adds
    // gain minimum 0/1, gain maximum 1/1, gamma 1/1 and two offsets of 1/64. The payload has to be
    // valid, or the third case could fail before item roles are compared.
    payload.u8(0).u16(0).u16(0).u8(0).u32(0).u32(1).u32(1).u32(1);
    payload.u32(0).u32(1).u32(1).u32(1).u32(1).u32(1).u32(1).u32(64).u32(1).u32(64);
    Item toneMap = { 3, "tmap", { ispe(64, 48) }, payload.result() };
    struct Case {
        const char * name;
        Bytes file;
        const char * message;
    };
    // In the second case item 1 has no auxC, yet the mutual 'auxl' references alone are refused.
    // In the third, item 2 is both the alpha of item 1 and the second 'dimg' input of the tone
    // map, which is the gain map.
    const Case cases[] = {
        { "auxl to itself", stillWith({ { 1, "av01", alphaProperties(64, 48) } }, 1, { { "auxl", 1, { 1 } } }),
          "Item ID [1] is an alpha auxiliary image of itself" },
        { "auxl both ways",
          stillWith({ { 1, "av01", av01Properties(64, 48) }, { 2, "av01", alphaProperties(64, 48) } }, 1,
                    { { "auxl", 2, { 1 } }, { "auxl", 1, { 2 } } }),
          "Item ID [1] and its alpha item ID [2] are auxiliary images of each other" },
        { "gain map is the alpha",
          stillWith({ { 1, "av01", av01Properties(64, 48) }, { 2, "av01", alphaProperties(64, 48) }, toneMap }, 1,
                    { { "auxl", 2, { 1 } }, { "dimg", 3, { 1, 2 } } }, { { "altr", 10, { 3, 1 } } }, "avif", { "tmap" }),
          "Gain map item ID [2] is also the color or alpha item of item ID [1]" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // All content is requested because the third case depends on the gain map being looked
        // for.
        const Parsed parsed = parse(c.file, KEST_STRICT_ENABLED, KEST_IMAGE_CONTENT_ALL);
        EXPECT_EQ(parsed.result, KEST_RESULT_BMFF_PARSE_FAILED);
        EXPECT_STREQ(parsed.decoder->diag.error, c.message);
    }
}
