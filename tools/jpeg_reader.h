// Reads JPEG files with libjpeg-turbo: gray or RGB at 8 bits, the ICC profile (APP2), Exif and XMP
// (APP1). CMYK and YCCK files are refused: they need a colour conversion this program does not do.
#pragma once

#include <cstdio>
#include <string>

#include "source_picture.h"

// False with a one-line reason when the file is not a readable JPEG, and when its header claims
// more than maxPixels pixels (its size is then in picture->pixels, nothing allocated).
bool readJpeg(FILE * file, uint64_t maxPixels, SourcePicture * picture, std::string * error);
