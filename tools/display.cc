/*
 * Moves pixels so that an image's crop, rotation and mirror properties end up in the pixel data
 * itself. Each operation is given as a mapping from a destination pixel back to its source pixel,
 * and one shared routine builds the new picture from it and replaces the old one, so the next
 * operation sees the new width and height. The remaining functions serve the metadata side: one
 * cuts Exif down to its TIFF part and can neutralise the orientation tag, the other puts into
 * words the transforms that were left out.
 */
#include "display.h"

#include <cstring>

namespace {

// Builds a width x height picture whose pixel (x, y) is source pixel sourceOf(x, y).
template <typename SourceOf>
void remap(RgbPicture * picture, uint32_t width, uint32_t height, SourceOf sourceOf)
{
    // The result is built apart and moved into *picture only after the loops, because the source
    // pixels are read until the last copy. sourceOf must stay inside the source picture: nothing
    // here checks sx and sy.
    RgbPicture result;
    result.width = width;
    result.height = height;
    result.channels = picture->channels;
    result.depth = picture->depth;
    result.pixels.resize(result.rowBytes() * height);
    const size_t pixelBytes = picture->pixelBytes();
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t * out = result.row(y);
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t sx = 0;
            uint32_t sy = 0;
            sourceOf(x, y, &sx, &sy);
            memcpy(out + x * pixelBytes, picture->row(sy) + sx * pixelBytes, pixelBytes);
        }
    }
    *picture = std::move(result);
}

void crop(RgbPicture * picture, const kestCropRect & rect)
{
    // The rectangle must lie inside the picture. With rect.x = 10, output column 0 reads source
    // column 10.
    remap(picture, rect.width, rect.height, [&](uint32_t x, uint32_t y, uint32_t * sx, uint32_t * sy) {
        *sx = rect.x + x;
        *sy = rect.y + y;
    });
}

// 'irot' turns the picture anticlockwise by angle x 90 degrees.
void rotate(RgbPicture * picture, uint8_t angle)
{
    const uint32_t w = picture->width;
    const uint32_t h = picture->height;
    switch (angle & 3) {
        case 1:
            // A quarter turn swaps width and height. Output pixel (0, 0) reads source (w - 1, 0),
            // so the top right corner moves to the top left.
            remap(picture, h, w, [&](uint32_t x, uint32_t y, uint32_t * sx, uint32_t * sy) {
                *sx = w - 1 - y;
                *sy = x;
            });
            break;
        case 2:
            remap(picture, w, h, [&](uint32_t x, uint32_t y, uint32_t * sx, uint32_t * sy) {
                *sx = w - 1 - x;
                *sy = h - 1 - y;
            });
            break;
        case 3:
            remap(picture, h, w, [&](uint32_t x, uint32_t y, uint32_t * sx, uint32_t * sy) {
                *sx = y;
                *sy = h - 1 - x;
            });
            break;
        default:
            break;
    }
}

// 'imir' as ISO/IEC 23008-12:2022 words it: axis 0 exchanges the top and bottom parts (Exif
// orientation 4), axis 1 the left and right parts (Exif orientation 2).
void mirror(RgbPicture * picture, uint8_t axis)
{
    const uint32_t w = picture->width;
    const uint32_t h = picture->height;
    remap(picture, w, h, [&](uint32_t x, uint32_t y, uint32_t * sx, uint32_t * sy) {
        *sx = axis == 0 ? x : w - 1 - x;
        *sy = axis == 0 ? h - 1 - y : y;
    });
}

} // namespace

void applyDisplayTransforms(const kestImage & image, RgbPicture * picture, std::vector<std::string> * warnings)
{
    // The crop comes first because its rectangle is computed from the stored width and height,
    // which a quarter turn would swap.
    if (image.transformFlags & KEST_TRANSFORM_CLAP) {
        kestCropRect rect;
        kestDiagnostics diag;
        diag.error[0] = '\0';
        if (kestCropRectFromCleanApertureBox(&rect, &image.clap, image.width, image.height, &diag)) {
            crop(picture, rect);
        } else {
            warnings->push_back(std::string("clean aperture not applied: ") + diag.error);
        }
    }
    if (image.transformFlags & KEST_TRANSFORM_IROT) {
        rotate(picture, image.irot.angle);
    }
    if (image.transformFlags & KEST_TRANSFORM_IMIR) {
        mirror(picture, image.imir.axis);
    }
}

std::vector<uint8_t> exifFromTiffHeader(const kestRWData & exif, bool resetOrientation)
{
    uint64_t tiffOffset = 0;
    if (exif.size == 0 || kestGetExifTiffHeaderOffset(exif.data, exif.size, &tiffOffset) != KEST_RESULT_OK) {
        return {};
    }
    // The copy starts at the TIFF header, so the orientation offset found below counts from there
    // and the caller's payload stays unchanged.
    std::vector<uint8_t> tiff(exif.data + tiffOffset, exif.data + exif.size);
    uint64_t orientationOffset = 0;
    if (resetOrientation && kestGetExifOrientationOffset(tiff.data(), tiff.size(), &orientationOffset) == KEST_RESULT_OK &&
        orientationOffset < tiff.size()) {
        tiff[orientationOffset] = 1;
    }
    return tiff;
}

std::string transformsNotApplied(const kestImage & image)
{
    std::vector<std::string> parts;
    if (image.transformFlags & KEST_TRANSFORM_CLAP) {
        kestCropRect rect;
        kestDiagnostics diag = {};
        parts.push_back(kestCropRectFromCleanApertureBox(&rect, &image.clap, image.width, image.height, &diag)
                            ? "the clean aperture " + std::to_string(rect.width) + "x" + std::to_string(rect.height)
                            : std::string("the clean aperture"));
    }
    if (image.transformFlags & KEST_TRANSFORM_IROT) {
        // Only the low two bits of the angle count, as in rotate: 3 gives 270 degrees.
        parts.push_back("rotation " + std::to_string((image.irot.angle & 3) * 90) + "\u00b0 anticlockwise");
    }
    if (image.transformFlags & KEST_TRANSFORM_IMIR) {
        parts.push_back(image.imir.axis == 0 ? "the top-bottom mirror" : "the left-right mirror");
    }
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        // Two parts read "a and b", three read "a, b and c".
        text += (i == 0 ? "" : (i + 1 == parts.size() ? " and " : ", ")) + parts[i];
    }
    return text;
}
