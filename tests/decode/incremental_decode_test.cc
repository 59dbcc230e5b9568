// Incremental decoding of a real grid whose bytes arrive a slice at a time: cells decode as their
// bytes come in and the finished image equals the one decoded from the whole file.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "container/meta.h"
#include "decode/decoder.h"
#include "kest/kest.h"
#include "support/corpus.h"
#include "support/streaming_io.h"

namespace kest_test {
namespace {

using DecoderPtr = std::unique_ptr<kestDecoder, decltype(&kestDecoderDestroy)>;

void expectSamePlanes(const kestImage * a, const kestImage * b)
{
    ASSERT_EQ(a->width, b->width);
    ASSERT_EQ(a->height, b->height);
    ASSERT_EQ(a->depth, b->depth);
    ASSERT_EQ(a->yuvFormat, b->yuvFormat);
    const size_t bytesPerSample = a->depth > 8 ? 2 : 1;
    for (kestChannelIndex channel : { KEST_CHAN_Y, KEST_CHAN_U, KEST_CHAN_V, KEST_CHAN_A }) {
        const uint8_t * planeA = kestImagePlane(a, channel);
        const uint8_t * planeB = kestImagePlane(b, channel);
        ASSERT_EQ(planeA == nullptr, planeB == nullptr) << "channel " << channel;
        if (!planeA) {
            continue;
        }
        const size_t rowSize = kestImagePlaneWidth(a, channel) * bytesPerSample;
        for (uint32_t y = 0; y < kestImagePlaneHeight(a, channel); ++y) {
            ASSERT_EQ(memcmp(planeA + static_cast<size_t>(y) * kestImagePlaneRowBytes(a, channel),
                             planeB + static_cast<size_t>(y) * kestImagePlaneRowBytes(b, channel), rowSize),
                      0)
                << "channel " << channel << " row " << y;
        }
    }
}

TEST(IncrementalDecode, GridDecodesAsItsBytesArrive)
{
    std::vector<uint8_t> file;
    ASSERT_TRUE(readFile(corpusDirectory() + "/microsoft/Summer_in_Tomsk_720p_5x4_grid.avif", &file));

    DecoderPtr whole(kestDecoderCreate(), kestDecoderDestroy);
    ASSERT_EQ(kestDecoderSetIOMemory(whole.get(), file.data(), file.size()), KEST_RESULT_OK);
    ASSERT_EQ(kestDecoderParse(whole.get()), KEST_RESULT_OK) << whole->diag.error;
    ASSERT_EQ(kestDecoderNextImage(whole.get()), KEST_RESULT_OK) << whole->diag.error;

    // Where the first cell's bytes are: this file stores them last, after every other cell.
    const kestTile * firstTile = kestArrayAt<kestTile>(&whole->data->tiles, 0);
    const kestDecodeSample * firstSample = kestArrayAt<kestDecodeSample>(&firstTile->input->samples, 0);
    kestDecoderItem * firstItem = nullptr;
    ASSERT_EQ(kestMetaFindOrCreateItem(whole->data->meta, firstSample->itemID, &firstItem), KEST_RESULT_OK);
    const uint64_t firstCellOffset = kestArrayAt<kestExtent>(&firstItem->extents, 0)->offset;

    struct Arrival {
        const char * name;
        bool persistent;
        bool knownSize;
        bool firstCellEarly; // the first cell's bytes (at the end) arrive before the rest
        std::set<uint32_t> rowCountsWhileWaiting;
    };
    const Arrival arrivals[] = {
        // Front to back: nothing decodes before the last bytes bring the first cell.
        { "front to back", true, true, false, { 0 } },
        // As a range-request download would deliver it: cells decode as they arrive and rows
        // count once a whole row of cells is in.
        { "first cell early", true, true, true, { 0, 720, 1440, 2160 } },
        { "first cell early, copied, unknown size", false, false, true, { 0, 720, 1440, 2160 } },
    };
    for (const Arrival & arrival : arrivals) {
        SCOPED_TRACE(arrival.name);
        StreamingIO * stream = StreamingIO::create(file, arrival.persistent, arrival.knownSize);
        if (arrival.firstCellEarly) {
            stream->tailStart = firstCellOffset;
        }
        DecoderPtr decoder(kestDecoderCreate(), kestDecoderDestroy);
        decoder->allowIncremental = KEST_TRUE;
        // The file keeps its Exif item at the end of its media data; a parse that wants the Exif
        // would wait for the whole file.
        decoder->ignoreExif = KEST_TRUE;
        kestDecoderSetIO(decoder.get(), &stream->io);

        const uint64_t step = file.size() / 50 + 1;
        kestResult result;
        while ((result = kestDecoderParse(decoder.get())) == KEST_RESULT_WAITING_ON_IO) {
            stream->available += step;
        }
        ASSERT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;

        std::set<uint32_t> rowCounts;
        uint32_t previousRows = 0;
        while ((result = kestDecoderNextImage(decoder.get())) == KEST_RESULT_WAITING_ON_IO) {
            const uint32_t rows = kestDecoderDecodedRowCount(decoder.get());
            EXPECT_GE(rows, previousRows);
            EXPECT_EQ(decoder->imageIndex, -1);
            rowCounts.insert(rows);
            previousRows = rows;
            ASSERT_LT(stream->available, file.size()) << "waiting although every byte is there";
            stream->available = std::min<uint64_t>(stream->available + step, file.size());
        }
        ASSERT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;
        EXPECT_EQ(decoder->imageIndex, 0);
        EXPECT_EQ(kestDecoderDecodedRowCount(decoder.get()), 2880u);
        EXPECT_EQ(rowCounts, arrival.rowCountsWhileWaiting);
        expectSamePlanes(decoder->image, whole->image);
    }
}

} // namespace
} // namespace kest_test
