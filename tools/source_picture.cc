/*
 * Picks the PNG or JPEG reader by the file's first bytes and turns its outcome into one message
 * that names the path.
 */
#include "source_picture.h"

#include <cstdio>
#include <cstring>

#include "jpeg_reader.h"
#include "png_reader.h"

bool exceedsMaxPixels(uint32_t width, uint32_t height, uint64_t maxPixels)
{
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass as small.
    return static_cast<uint64_t>(width) * height > maxPixels;
}

std::string maxPixelsRefusal(uint32_t width, uint32_t height, uint64_t maxPixels)
{
    return std::to_string(width) + "x" + std::to_string(height) + " (" + std::to_string(static_cast<uint64_t>(width) * height) +
           " pixels), more than --max-pixels " + std::to_string(maxPixels) + " allows";
}

bool readSourcePicture(const std::string & path, uint64_t maxPixels, SourcePicture * picture, std::string * error)
{
    FILE * file = fopen(path.c_str(), "rb");
    if (!file) {
        *error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    unsigned char signature[8] = {};
    const size_t got = fread(signature, 1, sizeof(signature), file);
    // The reader must see the signature again. This also clears the end-of-file flag that a file
    // shorter than 8 bytes has set.
    rewind(file);
    static const unsigned char kPng[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
    bool read = false;
    std::string reason;
    const bool png = got == 8 && memcmp(signature, kPng, 8) == 0;
    if (png) {
        read = readPng(file, maxPixels, picture, &reason);
    } else if (got >= 3 && signature[0] == 0xFF && signature[1] == 0xD8 && signature[2] == 0xFF) {
        read = readJpeg(file, maxPixels, picture, &reason);
    } else {
        reason = "not a PNG, JPEG or y4m file";
    }
    // libpng reads no further than the chunks it needs: stopped by the end of the file (its "Read
    // Error"), it was given a file cut short.
    if (png && !read && feof(file)) {
        reason = "the file ends after " + std::to_string(ftell(file)) + " bytes";
    }
    fclose(file);
    // A reader may succeed on an empty image; it is refused here so that callers get at least one
    // pixel.
    if (read && (picture->pixels.width == 0 || picture->pixels.height == 0)) {
        read = false;
        reason = "the image has no pixels";
    }
    // A refused picture still holds the claimed size, so the test is repeated to give the full
    // explanation in place of the reader's short reason.
    if (!read && exceedsMaxPixels(picture->pixels.width, picture->pixels.height, maxPixels)) {
        *error = path + " is " + maxPixelsRefusal(picture->pixels.width, picture->pixels.height, maxPixels);
    } else if (!read) {
        *error = "cannot read " + path + ": " + reason;
    }
    return read;
}
