// Written sequences read back by independent readers and by our decoder: ffprobe sees every frame
// with its timestamp, duration and key frame flag; ffmpeg decodes every colour and alpha frame bit
// for bit (the encodes are lossless); our decoder gives the same frames, timing, key frames and
// repetition count, and random access from each key frame gives the frames of sequential
// decoding; libheif opens the file and decodes the first frame as its primary image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command.h"
#include "support/encode_images.h"
#include "support/heif_reference.h"
#include "support/sequence_files.h"

namespace kest_test {
namespace {

struct SequenceCase {
    const char * name;
    uint32_t width, height, depth;
    kestPixelFormat format;
    bool alpha;
    uint32_t frameCount;
    std::vector<uint64_t> durations; // cycled over the frames
    int32_t keyframeInterval;
    std::vector<uint32_t> forcedKeyframes;
    int32_t repetitionCount;
    int32_t speed; // realtime speeds (above 6) are not lossless at 12 bits nor steady over long lossless runs
    bool sanitizedToo; // run under the sanitizers as well
};

const SequenceCase kCases[] = {
    { "8bit_420", 32, 24, 8, KEST_PIXEL_FORMAT_YUV420, false, 5, { 1 }, 0, { 3 }, KEST_REPETITION_COUNT_INFINITE, 10, true },
    { "8bit_444_alpha_odd", 65, 33, 8, KEST_PIXEL_FORMAT_YUV444, true, 5, { 2, 1, 3 }, 0, { 2, 4 }, 0, 10, true },
    { "10bit_420_alpha", 33, 17, 10, KEST_PIXEL_FORMAT_YUV420, true, 6, { 3, 1, 4, 1, 5, 9 }, 2, {}, 3, 10, true },
    { "10bit_444", 31, 19, 10, KEST_PIXEL_FORMAT_YUV444, false, 4, { 1001 }, 0, {}, KEST_REPETITION_COUNT_INFINITE, 10, false },
    { "12bit_420_odd", 35, 21, 12, KEST_PIXEL_FORMAT_YUV420, false, 4, { 2, 2, 7, 7 }, 0, { 2 }, 1, 6, false },
    { "12bit_444_alpha", 17, 13, 12, KEST_PIXEL_FORMAT_YUV444, true, 4, { 5 }, 3, {}, KEST_REPETITION_COUNT_INFINITE, 6, false },
    { "8bit_420_300_frames", 16, 8, 8, KEST_PIXEL_FORMAT_YUV420, false, 300, { 1, 2, 3 }, 30, { 7 }, KEST_REPETITION_COUNT_INFINITE, 6, true },
};

struct DecodedFrame {
    PackedFrame colour;
    PackedFrame alpha;
};

std::string difference(const DecodedFrame & actual, const PackedFrame & colour, const PackedFrame & alpha)
{
    const std::string c = frameDifference(actual.colour, colour);
    const std::string a = frameDifference(actual.alpha, alpha);
    return !c.empty() ? "colour " + c : (a.empty() ? a : "alpha " + a);
}

DecodedFrame keep(const kestImage * image)
{
    return { packedFrameOf(image), packedAlphaOf(image) };
}

void checkFfmpeg(const SequenceCase & c, const std::string & path, const EncodedSequence & sequence, const SequenceSpec & spec)
{
    std::string error;
    std::vector<ProbedPacket> packets;
    uint64_t timescale = 0;
    ASSERT_TRUE(probePackets(path, 0, &packets, &timescale, &error)) << error;
    ASSERT_EQ(packets.size(), c.frameCount);
    EXPECT_EQ(timescale, spec.timescale);
    uint64_t pts = 0;
    uint32_t sinceKeyframe = 0;
    for (uint32_t i = 0; i < c.frameCount; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(packets[i].pts, pts);
        EXPECT_EQ(packets[i].duration, spec.durations[i]);
        pts += spec.durations[i];
        sinceKeyframe = packets[i].keyframe ? 0 : sinceKeyframe + 1;
        if (i == 0 || contains(spec.forcedKeyframes, i)) {
            EXPECT_TRUE(packets[i].keyframe);
        }
        if (c.keyframeInterval > 0) {
            EXPECT_LT(sinceKeyframe, uint32_t(c.keyframeInterval));
        }
    }
    if (c.alpha) {
        std::vector<ProbedPacket> alphaPackets;
        uint64_t alphaTimescale = 0;
        ASSERT_TRUE(probePackets(path, 1, &alphaPackets, &alphaTimescale, &error)) << error;
        ASSERT_EQ(alphaPackets.size(), c.frameCount);
        for (uint32_t i = 0; i < c.frameCount; ++i) {
            EXPECT_EQ(alphaPackets[i].pts, packets[i].pts) << "frame " << i;
            // The alpha frame is a key frame wherever the colour frame is (libaom may choose
            // further key frames of its own in either track).
            EXPECT_TRUE(!packets[i].keyframe || alphaPackets[i].keyframe) << "frame " << i;
        }
    }

    std::vector<PackedFrame> colour;
    ASSERT_TRUE(ffmpegSequenceFrames(path, 0, sequence.colour[0], &colour, &error)) << error;
    ASSERT_EQ(colour.size(), c.frameCount);
    for (uint32_t i = 0; i < c.frameCount; ++i) {
        ASSERT_EQ(frameDifference(colour[i], sequence.colour[i]), "") << "ffmpeg colour frame " << i;
    }
    if (c.alpha) {
        std::vector<PackedFrame> alpha;
        ASSERT_TRUE(ffmpegSequenceFrames(path, 1, sequence.alpha[0], &alpha, &error)) << error;
        ASSERT_EQ(alpha.size(), c.frameCount);
        for (uint32_t i = 0; i < c.frameCount; ++i) {
            ASSERT_EQ(frameDifference(alpha[i], sequence.alpha[i]), "") << "ffmpeg alpha frame " << i;
        }
    }
}

void checkOurDecoder(const SequenceCase & c, const EncodedSequence & sequence, const SequenceSpec & spec, const std::string & path)
{
    std::vector<ProbedPacket> packets;
    uint64_t timescale = 0;
    std::string error;
    ASSERT_TRUE(probePackets(path, 0, &packets, &timescale, &error)) << error;
    ASSERT_EQ(packets.size(), c.frameCount);

    DecoderPtr decoder(kestDecoderCreate());
    ASSERT_EQ(kestDecoderSetIOMemory(decoder.get(), sequence.file.data(), sequence.file.size()), KEST_RESULT_OK);
    ASSERT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
    ASSERT_EQ(decoder->imageCount, int32_t(c.frameCount));
    EXPECT_EQ(decoder->timescale, spec.timescale);
    EXPECT_EQ(decoder->repetitionCount, c.repetitionCount);
    EXPECT_EQ(decoder->alphaPresent != KEST_FALSE, c.alpha);
    const PackedFrame noAlpha;
    std::vector<DecodedFrame> frames;
    uint64_t pts = 0;
    for (uint32_t i = 0; i < c.frameCount; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
        frames.push_back(keep(decoder->image));
        ASSERT_EQ(difference(frames.back(), sequence.colour[i], c.alpha ? sequence.alpha[i] : noAlpha), "");
        EXPECT_EQ(decoder->imageTiming.ptsInTimescales, pts);
        EXPECT_EQ(decoder->imageTiming.durationInTimescales, spec.durations[i]);
        pts += spec.durations[i];
        EXPECT_EQ(kestDecoderIsKeyframe(decoder.get(), i) != KEST_FALSE, packets[i].keyframe);
    }
    EXPECT_EQ(decoder->durationInTimescales, pts);
    EXPECT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_NO_IMAGES_REMAINING);

    // Backwards over the key frames, so that every jump is a real seek.
    for (int32_t k = int32_t(c.frameCount) - 1; k >= 0; --k) {
        if (!kestDecoderIsKeyframe(decoder.get(), uint32_t(k))) {
            continue;
        }
        SCOPED_TRACE("key frame " + std::to_string(k));
        for (uint32_t i = uint32_t(k); i < c.frameCount && i < uint32_t(k) + 2; ++i) {
            ASSERT_EQ(kestDecoderNthImage(decoder.get(), i), KEST_RESULT_OK) << decoder->diag.error;
            const DecodedFrame frame = keep(decoder->image);
            EXPECT_EQ(frameDifference(frame.colour, frames[i].colour), "") << "frame " << i;
            EXPECT_EQ(frameDifference(frame.alpha, frames[i].alpha), "") << "frame " << i;
        }
    }
}

void checkLibheif(const SequenceCase & c, const std::string & path, const EncodedSequence & sequence)
{
    HeifReference heif;
    std::string error;
    ASSERT_TRUE(heif.decode(path, c.format, &error)) << error;
    const PlaneView y = heif.plane(KEST_CHAN_Y);
    EXPECT_EQ(y.width, c.width);
    EXPECT_EQ(y.height, c.height);
    EXPECT_EQ(heif.depth(KEST_CHAN_Y), c.depth);
    if (c.alpha) {
        // libheif's alpha plane is the decoded samples: the first frame's.
        EXPECT_EQ(planeDifference(heif.plane(KEST_CHAN_A), sequence.alpha[0].plane(KEST_CHAN_Y)), "");
    } else {
        EXPECT_EQ(heif.plane(KEST_CHAN_A).data, nullptr);
    }
}

TEST(SequenceRoundTrip, EveryReaderSeesTheFramesThatWentIn)
{
    TemporaryDirectory directory;
    for (const SequenceCase & c : kCases) {
#if defined(KEST_TEST_SANITIZED)
        if (!c.sanitizedToo) {
            continue;
        }
#endif
        SCOPED_TRACE(c.name);
        SequenceSpec spec;
        spec.image.width = c.width;
        spec.image.height = c.height;
        spec.image.depth = c.depth;
        spec.image.format = c.format;
        spec.image.alpha = c.alpha;
        for (uint32_t i = 0; i < c.frameCount; ++i) {
            spec.durations.push_back(c.durations[i % c.durations.size()]);
        }
        spec.keyframeInterval = c.keyframeInterval;
        spec.forcedKeyframes = c.forcedKeyframes;
        spec.repetitionCount = c.repetitionCount;
        spec.timescale = 30000;
        spec.speed = c.speed;
        EncodedSequence sequence;
        std::string error;
        ASSERT_TRUE(encodeSequence(spec, &sequence, &error)) << error;
        const std::string path = directory.file(std::string(c.name) + ".avif");
        ASSERT_TRUE(writeBytesToFile(path, sequence.file));
        {
            SCOPED_TRACE("ffmpeg");
            checkFfmpeg(c, path, sequence, spec);
        }
        {
            SCOPED_TRACE("libkest");
            checkOurDecoder(c, sequence, spec, path);
        }
        {
            SCOPED_TRACE("libheif");
            checkLibheif(c, path, sequence);
        }
    }
}

// One frame is a still image: no movie, the 'avif' brand, and every reader sees that one frame.
TEST(SequenceRoundTrip, OneFrameIsAStillImage)
{
    SequenceSpec spec;
    spec.image.width = 21;
    spec.image.height = 11;
    spec.image.depth = 10;
    spec.image.alpha = true;
    spec.durations = { 5 };
    EncodedSequence sequence;
    std::string error;
    ASSERT_TRUE(encodeSequence(spec, &sequence, &error)) << error;
    EXPECT_FALSE(findBox(sequence.file, "moov").found());
    EXPECT_EQ(std::string(sequence.file.begin() + 8, sequence.file.begin() + 12), "avif");

    kestResult result = KEST_RESULT_OK;
    DecoderPtr decoder = decodeFile(sequence.file, &result);
    ASSERT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;
    EXPECT_EQ(decoder->imageCount, 1);
    EXPECT_EQ(frameDifference(packedFrameOf(decoder->image), sequence.colour[0]), "");
    EXPECT_EQ(frameDifference(packedAlphaOf(decoder->image), sequence.alpha[0]), "");

    TemporaryDirectory directory;
    const std::string path = directory.file("still.avif");
    ASSERT_TRUE(writeBytesToFile(path, sequence.file));
    HeifReference heif;
    ASSERT_TRUE(heif.decode(path, KEST_PIXEL_FORMAT_YUV420, &error)) << error;
    EXPECT_EQ(planeDifference(heif.plane(KEST_CHAN_A), sequence.alpha[0].plane(KEST_CHAN_Y)), "");
}

} // namespace
} // namespace kest_test
