/*
 * Turns a list of picture and y4m files into a single run of planar images. FrameSource::next
 * walks the list one file at a time: a y4m file stays open across calls and yields a frame per
 * call until it runs out, while another file goes through readSourcePicture, pictureFitsSettings
 * and makeImage and yields one frame. The open reader, its FILE and the index of the next file are
 * the state carried between calls. The free functions serve the steps around that: expanding a
 * numbered pattern, reading just a y4m header, and refusing settings that contradict lossless
 * coding.
 */
#include "encode_frames.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "frame_names.h"
#include "options.h"

namespace {

// True for whatever stat can reach, a directory included; a path that cannot be examined counts as
// absent.
bool exists(const std::string & path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// A failed stat gives 0, which expectedCount turns into zero frames rather than an error.
uint64_t fileSize(const std::string & path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

} // namespace

bool isY4mName(const std::string & name)
{
    // The length test comes first because the subtraction would point before the string for names
    // shorter than the suffix. Case is ignored, so CLIP.Y4M counts too.
    return name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".y4m") == 0;
}

// Appends to files and then tests the whole list for emptiness, so the caller has to pass an empty
// list for the "no file matches" error to work.
bool expandFramePattern(const std::string & pattern, std::vector<std::string> * files, std::string * error)
{
    FrameNamePattern found;
    if (!findFrameNamePattern(pattern, &found, error)) {
        return false;
    }
    if (!found.present) {
        *error = "--frames needs %d (or %0Nd) in the name, for example frame-%03d.png";
        return false;
    }
    // Numbering stops at the first gap: with files 1, 2 and 4 present, 0 is missing, so counting
    // starts at 1 and the list gets 1 and 2.
    uint32_t number = exists(frameName(pattern, found, 0)) ? 0 : 1;
    while (exists(frameName(pattern, found, number))) {
        files->push_back(frameName(pattern, found, number));
        ++number;
    }
    if (files->empty()) {
        *error = "no file matches " + pattern + " (looked for numbers 0 and 1)";
        return false;
    }
    return true;
}

bool describeY4m(const std::string & path, kestImage * described, std::string * error, int * exitCode)
{
    FILE * file = fopen(path.c_str(), "rb");
    if (!file) {
        *error = "cannot open " + path + ": " + strerror(errno);
        *exitCode = kExitIOError;
        return false;
    }
    Y4mReader reader(file);
    std::string reason;
    const bool read = reader.readHeader(&reason);
    fclose(file);
    if (!read) {
        *error = "cannot read " + path + ": " + reason;
        *exitCode = kExitDecodeError;
        return false;
    }
    // The file is already closed here, so describe has to work from the header parsed above.
    reader.describe(described);
    return true;
}

// Without lossless every picture passes, since losing bits or colour is then acceptable.
bool pictureFitsSettings(const std::string & path, const SourcePicture & picture, const ImageSettings & settings, std::string * error)
{
    if (!settings.lossless) {
        return true;
    }
    const RgbPicture & pixels = picture.pixels;
    // Depth 0 means the depth is chosen later by defaultDepth. Asking for more bits than the
    // picture has is fine: 10 for an 8-bit picture passes, 8 for a 16-bit one is refused.
    if (settings.depth != 0 && settings.depth < pixels.depth) {
        *error = "--lossless with --depth " + std::to_string(settings.depth) + " would drop bits of the " + std::to_string(pixels.depth) +
                 "-bit " + path + ": leave --depth out";
        return false;
    }
    if (settings.yuvFormat == KEST_PIXEL_FORMAT_YUV400 && pixels.channels >= 3) {
        *error = "--lossless with --yuv 400 would drop the colour of " + path + ": leave --yuv out";
        return false;
    }
    return true;
}

FrameSource::~FrameSource()
{
    closeY4m();
}

// Can be called with nothing open, as the destructor may do. Clearing y4mFile_ keeps a second call
// from closing the same FILE again, and an empty y4m_ tells next to move on to the next file.
void FrameSource::closeY4m()
{
    if (y4mFile_) {
        fclose(y4mFile_);
        y4mFile_ = nullptr;
    }
    y4m_.reset();
}

int FrameSource::openY4m(const std::string & path, std::string * error, int * exitCode)
{
    y4mFile_ = fopen(path.c_str(), "rb");
    if (!y4mFile_) {
        *error = "cannot open " + path + ": " + strerror(errno);
        *exitCode = kExitIOError;
        return -1;
    }
    y4m_.reset(new Y4mReader(y4mFile_));
    std::string reason;
    if (!y4m_->readHeader(&reason)) {
        *error = "cannot read " + path + ": " + reason;
        *exitCode = kExitDecodeError;
        return -1;
    }
    // The size is checked from the header alone, before next allocates planes for it.
    if (exceedsMaxPixels(y4m_->width(), y4m_->height(), maxPixels_)) {
        *error = path + " is " + maxPixelsRefusal(y4m_->width(), y4m_->height(), maxPixels_);
        *exitCode = kExitDecodeError;
        return -1;
    }
    // The rate is copied out of the reader so that frameRate can still answer after closeY4m;
    // opening another y4m file replaces it.
    sawRate_ = true;
    rateNumerator_ = y4m_->rateNumerator();
    rateDenominator_ = y4m_->rateDenominator();
    return 1;
}

// Each pass either continues the open y4m file or opens the next file in the list. At the end of a
// y4m file *image may hold an allocated image without a frame, so callers must go by the return
// value and not by the pointer.
int FrameSource::next(ImagePtr * image, std::string * error, int * exitCode)
{
    for (;;) {
        if (y4m_) {
            image->reset(kestImageCreateEmpty());
            if (!*image) {
                *error = "out of memory";
                *exitCode = kExitDecodeError;
                return -1;
            }
            // describe fills in size, depth and format, which the plane allocation below depends
            // on.
            y4m_->describe(image->get());
            if (kestImageAllocatePlanes(image->get(), KEST_PLANES_YUV) != KEST_RESULT_OK) {
                *error = "out of memory";
                *exitCode = kExitDecodeError;
                return -1;
            }
            std::string reason;
            const int read = y4m_->readFrame(image->get(), &reason);
            if (read < 0) {
                *error = "cannot read " + currentFile() + ": " + reason;
                *exitCode = kExitDecodeError;
                return -1;
            }
            // Zero means the file has no more frames: control drops to closeY4m and on to the next
            // file, so a y4m file without frames is passed over silently.
            if (read > 0) {
                kestImage * frame = image->get();
                // y4m says nothing of the colour; BT.601 is what its producers mostly mean.
                frame->colorPrimaries = 1;
                frame->transferCharacteristics = 13;
                frame->matrixCoefficients = frame->yuvFormat == KEST_PIXEL_FORMAT_YUV400 ? 2 : 6;
                // Code points from the command line replace all three defaults together, the
                // matrix included.
                if (settings_.hasCicp) {
                    frame->colorPrimaries = settings_.colorPrimaries;
                    frame->transferCharacteristics = settings_.transferCharacteristics;
                    frame->matrixCoefficients = settings_.matrixCoefficients;
                }
                // A negative range keeps what describe took from the y4m header, unlike makeImage,
                // where it means full range.
                if (settings_.range >= 0) {
                    frame->yuvRange = static_cast<kestRange>(settings_.range);
                }
                return 1;
            }
            closeY4m();
        }
        // The index stays at the end, so further calls keep returning 0.
        if (index_ == files_.size()) {
            return 0;
        }
        // The index moves on before the file is read, which is why currentFile looks at index_ - 1
        // and already names this file in error messages.
        const std::string & path = files_[index_++];
        if (isY4mName(path)) {
            if (openY4m(path, error, exitCode) < 0) {
                return -1;
            }
            // Opening yields no frame yet; the next pass reads the first one.
            continue;
        }
        SourcePicture picture;
        if (!readSourcePicture(path, maxPixels_, &picture, error)) {
            *exitCode = exists(path) ? kExitDecodeError : kExitIOError;
            return -1;
        }
        if (!pictureFitsSettings(path, picture, settings_, error)) {
            *exitCode = kExitUsageError;
            return -1;
        }
        if (!makeImage(picture, settings_, image, error)) {
            *error = path + ": " + *error;
            *exitCode = kExitDecodeError;
            return -1;
        }
        return 1;
    }
}

// Covers the whole list regardless of how far next has come, and opens its own handles so the
// reading position is untouched. A y4m file that cannot be opened or parsed adds nothing here;
// next reports the error.
size_t FrameSource::expectedCount() const
{
    size_t count = 0;
    for (const std::string & path : files_) {
        if (!isY4mName(path)) {
            ++count;
            continue;
        }
        FILE * file = fopen(path.c_str(), "rb");
        if (!file) {
            continue;
        }
        Y4mReader reader(file);
        std::string ignored;
        if (reader.readHeader(&ignored)) {
            kestImage described = {};
            reader.describe(&described);
            kestPixelFormatInfo info;
            kestGetPixelFormatInfo(described.yuvFormat, &info);
            const uint64_t luma = static_cast<uint64_t>(described.width) * described.height;
            // Rounds up for odd sizes: width 5 with shift 1 gives (5 + 1) >> 1 = 3 chroma columns,
            // and shift 0 leaves the width as it is.
            const uint64_t chromaWidth = (described.width + info.chromaShiftX) >> info.chromaShiftX;
            const uint64_t chromaHeight = (described.height + info.chromaShiftY) >> info.chromaShiftY;
            const uint64_t samples = luma + (info.monochrome ? 0 : 2 * chromaWidth * chromaHeight);
            // For 1920x1080 4:2:0 at 8 bits: 2073600 luma plus 2 * 960 * 540 chroma samples make
            // 3110400 bytes, 3110406 with the marker. Above 8 bits a sample takes two bytes. The
            // division below rounds down, which absorbs a file header shorter than one frame.
            const uint64_t frameBytes = samples * (described.depth > 8 ? 2 : 1) + 6; // "FRAME\n"
            count += static_cast<size_t>(fileSize(path) / frameBytes);
        }
        fclose(file);
    }
    return count;
}

bool FrameSource::frameRate(uint64_t * numerator, uint64_t * denominator) const
{
    // False until next has opened a y4m file, so ask after fetching a frame.
    if (!sawRate_) {
        return false;
    }
    *numerator = rateNumerator_;
    *denominator = rateDenominator_;
    return true;
}
