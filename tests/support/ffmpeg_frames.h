// ffmpeg (FFmpeg 5.1 with libdav1d) as an independent AV1 decoder: the frames it decodes from a
// video stream of a file or from a raw AV1 stream, as raw video in the stream's own pixel format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/plane_compare.h"

namespace kest_test {

// Decodes every frame of video stream `videoStream` (0 the first) of path; demuxer forces an
// input format ("obu") when not empty. False, with error set, when ffmpeg fails or its output is
// not a whole number of frames of a planar YUV or gray format.
bool ffmpegFrames(const std::string & path,
                  const std::string & demuxer,
                  uint32_t videoStream,
                  std::vector<PackedFrame> * frames,
                  std::string * error);

// The same for one coded AV1 sample (a still image item or one cell of a grid): the bytes are
// handed to ffmpeg's raw OBU reader, behind a temporal delimiter (which it needs to find where a
// temporal unit starts) unless they start with one.
bool ffmpegDecodeSample(const std::vector<uint8_t> & sample, std::vector<PackedFrame> * frames, std::string * error);

} // namespace kest_test
