// A picture read from PNG or JPEG for encoding: interleaved samples plus the colour description and
// metadata the file carried.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "picture.h"

struct SourceColour {
    std::vector<uint8_t> icc; // ICC profile bytes, empty when none
    bool hasCicp = false; // a cICP chunk, or gAMA/cHRM/sRGB that map exactly to code points
    uint16_t colorPrimaries = 2;
    uint16_t transferCharacteristics = 2;
    uint16_t matrixCoefficients = 2; // only from cICP; RGB files leave the matrix to the encoder
    bool fullRange = true;
};

struct SourcePicture {
    RgbPicture pixels;
    SourceColour colour;
    std::vector<uint8_t> exif; // starting at the TIFF header
    std::string xmp;
};

// True when a header's size claims more than maxPixels pixels. The readers ask before allocating
// anything for the pixels, and leave the claimed width and height in the picture when it is.
bool exceedsMaxPixels(uint32_t width, uint32_t height, uint64_t maxPixels);

// "WxH (N pixels), more than --max-pixels M allows": why a picture was refused for its size.
std::string maxPixelsRefusal(uint32_t width, uint32_t height, uint64_t maxPixels);

// Reads a PNG or JPEG file (chosen by its first bytes) of at most maxPixels pixels; false with a
// one-line reason otherwise (also when its memory cannot be had).
bool readSourcePicture(const std::string & path, uint64_t maxPixels, SourcePicture * picture, std::string * error);
