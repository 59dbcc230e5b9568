/* Saving through gdk_pixbuf_save and gdk_pixbuf_save_to_callback: lossless round trips of RGB
 * and RGBA, lossy quality, options and their errors. */
#include "support.h"
#include "tests.h"

#include <glib/gstdio.h>
#include <string.h>

/* Smooth ramps, with alpha changing from pixel to pixel. */
static GdkPixbuf * gradientPixbuf(int width, int height, gboolean alpha)
{
    GdkPixbuf * pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
    guchar * pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int channels = alpha ? 4 : 3;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            /* Rows may be padded, so the rowstride is used: 61 RGB pixels take 183 bytes, which
               gdk_pixbuf_new rounds up to 184. */
            guchar * p = pixels + y * gdk_pixbuf_get_rowstride(pixbuf) + x * channels;
            p[0] = (guchar)(x * 255 / width);
            p[1] = (guchar)(y * 255 / height);
            /* The difference may be negative, but the offset keeps it within a byte: at 200x120
               the values run from 99 to 177. */
            p[2] = (guchar)(128 + (x - y) / 4);
            if (alpha) {
                /* The product wraps at 256: x = 60, y = 36 gives 2160 & 0xff = 112. It is 0 along
                   the first row and column, so a lossless save must also keep the colour of fully
                   transparent pixels. */
                p[3] = (guchar)((x * y) & 0xff);
            }
        }
    }
    return pixbuf;
}

static void testLosslessRoundTrips(void)
{
    for (int alpha = 0; alpha <= 1; ++alpha) {
        /* Both sides are odd, so the round trip also covers a last row and column without a
           partner. */
        GdkPixbuf * original = gradientPixbuf(61, 37, alpha);
        char * dir = g_dir_make_tmp("kest-pixbuf-XXXXXX", NULL);
        char * path = g_build_filename(dir, "x.avif", NULL);
        GError * error = NULL;
        /* Options are pairs of key and value strings, and the NULL ends the list. */
        g_assert_true(gdk_pixbuf_save(original, path, "avif", &error, "lossless", "true", "speed", "9", NULL));
        g_assert_no_error(error);
        GdkPixbuf * loaded = gdk_pixbuf_new_from_file(path, &error);
        g_assert_no_error(error);
        g_assert_cmpint(gdk_pixbuf_get_has_alpha(loaded), ==, alpha);
        g_assert_cmpint(pixbufMaxDifference(loaded, original), ==, 0);
        g_object_unref(loaded);
        g_object_unref(original);
        /* The file goes first, since g_rmdir removes only an empty directory. */
        g_unlink(path);
        g_rmdir(dir);
        g_free(path);
        g_free(dir);
    }
}

/* Collects the saved file in the GByteArray passed as data. The saver may deliver it in several
   pieces, so each is appended. Returning FALSE would stop the save, and error would then have to
   be set. */
static gboolean appendBytes(const gchar * buf, gsize count, GError ** error, gpointer data)
{
    g_byte_array_append(data, (const guint8 *)buf, (guint)count);
    return TRUE;
}

static void testQualityToCallback(void)
{
    GdkPixbuf * original = gradientPixbuf(200, 120, FALSE);
    GError * error = NULL;
    GByteArray * lossy = g_byte_array_new();
    GByteArray * lossless = g_byte_array_new();
    g_assert_true(gdk_pixbuf_save_to_callback(original, appendBytes, lossy, "avif", &error, "quality", "80", NULL));
    g_assert_no_error(error);
    g_assert_true(gdk_pixbuf_save_to_callback(original, appendBytes, lossless, "avif", &error, "lossless", "true", NULL));
    /* Shows that the quality option takes effect: if it were ignored in favour of lossless coding,
       the sizes would be equal. */
    g_assert_cmpuint(lossy->len, <, lossless->len);
    /* This uses up the byte array and passes its bytes on, so lossy must not be unreferenced later
       as lossless is. */
    GBytes * bytes = g_byte_array_free_to_bytes(lossy);
    GdkPixbuf * loaded = loadInChunks(bytes, 512, &error);
    g_assert_no_error(error);
    g_assert_cmpfloat(pixbufPsnr(loaded, original), >, 35.0);
    g_object_unref(loaded);
    g_bytes_unref(bytes);
    g_byte_array_unref(lossless);
    g_object_unref(original);
}

static void testOptions(void)
{
    GdkPixbuf * original = gradientPixbuf(16, 16, TRUE);
    /* Text where a number belongs, a number too high, a negative one and a word that is no
       boolean. */
    static const char * bad[][2] = { { "quality", "abc" }, { "quality", "101" }, { "speed", "-1" }, { "lossless", "maybe" } };
    for (size_t i = 0; i < G_N_ELEMENTS(bad); ++i) {
        /* Declared inside the loop because an error has to be NULL when it is passed to the next
           save. */
        GError * error = NULL;
        gchar * buffer = NULL;
        gsize size = 0;
        g_assert_false(gdk_pixbuf_save_to_buffer(original, &buffer, &size, "avif", &error, bad[i][0], bad[i][1], NULL));
        g_assert_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION);
        g_error_free(error);
    }
    GSList * formats = gdk_pixbuf_get_formats();
    GdkPixbufFormat * avif = NULL;
    for (GSList * f = formats; f; f = f->next) {
        gchar * name = gdk_pixbuf_format_get_name(f->data);
        if (!strcmp(name, "avif")) {
            /* The formats belong to gdk-pixbuf and only the list is freed below, whereas each name
               is a copy to free in every round. */
            avif = f->data;
        }
        g_free(name);
    }
    g_assert_nonnull(avif);
    g_assert_true(gdk_pixbuf_format_is_writable(avif));
    g_assert_true(gdk_pixbuf_format_is_save_option_supported(avif, "quality"));
    g_assert_true(gdk_pixbuf_format_is_save_option_supported(avif, "lossless"));
    /* An unknown key must be turned down, otherwise the two checks above would pass for a saver
       that says yes to everything. */
    g_assert_false(gdk_pixbuf_format_is_save_option_supported(avif, "compression"));
    g_slist_free(formats);

    /* An ICC profile given to the saver comes back as the loaded pixbuf's option. */
    const guchar profile[] = "not really a profile, but bytes to carry";
    /* Save options are strings, so the binary profile, with its closing zero byte, travels as
       base64. */
    gchar * encoded = g_base64_encode(profile, sizeof(profile));
    GError * error = NULL;
    gchar * buffer = NULL;
    gsize size = 0;
    g_assert_true(gdk_pixbuf_save_to_buffer(original, &buffer, &size, "avif", &error, "icc-profile", encoded, NULL));
    g_assert_no_error(error);
    /* Takes over buffer, which is therefore freed along with bytes and not separately. */
    GBytes * bytes = g_bytes_new_take(buffer, size);
    GdkPixbuf * loaded = loadInChunks(bytes, size, &error);
    g_assert_no_error(error);
    g_assert_cmpstr(gdk_pixbuf_get_option(loaded, "icc-profile"), ==, encoded);
    g_object_unref(loaded);
    g_bytes_unref(bytes);
    g_free(encoded);
    g_object_unref(original);
}

void addSaveTests(void)
{
    g_test_add_func("/save/lossless-round-trips", testLosslessRoundTrips);
    g_test_add_func("/save/quality-to-callback", testQualityToCallback);
    g_test_add_func("/save/options", testOptions);
}
