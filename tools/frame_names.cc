/*
 * Finds the frame number pattern in an output name, then builds one name per frame from it.
 * findFrameNamePattern scans the name and records the pattern's offsets; frameName cuts at those
 * offsets, so it must be given the same name that was scanned.
 */
#include "frame_names.h"

#include <cctype>
#include <cstdio>

namespace {

// Length of a "%d" or "%0Nd" pattern at position, 0 when there is none; "%%" is not a pattern.
size_t patternLength(const std::string & name, size_t position, int * width)
{
    size_t i = position + 1;
    *width = 0;
    if (i < name.size() && name[i] == '0') {
        ++i;
        size_t digits = 0;
        while (i < name.size() && isdigit(static_cast<unsigned char>(name[i])) && digits < 2) {
            *width = *width * 10 + (name[i] - '0');
            ++i;
            ++digits;
        }
        // A zero must be followed by a width, so "%0d" is not a pattern; "%03d" has length 4 and
        // width 3.
        if (digits == 0) {
            return 0;
        }
    }
    return (i < name.size() && name[i] == 'd') ? i + 1 - position : 0;
}

} // namespace

bool findFrameNamePattern(const std::string & name, FrameNamePattern * pattern, std::string * error)
{
    *pattern = FrameNamePattern();
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            continue;
        }
        int width = 0;
        const size_t length = patternLength(name, i, &width);
        if (length == 0) {
            continue;
        }
        if (pattern->present) {
            *error = "the output name '" + name + "' holds more than one frame number pattern";
            return false;
        }
        pattern->present = true;
        pattern->position = i;
        pattern->length = length;
        pattern->width = width;
        // The loop's own ++i then resumes just after the pattern.
        i += length - 1;
    }
    return true;
}

std::string frameName(const std::string & name, const FrameNamePattern & pattern, uint32_t frame)
{
    if (!pattern.present) {
        return name;
    }
    char number[32];
    // Width 0 adds no padding: frame 7 becomes "7" for %d and "007" for %03d.
    snprintf(number, sizeof(number), "%0*u", pattern.width, frame);
    return name.substr(0, pattern.position) + number + name.substr(pattern.position + pattern.length);
}
