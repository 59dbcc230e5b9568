// Helpers of the tests that run the kest program: running it, and what its PNG output must hold
// according to the library's own decode and conversion in this process.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "kest/kest.h"
#include "support/command.h"
#include "support/png_reader.h"

namespace kest_test {

inline CommandResult runKest(const std::vector<std::string> & arguments)
{
    return runCommand(KEST_TOOL_PATH, arguments);
}

using DecoderPtr = Owned<kestDecoder, kestDecoderDestroy>;

// A decoder over path with the program's default settings, parsed; null when the parse fails.
inline DecoderPtr parseFile(const std::string & path, kestResult * result)
{
    DecoderPtr decoder(kestDecoderCreate());
    *result = kestDecoderSetIOFile(decoder.get(), path.c_str());
    if (*result == KEST_RESULT_OK) {
        *result = kestDecoderParse(decoder.get());
    }
    return *result == KEST_RESULT_OK ? std::move(decoder) : DecoderPtr();
}

// The picture the program promises for a decoded image: gray for monochrome images without a
// colour ICC profile, alpha when the image has it (straight, not premultiplied), 8 bits for 8-bit
// images and 16 otherwise unless depth says, bilinear chroma upsampling unless upsampling says.
inline kestResult expectedPicture(const kestImage & image,
                                  PngContent * picture,
                                  uint32_t depth = 0,
                                  kestChromaUpsampling upsampling = KEST_CHROMA_UPSAMPLING_BILINEAR)
{
    const bool alpha = image.alphaPlane != nullptr;
    const bool colourProfile = image.icc.size >= 20 && memcmp(image.icc.data + 16, "GRAY", 4) != 0;
    const bool gray = image.yuvFormat == KEST_PIXEL_FORMAT_YUV400 && !colourProfile;
    kestRGBImage rgb;
    kestRGBImageSetDefaults(&rgb, &image);
    rgb.depth = depth != 0 ? depth : (image.depth > 8 ? 16 : 8);
    rgb.format = gray ? (alpha ? KEST_RGB_FORMAT_GRAYA : KEST_RGB_FORMAT_GRAY) : (alpha ? KEST_RGB_FORMAT_RGBA : KEST_RGB_FORMAT_RGB);
    rgb.chromaUpsampling = upsampling;
    rgb.alphaPremultiplied = KEST_FALSE;
    kestResult result = kestRGBImageAllocatePixels(&rgb);
    if (result == KEST_RESULT_OK) {
        result = kestImageYUVToRGB(&image, &rgb);
    }
    picture->width = rgb.width;
    picture->height = rgb.height;
    picture->bitDepth = static_cast<int>(rgb.depth);
    picture->channels = static_cast<int>(kestRGBFormatChannelCount(rgb.format));
    picture->samples.clear();
    if (result == KEST_RESULT_OK) {
        for (uint32_t y = 0; y < rgb.height; ++y) {
            const uint8_t * row = rgb.pixels + static_cast<size_t>(y) * rgb.rowBytes;
            for (uint32_t i = 0; i < rgb.width * static_cast<uint32_t>(picture->channels); ++i) {
                uint16_t sample = row[i];
                if (rgb.depth > 8) {
                    memcpy(&sample, row + 2 * i, 2);
                }
                picture->samples.push_back(sample);
            }
        }
    }
    kestRGBImageFreePixels(&rgb);
    return result;
}

// PSNR in dB of two 8-bit pictures of the same layout; infinity when they are equal.
inline double psnr8(const PngContent & a, const PngContent & b)
{
    double squares = 0;
    for (size_t i = 0; i < a.samples.size(); ++i) {
        const double difference = static_cast<double>(a.samples[i]) - b.samples[i];
        squares += difference * difference;
    }
    if (squares == 0) {
        return INFINITY;
    }
    return 10 * std::log10(255.0 * 255.0 / (squares / static_cast<double>(a.samples.size())));
}

} // namespace kest_test
