// Reads a PNG back with libpng, samples and metadata chunks, for tests of written images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kest_test {

struct PngContent {
    uint32_t width = 0;
    uint32_t height = 0;
    int bitDepth = 0; // 8 or 16
    int channels = 0; // 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA
    std::vector<uint16_t> samples; // every channel of every pixel, rows packed, as read
    std::vector<uint8_t> icc; // iCCP profile
    std::vector<uint8_t> exif; // eXIf
    std::string xmp; // the iTXt chunk with the XMP keyword
    std::vector<uint8_t> cicp; // the cICP chunk's four bytes
};

bool readPng(const std::string & path, PngContent * content, std::string * error);

} // namespace kest_test
