// The general YUV to RGB loop: one pixel at a time, every matrix mode, chroma filter, output
// layout and alpha multiply mode. It is the reference that every faster loop must match.
#include <cmath>
#include <cstring>

#include "core/memory.h"
#include "core/result.h"
#include "pixel/reformat.h"

namespace {

// Converts planar YUV samples to packed RGB or gray pixels by way of float fractions. Luma goes
// through a lookup table, chroma is fetched by nearest or bilinear sampling, the matrix mode mixes
// them, and the result is clamped, optionally scaled by alpha and quantised into the output
// layout. The entry point builds the tables, picks a converter for one-byte or two-byte samples
// and frees the tables last, because the converter only refers to them. The alpha plane is read to
// scale colour; the output's own alpha channel is not written here.
template <typename Sample>
inline uint32_t readSample(const uint8_t * row, uint32_t x, uint32_t maxChannel)
{
    Sample s;
    // Copying the bytes works at any address, where a direct 16-bit load would need alignment.
    memcpy(&s, row + static_cast<size_t>(x) * sizeof(Sample), sizeof(s));
    // Deeper samples may hold garbage above the image depth; never index past the table.
    return (sizeof(Sample) == 1 || s <= maxChannel) ? s : maxChannel;
}

inline void storeChannel(uint8_t * p, uint32_t channelBytes, int32_t v)
{
    if (channelBytes == 1) {
        *p = static_cast<uint8_t>(v);
    } else {
        // The cast keeps just the low 16 bits, so v must already lie within the channel's range.
        // The copy writes it in the machine's byte order at whatever alignment p has.
        const uint16_t w = static_cast<uint16_t>(v);
        memcpy(p, &w, sizeof(w));
    }
}

// The pointers may be null when the image has no chroma; hasColor_ must be true before they are
// read.
struct ChromaPlanes {
    const uint8_t * u;
    const uint8_t * v;
    uint32_t uRowBytes;
    uint32_t vRowBytes;
};

// Column and row of the second tap of the 3:1 bilinear filter: chroma samples sit between two
// luma columns (and rows for 4:2:0), so even positions lean on the previous sample and odd ones
// on the next, clamped at the edges.
inline uint32_t neighbourColumn(uint32_t x, uint32_t width)
{
    const uint32_t cx = x >> 1;
    if (x == 0) {
        return cx;
    }
    // With width 6, x = 4 has cx = 2 and leans on column 1, and x = 3 has cx = 1 and leans on
    // column 2. The last position, x = 5, would need column 3, which does not exist, so it repeats
    // column 2.
    if ((x & 1) == 0) {
        return cx - 1;
    }
    return x == width - 1 ? cx : cx + 1;
}

inline uint32_t neighbourRow(uint32_t y, uint32_t height, bool verticallySubsampled)
{
    const uint32_t cy = verticallySubsampled ? (y >> 1) : y;
    // Without vertical subsampling the second tap is the row itself, so the vertical half of the
    // filter changes nothing.
    if (!verticallySubsampled || y == 0) {
        return cy;
    }
    if ((y & 1) == 0) {
        return cy - 1;
    }
    return y == height - 1 ? cy : cy + 1;
}

template <typename Sample>
class GeneralConverter
{
public:
    GeneralConverter(const kestImage * image, kestRGBImage * rgb, const kestReformatState * state, const kestReformatTables & tables)
        : image_(image), rgb_(rgb), state_(state), tables_(tables), yuvMax_(static_cast<uint32_t>(state->yuv.maxChannel)),
          coefficients_(kestMakeChromaCoefficients(state->yuv))
    {
        // A missing U or V plane is treated like monochrome: chroma is never fetched and luma
        // fills all three channels.
        hasColor_ = !state->yuv.formatInfo.monochrome && image->yuvPlanes[KEST_CHAN_U] && image->yuvPlanes[KEST_CHAN_V];
        chroma_ = { image->yuvPlanes[KEST_CHAN_U], image->yuvPlanes[KEST_CHAN_V], image->yuvRowBytes[KEST_CHAN_U],
                    image->yuvRowBytes[KEST_CHAN_V] };
        const bool subsampled = image->yuvFormat == KEST_PIXEL_FORMAT_YUV420 || image->yuvFormat == KEST_PIXEL_FORMAT_YUV422;
        const bool nearest = rgb->chromaUpsampling == KEST_CHROMA_UPSAMPLING_FASTEST ||
                             rgb->chromaUpsampling == KEST_CHROMA_UPSAMPLING_NEAREST;
        // Interpolation makes sense only where chroma has fewer columns than luma. Other formats
        // read their sample directly, whatever upsampling was asked for.
        bilinear_ = subsampled && !nearest;
    }

    // The loop bounds come from the image, so the RGB buffer must have room for the image's width
    // and height.
    void convert(kestAlphaMultiplyMode alphaMultiplyMode)
    {
        const bool gray = kestRGBFormatIsGray(rgb_->format);
        for (uint32_t y = 0; y < image_->height; ++y) {
            const uint8_t * yRow = image_->yuvPlanes[KEST_CHAN_Y] + static_cast<size_t>(y) * image_->yuvRowBytes[KEST_CHAN_Y];
            uint8_t * out = rgb_->pixels + static_cast<size_t>(y) * rgb_->rowBytes;
            for (uint32_t x = 0; x < image_->width; ++x, out += state_->rgb.pixelBytes) {
                const uint32_t luma = readSample<Sample>(yRow, x, yuvMax_);
                const float yf = tables_.tableY[luma];
                float rgbValues[3] = { yf, yf, yf };
                // Gray output needs luma alone, so it skips the chroma work, and from here on only
                // element 0 is used.
                if (!gray && hasColor_) {
                    float cb, cr;
                    fetchChroma(x, y, &cb, &cr);
                    applyMode(luma, yf, cb, cr, rgbValues);
                }
                const int channels = gray ? 1 : 3;
                for (int c = 0; c < channels; ++c) {
                    // Clamping comes before alpha: a value of 1.2 at alpha 0.5 becomes 1.0 and
                    // then 0.5, where the other order would give 0.6.
                    rgbValues[c] = kestClampUnit(rgbValues[c]);
                }
                if (alphaMultiplyMode != KEST_ALPHA_MULTIPLY_MODE_NONE) {
                    applyAlpha(x, y, alphaMultiplyMode, rgbValues, channels);
                }
                store(out, rgbValues, gray);
            }
        }
    }

private:
    float chromaAt(const float * table, const uint8_t * plane, uint32_t rowBytes, uint32_t cx, uint32_t cy) const
    {
        return table[readSample<Sample>(plane + static_cast<size_t>(cy) * rowBytes, cx, yuvMax_)];
    }

    float bilinear(const uint8_t * plane, uint32_t rowBytes, uint32_t x, uint32_t y) const
    {
        const bool vertical = image_->yuvFormat == KEST_PIXEL_FORMAT_YUV420;
        const uint32_t cx = x >> 1;
        const uint32_t cy = vertical ? (y >> 1) : y;
        const uint32_t hx = neighbourColumn(x, image_->width);
        const uint32_t vy = neighbourRow(y, image_->height, vertical);
        const float * t = tables_.tableUV;
        // The weights are 9/16, 3/16, 3/16 and 1/16, the products of 3/4 and 1/4 along each axis,
        // and sum to 1. For 4:2:2, vy equals cy, so they collapse to 3/4 and 1/4 across the row.
        // At a clamped edge the repeated sample takes both shares.
        return 0.5625f * chromaAt(t, plane, rowBytes, cx, cy) + 0.1875f * chromaAt(t, plane, rowBytes, hx, cy) +
               0.1875f * chromaAt(t, plane, rowBytes, cx, vy) + 0.0625f * chromaAt(t, plane, rowBytes, hx, vy);
    }

    void fetchChroma(uint32_t x, uint32_t y, float * cb, float * cr) const
    {
        if (bilinear_) {
            *cb = bilinear(chroma_.u, chroma_.uRowBytes, x, y);
            *cr = bilinear(chroma_.v, chroma_.vRowBytes, x, y);
            return;
        }
        // Each luma position takes the sample of the block it lies in: with a shift of 1, columns
        // 4 and 5 both read chroma column 2.
        const uint32_t cx = x >> state_->yuv.formatInfo.chromaShiftX;
        const uint32_t cy = y >> state_->yuv.formatInfo.chromaShiftY;
        *cb = chromaAt(tables_.tableUV, chroma_.u, chroma_.uRowBytes, cx, cy);
        *cr = chromaAt(tables_.tableUV, chroma_.v, chroma_.vRowBytes, cx, cy);
    }

    void applyMode(uint32_t luma, float yf, float cb, float cr, float out[3]) const
    {
        switch (state_->yuv.mode) {
            case KEST_REFORMAT_MODE_YUV_COEFFICIENTS:
                out[0] = yf + kestRedTerm(coefficients_, cr);
                out[1] = yf - kestGreenTerm(coefficients_, cb, cr);
                out[2] = yf + kestBlueTerm(coefficients_, cb);
                break;
            case KEST_REFORMAT_MODE_IDENTITY:
                // Here the planes hold the colours themselves: green in Y, blue in U and red in V.
                out[0] = cr;
                out[1] = yf;
                out[2] = cb;
                break;
            case KEST_REFORMAT_MODE_YCGCO: {
                // U carries Cg and V carries Co. Pure red has Y = 0.25, Cg = -0.25 and Co = 0.5,
                // so t = 0.5, which gives green 0, blue 0 and red 1.
                const float t = yf - cb;
                out[1] = yf + cb;
                out[2] = t - cr;
                out[0] = t + cr;
                break;
            }
            default:
                applyLosslessYCgCo(luma, cb, cr, out);
                break;
        }
    }

    // YCgCo-R is an integer lifting transform: undo it on the raw samples.
    void applyLosslessYCgCo(uint32_t luma, float cb, float cr, float out[3]) const
    {
        const float yuvMaxF = static_cast<float>(yuvMax_);
        // The table gave a fraction, so scaling by the maximum and rounding recovers the signed
        // integer. The floor matters for negatives: -11 + 0.5 is -10.5, which floors back to -11,
        // while a bare cast would give -10.
        const int32_t cg = static_cast<int32_t>(floorf(cb * yuvMaxF + 0.5f));
        const int32_t co = static_cast<int32_t>(floorf(cr * yuvMaxF + 0.5f));
        // Luma 54, cg = -11 and co = 80 give t = 54 + 6 = 60, since -11 >> 1 is -6. Then g = 49, b
        // = 60 - 40 = 20 and r = 20 + 80 = 100. Red is built from blue, so blue must come first.
        const int32_t t = static_cast<int32_t>(luma) - (cg >> 1);
        const int32_t rgbMax = state_->rgb.maxChannel;
        const int32_t g = clampInt(t + cg, rgbMax);
        const int32_t b = clampInt(t - (co >> 1), rgbMax);
        const int32_t r = clampInt(b + co, rgbMax);
        // Back to fractions of the RGB range, because the clamp, alpha and store steps expect the
        // same scale from every mode.
        out[0] = static_cast<float>(r) / state_->rgb.maxChannelF;
        out[1] = static_cast<float>(g) / state_->rgb.maxChannelF;
        out[2] = static_cast<float>(b) / state_->rgb.maxChannelF;
    }

    static int32_t clampInt(int32_t v, int32_t maxValue) { return v < 0 ? 0 : (v > maxValue ? maxValue : v); }

    // Modes other than NONE require an alpha plane with samples as wide as those of the YUV
    // planes.
    void applyAlpha(uint32_t x, uint32_t y, kestAlphaMultiplyMode mode, float values[3], int channels) const
    {
        const uint8_t * alphaRow = image_->alphaPlane + static_cast<size_t>(y) * image_->alphaRowBytes;
        const float a = kestClampUnit(static_cast<float>(readSample<Sample>(alphaRow, x, yuvMax_)) / static_cast<float>(yuvMax_));
        // Full alpha leaves the colour unchanged in both modes.
        if (a >= 1.0f) {
            return;
        }
        for (int c = 0; c < channels; ++c) {
            // Zero alpha gives black in both modes, which also keeps the division below from
            // dividing by zero.
            if (a <= 0.0f) {
                values[c] = 0.0f;
            } else if (mode == KEST_ALPHA_MULTIPLY_MODE_MULTIPLY) {
                values[c] *= a;
            } else {
                // Colour brighter than its alpha would leave the unit range: 0.6 / 0.5 is 1.2 and
                // is capped at 1.
                const float v = values[c] / a;
                values[c] = v < 1.0f ? v : 1.0f;
            }
        }
    }

    void store(uint8_t * out, const float values[3], bool gray) const
    {
        const kestRGBChannelLayout & layout = state_->rgb;
        if (gray) {
            storeChannel(out + layout.offsetBytesGray, layout.channelBytes, kestQuantize(values[0], layout.maxChannelF));
            return;
        }
        const int32_t r = kestQuantize(values[0], layout.maxChannelF);
        const int32_t g = kestQuantize(values[1], layout.maxChannelF);
        const int32_t b = kestQuantize(values[2], layout.maxChannelF);
        if (rgb_->format == KEST_RGB_FORMAT_RGB_565) {
            // Keeps the top 5, 6 and 5 bits of 8-bit values, with red highest: r = 255, g = 128, b
            // = 0 packs to 31 << 11 | 32 << 5, or 0xFC00.
            const uint16_t packed = static_cast<uint16_t>(((r >> 3) & 31) << 11 | ((g >> 2) & 63) << 5 | ((b >> 3) & 31));
            memcpy(out, &packed, sizeof(packed));
            return;
        }
        storeChannel(out + layout.offsetBytesR, layout.channelBytes, r);
        storeChannel(out + layout.offsetBytesG, layout.channelBytes, g);
        storeChannel(out + layout.offsetBytesB, layout.channelBytes, b);
    }

    const kestImage * image_;
    kestRGBImage * rgb_;
    const kestReformatState * state_;
    const kestReformatTables & tables_;
    // Largest YUV sample value: the limit for table indexes and the divisor that turns alpha
    // samples into fractions.
    uint32_t yuvMax_;
    kestChromaCoefficients coefficients_;
    ChromaPlanes chroma_;
    bool hasColor_;
    bool bilinear_;
};

} // namespace

kestResult kestYUVToRGBGeneral(const kestImage * image,
                               kestRGBImage * rgb,
                               const kestReformatState * state,
                               kestAlphaMultiplyMode alphaMultiplyMode)
{
    kestReformatTables tables;
    KEST_CHECK_RESULT(kestReformatTablesCreate(state, &tables));
    // The sample width is settled once here, so the pixel loop has no branch on it.
    if (state->yuv.channelBytes == 1) {
        GeneralConverter<uint8_t>(image, rgb, state, tables).convert(alphaMultiplyMode);
    } else {
        GeneralConverter<uint16_t>(image, rgb, state, tables).convert(alphaMultiplyMode);
    }
    kestReformatTablesDestroy(&tables);
    return KEST_RESULT_OK;
}
