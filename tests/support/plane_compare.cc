/*
 * Compares image planes sample by sample, whatever buffer they come from, and reports the first
 * mismatch as text. A PlaneView is a borrowed pointer with its row step and size, taken from a
 * kestImage, a packed frame or a part of another view. PackedFrame owns its bytes and works out
 * where each plane starts from its size, format and depth, so those fields must be set before its
 * planes are asked for. frameDifference checks the frame fields and then passes each pair of
 * planes to planeDifference.
 */
#include "support/plane_compare.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace kest_test {

namespace {

// The row is found through rowBytes and not the width, since rows may be padded. Copying with
// memcpy reads a 16-bit value without assuming that the byte pointer is aligned for one.
uint32_t sampleAt(const PlaneView & plane, uint32_t x, uint32_t y)
{
    const uint8_t * row = plane.data + y * plane.rowBytes;
    if (plane.bytesPerSample == 2) {
        uint16_t value;
        memcpy(&value, row + 2 * static_cast<size_t>(x), sizeof(value));
        return value;
    }
    return row[x];
}

} // namespace

PlaneView planeOf(const kestImage * image, kestChannelIndex channel)
{
    PlaneView view;
    view.data = kestImagePlane(image, channel);
    if (!view.data) {
        return PlaneView();
    }
    view.rowBytes = kestImagePlaneRowBytes(image, channel);
    view.width = kestImagePlaneWidth(image, channel);
    view.height = kestImagePlaneHeight(image, channel);
    view.bytesPerSample = kestImageUsesU16(image) ? 2 : 1;
    return view;
}

// The result shares the plane's memory and keeps its rowBytes, so stepping down a row still
// crosses the full plane. A start outside the plane gives a view of size 0.
PlaneView window(const PlaneView & plane, uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
    PlaneView part = plane;
    if (x >= plane.width || y >= plane.height) {
        part.width = part.height = 0;
        return part;
    }
    part.data = plane.data + y * plane.rowBytes + static_cast<size_t>(x) * plane.bytesPerSample;
    // As x is below the plane's width here, the subtraction cannot wrap. With a 10-sample plane, x
    // = 8 and a width of 4, the window gets min(4, 2) = 2 samples.
    part.width = std::min(width, plane.width - x);
    part.height = std::min(height, plane.height - y);
    return part;
}

std::string planeDifference(const PlaneView & actual, const PlaneView & expected)
{
    std::ostringstream out;
    if (!actual.data || !expected.data) {
        out << (actual.data ? "" : "no plane decoded") << (!actual.data && !expected.data ? ", " : "")
            << (expected.data ? "" : "no reference plane");
        return out.str();
    }
    if (actual.width != expected.width || actual.height != expected.height || actual.bytesPerSample != expected.bytesPerSample) {
        out << "plane is " << actual.width << "x" << actual.height << " with " << actual.bytesPerSample << "-byte samples, expected "
            << expected.width << "x" << expected.height << " with " << expected.bytesPerSample << "-byte samples";
        return out.str();
    }
    // Just the samples are compared; padding after them may hold different bytes in two equal
    // planes.
    const size_t rowSize = static_cast<size_t>(actual.width) * actual.bytesPerSample;
    for (uint32_t y = 0; y < actual.height; ++y) {
        // The whole row is compared at once, and the sample loop below runs for the first
        // differing row, after which the function returns.
        if (memcmp(actual.data + y * actual.rowBytes, expected.data + y * expected.rowBytes, rowSize) == 0) {
            continue;
        }
        uint32_t differing = 0;
        uint32_t firstX = actual.width;
        for (uint32_t x = 0; x < actual.width; ++x) {
            if (sampleAt(actual, x, y) != sampleAt(expected, x, y)) {
                // The position is taken when the count is still 0. For rows 1 2 3 and 1 5 6, x = 1
                // sets firstX to 1 and x = 2 just raises the count to 2.
                firstX = differing++ == 0 ? x : firstX;
            }
        }
        out << "first difference at (" << firstX << ", " << y << "): " << sampleAt(actual, firstX, y) << " instead of "
            << sampleAt(expected, firstX, y) << " (" << differing << " samples differ in that row)";
        return out.str();
    }
    return std::string();
}

// Positions are computed, not stored. An 8-bit 4:2:0 frame of 5x3 has 15 luma bytes and 3x2 chroma
// planes, so U starts at byte 15 and V at 15 + 1 * 3 * 2 = 21. The view points into samples and
// goes stale when that vector reallocates.
PlaneView PackedFrame::plane(kestChannelIndex channel) const
{
    PlaneView view;
    const uint32_t index = static_cast<uint32_t>(channel);
    if (index >= planeCount()) {
        return view;
    }
    view.bytesPerSample = depth > 8 ? 2 : 1;
    // Odd sizes round up, so the last luma column or row still has a chroma sample.
    const uint32_t chromaWidth = format == KEST_PIXEL_FORMAT_YUV444 ? width : (width + 1) / 2;
    const uint32_t chromaHeight = format == KEST_PIXEL_FORMAT_YUV420 ? (height + 1) / 2 : height;
    view.width = index == 0 ? width : chromaWidth;
    view.height = index == 0 ? height : chromaHeight;
    view.rowBytes = static_cast<size_t>(view.width) * view.bytesPerSample;
    const size_t lumaBytes = static_cast<size_t>(width) * height * view.bytesPerSample;
    view.data = samples.data() + (index == 0 ? 0 : lumaBytes + (index - 1) * view.rowBytes * view.height);
    return view;
}

// The total comes from the frame's fields and not from samples.size(), so it can be used to size
// the buffer before it is filled. For the 5x3 4:2:0 frame at 8 bits it is 15 + 6 + 6 = 27.
size_t PackedFrame::byteCount() const
{
    size_t total = 0;
    for (uint32_t c = 0; c < planeCount(); ++c) {
        const PlaneView view = plane(static_cast<kestChannelIndex>(c));
        total += view.rowBytes * view.height;
    }
    return total;
}

PackedFrame packedFrameOf(const kestImage * image)
{
    PackedFrame frame;
    frame.width = image->width;
    frame.height = image->height;
    frame.depth = image->depth;
    frame.format = image->yuvFormat;
    frame.range = image->yuvRange;
    // Planes must be appended in Y, U, V order, because plane() computes its offsets from that
    // order. A plane the image lacks adds no bytes.
    for (uint32_t c = 0; c < frame.planeCount(); ++c) {
        const PlaneView view = planeOf(image, static_cast<kestChannelIndex>(c));
        const size_t rowSize = static_cast<size_t>(view.width) * view.bytesPerSample;
        for (uint32_t y = 0; view.data && y < view.height; ++y) {
            const uint8_t * row = view.data + y * view.rowBytes;
            frame.samples.insert(frame.samples.end(), row, row + rowSize);
        }
    }
    return frame;
}

PackedFrame widenedToFullRange(const PackedFrame & frame)
{
    PackedFrame widened = frame;
    widened.range = KEST_RANGE_FULL;
    if (frame.range == KEST_RANGE_FULL) {
        return widened;
    }
    if (frame.depth > 8) {
        // Samples are two bytes each; the bound i + 1 keeps the copy inside the buffer.
        for (size_t i = 0; i + 1 < frame.samples.size(); i += 2) {
            uint16_t value;
            memcpy(&value, frame.samples.data() + i, sizeof(value));
            value = static_cast<uint16_t>(kestLimitedToFullY(frame.depth, value));
            memcpy(widened.samples.data() + i, &value, sizeof(value));
        }
    } else {
        for (size_t i = 0; i < frame.samples.size(); ++i) {
            widened.samples[i] = static_cast<uint8_t>(kestLimitedToFullY(frame.depth, frame.samples[i]));
        }
    }
    return widened;
}

std::string frameDifference(const PackedFrame & actual, const PackedFrame & expected)
{
    if (actual.width != expected.width || actual.height != expected.height || actual.depth != expected.depth ||
        actual.format != expected.format) {
        std::ostringstream out;
        out << "frame is " << actual.width << "x" << actual.height << " format " << actual.format << " depth " << actual.depth
            << ", expected " << expected.width << "x" << expected.height << " format " << expected.format << " depth " << expected.depth;
        return out.str();
    }
    static const char * const kNames[] = { "Y", "U", "V" };
    for (uint32_t c = 0; c < actual.planeCount(); ++c) {
        const kestChannelIndex channel = static_cast<kestChannelIndex>(c);
        const std::string difference = planeDifference(actual.plane(channel), expected.plane(channel));
        if (!difference.empty()) {
            return std::string(kNames[c]) + ": " + difference;
        }
    }
    return std::string();
}

} // namespace kest_test
