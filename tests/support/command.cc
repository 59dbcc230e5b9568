/*
 * Starts a program directly, without a shell, and gives the test its exit code and both outputs.
 * runCommand sends the outputs to files in a TemporaryDirectory of its own, waits for the program,
 * and reads the files back before that directory is removed on return. In TemporaryDirectory, an
 * empty path_ marks a directory that was never created, so the destructor has nothing to delete.
 */
#include "support/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char ** environ;

namespace kest_test {

namespace {

std::string readWhole(const std::string & path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

} // namespace

CommandResult runCommand(const std::string & program, const std::vector<std::string> & arguments)
{
    CommandResult result;
    // Outputs go to files rather than pipes: a large y4m on standard output cannot fill a pipe and
    // stall the program while the test waits for it.
    TemporaryDirectory captures;
    const std::string outPath = captures.file("stdout");
    const std::string errPath = captures.file("stderr");

    std::vector<std::string> argv = { program };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char *> pointers;
    // By reference, since the pointers must lead into argv's own strings; argv must not change
    // until the spawn is done.
    for (std::string & argument : argv) {
        pointers.push_back(&argument[0]);
    }
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // No PATH search happens here, so program must be a path; a failure comes back as an error
    // number, not through errno.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return result;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.standardOutput = readWhole(outPath);
    result.standardError = readWhole(errPath);
    return result;
}

TemporaryDirectory::TemporaryDirectory()
{
    const char * base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kest-test-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real name.
    if (mkdtemp(&pattern[0])) {
        path_ = pattern;
    }
}

TemporaryDirectory::~TemporaryDirectory()
{
    if (!path_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

std::string TemporaryDirectory::write(const std::string & name, const std::vector<uint8_t> & bytes) const
{
    const std::string path = file(name);
    FILE * out = fopen(path.c_str(), "wb");
    if (!out) {
        return "";
    }
    const bool written = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // fclose flushes the buffer, so a full disk may show only here; it is called first so that out
    // is closed even after a short write.
    return fclose(out) == 0 && written ? path : "";
}

std::vector<std::string> TemporaryDirectory::entries() const
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto & entry : std::filesystem::directory_iterator(path_, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace kest_test
