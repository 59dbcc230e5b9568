// AV1 samples decoded by calling dav1d and libaom directly, not through this library's codec
// adapters: an independent view of what the bytes of a written item hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/plane_compare.h"

namespace kest_test {

// Decodes one temporal unit (all its frames; the last one shown is kept). False with error set
// when the library refuses the bytes or shows no frame.
bool decodeWithDav1d(const std::vector<uint8_t> & sample, PackedFrame * frame, std::string * error);
bool decodeWithLibaom(const std::vector<uint8_t> & sample, PackedFrame * frame, std::string * error);

} // namespace kest_test
