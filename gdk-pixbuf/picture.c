/* Decoded YUV rows to the pixbuf: 8-bit RGB(A) with straight alpha, placed upright. */
#include "loader.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

/* Pixel memory of large pictures comes in 2 MiB blocks the kernel may back with huge pages: a
 * fresh picture of tens of megabytes then costs a few dozen page faults instead of one per 4 KiB,
 * which is a large part of loading a big grid. */
#define KEST_PIXBUF_HUGE_PAGE ((size_t)2 << 20)

static void freePixels(guchar * pixels, gpointer data)
{
    (void)data;
    free(pixels);
}

static GdkPixbuf * newPixbuf(gboolean hasAlpha, int width, int height)
{
    /* gdk-pixbuf's own row layout: rows padded to 4 bytes. */
    const size_t rowstride = ((size_t)width * (hasAlpha ? 4u : 3u) + 3u) & ~(size_t)3u;
    const size_t size = rowstride * (size_t)height;
    if (size < 4 * KEST_PIXBUF_HUGE_PAGE) {
        return gdk_pixbuf_new(GDK_COLORSPACE_RGB, hasAlpha, 8, width, height);
    }
    const size_t blocks = (size + KEST_PIXBUF_HUGE_PAGE - 1) / KEST_PIXBUF_HUGE_PAGE;
    void * pixels = NULL;
    if (posix_memalign(&pixels, KEST_PIXBUF_HUGE_PAGE, blocks * KEST_PIXBUF_HUGE_PAGE) != 0) {
        return NULL;
    }
    madvise(pixels, blocks * KEST_PIXBUF_HUGE_PAGE, MADV_HUGEPAGE); /* only advice: failure is harmless */
    return gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, hasAlpha, 8, width, height, (int)rowstride, freePixels, NULL);
}

GdkPixbuf * kestPixbufCreateFor(const kestImage * image,
                                const KestPixbufGeometry * geometry,
                                gboolean hasAlpha,
                                gboolean clear,
                                GError ** error)
{
    GdkPixbuf * pixbuf = newPixbuf(hasAlpha, (int)geometry->outputWidth, (int)geometry->outputHeight);
    if (!pixbuf) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    "AVIF: not enough memory for a %ux%u picture", geometry->outputWidth, geometry->outputHeight);
        return NULL;
    }
    if (clear) {
        /* Rows that have not arrived yet show as transparent (or black). */
        gdk_pixbuf_fill(pixbuf, 0);
    }
    if (image->icc.size > 0) {
        gchar * encoded = g_base64_encode(image->icc.data, image->icc.size);
        gdk_pixbuf_set_option(pixbuf, "icc-profile", encoded);
        g_free(encoded);
    }
    return pixbuf;
}

/* Converts rows [firstRow, firstRow + rowCount) of image into 8-bit pixels. */
static kestResult convertRows(const kestImage * image, uint32_t firstRow, uint32_t rowCount, gboolean alpha, uint8_t * pixels, uint32_t rowBytes)
{
    kestImage * view = kestImageCreateEmpty();
    if (!view) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    const kestCropRect rows = { 0, firstRow, image->width, rowCount };
    kestResult result = kestImageSetViewRect(view, image, &rows);
    if (result == KEST_RESULT_OK) {
        kestRGBImage rgb;
        memset(&rgb, 0, sizeof(rgb));
        kestRGBImageSetDefaults(&rgb, view);
        rgb.depth = 8; /* deeper samples are rounded to the nearest 8-bit value */
        rgb.format = alpha ? KEST_RGB_FORMAT_RGBA : KEST_RGB_FORMAT_RGB;
        rgb.alphaPremultiplied = KEST_FALSE; /* gdk-pixbuf keeps alpha straight */
        rgb.maxThreads = (int32_t)MIN(g_get_num_processors(), 8u);
        rgb.pixels = pixels;
        rgb.rowBytes = rowBytes;
        result = kestImageYUVToRGB(view, &rgb);
    }
    kestImageDestroy(view);
    return result;
}

/* Copies crop-space rows [top, bottom) of the converted band (which starts at decoded row
 * bandStart) to their upright places. */
static void placeRows(GdkPixbuf * pixbuf,
                      const KestPixbufGeometry * g,
                      const uint8_t * band,
                      size_t bandRowBytes,
                      uint32_t bandStart,
                      uint32_t top,
                      uint32_t bottom)
{
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const ptrdiff_t stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar * out = gdk_pixbuf_get_pixels(pixbuf);
    /* Byte step in the pixbuf for one step right in the crop. */
    const ptrdiff_t stepX = (ptrdiff_t)g->xx * channels + (ptrdiff_t)g->yx * stride;
    for (uint32_t row = top; row < bottom; ++row) {
        const int32_t cy = (int32_t)(row - g->crop.y);
        const ptrdiff_t ox = (ptrdiff_t)g->xy * cy + g->x0;
        const ptrdiff_t oy = (ptrdiff_t)g->yy * cy + g->y0;
        guchar * dst = out + oy * stride + ox * channels;
        const uint8_t * src = band + (size_t)(row - bandStart) * bandRowBytes + (size_t)g->crop.x * channels;
        for (uint32_t x = 0; x < g->crop.width; ++x) {
            memcpy(dst, src, (size_t)channels);
            dst += stepX;
            src += channels;
        }
    }
}

gboolean kestPixbufPutRows(GdkPixbuf * pixbuf,
                           const kestImage * image,
                           const KestPixbufGeometry * g,
                           uint32_t firstRow,
                           uint32_t endRow,
                           GError ** error)
{
    const gboolean alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const uint32_t top = MAX(firstRow, g->crop.y);
    const uint32_t bottom = MIN(endRow, g->crop.y + g->crop.height);
    if (top >= bottom) {
        return TRUE;
    }
    /* Chroma upsampling reads the chroma rows next to a luma row: converting a band with a
     * few decoded rows of context above and below gives the rows a whole conversion gives. A
     * band also starts on an even row, as 4:2:0 chroma rows serve pairs of luma rows. */
    const uint32_t context = 4;
    const uint32_t bandStart = (top > context ? top - context : 0) & ~1u;
    const uint32_t bandEnd = MIN(MIN(endRow, image->height), bottom + context);
    kestResult result;
    if (kestPixbufGeometryIsIdentity(g) && g->crop.width == image->width && bandStart == 0 && bandEnd == bottom) {
        /* The whole picture, upright already: convert straight into the pixbuf. */
        result = convertRows(image, 0, bottom, alpha, gdk_pixbuf_get_pixels(pixbuf), (uint32_t)gdk_pixbuf_get_rowstride(pixbuf));
    } else {
        const size_t channels = alpha ? 4 : 3;
        const size_t bandRowBytes = (size_t)image->width * channels;
        const uint32_t bandRows = bandEnd - bandStart;
        uint8_t * band = g_try_malloc(bandRowBytes * bandRows);
        if (!band) {
            result = KEST_RESULT_OUT_OF_MEMORY;
        } else {
            result = convertRows(image, bandStart, bandRows, alpha, band, (uint32_t)bandRowBytes);
            if (result == KEST_RESULT_OK) {
                placeRows(pixbuf, g, band, bandRowBytes, bandStart, top, bottom);
            }
            g_free(band);
        }
    }
    if (result != KEST_RESULT_OK) {
        kestPixbufSetError(error, result, "the decoded picture could not be converted to RGB");
        return FALSE;
    }
    return TRUE;
}
