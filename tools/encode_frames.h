// The frames `kest encode` reads: PNG and JPEG files one frame each (named one by one or by a
// numbered pattern), y4m files every frame they hold, handed out in order as planar images.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "encode_image.h"
#include "y4m_reader.h"

bool isY4mName(const std::string & name);

// The files a --frames pattern names: numbered from 0 (or from 1 when there is no 0) upward
// until a number is missing. False with a reason when not even the first exists.
bool expandFramePattern(const std::string & pattern, std::vector<std::string> * files, std::string * error);

// The size, depth, format and range a y4m file's header states, into an empty image. False with a
// one-line reason and an exit code when the file cannot be opened or its header read.
bool describeY4m(const std::string & path, kestImage * described, std::string * error, int * exitCode);

// A picture the settings cannot code as asked: --lossless with a --depth below the picture's, or
// with -y 400 on a colour picture. False with the conflict in one line (a usage error).
bool pictureFitsSettings(const std::string & path, const SourcePicture & picture, const ImageSettings & settings, std::string * error);

class FrameSource
{
public:
    FrameSource(const std::vector<std::string> & files, const ImageSettings & settings, uint64_t maxPixels)
        : files_(files), settings_(settings), maxPixels_(maxPixels)
    {
    }
    ~FrameSource();

    // The next frame into *image; 1 for a frame, 0 after the last, -1 with a reason and an exit code.
    int next(ImagePtr * image, std::string * error, int * exitCode);
    // Frames expected in all: exact for pictures, from the file size for y4m.
    size_t expectedCount() const;
    // The current file's frame rate when it states one (y4m); false otherwise.
    bool frameRate(uint64_t * numerator, uint64_t * denominator) const;
    const std::string & currentFile() const { return files_[index_ == 0 ? 0 : index_ - 1]; }

private:
    int openY4m(const std::string & path, std::string * error, int * exitCode);
    void closeY4m();

    std::vector<std::string> files_;
    ImageSettings settings_;
    uint64_t maxPixels_;
    size_t index_ = 0; // next file to open
    FILE * y4mFile_ = nullptr;
    std::unique_ptr<Y4mReader> y4m_;
    bool sawRate_ = false;
    uint64_t rateNumerator_ = 0;
    uint64_t rateDenominator_ = 0;
};
