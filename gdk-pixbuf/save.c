/* Saving pixbufs as AVIF: gdk_pixbuf_save (..., "avif", ..., "quality", "80", NULL) and
 * gdk_pixbuf_save_to_callback, with "quality" (0 to 100), "speed" (0 to 10), "lossless" and
 * "icc-profile" options. */
#include "loader.h"

#include <stdlib.h>
#include <string.h>

/* Turns a pixbuf and its string options into one AVIF buffer in memory, then hands that buffer to
   a write callback in a single call. The key and value arrays are parsed into this struct, the
   pixels are converted to a YUV image as the struct asks, and the encoder writes that image out.
   Saving to a FILE is the same route with a callback that calls fwrite. The callback runs only
   after the whole encode has succeeded. The struct owns the decoded ICC profile until encodePixbuf
   frees it. */
typedef struct KestSaveOptions {
    int quality;
    int speed;
    gboolean lossless;
    guchar * icc;
    gsize iccSize;
} KestSaveOptions;

/* Accepts a value only when strtol consumes the whole string: "80" gives 80, while "80%" stops at
   the percent sign and is refused. A number too large for long comes back clamped to the limits of
   long, so the range test refuses it too. *out keeps its old value on failure. */
static gboolean parseInteger(const char * key, const char * value, int min, int max, int * out, GError ** error)
{
    char * end = NULL;
    const long parsed = strtol(value, &end, 10);
    /* The empty string needs its own test: strtol returns 0 for it and leaves end on the
       terminator, so it would otherwise pass as 0. */
    if (!value[0] || *end != '\0' || parsed < min || parsed > max) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                    "AVIF %s must be a whole number from %d to %d, not \"%s\"", key, min, max, value);
        return FALSE;
    }
    *out = (int)parsed;
    return TRUE;
}

/* keys and values run in parallel, and keys ends with NULL. When a key occurs twice the later
   value wins. A failure can come after a profile was decoded, so the caller has to free
   options->icc whatever is returned. */
static gboolean parseOptions(gchar ** keys, gchar ** values, KestSaveOptions * options, GError ** error)
{
    /* Must come before the first return: it makes icc NULL, which g_free accepts. */
    memset(options, 0, sizeof(*options));
    options->quality = 90;
    options->speed = 8;
    for (int i = 0; keys && keys[i]; ++i) {
        const char * key = keys[i];
        const char * value = values[i];
        if (!strcmp(key, "quality")) {
            if (!parseInteger(key, value, 0, 100, &options->quality, error)) {
                return FALSE;
            }
        } else if (!strcmp(key, "speed")) {
            if (!parseInteger(key, value, KEST_SPEED_SLOWEST, KEST_SPEED_FASTEST, &options->speed, error)) {
                return FALSE;
            }
        } else if (!strcmp(key, "lossless")) {
            if (!strcmp(value, "true") || !strcmp(value, "1") || !strcmp(value, "yes")) {
                options->lossless = TRUE;
            } else if (!strcmp(value, "false") || !strcmp(value, "0") || !strcmp(value, "no")) {
                options->lossless = FALSE;
            } else {
                g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                            "AVIF lossless must be true or false, not \"%s\"", value);
                return FALSE;
            }
        } else if (!strcmp(key, "icc-profile")) {
            /* A repeated icc-profile key would leak the first decoded buffer without this. */
            g_free(options->icc);
            options->icc = g_base64_decode(value, &options->iccSize);
        } else {
            /* gdk-pixbuf asks is_save_option_supported first; others are ignored as its savers do. */
        }
    }
    return TRUE;
}

/* The pixbuf's pixels as a YUV image: 4:4:4 identity for lossless output, else 4:2:0 BT.601,
 * both full range and described as sRGB. */
static kestResult pixbufToImage(GdkPixbuf * pixbuf, const KestSaveOptions * options, kestImage ** out)
{
    const gboolean alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const uint32_t width = (uint32_t)gdk_pixbuf_get_width(pixbuf);
    const uint32_t height = (uint32_t)gdk_pixbuf_get_height(pixbuf);
    /* Lossless output needs full chroma resolution, because 4:2:0 keeps one chroma sample for four
       pixels. */
    kestImage * image = kestImageCreate(width, height, 8, options->lossless ? KEST_PIXEL_FORMAT_YUV444 : KEST_PIXEL_FORMAT_YUV420);
    if (!image) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    image->yuvRange = KEST_RANGE_FULL;
    image->colorPrimaries = 1;          /* BT.709 / sRGB */
    image->transferCharacteristics = 13; /* sRGB */
    image->matrixCoefficients = options->lossless ? 0 : 6; /* identity, or BT.601 */
    kestResult result = KEST_RESULT_OK;
    if (options->icc) {
        result = kestImageSetProfileICC(image, options->icc, options->iccSize);
    }
    if (result == KEST_RESULT_OK) {
        kestRGBImage rgb;
        memset(&rgb, 0, sizeof(rgb));
        /* The defaults go in first, since setting them later would overwrite the fields chosen
           below. */
        kestRGBImageSetDefaults(&rgb, image);
        rgb.depth = 8;
        rgb.format = alpha ? KEST_RGB_FORMAT_RGBA : KEST_RGB_FORMAT_RGB;
        rgb.alphaPremultiplied = KEST_FALSE;
        /* The pixels are borrowed from the pixbuf, so nothing here frees them. */
        rgb.pixels = gdk_pixbuf_get_pixels(pixbuf);
        /* Rows can be padded: a 5-pixel RGB row has 15 bytes of samples but takes 16 when rows are
           aligned to 4. */
        rgb.rowBytes = (uint32_t)gdk_pixbuf_get_rowstride(pixbuf);
        result = kestImageRGBToYUV(image, &rgb);
    }
    /* On failure the image is destroyed here and *out stays untouched, so the caller owns an image
       only after KEST_RESULT_OK. */
    if (result != KEST_RESULT_OK) {
        kestImageDestroy(image);
        return result;
    }
    *out = image;
    return KEST_RESULT_OK;
}

static gboolean encodePixbuf(GdkPixbuf * pixbuf, gchar ** keys, gchar ** values, kestRWData * output, GError ** error)
{
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_n_channels(pixbuf) != (gdk_pixbuf_get_has_alpha(pixbuf) ? 4 : 3)) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION,
                    "AVIF saving takes 8-bit RGB and RGBA pixbufs only");
        return FALSE;
    }
    KestSaveOptions options;
    if (!parseOptions(keys, values, &options, error)) {
        /* Options are parsed in order, so a bad "speed" after a good "icc-profile" arrives here
           with a decoded buffer. */
        g_free(options.icc);
        return FALSE;
    }
    kestImage * image = NULL;
    kestResult result = pixbufToImage(pixbuf, &options, &image);
    g_free(options.icc);
    if (result != KEST_RESULT_OK) {
        kestPixbufSetError(error, result, "the pixbuf could not be converted to YUV");
        return FALSE;
    }
    kestEncoder * encoder = kestEncoderCreate();
    if (!encoder) {
        kestImageDestroy(image);
        kestPixbufSetError(error, KEST_RESULT_OUT_OF_MEMORY, NULL);
        return FALSE;
    }
    encoder->maxThreads = (int32_t)MIN(g_get_num_processors(), 64u);
    encoder->speed = options.speed;
    /* Lossless overrides "quality": with quality 50 and lossless true, both colour and alpha use
       KEST_QUALITY_LOSSLESS. */
    encoder->quality = options.lossless ? KEST_QUALITY_LOSSLESS : options.quality;
    encoder->qualityAlpha = options.lossless ? KEST_QUALITY_LOSSLESS : options.quality;
    result = kestEncoderWrite(encoder, image, output);
    if (result != KEST_RESULT_OK) {
        /* The message is stored in the encoder, so it has to be read before the encoder is
           destroyed. */
        kestPixbufSetError(error, result, encoder->diag.error);
    }
    kestEncoderDestroy(encoder);
    kestImageDestroy(image);
    return result == KEST_RESULT_OK;
}

gboolean kestPixbufSaveToCallback(GdkPixbufSaveFunc saveFunc,
                                  gpointer userData,
                                  GdkPixbuf * pixbuf,
                                  gchar ** keys,
                                  gchar ** values,
                                  GError ** error)
{
    kestRWData output = { NULL, 0 };
    gboolean ok = encodePixbuf(pixbuf, keys, values, &output, error);
    if (ok) {
        ok = saveFunc((const gchar *)output.data, output.size, error, userData);
        /* A callback may return FALSE without giving a reason; an error it did set is kept. */
        if (!ok && error && !*error) {
            g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "AVIF: the output could not be written");
        }
    }
    kestRWDataFree(&output);
    return ok;
}

static gboolean writeToFile(const gchar * buf, gsize count, GError ** error, gpointer data)
{
    if (fwrite(buf, 1, count, (FILE *)data) != count) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_IO, "AVIF: the file could not be written");
        return FALSE;
    }
    return TRUE;
}

gboolean kestPixbufSave(FILE * f, GdkPixbuf * pixbuf, gchar ** keys, gchar ** values, GError ** error)
{
    return kestPixbufSaveToCallback(writeToFile, f, pixbuf, keys, values, error);
}

/* This list has to match the keys that parseOptions handles; a new option must be added in both
   places. */
gboolean kestPixbufIsSaveOptionSupported(const gchar * key)
{
    return !strcmp(key, "quality") || !strcmp(key, "speed") || !strcmp(key, "lossless") || !strcmp(key, "icc-profile");
}
