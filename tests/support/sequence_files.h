// Image sequences written in the test and read back: the encode itself, a walk over the boxes of
// the written file, and ffprobe's account of a video stream's packets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "support/encode_images.h"
#include "support/plane_compare.h"

namespace kest_test {

struct SequenceSpec {
    TestImageSpec image; // seed is advanced per frame
    std::vector<uint64_t> durations; // one per frame
    std::vector<uint32_t> forcedKeyframes; // frame indices added with KEST_ADD_IMAGE_FLAG_FORCE_KEYFRAME
    uint64_t timescale = 30;
    int32_t repetitionCount = KEST_REPETITION_COUNT_INFINITE;
    int32_t keyframeInterval = 0;
    int32_t quality = 100; // lossless
    int32_t speed = 10;
    kestCodecChoice codec = KEST_CODEC_CHOICE_AUTO;
};

struct EncodedSequence {
    std::vector<uint8_t> file;
    std::vector<PackedFrame> colour; // the frames that went in
    std::vector<PackedFrame> alpha; // empty without alpha
};

// The alpha plane of an image as a one-plane frame; an empty frame without alpha.
PackedFrame packedAlphaOf(const kestImage * image);

// Encodes spec.durations.size() frames (seed = frame index); ok false with the first failing
// result and message in error.
bool encodeSequence(const SequenceSpec & spec, EncodedSequence * out, std::string * error);

// Writes bytes to path; false when that fails.
bool writeBytesToFile(const std::string & path, const std::vector<uint8_t> & bytes);
bool contains(const std::vector<uint32_t> & list, uint32_t value);

// A box found by walking the written file: its content as offsets into the file.
struct BoxSpan {
    size_t start = 0; // first content byte (after the header, and after version/flags of a full box)
    size_t end = 0;
    bool found() const { return end != 0; }
};

// The boxes of a path such as "moov/trak/mdia/mdhd", each step taking the index-th box of that
// type (indices default to 0); full boxes along the path are recognised by type. An empty span when
// any step is missing.
BoxSpan findBox(const std::vector<uint8_t> & file, const std::string & path, const std::vector<uint32_t> & indices = {});
// Version and flags of the full box whose content is span.
uint32_t fullBoxFlags(const std::vector<uint8_t> & file, const BoxSpan & span);
uint8_t fullBoxVersion(const std::vector<uint8_t> & file, const BoxSpan & span);
// Big-endian reads at an offset inside a span.
uint64_t readU64(const std::vector<uint8_t> & file, size_t offset);
uint32_t readU32(const std::vector<uint8_t> & file, size_t offset);
uint16_t readU16(const std::vector<uint8_t> & file, size_t offset);

// Every frame of video stream videoStream of path as ffmpeg decodes it, one output frame per
// packet whatever the durations, in the layout of like (size, format and depth are asked of ffmpeg).
// False with error set when ffmpeg fails or its output is not whole frames.
bool ffmpegSequenceFrames(const std::string & path, uint32_t videoStream, const PackedFrame & like, std::vector<PackedFrame> * frames, std::string * error);

struct ProbedPacket {
    uint64_t pts = 0;
    uint64_t duration = 0;
    bool keyframe = false;
};

// ffprobe's packets of video stream videoStream (0 the first) and the stream's time base
// denominator. False with error set when ffprobe fails.
bool probePackets(const std::string & path, uint32_t videoStream, std::vector<ProbedPacket> * packets, uint64_t * timescale, std::string * error);

} // namespace kest_test
