// A gain map computed from an HDR rendition of the picture being encoded: displays with HDR
// headroom then show that rendition, every other reader the picture itself.
#pragma once

#include <string>

#include "encode_image.h"

// Reads the HDR rendition at path (a PNG or JPEG of the same size, its colour described by cICP
// or sRGB/gAMA/cHRM), computes a gain map that turns base into it and hangs the gain map on base.
// False with a one-line reason.
bool attachGainMapFromRendition(const std::string & path, kestImage * base, std::string * error);
