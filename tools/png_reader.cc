/*
 * Decodes a PNG through libpng into interleaved samples, with the profile, Exif, XMP and colour
 * code points stored beside them. readPng owns the libpng structs, the row pointers and the error
 * context; readWithLibpng sets the jump target, checks the claimed size, allocates, reads the
 * pixels and then calls readMetadata. A libpng error goes through onError and jumps back into
 * readWithLibpng, which returns false, so readPng still destroys the structs.
 */
#include "png_reader.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>

#include "byte_buffer.h"
#include "kest/kest.h"

namespace {

constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";
constexpr uint16_t kPrimariesBT709 = 1;
constexpr uint16_t kTransferSRGB = 13;

// libpng holds a bare pointer to this, so it has to outlive the png struct; readPng keeps it on
// its own stack.
struct ReadContext {
    std::string * error;
};

// libpng requires its error handler not to return. The jump lands at the setjmp in readWithLibpng.
void onError(png_structp png, png_const_charp message)
{
    ReadContext * context = static_cast<ReadContext *>(png_get_error_ptr(png));
    if (context->error->empty()) {
        *context->error = message;
    }
    png_longjmp(png, 1);
}

// Drops the message and lets reading go on. With a null handler libpng would print warnings to
// standard error itself.
void onWarning(png_structp, png_const_charp) {}

// H.273 code points for gAMA/cHRM, only where the chunk states exactly what the code point means:
// the primaries through the library's table, the transfer when it is a pure power law.
void colourFromGammaAndChromaticities(png_structp png, png_infop info, SourceColour * colour)
{
    int intent = 0;
    // An sRGB chunk settles both code points, so gAMA and cHRM are not looked at. The rendering
    // intent is fetched because the call asks for it, and is not used.
    if (png_get_sRGB(png, info, &intent)) {
        colour->hasCicp = true;
        colour->colorPrimaries = kPrimariesBT709;
        colour->transferCharacteristics = kTransferSRGB;
        return;
    }
    double gamma = 0;
    double white[2], red[2], green[2], blue[2];
    const bool hasGamma = png_get_gAMA(png, info, &gamma) != 0;
    const bool hasPrimaries = png_get_cHRM(png, info, &white[0], &white[1], &red[0], &red[1], &green[0], &green[1], &blue[0], &blue[1]) != 0;
    // Primaries without a transfer, or the reverse, are not enough for a description. The test on
    // gamma also guards the division below.
    if (!hasGamma || !hasPrimaries || gamma <= 0) {
        return;
    }
    // PNG stores the encoding exponent (1/2.2 as 45455); H.273 names 2.2 (4), 2.8 (5) and 1 (8).
    // gAMA is rounded to 5 digits, so 1/45455 is within 0.001 of 2.2 only through that rounding.
    const uint16_t transfer = kestTransferCharacteristicsFindByGamma(static_cast<float>(1.0 / gamma));
    // libpng gives the white point first, while the lookup takes x and y of red, green, blue and
    // then white.
    const float primaries[8] = { static_cast<float>(red[0]),   static_cast<float>(red[1]),  static_cast<float>(green[0]),
                                 static_cast<float>(green[1]), static_cast<float>(blue[0]), static_cast<float>(blue[1]),
                                 static_cast<float>(white[0]), static_cast<float>(white[1]) };
    const char * name = nullptr;
    const uint16_t found = kestColorPrimariesFind(primaries, &name);
    // A 0 from either lookup counts as no match and leaves the colour untouched.
    if (transfer != 0 && found != 0) {
        colour->hasCicp = true;
        colour->colorPrimaries = found;
        colour->transferCharacteristics = transfer;
    }
}

// Copies everything out, because the pointers libpng returns belong to info and die with it in
// readPng.
void readMetadata(png_structp png, png_infop info, SourcePicture * picture)
{
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profileSize = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &profileSize) && profileSize > 0) {
        picture->colour.icc.assign(profile, profile + profileSize);
    }
    png_bytep exif = nullptr;
    png_uint_32 exifSize = 0;
    if (png_get_eXIf_1(png, info, &exifSize, &exif) && exifSize > 0) {
        picture->exif.assign(exif, exif + exifSize);
    }
    png_textp texts = nullptr;
    const int textCount = png_get_text(png, info, &texts, nullptr);
    for (int i = 0; i < textCount; ++i) {
        if (strcmp(texts[i].key, kXmpKeyword) == 0 && texts[i].text) {
            // libpng keeps the length of iTXt text in itxt_length and that of tEXt and zTXt in
            // text_length; the compression value tells which kind this is. If the keyword occurs
            // twice, the last text stays.
            const size_t length = texts[i].compression >= PNG_ITXT_COMPRESSION_NONE ? texts[i].itxt_length : texts[i].text_length;
            picture->xmp.assign(texts[i].text, length);
        }
    }
    png_unknown_chunkp chunks = nullptr;
    const int chunkCount = png_get_unknown_chunks(png, info, &chunks);
    for (int i = 0; i < chunkCount; ++i) {
        // cICP shows up among the unknown chunks because readWithLibpng asked for it to be kept.
        // Its four bytes are primaries, transfer, matrix and range flag: 9, 16, 0, 1 means
        // primaries 9, transfer 16, matrix 0 and full range. Any other length is ignored.
        if (memcmp(chunks[i].name, "cICP", 4) == 0 && chunks[i].size == 4) {
            SourceColour & colour = picture->colour;
            colour.hasCicp = true;
            colour.colorPrimaries = chunks[i].data[0];
            colour.transferCharacteristics = chunks[i].data[1];
            colour.matrixCoefficients = chunks[i].data[2];
            colour.fullRange = chunks[i].data[3] != 0;
        }
    }
    // The older chunks are a fallback: a cICP chunk or an ICC profile takes precedence over them.
    if (!picture->colour.hasCicp && picture->colour.icc.empty()) {
        colourFromGammaAndChromaticities(png, info, &picture->colour);
    }
}

// Everything between setjmp and the end lives outside this frame, so that a longjmp from libpng
// skips no destructor.
bool readWithLibpng(png_structp png, png_infop info, FILE * file, uint64_t maxPixels, SourcePicture * picture, std::vector<png_bytep> * rows,
                    std::string * error)
{
    // Has to precede the libpng calls below, since their errors jump here. On such a return
    // onError has already stored the message.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_init_io(png, file);
    static const png_byte kCicp[] = { 'c', 'I', 'C', 'P', '\0' };
    // The list holds five bytes per name, terminator included, and 1 is the number of names. It
    // must be set before png_read_info, which would otherwise skip the chunk.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kCicp, 1);
    // Lifts libpng's own per-side limits to 2^31 - 1, the largest side PNG allows, so that
    // maxPixels decides below.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    RgbPicture & pixels = picture->pixels;
    pixels.width = png_get_image_width(png, info);
    pixels.height = png_get_image_height(png, info);
    if (exceedsMaxPixels(pixels.width, pixels.height, maxPixels)) {
        *error = "too large";
        return false;
    }

    png_set_expand(png); // palette to RGB, gray below 8 bits to 8, tRNS to alpha
    if (png_get_bit_depth(png, info) == 16) {
        png_set_swap(png); // host-order words, as RgbPicture keeps them
    }
    png_set_interlace_handling(png);
    // Applies the transforms requested above to info, so they must all be set by now. Channels and
    // depth read after this describe the output: a palette image with tRNS gives 4 channels of 8
    // bits.
    png_read_update_info(png, info);

    pixels.channels = png_get_channels(png, info);
    pixels.depth = png_get_bit_depth(png, info);
    if (!tryResize(&pixels.pixels, pixels.rowBytes() * pixels.height) || !tryResize(rows, pixels.height)) {
        *error = "not enough memory for its " + std::to_string(pixels.width) + "x" + std::to_string(pixels.height) + " pixels";
        return false;
    }
    // png_read_image takes an array of row pointers. They point into the pixel buffer, which must
    // not be resized until the image is read.
    for (uint32_t y = 0; y < pixels.height; ++y) {
        (*rows)[y] = pixels.row(y);
    }
    png_read_image(png, rows->data());
    png_read_end(png, info); // eXIf and iTXt may follow the image data
    readMetadata(png, info, picture);
    return true;
}

} // namespace

bool readPng(FILE * file, uint64_t maxPixels, SourcePicture * picture, std::string * error)
{
    // onError keeps an earlier message and the fallback at the end tests for an empty one, so a
    // stale text would hide the real reason.
    error->clear();
    ReadContext context { error };
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &context, onError, onWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Covers a failure of either creation call, as info stays null when png is null.
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        *error = "out of memory";
        return false;
    }
    std::vector<png_bytep> rows;
    const bool read = readWithLibpng(png, info, file, maxPixels, picture, &rows, error);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!read && error->empty()) {
        *error = "not a readable PNG";
    }
    return read;
}
