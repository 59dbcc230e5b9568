/*
 * Builds small boxes in memory, parses them, and compares the resulting fields, result codes and
 * diagnostic texts with expected values. Property tests go through ParsedProperties, which runs
 * the 'ipco' content parser on a bare list. Association tests parse a whole 'meta' box, so that
 * 'ipma' entries are also resolved into per-item property lists. The success tests check the
 * result before they index into a list, since a failed parse promises no elements. The failure
 * tables compare messages in full, so rewording a diagnostic in the parser means changing the
 * matching row here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "container/meta.h"
#include "container/properties.h"
#include "core/memory.h"
#include "support/box_builder.h"

using namespace kest_test;

namespace {

using MetaPtr = Owned<kestMeta, kestMetaDestroy>;

// A property list parsed from one 'ipco' content; destroyed with its payloads.
struct ParsedProperties {
    // Zeroed first, so the destructor has a defined value to work on even if creating the list
    // fails.
    kestArray list = {};
    // Starts as an error, so a result that was not assigned cannot pass for success.
    kestResult result = KEST_RESULT_UNKNOWN_ERROR;
    kestDiagnostics diag = {};

    // The boxes are joined back to back without an 'ipco' header, because the parser takes only
    // the content. fileOffset is the file position of the first content byte and isTrack selects
    // the track rules instead of the item rules. The joined buffer is local and is gone when the
    // constructor returns, so every payload a test reads later must be held by the list itself.
    ParsedProperties(const std::vector<Bytes> & properties, kestBool isTrack = KEST_FALSE, uint64_t fileOffset = 0)
    {
        // A fatal assertion cannot be used in a constructor, so a failure here is recorded and the
        // parse still runs.
        EXPECT_TRUE(kestPropertyListCreate(&list));
        const Bytes content = cat(properties);
        result = kestParseItemPropertyContainerBox(&list, fileOffset, content.data(), content.size(), isTrack, &diag);
    }
    ~ParsedProperties() { kestPropertyListDestroy(&list); }
    // The index is not checked here, so callers first assert the result or the count. The
    // reference is good only while this object lives, as the destructor destroys the list.
    const kestProperty & at(uint32_t i) const { return *kestArrayAt<kestProperty>(&list, i); }
};

// One row of the table below: check looks at the fields special to the property, after the loop
// has done the checks common to all rows.
struct InterpretedCase {
    const char * name;
    Bytes property;
    std::function<void(const kestProperty &)> check;
};

// Covers property types that the parser turns into typed fields. Each row is parsed alone, so its
// property is at index 0. The last row gives 'pasp' ten bytes where its two fields use eight: the
// extra 9, 9 must be ignored and vSpacing must still be 2.
TEST(ItemProperties, InterpretedLayouts)
{
    const InterpretedCase cases[] = {
        { "ispe", ispe(640, 480), [](const kestProperty & p) {
             EXPECT_EQ(p.ispe.width, 640u);
             EXPECT_EQ(p.ispe.height, 480u);
         } },
        { "av1C", av1C(0x81, 0x20, 0x0C), [](const kestProperty & p) {
             // 0x20 is 001 00000 in binary, giving profile 1 and level 0. 0x0C is 0000 1100: tier,
             // high bit depth, twelve bit and monochrome are 0, both subsampling bits are 1, and
             // the last two bits give sample position 0.
             const kestCodecConfigurationBox & c = p.av1C;
             EXPECT_EQ(c.seqProfile, 1);
             EXPECT_EQ(c.seqLevelIdx0, 0);
             EXPECT_EQ(c.seqTier0, 0);
             EXPECT_EQ(c.highBitdepth, 0);
             EXPECT_EQ(c.twelveBit, 0);
             EXPECT_EQ(c.monochrome, 0);
             EXPECT_EQ(c.chromaSubsamplingX, 1);
             EXPECT_EQ(c.chromaSubsamplingY, 1);
             EXPECT_EQ(c.chromaSamplePosition, 0);
         } },
        { "av1C all set", av1C(0x81, 0x5F, 0xFF), [](const kestProperty & p) {
             // 0x5F is 010 11111, giving profile 2 and the highest level value, 31. 0xFF sets
             // every flag and makes the two-bit sample position 3. Together with the row above,
             // this shows that each flag can read as both 0 and 1.
             const kestCodecConfigurationBox & c = p.av1C;
             EXPECT_EQ(c.seqProfile, 2);
             EXPECT_EQ(c.seqLevelIdx0, 31);
             EXPECT_EQ(c.seqTier0, 1);
             EXPECT_EQ(c.highBitdepth, 1);
             EXPECT_EQ(c.twelveBit, 1);
             EXPECT_EQ(c.monochrome, 1);
             EXPECT_EQ(c.chromaSamplePosition, 3);
         } },
        { "colr nclx", colrNclx(1, 13, 6, true), [](const kestProperty & p) {
             // The three code points differ from each other, so reading them in the wrong order
             // would fail. The boolean given to the builder comes back as the full or limited
             // range.
             EXPECT_TRUE(p.colr.hasNCLX);
             EXPECT_FALSE(p.colr.hasICC);
             EXPECT_EQ(p.colr.colorPrimaries, 1);
             EXPECT_EQ(p.colr.transferCharacteristics, 13);
             EXPECT_EQ(p.colr.matrixCoefficients, 6);
             EXPECT_EQ(p.colr.range, KEST_RANGE_FULL);
         } },
        { "colr nclx limited", colrNclx(9, 16, 9, false), [](const kestProperty & p) { EXPECT_EQ(p.colr.range, KEST_RANGE_LIMITED); } },
        { "colr unknown type", colrIcc("abcd", { 1, 2 }), [](const kestProperty & p) {
             // A colour type the parser does not know is not an error and does not make the box
             // opaque. The property stays a 'colr' with neither flag set, so callers must test
             // hasNCLX and hasICC before using the other fields.
             EXPECT_FALSE(p.colr.hasNCLX);
             EXPECT_FALSE(p.colr.hasICC);
             EXPECT_FALSE(p.isOpaque);
         } },
        { "pixi", pixi({ 8, 8, 8 }), [](const kestProperty & p) {
             EXPECT_EQ(p.pixi.planeCount, 3);
             EXPECT_EQ(p.pixi.planeDepths[2], 8);
         } },
        { "pasp", pasp(4, 3), [](const kestProperty & p) {
             EXPECT_EQ(p.pasp.hSpacing, 4u);
             EXPECT_EQ(p.pasp.vSpacing, 3u);
         } },
        { "clap", clap({ 1, 2, 3, 4, 5, 6, 7, 8 }), [](const kestProperty & p) {
             // The values 1 to 8 are all different, so each field shows its place in the box: the
             // horizontal offset numerator is the fifth value and the vertical offset denominator
             // is the last.
             EXPECT_EQ(p.clap.cleanApertureWidthN, 1u);
             EXPECT_EQ(p.clap.horizOffN, 5u);
             EXPECT_EQ(p.clap.vertOffD, 8u);
         } },
        { "irot", irot(0x03), [](const kestProperty & p) { EXPECT_EQ(p.irot.angle, 3); } },
        { "imir", imir(0x01), [](const kestProperty & p) { EXPECT_EQ(p.imir.axis, 1); } },
        { "clli", clli(1000, 400), [](const kestProperty & p) {
             EXPECT_EQ(p.clli.maxCLL, 1000);
             EXPECT_EQ(p.clli.maxPALL, 400);
         } },
        { "a1op 31", a1op(31), [](const kestProperty & p) { EXPECT_EQ(p.a1op.opIndex, 31); } },
        { "lsel 3", lsel(3), [](const kestProperty & p) { EXPECT_EQ(p.lsel.layerID, 3); } },
        { "lsel all", lsel(0xFFFF), [](const kestProperty & p) { EXPECT_EQ(p.lsel.layerID, 0xFFFF); } },
        { "a1lx small", a1lx(0, { 100, 200, 300 }), [](const kestProperty & p) {
             // The first builder argument selects the width of the sizes: 0 for 16 bits, 1 for 32.
             // The next row uses 70000, which is above 65535 and so can only survive in the wide
             // form.
             EXPECT_EQ(p.a1lx.layerSize[0], 100u);
             EXPECT_EQ(p.a1lx.layerSize[2], 300u);
         } },
        { "a1lx large", a1lx(1, { 70000, 1, 0 }), [](const kestProperty & p) { EXPECT_EQ(p.a1lx.layerSize[0], 70000u); } },
        { "auxC", auxC("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha"), [](const kestProperty & p) {
             // A name that is too long is cut, not refused: the next row supplies 100 characters
             // and gets 63 back. Building a std::string from the result also relies on the cut
             // name being terminated.
             EXPECT_STREQ(p.auxC.auxType, "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha");
         } },
        { "auxC cut", auxC(std::string(100, 'u')), [](const kestProperty & p) { EXPECT_EQ(std::string(p.auxC.auxType), std::string(63, 'u')); } },
        { "trailing bytes ignored", box("pasp", { 0, 0, 0, 1, 0, 0, 0, 2, 9, 9 }), [](const kestProperty & p) { EXPECT_EQ(p.pasp.vSpacing, 2u); } },
    };
    for (const InterpretedCase & c : cases) {
        // The lambdas do not know which row they belong to, so the trace adds the row name to any
        // failure inside them.
        SCOPED_TRACE(c.name);
        ParsedProperties parsed({ c.property });
        // Fatal, because the lines below index into the list. It ends the whole test, so later
        // rows do not run after such a failure.
        ASSERT_EQ(parsed.result, KEST_RESULT_OK) << parsed.diag.error;
        ASSERT_EQ(parsed.list.count, 1u);
        // A box starts with a four-byte size, so its type is in bytes 4 to 7 of the input.
        EXPECT_EQ(memcmp(parsed.at(0).type, c.property.data() + 4, 4), 0);
        EXPECT_FALSE(parsed.at(0).isOpaque);
        c.check(parsed.at(0));
    }
}

TEST(ItemProperties, IccProfileIsLocatedInTheFile)
{
    // ispe (20 bytes) comes first; the profile starts after the colr header and colour type.
    ParsedProperties parsed({ ispe(1, 1), colrIcc("prof", Bytes(500, 7)) }, KEST_FALSE, 1000);
    ASSERT_EQ(parsed.result, KEST_RESULT_OK) << parsed.diag.error;
    const kestProperty & colr = parsed.at(1);
    EXPECT_TRUE(colr.colr.hasICC);
    EXPECT_FALSE(colr.colr.hasNCLX);
    // The offset counts from the start of the file, not of the parsed buffer: 1000 + 20 + 8 + 4 =
    // 1032. Leaving out fileOffset would give 32, which is right only for content at the start of
    // a file.
    EXPECT_EQ(colr.colr.iccOffset, 1000u + 20 + 8 + 4);
    EXPECT_EQ(colr.colr.iccSize, 500u);
}

// The same two boxes are parsed under both rules. 'auxC' is interpreted for items and 'auxi' for
// tracks, and in each case the other one is kept as an opaque property instead of causing an
// error.
TEST(ItemProperties, AuxiliaryTypeDependsOnItemOrTrack)
{
    ParsedProperties forItem({ auxC("a"), auxC("b", "auxi") }, KEST_FALSE);
    ASSERT_EQ(forItem.result, KEST_RESULT_OK);
    EXPECT_FALSE(forItem.at(0).isOpaque);
    EXPECT_TRUE(forItem.at(1).isOpaque);
    ParsedProperties forTrack({ auxC("a"), auxC("b", "auxi") }, KEST_TRUE);
    ASSERT_EQ(forTrack.result, KEST_RESULT_OK);
    EXPECT_TRUE(forTrack.at(0).isOpaque);
    EXPECT_FALSE(forTrack.at(1).isOpaque);
    // 'auxi' has no member of its own: its string is read through auxC, as for items.
    EXPECT_STREQ(forTrack.at(1).auxC.auxType, "b");
}

TEST(ItemProperties, UnknownPropertiesAreKeptByteForByte)
{
    uint8_t uuid[16];
    for (int i = 0; i < 16; ++i) {
        // Gives the bytes 0xA0 to 0xAF, all different, so a shifted or partial copy of the
        // extended type would be noticed.
        uuid[i] = static_cast<uint8_t>(0xA0 + i);
    }
    // The write stream never emits extended types, so this 'uuid' header is written by hand:
    // size, 'uuid', the 16-byte extended type, then the payload.
    Bytes uuidProperty = { 0, 0, 0, 26, 'u', 'u', 'i', 'd' };
    uuidProperty.insert(uuidProperty.end(), uuid, uuid + 16);
    // Two payload bytes complete the size written in the header: 8 + 16 + 2 = 26.
    uuidProperty.insert(uuidProperty.end(), { 5, 6 });

    ParsedProperties parsed({ box("hvcC", { 1, 2, 3 }), box("free", {}), uuidProperty });
    ASSERT_EQ(parsed.result, KEST_RESULT_OK) << parsed.diag.error;
    // Even the empty 'free' box counts as a property. Associations refer to properties by
    // position, so dropping a box would shift the index of every later one.
    ASSERT_EQ(parsed.list.count, 3u);
    EXPECT_TRUE(parsed.at(0).isOpaque);
    EXPECT_EQ(parsed.at(0).opaque.boxPayload.size, 3u);
    EXPECT_EQ(parsed.at(0).opaque.boxPayload.data[2], 3);
    EXPECT_EQ(parsed.at(1).opaque.boxPayload.size, 0u);
    EXPECT_EQ(memcmp(parsed.at(2).type, "uuid", 4), 0);
    // The extended type goes to usertype and is not part of the payload, which therefore holds 2
    // bytes and not 18.
    EXPECT_EQ(memcmp(parsed.at(2).opaque.usertype, uuid, 16), 0);
    ASSERT_EQ(parsed.at(2).opaque.boxPayload.size, 2u);
    EXPECT_EQ(parsed.at(2).opaque.boxPayload.data[1], 6);
}

// One malformed property with the exact result and full message expected for it.
struct PropertyFailure {
    const char * name;
    Bytes property;
    kestResult result;
    const char * message;
};

TEST(ItemProperties, MalformedPropertiesAreRefused)
{
    // Most rows expect a parse failure. The other code is for 'pixi' boxes whose plane count,
    // depth or mix of depths is not supported; a zero depth or a wrong version in 'pixi' is still
    // a parse failure.
    constexpr kestResult kParseFailed = KEST_RESULT_BMFF_PARSE_FAILED;
    constexpr kestResult kNotImplemented = KEST_RESULT_NOT_IMPLEMENTED;
    // Messages print a bit field after it is shifted down. For 'irot', 0x43 is 010000 11, so the
    // reserved part is 16 and the angle 3; for 'imir', 0x02 leaves 1 above the axis bit. Short
    // boxes fail at the first field that does not fit: six bytes of 'ispe' hold the width but only
    // half the height, and 28 bytes of 'clap' hold seven of eight values. The last row claims 40
    // bytes but supplies 8.
    const PropertyFailure cases[] = {
        { "av1C marker 0", av1C(0x01), kParseFailed, "av1C contains illegal marker: [0]" },
        { "av1C version 2", av1C(0x82), kParseFailed, "av1C contains illegal version: [2]" },
        { "av1C short", box("av1C", { 0x81, 0, 0 }), kParseFailed, "Box[av1C]: Failed to skip 1 bytes, truncated data?" },
        { "colr reserved bits", colrNclx(1, 1, 1, true, 1), kParseFailed, "Box[colr] contains nonzero reserved bits [1]" },
        { "colr empty profile", colrIcc("prof", {}), kParseFailed, "Box[colr] contains empty ICC_profile" },
        { "colr empty rICC", colrIcc("rICC", {}), kParseFailed, "Box[colr] contains empty ICC_profile" },
        { "colr short nclx", box("colr", { 'n', 'c', 'l', 'x', 0, 1 }), kParseFailed, "Box[colr]: Failed to read 2 bytes, truncated data?" },
        { "pixi mismatched", pixi({ 8, 8, 10 }), kNotImplemented, "Box[pixi] contains unsupported mismatched plane depths [10 != 8]" },
        { "pixi five planes", pixi({ 8, 8, 8, 8, 8 }), kNotImplemented, "Box[pixi] contains unsupported plane count [5]" },
        { "pixi no planes", pixi({}), kNotImplemented, "Box[pixi] contains unsupported plane count [0]" },
        { "pixi zero depth", pixi({ 8, 0 }), kParseFailed, "Box[pixi] plane depth shall not be 0 for channel 1" },
        { "pixi deep", pixi({ 17 }), kNotImplemented, "Box[pixi] plane depth 17 is not supported" },
        { "pixi version 1", fullBox("pixi", 1, 0, { 1, 8 }), kParseFailed, "Box[pixi]: Expecting box version 0, got version 1" },
        { "irot reserved", irot(0x43), kParseFailed, "Box[irot] contains nonzero reserved bits [16]" },
        { "imir reserved", imir(0x02), kParseFailed, "Box[imir] contains nonzero reserved bits [1]" },
        { "lsel 4", lsel(4), kParseFailed, "Box[lsel] contains an unsupported layer [4]" },
        { "a1op 32", a1op(32), kParseFailed, "Box[a1op] contains an unsupported operating point [32]" },
        { "a1lx reserved", a1lx(2, {}), kParseFailed, "Box[a1lx] has bits set in the reserved section [2]" },
        { "ispe version 1", fullBox("ispe", 1, 0, Bytes(8)), kParseFailed, "Box[ispe]: Expecting box version 0, got version 1" },
        { "ispe short", fullBox("ispe", 0, 0, Bytes(6)), kParseFailed, "Box[ispe]: Failed to read 4 bytes, truncated data?" },
        { "auxC unterminated", fullBox("auxC", 0, 0, { 'u', 'r', 'n' }), kParseFailed,
          "Box[auxC]: Failed to find a NULL terminator when reading a string" },
        { "clap short", box("clap", Bytes(28)), kParseFailed, "Box[clap]: Failed to read 4 bytes, truncated data?" },
        { "child too large", Bytes{ 0, 0, 0, 40, 'i', 's', 'p', 'e' }, kParseFailed, "Box[ipco]: Child box too large, possibly truncated data" },
    };
    for (const PropertyFailure & c : cases) {
        // A good 'ispe' goes first, so the failure happens with one property already in the list.
        // The call must still fail as a whole, and the destructor then has to release a partly
        // filled list.
        ParsedProperties parsed({ ispe(1, 1), c.property });
        // Not fatal, so one wrong row does not hide the others.
        EXPECT_EQ(parsed.result, c.result) << c.name;
        EXPECT_STREQ(parsed.diag.error, c.message) << c.name;
    }
}

TEST(ItemProperties, FindAndAlphaURN)
{
    ParsedProperties parsed({ ispe(1, 2), pixi({ 8 }), ispe(3, 4) });
    ASSERT_EQ(parsed.result, KEST_RESULT_OK);
    const kestProperty * first = kestPropertyFind(&parsed.list, "ispe");
    ASSERT_NE(first, nullptr);
    // The list has two 'ispe' properties with widths 1 and 3; the search must return the earlier
    // one.
    EXPECT_EQ(first->ispe.width, 1u);
    EXPECT_EQ(kestPropertyFind(&parsed.list, "av1C"), nullptr);

    EXPECT_TRUE(kestIsAlphaURN("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha"));
    EXPECT_TRUE(kestIsAlphaURN("urn:mpeg:hevc:2015:auxid:1"));
    // The comparison is exact. Upper case, a trailing space, another last digit and the empty
    // string must all be rejected.
    for (const char * notAlpha : { "", "urn:mpeg:hevc:2015:auxid:2", "URN:MPEG:HEVC:2015:AUXID:1",
                                   "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha ", "urn:mpeg:mpegB:cicp:systems:auxiliary:depth" }) {
        EXPECT_FALSE(kestIsAlphaURN(notAlpha)) << notAlpha;
    }
}

// Associations --------------------------------------------------------------------------------

struct ParsedMeta {
    // Owns the items and their property lists, so pointers obtained through item() are good only
    // while this object lives.
    MetaPtr meta;
    kestResult result = KEST_RESULT_UNKNOWN_ERROR;
    kestDiagnostics diag = {};
};

// Puts the given children into an 'iprp' beside a 'pict' handler and parses the content of the
// resulting 'meta'. No other box declares items, so the items in the model come from the IDs named
// by 'ipma'. The input buffer ends with this function, so the model must not point into it.
ParsedMeta parseMetaWith(const std::vector<Bytes> & iprpChildren)
{
    ParsedMeta parsed;
    parsed.meta.reset(kestMetaCreate());
    const Bytes content = contentOf(meta({ hdlr("pict"), iprp(iprpChildren) }));
    parsed.result = kestParseMetaBox(parsed.meta.get(), 0, content.data(), content.size(), &parsed.diag);
    return parsed;
}

// The array stores pointers to items, hence the extra dereference. The index is a position in that
// array, not an item ID, and is not checked.
const kestDecoderItem * item(const ParsedMeta & parsed, uint32_t index)
{
    return *kestArrayAt<kestDecoderItem *>(&parsed.meta->items, index);
}

TEST(ItemPropertyAssociation, AttachesCopiesInAssociationOrder)
{
    // Association indices count from 1 in this order: 1 'ispe', 2 'hvcC', 3 'av1C', 4 'irot'.
    const Bytes properties = ipco({ ispe(64, 32), box("hvcC", { 9, 8, 7 }), av1C(), irot(1) });
    // Each association is a pair of essential flag and index. Item 1 lists 3, 1, 2, 0, 4, which is
    // neither file order nor sorted, so the order of its list can only come from the associations.
    // 'irot' has to be marked essential or the parse would fail.
    ParsedMeta parsed = parseMetaWith({ properties,
                                        ipma({ { 1, { { false, 3 }, { false, 1 }, { false, 2 }, { false, 0 }, { true, 4 } } },
                                               { 2, { { true, 2 } } } }) });
    ASSERT_EQ(parsed.result, KEST_RESULT_OK) << parsed.diag.error;
    ASSERT_EQ(parsed.meta->properties.count, 4u);
    ASSERT_EQ(parsed.meta->items.count, 2u);

    const kestDecoderItem * first = item(parsed, 0);
    EXPECT_TRUE(first->ipmaSeen);
    // Item 1 also has the unknown 'hvcC', but not as essential, so it stays decodable. Item 2
    // refers to the same property as essential and gets the flag.
    EXPECT_FALSE(first->hasUnsupportedEssentialProperty);
    ASSERT_EQ(first->properties.count, 4u); // index 0 adds nothing
    const char * order[] = { "av1C", "ispe", "hvcC", "irot" };
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(memcmp(kestArrayAt<kestProperty>(&first->properties, i)->type, order[i], 4), 0) << i;
    }
    const kestProperty * hvcC = kestArrayAt<kestProperty>(&first->properties, 2);
    EXPECT_TRUE(hvcC->isOpaque);
    ASSERT_EQ(hvcC->opaque.boxPayload.size, 3u);
    EXPECT_EQ(hvcC->opaque.boxPayload.data[0], 9);
    EXPECT_EQ(kestPropertyFind(&first->properties, "ispe")->ispe.width, 64u);

    // An unknown property marked essential makes the item undecodable.
    EXPECT_TRUE(item(parsed, 1)->hasUnsupportedEssentialProperty);
}

// An index of 200 does not fit in the 7 bits of the narrow form, and an ID of 100000 does not fit
// in 16 bits. The last two arguments, version 1 and flags 1, select the wide form of both.
TEST(ItemPropertyAssociation, WideIndicesAndWideItemIDs)
{
    std::vector<Bytes> many;
    for (int i = 0; i < 200; ++i) {
        // The width equals the one-based index, so reading back width 200 proves that property 200
        // was attached and not a neighbour.
        many.push_back(ispe(static_cast<uint32_t>(i + 1), 1));
    }
    ParsedMeta parsed = parseMetaWith({ ipco(many), ipma({ { 100000, { { false, 200 } } } }, 1, 1) });
    ASSERT_EQ(parsed.result, KEST_RESULT_OK) << parsed.diag.error;
    EXPECT_EQ(item(parsed, 0)->id, 100000u);
    EXPECT_EQ(kestArrayAt<kestProperty>(&item(parsed, 0)->properties, 0)->ispe.width, 200u);
}

// One large property associated with many items is stored once: the items view the payload of
// the 'ipco' list instead of each holding a copy.
TEST(ItemPropertyAssociation, OpaquePayloadIsSharedNotCopiedPerItem)
{
    std::vector<IpmaEntry> entries;
    for (uint32_t id = 1; id <= 500; ++id) {
        // Each item refers to the property twice. Separate copies would need 500 x 2 x 64 KiB,
        // about 62 MiB, for one 64 KiB payload.
        entries.push_back({ id, { { false, 1 }, { false, 1 } } });
    }
    const Bytes content = contentOf(meta({ hdlr("pict"), iprp({ ipco({ box("big!", Bytes(64 * 1024, 1)) }), ipma(entries) }) }));
    MetaPtr metaModel(kestMetaCreate());
    kestDiagnostics diag = {};
    ASSERT_EQ(kestParseMetaBox(metaModel.get(), 0, content.data(), content.size(), &diag), KEST_RESULT_OK) << diag.error;
    const uint8_t * payload = kestArrayAt<kestProperty>(&metaModel->properties, 0)->opaque.boxPayload.data;
    for (uint32_t i = 0; i < metaModel->items.count; ++i) {
        const kestDecoderItem * each = *kestArrayAt<kestDecoderItem *>(&metaModel->items, i);
        ASSERT_EQ(each->properties.count, 2u);
        // Compares addresses, not bytes, because a copy would have equal bytes. Since the items
        // only view this memory, the 'ipco' list must live at least as long as their lists.
        EXPECT_EQ(kestArrayAt<kestProperty>(&each->properties, 1)->opaque.boxPayload.data, payload);
    }
}

// Has no result field, since every row expects the same parse failure and differs only in its
// message.
struct AssociationFailure {
    const char * name;
    std::vector<Bytes> iprpChildren;
    const char * message;
};

TEST(ItemPropertyAssociation, Failures)
{
    // One-based indices here are 1 'ispe', 2 'av1C', 3 'clap', 4 'a1lx'.
    const Bytes four = ipco({ ispe(1, 1), av1C(), clap({ 1, 1, 1, 1, 0, 1, 0, 1 }), a1lx(0, { 1, 2, 3 }) });
    // One-based indices here are 1 'a1op', 2 'lsel', 3 'clap', 4 'irot', 5 'imir', 6 'a1lx'.
    const Bytes withAll = ipco({ a1op(0), lsel(0), clap({ 1, 1, 1, 1, 0, 1, 0, 1 }), irot(0), imir(0), a1lx(0, { 1, 2, 3 }) });
    // Rows are built to reach one check each. Index 5 of 4 is reported as [4] because the message
    // prints it from zero. The item repeated across two boxes uses another version the second
    // time, or the repeated version and flags would also be wrong; that rule has its own row with
    // different items. The truncated box announces two associations for item 1 but holds only
    // 0x81, which is essential index 1.
    const AssociationFailure cases[] = {
        { "essential index 0", { four, ipma({ { 1, { { true, 0 } } } }) }, "Box[ipma] for item ID [1] contains an illegal essential property index 0" },
        { "index beyond ipco", { four, ipma({ { 1, { { false, 5 } } } }) },
          "Box[ipma] for item ID [1] contains an illegal property index [4] (out of [4] properties)" },
        { "clap not essential", { four, ipma({ { 1, { { false, 3 } } } }) },
          "Item ID [1] has a clap property association which must be marked essential, but is not" },
        { "a1op not essential", { withAll, ipma({ { 1, { { false, 1 } } } }) },
          "Item ID [1] has a a1op property association which must be marked essential, but is not" },
        { "lsel not essential", { withAll, ipma({ { 1, { { false, 2 } } } }) },
          "Item ID [1] has a lsel property association which must be marked essential, but is not" },
        { "irot not essential", { withAll, ipma({ { 1, { { false, 4 } } } }) },
          "Item ID [1] has a irot property association which must be marked essential, but is not" },
        { "imir not essential", { withAll, ipma({ { 1, { { false, 5 } } } }) },
          "Item ID [1] has a imir property association which must be marked essential, but is not" },
        { "a1lx essential", { four, ipma({ { 1, { { true, 4 } } } }) },
          "Item ID [1] has a a1lx property association which must not be marked essential, but is" },
        { "unordered items", { four, ipma({ { 2, {} }, { 1, {} } }) }, "Box[ipma] item IDs are not ordered by increasing ID" },
        { "repeated item", { four, ipma({ { 1, {} }, { 1, {} } }) }, "Box[ipma] item IDs are not ordered by increasing ID" },
        { "item in two ipma", { four, ipma({ { 1, {} } }), ipma({ { 1, {} } }, 1) }, "Duplicate Box[ipma] for item ID [1]" },
        { "item ID 0", { four, ipma({ { 0, {} } }) }, "Box[ipma] has an invalid item ID [0]" },
        { "same version and flags", { four, ipma({ { 1, {} } }), ipma({ { 2, {} } }) },
          "Multiple Box[ipma] with a given pair of values of version and flags. See BMFF (ISO/IEC 14496-12:2022) 8.11.14.1" },
        { "fifth pair", { four, ipma({ { 1, {} } }, 0, 0), ipma({ { 2, {} } }, 0, 1), ipma({ { 3, {} } }, 1, 0), ipma({ { 4, {} } }, 1, 1),
                          ipma({ { 5, {} } }, 0, 2) },
          "Exceeded possible count of unique ipma version and flags tuples" },
        { "truncated association", { four, fullBox("ipma", 0, 0, { 0, 0, 0, 1, 0, 1, 2, 0x81 }) },
          "Box[ipma]: Failed to skip 1 bytes, truncated data?" },
    };
    for (const AssociationFailure & c : cases) {
        ParsedMeta parsed = parseMetaWith(c.iprpChildren);
        EXPECT_EQ(parsed.result, KEST_RESULT_BMFF_PARSE_FAILED) << c.name;
        EXPECT_STREQ(parsed.diag.error, c.message) << c.name;
    }

    // Four distinct (version, flags) pairs are accepted.
    ParsedMeta fourPairs = parseMetaWith(
        { four, ipma({ { 1, {} } }, 0, 0), ipma({ { 2, {} } }, 0, 1), ipma({ { 3, {} } }, 1, 0), ipma({ { 4, {} } }, 1, 1) });
    // The counterpart of the five-box row above: the same first four boxes without the fifth must
    // parse, which places the limit at exactly four.
    EXPECT_EQ(fourPairs.result, KEST_RESULT_OK) << fourPairs.diag.error;
}

} // namespace
