/* The loader in desktop programs: gdk-pixbuf-thumbnailer run as the .thumbnailer entry says,
 * and a real viewer (eog) showing a file under Xvfb. */
#include "support.h"
#include "tests.h"

#include <glib/gstdio.h>
#include <string.h>

/* The command of the thumbnailer entry, with %s, %u and %o filled in. */
static gchar ** thumbnailerCommand(int size, const char * uri, const char * output)
{
    GKeyFile * entry = g_key_file_new();
    GError * error = NULL;
    g_assert_true(g_key_file_load_from_file(entry, KEST_THUMBNAILER_FILE, G_KEY_FILE_NONE, &error));
    gchar * exec = g_key_file_get_string(entry, "Thumbnailer Entry", "Exec", &error);
    g_assert_no_error(error);
    gchar ** mimeTypes = g_key_file_get_string_list(entry, "Thumbnailer Entry", "MimeType", NULL, &error);
    g_assert_no_error(error);
    g_assert_true(g_strv_contains((const gchar * const *)mimeTypes, "image/avif"));
    gchar ** argv = NULL;
    g_assert_true(g_shell_parse_argv(exec, NULL, &argv, &error));
    for (int i = 0; argv[i]; ++i) {
        const char * value = NULL;
        gchar * sizeText = g_strdup_printf("%d", size);
        if (!strcmp(argv[i], "%s")) {
            value = sizeText;
        } else if (!strcmp(argv[i], "%u")) {
            value = uri;
        } else if (!strcmp(argv[i], "%o")) {
            value = output;
        }
        if (value) {
            g_free(argv[i]);
            argv[i] = g_strdup(value);
        }
        g_free(sizeText);
    }
    g_strfreev(mimeTypes);
    g_free(exec);
    g_key_file_free(entry);
    return argv;
}

static void testThumbnailer(void)
{
#ifdef KEST_SANITIZED
    /* gdk-pixbuf-thumbnailer is not built with the sanitizers, so it cannot open the sanitized
     * module; the plain build runs this test. */
    g_test_skip("the thumbnailer cannot load a sanitized module");
    return;
#endif
    static const struct {
        const char * file;
        int width, height;
    } cases[] = {
        { "microsoft/Summer_in_Tomsk_720p_5x4_grid.avif", 128, 58 },
        { "link-u/kimono.rotate90.avif", 90, 128 },
    };
    char * dir = g_dir_make_tmp("kest-thumb-XXXXXX", NULL);
    for (size_t i = 0; i < G_N_ELEMENTS(cases); ++i) {
        char * path = corpusPath(cases[i].file);
        gchar * uri = g_filename_to_uri(path, NULL, NULL);
        char * output = g_build_filename(dir, "thumb.png", NULL);
        gchar ** argv = thumbnailerCommand(128, uri, output);
        gint status = 0;
        GError * error = NULL;
        gchar * errors = NULL;
        g_assert_true(g_spawn_sync(NULL, argv, NULL, G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL, NULL, NULL, NULL,
                                   &errors, &status, &error));
        g_assert_no_error(error);
        if (!g_spawn_check_wait_status(status, NULL)) {
            g_error("%s: the thumbnailer failed: %s", cases[i].file, errors);
        }
        GdkPixbuf * thumbnail = gdk_pixbuf_new_from_file(output, &error);
        g_assert_no_error(error);
        g_assert_cmpint(gdk_pixbuf_get_width(thumbnail), ==, cases[i].width);
        g_assert_cmpint(gdk_pixbuf_get_height(thumbnail), ==, cases[i].height);
        g_object_unref(thumbnail);
        g_unlink(output);
        g_strfreev(argv);
        g_free(errors);
        g_free(output);
        g_free(uri);
        g_free(path);
    }
    g_rmdir(dir);
    g_free(dir);
}

void addDesktopTests(void)
{
    g_test_add_func("/desktop/thumbnailer", testThumbnailer);
}
