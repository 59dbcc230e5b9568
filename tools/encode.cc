// `kest encode`: PNG, JPEG or y4m in, one AVIF file out (a still, a grid, a layered image or a
// sequence), written beside the target and renamed into place only when complete.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "encode_frames.h"
#include "encode_gain_map.h"
#include "encode_image.h"
#include "kest/kest.h"
#include "options.h"
#include "output_file.h"
#include "owned.h"
#include "progress.h"
#include "report.h"

namespace {

using EncoderPtr = Owned<kestEncoder, kestEncoderDestroy>;
using Clock = std::chrono::steady_clock;

// Pictures wider or higher than this are cut into a grid: AV1's level 6 (the highest libaom and
// dav1d take by default) stops at 16384 pixels a side.
constexpr uint32_t kLargestFrameSide = 16384;
constexpr uint32_t kAutomaticCellSide = 4096;
constexpr uint64_t kMillisecondsTimescale = 1000;

bool parseCicp(const std::string & text, ImageSettings * settings)
{
    unsigned primaries = 0, transfer = 0, matrix = 0;
    char end = 0;
    if (sscanf(text.c_str(), "%u/%u/%u%c", &primaries, &transfer, &matrix, &end) != 3 || primaries > 255 || transfer > 255 ||
        matrix > 255) {
        return false;
    }
    settings->hasCicp = true;
    settings->colorPrimaries = static_cast<uint16_t>(primaries);
    settings->transferCharacteristics = static_cast<uint16_t>(transfer);
    settings->matrixCoefficients = static_cast<uint16_t>(matrix);
    return true;
}

kestPixelFormat formatFromName(const std::string & name)
{
    if (name == "444") {
        return KEST_PIXEL_FORMAT_YUV444;
    }
    if (name == "422") {
        return KEST_PIXEL_FORMAT_YUV422;
    }
    if (name == "420") {
        return KEST_PIXEL_FORMAT_YUV420;
    }
    if (name == "400") {
        return KEST_PIXEL_FORMAT_YUV400;
    }
    return KEST_PIXEL_FORMAT_NONE;
}

// Without a choice: 8+8 for lossless encodes (both halves exact, two 8-bit AV1 images that any
// decoder takes); for lossy ones 12 bits plus an 8-bit residual, the only recipe that codes its
// high part at the chosen quality rather than losslessly.
kestSampleTransformRecipe recipeFromName(const std::string & name, bool lossless)
{
    if (name == "8+8") {
        return KEST_SAMPLE_TRANSFORM_RECIPE_8B_8B;
    }
    if (name == "12+4") {
        return KEST_SAMPLE_TRANSFORM_RECIPE_12B_4B;
    }
    if (name == "12+8residual" || !lossless) {
        return KEST_SAMPLE_TRANSFORM_RECIPE_12B_8B_RESIDUAL;
    }
    return KEST_SAMPLE_TRANSFORM_RECIPE_8B_8B;
}

uint32_t evenCeiling(uint32_t value)
{
    return value + (value & 1);
}

class EncodeRun
{
public:
    explicit EncodeRun(const EncodeOptions & options) : options_(options) {}
    ~EncodeRun() { kestRWDataFree(&output_); }
    int run();

private:
    int checkCommandLine();
    int configure();
    int addFrame(const kestImage & image, bool single, bool last);
    int addLayers(const kestImage & image);
    int addGrid(const kestImage & image, uint32_t columns, uint32_t rows, kestAddImageFlags flags);
    int write();
    void summarize(double seconds) const;
    int encoderFailure(const std::string & what, kestResult result);

    const EncodeOptions & options_;
    ImageSettings settings_;
    std::vector<std::string> files_;
    EncoderPtr encoder_;
    kestRWData output_ = {};
    uint64_t frameDuration_ = 1;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t depth_ = 0;
    kestPixelFormat format_ = KEST_PIXEL_FORMAT_NONE;
    size_t frames_ = 0;
    uint32_t gridColumns_ = 1;
    uint32_t gridRows_ = 1;
};

int EncodeRun::encoderFailure(const std::string & what, kestResult result)
{
    reportFailure(what, result, &encoder_->diag);
    return result == KEST_RESULT_OUT_OF_MEMORY || result != KEST_RESULT_IO_ERROR ? kExitDecodeError : kExitIOError;
}

int EncodeRun::checkCommandLine()
{
    std::string error;
    if (!options_.framePattern.empty()) {
        if (!expandFramePattern(options_.framePattern, &files_, &error)) {
            reportError(error);
            return kExitIOError;
        }
    }
    files_.insert(files_.end(), options_.inputs.begin(), options_.inputs.end());
    if (files_.empty()) {
        reportError("no input: give PNG, JPEG or y4m files, or --frames with a numbered name");
        return kExitUsageError;
    }
    for (const std::string & input : files_) {
        if (isSameFile(input, options_.output)) {
            reportError("refusing to overwrite the input " + input);
            return kExitUsageError;
        }
    }
    if (!options_.cicp.empty() && !parseCicp(options_.cicp, &settings_)) {
        reportError("--cicp wants three numbers P/T/M (colour primaries, transfer, matrix), 0 to 255 each, as in 1/13/6");
        return kExitUsageError;
    }
    if (options_.fps > 0 && options_.duration > 0) {
        reportError("give --fps or --duration, not both");
        return kExitUsageError;
    }
    if (options_.sampleTransform != "auto" && options_.depth != 16) {
        reportError("--sample-transform splits 16-bit samples: give --depth 16 too");
        return kExitUsageError;
    }
    if (options_.layers > 1 && files_.size() > 1) {
        reportError("--layers makes one layered still: give a single input");
        return kExitUsageError;
    }
    if (!options_.gainMapHdr.empty()) {
        if (files_.size() > 1 || options_.layers > 1 || options_.gridColumns * options_.gridRows > 1) {
            reportError("--gain-map-hdr makes one still with a gain map: give a single input, without --layers or --grid");
            return kExitUsageError;
        }
        if (access(options_.gainMapHdr.c_str(), R_OK) != 0) {
            reportError("cannot read " + options_.gainMapHdr);
            return kExitIOError;
        }
    }
    settings_.depth = options_.depth;
    settings_.yuvFormat = formatFromName(options_.yuv);
    settings_.range = options_.range == "full" ? KEST_RANGE_FULL : options_.range == "limited" ? KEST_RANGE_LIMITED : -1;
    settings_.lossless = options_.lossless;
    settings_.premultiply = options_.premultiply;
    settings_.ignoreExif = options_.ignoreExif;
    settings_.ignoreXMP = options_.ignoreXMP;
    settings_.ignoreICC = options_.ignoreICC;
    settings_.applyOrientation = options_.applyOrientation;
    settings_.rotate = options_.rotate >= 0 ? options_.rotate / 90 : -1;
    settings_.mirror = options_.mirror;
    if (options_.lossless) {
        if (settings_.range == KEST_RANGE_LIMITED || (settings_.yuvFormat != KEST_PIXEL_FORMAT_NONE && settings_.yuvFormat != KEST_PIXEL_FORMAT_YUV444 &&
                                                       settings_.yuvFormat != KEST_PIXEL_FORMAT_YUV400)) {
            reportError("--lossless needs full range and 4:4:4 (or 4:0:0 for gray): leave --yuv and --range out");
            return kExitUsageError;
        }
    }
    return kExitOk;
}

int EncodeRun::configure()
{
    encoder_.reset(kestEncoderCreate());
    if (!encoder_) {
        reportFailure("cannot create an encoder", KEST_RESULT_OUT_OF_MEMORY, nullptr);
        return kExitDecodeError;
    }
    kestEncoder * encoder = encoder_.get();
    encoder->codecChoice = kestCodecChoiceFromName(options_.codec.c_str());
    encoder->maxThreads = options_.threads;
    encoder->speed = options_.speed;
    encoder->keyframeInterval = options_.keyframeInterval;
    encoder->repetitionCount = options_.repetitions;
    encoder->extraLayerCount = options_.layers - 1;
    encoder->quality = options_.lossless ? KEST_QUALITY_LOSSLESS : options_.quality;
    encoder->qualityAlpha = options_.lossless ? KEST_QUALITY_LOSSLESS : options_.qualityAlpha;
    encoder->qualityGainMap = options_.qualityGainMap;
    if (options_.minQuantizer >= 0) {
        encoder->minQuantizer = options_.minQuantizer;
    }
    if (options_.maxQuantizer >= 0) {
        encoder->maxQuantizer = options_.maxQuantizer;
    }
    if (options_.minQuantizerAlpha >= 0) {
        encoder->minQuantizerAlpha = options_.minQuantizerAlpha;
    }
    if (options_.maxQuantizerAlpha >= 0) {
        encoder->maxQuantizerAlpha = options_.maxQuantizerAlpha;
    }
    encoder->tileRowsLog2 = options_.tileRowsLog2;
    encoder->tileColsLog2 = options_.tileColsLog2;
    encoder->autoTiling = options_.autoTiling ? KEST_TRUE : KEST_FALSE;
    if (options_.depth == 16) {
        encoder->sampleTransformRecipe = recipeFromName(options_.sampleTransform, options_.lossless);
    }
    for (const std::string & option : options_.codecOptions) {
        const size_t equals = option.find('=');
        const std::string key = option.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : option.substr(equals + 1);
        const kestResult result = kestEncoderSetCodecSpecificOption(encoder, key.c_str(), value.c_str());
        if (result != KEST_RESULT_OK) {
            return encoderFailure("cannot set the codec option " + option, result);
        }
    }
    return kExitOk;
}

int EncodeRun::addGrid(const kestImage & image, uint32_t columns, uint32_t rows, kestAddImageFlags flags)
{
    kestPixelFormatInfo info;
    kestGetPixelFormatInfo(image.yuvFormat, &info);
    // Cells of subsampled images start on whole chroma samples.
    uint32_t cellWidth = (image.width + columns - 1) / columns;
    uint32_t cellHeight = (image.height + rows - 1) / rows;
    if (info.chromaShiftX) {
        cellWidth = evenCeiling(cellWidth);
    }
    if (info.chromaShiftY) {
        cellHeight = evenCeiling(cellHeight);
    }
    if (static_cast<uint64_t>(cellWidth) * (columns - 1) >= image.width || static_cast<uint64_t>(cellHeight) * (rows - 1) >= image.height) {
        reportError("--grid " + std::to_string(columns) + "x" + std::to_string(rows) + " leaves empty cells in a " + std::to_string(image.width) +
                    "x" + std::to_string(image.height) + " picture");
        return kExitUsageError;
    }
    std::vector<ImagePtr> cells;
    std::vector<const kestImage *> cellPointers;
    for (uint32_t row = 0; row < rows; ++row) {
        for (uint32_t column = 0; column < columns; ++column) {
            kestCropRect rect = { column * cellWidth, row * cellHeight, 0, 0 };
            rect.width = std::min(cellWidth, image.width - rect.x);
            rect.height = std::min(cellHeight, image.height - rect.y);
            ImagePtr cell(kestImageCreateEmpty());
            kestResult result = KEST_RESULT_OUT_OF_MEMORY;
            if (cell) {
                result = kestImageSetViewRect(cell.get(), &image, &rect);
            }
            if (result != KEST_RESULT_OK) {
                return encoderFailure("cannot cut the picture into a grid", result);
            }
            cellPointers.push_back(cell.get());
            cells.push_back(std::move(cell));
        }
    }
    const kestResult result = kestEncoderAddImageGrid(encoder_.get(), columns, rows, cellPointers.data(), flags);
    if (result != KEST_RESULT_OK) {
        return encoderFailure("cannot encode the " + std::to_string(columns) + "x" + std::to_string(rows) + " grid", result);
    }
    return kExitOk;
}

int EncodeRun::addFrame(const kestImage & image, bool single, bool last)
{
    (void)last;
    const kestAddImageFlags flags = single ? KEST_ADD_IMAGE_FLAG_SINGLE : KEST_ADD_IMAGE_FLAG_NONE;
    if (gridColumns_ * gridRows_ > 1) {
        return addGrid(image, gridColumns_, gridRows_, flags);
    }
    const kestResult result = kestEncoderAddImage(encoder_.get(), &image, frameDuration_, flags);
    if (result != KEST_RESULT_OK) {
        const std::string what = frames_ > 0 ? "cannot encode frame " + std::to_string(frames_) : "cannot encode the image";
        return encoderFailure(what, result);
    }
    return kExitOk;
}

// A layered still: the same picture once per layer, from a coarse first layer up to the asked
// quality, so that a viewer can show something after the first layer's bytes.
int EncodeRun::addLayers(const kestImage & image)
{
    kestEncoder * encoder = encoder_.get();
    const int finalQuality = encoder->quality >= 0 ? encoder->quality : 51;
    const int layers = static_cast<int>(options_.layers);
    for (int layer = 0; layer < layers; ++layer) {
        encoder->quality = finalQuality - (layers - 1 - layer) * finalQuality / (2 * layers);
        const int code = addFrame(image, false, layer + 1 == layers);
        if (code != kExitOk) {
            return code;
        }
    }
    return kExitOk;
}

void EncodeRun::summarize(double seconds) const
{
    const double pixels = static_cast<double>(width_) * height_ * static_cast<double>(frames_);
    const double bitsPerPixel = pixels > 0 ? output_.size * 8.0 / pixels : 0;
    if (options_.json) {
        nlohmann::ordered_json summary;
        summary["output"] = options_.output;
        summary["width"] = width_;
        summary["height"] = height_;
        summary["depth"] = depth_;
        summary["yuvFormat"] = kestPixelFormatToString(format_);
        summary["frames"] = frames_;
        summary["grid"] = { gridColumns_, gridRows_ };
        summary["bytes"] = output_.size;
        summary["colorBytes"] = encoder_->ioStats.colorOBUSize;
        summary["alphaBytes"] = encoder_->ioStats.alphaOBUSize;
        summary["bitsPerPixel"] = bitsPerPixel;
        summary["seconds"] = seconds;
        summary["speed"] = options_.speed;
        summary["lossless"] = options_.lossless;
        printf("%s\n", summary.dump(2).c_str());
    }
    if (!options_.quiet) {
        std::string what = std::to_string(width_) + "x" + std::to_string(height_);
        if (gridColumns_ * gridRows_ > 1) {
            what += " in a " + std::to_string(gridColumns_) + "x" + std::to_string(gridRows_) + " grid";
        }
        if (frames_ > 1) {
            what += ", " + std::to_string(frames_) + (options_.layers > 1 ? " layers" : " frames");
        }
        fprintf(stderr, "kest: wrote %s (%s, %u-bit %s, %zu bytes, %.3f bpp, %.2f s)\n",
                options_.output == "-" ? "standard output" : options_.output.c_str(), what.c_str(), depth_,
                kestPixelFormatToString(format_), output_.size, bitsPerPixel, seconds);
    }
}

int EncodeRun::write()
{
    if (options_.output == "-") {
        if (fwrite(output_.data, 1, output_.size, stdout) != output_.size || fflush(stdout) != 0) {
            reportError(std::string("cannot write standard output: ") + strerror(errno));
            return kExitIOError;
        }
        return kExitOk;
    }
    OutputFile file;
    std::string error;
    if (!file.open(options_.output, &error)) {
        reportError(error);
        return kExitIOError;
    }
    if (fwrite(output_.data, 1, output_.size, file.stream()) != output_.size) {
        reportError("cannot write " + options_.output + ": " + strerror(errno));
        return kExitIOError;
    }
    if (!file.commit(&error)) {
        reportError(error);
        return kExitIOError;
    }
    return kExitOk;
}

int EncodeRun::run()
{
    const Clock::time_point start = Clock::now();
    int code = checkCommandLine();
    if (code == kExitOk) {
        code = configure();
    }
    if (code != kExitOk) {
        return code;
    }
    FrameSource source(files_, settings_);
    const size_t expected = source.expectedCount();
    Progress progress(!options_.quiet && !options_.json && options_.showProgress, expected);
    ImagePtr image;
    std::string error;
    for (;;) {
        const int got = source.next(&image, &error, &code);
        if (got < 0) {
            progress.finish();
            reportError(error);
            return code;
        }
        if (got == 0) {
            break;
        }
        const kestImage & frame = *image;
        if (frames_ == 0) {
            width_ = frame.width;
            height_ = frame.height;
            depth_ = frame.depth;
            format_ = frame.yuvFormat;
            gridColumns_ = options_.gridColumns;
            gridRows_ = options_.gridRows;
            if (gridColumns_ == 0 && (width_ > kLargestFrameSide || height_ > kLargestFrameSide)) {
                gridColumns_ = (width_ + kAutomaticCellSide - 1) / kAutomaticCellSide;
                gridRows_ = (height_ + kAutomaticCellSide - 1) / kAutomaticCellSide;
            }
            gridColumns_ = std::max(gridColumns_, 1u);
            gridRows_ = std::max(gridRows_, 1u);
            uint64_t numerator = 30;
            uint64_t denominator = 1;
            source.frameRate(&numerator, &denominator);
            if (options_.duration > 0) {
                encoder_->timescale = kMillisecondsTimescale;
                frameDuration_ = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(options_.duration * kMillisecondsTimescale)));
            } else if (options_.fps > 0) {
                encoder_->timescale = static_cast<uint64_t>(std::llround(options_.fps * kMillisecondsTimescale));
                frameDuration_ = kMillisecondsTimescale;
            } else {
                encoder_->timescale = numerator;
                frameDuration_ = denominator;
            }
        } else if (frame.width != width_ || frame.height != height_) {
            progress.finish();
            reportError(source.currentFile() + " is " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                        " but the first frame is " + std::to_string(width_) + "x" + std::to_string(height_) +
                        ": every frame of a sequence must have the same size");
            return kExitDecodeError;
        }
        if (!options_.gainMapHdr.empty()) {
            if (gridColumns_ * gridRows_ > 1) {
                progress.finish();
                reportError("--gain-map-hdr: the picture is too large for one AV1 frame, and gain maps on grids are not supported");
                return kExitDecodeError;
            }
            if (!attachGainMapFromRendition(options_.gainMapHdr, image.get(), &error)) {
                progress.finish();
                reportError(error);
                return kExitDecodeError;
            }
        }
        const bool single = expected <= 1 && options_.layers <= 1;
        code = options_.layers > 1 ? addLayers(frame) : addFrame(frame, single, false);
        if (code != kExitOk) {
            progress.finish();
            return code;
        }
        frames_ += options_.layers > 1 ? options_.layers : 1;
        progress.update(frames_);
    }
    progress.finish();
    if (frames_ == 0) {
        reportError(files_.front() + " holds no frame");
        return kExitDecodeError;
    }
    const kestResult result = kestEncoderFinish(encoder_.get(), &output_);
    if (result != KEST_RESULT_OK) {
        return encoderFailure("cannot finish " + options_.output, result);
    }
    code = write();
    if (code == kExitOk) {
        summarize(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return code;
}

} // namespace

int runEncode(const EncodeOptions & options)
{
    if (options.output != "-" && !isSpecialFile(options.output) && !(options.output.size() >= 5 && strcasecmp(options.output.c_str() + options.output.size() - 5, ".avif") == 0)) {
        reportError("the output of kest encode is an AVIF file: name it *.avif ('" + options.output + "')");
        return kExitUsageError;
    }
    EncodeRun run(options);
    const int code = run.run();
    return code;
}
