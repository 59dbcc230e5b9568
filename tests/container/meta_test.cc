/*
 * Builds 'meta' boxes from small helpers, parses them and checks the resulting model or the
 * reported error. parseMeta() strips the outer box header, parses the content into a new kestMeta
 * and hands back model, result and diagnostics together. The success tests look items up with
 * findItem() and check their extents, references and groups, while the failure tests run tables of
 * FailureCase through expectFailure(). The last test repeats the parse of richMeta() with each of
 * its allocations failing in turn.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "container/meta.h"
#include "core/memory.h"
#include "support/alloc_failure.h"
#include "support/box_builder.h"

using namespace kest_test;

namespace {

using MetaPtr = Owned<kestMeta, kestMetaDestroy>;

struct ParsedMeta {
    MetaPtr meta;
    kestResult result = KEST_RESULT_UNKNOWN_ERROR;
    kestDiagnostics diag = {};
};

ParsedMeta parseMeta(const Bytes & metaBox, uint64_t fileOffset = 0)
{
    ParsedMeta parsed;
    parsed.meta.reset(kestMetaCreate());
    EXPECT_TRUE(parsed.meta);
    // These bytes live only until the function returns, yet tests read 'idat' data from the model
    // afterwards, so the parser has to copy what it keeps.
    const Bytes content = contentOf(metaBox);
    parsed.result = kestParseMetaBox(parsed.meta.get(), fileOffset, content.data(), content.size(), &parsed.diag);
    return parsed;
}

// Returns null for an unknown ID; callers that dereference the result at once count on the item
// being there.
const kestDecoderItem * findItem(const kestMeta * meta, uint32_t id)
{
    for (uint32_t i = 0; i < meta->items.count; ++i) {
        const kestDecoderItem * item = *kestArrayAt<kestDecoderItem *>(&meta->items, i);
        if (item->id == id) {
            return item;
        }
    }
    return nullptr;
}

// A small still image: a colour item with two extents, an Exif item in 'idat', an XMP item, an
// alpha item and a grid with two inputs.
Bytes richMeta()
{
    // Version 1 carries the construction method that puts item 2 in 'idat' (the final 1 in its
    // entry), and the four-byte base offset holds the 1000 of item 1. Items 5 to 7 get no
    // location.
    IlocLayout v1;
    v1.version = 1;
    v1.baseOffsetSize = 4;
    return meta({
        hdlr("pict"),
        pitm(1),
        iinf({ infe(1, "av01"), infe(2, "Exif"), infe(3, "mime", 2, "application/rdf+xml"), infe(4, "av01"), infe(5, "grid"),
               infe(6, "av01"), infe(7, "av01") }),
        iloc(v1, { { 1, { { 100, 300 }, { 500, 50 } }, 1000 },
                   { 2, { { 0, 6 } }, 0, 1 },
                   { 3, { { 4000, 20 } } },
                   { 4, { { 5000, 30 } } } }),
        idat({ 0, 0, 0, 0, 'M', 'M' }),
        iref({ { "cdsc", 2, { 1 } }, { "cdsc", 3, { 1 } }, { "auxl", 4, { 1 } }, { "prem", 1, { 4 } }, { "dimg", 5, { 6, 7 } },
               { "thmb", 7, { 5 } } }),
        grpl({ { "altr", 100, { 5, 1 } } }),
        box("dinf", { 1, 2, 3 }),
    });
}

TEST(MetaBox, BuildsItemsExtentsReferencesAndGroups)
{
    ParsedMeta parsed = parseMeta(richMeta());
    ASSERT_EQ(parsed.result, KEST_RESULT_OK) << parsed.diag.error;
    const kestMeta * meta = parsed.meta.get();
    EXPECT_EQ(meta->primaryItemID, 1u);
    ASSERT_EQ(meta->items.count, 7u);
    // Items appear in order of first mention ('iinf' here).
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ((*kestArrayAt<kestDecoderItem *>(&meta->items, i))->id, i + 1);
    }

    const kestDecoderItem * color = findItem(meta, 1);
    EXPECT_EQ(memcmp(color->type, "av01", 4), 0);
    EXPECT_EQ(color->meta, meta);
    // Extent offsets are stored with the base already added: 1000 + 100 = 1100 and 1000 + 500 =
    // 1500. The item size is the sum of its extents, 300 + 50 = 350.
    ASSERT_EQ(color->extents.count, 2u);
    EXPECT_EQ(kestArrayAt<kestExtent>(&color->extents, 0)->offset, 1100u);
    EXPECT_EQ(kestArrayAt<kestExtent>(&color->extents, 0)->size, 300u);
    EXPECT_EQ(kestArrayAt<kestExtent>(&color->extents, 1)->offset, 1500u);
    EXPECT_EQ(kestArrayAt<kestExtent>(&color->extents, 1)->size, 50u);
    EXPECT_EQ(color->size, 350u);
    EXPECT_FALSE(color->idatStored);
    // 'prem' runs from item 1 to item 4 and is kept on the item it starts from, as are 'cdsc',
    // 'auxl' and 'thmb'.
    EXPECT_EQ(color->premByID, 4u);

    const kestDecoderItem * exif = findItem(meta, 2);
    EXPECT_TRUE(exif->idatStored);
    EXPECT_EQ(exif->descForID, 1u);
    EXPECT_EQ(meta->idat.size, 6u);
    EXPECT_EQ(meta->idat.data[4], 'M');

    EXPECT_STREQ(findItem(meta, 3)->contentType, "application/rdf+xml");
    EXPECT_EQ(findItem(meta, 2)->contentType[0], '\0');
    EXPECT_EQ(findItem(meta, 4)->auxForID, 1u);

    const kestDecoderItem * grid = findItem(meta, 5);
    // 'dimg' is the exception: it runs from grid 5 to items 6 and 7, but the link is kept on the
    // inputs, with the place of each in the list as dimgIdx. The grid itself only gets a flag, and
    // its size is 0 because it has no 'iloc' entry.
    EXPECT_TRUE(grid->hasDimgFrom);
    EXPECT_EQ(grid->size, 0u);
    EXPECT_EQ(findItem(meta, 6)->dimgForID, 5u);
    EXPECT_EQ(findItem(meta, 6)->dimgIdx, 0u);
    EXPECT_EQ(findItem(meta, 7)->dimgForID, 5u);
    EXPECT_EQ(findItem(meta, 7)->dimgIdx, 1u);
    EXPECT_EQ(findItem(meta, 7)->thumbnailForID, 5u);

    ASSERT_EQ(meta->entityToGroups.count, 1u);
    const kestEntityToGroup * group = kestArrayAt<kestEntityToGroup>(&meta->entityToGroups, 0);
    EXPECT_EQ(memcmp(group->groupingType, "altr", 4), 0);
    EXPECT_EQ(group->groupID, 100u);
    ASSERT_EQ(group->entityIDs.count, 2u);
    EXPECT_EQ(*kestArrayAt<uint32_t>(&group->entityIDs, 0), 5u);
    EXPECT_EQ(*kestArrayAt<uint32_t>(&group->entityIDs, 1), 1u);
}

TEST(MetaBox, WideFieldsAndLateDescriptions)
{
    // The values below need the eight-byte fields: base 0x200000000 plus 1 gives 0x200000001, and
    // the length 0x100000000 would become 0 if cut to 32 bits. The index size adds a four-byte
    // index to each extent, which the parser has to step over to find the offset.
    IlocLayout v2;
    v2.version = 2;
    v2.offsetSize = 8;
    v2.lengthSize = 8;
    v2.baseOffsetSize = 8;
    v2.indexSize = 4;
    // More characters than the model keeps: the parse still succeeds, and the content type is cut
    // to 63.
    const std::string longType(80, 't');
    // 70000 does not fit in 16 bits, so 'pitm', its 'infe' and 'iref' use the versions with 32-bit
    // item IDs. 'iloc' comes first and creates the item; the later 'infe' must fill in the type of
    // that same item.
    ParsedMeta parsed = parseMeta(meta({
        hdlr("pict"),
        pitm(70000, 1),
        // 'iloc' names 70000 before any 'infe' describes it.
        iloc(v2, { { 70000, { { 1, UINT64_C(0x100000000) } }, UINT64_C(0x200000000) } }),
        iinf({ infe(70000, "av01", 3), infe(9, "mime", 2, longType) }, 1),
        iref({ { "cdsc", 9, { 70000 } } }, 1),
    }));
    ASSERT_EQ(parsed.result, KEST_RESULT_OK) << parsed.diag.error;
    EXPECT_EQ(parsed.meta->primaryItemID, 70000u);
    const kestDecoderItem * item = findItem(parsed.meta.get(), 70000);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(memcmp(item->type, "av01", 4), 0);
    EXPECT_EQ(kestArrayAt<kestExtent>(&item->extents, 0)->offset, UINT64_C(0x200000001));
    EXPECT_EQ(item->size, UINT64_C(0x100000000));
    const kestDecoderItem * xmp = findItem(parsed.meta.get(), 9);
    EXPECT_EQ(std::string(xmp->contentType), std::string(63, 't'));
    EXPECT_EQ(xmp->descForID, 70000u);
}

TEST(MetaBox, AcceptedEdgeCases)
{
    // 'iloc' version 0 without items gives no items.
    ParsedMeta empty = parseMeta(meta({ hdlr("pict"), iloc({}, {}) }));
    EXPECT_EQ(empty.result, KEST_RESULT_OK) << empty.diag.error;
    EXPECT_EQ(empty.meta->items.count, 0u);

    // An 'iref' of a later version is ignored as a whole: its items are not created.
    ParsedMeta futureIref = parseMeta(meta({ hdlr("pict"), iref({ { "dimg", 1, { 2, 3 } } }, 2) }));
    EXPECT_EQ(futureIref.result, KEST_RESULT_OK) << futureIref.diag.error;
    EXPECT_EQ(futureIref.meta->items.count, 0u);

    // A reference of an unknown type still creates its from item, and links nothing.
    ParsedMeta unknownReference = parseMeta(meta({ hdlr("pict"), iref({ { "fake", 3, { 4 } } }) }));
    EXPECT_EQ(unknownReference.result, KEST_RESULT_OK);
    // A count of 1 means that item 4, the target of the reference, was not created.
    ASSERT_EQ(unknownReference.meta->items.count, 1u);
    EXPECT_EQ(findItem(unknownReference.meta.get(), 3)->auxForID, 0u);

    // A later 'infe' for the same item replaces the earlier description; a 'pitm' of 0 is kept.
    ParsedMeta redescribed = parseMeta(meta({ hdlr("pict"), pitm(0), iinf({ infe(1, "mime", 2, "text/plain"), infe(1, "av01") }) }));
    EXPECT_EQ(redescribed.result, KEST_RESULT_OK);
    EXPECT_EQ(memcmp(findItem(redescribed.meta.get(), 1)->type, "av01", 4), 0);
    // The "text/plain" of the first 'infe' must go too, or an 'av01' item would carry a content
    // type.
    EXPECT_EQ(findItem(redescribed.meta.get(), 1)->contentType[0], '\0');
    EXPECT_EQ(redescribed.meta->primaryItemID, 0u);

    // An item may have no extents at all.
    ParsedMeta noExtents = parseMeta(meta({ hdlr("pict"), iloc({}, { { 1, {} } }) }));
    EXPECT_EQ(noExtents.result, KEST_RESULT_OK);
    EXPECT_EQ(findItem(noExtents.meta.get(), 1)->extents.count, 0u);
}

struct FailureCase {
    const char * name;
    Bytes metaBox;
    kestResult result;
    const char * message; // exact; null: no message; "~prefix" checks the start only
};

void expectFailure(const FailureCase & c)
{
    ParsedMeta parsed = parseMeta(c.metaBox);
    EXPECT_EQ(parsed.result, c.result) << c.name << ": " << parsed.diag.error;
    if (!c.message) {
        // A null message demands an empty error; it does not skip the check.
        EXPECT_STREQ(parsed.diag.error, "") << c.name;
    } else if (c.message[0] == '~') {
        // The + 1 skips the '~'. With position 0, rfind() can match only at the start, so a result
        // of 0 means that the error begins with the prefix.
        EXPECT_EQ(std::string(parsed.diag.error).rfind(c.message + 1, 0), 0u) << c.name << ": " << parsed.diag.error;
    } else {
        EXPECT_STREQ(parsed.diag.error, c.message) << c.name;
    }
}

constexpr kestResult kParseFailed = KEST_RESULT_BMFF_PARSE_FAILED;

// Sizes are in bytes; in these tests 0, 4 and 8 are valid, and 1, 2, 3 and 7 are errors. The index
// size keeps the default of IlocLayout, so a test that needs another sets it afterwards.
IlocLayout layout(uint8_t version, uint8_t offsetSize = 4, uint8_t lengthSize = 4, uint8_t baseOffsetSize = 0)
{
    IlocLayout l;
    l.version = version;
    l.offsetSize = offsetSize;
    l.lengthSize = lengthSize;
    l.baseOffsetSize = baseOffsetSize;
    return l;
}

TEST(MetaBox, StructureFailures)
{
    const Bytes hdlrPict = hdlr("pict");
    // The cases about later boxes start with a valid 'hdlr', because a missing one is an error of
    // its own. The 'hdlr' without a name ends after 4 + 4 + 12 bytes, just where the string would
    // start. The oversized child claims 50 bytes but has only its 8-byte header. Duplicates are
    // refused by type alone, so two empty 'iloc' boxes fail as well.
    const FailureCase cases[] = {
        { "hdlr not first", meta({ pitm(1), hdlrPict }), kParseFailed, "Box[meta] does not have a Box[hdlr] as its first child box" },
        { "video handler", meta({ hdlr("vide") }), kParseFailed, "Box[hdlr] handler_type is not 'pict'" },
        { "hdlr pre_defined", meta({ fullBox("hdlr", 0, 0, { 0, 0, 0, 1, 'p', 'i', 'c', 't' }) }), kParseFailed,
          "Box[hdlr] contains a pre_defined value that is nonzero" },
        { "hdlr without name", meta({ fullBox("hdlr", 0, 0, cat({ Bytes(4), { 'p', 'i', 'c', 't' }, Bytes(12) })) }), kParseFailed,
          "Box[hdlr]: Failed to find a NULL terminator when reading a string" },
        { "meta version 1", fullBox("meta", 1, 0, hdlrPict), kParseFailed, "Box[meta]: Expecting box version 0, got version 1" },
        { "no children", meta({}), kParseFailed, "Box[meta] has no child boxes" },
        { "two hdlr", meta({ hdlrPict, hdlrPict }), kParseFailed, "Box[meta] contains a duplicate unique box of type 'hdlr'" },
        { "two iloc", meta({ hdlrPict, iloc({}, {}), iloc({}, {}) }), kParseFailed,
          "Box[meta] contains a duplicate unique box of type 'iloc'" },
        { "two pitm", meta({ hdlrPict, pitm(1), pitm(2) }), kParseFailed, "Box[meta] contains a duplicate unique box of type 'pitm'" },
        { "two grpl", meta({ hdlrPict, grpl({}), grpl({}) }), kParseFailed, "Box[meta] contains a duplicate unique box of type 'grpl'" },
        { "child too large", meta({ hdlrPict, Bytes{ 0, 0, 0, 50, 'f', 'r', 'e', 'e' } }), kParseFailed,
          "Box[meta]: Child box too large, possibly truncated data" },
        { "empty idat", meta({ hdlrPict, idat({}) }), kParseFailed, "idat box has a length of 0" },
        { "iprp without ipco", meta({ hdlrPict, iprp({ ipma({}) }) }), kParseFailed, "Failed to find Box[ipco] as the first box in Box[iprp]" },
        { "iprp with a stray box", meta({ hdlrPict, iprp({ ipco({}), ipma({}), box("free", {}) }) }), kParseFailed,
          "Box[iprp] contains a box that isn't type 'ipma'" },
    };
    for (const FailureCase & c : cases) {
        expectFailure(c);
    }
}

TEST(MetaBox, ItemLocationFailures)
{
    const Bytes h = hdlr("pict");
    IlocLayout badIndexSize = layout(1);
    badIndexSize.indexSize = 3;
    // With offset, length and base sizes all 0, an extent takes no bytes, so a box could claim
    // many of them without holding any data for them. Three are enough to be refused.
    IlocLayout zeroFields = layout(0, 0, 0);
    // In the offset overflow the base is 2^64 - 16, and adding 32 would wrap to 16; in the length
    // overflow 2^64 - 1 plus 1 would wrap to 0. An item listed twice fails even though its extents
    // do not overlap. The reserved case sets 0x10, the lowest bit above the construction method,
    // reported as 1. In the truncated box the extent count is followed by only two of the four
    // offset bytes.
    const FailureCase cases[] = {
        { "version 3", meta({ h, fullBox("iloc", 3, 0, { 0x44, 0, 0, 0 }) }), kParseFailed, "Box[iloc] has an unsupported version [3]" },
        { "offset size 2", meta({ h, iloc(layout(1, 2), {}) }), kParseFailed, "Box[iloc] has an invalid size" },
        { "length size 1", meta({ h, iloc(layout(0, 4, 1), {}) }), kParseFailed, "Box[iloc] has an invalid size" },
        { "base offset size 7", meta({ h, fullBox("iloc", 0, 0, { 0x44, 0x70, 0, 0 }) }), kParseFailed, "Box[iloc] has an invalid size" },
        { "index size 3", meta({ h, iloc(badIndexSize, {}) }), kParseFailed, "Box[iloc] has an invalid size" },
        { "item ID 0", meta({ h, iloc(layout(0), { { 0, {} } }) }), kParseFailed, "Box[iloc] has an invalid item ID [0]" },
        { "reserved bits", meta({ h, iloc(layout(1), { { 1, {}, 0, 0x10 } }) }), kParseFailed, "Box[iloc] has a non null reserved field [1]" },
        { "construction method 2", meta({ h, iloc(layout(1), { { 1, {}, 0, 2 } }) }), kParseFailed,
          "Box[iloc] has an unsupported construction method [2]" },
        { "offset overflow", meta({ h, iloc(layout(0, 4, 4, 8), { { 1, { { 32, 1 } }, UINT64_MAX - 15 } }) }), kParseFailed,
          "Item ID [1] contains an extent offset which overflows: [base: 18446744073709551600 offset:32]" },
        { "length overflow", meta({ h, iloc(layout(0, 4, 8), { { 1, { { 0, UINT64_MAX }, { 0, 1 } } } }) }), kParseFailed,
          "Item ID [1] contains an extent length which overflows the item size: [1, 18446744073709551615]" },
        { "item listed twice", meta({ h, iloc(layout(0), { { 1, { { 0, 1 } } }, { 1, { { 5, 1 } } } }) }), kParseFailed,
          "Item ID [1] contains duplicate sets of extents" },
        { "extents without fields", meta({ h, iloc(zeroFields, { { 1, { { 0, 0 }, { 0, 0 }, { 0, 0 } } } }) }), kParseFailed,
          "Box[iloc] Item ID [1] has 3 extents without offset or length fields" },
        { "truncated extent", meta({ h, fullBox("iloc", 0, 0, { 0x44, 0x00, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0 }) }), kParseFailed,
          "Box[iloc]: Failed to read 4 bytes, truncated data?" },
    };
    for (const FailureCase & c : cases) {
        expectFailure(c);
    }
}

TEST(MetaBox, ItemInfoReferenceAndGroupFailures)
{
    const Bytes h = hdlr("pict");
    // An item has one dimgForID and one dimgIdx, so an input listed twice in a grid, or used by
    // two grids, cannot be represented. Those two cases return results of their own and no
    // message, unlike the parse failures. The 'iinf' count of 2 with a single entry is checked by
    // prefix only. The truncated group claims two entity IDs and holds one.
    const FailureCase cases[] = {
        { "infe version 1", meta({ h, iinf({ infe(1, "av01", 1) }) }), kParseFailed, "Box[infe]: Expecting box version 2 or 3, got version 1" },
        { "infe item ID 0", meta({ h, iinf({ infe(0, "av01") }) }), kParseFailed, "Box[infe] has an invalid item ID [0]" },
        { "infe without name", meta({ h, iinf({ fullBox("infe", 2, 0, { 0, 1, 0, 0, 'a', 'v', '0', '1' }) }) }), kParseFailed,
          "Box[infe]: Failed to find a NULL terminator when reading a string" },
        { "iinf version 2", meta({ h, fullBox("iinf", 2, 0, { 0, 0, 0, 0 }) }), kParseFailed, "Box[iinf] has an unsupported version 2" },
        { "iinf with a stray box", meta({ h, iinf({ box("free", {}) }) }), kParseFailed, "Box[iinf] contains a box that isn't type 'infe'" },
        { "iinf count above its entries", meta({ h, iinfWithCount(2, { infe(1, "av01") }) }), kParseFailed, "~Box[iinf]: " },
        { "iref from 0", meta({ h, iref({ { "cdsc", 0, { 1 } } }) }), kParseFailed, "Box[iref] has an invalid item ID [0]" },
        { "iref to 0", meta({ h, iref({ { "auxl", 2, { 0 } } }) }), kParseFailed, "Box[iref] has an invalid item ID [0]" },
        { "two dimg lists", meta({ h, iref({ { "dimg", 1, { 2 } }, { "dimg", 1, { 3 } } }) }), kParseFailed,
          "Box[iinf] contains duplicate boxes of type 'dimg' with the same from_item_ID value 1" },
        { "grid input listed twice", meta({ h, iref({ { "dimg", 1, { 2, 3, 2 } } }) }), KEST_RESULT_INVALID_IMAGE_GRID, nullptr },
        { "input of two grids", meta({ h, iref({ { "dimg", 1, { 2 } }, { "dimg", 5, { 2 } } }) }), KEST_RESULT_NOT_IMPLEMENTED, nullptr },
        { "truncated group", meta({ h, box("grpl", fullBox("altr", 0, 0, { 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 5 })) }), kParseFailed,
          "Box[grpl]: Failed to read 4 bytes, truncated data?" },
    };
    for (const FailureCase & c : cases) {
        expectFailure(c);
    }
}

TEST(MetaBox, EveryAllocationFailureIsReported)
{
    const Bytes content = contentOf(richMeta());
    // A run without failures gives the number of allocations; with the same input, the loop below
    // reaches each n up to that number again.
    const uint64_t allocations = countAllocations([&] {
        MetaPtr meta(kestMetaCreate());
        kestDiagnostics diag = {};
        ASSERT_EQ(kestParseMetaBox(meta.get(), 0, content.data(), content.size(), &diag), KEST_RESULT_OK);
    });
    // If nothing were counted, the loop would be empty and the test would pass without checking
    // anything.
    ASSERT_GT(allocations, 10u);
    for (uint64_t n = 1; n <= allocations; ++n) {
        kestDiagnostics diag = {};
        kestResult result = KEST_RESULT_OK;
        {
            // Declared before meta and so destroyed after it: the cleanup of a half-built model
            // also runs while the failure is in place.
            ScopedAllocationFailure failure(n);
            MetaPtr meta(kestMetaCreate());
            // An early n can hit the creation of the model itself, which reports it by returning
            // null; there is nothing to parse then.
            if (!meta) {
                continue;
            }
            result = kestParseMetaBox(meta.get(), 0, content.data(), content.size(), &diag);
        }
        // The 'idat' copy included: exhaustion is never mistaken for a malformed file.
        EXPECT_EQ(result, KEST_RESULT_OUT_OF_MEMORY) << "allocation " << n << ": " << diag.error;
    }
}

} // namespace
