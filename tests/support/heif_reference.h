// libheif (Debian's libheif 1.15, linked into the test binary only) as an independent decoder of
// still images: the primary image, in the chroma format the file is coded in, with its geometric
// transformations ignored. Its monochrome and alpha planes are the decoded samples; its colour
// planes are not (libheif 1.15 takes colour images through RGB and back, BT.601 full range with
// clipping, whatever YCbCr format is asked for).
#pragma once

#include <memory>
#include <string>

#include "kest/kest.h"
#include "support/plane_compare.h"

struct heif_context;
struct heif_image;

namespace kest_test {

class HeifReference
{
public:
    // Decodes the file's primary image as YCbCr in the given format (monochrome for YUV400).
    // Returns false and sets error when libheif cannot.
    bool decode(const std::string & path, kestPixelFormat format, std::string * error);

    // Y, U, V or alpha (an empty view when libheif produced no such plane).
    PlaneView plane(kestChannelIndex channel) const;
    // The bit depth libheif reports for the plane, 0 without it.
    uint32_t depth(kestChannelIndex channel) const;

private:
    struct ContextFree {
        void operator()(heif_context * context) const;
    };
    struct ImageFree {
        void operator()(heif_image * image) const;
    };
    std::unique_ptr<heif_context, ContextFree> context_;
    std::unique_ptr<heif_image, ImageFree> image_;
};

} // namespace kest_test
