// The row kernels of the specialised Y'CbCr to RGB loops, written once for every vector width:
// 8- or 16-bit samples, nearest, bilinear or precomputed chroma, packed four-channel output, and
// the per chroma row work that feeds them (chroma terms, normalised and weighted chroma rows).
// They evaluate the very float expressions of the general loop in the same order (samples
// normalised as (s - bias) / range, which is how the lookup tables are filled; no product fused
// into a sum), so every output is bit-identical to it.
//
// An instruction set's file includes this one inside an unnamed namespace after defining
// KEST_TARGET (the function attribute that enables the instruction set) and a struct Vec with:
//   Float, Int, kLanes, kWidePixels (whether it writes eight-byte pixels);
//   Constants, holding at least biasY, rangeY, biasUV, rangeUV, maxF, half, crToR, cbToB, crToG,
//   cbToG (and maxChannel with kWidePixels), and makeConstants(ctx);
//   set1, load, store, add, sub, mul, div, toFloat, truncate, minInt;
//   loadSamples<Sample>(row, x, k): kLanes samples widened to 32 bits, clamped to the maximum;
//   loadChromaPairs<Sample>(u, v, cx, k): kLanes / 2 samples of each row from cx on, u in the low
//   half and v in the high half, clamped; spreadU and spreadV: each half over twice its lanes;
//   storePixels<PixelBytes, Opaque>(r, g, b, k, dst): kLanes quantised pixels into the layout;
//   storeInterleaved(dst, even, odd): the lanes of even and odd alternately, 2 * kLanes floats.
// It defines the table's functions: convertRowPrefix, computeChromaTermsRow, normalizeChromaRow and
// weighChromaRow.

KEST_TARGET inline typename Vec::Float normalize(typename Vec::Int samples, typename Vec::Float bias, typename Vec::Float range)
{
    return Vec::div(Vec::sub(Vec::toFloat(samples), bias), range);
}

// Cb and Cr of kLanes pixels from x on (x even).
template <typename Sample, kestChromaFilter Filter, int ShiftX>
KEST_TARGET inline void chroma(const kestFastRowSources & src, uint32_t x, const typename Vec::Constants & k, typename Vec::Float * cb,
                               typename Vec::Float * cr)
{
    if (Filter == kestChromaFilter::Bilinear) {
        *cb = Vec::add(Vec::add(Vec::load(src.uHorizontal + x), Vec::load(src.uVertical + x)), Vec::load(src.uDiagonal + x));
        *cr = Vec::add(Vec::add(Vec::load(src.vHorizontal + x), Vec::load(src.vVertical + x)), Vec::load(src.vDiagonal + x));
        return;
    }
    if (ShiftX == 0) {
        *cb = normalize(Vec::template loadSamples<Sample>(src.u, x, k), k.biasUV, k.rangeUV);
        *cr = normalize(Vec::template loadSamples<Sample>(src.v, x, k), k.biasUV, k.rangeUV);
        return;
    }
    // Half as many U and V samples normalised together, then each spread over its two pixels.
    const typename Vec::Float cbcr = normalize(Vec::template loadChromaPairs<Sample>(src.u, src.v, x >> 1, k), k.biasUV, k.rangeUV);
    *cb = Vec::spreadU(cbcr, k);
    *cr = Vec::spreadV(cbcr, k);
}

KEST_TARGET inline void chromaTerms(typename Vec::Float cb,
                                    typename Vec::Float cr,
                                    const typename Vec::Constants & k,
                                    typename Vec::Float * red,
                                    typename Vec::Float * green,
                                    typename Vec::Float * blue)
{
    *red = Vec::mul(k.crToR, cr);
    *green = Vec::add(Vec::mul(k.crToG, cr), Vec::mul(k.cbToG, cb));
    *blue = Vec::mul(k.cbToB, cb);
}

// trunc(v * max + 0.5) of the unclamped sum, clamped to [0, max] afterwards: both steps are
// monotonic, so this equals quantising the value clamped to [0, 1]. The unsigned saturation of
// the stores' packs clamps to [0, 255] or [0, 65535]; only 10- and 12-bit output needs its own
// upper bound (ClampHigh).
template <bool ClampHigh>
KEST_TARGET inline typename Vec::Int quantize(typename Vec::Float v, const typename Vec::Constants & k)
{
    const typename Vec::Int q = Vec::truncate(Vec::add(Vec::mul(v, k.maxF), k.half));
    if constexpr (ClampHigh) {
        return Vec::minInt(q, k.maxChannel);
    } else {
        return q;
    }
}

template <typename Sample, kestChromaFilter Filter, int ShiftX, int PixelBytes, bool Opaque, bool ClampHigh>
KEST_TARGET uint32_t convertRow(const kestFastRowContext & ctx, const kestFastRowSources & src, uint8_t * out, uint32_t width)
{
    const typename Vec::Constants k = Vec::makeConstants(ctx);
    uint32_t x = 0;
    for (; x + Vec::kLanes <= width; x += Vec::kLanes) {
        const typename Vec::Float yf = normalize(Vec::template loadSamples<Sample>(src.y, x, k), k.biasY, k.rangeY);
        typename Vec::Float redTerm, greenTerm, blueTerm;
        if constexpr (Filter == kestChromaFilter::Precomputed) {
            redTerm = Vec::load(src.redTerms + x);
            greenTerm = Vec::load(src.greenTerms + x);
            blueTerm = Vec::load(src.blueTerms + x);
        } else {
            typename Vec::Float cb, cr;
            chroma<Sample, Filter, ShiftX>(src, x, k, &cb, &cr);
            chromaTerms(cb, cr, k, &redTerm, &greenTerm, &blueTerm);
        }
        const typename Vec::Int r = quantize<ClampHigh>(Vec::add(yf, redTerm), k);
        const typename Vec::Int g = quantize<ClampHigh>(Vec::sub(yf, greenTerm), k);
        const typename Vec::Int b = quantize<ClampHigh>(Vec::add(yf, blueTerm), k);
        Vec::template storePixels<PixelBytes, Opaque>(r, g, b, k, out + static_cast<size_t>(x) * PixelBytes);
    }
    return x;
}

template <typename Sample, kestChromaFilter Filter, int ShiftX>
uint32_t dispatchOutput(const kestFastRowContext & ctx, const kestFastRowSources & src, uint8_t * out, uint32_t width)
{
    if (ctx.packedPixelBytes == 4) {
        return ctx.opaqueAlpha ? convertRow<Sample, Filter, ShiftX, 4, true, false>(ctx, src, out, width)
                               : convertRow<Sample, Filter, ShiftX, 4, false, false>(ctx, src, out, width);
    }
    if constexpr (Vec::kWidePixels) {
        if (ctx.packedPixelBytes != 8) {
            return 0;
        }
        if (ctx.maxChannel == 0xFFFF) {
            return ctx.opaqueAlpha ? convertRow<Sample, Filter, ShiftX, 8, true, false>(ctx, src, out, width)
                                   : convertRow<Sample, Filter, ShiftX, 8, false, false>(ctx, src, out, width);
        }
        return ctx.opaqueAlpha ? convertRow<Sample, Filter, ShiftX, 8, true, true>(ctx, src, out, width)
                               : convertRow<Sample, Filter, ShiftX, 8, false, true>(ctx, src, out, width);
    }
    return 0;
}

template <typename Sample>
uint32_t dispatchChroma(const kestFastRowContext & ctx, const kestFastRowSources & src, uint8_t * out, uint32_t width)
{
    if (src.redTerms) {
        return dispatchOutput<Sample, kestChromaFilter::Precomputed, 1>(ctx, src, out, width);
    }
    if (ctx.filter == kestChromaFilter::Bilinear) {
        return dispatchOutput<Sample, kestChromaFilter::Bilinear, 1>(ctx, src, out, width);
    }
    if (ctx.chromaShiftX) {
        return dispatchOutput<Sample, kestChromaFilter::Nearest, 1>(ctx, src, out, width);
    }
    return dispatchOutput<Sample, kestChromaFilter::Nearest, 0>(ctx, src, out, width);
}

template <typename Sample>
KEST_TARGET uint32_t computeChromaTerms(const kestFastRowContext & ctx, const uint8_t * u, const uint8_t * v, uint32_t width, float * red, float * green, float * blue)
{
    const typename Vec::Constants k = Vec::makeConstants(ctx);
    kestFastRowSources src = {};
    src.u = u;
    src.v = v;
    uint32_t x = 0;
    for (; x + Vec::kLanes <= width; x += Vec::kLanes) {
        typename Vec::Float cb, cr, redTerm, greenTerm, blueTerm;
        chroma<Sample, kestChromaFilter::Nearest, 1>(src, x, k, &cb, &cr);
        chromaTerms(cb, cr, k, &redTerm, &greenTerm, &blueTerm);
        Vec::store(red + x, redTerm);
        Vec::store(green + x, greenTerm);
        Vec::store(blue + x, blueTerm);
    }
    return x;
}

template <typename Sample>
KEST_TARGET uint32_t normalizeRow(const kestFastRowContext & ctx, const uint8_t * row, uint32_t count, float * out)
{
    const typename Vec::Constants k = Vec::makeConstants(ctx);
    uint32_t j = 0;
    for (; j + Vec::kLanes <= count; j += Vec::kLanes) {
        Vec::store(out + j, normalize(Vec::template loadSamples<Sample>(row, j, k), k.biasUV, k.rangeUV));
    }
    return j;
}

KEST_TARGET uint32_t weighChromaRow(const float * row, uint32_t count, float * horizontal, float * vertical, float * diagonal)
{
    const typename Vec::Float nearW = Vec::set1(kBilinearNear);
    const typename Vec::Float sideW = Vec::set1(kBilinearSide);
    const typename Vec::Float farW = Vec::set1(kBilinearFar);
    uint32_t j = 0;
    for (; j + Vec::kLanes <= count; j += Vec::kLanes) {
        const typename Vec::Float sample = Vec::load(row + j);
        const typename Vec::Float left = Vec::load(row + j - 1);
        const typename Vec::Float right = Vec::load(row + j + 1);
        const typename Vec::Float nearTerm = Vec::mul(nearW, sample);
        const typename Vec::Float sideTerm = Vec::mul(sideW, sample);
        Vec::storeInterleaved(horizontal + 2 * j, Vec::add(nearTerm, Vec::mul(sideW, left)), Vec::add(nearTerm, Vec::mul(sideW, right)));
        Vec::storeInterleaved(vertical + 2 * j, sideTerm, sideTerm);
        Vec::storeInterleaved(diagonal + 2 * j, Vec::mul(farW, left), Vec::mul(farW, right));
    }
    return j;
}

uint32_t convertRowPrefix(const kestFastRowContext & ctx, const kestFastRowSources & src, uint8_t * out, uint32_t width)
{
    return ctx.sampleBytes == 1 ? dispatchChroma<uint8_t>(ctx, src, out, width) : dispatchChroma<uint16_t>(ctx, src, out, width);
}

uint32_t computeChromaTermsRow(const kestFastRowContext & ctx, const uint8_t * u, const uint8_t * v, uint32_t width, float * red, float * green, float * blue)
{
    return ctx.sampleBytes == 1 ? computeChromaTerms<uint8_t>(ctx, u, v, width, red, green, blue)
                                : computeChromaTerms<uint16_t>(ctx, u, v, width, red, green, blue);
}

uint32_t normalizeChromaRow(const kestFastRowContext & ctx, const uint8_t * row, uint32_t count, float * out)
{
    return ctx.sampleBytes == 1 ? normalizeRow<uint8_t>(ctx, row, count, out) : normalizeRow<uint16_t>(ctx, row, count, out);
}
