// The general RGB to Y'CbCr loop: one pixel at a time, every matrix mode, layout, depth and alpha
// multiply mode, chroma averaged over 2x2 (4:2:0) or 2x1 (4:2:2) blocks. It is the reference that
// the specialised loops must match.
#include <cmath>
#include <initializer_list>

#include "pixel/reformat.h"
#include "pixel/sample_access.h"

namespace {

// Callers skip this for KEST_ALPHA_MULTIPLY_MODE_NONE, because each mode other than MULTIPLY falls
// through to the division.
inline float applyAlpha(float v, float a, kestAlphaMultiplyMode mode)
{
    // Zero alpha gives black in both directions, and returning here keeps the division below away
    // from a zero divisor.
    if (a <= 0.0f) {
        return 0.0f;
    }
    if (a >= 1.0f) {
        return v;
    }
    if (mode == KEST_ALPHA_MULTIPLY_MODE_MULTIPLY) {
        return v * a;
    }
    // A premultiplied colour can exceed its alpha, so the quotient is capped: 0.6 / 0.5 = 1.2
    // becomes 1.
    const float u = v / a;
    return u < 1.0f ? u : 1.0f;
}

// One pixel before quantisation, as floats without bias. The matrix modes centre cb and cr on
// zero; identity mode puts plain 0 to 1 samples in all three.
struct YCbCr {
    float y, cb, cr;
};

// The two parameters are the storage types of one sample on each side and must agree with the
// channelBytes of the state, as withConverter arranges. The object only borrows its pointers, so
// image, pixels and state have to outlive it.
template <typename RGBSample, typename YUVSample>
class RGBToYUVConverter
{
public:
    RGBToYUVConverter(kestImage * image, const kestRGBImage * rgb, const kestReformatState * state, kestAlphaMultiplyMode mode)
        : image_(image), rgb_(rgb), state_(state), mode_(mode)
    {
        const kestYUVColorInfo & yuv = state->yuv;
        const bool identity = yuv.mode == KEST_REFORMAT_MODE_IDENTITY;
        // Identity mode stores B and R in the chroma planes as ordinary 0 to 1 samples, so they
        // need the luma scale and offset instead of the centred chroma ones.
        chromaRange_ = identity ? yuv.rangeY : yuv.rangeUV;
        chromaBias_ = identity ? yuv.biasY : yuv.biasUV;
    }

    void convertGray()
    {
        const kestRGBChannelLayout & layout = state_->rgb;
        const kestYUVColorInfo & yuv = state_->yuv;
        for (uint32_t y = 0; y < image_->height; ++y) {
            const uint8_t * in = rgb_->pixels + static_cast<size_t>(y) * rgb_->rowBytes;
            uint8_t * out = image_->yuvPlanes[KEST_CHAN_Y] + static_cast<size_t>(y) * image_->yuvRowBytes[KEST_CHAN_Y];
            for (uint32_t x = 0; x < image_->width; ++x, in += layout.pixelBytes) {
                float g = kestLoadSample<RGBSample>(in + layout.offsetBytesGray) / layout.maxChannelF;
                if (mode_ != KEST_ALPHA_MULTIPLY_MODE_NONE) {
                    g = applyAlpha(g, alphaAt(in), mode_);
                }
                kestStoreSample<YUVSample>(out + x * sizeof(YUVSample), kestQuantizeLuma(g, yuv.rangeY, yuv.biasY, yuv.maxChannel));
            }
        }
        fillNeutralChroma();
    }

    // Rows y and y + 1 (y + 1 only when rows is 2), in blocks of two columns from x on.
    void convertColorRows(uint32_t x, uint32_t y, uint32_t rows)
    {
        const uint32_t width = image_->width;
        // Subsampled chroma is written at x >> 1, so x must be even on entry: starting at 3 would
        // average columns 3 and 4 into sample 1, which belongs to columns 2 and 3. With width 5
        // the blocks start at 0, 2 and 4, the last one column wide.
        for (; x < width; x += 2) {
            const uint32_t cols = (x + 1 < width) ? 2 : 1;
            convertBlock(x, y, cols, rows);
        }
    }

private:
    float alphaAt(const uint8_t * pixel) const
    {
        return kestLoadSample<RGBSample>(pixel + state_->rgb.offsetBytesA) / state_->rgb.maxChannelF;
    }

    YCbCr toYCbCr(const uint8_t * pixel) const
    {
        const kestRGBChannelLayout & layout = state_->rgb;
        float r = kestLoadSample<RGBSample>(pixel + layout.offsetBytesR) / layout.maxChannelF;
        float g = kestLoadSample<RGBSample>(pixel + layout.offsetBytesG) / layout.maxChannelF;
        float b = kestLoadSample<RGBSample>(pixel + layout.offsetBytesB) / layout.maxChannelF;
        // Alpha goes in before the matrix, since the cap in applyAlpha acts on each of R, G and B
        // separately and could not be reproduced on Y'CbCr.
        if (mode_ != KEST_ALPHA_MULTIPLY_MODE_NONE) {
            const float a = alphaAt(pixel);
            r = applyAlpha(r, a, mode_);
            g = applyAlpha(g, a, mode_);
            b = applyAlpha(b, a, mode_);
        }
        const kestYUVColorInfo & yuv = state_->yuv;
        switch (yuv.mode) {
            case KEST_REFORMAT_MODE_YUV_COEFFICIENTS: {
                // The order of this float sum matters: the vector kernels add (R + G) + B terms
                // too, and regrouping could change the last bit.
                const float luma = yuv.kr * r + yuv.kg * g + yuv.kb * b;
                // The divisors bring chroma to -0.5 to 0.5. For pure blue with kb = 0.114, luma is
                // 0.114 and cb is 0.886 / 1.772 = 0.5.
                return { luma, (b - luma) / (2.0f * (1.0f - yuv.kb)), (r - luma) / (2.0f * (1.0f - yuv.kr)) };
            }
            case KEST_REFORMAT_MODE_IDENTITY:
                return { g, b, r };
            case KEST_REFORMAT_MODE_YCGCO:
                // Cg travels in the cb slot and Co in the cr slot.
                return { 0.5f * g + 0.25f * (r + b), 0.5f * g - 0.25f * (r + b), 0.5f * (r - b) };
            default:
                return losslessYCgCo(r, g, b);
        }
    }

    // YCgCo-R lifting on integer samples; exactly invertible.
    YCbCr losslessYCgCo(float r, float g, float b) const
    {
        const float maxF = state_->rgb.maxChannelF;
        const int32_t ri = toInteger(r, maxF);
        const int32_t gi = toInteger(g, maxF);
        const int32_t bi = toInteger(b, maxF);
        // Example: R 200, G 100, B 50 give co = 150, t = 50 + 75 = 125, cg = -25 and luma = 125 -
        // 13 = 112. The shifts round down for negative values (-25 >> 1 is -13), and a decoder
        // must round the same way to get the input back.
        const int32_t co = ri - bi;
        const int32_t t = bi + (co >> 1);
        const int32_t cg = gi - t;
        const int32_t luma = t + (cg >> 1);
        const kestYUVColorInfo & yuv = state_->yuv;
        // Dividing by the ranges cancels the multiplication done at quantisation, so the integers
        // arrive there intact and only the bias is added.
        return { static_cast<float>(luma) / yuv.rangeY, static_cast<float>(cg) / yuv.rangeUV, static_cast<float>(co) / yuv.rangeUV };
    }

    static int32_t toInteger(float v, float maxF)
    {
        // Undoes the normalisation by maxChannelF; rounding to nearest absorbs the float error of
        // the division and any alpha step.
        float scaled = v * maxF;
        scaled = scaled < 0.0f ? 0.0f : (scaled > maxF ? maxF : scaled);
        return static_cast<int32_t>(floorf(scaled + 0.5f));
    }

    int32_t toChroma(float v) const
    {
        return kestQuantizeChroma(v, chromaRange_, chromaBias_, state_->yuv.maxChannel);
    }

    // x and y count samples of the plane itself, so callers pass already halved coordinates for
    // subsampled chroma. Widening to size_t before multiplying keeps large images from overflowing
    // 32 bits.
    uint8_t * sampleAt(kestChannelIndex c, uint32_t x, uint32_t y) const
    {
        return image_->yuvPlanes[c] + static_cast<size_t>(y) * image_->yuvRowBytes[c] + static_cast<size_t>(x) * sizeof(YUVSample);
    }

    void storeChroma(uint32_t cx, uint32_t cy, float cb, float cr) const
    {
        kestStoreSample<YUVSample>(sampleAt(KEST_CHAN_U, cx, cy), toChroma(cb));
        kestStoreSample<YUVSample>(sampleAt(KEST_CHAN_V, cx, cy), toChroma(cr));
    }

    // Takes one or two columns and rows. Entries of block beyond cols and rows stay uninitialised,
    // so every later loop must use the same bounds. A 4:0:0 image gets luma only.
    void convertBlock(uint32_t x, uint32_t y, uint32_t cols, uint32_t rows) const
    {
        const kestYUVColorInfo & yuv = state_->yuv;
        YCbCr block[2][2];
        for (uint32_t j = 0; j < rows; ++j) {
            const uint8_t * row = rgb_->pixels + static_cast<size_t>(y + j) * rgb_->rowBytes;
            for (uint32_t i = 0; i < cols; ++i) {
                const YCbCr v = toYCbCr(row + static_cast<size_t>(x + i) * state_->rgb.pixelBytes);
                block[j][i] = v;
                kestStoreSample<YUVSample>(sampleAt(KEST_CHAN_Y, x + i, y + j), kestQuantizeLuma(v.y, yuv.rangeY, yuv.biasY, yuv.maxChannel));
                if (image_->yuvFormat == KEST_PIXEL_FORMAT_YUV444) {
                    storeChroma(x + i, y + j, v.cb, v.cr);
                }
            }
        }
        if (image_->yuvFormat == KEST_PIXEL_FORMAT_YUV422) {
            for (uint32_t j = 0; j < rows; ++j) {
                float cb = 0.0f, cr = 0.0f;
                for (uint32_t i = 0; i < cols; ++i) {
                    cb += block[j][i].cb;
                    cr += block[j][i].cr;
                }
                storeChroma(x >> 1, y + j, cb / static_cast<float>(cols), cr / static_cast<float>(cols));
            }
        } else if (image_->yuvFormat == KEST_PIXEL_FORMAT_YUV420) {
            // Summed row by row from the left, the order the kernels copy to stay bit-identical.
            float cb = 0.0f, cr = 0.0f;
            for (uint32_t j = 0; j < rows; ++j) {
                for (uint32_t i = 0; i < cols; ++i) {
                    cb += block[j][i].cb;
                    cr += block[j][i].cr;
                }
            }
            // Counts the pixels really present: 4 inside the image, 2 on an odd edge, 1 in an odd
            // corner.
            const float count = static_cast<float>(rows * cols);
            storeChroma(x >> 1, y >> 1, cb / count, cr / count);
        }
    }

    void fillNeutralChroma() const
    {
        // The middle code value means no colour: 128 at depth 8, 512 at depth 10.
        const int32_t neutral = 1 << (state_->yuv.depth - 1);
        const uint32_t shiftY = static_cast<uint32_t>(state_->yuv.formatInfo.chromaShiftY);
        // Rounds up so that an odd last row has chroma: height 5 with shift 1 gives 3 rows.
        const uint32_t rows = (image_->height + shiftY) >> shiftY;
        for (kestChannelIndex c : { KEST_CHAN_U, KEST_CHAN_V }) {
            if (!image_->yuvPlanes[c]) {
                continue;
            }
            // Fills the whole row stride, including padding beyond the visible width.
            const uint32_t samples = image_->yuvRowBytes[c] / sizeof(YUVSample);
            for (uint32_t y = 0; y < rows; ++y) {
                for (uint32_t x = 0; x < samples; ++x) {
                    kestStoreSample<YUVSample>(sampleAt(c, x, y), neutral);
                }
            }
        }
    }

    kestImage * image_;
    const kestRGBImage * rgb_;
    const kestReformatState * state_;
    kestAlphaMultiplyMode mode_;
    float chromaRange_;
    float chromaBias_;
};

// Runs fn on the converter for the sample sizes of both sides.
template <typename Fn>
void withConverter(kestImage * image, const kestRGBImage * rgb, const kestReformatState * state, kestAlphaMultiplyMode mode, Fn && fn)
{
    // Any channel size other than one byte is handled as uint16_t.
    const bool rgb8 = state->rgb.channelBytes == 1;
    const bool yuv8 = state->yuv.channelBytes == 1;
    if (rgb8 && yuv8) {
        RGBToYUVConverter<uint8_t, uint8_t> converter(image, rgb, state, mode);
        fn(converter);
    } else if (rgb8) {
        RGBToYUVConverter<uint8_t, uint16_t> converter(image, rgb, state, mode);
        fn(converter);
    } else if (yuv8) {
        RGBToYUVConverter<uint16_t, uint8_t> converter(image, rgb, state, mode);
        fn(converter);
    } else {
        RGBToYUVConverter<uint16_t, uint16_t> converter(image, rgb, state, mode);
        fn(converter);
    }
}

} // namespace

void kestRGBToYUVGeneral(kestImage * image, const kestRGBImage * rgb, const kestReformatState * state, kestAlphaMultiplyMode mode)
{
    // The lambda is generic because each of the four converters is a distinct type.
    withConverter(image, rgb, state, mode, [&](auto & converter) {
        if (kestRGBFormatIsGray(rgb->format)) {
            converter.convertGray();
            return;
        }
        // Rows two at a time from the top; within them, blocks from the left.
        for (uint32_t y = 0; y < image->height; y += 2) {
            converter.convertColorRows(0, y, (y + 1 < image->height) ? 2 : 1);
        }
    });
}

// Converts from column x to the right edge, so it can finish rows whose first x columns a vector
// kernel has done. rows must be 1 or 2, x even, and y even for 4:2:0. It takes the colour path
// without checking for a gray format.
void kestRGBToYUVGeneralBlocks(kestImage * image,
                               const kestRGBImage * rgb,
                               const kestReformatState * state,
                               kestAlphaMultiplyMode mode,
                               uint32_t x,
                               uint32_t y,
                               uint32_t rows)
{
    withConverter(image, rgb, state, mode, [&](auto & converter) { converter.convertColorRows(x, y, rows); });
}
