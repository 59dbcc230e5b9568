/* Helpers of the loader tests: corpus files, our own reference decode, pixbuf comparison and
 * fixtures made with our encoder. */
#include "support.h"

#include <math.h>
#include <string.h>

/* Supplies the loader tests with input files and with a reference answer to hold the loader's
   output against. The reference side decodes with the library itself, keeps samples in 16 bits,
   applies crop, rotation and mirroring as separate copies, and rounds to 8 bits at the end. The
   loader side, loadInChunks, goes through gdk-pixbuf, and the two comparison functions measure how
   far two pixbufs lie apart. Fixtures are encoded in memory from a computed gradient, so they need
   no corpus. Returned objects belong to the caller, except the folder name given here. */
const char * corpusDir(void)
{
    const char * dir = g_getenv("KEST_TEST_CORPUS");
    /* A variable that is set but empty counts as unset. */
    return (dir && dir[0]) ? dir : KEST_DEFAULT_CORPUS;
}

char * corpusPath(const char * relative)
{
    return g_build_filename(corpusDir(), relative, NULL);
}

/* Walks the tree depth first. Each path built here is either handed to the array, which then owns
   it, or freed. The directory test comes first, so a folder whose name ends in .avif is searched
   rather than listed. */
static void collect(const char * dir, GPtrArray * files)
{
    GDir * handle = g_dir_open(dir, 0, NULL);
    /* A folder that cannot be opened adds nothing and raises no error, so a missing corpus gives
       an empty list. */
    if (!handle) {
        return;
    }
    const char * name;
    while ((name = g_dir_read_name(handle))) {
        char * path = g_build_filename(dir, name, NULL);
        if (g_file_test(path, G_FILE_TEST_IS_DIR)) {
            collect(path, files);
            g_free(path);
        } else if (g_str_has_suffix(name, ".avif")) {
            g_ptr_array_add(files, path);
        } else {
            g_free(path);
        }
    }
    g_dir_close(handle);
}

/* g_ptr_array_sort passes pointers to the array's elements, not the elements, hence the extra
   dereference. */
static gint comparePaths(gconstpointer a, gconstpointer b)
{
    return strcmp(*(const char * const *)a, *(const char * const *)b);
}

GPtrArray * corpusFiles(void)
{
    GPtrArray * files = g_ptr_array_new_with_free_func(g_free);
    collect(corpusDir(), files);
    /* Directory order is not defined, so sorting is what makes the order repeatable. */
    g_ptr_array_sort(files, comparePaths);
    return files;
}

GBytes * readFileBytes(const char * path)
{
    gchar * contents = NULL;
    gsize length = 0;
    if (!g_file_get_contents(path, &contents, &length, NULL)) {
        return NULL;
    }
    /* The GBytes takes over contents, so there is no g_free here. */
    return g_bytes_new_take(contents, length);
}

/* ---- the reference: the library's decode at 16 bits, then each transform as a plain step ---- */

typedef struct Picture {
    /* Rows are packed without padding, and samples is a g_new block that belongs to whoever holds
       the Picture. Copying the struct copies only the pointer, so just one copy may free it. */
    uint32_t width, height, channels;
    uint16_t * samples; /* width * height * channels */
} Picture;

/* Address of the first channel of pixel (x, y). With width 10 and 3 channels, pixel (2, 1) starts
   at sample (1 * 10 + 2) * 3 = 36. There is no bounds check. */
static uint16_t * at(Picture * p, uint32_t x, uint32_t y)
{
    return p->samples + ((size_t)y * p->width + x) * p->channels;
}

/* Like the other transforms, this returns a fresh picture and leaves the input for the caller to
   free. The rectangle must lie inside the input. */
static Picture cropPicture(Picture * in, const kestCropRect * r)
{
    Picture out = { r->width, r->height, in->channels, g_new(uint16_t, (size_t)r->width * r->height * in->channels) };
    for (uint32_t y = 0; y < r->height; ++y) {
        for (uint32_t x = 0; x < r->width; ++x) {
            memcpy(at(&out, x, y), at(in, r->x + x, r->y + y), in->channels * sizeof(uint16_t));
        }
    }
    return out;
}

/* A quarter turn anticlockwise: the right column becomes the top row. */
static Picture rotateQuarter(Picture * in)
{
    Picture out = { in->height, in->width, in->channels, g_new(uint16_t, (size_t)in->width * in->height * in->channels) };
    for (uint32_t y = 0; y < out.height; ++y) {
        for (uint32_t x = 0; x < out.width; ++x) {
            /* For an input 3 wide and 2 high the output is 2 wide and 3 high: output (0, 0) comes
               from input (2, 0), output (1, 0) from (2, 1), and output (0, 2) from (0, 0). */
            memcpy(at(&out, x, y), at(in, in->width - 1 - y, x), in->channels * sizeof(uint16_t));
        }
    }
    return out;
}

static Picture mirrorPicture(Picture * in, int axis)
{
    Picture out = { in->width, in->height, in->channels, g_new(uint16_t, (size_t)in->width * in->height * in->channels) };
    for (uint32_t y = 0; y < out.height; ++y) {
        for (uint32_t x = 0; x < out.width; ++x) {
            /* Axis 0 swaps top and bottom, axis 1 left and right. */
            const uint32_t sx = axis == 1 ? in->width - 1 - x : x;
            /* With height 4 and axis 0, output row 0 reads input row 3. An axis other than 0 or 1
               gives a plain copy. */
            const uint32_t sy = axis == 0 ? in->height - 1 - y : y;
            memcpy(at(&out, x, y), at(in, sx, sy), in->channels * sizeof(uint16_t));
        }
    }
    return out;
}

/* Calls have the form replace(&p, transform(&p)): the argument is evaluated first, so the old
   samples have been read before they are freed here. */
static void replace(Picture * p, Picture next)
{
    g_free(p->samples);
    *p = next;
}

/* The decoder's current image as the reference pixbuf; NULL with the reason in *why. */
static GdkPixbuf * referenceFromDecoder(kestDecoder * decoder, char ** why)
{
    kestResult result = KEST_RESULT_OK;
    kestRGBImage rgb;
    memset(&rgb, 0, sizeof(rgb));
    kestRGBImageSetDefaults(&rgb, decoder->image);
    /* 8-bit pictures are compared as the library converts them; deeper ones at 16 bits,
     * rounded to 8 below. */
    rgb.depth = decoder->image->depth == 8 ? 8 : 16;
    rgb.format = decoder->alphaPresent ? KEST_RGB_FORMAT_RGBA : KEST_RGB_FORMAT_RGB;
    result = kestRGBImageAllocatePixels(&rgb);
    if (result == KEST_RESULT_OK) {
        result = kestImageYUVToRGB(decoder->image, &rgb);
    }
    /* The crop starts as the whole picture, so cropPicture can run whether or not the file has a
       clean aperture. */
    kestCropRect crop = { 0, 0, rgb.width, rgb.height };
    const kestImage * image = decoder->image;
    if (result == KEST_RESULT_OK && (image->transformFlags & KEST_TRANSFORM_CLAP) &&
        !kestCropRectFromCleanApertureBox(&crop, &image->clap, image->width, image->height, NULL)) {
        result = KEST_RESULT_BMFF_PARSE_FAILED;
    }
    if (result != KEST_RESULT_OK) {
        if (why) {
            *why = g_strdup_printf("%s: %s", kestResultToString(result), decoder->diag.error);
        }
        kestRGBImageFreePixels(&rgb);
        return NULL;
    }
    const uint32_t channels = decoder->alphaPresent ? 4 : 3;
    Picture picture = { rgb.width, rgb.height, channels, g_new(uint16_t, (size_t)rgb.width * rgb.height * channels) };
    for (uint32_t y = 0; y < rgb.height; ++y) {
        const uint8_t * row = rgb.pixels + (size_t)y * rgb.rowBytes;
        for (uint32_t i = 0; i < rgb.width * channels; ++i) {
            uint16_t v;
            if (rgb.depth == 8) {
                /* Multiplying by 257 spreads 0..255 over 0..65535 exactly (255 * 257 = 65535). The
                   reduction at the end undoes it without loss: 200 becomes 51400 and then 200
                   again. */
                v = (uint16_t)(row[i] * 257u);
            } else {
                /* The row is a byte pointer, so the 16-bit sample is copied out rather than read
                   through a cast pointer. */
                memcpy(&v, row + 2 * i, 2);
            }
            at(&picture, 0, y)[i] = v;
        }
    }
    /* The crop rectangle is computed from the stored width and height, so it has to be applied
       before a turn swaps them. Rotation follows, and mirroring acts on the turned picture;
       another order would give a different result. */
    replace(&picture, cropPicture(&picture, &crop));
    if (image->transformFlags & KEST_TRANSFORM_IROT) {
        /* The angle counts quarter turns anticlockwise, so 3 means three passes. */
        for (int turn = 0; turn < (image->irot.angle & 3); ++turn) {
            replace(&picture, rotateQuarter(&picture));
        }
    }
    if (image->transformFlags & KEST_TRANSFORM_IMIR) {
        replace(&picture, mirrorPicture(&picture, image->imir.axis));
    }
    /* Created only now because an odd number of turns has swapped width and height. */
    GdkPixbuf * pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, channels == 4, 8, (int)picture.width, (int)picture.height);
    guchar * pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (uint32_t y = 0; y < picture.height; ++y) {
        for (uint32_t i = 0; i < picture.width * channels; ++i) {
            const uint16_t v = picture.samples[(size_t)y * picture.width * channels + i];
            /* Adding 32767 rounds to the nearest level: 32768 gives (8355840 + 32767) / 65535 =
               128. The largest sum, 16744192, fits in 32 bits. */
            pixels[(size_t)y * stride + i] = (guchar)((v * 255u + 32767u) / 65535u);
        }
    }
    g_free(picture.samples);
    kestRGBImageFreePixels(&rgb);
    return pixbuf;
}

/* The decoder is returned even when setup or parsing fails, so that the caller can read its
   diagnostic text; the caller destroys it in both cases. */
static kestDecoder * referenceDecoder(GBytes * file, kestResult * result)
{
    kestDecoder * decoder = kestDecoderCreate();
    gsize size = 0;
    const guint8 * data = g_bytes_get_data(file, &size);
    *result = kestDecoderSetIOMemory(decoder, data, size);
    if (*result == KEST_RESULT_OK) {
        *result = kestDecoderParse(decoder);
    }
    return decoder;
}

GdkPixbuf * referenceDecode(GBytes * file, uint32_t frameIndex, char ** why)
{
    kestResult result;
    kestDecoder * decoder = referenceDecoder(file, &result);
    if (result == KEST_RESULT_OK) {
        result = kestDecoderNthImage(decoder, frameIndex);
    }
    GdkPixbuf * pixbuf = NULL;
    if (result == KEST_RESULT_OK) {
        /* On this path referenceFromDecoder fills *why itself, so the message is allocated once at
           most. */
        pixbuf = referenceFromDecoder(decoder, why);
    } else if (why) {
        *why = g_strdup_printf("%s: %s", kestResultToString(result), decoder->diag.error);
    }
    kestDecoderDestroy(decoder);
    return pixbuf;
}

/* Stops at the first result that is not OK, be it the end of the sequence or a decoding error. A
   caller that needs all frames has to compare the length with referenceFrameCount, as the
   animation test does. */
GPtrArray * referenceFrames(GBytes * file)
{
    GPtrArray * frames = g_ptr_array_new_with_free_func(g_object_unref);
    kestResult result;
    kestDecoder * decoder = referenceDecoder(file, &result);
    while (result == KEST_RESULT_OK && kestDecoderNextImage(decoder) == KEST_RESULT_OK) {
        GdkPixbuf * frame = referenceFromDecoder(decoder, NULL);
        g_assert_nonnull(frame);
        g_ptr_array_add(frames, frame);
    }
    kestDecoderDestroy(decoder);
    return frames;
}

/* The two outputs are written only when parsing succeeds, so callers should initialise them. The
   durations array is freed with g_free. */
int referenceFrameCount(GBytes * file, int ** durationsMs, int * repetitionCount)
{
    kestDecoder * decoder = kestDecoderCreate();
    gsize size = 0;
    const guint8 * data = g_bytes_get_data(file, &size);
    int count = 0;
    if (kestDecoderSetIOMemory(decoder, data, size) == KEST_RESULT_OK && kestDecoderParse(decoder) == KEST_RESULT_OK) {
        count = decoder->imageCount;
        if (repetitionCount) {
            *repetitionCount = decoder->repetitionCount;
        }
        if (durationsMs) {
            *durationsMs = g_new0(int, MAX(count, 1));
            for (int i = 0; i < count; ++i) {
                kestImageTiming timing;
                /* Cleared for each frame, so no duration carries over from the one before. A
                   duration of 0.0334 s is later rounded to 33 ms. */
                memset(&timing, 0, sizeof(timing));
                kestDecoderNthImageTiming(decoder, (uint32_t)i, &timing);
                (*durationsMs)[i] = (int)lround(timing.duration * 1000.0);
            }
        }
    }
    kestDecoderDestroy(decoder);
    return count;
}

/* Reports the worst single sample rather than an average, so one wrong pixel is enough to show. */
int pixbufMaxDifference(GdkPixbuf * a, GdkPixbuf * b)
{
    const int width = gdk_pixbuf_get_width(a), height = gdk_pixbuf_get_height(a);
    const int channels = gdk_pixbuf_get_n_channels(a);
    if (width != gdk_pixbuf_get_width(b) || height != gdk_pixbuf_get_height(b) || channels != gdk_pixbuf_get_n_channels(b)) {
        return -1;
    }
    const guchar * pa = gdk_pixbuf_read_pixels(a);
    const guchar * pb = gdk_pixbuf_read_pixels(b);
    int worst = 0;
    for (int y = 0; y < height; ++y) {
        /* Each pixbuf uses its own rowstride, and padding bytes are not compared. */
        const guchar * ra = pa + (size_t)y * gdk_pixbuf_get_rowstride(a);
        const guchar * rb = pb + (size_t)y * gdk_pixbuf_get_rowstride(b);
        for (int i = 0; i < width * channels; ++i) {
            worst = MAX(worst, abs(ra[i] - rb[i]));
        }
    }
    return worst;
}

/* Each side steps by its own channel count, so an RGB pixbuf can be compared with an RGBA one;
   alpha is ignored. The sizes must match or the test aborts. */
double pixbufPsnr(GdkPixbuf * a, GdkPixbuf * b)
{
    const int width = gdk_pixbuf_get_width(a), height = gdk_pixbuf_get_height(a);
    g_assert_cmpint(width, ==, gdk_pixbuf_get_width(b));
    g_assert_cmpint(height, ==, gdk_pixbuf_get_height(b));
    const int ca = gdk_pixbuf_get_n_channels(a), cb = gdk_pixbuf_get_n_channels(b);
    const guchar * pa = gdk_pixbuf_read_pixels(a);
    const guchar * pb = gdk_pixbuf_read_pixels(b);
    double sum = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const double d = pa[(size_t)y * gdk_pixbuf_get_rowstride(a) + x * ca + c] -
                                 pb[(size_t)y * gdk_pixbuf_get_rowstride(b) + x * cb + c];
                sum += d * d;
            }
        }
    }
    const double mse = sum / ((double)width * height * 3);
    /* A mean squared error of 1 gives 10 * log10(65025), about 48.1 dB. Equal pictures are handled
       apart because the division would be by zero. */
    return mse == 0 ? 1000.0 : 10.0 * log10(255.0 * 255.0 / mse);
}

static kestImage * gradientCell(uint32_t width, uint32_t height, uint32_t cellX, uint32_t cellY, gboolean alpha, gboolean lossless)
{
    kestImage * image = kestImageCreate(width, height, 8, lossless ? KEST_PIXEL_FORMAT_YUV444 : KEST_PIXEL_FORMAT_YUV420);
    image->yuvRange = KEST_RANGE_FULL;
    /* Set before the conversion below, which works from the image's settings. */
    image->matrixCoefficients = lossless ? 0 : 6;
    kestRGBImage rgb;
    memset(&rgb, 0, sizeof(rgb));
    kestRGBImageSetDefaults(&rgb, image);
    rgb.depth = 8;
    rgb.format = alpha ? KEST_RGB_FORMAT_RGBA : KEST_RGB_FORMAT_RGB;
    g_assert_cmpint(kestRGBImageAllocatePixels(&rgb), ==, KEST_RESULT_OK);
    const uint32_t channels = alpha ? 4 : 3;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t * p = rgb.pixels + (size_t)y * rgb.rowBytes + x * channels;
            /* Coordinates count across the whole grid, so red and green run on smoothly from one
               cell to the next. */
            const uint32_t gx = cellX * width + x, gy = cellY * height + y;
            /* The cast wraps at 256: gx 90 gives 270, stored as 14. */
            p[0] = (uint8_t)(gx * 3);
            p[1] = (uint8_t)(gy * 5);
            /* Blue jumps by an extra 40 for each cell to the right or down, so neighbouring cells
               differ by a visible step at their border. */
            p[2] = (uint8_t)((gx + gy) * 2 + 40 * (cellX + cellY));
            if (alpha) {
                /* The masked value halves to 0..127, which keeps alpha between 128 and 255. */
                p[3] = (uint8_t)(255 - ((gx * 7 + gy) & 0xff) / 2);
            }
        }
    }
    g_assert_cmpint(kestImageRGBToYUV(image, &rgb), ==, KEST_RESULT_OK);
    kestRGBImageFreePixels(&rgb);
    return image;
}

GBytes * encodeGradientFixture(uint32_t cellWidth, uint32_t cellHeight, uint32_t cols, uint32_t rows, gboolean alpha, int quality)
{
    /* Exactly 100 switches the cells to 4:4:4 with the identity matrix; a lower quality uses
       4:2:0. */
    const gboolean lossless = quality == 100;
    kestImage ** cells = g_new0(kestImage *, cols * rows);
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < cols; ++c) {
            /* Cells are stored row by row, the order in which the grid is passed to the encoder. */
            cells[r * cols + c] = gradientCell(cellWidth, cellHeight, c, r, alpha, lossless);
        }
    }
    kestEncoder * encoder = kestEncoderCreate();
    encoder->speed = KEST_SPEED_FASTEST;
    encoder->quality = quality;
    encoder->qualityAlpha = quality;
    kestRWData output = { NULL, 0 };
    kestResult result;
    if (cols * rows == 1) {
        result = kestEncoderWrite(encoder, cells[0], &output);
    } else {
        result = kestEncoderAddImageGrid(encoder, cols, rows, (const kestImage * const *)cells, KEST_ADD_IMAGE_FLAG_SINGLE);
        if (result == KEST_RESULT_OK) {
            result = kestEncoderFinish(encoder, &output);
        }
    }
    if (result != KEST_RESULT_OK) {
        /* g_error aborts the program, so the code below runs only with a finished file. */
        g_error("encoding the fixture failed: %s: %s", kestResultToString(result), encoder->diag.error);
    }
    kestEncoderDestroy(encoder);
    for (uint32_t i = 0; i < cols * rows; ++i) {
        kestImageDestroy(cells[i]);
    }
    g_free(cells);
    /* g_bytes_new copies the data, which allows output to be freed next. */
    GBytes * bytes = g_bytes_new(output.data, output.size);
    kestRWDataFree(&output);
    return bytes;
}

/* chunkSize must be above 0, or the loop would not advance. With 7000 bytes and chunks of 3000 the
   writes are 3000, 3000 and 1000 bytes. A failed write ends the loop and leaves its reason in
   error. */
GdkPixbuf * loadInChunks(GBytes * file, gsize chunkSize, GError ** error)
{
    GdkPixbufLoader * loader = gdk_pixbuf_loader_new_with_type("avif", error);
    if (!loader) {
        return NULL;
    }
    gsize size = 0;
    const guchar * data = g_bytes_get_data(file, &size);
    gboolean ok = TRUE;
    for (gsize offset = 0; ok && offset < size; offset += chunkSize) {
        ok = gdk_pixbuf_loader_write(loader, data + offset, MIN(chunkSize, size - offset), error);
    }
    if (ok) {
        ok = gdk_pixbuf_loader_close(loader, error);
    } else {
        /* A loader has to be closed before its last reference goes, even after a failed write.
           NULL is passed because error already holds the first failure. */
        gdk_pixbuf_loader_close(loader, NULL);
    }
    GdkPixbuf * pixbuf = NULL;
    if (ok) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) {
            /* The loader owns its pixbuf, so a reference is taken before the loader is released. */
            g_object_ref(pixbuf);
        }
    }
    g_object_unref(loader);
    return pixbuf;
}
