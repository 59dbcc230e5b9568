// The 'meta' faults of early writers that a parse may let pass: several 'ipma' boxes of the same
// version and flags, and 'iref' entries naming item 0 in an image sequence. Refused without
// leniency; with it, each passes once with a note and nothing else is accepted that was not.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "container/meta.h"
#include "core/memory.h"
#include "support/box_builder.h"

using namespace kest_test;

namespace {

using MetaPtr = Owned<kestMeta, kestMetaDestroy>;

struct ParsedMeta {
    MetaPtr meta;
    kestResult result = KEST_RESULT_UNKNOWN_ERROR;
    kestDiagnostics diag = {};
    kestDiagnostics notes = {};
};

enum class Leniency { None, Still, Sequence };

ParsedMeta parseMeta(const Bytes & metaBox, Leniency leniency)
{
    ParsedMeta parsed;
    parsed.meta.reset(kestMetaCreate());
    EXPECT_TRUE(parsed.meta);
    const Bytes content = contentOf(metaBox);
    kestOldWriterLeniency rules = { leniency != Leniency::None, leniency == Leniency::Sequence, &parsed.notes };
    parsed.result = kestParseMetaBox(parsed.meta.get(), 0, content.data(), content.size(), &parsed.diag,
                                     leniency == Leniency::None ? nullptr : &rules);
    return parsed;
}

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

constexpr const char * kRepeatedIpma = "Multiple Box[ipma] with a given pair of values of version and flags. See BMFF (ISO/IEC 14496-12:2022) 8.11.14.1";
constexpr const char * kRepeatedIpmaNote = "[Relaxed] Multiple Box[ipma] with a given pair of values of version and flags";

TEST(OldWriterFaults, OneIpmaPerItem)
{
    // Six items, one 'ipma' each, all version 0 and flags 0: more boxes than distinct pairs allow.
    std::vector<Bytes> children = { ipco({ ispe(64, 32), av1C(), pixi({ 8, 8, 8 }) }) };
    for (uint32_t id = 1; id <= 6; ++id) {
        children.push_back(ipma({ { id, { { false, 1 }, { true, 2 }, { false, static_cast<uint16_t>(id % 2 ? 3 : 0) } } } }));
    }
    const Bytes file = meta({ hdlr("pict"), iprp(children) });

    ParsedMeta strict = parseMeta(file, Leniency::None);
    EXPECT_EQ(strict.result, KEST_RESULT_BMFF_PARSE_FAILED);
    EXPECT_STREQ(strict.diag.error, kRepeatedIpma);

    ParsedMeta relaxed = parseMeta(file, Leniency::Still);
    ASSERT_EQ(relaxed.result, KEST_RESULT_OK) << relaxed.diag.error;
    EXPECT_STREQ(relaxed.diag.error, "");
    EXPECT_STREQ(relaxed.notes.error, kRepeatedIpmaNote); // once, however many boxes repeat
    for (uint32_t id = 1; id <= 6; ++id) {
        const kestDecoderItem * item = findItem(relaxed.meta.get(), id);
        ASSERT_TRUE(item) << id;
        EXPECT_EQ(item->properties.count, id % 2 ? 3u : 2u) << id;
        EXPECT_EQ(kestPropertyFind(&item->properties, "ispe")->ispe.width, 64u);
        EXPECT_TRUE(kestPropertyFind(&item->properties, "av1C"));
    }
}

struct RefusedCase {
    const char * name;
    std::vector<Bytes> iprpChildren;
    const char * message;
};

// Leniency covers the repeated pair only: every other 'ipma' rule still holds.
TEST(OldWriterFaults, IpmaRulesThatStillHold)
{
    const Bytes properties = ipco({ ispe(64, 32), av1C() });
    const RefusedCase cases[] = {
        { "item listed in two boxes", { properties, ipma({ { 1, {} } }), ipma({ { 2, {} } }), ipma({ { 1, {} } }) },
          "Duplicate Box[ipma] for item ID [1]" },
        { "fifth distinct pair",
          { properties, ipma({ { 1, {} } }, 0, 0), ipma({ { 2, {} } }, 0, 1), ipma({ { 3, {} } }, 1, 0), ipma({ { 4, {} } }, 1, 1),
            ipma({ { 5, {} } }, 0, 0), ipma({ { 6, {} } }, 2, 0) },
          "Exceeded possible count of unique ipma version and flags tuples" },
        { "index beyond ipco", { properties, ipma({ { 1, {} } }), ipma({ { 2, { { false, 3 } } } }) },
          "Box[ipma] for item ID [2] contains an illegal property index [2] (out of [2] properties)" },
    };
    for (const RefusedCase & c : cases) {
        SCOPED_TRACE(c.name);
        ParsedMeta relaxed = parseMeta(meta({ hdlr("pict"), iprp(c.iprpChildren) }), Leniency::Still);
        EXPECT_EQ(relaxed.result, KEST_RESULT_BMFF_PARSE_FAILED);
        EXPECT_STREQ(relaxed.diag.error, c.message);
    }
}

constexpr const char * kZeroReferenceNote = "[Relaxed] Box[iref] names item ID 0 in an image sequence: the reference is ignored";

TEST(OldWriterFaults, ItemZeroReferencesInAnImageSequence)
{
    // References from item 0 and to item 0 around good ones, in both ID widths.
    for (uint8_t version : { 0, 1 }) {
        SCOPED_TRACE(version);
        const Bytes file = meta({ hdlr("pict"), iref({ { "cdsc", 0, { 1, 2 } },
                                                        { "dimg", 5, { 6, 0, 7 } },
                                                        { "auxl", 3, { 0 } },
                                                        { "thmb", 4, { 1 } } },
                                                      version) });
        for (Leniency leniency : { Leniency::None, Leniency::Still }) {
            ParsedMeta refused = parseMeta(file, leniency);
            EXPECT_EQ(refused.result, KEST_RESULT_BMFF_PARSE_FAILED);
            EXPECT_STREQ(refused.diag.error, "Box[iref] has an invalid item ID [0]");
        }

        ParsedMeta relaxed = parseMeta(file, Leniency::Sequence);
        ASSERT_EQ(relaxed.result, KEST_RESULT_OK) << relaxed.diag.error;
        EXPECT_STREQ(relaxed.notes.error, kZeroReferenceNote);
        // Item 0 is never made; items named only next to it keep their own references.
        EXPECT_FALSE(findItem(relaxed.meta.get(), 0));
        EXPECT_FALSE(findItem(relaxed.meta.get(), 2)); // only a target of item 0
        const kestDecoderItem * grid = findItem(relaxed.meta.get(), 5);
        ASSERT_TRUE(grid);
        EXPECT_TRUE(grid->hasDimgFrom);
        EXPECT_EQ(findItem(relaxed.meta.get(), 6)->dimgIdx, 0u);
        EXPECT_EQ(findItem(relaxed.meta.get(), 7)->dimgIdx, 2u); // positions in the list as written
        EXPECT_EQ(findItem(relaxed.meta.get(), 3)->auxForID, 0u);
        EXPECT_EQ(findItem(relaxed.meta.get(), 4)->thumbnailForID, 1u);
    }

    // Other 'iref' faults are not excused in a sequence either.
    ParsedMeta twoLists = parseMeta(meta({ hdlr("pict"), iref({ { "dimg", 1, { 2 } }, { "dimg", 1, { 3 } } }) }), Leniency::Sequence);
    EXPECT_EQ(twoLists.result, KEST_RESULT_BMFF_PARSE_FAILED);
    EXPECT_STREQ(twoLists.diag.error, "Box[iinf] contains duplicate boxes of type 'dimg' with the same from_item_ID value 1");
    ParsedMeta cut = parseMeta(meta({ hdlr("pict"), box("iref", { 0, 0, 0, 0, 0, 0, 0, 14, 'c', 'd', 's', 'c', 0, 0, 0, 1, 0 }) }),
                               Leniency::Sequence);
    EXPECT_EQ(cut.result, KEST_RESULT_BMFF_PARSE_FAILED);
}

} // namespace
