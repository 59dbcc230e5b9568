// Where a decoder reads from: a path, a bytes-like object or a binary file object.
#pragma once

#include "binding.h"

namespace kestpy {

// Keeps the Python object behind a memory source alive (and, for bytes-like objects, exported,
// so that a bytearray cannot be resized under the decoder) as long as the decoder reads it.
class SourceHolder
{
public:
    SourceHolder() = default;
    SourceHolder(const SourceHolder &) = delete;
    SourceHolder & operator=(const SourceHolder &) = delete;
    ~SourceHolder() { release(); }

    // Attaches the source to decoder: a str or os.PathLike is opened as a file by the library,
    // a bytes-like object is read in place, a file object is read to its end first (it must be
    // open and return bytes). TypeError for anything else, OSError for a file that cannot be
    // opened, ValueError for a closed file object.
    void attach(kestDecoder * decoder, const py::object & source);
    void release();

private:
    void attachBuffer(kestDecoder * decoder, const py::object & object);

    Py_buffer view_ {};
    bool hasView_ = false;
    py::object keep_;
};

} // namespace kestpy
