// Reads JPEG files with libjpeg-turbo: gray or RGB at 8 bits, the ICC profile (APP2), Exif and XMP
// (APP1). CMYK and YCCK files are refused: they need a colour conversion this program does not do.
#pragma once

#include <cstdio>
#include <string>

#include "source_picture.h"

bool readJpeg(FILE * file, SourcePicture * picture, std::string * error);
