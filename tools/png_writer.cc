#include "png_writer.h"

#include <png.h>

#include <cstring>

#include "png_image_data.h"

namespace {

struct PngMessages {
    std::string error;
    std::vector<std::string> * warnings;
};

void onPngError(png_structp png, png_const_charp message)
{
    static_cast<PngMessages *>(png_get_error_ptr(png))->error = message;
    png_longjmp(png, 1);
}

void onPngWarning(png_structp png, png_const_charp message)
{
    static_cast<PngMessages *>(png_get_error_ptr(png))->warnings->push_back(std::string("PNG: ") + message);
}

int colourTypeFor(uint32_t channels)
{
    switch (channels) {
        case 1:
            return PNG_COLOR_TYPE_GRAY;
        case 2:
            return PNG_COLOR_TYPE_GRAY_ALPHA;
        case 3:
            return PNG_COLOR_TYPE_RGB;
        default:
            return PNG_COLOR_TYPE_RGB_ALPHA;
    }
}

// Large IDAT chunks cost less framing; every reader takes chunks of any length up to 2^31 - 1.
constexpr size_t kIdatChunkBytes = size_t(1) << 20;

// Everything between setjmp and the end runs with libpng's error jumps; the locals of this function
// are therefore all plain values, and everything with a destructor lives in the caller.
bool writeWithLibpng(png_structp png,
                     png_infop info,
                     FILE * file,
                     const RgbPicture & picture,
                     const PngMetadata & metadata,
                     png_textp xmpText,
                     const ZlibStream & imageData)
{
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_init_io(png, file);
    // Profile and chunk problems become warnings and the chunk is left out; the pixels still go.
    png_set_benign_errors(png, 1);
    png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    png_set_IHDR(png,
                 info,
                 picture.width,
                 picture.height,
                 static_cast<int>(picture.depth),
                 colourTypeFor(picture.channels),
                 PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!metadata.icc.empty()) {
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, metadata.icc.data(), static_cast<png_uint_32>(metadata.icc.size()));
    }
    if (!metadata.exif.empty()) {
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(metadata.exif.size()), const_cast<png_bytep>(metadata.exif.data()));
    }
    if (xmpText) {
        png_set_text(png, info, xmpText, 1);
    }
    png_write_info(png, info);

    // cICP (PNG third edition): the colour description when there is no profile. The samples are
    // RGB (matrix 0) in full range whatever the coded image used.
    const bool cicpSpecified = metadata.colorPrimaries != KEST_COLOR_PRIMARIES_UNSPECIFIED &&
                               metadata.transferCharacteristics != KEST_TRANSFER_CHARACTERISTICS_UNSPECIFIED &&
                               metadata.colorPrimaries <= 255 && metadata.transferCharacteristics <= 255;
    if (metadata.icc.empty() && cicpSpecified) {
        png_byte cicp[4] = { static_cast<png_byte>(metadata.colorPrimaries), static_cast<png_byte>(metadata.transferCharacteristics), 0, 1 };
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("cICP"), cicp, sizeof(cicp));
    }

    // The image data, compressed beforehand, in IDAT chunks cut across its parts; then IEND.
    // png_write_end would refuse: it only counts IDAT chunks that libpng compressed itself.
    size_t remaining = imageData.size();
    size_t chunkLeft = 0;
    imageData.forEachPart([&](const uint8_t * data, size_t size) {
        while (size > 0) {
            if (chunkLeft == 0) {
                chunkLeft = remaining < kIdatChunkBytes ? remaining : kIdatChunkBytes;
                png_write_chunk_start(png, reinterpret_cast<png_const_bytep>("IDAT"), static_cast<png_uint_32>(chunkLeft));
            }
            const size_t length = size < chunkLeft ? size : chunkLeft;
            png_write_chunk_data(png, data, length);
            data += length;
            size -= length;
            remaining -= length;
            chunkLeft -= length;
            if (chunkLeft == 0) {
                png_write_chunk_end(png);
            }
        }
    });
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    return true;
}

} // namespace

bool writePng(FILE * file,
              const RgbPicture & picture,
              const PngMetadata & metadata,
              int compressionLevel,
              int threads,
              std::string * error,
              std::vector<std::string> * warnings)
{
    ZlibStream imageData;
    if (!compressPngImageData(picture, compressionLevel, threads, &imageData, error)) {
        *error = "PNG: " + *error;
        return false;
    }
    PngMessages messages;
    messages.warnings = warnings;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &messages, onPngError, onPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        *error = "PNG: out of memory";
        return false;
    }

    // The XMP packet as an uncompressed international text chunk under Adobe's keyword.
    std::string xmp = metadata.xmp;
    png_text xmpText;
    memset(&xmpText, 0, sizeof(xmpText));
    xmpText.compression = PNG_ITXT_COMPRESSION_NONE;
    xmpText.key = const_cast<char *>("XML:com.adobe.xmp");
    xmpText.text = xmp.empty() ? nullptr : &xmp[0];
    xmpText.itxt_length = xmp.size();
    xmpText.lang = const_cast<char *>("");
    xmpText.lang_key = const_cast<char *>("");

    const bool written = writeWithLibpng(png, info, file, picture, metadata, xmp.empty() ? nullptr : &xmpText, imageData);
    png_destroy_write_struct(&png, &info);
    if (!written) {
        *error = "PNG: " + messages.error;
    }
    return written;
}
