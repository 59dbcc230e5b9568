// What the command line asked for, filled by main.cc and read by the subcommands.
#pragma once

#include <cstdint>
#include <string>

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
    bool noStrict = false;
    uint32_t sizeLimit = KEST_DEFAULT_IMAGE_SIZE_LIMIT;
    uint32_t dimensionLimit = KEST_DEFAULT_IMAGE_DIMENSION_LIMIT;
    bool progressive = false;
};

struct InfoOptions {
    std::string input;
    bool json = false;
    ParseOptions parse;
};

enum class Upsampling { kBilinear, kNearest };

struct DecodeOptions {
    std::string input;
    std::string output;
    ParseOptions parse;
    std::string codec = "auto";
    int threads = 1;
    bool hasFrame = false;
    uint32_t frame = 0;
    bool allFrames = false;
    uint32_t depth = 0; // 0: 8 for 8-bit images, 16 otherwise
    Upsampling upsampling = Upsampling::kBilinear;
    bool ignoreExif = false;
    bool ignoreXMP = false;
    bool ignoreICC = false;
    bool display = false;
    int pngCompression = 6;
    bool quiet = false;
    bool hasHeadroom = false; // --headroom: the gain map's rendition for that display
    float headroom = 0.0f;
    uint16_t headroomTransfer = 16; // --hdr-transfer, a CICP code
};

int runInfo(const InfoOptions & options);
int runDecode(const DecodeOptions & options);
