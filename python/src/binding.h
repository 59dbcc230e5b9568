// What the files of the Python binding share: owners of the library's objects, the error type
// kest.Error, and the registration functions each file provides to the module.
#pragma once

#include <kest/kest.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

namespace kestpy {

namespace py = pybind11;

struct DecoderDeleter {
    void operator()(kestDecoder * decoder) const { kestDecoderDestroy(decoder); }
};
struct EncoderDeleter {
    void operator()(kestEncoder * encoder) const { kestEncoderDestroy(encoder); }
};
struct ImageDeleter {
    void operator()(kestImage * image) const { kestImageDestroy(image); }
};
using DecoderPtr = std::unique_ptr<kestDecoder, DecoderDeleter>;
using EncoderPtr = std::unique_ptr<kestEncoder, EncoderDeleter>;
using ImagePtr = std::unique_ptr<kestImage, ImageDeleter>;

// Bytes the library allocated, released with the owner.
struct OwnedBytes {
    kestRWData data = { nullptr, 0 };
    OwnedBytes() = default;
    OwnedBytes(const OwnedBytes &) = delete;
    OwnedBytes & operator=(const OwnedBytes &) = delete;
    ~OwnedBytes() { kestRWDataFree(&data); }
};

// Raises kest.Error for a failed library call: `what` says which step failed, `diag` (may be
// null or empty) holds the library's own message.
[[noreturn]] void raiseError(kestResult result, const kestDiagnostics * diag, const std::string & what);
// The same for a result, when it is not KEST_RESULT_OK.
inline void check(kestResult result, const kestDiagnostics * diag, const std::string & what)
{
    if (result != KEST_RESULT_OK) {
        raiseError(result, diag, what);
    }
}

// Codec choice from its name ("auto", "aom", "dav1d", "svt"); ValueError for any other.
kestCodecChoice codecFromName(const std::string & name);

void registerErrors(py::module_ & module);
void registerDecoder(py::module_ & module);
void registerEncoder(py::module_ & module);

} // namespace kestpy
