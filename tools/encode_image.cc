/*
 * Converts a decoded gray or RGB picture, with or without alpha, into a planar image ready for
 * encoding. makeImage drives it: it turns the pixels upright if asked, picks depth and format,
 * creates the image, sets range, alpha mode and code points, converts, and attaches the metadata
 * last. The order matters, because the conversion is handed the target with those properties and
 * the metadata step must see the Exif block as the orientation step left it.
 */
#include "encode_image.h"

#include <algorithm>

#include "display.h"

namespace {

constexpr uint16_t kPrimariesBT709 = 1;
constexpr uint16_t kTransferSRGB = 13;
constexpr uint16_t kMatrixIdentity = 0;
constexpr uint16_t kMatrixBT601 = 6;

// Channel counts run 1 gray, 2 gray with alpha, 3 RGB, 4 RGBA; the helpers below rely on the same
// numbering.
bool isGray(const RgbPicture & pixels)
{
    return pixels.channels <= 2;
}

bool hasAlpha(const RgbPicture & pixels)
{
    return pixels.channels == 2 || pixels.channels == 4;
}

kestRGBFormat rgbFormatOf(const RgbPicture & pixels)
{
    // Indexed by channel count, so entry 0 is just a filler and channels must not exceed 4.
    static const kestRGBFormat kFormats[] = { KEST_RGB_FORMAT_RGB, KEST_RGB_FORMAT_GRAY, KEST_RGB_FORMAT_GRAYA, KEST_RGB_FORMAT_RGB,
                                              KEST_RGB_FORMAT_RGBA };
    return kFormats[pixels.channels];
}

// An explicit format wins, even for gray or lossless input. Otherwise lossless colour stays 4:4:4,
// because subsampling would discard chroma samples.
kestPixelFormat chooseFormat(const RgbPicture & pixels, const ImageSettings & settings)
{
    if (settings.yuvFormat != KEST_PIXEL_FORMAT_NONE) {
        return settings.yuvFormat;
    }
    if (isGray(pixels)) {
        return KEST_PIXEL_FORMAT_YUV400;
    }
    return settings.lossless ? KEST_PIXEL_FORMAT_YUV444 : KEST_PIXEL_FORMAT_YUV420;
}

bool setMetadata(const SourcePicture & picture, const ImageSettings & settings, const std::vector<uint8_t> & exif, kestImage * image,
                 std::string * error)
{
    // Each step runs only while result is still OK, so the message below reports the first
    // failure.
    kestResult result = KEST_RESULT_OK;
    if (!settings.ignoreICC && !picture.colour.icc.empty()) {
        result = kestImageSetProfileICC(image, picture.colour.icc.data(), picture.colour.icc.size());
    }
    if (result == KEST_RESULT_OK && !settings.ignoreExif && !exif.empty()) {
        // Also sets the rotation and mirror from the Exif orientation, so that viewers show the
        // picture upright as the camera meant it.
        result = kestImageSetMetadataExif(image, exif.data(), exif.size());
    }
    if (result == KEST_RESULT_OK && !settings.ignoreXMP && !picture.xmp.empty()) {
        result = kestImageSetMetadataXMP(image, reinterpret_cast<const uint8_t *>(picture.xmp.data()), picture.xmp.size());
    }
    if (result != KEST_RESULT_OK) {
        *error = std::string("cannot attach the metadata: ") + kestResultToString(result);
        return false;
    }
    // The overrides come after the Exif step because that step sets the rotation and mirror
    // itself. Rotate 0 clears the flag and so cancels an Exif rotation; -1 leaves the Exif value
    // standing.
    if (settings.rotate >= 0) {
        image->irot.angle = static_cast<uint8_t>(settings.rotate);
        image->transformFlags = settings.rotate == 0 ? image->transformFlags & ~KEST_TRANSFORM_IROT : image->transformFlags | KEST_TRANSFORM_IROT;
    }
    if (settings.mirror >= 0) {
        image->imir.axis = static_cast<uint8_t>(settings.mirror);
        image->transformFlags |= KEST_TRANSFORM_IMIR;
    }
    return true;
}

// The Exif orientation applied to the pixels; the Exif kept says orientation 1 from then on.
void applyOrientation(const SourcePicture & picture, RgbPicture * pixels, std::vector<uint8_t> * exif)
{
    // A scratch image lets the library translate the Exif orientation into rotation and mirror,
    // which are then applied to the pixels. If that fails, pixels and Exif both stay as they were,
    // so they still agree with each other.
    ImagePtr orientation(kestImageCreateEmpty());
    if (!orientation || kestImageSetMetadataExif(orientation.get(), exif->data(), exif->size()) != KEST_RESULT_OK) {
        return;
    }
    orientation->width = pixels->width;
    orientation->height = pixels->height;
    std::vector<std::string> warnings;
    applyDisplayTransforms(*orientation, pixels, &warnings);
    *exif = exifFromTiffHeader(orientation->exif, true);
    (void)picture;
}

} // namespace

// A 10-bit picture gets 12 either way; a 16-bit one gets 16 when lossless and 12 otherwise.
uint32_t defaultDepth(const RgbPicture & pixels, bool lossless)
{
    if (pixels.depth <= 8) {
        return 8;
    }
    // Deeper than AV1's 12 bits: exact only as 16 bits through a sample transform.
    return lossless && pixels.depth > 12 ? 16 : 12;
}

// Reads the image's yuvFormat, so the image must already have been created with its final format.
void chooseCicp(const SourcePicture & picture, const ImageSettings & settings, kestImage * image)
{
    const bool gray = isGray(picture.pixels);
    const kestPixelFormat format = image->yuvFormat;
    // Identity stores the RGB channels directly as planes, which needs all three at full size;
    // lossless colour in a subsampled format therefore falls back to BT.601.
    image->matrixCoefficients = settings.lossless && !gray && format == KEST_PIXEL_FORMAT_YUV444 ? kMatrixIdentity : kMatrixBT601;
    // The file's own code points come first. Without them sRGB is assumed, unless an ICC profile
    // is being kept: then the values stay unspecified so that they do not contradict the profile.
    if (picture.colour.hasCicp) {
        image->colorPrimaries = picture.colour.colorPrimaries;
        image->transferCharacteristics = picture.colour.transferCharacteristics;
    } else if (picture.colour.icc.empty() || settings.ignoreICC) {
        image->colorPrimaries = kPrimariesBT709;
        image->transferCharacteristics = kTransferSRGB;
    } else {
        image->colorPrimaries = KEST_COLOR_PRIMARIES_UNSPECIFIED;
        image->transferCharacteristics = KEST_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
    }
    // Applied last so that the command line overrides everything above, the identity matrix of
    // lossless coding included.
    if (settings.hasCicp) {
        image->colorPrimaries = settings.colorPrimaries;
        image->transferCharacteristics = settings.transferCharacteristics;
        image->matrixCoefficients = settings.matrixCoefficients;
    }
}

// On a false return after creation *image still holds the unfinished image, so callers must check
// the result.
bool makeImage(const SourcePicture & picture, const ImageSettings & settings, ImagePtr * image, std::string * error)
{
    const RgbPicture * pixels = &picture.pixels;
    std::vector<uint8_t> exif = picture.exif;
    // Declared outside the block because pixels may point to it until the conversion is done.
    RgbPicture oriented;
    // The picture is const, so turning works on a copy of the pixels. With ignoreExif the
    // orientation is ignored as well.
    if (settings.applyOrientation && !settings.ignoreExif && !exif.empty()) {
        oriented.width = picture.pixels.width;
        oriented.height = picture.pixels.height;
        oriented.channels = picture.pixels.channels;
        oriented.depth = picture.pixels.depth;
        if (!tryResize(&oriented.pixels, picture.pixels.pixels.size())) {
            *error = "out of memory";
            return false;
        }
        std::copy(picture.pixels.pixels.begin(), picture.pixels.pixels.end(), oriented.pixels.begin());
        // Rewrites the local Exif copy too; otherwise setMetadata would set the rotation again and
        // viewers would turn upright pixels a second time.
        applyOrientation(picture, &oriented, &exif);
        pixels = &oriented;
    }
    const uint32_t depth = settings.depth != 0 ? settings.depth : defaultDepth(*pixels, settings.lossless);
    // Size is taken from pixels rather than picture.pixels, since a quarter turn swaps width and
    // height.
    image->reset(kestImageCreate(pixels->width, pixels->height, depth, chooseFormat(*pixels, settings)));
    if (!*image) {
        *error = "out of memory";
        return false;
    }
    kestImage * target = image->get();
    // The unset value -1 ends up as full range here.
    target->yuvRange = settings.range == KEST_RANGE_LIMITED ? KEST_RANGE_LIMITED : KEST_RANGE_FULL;
    target->alphaPremultiplied = settings.premultiply && hasAlpha(*pixels) ? KEST_TRUE : KEST_FALSE;
    chooseCicp(picture, settings, target);

    kestRGBImage rgb;
    kestRGBImageSetDefaults(&rgb, target);
    rgb.depth = pixels->depth;
    rgb.format = rgbFormatOf(*pixels);
    // The source samples are declared as not premultiplied, while the target may ask for
    // premultiplied ones; the conversion has to bridge that difference.
    rgb.alphaPremultiplied = KEST_FALSE;
    // rgb borrows the picture's buffer without owning it, so nothing here frees it. The cast is
    // needed because the field is not const; the buffer serves as input.
    rgb.pixels = const_cast<uint8_t *>(pixels->pixels.data());
    rgb.rowBytes = static_cast<uint32_t>(pixels->rowBytes());
    const kestResult result = kestImageRGBToYUV(target, &rgb);
    if (result != KEST_RESULT_OK) {
        *error = std::string("cannot convert to YUV: ") + kestResultToString(result);
        return false;
    }
    // Passes the local exif, not picture.exif, so that an orientation already applied to the
    // pixels is not attached again.
    return setMetadata(picture, settings, exif, target, error);
}
