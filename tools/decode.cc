// `kest decode`: decode an AVIF file into PNG (one image, or one file per frame) or y4m.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cicp_names.h"
#include "display.h"
#include "frame_names.h"
#include "headroom.h"
#include "kest/kest.h"
#include "options.h"
#include "output_file.h"
#include "picture.h"
#include "png_writer.h"
#include "progress.h"
#include "report.h"
#include "y4m_writer.h"

namespace {

enum class OutputKind { kPng, kY4m, kY4mStandardOutput };

struct DecoderDeleter {
    void operator()(kestDecoder * decoder) const { kestDecoderDestroy(decoder); }
};
using DecoderPtr = std::unique_ptr<kestDecoder, DecoderDeleter>;

bool endsWithIgnoringCase(const std::string & name, const std::string & suffix)
{
    if (name.size() < suffix.size()) {
        return false;
    }
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (tolower(static_cast<unsigned char>(name[name.size() - suffix.size() + i])) != suffix[i]) {
            return false;
        }
    }
    return true;
}

bool outputKindOf(const std::string & output, OutputKind * kind)
{
    if (output == "-") {
        *kind = OutputKind::kY4mStandardOutput;
    } else if (endsWithIgnoringCase(output, ".png")) {
        *kind = OutputKind::kPng;
    } else if (endsWithIgnoringCase(output, ".y4m")) {
        *kind = OutputKind::kY4m;
    } else {
        return false;
    }
    return true;
}

class DecodeRun
{
public:
    DecodeRun(const DecodeOptions & options, OutputKind kind) : options_(options), kind_(kind) {}
    ~DecodeRun() { removeWrittenOnFailure(); }

    int run();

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
    void removeWrittenOnFailure();

    const DecodeOptions & options_;
    OutputKind kind_;
    FrameNamePattern pattern_;
    DecoderPtr decoder_;
    std::vector<uint32_t> frames_;
    std::vector<std::string> written_; // outputs completed by this run
    std::string lastWritten_; // "722x1024, 8-bit RGB": what the last PNG holds
    bool succeeded_ = false;
};

int DecodeRun::checkCommandLine()
{
    std::string error;
    const bool png = kind_ == OutputKind::kPng;
    if (!png && options_.display) {
        reportError("--display needs PNG output: y4m keeps the coded planes as they are");
        return kExitUsageError;
    }
    if (!png && options_.depth != 0) {
        reportError("--depth applies to PNG output: y4m keeps the coded depth");
        return kExitUsageError;
    }
    if (options_.hasHeadroom && (!png || options_.depth == 8)) {
        reportError("--headroom writes a 16-bit PNG");
        return kExitUsageError;
    }
    if (png && !findFrameNamePattern(options_.output, &pattern_, &error)) {
        reportError(error);
        return kExitUsageError;
    }
    if (png && options_.allFrames && !pattern_.present) {
        reportError("--all-frames with PNG output needs %d in the output name (for example frame-%03d.png)");
        return kExitUsageError;
    }
    return kExitOk;
}

int DecodeRun::openAndParse()
{
    decoder_.reset(kestDecoderCreate());
    if (!decoder_) {
        reportFailure("cannot create a decoder", KEST_RESULT_OUT_OF_MEMORY, nullptr);
        return kExitDecodeError;
    }
    kestDecoder * decoder = decoder_.get();
    applyParseOptions(decoder, options_.parse);
    // 16-bit images stored as a 'sato' item are rebuilt at full precision, not shown as their high part.
    decoder->imageContentToDecode |= KEST_IMAGE_CONTENT_SAMPLE_TRANSFORMS;
    if (options_.hasHeadroom) {
        decoder->imageContentToDecode |= KEST_IMAGE_CONTENT_GAIN_MAP;
    }
    decoder->codecChoice = kestCodecChoiceFromName(options_.codec.c_str());
    decoder->maxThreads = options_.threads;
    decoder->ignoreExif = options_.ignoreExif ? KEST_TRUE : KEST_FALSE;
    decoder->ignoreXMP = options_.ignoreXMP ? KEST_TRUE : KEST_FALSE;

    kestResult result = kestDecoderSetIOFile(decoder, options_.input.c_str());
    if (result != KEST_RESULT_OK) {
        reportFailure("cannot read " + options_.input, result, nullptr);
        return exitCodeFor(result);
    }
    result = kestDecoderParse(decoder);
    if (result != KEST_RESULT_OK) {
        reportFailure("cannot parse " + options_.input, result, &decoder->diag);
        return exitCodeFor(result);
    }
    // A successful parse may leave notes: rules let pass under --no-strict, an ignored gain map.
    if (decoder->diag.error[0] != '\0') {
        warn(decoder->diag.error);
    }
    return kExitOk;
}

int DecodeRun::chooseFrames()
{
    const uint32_t count = decoder_->imageCount > 0 ? static_cast<uint32_t>(decoder_->imageCount) : 0;
    if (options_.hasFrame) {
        if (options_.frame >= count) {
            reportError("--frame " + std::to_string(options_.frame) + ": " + options_.input + " has " + std::to_string(count) +
                        (count == 1 ? " image" : " images") + " (frames count from 0)");
            return kExitUsageError;
        }
        frames_.push_back(options_.frame);
        return kExitOk;
    }
    const bool every = options_.allFrames || kind_ != OutputKind::kPng;
    for (uint32_t frame = 0; frame < (every ? count : 1); ++frame) {
        frames_.push_back(frame);
    }
    if (!every && count > 1) {
        warn(options_.input + " holds " + std::to_string(count) + " images; writing the first (see --frame and --all-frames)");
    }
    return kExitOk;
}

int DecodeRun::decodeFrame(uint32_t frame)
{
    kestDecoder * decoder = decoder_.get();
    const kestResult result = kestDecoderNthImage(decoder, frame);
    if (result != KEST_RESULT_OK) {
        const std::string what = decoder->imageCount > 1 ? "cannot decode frame " + std::to_string(frame) + " of " + options_.input
                                                         : "cannot decode " + options_.input;
        reportFailure(what, result, &decoder->diag);
        return exitCodeFor(result);
    }
    return kExitOk;
}

int DecodeRun::writePng(uint32_t frame)
{
    const kestImage & image = *decoder_->image;
    ConversionSettings settings;
    settings.depth = options_.depth;
    settings.upsampling = options_.upsampling == Upsampling::kNearest ? KEST_CHROMA_UPSAMPLING_NEAREST : KEST_CHROMA_UPSAMPLING_BILINEAR;
    settings.threads = options_.threads;
    RgbPicture picture;
    uint16_t headroomPrimaries = 0;
    if (options_.hasHeadroom) {
        HeadroomSettings headroom;
        headroom.headroom = options_.headroom;
        headroom.transferCharacteristics = options_.headroomTransfer;
        headroom.threads = options_.threads;
        kestDiagnostics diag = {};
        const kestResult result = convertForHeadroom(image, headroom, &picture, &headroomPrimaries, &diag);
        if (result != KEST_RESULT_OK) {
            reportFailure("cannot apply the gain map of " + options_.input, result, &diag);
            return kExitDecodeError;
        }
    }
    const kestResult result = options_.hasHeadroom ? static_cast<kestResult>(KEST_RESULT_OK) : convertToPicture(image, settings, &picture);
    if (result != KEST_RESULT_OK) {
        // The conversion records no reason; the likely one is the colour description.
        kestDiagnostics hint = {};
        if (result == KEST_RESULT_REFORMAT_FAILED) {
            snprintf(hint.error, sizeof(hint.error), "%u-bit %s %s range with matrix coefficients %u (%s); y4m output keeps the planes as they are",
                     image.depth, kestPixelFormatToString(image.yuvFormat), image.yuvRange == KEST_RANGE_FULL ? "full" : "limited",
                     image.matrixCoefficients, matrixCoefficientsName(image.matrixCoefficients));
        }
        reportFailure("cannot convert " + options_.input + " to RGB", result, &hint);
        return kExitDecodeError;
    }

    std::vector<std::string> warnings;
    if (options_.display) {
        applyDisplayTransforms(image, &picture, &warnings);
    }
    PngMetadata metadata;
    if (!options_.ignoreICC) {
        metadata.icc.assign(image.icc.data, image.icc.data + image.icc.size);
    }
    metadata.exif = exifFromTiffHeader(image.exif, options_.display);
    if (image.exif.size != 0 && metadata.exif.empty()) {
        warnings.push_back("the Exif payload has no TIFF header and is left out");
    }
    metadata.xmp.assign(reinterpret_cast<const char *>(image.xmp.data), image.xmp.size);
    metadata.colorPrimaries = image.colorPrimaries;
    metadata.transferCharacteristics = image.transferCharacteristics;
    if (options_.hasHeadroom) {
        // The rendition is described by CICP alone.
        metadata.icc.clear();
        metadata.colorPrimaries = headroomPrimaries;
        metadata.transferCharacteristics = options_.headroomTransfer;
    }

    const std::string target = frameName(options_.output, pattern_, frame);
    if (isSameFile(options_.input, target)) {
        reportError("refusing to overwrite the input " + options_.input);
        return kExitUsageError;
    }
    OutputFile file;
    std::string error;
    if (!file.open(target, &error)) {
        reportError(error);
        return kExitIOError;
    }
    const bool written = ::writePng(file.stream(), picture, metadata, options_.pngCompression, options_.threads, &error, &warnings);
    for (const std::string & warning : warnings) {
        warn(warning);
    }
    if (!written) {
        reportError("cannot write " + target + ": " + error);
        return kExitIOError;
    }
    if (!file.commit(&error)) {
        reportError(error);
        return kExitIOError;
    }
    written_.push_back(target);
    static const char * const kChannelNames[] = { "", "gray", "gray+alpha", "RGB", "RGBA" };
    lastWritten_ = std::to_string(picture.width) + "x" + std::to_string(picture.height) + ", " + std::to_string(picture.depth) + "-bit " +
                   kChannelNames[picture.channels];
    return kExitOk;
}

int DecodeRun::runPng()
{
    Progress progress(!options_.quiet, frames_.size());
    for (size_t i = 0; i < frames_.size(); ++i) {
        int code = decodeFrame(frames_[i]);
        if (code == kExitOk) {
            code = writePng(frames_[i]);
        }
        if (code != kExitOk) {
            progress.finish();
            return code;
        }
        progress.update(i + 1);
    }
    progress.finish();
    if (!options_.quiet) {
        if (written_.size() == 1) {
            fprintf(stderr, "kest: wrote %s (%s)\n", written_[0].c_str(), lastWritten_.c_str());
        } else {
            fprintf(stderr, "kest: wrote %zu PNG files, %s to %s (%s)\n", written_.size(), written_.front().c_str(), written_.back().c_str(),
                    lastWritten_.c_str());
        }
    }
    return kExitOk;
}

int DecodeRun::runY4m()
{
    const bool toStandardOutput = kind_ == OutputKind::kY4mStandardOutput;
    const std::string name = toStandardOutput ? "standard output" : options_.output;
    if (!toStandardOutput && isSameFile(options_.input, options_.output)) {
        reportError("refusing to overwrite the input " + options_.input);
        return kExitUsageError;
    }
    OutputFile file;
    std::string error;
    if (!toStandardOutput && !file.open(options_.output, &error)) {
        reportError(error);
        return kExitIOError;
    }
    if (decoder_->alphaPresent) {
        warn("y4m carries no alpha: the alpha plane is left out");
    }
    kestImageTiming timing = {};
    kestDecoderNthImageTiming(decoder_.get(), frames_.front(), &timing);
    // Layers of a still have no timing of their own; they keep the default rate.
    const bool timed = decoder_->imageCount > 1 && decoder_->progressiveState != KEST_PROGRESSIVE_STATE_ACTIVE;
    const Y4mFrameRate rate = timed ? y4mFrameRateFor(decoder_->timescale, timing.durationInTimescales) : Y4mFrameRate();

    Y4mWriter writer(toStandardOutput ? stdout : file.stream());
    Progress progress(!options_.quiet, frames_.size());
    for (size_t i = 0; i < frames_.size(); ++i) {
        int code = decodeFrame(frames_[i]);
        if (code == kExitOk) {
            code = writer.writeFrame(*decoder_->image, rate, &error);
            if (code != kExitOk) {
                reportError(name + ": " + error);
            }
        }
        if (code != kExitOk) {
            return code;
        }
        progress.update(i + 1);
    }
    progress.finish();
    if (toStandardOutput) {
        if (fflush(stdout) != 0) {
            reportError("cannot write the y4m stream to standard output");
            return kExitIOError;
        }
    } else if (!file.commit(&error)) {
        reportError(error);
        return kExitIOError;
    }
    if (!options_.quiet) {
        const kestImage & image = *decoder_->image;
        fprintf(stderr, "kest: wrote %s (%zu %s, %ux%u, %u-bit %s)\n", name.c_str(), frames_.size(), frames_.size() == 1 ? "frame" : "frames",
                image.width, image.height, image.depth, kestPixelFormatToString(image.yuvFormat));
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

} // namespace

int runDecode(const DecodeOptions & options)
{
    OutputKind kind;
    if (!outputKindOf(options.output, &kind)) {
        reportError("cannot tell the output format of '" + options.output + "': name it *.png or *.y4m, or - for y4m on standard output");
        return kExitUsageError;
    }
    DecodeRun run(options, kind);
    return run.run();
}
