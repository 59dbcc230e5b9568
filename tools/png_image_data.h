// The image data of a PNG, the bytes its IDAT chunks carry: rows filtered, then deflated into one
// zlib stream; a large picture is filtered and compressed in pieces on several threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "picture.h"
#include "png_deflate.h"

// level is the command line's, 0 (stored, fastest) to 9 (smallest). threads is an upper bound: with more
// than one, a picture is cut into a few pieces per thread, none smaller than about a megabyte.
bool compressPngImageData(const RgbPicture & picture, int level, int threads, ZlibStream * zlibStream, std::string * error);
