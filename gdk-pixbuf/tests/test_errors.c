/* Broken input gives a GError with the library's message, never a crash or a hang: truncated
 * and corrupted files, a picture beyond the loader's size limit, a file that stops arriving,
 * and bytes that are not AVIF. */
#include "support.h"
#include "tests.h"

#include <string.h>

/* Loads the first size bytes; a failure must be a gdk-pixbuf GError naming AVIF. */
static void loadMustNotCrash(const guchar * data, gsize size, const char * name)
{
    GBytes * prefix = g_bytes_new_static(data, size);
    GError * error = NULL;
    GdkPixbuf * pixbuf = loadInChunks(prefix, MAX(size, 1), &error);
    if (pixbuf) {
        g_assert_no_error(error);
        g_object_unref(pixbuf);
    } else {
        if (!error || error->domain != GDK_PIXBUF_ERROR || !strstr(error->message, "AVIF")) {
            g_error("%s, %zu bytes: no AVIF GError (%s)", name, size, error ? error->message : "none");
        }
        g_error_free(error);
    }
    g_bytes_unref(prefix);
}

/* Every truncation of small files; for the rest, dense points over the boxes at the start
 * and points spread over the coded data. */
static void testTruncations(void)
{
    GBytes * fixture = encodeGradientFixture(64, 64, 2, 2, TRUE, 30);
    gsize size = 0;
    const guchar * data = g_bytes_get_data(fixture, &size);
    for (gsize cut = 0; cut < size; ++cut) {
        loadMustNotCrash(data, cut, "2x2 grid fixture");
    }
    g_bytes_unref(fixture);

    GPtrArray * files = corpusFiles();
    for (guint i = 0; i < files->len; ++i) {
        const char * path = files->pdata[i];
        GBytes * file = readFileBytes(path);
        data = g_bytes_get_data(file, &size);
        if (strstr(path, "Monochrome.avif") || strstr(path, "alpha_video.avif")) {
            for (gsize cut = 0; cut < size; ++cut) {
                loadMustNotCrash(data, cut, path);
            }
        } else {
            const gsize spread = size > (1 << 20) ? 6 : 16;
            for (gsize k = 0; k < 24; ++k) {
                loadMustNotCrash(data, MIN(size - 1, k * 61), path);
            }
            for (gsize k = 1; k <= spread; ++k) {
                loadMustNotCrash(data, size * k / (spread + 1), path);
            }
            loadMustNotCrash(data, size - 1, path);
        }
        g_bytes_unref(file);
    }
    g_ptr_array_unref(files);
}

/* Each corpus file with a few bytes overwritten at seeded random places. */
static void testSeededCorruption(void)
{
    GRand * random = g_rand_new_with_seed(20261218);
    GPtrArray * files = corpusFiles();
    for (guint i = 0; i < files->len; ++i) {
        GBytes * file = readFileBytes(files->pdata[i]);
        gsize size = 0;
        const guchar * original = g_bytes_get_data(file, &size);
        for (int copy = 0; copy < 2; ++copy) {
            guchar * data = g_memdup2(original, size);
            const int flips = g_rand_int_range(random, 1, 9);
            for (int f = 0; f < flips; ++f) {
                /* The first copy hits the boxes at the start, the second anywhere. */
                const gsize span = copy == 0 ? MIN(size, 1024) : size;
                data[g_rand_int_range(random, 0, (gint32)span)] = (guchar)g_rand_int_range(random, 0, 256);
            }
            loadMustNotCrash(data, size, files->pdata[i]);
            g_free(data);
        }
        g_bytes_unref(file);
    }
    g_ptr_array_unref(files);
    g_rand_free(random);
}

/* A picture the library would read but the loader finds too large is refused before any pixel
 * memory is taken. */
static void testSizeBeyondLoaderLimit(void)
{
    GBytes * fixture = encodeGradientFixture(64, 64, 1, 1, FALSE, 50);
    gsize size = 0;
    const guchar * original = g_bytes_get_data(fixture, &size);
    guchar * data = g_memdup2(original, size);
    /* 'ispe': version and flags, then width and height as 32-bit big-endian numbers. */
    guchar * ispe = NULL;
    for (gsize i = 0; i + 16 <= size && !ispe; ++i) {
        if (!memcmp(data + i, "ispe", 4)) {
            ispe = data + i + 8;
        }
    }
    g_assert_nonnull(ispe);
    const guint32 side = 12000; /* 144 million pixels: within the library's default limit */
    const guchar big[8] = { side >> 24, (side >> 16) & 0xff, (side >> 8) & 0xff, side & 0xff,
                            side >> 24, (side >> 16) & 0xff, (side >> 8) & 0xff, side & 0xff };
    memcpy(ispe, big, 8);

    kestDecoder * decoder = kestDecoderCreate();
    g_assert_cmpint(kestDecoderSetIOMemory(decoder, data, size), ==, KEST_RESULT_OK);
    g_assert_cmpint(kestDecoderParse(decoder), ==, KEST_RESULT_OK);
    g_assert_cmpuint(decoder->image->width, ==, side);
    kestDecoderDestroy(decoder);

    GBytes * patched = g_bytes_new_take(data, size);
    GError * error = NULL;
    GdkPixbuf * pixbuf = loadInChunks(patched, 4096, &error);
    g_assert_null(pixbuf);
    g_assert_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
    g_assert_nonnull(strstr(error->message, "AVIF"));
    g_error_free(error);
    g_bytes_unref(patched);
    g_bytes_unref(fixture);
}

/* A download that stops half-way: the loader fails at close, and the rows that did arrive are
 * in the picture it prepared. */
static void testStopsArrivingMidway(void)
{
    char * path = corpusPath("apple/multilayer_examples/animals_00_multilayer_grid_a1lx.avif");
    GBytes * file = readFileBytes(path);
    GError * error = NULL;
    GdkPixbuf * whole = gdk_pixbuf_new_from_file(path, &error);
    g_assert_no_error(error);
    gsize size = 0;
    const guchar * data = g_bytes_get_data(file, &size);
    const gsize stop = size * 2 / 3;

    GdkPixbufLoader * loader = gdk_pixbuf_loader_new_with_type("avif", &error);
    g_assert_no_error(error);
    for (gsize offset = 0; offset < stop; offset += 65536) {
        g_assert_true(gdk_pixbuf_loader_write(loader, data + offset, MIN(65536, stop - offset), &error));
    }
    g_assert_false(gdk_pixbuf_loader_close(loader, &error));
    g_assert_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
    g_assert_nonnull(strstr(error->message, "AVIF"));
    g_clear_error(&error);
    GdkPixbuf * partial = gdk_pixbuf_loader_get_pixbuf(loader);
    g_assert_nonnull(partial);
    /* The first row of tiles (768 rows) was complete before two thirds of the file. */
    const int width = gdk_pixbuf_get_width(whole);
    GdkPixbuf * top = gdk_pixbuf_new_subpixbuf(partial, 0, 0, width, 760);
    GdkPixbuf * wholeTop = gdk_pixbuf_new_subpixbuf(whole, 0, 0, width, 760);
    g_assert_cmpint(pixbufMaxDifference(top, wholeTop), ==, 0);
    g_object_unref(top);
    g_object_unref(wholeTop);
    g_object_unref(loader);
    g_object_unref(whole);
    g_bytes_unref(file);
    g_free(path);
}

/* Bytes of another format, and no bytes at all. */
static void testNotAvif(void)
{
    char * path = corpusPath("link-u/kimono.png");
    GBytes * png = readFileBytes(path);
    GError * error = NULL;
    g_assert_null(loadInChunks(png, 4096, &error));
    g_assert_nonnull(error);
    g_assert_true(error->domain == GDK_PIXBUF_ERROR);
    g_assert_nonnull(strstr(error->message, "AVIF"));
    g_clear_error(&error);

    GdkPixbufLoader * loader = gdk_pixbuf_loader_new_with_type("avif", &error);
    g_assert_false(gdk_pixbuf_loader_close(loader, &error));
    g_assert_nonnull(error);
    g_clear_error(&error);
    g_object_unref(loader);
    g_bytes_unref(png);
    g_free(path);
}

void addErrorTests(void)
{
    g_test_add_func("/errors/truncations", testTruncations);
    g_test_add_func("/errors/seeded-corruption", testSeededCorruption);
    g_test_add_func("/errors/size-beyond-loader-limit", testSizeBeyondLoaderLimit);
    g_test_add_func("/errors/stops-arriving-midway", testStopsArrivingMidway);
    g_test_add_func("/errors/not-avif", testNotAvif);
}
