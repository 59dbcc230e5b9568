// Turns a picture read from PNG or JPEG into the planar image the encoder takes, through the
// library's RGB to YUV conversion, with its colour description and metadata.
#pragma once

#include <string>

#include "kest/kest.h"
#include "owned.h"
#include "source_picture.h"

using ImagePtr = Owned<kestImage, kestImageDestroy>;

struct ImageSettings {
    uint32_t depth = 0; // 0: defaultDepth()
    kestPixelFormat yuvFormat = KEST_PIXEL_FORMAT_NONE; // NONE: 4:4:4 lossless, else 4:2:0; 4:0:0 for gray
    int range = -1; // -1: full
    bool hasCicp = false; // the command line's code points replace the file's
    uint16_t colorPrimaries = 2;
    uint16_t transferCharacteristics = 2;
    uint16_t matrixCoefficients = 2;
    bool lossless = false;
    bool premultiply = false;
    bool ignoreExif = false;
    bool ignoreXMP = false;
    bool ignoreICC = false;
    bool applyOrientation = false; // turn the pixels upright by the Exif orientation
    int rotate = -1; // quarter turns anticlockwise, 0 to 3
    int mirror = -1;
};

// The depth a picture is coded at without --depth: 8 for 8-bit pictures; for deeper ones 12, or 16
// (through a sample transform) when they must come back exactly.
uint32_t defaultDepth(const RgbPicture & pixels, bool lossless);

// Fills *image (created here). False with a one-line reason.
bool makeImage(const SourcePicture & picture, const ImageSettings & settings, ImagePtr * image, std::string * error);

// The code points chosen for a picture: the command line's, the file's (cICP, or sRGB/gAMA/cHRM
// that match exactly), else BT.709 primaries and the sRGB transfer unless an ICC profile describes
// the colour; the matrix BT.601, or identity for lossless RGB.
void chooseCicp(const SourcePicture & picture, const ImageSettings & settings, kestImage * image);
