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
#include <new>
#include <string>
#include <vector>

#include "encode_frames.h"
#include "encode_gain_map.h"
#include "encode_image.h"
#include "encode_layers.h"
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
// Side of the cells that an automatic grid aims for. It decides only how many columns and rows
// there are; addGrid then divides the picture evenly among them.
constexpr uint32_t kAutomaticCellSide = 4096;
// Ticks per second when --duration sets the timing, and the factor that turns a fractional --fps
// into a whole timescale.
constexpr uint64_t kMillisecondsTimescale = 1000;

// Reads "P/T/M" into settings and leaves settings untouched when the text is refused, so hasCicp
// is set only together with three valid numbers.
bool parseCicp(const std::string & text, ImageSettings * settings)
{
    unsigned primaries = 0, transfer = 0, matrix = 0;
    char end = 0;
    // The trailing %c catches leftovers: "1/13/6" converts three items and passes, "1/13/6x"
    // converts four and "1/13" two, so both are refused. A negative number wraps to a huge
    // unsigned value and fails the 255 limit.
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

// A name outside these four gives KEST_PIXEL_FORMAT_NONE, which the later checks read as "no
// format asked for", not as an error.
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

// Rounds up to the next even number: 333 becomes 334, 334 stays.
uint32_t evenCeiling(uint32_t value)
{
    return value + (value & 1);
}

// The recipes by their --sample-transform names, with the depth of their high part: what a reader
// without sample transforms shows.
struct RecipeName {
    const char * name;
    kestSampleTransformRecipe recipe;
    uint32_t highDepth;
};
constexpr RecipeName kRecipeNames[] = {
    { "8+8", KEST_SAMPLE_TRANSFORM_RECIPE_8B_8B, 8 },
    { "12+4", KEST_SAMPLE_TRANSFORM_RECIPE_12B_4B, 12 },
    { "12+8residual", KEST_SAMPLE_TRANSFORM_RECIPE_12B_8B_RESIDUAL, 12 },
};

// Looks a recipe up in the table. A recipe that is not listed falls back to the last entry,
// 12+8residual, so callers must rule out KEST_SAMPLE_TRANSFORM_RECIPE_NONE themselves, as
// summarize does.
const RecipeName & recipeEntry(kestSampleTransformRecipe recipe)
{
    for (const RecipeName & entry : kRecipeNames) {
        if (entry.recipe == recipe) {
            return entry;
        }
    }
    return kRecipeNames[2];
}

// Without a choice ("auto"): 8+8 for lossless encodes (both halves exact, two 8-bit AV1 images
// that any decoder takes); for lossy ones 12 bits plus an 8-bit residual, the only recipe that
// codes its high part at the chosen quality rather than losslessly.
kestSampleTransformRecipe recipeFromName(const std::string & name, bool lossless)
{
    // A name that matches no entry, "auto" included, falls through to the choice by losslessness
    // below.
    for (const RecipeName & entry : kRecipeNames) {
        if (name == entry.name) {
            return entry.recipe;
        }
    }
    return lossless ? KEST_SAMPLE_TRANSFORM_RECIPE_8B_8B : KEST_SAMPLE_TRANSFORM_RECIPE_12B_8B_RESIDUAL;
}

const char * recipeName(kestSampleTransformRecipe recipe)
{
    return recipeEntry(recipe).name;
}

uint32_t depthWithoutSampleTransform(kestSampleTransformRecipe recipe)
{
    return recipeEntry(recipe).highDepth;
}

// "4:2:0", or "gray (4:0:0)": how messages name a chroma format.
std::string formatName(kestPixelFormat format)
{
    switch (format) {
        case KEST_PIXEL_FORMAT_YUV444:
            return "4:4:4";
        case KEST_PIXEL_FORMAT_YUV422:
            return "4:2:2";
        case KEST_PIXEL_FORMAT_YUV420:
            return "4:2:0";
        case KEST_PIXEL_FORMAT_YUV400:
            return "gray (4:0:0)";
        default:
            return "without a chroma format";
    }
}

std::string rangeName(kestRange range)
{
    return range == KEST_RANGE_FULL ? "full" : "limited";
}

std::string cicpName(const kestImage & image)
{
    return std::to_string(image.colorPrimaries) + "/" + std::to_string(image.transferCharacteristics) + "/" +
           std::to_string(image.matrixCoefficients);
}


// One encode from checked options to written file. run() goes through the stages in order:
// checkCommandLine resolves options_ into settings_ and files_, configure creates the encoder, the
// first frame fixes the properties that later frames must share, and the finished bytes land in
// output_ for write and summarize. Stages return an exit code and the first one that is not
// kExitOk ends the run. Use an object for a single run, because the frame count and the failure
// details are not reset.
class EncodeRun
{
public:
    explicit EncodeRun(const EncodeOptions & options) : options_(options) {}
    // output_ is a plain library buffer without a destructor of its own, so it is released here on
    // success and failure alike.
    ~EncodeRun() { kestRWDataFree(&output_); }
    int run();

private:
    int checkCommandLine();
    int checkLossless();
    int checkLayers();
    int checkY4mInputs();
    int configure();
    int acceptFirstFrame(const kestImage & frame, FrameSource * source);
    int checkLaterFrame(const kestImage & frame, const std::string & file);
    int addFrame(const kestImage & image, bool single, bool last);
    int addLayers(const kestImage & image);
    int addGrid(const kestImage & image, uint32_t columns, uint32_t rows, kestAddImageFlags flags);
    int write();
    void summarize(double seconds) const;
    int encoderFailure(const std::string & what, kestResult result);

public:
    // Prints the one line on standard error and keeps it for --json.
    int fail(int code, const std::string & message);
    // The JSON failure object, when the run failed.
    void printFailure(int code) const;

private:
    // A copy rather than a reference, because checkLayers replaces a layer count of 0 with the
    // real one.
    EncodeOptions options_;
    ImageSettings settings_;
    std::vector<std::string> files_;
    EncoderPtr encoder_;
    kestRWData output_ = {};
    // Length of a frame in ticks of the encoder's timescale; acceptFirstFrame sets both together.
    uint64_t frameDuration_ = 1;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t depth_ = 0;
    kestPixelFormat format_ = KEST_PIXEL_FORMAT_NONE;
    // Images handed to the encoder so far. A layered still adds its layer count here, so summarize
    // must not take this for a number of pictures when there are layers.
    size_t frames_ = 0;
    uint32_t gridColumns_ = 1;
    uint32_t gridRows_ = 1;
    bool hasAlpha_ = false;
    kestRange range_ = KEST_RANGE_FULL;
    kestImage firstColour_ = {}; // only the code points of the first frame
    // Quality of each layer from first to last, filled by checkLayers when there is more than one
    // layer.
    std::vector<int> layerQualities_;
    // Bytes per layer, known only once the file is finished.
    std::vector<uint64_t> layerBytes_;
    std::string failureMessage_;
    // Stays KEST_RESULT_OK when the tool itself refuses something; only encoderFailure stores a
    // library result here.
    kestResult failureResult_ = KEST_RESULT_OK;
    std::string failureDiagnostic_;
};

// Returns the code it was given, so that a check can report and leave in one statement: return
// fail(...).
int EncodeRun::fail(int code, const std::string & message)
{
    reportError(message);
    failureMessage_ = message;
    return code;
}

void EncodeRun::printFailure(int code) const
{
    printJsonFailure(options_.output, failureMessage_, code, failureResult_, failureDiagnostic_);
}

// The counterpart of fail for errors that come from the library. It keeps the result and the
// diagnostic text apart as well, so the JSON failure object can show them as separate fields.
int EncodeRun::encoderFailure(const std::string & what, kestResult result)
{
    // There is no encoder to ask when its creation is what failed.
    const kestDiagnostics * diag = encoder_ ? &encoder_->diag : nullptr;
    reportFailure(what, result, diag);
    failureResult_ = result;
    failureDiagnostic_ = diag ? oneLine(diag->error) : "";
    failureMessage_ = what + ": " + kestResultToString(result) + (failureDiagnostic_.empty() ? "" : ": " + failureDiagnostic_);
    // Only an I/O error gets the I/O exit code; other library results share kExitDecodeError.
    return result == KEST_RESULT_IO_ERROR ? kExitIOError : kExitDecodeError;
}

// Settles what can be decided before a frame is coded. The order matters: files_ must be complete
// before the checks that look at input names, and settings_ must be filled before checkLossless
// and checkY4mInputs compare against it.
int EncodeRun::checkCommandLine()
{
    std::string error;
    if (!options_.framePattern.empty()) {
        if (!expandFramePattern(options_.framePattern, &files_, &error)) {
            return fail(kExitIOError, error);
        }
    }
    // Files found through --frames come first, then the inputs named one by one. This is also the
    // order in which FrameSource receives them.
    files_.insert(files_.end(), options_.inputs.begin(), options_.inputs.end());
    if (files_.empty()) {
        return fail(kExitUsageError, "no input: give PNG, JPEG or y4m files, or --frames with a numbered name");
    }
    // Checked before any encoding, since finishing the output would replace a picture that was
    // given as input.
    for (const std::string & input : files_) {
        if (isSameFile(input, options_.output)) {
            return fail(kExitUsageError, "refusing to overwrite the input " + input);
        }
    }
    if (!options_.cicp.empty() && !parseCicp(options_.cicp, &settings_)) {
        return fail(kExitUsageError, "--cicp wants three numbers P/T/M (colour primaries, transfer, matrix), 0 to 255 each, as in 1/13/6");
    }
    if (options_.fps > 0 && options_.duration > 0) {
        return fail(kExitUsageError, "give --fps or --duration, not both");
    }
    // A lossless run passes here without --depth 16. acceptFirstFrame settles the question when
    // the frame's coded depth is known.
    if (options_.sampleTransform != "auto" && options_.depth != 16 && !options_.lossless) {
        return fail(kExitUsageError, "--sample-transform splits 16-bit samples: give --depth 16 too");
    }
    const struct {
        const char * minName;
        const char * maxName;
        int minimum;
        int maximum;
    } quantizerPairs[] = { { "--qmin", "--qmax", options_.minQuantizer, options_.maxQuantizer },
                           { "--qmin-alpha", "--qmax-alpha", options_.minQuantizerAlpha, options_.maxQuantizerAlpha } };
    // Colour and alpha have separate quantizer pairs under the same rule. A negative value means
    // the option was not given, so a pair is compared only when both ends are there: 40 and 20 are
    // refused, 40 alone is not.
    for (const auto & pair : quantizerPairs) {
        if (pair.minimum >= 0 && pair.maximum >= 0 && pair.minimum > pair.maximum) {
            return fail(kExitUsageError, std::string(pair.minName) + " " + std::to_string(pair.minimum) + " is above " + pair.maxName + " " +
                                             std::to_string(pair.maximum) + ": the smallest quantizer cannot exceed the largest");
        }
    }
    if (options_.qualityGainMap >= 0 && options_.gainMapHdr.empty()) {
        return fail(kExitUsageError, "--quality-gain-map sets the quality of the gain map that --gain-map-hdr makes: give --gain-map-hdr too");
    }
    settings_.depth = options_.depth;
    settings_.yuvFormat = formatFromName(options_.yuv);
    // -1 stands for "no range asked for", which is why checkY4mInputs tests for range >= 0 before
    // it compares.
    settings_.range = options_.range == "full" ? KEST_RANGE_FULL : options_.range == "limited" ? KEST_RANGE_LIMITED : -1;
    settings_.lossless = options_.lossless;
    settings_.premultiply = options_.premultiply;
    settings_.ignoreExif = options_.ignoreExif;
    settings_.ignoreXMP = options_.ignoreXMP;
    settings_.ignoreICC = options_.ignoreICC;
    settings_.applyOrientation = options_.applyOrientation;
    // Degrees become quarter turns, so 270 turns into 3; -1 keeps meaning that no rotation was
    // asked for.
    settings_.rotate = options_.rotate >= 0 ? options_.rotate / 90 : -1;
    settings_.mirror = options_.mirror;
    int code = checkLossless();
    if (code == kExitOk) {
        code = checkLayers();
    }
    // This comes after checkLayers, which has by then turned the list of layer qualities into a
    // layer count. Without --grid the columns and rows are 0, so their product passes.
    if (code == kExitOk && !options_.gainMapHdr.empty()) {
        if (files_.size() > 1 || options_.layers > 1 || options_.gridColumns * options_.gridRows > 1) {
            return fail(kExitUsageError, "--gain-map-hdr makes one still with a gain map: give a single input, without --layers or --grid");
        }
        // An unreadable rendition is reported now rather than after the main picture has been
        // read.
        if (access(options_.gainMapHdr.c_str(), R_OK) != 0) {
            return fail(kExitIOError, "cannot read " + options_.gainMapHdr);
        }
    }
    if (code == kExitOk) {
        code = checkY4mInputs();
    }
    return code;
}

// --lossless promises the picture back exactly: every option that would make that untrue is a
// conflict, not something to ignore. Pictures are checked as they are read (pictureFitsSettings).
int EncodeRun::checkLossless()
{
    if (!options_.lossless) {
        return kExitOk;
    }
    // True as soon as one input is not y4m. The conflicts marked with it concern the conversion
    // from RGB, which y4m input does not go through.
    const bool rgbInputs = std::any_of(files_.begin(), files_.end(), [](const std::string & file) { return !isY4mName(file); });
    // Each row pairs a condition with the words that follow "--lossless conflicts with". The first
    // row that holds is the one reported, so only one conflict is named per run. A quality of 100
    // agrees with lossless and is let through.
    const struct {
        bool conflicts;
        const char * what;
    } conflicts[] = {
        { options_.quality >= 0 && options_.quality != 100, "-q/--quality (lossless is quality 100)" },
        { options_.qualityAlpha >= 0 && options_.qualityAlpha != 100, "--quality-alpha (lossless is quality 100)" },
        { options_.minQuantizer >= 0 || options_.maxQuantizer >= 0, "--qmin/--qmax (lossless is quantizer 0)" },
        { options_.minQuantizerAlpha >= 0 || options_.maxQuantizerAlpha >= 0, "--qmin-alpha/--qmax-alpha (lossless is quantizer 0)" },
        { options_.premultiply, "--premultiply (premultiplied colour cannot be turned back exactly)" },
        { rgbInputs && settings_.range == KEST_RANGE_LIMITED, "--range limited (RGB is kept in full range)" },
        { rgbInputs && settings_.yuvFormat != KEST_PIXEL_FORMAT_NONE && settings_.yuvFormat != KEST_PIXEL_FORMAT_YUV444 &&
              settings_.yuvFormat != KEST_PIXEL_FORMAT_YUV400,
          "--yuv other than 444 (subsampled chroma loses colour)" },
        { rgbInputs && settings_.hasCicp && settings_.matrixCoefficients != 0,
          "--cicp with matrix coefficients other than 0 (RGB is kept exactly only with the identity matrix, as in --cicp 1/13/0)" },
    };
    for (const auto & conflict : conflicts) {
        if (conflict.conflicts) {
            return fail(kExitUsageError, std::string("--lossless conflicts with ") + conflict.what);
        }
    }
    return kExitOk;
}

// The layer count and the quality of each layer, from --layers, --layer-qualities and --quality.
int EncodeRun::checkLayers()
{
    // An explicit list of qualities must agree with the other options; without a list, the
    // qualities are derived from the final one.
    const std::vector<int> & asked = options_.layerQualities;
    if (!asked.empty()) {
        if (options_.layers != 0 && options_.layers != asked.size()) {
            return fail(kExitUsageError, "--layers " + std::to_string(options_.layers) + " and the " + std::to_string(asked.size()) +
                                             " qualities of --layer-qualities disagree");
        }
        // Negative when neither --lossless nor --quality was given, and then the list may end at
        // any value. With --quality 80, a list ending in 60 is refused.
        const int finalQuality = options_.lossless ? 100 : options_.quality;
        if (finalQuality >= 0 && asked.back() != finalQuality) {
            return fail(kExitUsageError, "--layer-qualities ends at " + std::to_string(asked.back()) + " but the picture's quality is " +
                                             std::to_string(finalQuality) + ": the last layer is the picture itself");
        }
    }
    // 0 means that --layers was not given: the list decides, so 20,50,80 makes three layers, and
    // without a list there is one. From here on options_.layers is at least 1, which configure
    // relies on when it subtracts 1.
    if (options_.layers == 0) {
        options_.layers = asked.empty() ? 1 : static_cast<uint32_t>(asked.size());
    }
    // This counts files only. A single y4m file can hold several frames, and run() refuses that
    // case when it knows the expected count.
    if (options_.layers > 1 && files_.size() > 1) {
        return fail(kExitUsageError, "--layers makes one layered still: give a single input");
    }
    if (options_.layers <= 1) {
        return kExitOk;
    }
    if (!asked.empty()) {
        layerQualities_ = asked;
        return kExitOk;
    }
    int finalQuality = options_.quality;
    if (options_.lossless) {
        finalQuality = 100;
    } else if (finalQuality < 0) {
        // Without --quality the final quality is worked out from the quantizer range. A bound that
        // was not given is taken as the end of AV1's 0 to 63 scale.
        finalQuality = qualityFromQuantizers(options_.minQuantizer >= 0 ? options_.minQuantizer : 0,
                                             options_.maxQuantizer >= 0 ? options_.maxQuantizer : 63);
    }
    layerQualities_ = defaultLayerQualities(finalQuality, options_.layers);
    return kExitOk;
}

// y4m holds YUV as it is: the tool codes it as it comes and converts nothing, so a chroma format,
// depth or range other than the file's is refused rather than ignored (or, for the range, written
// as a label the samples do not follow).
int EncodeRun::checkY4mInputs()
{
    for (const std::string & file : files_) {
        if (!isY4mName(file)) {
            continue;
        }
        // Describing each file up front lets a conflict in the last input stop the run before the
        // first one is encoded.
        kestImage described = {};
        std::string error;
        int code = kExitOk;
        if (!describeY4m(file, &described, &error, &code)) {
            return fail(code, error);
        }
        // The size limit is applied to the described dimensions, before frames are read for
        // encoding.
        if (exceedsMaxPixels(described.width, described.height, options_.maxPixels)) {
            return fail(kExitDecodeError, file + " is " + maxPixelsRefusal(described.width, described.height, options_.maxPixels));
        }
        // Holds the first mismatch found, in the order format, depth, range. An option that was
        // not given matches any file; --depth 10 with an 8-bit file is a mismatch.
        std::string differs;
        if (settings_.yuvFormat != KEST_PIXEL_FORMAT_NONE && settings_.yuvFormat != described.yuvFormat) {
            differs = "--yuv " + options_.yuv + " but " + file + " is " + formatName(described.yuvFormat);
        } else if (settings_.depth != 0 && settings_.depth != described.depth) {
            differs = "--depth " + std::to_string(settings_.depth) + " but " + file + " is " + std::to_string(described.depth) + "-bit";
        } else if (settings_.range >= 0 && static_cast<kestRange>(settings_.range) != described.yuvRange) {
            differs = "--range " + options_.range + " but " + file + " is in " + rangeName(described.yuvRange) + " range";
        }
        if (!differs.empty()) {
            return fail(kExitUsageError, differs + ": kest encodes y4m as it is; leave the option out or convert the file first");
        }
    }
    return kExitOk;
}

// Creates the encoder and copies over the options that do not depend on a picture. The timescale
// and the sample transform recipe are missing here because acceptFirstFrame chooses them.
int EncodeRun::configure()
{
    encoder_.reset(kestEncoderCreate());
    if (!encoder_) {
        return encoderFailure("cannot create an encoder", KEST_RESULT_OUT_OF_MEMORY);
    }
    kestEncoder * encoder = encoder_.get();
    encoder->codecChoice = kestCodecChoiceFromName(options_.codec.c_str());
    encoder->maxThreads = options_.threads;
    encoder->speed = options_.speed;
    encoder->keyframeInterval = options_.keyframeInterval;
    encoder->repetitionCount = options_.repetitions;
    // The encoder counts the layers beyond the first, so an ordinary image has 0.
    encoder->extraLayerCount = options_.layers - 1;
    // For a layered still this is only a starting value: addLayers sets the quality again before
    // each layer.
    encoder->quality = options_.lossless ? KEST_QUALITY_LOSSLESS : options_.quality;
    encoder->qualityAlpha = options_.lossless ? KEST_QUALITY_LOSSLESS : options_.qualityAlpha;
    encoder->qualityGainMap = options_.qualityGainMap;
    // A negative quantizer means the option was not given, and the value the encoder was created
    // with stays in place. The other three bounds work the same way.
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
    for (const std::string & option : options_.codecOptions) {
        const size_t equals = option.find('=');
        // The split is at the first equals sign, so "a=b=c" sets a to "b=c". Without an equals
        // sign the whole text is the key and the value is empty.
        const std::string key = option.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : option.substr(equals + 1);
        const kestResult result = kestEncoderSetCodecSpecificOption(encoder, key.c_str(), value.c_str());
        if (result != KEST_RESULT_OK) {
            return encoderFailure("cannot set the codec option " + option, result);
        }
    }
    return kExitOk;
}

// Cuts the image into columns x rows cells and hands them to the encoder as one grid. Cells share
// one size except in the last column and row, which take what remains.
int EncodeRun::addGrid(const kestImage & image, uint32_t columns, uint32_t rows, kestAddImageFlags flags)
{
    kestPixelFormatInfo info;
    kestGetPixelFormatInfo(image.yuvFormat, &info);
    // Cells of subsampled images start on whole chroma samples.
    uint32_t cellWidth = (image.width + columns - 1) / columns;
    // Division rounded up, so that the cells cover the picture: 1000 pixels in 3 columns give
    // cells 334 wide, and the last one is 332.
    uint32_t cellHeight = (image.height + rows - 1) / rows;
    if (info.chromaShiftX) {
        cellWidth = evenCeiling(cellWidth);
    }
    if (info.chromaShiftY) {
        cellHeight = evenCeiling(cellHeight);
    }
    // Rounding up can use up the picture too early: 5 pixels in 4 columns give cells 2 wide, and
    // the fourth would start at pixel 6. Passing this test also guarantees that the subtractions
    // below leave at least one pixel. The 64-bit product keeps a large grid from wrapping around.
    if (static_cast<uint64_t>(cellWidth) * (columns - 1) >= image.width || static_cast<uint64_t>(cellHeight) * (rows - 1) >= image.height) {
        return fail(kExitUsageError, "--grid " + std::to_string(columns) + "x" + std::to_string(rows) + " leaves empty cells in a " +
                                         std::to_string(image.width) + "x" + std::to_string(image.height) + " picture");
    }
    // cellPointers holds bare pointers to images that cells owns, so cells has to live until the
    // grid has been added.
    std::vector<ImagePtr> cells;
    std::vector<const kestImage *> cellPointers;
    // Cells are listed row by row, left to right.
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

// Adds one image, as a grid when the first frame settled on more than one cell. acceptFirstFrame
// must have run before, since it sets the grid and the frame duration used here.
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
    for (size_t layer = 0; layer < layerQualities_.size(); ++layer) {
        // The quality changes on the same encoder between two additions. Only the colour quality
        // moves; the alpha quality stays as configure set it.
        encoder->quality = layerQualities_[layer];
        const int code = addFrame(image, false, layer + 1 == layerQualities_.size());
        if (code != kExitOk) {
            return code;
        }
    }
    return kExitOk;
}

// Reports to two places: the JSON object goes to standard output, the readable line to standard
// error, so a script that parses the first is not disturbed by the second. Needs a finished
// encode, because the sizes come from output_ and the encoder's statistics.
void EncodeRun::summarize(double seconds) const
{
    const bool layered = options_.layers > 1;
    // The layers of a still all show the same pixels, so they count once, while frames of a
    // sequence each count. Ten 100x100 frames in 25000 bytes make 200000 bits over 100000 pixels,
    // or 2 bits per pixel. The bytes are those of the whole file, not only the colour data.
    const double pixels = static_cast<double>(width_) * height_ * static_cast<double>(layered ? 1 : frames_);
    const double bitsPerPixel = pixels > 0 ? output_.size * 8.0 / pixels : 0;
    const kestSampleTransformRecipe recipe = encoder_->sampleTransformRecipe;
    if (options_.json) {
        nlohmann::ordered_json summary;
        summary["output"] = options_.output;
        summary["width"] = width_;
        summary["height"] = height_;
        summary["depth"] = depth_;
        summary["yuvFormat"] = kestPixelFormatToString(format_);
        summary["frames"] = layered ? 1 : frames_;
        summary["grid"] = { gridColumns_, gridRows_ };
        summary["bytes"] = output_.size;
        summary["colorBytes"] = encoder_->ioStats.colorOBUSize;
        summary["alphaBytes"] = encoder_->ioStats.alphaOBUSize;
        summary["bitsPerPixel"] = bitsPerPixel;
        summary["seconds"] = seconds;
        summary["speed"] = options_.speed;
        summary["lossless"] = options_.lossless;
        if (recipe != KEST_SAMPLE_TRANSFORM_RECIPE_NONE) {
            summary["sampleTransform"] = { { "recipe", recipeName(recipe) }, { "depthWithoutSampleTransform", depthWithoutSampleTransform(recipe) } };
        }
        if (layered) {
            nlohmann::ordered_json layers = nlohmann::ordered_json::array();
            for (size_t i = 0; i < layerQualities_.size(); ++i) {
                // The guard gives 0 bytes for a layer when fewer sizes than qualities are known.
                layers.push_back({ { "quality", layerQualities_[i] }, { "bytes", i < layerBytes_.size() ? layerBytes_[i] : 0 } });
            }
            summary["layers"] = layers;
        }
        printf("%s\n", summary.dump(2).c_str());
    }
    if (!options_.quiet) {
        std::string what = std::to_string(width_) + "x" + std::to_string(height_);
        if (gridColumns_ * gridRows_ > 1) {
            what += " in a " + std::to_string(gridColumns_) + "x" + std::to_string(gridRows_) + " grid";
        }
        if (layered) {
            what += ", " + std::to_string(options_.layers) + " layers of";
            for (size_t i = 0; i < layerBytes_.size(); ++i) {
                what += (i == 0 ? " " : " + ") + std::to_string(layerBytes_[i]);
            }
            what += " bytes";
        } else if (frames_ > 1) {
            what += ", " + std::to_string(frames_) + " frames";
        }
        std::string format = std::to_string(depth_) + "-bit " + kestPixelFormatToString(format_);
        if (recipe != KEST_SAMPLE_TRANSFORM_RECIPE_NONE) {
            format += std::string(" as ") + recipeName(recipe) + " through a sample transform; readers without sample transforms show the high " +
                      std::to_string(depthWithoutSampleTransform(recipe)) + " bits";
        }
        fprintf(stderr, "kest: wrote %s (%s, %s, %zu bytes, %.3f bpp, %.2f s)\n",
                options_.output == "-" ? "standard output" : options_.output.c_str(), what.c_str(), format.c_str(),
                output_.size, bitsPerPixel, seconds);
    }
}

// Writes the finished bytes either straight to standard output, for "-", or through an OutputFile.
int EncodeRun::write()
{
    if (options_.output == "-") {
        // The flush belongs to the test, because buffered bytes can still fail to go out after
        // fwrite has accepted them.
        if (fwrite(output_.data, 1, output_.size, stdout) != output_.size || fflush(stdout) != 0) {
            reportError(std::string("cannot write standard output: ") + strerror(errno));
            return kExitIOError;
        }
        return kExitOk;
    }
    OutputFile file;
    std::string error;
    if (!file.open(options_.output, &error)) {
        return fail(kExitIOError, error);
    }
    if (fwrite(output_.data, 1, output_.size, file.stream()) != output_.size) {
        return fail(kExitIOError, "cannot write " + options_.output + ": " + strerror(errno));
    }
    // Commit is reached only when fwrite took all the bytes, so a short write never replaces an
    // existing target.
    if (!file.commit(&error)) {
        return fail(kExitIOError, error);
    }
    return kExitOk;
}

// The first frame fixes the size, format, grid, timing and, for 16-bit pictures, the sample
// transform of the whole file.
int EncodeRun::acceptFirstFrame(const kestImage & frame, FrameSource * source)
{
    width_ = frame.width;
    height_ = frame.height;
    depth_ = frame.depth;
    format_ = frame.yuvFormat;
    range_ = frame.yuvRange;
    hasAlpha_ = frame.alphaPlane != nullptr;
    // Only the three numbers are copied, not the image, so nothing here points into the first
    // frame once the next one is read.
    firstColour_.colorPrimaries = frame.colorPrimaries;
    firstColour_.transferCharacteristics = frame.transferCharacteristics;
    firstColour_.matrixCoefficients = frame.matrixCoefficients;
    gridColumns_ = options_.gridColumns;
    gridRows_ = options_.gridRows;
    // Applies only when no grid was asked for. A side of exactly 16384 is still one frame, while
    // 16385 gives (16385 + 4095) / 4096 = 5 columns; a 20000x3000 picture becomes 5x1.
    if (gridColumns_ == 0 && (width_ > kLargestFrameSide || height_ > kLargestFrameSide)) {
        gridColumns_ = (width_ + kAutomaticCellSide - 1) / kAutomaticCellSide;
        gridRows_ = (height_ + kAutomaticCellSide - 1) / kAutomaticCellSide;
    }
    // With no grid asked for and none needed, 0 becomes 1, so the product of both is 1 and
    // addFrame takes the plain path.
    gridColumns_ = std::max(gridColumns_, 1u);
    gridRows_ = std::max(gridRows_, 1u);
    if (frame.depth == 16) {
        // AV1 stops at 12 bits: 16-bit samples are split into two coded images that a sample
        // transform joins again (exactly, with 8+8, when lossless).
        encoder_->sampleTransformRecipe = recipeFromName(options_.sampleTransform, options_.lossless);
    } else if (options_.sampleTransform != "auto") {
        // Reached, for example, with --lossless and a named recipe when the picture turns out not
        // to be coded at 16 bits.
        return fail(kExitUsageError, "--sample-transform splits 16-bit samples, but " + source->currentFile() + " is coded at " +
                                         std::to_string(frame.depth) + " bits: give --depth 16 too");
    }
    // 30 frames per second is the starting value; the source can replace it with its own rate.
    // --duration or --fps takes precedence over both.
    uint64_t numerator = 30;
    uint64_t denominator = 1;
    source->frameRate(&numerator, &denominator);
    if (options_.duration > 0) {
        encoder_->timescale = kMillisecondsTimescale;
        // Seconds become milliseconds, so 0.04 gives 40 ticks. The lower bound of 1 keeps a very
        // short duration from rounding to a frame of no length.
        frameDuration_ = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(options_.duration * kMillisecondsTimescale)));
    } else if (options_.fps > 0) {
        // Scaling by 1000 keeps three decimals of the rate: 29.97 becomes a timescale of 29970
        // with 1000 ticks per frame.
        encoder_->timescale = static_cast<uint64_t>(std::llround(options_.fps * kMillisecondsTimescale));
        frameDuration_ = kMillisecondsTimescale;
    } else {
        // A rate given as a fraction stays exact: 30000/1001 becomes 30000 ticks per second and
        // 1001 per frame.
        encoder_->timescale = numerator;
        frameDuration_ = denominator;
    }
    return kExitOk;
}

// Every frame of a sequence is coded like the first: a frame that differs is refused here, naming
// what differs, rather than by the encoder's bare "incompatible image".
int EncodeRun::checkLaterFrame(const kestImage & frame, const std::string & file)
{
    // frames_ counts the frames already added, so the one being checked has the next number,
    // counted from 1.
    const std::string thisFrame = "frame " + std::to_string(frames_ + 1) + " (" + file + ")";
    // Only the first difference is named, starting with the size.
    std::string differs;
    if (frame.width != width_ || frame.height != height_) {
        differs = " is " + std::to_string(frame.width) + "x" + std::to_string(frame.height) + " but frame 1 was " + std::to_string(width_) +
                  "x" + std::to_string(height_) + ": every frame of a sequence must have the same size";
    } else if (frame.yuvFormat != format_) {
        differs = " is " + formatName(frame.yuvFormat) + " but frame 1 was " + formatName(format_);
    } else if (frame.depth != depth_) {
        differs = " is " + std::to_string(frame.depth) + "-bit but frame 1 was " + std::to_string(depth_) + "-bit";
    } else if (frame.yuvRange != range_) {
        differs = " is in " + rangeName(frame.yuvRange) + " range but frame 1 was in " + rangeName(range_) + " range";
    } else if ((frame.alphaPlane != nullptr) != hasAlpha_) {
        differs = hasAlpha_ ? " has no alpha but frame 1 has" : " has alpha but frame 1 has none (it would be dropped)";
    } else if (frame.colorPrimaries != firstColour_.colorPrimaries || frame.transferCharacteristics != firstColour_.transferCharacteristics ||
               frame.matrixCoefficients != firstColour_.matrixCoefficients) {
        differs = " has colour code points " + cicpName(frame) + " but frame 1 had " + cicpName(firstColour_);
    }
    return differs.empty() ? kExitOk : fail(kExitDecodeError, thisFrame + differs);
}

// Reads, checks and adds one picture at a time, then finishes and writes the file. Since the
// frames are pulled in a loop, a late frame that does not fit ends the run after earlier ones were
// coded, but before any output is written.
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
    FrameSource source(files_, settings_, options_.maxPixels);
    const size_t expected = source.expectedCount();
    // Catches what checkLayers cannot see from the file names: one input that holds several
    // frames.
    if (options_.layers > 1 && expected > 1) {
        return fail(kExitUsageError, "--layers makes one layered still, but " + files_.front() + " holds " + std::to_string(expected) + " frames");
    }
    // The progress display stays off with --quiet and --json. Every way out of the loop calls
    // finish() first, so that it is closed before an error message or the summary appears.
    Progress progress(!options_.quiet && !options_.json && options_.showProgress, expected);
    ImagePtr image;
    std::string error;
    for (;;) {
        // Negative is a failure, with error and code filled in; 0 is the end of the input;
        // otherwise image holds the next frame.
        const int got = source.next(&image, &error, &code);
        if (got < 0) {
            progress.finish();
            return fail(code, error);
        }
        if (got == 0) {
            break;
        }
        const kestImage & frame = *image;
        // The first frame must be accepted before it is added, because that sets the encoder's
        // timescale and recipe as well as the grid.
        code = frames_ == 0 ? acceptFirstFrame(frame, &source) : checkLaterFrame(frame, source.currentFile());
        if (code != kExitOk) {
            progress.finish();
            return code;
        }
        if (!options_.gainMapHdr.empty()) {
            // Only now is it known whether the picture needed an automatic grid; checkCommandLine
            // could rule out just the one asked for with --grid.
            if (gridColumns_ * gridRows_ > 1) {
                progress.finish();
                return fail(kExitDecodeError, "--gain-map-hdr: the picture is too large for one AV1 frame, and gain maps on grids are not supported");
            }
            // The gain map is attached to *image, which frame refers to, so the additions below
            // pass it on.
            if (!attachGainMapFromRendition(options_.gainMapHdr, image.get(), &error)) {
                progress.finish();
                return fail(kExitDecodeError, error);
            }
        }
        // A layered still is not marked as single, since the encoder receives several images for
        // it.
        const bool single = expected <= 1 && options_.layers <= 1;
        code = options_.layers > 1 ? addLayers(frame) : addFrame(frame, single, false);
        if (code != kExitOk) {
            progress.finish();
            return code;
        }
        // After this frames_ is no longer 0, so the next picture is compared with the first
        // instead of replacing its properties.
        frames_ += options_.layers > 1 ? options_.layers : 1;
        progress.update(frames_);
    }
    progress.finish();
    // An input can open without error and still deliver no frame; finishing an encoder that
    // received nothing is avoided here.
    if (frames_ == 0) {
        return fail(kExitDecodeError, files_.front() + " holds no frame");
    }
    const kestResult result = kestEncoderFinish(encoder_.get(), &output_);
    if (result != KEST_RESULT_OK) {
        return encoderFailure("cannot finish " + options_.output, result);
    }
    if (options_.layers > 1) {
        // The sizes are taken from the finished file, so this has to follow kestEncoderFinish.
        layerBytes_ = layerSizes(output_, options_.layers);
    }
    code = write();
    // The summary appears only after the output was written, and the time it shows includes that
    // writing.
    if (code == kExitOk) {
        summarize(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return code;
}

} // namespace

// Checks the output name, runs the encode and turns the outcome into the exit code, adding a JSON
// failure object when --json was given.
int runEncode(const EncodeOptions & options)
{
    // The extension is compared without regard to case, so PHOTO.AVIF passes. The length test
    // comes first because the comparison starts five characters before the end. Standard output
    // and special files need no extension.
    if (options.output != "-" && !isSpecialFile(options.output) && !(options.output.size() >= 5 && strcasecmp(options.output.c_str() + options.output.size() - 5, ".avif") == 0)) {
        const std::string message = "the output of kest encode is an AVIF file: name it *.avif ('" + options.output + "')";
        reportError(message);
        if (options.json) {
            // No EncodeRun exists yet to remember the message, so the failure is printed directly,
            // with KEST_RESULT_OK because the library was not involved.
            printJsonFailure(options.output, message, kExitUsageError, KEST_RESULT_OK, "");
        }
        return kExitUsageError;
    }
    // Declared outside the try block so that it outlives an exception and can still record the
    // failure and print it below.
    EncodeRun run(options);
    int code = kExitOk;
    try {
        code = run.run();
    } catch (const std::bad_alloc &) {
        // A last resort: every size that comes from an input is checked, and its buffers
        // allocated without throwing, before this could happen.
        code = run.fail(kExitDecodeError, "out of memory while encoding " + options.output);
    }
    if (code != kExitOk && options.json) {
        run.printFailure(code);
    }
    return code;
}
