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

// Reads a PNG or JPEG file (chosen by its first bytes); false with a one-line reason otherwise.
bool readSourcePicture(const std::string & path, SourcePicture * picture, std::string * error);
