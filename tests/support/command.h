// Runs a program as a user would from a shell (without one), for tests of command-line tools.
#pragma once

#include <string>
#include <vector>

namespace kest_test {

struct CommandResult {
    int exitCode = -1; // -1 when the program could not start or was killed by a signal
    std::string standardOutput;
    std::string standardError;
};

// Runs program with arguments and captures both outputs completely.
CommandResult runCommand(const std::string & program, const std::vector<std::string> & arguments);

// A fresh empty directory under the system's temporary directory, removed with its content when
// the object goes.
class TemporaryDirectory
{
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory & operator=(const TemporaryDirectory &) = delete;

    const std::string & path() const { return path_; }
    std::string file(const std::string & name) const { return path_ + "/" + name; }
    // Writes bytes to the file name in the directory; its path, or "" when it cannot be written.
    std::string write(const std::string & name, const std::vector<uint8_t> & bytes) const;
    // Names of the entries, hidden ones included, sorted.
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

} // namespace kest_test
