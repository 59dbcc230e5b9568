// The PNG writer's own image data path: every layout reads back through libpng to exactly the
// samples written, pieces compressed apart join into one valid zlib stream, and the threaded
// output holds the same data as the single-threaded one.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "png_deflate.h"
#include "png_image_data.h"
#include "png_writer.h"
#include "support/command.h"
#include "support/corpus.h"
#include "support/png_reader.h"

using namespace kest_test;

namespace {

// Smooth gradients with a little noise, so that every row filter wins somewhere and deflate finds
// both matches and literals.
RgbPicture makePicture(uint32_t width, uint32_t height, uint32_t channels, uint32_t depth, uint32_t seed = 1)
{
    RgbPicture picture;
    picture.width = width;
    picture.height = height;
    picture.channels = channels;
    picture.depth = depth;
    picture.pixels.resize(picture.rowBytes() * height);
    const uint32_t maximum = depth > 8 ? 65535 : 255;
    uint32_t state = seed;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t c = 0; c < channels; ++c) {
                state = state * 1664525u + 1013904223u;
                const uint32_t smooth = (x * (c + 3) * maximum / (width + 7) + y * (c + 1) * maximum / (height + 5)) % (maximum + 1);
                const uint32_t value = (smooth + (state >> 29)) % (maximum + 1);
                uint8_t * sample = picture.row(y) + (size_t(x) * channels + c) * (depth > 8 ? 2 : 1);
                if (depth > 8) {
                    const uint16_t word = static_cast<uint16_t>(value);
                    memcpy(sample, &word, 2); // host order, as the picture holds it
                } else {
                    *sample = static_cast<uint8_t>(value);
                }
            }
        }
    }
    return picture;
}

std::vector<uint16_t> samplesOf(const RgbPicture & picture)
{
    std::vector<uint16_t> samples;
    for (uint32_t y = 0; y < picture.height; ++y) {
        const uint8_t * row = picture.row(y);
        for (size_t i = 0; i < size_t(picture.width) * picture.channels; ++i) {
            uint16_t word = row[i];
            if (picture.depth > 8) {
                memcpy(&word, row + 2 * i, 2);
            }
            samples.push_back(word);
        }
    }
    return samples;
}

bool writePngFile(const std::string & path, const RgbPicture & picture, int level, int threads, std::string * error)
{
    FILE * file = fopen(path.c_str(), "wb");
    if (!file) {
        *error = "cannot create " + path;
        return false;
    }
    std::vector<std::string> warnings;
    const bool written = writePng(file, picture, PngMetadata(), level, threads, error, &warnings);
    return fclose(file) == 0 && written;
}

std::vector<uint8_t> joined(const ZlibStream & stream)
{
    std::vector<uint8_t> bytes;
    stream.forEachPart([&](const uint8_t * data, size_t size) { bytes.insert(bytes.end(), data, data + size); });
    return bytes;
}

// zlib's own inflate over a whole stream, which also checks the Adler-32 at its end.
bool inflateWithZlib(const std::vector<uint8_t> & stream, size_t expectedSize, std::vector<uint8_t> * data)
{
    data->resize(expectedSize + 1); // room for one byte too many, which must not come
    uLongf size = static_cast<uLongf>(data->size());
    if (uncompress(data->data(), &size, stream.data(), static_cast<uLong>(stream.size())) != Z_OK) {
        return false;
    }
    data->resize(size);
    return size == expectedSize;
}

TEST(PngWriter, EveryLayoutReadsBackExactly)
{
    struct Size {
        uint32_t width, height;
    };
    const Size sizes[] = { { 1, 1 }, { 1, 23 }, { 29, 1 }, { 33, 17 } };
    TemporaryDirectory directory;
    for (const uint32_t depth : { 8u, 16u }) {
        for (const uint32_t channels : { 1u, 2u, 3u, 4u }) {
            for (const Size size : sizes) {
                for (const int level : { 0, 1, 6, 9 }) {
                    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + ", " + std::to_string(depth) + "-bit, " +
                                 std::to_string(channels) + " channels, level " + std::to_string(level));
                    const RgbPicture picture = makePicture(size.width, size.height, channels, depth, size.width + level);
                    const std::string path = directory.file("out.png");
                    std::string error;
                    ASSERT_TRUE(writePngFile(path, picture, level, 1, &error)) << error;
                    PngContent read;
                    ASSERT_TRUE(readPng(path, &read, &error)) << error;
                    EXPECT_EQ(read.width, size.width);
                    EXPECT_EQ(read.height, size.height);
                    EXPECT_EQ(read.bitDepth, static_cast<int>(depth));
                    EXPECT_EQ(read.channels, static_cast<int>(channels));
                    EXPECT_TRUE(read.samples == samplesOf(picture));
                }
            }
        }
    }
}

// A large picture is cut into one piece per thread; the joined stream must inflate (zlib checks
// the combined Adler-32) to the very bytes of the single-piece stream, and read back exactly.
TEST(PngWriter, ThreadedOutputDecodesLikeSingleThreaded)
{
    const RgbPicture picture = makePicture(401, 1000, 4, 16); // about 3.2 MB of filtered rows
    const size_t filteredSize = size_t(picture.height) * (picture.rowBytes() + 1);
    ZlibStream single;
    ZlibStream threaded;
    std::string error;
    ASSERT_TRUE(compressPngImageData(picture, 6, 1, &single, &error)) << error;
    ASSERT_TRUE(compressPngImageData(picture, 6, 8, &threaded, &error)) << error;
    EXPECT_EQ(single.pieces.size(), 1u);
    EXPECT_EQ(threaded.pieces.size(), 3u) << "no piece under a megabyte";
    std::vector<uint8_t> singleData;
    std::vector<uint8_t> threadedData;
    ASSERT_TRUE(inflateWithZlib(joined(single), filteredSize, &singleData));
    ASSERT_TRUE(inflateWithZlib(joined(threaded), filteredSize, &threadedData));
    EXPECT_TRUE(singleData == threadedData);

    TemporaryDirectory directory;
    ASSERT_TRUE(writePngFile(directory.file("threaded.png"), picture, 6, 8, &error)) << error;
    PngContent read;
    ASSERT_TRUE(readPng(directory.file("threaded.png"), &read, &error)) << error;
    EXPECT_TRUE(read.samples == samplesOf(picture));
}

// The join rewrites bits at the final block's header and end, which fall at every bit offset
// across these lengths; the long input spans several deflate blocks, so the final block is not
// the first.
TEST(PngDeflate, PiecesOfEveryLengthJoinIntoOneStream)
{
    std::vector<uint8_t> data(800000);
    uint32_t state = 7;
    for (size_t i = 0; i < data.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        // Stretches of text-like repetition between stretches of noise change the statistics
        // often enough for libdeflate to end blocks early.
        data[i] = (i / 20000) % 2 ? static_cast<uint8_t>(state >> 24) : static_cast<uint8_t>("kest writes PNG "[i % 16] + (state >> 30));
    }
    std::vector<size_t> lengths;
    for (size_t length = 1; length <= 96; ++length) {
        lengths.push_back(length);
    }
    lengths.push_back(data.size() - 1000);
    for (const int level : { 0, 1, 6, 12 }) {
        for (const size_t length : lengths) {
            SCOPED_TRACE("level " + std::to_string(level) + ", first piece " + std::to_string(length) + " bytes");
            const size_t rest = 1000;
            std::vector<DeflatePiece> pieces(3);
            std::string error;
            PieceCompressor compressor(level); // one compressor for all three, as each thread keeps one
            ASSERT_TRUE(compressor.compress(data.data(), length, false, &pieces[0], &error)) << error;
            ASSERT_TRUE(compressor.compress(data.data() + length, rest / 2, false, &pieces[1], &error)) << error;
            ASSERT_TRUE(compressor.compress(data.data() + length + rest / 2, rest / 2, true, &pieces[2], &error)) << error;
            std::vector<uint8_t> inflated;
            ASSERT_TRUE(inflateWithZlib(joined(makeZlibStream(std::move(pieces), level)), length + rest, &inflated));
            EXPECT_EQ(memcmp(inflated.data(), data.data(), inflated.size()), 0);
        }
    }
}

TEST(PngWriter, HigherLevelsWriteSmallerFiles)
{
    const RgbPicture picture = makePicture(256, 128, 3, 8);
    TemporaryDirectory directory;
    std::vector<long> sizes;
    for (const int level : { 0, 1, 6, 9 }) {
        const std::string path = directory.file("level" + std::to_string(level) + ".png");
        std::string error;
        ASSERT_TRUE(writePngFile(path, picture, level, 1, &error)) << error;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(readFile(path, &bytes));
        sizes.push_back(static_cast<long>(bytes.size()));
    }
    EXPECT_GT(sizes[0], long(picture.pixels.size())) << "level 0 stores the rows as they are";
    EXPECT_LT(sizes[1], sizes[0]);
    EXPECT_LE(sizes[2], sizes[1]);
    EXPECT_LE(sizes[3], sizes[2]);
}

} // namespace
