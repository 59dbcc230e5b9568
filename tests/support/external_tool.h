// Runs the independent command-line tools the correctness tests compare against (ffmpeg, ffprobe)
// and collects what they print on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kest_test {

struct ToolRun {
    bool started = false; // the shell could be started at all
    int exitStatus = -1; // 127: the tool is not installed
    std::vector<uint8_t> output; // standard output, bytes as written
};

// Runs command through /bin/sh; standard error goes to the test's own.
ToolRun runTool(const std::string & command);

// The argument quoted for the shell, whatever characters it holds.
std::string shellQuoted(const std::string & argument);

// "ok" for a run that exited with status 0; otherwise why it failed, for a test message.
std::string toolFailure(const ToolRun & run, const std::string & tool);

} // namespace kest_test
