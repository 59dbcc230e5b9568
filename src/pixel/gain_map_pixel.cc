// Pixel access for the gain map loops: one pixel at a time through a channel layout, and the
// table of encoded values the output side interpolates.
#include "pixel/gain_map.h"

#include "pixel/sample_access.h"

#include <cmath>
#include <limits>

namespace {

float loadChannel(const uint8_t * p, const kestRGBImage * rgb, const kestRGBChannelLayout * layout)
{
    if (layout->channelBytes == 1) {
        return static_cast<float>(*p) / layout->maxChannelF;
    }
    const uint16_t v = kestLoadSample<uint16_t>(p);
    return rgb->isFloat ? kestHalfToFloat(v) : static_cast<float>(v) / layout->maxChannelF;
}

void storeChannel(uint8_t * p, const kestRGBImage * rgb, const kestRGBChannelLayout * layout, float v)
{
    if (rgb->isFloat) {
        kestStoreSample<uint16_t>(p, kestFloatToHalf(v));
        return;
    }
    const uint32_t q = static_cast<uint32_t>(v * layout->maxChannelF + 0.5f);
    if (layout->channelBytes == 1) {
        *p = static_cast<uint8_t>(q);
    } else {
        kestStoreSample<uint16_t>(p, static_cast<uint16_t>(q));
    }
}

} // namespace

void kestGetRGBAPixel(const kestRGBImage * rgb, const kestRGBChannelLayout * layout, uint32_t x, uint32_t y, float rgba[4])
{
    const uint8_t * pixel = rgb->pixels + static_cast<size_t>(y) * rgb->rowBytes + static_cast<size_t>(x) * layout->pixelBytes;
    if (rgb->format == KEST_RGB_FORMAT_RGB_565) {
        const uint16_t packed = kestLoadSample<uint16_t>(pixel);
        const uint32_t r = packed >> 11, g = (packed >> 5) & 63, b = packed & 31;
        rgba[0] = static_cast<float>((r << 3) | (r >> 2)) / 255.0f;
        rgba[1] = static_cast<float>((g << 2) | (g >> 4)) / 255.0f;
        rgba[2] = static_cast<float>((b << 3) | (b >> 2)) / 255.0f;
        rgba[3] = 1.0f;
        return;
    }
    if (kestRGBFormatIsGray(rgb->format)) {
        rgba[0] = rgba[1] = rgba[2] = loadChannel(pixel + layout->offsetBytesGray, rgb, layout);
    } else {
        rgba[0] = loadChannel(pixel + layout->offsetBytesR, rgb, layout);
        rgba[1] = loadChannel(pixel + layout->offsetBytesG, rgb, layout);
        rgba[2] = loadChannel(pixel + layout->offsetBytesB, rgb, layout);
    }
    rgba[3] = kestRGBFormatHasAlpha(rgb->format) ? loadChannel(pixel + layout->offsetBytesA, rgb, layout) : 1.0f;
}

void kestSetRGBAPixel(const kestRGBImage * rgb, const kestRGBChannelLayout * layout, uint32_t x, uint32_t y, const float rgba[4])
{
    uint8_t * pixel = rgb->pixels + static_cast<size_t>(y) * rgb->rowBytes + static_cast<size_t>(x) * layout->pixelBytes;
    if (rgb->format == KEST_RGB_FORMAT_RGB_565) {
        const uint32_t r = static_cast<uint32_t>(rgba[0] * 255.0f + 0.5f);
        const uint32_t g = static_cast<uint32_t>(rgba[1] * 255.0f + 0.5f);
        const uint32_t b = static_cast<uint32_t>(rgba[2] * 255.0f + 0.5f);
        kestStoreSample<uint16_t>(pixel, static_cast<uint16_t>(((r >> 3) & 31) << 11 | ((g >> 2) & 63) << 5 | ((b >> 3) & 31)));
        return;
    }
    if (kestRGBFormatIsGray(rgb->format)) {
        storeChannel(pixel + layout->offsetBytesGray, rgb, layout, rgba[1]);
    } else {
        storeChannel(pixel + layout->offsetBytesR, rgb, layout, rgba[0]);
        storeChannel(pixel + layout->offsetBytesG, rgb, layout, rgba[1]);
        storeChannel(pixel + layout->offsetBytesB, rgb, layout, rgba[2]);
    }
    if (kestRGBFormatHasAlpha(rgb->format)) {
        storeChannel(pixel + layout->offsetBytesA, rgb, layout, rgba[3]);
    }
}

void kestEncodingTable::build(kestTransferFunction toGamma)
{
    toGamma_ = toGamma;
    for (uint32_t i = 0; i <= kSegments; ++i) {
        const uint32_t bits = (kFirstKey + i) << (23 - kSegmentBits);
        float linear;
        memcpy(&linear, &bits, sizeof(linear));
        values_[i] = exact(linear);
    }
    // A segment is interpolated only when the line between its ends stays close to the function
    // inside it.
    constexpr float kTolerance = 0.25f / 65535.0f;
    for (uint32_t i = 0; i < kSegments; ++i) {
        exactSegment_[i] = false;
        for (uint32_t quarter = 1; quarter < 4; ++quarter) {
            const uint32_t bits = ((kFirstKey + i) << (23 - kSegmentBits)) + (quarter << (21 - kSegmentBits));
            float linear;
            memcpy(&linear, &bits, sizeof(linear));
            const float line = values_[i] + (values_[i + 1] - values_[i]) * (static_cast<float>(quarter) * 0.25f);
            if (std::fabs(line - exact(linear)) > kTolerance) {
                exactSegment_[i] = true;
            }
        }
        deltas_[i] = exactSegment_[i] ? std::numeric_limits<float>::quiet_NaN() : values_[i + 1] - values_[i];
        pairs_[2 * i] = values_[i];
        pairs_[2 * i + 1] = deltas_[i];
    }
}

void kestEncodingTable::encodeValues(float * values, uint32_t n) const
{
    constexpr uint32_t kBlock = 64;
    float lines[kBlock];
    for (uint32_t start = 0; start < n; start += kBlock) {
        float * v = values + start;
        const uint32_t count = n - start < kBlock ? n - start : kBlock;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t bits;
            memcpy(&bits, &v[i], sizeof(bits));
            const uint32_t segment = (bits >> (23 - kSegmentBits)) - kFirstKey;
            const bool inside = segment < kSegments;
            const uint32_t safe = inside ? segment : 0;
            const float fraction = static_cast<float>(bits & ((1u << (23 - kSegmentBits)) - 1u)) * (1.0f / (1u << (23 - kSegmentBits)));
            const float line = values_[safe] + deltas_[safe] * fraction;
            lines[i] = inside ? line : std::numeric_limits<float>::quiet_NaN();
        }
        // NaN marks the values outside the table and in segments the line does not serve.
        for (uint32_t i = 0; i < count; ++i) {
            v[i] = lines[i] == lines[i] ? lines[i] : exact(v[i]);
        }
    }
}
