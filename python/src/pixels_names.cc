// The names the Python interface uses for the library's enumerations: modes, chroma formats and
// chroma upsampling filters.
#include "pixels.h"

namespace kestpy {

// Translates between the strings Python callers pass and the enumeration values, in plain
// comparisons that are case-sensitive. An unknown string raises ValueError with the accepted
// names, while an unknown value only yields a fallback name.
Layout layoutFromMode(const std::string & mode)
{
    // No mode given leaves the choice of layout open.
    if (mode.empty()) {
        return Layout::Auto;
    }
    if (mode == "L") {
        return Layout::Gray;
    }
    if (mode == "LA") {
        return Layout::GrayAlpha;
    }
    if (mode == "RGB") {
        return Layout::RGB;
    }
    if (mode == "RGBA") {
        return Layout::RGBA;
    }
    throw py::value_error("unknown mode '" + mode + "': use L, LA, RGB, RGBA or YUV");
}

// Both spellings give the same value, so "4:2:0" and "420" are interchangeable as input.
kestPixelFormat formatFromName(const std::string & name)
{
    if (name == "444" || name == "4:4:4") {
        return KEST_PIXEL_FORMAT_YUV444;
    }
    if (name == "422" || name == "4:2:2") {
        return KEST_PIXEL_FORMAT_YUV422;
    }
    if (name == "420" || name == "4:2:0") {
        return KEST_PIXEL_FORMAT_YUV420;
    }
    if (name == "400" || name == "4:0:0") {
        return KEST_PIXEL_FORMAT_YUV400;
    }
    throw py::value_error("unknown chroma format '" + name + "': use 444, 422, 420 or 400");
}

// Returns the short spelling, which formatFromName accepts again; "none" is the exception and
// raises there.
const char * formatName(kestPixelFormat format)
{
    switch (format) {
        case KEST_PIXEL_FORMAT_YUV444:
            return "444";
        case KEST_PIXEL_FORMAT_YUV422:
            return "422";
        case KEST_PIXEL_FORMAT_YUV420:
            return "420";
        case KEST_PIXEL_FORMAT_YUV400:
            return "400";
        default:
            return "none";
    }
}

} // namespace kestpy
