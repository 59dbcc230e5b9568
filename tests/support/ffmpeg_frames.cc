#include "support/ffmpeg_frames.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/external_tool.h"

namespace kest_test {

namespace {

// A file in the temporary directory, removed with its owner.
class TemporaryFile
{
public:
    TemporaryFile()
    {
        path_ = (std::filesystem::temp_directory_path() / "kest_test_XXXXXX").string();
        descriptor_ = mkstemp(&path_[0]);
    }
    ~TemporaryFile()
    {
        if (descriptor_ >= 0) {
            close(descriptor_);
            std::remove(path_.c_str());
        }
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile & operator=(const TemporaryFile &) = delete;

    bool valid() const { return descriptor_ >= 0; }
    const std::string & path() const { return path_; }
    bool write(const uint8_t * bytes, size_t size) const { return ::write(descriptor_, bytes, size) == static_cast<ssize_t>(size); }

private:
    std::string path_;
    int descriptor_ = -1;
};

// The colour space tag of a YUV4MPEG2 header, such as "420jpeg", "422p10" or "mono12".
bool parseColorSpace(const std::string & tag, PackedFrame * frame)
{
    struct Prefix {
        const char * text;
        kestPixelFormat format;
    };
    static const Prefix kPrefixes[] = { { "420", KEST_PIXEL_FORMAT_YUV420 }, { "422", KEST_PIXEL_FORMAT_YUV422 },
                                        { "444", KEST_PIXEL_FORMAT_YUV444 }, { "mono", KEST_PIXEL_FORMAT_YUV400 } };
    for (const Prefix & prefix : kPrefixes) {
        const size_t length = strlen(prefix.text);
        if (tag.compare(0, length, prefix.text) != 0) {
            continue;
        }
        frame->format = prefix.format;
        const std::string rest = tag.substr(length);
        const size_t digits = rest.find_first_of("0123456789");
        frame->depth = digits == std::string::npos ? 8 : static_cast<uint32_t>(std::stoul(rest.substr(digits)));
        return true;
    }
    return false;
}

// The stream header of a YUV4MPEG2 file: "YUV4MPEG2 W1203 H800 ... C420p10 ... XCOLORRANGE=LIMITED".
bool parseHeader(const std::string & path, PackedFrame * like, std::string * error)
{
    std::ifstream file(path, std::ios::binary);
    std::string header;
    if (!std::getline(file, header) || header.compare(0, 9, "YUV4MPEG2") != 0) {
        *error = "ffmpeg wrote no YUV4MPEG2 header";
        return false;
    }
    like->format = KEST_PIXEL_FORMAT_YUV420; // the defaults of a header without a C tag
    like->depth = 8;
    std::istringstream fields(header.substr(9));
    std::string field;
    while (fields >> field) {
        if (field[0] == 'W') {
            like->width = static_cast<uint32_t>(std::stoul(field.substr(1)));
        } else if (field[0] == 'H') {
            like->height = static_cast<uint32_t>(std::stoul(field.substr(1)));
        } else if (field[0] == 'C' && !parseColorSpace(field.substr(1), like)) {
            *error = "unexpected YUV4MPEG2 colour space " + field;
            return false;
        } else if (field == "XCOLORRANGE=FULL") {
            like->range = KEST_RANGE_FULL;
        }
    }
    return like->width != 0 && like->height != 0;
}

} // namespace

bool ffmpegFrames(const std::string & path,
                  const std::string & demuxer,
                  uint32_t videoStream,
                  std::vector<PackedFrame> * frames,
                  std::string * error)
{
    frames->clear();
    // One run, two outputs of the stream in its own pixel format: the frames as raw video, and the
    // first of them as YUV4MPEG2 (whose header tells their size, format and range; its own frame
    // data is not used, as this writer mis-sizes the chroma rows of odd widths). "-strict -1"
    // lets it take depths above 8 bits.
    TemporaryFile header;
    if (!header.valid()) {
        *error = "cannot create a temporary file";
        return false;
    }
    const std::string input = (demuxer.empty() ? "" : "-f " + demuxer + " ") + "-i " + shellQuoted(path);
    const std::string map = " -map 0:v:" + std::to_string(videoStream);
    const ToolRun run = runTool("ffmpeg -nostdin -v error " + input + map + " -frames:v 1 -strict -1 -f yuv4mpegpipe -y " +
                                shellQuoted(header.path()) + map + " -f rawvideo -");
    if (run.exitStatus != 0) {
        *error = toolFailure(run, "ffmpeg");
        return false;
    }
    PackedFrame like;
    if (!parseHeader(header.path(), &like, error)) {
        return false;
    }
    const size_t size = like.byteCount();
    if (run.output.empty() || run.output.size() % size != 0) {
        *error = "ffmpeg wrote " + std::to_string(run.output.size()) + " bytes, not a whole number of " + std::to_string(size) +
                 "-byte frames";
        return false;
    }
    for (size_t offset = 0; offset < run.output.size(); offset += size) {
        frames->push_back(like);
        frames->back().samples.assign(run.output.begin() + static_cast<std::ptrdiff_t>(offset),
                                      run.output.begin() + static_cast<std::ptrdiff_t>(offset + size));
    }
    return true;
}

bool ffmpegDecodeSample(const std::vector<uint8_t> & sample, std::vector<PackedFrame> * frames, std::string * error)
{
    static const uint8_t kTemporalDelimiter[] = { 0x12, 0x00 };
    constexpr uint8_t kTemporalDelimiterType = 2;
    const bool hasDelimiter = !sample.empty() && ((sample[0] >> 3) & 0xF) == kTemporalDelimiterType; // obu_type of the first OBU
    TemporaryFile stream;
    if (!stream.valid() || (!hasDelimiter && !stream.write(kTemporalDelimiter, sizeof(kTemporalDelimiter))) ||
        !stream.write(sample.data(), sample.size())) {
        *error = "cannot write a temporary file";
        return false;
    }
    return ffmpegFrames(stream.path(), "obu", 0, frames, error);
}

} // namespace kest_test
