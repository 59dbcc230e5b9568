/*
 * Builds small 'moov' boxes in memory, runs their content through kestParseMovieBox and checks the
 * tracks, sample tables, properties and error text that come out. The allocation test calls the
 * parser itself, since it must create the track array outside the span where allocations fail; the
 * other tests go through ParsedMovie, which parses in its constructor and frees the tracks in its
 * destructor. Tests that expect success assert the result before they index any track. The movie
 * from alphaSequence serves both the field checks and the allocation test, so a box added there
 * also adds to the allocations that are failed in turn.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "container/movie.h"
#include "support/alloc_failure.h"
#include "support/box_builder.h"

using namespace kest_test;

namespace {

// Limit on width times height, while the next constant limits a single side. The two are
// independent: 20000x20000 has sides below 32768 but an area of 400000000 and is refused here,
// while 40000x2 has a tiny area and is refused for its width.
constexpr uint32_t kDefaultSizeLimit = 268435456;
constexpr uint32_t kDefaultDimensionLimit = 32768;

// The tracks parsed from one 'moov' box; released with everything they own.
struct ParsedMovie {
    // Starts zeroed and is then set up by kestArrayCreate; the destructor releases it whether or
    // not the parse succeeded, so a failed parse may leave tracks half built.
    kestArray tracks = {};
    kestResult result = KEST_RESULT_UNKNOWN_ERROR;
    kestDiagnostics diag = {};

    // fileOffset is the file position of the box content, not of the box header, because contentOf
    // hands over only what follows the header.
    explicit ParsedMovie(const Bytes & moovBox, uint64_t fileOffset = 0)
    {
        // An EXPECT, because the fatal ASSERT macros cannot be used in a constructor.
        EXPECT_TRUE(kestArrayCreate(&tracks, sizeof(kestTrack), 2));
        const Bytes content = contentOf(moovBox);
        // The content buffer dies when the constructor returns, and tests read the tracks after
        // that. A track that kept a pointer into the buffer would dangle.
        result = kestParseMovieBox(&tracks, fileOffset, content.data(), content.size(), kDefaultSizeLimit, kDefaultDimensionLimit, &diag);
    }
    ~ParsedMovie() { kestTrackArrayDestroy(&tracks); }
    // The reference points into the array and is valid only as long as this ParsedMovie lives.
    const kestTrack & track(uint32_t i) const { return *kestArrayAt<kestTrack>(&tracks, i); }
};

// The two tracks take different routes through the parser: 'edts' before 'mdia' in one and after
// it in the other, listed sample sizes against one common size, a repeating edit list against one
// with no entries. The second, empty 'tref' must neither fail the parse nor clear the reference
// read from the first.
Bytes alphaSequence()
{
    // The tables agree on three samples: 'stts' gives 2 + 1, 'stsc' puts two in chunk 1 and one in
    // chunk 2, and 'stsz' lists three sizes. The 'co64' offset is one more than 32 bits can hold,
    // so a truncated read would show up as 0.
    const Bytes colorTable = stbl({ stsd({ sampleEntry("av01", { av1C(0x81, 0x08, 0x0C), colrNclx(1, 13, 6, true) }) }, 1),
                                    stts({ { 2, 10 }, { 1, 20 } }), stss({ 1, 3 }), stsc({ { 1, 2, 1 }, { 2, 1, 1 } }),
                                    stsz(0, 3, { 100, 200, 300 }), stco({ 4000 }), co64({ UINT64_C(0x100000000) }) });
    // The media duration matches the 'stts' table: 2 * 10 + 1 * 20 = 40.
    const Bytes color = trak({ tkhd(1, 320, 240, 1000), edts({ elst(true, 300) }),
                               mdia({ mdhd(30, 40), hdlr("pict"), minf({ box("vmhd", Bytes(12)), colorTable }) }) });
    const Bytes alphaTable = stbl({ stsd({ sampleEntry("av01", { av1C(), auxC("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha", "auxi") }) }),
                                    stts({ { 3, 10 } }), stsc({ { 1, 3, 1 } }), stsz(1000, 3), stco({ 5000 }) });
    const Bytes alpha = trak({ tkhd(2, 320, 240, 0xFFFFFFFF), tref("auxl", { 1, 7 }), box("tref", {}),
                               mdia({ mdhd(90000, 123456, 1), hdlr("auxv"), minf({ alphaTable }) }), edts({ elst(false, 0, 0) }) });
    // 'udta' holds arbitrary bytes and stands for a child the parser has to pass over without
    // failing.
    return moov({ mvhd(), color, alpha, box("udta", { 1, 2, 3 }) });
}

TEST(MovieBox, BuildsTracksAndSampleTables)
{
    // The nonzero file offset shows which values are shifted by it and which are not.
    ParsedMovie parsed(alphaSequence(), 5000);
    ASSERT_EQ(parsed.result, KEST_RESULT_OK) << parsed.diag.error;
    ASSERT_EQ(parsed.tracks.count, 2u);

    const kestTrack & color = parsed.track(0);
    EXPECT_EQ(color.id, 1u);
    EXPECT_EQ(memcmp(color.handlerType, "pict", 4), 0);
    EXPECT_EQ(color.width, 320u);
    EXPECT_EQ(color.height, 240u);
    EXPECT_EQ(color.mediaTimescale, 30u);
    EXPECT_EQ(color.mediaDuration, 40u);
    EXPECT_EQ(color.trackDuration, 1000u);
    EXPECT_TRUE(color.isRepeating);
    EXPECT_EQ(color.segmentDuration, 300u);
    // Repetitions come after the first play: 1000 / 300 rounds up to 4 plays, so 3 repetitions.
    EXPECT_EQ(color.repetitionCount, 3);
    // 0 means the track is not auxiliary to another one.
    EXPECT_EQ(color.auxForID, 0u);
    // This track has no 'meta' box, yet its meta is there and empty, so readers need no null
    // check.
    ASSERT_NE(color.meta, nullptr);
    EXPECT_EQ(color.meta->items.count, 0u);

    const kestSampleTable * table = color.sampleTable;
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->chunks.count, 2u); // 'stco' then 'co64', in file order
    // Chunk offsets are absolute file positions: 4000 stays 4000 although the content was placed
    // at 5000.
    EXPECT_EQ(kestArrayAt<kestSampleTableChunk>(&table->chunks, 0)->offset, 4000u);
    EXPECT_EQ(kestArrayAt<kestSampleTableChunk>(&table->chunks, 1)->offset, UINT64_C(0x100000000));
    ASSERT_EQ(table->sampleToChunks.count, 2u);
    EXPECT_EQ(kestArrayAt<kestSampleTableSampleToChunk>(&table->sampleToChunks, 1)->firstChunk, 2u);
    EXPECT_EQ(kestArrayAt<kestSampleTableSampleToChunk>(&table->sampleToChunks, 0)->samplesPerChunk, 2u);
    ASSERT_EQ(table->sampleSizes.count, 3u);
    EXPECT_EQ(*kestArrayAt<uint32_t>(&table->sampleSizes, 2), 300u);
    // 0 says that the sizes are listed one by one in sampleSizes; the alpha track below shows the
    // opposite form.
    EXPECT_EQ(table->allSamplesSize, 0u);
    ASSERT_EQ(table->timeToSamples.count, 2u);
    EXPECT_EQ(kestArrayAt<kestSampleTableTimeToSample>(&table->timeToSamples, 1)->sampleDelta, 20u);
    ASSERT_EQ(table->syncSamples.count, 2u);
    EXPECT_EQ(kestArrayAt<kestSyncSample>(&table->syncSamples, 1)->sampleNumber, 3u);

    ASSERT_EQ(table->sampleDescriptions.count, 1u);
    const kestSampleDescription * description = kestArrayAt<kestSampleDescription>(&table->sampleDescriptions, 0);
    EXPECT_EQ(memcmp(description->format, "av01", 4), 0);
    ASSERT_EQ(description->properties.count, 2u);
    const kestProperty * av1C = kestPropertyFind(&description->properties, "av1C");
    ASSERT_NE(av1C, nullptr);
    // The second 'av1C' byte, 0x08, holds the profile in its top three bits and the level in its
    // low five, giving profile 0 and level 8.
    EXPECT_EQ(av1C->av1C.seqLevelIdx0, 8);
    EXPECT_EQ(kestPropertyFind(&description->properties, "colr")->colr.matrixCoefficients, 6);

    const kestTrack & alpha = parsed.track(1);
    EXPECT_EQ(alpha.id, 2u);
    EXPECT_EQ(memcmp(alpha.handlerType, "auxv", 4), 0);
    EXPECT_EQ(alpha.auxForID, 1u); // the first ID of the reference
    // All ones in the 32-bit field means an unknown duration and is widened to the 64-bit form of
    // the same marker, not kept as 4294967295.
    EXPECT_EQ(alpha.trackDuration, UINT64_MAX);
    EXPECT_EQ(alpha.repetitionCount, 0); // an edit list that does not repeat
    EXPECT_EQ(alpha.mediaTimescale, 90000u);
    EXPECT_EQ(alpha.mediaDuration, 123456u);
    // One common size fills allSamplesSize and leaves the list empty.
    EXPECT_EQ(alpha.sampleTable->allSamplesSize, 1000u);
    EXPECT_EQ(alpha.sampleTable->sampleSizes.count, 0u);
    // The property is stored under type 'auxi', but its string is read through the auxC member.
    const kestArray * alphaProperties = &kestArrayAt<kestSampleDescription>(&alpha.sampleTable->sampleDescriptions, 0)->properties;
    EXPECT_STREQ(kestPropertyFind(alphaProperties, "auxi")->auxC.auxType, "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha");
}

// The track here has no 'mdhd', which is accepted.
TEST(MovieBox, TrackMetaAndPropertyOffsetsAreFilePositions)
{
    const Bytes iccEntry = sampleEntry("av01", { av1C(), colrIcc("prof", Bytes(10, 1)) });
    const Bytes moovBox = moov({ trak({ tkhd(1, 64, 64), meta({ hdlr("pict"), pitm(3) }),
                                        mdia({ hdlr("pict"), minf({ stbl({ stsd({ iccEntry }) }) }) }) }) });
    ParsedMovie parsed(moovBox, 1000);
    ASSERT_EQ(parsed.result, KEST_RESULT_OK) << parsed.diag.error;
    EXPECT_EQ(parsed.track(0).meta->primaryItemID, 3u);
    const kestProperty * colr =
        kestPropertyFind(&kestArrayAt<kestSampleDescription>(&parsed.track(0).sampleTable->sampleDescriptions, 0)->properties, "colr");
    ASSERT_NE(colr, nullptr);
    // Locate the profile bytes in the moov box by searching, then add the content's file offset.
    const Bytes content = contentOf(moovBox);
    const Bytes needle = { 'p', 'r', 'o', 'f' };
    // Finds the first match, so no earlier part of the movie may contain these four letters.
    const auto at = std::search(content.begin(), content.end(), needle.begin(), needle.end());
    ASSERT_NE(at, content.end());
    // The + 4 steps over the 'prof' type, so the offset points at the first of the ten profile
    // bytes and the size leaves the type out.
    EXPECT_EQ(colr->colr.iccOffset, 1000u + static_cast<uint64_t>(at - content.begin()) + 4);
    EXPECT_EQ(colr->colr.iccSize, 10u);
}

// One movie with a single track; segmentDuration and repeating have no effect when hasEdts is
// false.
struct RepetitionCase {
    const char * name;
    uint8_t tkhdVersion;
    uint64_t trackDuration;
    bool hasEdts;
    bool repeating;
    uint64_t segmentDuration;
    int32_t expected;
};

TEST(MovieBox, RepetitionCount)
{
    // The expected value is the track duration divided by the segment duration, rounded up, minus
    // one. So 900 / 300 gives 3 - 1 = 2, and 100 / 300 gives 1 - 1 = 0. With a segment of 1, a
    // duration of 2^31 gives 2147483647, the largest int32_t, while 2^40 no longer fits and counts
    // as infinite. Having no edit list is unknown, which differs from an edit list that does not
    // repeat, which is 0.
    const RepetitionCase cases[] = {
        { "1000 / 300", 0, 1000, true, true, 300, 3 },
        { "900 / 300", 0, 900, true, true, 300, 2 },
        { "shorter than one segment", 0, 100, true, true, 300, 0 },
        { "unknown duration", 0, 0xFFFFFFFF, true, true, 300, kRepetitionCountInfinite },
        { "unknown 64-bit duration", 1, UINT64_MAX, true, true, 300, kRepetitionCountInfinite },
        { "count beyond 31 bits", 1, UINT64_C(1) << 40, true, true, 1, kRepetitionCountInfinite },
        { "largest finite count", 1, UINT64_C(1) << 31, true, true, 1, 0x7FFFFFFF },
        { "not repeating", 0, 1000, true, false, 300, 0 },
        { "no edit list", 0, 1000, false, false, 0, kRepetitionCountUnknown },
    };
    for (const RepetitionCase & c : cases) {
        std::vector<Bytes> children = { tkhd(1, 16, 16, c.trackDuration, c.tkhdVersion), mdia({ hdlr("pict") }) };
        if (c.hasEdts) {
            // The last argument picks the 64-bit box version, used only when the track duration
            // needs more than 32 bits. 0xFFFFFFFF is not above UINT32_MAX, so that case stays in
            // version 0.
            children.push_back(edts({ elst(c.repeating, c.segmentDuration, 1, c.trackDuration > UINT32_MAX ? 1 : 0) }));
        }
        ParsedMovie parsed(moov({ trak(children) }));
        ASSERT_EQ(parsed.result, KEST_RESULT_OK) << c.name << ": " << parsed.diag.error;
        EXPECT_EQ(parsed.track(0).repetitionCount, c.expected) << c.name;
    }
}

TEST(MovieBox, AcceptedEdgeCases)
{
    // Entries of other codecs are kept without properties, however short.
    ParsedMovie hevc(moov({ videoTrack(1, 16, 16, "pict", {}), trak({ tkhd(2, 16, 16), mdia({ hdlr("vide"), minf({ stbl({ stsd({ sampleEntry("hvc1", {}, 70) }) }) }) }) }) }));
    ASSERT_EQ(hevc.result, KEST_RESULT_OK) << hevc.diag.error;
    const kestSampleDescription * entry = kestArrayAt<kestSampleDescription>(&hevc.track(1).sampleTable->sampleDescriptions, 0);
    // The same length of 70 makes an 'av01' entry fail in the Failures test; for this format the
    // short body is not parsed at all.
    EXPECT_EQ(memcmp(entry->format, "hvc1", 4), 0);
    EXPECT_EQ(entry->properties.count, 0u);

    // Non-visual tracks need no size; a track without 'stbl' keeps a null table.
    ParsedMovie sound(moov({ trak({ tkhd(1, 0, 0), mdia({ hdlr("soun") }) }) }));
    // A size of 0x0 passes for 'soun' but is an error for 'vide', as the Failures test checks.
    ASSERT_EQ(sound.result, KEST_RESULT_OK) << sound.diag.error;
    EXPECT_EQ(sound.track(0).sampleTable, nullptr);

    // 'tkhd' 16.16 sizes keep their integer part.
    BoxWriter fixed;
    // After version and flags, the 20 bytes cover the times, track ID, reserved word and duration,
    // and the 52 bytes run up to the width. 0x01400000 is 320.0 and 0x00F08000 is 240.5, so the
    // height must come out as 240. The duration of 0 is accepted because no edit list repeats.
    fixed.beginFull("tkhd", 0, 0).zeros(20).zeros(52).u32(0x01400000).u32(0x00F08000).end();
    ParsedMovie fractional(moov({ trak({ fixed.result(), mdia({ hdlr("pict") }) }) }));
    ASSERT_EQ(fractional.result, KEST_RESULT_OK) << fractional.diag.error;
    EXPECT_EQ(fractional.track(0).width, 320u);
    EXPECT_EQ(fractional.track(0).height, 240u);
}

// The message is compared in full, so a change to the parser's wording has to be made here as
// well.
struct MovieFailure {
    const char * name;
    Bytes moovBox;
    kestResult result;
    const char * message;
};

// Wraps the table in an otherwise valid track, so the error can only come from the given 'stbl'
// children.
Bytes trackWithTable(const std::vector<Bytes> & tableChildren, const char * handler = "pict")
{
    return moov({ trak({ tkhd(1, 16, 16), mdia({ hdlr(handler), minf({ stbl(tableChildren) }) }) }) });
}

TEST(MovieBox, Failures)
{
    constexpr kestResult kParseFailed = KEST_RESULT_BMFF_PARSE_FAILED;
    const Bytes mdiaPict = mdia({ hdlr("pict") });
    // Many movies also lack boxes such as 'mdia'; the expected message shows that the intended
    // fault is reported first, so a change in the order of checks can change the outcome. In "tkhd
    // short", 70 bytes less the 20 already read leave 50, too few for the skip of 52. In the
    // 'stsz' case the count claims 4294967295 sizes but only one follows, so the second read
    // fails. av1C(0x01) clears the top bit of the first byte, which is the marker reported as 0.
    const MovieFailure cases[] = {
        { "no tracks", moov({ mvhd() }), kParseFailed, "moov box does not contain any tracks" },
        { "tkhd version 2", moov({ trak({ fullBox("tkhd", 2, 0, Bytes(100)) }) }), kParseFailed, "Box[tkhd] has an unsupported version [2]" },
        { "tkhd short", moov({ trak({ fullBox("tkhd", 0, 0, Bytes(70)) }) }), kParseFailed, "Box[tkhd]: Failed to skip 52 bytes, truncated data?" },
        { "two tkhd", moov({ trak({ tkhd(1, 1, 1), tkhd(1, 1, 1) }) }), kParseFailed, "Box[trak] contains a duplicate unique box of type 'tkhd'" },
        { "no tkhd", moov({ trak({ mdiaPict }) }), kParseFailed, "Box[trak] does not contain a mandatory [tkhd] box" },
        { "elst two entries", moov({ trak({ tkhd(1, 1, 1), edts({ elst(true, 10, 2) }) }) }), kParseFailed,
          "Box[elst] contains an entry_count != 1 [2]" },
        { "elst zero segment", moov({ trak({ tkhd(1, 1, 1), edts({ elst(true, 0) }) }) }), kParseFailed,
          "Box[elst] Invalid value for segment_duration (0)." },
        { "elst version 2", moov({ trak({ tkhd(1, 1, 1), edts({ fullBox("elst", 2, 1, { 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5 }) }) }) }),
          kParseFailed, "Box[elst] has an unsupported version [2]" },
        { "two elst", moov({ trak({ tkhd(1, 1, 1), edts({ elst(false, 0, 0), elst(false, 0, 0) }) }) }), kParseFailed,
          "More than one [elst] Box was found." },
        { "edts without elst", moov({ trak({ tkhd(1, 1, 1), edts({ box("free", {}) }) }) }), kParseFailed, "Box[edts] contains no [elst] Box." },
        { "two edts", moov({ trak({ tkhd(1, 1, 1), edts({ elst(false, 0, 0) }), edts({ elst(false, 0, 0) }) }) }), kParseFailed,
          "Box[trak] contains a duplicate unique box of type 'edts'" },
        { "repeating with duration 0", moov({ trak({ tkhd(1, 16, 16, 0), mdiaPict, edts({ elst(true, 10) }) }) }), kParseFailed,
          "Invalid track duration 0." },
        { "mdhd version 2", moov({ trak({ tkhd(1, 1, 1), mdia({ fullBox("mdhd", 2, 0, Bytes(30)) }) }) }), kParseFailed,
          "Box[mdhd] has an unsupported version [2]" },
        { "tref reference too short", moov({ trak({ tkhd(1, 1, 1), box("tref", box("auxl", { 0, 1 })) }) }), kParseFailed,
          "Box[tref]: Failed to read 4 bytes, truncated data?" },
        { "two stbl", moov({ trak({ tkhd(1, 1, 1), mdia({ hdlr("pict"), minf({ stbl({}), stbl({}) }) }) }) }), kParseFailed,
          "Duplicate Box[stbl] for a single track detected" },
        { "stsc not increasing", trackWithTable({ stsc({ { 1, 1, 1 }, { 3, 1, 1 }, { 3, 1, 1 } }) }), kParseFailed,
          "Box[stsc] chunks are not strictly increasing" },
        { "stsc not from 1", trackWithTable({ stsc({ { 2, 1, 1 } }) }), kParseFailed, "Box[stsc] does not begin with chunk 1 [2]" },
        { "short av01 entry", trackWithTable({ stsd({ sampleEntry("av01", {}, 70) }) }), kParseFailed, "Not enough bytes to parse VisualSampleEntry" },
        { "bad av01 property", trackWithTable({ stsd({ sampleEntry("av01", { av1C(0x01) }) }) }), kParseFailed, "av1C contains illegal marker: [0]" },
        { "stsd version 2", trackWithTable({ stsd({}, 2) }), kParseFailed, "Box[stsd]: Expecting box version 0 or 1, got version 2" },
        { "stco version 1", trackWithTable({ fullBox("stco", 1, 0, { 0, 0, 0, 0 }) }), kParseFailed,
          "Box[stco]: Expecting box version 0, got version 1" },
        { "co64 truncated", trackWithTable({ fullBox("co64", 0, 0, { 0, 0, 0, 1, 0, 0, 0, 0 }) }), kParseFailed,
          "Box[co64]: Failed to read 8 bytes, truncated data?" },
        { "stsz count beyond content", trackWithTable({ fullBox("stsz", 0, 0, { 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1 }) }), kParseFailed,
          "Box[stsz]: Failed to read 4 bytes, truncated data?" },
        { "stts version 1", trackWithTable({ fullBox("stts", 1, 0, { 0, 0, 0, 0 }) }), kParseFailed,
          "Box[stts]: Expecting box version 0, got version 1" },
        { "empty video track", moov({ trak({ tkhd(1, 0, 0), mdia({ hdlr("vide") }) }) }), kParseFailed, "Track ID [1] has an invalid size [0x0]" },
        { "alpha track too large", moov({ trak({ tkhd(4, 20000, 20000), mdia({ hdlr("auxv") }) }) }), kParseFailed,
          "Track ID [4] dimensions are too large [20000x20000]" },
        { "track beyond the dimension limit", moov({ trak({ tkhd(4, 40000, 2), mdia({ hdlr("pict") }) }) }), kParseFailed,
          "Track ID [4] dimensions are too large [40000x2]" },
        { "track meta", moov({ trak({ tkhd(1, 1, 1), meta({ hdlr("vide") }) }) }), kParseFailed, "Box[hdlr] handler_type is not 'pict'" },
        { "mdia hdlr", moov({ trak({ tkhd(1, 1, 1), mdia({ fullBox("hdlr", 0, 0, { 0, 0, 0, 1 }) }) }) }), kParseFailed,
          "Box[hdlr] contains a pre_defined value that is nonzero" },
    };
    for (const MovieFailure & c : cases) {
        ParsedMovie parsed(c.moovBox);
        // EXPECT rather than ASSERT, so one wrong case does not hide those after it.
        EXPECT_EQ(parsed.result, c.result) << c.name;
        EXPECT_STREQ(parsed.diag.error, c.message) << c.name;
    }
}

// A first run counts the allocations of a successful parse, then the same parse is repeated with
// the first, second and each later allocation made to fail. This relies on the parser making the
// same allocations for the same input.
TEST(MovieBox, EveryAllocationFailureIsReported)
{
    const Bytes content = contentOf(alphaSequence());
    kestArray tracks = {};
    // Created before counting starts, so the array's own setup is not among the counted
    // allocations.
    ASSERT_TRUE(kestArrayCreate(&tracks, sizeof(kestTrack), 2));
    const uint64_t allocations = countAllocations([&] {
        kestDiagnostics diag = {};
        EXPECT_EQ(kestParseMovieBox(&tracks, 0, content.data(), content.size(), kDefaultSizeLimit, kDefaultDimensionLimit, &diag), KEST_RESULT_OK);
    });
    kestTrackArrayDestroy(&tracks);
    // Guards against a count near zero, with which the loop below would pass while testing next to
    // nothing.
    ASSERT_GT(allocations, 10u);
    // Allocations are numbered from 1, so the last one counted is included.
    for (uint64_t n = 1; n <= allocations; ++n) {
        ASSERT_TRUE(kestArrayCreate(&tracks, sizeof(kestTrack), 2));
        kestDiagnostics diag = {};
        kestResult result = KEST_RESULT_OK;
        {
            // The inner scope ends the forced failure right after the parse, so neither the checks
            // nor the next kestArrayCreate are hit by it.
            ScopedAllocationFailure failure(n);
            result = kestParseMovieBox(&tracks, 0, content.data(), content.size(), kDefaultSizeLimit, kDefaultDimensionLimit, &diag);
        }
        // A failed allocation must surface as out of memory, neither ignored nor reported as a
        // malformed box.
        EXPECT_EQ(result, KEST_RESULT_OUT_OF_MEMORY) << "allocation " << n;
        // Runs on whatever the interrupted parse left behind, so the parser must keep the array
        // fit for release at each point where it can stop.
        kestTrackArrayDestroy(&tracks);
    }
}

} // namespace
