/*
 * Reads a PNG file through libpng's low-level interface into plain vectors and strings. readPng
 * owns the file, the libpng structs and the row buffer, while readWithLibpng does the calls that
 * may fail. A libpng error reaches onError, which saves the message and jumps back to the setjmp,
 * so cleanup happens in one place for success and failure.
 */
#include "support/png_reader.h"

#include <png.h>

#include <cstdio>
#include <cstring>

namespace kest_test {

namespace {

struct ReadState {
    std::string error;
};

// libpng requires that an error handler does not return, hence the jump. The message is copied
// first, for readPng to report.
void onError(png_structp png, png_const_charp message)
{
    static_cast<ReadState *>(png_get_error_ptr(png))->error = message;
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// Plain values only between setjmp and the jumps (a jump skips destructors); the caller owns
// everything that has one.
bool readWithLibpng(png_structp png, png_infop info, FILE * file, PngContent * content, std::vector<png_byte> * row)
{
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_init_io(png, file);
    static const png_byte kCicp[] = { 'c', 'I', 'C', 'P', 0 };
    // This has to come before png_read_info, or a cICP chunk ahead of the image data would be read
    // under the default handling. The name list holds five bytes per chunk: four letters and a
    // zero.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kCicp, 1);
    png_read_info(png, info);
    content->width = png_get_image_width(png, info);
    content->height = png_get_image_height(png, info);
    content->bitDepth = png_get_bit_depth(png, info);
    content->channels = png_get_channels(png, info);
    row->resize(png_get_rowbytes(png, info));
    content->samples.clear();
    content->samples.reserve(static_cast<size_t>(content->width) * content->height * content->channels);
    for (uint32_t y = 0; y < content->height; ++y) {
        png_read_row(png, row->data(), nullptr);
        const png_byte * bytes = row->data();
        for (size_t i = 0; i < static_cast<size_t>(content->width) * content->channels; ++i) {
            // PNG stores 16-bit samples with the high byte first, so the bytes 0x12 0x34 become
            // 0x1234 on any host.
            content->samples.push_back(content->bitDepth == 16 ? static_cast<uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]) : bytes[i]);
        }
    }
    // Reading to the end also collects chunks placed after the image data, so the metadata is
    // queried after it.
    png_read_end(png, info);

    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profileSize = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &profileSize)) {
        content->icc.assign(profile, profile + profileSize);
    }
    png_bytep exif = nullptr;
    png_uint_32 exifSize = 0;
    if (png_get_eXIf_1(png, info, &exifSize, &exif)) {
        content->exif.assign(exif, exif + exifSize);
    }
    png_textp texts = nullptr;
    const int textCount = png_get_text(png, info, &texts, nullptr);
    for (int i = 0; i < textCount; ++i) {
        if (strcmp(texts[i].key, "XML:com.adobe.xmp") == 0) {
            // For iTXt entries libpng puts the length in itxt_length; tEXt and zTXt entries use
            // text_length.
            content->xmp.assign(texts[i].text, texts[i].compression >= PNG_ITXT_COMPRESSION_NONE ? texts[i].itxt_length : texts[i].text_length);
        }
    }
    png_unknown_chunkp unknowns = nullptr;
    const int unknownCount = png_get_unknown_chunks(png, info, &unknowns);
    for (int i = 0; i < unknownCount; ++i) {
        if (memcmp(unknowns[i].name, "cICP", 4) == 0) {
            content->cicp.assign(unknowns[i].data, unknowns[i].data + unknowns[i].size);
        }
    }
    return true;
}

} // namespace

bool readPng(const std::string & path, PngContent * content, std::string * error)
{
    FILE * file = fopen(path.c_str(), "rb");
    if (!file) {
        *error = "cannot open " + path;
        return false;
    }
    ReadState state;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, onError, onWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool read = false;
    std::vector<png_byte> row;
    if (info) {
        read = readWithLibpng(png, info, file, content, &row);
    }
    // The metadata pointers libpng gave out belong to info, and their bytes have been copied by
    // now.
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    if (!read) {
        *error = "cannot read " + path + ": " + state.error;
    }
    return read;
}

} // namespace kest_test
