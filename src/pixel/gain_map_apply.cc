// kestRGBImageApplyGainMap and kestImageApplyGainMap: the rendition of a base image and its gain
// map for a display of a given HDR headroom (ISO 21496-1), in any output primaries and transfer.
#include <cmath>
#include <cstring>

#include "container/tone_map_payload.h"
#include "core/diagnostics.h"
#include "core/memory.h"
#include "core/result.h"
#include "pixel/gain_map_apply.h"
#include "pixel/gain_map_apply_chunks.h"
#include "pixel/scale.h"

namespace {

using ImagePtr = Owned<kestImage, kestImageDestroy>;

// Everything one call allocates besides the output pixels, released on every return.
struct ApplyScratch {
    kestGainMapApplyPlan * plan = nullptr;
    ImagePtr scaledGainMap;
    kestRGBImage gainMapRGB = {};
    bool gainMapRGBIsView = false; // pixels owned by the gain map image

    ~ApplyScratch()
    {
        if (plan) {
            kestFree(plan->linearTable);
            for (float * table : plan->factorTables) {
                kestFree(table);
            }
            kestFree(plan);
        }
        if (!gainMapRGBIsView) {
            kestRGBImageFreePixels(&gainMapRGB);
        }
    }
};

// The blend between the renditions: 0 at the base headroom, 1 at the alternate one, negative when
// the base is the brighter rendition.
float gainMapWeight(float hdrHeadroom, float baseHeadroom, float alternateHeadroom)
{
    if (baseHeadroom == alternateHeadroom) {
        return 0.0f;
    }
    float w = (hdrHeadroom - baseHeadroom) / (alternateHeadroom - baseHeadroom);
    w = w < 0.0f ? 0.0f : (w > 1.0f ? 1.0f : w);
    return alternateHeadroom < baseHeadroom ? -w : w;
}

float gainMapWeightAt(const kestGainMap * gainMap, float hdrHeadroom)
{
    return gainMapWeight(hdrHeadroom, kestUnsignedFractionToFloat(gainMap->baseHdrHeadroom), kestUnsignedFractionToFloat(gainMap->alternateHdrHeadroom));
}

bool sameLayout(const kestRGBImage * a, const kestRGBImage * b)
{
    return a->format == b->format && a->depth == b->depth && (a->isFloat != 0) == (b->isFloat != 0);
}

void copyRows(const kestRGBImage * base, kestRGBImage * output)
{
    const size_t rowSize = static_cast<size_t>(base->width) * kestRGBImagePixelSize(base);
    for (uint32_t y = 0; y < base->height; ++y) {
        memcpy(output->pixels + static_cast<size_t>(y) * output->rowBytes, base->pixels + static_cast<size_t>(y) * base->rowBytes, rowSize);
    }
}

// Base samples by raw value: linear light when the light is converted, else the plain value.
kestResult buildLinearTable(kestGainMapApplyPlan * plan)
{
    const kestRGBImage * base = plan->base;
    const uint32_t count = plan->baseLayout.channelBytes == 1 ? 256u : 65536u;
    plan->linearTable = static_cast<float *>(kestAlloc(sizeof(float) * count));
    if (!plan->linearTable) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    for (uint32_t s = 0; s < count; ++s) {
        const float v = base->isFloat ? kestHalfToFloat(static_cast<uint16_t>(s)) : static_cast<float>(s) / plan->baseLayout.maxChannelF;
        plan->linearTable[s] = plan->convertsLight ? plan->toLinear(v) : v;
    }
    return KEST_RESULT_OK;
}

// exp2(w * logBoost) for every gain map sample value of each channel.
kestResult buildFactorTables(kestGainMapApplyPlan * plan, const kestGainMap * gainMap, float weight)
{
    plan->gainMapMaxSample = static_cast<uint32_t>(plan->gainMapLayout.maxChannel);
    const uint32_t count = plan->gainMapMaxSample + 1;
    for (int c = 0; c < 3; ++c) {
        plan->factorTables[c] = static_cast<float *>(kestAlloc(sizeof(float) * count));
        if (!plan->factorTables[c]) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        const float gammaInv = 1.0f / kestUnsignedFractionToFloat(gainMap->gainMapGamma[c]);
        const float gainMin = kestSignedFractionToFloat(gainMap->gainMapMin[c]);
        const float gainMax = kestSignedFractionToFloat(gainMap->gainMapMax[c]);
        for (uint32_t s = 0; s < count; ++s) {
            const float g = powf(static_cast<float>(s) / plan->gainMapLayout.maxChannelF, gammaInv);
            const float logBoost = (1.0f - g) * gainMin + g * gainMax;
            plan->factorTables[c][s] = exp2f(weight * logBoost);
        }
        plan->baseOffset[c] = kestSignedFractionToFloat(gainMap->baseOffset[c]);
        plan->alternateOffset[c] = kestSignedFractionToFloat(gainMap->alternateOffset[c]);
    }
    plan->sameFactorTables = memcmp(plan->factorTables[0], plan->factorTables[1], sizeof(float) * count) == 0 &&
                             memcmp(plan->factorTables[0], plan->factorTables[2], sizeof(float) * count) == 0;
    return KEST_RESULT_OK;
}

// A full-range 8-bit one-channel gain map converts to R = G = B = its samples, so its Y plane
// serves as a gray RGB image as it is: no copy, and a quarter of the memory to read.
bool viewAsGray(const kestImage * image, kestRGBImage * rgb)
{
    kestReformatState state;
    if (image->yuvFormat != KEST_PIXEL_FORMAT_YUV400 || image->depth != 8 || image->yuvRange != KEST_RANGE_FULL ||
        !image->yuvPlanes[KEST_CHAN_Y] || !kestPrepareReformatState(image, rgb, &state)) {
        return false;
    }
    rgb->format = KEST_RGB_FORMAT_GRAY;
    rgb->pixels = image->yuvPlanes[KEST_CHAN_Y];
    rgb->rowBytes = image->yuvRowBytes[KEST_CHAN_Y];
    return true;
}

// A gray gain map of exactly half the base's size, the usual choice, is doubled band by band
// (each band's rows are made just before they are used, on every thread, and no base-sized copy
// is allocated); the plan gets the layout of its doubled rows.
bool planDoublingInBands(ApplyScratch * scratch, const kestImage * gainMapImage, const kestRGBImage * base)
{
    kestRGBImage * rgb = &scratch->gainMapRGB;
    kestRGBImageSetDefaults(rgb, gainMapImage);
    if (base->width != 2 * gainMapImage->width || base->height != 2 * gainMapImage->height || !viewAsGray(gainMapImage, rgb) ||
        !kestPrepareRGBChannelLayout(rgb, &scratch->plan->gainMapLayout)) {
        return false;
    }
    rgb->width = base->width;
    rgb->height = base->height;
    rgb->pixels = nullptr;
    rgb->rowBytes = base->width;
    scratch->gainMapRGBIsView = true;
    scratch->plan->gainMapRGB = rgb;
    scratch->plan->gainMapToDouble = gainMapImage;
    return true;
}

// The gain map as RGB at the base image's size: scaled first when its size differs.
kestResult prepareGainMapRGB(ApplyScratch * scratch, const kestGainMap * gainMap, const kestRGBImage * base, int32_t maxThreads, kestDiagnostics * diag)
{
    const kestImage * gainMapImage = gainMap->image;
    if (planDoublingInBands(scratch, gainMapImage, base)) {
        return KEST_RESULT_OK;
    }
    if (gainMapImage->width != base->width || gainMapImage->height != base->height) {
        scratch->scaledGainMap.reset(kestImageCreateEmpty());
        if (!scratch->scaledGainMap) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        const kestCropRect whole = { 0, 0, gainMapImage->width, gainMapImage->height };
        KEST_CHECK_RESULT(kestImageSetViewRect(scratch->scaledGainMap.get(), gainMapImage, &whole));
        KEST_CHECK_RESULT(kestImageScaleInSlices(scratch->scaledGainMap.get(), base->width, base->height, maxThreads, diag));
        gainMapImage = scratch->scaledGainMap.get();
    }
    kestRGBImage * rgb = &scratch->gainMapRGB;
    kestRGBImageSetDefaults(rgb, gainMapImage);
    rgb->maxThreads = maxThreads > 1 ? maxThreads : 1;
    scratch->gainMapRGBIsView = viewAsGray(gainMapImage, rgb);
    if (!scratch->gainMapRGBIsView) {
        KEST_CHECK_RESULT(kestRGBImageAllocatePixels(rgb));
        KEST_CHECK_RESULT(kestImageYUVToRGB(gainMapImage, rgb));
    }
    if (!kestPrepareRGBChannelLayout(rgb, &scratch->plan->gainMapLayout)) {
        kestDiagnosticsPrintf(diag, "Unsupported RGB color space");
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    scratch->plan->gainMapRGB = rgb;
    return KEST_RESULT_OK;
}

// Rows per band: for a YUV base, the band's converted rows and the output rows made from them
// (about 1.4 MiB at 3840 pixels a row) are mostly still in the second-level cache when they are
// read; bands are also the unit the threads take in turn.
constexpr uint32_t kBandRows = 32;
// Rows converted beyond a band: at most two above (the view starts on an even row, as a 4:2:0
// view must) and one below.
constexpr uint32_t kBandMarginRows = 3;

// What the threads share: the plan, one result per band (in row order, so that sums and the
// first NaN do not depend on which thread took which band), and each thread's converted base rows.
struct BandContext {
    const kestGainMapApplyPlan * plan;
    kestGainMapSliceResult * bands;
    uint8_t * convertedRows[kMaxRowSlices];
    uint8_t * doubledGainRows[kMaxRowSlices];
};

// A thread's buffer, allocated on its first band.
uint8_t * threadBuffer(uint8_t *& buffer, uint64_t bytes)
{
    if (!buffer) {
        buffer = static_cast<uint8_t *>(kestAllocU64(bytes));
    }
    return buffer;
}

// The rows of the YUV base converted for band [start, end). A view's conversion treats its first
// and last rows as image edges, where upsampled chroma has no row beyond to blend with; a row of
// margin on each side makes every band row come out as in the whole image's conversion.
kestCropRect bandView(const kestImage * image, uint32_t start, uint32_t end)
{
    const uint32_t top = start == 0 ? 0 : (start - 1) & ~1u;
    const uint32_t bottom = end + 1 < image->height ? end + 1 : image->height;
    return { 0, top, image->width, bottom - top };
}

kestResult convertBand(const kestGainMapApplyPlan & plan, const kestCropRect & rect, uint8_t * pixels)
{
    kestImage view;
    memset(&view, 0, sizeof(view));
    KEST_CHECK_RESULT(kestImageSetViewRect(&view, plan.yuvBase, &rect));
    kestRGBImage rgb = *plan.base;
    rgb.height = rect.height;
    rgb.pixels = pixels;
    rgb.maxThreads = 1; // the bands are the threads' work
    return kestImageYUVToRGB(&view, &rgb);
}

// The base rows of a band: the base image's own, or a YUV base's converted into rows of the
// thread's own. Null on failure, with result->failure set.
const uint8_t * baseRowsOfBand(BandContext * context, uint32_t slice, uint32_t firstRow, uint32_t rowCount, kestGainMapSliceResult * result)
{
    const kestGainMapApplyPlan & plan = *context->plan;
    const uint64_t rowBytes = plan.base->rowBytes;
    if (!plan.yuvBase) {
        return plan.base->pixels + firstRow * rowBytes;
    }
    uint8_t * rows = threadBuffer(context->convertedRows[slice], rowBytes * (kBandRows + kBandMarginRows));
    if (!rows) {
        result->failure = KEST_RESULT_OUT_OF_MEMORY;
        return nullptr;
    }
    const kestCropRect rect = bandView(plan.yuvBase, firstRow, firstRow + rowCount);
    result->failure = convertBand(plan, rect, rows);
    return result->failure == KEST_RESULT_OK ? rows + (firstRow - rect.y) * rowBytes : nullptr;
}

// The gain map rows of a band: none, the base-sized gain map's own, or a half-size one's doubled
// into rows of the thread's own. Fails (null, result->failure set) only when a gain is applied.
const uint8_t * gainRowsOfBand(BandContext * context, uint32_t slice, uint32_t firstRow, uint32_t rowCount, kestGainMapSliceResult * result)
{
    const kestGainMapApplyPlan & plan = *context->plan;
    const kestRGBImage * gain = plan.gainMapRGB;
    if (!gain) {
        return nullptr;
    }
    if (!plan.gainMapToDouble) {
        return gain->pixels + static_cast<uint64_t>(firstRow) * gain->rowBytes;
    }
    uint8_t * window = threadBuffer(context->doubledGainRows[slice], static_cast<uint64_t>(gain->rowBytes) * kestDoublingWindowRows(kBandRows));
    if (!window) {
        result->failure = KEST_RESULT_OUT_OF_MEMORY;
        return nullptr;
    }
    const kestImage * half = plan.gainMapToDouble;
    uint32_t offset = 0;
    result->failure = kestDoubleRowsIntoWindow(half->yuvPlanes[KEST_CHAN_Y], half->yuvRowBytes[KEST_CHAN_Y], half->width, half->height, firstRow,
                                               firstRow + rowCount, window, gain->rowBytes, &offset);
    return result->failure == KEST_RESULT_OK ? window + static_cast<uint64_t>(offset) * gain->rowBytes : nullptr;
}

void applyBand(void * opaque, uint32_t slice, uint32_t firstRow, uint32_t rowCount)
{
    BandContext * context = static_cast<BandContext *>(opaque);
    kestGainMapSliceResult * result = &context->bands[firstRow / kBandRows];
    const uint8_t * baseRows = baseRowsOfBand(context, slice, firstRow, rowCount, result);
    if (!baseRows) {
        return;
    }
    const uint8_t * gainRows = gainRowsOfBand(context, slice, firstRow, rowCount, result);
    if (result->failure != KEST_RESULT_OK) {
        return;
    }
    kestGainMapApplyRows(context->plan, { baseRows, gainRows, firstRow, rowCount }, result);
}

uint16_t lightLevel(double v)
{
    const double rounded = floor(v + 0.5);
    return rounded < 0.0 ? 0 : (rounded > 65535.0 ? 65535 : static_cast<uint16_t>(rounded));
}

// Runs the bands over the threads the output image allows; reports the first NaN in raster order.
kestResult runPlan(const kestGainMapApplyPlan * plan, kestContentLightLevelInformationBox * clli, kestDiagnostics * diag)
{
    const uint32_t height = plan->base->height;
    const uint32_t bandCount = (height + kBandRows - 1) / kBandRows;
    BandContext context;
    memset(&context, 0, sizeof(context));
    context.plan = plan;
    context.bands = static_cast<kestGainMapSliceResult *>(kestAllocU64(sizeof(kestGainMapSliceResult) * static_cast<uint64_t>(bandCount)));
    if (!context.bands) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    memset(context.bands, 0, sizeof(kestGainMapSliceResult) * bandCount);
    kestRunRowBands(height, kBandRows, plan->output->maxThreads, applyBand, &context);
    for (uint32_t k = 0; k < kMaxRowSlices; ++k) {
        kestFree(context.convertedRows[k]);
        kestFree(context.doubledGainRows[k]);
    }
    OwnedBytes bandsOwner(reinterpret_cast<uint8_t *>(context.bands));

    float maxLinear = 0.0f;
    double sumPixelMax = 0.0;
    for (uint32_t k = 0; k < bandCount; ++k) {
        const kestGainMapSliceResult & r = context.bands[k];
        if (r.failure != KEST_RESULT_OK) {
            return r.failure;
        }
        if (r.foundNaN) {
            kestDiagnosticsPrintf(diag, "Degenerate gain map parameters produce NaN at pixel (%u, %u)", r.nanX, r.nanY);
            return KEST_RESULT_INVALID_TONE_MAPPED_IMAGE;
        }
        maxLinear = r.maxLinear > maxLinear ? r.maxLinear : maxLinear;
        sumPixelMax += r.sumPixelMax;
    }
    if (clli && plan->gainMapRGB) {
        const double pixelCount = static_cast<double>(plan->base->width) * plan->base->height;
        clli->maxCLL = lightLevel(static_cast<double>(maxLinear) * 203.0);
        clli->maxPALL = lightLevel(sumPixelMax / pixelCount * 203.0);
    }
    return KEST_RESULT_OK;
}

kestResult buildMatrix(kestColorPrimaries from, kestColorPrimaries to, bool * used, kestMatrix3x3 matrix, float rows[9], kestDiagnostics * diag)
{
    *used = from != to;
    if (*used && !kestRGBToRGBMatrix(from, to, matrix)) {
        kestDiagnosticsPrintf(diag, "Unsupported RGB color space conversion");
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    for (int i = 0; i < 9; ++i) {
        rows[i] = *used ? static_cast<float>(matrix[i / 3][i % 3]) : 0.0f;
    }
    return KEST_RESULT_OK;
}

bool rowsHoldWidth(const kestRGBImage * rgb, const kestRGBChannelLayout & layout)
{
    return rgb->pixels && rgb->rowBytes >= static_cast<uint64_t>(rgb->width) * layout.pixelBytes;
}

// Whether a YUV base can be converted straight into the output's memory, each base row at the
// end of its output row: the chunked loops, going left to right, then read every chunk before
// writing over it, which saves allocating (and first touching) a whole base image.
bool canConvertBaseIntoOutput(const kestRGBImage * baseRGB, const kestRGBImage * output)
{
    kestRGBChannelLayout baseLayout, outputLayout;
    if (output->avoidAcceleratedPaths || output->format == KEST_RGB_FORMAT_RGB_565 || kestRGBFormatIsGray(output->format)) {
        return false;
    }
    return kestPrepareRGBChannelLayout(baseRGB, &baseLayout) && kestPrepareRGBChannelLayout(output, &outputLayout) &&
           baseLayout.pixelBytes <= outputLayout.pixelBytes;
}

// Both entry points past their own checks. baseInOutput: baseImage is a view of
// toneMappedImage's allocated pixels (canConvertBaseIntoOutput held). yuvBase: baseImage only
// describes the RGB rows the slices convert yuvBase into (no pixels; weight not 0).
kestResult applyGainMap(const kestRGBImage * baseImage,
                        kestColorPrimaries baseColorPrimaries,
                        kestTransferCharacteristics baseTransferCharacteristics,
                        const kestGainMap * gainMap,
                        float hdrHeadroom,
                        kestColorPrimaries outputColorPrimaries,
                        kestTransferCharacteristics outputTransferCharacteristics,
                        kestRGBImage * toneMappedImage,
                        kestContentLightLevelInformationBox * clli,
                        kestDiagnostics * diag,
                        bool baseInOutput,
                        const kestImage * yuvBase)
{
    // Written so that NaN fails too.
    if (!(hdrHeadroom >= 0.0f)) {
        kestDiagnosticsPrintf(diag, "hdrHeadroom should be >= 0, got %f", static_cast<double>(hdrHeadroom));
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    if (!baseImage || (!baseImage->pixels && !yuvBase) || !gainMap || !gainMap->image || !toneMappedImage) {
        kestDiagnosticsPrintf(diag, "NULL input image");
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    KEST_CHECK_RESULT(kestGainMapValidateMetadata(gainMap, diag));

    kestColorPrimaries mathPrimaries = baseColorPrimaries;
    if (!gainMap->useBaseColorSpace && gainMap->altColorPrimaries != 2) {
        mathPrimaries = gainMap->altColorPrimaries;
    }
    if (!baseInOutput) {
        toneMappedImage->width = baseImage->width;
        toneMappedImage->height = baseImage->height;
        KEST_CHECK_RESULT(kestRGBImageAllocatePixels(toneMappedImage));
    }

    const float weight = gainMapWeightAt(gainMap, hdrHeadroom);
    const bool primariesDiffer = baseColorPrimaries != outputColorPrimaries;
    const bool transfersDiffer = baseTransferCharacteristics != outputTransferCharacteristics;

    ApplyScratch scratch;
    scratch.plan = kestAllocZeroed<kestGainMapApplyPlan>();
    if (!scratch.plan) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    kestGainMapApplyPlan * plan = scratch.plan;
    plan->base = baseImage;
    plan->output = toneMappedImage;
    if (!kestPrepareRGBChannelLayout(baseImage, &plan->baseLayout) ||
        !kestPrepareRGBChannelLayout(toneMappedImage, &plan->outputLayout)) {
        kestDiagnosticsPrintf(diag, "Unsupported RGB color space");
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    plan->yuvBase = yuvBase;
    if (!yuvBase && !rowsHoldWidth(baseImage, plan->baseLayout)) {
        kestDiagnosticsPrintf(diag, "Base image rows are shorter than its width");
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    if (weight == 0.0f && !yuvBase && !primariesDiffer && !transfersDiffer && sameLayout(baseImage, toneMappedImage)) {
        if (!baseInOutput) {
            copyRows(baseImage, toneMappedImage);
        }
        return KEST_RESULT_OK;
    }
    plan->toLinear = kestToLinearFunction(baseTransferCharacteristics);
    plan->exactEncoding = toneMappedImage->avoidAcceleratedPaths != 0;
    plan->cpu = kestCpuFeaturesDetect();
    plan->encoding.build(kestToGammaFunction(outputTransferCharacteristics), !plan->exactEncoding && (plan->cpu & kCpuAVX512));

    if (weight == 0.0f) {
        // The base rendition alone, re-encoded when its light or layout has to change.
        plan->convertsLight = primariesDiffer || transfersDiffer;
        KEST_CHECK_RESULT(buildMatrix(baseColorPrimaries, outputColorPrimaries, &plan->baseToMath, plan->baseToMathMatrix, plan->baseToMathRows, diag));
        KEST_CHECK_RESULT(buildLinearTable(plan));
        return runPlan(plan, nullptr, diag);
    }

    plan->convertsLight = true;
    KEST_CHECK_RESULT(buildMatrix(baseColorPrimaries, mathPrimaries, &plan->baseToMath, plan->baseToMathMatrix, plan->baseToMathRows, diag));
    KEST_CHECK_RESULT(buildMatrix(mathPrimaries, outputColorPrimaries, &plan->mathToOutput, plan->mathToOutputMatrix, plan->mathToOutputRows, diag));
    KEST_CHECK_RESULT(prepareGainMapRGB(&scratch, gainMap, baseImage, toneMappedImage->maxThreads, diag));
    KEST_CHECK_RESULT(buildFactorTables(plan, gainMap, weight));
    KEST_CHECK_RESULT(buildLinearTable(plan));
    return runPlan(plan, clli, diag);
}

} // namespace

extern "C" {

kestResult kestRGBImageApplyGainMap(const kestRGBImage * baseImage,
                                    kestColorPrimaries baseColorPrimaries,
                                    kestTransferCharacteristics baseTransferCharacteristics,
                                    const kestGainMap * gainMap,
                                    float hdrHeadroom,
                                    kestColorPrimaries outputColorPrimaries,
                                    kestTransferCharacteristics outputTransferCharacteristics,
                                    kestRGBImage * toneMappedImage,
                                    kestContentLightLevelInformationBox * clli,
                                    kestDiagnostics * diag)
{
    kestDiagnosticsClearError(diag);
    return applyGainMap(baseImage, baseColorPrimaries, baseTransferCharacteristics, gainMap, hdrHeadroom, outputColorPrimaries,
                        outputTransferCharacteristics, toneMappedImage, clli, diag, false, nullptr);
}

kestResult kestImageApplyGainMap(const kestImage * baseImage,
                                 const kestGainMap * gainMap,
                                 float hdrHeadroom,
                                 kestColorPrimaries outputColorPrimaries,
                                 kestTransferCharacteristics outputTransferCharacteristics,
                                 kestRGBImage * toneMappedImage,
                                 kestContentLightLevelInformationBox * clli,
                                 kestDiagnostics * diag)
{
    kestDiagnosticsClearError(diag);
    if (!baseImage || !gainMap || !toneMappedImage) {
        kestDiagnosticsPrintf(diag, "NULL input image");
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    if (baseImage->icc.size != 0 || gainMap->altICC.size != 0) {
        kestDiagnosticsPrintf(diag, "Tone mapping for images with ICC profiles is not supported");
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    if (!(hdrHeadroom >= 0.0f)) {
        // Refused before the base conversion, which would be wasted.
        kestDiagnosticsPrintf(diag, "hdrHeadroom should be >= 0, got %f", static_cast<double>(hdrHeadroom));
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    kestRGBImage baseRGB;
    kestRGBImageSetDefaults(&baseRGB, baseImage);
    baseRGB.maxThreads = toneMappedImage->maxThreads > 1 ? toneMappedImage->maxThreads : 1;
    if (gainMap->image && canConvertBaseIntoOutput(&baseRGB, toneMappedImage)) {
        // Checked before the output is allocated, as the other path does.
        KEST_CHECK_RESULT(kestGainMapValidateMetadata(gainMap, diag));
        if (gainMapWeightAt(gainMap, hdrHeadroom) != 0.0f) {
            // Converted band by band inside the slices (the base rendition alone, weight 0, may
            // be a plain copy of the converted base and takes the path below).
            baseRGB.rowBytes = baseImage->width * kestRGBImagePixelSize(&baseRGB);
            return applyGainMap(&baseRGB, baseImage->colorPrimaries, baseImage->transferCharacteristics, gainMap, hdrHeadroom, outputColorPrimaries,
                                outputTransferCharacteristics, toneMappedImage, clli, diag, false, baseImage);
        }
        toneMappedImage->width = baseImage->width;
        toneMappedImage->height = baseImage->height;
        KEST_CHECK_RESULT(kestRGBImageAllocatePixels(toneMappedImage));
        // Output pixel x lies at or before base pixel x, so writing never overtakes reading.
        const uint32_t baseRowSize = baseImage->width * kestRGBImagePixelSize(&baseRGB);
        const uint32_t outputRowSize = baseImage->width * kestRGBImagePixelSize(toneMappedImage);
        baseRGB.pixels = toneMappedImage->pixels + (outputRowSize - baseRowSize);
        baseRGB.rowBytes = toneMappedImage->rowBytes;
        KEST_CHECK_RESULT(kestImageYUVToRGB(baseImage, &baseRGB));
        return applyGainMap(&baseRGB, baseImage->colorPrimaries, baseImage->transferCharacteristics, gainMap, hdrHeadroom, outputColorPrimaries,
                            outputTransferCharacteristics, toneMappedImage, clli, diag, true, nullptr);
    }
    kestResult result = kestRGBImageAllocatePixels(&baseRGB);
    if (result == KEST_RESULT_OK) {
        result = kestImageYUVToRGB(baseImage, &baseRGB);
    }
    if (result == KEST_RESULT_OK) {
        result = kestRGBImageApplyGainMap(&baseRGB, baseImage->colorPrimaries, baseImage->transferCharacteristics, gainMap, hdrHeadroom,
                                          outputColorPrimaries, outputTransferCharacteristics, toneMappedImage, clli, diag);
    }
    kestRGBImageFreePixels(&baseRGB);
    return result;
}

} // extern "C"
