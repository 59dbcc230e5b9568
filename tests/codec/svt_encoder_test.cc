// The SVT-AV1 encoding backend: what it writes opens in this library, in dav1d and libaom called
// directly on each item's bytes, in libheif and (sequences) in ffmpeg; the encoder settings reach
// SVT-AV1; and what SVT-AV1 cannot code is refused with a message before anything is coded.
#include <gtest/gtest.h>

#include <cmath>
#include <dav1d/dav1d.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "codec/svt_internal.h"
#include "encode/encoder.h"
#include "support/command.h"
#include "support/encode_images.h"
#include "support/heif_layout.h"
#include "support/heif_reference.h"
#include "support/plane_compare.h"
#include "support/raw_av1_decode.h"
#include "support/sequence_files.h"

namespace kest_test {
namespace {

// Shared setup for the tests that really encode: each builds an encoder with svtEncoder, changes
// the one setting it is about, and judges the outcome by the bytes, a decode or the error text.
// The log level is set once, before the first test creates an encoder. The last argument 0 of
// setenv keeps a value already in the environment, so a louder log can be asked for from outside.
class SVTEncoder : public testing::Test
{
protected:
    // SVT-AV1 prints a banner for every encoder it creates unless told to keep to errors.
    static void SetUpTestSuite() { setenv("SVT_LOG", "1", 0); }
};

// Peak signal-to-noise ratio of two frames of one layout, over all their samples.
double psnr(const PackedFrame & a, const PackedFrame & b)
{
    // Samples are kept as bytes, two per sample above 8 bits, so the sample count is the byte
    // count divided by this. The loop indexes b by a's count, so both frames must have the same
    // size, format and depth.
    const uint32_t bytes = a.depth > 8 ? 2 : 1;
    const size_t count = a.samples.size() / bytes;
    double squared = 0;
    for (size_t i = 0; i < count; ++i) {
        uint16_t x = a.samples[i];
        uint16_t y = b.samples[i];
        if (bytes == 2) {
            // At two bytes per sample, index i counts samples, so the value starts at byte 2 * i
            // and replaces the single byte read above. memcpy avoids reading a uint16_t through a
            // byte pointer.
            memcpy(&x, &a.samples[2 * i], 2);
            memcpy(&y, &b.samples[2 * i], 2);
        }
        const double d = static_cast<double>(x) - y;
        squared += d * d;
    }
    // Equal frames leave no error to divide by. 99 stands in for infinity and clears both floors
    // used in these tests, 34 and 20 dB. Two empty frames end here as well.
    if (squared == 0) {
        return 99;
    }
    // The peak is 255 at 8 bits and 1023 at 10, so results at both depths are on one scale. For
    // example, 8-bit frames that differ by 1 in every sample give squared == count and 10 *
    // log10(65025), about 48 dB. The 34 dB floor allows a root mean square error of about 5 at 8
    // bits.
    const double peak = (1u << a.depth) - 1;
    return 10 * std::log10(peak * peak * count / squared);
}

PackedFrame alphaFrameOf(const kestImage * image)
{
    return packedAlphaOf(image);
}

// Colour and alpha get the same quality, so one number describes the whole encode. The tests
// override single fields on the result, which has to happen before the first image is added.
EncoderPtr svtEncoder(int32_t quality)
{
    EncoderPtr encoder(kestEncoderCreate());
    encoder->codecChoice = KEST_CODEC_CHOICE_SVT;
    encoder->quality = quality;
    encoder->qualityAlpha = quality;
    encoder->speed = KEST_SPEED_FASTEST;
    return encoder;
}

// Tile columns and rows of the frame in one coded sample, as dav1d reads its frame header; 0 and 0
// when dav1d shows no frame.
std::pair<int, int> tileLayout(const std::vector<uint8_t> & sample)
{
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    // One thread and a frame delay of one let dav1d hand out the picture as soon as its data is
    // in. That is why a single dav1d_get_picture call is enough below.
    settings.n_threads = 1;
    settings.max_frame_delay = 1;
    settings.logger.callback = nullptr;
    Dav1dContext * context = nullptr;
    if (dav1d_open(&context, &settings) != 0) {
        return { 0, 0 };
    }
    Dav1dData data = {};
    // The buffer belongs to `data`, which dav1d may take over when it is sent. A null return means
    // the allocation failed, and the layout stays 0 and 0.
    uint8_t * bytes = dav1d_data_create(&data, sample.size());
    std::pair<int, int> layout = { 0, 0 };
    if (bytes) {
        memcpy(bytes, sample.data(), sample.size());
        Dav1dPicture picture = {};
        int result = 0;
        // dav1d may take the data in several steps and shrinks data.sz as it does. An error ends
        // the loop with bytes left over, and the picture is still asked for in case one came out
        // before.
        do {
            result = dav1d_send_data(context, &data);
        } while (result == 0 && data.sz > 0);
        if (dav1d_get_picture(context, &picture) == 0) {
            // The frame header lives only as long as the picture, so the two numbers are copied
            // out before the unref.
            layout = { picture.frame_hdr->tiling.cols, picture.frame_hdr->tiling.rows };
            dav1d_picture_unref(&picture);
        }
        // Releases what dav1d did not take when the loop stopped early. After a complete send
        // there is nothing left to release.
        dav1d_data_unref(&data);
    }
    dav1d_close(&context);
    return layout;
}

// One still to encode and the properties that must come back from it. `sanitizedToo` marks the
// cases that also run in sanitizer builds.
struct StillCase {
    const char * name;
    uint32_t width, height, depth;
    kestRange range;
    bool alpha;
    bool sanitizedToo;
};

// 64x64 is the smallest size the limits test below leaves legal. 96x66 has 33 chroma rows, an odd
// number, although its luma height is even. The 10-bit case takes the two-byte sample path through
// every comparison.
const StillCase kStills[] = {
    { "8bit_smallest", 64, 64, 8, KEST_RANGE_FULL, false, true },
    { "8bit_alpha", 96, 66, 8, KEST_RANGE_LIMITED, true, true },
    { "10bit_alpha", 256, 144, 10, KEST_RANGE_FULL, true, false },
};

TEST_F(SVTEncoder, StillsOpenInEveryDecoder)
{
    TemporaryDirectory directory;
    for (const StillCase & c : kStills) {
#if defined(KEST_TEST_SANITIZED)
        if (!c.sanitizedToo) {
            continue;
        }
#endif
        SCOPED_TRACE(c.name);
        TestImageSpec spec;
        spec.width = c.width;
        spec.height = c.height;
        spec.depth = c.depth;
        spec.range = c.range;
        spec.alpha = c.alpha;
        ImagePtr image = makeTestImage(spec);
        // These three codes are set on the input so that the same numbers can be looked for after
        // decoding.
        image->colorPrimaries = 9;
        image->transferCharacteristics = 16;
        image->matrixCoefficients = 9;
        // The quality has to stay below 100, which asks for lossless coding and is refused.
        EncoderPtr encoder = svtEncoder(80);
        kestResult result;
        const std::vector<uint8_t> file = encodeStill(encoder.get(), image.get(), &result);
        ASSERT_EQ(result, KEST_RESULT_OK) << encoder->diag.error;

        // This library: the description as it went in, the pixels close to it.
        DecoderPtr decoder = decodeFile(file, &result);
        ASSERT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;
        const kestImage * decoded = decoder->image;
        EXPECT_EQ(decoded->width, c.width);
        EXPECT_EQ(decoded->height, c.height);
        EXPECT_EQ(decoded->depth, c.depth);
        EXPECT_EQ(decoded->yuvFormat, KEST_PIXEL_FORMAT_YUV420);
        EXPECT_EQ(decoded->yuvRange, c.range);
        EXPECT_EQ(decoded->colorPrimaries, 9);
        EXPECT_EQ(decoded->transferCharacteristics, 16);
        EXPECT_EQ(decoded->matrixCoefficients, 9);
        // Coding is lossy, so the pixels are compared with the input by a floor. The later
        // comparisons between decoders are exact, because AV1 fixes the decoded samples for a
        // given bitstream.
        EXPECT_GT(psnr(packedFrameOf(decoded), packedFrameOf(image.get())), 34.0);
        // An assertion, because the alpha comparisons that follow read this plane. It also catches
        // an alpha plane that appears where none went in.
        ASSERT_EQ(decoded->alphaPlane != nullptr, c.alpha);
        if (c.alpha) {
            EXPECT_GT(psnr(alphaFrameOf(decoded), alphaFrameOf(image.get())), 34.0);
        }

        // libheif and the layout reader take a path, so the encoded bytes go to disk once for each
        // case.
        const std::string path = directory.file(std::string(c.name) + ".avif");
        ASSERT_TRUE(writeBytesToFile(path, file));
        std::string error;
        // libheif: size, depth, and the alpha plane as this library decodes it.
        HeifReference heif;
        ASSERT_TRUE(heif.decode(path, KEST_PIXEL_FORMAT_YUV420, &error)) << error;
        EXPECT_EQ(heif.plane(KEST_CHAN_Y).width, c.width);
        EXPECT_EQ(heif.plane(KEST_CHAN_Y).height, c.height);
        EXPECT_EQ(heif.depth(KEST_CHAN_Y), c.depth);
        EXPECT_EQ(heif.plane(KEST_CHAN_A).data != nullptr, c.alpha);
        if (c.alpha) {
            EXPECT_EQ(planeDifference(heif.plane(KEST_CHAN_A), planeOf(decoded, KEST_CHAN_A)), "");
        }

        // dav1d and libaom on each item's bytes give exactly this library's planes; the alpha item
        // is a 4:2:0 picture whose luma is the alpha plane.
        HeifLayout layout;
        ASSERT_TRUE(readHeifLayout(path, &layout, &error)) << error;
        // An 'auxl' reference points from the auxiliary item to its master, so alpha is found by
        // asking which items refer to the primary one. The count is checked before alphaItems[0]
        // is used.
        const std::vector<uint32_t> alphaItems = layout.referencingTo(layout.primaryItemID, "auxl");
        ASSERT_EQ(alphaItems.size(), c.alpha ? 1u : 0u);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(layout.itemBytes(layout.primaryItemID, file, &bytes));
        // Both decode helpers have the same signature, so one loop body serves the two decoders.
        // They get only the item's AV1 data, without the container around it.
        for (auto decode : { decodeWithDav1d, decodeWithLibaom }) {
            PackedFrame frame;
            ASSERT_TRUE(decode(bytes, &frame, &error)) << error;
            EXPECT_EQ(frameDifference(frame, packedFrameOf(decoded)), "");
        }
        if (c.alpha) {
            ASSERT_TRUE(layout.itemBytes(alphaItems[0], file, &bytes));
            for (auto decode : { decodeWithDav1d, decodeWithLibaom }) {
                PackedFrame frame;
                ASSERT_TRUE(decode(bytes, &frame, &error)) << error;
                // Only luma is compared, since the chroma planes of the alpha picture carry
                // nothing this library returns.
                EXPECT_EQ(planeDifference(frame.plane(KEST_CHAN_Y), planeOf(decoded, KEST_CHAN_A)), "");
            }
        }
    }
}

// What SVT-AV1 1.4 cannot code: refused before any item has coded anything, with the limit named.
TEST_F(SVTEncoder, LimitsAreRefusedBeforeAnyWork)
{
    // `adjust` changes the encoder after svtEncoder has filled it in and before an image is added.
    // It is a plain function pointer, so the lambdas in the table cannot capture anything.
    struct Case {
        const char * name;
        TestImageSpec image;
        void (*adjust)(kestEncoder *);
        const char * message;
    };
    auto none = [](kestEncoder *) {};
    // Each case breaks one limit and stays inside the others, so the message shows which check
    // refused it. 62 is too small but even, while 65 is odd but large enough. A tileColsLog2 of 5
    // means 32 columns, over the 16 allowed. 4 and 4 give 16 columns, which is allowed, but 16 *
    // 16 = 256 tiles, over 128. The two lossless cases raise one quality to 100 and leave the
    // other at 60.
    const Case cases[] = {
        { "444", { 64, 64, 8, KEST_PIXEL_FORMAT_YUV444 }, none, "4:2:0 only, not 4:4:4" },
        { "422", { 64, 64, 10, KEST_PIXEL_FORMAT_YUV422 }, none, "4:2:0 only, not 4:2:2" },
        { "400", { 64, 64, 8, KEST_PIXEL_FORMAT_YUV400 }, none, "4:2:0 only, not 4:0:0" },
        { "12bit", { 64, 64, 12 }, none, "8 or 10 bits per sample, not 12" },
        { "narrow", { 62, 64 }, none, "at least 64x64 pixels, not 62x64" },
        { "short", { 128, 32 }, none, "at least 64x64 pixels, not 128x32" },
        { "odd", { 65, 64 }, none, "even width and height only, not 65x64" },
        { "lossless", { 64, 64 }, [](kestEncoder * e) { e->quality = 100; }, "no lossless coding (colour quality 100)" },
        { "lossless_alpha",
          { 64, 64, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_FULL, true },
          [](kestEncoder * e) { e->qualityAlpha = 100; },
          "no lossless coding (alpha quality 100)" },
        { "layers", { 64, 64 }, [](kestEncoder * e) { e->extraLayerCount = 1; }, "progressive layers" },
        { "tile_columns", { 64, 64 }, [](kestEncoder * e) { e->tileColsLog2 = 5; }, "at most 16 tile columns, not 32" },
        { "tiles", { 64, 64 }, [](kestEncoder * e) { e->tileColsLog2 = 4, e->tileRowsLog2 = 4; }, "at most 128 tiles, not 256" },
        { "scaling", { 64, 64 }, [](kestEncoder * e) { e->scalingMode.horizontal = { 1, 2 }; }, "scaling mode" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        ImagePtr image = makeTestImage(c.image);
        EncoderPtr encoder = svtEncoder(60);
        c.adjust(encoder.get());
        EXPECT_EQ(kestEncoderAddImage(encoder.get(), image.get(), 1, KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_NOT_IMPLEMENTED);
        EXPECT_NE(std::string(encoder->diag.error).find(c.message), std::string::npos) << encoder->diag.error;
        // Items may already be listed when the refusal comes, so the list itself need not be
        // empty. What must not exist is coded output in any of them.
        const kestArray & items = encoder->data->items;
        for (uint32_t i = 0; i < items.count; ++i) {
            EXPECT_EQ(kestArrayAt<kestEncoderItem>(&items, i)->encodeOutput.count, 0u) << "item " << i;
        }
    }
}

TEST_F(SVTEncoder, SettingsReachTheEncoder)
{
    TestImageSpec spec;
    spec.width = 256;
    spec.height = 144;
    ImagePtr image = makeTestImage(spec);
    // Each call uses a fresh encoder, so no setting carries over from one encode to the next, and
    // the image is shared, so a difference between two files comes from `adjust`. The error text
    // is copied out because the encoder that holds it is gone when the lambda returns.
    auto encode = [&](void (*adjust)(kestEncoder *), kestResult * result, std::string * error) {
        EncoderPtr encoder = svtEncoder(50);
        adjust(encoder.get());
        const std::vector<uint8_t> file = encodeStill(encoder.get(), image.get(), result);
        *error = encoder->diag.error;
        return file;
    };
    kestResult result;
    std::string error;
    const std::vector<uint8_t> base = encode([](kestEncoder *) {}, &result, &error);
    ASSERT_EQ(result, KEST_RESULT_OK) << error;

    // Quality: a higher one costs bytes; the quantizer bounds hold the quality in.
    const std::vector<uint8_t> better = encode([](kestEncoder * e) { e->quality = 90; }, &result, &error);
    ASSERT_EQ(result, KEST_RESULT_OK) << error;
    // At least half as many bytes again are expected: a base of 1000 bytes needs 1501 or more. The
    // margin keeps small changes in size from passing as an effect of quality.
    EXPECT_GT(better.size(), base.size() * 3 / 2);
    // A lower quantizer is finer. Quality 90 alone would go below 32, so the bound makes the
    // coding coarser and the file smaller than `better`.
    const std::vector<uint8_t> bounded = encode([](kestEncoder * e) { e->quality = 90, e->minQuantizer = 32; }, &result, &error);
    ASSERT_EQ(result, KEST_RESULT_OK) << error;
    EXPECT_LT(bounded.size(), better.size());

    // Tiles, speed (a preset) and threads each change what is coded, and it still decodes.
    const std::vector<std::vector<uint8_t>> variants = {
        encode([](kestEncoder * e) { e->tileColsLog2 = 1, e->tileRowsLog2 = 1; }, &result, &error),
        encode([](kestEncoder * e) { e->speed = 4; }, &result, &error),
        encode([](kestEncoder * e) { e->speed = KEST_SPEED_DEFAULT, e->maxThreads = 2; }, &result, &error),
    };
    // `result` now holds only the outcome of the last encode in the list, so each file is checked
    // for itself: it is not empty, differs from the base and decodes.
    for (const std::vector<uint8_t> & file : variants) {
        ASSERT_FALSE(file.empty());
        EXPECT_NE(file, base);
        DecoderPtr decoder = decodeFile(file, &result);
        EXPECT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;
    }
    // The tiles as dav1d finds them in the colour item.
    TemporaryDirectory directory;
    // variants[0] is the file encoded with both tile settings at 1, which is 2 columns by 2 rows.
    // The base asked for no tiles and must show 1 by 1. Looping over pointers lets the address of
    // the file select the expected pair.
    for (const std::vector<uint8_t> * file : { &base, &variants[0] }) {
        const std::string path = directory.file("tiles.avif");
        ASSERT_TRUE(writeBytesToFile(path, *file));
        HeifLayout layout;
        ASSERT_TRUE(readHeifLayout(path, &layout, &error)) << error;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(layout.itemBytes(layout.primaryItemID, *file, &bytes));
        EXPECT_EQ(tileLayout(bytes), file == &base ? std::make_pair(1, 1) : std::make_pair(2, 2));
    }

    // Codec-specific options go through SVT-AV1's parameter names, per plane.
    const std::vector<uint8_t> coarser = encode(
        [](kestEncoder * e) {
            // A higher crf is coarser, so 60 for colour must shrink the file. The alpha option
            // asks for nearly the finest coding. If it reached the colour plane, the file would
            // grow and the size check below would fail.
            kestEncoderSetCodecSpecificOption(e, "c:crf", "60");
            kestEncoderSetCodecSpecificOption(e, "a:crf", "1");
        },
        &result,
        &error);
    ASSERT_EQ(result, KEST_RESULT_OK) << error;
    EXPECT_LT(coarser.size(), base.size());
    // Only the outcome matters here, so the returned bytes are dropped. The error has to repeat
    // the option name, so that a caller who set several can tell which one was rejected.
    encode([](kestEncoder * e) { kestEncoderSetCodecSpecificOption(e, "no-such-option", "1"); }, &result, &error);
    EXPECT_EQ(result, KEST_RESULT_INVALID_CODEC_SPECIFIC_OPTION);
    EXPECT_NE(error.find("no-such-option"), std::string::npos) << error;
}

// A sequence with alpha, a key frame interval and a forced key frame: ffprobe sees one packet per
// frame with the key frames where they were asked for, ffmpeg decodes every frame of both tracks
// in its place, and this library agrees with ffmpeg sample for sample.
TEST_F(SVTEncoder, SequenceReadsBackInFfmpeg)
{
    SequenceSpec spec;
    spec.image.width = 128;
    spec.image.height = 72;
    spec.image.depth = 10;
    spec.image.alpha = true;
    spec.durations.assign(12, 1);
    // With 12 frames, numbered 0 to 11, the interval puts key frames at 0 and 5. The forced one at
    // 7 restarts the count, so the next would be due at 12, past the end. If the count did not
    // restart, frame 10 would be a key frame too.
    spec.keyframeInterval = 5;
    spec.forcedKeyframes = { 7 };
    spec.quality = 90;
    spec.codec = KEST_CODEC_CHOICE_SVT;
    EncodedSequence sequence;
    std::string error;
    ASSERT_TRUE(encodeSequence(spec, &sequence, &error)) << error;

    TemporaryDirectory directory;
    const std::string path = directory.file("sequence.avif");
    ASSERT_TRUE(writeBytesToFile(path, sequence.file));
    // The colour track is stream 0 and the alpha track stream 1. Both must have key frames at the
    // same places, so that seeking to one gives a complete picture.
    for (uint32_t stream : { 0u, 1u }) {
        SCOPED_TRACE(stream == 0 ? "colour" : "alpha");
        std::vector<ProbedPacket> packets;
        uint64_t timescale = 0;
        ASSERT_TRUE(probePackets(path, stream, &packets, &timescale, &error)) << error;
        ASSERT_EQ(packets.size(), 12u);
        std::vector<uint32_t> keyframes;
        // There is one packet per frame, asserted above, so a packet's index is also its frame
        // number.
        for (uint32_t i = 0; i < packets.size(); ++i) {
            if (packets[i].keyframe) {
                keyframes.push_back(i);
            }
        }
        // The interval is a largest distance: the forced key frame starts it again.
        EXPECT_EQ(keyframes, (std::vector<uint32_t>{ 0, 5, 7 }));

        const std::vector<PackedFrame> & input = stream == 0 ? sequence.colour : sequence.alpha;
        std::vector<PackedFrame> frames;
        ASSERT_TRUE(ffmpegSequenceFrames(path, stream, input[0], &frames, &error)) << error;
        // The counts must match before the loop indexes `input` by the frames that ffmpeg
        // returned.
        ASSERT_EQ(frames.size(), input.size());
        // The test pattern is hard on inter frames (a sawtooth that moves from frame to frame): the
        // floor tells a frame from a shifted one (about 10 dB apart), not a fine quality.
        for (size_t i = 0; i < frames.size(); ++i) {
            // At 10 bits, 20 dB is a root mean square error of about 102 out of 1023.
            EXPECT_GT(psnr(frames[i], input[i]), 20.0) << "frame " << i;
        }
    }

    kestResult result;
    DecoderPtr decoder = decodeFile(sequence.file, &result);
    ASSERT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;
    EXPECT_EQ(decoder->imageCount, 12);
    std::vector<PackedFrame> ffmpegColour;
    // Colour is decoded by ffmpeg again because the frames from the loop above are gone. This time
    // they are compared with this library's output and not with the input.
    ASSERT_TRUE(ffmpegSequenceFrames(path, 0, sequence.colour[0], &ffmpegColour, &error)) << error;
    for (uint32_t i = 0; i < 12; ++i) {
        // decodeFile leaves the first image decoded, so the decoder is advanced only from the
        // second frame on. Advancing at 0 would pair each image with the wrong ffmpeg frame.
        if (i > 0) {
            ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
        }
        EXPECT_EQ(frameDifference(packedFrameOf(decoder->image), ffmpegColour[i]), "") << "frame " << i;
    }
}

TEST_F(SVTEncoder, SettingsCannotChangeWithinASequence)
{
    TestImageSpec spec;
    spec.width = 64;
    spec.height = 64;
    EncoderPtr encoder = svtEncoder(50);
    ImagePtr image = makeTestImage(spec);
    // Without the single-image flag, this first image opens a sequence and fixes its settings.
    ASSERT_EQ(kestEncoderAddImage(encoder.get(), image.get(), 1, KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_OK) << encoder->diag.error;
    encoder->quality = 70;
    // The changed quality is refused when the next image is added. The refusal must not spoil the
    // encoder, since the same object is used again below.
    EXPECT_EQ(kestEncoderAddImage(encoder.get(), image.get(), 1, KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_NOT_IMPLEMENTED);
    EXPECT_NE(std::string(encoder->diag.error).find("within a sequence"), std::string::npos) << encoder->diag.error;
    // The sequence goes on at the settings it started with.
    encoder->quality = 50;
    ASSERT_EQ(kestEncoderAddImage(encoder.get(), image.get(), 1, KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_OK) << encoder->diag.error;
    kestRWData output = {};
    ASSERT_EQ(kestEncoderFinish(encoder.get(), &output), KEST_RESULT_OK) << encoder->diag.error;
    const std::vector<uint8_t> file = takeBytes(&output);
    kestResult result;
    DecoderPtr decoder = decodeFile(file, &result);
    ASSERT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;
    // Three images were offered and the middle one was refused, so two are in the file.
    EXPECT_EQ(decoder->imageCount, 2);
}

TEST_F(SVTEncoder, DecodingWithItIsRefused)
{
    TestImageSpec spec;
    spec.width = 64;
    spec.height = 64;
    ImagePtr image = makeTestImage(spec);
    EncoderPtr encoder = svtEncoder(50);
    kestResult result;
    const std::vector<uint8_t> file = encodeStill(encoder.get(), image.get(), &result);
    // The file has to be good first, so that the refusal below can only come from the codec that
    // was asked for.
    ASSERT_EQ(result, KEST_RESULT_OK) << encoder->diag.error;
    decodeFile(file, &result, KEST_CODEC_CHOICE_SVT);
    EXPECT_EQ(result, KEST_RESULT_NO_CODEC_AVAILABLE);
}


// What SVT-AV1 is told for each plane, read from its configuration: preset, threads (at least
// one), tiles (adaptive quantization off with them), quantizer, key frames, range.
TEST(SVTConfiguration, SettingsFillTheConfiguration)
{
    // The fields up to `alpha` go in; those from `preset` on are what the configuration must then
    // hold.
    struct Case {
        int32_t speed, maxThreads, tileColsLog2, keyframeInterval;
        kestAddImageFlags flags;
        kestBool alpha;
        int8_t preset;
        uint32_t threads;
        int32_t intraPeriod;
        Bool forcedKeyFrames;
    };
    // The speeds 0, 6, 7 and 10 become presets 0, 8, 9 and 13, which is the speed times 1.3,
    // rounded. A maxThreads of 0 becomes one thread. A key frame interval of 5 becomes an intra
    // period of 4, the number of frames between two key frames. With no interval, or for a single
    // image even at interval 30, it is -2. Forced key frames are enabled in the cases without the
    // single-image flag.
    const Case cases[] = {
        { 6, 2, 0, 0, KEST_ADD_IMAGE_FLAG_SINGLE, KEST_FALSE, 8, 2, -2, FALSE },
        { 10, 0, 1, 5, KEST_ADD_IMAGE_FLAG_NONE, KEST_FALSE, 13, 1, 4, TRUE },
        { 0, 8, 2, 0, KEST_ADD_IMAGE_FLAG_NONE, KEST_TRUE, 0, 8, -2, TRUE },
        { 7, 3, 0, 30, KEST_ADD_IMAGE_FLAG_SINGLE, KEST_TRUE, 9, 3, -2, FALSE },
    };
    ImagePtr image(kestImageCreate(96, 64, 10, KEST_PIXEL_FORMAT_YUV420));
    // The image is limited range, so the full range expected for alpha cannot have been copied
    // from it.
    image->yuvRange = KEST_RANGE_LIMITED;
    for (const Case & c : cases) {
        SCOPED_TRACE("speed " + std::to_string(c.speed) + ", threads " + std::to_string(c.maxThreads));
        EncoderPtr encoder(kestEncoderCreate());
        encoder->speed = c.speed;
        encoder->maxThreads = c.maxThreads;
        encoder->keyframeInterval = c.keyframeInterval;
        kestCodecEncodeParams params = {};
        params.tileColsLog2 = c.tileColsLog2;
        params.addImageFlags = c.flags;
        EbSvtAv1EncConfiguration config;
        // Starting from zeros means that a nonzero value found later was put there by
        // kestSVTConfigure. The exception is adaptive quantization, preset to 2 so that the check
        // can tell a field left alone from one that was switched off.
        memset(&config, 0, sizeof(config));
        config.enable_adaptive_quantization = 2;
        const kestCodecEncodeSettings settings = kestEncoderCodecSettings(encoder.get());
        kestSVTConfigure(&settings, image.get(), c.alpha, 40, &params, &config);
        EXPECT_EQ(config.enc_mode, c.preset);
        EXPECT_EQ(config.logical_processors, c.threads);
        // The field takes the logarithm and not the count: 2 here means 4 columns.
        EXPECT_EQ(config.tile_columns, c.tileColsLog2);
        EXPECT_EQ(config.enable_adaptive_quantization, c.tileColsLog2 ? 0 : 2);
        EXPECT_EQ(config.qp, 40u);
        EXPECT_EQ(config.intra_period_length, c.intraPeriod);
        EXPECT_EQ(config.force_key_frames, c.forcedKeyFrames);
        EXPECT_EQ(config.encoder_bit_depth, 10u);
        EXPECT_EQ(config.source_width, 96u);
        // Alpha is coded in full range whatever the image says, while colour follows the image;
        // the studio value is the limited range.
        EXPECT_EQ(config.color_range, c.alpha ? EB_CR_FULL_RANGE : EB_CR_STUDIO_RANGE);
    }
}

} // namespace
} // namespace kest_test
