// The description of a parsed file as plain Python objects.
#pragma once

#include "binding.h"

namespace kestpy {

// Size, depth, chroma, range, CICP, ICC/Exif/XMP bytes, transforms, light levels, alpha, frame
// count, timing and repetitions, progressive state and the gain map's presence and metadata.
py::dict describe(const kestDecoder * decoder);

// Seconds of each frame, from the file's timing.
py::list frameDurations(const kestDecoder * decoder);

} // namespace kestpy
