// Shows a picture the way the file means it: the clean aperture crop, then the rotation, then the
// mirror, in the order ISO/IEC 23008-12 applies these transformative properties.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "picture.h"

// Applies image's transforms to picture (made from image at its full size). A clean aperture that
// does not describe a whole-pixel rectangle inside the image is left out, with a warning.
void applyDisplayTransforms(const kestImage & image, RgbPicture * picture, std::vector<std::string> * warnings);

// What a picture written as stored leaves out, in words: "the clean aperture 330x385, rotation
// 90° anticlockwise and the top-bottom mirror"; empty when the image has no transforms.
std::string transformsNotApplied(const kestImage & image);

// The Exif payload from its TIFF header on, as PNG's eXIf chunk wants it; with resetOrientation
// the orientation tag becomes 1 (the transforms are already in the pixels). Empty when the payload
// has no TIFF header.
std::vector<uint8_t> exifFromTiffHeader(const kestRWData & exif, bool resetOrientation);
