// An output written to a temporary file beside its target and renamed onto the target only once
// complete, so that a failed or interrupted run never leaves a partial file under the asked name.
#pragma once

#include <cstdio>
#include <string>

class OutputFile
{
public:
    OutputFile() = default;
    ~OutputFile(); // discards the temporary file unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile & operator=(const OutputFile &) = delete;

    // Creates the temporary file in the target's directory (so that the rename stays atomic).
    bool open(const std::string & target, std::string * error);
    FILE * stream() const { return stream_; }
    // Flushes and closes the temporary file and renames it onto the target.
    bool commit(std::string * error);
    void discard();

private:
    std::string target_;
    std::string temporary_;
    FILE * stream_ = nullptr;
};

// True when path is an existing device or pipe (/dev/null, /dev/stdout, a fifo): written in place,
// since a rename cannot replace it.
bool isSpecialFile(const std::string & path);

// True when both paths name the same existing file (also through links).
bool isSameFile(const std::string & a, const std::string & b);
