// NumPy arrays into images to encode: the library's RGB to YUV conversion reads the array in place
// (any row stride, pixels packed within rows), without the GIL.
#include "pixels.h"

namespace kestpy {

namespace {

// Turns a NumPy array into a new YUV image. arrayToImage has layoutOf refuse arrays whose memory
// cannot be walked row by row, settles depth, chroma format and the lossless rules from the
// settings, creates the image and points an RGB view at the array's own memory for the conversion.
// An array or setting that breaks a rule raises a Python exception before the image is created.
struct ArrayLayout {
    uint32_t height;
    uint32_t width;
    uint32_t channels;
    uint32_t rowBytes;
};

// Shape and strides the conversion can read in place: pixels and channels packed within a row,
// rows at any larger distance (so a crop of a bigger array needs no copy).
ArrayLayout layoutOf(const py::array & array)
{
    // The dtype is compared by object identity with the native one, so a byte-swapped uint16 array
    // is refused rather than read with its bytes in the wrong order.
    const bool wide = array.dtype().is(py::dtype::of<uint16_t>());
    if (!wide && !array.dtype().is(py::dtype::of<uint8_t>())) {
        throw py::type_error("expected a uint8 or uint16 array, not " + std::string(py::str(array.dtype())));
    }
    if (array.ndim() != 2 && array.ndim() != 3) {
        throw py::value_error("expected an array of shape (height, width) or (height, width, channels), not " +
                              std::string(py::str(py::object(array.attr("shape")))));
    }
    ArrayLayout layout;
    layout.height = static_cast<uint32_t>(array.shape(0));
    layout.width = static_cast<uint32_t>(array.shape(1));
    layout.channels = array.ndim() == 3 ? static_cast<uint32_t>(array.shape(2)) : 1;
    if (array.shape(0) <= 0 || array.shape(1) <= 0 || array.shape(0) > UINT32_MAX || array.shape(1) > UINT32_MAX) {
        throw py::value_error("the array has no pixels or too many");
    }
    if (array.ndim() == 3 && (layout.channels < 1 || layout.channels > 4)) {
        throw py::value_error("expected 1 (gray), 2 (gray, alpha), 3 (RGB) or 4 (RGBA) channels, not " + std::to_string(array.shape(2)));
    }
    const py::ssize_t sampleBytes = wide ? 2 : 1;
    const py::ssize_t pixelBytes = sampleBytes * layout.channels;
    // A 50-pixel-wide crop of a 640-pixel-wide uint8 RGB array has strides (1920, 3, 1):
    // pixelBytes is 3 and 1920 >= 150, so it passes. A stride along an axis of length one is never
    // stepped over and is not compared. Flipped rows have a negative stride and fail.
    const bool packed = (array.ndim() == 2 || array.strides(2) == sampleBytes || layout.channels == 1) &&
                        (array.strides(1) == pixelBytes || layout.width == 1) &&
                        array.strides(0) >= pixelBytes * layout.width && array.strides(0) <= UINT32_MAX;
    if (!packed) {
        throw py::value_error("the array's pixels must be contiguous within each row (numpy.ascontiguousarray makes such a copy)");
    }
    layout.rowBytes = static_cast<uint32_t>(array.strides(0));
    return layout;
}

kestRGBFormat formatOfChannels(uint32_t channels)
{
    static const kestRGBFormat kFormats[] = { KEST_RGB_FORMAT_GRAY, KEST_RGB_FORMAT_GRAYA, KEST_RGB_FORMAT_RGB, KEST_RGB_FORMAT_RGBA };
    // Needs channels in 1..4, which layoutOf has checked; 1 picks gray and 4 picks RGBA.
    return kFormats[channels - 1];
}

} // namespace

ImagePtr arrayToImage(const py::array & array, const PixelSettings & settings)
{
    const ArrayLayout layout = layoutOf(array);
    const bool wide = array.itemsize() == 2;
    uint32_t depth = settings.depth;
    if (!wide && depth != 0 && depth != 8) {
        throw py::value_error("depth " + std::to_string(depth) + " needs a uint16 array (uint8 arrays are 8-bit)");
    }
    // Depth 0 (not given) is refused here too, because 16-bit storage does not tell how many bits
    // the values use.
    if (wide && depth != 10 && depth != 12 && depth != 16) {
        throw py::value_error("a uint16 array needs depth=10, 12 or 16 (its values are taken as they are, not scaled)");
    }
    if (!wide) {
        depth = 8;
    }
    if (wide && depth < 16) {
        // The array has at least one pixel by now, so max() has something to work on. For depth 10
        // the limit is 1 << 10 = 1024: 1023 passes, 1024 is refused.
        const uint32_t largest = py::int_(array.attr("max")()).cast<uint32_t>();
        if (largest >= (1u << depth)) {
            throw py::value_error("the array holds " + std::to_string(largest) + ", more than depth " + std::to_string(depth) + " allows");
        }
    }
    const bool gray = layout.channels <= 2;
    kestPixelFormat format = settings.format;
    if (format == KEST_PIXEL_FORMAT_NONE) {
        format = gray ? KEST_PIXEL_FORMAT_YUV400 : settings.lossless ? KEST_PIXEL_FORMAT_YUV444 : KEST_PIXEL_FORMAT_YUV420;
    }
    if (settings.lossless && (settings.range != KEST_RANGE_FULL || (format != KEST_PIXEL_FORMAT_YUV444 && format != KEST_PIXEL_FORMAT_YUV400))) {
        throw py::value_error("lossless needs full range and chroma 444 (or 400 for gray)");
    }

    // The image may be stored at another depth than the array's; rgb.depth below keeps the array's
    // own depth, so the conversion knows both.
    ImagePtr image(kestImageCreate(layout.width, layout.height, settings.storedDepth != 0 ? settings.storedDepth : depth, format));
    if (!image) {
        raiseError(KEST_RESULT_OUT_OF_MEMORY, nullptr, "cannot create the image");
    }
    image->yuvRange = settings.range;
    image->colorPrimaries = settings.colorPrimaries;
    image->transferCharacteristics = settings.transferCharacteristics;
    image->matrixCoefficients = settings.matrixCoefficients;
    // Matrix coefficients the caller gave explicitly are left alone, even for lossless.
    if (settings.lossless && !settings.cicpGiven && format == KEST_PIXEL_FORMAT_YUV444) {
        image->matrixCoefficients = 0; // identity: RGB kept exactly
    }
    // The flag is set only when the array has an alpha channel, that is with 2 or 4 channels.
    image->alphaPremultiplied = settings.premultiplied && (layout.channels == 2 || layout.channels == 4) ? KEST_TRUE : KEST_FALSE;

    kestRGBImage rgb;
    // The defaults come first, so that they cannot overwrite the fields set below.
    kestRGBImageSetDefaults(&rgb, image.get());
    rgb.depth = depth;
    rgb.format = formatOfChannels(layout.channels);
    rgb.alphaPremultiplied = image->alphaPremultiplied;
    // Only read: the conversion takes a const kestRGBImage.
    rgb.pixels = const_cast<uint8_t *>(static_cast<const uint8_t *>(array.data()));
    rgb.rowBytes = layout.rowBytes;
    kestResult result;
    {
        // The inner block ends before check(), so the GIL is held again when a failure is raised
        // as a Python exception.
        py::gil_scoped_release unlocked;
        result = kestImageRGBToYUV(image.get(), &rgb);
    }
    check(result, nullptr, "cannot convert the array to YUV");
    return image;
}

} // namespace kestpy
