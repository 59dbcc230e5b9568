// kest.Encoder: turns NumPy arrays into an AVIF file frame by frame (a still, a grid, the layers
// of a progressive image or the frames of a sequence, with alpha, up to 16 bits). Conversion and
// AV1 encoding run without the GIL.
#include "binding.h"
#include "pixels.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace kestpy {

namespace {

// Sample-transform recipes by number, the same whatever the header calls them.
constexpr kestSampleTransformRecipe kRecipe8b8b = 1;
// The three recipes differ in how they divide the 16 bits between coded images. recipeFromName is
// where they are chosen, and the constructor stores the choice only when depth is 16.
constexpr kestSampleTransformRecipe kRecipe12b4b = 2;
constexpr kestSampleTransformRecipe kRecipe12b8bResidual = 3;

// Called only for depth=16. With no name given, the lossless flag decides. A name is taken as it
// stands, whatever lossless says, and has to match exactly, so "12 + 4" with spaces raises
// ValueError.
kestSampleTransformRecipe recipeFromName(const py::object & name, bool lossless)
{
    if (name.is_none()) {
        // 8+8 keeps both halves exact; lossy encodes code 12 bits at the chosen quality plus a
        // residual.
        return lossless ? kRecipe8b8b : kRecipe12b8bResidual;
    }
    const std::string text = name.cast<std::string>();
    if (text == "8+8") {
        return kRecipe8b8b;
    }
    if (text == "12+4") {
        return kRecipe12b4b;
    }
    if (text == "12+8residual") {
        return kRecipe12b8bResidual;
    }
    throw py::value_error("unknown sample transform '" + text + "': use 8+8, 12+4 or 12+8residual");
}

// Reads an optional integer argument. None returns defaultValue without a range check, so a
// library default may lie outside lowest to highest while a caller's number may not. Both bounds
// are allowed values: for quality, 0 and 100 pass and 101 raises. The name appears only in the
// message.
int32_t checkedRange(const py::object & value, int32_t defaultValue, int32_t lowest, int32_t highest, const char * name)
{
    if (value.is_none()) {
        return defaultValue;
    }
    const int32_t v = value.cast<int32_t>();
    if (v < lowest || v > highest) {
        throw py::value_error(std::string(name) + " must be from " + std::to_string(lowest) + " to " + std::to_string(highest));
    }
    return v;
}

// None and an empty bytes object both come back as an empty string, which attachMetadata takes as
// nothing to attach. The result is a copy, so the Encoder keeps no reference to the caller's
// object.
std::string bytesOf(const py::object & value, const char * name)
{
    if (value.is_none()) {
        return std::string();
    }
    if (!PyObject_CheckBuffer(value.ptr()) || py::isinstance<py::str>(value)) {
        throw py::type_error(std::string(name) + " must be bytes");
    }
    return py::bytes(value).cast<std::string>();
}

// One added image waiting to be encoded: the converted image and, for grids, its cells as views.
struct Pending {
    // Declared before cells because members are destroyed in reverse order: the views go first and
    // the image they look into goes last. Moving a Pending moves only the pointers, so the cells
    // still refer to the same image afterwards.
    ImagePtr image;
    // Empty unless a grid was asked for; encode() picks the library call by this.
    std::vector<ImagePtr> cells;
    uint32_t columns = 0;
    uint32_t rows = 0;
    // In timescale units, not seconds; durationUnits makes the conversion and never returns less
    // than 1.
    uint64_t duration = 0;
    kestAddImageFlags flags = KEST_ADD_IMAGE_FLAG_NONE;
};

// Holds at most one converted image back at a time. Each add() prepares its own image, encodes the
// one held before it and takes its place, and finish() encodes the last one and collects the file.
// Settings are fixed in the constructor and apply to every image; only duration, keyframe, grid
// and gain map vary per add(). The public calls that touch the library's encoder first go through
// claim(), because encoding releases the GIL and another Python thread could otherwise enter the
// same object.
class Encoder
{
public:
    // Checks the arguments while copying them into the library's encoder and the two
    // PixelSettings. A throw at any point leaves no object behind, and the members built so far,
    // encoder_ among them, are destroyed by the language rules.
    Encoder(const py::object & quality, const py::object & alphaQuality, const py::object & speed, bool lossless, uint32_t depth,
            const py::object & chroma, const std::string & range, const py::object & cicp, const py::object & icc, const py::object & exif,
            const py::object & xmp, const std::string & codec, int threads, uint64_t timescale, const py::object & loop, int keyframeInterval,
            uint32_t layers, const py::object & sampleTransform, bool premultiplied, const py::object & gainMapQuality,
            const py::object & codecOptions, const py::object & hdrCicp, uint32_t hdrDepth, const py::object & tiles)
    {
        encoder_.reset(kestEncoderCreate());
        if (!encoder_) {
            raiseError(KEST_RESULT_OUT_OF_MEMORY, nullptr, "cannot create an encoder");
        }
        kestEncoder * e = encoder_.get();
        if (threads < 1) {
            throw py::value_error("threads must be 1 or more");
        }
        if (timescale == 0) {
            throw py::value_error("timescale must be 1 or more");
        }
        if (layers < 1 || layers > KEST_MAX_AV1_LAYER_COUNT) {
            throw py::value_error("layers must be from 1 to " + std::to_string(KEST_MAX_AV1_LAYER_COUNT));
        }
        e->codecChoice = codecFromName(codec);
        e->maxThreads = threads;
        e->speed = checkedRange(speed, KEST_SPEED_DEFAULT, KEST_SPEED_SLOWEST, KEST_SPEED_FASTEST, "speed");
        // With lossless set, quality and alpha_quality are not even looked at, so a value out of
        // range raises nothing there. The gain map's quality below is read in either case.
        e->quality = lossless ? KEST_QUALITY_LOSSLESS : checkedRange(quality, KEST_QUALITY_DEFAULT, 0, 100, "quality");
        e->qualityAlpha = lossless ? KEST_QUALITY_LOSSLESS : checkedRange(alphaQuality, KEST_QUALITY_DEFAULT, 0, 100, "alpha_quality");
        e->qualityGainMap = checkedRange(gainMapQuality, KEST_QUALITY_DEFAULT, 0, 100, "gain_map_quality");
        e->timescale = timescale;
        // None is handled before checkedRange, so the 0 passed as its default is never used.
        // Integers from -1 up go to the library unchanged.
        e->repetitionCount = loop.is_none() ? KEST_REPETITION_COUNT_INFINITE : checkedRange(loop, 0, -1, INT32_MAX, "loop");
        e->keyframeInterval = keyframeInterval;
        // Three cases: "auto" turns automatic tiling on, None leaves the encoder's own settings
        // alone, and a pair switches automatic tiling off and sets the counts. The pair holds
        // base-2 logarithms, so (2, 1) means 4 columns and 2 rows, and the limit of 6 means 64.
        if (py::isinstance<py::str>(tiles) && tiles.cast<std::string>() == "auto") {
            e->autoTiling = KEST_TRUE; // tile counts from the image size
        } else if (!tiles.is_none()) {
            const py::tuple logs = py::tuple(tiles);
            if (logs.size() != 2) {
                throw py::value_error("tiles must be \"auto\" or (columns_log2, rows_log2), each 0 to 6");
            }
            e->autoTiling = KEST_FALSE;
            e->tileColsLog2 = checkedRange(logs[0], 0, 0, 6, "tiles columns_log2");
            e->tileRowsLog2 = checkedRange(logs[1], 0, 0, 6, "tiles rows_log2");
        }
        // The library counts the layers beyond the first, so layers=1 gives 0. The range check
        // above keeps the unsigned subtraction from wrapping.
        e->extraLayerCount = layers - 1;
        layers_ = layers;
        if (depth != 0 && depth != 8 && depth != 10 && depth != 12 && depth != 16) {
            throw py::value_error("depth must be 8, 10, 12 or 16");
        }
        // The recipe hangs on the depth argument, not on the type of the arrays: sample_transform
        // together with the default depth of 0 is refused, whatever is added later.
        if (depth == 16) {
            e->sampleTransformRecipe = recipeFromName(sampleTransform, lossless);
        } else if (!sampleTransform.is_none()) {
            throw py::value_error("sample_transform needs depth=16");
        }
        if (!codecOptions.is_none()) {
            // Keys and values are turned into text with str(), so a caller may pass {"name": 5}
            // and the library receives "5". The first option it refuses ends the construction,
            // with the key in the message.
            for (const auto & item : codecOptions.cast<py::dict>()) {
                const std::string key = py::str(item.first);
                const std::string value = py::str(item.second);
                check(kestEncoderSetCodecSpecificOption(e, key.c_str(), value.c_str()), &e->diag, "cannot set the codec option " + key);
            }
        }

        pixels_.depth = depth;
        pixels_.lossless = lossless;
        pixels_.premultiplied = premultiplied;
        if (!chroma.is_none()) {
            pixels_.format = formatFromName(py::str(chroma));
        }
        if (range != "full" && range != "limited") {
            throw py::value_error("range must be 'full' or 'limited'");
        }
        // The check above leaves only "limited" for the other branch.
        pixels_.range = range == "full" ? KEST_RANGE_FULL : KEST_RANGE_LIMITED;
        if (!cicp.is_none()) {
            const py::tuple codes = py::tuple(cicp);
            if (codes.size() != 3) {
                throw py::value_error("cicp must be (color_primaries, transfer_characteristics, matrix_coefficients)");
            }
            pixels_.cicpGiven = true;
            pixels_.colorPrimaries = codes[0].cast<uint16_t>();
            pixels_.transferCharacteristics = codes[1].cast<uint16_t>();
            pixels_.matrixCoefficients = codes[2].cast<uint16_t>();
        }
        // The HDR rendition a gain map is computed from only passes through YUV on its way into
        // the computation: 12-bit 4:4:4 with the identity matrix keeps its RGB.
        hdr_.depth = hdrDepth;
        // Applies to the HDR arrays only. The images themselves are converted with pixels_, so
        // none of these values reach the main picture's settings.
        hdr_.storedDepth = 12;
        hdr_.format = KEST_PIXEL_FORMAT_YUV444;
        hdr_.lossless = true;
        hdr_.cicpGiven = true;
        const py::tuple hdrCodes = py::tuple(hdrCicp);
        if (hdrCodes.size() != 3) {
            throw py::value_error("hdr_cicp must be (color_primaries, transfer_characteristics, matrix_coefficients)");
        }
        hdr_.colorPrimaries = hdrCodes[0].cast<uint16_t>();
        hdr_.transferCharacteristics = hdrCodes[1].cast<uint16_t>();
        // hdr_cicp must have three entries like cicp, but its third one is not read: the matrix
        // stays 0 whatever the caller gives.
        hdr_.matrixCoefficients = 0;
        icc_ = bytesOf(icc, "icc");
        exif_ = bytesOf(exif, "exif");
        xmp_ = bytesOf(xmp, "xmp");
    }

    // Converts the array now and encodes it once the next one arrives or the file is finished,
    // so that a lone image becomes a still image rather than a one-frame sequence.
    void add(const py::array & array, const py::object & duration, bool keyframe, const py::object & grid, const py::object & hdr)
    {
        // Held until add() returns, through conversion and encoding, both of which work on state
        // shared with finish().
        std::unique_lock<std::mutex> lock = claim();
        Pending next;
        // All the work on the new image is done in a local Pending before pending_ is touched. A
        // bad array, duration, grid or HDR array therefore raises with the held image still in
        // place, and the caller can call add() again.
        next.image = arrayToImage(array, pixels_);
        attachMetadata(next.image.get());
        if (!hdr.is_none()) {
            attachGainMap(next.image.get(), hdr.cast<py::array>());
        }
        next.duration = durationUnits(duration);
        next.flags = keyframe ? KEST_ADD_IMAGE_FLAG_FORCE_KEYFRAME : KEST_ADD_IMAGE_FLAG_NONE;
        if (!grid.is_none()) {
            splitGrid(grid, &next);
        }
        // A failure raised here belongs to the image of the previous add(), not to the array just
        // passed. The new image is then dropped and not counted, since the two lines that store
        // and count it are skipped.
        if (pending_.image) {
            encode(&pending_);
        }
        pending_ = std::move(next);
        ++added_;
    }

    // Encodes the held image, then lets the library write the file. The held image has to go
    // first, as the library has not seen it yet.
    py::bytes finish()
    {
        std::unique_lock<std::mutex> lock = claim();
        kestEncoder * e = live();
        if (pending_.image) {
            // Only now is it known that no other image follows. Both conditions matter: with
            // layers above 1 the one image is part of a layered encode, and with more than one
            // added it is the last frame of several.
            if (added_ == 1 && layers_ == 1) {
                pending_.flags |= KEST_ADD_IMAGE_FLAG_SINGLE;
            }
            encode(&pending_);
        }
        if (added_ == 0) {
            throw py::value_error("no image was added");
        }
        OwnedBytes output;
        kestResult result;
        {
            // The inner block ends the release before check() runs, because raising a Python
            // exception and building the bytes object both need the GIL.
            py::gil_scoped_release unlocked;
            result = kestEncoderFinish(e, &output.data);
        }
        check(result, &e->diag, "cannot write the file");
        // py::bytes copies the data, so the result does not depend on output, which goes out of
        // scope here.
        return py::bytes(reinterpret_cast<const char *>(output.data.data), output.data.size);
    }

    // Counts accepted images, including the one still held, so len() is 1 after the first add()
    // although nothing has been encoded. It does not claim the object and so also answers while
    // another thread is encoding.
    size_t frameCount() const { return added_; }

private:
    kestEncoder * live()
    {
        if (!encoder_) {
            throw py::value_error("the Encoder is closed");
        }
        return encoder_.get();
    }

    // Tries the lock instead of waiting for it. A waiting thread would hold the GIL, while the
    // thread that owns busy_ needs the GIL back to finish its call, and both would hang. A second
    // caller gets RuntimeError at once instead. The returned lock must be kept in a local
    // variable, since dropping it frees the object immediately.
    std::unique_lock<std::mutex> claim()
    {
        std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
        if (!lock.owns_lock()) {
            throw std::runtime_error("the Encoder is in use by another thread");
        }
        live();
        return lock;
    }

    // Converts seconds to whole timescale units, with 1/30 second for None. At the default
    // timescale of 1000 that is 33.33, rounded to 33. A duration of 0.0001 seconds gives 0.1,
    // which rounds to 0 and is raised to 1, so no frame has zero length.
    uint64_t durationUnits(const py::object & seconds) const
    {
        const double value = seconds.is_none() ? 1.0 / 30.0 : seconds.cast<double>();
        // Written as a negated comparison so that NaN, which compares false with everything, is
        // refused too; isfinite then catches infinity.
        if (!(value > 0.0) || !std::isfinite(value)) {
            throw py::value_error("a duration must be a positive number of seconds");
        }
        const double units = std::round(value * static_cast<double>(encoder_->timescale));
        return units < 1.0 ? 1 : static_cast<uint64_t>(units);
    }

    // Runs for every added image, so each frame carries the same profile and metadata. No encoder
    // is involved in these calls, hence the null diagnostics.
    void attachMetadata(kestImage * image)
    {
        if (!icc_.empty()) {
            check(kestImageSetProfileICC(image, reinterpret_cast<const uint8_t *>(icc_.data()), icc_.size()), nullptr, "cannot attach the ICC profile");
        }
        if (!exif_.empty()) {
            // Also takes the rotation and mirror from the Exif orientation.
            check(kestImageSetMetadataExif(image, reinterpret_cast<const uint8_t *>(exif_.data()), exif_.size()), nullptr, "cannot attach the Exif");
        }
        if (!xmp_.empty()) {
            check(kestImageSetMetadataXMP(image, reinterpret_cast<const uint8_t *>(xmp_.data()), xmp_.size()), nullptr, "cannot attach the XMP");
        }
    }

    // A gain map (half the image's size in each direction, 8 bits) that turns the image into the
    // HDR rendition hdr, an array of the same size described by hdr_cicp.
    void attachGainMap(kestImage * base, const py::array & hdr)
    {
        // NumPy shapes put rows first, so shape(0) is the height. A third dimension, if there is
        // one, is not compared here.
        if (hdr.ndim() < 2 || hdr.shape(0) != base->height || hdr.shape(1) != base->width) {
            throw py::value_error("the HDR rendition must have the image's height and width");
        }
        ImagePtr alternate = arrayToImage(hdr, hdr_);
        struct GainMapDeleter {
            void operator()(kestGainMap * gainMap) const { kestGainMapDestroy(gainMap); }
        };
        // Owns the gain map until the last line, so each throw in between destroys it.
        std::unique_ptr<kestGainMap, GainMapDeleter> gainMap(kestGainMapCreate());
        if (!gainMap) {
            raiseError(KEST_RESULT_OUT_OF_MEMORY, nullptr, "cannot create the gain map");
        }
        const bool gray = base->yuvFormat == KEST_PIXEL_FORMAT_YUV400 && alternate->yuvFormat == KEST_PIXEL_FORMAT_YUV400;
        // Adding 1 before halving rounds up: a 101 by 50 image gets a 51 by 25 map. One plane is
        // enough only when both renditions are gray; if either has color, the map needs three.
        gainMap->image = kestImageCreate((base->width + 1) / 2, (base->height + 1) / 2, 8, gray ? KEST_PIXEL_FORMAT_YUV400 : KEST_PIXEL_FORMAT_YUV444);
        if (!gainMap->image) {
            raiseError(KEST_RESULT_OUT_OF_MEMORY, nullptr, "cannot create the gain map");
        }
        kestDiagnostics diag;
        // Errors read diag.error as a C string, so it must hold an empty one before the call in
        // case the library writes no message.
        kestDiagnosticsClearError(&diag);
        kestResult result;
        {
            py::gil_scoped_release unlocked;
            result = kestImageComputeGainMap(base, alternate.get(), gainMap.get(), &diag);
        }
        check(result, &diag, "cannot compute the gain map");
        if (base->gainMap) {
            kestGainMapDestroy(base->gainMap);
        }
        // The image takes over the map, and any earlier one was destroyed just above. The release
        // comes last, when nothing can throw any more.
        base->gainMap = gainMap.release();
    }

    // Cells as views of the converted image: equal cells, the last column and row taking what is
    // left; subsampled chroma needs cells of even sizes.
    static void splitGrid(const py::object & grid, Pending * pending)
    {
        const py::tuple shape = py::tuple(grid);
        if (shape.size() != 2) {
            throw py::value_error("grid must be (columns, rows)");
        }
        const uint32_t columns = shape[0].cast<uint32_t>();
        const uint32_t rows = shape[1].cast<uint32_t>();
        const kestImage * image = pending->image.get();
        if (columns < 1 || rows < 1 || columns > 256 || rows > 256) {
            throw py::value_error("a grid has 1 to 256 columns and rows");
        }
        kestPixelFormatInfo info;
        kestGetPixelFormatInfo(image->yuvFormat, &info);
        // Rounds up, then up again to an even number if that direction is subsampled. A 1001 pixel
        // wide 4:2:0 image in 4 columns gives 251, made 252; three columns cover 756 and the last
        // one takes the remaining 245.
        uint32_t cellWidth = (image->width + columns - 1) / columns;
        uint32_t cellHeight = (image->height + rows - 1) / rows;
        cellWidth += info.chromaShiftX ? (cellWidth & 1) : 0;
        cellHeight += info.chromaShiftY ? (cellHeight & 1) : 0;
        // Rounding up can use up the image before the last column: 5 pixels in 4 columns give
        // cells of 2, and three of them already reach 6. The product is taken in 64 bits so that
        // it cannot wrap. Passing this check also guarantees that the subtractions in the loop
        // below stay above zero.
        if (static_cast<uint64_t>(cellWidth) * (columns - 1) >= image->width || static_cast<uint64_t>(cellHeight) * (rows - 1) >= image->height) {
            throw py::value_error("a " + std::to_string(columns) + "x" + std::to_string(rows) + " grid leaves empty cells in a " +
                                  std::to_string(image->width) + "x" + std::to_string(image->height) + " image");
        }
        // Cells are stored row by row, left to right, and handed to the library in that order.
        for (uint32_t row = 0; row < rows; ++row) {
            for (uint32_t column = 0; column < columns; ++column) {
                kestCropRect rect;
                rect.x = column * cellWidth;
                rect.y = row * cellHeight;
                rect.width = std::min(cellWidth, image->width - rect.x);
                rect.height = std::min(cellHeight, image->height - rect.y);
                ImagePtr cell(kestImageCreateEmpty());
                if (!cell) {
                    raiseError(KEST_RESULT_OUT_OF_MEMORY, nullptr, "cannot make the grid");
                }
                check(kestImageSetViewRect(cell.get(), image, &rect), nullptr, "cannot make a grid cell");
                pending->cells.push_back(std::move(cell));
            }
        }
        pending->columns = columns;
        pending->rows = rows;
    }

    // Encodes one Pending and empties it whether or not that succeeds. The caller must hold the
    // claim, since other Python threads run while the library works. A grid goes through its own
    // library call, which takes the cells and no duration.
    void encode(Pending * pending)
    {
        kestEncoder * e = encoder_.get();
        kestResult result;
        if (pending->cells.empty()) {
            py::gil_scoped_release unlocked;
            result = kestEncoderAddImage(e, pending->image.get(), pending->duration, pending->flags);
        } else {
            // The library wants an array of plain pointers; ownership stays with pending->cells,
            // which outlives the call.
            std::vector<const kestImage *> cells;
            for (const ImagePtr & cell : pending->cells) {
                cells.push_back(cell.get());
            }
            py::gil_scoped_release unlocked;
            result = kestEncoderAddImageGrid(e, pending->columns, pending->rows, cells.data(), pending->flags);
        }
        // Clears the slot before the result is checked. If check() throws, the failed image is
        // already gone and a later add() or finish() does not encode it a second time. The local
        // done frees the image and its cells on the way out.
        Pending done = std::move(*pending);
        *pending = Pending();
        // The number counts from 0 and covers successful encodes only, so a failure on the second
        // image reads "cannot encode image 1".
        check(result, &e->diag, "cannot encode image " + std::to_string(encoded_));
        ++encoded_;
    }

    EncoderPtr encoder_;
    // pixels_ converts the added arrays and hdr_ the arrays given as gain_map.
    PixelSettings pixels_;
    PixelSettings hdr_;
    std::string icc_;
    std::string exif_;
    std::string xmp_;
    uint32_t layers_ = 1;
    Pending pending_;
    size_t added_ = 0;
    size_t encoded_ = 0;
    // Guards everything above while the GIL is released; taken only through claim().
    std::mutex busy_;
};

} // namespace

// The constructor's types, the py::arg names and the C++ parameters are matched by position, so a
// new option has to go in the same place in all three lists. Every option is keyword-only. In
// add(), the Python name gain_map is bound to the parameter hdr: the caller passes the HDR picture
// and the map is computed from it.
void registerEncoder(py::module_ & module)
{
    py::class_<Encoder>(module, "Encoder", "Encodes NumPy arrays, one add() per frame, into an AVIF file returned by finish().")
        .def(py::init<const py::object &, const py::object &, const py::object &, bool, uint32_t, const py::object &, const std::string &,
                      const py::object &, const py::object &, const py::object &, const py::object &, const std::string &, int, uint64_t,
                      const py::object &, int, uint32_t, const py::object &, bool, const py::object &, const py::object &, const py::object &,
                      uint32_t, const py::object &>(),
             py::kw_only(), py::arg("quality") = py::none(), py::arg("alpha_quality") = py::none(), py::arg("speed") = py::none(),
             py::arg("lossless") = false, py::arg("depth") = 0, py::arg("chroma") = py::none(), py::arg("range") = "full",
             py::arg("cicp") = py::none(), py::arg("icc") = py::none(), py::arg("exif") = py::none(), py::arg("xmp") = py::none(),
             py::arg("codec") = "auto", py::arg("threads") = 1, py::arg("timescale") = 1000, py::arg("loop") = py::none(),
             py::arg("keyframe_interval") = 0, py::arg("layers") = 1, py::arg("sample_transform") = py::none(),
             py::arg("premultiplied") = false, py::arg("gain_map_quality") = py::none(), py::arg("codec_options") = py::none(),
             py::arg("hdr_cicp") = py::make_tuple(9, 16, 0), py::arg("hdr_depth") = 0, py::arg("tiles") = py::none())
        .def("add", &Encoder::add, py::arg("array"), py::kw_only(), py::arg("duration") = py::none(), py::arg("keyframe") = false,
             py::arg("grid") = py::none(), py::arg("gain_map") = py::none(),
             "Adds an image: a frame of a sequence (duration in seconds), a layer, or a still image split into grid=(columns, rows) "
             "cells; gain_map=HDR array (same size, described by hdr_cicp and hdr_depth) adds a gain map computed from it.")
        .def("finish", &Encoder::finish, "Encodes what is pending and returns the AVIF file as bytes.")
        .def("__len__", &Encoder::frameCount);
}

} // namespace kestpy
