// Reads PNG files with libpng: every colour type and depth, interlaced or not, with iCCP, cICP,
// sRGB/gAMA/cHRM (as code points where they match one exactly), eXIf and the XMP iTXt chunk.
#pragma once

#include <cstdio>
#include <string>

#include "source_picture.h"

// Palette and low-depth gray become 8-bit samples, tRNS becomes an alpha channel; 16-bit samples
// are kept. False with a one-line reason when the file is not a readable PNG, and when its header
// claims more than maxPixels pixels (its size is then in picture->pixels, nothing allocated).
bool readPng(FILE * file, uint64_t maxPixels, SourcePicture * picture, std::string * error);
