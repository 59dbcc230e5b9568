// What the command line asked for, filled by main.cc and read by the subcommands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kest/kest.h"

// Exit codes of the program, documented in --help.
enum ExitCode : int {
    kExitOk = 0,
    kExitDecodeError = 1, // the file could not be parsed, decoded or converted
    kExitUsageError = 2, // the command line asks for something impossible
    kExitIOError = 3, // the input could not be read or the output could not be written
};

// Settings that shape how a file is parsed, shared by `info` and `decode`.
struct ParseOptions {
    bool strict = false; // --strict: refuse the faults of older writers too
    bool noStrict = false;
    uint32_t sizeLimit = KEST_DEFAULT_IMAGE_SIZE_LIMIT;
    uint32_t dimensionLimit = KEST_DEFAULT_IMAGE_DIMENSION_LIMIT;
    bool progressive = false;
};

struct InfoOptions {
    std::vector<std::string> inputs; // "-": standard input
    bool json = false;
    ParseOptions parse;
};

enum class Upsampling { kBilinear, kNearest };

struct DecodeOptions {
    std::vector<std::string> paths; // the positionals: IN... [OUT]
    std::string outputOption; // -o: a file, "-" or a folder
    std::string input; // the one file a run decodes ("-": standard input)
    std::string output; // its output ("-": standard output)
    std::string format = "auto"; // --format png|y4m, for standard output and folders
    unsigned jobs = 1; // files decoded at once in a batch
    ParseOptions parse;
    std::string codec = "auto";
    int threads = 0; // 0: the processors divided by the jobs
    bool hasFrame = false;
    uint32_t frame = 0;
    bool allFrames = false;
    uint32_t depth = 0; // 0: 8 for 8-bit images, 16 otherwise
    Upsampling upsampling = Upsampling::kBilinear;
    bool ignoreExif = false;
    bool ignoreXMP = false;
    bool ignoreICC = false;
    bool display = false; // --display, the default, given on purpose
    bool stored = false; // --stored: the picture as coded, without clean aperture, rotation, mirror
    bool json = false;
    bool showProgress = true; // off for each file of a batch, which shows its own
    int pngCompression = 6;
    bool quiet = false;
    bool hasHeadroom = false; // --headroom: the gain map's rendition for that display
    float headroom = 0.0f;
    uint16_t headroomTransfer = 16; // --hdr-transfer, a CICP code
};

// `kest encode`. Numbers left at -1 keep the library's default.
struct EncodeOptions {
    std::vector<std::string> inputs; // PNG, JPEG or y4m files; with framePattern, none
    std::string output; // "-": standard output
    std::string outputOption; // -o: a file, "-" or a folder
    unsigned jobs = 1; // files encoded at once in a batch
    std::string framePattern; // --frames 'frame-%03d.png'
    int quality = -1;
    int qualityAlpha = -1;
    int qualityGainMap = -1;
    std::string gainMapHdr; // an HDR rendition to compute a gain map from
    int minQuantizer = -1;
    int maxQuantizer = -1;
    int minQuantizerAlpha = -1;
    int maxQuantizerAlpha = -1;
    bool lossless = false;
    int speed = 6; // the program's own default (see --help)
    int threads = 0; // 0: the processors divided by the jobs
    uint32_t depth = 0; // 0: 8 for 8-bit inputs, 12 for deeper ones
    std::string sampleTransform = "auto"; // with --depth 16: 8+8, 12+4, 12+8residual
    std::string yuv = "auto"; // 444, 422, 420, 400
    std::string range = "auto"; // full, limited
    std::string cicp; // "P/T/M"
    bool premultiply = false;
    uint32_t gridColumns = 0; // 0: automatic grid only for pictures too large for one AV1 frame
    uint32_t gridRows = 0;
    int tileRowsLog2 = 0;
    int tileColsLog2 = 0;
    bool autoTiling = false;
    uint32_t layers = 0; // progressive: 1 to 4 layers; 0: as many as --layer-qualities names, else 1
    std::vector<int> layerQualities; // --layer-qualities: the colour quality of each layer
    int keyframeInterval = 0;
    int repetitions = -1;
    double fps = 0; // 0: the y4m rate, or 30
    double duration = 0; // seconds per frame; overrides fps
    bool ignoreExif = false;
    bool ignoreXMP = false;
    bool ignoreICC = false;
    bool applyOrientation = false;
    int rotate = -1; // 0, 90, 180, 270 anticlockwise
    int mirror = -1; // 0 top-bottom, 1 left-right
    std::string codec = "auto";
    std::vector<std::string> codecOptions; // key=value
    uint64_t maxPixels = KEST_DEFAULT_IMAGE_SIZE_LIMIT; // largest picture read, width x height
    bool json = false;
    bool quiet = false;
    bool showProgress = true; // off for each file of a batch, which shows its own
};

int runInfo(const InfoOptions & options);
// One encode (inputs... output) or decode (input, output). With --json, *document is the JSON
// summary or error of the run (nothing is printed on standard output).
int runEncode(const EncodeOptions & options);
int runDecode(const DecodeOptions & options, std::string * document);
// The command lines as given: batches and standard input and output sorted out (batch.cc).
int runEncodeCommand(EncodeOptions options);
int runDecodeCommand(DecodeOptions options);
