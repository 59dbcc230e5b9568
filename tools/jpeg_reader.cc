/*
 * Decodes a JPEG into 8-bit gray or RGB rows and collects its ICC, Exif and XMP data. readJpeg
 * sets up the error handlers and owns the libjpeg state; readWithLibjpeg does the work in the
 * order libjpeg needs: save markers, read the header, decompress, fetch metadata, finish. Fatal
 * errors leave libjpeg by longjmp, so cleanup stays in readJpeg, which is reached on success and
 * failure alike.
 */
#include "jpeg_reader.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <string>

#include "byte_buffer.h"

namespace {

constexpr char kExifSignature[] = "Exif\0\0"; // 6 bytes, then the TIFF header
// sizeof(kExifSignature) would be 7, as the literal adds its own NUL.
constexpr size_t kExifSignatureSize = 6;
constexpr char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/"; // followed by a NUL

struct ErrorManager {
    // Must stay the first member: the handlers cast libjpeg's jpeg_error_mgr pointer back to
    // ErrorManager.
    jpeg_error_mgr base;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool truncated;
};

void onError(j_common_ptr info)
{
    ErrorManager * manager = reinterpret_cast<ErrorManager *>(info->err);
    (*info->err->format_message)(info, manager->message);
    // libjpeg requires that error_exit does not return. The message is formatted before the jump,
    // while info still describes the error.
    longjmp(manager->jump, 1);
}

// libjpeg carries on over a file that ends early, filling the rest with gray; that is an error here.
void onMessage(j_common_ptr info, int level)
{
    // Negative levels are warnings. Replacing the default handler also keeps libjpeg from printing
    // to stderr.
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) {
        reinterpret_cast<ErrorManager *>(info->err)->truncated = true;
    }
}

void readMarkers(jpeg_decompress_struct * info, SourcePicture * picture)
{
    JOCTET * icc = nullptr;
    unsigned int iccSize = 0;
    if (jpeg_read_icc_profile(info, &icc, &iccSize) && icc) {
        picture->colour.icc.assign(icc, icc + iccSize);
        // jpeg_read_icc_profile joins the APP2 pieces in a malloc'd buffer that the caller must
        // free.
        free(icc);
    }
    for (jpeg_saved_marker_ptr marker = info->marker_list; marker; marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 1) {
            continue;
        }
        const size_t xmpSignatureSize = sizeof(kXmpSignature); // with its NUL
        // The first Exif block wins, and likewise the first XMP block. The length must exceed the
        // signature, so a marker without content is skipped.
        if (marker->data_length > kExifSignatureSize && memcmp(marker->data, kExifSignature, kExifSignatureSize) == 0 &&
            picture->exif.empty()) {
            picture->exif.assign(marker->data + kExifSignatureSize, marker->data + marker->data_length);
        } else if (marker->data_length > xmpSignatureSize && memcmp(marker->data, kXmpSignature, xmpSignatureSize) == 0 &&
                   picture->xmp.empty()) {
            picture->xmp.assign(reinterpret_cast<const char *>(marker->data) + xmpSignatureSize, marker->data_length - xmpSignatureSize);
        }
    }
}

// No object with a destructor is created between setjmp and the end of this function.
bool readWithLibjpeg(jpeg_decompress_struct * info, ErrorManager * errors, FILE * file, uint64_t maxPixels, SourcePicture * picture,
                     std::string * error)
{
    // Reached a second time through onError. error is still empty then, which tells readJpeg to
    // use the formatted message.
    if (setjmp(errors->jump)) {
        return false;
    }
    jpeg_create_decompress(info);
    jpeg_stdio_src(info, file);
    // Must precede jpeg_read_header, or the markers are skipped unsaved. 0xFFFF keeps them at full
    // length.
    jpeg_save_markers(info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(info, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(info, TRUE);
    RgbPicture & pixels = picture->pixels;
    pixels.width = info->image_width;
    pixels.height = info->image_height;
    if (exceedsMaxPixels(pixels.width, pixels.height, maxPixels)) {
        *error = "too large";
        return false;
    }
    if (info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK) {
        *error = "CMYK JPEG files are not supported (convert to RGB first)";
        return false;
    }
    const bool gray = info->num_components == 1;
    info->out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    info->dct_method = JDCT_ISLOW;
    jpeg_start_decompress(info);

    pixels.width = info->output_width;
    pixels.height = info->output_height;
    pixels.channels = static_cast<uint32_t>(info->output_components);
    pixels.depth = 8;
    if (!tryResize(&pixels.pixels, pixels.rowBytes() * pixels.height)) {
        *error = "not enough memory for its " + std::to_string(pixels.width) + "x" + std::to_string(pixels.height) + " pixels";
        return false;
    }
    while (info->output_scanline < info->output_height) {
        JSAMPROW row = pixels.row(info->output_scanline);
        jpeg_read_scanlines(info, &row, 1);
    }
    // The flag is set during the reads above, so it is tested once they are done.
    if (errors->truncated) {
        *error = "the file is truncated";
        return false;
    }
    // Must come before jpeg_finish_decompress, which releases the saved marker list.
    readMarkers(info, picture);
    jpeg_finish_decompress(info);
    return true;
}

} // namespace

bool readJpeg(FILE * file, uint64_t maxPixels, SourcePicture * picture, std::string * error)
{
    error->clear();
    jpeg_decompress_struct info;
    ErrorManager errors;
    // Zeroed so that jpeg_destroy_decompress can cope even when creation fails early.
    memset(&info, 0, sizeof(info));
    memset(&errors, 0, sizeof(errors));
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onError;
    errors.base.emit_message = onMessage;
    const bool read = readWithLibjpeg(&info, &errors, file, maxPixels, picture, error);
    jpeg_destroy_decompress(&info);
    if (!read && error->empty()) {
        *error = errors.message[0] != '\0' ? errors.message : "not a readable JPEG";
    }
    return read;
}
