// Reads YUV4MPEG2 (y4m) streams frame by frame into images: 8 to 16 bits, 4:2:0 (with its chroma
// siting), 4:2:2, 4:4:4 and mono, the XCOLORRANGE range and the frame rate.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "kest/kest.h"

class Y4mReader
{
public:
    explicit Y4mReader(FILE * file) : file_(file) {}

    // Reads and checks the stream header. False with a one-line reason.
    bool readHeader(std::string * error);
    // Reads the next frame into image (created and allocated by the caller from describe()).
    // Returns 1 for a frame, 0 at the end of the stream, -1 with a reason.
    int readFrame(kestImage * image, std::string * error);
    // Fills an empty image's size, depth, format, range and chroma siting.
    void describe(kestImage * image) const;

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint64_t rateNumerator() const { return rateNumerator_; }
    uint64_t rateDenominator() const { return rateDenominator_; }

private:
    bool parseColourSpace(const std::string & tag, std::string * error);
    bool readPlane(uint8_t * plane, uint32_t rowBytes, uint32_t width, uint32_t height);

    FILE * file_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t depth_ = 8;
    kestPixelFormat format_ = KEST_PIXEL_FORMAT_YUV420;
    kestChromaSamplePosition position_ = KEST_CHROMA_SAMPLE_POSITION_UNKNOWN;
    kestRange range_ = KEST_RANGE_LIMITED;
    uint64_t rateNumerator_ = 25;
    uint64_t rateDenominator_ = 1;
};
