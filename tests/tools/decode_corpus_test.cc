// `kest decode` over the real files of the corpus, run as a user runs it: every still image becomes
// a PNG whose samples are exactly the library's own decode and conversion in this process, every
// sequence a y4m stream whose frames are exactly the decoded planes, and a file the library
// refuses makes the program fail with exit code 1 and leave no file behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kest/kest.h"
#include "support/command.h"
#include "support/corpus.h"
#include "support/png_reader.h"
#include "tools/kest_program.h"

using namespace kest_test;

namespace {

// The plane bytes of one y4m frame: "FRAME\n", then Y, U, V (Y only for monochrome), samples
// deeper than 8 bits as 16-bit little-endian words.
std::string y4mFrame(const kestImage & image)
{
    std::string frame = "FRAME\n";
    const int planes = image.yuvFormat == KEST_PIXEL_FORMAT_YUV400 ? 1 : 3;
    for (int channel = 0; channel < planes; ++channel) {
        const uint32_t width = kestImagePlaneWidth(&image, channel);
        const uint8_t * plane = kestImagePlane(&image, channel);
        for (uint32_t y = 0; y < kestImagePlaneHeight(&image, channel); ++y) {
            const uint8_t * row = plane + static_cast<size_t>(y) * kestImagePlaneRowBytes(&image, channel);
            for (uint32_t x = 0; x < width; ++x) {
                if (image.depth > 8) {
                    uint16_t sample;
                    memcpy(&sample, row + 2 * x, 2);
                    frame += static_cast<char>(sample & 0xFF);
                    frame += static_cast<char>(sample >> 8);
                } else {
                    frame += static_cast<char>(row[x]);
                }
            }
        }
    }
    return frame;
}

void checkStill(const std::string & path, kestDecoder * decoder, const TemporaryDirectory & directory)
{
    const std::string output = directory.file("out.png");
    const CommandResult run = runKest({ "decode", "--quiet", "--stored", "--png-compress", "0", path, output });

    kestResult result = kestDecoderNthImage(decoder, 0);
    PngContent expected;
    if (result == KEST_RESULT_OK) {
        result = expectedPicture(*decoder->image, &expected);
    }
    if (result != KEST_RESULT_OK) {
        EXPECT_EQ(run.exitCode, 1) << run.standardError;
        EXPECT_NE(run.standardError.find(kestResultToString(result)), std::string::npos) << run.standardError;
        EXPECT_TRUE(directory.entries().empty());
        return;
    }
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    PngContent written;
    std::string error;
    ASSERT_TRUE(readPng(output, &written, &error)) << error;
    EXPECT_EQ(written.width, expected.width);
    EXPECT_EQ(written.height, expected.height);
    EXPECT_EQ(written.bitDepth, expected.bitDepth);
    EXPECT_EQ(written.channels, expected.channels);
    EXPECT_TRUE(written.samples == expected.samples) << "the PNG's samples differ from the library's conversion";
    EXPECT_EQ(written.icc.size(), decoder->image->icc.size);
    EXPECT_EQ(written.xmp.size(), decoder->image->xmp.size);
}

void checkSequence(const std::string & path, kestDecoder * decoder, const TemporaryDirectory & directory)
{
    const std::string output = directory.file("out.y4m");
    const CommandResult run = runKest({ "decode", "--quiet", path, output });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(readFile(output, &bytes));
    const std::string stream(bytes.begin(), bytes.end());

    const size_t headerEnd = stream.find('\n');
    ASSERT_NE(headerEnd, std::string::npos);
    const std::string header = stream.substr(0, headerEnd);
    size_t offset = headerEnd + 1;
    for (int32_t frame = 0; frame < decoder->imageCount; ++frame) {
        ASSERT_EQ(kestDecoderNextImage(decoder), KEST_RESULT_OK) << "frame " << frame;
        const kestImage & image = *decoder->image;
        if (frame == 0) {
            EXPECT_EQ(header.rfind("YUV4MPEG2 W" + std::to_string(image.width) + " H" + std::to_string(image.height) + " ", 0), 0u) << header;
            EXPECT_NE(header.find(image.yuvRange == KEST_RANGE_FULL ? "XCOLORRANGE=FULL" : "XCOLORRANGE=LIMITED"), std::string::npos) << header;
        }
        const std::string expected = y4mFrame(image);
        ASSERT_EQ(stream.compare(offset, expected.size(), expected), 0) << "frame " << frame << " differs from the decoded planes";
        offset += expected.size();
    }
    EXPECT_EQ(offset, stream.size()) << "the stream holds more than every frame";
}

class DecodeCorpusTest : public ::testing::TestWithParam<const char *>
{
};

TEST_P(DecodeCorpusTest, WritesTheLibrarysDecodeOfEveryFile)
{
    std::vector<std::string> files;
    for (const std::string & path : corpusFiles()) {
        if (corpusRelativePath(path).rfind(GetParam(), 0) == 0) {
            files.push_back(path);
        }
    }
    if (files.empty()) {
        GTEST_SKIP() << "no corpus files under " << corpusDirectory() << "/" << GetParam();
    }
#if defined(KEST_TEST_SANITIZED)
    // The sanitized program and decoder are several times slower: every third file is enough
    // there to catch memory errors on each path; the plain build runs them all.
    std::vector<std::string> subset;
    for (size_t i = 0; i < files.size(); i += 3) {
        subset.push_back(files[i]);
    }
    files.swap(subset);
#endif
    for (const std::string & path : files) {
        SCOPED_TRACE(corpusRelativePath(path));
        TemporaryDirectory directory;
        kestResult result;
        DecoderPtr decoder = parseFile(path, &result);
        if (!decoder) {
            const CommandResult run = runKest({ "decode", "--quiet", path, directory.file("out.png") });
            EXPECT_EQ(run.exitCode, 1) << run.standardError;
            EXPECT_TRUE(directory.entries().empty());
        } else if (decoder->imageCount > 1) {
            checkSequence(path, decoder.get(), directory);
        } else {
            checkStill(path, decoder.get(), directory);
        }
    }
}

// One case per folder (and per picture for the large link-u set), so that ctest can run them side
// by side.
INSTANTIATE_TEST_SUITE_P(Corpus,
                         DecodeCorpusTest,
                         ::testing::Values("apple/", "link-u/fox", "link-u/hato", "link-u/kimono", "microsoft/", "netflix-avis/", "xiph/"),
                         [](const ::testing::TestParamInfo<const char *> & info) {
                             std::string name;
                             for (const char * c = info.param; *c; ++c) {
                                 name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

} // namespace
