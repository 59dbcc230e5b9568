// Conversion state preparation, lookup tables and the alpha copy/fill routines shared by both
// conversion directions.
#include "pixel/sample_access.h"
#include "pixel/reformat.h"

#include <cstring>

#include "core/memory.h"
#include "pixel/color.h"

namespace {

// H.273 MatrixCoefficients with a conversion of their own or none at all.
constexpr uint16_t kMatrixIdentity = 0;
constexpr uint16_t kMatrixYCgCo = 8;
constexpr uint16_t kMatrixYCgCoRe = 16;
constexpr uint16_t kMatrixYCgCoRo = 17;

// Later code relies on this list: depth - 8 never wraps, and 1 << depth fits an int.
bool isSupportedDepth(uint32_t depth)
{
    return depth == 8 || depth == 10 || depth == 12 || depth == 16;
}

// Channel offsets in units of the channel size; -1 for absent channels.
struct FormatOffsets {
    int r, g, b, a, gray;
};
// Indexed directly by the format value, so the rows must stay in enum order.
constexpr FormatOffsets kFormatOffsets[KEST_RGB_FORMAT_COUNT] = {
    { 0, 1, 2, -1, -1 },  // RGB
    { 0, 1, 2, 3, -1 },   // RGBA
    { 1, 2, 3, 0, -1 },   // ARGB
    { 2, 1, 0, -1, -1 },  // BGR
    { 2, 1, 0, 3, -1 },   // BGRA
    { 3, 2, 1, 0, -1 },   // ABGR
    { 0, 0, 0, -1, -1 },  // RGB_565: one packed word
    { -1, -1, -1, -1, 0 }, // GRAY
    { -1, -1, -1, 1, 0 },  // GRAYA
    { -1, -1, -1, 0, 1 },  // AGRAY
};

// An absent channel becomes offset 0, the same as a channel that comes first, so the layout alone
// can't tell whether alpha or gray exists; the format has to be consulted. Offset 3 with two-byte
// channels gives 6.
uint32_t offsetBytes(int offset, uint32_t channelBytes)
{
    return offset < 0 ? 0 : static_cast<uint32_t>(offset) * channelBytes;
}

// Validates everything before writing, so a rejected image leaves the layout as it was.
bool prepareRGBSide(const kestRGBImage * rgb, kestRGBChannelLayout * layout)
{
    // The format check also keeps the table index below in bounds.
    if (!isSupportedDepth(rgb->depth) || rgb->format >= KEST_RGB_FORMAT_COUNT) {
        return false;
    }
    // Float pixels are accepted only as 16-bit samples, and never in the packed 565 word.
    if (rgb->isFloat) {
        if (rgb->depth != 16 || rgb->format == KEST_RGB_FORMAT_RGB_565) {
            return false;
        }
    } else if (rgb->format == KEST_RGB_FORMAT_RGB_565 && rgb->depth != 8) {
        // 565 is described as depth 8 although its channels are narrower, so its channelBytes is 1
        // and its maxChannel 255.
        return false;
    }
    const FormatOffsets & offsets = kFormatOffsets[rgb->format];
    layout->channelBytes = rgb->depth > 8 ? 2 : 1;
    layout->pixelBytes = kestRGBImagePixelSize(rgb);
    layout->offsetBytesR = offsetBytes(offsets.r, layout->channelBytes);
    layout->offsetBytesG = offsetBytes(offsets.g, layout->channelBytes);
    layout->offsetBytesB = offsetBytes(offsets.b, layout->channelBytes);
    layout->offsetBytesA = offsetBytes(offsets.a, layout->channelBytes);
    layout->offsetBytesGray = offsetBytes(offsets.gray, layout->channelBytes);
    layout->maxChannel = (1 << rgb->depth) - 1;
    layout->maxChannelF = static_cast<float>(layout->maxChannel);
    return true;
}

// Returns true for combinations that must be rejected. Codes not caught here, other than those
// with a mode of their own, go on to the luma coefficient path.
bool isRefusedMatrix(uint16_t mc, kestRange range, kestPixelFormat format)
{
    // Reserved codes, and those whose conversion is not a fixed per-pixel matrix
    // (constant luminance, ICtCp, SMPTE ST 2085).
    if (mc == 3 || mc == 10 || mc == 11 || mc == 13 || mc == 14 || mc > kMatrixYCgCoRo) {
        return true;
    }
    // The YCgCo family is accepted in full range only.
    if ((mc == kMatrixYCgCo || mc == kMatrixYCgCoRe || mc == kMatrixYCgCoRo) && range == KEST_RANGE_LIMITED) {
        return true;
    }
    // GBR keeps full-resolution colour planes by definition.
    return mc == kMatrixIdentity && format != KEST_PIXEL_FORMAT_YUV444 && format != KEST_PIXEL_FORMAT_YUV400;
}

kestReformatMode modeForMatrix(uint16_t mc)
{
    switch (mc) {
        case kMatrixIdentity:
            return KEST_REFORMAT_MODE_IDENTITY;
        case kMatrixYCgCo:
            return KEST_REFORMAT_MODE_YCGCO;
        case kMatrixYCgCoRe:
            return KEST_REFORMAT_MODE_YCGCO_RE;
        case kMatrixYCgCoRo:
            return KEST_REFORMAT_MODE_YCGCO_RO;
        default:
            return KEST_REFORMAT_MODE_YUV_COEFFICIENTS;
    }
}

bool prepareYUVSide(const kestImage * image, kestYUVColorInfo * yuv)
{
    // Has to come before the shifts below, which assume a supported depth of at least 8.
    if (!isSupportedDepth(image->depth) || image->yuvFormat < KEST_PIXEL_FORMAT_YUV444 ||
        image->yuvFormat > KEST_PIXEL_FORMAT_YUV400 || image->yuvRange > KEST_RANGE_FULL) {
        return false;
    }
    if (isRefusedMatrix(image->matrixCoefficients, image->yuvRange, image->yuvFormat)) {
        return false;
    }
    float coeffs[3];
    kestComputeLumaCoefficients(image, coeffs);
    yuv->kr = coeffs[0];
    yuv->kg = coeffs[1];
    yuv->kb = coeffs[2];

    const uint32_t depth = image->depth;
    yuv->channelBytes = depth > 8 ? 2 : 1;
    yuv->depth = depth;
    yuv->range = image->yuvRange;
    yuv->maxChannel = (1 << depth) - 1;
    const bool full = image->yuvRange == KEST_RANGE_FULL;
    // The bias is the code that maps to 0 and the range is the distance to 1. Limited 10-bit luma
    // has bias 16 << 2 = 64 and range 219 << 2 = 876, so 64 becomes 0.0 and 940 becomes 1.0.
    yuv->biasY = full ? 0.0f : static_cast<float>(16 << (depth - 8));
    // Neutral chroma sits at the midpoint in both ranges: 128 at 8 bits, 512 at 10. Limited 8-bit
    // chroma codes 16 and 240 thus become -0.5 and 0.5.
    yuv->biasUV = static_cast<float>(1 << (depth - 1));
    yuv->rangeY = full ? static_cast<float>(yuv->maxChannel) : static_cast<float>(219 << (depth - 8));
    yuv->rangeUV = full ? static_cast<float>(yuv->maxChannel) : static_cast<float>(224 << (depth - 8));
    kestGetPixelFormatInfo(image->yuvFormat, &yuv->formatInfo);
    yuv->mode = modeForMatrix(image->matrixCoefficients);
    if (yuv->mode != KEST_REFORMAT_MODE_YUV_COEFFICIENTS) {
        // The other modes don't use luma weights, so whatever was computed above is cleared rather
        // than left to look meaningful.
        yuv->kr = yuv->kg = yuv->kb = 0.0f;
    }
    return true;
}

// Sample must match the destination's storage width, which kestFillAlpha picks from the depth.
template <typename Sample>
void fillAlpha(const kestAlphaParams & p, uint32_t value)
{
    for (uint32_t y = 0; y < p.height; ++y) {
        // Widening y first makes the row offset a size_t product, so it can't wrap at 32 bits on
        // 64-bit platforms.
        uint8_t * dst = p.dstPlane + static_cast<size_t>(y) * p.dstRowBytes + p.dstOffsetBytes;
        // Stepping by the pixel size touches just the alpha sample, which lets the same loop serve
        // a separate plane and interleaved pixels.
        for (uint32_t x = 0; x < p.width; ++x, dst += p.dstPixelBytes) {
            kestStoreSample<Sample>(dst, value);
        }
    }
}

template <typename Src, typename Dst>
void copyAlpha(const kestAlphaParams & p)
{
    // Equal depths copy the integer unchanged, avoiding a float round trip; such samples are not
    // clamped either.
    const bool rescale = p.srcDepth != p.dstDepth;
    const float srcMax = static_cast<float>((1 << p.srcDepth) - 1);
    const float dstMax = static_cast<float>((1 << p.dstDepth) - 1);
    for (uint32_t y = 0; y < p.height; ++y) {
        const uint8_t * src = p.srcPlane + static_cast<size_t>(y) * p.srcRowBytes + p.srcOffsetBytes;
        uint8_t * dst = p.dstPlane + static_cast<size_t>(y) * p.dstRowBytes + p.dstOffsetBytes;
        for (uint32_t x = 0; x < p.width; ++x, src += p.srcPixelBytes, dst += p.dstPixelBytes) {
            const uint32_t s = kestLoadSample<Src>(src);
            if (!rescale) {
                kestStoreSample<Dst>(dst, s);
                continue;
            }
            // Normalises, scales and rounds to nearest: 8-bit 128 to 10 bits is 128 / 255 * 1023 +
            // 0.5 = 514.006, stored as 514.
            int32_t v = static_cast<int32_t>(static_cast<float>(s) / srcMax * dstMax + 0.5f);
            // A two-byte sample can exceed its nominal depth. 1100 in a 10-bit plane scales to 274
            // at 8 bits and is held to 255 instead of wrapping in the narrower store.
            v = v < 0 ? 0 : (v > static_cast<int32_t>(dstMax) ? static_cast<int32_t>(dstMax) : v);
            kestStoreSample<Dst>(dst, static_cast<uint32_t>(v));
        }
    }
}

// Entries are not clamped: in limited 8-bit luma, code 0 gives about -0.073 and code 255 about
// 1.091, so users of the table must expect values outside 0 to 1.
void fillTable(float * table, uint32_t entries, float bias, float range)
{
    for (uint32_t i = 0; i < entries; ++i) {
        table[i] = (static_cast<float>(i) - bias) / range;
    }
}

} // namespace

kestBool kestPrepareReformatState(const kestImage * image, const kestRGBImage * rgb, kestReformatState * state)
{
    // Clears leftovers from earlier use. On KEST_FALSE the state must not be used, since the RGB
    // half may already be filled when the YUV half is rejected.
    memset(state, 0, sizeof(*state));
    // The lossless YCgCo variants carry one (Ro) or two (Re) extra bits in the YUV samples.
    if (image->matrixCoefficients == kMatrixYCgCoRe && image->depth != rgb->depth + 2) {
        // For example, 8-bit RGB needs 10-bit YUV here, and 10-bit RGB needs 12-bit.
        return KEST_FALSE;
    }
    if (image->matrixCoefficients == kMatrixYCgCoRo && image->depth != rgb->depth + 1) {
        return KEST_FALSE;
    }
    if (!prepareRGBSide(rgb, &state->rgb) || !prepareYUVSide(image, &state->yuv)) {
        return KEST_FALSE;
    }
    return KEST_TRUE;
}

kestBool kestPrepareRGBChannelLayout(const kestRGBImage * rgb, kestRGBChannelLayout * layout)
{
    return prepareRGBSide(rgb, layout) ? KEST_TRUE : KEST_FALSE;
}

// Writes the largest code of the destination depth as opaque alpha: 255 at 8 bits, 1023 at 10.
void kestFillAlpha(const kestAlphaParams * params)
{
    if (params->dstDepth <= 8) {
        fillAlpha<uint8_t>(*params, 255);
    } else {
        fillAlpha<uint16_t>(*params, (1u << params->dstDepth) - 1);
    }
}

// Selects the copy loop by storage width alone, one byte up to depth 8 and two above; copyAlpha
// then compares the exact depths, so 10 to 12 bits still rescales.
void kestReformatAlpha(const kestAlphaParams * params)
{
    const bool src8 = params->srcDepth <= 8;
    const bool dst8 = params->dstDepth <= 8;
    if (src8 && dst8) {
        copyAlpha<uint8_t, uint8_t>(*params);
    } else if (src8) {
        copyAlpha<uint8_t, uint16_t>(*params);
    } else if (dst8) {
        copyAlpha<uint16_t, uint8_t>(*params);
    } else {
        copyAlpha<uint16_t, uint16_t>(*params);
    }
}

kestResult kestReformatTablesCreate(const kestReformatState * state, kestReformatTables * tables)
{
    // Clearing both pointers first lets kestReformatTablesDestroy run after a failure at any
    // point.
    tables->tableY = nullptr;
    tables->tableUV = nullptr;
    const kestYUVColorInfo & yuv = state->yuv;
    // One entry per code, 256 at 8 bits and 65536 at 16. Lookups have no spare room, so an index
    // must stay below 1 << depth.
    const uint32_t entries = 1u << yuv.depth;
    tables->tableY = static_cast<float *>(kestAlloc(sizeof(float) * entries));
    if (!tables->tableY) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    fillTable(tables->tableY, entries, yuv.biasY, yuv.rangeY);
    if (yuv.mode == KEST_REFORMAT_MODE_IDENTITY) {
        // GBR: all three planes are normalised like luma.
        tables->tableUV = tables->tableY;
        return KEST_RESULT_OK;
    }
    tables->tableUV = static_cast<float *>(kestAlloc(sizeof(float) * entries));
    if (!tables->tableUV) {
        // Releases the luma table that was already built, so a failed call leaves nothing for the
        // caller to free.
        kestReformatTablesDestroy(tables);
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    fillTable(tables->tableUV, entries, yuv.biasUV, yuv.rangeUV);
    return KEST_RESULT_OK;
}

void kestReformatTablesDestroy(kestReformatTables * tables)
{
    // In identity mode both pointers name one allocation, and this comparison keeps it from being
    // freed twice.
    if (tables->tableUV != tables->tableY) {
        kestFree(tables->tableUV);
    }
    kestFree(tables->tableY);
    // With both pointers null, calling this again can't free the same memory a second time.
    tables->tableY = nullptr;
    tables->tableUV = nullptr;
}
