// Writing the file at kestEncoderFinish: the pieces shared by still images and sequences.
#pragma once

#include <cstdint>

#include "container/write_stream.h"
#include "encode/encoder.h"

// Creation and modification times of a file, in seconds since 1970 (UTC).
struct kestEncoderTimes {
    uint64_t creation;
    uint64_t modification;
};

// True when the file is an image sequence: several frames and no progressive layers.
kestBool kestEncoderIsSequence(const kestEncoder * encoder);
// 'hdlr' (full box) with the given handler type and an empty name.
kestResult kestEncoderWriteHdlr(kestRWStream * s, const char handlerType[4]);
// The 'moov' box of a sequence: one track per item that has samples.
kestResult kestEncoderWriteMovie(kestEncoder * encoder, kestRWStream * s, const kestEncoderTimes * times);
// The colour description, light level and transform properties of image, written straight into
// a sample entry.
kestResult kestEncoderWriteSampleEntryProperties(kestRWStream * s, const kestImage * image);
