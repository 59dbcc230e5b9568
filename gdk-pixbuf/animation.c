/* Sequences as a GdkPixbufAnimation: frame durations and repetitions from the file, frames
 * decoded only when an iterator reaches them (the decoder seeks from the nearest keyframe). */
#include "loader.h"

/* Frames shorter than this would make a viewer spin; they are shown this long. */
#define KEST_PIXBUF_MIN_FRAME_MS 10

typedef struct KestAnimation {
    /* Must stay the first member: GObject casts between the instance and its parent type by
       address. */
    GdkPixbufAnimation parent;
    GBytes * file;
    kestDecoder * decoder;
    /* Taken once from the parsed file and applied to every frame, so all pixbufs come out for the
       same layout. */
    KestPixbufGeometry geometry;
    gboolean hasAlpha;
    int frameCount;
    int * frameEndMs; /* end of frame i, in ms from the start of a play */
    int playMs;
    int repetitionCount; /* extra plays after the first; -1 forever */
    /* The last frame decoded, shared by all iterators of this animation along with the one
       decoder; the cache owns its own reference. */
    GdkPixbuf * cachedFrame;
    int cachedIndex;
} KestAnimation;

typedef struct KestAnimationClass {
    GdkPixbufAnimationClass parent_class;
} KestAnimationClass;

typedef struct KestAnimationIter {
    GdkPixbufAnimationIter parent;
    KestAnimation * animation;
    gint64 startMs;
    int positionMs; /* within the current play */
    int frame;
    gboolean stopped; /* every play is over: the last frame stays */
    GdkPixbuf * pixbuf;
} KestAnimationIter;

typedef struct KestAnimationIterClass {
    GdkPixbufAnimationIterClass parent_class;
} KestAnimationIterClass;

GType kest_animation_get_type(void);
GType kest_animation_iter_get_type(void);
/* The macro supplies the get_type function and the parent_class pointer that finalize chains up
   through; it expects init and class_init functions of exactly these names. */
G_DEFINE_TYPE(KestAnimation, kest_animation, GDK_TYPE_PIXBUF_ANIMATION)
G_DEFINE_TYPE(KestAnimationIter, kest_animation_iter, GDK_TYPE_PIXBUF_ANIMATION_ITER)

/* Frame index decoded into a new pixbuf; NULL with error set on failure. */
static GdkPixbuf * decodeFrame(KestAnimation * animation, int index, GError ** error)
{
    /* Hit or miss, the caller receives a reference of its own and must drop it. The pixbuf is
       shared with the cache, not copied. */
    if (animation->cachedFrame && animation->cachedIndex == index) {
        return g_object_ref(animation->cachedFrame);
    }
    const kestResult result = kestDecoderNthImage(animation->decoder, (uint32_t)index);
    if (result != KEST_RESULT_OK) {
        kestPixbufSetError(error, result, animation->decoder->diag.error);
        return NULL;
    }
    const kestImage * image = animation->decoder->image;
    GdkPixbuf * pixbuf = kestPixbufCreateFor(image, &animation->geometry, animation->hasAlpha, FALSE, error);
    /* Clearing the half-filled pixbuf also sets it to NULL, so the failure reaches the caller and
       the cache keeps its previous frame. */
    if (pixbuf && !kestPixbufPutRows(pixbuf, image, &animation->geometry, 0, image->height, error)) {
        g_clear_object(&pixbuf);
    }
    if (pixbuf) {
        /* Iterators still showing the old frame hold their own references, so dropping the cache's
           does not take it away from them. */
        g_clear_object(&animation->cachedFrame);
        animation->cachedFrame = g_object_ref(pixbuf);
        animation->cachedIndex = index;
    }
    return pixbuf;
}

/* Takes over the caller's reference to file, on failure too: every error path unrefs the
   animation, and finalize then unrefs the bytes. */
GdkPixbufAnimation * kestPixbufAnimationNew(GBytes * file, GError ** error)
{
    /* GObject zero-fills the instance, so finalize can run on an animation abandoned at any step
       below. */
    KestAnimation * animation = g_object_new(kest_animation_get_type(), NULL);
    animation->file = file;
    animation->cachedIndex = -1;
    animation->decoder = kestDecoderCreate();
    if (!animation->decoder) {
        kestPixbufSetError(error, KEST_RESULT_OUT_OF_MEMORY, NULL);
        g_object_unref(animation);
        return NULL;
    }
    kestDecoder * decoder = animation->decoder;
    kestPixbufConfigureDecoder(decoder);
    gsize size = 0;
    const guint8 * data = g_bytes_get_data(file, &size);
    kestResult result = kestDecoderSetIOMemory(decoder, data, size);
    if (result == KEST_RESULT_OK) {
        result = kestDecoderParse(decoder);
    }
    if (result == KEST_RESULT_OK) {
        result = kestPixbufGeometryFromImage(&animation->geometry, decoder->image, &decoder->diag);
    }
    if (result != KEST_RESULT_OK) {
        /* The message has to be read before the unref, which destroys the decoder that holds it. */
        kestPixbufSetError(error, result, decoder->diag.error);
        g_object_unref(animation);
        return NULL;
    }
    animation->hasAlpha = decoder->alphaPresent;
    /* At least one frame, so the loop below runs and playMs ends up no less than the minimum frame
       time; advanceIter divides by it. */
    animation->frameCount = MAX(decoder->imageCount, 1);
    animation->repetitionCount = decoder->repetitionCount >= 0 ? decoder->repetitionCount : -1;
    animation->frameEndMs = g_new(int, animation->frameCount);
    int64_t end = 0;
    for (int i = 0; i < animation->frameCount; ++i) {
        kestImageTiming timing;
        memset(&timing, 0, sizeof(timing));
        /* Stays in force when the timing cannot be read or the duration is too long for the cast
           to int below. */
        int ms = KEST_PIXBUF_MIN_FRAME_MS;
        if (kestDecoderNthImageTiming(decoder, (uint32_t)i, &timing) == KEST_RESULT_OK && timing.duration * 1000.0 < G_MAXINT / 2) {
            /* Rounds to the nearest millisecond: 0.0416 s gives 42, while 0.004 s gives 4 and is
               raised to 10. */
            ms = MAX((int)(timing.duration * 1000.0 + 0.5), KEST_PIXBUF_MIN_FRAME_MS);
        }
        /* Durations of 40, 5 and 100 ms give ends of 40, 50 and 150. The sum is made in 64 bits
           and capped, so the ends never decrease and always fit an int. */
        end = MIN(end + ms, (int64_t)G_MAXINT / 2);
        animation->frameEndMs[i] = (int)end;
    }
    animation->playMs = (int)end;
    /* Decoding the first frame now reports a broken one through error, which the iterator calls
       have no way to do, and fills the cache for getIter. */
    GdkPixbuf * first = decodeFrame(animation, 0, error);
    if (!first) {
        g_object_unref(animation);
        return NULL;
    }
    g_object_unref(first);
    return GDK_PIXBUF_ANIMATION(animation);
}

static void kest_animation_finalize(GObject * object)
{
    KestAnimation * animation = (KestAnimation *)object;
    g_clear_object(&animation->cachedFrame);
    /* NULL if the decoder could not be created. It goes before the bytes it was given to read
       from. */
    if (animation->decoder) {
        kestDecoderDestroy(animation->decoder);
    }
    g_bytes_unref(animation->file);
    g_free(animation->frameEndMs);
    G_OBJECT_CLASS(kest_animation_parent_class)->finalize(object);
}

static gboolean isStaticImage(GdkPixbufAnimation * base)
{
    return ((KestAnimation *)base)->frameCount == 1;
}

static GdkPixbuf * getStaticImage(GdkPixbufAnimation * base)
{
    /* The first frame was decoded when the animation was made; later frames may have replaced
     * the cache, so decode it again if needed. The animation keeps the reference. */
    KestAnimation * animation = (KestAnimation *)base;
    GdkPixbuf * pixbuf = decodeFrame(animation, 0, NULL);
    if (pixbuf) {
        g_object_unref(pixbuf); /* the cache holds it */
    }
    return animation->cachedFrame;
}

static void getSize(GdkPixbufAnimation * base, int * width, int * height)
{
    const KestAnimation * animation = (KestAnimation *)base;
    if (width) {
        *width = (int)animation->geometry.outputWidth;
    }
    if (height) {
        *height = (int)animation->geometry.outputHeight;
    }
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
static gint64 toMs(const GTimeVal * time)
{
    /* Widened before the multiplication, which could overflow where tv_sec has 32 bits. */
    return (gint64)time->tv_sec * 1000 + time->tv_usec / 1000;
}

static GdkPixbufAnimationIter * getIter(GdkPixbufAnimation * base, const GTimeVal * startTime)
{
    KestAnimation * animation = (KestAnimation *)base;
    KestAnimationIter * iter = g_object_new(kest_animation_iter_get_type(), NULL);
    /* Keeps the decoder and the frame table alive for as long as the iterator, even if the caller
       drops the animation. */
    iter->animation = g_object_ref(animation);
    iter->startMs = startTime ? toMs(startTime) : g_get_real_time() / 1000;
    /* On failure pixbuf stays NULL, and advanceIter tries again because it checks for that even
       when the frame number is unchanged. */
    iter->pixbuf = decodeFrame(animation, 0, NULL);
    return GDK_PIXBUF_ANIMATION_ITER(iter);
}

static gboolean advanceIter(GdkPixbufAnimationIter * base, const GTimeVal * currentTime)
{
    KestAnimationIter * iter = (KestAnimationIter *)base;
    const KestAnimation * animation = iter->animation;
    gint64 now = currentTime ? toMs(currentTime) : g_get_real_time() / 1000;
    if (now < iter->startMs) {
        /* The clock went back: start over from here. */
        iter->startMs = now;
    }
    /* The position comes from the total time since the start, not from the previous call, so late
       or irregular calls skip frames instead of drifting. */
    const gint64 elapsed = now - iter->startMs;
    const gint64 plays = elapsed / animation->playMs;
    int frame;
    /* The count leaves out the first play: with 1 repetition and plays of 150 ms, plays 0 and 1
       run and the animation stops at 300 ms. */
    if (animation->repetitionCount >= 0 && plays > animation->repetitionCount) {
        iter->stopped = TRUE;
        iter->positionMs = animation->playMs;
        frame = animation->frameCount - 1;
    } else {
        iter->positionMs = (int)(elapsed % animation->playMs);
        frame = 0;
        /* An end belongs to the next frame. With ends 40, 50 and 150, 195 ms elapsed is position
           45, hence frame 1; position 50 is already frame 2. */
        while (frame < animation->frameCount - 1 && animation->frameEndMs[frame] <= iter->positionMs) {
            ++frame;
        }
    }
    if (frame == iter->frame && iter->pixbuf) {
        return FALSE;
    }
    GdkPixbuf * pixbuf = decodeFrame(iter->animation, frame, NULL);
    if (!pixbuf) {
        /* A frame that cannot be decoded leaves the last good one on screen. */
        return FALSE;
    }
    /* Swapped only after a successful decode, so frame and pixbuf always match and a failed frame
       is tried again on the next call. */
    g_clear_object(&iter->pixbuf);
    iter->pixbuf = pixbuf;
    iter->frame = frame;
    return TRUE;
}
G_GNUC_END_IGNORE_DEPRECATIONS

static int getDelayTime(GdkPixbufAnimationIter * base)
{
    const KestAnimationIter * iter = (KestAnimationIter *)base;
    /* To gdk-pixbuf, -1 means that the current frame stays up for good. */
    if (iter->stopped || iter->animation->frameCount == 1) {
        return -1;
    }
    /* At position 45 in a frame ending at 50 the delay is 5 ms. The difference can be zero or
       negative when a failed decode left an earlier frame in place, hence the floor of 1. */
    return MAX(iter->animation->frameEndMs[iter->frame] - iter->positionMs, 1);
}

static GdkPixbuf * getPixbuf(GdkPixbufAnimationIter * base)
{
    /* The iterator keeps the reference; a caller that needs the pixbuf past the next advance must
       take its own. */
    return ((KestAnimationIter *)base)->pixbuf;
}

static gboolean onCurrentlyLoadingFrame(GdkPixbufAnimationIter * base)
{
    (void)base;
    return FALSE; /* an animation is made only once the whole file is there */
}

static void kest_animation_iter_finalize(GObject * object)
{
    KestAnimationIter * iter = (KestAnimationIter *)object;
    g_clear_object(&iter->pixbuf);
    /* May be the last reference, in which case the animation and its decoder are finalized here. */
    g_clear_object(&iter->animation);
    G_OBJECT_CLASS(kest_animation_iter_parent_class)->finalize(object);
}

static void kest_animation_class_init(KestAnimationClass * klass)
{
    G_OBJECT_CLASS(klass)->finalize = kest_animation_finalize;
    GdkPixbufAnimationClass * animationClass = GDK_PIXBUF_ANIMATION_CLASS(klass);
    animationClass->is_static_image = isStaticImage;
    animationClass->get_static_image = getStaticImage;
    animationClass->get_size = getSize;
    animationClass->get_iter = getIter;
}

static void kest_animation_init(KestAnimation * animation)
{
    (void)animation;
}

static void kest_animation_iter_class_init(KestAnimationIterClass * klass)
{
    G_OBJECT_CLASS(klass)->finalize = kest_animation_iter_finalize;
    GdkPixbufAnimationIterClass * iterClass = GDK_PIXBUF_ANIMATION_ITER_CLASS(klass);
    iterClass->get_delay_time = getDelayTime;
    iterClass->get_pixbuf = getPixbuf;
    iterClass->on_currently_loading_frame = onCurrentlyLoadingFrame;
    iterClass->advance = advanceIter;
}

static void kest_animation_iter_init(KestAnimationIter * iter)
{
    (void)iter;
}
