// Pixels between the library's planar images and NumPy arrays of shape (height, width, channels):
// decoding in pixels_decoded.cc, encoding input in pixels_input.cc, the names of modes and formats
// in pixels_names.cc.
#pragma once

#include "binding.h"

namespace kestpy {

// Channel layouts of decoded arrays; Auto picks gray or colour from the image's chroma format and
// adds alpha when the image has it.
enum class Layout { Auto, Gray, GrayAlpha, RGB, RGBA };

// "" or None, "L", "LA", "RGB", "RGBA"; ValueError for any other.
Layout layoutFromMode(const std::string & mode);

// The image converted by the library straight into a new array (uint8 at depth 8, uint16 above,
// values as stored). With orient, the clean aperture, rotation and mirror are applied: a crop
// on whole chroma samples converts only the cropped view; rotation, mirror and crops between
// chroma samples make one copy of the converted array.
struct OutputSettings {
    Layout layout = Layout::Auto;
    bool orient = true;
    int threads = 1;
    uint32_t depth = 0; // 0: the image's own; else 8 to 16, values scaled by the conversion
    kestChromaUpsampling upsampling = KEST_CHROMA_UPSAMPLING_AUTOMATIC;
};
// With out (not None), the pixels go into that array instead, which must have the result's shape
// and dtype, be writeable and have its pixels contiguous within rows (TypeError, ValueError);
// when the orientation moves pixels they are converted first and copied in.
py::array imageToArray(const kestImage * image, const OutputSettings & settings, const py::object & out = py::none());

// "automatic", "fastest", "best", "nearest" or "bilinear"; ValueError for any other.
kestChromaUpsampling upsamplingFromName(const std::string & name);

// array (converted from image at full size) with the clean aperture, rotation and mirror of image
// applied: a view when nothing moves, else one contiguous copy.
py::array orientArray(const py::array & array, const kestImage * image);

// The stored planes as 2-D arrays (copies, since the decoder reuses its planes): a dict with
// "Y", and "U" and "V" unless the image is monochrome, and "A" with alpha.
py::dict imageToPlanes(const kestImage * image);

// How arrays become images to encode.
struct PixelSettings {
    uint32_t depth = 0; // 0: 8 for uint8 arrays; uint16 arrays must name theirs
    uint32_t storedDepth = 0; // depth of the image made; 0: the array's (else values are rescaled)
    kestPixelFormat format = KEST_PIXEL_FORMAT_NONE; // NONE: 4:0:0 for gray, 4:4:4 lossless, else 4:2:0
    kestRange range = KEST_RANGE_FULL;
    bool cicpGiven = false;
    uint16_t colorPrimaries = 1; // BT.709
    uint16_t transferCharacteristics = 13; // sRGB
    uint16_t matrixCoefficients = 6; // BT.601
    bool lossless = false;
    bool premultiplied = false;
};

// A new image holding the array's pixels as YUV (and alpha for 2 or 4 channels). TypeError for
// another dtype, ValueError for a wrong shape, depth or layout in memory.
ImagePtr arrayToImage(const py::array & array, const PixelSettings & settings);

// The chroma format named by "444", "422", "420" or "400" (also "4:2:0" etc.); ValueError else.
kestPixelFormat formatFromName(const std::string & name);
const char * formatName(kestPixelFormat format);

} // namespace kestpy
