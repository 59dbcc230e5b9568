// The gain map application loop: base pixel to linear light, gain, primaries, output transfer.
// Every per-sample power and exponential comes from tables built once per call (the base
// transfer per sample value, the gain per gain map sample value); only the output transfer is
// interpolated, unless exact encoding is asked for. This is the reference (exact encoding) and
// the loop for packed and gray layouts; the others take the chunked loops of
// gain_map_apply_chunks.cc.
#include <cmath>

#include "pixel/gain_map_apply.h"
#include "pixel/sample_access.h"

namespace {

// Interleaved R, G, B (and A) samples of 8 or 16 bits, through the linear table.
template <typename Sample>
class TableReader
{
public:
    // The table pointer is borrowed from the plan, so the table must outlive the reader, while the
    // layout is copied.
    explicit TableReader(const kestGainMapApplyPlan & plan)
        : table_(plan.linearTable), layout_(plan.baseLayout), hasAlpha_(kestRGBFormatHasAlpha(plan.base->format)),
          isFloat_(plan.base->isFloat)
    {
    }
    // The coordinates go unused and exist so that applyRows can call either reader alike. The raw
    // sample is the table index with no clamp, unlike in loadFactors, so the table needs an entry
    // for every sample value the base can hold.
    void read(const uint8_t * pixel, uint32_t, uint32_t, float v[3], float * alpha) const
    {
        v[0] = table_[kestLoadSample<Sample>(pixel + layout_.offsetBytesR)];
        v[1] = table_[kestLoadSample<Sample>(pixel + layout_.offsetBytesG)];
        v[2] = table_[kestLoadSample<Sample>(pixel + layout_.offsetBytesB)];
        if (!hasAlpha_) {
            *alpha = 1.0f;
            return;
        }
        // Alpha bypasses the linear table because it carries no transfer function: half floats are
        // decoded, integers divided by the channel maximum, so 51 of 255 gives 0.2.
        const Sample a = kestLoadSample<Sample>(pixel + layout_.offsetBytesA);
        *alpha = isFloat_ ? kestHalfToFloat(static_cast<uint16_t>(a)) : static_cast<float>(a) / layout_.maxChannelF;
    }

private:
    const float * table_;
    kestRGBChannelLayout layout_;
    bool hasAlpha_;
    bool isFloat_;
};

// Packed 565 and gray layouts, one pixel at a time.
class PixelReader
{
public:
    explicit PixelReader(const kestGainMapApplyPlan & plan) : plan_(plan) {}
    // The row pointer is ignored and the pixel is fetched from plan_.base by absolute x and y, so
    // band.base has no influence on this path.
    void read(const uint8_t *, uint32_t x, uint32_t y, float v[3], float * alpha) const
    {
        float rgba[4];
        kestGetRGBAPixel(plan_.base, &plan_.baseLayout, x, y, rgba);
        for (int c = 0; c < 3; ++c) {
            v[c] = plan_.convertsLight ? plan_.toLinear(rgba[c]) : rgba[c];
        }
        *alpha = rgba[3];
    }

private:
    const kestGainMapApplyPlan & plan_;
};

// Interleaved 8- or 16-bit integer samples, or half floats.
template <typename Sample, bool IsHalf>
class SampleWriter
{
public:
    explicit SampleWriter(const kestGainMapApplyPlan & plan)
        : layout_(plan.outputLayout), hasAlpha_(kestRGBFormatHasAlpha(plan.output->format))
    {
    }
    void write(uint8_t * pixel, uint32_t, uint32_t, const float v[3], float alpha) const
    {
        kestStoreSample<Sample>(pixel + layout_.offsetBytesR, quantize(v[0]));
        kestStoreSample<Sample>(pixel + layout_.offsetBytesG, quantize(v[1]));
        kestStoreSample<Sample>(pixel + layout_.offsetBytesB, quantize(v[2]));
        if (hasAlpha_) {
            kestStoreSample<Sample>(pixel + layout_.offsetBytesA, quantize(alpha));
        }
    }

private:
    // Integers are clamped to 0..1, scaled and rounded: 0.5 with a maximum of 255 gives 127.5 +
    // 0.5, stored as 128. Half floats keep values above 1. Their comparison is false for NaN, so a
    // NaN alpha, which the loop's colour check does not catch, is stored as 0.
    Sample quantize(float v) const
    {
        if (IsHalf) {
            return static_cast<Sample>(kestFloatToHalf(v > 0.0f ? v : 0.0f));
        }
        return static_cast<Sample>(kestQuantize(kestClampUnit(v), layout_.maxChannelF));
    }

    kestRGBChannelLayout layout_;
    bool hasAlpha_;
};

// Packed and gray outputs, addressed by coordinates through plan_.output. Values are limited here
// before kestSetRGBAPixel gets them: to 0..1 for integers, to at least 0 for half floats.
class PixelWriter
{
public:
    explicit PixelWriter(const kestGainMapApplyPlan & plan) : plan_(plan) {}
    void write(uint8_t *, uint32_t x, uint32_t y, const float v[3], float alpha) const
    {
        const bool isHalf = plan_.output->isFloat;
        float rgba[4];
        for (int c = 0; c < 3; ++c) {
            rgba[c] = isHalf ? (v[c] > 0.0f ? v[c] : 0.0f) : kestClampUnit(v[c]);
        }
        rgba[3] = isHalf ? (alpha > 0.0f ? alpha : 0.0f) : kestClampUnit(alpha);
        kestSetRGBAPixel(plan_.output, &plan_.outputLayout, x, y, rgba);
    }

private:
    const kestGainMapApplyPlan & plan_;
};

// The gain map samples of one pixel to their factors.
template <typename Sample>
void loadFactors(const kestGainMapApplyPlan & plan, const uint8_t * pixel, float factors[3])
{
    const kestRGBChannelLayout & layout = plan.gainMapLayout;
    const uint32_t offsets[3] = { layout.offsetBytesR, layout.offsetBytesG, layout.offsetBytesB };
    for (int c = 0; c < 3; ++c) {
        uint32_t s = kestLoadSample<Sample>(pixel + offsets[c]);
        // Samples can be stored in a wider type than their depth. With a maximum of 1023, a stored
        // 1500 uses entry 1023 instead of reading past the table.
        s = s < plan.gainMapMaxSample ? s : plan.gainMapMaxSample;
        factors[c] = plan.factorTables[c][s];
    }
}

// Runs whole pixels through all steps in one pass. The light statistics stay in locals and are
// copied to the result at both exits, the normal end and the stop at a NaN.
template <class Reader, class Writer>
void applyRows(const kestGainMapApplyPlan & plan, const kestGainMapBand & band, kestGainMapSliceResult * result)
{
    const Reader reader(plan);
    const Writer writer(plan);
    const kestRGBImage * base = plan.base;
    const kestRGBImage * gain = plan.gainMapRGB;
    const bool gain16 = gain && plan.gainMapLayout.channelBytes == 2;
    float maxLinear = 0.0f;
    double sumPixelMax = 0.0;
    for (uint32_t y = band.firstRow; y < band.firstRow + band.rowCount; ++y) {
        // y counts rows of the whole image, but the band's pointers start at its first row. With
        // firstRow 64 and y 66, base and gain are read at row 2 of the band and output is written
        // at row 66.
        const uint8_t * baseRow = band.base + static_cast<size_t>(y - band.firstRow) * base->rowBytes;
        uint8_t * outRow = plan.output->pixels + static_cast<size_t>(y) * plan.output->rowBytes;
        // A band with gain samples requires plan.gainMapRGB, whose rowBytes is read here. A null
        // band.gain skips the gain and leaves both statistics at 0.
        const uint8_t * gainRow = band.gain ? band.gain + static_cast<size_t>(y - band.firstRow) * gain->rowBytes : nullptr;
        for (uint32_t x = 0; x < base->width; ++x) {
            float v[3];
            float alpha;
            reader.read(baseRow + static_cast<size_t>(x) * plan.baseLayout.pixelBytes, x, y, v, &alpha);
            // This has to precede the gain, since offsets and factors apply to channels in the
            // math primaries.
            if (plan.baseToMath) {
                kestLinearRGBConvertColorSpace(v, plan.baseToMathMatrix);
            }
            if (gainRow) {
                float factors[3];
                const uint8_t * gainPixel = gainRow + static_cast<size_t>(x) * plan.gainMapLayout.pixelBytes;
                if (gain16) {
                    loadFactors<uint16_t>(plan, gainPixel, factors);
                } else {
                    loadFactors<uint8_t>(plan, gainPixel, factors);
                }
                float pixelMax = 0.0f;
                for (int c = 0; c < 3; ++c) {
                    // For example, 0.25 with both offsets at 0.015625 and a factor of 4 becomes
                    // 0.265625 * 4 - 0.015625 = 1.046875.
                    v[c] = (v[c] + plan.baseOffset[c]) * factors[c] - plan.alternateOffset[c];
                    maxLinear = v[c] > maxLinear ? v[c] : maxLinear;
                    pixelMax = v[c] > pixelMax ? v[c] : pixelMax;
                }
                // Light is measured before the conversion to output primaries. A pixel with no
                // positive channel adds 0. The sum is a double because a float would lose small
                // addends once the total grows large.
                sumPixelMax += pixelMax;
            }
            if (plan.mathToOutput) {
                kestLinearRGBConvertColorSpace(v, plan.mathToOutputMatrix);
            }
            // Checked after the last matrix and before encoding, so the NaN pixel is never
            // written, though earlier pixels already are. foundNaN is only ever set to true here,
            // so the caller must pass a result with it cleared.
            if (std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2])) {
                result->foundNaN = true;
                result->nanX = x;
                result->nanY = y;
                result->maxLinear = maxLinear;
                result->sumPixelMax = sumPixelMax;
                return;
            }
            if (plan.convertsLight) {
                for (int c = 0; c < 3; ++c) {
                    // Without exact encoding this loop runs only when the base or output is a
                    // packed or gray layout, so encode serves just those cases.
                    v[c] = plan.exactEncoding ? plan.encoding.exact(v[c]) : plan.encoding.encode(v[c]);
                }
            }
            writer.write(outRow + static_cast<size_t>(x) * plan.outputLayout.pixelBytes, x, y, v, alpha);
        }
    }
    result->maxLinear = maxLinear;
    result->sumPixelMax = sumPixelMax;
}

template <class Reader>
void applyRowsTo(const kestGainMapApplyPlan & plan, const kestGainMapBand & band, kestGainMapSliceResult * result)
{
    const kestRGBImage * out = plan.output;
    // Tested before the depth, because a gray output can also have 8-bit samples and would
    // otherwise get the interleaved writer.
    if (kestGainMapIsPixelLayout(out)) {
        applyRows<Reader, PixelWriter>(plan, band, result);
    } else if (out->depth == 8) {
        applyRows<Reader, SampleWriter<uint8_t, false>>(plan, band, result);
    } else if (out->isFloat) {
        applyRows<Reader, SampleWriter<uint16_t, true>>(plan, band, result);
    } else {
        applyRows<Reader, SampleWriter<uint16_t, false>>(plan, band, result);
    }
}

} // namespace

void kestGainMapApplyRows(const kestGainMapApplyPlan * plan, const kestGainMapBand & band, kestGainMapSliceResult * result)
{
    // The chunked loop returns false before touching output or result, so falling through starts
    // afresh. A true return also covers a stop at a NaN, which must not be run again.
    if (!plan->exactEncoding && kestGainMapApplyRowsChunked(plan, band, result)) {
        return;
    }
    const kestRGBImage * base = plan->base;
    if (kestGainMapIsPixelLayout(base)) {
        applyRowsTo<PixelReader>(*plan, band, result);
    } else if (base->depth == 8) {
        applyRowsTo<TableReader<uint8_t>>(*plan, band, result);
    } else {
        applyRowsTo<TableReader<uint16_t>>(*plan, band, result);
    }
}
