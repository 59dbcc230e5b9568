// Input sources of the decoder: paths go to the library's file reader, bytes-like objects to its
// memory reader without a copy, file objects are read into bytes first.
#include "source.h"

#include <cerrno>

namespace kestpy {

// Binds a decoder to one Python source and holds what its memory depends on. attach drops the
// previous source, then picks the path, buffer or file object route; the last two end in
// attachBuffer, which fills view_ and keep_ until release. It is harmless to call release twice,
// since hasView_ tells whether a view is held.
void SourceHolder::release()
{
    if (hasView_) {
        PyBuffer_Release(&view_);
        hasView_ = false;
    }
    keep_ = py::object();
}

void SourceHolder::attachBuffer(kestDecoder * decoder, const py::object & object)
{
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) {
        throw py::error_already_set();
    }
    // Set before check() can throw, so that a failure still leaves the view to be given back by
    // release().
    hasView_ = true;
    keep_ = object;
    check(kestDecoderSetIOMemory(decoder, static_cast<const uint8_t *>(view_.buf), static_cast<size_t>(view_.len)), nullptr,
          "cannot read from memory");
}

void SourceHolder::attach(kestDecoder * decoder, const py::object & source)
{
    release();
    if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
        py::object path = py::module_::import("os").attr("fsencode")(source);
        const std::string bytes = path.cast<std::string>();
        // Cleared so that an old errno is not reported; if the library fails without setting one,
        // ENOENT stands in and Python raises FileNotFoundError.
        errno = 0;
        if (kestDecoderSetIOFile(decoder, bytes.c_str()) != KEST_RESULT_OK) {
            if (errno == 0) {
                errno = ENOENT;
            }
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, source.ptr());
            throw py::error_already_set();
        }
        return;
    }
    // Tested before read(), so an object offering both, such as an mmap, is used in place.
    if (PyObject_CheckBuffer(source.ptr())) {
        attachBuffer(decoder, source);
        return;
    }
    if (py::hasattr(source, "read")) {
        if (py::hasattr(source, "closed") && py::bool_(source.attr("closed"))) {
            throw py::value_error("cannot read a closed file");
        }
        py::object data = source.attr("read")();
        if (!py::isinstance<py::bytes>(data)) {
            throw py::type_error("the file object must be opened in binary mode (its read() returned " +
                                 std::string(py::str(data.get_type().attr("__name__"))) + ")");
        }
        // data is a local here; keep_ holds the bytes after this returns.
        attachBuffer(decoder, data);
        return;
    }
    throw py::type_error("expected a path, a bytes-like object or a binary file object, not " +
                         std::string(py::str(source.get_type().attr("__name__"))));
}

} // namespace kestpy
