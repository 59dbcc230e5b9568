/* Sequences as GdkPixbufAnimations: every frame with its duration, through the whole-file and
 * the incremental paths. */
#include "support.h"
#include "tests.h"

/* Plays each sequence through a GdkPixbufAnimationIter and holds every frame and delay against the
   library's own decode; a still image must report itself as static. The clock is a GTimeVal moved
   by hand, so no real time passes and the iterator sees exactly the delays it asked for. The same
   check runs on an animation opened from a file and on one fed to a loader in pieces. GTimeVal is
   deprecated in GLib, hence the pair of macros around the tests. */
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

static void addMs(GTimeVal * time, int ms)
{
    /* Adds in 64-bit microseconds so that the carry is right: 1000 s and 990000 us plus 20 ms
       gives 1001 s and 10000 us. */
    gint64 us = (gint64)time->tv_sec * G_USEC_PER_SEC + time->tv_usec + (gint64)ms * 1000;
    time->tv_sec = us / G_USEC_PER_SEC;
    time->tv_usec = us % G_USEC_PER_SEC;
}

/* The animation is only borrowed. The file must hold at least two frames. */
static void checkEveryFrame(GdkPixbufAnimation * animation, GBytes * file, const char * name)
{
    int * durations = NULL;
    int repetitionCount = 0;
    const int frameCount = referenceFrameCount(file, &durations, &repetitionCount);
    g_assert_cmpint(frameCount, >, 1);
    g_assert_false(gdk_pixbuf_animation_is_static_image(animation));
    GPtrArray * frames = referenceFrames(file);
    g_assert_cmpint(frames->len, ==, frameCount);
    /* The start value does not matter; only the steps added to it do. */
    GTimeVal now = { 1000, 0 };
    GdkPixbufAnimationIter * iter = gdk_pixbuf_animation_get_iter(animation, &now);
    for (int i = 0; i < frameCount; ++i) {
        GdkPixbuf * expected = frames->pdata[i];
        GdkPixbuf * shown = gdk_pixbuf_animation_iter_get_pixbuf(iter);
        const int difference = pixbufMaxDifference(shown, expected);
        /* A negative result means that size or channel count differ. One level of difference is
           accepted as rounding. */
        if (difference < 0 || difference > 1) {
            g_error("%s: frame %d differs by %d", name, i, difference);
        }
        const int delay = gdk_pixbuf_animation_iter_get_delay_time(iter);
        /* Durations below 10 ms are expected as 10, so 4 becomes 10 while 33 stays 33. */
        g_assert_cmpint(delay, ==, MAX(durations[i], 10));
        addMs(&now, delay);
        /* Each step of a frame's duration brings the next frame (or the first, to repeat). */
        const gboolean changed = gdk_pixbuf_animation_iter_advance(iter, &now);
        /* Only the last frame of a sequence with repetition count 0 may report no change, since
           there is nothing to go on to. */
        g_assert_true(changed || (i == frameCount - 1 && repetitionCount == 0));
    }
    if (repetitionCount == 0) {
        /* In gdk-pixbuf a delay of -1 means that the frame stays for good. */
        g_assert_cmpint(gdk_pixbuf_animation_iter_get_delay_time(iter), ==, -1);
    }
    g_object_unref(iter);
    g_ptr_array_unref(frames);
    g_free(durations);
}

static void testSequencesGiveEveryFrame(void)
{
    static const char * files[] = { "netflix-avis/alpha_video.avif", "netflix-avis/Chimera-AV1-10bit-480x270.avif" };
    for (size_t i = 0; i < G_N_ELEMENTS(files); ++i) {
        char * path = corpusPath(files[i]);
        GBytes * file = readFileBytes(path);
        GError * error = NULL;
        GdkPixbufAnimation * animation = gdk_pixbuf_animation_new_from_file(path, &error);
        g_assert_no_error(error);
        checkEveryFrame(animation, file, files[i]);
        g_object_unref(animation);

        /* The same through a loader fed in chunks. */
        GdkPixbufLoader * loader = gdk_pixbuf_loader_new_with_type("avif", &error);
        gsize size = 0;
        const guchar * data = g_bytes_get_data(file, &size);
        for (gsize offset = 0; offset < size; offset += 3000) {
            g_assert_true(gdk_pixbuf_loader_write(loader, data + offset, MIN(3000, size - offset), &error));
        }
        g_assert_true(gdk_pixbuf_loader_close(loader, &error));
        g_assert_no_error(error);
        /* This animation belongs to the loader, so it is checked before the loader is released and
           gets no unref of its own. */
        checkEveryFrame(gdk_pixbuf_loader_get_animation(loader), file, files[i]);
        g_object_unref(loader);
        g_bytes_unref(file);
        g_free(path);
    }
}

/* A still image opened as an animation is a static one. */
static void testStillIsStaticAnimation(void)
{
    char * path = corpusPath("link-u/kimono.avif");
    GError * error = NULL;
    GdkPixbufAnimation * animation = gdk_pixbuf_animation_new_from_file(path, &error);
    g_assert_no_error(error);
    g_assert_true(gdk_pixbuf_animation_is_static_image(animation));
    g_assert_cmpint(gdk_pixbuf_animation_get_width(animation), ==, 722);
    g_object_unref(animation);
    g_free(path);
}

G_GNUC_END_IGNORE_DEPRECATIONS

void addAnimationTests(void)
{
    g_test_add_func("/animation/sequences-give-every-frame", testSequencesGiveEveryFrame);
    g_test_add_func("/animation/still-is-static", testStillIsStaticAnimation);
}
