// Sample-exact comparison of image planes kept in different layouts: a kestImage channel, a plane
// handed out by another decoder, or a slice of a packed raw frame. Samples above 8 bits are
// 16-bit values in host order in every layout compared here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kest/kest.h"

namespace kest_test {

struct PlaneView {
    const uint8_t * data = nullptr;
    size_t rowBytes = 0;
    uint32_t width = 0; // in samples
    uint32_t height = 0;
    uint32_t bytesPerSample = 1; // 1, or 2 for depths above 8
};

// The channel of a decoded image; an empty view when the image has no such plane.
PlaneView planeOf(const kestImage * image, kestChannelIndex channel);

// The part of a plane from sample (x, y), at most width x height samples, cut at the plane's edges.
PlaneView window(const PlaneView & plane, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// Empty when both planes have the same size and sample size and hold the same samples; otherwise
// a description of the first difference, with its coordinates and both values.
std::string planeDifference(const PlaneView & actual, const PlaneView & expected);

// A frame whose planes are packed one after another, Y first, rows without padding: the layout of
// planar raw video such as ffmpeg's, and of a frame kept aside for a later comparison.
struct PackedFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
    kestPixelFormat format = KEST_PIXEL_FORMAT_NONE;
    kestRange range = KEST_RANGE_LIMITED; // as signalled; frameDifference leaves it aside
    std::vector<uint8_t> samples;

    uint32_t planeCount() const { return format == KEST_PIXEL_FORMAT_NONE ? 0 : (format == KEST_PIXEL_FORMAT_YUV400 ? 1 : 3); }
    // Y, U or V; an empty view for a plane the format does not have.
    PlaneView plane(kestChannelIndex channel) const;
    // The byte count of the planes at this size, format and depth.
    size_t byteCount() const;
};

// A copy of the Y, U and V planes of a decoded image.
PackedFrame packedFrameOf(const kestImage * image);

// The frame with limited-range samples widened to full range as this library widens limited-range
// alpha (kestLimitedToFullY on every sample); a full-range frame is returned as it is.
PackedFrame widenedToFullRange(const PackedFrame & frame);

// Empty when both frames have the same size, format, depth and samples (two empty frames are
// equal); otherwise what differs first, naming the plane.
std::string frameDifference(const PackedFrame & actual, const PackedFrame & expected);

} // namespace kest_test
