/*
 * Encodes generated test images into a sequence file and reads such a file back in two independent
 * ways. encodeSequence() keeps a packed copy of the planes it feeds the encoder, so a test can
 * compare decoded frames with them. findBox() walks the box structure in memory and yields a
 * content span, from which the big-endian readers and the version and flags helpers take their
 * offsets. The ffmpeg and ffprobe helpers work on a path instead, so the bytes have to be written
 * to disk first, for which writeBytesToFile() serves.
 */
#include "support/sequence_files.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "support/external_tool.h"

namespace kest_test {

namespace {

// Box types whose content opens with four bytes of version and flags. findBox() steps over those
// bytes for the types listed here, so a full box type that is absent would get a span starting
// four bytes too early.
const std::set<std::string> kFullBoxes = { "meta", "mvhd", "tkhd", "mdhd", "hdlr", "elst", "stsd", "stts", "stsc", "stsz",
                                           "stco", "stss", "vmhd", "dref", "url ", "iloc", "iinf", "infe", "ccst", "auxi", "pitm" };

// Bytes between a box's content start (after any version and flags) and its first child box.
size_t childrenSkip(const std::string & type)
{
    if (type == "stsd" || type == "dref") {
        return 4; // entry_count
    }
    // With the 8-byte box header, the first child of an 'av01' entry, such as 'av1C', begins 86
    // bytes after the entry's own start.
    if (type == "av01") {
        return 78; // the visual sample entry fields
    }
    return 0;
}

} // namespace

PackedFrame packedAlphaOf(const kestImage * image)
{
    PackedFrame frame;
    const PlaneView alpha = planeOf(image, KEST_CHAN_A);
    if (!alpha.data) {
        return frame;
    }
    frame.width = alpha.width;
    frame.height = alpha.height;
    frame.depth = image->depth;
    frame.format = KEST_PIXEL_FORMAT_YUV400;
    frame.range = KEST_RANGE_FULL;
    // Copies the visible part of each row and drops its padding, so the samples lie tightly packed
    // and compare equal whatever the row stride was.
    for (uint32_t y = 0; y < alpha.height; ++y) {
        const uint8_t * row = alpha.data + y * alpha.rowBytes;
        frame.samples.insert(frame.samples.end(), row, row + alpha.width * alpha.bytesPerSample);
    }
    return frame;
}

bool encodeSequence(const SequenceSpec & spec, EncodedSequence * out, std::string * error)
{
    EncoderPtr encoder(kestEncoderCreate());
    encoder->quality = spec.quality;
    encoder->qualityAlpha = spec.quality;
    encoder->speed = spec.speed;
    encoder->timescale = spec.timescale;
    encoder->repetitionCount = spec.repetitionCount;
    encoder->keyframeInterval = spec.keyframeInterval;
    encoder->codecChoice = spec.codec;
    for (uint32_t i = 0; i < spec.durations.size(); ++i) {
        TestImageSpec imageSpec = spec.image;
        // The frame index as seed gives the frames different content, and a repeated run gives the
        // same frames again.
        imageSpec.seed = i;
        ImagePtr image = makeTestImage(imageSpec);
        bool forced = false;
        for (uint32_t k : spec.forcedKeyframes) {
            forced = forced || k == i;
        }
        const kestResult result =
            kestEncoderAddImage(encoder.get(), image.get(), spec.durations[i], forced ? KEST_ADD_IMAGE_FLAG_FORCE_KEYFRAME : KEST_ADD_IMAGE_FLAG_NONE);
        if (result != KEST_RESULT_OK) {
            *error = "frame " + std::to_string(i) + ": " + kestResultToString(result) + " " + encoder->diag.error;
            return false;
        }
        // Packed once the encoder has accepted the frame and before the image is released at the
        // end of this round. If a later frame fails, out still holds the earlier ones.
        out->colour.push_back(packedFrameOf(image.get()));
        if (spec.image.alpha) {
            out->alpha.push_back(packedAlphaOf(image.get()));
        }
    }
    kestRWData output = {};
    const kestResult result = kestEncoderFinish(encoder.get(), &output);
    if (result != KEST_RESULT_OK) {
        kestRWDataFree(&output);
        *error = std::string("finish: ") + kestResultToString(result) + " " + encoder->diag.error;
        return false;
    }
    out->file = takeBytes(&output);
    return true;
}

bool writeBytesToFile(const std::string & path, const std::vector<uint8_t> & bytes)
{
    FILE * file = fopen(path.c_str(), "wb");
    if (!file) {
        return false;
    }
    const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose comes first in the condition so that the file is closed after a short write too. Its
    // result counts because buffered bytes may reach the disk only then.
    return fclose(file) == 0 && written;
}

bool contains(const std::vector<uint32_t> & list, uint32_t value)
{
    for (uint32_t entry : list) {
        if (entry == value) {
            return true;
        }
    }
    return false;
}

uint64_t readU64(const std::vector<uint8_t> & file, size_t offset)
{
    // The halves are bounds-checked separately: if just the low four bytes lie past the end, they
    // read as 0 and the high half is kept.
    return (static_cast<uint64_t>(readU32(file, offset)) << 32) | readU32(file, offset + 4);
}

uint32_t readU32(const std::vector<uint8_t> & file, size_t offset)
{
    if (offset + 4 > file.size()) {
        return 0;
    }
    return (uint32_t(file[offset]) << 24) | (uint32_t(file[offset + 1]) << 16) | (uint32_t(file[offset + 2]) << 8) | file[offset + 3];
}

uint16_t readU16(const std::vector<uint8_t> & file, size_t offset)
{
    if (offset + 2 > file.size()) {
        return 0;
    }
    return static_cast<uint16_t>((file[offset] << 8) | file[offset + 1]);
}

uint32_t fullBoxFlags(const std::vector<uint8_t> & file, const BoxSpan & span)
{
    // findBox() leaves start just after version and flags, so they sit in the four bytes before
    // it. The mask drops the version byte: 01 00 00 07 gives flags 7.
    return readU32(file, span.start - 4) & 0xFFFFFF;
}

uint8_t fullBoxVersion(const std::vector<uint8_t> & file, const BoxSpan & span)
{
    // 0xFF answers for a span that was not found, whose start is 0.
    return span.start >= 4 && span.start <= file.size() ? file[span.start - 4] : 0xFF;
}

// Narrows the range from start to end one path step at a time: the range begins as the whole file
// and becomes the content of the box that matched the step.
BoxSpan findBox(const std::vector<uint8_t> & file, const std::string & path, const std::vector<uint32_t> & indices)
{
    size_t start = 0;
    size_t end = file.size();
    std::istringstream steps(path);
    std::string type;
    for (uint32_t step = 0; std::getline(steps, type, '/'); ++step) {
        // Counts down on boxes of the right type alone. With index 1 for "trak", the first 'trak'
        // lowers it to 0 and the second one matches.
        uint32_t wanted = step < indices.size() ? indices[step] : 0;
        bool found = false;
        size_t at = start;
        while (at + 8 <= end) {
            const uint32_t size = readU32(file, at);
            // Sizes 0 (to the end of the file) and 1 (64-bit size follows) are not followed here;
            // they end the search like a box that overruns its parent.
            if (size < 8 || at + size > end) {
                return {};
            }
            const std::string boxType(file.begin() + at + 4, file.begin() + at + 8);
            if (boxType == type && wanted-- == 0) {
                start = at + 8 + (kFullBoxes.count(type) ? 4 : 0);
                end = at + size;
                // A full box shorter than 12 bytes has no room for version and flags, so start
                // would pass end and the step counts as missing.
                found = start <= end;
                break;
            }
            at += size;
        }
        if (!found) {
            return {};
        }
        // The next step looks among this box's children.
        if (steps.peek() != EOF) {
            // Left out for the last step, so a path ending in "stsd" yields a span that starts at
            // entry_count.
            start += childrenSkip(type);
        }
    }
    return { start, end };
}

bool ffmpegSequenceFrames(const std::string & path, uint32_t videoStream, const PackedFrame & like, std::vector<PackedFrame> * frames, std::string * error)
{
    std::string format = like.format == KEST_PIXEL_FORMAT_YUV400 ? "gray" : (like.format == KEST_PIXEL_FORMAT_YUV444 ? "yuv444p" : "yuv420p");
    // A 10-bit 4:2:0 frame thus asks for "yuv420p10le", and a 10-bit monochrome one for
    // "gray10le".
    if (like.depth > 8) {
        format += std::to_string(like.depth) + "le";
    }
    const std::string map = " -map 0:v:" + std::to_string(videoStream);
    const ToolRun run = runTool("ffmpeg -nostdin -v error -i " + shellQuoted(path) + map + " -fps_mode passthrough -f rawvideo -pix_fmt " + format + " -");
    if (run.exitStatus != 0) {
        *error = toolFailure(run, "ffmpeg");
        return false;
    }
    const size_t size = like.byteCount();
    // The zero test must stand before the remainder, which would otherwise divide by zero. Empty
    // output passes and adds no frames.
    if (size == 0 || run.output.size() % size != 0) {
        *error = "ffmpeg wrote " + std::to_string(run.output.size()) + " bytes, not whole " + std::to_string(size) + "-byte frames";
        return false;
    }
    for (size_t offset = 0; offset < run.output.size(); offset += size) {
        frames->push_back(like);
        frames->back().samples.assign(run.output.begin() + static_cast<std::ptrdiff_t>(offset),
                                      run.output.begin() + static_cast<std::ptrdiff_t>(offset + size));
    }
    return true;
}

bool probePackets(const std::string & path, uint32_t videoStream, std::vector<ProbedPacket> * packets, uint64_t * timescale, std::string * error)
{
    const std::string stream = " -select_streams v:" + std::to_string(videoStream);
    const ToolRun run = runTool("ffprobe -v error" + stream + " -show_entries stream=time_base -show_packets" +
                                " -show_entries packet=pts,duration,flags -of compact=p=0 " + shellQuoted(path));
    if (run.exitStatus != 0) {
        *error = toolFailure(run, "ffprobe");
        return false;
    }
    std::istringstream lines(std::string(run.output.begin(), run.output.end()));
    std::string line;
    while (std::getline(lines, line)) {
        // The stream line is told from the packet lines by its 12-character prefix, so
        // "time_base=1/30" yields 30 wherever it appears in the output.
        if (line.compare(0, 12, "time_base=1/") == 0) {
            *timescale = std::stoull(line.substr(12));
            continue;
        }
        ProbedPacket packet;
        std::istringstream fields(line);
        std::string field;
        // A packet line reads like "pts=0|duration=1|flags=K__". Fields are matched by key, so
        // their order does not matter.
        while (std::getline(fields, field, '|')) {
            const size_t equals = field.find('=');
            const std::string key = field.substr(0, equals);
            const std::string value = field.substr(equals + 1);
            if (key == "pts") {
                packet.pts = std::stoull(value);
            } else if (key == "duration") {
                packet.duration = std::stoull(value);
            } else if (key == "flags") {
                packet.keyframe = value.find('K') != std::string::npos;
            }
        }
        packets->push_back(packet);
    }
    return true;
}

} // namespace kest_test
