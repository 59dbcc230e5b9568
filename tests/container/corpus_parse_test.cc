// The meta and movie parsers over every real file of the corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "container/meta.h"
#include "container/movie.h"
#include "core/memory.h"
#include "support/corpus.h"

using namespace kest_test;

namespace {

using MetaPtr = Owned<kestMeta, kestMetaDestroy>;

// The parsed model of one file: its top-level 'meta' and its tracks.
struct ParsedFile {
    // Stays null for a file without a top-level 'meta', which is why items() and primary() test it
    // first.
    MetaPtr meta;
    kestArray tracks = {};
    // Both flags record that the box was found and are set before it is parsed, so they are true
    // even when parsing then fails.
    bool hasMeta = false;
    bool hasMovie = false;

    // The element size has to match the type that track() reads back, and the array has to exist
    // before the movie parser appends to it.
    ParsedFile() { kestArrayCreate(&tracks, sizeof(kestTrack), 2); }
    ~ParsedFile() { kestTrackArrayDestroy(&tracks); }
    // The destructor frees the tracks, so a copy would free the same array twice.
    ParsedFile(const ParsedFile &) = delete;
    ParsedFile & operator=(const ParsedFile &) = delete;

    // The array stores pointers to items, hence the extra dereference. The returned pointers are
    // borrowed from `meta` and are valid only while this object lives. Without a 'meta' the list
    // is empty.
    std::vector<const kestDecoderItem *> items() const
    {
        std::vector<const kestDecoderItem *> all;
        for (uint32_t i = 0; meta && i < meta->items.count; ++i) {
            all.push_back(*kestArrayAt<kestDecoderItem *>(&meta->items, i));
        }
        return all;
    }
    // Returns the first item with this id, or null if there is none.
    const kestDecoderItem * item(uint32_t id) const
    {
        for (const kestDecoderItem * each : items()) {
            if (each->id == id) {
                return each;
            }
        }
        return nullptr;
    }
    // Null in two cases: the file has no 'meta', or its primary item id matches no item.
    const kestDecoderItem * primary() const { return meta ? item(meta->primaryItemID) : nullptr; }
    size_t countItems(const char * type) const
    {
        size_t count = 0;
        for (const kestDecoderItem * each : items()) {
            // A type is four characters compared as bytes, without relying on a terminator. Each
            // match adds 1.
            count += memcmp(each->type, type, 4) == 0;
        }
        return count;
    }
    // Looks at the properties associated with each item and not at the file-wide list in
    // meta->properties, so a property that no item uses does not count.
    bool anyItemHas(const char * propertyType) const
    {
        for (const kestDecoderItem * each : items()) {
            if (kestPropertyFind(&each->properties, propertyType)) {
                return true;
            }
        }
        return false;
    }
    // There is no range check, so callers assert tracks.count first.
    const kestTrack & track(uint32_t i) const { return *kestArrayAt<kestTrack>(&tracks, i); }
};

// Parses the top-level 'meta' and 'moov' of a corpus file; failures are test failures.
void parseFile(const std::string & path, ParsedFile * parsed)
{
    // This buffer is gone when the function returns, while the checks read the parsed model
    // afterwards. The model must therefore own whatever it keeps from the file.
    std::vector<uint8_t> file;
    // A failed assertion leaves only this function, not the test that called it. The caller then
    // goes on with a model that may be empty, and has to allow for that.
    ASSERT_TRUE(readFile(path, &file)) << path;
    const std::vector<TopLevelBox> boxes = topLevelBoxes(file);
    ASSERT_TRUE(findTopLevelBox(boxes, "ftyp")) << path;
    if (const TopLevelBox * metaBox = findTopLevelBox(boxes, "meta")) {
        parsed->hasMeta = true;
        parsed->meta.reset(kestMetaCreate());
        kestDiagnostics diag = {};
        // The parser gets the content after the box header, together with the position of that
        // content in the file. The result is only expected and not asserted, so a 'moov' in the
        // same file is still parsed after a failure here.
        EXPECT_EQ(kestParseMetaBox(parsed->meta.get(), metaBox->contentOffset, file.data() + metaBox->contentOffset,
                                   static_cast<size_t>(metaBox->contentSize), &diag),
                  KEST_RESULT_OK)
            << path << ": " << diag.error;
    }
    // Not an alternative to 'meta': a file can have both boxes, and then both are parsed.
    if (const TopLevelBox * moovBox = findTopLevelBox(boxes, "moov")) {
        parsed->hasMovie = true;
        kestDiagnostics diag = {};
        EXPECT_EQ(kestParseMovieBox(&parsed->tracks, moovBox->contentOffset, file.data() + moovBox->contentOffset,
                                    static_cast<size_t>(moovBox->contentSize), 268435456, 32768, &diag),
                  KEST_RESULT_OK)
            << path << ": " << diag.error;
    }
    // A file with neither box would otherwise pass without anything having been parsed.
    EXPECT_TRUE(parsed->hasMeta || parsed->hasMovie) << path;
}

bool contains(const std::string & text, const char * part)
{
    return text.find(part) != std::string::npos;
}

TEST(CorpusParse, EveryFileParses)
{
    const std::vector<std::string> files = corpusFiles();
    // Without a corpus the test is skipped and not failed. If it went on, the loop would do
    // nothing and the count at the end would be 0 instead of 6.
    if (files.empty()) {
        GTEST_SKIP() << "no corpus at " << corpusDirectory();
    }
    size_t layered = 0;
    for (const std::string & path : files) {
        SCOPED_TRACE(corpusRelativePath(path));
        ParsedFile parsed;
        parseFile(path, &parsed);
        const std::string name = corpusRelativePath(path);
        // The files in this directory are sequences, so they are not held to the rule for stills
        // even where they have a 'meta'.
        if (parsed.hasMeta && !contains(name, "netflix-avis/")) {
            // Every still names a primary item that some box describes.
            const kestDecoderItem * primary = parsed.primary();
            ASSERT_NE(primary, nullptr);
            // The primary item is either one coded image or a grid put together from several. Both
            // must state their size in 'ispe'.
            EXPECT_TRUE(!memcmp(primary->type, "av01", 4) || !memcmp(primary->type, "grid", 4));
            EXPECT_TRUE(kestPropertyFind(&primary->properties, "ispe"));
        }
        // Apple's layered files carry the property their name announces.
        if (contains(name, "_multilayer")) {
            ++layered;
            // A name can announce more than one property. One with "a1op_lsel" in it is checked
            // for both, one with "grid_lsel" only for 'lsel'.
            for (const char * property : { "a1lx", "a1op", "lsel" }) {
                if (contains(name, property)) {
                    EXPECT_TRUE(parsed.anyItemHas(property)) << property;
                }
            }
        }
        // Microsoft's files all carry Exif describing the primary item.
        if (contains(name, "microsoft/")) {
            ASSERT_GE(parsed.countItems("Exif"), 1u);
            bool describesPrimary = false;
            // One matching Exif item is enough, so the results are gathered over all items and
            // checked once after the loop.
            for (const kestDecoderItem * item : parsed.items()) {
                describesPrimary |= !memcmp(item->type, "Exif", 4) && item->descForID == parsed.meta->primaryItemID;
            }
            EXPECT_TRUE(describesPrimary);
        }
    }
    // Makes sure the branch for layered files really ran. If those files were missing or renamed,
    // its checks would pass by never being reached.
    EXPECT_EQ(layered, 6u);
}

// A path relative to the corpus directory and the check to run on its parsed model.
struct KnownFile {
    const char * path;
    std::function<void(const ParsedFile &)> check;
};

TEST(CorpusParse, ModelsMatchTheCorpusNotes)
{
    if (corpusFiles().empty()) {
        GTEST_SKIP() << "no corpus at " << corpusDirectory();
    }
    // An assertion that fails inside one of these lambdas ends that lambda only, so the loop below
    // goes on to the next file.
    const KnownFile files[] = {
        { "microsoft/Summer_in_Tomsk_720p_5x4_grid.avif", [](const ParsedFile & f) {
             // A 5x4 grid needs 20 coded cells.
             EXPECT_EQ(f.countItems("av01"), 20u);
             ASSERT_EQ(f.countItems("grid"), 1u);
             const kestDecoderItem * grid = f.primary();
             ASSERT_NE(grid, nullptr);
             EXPECT_EQ(memcmp(grid->type, "grid", 4), 0);
             EXPECT_TRUE(grid->hasDimgFrom);
             EXPECT_TRUE(grid->idatStored); // the grid payload lives in 'idat'
             EXPECT_GE(f.meta->idat.size, 8u);
             // One flag for each cell position. A repeated index would leave another flag unset,
             // so 20 set flags among 20 cells prove that each position from 0 to 19 is taken
             // exactly once. The range assertion in the loop keeps the write inside the vector.
             std::vector<bool> cells(20, false);
             for (const kestDecoderItem * item : f.items()) {
                 if (!memcmp(item->type, "av01", 4)) {
                     EXPECT_EQ(item->dimgForID, grid->id);
                     ASSERT_LT(item->dimgIdx, 20u);
                     cells[item->dimgIdx] = true;
                     EXPECT_EQ(kestPropertyFind(&item->properties, "ispe")->ispe.width, 1280u);
                 }
             }
             EXPECT_EQ(std::count(cells.begin(), cells.end(), true), 20);
         } },
        { "microsoft/Tomsk_with_thumbnails.avif", [](const ParsedFile & f) {
             size_t thumbnails = 0;
             for (const kestDecoderItem * item : f.items()) {
                 // The link runs from the thumbnail to the image it stands for, so the thumbnails
                 // are found by going through all the items.
                 if (item->thumbnailForID == f.meta->primaryItemID) {
                     ++thumbnails;
                 }
             }
             EXPECT_EQ(thumbnails, 2u);
         } },
        { "microsoft/bbb_alpha_inverted.avif", [](const ParsedFile & f) {
             bool hasAlpha = false;
             for (const kestDecoderItem * item : f.items()) {
                 const kestProperty * aux = kestPropertyFind(&item->properties, "auxC");
                 // Alpha is recognised by the URN in 'auxC' and not by the item type. Items
                 // without that property give null, so the pointer is tested first.
                 if (aux && kestIsAlphaURN(aux->auxC.auxType)) {
                     hasAlpha = true;
                     EXPECT_EQ(item->auxForID, f.meta->primaryItemID);
                     EXPECT_EQ(kestPropertyFind(&item->properties, "ispe")->ispe.width, 3840u);
                 }
             }
             EXPECT_TRUE(hasAlpha);
         } },
        { "microsoft/Ronda_rotate90.avif", [](const ParsedFile & f) { EXPECT_TRUE(kestPropertyFind(&f.primary()->properties, "irot")); } },
        { "microsoft/Chimera_8bit_cropped_480x256.avif", [](const ParsedFile & f) {
             const kestProperty * clap = kestPropertyFind(&f.primary()->properties, "clap");
             ASSERT_NE(clap, nullptr);
             // The clean aperture is stored as fractions, so the height is numerator over
             // denominator. Only the quotient is checked, not how the file writes it.
             EXPECT_EQ(clap->clap.cleanApertureHeightN / clap->clap.cleanApertureHeightD, 256u);
         } },
        { "microsoft/Chimera_10bit_cropped_to_1920x1008_with_HDR_metadata.avif", [](const ParsedFile & f) {
             EXPECT_TRUE(kestPropertyFind(&f.primary()->properties, "clli"));
             EXPECT_TRUE(kestPropertyFind(&f.primary()->properties, "mdcv")); // kept opaque
             // This flag in 'av1C' is what marks the stream as having more than 8 bits per sample.
             EXPECT_EQ(kestPropertyFind(&f.primary()->properties, "av1C")->av1C.highBitdepth, 1);
         } },
        { "netflix-avis/Chimera-AV1-10bit-480x270.avif", [](const ParsedFile & f) {
             // Asserted, because track(0) does not check its index.
             ASSERT_EQ(f.tracks.count, 1u);
             const kestTrack & track = f.track(0);
             EXPECT_EQ(track.width, 480u);
             EXPECT_EQ(track.height, 270u);
             ASSERT_NE(track.sampleTable, nullptr);
             // Times in the track are counted in units of this scale, so zero would make them
             // meaningless.
             EXPECT_GT(track.mediaTimescale, 0u);
             // A track has no items; its codec properties hang on the sample description, here the
             // first one.
             const kestArray * properties = &kestArrayAt<kestSampleDescription>(&track.sampleTable->sampleDescriptions, 0)->properties;
             EXPECT_EQ(kestPropertyFind(properties, "av1C")->av1C.highBitdepth, 1);
         } },
        { "netflix-avis/alpha_video.avif", [](const ParsedFile & f) {
             ASSERT_EQ(f.tracks.count, 2u);
             const kestTrack & color = f.track(0);
             const kestTrack & alpha = f.track(1);
             // The alpha track names the colour track it belongs to, just as an alpha item names
             // its master item.
             EXPECT_EQ(alpha.auxForID, color.id);
             EXPECT_EQ(memcmp(alpha.handlerType, "auxv", 4), 0);
             ASSERT_NE(alpha.sampleTable, nullptr);
             const kestArray * properties = &kestArrayAt<kestSampleDescription>(&alpha.sampleTable->sampleDescriptions, 0)->properties;
             const kestProperty * auxi = kestPropertyFind(properties, "auxi");
             ASSERT_NE(auxi, nullptr);
             // Tracks carry the type in 'auxi' where items use 'auxC'. The parser keeps both in
             // the same auxC member, so the URN test is the same.
             EXPECT_TRUE(kestIsAlphaURN(auxi->auxC.auxType));
         } },
        { "apple/edge_case_testing/unknown_properties/free_property.avif", [](const ParsedFile & f) {
             // This is the file-wide list, in file order. The 'free' box must keep its place as
             // the first entry: if it were dropped, each later property would move down by one and
             // items would be given the wrong ones.
             const kestProperty * first = kestArrayAt<kestProperty>(&f.meta->properties, 0);
             EXPECT_EQ(memcmp(first->type, "free", 4), 0);
             EXPECT_TRUE(first->isOpaque);
             // With the 'free' box counted, the 'ipma' indices land on the right properties.
             const kestProperty * extent = kestPropertyFind(&f.primary()->properties, "ispe");
             ASSERT_NE(extent, nullptr);
             EXPECT_EQ(extent->ispe.width, 2048u);
             EXPECT_EQ(extent->ispe.height, 1536u);
             EXPECT_TRUE(kestPropertyFind(&f.primary()->properties, "av1C"));
         } },
        { "apple/edge_case_testing/unknown_properties/unknown_nonessential_property.avif", [](const ParsedFile & f) {
             // The unknown property is kept in the list as well, so that later indices hold. As it
             // is not marked essential, the primary item must stay usable.
             EXPECT_EQ(memcmp(kestArrayAt<kestProperty>(&f.meta->properties, 0)->type, "fred", 4), 0);
             EXPECT_FALSE(f.primary()->hasUnsupportedEssentialProperty);
         } },
        { "apple/multilayer_examples/animals_00_multilayer_grid_lsel.avif", [](const ParsedFile & f) {
             EXPECT_EQ(f.countItems("grid"), 2u);
             EXPECT_EQ(f.countItems("av01"), 8u);
             // Item 7 is one of the cells of the grid with id 2.
             EXPECT_EQ(f.item(7)->dimgForID, 2u);
             EXPECT_EQ(kestPropertyFind(&f.item(3)->properties, "lsel")->lsel.layerID, 1);
             // The data of this item lies in two separate pieces of the file, and both extents
             // have to be kept.
             EXPECT_EQ(f.item(3)->extents.count, 2u);
         } },
        { "apple/multilayer_examples/animals_00_multilayer_a1op_lsel.avif", [](const ParsedFile & f) {
             EXPECT_EQ(kestPropertyFind(&f.item(3)->properties, "a1op")->a1op.opIndex, 1);
             // Layer 0 is a real choice and not the same as having no selection, so the property
             // must be present and hold 0.
             EXPECT_EQ(kestPropertyFind(&f.item(2)->properties, "lsel")->lsel.layerID, 0);
         } },
        { "xiph/quebec_3layer_op2.avif", [](const ParsedFile & f) {
             // The index counts from zero, so 2 is the third operating point, as the name of the
             // file says.
             EXPECT_EQ(kestPropertyFind(&f.primary()->properties, "a1op")->a1op.opIndex, 2);
             const kestProperty * extent = kestPropertyFind(&f.primary()->properties, "ispe");
             EXPECT_EQ(extent->ispe.width, 360u);
             EXPECT_EQ(extent->ispe.height, 182u);
         } },
    };
    for (const KnownFile & known : files) {
        SCOPED_TRACE(known.path);
        ParsedFile parsed;
        parseFile(corpusDirectory() + "/" + known.path, &parsed);
        // The checks dereference what parsing produced, so they run only while this test has
        // recorded no failure. After one, the remaining files are still parsed but not checked.
        if (!HasFailure()) {
            known.check(parsed);
        }
    }
}

} // namespace
