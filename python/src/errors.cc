// kest.Error: the exception every failed library call becomes, carrying the library's result
// code (`code`), its fixed text (`result`) and the diagnostic message of the failing call
// (`message`, empty when the library gave none).
#include "binding.h"

namespace kestpy {

namespace {

// Created once when the module loads and kept for the life of the interpreter.
PyObject * errorType = nullptr;

// Pairs a code with the name it gets in Python, without the RESULT_ prefix that registerErrors
// puts in front.
struct NamedResult {
    const char * name;
    kestResult result;
};
// This list decides only which constants the module offers. A code that is not in it still raises
// Error with its number in code, but has no named constant to compare with.
constexpr NamedResult kNamedResults[] = {
    { "OK", KEST_RESULT_OK },
    { "UNKNOWN_ERROR", KEST_RESULT_UNKNOWN_ERROR },
    { "INVALID_FTYP", KEST_RESULT_INVALID_FTYP },
    { "NO_CONTENT", KEST_RESULT_NO_CONTENT },
    { "NO_YUV_FORMAT_SELECTED", KEST_RESULT_NO_YUV_FORMAT_SELECTED },
    { "REFORMAT_FAILED", KEST_RESULT_REFORMAT_FAILED },
    { "UNSUPPORTED_DEPTH", KEST_RESULT_UNSUPPORTED_DEPTH },
    { "ENCODE_COLOR_FAILED", KEST_RESULT_ENCODE_COLOR_FAILED },
    { "ENCODE_ALPHA_FAILED", KEST_RESULT_ENCODE_ALPHA_FAILED },
    { "BMFF_PARSE_FAILED", KEST_RESULT_BMFF_PARSE_FAILED },
    { "MISSING_IMAGE_ITEM", KEST_RESULT_MISSING_IMAGE_ITEM },
    { "DECODE_COLOR_FAILED", KEST_RESULT_DECODE_COLOR_FAILED },
    { "DECODE_ALPHA_FAILED", KEST_RESULT_DECODE_ALPHA_FAILED },
    { "COLOR_ALPHA_SIZE_MISMATCH", KEST_RESULT_COLOR_ALPHA_SIZE_MISMATCH },
    { "ISPE_SIZE_MISMATCH", KEST_RESULT_ISPE_SIZE_MISMATCH },
    { "NO_CODEC_AVAILABLE", KEST_RESULT_NO_CODEC_AVAILABLE },
    { "NO_IMAGES_REMAINING", KEST_RESULT_NO_IMAGES_REMAINING },
    { "INVALID_EXIF_PAYLOAD", KEST_RESULT_INVALID_EXIF_PAYLOAD },
    { "INVALID_IMAGE_GRID", KEST_RESULT_INVALID_IMAGE_GRID },
    { "INVALID_CODEC_SPECIFIC_OPTION", KEST_RESULT_INVALID_CODEC_SPECIFIC_OPTION },
    { "TRUNCATED_DATA", KEST_RESULT_TRUNCATED_DATA },
    { "IO_NOT_SET", KEST_RESULT_IO_NOT_SET },
    { "IO_ERROR", KEST_RESULT_IO_ERROR },
    { "WAITING_ON_IO", KEST_RESULT_WAITING_ON_IO },
    { "INVALID_ARGUMENT", KEST_RESULT_INVALID_ARGUMENT },
    { "NOT_IMPLEMENTED", KEST_RESULT_NOT_IMPLEMENTED },
    { "OUT_OF_MEMORY", KEST_RESULT_OUT_OF_MEMORY },
    { "CANNOT_CHANGE_SETTING", KEST_RESULT_CANNOT_CHANGE_SETTING },
    { "INCOMPATIBLE_IMAGE", KEST_RESULT_INCOMPATIBLE_IMAGE },
    { "INTERNAL_ERROR", KEST_RESULT_INTERNAL_ERROR },
    { "ENCODE_GAIN_MAP_FAILED", KEST_RESULT_ENCODE_GAIN_MAP_FAILED },
    { "DECODE_GAIN_MAP_FAILED", KEST_RESULT_DECODE_GAIN_MAP_FAILED },
    { "INVALID_TONE_MAPPED_IMAGE", KEST_RESULT_INVALID_TONE_MAPPED_IMAGE },
    { "ENCODE_SAMPLE_TRANSFORM_FAILED", KEST_RESULT_ENCODE_SAMPLE_TRANSFORM_FAILED },
    { "DECODE_SAMPLE_TRANSFORM_FAILED", KEST_RESULT_DECODE_SAMPLE_TRANSFORM_FAILED },
};

} // namespace

// Never returns. It needs the GIL, and registerErrors must have run first, because it calls the
// exception type stored there. A null diag is allowed, for calls that have no diagnostics. The
// text joins what was attempted, the library's fixed text and, in parentheses, the diagnostic if
// there is one.
void raiseError(kestResult result, const kestDiagnostics * diag, const std::string & what)
{
    const std::string message = diag ? std::string(diag->error) : std::string();
    const char * resultText = kestResultToString(result);
    std::string text = what + ": " + resultText;
    if (!message.empty()) {
        text += " (" + message + ")";
    }
    // Builds the instance by hand so that attributes can be set on it before it is raised. The
    // text is its only constructor argument, so str(error) shows it in full.
    py::object error = py::reinterpret_borrow<py::object>(errorType)(text);
    error.attr("code") = static_cast<int>(result);
    error.attr("result") = std::string(resultText);
    error.attr("message") = message;
    // Sets the Python error first, since error_already_set picks up whatever error is current when
    // it is constructed. pybind11 hands it back to Python at the boundary.
    PyErr_SetObject(errorType, error.ptr());
    throw py::error_already_set();
}

// Has to run while the module loads, before any call that can fail through raiseError.
void registerErrors(py::module_ & module)
{
    // Returns a new reference, which errorType keeps. On failure it is null with a Python error
    // already set, so that error is passed on as it is.
    errorType = PyErr_NewExceptionWithDoc("kest.Error",
                                          "A libkest call failed. Attributes: code (the library's result code, an int), "
                                          "result (its text) and message (the library's diagnostic, may be empty).",
                                          PyExc_Exception, nullptr);
    if (!errorType) {
        throw py::error_already_set();
    }
    // Borrowing adds a reference for the module's attribute, so the type stays alive for
    // raiseError even if a script deletes kest.Error.
    module.attr("Error") = py::reinterpret_borrow<py::object>(errorType);
    // The result codes as module constants (kest.RESULT_TRUNCATED_DATA, ...), to compare with
    // Error.code.
    for (const NamedResult & named : kNamedResults) {
        // Stored as plain ints, the same type as Error.code, so == compares them directly.
        module.attr((std::string("RESULT_") + named.name).c_str()) = static_cast<int>(named.result);
    }
}

} // namespace kestpy
