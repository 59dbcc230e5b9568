// kest.Decoder: parses a file once and hands out its frames as NumPy arrays, in order (iteration)
// or by index, with the file's metadata. Parsing, decoding and conversion run without the GIL.
#include "binding.h"
#include "metadata.h"
#include "pixels.h"
#include "source.h"

#include <cstring>
#include <mutex>
#include <optional>

namespace kestpy {

namespace {

// Transfer value that toneMapped() falls back on when the caller gives headroom without a
// transfer.
constexpr uint16_t kTransferPQ = 16;

// Settings fixed by the constructor and only read afterwards, when a frame is turned into arrays.
// The mode stays as text beside output.layout because "YUV" has no layout of its own.
struct DecodeOptions {
    std::string mode;
    OutputSettings output;
    // When set, output() sends frames through toneMapped() instead of imageToArray().
    std::optional<float> headroom;
    std::optional<uint16_t> transfer;
};

// The constructor checks the options, parses the input and caches the metadata. After that next()
// and frame() follow one path: claim() the decoder, fetch it with live(), decode without the GIL,
// then let output() pick the conversion. Both work on the same kestDecoder and its current image,
// so the claim is held until the array is built. After close(), whatever goes through live()
// raises ValueError.
class Decoder
{
public:
    // Options are checked before the input is attached, so a bad mode, thread count, depth or
    // headroom fails without reading the file. An exception at a later step still frees the
    // decoder, since decoder_ already owns it.
    Decoder(const py::object & source, const py::object & mode, bool orient, const py::object & strict, uint32_t sizeLimit,
            uint32_t dimensionLimit, int threads, const std::string & codec, bool gainMap, bool progressive, bool ignoreExif,
            bool ignoreXMP, std::optional<float> headroom, std::optional<uint16_t> transfer, uint32_t depth, const std::string & upsampling)
    {
        options_.mode = mode.is_none() ? std::string() : mode.cast<std::string>();
        // YUV frames leave as planes through imageToPlanes(), so layoutFromMode() is not asked
        // about that name.
        if (options_.mode != "YUV") {
            options_.output.layout = layoutFromMode(options_.mode);
        }
        options_.output.orient = orient;
        if (threads < 1) {
            throw py::value_error("threads must be 1 or more");
        }
        options_.output.threads = threads;
        // 0 skips the range check and is the binding's default; otherwise 8 and 16 are both
        // accepted, while 7 and 17 raise ValueError.
        if (depth != 0 && (depth < 8 || depth > 16)) {
            throw py::value_error("depth must be from 8 to 16");
        }
        options_.output.depth = depth;
        options_.output.upsampling = upsamplingFromName(upsampling);
        options_.headroom = headroom;
        options_.transfer = transfer;
        // Written as a negated >= so that NaN is refused too: NaN >= 0 is false, whereas a plain <
        // 0 test would let it through.
        if (headroom && (!(*headroom >= 0.0f) || options_.mode == "YUV")) {
            throw py::value_error("headroom must be 0 or more, and gives RGB arrays");
        }

        decoder_.reset(kestDecoderCreate());
        // No decoder exists yet to hold diagnostics, hence the null passed for them.
        if (!decoder_) {
            raiseError(KEST_RESULT_OUT_OF_MEMORY, nullptr, "cannot create a decoder");
        }
        kestDecoder * d = decoder_.get();
        d->codecChoice = codecFromName(codec);
        d->maxThreads = threads;
        // 0 keeps the limit that kestDecoderCreate() set.
        if (sizeLimit != 0) {
            d->imageSizeLimit = sizeLimit;
        }
        d->imageDimensionLimit = dimensionLimit;
        d->strictFlags = strictFlags(strict);
        d->allowProgressive = progressive;
        d->ignoreExif = ignoreExif;
        d->ignoreXMP = ignoreXMP;
        // 16-bit images stored through sample transforms come out whole.
        d->imageContentToDecode = KEST_IMAGE_CONTENT_COLOR_AND_ALPHA | KEST_IMAGE_CONTENT_SAMPLE_TRANSFORMS;
        // headroom needs the gain map's pixels even if the caller did not ask for gain_map,
        // because toneMapped() applies them to each frame.
        if (gainMap || headroom) {
            d->imageContentToDecode |= KEST_IMAGE_CONTENT_GAIN_MAP;
        }
        source_.attach(d, source);
        kestResult result;
        {
            // The inner scope takes the GIL back before check() runs, which may raise a Python
            // exception. The other unlocked blocks in this class are scoped for the same reason.
            py::gil_scoped_release unlocked;
            result = kestDecoderParse(d);
        }
        check(result, &d->diag, "cannot parse the file");
        // Known only after parsing. Refusing here means toneMapped() is not reached for a file
        // that has no gain map.
        if (headroom && !d->image->gainMap) {
            throw py::value_error("headroom needs a file with a gain map");
        }
        metadata_ = describe(d);
    }

    // Hands out the dict built by the constructor, the same object each time, so a caller's edits
    // show in later reads. It does not use live() and still works after close().
    py::dict metadata() const { return metadata_; }
    int32_t frameCount() { return live()->imageCount; }
    int32_t index() { return live()->imageIndex; }
    py::list durations() { return frameDurations(live()); }

    py::object next()
    {
        // Claimed before live() so that close() on another thread cannot free the decoder between
        // the check and the decoding, while the GIL is released.
        std::unique_lock<std::mutex> lock = claim();
        kestDecoder * d = live();
        kestResult result;
        {
            py::gil_scoped_release unlocked;
            result = kestDecoderNextImage(d);
        }
        // Running out of frames is the normal end of a Python loop, so it is separated from real
        // failures before check() sees the result.
        if (result == KEST_RESULT_NO_IMAGES_REMAINING) {
            throw py::stop_iteration();
        }
        check(result, &d->diag, "cannot decode frame " + std::to_string(d->imageIndex + 1));
        return output(d);
    }

    py::object frame(int64_t index, const py::object & out)
    {
        std::unique_lock<std::mutex> lock = claim();
        kestDecoder * d = live();
        // Negative indexes count from the end, as in Python lists: with 5 frames, -1 becomes 4,
        // while -6 becomes -1 and is refused below.
        if (index < 0) {
            index += d->imageCount;
        }
        if (index < 0 || index >= d->imageCount) {
            throw py::index_error("frame " + std::to_string(index) + " is not in the file's " + std::to_string(d->imageCount));
        }
        kestResult result;
        {
            py::gil_scoped_release unlocked;
            result = kestDecoderNthImage(d, static_cast<uint32_t>(index));
        }
        check(result, &d->diag, "cannot decode frame " + std::to_string(index));
        return output(d, out);
    }

    py::dict timing(int64_t index)
    {
        kestDecoder * d = live();
        kestImageTiming t;
        // Unlike frame(), negative indexes are not wrapped here; they raise IndexError.
        if (index < 0 || index >= d->imageCount) {
            throw py::index_error("frame " + std::to_string(index) + " is not in the file's " + std::to_string(d->imageCount));
        }
        check(kestDecoderNthImageTiming(d, static_cast<uint32_t>(index), &t), &d->diag, "cannot time the frame");
        py::dict out;
        out["pts"] = t.pts;
        out["duration"] = t.duration;
        out["timescale"] = t.timescale;
        out["pts_in_timescales"] = t.ptsInTimescales;
        out["duration_in_timescales"] = t.durationInTimescales;
        out["keyframe"] = kestDecoderIsKeyframe(d, static_cast<uint32_t>(index)) != 0;
        return out;
    }

    void reset()
    {
        std::unique_lock<std::mutex> lock = claim();
        kestDecoder * d = live();
        check(kestDecoderReset(d), &d->diag, "cannot start over");
    }

    void close()
    {
        // Fails with RuntimeError while another thread is decoding, instead of pulling the decoder
        // from under it. live() is not called, so closing again does not raise the closed error.
        std::unique_lock<std::mutex> lock = claim();
        decoder_.reset();
        source_.release();
    }

private:
    static kestStrictFlags strictFlags(const py::object & strict)
    {
        // bool must be tested before int: Python's bool is a subclass of int, so True would
        // otherwise be taken as the flag value 1.
        if (py::isinstance<py::bool_>(strict)) {
            return strict.cast<bool>() ? KEST_STRICT_ENABLED : KEST_STRICT_DISABLED;
        }
        if (py::isinstance<py::int_>(strict)) {
            return strict.cast<kestStrictFlags>();
        }
        throw py::type_error("strict must be True, False or an int of KEST_STRICT_* flags");
    }

    kestDecoder * live()
    {
        if (!decoder_) {
            throw py::value_error("the Decoder is closed");
        }
        return decoder_.get();
    }

    // A decoder serves one thread at a time; a second caller is told rather than made to wait.
    std::unique_lock<std::mutex> claim()
    {
        // Trying instead of waiting also avoids a deadlock: the caller holds the GIL, which the
        // thread that owns the lock needs back before it can finish.
        std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
        if (!lock.owns_lock()) {
            throw std::runtime_error("the Decoder is in use by another thread");
        }
        return lock;
    }

    // Turns the image just decoded into Python objects. The caller must hold the claim, since
    // d->image belongs to the decoder and changes with the next decode.
    py::object output(kestDecoder * d, const py::object & out = py::none())
    {
        if (!out.is_none() && (options_.mode == "YUV" || options_.headroom)) {
            throw py::value_error("out takes the RGB, RGBA, L or LA pixels of the frame, not YUV planes or a gain-mapped rendition");
        }
        if (options_.mode == "YUV") {
            return imageToPlanes(d->image);
        }
        if (options_.headroom) {
            return toneMapped(d);
        }
        return imageToArray(d->image, options_.output, out);
    }

    // The rendition for a display of the given headroom, as 16-bit RGB(A) in the chosen transfer
    // (PQ by default). The library allocates the result; it is copied once into the array.
    py::array toneMapped(kestDecoder * d)
    {
        const kestImage * image = d->image;
        const Layout layout = options_.output.layout;
        // RGBA gives four channels even for an image without alpha; Auto gives four only when the
        // image has an alpha plane.
        const bool alpha = layout == Layout::RGBA || (layout == Layout::Auto && image->alphaPlane);
        kestRGBImage rgb;
        kestRGBImageSetDefaults(&rgb, image);
        // Must stay 16 to match the uint16_t array and the 2 bytes per sample in rowBytes below.
        rgb.depth = 16;
        rgb.format = alpha ? KEST_RGB_FORMAT_RGBA : KEST_RGB_FORMAT_RGB;
        rgb.maxThreads = options_.output.threads;
        const uint16_t transfer = options_.transfer.value_or(kTransferPQ);
        kestContentLightLevelInformationBox clli = { 0, 0 };
        kestDiagnostics diag;
        // The struct starts uninitialised on the stack, so it is cleared before check() could read
        // a message from it.
        kestDiagnosticsClearError(&diag);
        kestResult result;
        {
            py::gil_scoped_release unlocked;
            result = kestImageApplyGainMap(image, image->gainMap, *options_.headroom, image->colorPrimaries, transfer, &rgb, &clli, &diag);
        }
        // Frees the library's pixels on every way out, including when check() or the array
        // allocation throws, so it stands before both.
        struct Pixels {
            kestRGBImage * rgb;
            ~Pixels() { kestRGBImageFreePixels(rgb); }
        } owner { &rgb };
        check(result, &diag, "cannot apply the gain map");
        const uint32_t channels = kestRGBFormatChannelCount(rgb.format);
        py::array_t<uint16_t> array({ rgb.height, rgb.width, channels });
        // Bytes in one packed row of the array: 100 pixels of RGB take 100 * 3 * 2 = 600. The cast
        // to size_t keeps the product out of 32-bit arithmetic.
        const size_t rowBytes = static_cast<size_t>(rgb.width) * channels * 2;
        uint8_t * out = reinterpret_cast<uint8_t *>(array.mutable_data());
        for (uint32_t y = 0; y < rgb.height; ++y) {
            // Copied row by row because the library's rgb.rowBytes may differ from the packed row
            // length of the array.
            std::memcpy(out + y * rowBytes, rgb.pixels + static_cast<size_t>(y) * rgb.rowBytes, rowBytes);
        }
        return options_.output.orient ? orientArray(array, image) : py::array(array);
    }

    // Null once closed; live() tests exactly this.
    DecoderPtr decoder_;
    SourceHolder source_;
    DecodeOptions options_;
    py::dict metadata_;
    // Held through claim() for a whole decode and conversion, not just the library call.
    std::mutex busy_;
};

} // namespace

// The types in py::init and the py::arg entries must follow the constructor's parameter order, as
// they are matched by position. Everything after source is keyword-only. __iter__ returns the
// object itself, so a second loop goes on from the current position unless reset() is called.
// __exit__ returns None, so an exception raised inside a with block still propagates.
void registerDecoder(py::module_ & module)
{
    py::class_<Decoder>(module, "Decoder",
                        "Decodes the frames of an AVIF file (a path, bytes-like object or binary file object) into NumPy arrays.")
        .def(py::init<const py::object &, const py::object &, bool, const py::object &, uint32_t, uint32_t, int, const std::string &, bool,
                      bool, bool, bool, std::optional<float>, std::optional<uint16_t>, uint32_t, const std::string &>(),
             py::arg("source"), py::kw_only(), py::arg("mode") = py::none(), py::arg("orient") = true, py::arg("strict") = true,
             py::arg("size_limit") = 0, py::arg("dimension_limit") = static_cast<uint32_t>(KEST_DEFAULT_IMAGE_DIMENSION_LIMIT),
             py::arg("threads") = 1, py::arg("codec") = "auto", py::arg("gain_map") = false, py::arg("progressive") = false,
             py::arg("ignore_exif") = false, py::arg("ignore_xmp") = false, py::arg("headroom") = py::none(),
             py::arg("transfer") = py::none(), py::arg("depth") = 0, py::arg("upsampling") = "automatic")
        .def_property_readonly("metadata", &Decoder::metadata, "The file's description (a dict of plain values).")
        .def_property_readonly("index", &Decoder::index, "Index of the frame decoded last; -1 before the first.")
        .def_property_readonly("durations", &Decoder::durations, "Duration of each frame in seconds.")
        .def("__len__", &Decoder::frameCount)
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Decoder::next)
        .def("frame", &Decoder::frame, py::arg("index"), py::kw_only(), py::arg("out") = py::none(),
             "Decodes frame index (from its nearest keyframe when needed), into out when given (a writeable array of the "
             "frame's shape and dtype).")
        .def("timing", &Decoder::timing, py::arg("index"), "Timing of frame index: pts, duration (seconds), keyframe, ...")
        .def("reset", &Decoder::reset, "Starts again before the first frame.")
        .def("close", &Decoder::close, "Releases the decoder and its input now.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Decoder & self, const py::args &) { self.close(); });
}

} // namespace kestpy
