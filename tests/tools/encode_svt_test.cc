// `kest encode --codec svt` as a user runs it: a y4m sequence coded by SVT-AV1 reads back with
// every frame, what SVT-AV1 cannot code fails with the limit named and no file left, and the
// version and help texts name it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/command.h"
#include "tools/kest_program.h"

namespace kest_test {
namespace {

// A 4:2:0 8-bit y4m stream of a gradient that moves by two pixels a frame.
std::string movingY4m(uint32_t width, uint32_t height, uint32_t frames)
{
    // The header asks for 30 frames a second and 8-bit 4:2:0, so each frame that follows is its
    // marker line, the luma plane and two quarter-size chroma planes.
    std::string stream = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F30:1 Ip A1:1 C420jpeg\n";
    for (uint32_t f = 0; f < frames; ++f) {
        stream += "FRAME\n";
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                // The cast keeps the low byte, so the ramp wraps past 255. Column x of frame f + 1
                // equals column x + 2 of frame f, which gives the encoder real motion to follow.
                stream += static_cast<char>((x + 2 * f) * 3 + y);
            }
        }
        // Both chroma planes in one run: two planes of width/2 by height/2 make width * height / 2
        // bytes, 4608 for 128x72. This holds for even sizes only, and 128 is neutral chroma.
        stream += std::string(width * height / 2, static_cast<char>(128));
    }
    return stream;
}

bool writeText(const std::string & path, const std::string & bytes)
{
    FILE * file = fopen(path.c_str(), "wb");
    if (!file) {
        return false;
    }
    const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The close comes first in the expression so that it also happens after a short write. Its
    // result counts because buffered bytes may fail to reach the disk only then.
    return fclose(file) == 0 && written;
}

bool fileExists(const std::string & path)
{
    FILE * file = fopen(path.c_str(), "rb");
    if (file) {
        fclose(file);
    }
    return file != nullptr;
}

TEST(EncodeSVTCommand, SequenceReadsBackWithEveryFrame)
{
    TemporaryDirectory directory;
    const std::string input = directory.file("in.y4m");
    const std::string output = directory.file("out.avif");
    const std::string stream = movingY4m(128, 72, 6);
    ASSERT_TRUE(writeText(input, stream));
    const CommandResult run = runKest({ "encode", "--codec", "svt", "-s", "10", "-q", "70", input, output });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    // The run is not quiet, so standard error may hold the program's own lines; the test therefore
    // looks for the encoder's log prefix instead of expecting no output.
    EXPECT_EQ(run.standardError.find("Svt["), std::string::npos) << "SVT-AV1's banner reached the user: " << run.standardError;

    kestResult result;
    DecoderPtr decoder = parseFile(output, &result);
    ASSERT_EQ(result, KEST_RESULT_OK);
    EXPECT_EQ(decoder->imageCount, 6);
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK) << "frame " << i << ": " << decoder->diag.error;
        EXPECT_EQ(decoder->image->width, 128u);
        EXPECT_EQ(decoder->image->yuvFormat, KEST_PIXEL_FORMAT_YUV420);
    }
}

TEST(EncodeSVTCommand, LimitsFailWithTheLimitNamed)
{
    TemporaryDirectory directory;
    const std::string input = directory.file("in.y4m");
    const std::string stream = movingY4m(128, 72, 1);
    ASSERT_TRUE(writeText(input, stream));
    struct Case {
        std::vector<std::string> options;
        const char * message;
    };
    // Quality 100 must fail with the same message as --lossless. A tile column value of 5 means
    // 2^5 = 32 columns, twice the 16 that the message allows.
    const Case cases[] = {
        { { "--lossless" }, "no lossless coding" },
        { { "-q", "100" }, "no lossless coding" },
        { { "--tile-cols-log2", "5" }, "at most 16 tile columns" },
        { { "--layers", "2" }, "progressive layers" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.options.front());
        // The cases share one output name, so a file left by one case would also fail the
        // existence check of the cases after it.
        const std::string output = directory.file("refused.avif");
        std::vector<std::string> arguments = { "encode", "--codec", "svt", "-s", "10" };
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.insert(arguments.end(), { input, output });
        const CommandResult run = runKest(arguments);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.standardError.find(c.message), std::string::npos) << run.standardError;
        EXPECT_FALSE(fileExists(output));
    }
}

TEST(EncodeSVTCommand, VersionAndHelpNameIt)
{
    const CommandResult version = runKest({ "--version" });
    ASSERT_EQ(version.exitCode, 0);
    EXPECT_NE(version.standardOutput.find("svt [enc]:"), std::string::npos) << version.standardOutput;
    const CommandResult help = runKest({ "encode", "--help" });
    ASSERT_EQ(help.exitCode, 0);
    EXPECT_NE(help.standardOutput.find("svt (SVT-AV1)"), std::string::npos) << help.standardOutput;
    // The two file names are never created: an unknown codec has to be refused as a usage error,
    // exit code 2, with the list of codecs that can be chosen.
    const CommandResult unknown = runKest({ "encode", "--codec", "rav1e", "in.png", "out.avif" });
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.standardError.find("available: auto, aom, svt"), std::string::npos) << unknown.standardError;
}

} // namespace
} // namespace kest_test
