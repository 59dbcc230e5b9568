// `kest decode`: decode an AVIF file into PNG (one image, or one file per frame) or y4m.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cicp_names.h"
#include "display.h"
#include "frame_names.h"
#include "headroom.h"
#include "input_file.h"
#include "kest/kest.h"
#include "options.h"
#include "output_file.h"
#include "picture.h"
#include "png_writer.h"
#include "progress.h"
#include "report.h"
#include "y4m_writer.h"

namespace {

enum class OutputKind { kPng, kY4m };

// Lets unique_ptr release the decoder through the library's own function on each way out of a run.
struct DecoderDeleter {
    void operator()(kestDecoder * decoder) const { kestDecoderDestroy(decoder); }
};
using DecoderPtr = std::unique_ptr<kestDecoder, DecoderDeleter>;

// Lowers the letters of the name alone, so the suffix must be given in lower case: "A.PNG" matches
// ".png" but would not match ".PNG".
bool endsWithIgnoringCase(const std::string & name, const std::string & suffix)
{
    if (name.size() < suffix.size()) {
        return false;
    }
    for (size_t i = 0; i < suffix.size(); ++i) {
        // tolower is undefined for negative values other than EOF, which a plain char above 127
        // can become; hence the cast.
        if (tolower(static_cast<unsigned char>(name[name.size() - suffix.size() + i])) != suffix[i]) {
            return false;
        }
    }
    return true;
}

// The format by the output's name, or by --format for standard output; false when neither tells.
bool outputKindOf(const std::string & output, const std::string & format, OutputKind * kind, std::string * error)
{
    const bool png = endsWithIgnoringCase(output, ".png");
    const bool y4m = endsWithIgnoringCase(output, ".y4m");
    // Standard output and special files need no extension. They pass this test and become PNG
    // unless --format says y4m.
    if (output != "-" && !png && !y4m && !isSpecialFile(output)) {
        *error = "cannot tell the output format of '" + output + "': name it *.png or *.y4m, or - for standard output";
        return false;
    }
    // --format cannot override an extension: y4m with out.png is refused instead of being written
    // under a name that says otherwise.
    if ((format == "png" && y4m) || (format == "y4m" && png)) {
        *error = "--format " + format + " does not match the output name " + output;
        return false;
    }
    *kind = (y4m || format == "y4m") ? OutputKind::kY4m : OutputKind::kPng;
    return true;
}

// One decode from options to finished output. run() checks the command line, parses the input,
// chooses the frames and writes them; each step returns an exit code, and the first one other than
// kExitOk stops the rest. The steps hand their results on through members: kind_ and pattern_
// first, then bytes_ and decoder_, then frames_. A step called out of this order would find them
// empty.
class DecodeRun
{
public:
    explicit DecodeRun(const DecodeOptions & options) : options_(options), toStandardOutput_(options.output == "-") {}
    ~DecodeRun() { removeWrittenOnFailure(); }

    int run();
    // The run as JSON: what was written, or the error.
    std::string document(int code) const;

private:
    int checkCommandLine();
    int openAndParse();
    int chooseFrames();
    int decodeFrame(uint32_t frame);
    int writePng(uint32_t frame);
    int writeY4m(Y4mWriter * writer);
    int runPng();
    int runY4m();
    void warn(const std::string & message) const
    {
        if (!options_.quiet) {
            reportWarning(message);
        }
    }
    void note(const std::string & message) const
    {
        // Uses the error printer for a plain message: error_ and the exit code stay as they are.
        if (!options_.quiet) {
            reportError(message);
        }
    }
    // Prints the one line of a failure and keeps it for --json.
    int fail(int code, const std::string & message)
    {
        // Printed even with --quiet, unlike warn() and note(). The code is handed back so that a
        // caller can fail and return in one statement.
        reportError(message);
        error_ = message;
        return code;
    }
    int failToRead(kestResult result, const std::string & what, bool parsing);
    void reportStoredPicture(const kestImage & image) const;
    bool display() const { return !options_.stored; }
    void removeWrittenOnFailure();

    // A reference, so the options must outlive the run.
    const DecodeOptions & options_;
    OutputKind kind_ = OutputKind::kPng;
    bool toStandardOutput_;
    FrameNamePattern pattern_;
    std::vector<uint8_t> bytes_; // the whole input: the decoder reads from it
    // Declared after bytes_ and therefore destroyed before it, while the memory it reads from
    // still exists.
    DecoderPtr decoder_;
    std::vector<uint32_t> frames_;
    // writePng() adds a path after its commit, and the destructor deletes these paths when the run
    // failed.
    std::vector<std::string> written_; // outputs completed by this run
    std::string lastWritten_; // "722x1024, 8-bit RGB": what the last PNG holds
    std::string error_; // the one line of the failure
    // Starts as false, so a run that ends early is cleaned up as a failure.
    bool succeeded_ = false;
};

// Refuses contradictory options before the input is read or an output is opened. kind_ has to be
// settled first, because most of the later tests depend on it.
int DecodeRun::checkCommandLine()
{
    std::string error;
    if (!outputKindOf(options_.output, options_.format, &kind_, &error)) {
        return fail(kExitUsageError, error);
    }
    const bool png = kind_ == OutputKind::kPng;
    if (!png && options_.display) {
        return fail(kExitUsageError, "--display needs PNG output: y4m keeps the coded planes as they are");
    }
    if (!png && options_.depth != 0) {
        return fail(kExitUsageError, "--depth applies to PNG output: y4m keeps the coded depth");
    }
    // A depth of 0, meaning none was asked for, passes here; 8 contradicts the 16-bit result.
    if (options_.hasHeadroom && (!png || options_.depth == 8)) {
        return fail(kExitUsageError, "--headroom writes a 16-bit PNG");
    }
    if (options_.stored && options_.display) {
        return fail(kExitUsageError, "give --stored or --display, not both");
    }
    if (png && toStandardOutput_ && options_.allFrames) {
        return fail(kExitUsageError, "--all-frames writes one PNG per frame: give a file name with %d, or --format y4m for standard output");
    }
    // Fills pattern_, which the next test and later frameName() rely on. For y4m and standard
    // output it keeps its default.
    if (png && !toStandardOutput_ && !findFrameNamePattern(options_.output, &pattern_, &error)) {
        return fail(kExitUsageError, error);
    }
    if (png && options_.allFrames && !pattern_.present) {
        return fail(kExitUsageError, "--all-frames with PNG output needs %d in the output name (for example frame-%03d.png)");
    }
    // Compares the name as typed. A name with %d is not yet the name of a real output, so
    // writePng() repeats the test on each expanded one.
    if (!toStandardOutput_ && isSameFile(options_.input, options_.output)) {
        return fail(kExitUsageError, "refusing to overwrite the input " + options_.input);
    }
    return kExitOk;
}

// A refusal in a user's words: where a cut file ends, which strictness option would read it.
int DecodeRun::failToRead(kestResult result, const std::string & what, bool parsing)
{
    return fail(exitCodeFor(result), what + ": " + explainRefusal(bytes_, decoder_.get(), result, options_.parse, parsing));
}

// Creates the decoder, gives it the options, loads the whole input into bytes_ and parses it. The
// options are set before kestDecoderParse() so that they are in place when it reads the file.
int DecodeRun::openAndParse()
{
    decoder_.reset(kestDecoderCreate());
    if (!decoder_) {
        // There is no decoder yet whose diagnostics could be quoted, hence the null.
        return fail(kExitDecodeError, "cannot create a decoder: " + failureText(KEST_RESULT_OUT_OF_MEMORY, nullptr));
    }
    kestDecoder * decoder = decoder_.get();
    applyParseOptions(decoder, options_.parse);
    // 16-bit images stored as a 'sato' item are rebuilt at full precision, not shown as their high part.
    decoder->imageContentToDecode |= KEST_IMAGE_CONTENT_SAMPLE_TRANSFORMS;
    // The gain map is requested just for --headroom, the one option here that uses it.
    if (options_.hasHeadroom) {
        decoder->imageContentToDecode |= KEST_IMAGE_CONTENT_GAIN_MAP;
    }
    decoder->codecChoice = kestCodecChoiceFromName(options_.codec.c_str());
    decoder->maxThreads = options_.threads;
    decoder->ignoreExif = options_.ignoreExif ? KEST_TRUE : KEST_FALSE;
    decoder->ignoreXMP = options_.ignoreXMP ? KEST_TRUE : KEST_FALSE;

    std::string error;
    int code = kExitOk;
    const std::string name = inputName(options_.input);
    if (!readInput(options_.input, &bytes_, &error, &code)) {
        return fail(code, error);
    }
    // Tested before the parser sees the bytes, so that a file of another known format is named as
    // such instead of ending in a parse error.
    const std::string other = otherFormatOf(bytes_);
    if (!other.empty()) {
        return fail(kExitDecodeError, "cannot parse " + name + ": is " + other + ", not AVIF");
    }
    // From here on the decoder holds a pointer into bytes_, so the vector must not be resized or
    // reassigned while the decoder is in use.
    kestResult result = kestDecoderSetIOMemory(decoder, bytes_.data(), bytes_.size());
    if (result != KEST_RESULT_OK) {
        return fail(exitCodeFor(result), "cannot read " + name + ": " + failureText(result, nullptr));
    }
    result = kestDecoderParse(decoder);
    if (result != KEST_RESULT_OK) {
        return failToRead(result, "cannot parse " + name, true);
    }
    // A successful parse may leave notes: faults of older writers accepted, rules let pass under
    // --no-strict, an ignored gain map.
    std::vector<std::string> relaxed;
    std::vector<std::string> others;
    // Sorts the parser's notes into two groups: accepted faults are printed as notes with a hint
    // at --strict, the rest as warnings. Neither group changes the exit code.
    splitNotes(decoder->diag, &relaxed, &others);
    for (const std::string & fault : relaxed) {
        note(name + ": accepted a fault of older writers (--strict refuses it): " + fault);
    }
    for (const std::string & other : others) {
        warn(other);
    }
    return kExitOk;
}

// Fills frames_ with indexes that count from 0. For a file of 5 images, --frame 4 gives 4 alone,
// --all-frames or y4m gives 0 to 4, and plain PNG output gives 0 with a warning about the others.
int DecodeRun::chooseFrames()
{
    // A negative count becomes 0; cast directly, it would turn into a huge unsigned number and let
    // any --frame through.
    const uint32_t count = decoder_->imageCount > 0 ? static_cast<uint32_t>(decoder_->imageCount) : 0;
    if (options_.hasFrame) {
        if (options_.frame >= count) {
            return fail(kExitUsageError, "--frame " + std::to_string(options_.frame) + ": " + inputName(options_.input) + " has " +
                                             std::to_string(count) + (count == 1 ? " image" : " images") + " (frames count from 0)");
        }
        frames_.push_back(options_.frame);
        return kExitOk;
    }
    const bool every = options_.allFrames || kind_ != OutputKind::kPng;
    for (uint32_t frame = 0; frame < (every ? count : 1); ++frame) {
        frames_.push_back(frame);
    }
    if (!every && count > 1) {
        warn(inputName(options_.input) + " holds " + std::to_string(count) + " images; writing the first (see --frame and --all-frames)");
    }
    return kExitOk;
}

// Leaves the decoded picture in decoder_->image, where writePng() and runY4m() pick it up, so it
// must succeed before either of them writes that frame.
int DecodeRun::decodeFrame(uint32_t frame)
{
    kestDecoder * decoder = decoder_.get();
    const kestResult result = kestDecoderNthImage(decoder, frame);
    if (result != KEST_RESULT_OK) {
        const std::string name = inputName(options_.input);
        return failToRead(result, decoder->imageCount > 1 ? "cannot decode frame " + std::to_string(frame) + " of " + name : "cannot decode " + name, false);
    }
    return kExitOk;
}

// Turns the picture in the decoder into one PNG: conversion to RGB, display transforms, metadata,
// then the file. The output is opened after the conversion, so a picture that cannot be converted
// never gets as far as touching the target.
int DecodeRun::writePng(uint32_t frame)
{
    const kestImage & image = *decoder_->image;
    ConversionSettings settings;
    settings.depth = options_.depth;
    settings.upsampling = options_.upsampling == Upsampling::kNearest ? KEST_CHROMA_UPSAMPLING_NEAREST : KEST_CHROMA_UPSAMPLING_BILINEAR;
    settings.threads = options_.threads;
    RgbPicture picture;
    // Set by convertForHeadroom() and used further down to describe the result in the PNG.
    uint16_t headroomPrimaries = 0;
    if (options_.hasHeadroom) {
        HeadroomSettings headroom;
        headroom.headroom = options_.headroom;
        headroom.transferCharacteristics = options_.headroomTransfer;
        headroom.threads = options_.threads;
        kestDiagnostics diag = {};
        const kestResult result = convertForHeadroom(image, headroom, &picture, &headroomPrimaries, &diag);
        if (result != KEST_RESULT_OK) {
            return fail(kExitDecodeError, "cannot apply the gain map of " + inputName(options_.input) + ": " + failureText(result, &diag));
        }
    }
    // With --headroom the picture is already filled, and a failure there has already returned; the
    // fixed OK just skips the ordinary conversion.
    const kestResult result = options_.hasHeadroom ? static_cast<kestResult>(KEST_RESULT_OK) : convertToPicture(image, settings, &picture);
    if (result != KEST_RESULT_OK) {
        // The conversion records no reason; the likely one is the colour description.
        kestDiagnostics hint = {};
        // Other results leave the hint empty, so failureText() then has no extra reason to quote.
        if (result == KEST_RESULT_REFORMAT_FAILED) {
            snprintf(hint.error, sizeof(hint.error), "%u-bit %s %s range with matrix coefficients %u (%s); y4m output keeps the planes as they are",
                     image.depth, kestPixelFormatToString(image.yuvFormat), image.yuvRange == KEST_RANGE_FULL ? "full" : "limited",
                     image.matrixCoefficients, matrixCoefficientsName(image.matrixCoefficients));
        }
        return fail(kExitDecodeError, "cannot convert " + inputName(options_.input) + " to RGB: " + failureText(result, &hint));
    }

    // Collected from here through the PNG writer and printed together after the write, even when
    // the write failed.
    std::vector<std::string> warnings;
    if (display()) {
        applyDisplayTransforms(image, &picture, &warnings);
    }
    PngMetadata metadata;
    if (!options_.ignoreICC) {
        metadata.icc.assign(image.icc.data, image.icc.data + image.icc.size);
    }
    metadata.exif = exifFromTiffHeader(image.exif, display());
    // Bytes went in and none came out, so the payload was dropped; a picture without Exif stays
    // silent.
    if (image.exif.size != 0 && metadata.exif.empty()) {
        warnings.push_back("the Exif payload has no TIFF header and is left out");
    }
    // The payload is bytes with a length, not a C string, so the size goes along.
    metadata.xmp.assign(reinterpret_cast<const char *>(image.xmp.data), image.xmp.size);
    metadata.colorPrimaries = image.colorPrimaries;
    metadata.transferCharacteristics = image.transferCharacteristics;
    // The values copied above belong to the stored base picture. The rendition has its own
    // primaries, chosen by the conversion, and the transfer that was asked for.
    if (options_.hasHeadroom) {
        // The rendition is described by CICP alone.
        metadata.icc.clear();
        metadata.colorPrimaries = headroomPrimaries;
        metadata.transferCharacteristics = options_.headroomTransfer;
    }

    // The name gets the frame's index in the file, not its place in frames_: --frame 7 passes 7
    // although one picture is written.
    const std::string target = toStandardOutput_ ? "standard output" : frameName(options_.output, pattern_, frame);
    if (!toStandardOutput_ && isSameFile(options_.input, target)) {
        return fail(kExitUsageError, "refusing to overwrite the input " + options_.input);
    }
    OutputFile file;
    std::string error;
    if (!toStandardOutput_ && !file.open(target, &error)) {
        return fail(kExitIOError, error);
    }
    FILE * stream = toStandardOutput_ ? stdout : file.stream();
    // The leading :: selects the free function; without it the name would find this class's own
    // writePng().
    const bool written = ::writePng(stream, picture, metadata, options_.pngCompression, options_.threads, &error, &warnings);
    for (const std::string & warning : warnings) {
        warn(warning);
    }
    if (!written) {
        // A full disk or a closed pipe says more than the PNG writer's own words.
        return fail(kExitIOError, "cannot write " + target + ": " + (ferror(stream) && errno != 0 ? strerror(errno) : error));
    }
    // Buffered bytes may first fail to reach their target here, so a successful write above is not
    // enough to call the output complete.
    if (toStandardOutput_ ? fflush(stdout) != 0 : !file.commit(&error)) {
        return fail(kExitIOError, toStandardOutput_ ? "cannot write standard output: " + std::string(strerror(errno)) : error);
    }
    if (!toStandardOutput_) {
        // Recorded after the commit, so that the cleanup deletes just files this run has
        // completed.
        written_.push_back(target);
    }
    // Indexed by the channel count, 1 to 4; the empty first entry fills the place of 0.
    static const char * const kChannelNames[] = { "", "gray", "gray+alpha", "RGB", "RGBA" };
    lastWritten_ = std::to_string(picture.width) + "x" + std::to_string(picture.height) + ", " + std::to_string(picture.depth) + "-bit " +
                   kChannelNames[picture.channels];
    return kExitOk;
}

// Decodes and writes one frame at a time and stops at the first failure. Files finished before it
// are left to the destructor, so no step here has to undo anything.
int DecodeRun::runPng()
{
    Progress progress(!options_.quiet && options_.showProgress, frames_.size());
    for (size_t i = 0; i < frames_.size(); ++i) {
        int code = decodeFrame(frames_[i]);
        if (code == kExitOk) {
            code = writePng(frames_[i]);
        }
        if (code != kExitOk) {
            // Ends the progress display on the way out as well as after the last frame.
            progress.finish();
            return code;
        }
        progress.update(i + 1);
    }
    progress.finish();
    // Reported once, from the last frame, which is still in the decoder.
    if (!display()) {
        reportStoredPicture(*decoder_->image);
    }
    if (!options_.quiet) {
        // written_ is empty for standard output, so the test for that must come before
        // written_[0]. The size and depth in the message are those of the last file.
        if (written_.size() <= 1) {
            note("wrote " + (toStandardOutput_ ? std::string("standard output") : written_[0]) + " (" + lastWritten_ + ")");
        } else {
            note("wrote " + std::to_string(written_.size()) + " PNG files, " + written_.front() + " to " + written_.back() + " (" + lastWritten_ + ")");
        }
    }
    return kExitOk;
}

// Writes the chosen frames into one stream. The file is opened once before the loop and committed
// once after the last frame, so a failure in between returns without a commit.
int DecodeRun::runY4m()
{
    const bool toStandardOutput = toStandardOutput_;
    const std::string name = toStandardOutput ? "standard output" : options_.output;
    OutputFile file;
    std::string error;
    if (!toStandardOutput && !file.open(options_.output, &error)) {
        return fail(kExitIOError, error);
    }
    if (decoder_->alphaPresent) {
        warn("y4m carries no alpha: the alpha plane is left out");
    }
    kestImageTiming timing = {};
    kestDecoderNthImageTiming(decoder_.get(), frames_.front(), &timing);
    // Layers of a still have no timing of their own; they keep the default rate.
    const bool timed = decoder_->imageCount > 1 && decoder_->progressiveState != KEST_PROGRESSIVE_STATE_ACTIVE;
    // One rate serves the whole stream, taken from the duration of the first chosen frame; later
    // frames with other durations do not change it.
    const Y4mFrameRate rate = timed ? y4mFrameRateFor(decoder_->timescale, timing.durationInTimescales) : Y4mFrameRate();

    Y4mWriter writer(toStandardOutput ? stdout : file.stream());
    Progress progress(!options_.quiet && options_.showProgress, frames_.size());
    for (size_t i = 0; i < frames_.size(); ++i) {
        int code = decodeFrame(frames_[i]);
        if (code == kExitOk) {
            code = writer.writeFrame(*decoder_->image, rate, &error);
            if (code != kExitOk) {
                FILE * stream = toStandardOutput ? stdout : file.stream();
                // Called for its message alone: code already holds the exit code and is returned
                // below. errno is quoted just when the stream reports an error, since it could
                // otherwise be left over from an unrelated call.
                fail(code, "cannot write " + name + ": " + (ferror(stream) && errno != 0 ? strerror(errno) : error));
            }
        }
        if (code != kExitOk) {
            return code;
        }
        progress.update(i + 1);
    }
    progress.finish();
    if (toStandardOutput) {
        // stdout is buffered, so a full disk or closed pipe may not show until this flush.
        if (fflush(stdout) != 0) {
            return fail(kExitIOError, "cannot write standard output: " + std::string(strerror(errno)));
        }
    } else if (!file.commit(&error)) {
        return fail(kExitIOError, error);
    }
    // y4m holds the coded planes: the transforms stay undone, and the line says so.
    reportStoredPicture(*decoder_->image);
    {
        // Still the last frame decoded by the loop, so the size, depth and format in the message
        // are read from it.
        const kestImage & image = *decoder_->image;
        lastWritten_ = std::to_string(frames_.size()) + (frames_.size() == 1 ? " frame, " : " frames, ") + std::to_string(image.width) + "x" +
                       std::to_string(image.height) + ", " + std::to_string(image.depth) + "-bit " + kestPixelFormatToString(image.yuvFormat);
        note("wrote " + name + " (" + lastWritten_ + ")");
    }
    return kExitOk;
}

int DecodeRun::run()
{
    int code = checkCommandLine();
    if (code == kExitOk) {
        code = openAndParse();
    }
    if (code == kExitOk) {
        code = chooseFrames();
    }
    if (code == kExitOk) {
        code = kind_ == OutputKind::kPng ? runPng() : runY4m();
    }
    // The one place where this becomes true. It is set after the last step, so the destructor
    // keeps the written files just when the whole run succeeded.
    succeeded_ = code == kExitOk;
    return code;
}

// A run that fails part way through a sequence leaves none of its files behind.
void DecodeRun::removeWrittenOnFailure()
{
    if (succeeded_) {
        return;
    }
    for (const std::string & path : written_) {
        unlink(path.c_str());
    }
}

void DecodeRun::reportStoredPicture(const kestImage & image) const
{
    const std::string notApplied = transformsNotApplied(image);
    // An empty text means that nothing was left undone, and nothing is printed.
    if (!notApplied.empty()) {
        note(inputName(options_.input) + ": stored picture written: " + notApplied + " not applied");
    }
}

std::string DecodeRun::document(int code) const
{
    nlohmann::ordered_json json;
    json["input"] = options_.input;
    json["output"] = options_.output;
    if (code == kExitOk) {
        json["written"] = written_;
        json["content"] = lastWritten_;
        // False for y4m even without --stored, because that output keeps the coded planes.
        json["display"] = display() && kind_ == OutputKind::kPng;
    } else {
        json["error"] = { { "message", error_ }, { "exitCode", code } };
    }
    // File names need not be valid UTF-8, and dump() throws on bad bytes by default; the replace
    // handler substitutes them. The 2 is the indent, and false leaves non-ASCII text unescaped.
    return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

// Runs one decode and touches the document just when JSON was asked for. The document is built
// while the run still exists; files of a failed run are deleted on return, when the run is
// destroyed.
int runDecode(const DecodeOptions & options, std::string * document)
{
    DecodeRun run(options);
    const int code = run.run();
    if (options.json) {
        *document = run.document(code);
    }
    return code;
}
