// The image sequences of the corpus, checked against ffmpeg and ffprobe as independent readers:
// every frame (colour, and alpha where there is an alpha track) sample for sample, keyframes and
// timing packet for packet; and random access, whose frames must be those of sequential decoding.
// Frames come from the default AV1 decoder (the other gives the same samples, see
// tests/codec/backend_agreement_test.cc); random access, which drops and recreates codecs, runs
// with each.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/memory.h"
#include "kest/kest.h"
#include "support/corpus.h"
#include "support/external_tool.h"
#include "support/ffmpeg_frames.h"
#include "support/plane_compare.h"
#include "support/sequence_files.h"

using namespace kest_test;

namespace {

using DecoderPtr = Owned<kestDecoder, kestDecoderDestroy>;

// The name goes into the failure trace of the random-access test, which repeats its whole check
// for each choice listed below.
struct CodecRow {
    kestCodecChoice choice;
    const char * name;
};
const CodecRow kCodecs[] = { { KEST_CODEC_CHOICE_AOM, "aom" }, { KEST_CODEC_CHOICE_DAV1D, "dav1d" } };

struct SequenceRow {
    const char * path;
    // Checked against what ffmpeg, ffprobe and the decoder deliver before frames are indexed. A
    // row needs at least 31 frames, because the random-access test visits index 30 whatever the
    // file.
    uint32_t frameCount; // from ffprobe
    // Decides whether stream 1 is read with the external tools as well, and what the decoder must
    // report in alphaPresent.
    bool alphaTrack; // the second video stream is the colour track's alpha
};
const SequenceRow kSequences[] = {
    { "netflix-avis/Chimera-AV1-10bit-480x270.avif", 95, false },
    { "netflix-avis/alpha_video.avif", 48, true },
};

// One decoded frame of a sequence, kept aside.
struct DecodedFrame {
    PackedFrame colour;
    PackedFrame alpha; // empty without alpha
};

// Turns the alpha plane into a frame of its own, labelled as monochrome and full range, so that
// the helpers written for colour frames can compare it too.
DecodedFrame keep(const kestImage * image)
{
    DecodedFrame frame;
    frame.colour = packedFrameOf(image);
    const PlaneView alpha = planeOf(image, KEST_CHAN_A);
    // The data pointer is null when the image has no alpha; frame.alpha then keeps its default,
    // empty state.
    if (alpha.data) {
        frame.alpha.width = alpha.width;
        frame.alpha.height = alpha.height;
        frame.alpha.depth = image->depth;
        frame.alpha.format = KEST_PIXEL_FORMAT_YUV400;
        frame.alpha.range = KEST_RANGE_FULL;
        for (uint32_t y = 0; y < alpha.height; ++y) {
            // Rows start rowBytes apart, but only the bytes that hold samples are appended, so
            // padding at the end of a row cannot cause a false difference. A row of 100 two-byte
            // samples adds 200 bytes whatever the stride.
            const uint8_t * row = alpha.data + y * alpha.rowBytes;
            frame.alpha.samples.insert(frame.alpha.samples.end(), row, row + alpha.width * alpha.bytesPerSample);
        }
    }
    return frame;
}

// An empty string means that colour and alpha both agree, which is what the callers expect. When
// both differ, only the colour difference is reported; the prefix tells which of the two a message
// is about.
std::string difference(const DecodedFrame & actual, const DecodedFrame & expected)
{
    const std::string colour = frameDifference(actual.colour, expected.colour);
    const std::string alpha = frameDifference(actual.alpha, expected.alpha);
    return !colour.empty() ? "colour " + colour : (alpha.empty() ? alpha : "alpha " + alpha);
}

// Returns a bool because a fatal gtest assertion needs a function that returns void. The callers
// wrap the call in ASSERT_TRUE, so a file that does not parse ends their test before any frame is
// requested.
bool openSequence(kestDecoder * decoder, kestCodecChoice codec, const std::vector<uint8_t> & file)
{
    // The codec has to be chosen before the first frame is decoded, so it is set ahead of
    // everything else.
    decoder->codecChoice = codec;
    EXPECT_EQ(kestDecoderSetIOMemory(decoder, file.data(), file.size()), KEST_RESULT_OK);
    const kestResult result = kestDecoderParse(decoder);
    EXPECT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;
    return result == KEST_RESULT_OK;
}

// Every frame through kestDecoderNextImage.
std::vector<DecodedFrame> decodeSequentially(kestDecoder * decoder)
{
    // After a failure the vector is shorter than imageCount. Callers therefore check its size
    // before they index it.
    std::vector<DecodedFrame> frames;
    for (int32_t i = 0; i < decoder->imageCount; ++i) {
        const kestResult result = kestDecoderNextImage(decoder);
        EXPECT_EQ(result, KEST_RESULT_OK) << "frame " << i << ": " << decoder->diag.error;
        if (result != KEST_RESULT_OK) {
            break;
        }
        // Each frame is kept before the next call, which puts its result in the same
        // decoder->image.
        frames.push_back(keep(decoder->image));
    }
    // One call past the end must say that nothing remains. This catches an imageCount that is too
    // low, where the extra call would deliver another frame instead.
    EXPECT_EQ(kestDecoderNextImage(decoder), KEST_RESULT_NO_IMAGES_REMAINING);
    return frames;
}

std::string pathOf(const SequenceRow & row)
{
    return corpusDirectory() + "/" + row.path;
}

TEST(SequenceDecode, FramesMatchFfmpeg)
{
    if (corpusFiles().empty()) {
        GTEST_SKIP() << "no corpus at " << corpusDirectory();
    }
    for (const SequenceRow & row : kSequences) {
        SCOPED_TRACE(row.path);
        std::vector<uint8_t> file;
        ASSERT_TRUE(readFile(pathOf(row), &file));
        std::vector<PackedFrame> colour;
        std::vector<PackedFrame> alpha;
        std::string error;
        // The third argument picks the video stream: 0 is colour here, and 1 is alpha below.
        ASSERT_TRUE(ffmpegFrames(pathOf(row), "", 0, &colour, &error)) << error;
        ASSERT_EQ(colour.size(), row.frameCount);
        if (row.alphaTrack) {
            ASSERT_TRUE(ffmpegFrames(pathOf(row), "", 1, &alpha, &error)) << error;
            ASSERT_EQ(alpha.size(), row.frameCount);
        }
        DecoderPtr decoder(kestDecoderCreate());
        ASSERT_TRUE(openSequence(decoder.get(), KEST_CODEC_CHOICE_AUTO, file));
        // Checked in both directions: a file without an alpha track must not claim to have alpha.
        EXPECT_EQ(decoder->alphaPresent != KEST_FALSE, row.alphaTrack);
        const std::vector<DecodedFrame> frames = decodeSequentially(decoder.get());
        // Fatal, because the loop uses the index of a decoded frame to read the ffmpeg vectors,
        // which were checked against the same count above.
        ASSERT_EQ(frames.size(), colour.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frameDifference(frames[i].colour, colour[i]), "") << "frame " << i;
            if (row.alphaTrack) {
                // The alpha track's Y plane; coded in limited range, it comes out widened.
                EXPECT_EQ(planeDifference(frames[i].alpha.plane(KEST_CHAN_Y), widenedToFullRange(alpha[i]).plane(KEST_CHAN_Y)), "")
                    << "alpha of frame " << i;
            }
        }
    }
}

TEST(SequenceDecode, RandomAccessGivesTheFramesOfSequentialDecoding)
{
    if (corpusFiles().empty()) {
        GTEST_SKIP() << "no corpus at " << corpusDirectory();
    }
    for (const SequenceRow & row : kSequences) {
        std::vector<uint8_t> file;
        ASSERT_TRUE(readFile(pathOf(row), &file));
        for (const CodecRow & codec : kCodecs) {
            SCOPED_TRACE(std::string(row.path) + " (" + codec.name + ")");
            DecoderPtr sequential(kestDecoderCreate());
            ASSERT_TRUE(openSequence(sequential.get(), codec.choice, file));
            // The reference frames come from the same codec as the jumps, so a mismatch points to
            // random access and not to a disagreement between codecs.
            const std::vector<DecodedFrame> frames = decodeSequentially(sequential.get());
            ASSERT_EQ(frames.size(), row.frameCount);

            // With 95 frames, last is 94 and the middle visit is frame 47; with 48 frames they are
            // 47 and 23.
            const uint32_t last = row.frameCount - 1;
            // Forward from the start, the next frame, the same frame again, backward, forward
            // past several frames, the last frame, back to the first, and into the middle.
            const uint32_t visits[] = { 5, 6, 6, 2, 30, last, 0, last / 2 };
            // A second decoder starts untouched, so the first visit is a jump to frame 5 with
            // nothing decoded before it.
            DecoderPtr decoder(kestDecoderCreate());
            ASSERT_TRUE(openSequence(decoder.get(), codec.choice, file));
            for (uint32_t index : visits) {
                ASSERT_EQ(kestDecoderNthImage(decoder.get(), index), KEST_RESULT_OK) << "frame " << index << ": " << decoder->diag.error;
                EXPECT_EQ(decoder->imageIndex, static_cast<int32_t>(index));
                EXPECT_EQ(difference(keep(decoder->image), frames[index]), "") << "frame " << index;
                kestImageTiming timing;
                // The timing set by decoding a frame must agree with the timing looked up by
                // index, also after a backward jump.
                ASSERT_EQ(kestDecoderNthImageTiming(decoder.get(), index, &timing), KEST_RESULT_OK);
                EXPECT_EQ(decoder->imageTiming.ptsInTimescales, timing.ptsInTimescales) << "frame " << index;
            }
            // The frame count is the first index out of range, one past the last frame.
            EXPECT_EQ(kestDecoderNthImage(decoder.get(), row.frameCount), KEST_RESULT_NO_IMAGES_REMAINING);
            EXPECT_EQ(decoder->imageIndex, static_cast<int32_t>(last / 2)) << "a refused jump keeps the current frame";
            // Sequential decoding goes on from wherever random access left it.
            ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
            // For the 95-frame file this is frame 48, following the visit to 47. It also shows
            // that the refused jump did not disturb the decoding position.
            EXPECT_EQ(difference(keep(decoder->image), frames[last / 2 + 1]), "");
        }
    }
}

TEST(SequenceDecode, KeyframesAndTimingMatchFfprobe)
{
    if (corpusFiles().empty()) {
        GTEST_SKIP() << "no corpus at " << corpusDirectory();
    }
    for (const SequenceRow & row : kSequences) {
        SCOPED_TRACE(row.path);
        std::vector<ProbedPacket> colour;
        std::vector<ProbedPacket> alpha;
        uint64_t timescale = 0;
        uint64_t alphaTimescale = 0;
        std::string error;
        ASSERT_TRUE(probePackets(pathOf(row), 0, &colour, &timescale, &error)) << error;
        ASSERT_EQ(colour.size(), row.frameCount);
        if (row.alphaTrack) {
            ASSERT_TRUE(probePackets(pathOf(row), 1, &alpha, &alphaTimescale, &error)) << error;
            ASSERT_EQ(alpha.size(), row.frameCount);
        }

        std::vector<uint8_t> file;
        ASSERT_TRUE(readFile(pathOf(row), &file));
        DecoderPtr decoder(kestDecoderCreate());
        ASSERT_TRUE(openSequence(decoder.get(), KEST_CODEC_CHOICE_AUTO, file));
        // Presentation times and durations are compared below as raw integers, which only makes
        // sense if both sides count in the same timescale.
        EXPECT_EQ(decoder->timescale, timescale);
        uint32_t nearestKeyframe = 0;
        uint64_t totalDuration = 0;
        for (uint32_t i = 0; i < row.frameCount; ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            // A frame is a keyframe when every track's sample at that index is a sync sample.
            const bool keyframe = colour[i].keyframe && (!row.alphaTrack || alpha[i].keyframe);
            // Carries the latest keyframe at or before i. With keyframes at 0 and 10, frame 9
            // expects 0 and frame 10 expects itself.
            nearestKeyframe = keyframe ? i : nearestKeyframe;
            EXPECT_EQ(kestDecoderIsKeyframe(decoder.get(), i) != KEST_FALSE, keyframe);
            EXPECT_EQ(kestDecoderNearestKeyframe(decoder.get(), i), nearestKeyframe);

            kestImageTiming timing;
            // Fatal, since timing is not initialised here and would be read below after a failed
            // call.
            ASSERT_EQ(kestDecoderNthImageTiming(decoder.get(), i, &timing), KEST_RESULT_OK);
            EXPECT_EQ(timing.timescale, timescale);
            EXPECT_EQ(timing.ptsInTimescales, colour[i].pts);
            EXPECT_EQ(timing.durationInTimescales, colour[i].duration);
            // The values in seconds are derived by division, so they are compared with the few
            // units of rounding that EXPECT_DOUBLE_EQ allows; the integers above must match
            // exactly.
            EXPECT_DOUBLE_EQ(timing.pts, double(colour[i].pts) / double(timescale));
            EXPECT_DOUBLE_EQ(timing.duration, double(colour[i].duration) / double(timescale));
            totalDuration += colour[i].duration;
        }
        // The sum is taken over the colour packets in timescale units, so no rounding enters the
        // comparison.
        EXPECT_EQ(decoder->durationInTimescales, totalDuration);
    }
}

} // namespace
