// The extension module kest._kest: the library's version and codec information, and the parts
// registered by the other files (errors, decoder, encoder).
#include "binding.h"

namespace kestpy {

// Codec names are matched against a fixed list before the library's own lookup runs, so an unknown
// name becomes a ValueError that lists the accepted ones. The module body then binds small lambdas
// that keep no state and view Python bytes in place rather than copying them. It ends by handing
// the module to three register functions, which add the rest.
kestCodecChoice codecFromName(const std::string & name)
{
    if (name.empty() || name == "auto") {
        return KEST_CODEC_CHOICE_AUTO;
    }
    if (name == "aom" || name == "dav1d" || name == "svt") {
        return kestCodecChoiceFromName(name.c_str());
    }
    throw py::value_error("unknown codec '" + name + "': use auto, aom, dav1d or svt");
}

} // namespace kestpy

PYBIND11_MODULE(_kest, module)
{
    using namespace kestpy;
    module.doc() = "Read and write AVIF images with libkest (the compiled part of the kest package)";
    module.def("version", []() { return std::string(kestVersion()); }, "The version of libkest as a string.");
    module.def("version_number", []() { return kestVersionNumber(); },
               "The version of libkest as one number: major * 1000000 + minor * 1000 + patch.");
    module.def(
        "codec_versions",
        []() {
            // The text lands in this stack buffer, so it is copied into a string before the lambda
            // returns.
            char buffer[256];
            kestCodecVersions(buffer);
            return std::string(buffer);
        },
        "The AV1 codec libraries libkest uses, with their versions.");
    module.def(
        "is_avif",
        [](py::bytes head) {
            const std::string_view view = head;
            const kestROData data = { reinterpret_cast<const uint8_t *>(view.data()), view.size() };
            return kestPeekCompatibleFileType(&data) != 0;
        },
        py::arg("head"), "True when the bytes start with a complete 'ftyp' box listing the avif or avis brand.");
    module.def(
        "exif_orientation_offset",
        [](py::bytes exif) -> py::object {
            const std::string_view view = exif;
            uint64_t offset = 0;
            // A library error and an offset past the data both give None, so a returned number can
            // index the bytes directly: with 10 bytes, 9 is returned and 10 is not.
            if (kestGetExifOrientationOffset(reinterpret_cast<const uint8_t *>(view.data()), view.size(), &offset) != KEST_RESULT_OK ||
                offset >= view.size()) {
                return py::none();
            }
            return py::int_(offset);
        },
        py::arg("exif"), "Offset of the byte holding the Exif orientation (a TIFF-header payload), or None.");
    registerErrors(module);
    registerDecoder(module);
    registerEncoder(module);
}
