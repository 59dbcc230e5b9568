// kestRGBImageComputeGainMap and kestImageComputeGainMap: the gain map image and tone-map
// metadata that turn a base rendition into an alternate one (ISO 21496-1).
#include <cmath>
#include <cstring>

#include "core/diagnostics.h"
#include "core/huge_pages.h"
#include "core/memory.h"
#include "core/result.h"
#include "pixel/gain_map.h"

namespace {

constexpr float kDefaultOffset = 1.0f / 64.0f;

// One rendition read as linear light, through a table of every raw sample value where the
// layout allows.
class LinearSource
{
public:
    ~LinearSource() { kestFree(table_); }

    kestResult init(const kestRGBImage * rgb, kestTransferCharacteristics transfer)
    {
        rgb_ = rgb;
        toLinear_ = kestToLinearFunction(transfer);
        if (!kestPrepareRGBChannelLayout(rgb, &layout_)) {
            return KEST_RESULT_NOT_IMPLEMENTED;
        }
        if (!rgb->pixels || rgb->rowBytes < static_cast<uint64_t>(rgb->width) * layout_.pixelBytes) {
            return KEST_RESULT_INVALID_ARGUMENT;
        }
        if (rgb->format == KEST_RGB_FORMAT_RGB_565 || kestRGBFormatIsGray(rgb->format)) {
            return KEST_RESULT_OK; // read one pixel at a time
        }
        const uint32_t count = layout_.channelBytes == 1 ? 256u : 65536u;
        table_ = static_cast<float *>(kestAlloc(sizeof(float) * count));
        if (!table_) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        for (uint32_t s = 0; s < count; ++s) {
            table_[s] = toLinear_(rgb->isFloat ? kestHalfToFloat(static_cast<uint16_t>(s)) : static_cast<float>(s) / layout_.maxChannelF);
        }
        return KEST_RESULT_OK;
    }

    void read(uint32_t x, uint32_t y, float v[3]) const
    {
        if (!table_) {
            float rgba[4];
            kestGetRGBAPixel(rgb_, &layout_, x, y, rgba);
            for (int c = 0; c < 3; ++c) {
                v[c] = toLinear_(rgba[c]);
            }
            return;
        }
        const uint8_t * pixel = rgb_->pixels + static_cast<size_t>(y) * rgb_->rowBytes + static_cast<size_t>(x) * layout_.pixelBytes;
        const uint32_t offsets[3] = { layout_.offsetBytesR, layout_.offsetBytesG, layout_.offsetBytesB };
        for (int c = 0; c < 3; ++c) {
            uint32_t s;
            if (layout_.channelBytes == 1) {
                s = pixel[offsets[c]];
            } else {
                uint16_t w;
                memcpy(&w, pixel + offsets[c], sizeof(w));
                s = w;
            }
            v[c] = table_[s];
        }
    }

private:
    const kestRGBImage * rgb_ = nullptr;
    kestRGBChannelLayout layout_ = {};
    kestTransferFunction toLinear_ = nullptr;
    float * table_ = nullptr;
};

typedef void (*ConvertFunction)(float rgb[3], const kestMatrix3x3 matrix);

#if defined(__x86_64__) && defined(__GNUC__)
// kestLinearRGBConvertColorSpace with its fused multiply-adds as instructions instead of library
// calls: a fused multiply-add rounds once by definition, so the bits are the same.
__attribute__((target("fma"))) void convertWithFMAInstructions(float rgb[3], const kestMatrix3x3 m)
{
    const double in[3] = { rgb[0], rgb[1], rgb[2] };
    double out[3];
    for (int r = 0; r < 3; ++r) {
        out[r] = std::fma(m[r][0], in[0], std::fma(m[r][1], in[1], m[r][2] * in[2]));
    }
    for (int i = 0; i < 3; ++i) {
        rgb[i] = static_cast<float>(out[i]);
    }
}
#endif

ConvertFunction chooseConvertFunction()
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("fma")) {
        return convertWithFMAInstructions;
    }
#endif
    return kestLinearRGBConvertColorSpace;
}

struct WorkingPlanes {
    float * planes[3] = { nullptr, nullptr, nullptr };
    ~WorkingPlanes()
    {
        for (float * plane : planes) {
            kestFree(plane);
        }
    }
};

void writeStartingMetadata(kestGainMap * gainMap)
{
    for (int c = 0; c < 3; ++c) {
        gainMap->gainMapMin[c] = { 1, 1 };
        gainMap->gainMapMax[c] = { 1, 1 };
        gainMap->gainMapGamma[c] = { 1, 1 };
        gainMap->baseOffset[c] = { 1, 64 };
        gainMap->alternateOffset[c] = { 1, 64 };
    }
    gainMap->baseHdrHeadroom = { 0, 1 };
    gainMap->alternateHdrHeadroom = { 1, 1 };
    gainMap->useBaseColorSpace = KEST_TRUE;
}

// Where the converted rendition goes below zero in the math primaries, its offset grows (up to
// 0.1) so that the log ratio stays defined.
void widenOffsets(const LinearSource & converted, const kestMatrix3x3 matrix, uint32_t width, uint32_t height, float offsets[3])
{
    const ConvertFunction convert = chooseConvertFunction();
    float minimum[3] = { 0.0f, 0.0f, 0.0f };
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            float v[3];
            converted.read(x, y, v);
            convert(v, matrix);
            for (int c = 0; c < 3; ++c) {
                minimum[c] = v[c] < minimum[c] ? v[c] : minimum[c];
            }
        }
    }
    for (int c = 0; c < 3; ++c) {
        if (minimum[c] < -1e-10f) {
            const float widened = offsets[c] - minimum[c];
            offsets[c] = widened < 0.1f ? widened : 0.1f;
        }
    }
}

struct ComputeInputs {
    const LinearSource * base;
    const LinearSource * alt;
    bool convertBase;
    bool convertAlt;
    ConvertFunction convert;
    kestMatrix3x3 matrix;
    float luma[3];
    uint32_t channels;
    float baseOffset[3];
    float alternateOffset[3];
};

// The log2 gains of every pixel; returns the brightest base and alternate values (at least 1).
void computeLogGains(const ComputeInputs & in, uint32_t width, uint32_t height, float * const planes[3], float * maxBase, float * maxAlt)
{
    float brightestBase = 1.0f;
    float brightestAlt = 1.0f;
    size_t i = 0;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x, ++i) {
            float b[3];
            float a[3];
            in.base->read(x, y, b);
            in.alt->read(x, y, a);
            if (in.convertBase) {
                in.convert(b, in.matrix);
            }
            if (in.convertAlt) {
                in.convert(a, in.matrix);
            }
            for (uint32_t c = 0; c < in.channels; ++c) {
                float bv = b[c];
                float av = a[c];
                if (in.channels == 1) {
                    bv = in.luma[0] * b[0] + in.luma[1] * b[1] + in.luma[2] * b[2];
                    av = in.luma[0] * a[0] + in.luma[1] * a[1] + in.luma[2] * a[2];
                }
                brightestBase = bv > brightestBase ? bv : brightestBase;
                brightestAlt = av > brightestAlt ? av : brightestAlt;
                const float ratio = (av + in.alternateOffset[c]) / (bv + in.baseOffset[c]);
                planes[c][i] = log2f(ratio > 1e-10f ? ratio : 1e-10f);
            }
        }
    }
    *maxBase = brightestBase;
    *maxAlt = brightestAlt;
}

// Log gains in [min, max] to gain map samples in [0, 1].
void normalise(float * plane, size_t count, float gainMin, float gainMax, float gamma)
{
    const float range = gainMax - gainMin > 0.0f ? gainMax - gainMin : 0.0f;
    if (range == 0.0f) {
        for (size_t i = 0; i < count; ++i) {
            plane[i] = 0.0f;
        }
        return;
    }
    // A power of 1 is the value itself: the loop then has no call and vectorises.
    const bool linear = gamma == 1.0f;
    for (size_t i = 0; i < count; ++i) {
        const float v = plane[i] < gainMin ? gainMin : (plane[i] > gainMax ? gainMax : plane[i]);
        const float n = linear ? (v - gainMin) / range : powf((v - gainMin) / range, gamma);
        plane[i] = n < 0.0f ? 0.0f : (n > 1.0f ? 1.0f : n);
    }
}

// Samples in [0, 1] into an interleaved 8-bit image, quantized as kestSetRGBAPixel does
// (trunc(v * 255 + 0.5)), a channel at a time; alpha opaque.
void writeSamples8(const kestRGBImage * rgb, const kestRGBChannelLayout & layout, const float * const sources[3])
{
    const uint32_t offsets[3] = { layout.offsetBytesR, layout.offsetBytesG, layout.offsetBytesB };
    const bool hasAlpha = kestRGBFormatHasAlpha(rgb->format);
    for (uint32_t y = 0; y < rgb->height; ++y) {
        uint8_t * row = rgb->pixels + static_cast<size_t>(y) * rgb->rowBytes;
        const size_t first = static_cast<size_t>(y) * rgb->width;
        for (int c = 0; c < 3; ++c) {
            const float * source = sources[c] + first;
            uint8_t * out = row + offsets[c];
            for (uint32_t x = 0; x < rgb->width; ++x) {
                out[static_cast<size_t>(x) * layout.pixelBytes] = static_cast<uint8_t>(static_cast<uint32_t>(source[x] * layout.maxChannelF + 0.5f));
            }
        }
        if (hasAlpha) {
            for (uint32_t x = 0; x < rgb->width; ++x) {
                row[static_cast<size_t>(x) * layout.pixelBytes + layout.offsetBytesA] = 255;
            }
        }
    }
}

// The normalised planes into gainMapImage's YUV planes, at the base size.
kestResult encodeGainMapImage(kestImage * image, float * const planes[3], uint32_t channels, kestDiagnostics * diag)
{
    KEST_CHECK_RESULT(kestImageAllocatePlanes(image, KEST_PLANES_YUV));
    kestRGBImage rgb;
    kestRGBImageSetDefaults(&rgb, image);
    kestResult result = kestRGBImageAllocatePixels(&rgb);
    kestRGBChannelLayout layout;
    if (result == KEST_RESULT_OK && !kestPrepareRGBChannelLayout(&rgb, &layout)) {
        kestDiagnosticsPrintf(diag, "Unsupported RGB color space");
        result = KEST_RESULT_NOT_IMPLEMENTED;
    }
    if (result == KEST_RESULT_OK) {
        const float * sources[3] = { planes[0], planes[channels == 3 ? 1 : 0], planes[channels == 3 ? 2 : 0] };
        if (!rgb.isFloat && layout.channelBytes == 1 && rgb.format != KEST_RGB_FORMAT_RGB_565 && !kestRGBFormatIsGray(rgb.format)) {
            writeSamples8(&rgb, layout, sources);
        } else {
            size_t i = 0;
            for (uint32_t y = 0; y < image->height; ++y) {
                for (uint32_t x = 0; x < image->width; ++x, ++i) {
                    const float rgba[4] = { sources[0][i], sources[1][i], sources[2][i], 1.0f };
                    kestSetRGBAPixel(&rgb, &layout, x, y, rgba);
                }
            }
        }
        result = kestImageRGBToYUV(image, &rgb);
    }
    kestRGBImageFreePixels(&rgb);
    return result;
}

kestResult storeFractions(kestGainMap * gainMap, const float gainMin[3], const float gainMax[3], const float baseOffset[3], const float alternateOffset[3], uint32_t channels)
{
    for (int c = 0; c < 3; ++c) {
        const int k = channels == 3 ? c : 0;
        if (!kestDoubleToSignedFraction(gainMin[k], &gainMap->gainMapMin[c]) || !kestDoubleToSignedFraction(gainMax[k], &gainMap->gainMapMax[c]) ||
            !kestDoubleToSignedFraction(alternateOffset[c], &gainMap->alternateOffset[c]) ||
            !kestDoubleToSignedFraction(baseOffset[c], &gainMap->baseOffset[c])) {
            return KEST_RESULT_INVALID_ARGUMENT;
        }
    }
    return KEST_RESULT_OK;
}

kestResult computeGainMap(const kestRGBImage * baseRgb,
                          kestColorPrimaries basePrimaries,
                          kestTransferCharacteristics baseTransfer,
                          const kestRGBImage * altRgb,
                          kestColorPrimaries altPrimaries,
                          kestTransferCharacteristics altTransfer,
                          kestGainMap * gainMap,
                          kestDiagnostics * diag)
{
    kestColorPrimaries mathPrimaries;
    KEST_CHECK_RESULT(kestChooseGainMapMathPrimaries(basePrimaries, altPrimaries, &mathPrimaries));

    LinearSource base;
    LinearSource alt;
    kestResult result = base.init(baseRgb, baseTransfer);
    if (result == KEST_RESULT_OK) {
        result = alt.init(altRgb, altTransfer);
    }
    if (result == KEST_RESULT_NOT_IMPLEMENTED) {
        kestDiagnosticsPrintf(diag, "Unsupported RGB color space");
    }
    KEST_CHECK_RESULT(result);

    const uint32_t width = baseRgb->width;
    const uint32_t height = baseRgb->height;
    const uint64_t count = static_cast<uint64_t>(width) * height;
    if (count >= (1ull << 62)) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    ComputeInputs in = {};
    in.base = &base;
    in.alt = &alt;
    in.channels = gainMap->image->yuvFormat == KEST_PIXEL_FORMAT_YUV400 ? 1 : 3;
    WorkingPlanes working;
    for (uint32_t c = 0; c < in.channels; ++c) {
        working.planes[c] = static_cast<float *>(kestAllocU64(count * sizeof(float)));
        if (!working.planes[c]) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        kestAdviseHugePages(working.planes[c], count * sizeof(float));
    }

    writeStartingMetadata(gainMap);
    gainMap->useBaseColorSpace = mathPrimaries == basePrimaries ? KEST_TRUE : KEST_FALSE;
    kestLumaCoefficientsFromPrimaries(mathPrimaries, in.luma);
    for (int c = 0; c < 3; ++c) {
        in.baseOffset[c] = kDefaultOffset;
        in.alternateOffset[c] = kDefaultOffset;
    }
    if (basePrimaries != altPrimaries) {
        // The rendition not in the math primaries is converted into them.
        in.convertAlt = gainMap->useBaseColorSpace != 0;
        in.convert = chooseConvertFunction();
        in.convertBase = !in.convertAlt;
        const bool built = in.convertAlt ? kestRGBToRGBMatrix(altPrimaries, basePrimaries, in.matrix)
                                         : kestRGBToRGBMatrix(basePrimaries, altPrimaries, in.matrix);
        if (!built) {
            kestDiagnosticsPrintf(diag, "Unsupported RGB color space conversion");
            return KEST_RESULT_NOT_IMPLEMENTED;
        }
        widenOffsets(in.convertAlt ? alt : base, in.matrix, width, height, in.convertAlt ? in.alternateOffset : in.baseOffset);
    }

    float maxBase;
    float maxAlt;
    computeLogGains(in, width, height, working.planes, &maxBase, &maxAlt);
    const double baseHeadroom = log2(maxBase > 1e-10f ? maxBase : 1e-10f);
    const double altHeadroom = log2(maxAlt > 1e-10f ? maxAlt : 1e-10f);
    if (!kestDoubleToUnsignedFraction(baseHeadroom, &gainMap->baseHdrHeadroom) ||
        !kestDoubleToUnsignedFraction(altHeadroom, &gainMap->alternateHdrHeadroom)) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    if (altHeadroom < baseHeadroom) {
        // The base is the brighter rendition: the map holds log2(base / alternate).
        for (uint32_t c = 0; c < in.channels; ++c) {
            for (uint64_t i = 0; i < count; ++i) {
                working.planes[c][i] = -working.planes[c][i];
            }
        }
    }
    float gainMin[3] = {};
    float gainMax[3] = {};
    for (uint32_t c = 0; c < in.channels; ++c) {
        KEST_CHECK_RESULT(kestFindGainMapMinMax(working.planes[c], count, &gainMin[c], &gainMax[c]));
    }
    KEST_CHECK_RESULT(storeFractions(gainMap, gainMin, gainMax, in.baseOffset, in.alternateOffset, in.channels));
    for (uint32_t c = 0; c < in.channels; ++c) {
        const float gamma = kestUnsignedFractionToFloat(gainMap->gainMapGamma[c]);
        normalise(working.planes[c], count, gainMin[c], gainMax[c], gamma);
    }

    kestImage * image = gainMap->image;
    const uint32_t requestedWidth = image->width;
    const uint32_t requestedHeight = image->height;
    image->width = width;
    image->height = height;
    kestImageFreePlanes(image, KEST_PLANES_ALL);
    result = encodeGainMapImage(image, working.planes, in.channels, diag);
    if (result == KEST_RESULT_OK && (requestedWidth != width || requestedHeight != height)) {
        result = kestImageScale(image, requestedWidth, requestedHeight, diag);
    }
    if (result != KEST_RESULT_OK) {
        image->width = requestedWidth;
        image->height = requestedHeight;
    }
    return result;
}

bool describesGainMapImage(const kestImage * image)
{
    return image->width != 0 && image->height != 0 && image->depth != 0 && image->yuvFormat >= KEST_PIXEL_FORMAT_YUV444 &&
           image->yuvFormat <= KEST_PIXEL_FORMAT_YUV400;
}

} // namespace

extern "C" {

kestResult kestRGBImageComputeGainMap(const kestRGBImage * baseRgbImage,
                                      kestColorPrimaries baseColorPrimaries,
                                      kestTransferCharacteristics baseTransferCharacteristics,
                                      const kestRGBImage * altRgbImage,
                                      kestColorPrimaries altColorPrimaries,
                                      kestTransferCharacteristics altTransferCharacteristics,
                                      kestGainMap * gainMap,
                                      kestDiagnostics * diag)
{
    kestDiagnosticsClearError(diag);
    if (!baseRgbImage || !altRgbImage || !gainMap || !gainMap->image) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    if (baseRgbImage->width != altRgbImage->width || baseRgbImage->height != altRgbImage->height) {
        kestDiagnosticsPrintf(diag, "Both images should have the same dimensions");
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    if (!describesGainMapImage(gainMap->image)) {
        kestDiagnosticsPrintf(diag, "gainMap->image should be non null with desired width, height, depth and yuvFormat set");
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    const kestResult result = computeGainMap(baseRgbImage, baseColorPrimaries, baseTransferCharacteristics, altRgbImage, altColorPrimaries,
                                             altTransferCharacteristics, gainMap, diag);
    if (result != KEST_RESULT_OK) {
        kestImageFreePlanes(gainMap->image, KEST_PLANES_ALL);
    }
    return result;
}

kestResult kestImageComputeGainMap(const kestImage * baseImage, const kestImage * altImage, kestGainMap * gainMap, kestDiagnostics * diag)
{
    kestDiagnosticsClearError(diag);
    if (!baseImage || !altImage || !gainMap) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    if (baseImage->icc.size != 0 || altImage->icc.size != 0) {
        kestDiagnosticsPrintf(diag, "Computing gain maps for images with ICC profiles is not supported");
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    if (baseImage->width != altImage->width || baseImage->height != altImage->height) {
        kestDiagnosticsPrintf(diag, "Image dimensions don't match, got %dx%d and %dx%d", static_cast<int>(baseImage->width),
                              static_cast<int>(baseImage->height), static_cast<int>(altImage->width), static_cast<int>(altImage->height));
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    kestRGBImage baseRgb;
    kestRGBImage altRgb;
    kestRGBImageSetDefaults(&baseRgb, baseImage);
    kestRGBImageSetDefaults(&altRgb, altImage);
    kestResult result = kestRGBImageAllocatePixels(&baseRgb);
    if (result == KEST_RESULT_OK) {
        result = kestImageYUVToRGB(baseImage, &baseRgb);
    }
    if (result == KEST_RESULT_OK) {
        result = kestRGBImageAllocatePixels(&altRgb);
    }
    if (result == KEST_RESULT_OK) {
        result = kestImageYUVToRGB(altImage, &altRgb);
    }
    if (result == KEST_RESULT_OK) {
        result = kestRGBImageComputeGainMap(&baseRgb, baseImage->colorPrimaries, baseImage->transferCharacteristics, &altRgb,
                                            altImage->colorPrimaries, altImage->transferCharacteristics, gainMap, diag);
    }
    if (result == KEST_RESULT_OK) {
        kestRWDataFree(&gainMap->altICC);
        gainMap->altColorPrimaries = altImage->colorPrimaries;
        gainMap->altTransferCharacteristics = altImage->transferCharacteristics;
        gainMap->altMatrixCoefficients = altImage->matrixCoefficients;
        gainMap->altDepth = altImage->depth;
        gainMap->altPlaneCount = altImage->yuvFormat == KEST_PIXEL_FORMAT_YUV400 ? 1 : 3;
        gainMap->altCLLI = altImage->clli;
    }
    kestRGBImageFreePixels(&baseRgb);
    kestRGBImageFreePixels(&altRgb);
    return result;
}

} // extern "C"
