/* Loading as bytes arrive: chunks of several sizes give the picture of a whole-file load, the
 * callbacks come in order, grid rows show before the last byte, and a requested size is met. */
#include "support.h"
#include "tests.h"

/* Feeds AVIF files to a GdkPixbufLoader in pieces and checks both the signals and the pixels that
   come out. loadRecorded connects three handlers sharing one Recorder, writes the chunks and
   closes the loader; the handlers count their calls, note a wrong order and copy the first updated
   area. checkChunked then holds that record and the finished picture against a load in a single
   chunk. A Recorder has to start zeroed and serve one load, since nothing resets its counts, and
   the code that declared it releases firstArea. */
typedef struct Recorder {
    GdkPixbufLoader * loader;
    int sizeCalls, preparedCalls, updatedCalls;
    /* Handlers only OR into this, so one misplaced signal is still visible when the load has
       ended. */
    gboolean outOfOrder;
    gsize bytesWritten;
    gsize bytesAtFirstUpdate;
    GdkPixbuf * firstArea; /* copy of the first updated area as it was then */
    /* Where firstArea lay in the full picture, needed to cut the same rectangle out of the
       finished one. */
    int firstX, firstY;
    /* Both 0 and 1 leave the size alone, so a zeroed Recorder asks for no scaling. */
    int scaleDivisor;
} Recorder;

static void onSizePrepared(GdkPixbufLoader * loader, int width, int height, gpointer data)
{
    Recorder * r = data;
    r->outOfOrder |= r->preparedCalls > 0 || r->updatedCalls > 0;
    r->sizeCalls++;
    if (r->scaleDivisor > 1) {
        /* The loader heeds a new size only while this signal is being emitted. The division rounds
           down: with a divisor of 10, widths from 6400 to 6409 all give 640. */
        gdk_pixbuf_loader_set_size(loader, width / r->scaleDivisor, height / r->scaleDivisor);
    }
}

static void onAreaPrepared(GdkPixbufLoader * loader, gpointer data)
{
    Recorder * r = data;
    /* Testing for exactly one size call catches a missing size signal as well as a repeated one. */
    r->outOfOrder |= r->sizeCalls != 1 || r->updatedCalls > 0;
    r->preparedCalls++;
}

static void onAreaUpdated(GdkPixbufLoader * loader, int x, int y, int width, int height, gpointer data)
{
    Recorder * r = data;
    r->outOfOrder |= r->preparedCalls != 1;
    GdkPixbuf * pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    g_assert_cmpint(x, >=, 0);
    g_assert_cmpint(y, >=, 0);
    g_assert_cmpint(width, >, 0);
    g_assert_cmpint(height, >, 0);
    g_assert_cmpint(x + width, <=, gdk_pixbuf_get_width(pixbuf));
    g_assert_cmpint(y + height, <=, gdk_pixbuf_get_height(pixbuf));
    /* The old count is tested, so the block runs for the first update alone while later ones are
       still counted. */
    if (r->updatedCalls++ == 0) {
        r->bytesAtFirstUpdate = r->bytesWritten;
        GdkPixbuf * area = gdk_pixbuf_new_subpixbuf(pixbuf, x, y, width, height);
        /* The subpixbuf shares the loader's pixels, which later writes may change. The copy has
           its own and keeps what was shown at this moment. */
        r->firstArea = gdk_pixbuf_copy(area);
        g_object_unref(area);
        r->firstX = x, r->firstY = y;
    }
}

static GdkPixbuf * loadRecorded(GBytes * file, gsize chunkSize, Recorder * r)
{
    GError * error = NULL;
    r->loader = gdk_pixbuf_loader_new_with_type("avif", &error);
    g_assert_no_error(error);
    g_signal_connect(r->loader, "size-prepared", G_CALLBACK(onSizePrepared), r);
    g_signal_connect(r->loader, "area-prepared", G_CALLBACK(onAreaPrepared), r);
    g_signal_connect(r->loader, "area-updated", G_CALLBACK(onAreaUpdated), r);
    gsize size = 0;
    const guchar * data = g_bytes_get_data(file, &size);
    for (gsize offset = 0; offset < size; offset += chunkSize) {
        const gsize count = MIN(chunkSize, size - offset);
        /* Counted before the write because signals are emitted from inside it: an update caused by
           this chunk must see its bytes included. */
        r->bytesWritten += count;
        g_assert_true(gdk_pixbuf_loader_write(r->loader, data + offset, count, &error));
        g_assert_no_error(error);
    }
    /* Signals emitted during the close still reach the handlers. bytesWritten equals the file size
       by then, so a first update this late fails the early-rows check in checkChunked. */
    g_assert_true(gdk_pixbuf_loader_close(r->loader, &error));
    g_assert_no_error(error);
    /* The loader owns the pixbuf it hands out, so a reference is taken before the loader goes. The
       caller releases it. */
    GdkPixbuf * pixbuf = g_object_ref(gdk_pixbuf_loader_get_pixbuf(r->loader));
    g_object_unref(r->loader);
    return pixbuf;
}

/* isGrid means that rows are expected to show before the end, not just that the file is a grid:
   the Tomsk grid is passed with FALSE. */
static void checkChunked(GBytes * file, const char * name, gboolean isGrid, const gsize * chunkSizes, size_t chunkSizeCount)
{
    GError * error = NULL;
    GdkPixbuf * whole = loadInChunks(file, g_bytes_get_size(file), &error);
    g_assert_no_error(error);
    for (size_t i = 0; i < chunkSizeCount; ++i) {
        Recorder r = { 0 };
        GdkPixbuf * pixbuf = loadRecorded(file, chunkSizes[i], &r);
        if (pixbufMaxDifference(pixbuf, whole) != 0) {
            g_error("%s in chunks of %zu: differs from a whole-file load", name, chunkSizes[i]);
        }
        g_assert_false(r.outOfOrder);
        g_assert_cmpint(r.sizeCalls, ==, 1);
        g_assert_cmpint(r.preparedCalls, ==, 1);
        g_assert_cmpint(r.updatedCalls, >=, 1);
        /* What was shown first is what the finished picture holds there (but for the last rows
         * of a band, whose chroma is upsampled again once the rows below have arrived). */
        const int width = gdk_pixbuf_get_width(r.firstArea);
        /* With several updates the first area's last two rows are left out, so an area of 64 rows
           is compared over 62. After a single update nothing was redrawn, and all rows must match. */
        const int height = gdk_pixbuf_get_height(r.firstArea) - (isGrid && r.updatedCalls > 1 ? 2 : 0);
        GdkPixbuf * shown = gdk_pixbuf_new_subpixbuf(r.firstArea, 0, 0, width, height);
        GdkPixbuf * finalArea = gdk_pixbuf_new_subpixbuf(pixbuf, r.firstX, r.firstY, width, height);
        g_assert_cmpint(pixbufMaxDifference(shown, finalArea), ==, 0);
        g_object_unref(shown);
        /* Large chunks are exempt: one that covers the whole file delivers everything in a single
           write, so no update could come earlier. */
        if (isGrid && chunkSizes[i] < g_bytes_get_size(file) / 4) {
            /* A grid shows its first rows well before its last byte. */
            g_assert_cmpuint(r.bytesAtFirstUpdate, <, g_bytes_get_size(file));
            g_assert_cmpint(r.updatedCalls, >, 1);
        }
        g_object_unref(finalArea);
        g_object_unref(r.firstArea);
        g_object_unref(pixbuf);
    }
    g_object_unref(whole);
}

static void testChunksGiveWholeFilePicture(void)
{
    /* One-byte writes break the file at every possible place; 1 << 20 takes a small fixture in one
       write. */
    static const gsize small[] = { 1, 97, 1000, 1 << 20 };
    GBytes * grid = encodeGradientFixture(64, 64, 3, 3, TRUE, 100);
    checkChunked(grid, "3x3 lossless grid with alpha", TRUE, small, G_N_ELEMENTS(small));
    g_bytes_unref(grid);
    GBytes * lossy = encodeGradientFixture(66, 64, 2, 4, FALSE, 60);
    checkChunked(lossy, "2x4 lossy 4:2:0 grid", TRUE, small, G_N_ELEMENTS(small));
    g_bytes_unref(lossy);

    static const gsize large[] = { 4096, 65536, 1000000 };
    /* The Tomsk grid stores its first tiles last, so its rows cannot show early; the layered
     * grid's can. */
    static const struct {
        const char * file;
        gboolean showsRowsEarly;
    } files[] = {
        { "apple/multilayer_examples/animals_00_multilayer_grid_a1lx.avif", TRUE },
        { "microsoft/Summer_in_Tomsk_720p_5x4_grid.avif", FALSE },
        { "link-u/kimono.mirror-vertical.rotate270.crop.avif", FALSE },
        { "microsoft/bbb_alpha_inverted.avif", FALSE },
    };
    for (size_t i = 0; i < G_N_ELEMENTS(files); ++i) {
        char * path = corpusPath(files[i].file);
        GBytes * file = readFileBytes(path);
        g_assert_nonnull(file);
        checkChunked(file, files[i].file, files[i].showsRowsEarly, large, G_N_ELEMENTS(large));
        g_bytes_unref(file);
        g_free(path);
    }
}

/* A caller that asks for a smaller size in the size callback gets it. */
static void testRequestedSizeIsMet(void)
{
    char * path = corpusPath("microsoft/Summer_in_Tomsk_720p_5x4_grid.avif");
    GBytes * file = readFileBytes(path);
    Recorder r = { 0 };
    r.scaleDivisor = 10;
    GdkPixbuf * pixbuf = loadRecorded(file, 65536, &r);
    g_assert_cmpint(gdk_pixbuf_get_width(pixbuf), ==, 640);
    g_assert_cmpint(gdk_pixbuf_get_height(pixbuf), ==, 288);
    /* This test does not insist on an update, so firstArea may be NULL, which g_clear_object
       accepts. */
    g_clear_object(&r.firstArea);
    g_object_unref(pixbuf);

    GError * error = NULL;
    /* The size is a box to fit into with the proportions kept: 640x288 has the same shape as the
       file, and 200 * 288 / 640 gives the height of 90. */
    GdkPixbuf * scaled = gdk_pixbuf_new_from_file_at_size(path, 200, 200, &error);
    g_assert_no_error(error);
    g_assert_cmpint(gdk_pixbuf_get_width(scaled), ==, 200);
    g_assert_cmpint(gdk_pixbuf_get_height(scaled), ==, 90);
    g_object_unref(scaled);
    g_bytes_unref(file);
    g_free(path);
}

void addIncrementalTests(void)
{
    g_test_add_func("/incremental/chunks-give-whole-file-picture", testChunksGiveWholeFilePicture);
    g_test_add_func("/incremental/requested-size-is-met", testRequestedSizeIsMet);
}
