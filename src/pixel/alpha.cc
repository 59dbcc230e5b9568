// Straight <-> premultiplied alpha for interleaved RGB images, in place.
#include "pixel/sample_access.h"
#include "pixel/alpha.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Where colour and alpha sit inside a pixel, in samples.
struct AlphaLayout {
    uint32_t channels;
    uint32_t alphaIndex;
};

bool alphaLayout(kestRGBFormat format, AlphaLayout * layout)
{
    switch (format) {
        case KEST_RGB_FORMAT_RGBA:
        case KEST_RGB_FORMAT_BGRA:
            *layout = { 4, 3 };
            return true;
        case KEST_RGB_FORMAT_ARGB:
        case KEST_RGB_FORMAT_ABGR:
            *layout = { 4, 0 };
            return true;
        case KEST_RGB_FORMAT_GRAYA:
            *layout = { 2, 1 };
            return true;
        case KEST_RGB_FORMAT_AGRAY:
            *layout = { 2, 0 };
            return true;
        default:
            return false;
    }
}

// Samples go through memcpy so that 16-bit rows need no particular alignment.
// Both directions scale every channel of a pixel by one factor pair, picked per pixel so that
// the special cases need no branch: the alpha channel and opaque pixels (alpha at or above max)
// get max / max and come back unchanged, so the compiler can vectorise the row.

// Straight to premultiplied: c = floor(a * c / max + 0.5), a = 0 giving 0. The quotient is
// never exactly .5 because max is odd, so single precision rounds like the exact formula.
template <typename Sample, uint32_t kChannels, uint32_t kAlphaIndex>
void premultiplyRow(uint8_t * row, uint32_t width, uint32_t maxValue)
{
    const float maxF = static_cast<float>(maxValue);
    for (uint32_t x = 0; x < width; ++x) {
        uint8_t * pixel = row + static_cast<size_t>(x) * kChannels * sizeof(Sample);
        const Sample a = kestLoadSample<Sample>(pixel + kAlphaIndex * sizeof(Sample));
        const float colourFactor = a >= maxValue ? maxF : static_cast<float>(a);
#pragma GCC unroll 4
        for (uint32_t ch = 0; ch < kChannels; ++ch) {
            uint8_t * sample = pixel + ch * sizeof(Sample);
            const float factor = ch == kAlphaIndex ? maxF : colourFactor;
            const float multiplied = (factor * static_cast<float>(kestLoadSample<Sample>(sample))) / maxF;
            kestStoreSample<Sample>(sample, static_cast<Sample>(multiplied + 0.5f));
        }
    }
}

// Premultiplied to straight: c = min(floor(max * c / a + 0.5), max), a = 0 giving 0 (the
// numerator becomes 0 and the divisor max, so nothing divides by zero).
template <typename Sample, uint32_t kChannels, uint32_t kAlphaIndex>
void unpremultiplyRow(uint8_t * row, uint32_t width, uint32_t maxValue)
{
    const float maxF = static_cast<float>(maxValue);
    // Unchanged channels may hold values above max at deeper storage: only the sample limits them.
    const float sampleMaxF = static_cast<float>(Sample(~Sample { 0 }));
    for (uint32_t x = 0; x < width; ++x) {
        uint8_t * pixel = row + static_cast<size_t>(x) * kChannels * sizeof(Sample);
        const Sample a = kestLoadSample<Sample>(pixel + kAlphaIndex * sizeof(Sample));
        const bool opaque = a >= maxValue;
        const bool transparent = a == 0;
        const float colourNumerator = transparent ? 0.0f : maxF;
        const float colourDivisor = (opaque | transparent) ? maxF : static_cast<float>(a);
        const float colourLimit = opaque ? sampleMaxF : maxF;
#pragma GCC unroll 4
        for (uint32_t ch = 0; ch < kChannels; ++ch) {
            uint8_t * sample = pixel + ch * sizeof(Sample);
            const bool isAlpha = ch == kAlphaIndex;
            const float numerator = isAlpha ? maxF : colourNumerator;
            const float divisor = isAlpha ? maxF : colourDivisor;
            const float limit = isAlpha ? sampleMaxF : colourLimit;
            const float straight = (numerator * static_cast<float>(kestLoadSample<Sample>(sample))) / divisor + 0.5f;
            kestStoreSample<Sample>(sample, static_cast<Sample>(std::min(straight, limit)));
        }
    }
}

using RowFunction = void (*)(uint8_t * row, uint32_t width, uint32_t maxValue);

template <bool kPremultiply, typename Sample, uint32_t kChannels, uint32_t kAlphaIndex>
constexpr RowFunction rowFunction()
{
    if constexpr (kPremultiply) {
        return premultiplyRow<Sample, kChannels, kAlphaIndex>;
    } else {
        return unpremultiplyRow<Sample, kChannels, kAlphaIndex>;
    }
}

template <bool kPremultiply, typename Sample>
RowFunction chooseRowForSample(const AlphaLayout & layout)
{
    if (layout.channels == 4) {
        return layout.alphaIndex == 0 ? rowFunction<kPremultiply, Sample, 4, 0>()
                                      : rowFunction<kPremultiply, Sample, 4, 3>();
    }
    return layout.alphaIndex == 0 ? rowFunction<kPremultiply, Sample, 2, 0>()
                                  : rowFunction<kPremultiply, Sample, 2, 1>();
}

template <bool kPremultiply>
RowFunction chooseRow(const AlphaLayout & layout, uint32_t depth)
{
    return depth > 8 ? chooseRowForSample<kPremultiply, uint16_t>(layout)
                     : chooseRowForSample<kPremultiply, uint8_t>(layout);
}

// Depth and stride checks shared by both directions: samples must fit their 8- or 16-bit
// storage and a row's pixels must fit inside its stride, or the last row would be overrun.
bool layoutFitsBuffer(const kestRGBImage * rgb)
{
    if (rgb->depth == 0 || rgb->depth > 16) {
        return false;
    }
    const uint64_t usedRowBytes = static_cast<uint64_t>(rgb->width) * kestRGBImagePixelSize(rgb);
    return usedRowBytes <= rgb->rowBytes;
}

template <bool kPremultiply>
kestResult convertAlpha(kestRGBImage * rgb)
{
    if (!rgb->avoidAcceleratedPaths) {
        const kestResult accelerated =
            kPremultiply ? kestAcceleratedPremultiplyAlpha(rgb) : kestAcceleratedUnpremultiplyAlpha(rgb);
        if (accelerated != KEST_RESULT_NOT_IMPLEMENTED) {
            return accelerated;
        }
    }
    AlphaLayout layout;
    if (!alphaLayout(rgb->format, &layout)) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    const RowFunction convertRow = chooseRow<kPremultiply>(layout, rgb->depth);
    const uint32_t maxValue = (1u << rgb->depth) - 1;
    uint8_t * row = rgb->pixels;
    for (uint32_t y = 0; y < rgb->height; ++y) {
        convertRow(row, rgb->width, maxValue);
        row += rgb->rowBytes;
    }
    return KEST_RESULT_OK;
}

} // namespace

kestResult kestAcceleratedPremultiplyAlpha(kestRGBImage *)
{
    return KEST_RESULT_NOT_IMPLEMENTED;
}

kestResult kestAcceleratedUnpremultiplyAlpha(kestRGBImage *)
{
    return KEST_RESULT_NOT_IMPLEMENTED;
}

extern "C" {

kestResult kestRGBImagePremultiplyAlpha(kestRGBImage * rgb)
{
    if (!rgb->pixels || rgb->rowBytes == 0) {
        return KEST_RESULT_REFORMAT_FAILED;
    }
    if (!kestRGBFormatHasAlpha(rgb->format)) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    if (!layoutFitsBuffer(rgb)) {
        return KEST_RESULT_REFORMAT_FAILED;
    }
    return convertAlpha<true>(rgb);
}

kestResult kestRGBImageUnpremultiplyAlpha(kestRGBImage * rgb)
{
    if (!rgb->pixels || rgb->rowBytes == 0 || !kestRGBFormatHasAlpha(rgb->format) || !layoutFitsBuffer(rgb)) {
        return KEST_RESULT_REFORMAT_FAILED;
    }
    return convertAlpha<false>(rgb);
}

} // extern "C"
