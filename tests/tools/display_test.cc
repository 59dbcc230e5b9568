// `kest decode` (and --stored) on the link-u kimono files. Each kimono.<variant>.png is the picture that
// was coded (the variant's pixels as stored: rotated, mirrored); the file's 'irot', 'imir' and
// 'clap' undo that, so every variant must display as the upright kimono.png, and the cropped ones
// as kimono.crop.png. The encodes are lossy, so pictures are compared by PSNR.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command.h"
#include "support/corpus.h"
#include "support/png_reader.h"
#include "tools/kest_program.h"

using namespace kest_test;

namespace {

// The files measure 34.4 to 35.6 dB against their references; a wrong turn or flip falls to
// about 11 dB.
constexpr double kMinimumPsnr = 30.0;

struct DisplayCase {
    const char * file;
    const char * displayed; // how the file must look
    const char * stored; // the coded picture, before the transforms
};

constexpr DisplayCase kCases[] = {
    { "kimono.avif", "kimono.png", "kimono.png" },
    { "kimono.crop.avif", "kimono.crop.png", "kimono.png" },
    { "kimono.rotate90.avif", "kimono.png", "kimono.rotate90.png" },
    { "kimono.rotate270.avif", "kimono.png", "kimono.rotate270.png" },
    { "kimono.mirror-horizontal.avif", "kimono.png", "kimono.mirror-horizontal.png" },
    { "kimono.mirror-vertical.avif", "kimono.png", "kimono.mirror-vertical.png" },
    { "kimono.mirror-vertical.rotate270.avif", "kimono.png", "kimono.mirror-vertical.rotate270.png" },
    { "kimono.mirror-vertical.rotate270.crop.avif", "kimono.crop.png", "kimono.mirror-vertical.rotate270.png" },
};

void expectLooksLike(const std::string & written, const std::string & reference)
{
    PngContent actual;
    PngContent expected;
    std::string error;
    ASSERT_TRUE(readPng(written, &actual, &error)) << error;
    ASSERT_TRUE(readPng(reference, &expected, &error)) << error;
    ASSERT_EQ(actual.width, expected.width) << reference;
    ASSERT_EQ(actual.height, expected.height) << reference;
    ASSERT_EQ(actual.channels, expected.channels);
    ASSERT_EQ(actual.bitDepth, 8);
    EXPECT_GT(psnr8(actual, expected), kMinimumPsnr) << "against " << reference;
}

TEST(DisplayTest, KimonoFilesLookAsTheirTransformsMean)
{
    const std::string folder = corpusDirectory() + "/link-u/";
    std::vector<uint8_t> probe;
    if (!readFile(folder + "kimono.png", &probe)) {
        GTEST_SKIP() << "no kimono files in " << folder;
    }
    for (const DisplayCase & c : kCases) {
        SCOPED_TRACE(c.file);
        TemporaryDirectory directory;
        // By default the program writes the picture as it is meant to be seen; --display says the same.
        for (const std::vector<std::string> & display : { std::vector<std::string>{}, std::vector<std::string>{ "--display" } }) {
            std::vector<std::string> arguments = { "decode", "--quiet", "--png-compress", "1", folder + c.file, directory.file("displayed.png") };
            arguments.insert(arguments.end(), display.begin(), display.end());
            const CommandResult displayed = runKest(arguments);
            ASSERT_EQ(displayed.exitCode, 0) << displayed.standardError;
            expectLooksLike(directory.file("displayed.png"), folder + c.displayed);
        }

        // With --stored it writes the picture as coded, and says what it did not apply.
        const CommandResult stored = runKest({ "decode", "--stored", "--png-compress", "1", folder + c.file, directory.file("stored.png") });
        ASSERT_EQ(stored.exitCode, 0) << stored.standardError;
        expectLooksLike(directory.file("stored.png"), folder + c.stored);
        const bool transformed = std::string(c.file) != "kimono.avif";
        EXPECT_EQ(stored.standardError.find("stored picture written: ") != std::string::npos, transformed) << stored.standardError;
    }
}

} // namespace
