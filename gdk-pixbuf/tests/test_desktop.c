/* The loader in desktop programs: gdk-pixbuf-thumbnailer run as the .thumbnailer entry says,
 * and a real viewer (eog) showing a file under Xvfb. */
#include "support.h"
#include "tests.h"

#include <glib/gstdio.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* The command of the thumbnailer entry, with %s, %u and %o filled in. */
static gchar ** thumbnailerCommand(int size, const char * uri, const char * output)
{
    /* The command is read from the entry file itself, so a broken Exec line or a missing
       image/avif type fails the test here. */
    GKeyFile * entry = g_key_file_new();
    GError * error = NULL;
    g_assert_true(g_key_file_load_from_file(entry, KEST_THUMBNAILER_FILE, G_KEY_FILE_NONE, &error));
    gchar * exec = g_key_file_get_string(entry, "Thumbnailer Entry", "Exec", &error);
    g_assert_no_error(error);
    gchar ** mimeTypes = g_key_file_get_string_list(entry, "Thumbnailer Entry", "MimeType", NULL, &error);
    g_assert_no_error(error);
    g_assert_true(g_strv_contains((const gchar * const *)mimeTypes, "image/avif"));
    gchar ** argv = NULL;
    /* The line is split by shell rules before anything is filled in, so a URI or path with unusual
       characters remains one argument. Only an argument that is exactly %s, %u or %o is replaced;
       a code inside a longer argument would stay as it is. */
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
            /* argv is later freed with g_strfreev, so the old string is freed and the new one must
               be a heap copy. */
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
        /* Expected size of the thumbnail when 128 is asked for: the longer side becomes 128 and
           the other follows the picture's proportions. */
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
        /* TRUE here says only that the program was started. Its exit status is checked separately
           below, and its error output is kept for the message. */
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
        /* Removed after each case, so the next one cannot pass by reading the previous thumbnail,
           and so that the folder is empty for g_rmdir. */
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

/* Where red and blue pixels lie on a screenshot. */
typedef struct ColourBoxes {
    /* The boxes mean something only when the matching count is above 0; both corners are
       inclusive. */
    int redCount, blueCount;
    int red[4], blue[4]; /* minX, minY, maxX, maxY */
} ColourBoxes;

/* Header words are stored with the highest byte first, so they are put together by hand whatever
   the host's byte order. The cast comes before the shift because a byte of 128 or more shifted by
   24 would overflow an int. */
static guint32 bigEndian32(const guchar * p)
{
    return (guint32)p[0] << 24 | (guint32)p[1] << 16 | (guint32)p[2] << 8 | p[3];
}

/* Position of the mask's lowest set bit: 0xff0000 gives 16. The zero case is handled apart because
   __builtin_ctz is undefined for 0. */
static int shiftOf(guint32 mask)
{
    return mask ? __builtin_ctz(mask) : 0;
}

/* Works from a box that starts inside out, with G_MAXINT as the minima and -1 as the maxima, so
   the first point sets all four sides. */
static void grow(int box[4], int x, int y)
{
    box[0] = MIN(box[0], x), box[1] = MIN(box[1], y), box[2] = MAX(box[2], x), box[3] = MAX(box[3], y);
}

/* Reads an X window dump (xwd) of a TrueColor screen; FALSE when it is not one. */
static gboolean findColours(const guchar * dump, gsize size, ColourBoxes * boxes)
{
    /* The 25 header words of 4 bytes each take exactly these 100 bytes. */
    if (size < 100) {
        return FALSE;
    }
    guint32 h[25];
    for (int i = 0; i < 25; ++i) {
        h[i] = bigEndian32(dump + 4 * i);
    }
    const guint32 headerSize = h[0], width = h[4], height = h[5], byteOrder = h[7], bitsPerPixel = h[11];
    const guint32 bytesPerLine = h[12], redMask = h[14], greenMask = h[15], blueMask = h[16], colours = h[19];
    const guint32 pixelBytes = bitsPerPixel / 8;
    /* The pixels follow the header and a colour table with 12 bytes per entry: a header of 107
       bytes and 256 colours put them at 107 + 3072 = 3179. */
    const guint64 start = (guint64)headerSize + (guint64)colours * 12;
    /* Word 1 is the dump format's version, which must be 7. The size is summed in 64 bits, since
       the 32-bit product of line length and height could wrap and let a truncated dump pass. */
    if (h[1] != 7 || (pixelBytes != 3 && pixelBytes != 4) || start + (guint64)bytesPerLine * height > size) {
        return FALSE;
    }
    memset(boxes, 0, sizeof(*boxes));
    boxes->red[0] = boxes->red[1] = boxes->blue[0] = boxes->blue[1] = G_MAXINT;
    boxes->red[2] = boxes->red[3] = boxes->blue[2] = boxes->blue[3] = -1;
    for (guint32 y = 0; y < height; ++y) {
        const guchar * row = dump + start + (gsize)y * bytesPerLine;
        for (guint32 x = 0; x < width; ++x) {
            const guchar * p = row + x * pixelBytes;
            guint32 v = 0;
            for (guint32 i = 0; i < pixelBytes; ++i) {
                /* Byte order 0 puts the lowest byte first: the bytes 00 00 ff 00 become
                   0x00ff0000, which is pure red under the mask 0xff0000. Otherwise the first byte
                   is the highest. */
                v |= (guint32)p[i] << (byteOrder == 0 ? 8 * i : 8 * (pixelBytes - 1 - i));
            }
            const int r = (int)((v & redMask) >> shiftOf(redMask));
            const int g = (int)((v & greenMask) >> shiftOf(greenMask));
            const int b = (int)((v & blueMask) >> shiftOf(blueMask));
            /* The limits leave room for slightly altered colours but assume 8 bits per channel; a
               5-bit channel ends at 31 and could not pass 200. */
            if (r > 200 && g < 60 && b < 60) {
                boxes->redCount++;
                grow(boxes->red, (int)x, (int)y);
            } else if (b > 200 && r < 60 && g < 60) {
                boxes->blueCount++;
                grow(boxes->blue, (int)x, (int)y);
            }
        }
    }
    return TRUE;
}

/* The upright picture is a red left half beside a blue right half, each three times as high
 * as wide: true when the screen shows that. */
static gboolean showsUprightPicture(const ColourBoxes * b)
{
    /* Small coloured spots such as icons are ruled out here. It also keeps the starting values of
       an empty box out of the arithmetic below. */
    if (b->redCount < 2000 || b->blueCount < 2000) {
        return FALSE;
    }
    /* Both edges belong to the box, hence the + 1. */
    const int redWidth = b->red[2] - b->red[0] + 1, redHeight = b->red[3] - b->red[1] + 1;
    const int overlapTop = MAX(b->red[1], b->blue[1]), overlapBottom = MIN(b->red[3], b->blue[3]);
    /* At full size each half is 100 by 300. Red may reach 2 pixels into blue at the seam; its
       height of 300 exceeds 2 * 100; the shared rows span 299, above 270; and 30000 red pixels
       exceed 27000, so the box is really filled. Without the rotation red would lie above blue and
       span the full width, so the first condition would fail. */
    return b->red[2] <= b->blue[0] + 2 && redHeight > 2 * redWidth && overlapBottom - overlapTop > redHeight * 9 / 10 &&
           b->redCount > redWidth * redHeight * 9 / 10;
}

/* A picture stored as red over blue, rotated a quarter turn anticlockwise by its 'irot'. */
static GBytes * rotatedTwoColourFile(void)
{
    /* Stored 300 wide and 200 high, it is shown as 200 by 300 after the turn. Turning
       anticlockwise takes the top edge to the left side, so the red upper half ends up left of the
       blue one. */
    kestImage * image = kestImageCreate(300, 200, 8, KEST_PIXEL_FORMAT_YUV444);
    image->yuvRange = KEST_RANGE_FULL;
    image->matrixCoefficients = 0; /* identity: planes hold G, B, R */
    g_assert_cmpint(kestImageAllocatePlanes(image, KEST_PLANES_YUV), ==, KEST_RESULT_OK);
    for (uint32_t y = 0; y < 200; ++y) {
        const gboolean top = y < 100;
        /* Rows are stepped by the plane's own row size, which may exceed the 300 bytes that are
           filled. Green is 0 everywhere; the next two lines set blue and then red. */
        memset(kestImagePlane(image, KEST_CHAN_Y) + y * kestImagePlaneRowBytes(image, KEST_CHAN_Y), 0, 300);
        memset(kestImagePlane(image, KEST_CHAN_U) + y * kestImagePlaneRowBytes(image, KEST_CHAN_U), top ? 0 : 255, 300);
        memset(kestImagePlane(image, KEST_CHAN_V) + y * kestImagePlaneRowBytes(image, KEST_CHAN_V), top ? 255 : 0, 300);
    }
    /* The turn is recorded only as a property, and the planes stay as they are. The picture
       therefore looks upright only where the reader applies the property. */
    image->transformFlags |= KEST_TRANSFORM_IROT;
    image->irot.angle = 1;
    kestEncoder * encoder = kestEncoderCreate();
    encoder->speed = KEST_SPEED_FASTEST;
    encoder->quality = KEST_QUALITY_LOSSLESS;
    kestRWData output = { NULL, 0 };
    g_assert_cmpint(kestEncoderWrite(encoder, image, &output), ==, KEST_RESULT_OK);
    GBytes * bytes = g_bytes_new(output.data, output.size);
    kestRWDataFree(&output);
    kestEncoderDestroy(encoder);
    kestImageDestroy(image);
    return bytes;
}

/* Waiting after the signal collects the child's exit state, so no zombie is left. This relies on
   the processes being started with G_SPAWN_DO_NOT_REAP_CHILD. */
static void stopProcess(GPid pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, NULL, 0);
    g_spawn_close_pid(pid);
}

/* eog, a real viewer, opens the file under Xvfb, and a screenshot shows the picture upright. */
static void testViewerShowsPicture(void)
{
#ifdef KEST_SANITIZED
    /* eog is not built with the sanitizers, so it cannot open the sanitized module. */
    g_test_skip("eog cannot load a sanitized module");
    return;
#endif
    char * dir = g_dir_make_tmp("kest-eog-XXXXXX", NULL);
    char * path = g_build_filename(dir, "two-colours.avif", NULL);
    GBytes * file = rotatedTwoColourFile();
    g_assert_true(g_file_set_contents(path, g_bytes_get_data(file, NULL), (gssize)g_bytes_get_size(file), NULL));
    g_bytes_unref(file);

    /* A display number nobody uses. */
    int display = 0;
    /* The search begins between 91 and 140 depending on the process id, so test runs side by side
       tend to start at different numbers: id 1234 starts at 91 + 34 = 125. A number counts as free
       when neither its socket nor its lock file exists, and display stays 0 when none is found up
       to 199. */
    for (int n = 91 + (int)(getpid() % 50); n < 200 && !display; ++n) {
        char * socket = g_strdup_printf("/tmp/.X11-unix/X%d", n);
        char * lock = g_strdup_printf("/tmp/.X%d-lock", n);
        if (!g_file_test(socket, G_FILE_TEST_EXISTS) && !g_file_test(lock, G_FILE_TEST_EXISTS)) {
            display = n;
        }
        g_free(socket);
        g_free(lock);
    }
    g_assert_cmpint(display, !=, 0);
    char * displayName = g_strdup_printf(":%d", display);
    char * socket = g_strdup_printf("/tmp/.X11-unix/X%d", display);
    GError * error = NULL;
    GPid server = 0, viewer = 0;
    /* The depth of 24 gives the 8-bit channels that findColours expects. */
    char * serverArgv[] = { "Xvfb", displayName, "-screen", "0", "800x600x24", "-nolisten", "tcp", NULL };
    g_assert_true(g_spawn_async(NULL, serverArgv, NULL,
                                G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL,
                                NULL, NULL, &server, &error));
    g_assert_no_error(error);
    /* Waits up to 10 seconds (100 times 0.1 s) for the server's socket, because a viewer started
       earlier would find no display to connect to. */
    for (int i = 0; i < 100 && !g_file_test(socket, G_FILE_TEST_EXISTS); ++i) {
        g_usleep(100000);
    }
    g_assert_true(g_file_test(socket, G_FILE_TEST_EXISTS));

    /* Changes a copy of the environment that only the viewer receives. The memory backend keeps
       the user's stored settings from being read or changed, and NO_AT_BRIDGE keeps GTK from
       connecting to the accessibility bus. */
    gchar ** environment = g_get_environ();
    environment = g_environ_setenv(environment, "DISPLAY", displayName, TRUE);
    environment = g_environ_setenv(environment, "GSETTINGS_BACKEND", "memory", TRUE);
    environment = g_environ_setenv(environment, "NO_AT_BRIDGE", "1", TRUE);
    char * viewerArgv[] = { "eog", "--new-instance", path, NULL };
    g_assert_true(g_spawn_async(NULL, viewerArgv, environment,
                                G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL,
                                NULL, NULL, &viewer, &error));
    g_assert_no_error(error);

    /* Screenshots until the window shows the picture, for at most 30 seconds. */
    char * shot = g_build_filename(dir, "screen.xwd", NULL);
    /* xwd gets the display as an argument because it runs with the test's own environment, where
       DISPLAY is not set to this server. */
    char * shotArgv[] = { "xwd", "-root", "-silent", "-display", displayName, "-out", shot, NULL };
    /* Zeroed so that the failure message has defined numbers even when no screenshot could be
       read. */
    ColourBoxes boxes = { 0 };
    gboolean shown = FALSE;
    for (int attempt = 0; attempt < 60 && !shown; ++attempt) {
        g_usleep(500000);
        gint status = 0;
        gchar * dump = NULL;
        gsize size = 0;
        /* A screenshot that cannot be taken or read counts as "not shown yet", and the loop tries
           again. The viewer may need several rounds to open its window and draw. */
        if (g_spawn_sync(NULL, shotArgv, NULL, G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL, NULL,
                         NULL, NULL, NULL, &status, NULL) &&
            g_spawn_check_wait_status(status, NULL) && g_file_get_contents(shot, &dump, &size, NULL)) {
            shown = findColours((const guchar *)dump, size, &boxes) && showsUprightPicture(&boxes);
        }
        g_free(dump);
    }
    g_unlink(shot);
    g_free(shot);
    /* The viewer goes first, while its display still exists. Both are stopped before the result is
       judged, because g_error aborts and would leave them running. */
    stopProcess(viewer);
    stopProcess(server);
    g_strfreev(environment);
    if (!shown) {
        g_error("the viewer did not show the upright picture: red %d pixels in (%d,%d)-(%d,%d), blue %d in (%d,%d)-(%d,%d)",
                boxes.redCount, boxes.red[0], boxes.red[1], boxes.red[2], boxes.red[3], boxes.blueCount, boxes.blue[0],
                boxes.blue[1], boxes.blue[2], boxes.blue[3]);
    }
    g_unlink(path);
    g_rmdir(dir);
    g_free(socket);
    g_free(displayName);
    g_free(path);
    g_free(dir);
}

void addDesktopTests(void)
{
    g_test_add_func("/desktop/thumbnailer", testThumbnailer);
    g_test_add_func("/desktop/viewer-shows-picture", testViewerShowsPicture);
}
