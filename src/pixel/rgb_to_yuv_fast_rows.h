// The row driver of the RGB to Y'CbCr vector kernels, written once for every vector width: it
// walks the columns of one or two rows a step at a time and picks the step for the pixel size,
// chroma format and row count. An instruction set's file includes it inside an unnamed namespace
// after defining KEST_TARGET (the function attribute that enables the instruction set), kStep (the
// columns of one step, even), Constants with makeConstants(ctx, sharedChroma) (sharedChroma: 4:2:0
// chroma from both rows), and convertStep<PixelBytes, Format, Rows>(rows, x, k), which converts
// columns [x, x + kStep). It defines convertRowsAnyLayout, the level's kestRGBToYUVRowsFunction.

template <int PixelBytes, kestPixelFormat Format, int Rows>
KEST_TARGET uint32_t convertRows(const kestRGBToYUVRowContext & ctx, const kestRGBToYUVRows & rows, uint32_t width)
{
    const Constants k = makeConstants(ctx, Format == KEST_PIXEL_FORMAT_YUV420 && Rows == 2);
    uint32_t x = 0;
    for (; x + kStep <= width; x += kStep) {
        convertStep<PixelBytes, Format, Rows>(rows, x, k);
    }
    if (x == width) {
        return x;
    }
    // One more step ending at the last even column count, over columns already written (they get
    // the same values again). An odd last column is left to the caller.
    const uint32_t last = (width - kStep) & ~1u;
    convertStep<PixelBytes, Format, Rows>(rows, last, k);
    return last + kStep;
}

template <int PixelBytes, kestPixelFormat Format>
uint32_t dispatchRows(const kestRGBToYUVRowContext & ctx, const kestRGBToYUVRows & rows, uint32_t width)
{
    return rows.count == 2 ? convertRows<PixelBytes, Format, 2>(ctx, rows, width) : convertRows<PixelBytes, Format, 1>(ctx, rows, width);
}

template <int PixelBytes>
uint32_t dispatchFormat(const kestRGBToYUVRowContext & ctx, const kestRGBToYUVRows & rows, uint32_t width)
{
    switch (ctx.yuvFormat) {
        case KEST_PIXEL_FORMAT_YUV444:
            return dispatchRows<PixelBytes, KEST_PIXEL_FORMAT_YUV444>(ctx, rows, width);
        case KEST_PIXEL_FORMAT_YUV422:
            return dispatchRows<PixelBytes, KEST_PIXEL_FORMAT_YUV422>(ctx, rows, width);
        case KEST_PIXEL_FORMAT_YUV420:
            return dispatchRows<PixelBytes, KEST_PIXEL_FORMAT_YUV420>(ctx, rows, width);
        default:
            return dispatchRows<PixelBytes, KEST_PIXEL_FORMAT_YUV400>(ctx, rows, width);
    }
}

uint32_t convertRowsAnyLayout(const kestRGBToYUVRowContext & ctx, const kestRGBToYUVRows & rows, uint32_t width)
{
    if (width < kStep) {
        return 0;
    }
    return ctx.pixelBytes == 4 ? dispatchFormat<4>(ctx, rows, width) : dispatchFormat<3>(ctx, rows, width);
}
