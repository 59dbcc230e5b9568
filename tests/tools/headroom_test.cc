// `kest decode --headroom` and the gain map part of `kest info`, run as a user would.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "support/command.h"
#include "support/encode_images.h"
#include "support/png_reader.h"

namespace {

// A small lossless file whose gain map brightens the base 2^(3 w) times at most (3 stops at the
// alternate headroom 3), alternate rendition in BT.2020.
std::vector<uint8_t> gainMapFile(bool withGainMap)
{
    kest_test::TestImageSpec spec;
    spec.width = 32;
    spec.height = 16;
    kest_test::ImagePtr image = kest_test::makeTestImage(spec);
    image->colorPrimaries = 1;
    image->transferCharacteristics = 13;
    image->matrixCoefficients = 6;
    if (withGainMap) {
        kest_test::TestImageSpec gainSpec;
        gainSpec.width = 16;
        gainSpec.height = 8;
        gainSpec.format = KEST_PIXEL_FORMAT_YUV400;
        gainSpec.seed = 3;
        image->gainMap = kestGainMapCreate();
        image->gainMap->image = kest_test::makeTestImage(gainSpec).release();
        for (int c = 0; c < 3; ++c) {
            image->gainMap->gainMapMin[c] = { 0, 1 };
            image->gainMap->gainMapMax[c] = { 3, 1 };
            image->gainMap->baseOffset[c] = { 1, 64 };
            image->gainMap->alternateOffset[c] = { 1, 64 };
        }
        image->gainMap->gainMapGamma[1] = { 1, 2 }; // channels differ: three records
        image->gainMap->alternateHdrHeadroom = { 3, 1 };
        image->gainMap->altColorPrimaries = 9;
        image->gainMap->altTransferCharacteristics = 16;
    }
    kest_test::EncoderPtr encoder(kestEncoderCreate());
    encoder->quality = 100;
    encoder->speed = 9;
    kestResult result;
    std::vector<uint8_t> file = kest_test::encodeStill(encoder.get(), image.get(), &result);
    EXPECT_EQ(result, KEST_RESULT_OK) << encoder->diag.error;
    return file;
}

std::string writeTemporary(const kest_test::TemporaryDirectory & directory, const std::string & name, const std::vector<uint8_t> & bytes)
{
    const std::string path = directory.file(name);
    FILE * stream = fopen(path.c_str(), "wb");
    EXPECT_NE(stream, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), stream);
    fclose(stream);
    return path;
}

} // namespace

// The rendition for headroom 3 is a 16-bit PNG named BT.2020 / PQ by cICP (HLG when asked), brighter
// than the one for an SDR display; a file without a gain map is refused, and so is an 8-bit PNG.
TEST(KestHeadroom, DecodeWritesTheRenditionForTheDisplay)
{
    kest_test::TemporaryDirectory directory;
    const std::string input = writeTemporary(directory, "gain_map.avif", gainMapFile(true));
    const std::string hdr = directory.file("hdr.png");
    const std::string sdr = directory.file("sdr.png");
    kest_test::CommandResult run = kest_test::runCommand(KEST_TOOL_PATH, { "decode", "--headroom", "3", input, hdr });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    run = kest_test::runCommand(KEST_TOOL_PATH, { "decode", "--headroom", "0", input, sdr });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;

    kest_test::PngContent bright, plain;
    std::string error;
    ASSERT_TRUE(kest_test::readPng(hdr, &bright, &error)) << error;
    ASSERT_TRUE(kest_test::readPng(sdr, &plain, &error)) << error;
    EXPECT_EQ(bright.bitDepth, 16);
    EXPECT_EQ(bright.width, 32u);
    EXPECT_EQ(bright.cicp, (std::vector<uint8_t>{ 9, 16, 0, 1 }));
    EXPECT_EQ(plain.cicp, (std::vector<uint8_t>{ 9, 16, 0, 1 }));
    // In PQ, the 3-stop rendition is brighter on average than the base shown on an SDR display.
    double brightSum = 0, plainSum = 0;
    for (size_t i = 0; i < bright.samples.size(); ++i) {
        brightSum += bright.samples[i];
        plainSum += plain.samples[i];
    }
    EXPECT_GT(brightSum, plainSum * 1.2);

    run = kest_test::runCommand(KEST_TOOL_PATH, { "decode", "--headroom", "2", "--hdr-transfer", "hlg", input, hdr });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    ASSERT_TRUE(kest_test::readPng(hdr, &bright, &error)) << error;
    EXPECT_EQ(bright.cicp, (std::vector<uint8_t>{ 9, 18, 0, 1 }));

    const std::string noGainMap = writeTemporary(directory, "plain.avif", gainMapFile(false));
    run = kest_test::runCommand(KEST_TOOL_PATH, { "decode", "--headroom", "2", noGainMap, directory.file("none.png") });
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.standardError.find("no gain map"), std::string::npos) << run.standardError;
    run = kest_test::runCommand(KEST_TOOL_PATH, { "decode", "--headroom", "2", "--depth", "8", input, directory.file("eight.png") });
    EXPECT_EQ(run.exitCode, 2);
}

// `kest info` shows every channel's numbers: as fractions and decimals in JSON, and as text; the
// headrooms as fractions in JSON and decimals in text.
TEST(KestHeadroom, InfoShowsTheGainMapMetadata)
{
    kest_test::TemporaryDirectory directory;
    const std::string input = writeTemporary(directory, "gain_map.avif", gainMapFile(true));
    kest_test::CommandResult run = kest_test::runCommand(KEST_TOOL_PATH, { "info", "--json", input });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    const nlohmann::json info = nlohmann::json::parse(run.standardOutput);
    const nlohmann::json & channels = info["image"]["gainMap"]["channels"];
    ASSERT_EQ(channels.size(), 3u);
    EXPECT_EQ(channels[0]["gainMapMax"], nlohmann::json::array({ 3, 1 }));
    EXPECT_EQ(channels[1]["gainMapGamma"], nlohmann::json::array({ 1, 2 }));
    EXPECT_DOUBLE_EQ(channels[2]["values"]["baseOffset"].get<double>(), 1.0 / 64);
    EXPECT_EQ(info["image"]["gainMap"]["alternateHdrHeadroom"], nlohmann::json::array({ 3, 1 }));

    run = kest_test::runCommand(KEST_TOOL_PATH, { "info", input });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_NE(run.standardOutput.find("G:            min 0/1 (0), max 3/1 (3), gamma 1/2 (0.5)"), std::string::npos) << run.standardOutput;
    EXPECT_NE(run.standardOutput.find("Gain map:       headroom base 0, alternate 3\n"), std::string::npos) << run.standardOutput;
}
