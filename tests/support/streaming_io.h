// A kestIO over a file that is still arriving: only a prefix of its bytes is there, and a read
// that reaches past that prefix answers KEST_RESULT_WAITING_ON_IO. Every request is logged, so a
// test can tell what the decoder asked for and when.
#pragma once

#include <cstdint>
#include <vector>

#include "kest/kest.h"

namespace kest_test {

struct StreamingRequest {
    uint64_t offset;
    uint64_t size; // as asked; the served count is cut at the end of the file
    bool served; // false: answered KEST_RESULT_WAITING_ON_IO
};

// Hand io to a decoder (kestDecoderSetIO): the decoder owns it and frees the whole record. Keep
// the StreamingIO pointer to grow the prefix and read the log while the decoder lives.
struct StreamingIO {
    kestIO io; // its data points back at this record

    std::vector<uint8_t> bytes; // the whole file
    uint64_t available = 0; // bytes that have arrived so far, from the start
    uint64_t tailStart = UINT64_MAX; // the bytes from here to the end have arrived as well
    std::vector<StreamingRequest> requests;

    // A non-persistent source hands out one scratch buffer that it scribbles over on each read,
    // so a view kept beyond the next read shows wrong bytes.
    std::vector<uint8_t> scratch;

    // persistent: views stay valid until destruction. knownSize: sizeHint is the file size,
    // otherwise 0 (a download of unknown length).
    static StreamingIO * create(std::vector<uint8_t> file, bool persistent, bool knownSize);

    // The end of the last refused request: the prefix that lets it through. 0 when none was
    // refused.
    uint64_t lastRefusedEnd() const;

    // Grows the prefix to lastRefusedEnd() and clears the log. False when nothing was refused.
    bool growToLastRefusal();
};

} // namespace kest_test
