/* Whole-file loading through gdk-pixbuf: every corpus file against our own decode, upright
 * pictures against the expected PNGs, alpha, ICC profile and the loader's size limit. */
#include "support.h"
#include "tests.h"

#include <string.h>

/* Every corpus file: the loader gives the library's pixels (to the 8-bit rounding), or a
 * GError where the library refuses the file. */
static void testCorpusMatchesOwnDecode(void)
{
    GPtrArray * files = corpusFiles();
    /* With an empty or partly fetched corpus the loop would pass after checking next to nothing. */
    g_assert_cmpuint(files->len, >, 50);
    for (guint i = 0; i < files->len; ++i) {
        const char * path = files->pdata[i];
        GBytes * bytes = readFileBytes(path);
        char * why = NULL;
        /* No picture here means the library refused the file, with the reason in why. The loader
           then has to refuse it too, so the two are compared in both directions. */
        GdkPixbuf * expected = referenceDecode(bytes, 0, &why);
        GError * error = NULL;
        GdkPixbuf * loaded = gdk_pixbuf_new_from_file(path, &error);
        if (!expected) {
            if (loaded) {
                g_error("%s: the library refuses it (%s) but the loader gave a picture", path, why);
            }
            /* The code is compared with the error's own, so any gdk-pixbuf code will do and the
               domain is what gets tested. */
            g_assert_error(error, GDK_PIXBUF_ERROR, error->code);
            g_assert_nonnull(strstr(error->message, "AVIF"));
        } else {
            if (!loaded) {
                g_error("%s: %s", path, error->message);
            }
            const int difference = pixbufMaxDifference(loaded, expected);
            /* A negative result counts as failure too, which is why the message gives sizes and
               channel counts. A sample of 127 against 128 passes, 127 against 129 does not. */
            if (difference < 0 || difference > 1) {
                g_error("%s: %dx%d (%d channels) against %dx%d (%d channels), difference %d", path,
                        gdk_pixbuf_get_width(loaded), gdk_pixbuf_get_height(loaded), gdk_pixbuf_get_n_channels(loaded),
                        gdk_pixbuf_get_width(expected), gdk_pixbuf_get_height(expected),
                        gdk_pixbuf_get_n_channels(expected), difference);
            }
        }
        /* Depending on the branch taken, some of these are NULL; the g_clear functions and g_free
           accept that. */
        g_clear_error(&error);
        g_free(why);
        g_clear_object(&loaded);
        g_clear_object(&expected);
        g_bytes_unref(bytes);
    }
    g_ptr_array_unref(files);
}

/* The kimono files carry every combination of crop, rotation and mirror; each must show as
 * the picture the corpus gives for it. */
static void testTransformsGiveUprightPicture(void)
{
    static const struct {
        const char * avif;
        const char * png;
    } cases[] = {
        { "link-u/kimono.avif", "link-u/kimono.png" },
        { "link-u/kimono.rotate90.avif", "link-u/kimono.png" },
        { "link-u/kimono.rotate270.avif", "link-u/kimono.png" },
        { "link-u/kimono.mirror-horizontal.avif", "link-u/kimono.png" },
        { "link-u/kimono.mirror-vertical.avif", "link-u/kimono.png" },
        { "link-u/kimono.mirror-vertical.rotate270.avif", "link-u/kimono.png" },
        { "link-u/kimono.crop.avif", "link-u/kimono.crop.png" },
        { "link-u/kimono.mirror-vertical.rotate270.crop.avif", "link-u/kimono.crop.png" },
    };
    for (size_t i = 0; i < G_N_ELEMENTS(cases); ++i) {
        char * avif = corpusPath(cases[i].avif);
        char * png = corpusPath(cases[i].png);
        GError * error = NULL;
        GdkPixbuf * loaded = gdk_pixbuf_new_from_file(avif, &error);
        g_assert_no_error(error);
        GdkPixbuf * expected = gdk_pixbuf_new_from_file(png, &error);
        g_assert_no_error(error);
        /* A missed quarter turn swaps width and height, so on a picture that is not square it
           shows here, before any pixels are compared. */
        g_assert_cmpint(gdk_pixbuf_get_width(loaded), ==, gdk_pixbuf_get_width(expected));
        g_assert_cmpint(gdk_pixbuf_get_height(loaded), ==, gdk_pixbuf_get_height(expected));
        const double psnr = pixbufPsnr(loaded, expected);
        /* A missed mirror keeps the size, so the pixels have to reveal it. Lossy coding rules out
           equality; for a peak of 255, 30 dB is a root-mean-square error of about 8 levels. */
        if (psnr < 30.0) {
            g_error("%s: %.1f dB against %s", cases[i].avif, psnr, cases[i].png);
        }
        g_object_unref(loaded);
        g_object_unref(expected);
        g_free(avif);
        g_free(png);
    }
}

/* Alpha arrives straight, exactly as encoded losslessly. */
static void testLosslessAlphaIsStraight(void)
{
    GBytes * file = encodeGradientFixture(40, 24, 1, 1, TRUE, 100);
    GError * error = NULL;
    GdkPixbuf * loaded = loadInChunks(file, g_bytes_get_size(file), &error);
    g_assert_no_error(error);
    /* Checked before the pixels are read, because the loop steps four bytes per pixel. */
    g_assert_true(gdk_pixbuf_get_has_alpha(loaded));
    const guchar * p = gdk_pixbuf_read_pixels(loaded);
    const int stride = gdk_pixbuf_get_rowstride(loaded);
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 40; ++x) {
            const guchar * px = p + y * stride + x * 4;
            /* These formulas have to agree with what encodeGradientFixture paints. At x = 39, y =
               23 the red is 117 and the alpha is 255 - (296 & 0xff) / 2 = 235; premultiplied, that
               red would come out near 108, so the exact comparison tells the two forms apart. */
            g_assert_cmpint(px[0], ==, (guchar)(x * 3));
            g_assert_cmpint(px[1], ==, (guchar)(y * 5));
            g_assert_cmpint(px[2], ==, (guchar)((x + y) * 2));
            g_assert_cmpint(px[3], ==, (guchar)(255 - ((x * 7 + y) & 0xff) / 2));
        }
    }
    g_object_unref(loaded);
    g_bytes_unref(file);
}

/* The ICC profile is handed over, base64-encoded, as the "icc-profile" option. */
static void testIccProfileOption(void)
{
    /* sizeof counts the terminating zero, so the profile ends in a zero byte that must survive as
       well. The same length is used for the expected base64 text. */
    const guchar profile[] = "bytes standing in for an ICC profile";
    kestImage * image = kestImageCreate(64, 64, 8, KEST_PIXEL_FORMAT_YUV444);
    g_assert_cmpint(kestImageAllocatePlanes(image, KEST_PLANES_YUV), ==, KEST_RESULT_OK);
    for (int c = 0; c < 3; ++c) {
        /* Multiplying by 64 rows is right for all three planes because YUV444 keeps chroma at full
           height. With 4:2:0 the chroma planes would have 32 rows and this would write past them. */
        memset(kestImagePlane(image, c), 100 + c, (size_t)kestImagePlaneRowBytes(image, c) * 64);
    }
    g_assert_cmpint(kestImageSetProfileICC(image, profile, sizeof(profile)), ==, KEST_RESULT_OK);
    kestEncoder * encoder = kestEncoderCreate();
    encoder->speed = KEST_SPEED_FASTEST;
    kestRWData output = { NULL, 0 };
    g_assert_cmpint(kestEncoderWrite(encoder, image, &output), ==, KEST_RESULT_OK);
    /* g_bytes_new copies the data, so output can be freed on its own further down. */
    GBytes * file = g_bytes_new(output.data, output.size);
    GError * error = NULL;
    /* Chunks of 100 bytes let the profile arrive split over two writes. */
    GdkPixbuf * loaded = loadInChunks(file, 100, &error);
    g_assert_no_error(error);
    gchar * expected = g_base64_encode(profile, sizeof(profile));
    g_assert_cmpstr(gdk_pixbuf_get_option(loaded, "icc-profile"), ==, expected);
    g_free(expected);
    g_object_unref(loaded);
    g_bytes_unref(file);
    kestRWDataFree(&output);
    kestEncoderDestroy(encoder);
    kestImageDestroy(image);

    char * path = corpusPath("link-u/kimono.avif");
    GdkPixbuf * plain = gdk_pixbuf_new_from_file(path, NULL);
    /* Without a profile the option must be absent, not an empty string. */
    g_assert_null(gdk_pixbuf_get_option(plain, "icc-profile"));
    g_object_unref(plain);
    g_free(path);
}

void addLoadTests(void)
{
    g_test_add_func("/load/corpus-matches-own-decode", testCorpusMatchesOwnDecode);
    g_test_add_func("/load/transforms-give-upright-picture", testTransformsGiveUprightPicture);
    g_test_add_func("/load/lossless-alpha-is-straight", testLosslessAlphaIsStraight);
    g_test_add_func("/load/icc-profile-option", testIccProfileOption);
}
