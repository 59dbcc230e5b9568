// An interleaved picture ready for an image file: gray, gray+alpha, RGB or RGBA at 8 or 16 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include "byte_buffer.h"
#include "kest/kest.h"

struct RgbPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 0; // 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA
    uint32_t depth = 8; // 8 or 16; 16-bit samples are host-order words
    ByteBuffer pixels; // packed rows

    size_t pixelBytes() const { return channels * (depth > 8 ? 2u : 1u); }
    size_t rowBytes() const { return width * pixelBytes(); }
    uint8_t * row(uint32_t y) { return pixels.data() + y * rowBytes(); }
    const uint8_t * row(uint32_t y) const { return pixels.data() + y * rowBytes(); }
};

struct ConversionSettings {
    uint32_t depth = 0; // 8 or 16; 0 picks 8 for 8-bit images and 16 otherwise
    kestChromaUpsampling upsampling = KEST_CHROMA_UPSAMPLING_BILINEAR;
    int threads = 1;
};

// Converts a decoded image with the library's YUV to RGB conversion. A monochrome image becomes a
// gray picture unless its ICC profile describes colour; alpha is kept, unpremultiplied.
kestResult convertToPicture(const kestImage & image, const ConversionSettings & settings, RgbPicture * picture);
