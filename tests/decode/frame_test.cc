// Decoding images from files built in the test: whole tiles, grids (also arriving a tile at a time),
// limited-range alpha, scaled tiles, and moving through a track from its keyframes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "decode/decoder.h"
#include "kest/kest.h"
#include "decode/decode_fixtures.h"
#include "support/avif_builder.h"
#include "support/streaming_io.h"

namespace kest_test {
namespace {

using DecoderPtr = std::unique_ptr<kestDecoder, decltype(&kestDecoderDestroy)>;

constexpr uint32_t kTile = 64;

AV1Frame colorFrame(uint32_t width = kTile, uint32_t height = kTile)
{
    return { width, height, 8, AOM_IMG_FMT_I420, false, true };
}

AV1Frame alphaFrame(bool fullRange)
{
    return { kTile, kTile, 8, AOM_IMG_FMT_I420, true, fullRange };
}

// A decoder reading file (which must outlive it), parsed.
DecoderPtr parsedDecoder(const Bytes & file, bool allowIncremental = false)
{
    DecoderPtr decoder(kestDecoderCreate(), kestDecoderDestroy);
    decoder->allowIncremental = allowIncremental ? KEST_TRUE : KEST_FALSE;
    EXPECT_EQ(kestDecoderSetIOMemory(decoder.get(), file.data(), file.size()), KEST_RESULT_OK);
    EXPECT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
    return decoder;
}

uint8_t sampleAt(const kestImage * image, kestChannelIndex channel, uint32_t x, uint32_t y)
{
    return kestImagePlane(image, channel)[static_cast<size_t>(y) * kestImagePlaneRowBytes(image, channel) + x];
}

// Every Y, U and V sample of an 8-bit 4:2:0 image against the test pattern of its cell in a grid
// of kTile-sized cells, where cell (row, column) carries pattern row * columns + column.
void expectGridPattern(const kestImage * image, uint32_t columns)
{
    for (uint32_t plane = 0; plane < 3; ++plane) {
        const kestChannelIndex channel = static_cast<kestChannelIndex>(plane);
        const uint32_t cell = plane ? kTile / 2 : kTile;
        for (uint32_t y = 0; y < kestImagePlaneHeight(image, channel); ++y) {
            for (uint32_t x = 0; x < kestImagePlaneWidth(image, channel); ++x) {
                const uint32_t pattern = (y / cell) * columns + x / cell;
                ASSERT_EQ(sampleAt(image, channel, x, y), av1PatternSample(plane, x % cell, y % cell, 8, pattern))
                    << "plane " << plane << " at " << x << "," << y;
            }
        }
    }
}

FileItem colorItem(uint32_t id, const AV1Frame & frame, uint32_t pattern = 0)
{
    return { id, "av01", encodeAV1Frame(frame, true, pattern), imageProperties(frame, frame.width, frame.height), {} };
}

// A rows x columns grid (item 1) of lossless kTile cells (items 2...), and with alphaGrid the same
// grid of alpha cells (item 100, cells 101...).
Bytes gridFile(uint32_t rows, uint32_t columns, bool alphaGrid)
{
    const uint32_t width = columns * kTile;
    const uint32_t height = rows * kTile;
    std::vector<FileItem> items = { { 1, "grid", gridPayload(rows, columns, width, height), imageProperties(colorFrame(), width, height), {} } };
    std::vector<Reference> references = { { "dimg", 1, {} } };
    for (uint32_t i = 0; i < rows * columns; ++i) {
        items.push_back(colorItem(2 + i, colorFrame(), i));
        references[0].toIDs.push_back(2 + i);
    }
    if (alphaGrid) {
        std::vector<Bytes> properties = imageProperties(alphaFrame(true), width, height);
        properties.push_back(alphaAuxC());
        items.push_back({ 100, "grid", gridPayload(rows, columns, width, height), properties, {} });
        references.push_back({ "dimg", 100, {} });
        references.push_back({ "auxl", 100, { 1 } });
        for (uint32_t i = 0; i < rows * columns; ++i) {
            FileItem cell = colorItem(101 + i, alphaFrame(true), i);
            cell.properties.push_back(alphaAuxC());
            items.push_back(cell);
            references[1].toIDs.push_back(101 + i);
        }
    }
    return itemFile(items, 1, references);
}

TEST(FrameDecode, StillDecodesOnceThenReportsNoImagesRemaining)
{
    const Bytes file = itemFile({ colorItem(1, colorFrame()) }, 1);
    DecoderPtr decoder = parsedDecoder(file);
    ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
    EXPECT_EQ(decoder->imageIndex, 0);
    expectGridPattern(decoder->image, 1);
    EXPECT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_NO_IMAGES_REMAINING);
    EXPECT_EQ(decoder->imageIndex, 0);
    // Asking again for the image just decoded does nothing.
    EXPECT_EQ(kestDecoderNthImage(decoder.get(), 0), KEST_RESULT_OK);
    EXPECT_EQ(kestDecoderNthImage(decoder.get(), 1), KEST_RESULT_NO_IMAGES_REMAINING);

    kestImage * copy = kestImageCreateEmpty();
    DecoderPtr oneShot(kestDecoderCreate(), kestDecoderDestroy);
    ASSERT_EQ(kestDecoderReadMemory(oneShot.get(), copy, file.data(), file.size()), KEST_RESULT_OK);
    expectGridPattern(copy, 1);
    kestImageDestroy(copy);
}

TEST(FrameDecode, WithoutInternalStateOrSource)
{
    DecoderPtr decoder(kestDecoderCreate(), kestDecoderDestroy);
    EXPECT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_NO_CONTENT);
    EXPECT_EQ(kestDecoderNthImage(decoder.get(), 0), KEST_RESULT_NO_CONTENT);
    EXPECT_EQ(kestDecoderDecodedRowCount(decoder.get()), 0u);
    EXPECT_EQ(kestDecoderNearestKeyframe(decoder.get(), 3), 0u);
    EXPECT_FALSE(kestDecoderIsKeyframe(decoder.get(), 0));
}

TEST(FrameDecode, LimitedRangeAlphaComesOutFullRange)
{
    FileItem alpha = colorItem(2, alphaFrame(false));
    alpha.properties.push_back(alphaAuxC());
    const Bytes file = itemFile({ colorItem(1, colorFrame()), alpha }, 1, { { "auxl", 2, { 1 } } });
    DecoderPtr decoder = parsedDecoder(file);
    ASSERT_TRUE(decoder->alphaPresent);
    ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;

    // A colour item and a single alpha item get a codec each.
    const kestTile * tiles = kestArrayAt<kestTile>(&decoder->data->tiles, 0);
    ASSERT_EQ(decoder->data->tiles.count, 2u);
    EXPECT_NE(tiles[0].codec, tiles[1].codec);

    const kestImage * image = decoder->image;
    ASSERT_NE(image->alphaPlane, nullptr);
    EXPECT_TRUE(image->imageOwnsAlphaPlane);
    EXPECT_EQ(sampleAt(image, KEST_CHAN_A, 2, 2), 0) << "16 is black in limited range";
    EXPECT_EQ(sampleAt(image, KEST_CHAN_A, 0, 47), 255) << "235 is white in limited range";
    for (uint32_t y = 0; y < kTile; ++y) {
        for (uint32_t x = 0; x < kTile; ++x) {
            ASSERT_EQ(sampleAt(image, KEST_CHAN_A, x, y), kestLimitedToFullY(8, av1PatternSample(0, x, y, 8)));
        }
    }
}

TEST(FrameDecode, TileCodedLargerThanItsIspeIsScaled)
{
    const AV1Frame coded = colorFrame(2 * kTile, 2 * kTile);
    FileItem item = colorItem(1, coded);
    item.properties = imageProperties(coded, kTile, kTile);
    const Bytes file = itemFile({ item }, 1);
    DecoderPtr decoder = parsedDecoder(file);
    ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
    EXPECT_EQ(decoder->image->width, kTile);
    EXPECT_EQ(decoder->image->height, kTile);
    EXPECT_EQ(kestImagePlaneWidth(decoder->image, KEST_CHAN_U), kTile / 2);
}

TEST(FrameDecode, ColorAndAlphaGridsShareOneCodec)
{
    const Bytes file = gridFile(2, 2, true);
    DecoderPtr decoder = parsedDecoder(file);
    ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
    ASSERT_EQ(decoder->data->tiles.count, 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(kestArrayAt<kestTile>(&decoder->data->tiles, i)->codec, decoder->data->codec);
    }
    expectGridPattern(decoder->image, 2);
    for (uint32_t y = 0; y < 2 * kTile; ++y) {
        for (uint32_t x = 0; x < 2 * kTile; ++x) {
            ASSERT_EQ(sampleAt(decoder->image, KEST_CHAN_A, x, y), av1PatternSample(0, x % kTile, y % kTile, 8, (y / kTile) * 2 + x / kTile));
        }
    }
    EXPECT_EQ(kestDecoderDecodedRowCount(decoder.get()), 2 * kTile);
}

// The offset just past the coded bytes of the grid's cell (items follow each other in the 'mdat').
uint64_t endOfCell(const Bytes & file, uint32_t cellCount, uint32_t cell)
{
    uint64_t tail = 0;
    for (uint32_t i = cell + 1; i < cellCount; ++i) {
        tail += encodeAV1Frame(colorFrame(), true, i).size();
    }
    return file.size() - tail;
}

TEST(FrameDecode, GridArrivingOneTileAtATime)
{
    const Bytes file = gridFile(2, 2, false);
    for (bool incremental : { true, false }) {
        SCOPED_TRACE(incremental ? "incremental" : "whole images only");
        StreamingIO * stream = StreamingIO::create(file, true, true);
        DecoderPtr decoder(kestDecoderCreate(), kestDecoderDestroy);
        decoder->allowIncremental = incremental ? KEST_TRUE : KEST_FALSE;
        kestDecoderSetIO(decoder.get(), &stream->io);
        kestResult result;
        while ((result = kestDecoderParse(decoder.get())) == KEST_RESULT_WAITING_ON_IO) {
            ASSERT_TRUE(stream->growToLastRefusal());
        }
        ASSERT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;

        for (uint32_t cell = 0; cell < 4; ++cell) {
            stream->available = std::max<uint64_t>(stream->available, endOfCell(file, 4, cell) - (cell == 3 ? 0 : 1));
            result = kestDecoderNextImage(decoder.get());
            if (cell == 3) {
                break;
            }
            EXPECT_EQ(result, KEST_RESULT_WAITING_ON_IO);
            EXPECT_EQ(decoder->imageIndex, -1);
            // Cells decode as their bytes arrive; rows count once a whole row of cells is in.
            const uint32_t decodedCells = incremental ? cell : 0;
            EXPECT_EQ(kestDecoderDecodedRowCount(decoder.get()), (decodedCells / 2) * kTile) << "cell " << cell;
        }
        ASSERT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;
        EXPECT_EQ(decoder->imageIndex, 0);
        EXPECT_EQ(kestDecoderDecodedRowCount(decoder.get()), 2 * kTile);
        expectGridPattern(decoder->image, 2);
    }
}

// Seven lossless frames, each coded as a key frame with pattern i, of which the track marks only
// frames 0 and 4 as sync samples; frames 1 to 3 are made undecodable to show they are skipped.
TrackFile sevenFrameTrack()
{
    TrackFile track;
    track.frame = colorFrame();
    for (uint32_t i = 0; i < 7; ++i) {
        track.samples.push_back(encodeAV1Frame(track.frame, true, i));
    }
    track.syncSamples = { 1, 5 };
    track.timeToSample = { { 2, 10 }, { 5, 20 } };
    return track;
}

void corruptFrameData(Bytes * sample)
{
    // Keep the temporal delimiter and the sequence header; the frame after them becomes garbage.
    const size_t sequenceHeaderEnd = 4 + (*sample)[3];
    std::fill(sample->begin() + sequenceHeaderEnd, sample->end(), 0xFF);
}

uint32_t patternOf(const kestImage * image)
{
    for (uint32_t pattern = 0; pattern < 7; ++pattern) {
        if (sampleAt(image, KEST_CHAN_Y, 1, 1) == av1PatternSample(0, 1, 1, 8, pattern)) {
            return pattern;
        }
    }
    return UINT32_MAX;
}

TEST(FrameDecode, RandomAccessStartsFromTheNearestKeyframe)
{
    TrackFile track = sevenFrameTrack();
    for (uint32_t i = 1; i <= 3; ++i) {
        corruptFrameData(&track.samples[i]);
    }
    const Bytes file = trackFile(track);
    DecoderPtr decoder = parsedDecoder(file);
    ASSERT_EQ(decoder->imageCount, 7);

    EXPECT_EQ(kestDecoderNearestKeyframe(decoder.get(), 0), 0u);
    EXPECT_EQ(kestDecoderNearestKeyframe(decoder.get(), 3), 0u);
    EXPECT_EQ(kestDecoderNearestKeyframe(decoder.get(), 5), 4u);
    EXPECT_TRUE(kestDecoderIsKeyframe(decoder.get(), 4));
    EXPECT_FALSE(kestDecoderIsKeyframe(decoder.get(), 5));

    ASSERT_EQ(kestDecoderNthImage(decoder.get(), 5), KEST_RESULT_OK) << decoder->diag.error;
    EXPECT_EQ(decoder->imageIndex, 5);
    EXPECT_EQ(patternOf(decoder->image), 5u);
    ASSERT_EQ(kestDecoderNthImage(decoder.get(), 4), KEST_RESULT_OK) << "backwards, from keyframe 4";
    EXPECT_EQ(patternOf(decoder->image), 4u);
    ASSERT_EQ(kestDecoderNthImage(decoder.get(), 6), KEST_RESULT_OK);
    EXPECT_EQ(patternOf(decoder->image), 6u);
    EXPECT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_NO_IMAGES_REMAINING);
    EXPECT_EQ(decoder->imageIndex, 6);

    // Frame 2 can only be reached through the corrupt frame 1.
    EXPECT_EQ(kestDecoderNthImage(decoder.get(), 2), KEST_RESULT_DECODE_COLOR_FAILED);
    EXPECT_NE(std::string(decoder->diag.error).find("failed"), std::string::npos) << decoder->diag.error;
    EXPECT_EQ(decoder->imageIndex, 0);
}

TEST(FrameDecode, TrackTimingAndExtents)
{
    const TrackFile track = sevenFrameTrack();
    const Bytes file = trackFile(track);
    DecoderPtr decoder = parsedDecoder(file);
    kestImageTiming timing = {};
    ASSERT_EQ(kestDecoderNthImageTiming(decoder.get(), 2, &timing), KEST_RESULT_OK);
    EXPECT_EQ(timing.timescale, 100u);
    EXPECT_EQ(timing.ptsInTimescales, 20u);
    EXPECT_EQ(timing.durationInTimescales, 20u);
    EXPECT_DOUBLE_EQ(timing.pts, 0.2);
    EXPECT_DOUBLE_EQ(timing.duration, 0.2);
    EXPECT_EQ(kestDecoderNthImageTiming(decoder.get(), 7, &timing), KEST_RESULT_NO_IMAGES_REMAINING);

    for (uint32_t i = 0; i < 7; ++i) {
        ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
        EXPECT_EQ(patternOf(decoder->image), i);
    }
    EXPECT_EQ(decoder->imageTiming.ptsInTimescales, 2 * 10u + 4 * 20u);

    // Frame 5 needs samples 4 and 5, which lie next to each other at the end of the file.
    kestExtent extent = {};
    ASSERT_EQ(kestDecoderNthImageMaxExtent(decoder.get(), 5, &extent), KEST_RESULT_OK);
    const uint64_t lastTwo = track.samples[4].size() + track.samples[5].size();
    EXPECT_EQ(extent.offset, file.size() - track.samples[6].size() - lastTwo);
    EXPECT_EQ(extent.size, lastTwo);
    EXPECT_EQ(kestDecoderNthImageMaxExtent(decoder.get(), 7, &extent), KEST_RESULT_NO_IMAGES_REMAINING);
}

TEST(FrameDecode, ItemExtentSpansEveryExtent)
{
    FileItem item = colorItem(1, colorFrame());
    const uint64_t size = item.data.size();
    item.extentSizes = { 10, size - 10 };
    const Bytes file = itemFile({ item }, 1);
    DecoderPtr decoder = parsedDecoder(file);
    kestExtent extent = {};
    ASSERT_EQ(kestDecoderNthImageMaxExtent(decoder.get(), 0, &extent), KEST_RESULT_OK);
    EXPECT_EQ(extent.offset, file.size() - size);
    EXPECT_EQ(extent.size, size);
    ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
    expectGridPattern(decoder->image, 1);
}

TEST(FrameDecode, CorruptAndTruncatedSamples)
{
    FileItem corrupt = colorItem(1, colorFrame());
    corruptFrameData(&corrupt.data);
    const Bytes corruptFile = itemFile({ corrupt }, 1);
    DecoderPtr decoder = parsedDecoder(corruptFile);
    EXPECT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_DECODE_COLOR_FAILED);
    EXPECT_NE(std::string(decoder->diag.error).find("failed"), std::string::npos) << decoder->diag.error;

    // A track whose last sample runs past the end of the file.
    TrackFile track = sevenFrameTrack();
    Bytes truncated = trackFile(track);
    uint64_t mediaSize = 0;
    for (const Bytes & sample : track.samples) {
        mediaSize += sample.size();
    }
    // Cut the 'mdat' (and its size field) short by ten bytes.
    const size_t mdatStart = truncated.size() - mediaSize - 8;
    const uint32_t mdatSize = static_cast<uint32_t>(mediaSize + 8 - 10);
    for (int i = 0; i < 4; ++i) {
        truncated[mdatStart + i] = static_cast<uint8_t>(mdatSize >> (24 - 8 * i));
    }
    truncated.resize(truncated.size() - 10);
    // A known file size shows the cut while parsing; a download of unknown length only when the
    // sample is read.
    DecoderPtr knownSize(kestDecoderCreate(), kestDecoderDestroy);
    ASSERT_EQ(kestDecoderSetIOMemory(knownSize.get(), truncated.data(), truncated.size()), KEST_RESULT_OK);
    EXPECT_EQ(kestDecoderParse(knownSize.get()), KEST_RESULT_BMFF_PARSE_FAILED);

    TestSource source(truncated, false, false);
    DecoderPtr trackDecoder(kestDecoderCreate(), kestDecoderDestroy);
    kestDecoderSetIO(trackDecoder.get(), &source.io);
    ASSERT_EQ(kestDecoderParse(trackDecoder.get()), KEST_RESULT_OK) << trackDecoder->diag.error;
    EXPECT_EQ(kestDecoderNthImage(trackDecoder.get(), 5), KEST_RESULT_OK) << trackDecoder->diag.error;
    EXPECT_EQ(kestDecoderNextImage(trackDecoder.get()), KEST_RESULT_TRUNCATED_DATA);
    EXPECT_EQ(trackDecoder->imageIndex, 5);
}

} // namespace
} // namespace kest_test

namespace kest_test {
namespace {

// A three-layer item whose 'a1lx' lists the layer sizes either as the format defines them or as
// running totals, as some files in circulation do: progressive decoding gives every layer either way.
TEST(FrameDecode, ProgressiveLayersWithSizesOrRunningTotals)
{
    const AV1Frame frame = colorFrame();
    std::vector<Bytes> layers = encodeAV1Layers(frame, 3);
    ASSERT_EQ(layers.size(), 3u);
    // A padding OBU at its start makes the top layer the largest, as in real files, so that
    // running totals read as sizes still fit in the item, and cut that OBU instead.
    const size_t padding = 2 * layers[0].size();
    ASSERT_LT(padding, 1u << 14);
    const Bytes paddingObu = { 0x7A, static_cast<uint8_t>(0x80 | (padding & 0x7F)), static_cast<uint8_t>(padding >> 7) };
    layers[2] = cat({ paddingObu, Bytes(padding, 0), layers[2] });
    const uint32_t size0 = static_cast<uint32_t>(layers[0].size());
    const uint32_t size1 = static_cast<uint32_t>(layers[1].size());
    for (bool runningTotals : { false, true }) {
        SCOPED_TRACE(runningTotals ? "running totals" : "sizes");
        FileItem item = { 1, "av01", cat({ layers[0], layers[1], layers[2] }), imageProperties(frame, kTile, kTile), {} };
        item.properties.push_back(a1lx(0, { size0, runningTotals ? size0 + size1 : size1, 0 }));
        const Bytes file = itemFile({ item }, 1);
        DecoderPtr decoder(kestDecoderCreate(), kestDecoderDestroy);
        decoder->allowProgressive = KEST_TRUE;
        ASSERT_EQ(kestDecoderSetIOMemory(decoder.get(), file.data(), file.size()), KEST_RESULT_OK);
        ASSERT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
        ASSERT_EQ(decoder->imageCount, 3);
        for (uint32_t layer = 0; layer < 3; ++layer) {
            ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK) << "layer " << layer << ": " << decoder->diag.error;
            EXPECT_EQ(patternOf(decoder->image), layer);
        }
        EXPECT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_NO_IMAGES_REMAINING);
    }
}

} // namespace
} // namespace kest_test
