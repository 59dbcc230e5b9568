// Output names of image sequences written one file per frame: "%d" (or "%0Nd", zero-padded to N
// digits) in the name stands for the frame number.
#pragma once

#include <cstdint>
#include <string>

struct FrameNamePattern {
    bool present = false;
    size_t position = 0; // of the '%'
    size_t length = 0; // of the whole pattern
    int width = 0; // zero-padded digits; 0 for plain %d
};

// False (with a message) when the name holds more than one pattern.
bool findFrameNamePattern(const std::string & name, FrameNamePattern * pattern, std::string * error);
// The name with the pattern replaced by frame; the name itself when it has no pattern.
std::string frameName(const std::string & name, const FrameNamePattern & pattern, uint32_t frame);
