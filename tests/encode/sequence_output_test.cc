// The movie box of written image sequences, field by field: timing and repetition, the colour and
// alpha tracks and their references, sample entries, sample tables and the chunk offsets patched
// once 'mdat' is laid out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/encode_images.h"
#include "support/sequence_files.h"

namespace kest_test {
namespace {

constexpr uint64_t kUnixTo1904 = 2082844800;

std::string fourCC(const std::vector<uint8_t> & file, size_t offset)
{
    return offset + 4 <= file.size() ? std::string(file.begin() + offset, file.begin() + offset + 4) : std::string();
}

// The 4CCs of the boxes between start and end, in order.
std::vector<std::string> childTypes(const std::vector<uint8_t> & file, size_t start, size_t end)
{
    std::vector<std::string> types;
    while (start + 8 <= end) {
        const uint32_t size = readU32(file, start);
        if (size < 8) {
            break;
        }
        types.push_back(fourCC(file, start + 4));
        start += size;
    }
    return types;
}

std::vector<std::string> compatibleBrands(const std::vector<uint8_t> & file)
{
    const BoxSpan ftyp = findBox(file, "ftyp");
    std::vector<std::string> brands;
    for (size_t at = ftyp.start + 8; at + 4 <= ftyp.end; at += 4) {
        brands.push_back(fourCC(file, at));
    }
    return brands;
}

bool contains(const std::vector<std::string> & list, const std::string & value)
{
    for (const std::string & entry : list) {
        if (entry == value) {
            return true;
        }
    }
    return false;
}

struct RepetitionCase {
    int32_t repetitionCount;
    uint64_t movieDuration;
    uint32_t elstFlags;
};

// Three frames of durations 1, 1, 2 at 30 per second; the movie lasts as long as all its plays.
TEST(SequenceOutput, MovieTimingFollowsDurationsAndRepetitionCount)
{
    const RepetitionCase cases[] = { { KEST_REPETITION_COUNT_INFINITE, UINT64_MAX, 1 }, { 0, 4, 0 }, { 2, 12, 1 } };
    for (const RepetitionCase & c : cases) {
        SCOPED_TRACE("repetitionCount " + std::to_string(c.repetitionCount));
        EncoderPtr encoder(kestEncoderCreate());
        encoder->speed = 10;
        encoder->quality = 60;
        encoder->timescale = 30;
        encoder->repetitionCount = c.repetitionCount;
        encoder->creationTime = 0;
        encoder->modificationTime = 1000000000;
        const uint64_t durations[] = { 1, 1, 2 };
        for (uint32_t i = 0; i < 3; ++i) {
            TestImageSpec spec;
            spec.seed = i;
            ImagePtr image = makeTestImage(spec);
            ASSERT_EQ(kestEncoderAddImage(encoder.get(), image.get(), durations[i], KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_OK);
        }
        kestRWData output = {};
        ASSERT_EQ(kestEncoderFinish(encoder.get(), &output), KEST_RESULT_OK) << encoder->diag.error;
        const std::vector<uint8_t> file = takeBytes(&output);

        EXPECT_EQ(fourCC(file, findBox(file, "ftyp").start), "avis");
        const uint64_t time1904 = 1000000000 + kUnixTo1904;
        const BoxSpan mvhd = findBox(file, "moov/mvhd");
        ASSERT_TRUE(mvhd.found());
        EXPECT_EQ(fullBoxVersion(file, mvhd), 1);
        EXPECT_EQ(readU64(file, mvhd.start), time1904); // creation falls back to modification
        EXPECT_EQ(readU64(file, mvhd.start + 8), time1904);
        EXPECT_EQ(readU32(file, mvhd.start + 16), 30u);
        EXPECT_EQ(readU64(file, mvhd.start + 20), c.movieDuration);
        EXPECT_EQ(readU32(file, mvhd.end - 4), 2u); // next_track_ID: one item + 1

        const BoxSpan tkhd = findBox(file, "moov/trak/tkhd");
        ASSERT_TRUE(tkhd.found());
        EXPECT_EQ(fullBoxFlags(file, tkhd), 1u);
        EXPECT_EQ(readU64(file, tkhd.start), time1904);
        EXPECT_EQ(readU64(file, tkhd.start + 8), time1904);
        EXPECT_EQ(readU32(file, tkhd.start + 16), 1u); // track_ID = item ID
        EXPECT_EQ(readU64(file, tkhd.start + 24), c.movieDuration);
        EXPECT_EQ(readU32(file, tkhd.end - 8), 32u << 16);
        EXPECT_EQ(readU32(file, tkhd.end - 4), 24u << 16);

        const BoxSpan elst = findBox(file, "moov/trak/edts/elst");
        ASSERT_TRUE(elst.found());
        EXPECT_EQ(fullBoxFlags(file, elst), c.elstFlags);
        EXPECT_EQ(readU32(file, elst.start), 1u);
        EXPECT_EQ(readU64(file, elst.start + 4), 4u); // segment_duration: one play

        const BoxSpan mdhd = findBox(file, "moov/trak/mdia/mdhd");
        ASSERT_TRUE(mdhd.found());
        EXPECT_EQ(readU64(file, mdhd.start), time1904);
        EXPECT_EQ(readU64(file, mdhd.start + 8), time1904);
        EXPECT_EQ(readU32(file, mdhd.start + 16), 30u);
        EXPECT_EQ(readU64(file, mdhd.start + 20), 4u);
        EXPECT_EQ(readU16(file, mdhd.start + 28), 0x55C4);

        const BoxSpan stts = findBox(file, "moov/trak/mdia/minf/stbl/stts");
        ASSERT_TRUE(stts.found());
        ASSERT_EQ(readU32(file, stts.start), 2u);
        EXPECT_EQ(readU32(file, stts.start + 4), 2u);
        EXPECT_EQ(readU32(file, stts.start + 8), 1u);
        EXPECT_EQ(readU32(file, stts.start + 12), 1u);
        EXPECT_EQ(readU32(file, stts.start + 16), 2u);
        EXPECT_EQ(stts.end, stts.start + 20);

        // Decoded back, the repetition count is the one written.
        kestResult result = KEST_RESULT_OK;
        DecoderPtr decoder = decodeFile(file, &result);
        ASSERT_EQ(result, KEST_RESULT_OK);
        EXPECT_EQ(decoder->repetitionCount, c.repetitionCount);
        EXPECT_EQ(decoder->imageCount, 3);
    }
}

// One chunk per track: 'stsc' puts every sample in it, 'stco' is patched to where the samples
// start in 'mdat', which is also the file-level location of the first frame.
TEST(SequenceOutput, SampleTablesLocateEveryFrame)
{
    EncodedSequence sequence;
    SequenceSpec spec;
    spec.image.width = 66;
    spec.image.height = 34;
    spec.durations = { 1, 1, 1, 1 };
    spec.quality = 60;
    std::string error;
    ASSERT_TRUE(encodeSequence(spec, &sequence, &error)) << error;
    const std::vector<uint8_t> & file = sequence.file;

    const std::string stbl = "moov/trak/mdia/minf/stbl/";
    const BoxSpan stsc = findBox(file, stbl + "stsc");
    ASSERT_TRUE(stsc.found());
    EXPECT_EQ(readU32(file, stsc.start), 1u);
    EXPECT_EQ(readU32(file, stsc.start + 4), 1u);
    EXPECT_EQ(readU32(file, stsc.start + 8), 4u);
    EXPECT_EQ(readU32(file, stsc.start + 12), 1u);

    const BoxSpan stsz = findBox(file, stbl + "stsz");
    ASSERT_TRUE(stsz.found());
    EXPECT_EQ(readU32(file, stsz.start), 0u);
    ASSERT_EQ(readU32(file, stsz.start + 4), 4u);
    uint64_t total = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        total += readU32(file, stsz.start + 8 + 4 * i);
    }
    const BoxSpan stco = findBox(file, stbl + "stco");
    ASSERT_TRUE(stco.found());
    ASSERT_EQ(readU32(file, stco.start), 1u);
    const uint32_t chunkOffset = readU32(file, stco.start + 4);

    // The 'iloc' extent of item 1: offset_size/length_size, item_count, item_ID, data_reference_index, extent_count, offset, length.
    const BoxSpan iloc = findBox(file, "meta/iloc");
    ASSERT_TRUE(iloc.found());
    EXPECT_EQ(readU16(file, iloc.start + 4), 1u);
    EXPECT_EQ(readU32(file, iloc.start + 10), chunkOffset);
    EXPECT_EQ(readU32(file, iloc.start + 14), readU32(file, stsz.start + 8));

    const BoxSpan mdat = findBox(file, "mdat");
    ASSERT_TRUE(mdat.found());
    EXPECT_EQ(chunkOffset, mdat.start);
    EXPECT_EQ(chunkOffset + total, mdat.end);

    // The sample entry: size, compressor name, then 'av1C', the colour and 'ccst'.
    const BoxSpan entry = findBox(file, stbl + "stsd/av01");
    ASSERT_TRUE(entry.found());
    EXPECT_EQ(readU16(file, entry.start + 6), 1u); // data_reference_index
    EXPECT_EQ(readU16(file, entry.start + 24), 66u);
    EXPECT_EQ(readU16(file, entry.start + 26), 34u);
    EXPECT_EQ(file[entry.start + 42], 10);
    EXPECT_EQ(std::string(file.begin() + entry.start + 43, file.begin() + entry.start + 53), "AOM Coding");
    EXPECT_EQ(readU16(file, entry.start + 74), 0x0018);
    EXPECT_EQ(childTypes(file, entry.start + 78, entry.end), (std::vector<std::string>{ "av1C", "colr", "ccst" }));
    const BoxSpan ccst = findBox(file, stbl + "stsd/av01/ccst");
    EXPECT_EQ(readU32(file, ccst.start), 0x7C000000u);

    const BoxSpan hdlr = findBox(file, "moov/trak/mdia/hdlr");
    EXPECT_EQ(fourCC(file, hdlr.start + 4), "pict");
    EXPECT_FALSE(findBox(file, "moov/trak/tref").found());
    EXPECT_FALSE(findBox(file, "moov/trak/meta").found()); // nothing but coded items
    EXPECT_TRUE(findBox(file, "moov/trak/mdia/minf/dinf/dref/url ").found());
}

// The colour description and transforms of the first frame go into the colour sample entry, in
// the order of the item properties.
TEST(SequenceOutput, SampleEntryCarriesColourDescriptionAndTransforms)
{
    EncoderPtr encoder(kestEncoderCreate());
    encoder->speed = 10;
    encoder->quality = 60;
    for (uint32_t i = 0; i < 2; ++i) {
        TestImageSpec spec;
        spec.seed = i;
        ImagePtr image = makeTestImage(spec);
        const uint8_t icc[] = { 1, 2, 3, 4, 5, 6, 7, 8 };
        ASSERT_EQ(kestImageSetProfileICC(image.get(), icc, sizeof(icc)), KEST_RESULT_OK);
        image->transformFlags = KEST_TRANSFORM_PASP | KEST_TRANSFORM_CLAP | KEST_TRANSFORM_IROT | KEST_TRANSFORM_IMIR;
        image->pasp = { 4, 3 };
        image->clap = { 30, 1, 20, 1, 0, 1, 0, 1 };
        image->irot.angle = 3;
        image->imir.axis = 1;
        image->clli.maxCLL = 1000;
        image->clli.maxPALL = 400;
        ASSERT_EQ(kestEncoderAddImage(encoder.get(), image.get(), 1, KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_OK);
    }
    kestRWData output = {};
    ASSERT_EQ(kestEncoderFinish(encoder.get(), &output), KEST_RESULT_OK) << encoder->diag.error;
    const std::vector<uint8_t> file = takeBytes(&output);
    const BoxSpan entry = findBox(file, "moov/trak/mdia/minf/stbl/stsd/av01");
    ASSERT_TRUE(entry.found());
    EXPECT_EQ(childTypes(file, entry.start + 78, entry.end),
              (std::vector<std::string>{ "av1C", "colr", "colr", "pasp", "clli", "clap", "irot", "imir", "ccst" }));
    const BoxSpan prof = findBox(file, "moov/trak/mdia/minf/stbl/stsd/av01/colr");
    EXPECT_EQ(fourCC(file, prof.start), "prof");
    const BoxSpan irot = findBox(file, "moov/trak/mdia/minf/stbl/stsd/av01/irot");
    EXPECT_EQ(file[irot.start], 3);

    // Our decoder takes the description from the track.
    kestResult result = KEST_RESULT_OK;
    DecoderPtr decoder = decodeFile(file, &result);
    ASSERT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;
    EXPECT_EQ(decoder->image->icc.size, 8u);
    EXPECT_EQ(decoder->image->transformFlags, static_cast<kestTransformFlags>(KEST_TRANSFORM_PASP | KEST_TRANSFORM_CLAP | KEST_TRANSFORM_IROT | KEST_TRANSFORM_IMIR));
    EXPECT_EQ(decoder->image->clli.maxCLL, 1000);
}

// With alpha there are two tracks: the auxiliary one names the colour track; Exif stays reachable
// from the colour track through its own 'meta'.
TEST(SequenceOutput, AlphaTrackRefersToColourTrack)
{
    EncoderPtr encoder(kestEncoderCreate());
    encoder->speed = 10;
    encoder->quality = 60;
    encoder->qualityAlpha = 60;
    const uint8_t exif[] = { 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0 };
    for (uint32_t i = 0; i < 3; ++i) {
        TestImageSpec spec;
        spec.seed = i;
        spec.alpha = true;
        ImagePtr image = makeTestImage(spec);
        ASSERT_EQ(kestImageSetMetadataExif(image.get(), exif, sizeof(exif)), KEST_RESULT_OK);
        ASSERT_EQ(kestEncoderAddImage(encoder.get(), image.get(), 1, KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_OK);
    }
    kestRWData output = {};
    ASSERT_EQ(kestEncoderFinish(encoder.get(), &output), KEST_RESULT_OK) << encoder->diag.error;
    const std::vector<uint8_t> file = takeBytes(&output);

    // Items: colour 1, alpha 2, Exif 3; tracks only for the coded ones.
    EXPECT_EQ(readU32(file, findBox(file, "moov/mvhd").end - 4), 4u);
    EXPECT_FALSE(findBox(file, "moov/trak", { 0, 2 }).found());
    const BoxSpan colourTkhd = findBox(file, "moov/trak/tkhd", { 0, 0 });
    const BoxSpan alphaTkhd = findBox(file, "moov/trak/tkhd", { 0, 1 });
    EXPECT_EQ(readU32(file, colourTkhd.start + 16), 1u);
    EXPECT_EQ(readU32(file, alphaTkhd.start + 16), 2u);
    EXPECT_EQ(fourCC(file, findBox(file, "moov/trak/mdia/hdlr", { 0, 1 }).start + 4), "auxv");
    const BoxSpan auxl = findBox(file, "moov/trak/tref/auxl", { 0, 1 });
    ASSERT_TRUE(auxl.found());
    EXPECT_EQ(auxl.end - auxl.start, 4u);
    EXPECT_EQ(readU32(file, auxl.start), 1u);
    EXPECT_FALSE(findBox(file, "moov/trak/tref", { 0, 0 }).found());

    const BoxSpan alphaEntry = findBox(file, "moov/trak/mdia/minf/stbl/stsd/av01", { 0, 1 });
    EXPECT_EQ(childTypes(file, alphaEntry.start + 78, alphaEntry.end), (std::vector<std::string>{ "av1C", "ccst", "auxi" }));
    const BoxSpan auxi = findBox(file, "moov/trak/mdia/minf/stbl/stsd/av01/auxi", { 0, 1 });
    EXPECT_EQ(std::string(file.begin() + auxi.start, file.begin() + auxi.end), std::string("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha", 44));

    // The track 'meta' of the colour track lists the Exif item at the bytes the file's 'iloc' gives.
    EXPECT_FALSE(findBox(file, "moov/trak/meta", { 0, 1 }).found());
    const BoxSpan trackIloc = findBox(file, "moov/trak/meta/iloc", { 0, 0 });
    ASSERT_TRUE(trackIloc.found());
    ASSERT_EQ(readU16(file, trackIloc.start + 2), 1u);
    EXPECT_EQ(readU16(file, trackIloc.start + 4), 3u);
    const uint32_t exifOffset = readU32(file, trackIloc.start + 10);
    const uint32_t exifLength = readU32(file, trackIloc.start + 14);
    const BoxSpan fileIloc = findBox(file, "meta/iloc");
    // Third item of the file's 'iloc', 14 bytes per item.
    EXPECT_EQ(readU16(file, fileIloc.start + 4 + 28), 3u);
    EXPECT_EQ(readU32(file, fileIloc.start + 4 + 28 + 6), exifOffset);
    EXPECT_EQ(readU32(file, fileIloc.start + 4 + 28 + 10), exifLength);
    ASSERT_LE(uint64_t(exifOffset) + exifLength, file.size());
    EXPECT_NE(exifLength, 0u);
    EXPECT_EQ(file[exifOffset + exifLength - 1], 0); // the payload's last byte
    // 'iinf': entry_count, then the 'infe' whose item_type follows its header, item_ID and protection index.
    const BoxSpan trackIinf = findBox(file, "moov/trak/meta/iinf", { 0, 0 });
    ASSERT_TRUE(trackIinf.found());
    EXPECT_EQ(readU16(file, trackIinf.start), 1u);
    EXPECT_EQ(fourCC(file, trackIinf.start + 2 + 12 + 4), "Exif");

    kestResult result = KEST_RESULT_OK;
    DecoderPtr decoder = decodeFile(file, &result);
    ASSERT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;
    EXPECT_TRUE(decoder->alphaPresent);
    EXPECT_EQ(decoder->imageCount, 3);
}

// Key frames: a track of key frames only has no 'stss' and the file lists 'avio'; otherwise 'stss'
// lists exactly the key frames, among them every forced one.
TEST(SequenceOutput, SyncSampleTableListsKeyFrames)
{
    struct Case {
        const char * name;
        int32_t keyframeInterval;
        std::vector<uint32_t> forced;
        std::vector<uint32_t> expectedSyncSamples; // empty: no 'stss'
    };
    const Case cases[] = {
        { "every_frame", 1, {}, {} },
        { "forced", 0, { 3, 4 }, { 1, 4, 5 } },
        { "interval_2", 2, {}, { 1, 3, 5 } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        SequenceSpec spec;
        spec.durations = { 1, 1, 1, 1, 1, 1 };
        spec.keyframeInterval = c.keyframeInterval;
        spec.forcedKeyframes = c.forced;
        spec.quality = 60;
        EncodedSequence sequence;
        std::string error;
        ASSERT_TRUE(encodeSequence(spec, &sequence, &error)) << error;
        const std::vector<uint8_t> & file = sequence.file;
        const BoxSpan stss = findBox(file, "moov/trak/mdia/minf/stbl/stss");
        EXPECT_EQ(contains(compatibleBrands(file), "avio"), c.expectedSyncSamples.empty());
        if (c.expectedSyncSamples.empty()) {
            EXPECT_FALSE(stss.found());
            continue;
        }
        ASSERT_TRUE(stss.found());
        std::vector<uint32_t> sync;
        for (uint32_t i = 0; i < readU32(file, stss.start); ++i) {
            sync.push_back(readU32(file, stss.start + 4 + 4 * i));
        }
        EXPECT_EQ(sync, c.expectedSyncSamples);
    }
}

} // namespace
} // namespace kest_test
