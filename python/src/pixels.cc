// Conversions between the library's images and NumPy arrays. Decoded pixels are written by the
// library's YUV to RGB conversion directly into the array's memory; arrays to encode are read in
// place by its RGB to YUV conversion. The GIL is released around both.
#include "pixels.h"

namespace kestpy {

namespace {

// Decoding starts in imageToArray: it settles the layout, makes the clean aperture a view of the
// planes where it can, converts once into a new or a caller's array, and leaves to
// orientTransforms what the conversion could not do. orientArray runs that last step alone on an
// array converted earlier, while imageToPlanes skips conversion and copies the stored samples.
// Encoding goes the other way in arrayToImage, which relies on layoutOf to refuse memory that
// cannot be read row by row. No state is kept between calls.
kestRGBFormat rgbFormat(Layout layout)
{
    switch (layout) {
        case Layout::Gray:
            return KEST_RGB_FORMAT_GRAY;
        case Layout::GrayAlpha:
            return KEST_RGB_FORMAT_GRAYA;
        case Layout::RGB:
            return KEST_RGB_FORMAT_RGB;
        default:
            return KEST_RGB_FORMAT_RGBA;
    }
}

py::array newArray(uint32_t height, uint32_t width, uint32_t channels, uint32_t depth)
{
    // The channel axis stays even for gray, so a gray image of 80 rows and 100 columns has the
    // shape (80, 100, 1).
    const std::vector<py::ssize_t> shape = { height, width, channels };
    if (depth > 8) {
        return py::array_t<uint16_t>(shape);
    }
    return py::array_t<uint8_t>(shape);
}

// True only when the crop removes something; callers use rect as a crop only then. A 100 x 80
// image whose aperture is the full 100 x 80 at (0, 0) gives false, which spares a needless copy.
bool cropOf(const kestImage * image, kestCropRect * rect)
{
    if (!(image->transformFlags & KEST_TRANSFORM_CLAP)) {
        return false;
    }
    kestDiagnostics diag;
    // A clean aperture that is not a whole-pixel rectangle inside the image is ignored, as the
    // relaxed reading accepts it (the strict one refuses such files).
    if (!kestCropRectFromCleanApertureBox(rect, &image->clap, image->width, image->height, &diag)) {
        return false;
    }
    return rect->x != 0 || rect->y != 0 || rect->width != image->width || rect->height != image->height;
}

// Applies crop (when given), then the rotation and mirror of image, to a converted array.
py::array orientTransforms(const py::array & array, const kestImage * image, const kestCropRect * crop)
{
    py::object numpy = py::module_::import("numpy");
    py::object oriented = array;
    bool moved = false;
    if (crop) {
        // Rows come first in the array, so y slices axis 0 and x axis 1: a 10 x 6 crop at x = 2, y
        // = 4 becomes [4:10, 2:12]. The slice is a view and copies nothing. It must precede the
        // rotation because the rectangle is in the coordinates of the unrotated image.
        oriented = oriented[py::make_tuple(py::slice(crop->y, crop->y + crop->height, 1), py::slice(crop->x, crop->x + crop->width, 1))];
        moved = true;
    }
    // 'irot' turns anticlockwise by angle quarter turns, as numpy.rot90 does; 'imir' axis 0
    // exchanges top and bottom, axis 1 left and right (ISO/IEC 23008-12), after the rotation.
    if ((image->transformFlags & KEST_TRANSFORM_IROT) && (image->irot.angle & 3) != 0) {
        oriented = numpy.attr("rot90")(oriented, image->irot.angle & 3);
        moved = true;
    }
    if (image->transformFlags & KEST_TRANSFORM_IMIR) {
        oriented = numpy.attr("flip")(oriented, image->imir.axis == 0 ? 0 : 1);
        moved = true;
    }
    if (!moved) {
        return array;
    }
    // Rotating and flipping only change strides, which may become negative or swapped. This packs
    // the rows in order again, once for all the steps together.
    return numpy.attr("ascontiguousarray")(oriented);
}

} // namespace

Layout layoutFromMode(const std::string & mode)
{
    // An empty mode postpones the choice to imageToArray, which knows the image's chroma format
    // and whether it has alpha.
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

kestChromaUpsampling upsamplingFromName(const std::string & name)
{
    static const struct {
        const char * name;
        kestChromaUpsampling upsampling;
    } kNames[] = { { "automatic", KEST_CHROMA_UPSAMPLING_AUTOMATIC },
                   { "fastest", KEST_CHROMA_UPSAMPLING_FASTEST },
                   { "best", KEST_CHROMA_UPSAMPLING_BEST_QUALITY },
                   { "nearest", KEST_CHROMA_UPSAMPLING_NEAREST },
                   { "bilinear", KEST_CHROMA_UPSAMPLING_BILINEAR } };
    // Names must match exactly, including case.
    for (const auto & entry : kNames) {
        if (name == entry.name) {
            return entry.upsampling;
        }
    }
    throw py::value_error("unknown upsampling '" + name + "': use automatic, fastest, best, nearest or bilinear");
}

namespace {

// Checks a caller's array for the result of the given shape and sample size.
py::array checkedOutput(const py::object & out, const std::vector<py::ssize_t> & shape, bool wide)
{
    if (!py::isinstance<py::array>(out)) {
        throw py::type_error("out must be a NumPy array");
    }
    // Borrowing keeps the caller's own object. A converting constructor could make a new array,
    // and the pixels would then be written where the caller never sees them.
    py::array array = py::reinterpret_borrow<py::array>(out);
    if (!array.dtype().is(wide ? py::dtype::of<uint16_t>() : py::dtype::of<uint8_t>())) {
        throw py::type_error(std::string("out must be a ") + (wide ? "uint16" : "uint8") + " array for this image, not " +
                             std::string(py::str(array.dtype())));
    }
    // The number of dimensions is tested first because asking for the size of an axis that does
    // not exist throws an error of its own.
    const bool sameShape = array.ndim() == 3 && array.shape(0) == shape[0] && array.shape(1) == shape[1] && array.shape(2) == shape[2];
    if (!sameShape) {
        throw py::value_error("out must have the shape (" + std::to_string(shape[0]) + ", " + std::to_string(shape[1]) + ", " +
                              std::to_string(shape[2]) + "), not " + std::string(py::str(py::object(array.attr("shape")))));
    }
    if (!array.writeable()) {
        throw py::value_error("out is read-only");
    }
    const py::ssize_t sample = wide ? 2 : 1;
    // For a uint16 RGB array 100 pixels wide the strides must be 2 within a pixel, 6 between
    // pixels and at least 600 between rows. Larger row strides are fine, so a window into a bigger
    // array works; negative ones fail the lower bound. The upper bound exists because the row
    // stride is later stored in 32 bits.
    if (array.strides(2) != sample || array.strides(1) != sample * shape[2] || array.strides(0) < sample * shape[2] * shape[1] ||
        array.strides(0) > UINT32_MAX) {
        throw py::value_error("out's pixels must be contiguous within each row");
    }
    return array;
}

// The shape of the converted array once oriented: crop, then quarter turns swap the sides.
std::vector<py::ssize_t> orientedShape(const kestImage * image, const kestCropRect & crop, bool cropped, uint32_t channels, bool orient)
{
    py::ssize_t width = cropped ? crop.width : image->width;
    py::ssize_t height = cropped ? crop.height : image->height;
    // Only odd quarter turns swap the sides: 100 wide by 80 high becomes 80 by 100 at angle 1 or
    // 3, and stays as it is at angle 2. A mirror never changes the shape.
    if (orient && (image->transformFlags & KEST_TRANSFORM_IROT) && (image->irot.angle & 1)) {
        std::swap(width, height);
    }
    return { height, width, static_cast<py::ssize_t>(channels) };
}

} // namespace

py::array imageToArray(const kestImage * image, const OutputSettings & settings, const py::object & out)
{
    Layout layout = settings.layout;
    const bool orient = settings.orient;
    const bool gray = image->yuvFormat == KEST_PIXEL_FORMAT_YUV400;
    const bool alpha = image->alphaPlane != nullptr;
    if (layout == Layout::Auto) {
        layout = gray ? (alpha ? Layout::GrayAlpha : Layout::Gray) : (alpha ? Layout::RGBA : Layout::RGB);
    }
    kestCropRect crop = { 0, 0, image->width, image->height };
    // With orient off the aperture is not even looked at, and the full stored image is converted.
    const bool cropped = orient && cropOf(image, &crop);
    // A crop on whole chroma samples is a view of the planes: only its pixels are converted.
    const bool cropByView = cropped && !kestCropRectRequiresUpsampling(&crop, image->yuvFormat);
    const kestImage * source = image;
    // Declared outside the block because source may point to it until the conversion has finished.
    // The view refers to the planes of image, so image must outlive it as well.
    ImagePtr view;
    if (cropByView) {
        view.reset(kestImageCreateEmpty());
        if (!view) {
            raiseError(KEST_RESULT_OUT_OF_MEMORY, nullptr, "cannot crop");
        }
        check(kestImageSetViewRect(view.get(), image, &crop), nullptr, "cannot crop");
        source = view.get();
    }

    kestRGBImage rgb;
    // The defaults take their size from source, which may be the cropped view, and must come
    // before the fields set below or they would overwrite them.
    kestRGBImageSetDefaults(&rgb, source);
    rgb.format = rgbFormat(layout);
    rgb.depth = settings.depth != 0 ? settings.depth : image->depth;
    rgb.maxThreads = settings.threads;
    rgb.chromaUpsampling = settings.upsampling;
    const uint32_t channels = kestRGBFormatChannelCount(rgb.format);
    // This must stay in step with the conditions in orientTransforms. If it missed a case, the
    // array would be returned unoriented; a crop done by view is left out because source already
    // has it.
    const bool moves = orient && ((cropped && !cropByView) || ((image->transformFlags & KEST_TRANSFORM_IROT) && (image->irot.angle & 3) != 0) ||
                                  (image->transformFlags & KEST_TRANSFORM_IMIR));
    py::array target;
    if (!out.is_none()) {
        // The caller's array is checked against the final shape, after crop and rotation, and
        // before the conversion, so a wrong array costs no work and is left untouched.
        target = checkedOutput(out, orientedShape(image, crop, cropped, channels, orient), rgb.depth > 8);
    }
    // Straight into the caller's array when nothing moves afterwards.
    py::array array = !out.is_none() && !moves ? target : newArray(source->height, source->width, channels, rgb.depth);
    rgb.pixels = static_cast<uint8_t *>(array.mutable_data());
    rgb.rowBytes = static_cast<uint32_t>(array.strides(0));
    kestResult result;
    {
        // Pointer and stride were fetched above because nothing inside this block may touch Python
        // objects. The lock is taken again at the closing brace, before check can raise a Python
        // exception.
        py::gil_scoped_release unlocked;
        result = kestImageYUVToRGB(source, &rgb);
    }
    check(result, nullptr, "cannot convert to " + std::string(gray && channels <= 2 ? "gray" : "RGB"));
    if (!moves) {
        return array;
    }
    // A crop already made through the view is passed as null, or it would be applied a second time
    // to the smaller array.
    py::array oriented = orientTransforms(array, image, cropped && !cropByView ? &crop : nullptr);
    if (out.is_none()) {
        return oriented;
    }
    // Copying into target, rather than returning oriented, keeps the promise that the result is
    // the array the caller passed.
    py::module_::import("numpy").attr("copyto")(target, oriented);
    return target;
}

py::array orientArray(const py::array & array, const kestImage * image)
{
    kestCropRect crop;
    // The crop is always cut from the array here, whatever the chroma format, since the pixels are
    // already converted.
    return orientTransforms(array, image, cropOf(image, &crop) ? &crop : nullptr);
}

py::dict imageToPlanes(const kestImage * image)
{
    const bool wide = kestImageUsesU16(image) != 0;
    // Each plane keeps its own size, so subsampled chroma comes out smaller than Y. The row stride
    // is the library's rather than the width times the sample size, so padding at the end of rows
    // is stepped over.
    auto plane = [&](kestChannelIndex channel) -> py::array {
        const uint32_t width = kestImagePlaneWidth(image, channel);
        const uint32_t height = kestImagePlaneHeight(image, channel);
        const py::ssize_t rowBytes = kestImagePlaneRowBytes(image, channel);
        const uint8_t * pixels = kestImagePlane(image, channel);
        // Without a base object pybind11 copies the data into the new array.
        if (wide) {
            return py::array_t<uint16_t>({ height, width }, { rowBytes, py::ssize_t(2) }, reinterpret_cast<const uint16_t *>(pixels));
        }
        return py::array_t<uint8_t>({ height, width }, { rowBytes, py::ssize_t(1) }, pixels);
    };
    py::dict planes;
    planes["Y"] = plane(KEST_CHAN_Y);
    // Monochrome images get no U and V keys at all, so callers have to test for them.
    if (image->yuvFormat != KEST_PIXEL_FORMAT_YUV400) {
        planes["U"] = plane(KEST_CHAN_U);
        planes["V"] = plane(KEST_CHAN_V);
    }
    if (image->alphaPlane) {
        planes["A"] = plane(KEST_CHAN_A);
    }
    return planes;
}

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
        // Covers the NONE format and any other value, so the result is never null.
        default:
            return "none";
    }
}

namespace {

// Filled by layoutOf once the array has passed its checks. rowBytes is the distance between row
// starts, which may exceed the bytes the pixels of a row occupy.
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
    // Other types are refused rather than converted, so floating-point pixels must be scaled by
    // the caller first.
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
    // The test reads the array's own sizes, not the 32-bit copies: a height of 4294967296 would
    // have been narrowed to 0.
    if (array.shape(0) <= 0 || array.shape(1) <= 0 || array.shape(0) > UINT32_MAX || array.shape(1) > UINT32_MAX) {
        throw py::value_error("the array has no pixels or too many");
    }
    if (array.ndim() == 3 && (layout.channels < 1 || layout.channels > 4)) {
        throw py::value_error("expected 1 (gray), 2 (gray, alpha), 3 (RGB) or 4 (RGBA) channels, not " + std::to_string(array.shape(2)));
    }
    const py::ssize_t sampleBytes = wide ? 2 : 1;
    const py::ssize_t pixelBytes = sampleBytes * layout.channels;
    // The stride of an axis of length 1 is never stepped over, so its value is ignored for
    // channels and width. For a uint8 RGB array 100 wide, with strides (300, 3, 1), the columns 10
    // to 19 keep those strides and pass with a width of 10. Every second column has a pixel stride
    // of 6 and is refused, as are rows in reverse order, whose stride is negative.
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
    // Needs a count from 1 to 4, which layoutOf has made sure of; 0 would index before the table.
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
    // The type alone cannot tell 10-bit values from 16-bit ones, so a missing depth is an error
    // rather than a guess.
    if (wide && depth != 10 && depth != 12 && depth != 16) {
        throw py::value_error("a uint16 array needs depth=10, 12 or 16 (its values are taken as they are, not scaled)");
    }
    if (!wide) {
        depth = 8;
    }
    // At depth 10 a largest value of 1023 passes and 1024 is refused. Depth 16 skips the scan of
    // the whole array because every uint16 value fits. The array is known to have pixels by now,
    // which max needs.
    if (wide && depth < 16) {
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
    // Subsampled chroma discards samples and limited range has fewer code values, so neither could
    // give the input back. This comes after the default format is chosen so that it tests the one
    // really used.
    if (settings.lossless && (settings.range != KEST_RANGE_FULL || (format != KEST_PIXEL_FORMAT_YUV444 && format != KEST_PIXEL_FORMAT_YUV400))) {
        throw py::value_error("lossless needs full range and chroma 444 (or 400 for gray)");
    }

    // The image takes the stored depth while the RGB side below keeps the array's. With a uint8
    // array and storedDepth 10 the two are 10 and 8, and the conversion scales between them.
    ImagePtr image(kestImageCreate(layout.width, layout.height, settings.storedDepth != 0 ? settings.storedDepth : depth, format));
    if (!image) {
        raiseError(KEST_RESULT_OUT_OF_MEMORY, nullptr, "cannot create the image");
    }
    // Range and matrix have to be in place before the conversion, since they determine the YUV
    // values it computes.
    image->yuvRange = settings.range;
    image->colorPrimaries = settings.colorPrimaries;
    image->transferCharacteristics = settings.transferCharacteristics;
    image->matrixCoefficients = settings.matrixCoefficients;
    // Applies only when the caller gave no colour description, which is otherwise kept. Gray input
    // stored as 4:0:0 has no colour channels to preserve and keeps its matrix too.
    if (settings.lossless && !settings.cicpGiven && format == KEST_PIXEL_FORMAT_YUV444) {
        image->matrixCoefficients = 0; // identity: RGB kept exactly
    }
    // Without an alpha channel the setting is dropped, so an RGB array is never marked as
    // premultiplied.
    image->alphaPremultiplied = settings.premultiplied && (layout.channels == 2 || layout.channels == 4) ? KEST_TRUE : KEST_FALSE;

    kestRGBImage rgb;
    kestRGBImageSetDefaults(&rgb, image.get());
    rgb.depth = depth;
    rgb.format = formatOfChannels(layout.channels);
    // The same flag on both sides tells the conversion that alpha is already in the wanted state,
    // so colours are neither multiplied nor divided by it.
    rgb.alphaPremultiplied = image->alphaPremultiplied;
    // Only read: the conversion takes a const kestRGBImage.
    rgb.pixels = const_cast<uint8_t *>(static_cast<const uint8_t *>(array.data()));
    rgb.rowBytes = layout.rowBytes;
    kestResult result;
    {
        // The array's address and row stride are already stored in rgb, so the conversion needs no
        // Python call while other threads run.
        py::gil_scoped_release unlocked;
        result = kestImageRGBToYUV(image.get(), &rgb);
    }
    check(result, nullptr, "cannot convert the array to YUV");
    return image;
}

} // namespace kestpy
