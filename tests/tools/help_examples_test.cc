// The examples at the end of each subcommand's --help are real command lines: each one runs, in a
// folder holding the inputs the examples name (photo.png for encode, photo.avif for decode and
// info), exits 0 and leaves its output (a new file or folder, or for info a description).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "png_writer.h"
#include "support/command.h"
#include "support/corpus.h"

using namespace kest_test;

namespace {

// The lines of the help's "Examples:" section that run kest, without their indentation.
std::vector<std::string> examplesOf(const std::string & help)
{
    std::vector<std::string> examples;
    const size_t section = help.find("\nExamples:\n");
    if (section == std::string::npos) {
        return examples;
    }
    size_t start = section + 11;
    while (start < help.size()) {
        size_t end = help.find('\n', start);
        if (end == std::string::npos) {
            end = help.size();
        }
        const std::string line = help.substr(start, end - start);
        const size_t command = line.find("kest ");
        if (command != std::string::npos && line.find_first_not_of(' ') == command) {
            examples.push_back(line.substr(command));
        }
        start = end + 1;
    }
    return examples;
}

// A 160x120 RGB picture with smooth gradients and some texture, written by the program's PNG writer.
bool writePhoto(const std::string & path)
{
    RgbPicture picture;
    picture.width = 160;
    picture.height = 120;
    picture.channels = 3;
    picture.pixels.resize(picture.rowBytes() * picture.height);
    for (uint32_t y = 0; y < picture.height; ++y) {
        uint8_t * row = picture.row(y);
        for (uint32_t x = 0; x < picture.width; ++x) {
            row[3 * x] = static_cast<uint8_t>(x * 255 / picture.width);
            row[3 * x + 1] = static_cast<uint8_t>(y * 255 / picture.height);
            row[3 * x + 2] = static_cast<uint8_t>(((x / 8 + y / 8) % 2) * 128 + (x * y) % 64);
        }
    }
    FILE * file = fopen(path.c_str(), "wb");
    if (!file) {
        return false;
    }
    std::string error;
    std::vector<std::string> warnings;
    const bool written = writePng(file, picture, PngMetadata(), 6, 1, &error, &warnings);
    return fclose(file) == 0 && written;
}

// Runs the example line in folder through the shell, with the kest under test.
CommandResult runExample(const std::string & folder, const std::string & example)
{
    const std::string command = "cd '" + folder + "' && exec '" + KEST_TOOL_PATH + "'" + example.substr(4);
    return runCommand("/bin/sh", { "-c", command });
}

// Entries of folder that are new since before: non-empty files, or folders (a batch's output).
std::vector<std::string> newOutputs(const TemporaryDirectory & folder, const std::vector<std::string> & before)
{
    std::vector<std::string> outputs;
    for (const std::string & entry : folder.entries()) {
        struct stat status;
        const bool usable = stat(folder.file(entry).c_str(), &status) == 0 && status.st_size > 0;
        if (std::find(before.begin(), before.end(), entry) == before.end() && usable) {
            outputs.push_back(entry);
        }
    }
    return outputs;
}

} // namespace

TEST(KestHelp, EveryExampleRuns)
{
    TemporaryDirectory inputs;
    ASSERT_TRUE(writePhoto(inputs.file("photo.png")));
    const CommandResult encoded = runCommand(KEST_TOOL_PATH, { "encode", "--quiet", "-s", "9", inputs.file("photo.png"), inputs.file("photo.avif") });
    ASSERT_EQ(encoded.exitCode, 0) << encoded.standardError;

    const struct {
        const char * command;
        const char * input; // the one file the examples start from
    } commands[] = { { "encode", "photo.png" }, { "decode", "photo.avif" }, { "info", "photo.avif" } };
    for (const auto & c : commands) {
        const CommandResult help = runCommand(KEST_TOOL_PATH, { c.command, "--help" });
        ASSERT_EQ(help.exitCode, 0);
        const std::vector<std::string> examples = examplesOf(help.standardOutput);
        // Two or three, and the help ends with them.
        EXPECT_GE(examples.size(), 2u) << help.standardOutput;
        EXPECT_LE(examples.size(), 3u) << help.standardOutput;
        ASSERT_FALSE(examples.empty());
        EXPECT_EQ(help.standardOutput.substr(help.standardOutput.rfind("  kest ")), "  " + examples.back() + "\n");
        for (const std::string & example : examples) {
            SCOPED_TRACE(example);
            EXPECT_EQ(example.rfind(std::string("kest ") + c.command + " ", 0), 0u);
            TemporaryDirectory folder;
            std::vector<uint8_t> bytes;
            ASSERT_TRUE(readFile(inputs.file(c.input), &bytes));
            ASSERT_FALSE(folder.write(c.input, bytes).empty());
            const std::vector<std::string> before = folder.entries();
            const CommandResult run = runExample(folder.path(), example);
            EXPECT_EQ(run.exitCode, 0) << run.standardError;
            if (std::string(c.command) == "info") {
                EXPECT_FALSE(run.standardOutput.empty());
            } else {
                EXPECT_FALSE(newOutputs(folder, before).empty()) << "no output left in " << folder.path();
            }
        }
    }
}

// A short option means the same in every subcommand that has it (its long name is the same), and
// -q is encode's --quality only: decode has --quiet without a short form.
TEST(KestHelp, ShortOptionsHaveOneMeaning)
{
    std::map<std::string, std::string> longNames; // "-d" -> "--depth"
    std::map<std::string, std::vector<std::string>> commandsOf;
    for (const char * command : { "encode", "decode", "info" }) {
        const CommandResult help = runCommand(KEST_TOOL_PATH, { command, "--help" });
        ASSERT_EQ(help.exitCode, 0);
        for (size_t start = 0; start < help.standardOutput.size();) {
            const size_t end = std::min(help.standardOutput.find('\n', start), help.standardOutput.size());
            const std::string line = help.standardOutput.substr(start, end - start);
            start = end + 1;
            // "  -d,--depth UINT:{8,16}": a short and a long name.
            if (line.size() < 8 || line.compare(0, 3, "  -") != 0 || line[3] == '-' || line.compare(4, 3, ",--") != 0) {
                continue;
            }
            const std::string shortName = line.substr(2, 2);
            const std::string longName = line.substr(5, line.find_first_of(" ,", 5) - 5);
            SCOPED_TRACE(std::string(command) + " " + shortName);
            if (longNames.count(shortName)) {
                EXPECT_EQ(longNames[shortName], longName);
            }
            longNames[shortName] = longName;
            commandsOf[shortName].push_back(command);
        }
    }
    EXPECT_EQ(longNames["-q"], "--quality");
    EXPECT_EQ(commandsOf["-q"], std::vector<std::string>({ "encode" }));
    EXPECT_EQ(longNames["-d"], "--depth");
    EXPECT_EQ(commandsOf["-d"], std::vector<std::string>({ "encode", "decode" }));
}
