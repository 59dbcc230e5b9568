// Writes a picture as PNG: chunks and metadata through libpng, the image data filtered and
// compressed by our own faster path (png_image_data.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "picture.h"

struct PngMetadata {
    std::vector<uint8_t> icc; // written as iCCP
    std::vector<uint8_t> exif; // from the TIFF header on; written as eXIf
    std::string xmp; // written as an iTXt chunk with the XMP keyword
    // CICP colour primaries and transfer characteristics, written as a cICP chunk when there is
    // no ICC profile and both are specified.
    uint16_t colorPrimaries = KEST_COLOR_PRIMARIES_UNSPECIFIED;
    uint16_t transferCharacteristics = KEST_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
};

// compressionLevel runs from 0 (stored, fastest) to 9 (smallest), as zlib's levels do; a large
// picture is compressed on up to threads threads. Problems libpng can work around (such as an ICC
// profile it refuses to embed) are appended to warnings; anything else fails with a message in error.
bool writePng(FILE * file,
              const RgbPicture & picture,
              const PngMetadata & metadata,
              int compressionLevel,
              int threads,
              std::string * error,
              std::vector<std::string> * warnings);
