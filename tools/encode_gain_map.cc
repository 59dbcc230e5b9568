#include "encode_gain_map.h"

namespace {

using GainMapPtr = Owned<kestGainMap, kestGainMapDestroy>;

// Half the base's size in each direction: gain maps are smooth, and a quarter of the samples
// costs little in the rendition while keeping the file close to the plain picture's size.
uint32_t gainMapSide(uint32_t baseSide)
{
    return (baseSide + 1) / 2;
}

// The rendition as a YUV image that keeps its RGB exactly (4:4:4, identity matrix, 12 bits): it
// only passes through YUV on its way into the computation.
bool renditionImage(const std::string & path, const kestImage & base, ImagePtr * image, std::string * error)
{
    SourcePicture rendition;
    // The rendition has the picture's size, so a header claiming more is refused unread.
    const bool read = readSourcePicture(path, static_cast<uint64_t>(base.width) * base.height, &rendition, error);
    const bool tooLarge = exceedsMaxPixels(rendition.pixels.width, rendition.pixels.height, static_cast<uint64_t>(base.width) * base.height);
    if (!read && !tooLarge) {
        return false;
    }
    if (rendition.pixels.width != base.width || rendition.pixels.height != base.height) {
        *error = path + " is " + std::to_string(rendition.pixels.width) + "x" + std::to_string(rendition.pixels.height) + " but the picture is " +
                 std::to_string(base.width) + "x" + std::to_string(base.height) + ": the HDR rendition must have the same size";
        return false;
    }
    if (!rendition.colour.hasCicp) {
        *error = path + " does not say its colour by cICP (or sRGB, gAMA and cHRM): the gain map needs the rendition's primaries "
                        "and transfer function";
        return false;
    }
    ImageSettings settings;
    settings.depth = 12;
    settings.lossless = true;
    settings.ignoreExif = true;
    settings.ignoreXMP = true;
    settings.ignoreICC = true;
    return makeImage(rendition, settings, image, error);
}

} // namespace

bool attachGainMapFromRendition(const std::string & path, kestImage * base, std::string * error)
{
    ImagePtr alternate;
    if (!renditionImage(path, *base, &alternate, error)) {
        return false;
    }
    GainMapPtr gainMap(kestGainMapCreate());
    if (!gainMap) {
        *error = "out of memory";
        return false;
    }
    const bool gray = base->yuvFormat == KEST_PIXEL_FORMAT_YUV400 && alternate->yuvFormat == KEST_PIXEL_FORMAT_YUV400;
    gainMap->image = kestImageCreate(gainMapSide(base->width), gainMapSide(base->height), 8, gray ? KEST_PIXEL_FORMAT_YUV400 : KEST_PIXEL_FORMAT_YUV444);
    if (!gainMap->image) {
        *error = "out of memory";
        return false;
    }
    kestDiagnostics diag = {};
    const kestResult result = kestImageComputeGainMap(base, alternate.get(), gainMap.get(), &diag);
    if (result != KEST_RESULT_OK) {
        *error = std::string("cannot compute a gain map from ") + path + ": " + (diag.error[0] ? diag.error : kestResultToString(result));
        return false;
    }
    if (base->gainMap) {
        kestGainMapDestroy(base->gainMap);
    }
    base->gainMap = gainMap.release();
    return true;
}
