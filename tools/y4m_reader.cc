/*
 * Reads a y4m stream: one header line, then frames made of a FRAME line and raw planes. readHeader
 * has to come first, because it sets the size, format, depth and range that describe copies into
 * an image and from which readFrame works out how many bytes to read. readFrame fills planes that
 * must already be allocated, and each call moves the stream on by one frame.
 */
#include "y4m_reader.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

// Bytes allowed before the newline; keeps a stream without newlines from growing the string
// without end.
constexpr size_t kLongestLine = 4096;

// One header line, without its newline; false at the end of the stream or for an endless line.
bool readLine(FILE * file, std::string * line, bool * ended)
{
    line->clear();
    *ended = false;
    for (;;) {
        const int c = fgetc(file);
        // ended is set when the stream stops before the first byte of a line, which readFrame
        // takes as the normal end. A stop in the middle of a line leaves it false, and so counts
        // as truncation.
        if (c == EOF) {
            *ended = line->empty();
            return false;
        }
        if (c == '\n') {
            return true;
        }
        // Tested after the newline, so a line of exactly 4096 bytes is still accepted.
        if (line->size() == kLongestLine) {
            return false;
        }
        line->push_back(static_cast<char>(c));
    }
}

bool parseUnsigned(const std::string & text, uint64_t * value)
{
    // Eighteen digits always fit in 64 bits, so strtoull cannot overflow. The digit test also
    // keeps out signs and spaces, which strtoull would accept.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *value = strtoull(text.c_str(), nullptr, 10);
    return true;
}

struct ColourSpaceTag {
    const char * name;
    kestPixelFormat format;
    uint32_t depth;
    kestChromaSamplePosition position;
};

// Names lack the leading C of the header parameter. They are compared whole, so "420" does not
// catch "420p10" and the order of rows does not matter.
constexpr ColourSpaceTag kColourSpaces[] = {
    { "420jpeg", KEST_PIXEL_FORMAT_YUV420, 8, KEST_CHROMA_SAMPLE_POSITION_UNKNOWN },
    { "420", KEST_PIXEL_FORMAT_YUV420, 8, KEST_CHROMA_SAMPLE_POSITION_UNKNOWN },
    { "420mpeg2", KEST_PIXEL_FORMAT_YUV420, 8, KEST_CHROMA_SAMPLE_POSITION_VERTICAL },
    { "420paldv", KEST_PIXEL_FORMAT_YUV420, 8, KEST_CHROMA_SAMPLE_POSITION_COLOCATED },
    { "420p10", KEST_PIXEL_FORMAT_YUV420, 10, KEST_CHROMA_SAMPLE_POSITION_UNKNOWN },
    { "420p12", KEST_PIXEL_FORMAT_YUV420, 12, KEST_CHROMA_SAMPLE_POSITION_UNKNOWN },
    { "420p16", KEST_PIXEL_FORMAT_YUV420, 16, KEST_CHROMA_SAMPLE_POSITION_UNKNOWN },
    { "422", KEST_PIXEL_FORMAT_YUV422, 8, KEST_CHROMA_SAMPLE_POSITION_UNKNOWN },
    { "422p10", KEST_PIXEL_FORMAT_YUV422, 10, KEST_CHROMA_SAMPLE_POSITION_UNKNOWN },
    { "422p12", KEST_PIXEL_FORMAT_YUV422, 12, KEST_CHROMA_SAMPLE_POSITION_UNKNOWN },
    { "422p16", KEST_PIXEL_FORMAT_YUV422, 16, KEST_CHROMA_SAMPLE_POSITION_UNKNOWN },
    { "444", KEST_PIXEL_FORMAT_YUV444, 8, KEST_CHROMA_SAMPLE_POSITION_UNKNOWN },
    { "444p10", KEST_PIXEL_FORMAT_YUV444, 10, KEST_CHROMA_SAMPLE_POSITION_UNKNOWN },
    { "444p12", KEST_PIXEL_FORMAT_YUV444, 12, KEST_CHROMA_SAMPLE_POSITION_UNKNOWN },
    { "444p16", KEST_PIXEL_FORMAT_YUV444, 16, KEST_CHROMA_SAMPLE_POSITION_UNKNOWN },
    { "mono", KEST_PIXEL_FORMAT_YUV400, 8, KEST_CHROMA_SAMPLE_POSITION_UNKNOWN },
    { "mono10", KEST_PIXEL_FORMAT_YUV400, 10, KEST_CHROMA_SAMPLE_POSITION_UNKNOWN },
    { "mono12", KEST_PIXEL_FORMAT_YUV400, 12, KEST_CHROMA_SAMPLE_POSITION_UNKNOWN },
    { "mono16", KEST_PIXEL_FORMAT_YUV400, 16, KEST_CHROMA_SAMPLE_POSITION_UNKNOWN },
};

} // namespace

// Sets format, depth and chroma position together on a match, and leaves all three alone when the
// tag is unknown.
bool Y4mReader::parseColourSpace(const std::string & tag, std::string * error)
{
    for (const ColourSpaceTag & known : kColourSpaces) {
        if (tag == known.name) {
            format_ = known.format;
            depth_ = known.depth;
            position_ = known.position;
            return true;
        }
    }
    *error = "y4m colour space C" + tag + " is not supported";
    return false;
}

bool Y4mReader::readHeader(std::string * error)
{
    std::string line;
    bool ended = false;
    // The ten characters include the space, so a bare "YUV4MPEG2" is refused and substr(10) below
    // stays within the line.
    if (!readLine(file_, &line, &ended) || line.compare(0, 10, "YUV4MPEG2 ") != 0) {
        *error = "not a y4m stream (no YUV4MPEG2 header line)";
        return false;
    }
    std::istringstream words(line.substr(10));
    std::string word;
    uint64_t value = 0;
    // Extraction never yields an empty word, so word[0] exists. Parameters may come in any order,
    // and a repeated one overrides the earlier value.
    while (words >> word) {
        const char key = word[0];
        const std::string rest = word.substr(1);
        if (key == 'W' || key == 'H') {
            // The upper bound also keeps the cast to 32 bits below lossless.
            if (!parseUnsigned(rest, &value) || value == 0 || value > 65536) {
                *error = "y4m header has an invalid " + std::string(key == 'W' ? "width" : "height") + " '" + rest + "'";
                return false;
            }
            (key == 'W' ? width_ : height_) = static_cast<uint32_t>(value);
        } else if (key == 'F') {
            // "F30000:1001" gives 30000 over 1001. A rate without a colon, such as "F25", is
            // refused, as is a zero on either side.
            const size_t colon = rest.find(':');
            uint64_t numerator = 0;
            uint64_t denominator = 0;
            if (colon == std::string::npos || !parseUnsigned(rest.substr(0, colon), &numerator) ||
                !parseUnsigned(rest.substr(colon + 1), &denominator) || numerator == 0 || denominator == 0) {
                *error = "y4m header has an invalid frame rate '" + rest + "'";
                return false;
            }
            rateNumerator_ = numerator;
            rateDenominator_ = denominator;
        } else if (key == 'I') {
            // "p" is progressive and "?" is unknown, which is treated as progressive.
            if (rest != "p" && rest != "?") {
                *error = "interlaced y4m streams are not supported";
                return false;
            }
        } else if (key == 'C') {
            if (!parseColourSpace(rest, error)) {
                return false;
            }
        } else if (word == "XCOLORRANGE=FULL") {
            range_ = KEST_RANGE_FULL;
        } else if (word == "XCOLORRANGE=LIMITED") {
            range_ = KEST_RANGE_LIMITED;
        }
        // A (aspect ratio) and other X parameters carry nothing the encoder uses.
    }
    // W0 and H0 were refused above, so a zero here means the parameter did not appear.
    if (width_ == 0 || height_ == 0) {
        *error = "y4m header lacks the width or height";
        return false;
    }
    return true;
}

// Copies header values and allocates nothing; the planes have to be in place before readFrame.
void Y4mReader::describe(kestImage * image) const
{
    image->width = width_;
    image->height = height_;
    image->depth = depth_;
    image->yuvFormat = format_;
    image->yuvRange = range_;
    image->yuvChromaSamplePosition = position_;
}

// Rows are packed in the stream but rowBytes apart in memory, so each is read on its own and
// padding stays untouched. rowBytes must hold a full row: 5 samples at 10 bits take 10 bytes.
bool Y4mReader::readPlane(uint8_t * plane, uint32_t rowBytes, uint32_t width, uint32_t height)
{
    const size_t bytes = static_cast<size_t>(width) * (depth_ > 8 ? 2 : 1);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t * row = plane + static_cast<size_t>(y) * rowBytes;
        if (fread(row, 1, bytes, file_) != bytes) {
            return false;
        }
        // y4m stores deeper samples as little-endian words; the image keeps host-order words.
        if (depth_ > 8) {
            for (size_t i = 0; i < bytes; i += 2) {
                // Bytes 0x34 0x02 give 0x0234, or 564. Both are read before memcpy writes the word
                // back over them, and memcpy needs no alignment of row.
                const uint16_t sample = static_cast<uint16_t>(row[i] | (row[i + 1] << 8));
                memcpy(row + i, &sample, 2);
            }
        }
    }
    return true;
}

// Returns 1 for a frame, 0 at the normal end and -1 with a message on failure, when some planes
// may already have been overwritten.
int Y4mReader::readFrame(kestImage * image, std::string * error)
{
    std::string line;
    bool ended = false;
    if (!readLine(file_, &line, &ended)) {
        if (ended) {
            return 0;
        }
        *error = "the y4m stream is truncated";
        return -1;
    }
    // Compares the prefix alone, so parameters after FRAME are accepted and ignored.
    if (line.compare(0, 5, "FRAME") != 0) {
        *error = "y4m frame does not start with FRAME";
        return -1;
    }
    kestPixelFormatInfo info;
    kestGetPixelFormatInfo(format_, &info);
    const uint32_t planes = format_ == KEST_PIXEL_FORMAT_YUV400 ? 1 : 3;
    for (uint32_t channel = 0; channel < planes; ++channel) {
        // Chroma sizes round up: with a shift of 1, a width of 5 gives (5 + 1) >> 1 = 3. Rounding
        // down would leave bytes unread and throw the following planes out of step.
        const uint32_t width = channel == 0 ? width_ : (width_ + info.chromaShiftX) >> info.chromaShiftX;
        const uint32_t height = channel == 0 ? height_ : (height_ + info.chromaShiftY) >> info.chromaShiftY;
        if (!readPlane(image->yuvPlanes[channel], image->yuvRowBytes[channel], width, height)) {
            *error = "the y4m stream is truncated";
            return -1;
        }
    }
    return 1;
}
