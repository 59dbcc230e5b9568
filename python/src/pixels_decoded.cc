// Decoded images into NumPy arrays: the library's YUV to RGB conversion writes straight into the
// array's memory (or a caller's), without the GIL; the clean aperture, rotation and mirror are
// applied as views of the converted array, copied once only when pixels move.
#include "pixels.h"

#include <algorithm>

namespace kestpy {

namespace {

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
    const std::vector<py::ssize_t> shape = { height, width, channels };
    if (depth > 8) {
        return py::array_t<uint16_t>(shape);
    }
    return py::array_t<uint8_t>(shape);
}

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
    return numpy.attr("ascontiguousarray")(oriented);
}

} // namespace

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
    py::array array = py::reinterpret_borrow<py::array>(out);
    if (!array.dtype().is(wide ? py::dtype::of<uint16_t>() : py::dtype::of<uint8_t>())) {
        throw py::type_error(std::string("out must be a ") + (wide ? "uint16" : "uint8") + " array for this image, not " +
                             std::string(py::str(array.dtype())));
    }
    const bool sameShape = array.ndim() == 3 && array.shape(0) == shape[0] && array.shape(1) == shape[1] && array.shape(2) == shape[2];
    if (!sameShape) {
        throw py::value_error("out must have the shape (" + std::to_string(shape[0]) + ", " + std::to_string(shape[1]) + ", " +
                              std::to_string(shape[2]) + "), not " + std::string(py::str(py::object(array.attr("shape")))));
    }
    if (!array.writeable()) {
        throw py::value_error("out is read-only");
    }
    const py::ssize_t sample = wide ? 2 : 1;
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
    const bool cropped = orient && cropOf(image, &crop);
    // A crop on whole chroma samples is a view of the planes: only its pixels are converted.
    const bool cropByView = cropped && !kestCropRectRequiresUpsampling(&crop, image->yuvFormat);
    const kestImage * source = image;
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
    kestRGBImageSetDefaults(&rgb, source);
    rgb.format = rgbFormat(layout);
    rgb.depth = settings.depth != 0 ? settings.depth : image->depth;
    rgb.maxThreads = settings.threads;
    rgb.chromaUpsampling = settings.upsampling;
    const uint32_t channels = kestRGBFormatChannelCount(rgb.format);
    const bool moves = orient && ((cropped && !cropByView) || ((image->transformFlags & KEST_TRANSFORM_IROT) && (image->irot.angle & 3) != 0) ||
                                  (image->transformFlags & KEST_TRANSFORM_IMIR));
    py::array target;
    if (!out.is_none()) {
        target = checkedOutput(out, orientedShape(image, crop, cropped, channels, orient), rgb.depth > 8);
    }
    // Straight into the caller's array when nothing moves afterwards.
    py::array array = !out.is_none() && !moves ? target : newArray(source->height, source->width, channels, rgb.depth);
    rgb.pixels = static_cast<uint8_t *>(array.mutable_data());
    rgb.rowBytes = static_cast<uint32_t>(array.strides(0));
    kestResult result;
    {
        py::gil_scoped_release unlocked;
        result = kestImageYUVToRGB(source, &rgb);
    }
    check(result, nullptr, "cannot convert to " + std::string(gray && channels <= 2 ? "gray" : "RGB"));
    if (!moves) {
        return array;
    }
    py::array oriented = orientTransforms(array, image, cropped && !cropByView ? &crop : nullptr);
    if (out.is_none()) {
        return oriented;
    }
    py::module_::import("numpy").attr("copyto")(target, oriented);
    return target;
}

py::array orientArray(const py::array & array, const kestImage * image)
{
    kestCropRect crop;
    return orientTransforms(array, image, cropOf(image, &crop) ? &crop : nullptr);
}

py::dict imageToPlanes(const kestImage * image)
{
    const bool wide = kestImageUsesU16(image) != 0;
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
    if (image->yuvFormat != KEST_PIXEL_FORMAT_YUV400) {
        planes["U"] = plane(KEST_CHAN_U);
        planes["V"] = plane(KEST_CHAN_V);
    }
    if (image->alphaPlane) {
        planes["A"] = plane(KEST_CHAN_A);
    }
    return planes;
}

} // namespace kestpy
