/*
 * Turns decoded images into a y4m byte stream on a caller-supplied FILE. The first writeFrame call
 * emits the text header and records the image's size, depth and format; later calls compare
 * against that record before writing anything. Each accepted image becomes a FRAME line followed
 * by its Y plane and, unless it is monochrome, U and then V. Write failures collect in the
 * stream's error flag, which writeFrame turns into an exit code.
 */
#include "y4m_writer.h"

#include <cinttypes>
#include <numeric>
#include <vector>

namespace {

// The y4m colour space tag (the C parameter) as ffmpeg and other readers name it. Only 8-bit 4:2:0
// has names for the chroma siting: 420jpeg is centred, 420mpeg2 is left (AV1's "vertical") and
// 420paldv is top-left (AV1's "colocated").
bool colourSpaceTag(kestPixelFormat format, uint32_t depth, kestChromaSamplePosition position, std::string * tag)
{
    if (depth != 8 && depth != 10 && depth != 12 && depth != 16) {
        return false;
    }
    // At 10 bits the suffixes are "p10" and "P10", so 4:2:0 gives "C420p10 XYSCSS=420P10"; at 8
    // bits both are empty.
    const std::string suffix = depth == 8 ? "" : "p" + std::to_string(depth);
    const std::string upperSuffix = depth == 8 ? "" : "P" + std::to_string(depth);
    switch (format) {
        case KEST_PIXEL_FORMAT_YUV420:
            // Above 8 bits the siting is not recorded in the tag.
            if (depth != 8) {
                *tag = "C420" + suffix + " XYSCSS=420" + upperSuffix;
            } else if (position == KEST_CHROMA_SAMPLE_POSITION_VERTICAL) {
                *tag = "C420mpeg2 XYSCSS=420MPEG2";
            } else if (position == KEST_CHROMA_SAMPLE_POSITION_COLOCATED) {
                *tag = "C420paldv XYSCSS=420PALDV";
            } else {
                *tag = "C420jpeg XYSCSS=420JPEG";
            }
            return true;
        case KEST_PIXEL_FORMAT_YUV422:
            *tag = "C422" + suffix + " XYSCSS=422" + upperSuffix;
            return true;
        case KEST_PIXEL_FORMAT_YUV444:
            *tag = "C444" + suffix + " XYSCSS=444" + upperSuffix;
            return true;
        // Mono takes the bare depth without a "p", as in "Cmono10", and has no XYSCSS part.
        case KEST_PIXEL_FORMAT_YUV400:
            *tag = depth == 8 ? "Cmono" : "Cmono" + std::to_string(depth);
            return true;
        default:
            return false;
    }
}

} // namespace

bool Y4mWriter::writeHeader(const kestImage & image, const Y4mFrameRate & rate, std::string * error)
{
    std::string colourSpace;
    if (!colourSpaceTag(image.yuvFormat, image.depth, image.yuvChromaSamplePosition, &colourSpace)) {
        *error = "y4m cannot hold " + std::to_string(image.depth) + "-bit " + kestPixelFormatToString(image.yuvFormat) + " images";
        return false;
    }
    uint32_t aspectN = 1;
    uint32_t aspectD = 1;
    // A zero spacing would make an invalid ratio, so such images keep the square 1:1 default.
    if ((image.transformFlags & KEST_TRANSFORM_PASP) && image.pasp.hSpacing != 0 && image.pasp.vSpacing != 0) {
        aspectN = image.pasp.hSpacing;
        aspectD = image.pasp.vSpacing;
    }
    // A failed header write leaves the stream's error flag set; writeFrame checks it.
    fprintf(file_,
            "YUV4MPEG2 W%u H%u F%" PRIu64 ":%" PRIu64 " Ip A%u:%u %s XCOLORRANGE=%s\n",
            image.width,
            image.height,
            rate.numerator,
            rate.denominator,
            aspectN,
            aspectD,
            colourSpace.c_str(),
            image.yuvRange == KEST_RANGE_FULL ? "FULL" : "LIMITED");
    width_ = image.width;
    height_ = image.height;
    depth_ = image.depth;
    format_ = image.yuvFormat;
    // Set only once the tag is accepted, so an image refused above leaves the writer ready to take
    // its header from the next one.
    headerWritten_ = true;
    return true;
}

// Writes row by row because the stride may exceed the visible width, and y4m rows carry no
// padding. A missing plane returns false just like a short write, so writeFrame reports both as an
// I/O error.
bool Y4mWriter::writePlane(const kestImage & image, kestChannelIndex channel)
{
    const uint32_t width = kestImagePlaneWidth(&image, channel);
    const uint32_t height = kestImagePlaneHeight(&image, channel);
    const uint8_t * plane = kestImagePlane(&image, channel);
    const uint32_t stride = kestImagePlaneRowBytes(&image, channel);
    if (!plane) {
        return false;
    }
    if (image.depth == 8) {
        for (uint32_t y = 0; y < height; ++y) {
            if (fwrite(plane + static_cast<size_t>(y) * stride, 1, width, file_) != width) {
                return false;
            }
        }
        return true;
    }
    // Splitting samples by value fixes the byte order whatever the host's: 0x03FF is written as FF
    // 03.
    std::vector<uint8_t> row(width * 2);
    for (uint32_t y = 0; y < height; ++y) {
        const uint16_t * samples = reinterpret_cast<const uint16_t *>(plane + static_cast<size_t>(y) * stride);
        for (uint32_t x = 0; x < width; ++x) {
            row[2 * x] = static_cast<uint8_t>(samples[x] & 0xFF);
            row[2 * x + 1] = static_cast<uint8_t>(samples[x] >> 8);
        }
        if (fwrite(row.data(), 1, row.size(), file_) != row.size()) {
            return false;
        }
    }
    return true;
}

int Y4mWriter::writeFrame(const kestImage & image, const Y4mFrameRate & rate, std::string * error)
{
    // The rate is used only here, for the header; the rates passed with later frames are ignored.
    if (!headerWritten_) {
        if (!writeHeader(image, rate, error)) {
            return kExitDecodeError;
        }
    } else if (image.width != width_ || image.height != height_ || image.depth != depth_ || image.yuvFormat != format_) {
        *error = "y4m cannot hold images of different sizes or layouts in one stream";
        return kExitDecodeError;
    }
    const bool monochrome = image.yuvFormat == KEST_PIXEL_FORMAT_YUV400;
    bool written = fputs("FRAME\n", file_) >= 0 && writePlane(image, KEST_CHAN_Y);
    if (written && !monochrome) {
        written = writePlane(image, KEST_CHAN_U) && writePlane(image, KEST_CHAN_V);
    }
    // ferror also catches a failed header write, which writeHeader itself does not report.
    if (!written || ferror(file_)) {
        *error = "cannot write the y4m stream";
        return kExitIOError;
    }
    return kExitOk;
}

// Frames per second is timescale over duration: 90000 and 3600 share the divisor 3600 and give
// 25:1, while 30000 and 1001 share none and stay 30000:1001.
Y4mFrameRate y4mFrameRateFor(uint64_t timescale, uint64_t durationInTimescales)
{
    Y4mFrameRate rate;
    // Returning early keeps a zero out of either side of the ratio.
    if (timescale == 0 || durationInTimescales == 0) {
        return rate;
    }
    const uint64_t divisor = std::gcd(timescale, durationInTimescales);
    rate.numerator = timescale / divisor;
    rate.denominator = durationInTimescales / divisor;
    return rate;
}
