// Writes decoded images as YUV4MPEG2 (y4m): the native planes, one FRAME per image. Samples deeper
// than 8 bits are 16-bit little-endian words, as y4m readers expect.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "kest/kest.h"
#include "options.h"

struct Y4mFrameRate {
    uint64_t numerator = 25;
    uint64_t denominator = 1;
};

class Y4mWriter
{
public:
    explicit Y4mWriter(FILE * file) : file_(file) {}

    // The first call writes the stream header from image (size, depth, chroma layout and siting,
    // range, pixel aspect ratio); every later image must have the same size and layout. Returns an
    // ExitCode: kExitOk, kExitDecodeError for an image y4m cannot hold, kExitIOError.
    int writeFrame(const kestImage & image, const Y4mFrameRate & rate, std::string * error);

private:
    bool writeHeader(const kestImage & image, const Y4mFrameRate & rate, std::string * error);
    bool writePlane(const kestImage & image, kestChannelIndex channel);

    FILE * file_;
    bool headerWritten_ = false;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t depth_ = 0;
    kestPixelFormat format_ = KEST_PIXEL_FORMAT_NONE;
};

// The frame rate of a track whose samples last durationInTimescales each, reduced; 25 fps when
// the timing is unknown.
Y4mFrameRate y4mFrameRateFor(uint64_t timescale, uint64_t durationInTimescales);
