// Images made in the test for the encoder: a deterministic pattern in every plane, and helpers
// that encode them and read the result back through this library's decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kest/kest.h"

namespace kest_test {

struct ImageDeleter {
    void operator()(kestImage * image) const { kestImageDestroy(image); }
};
using ImagePtr = std::unique_ptr<kestImage, ImageDeleter>;

struct EncoderDeleter {
    void operator()(kestEncoder * encoder) const { kestEncoderDestroy(encoder); }
};
using EncoderPtr = std::unique_ptr<kestEncoder, EncoderDeleter>;

struct DecoderDeleter {
    void operator()(kestDecoder * decoder) const { kestDecoderDestroy(decoder); }
};
using DecoderPtr = std::unique_ptr<kestDecoder, DecoderDeleter>;

struct TestImageSpec {
    uint32_t width = 32;
    uint32_t height = 24;
    uint32_t depth = 8;
    kestPixelFormat format = KEST_PIXEL_FORMAT_YUV420;
    kestRange range = KEST_RANGE_FULL;
    bool alpha = false;
    uint32_t seed = 0; // tells images (cells, frames) apart
};

// An image whose samples follow a smooth pattern with some detail, valid for its depth and range.
ImagePtr makeTestImage(const TestImageSpec & spec);

// Copies out and frees a kestRWData.
std::vector<uint8_t> takeBytes(kestRWData * data);

// Parses file with this library and decodes its first image into decoder->image; result holds
// the first failing call's result. The decoder keeps a view of file.
DecoderPtr decodeFile(const std::vector<uint8_t> & file, kestResult * result, kestCodecChoice codec = KEST_CODEC_CHOICE_AUTO);

// Encodes one still image with the encoder's settings; an empty vector when a call fails, with
// result set.
std::vector<uint8_t> encodeStill(kestEncoder * encoder, const kestImage * image, kestResult * result);

} // namespace kest_test
