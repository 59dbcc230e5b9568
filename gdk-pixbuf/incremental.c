/* Loading as bytes arrive: begin_load / load_increment / stop_load feed a source that answers
 * "waiting" until the bytes asked for are in, and grid rows are shown as soon as they decode.
 * The whole-file load runs the same steps with every byte there from the start. */
#include "loader.h"

#include <string.h>

typedef struct KestLoadContext {
    GdkPixbufModuleSizeFunc sizeFunc;
    GdkPixbufModulePreparedFunc preparedFunc;
    GdkPixbufModuleUpdatedFunc updatedFunc;
    gpointer userData;

    GByteArray * bytes;
    gboolean allBytesArrived; /* stop_load was called: what is missing will never come */
    kestDecoder * decoder;

    gboolean parsed;
    gboolean finished;        /* the picture is complete (or the caller wanted none) */
    gboolean isSequence;
    KestPixbufGeometry geometry;
    GdkPixbuf * pixbuf;
    GdkPixbufAnimation * animation;
    uint32_t rowsShown;       /* decoded rows already converted into pixbuf */
    uint32_t bandsShown;
} KestLoadContext;

/* The decoder's view of the bytes received so far. */
typedef struct KestArrivingSource {
    kestIO io; /* first, so that the decoder's kestIO pointer is this record */
    KestLoadContext * context;
} KestArrivingSource;

static kestResult arrivingRead(kestIO * io, uint32_t readFlags, uint64_t offset, uint64_t size, kestROData * out)
{
    const KestLoadContext * context = ((KestArrivingSource *)io)->context;
    if (readFlags != 0) {
        return KEST_RESULT_IO_ERROR;
    }
    const uint64_t available = context->bytes->len;
    if (offset > available) {
        return context->allBytesArrived ? KEST_RESULT_IO_ERROR : KEST_RESULT_WAITING_ON_IO;
    }
    const uint64_t count = MIN(size, available - offset);
    if (count < size && !context->allBytesArrived) {
        return KEST_RESULT_WAITING_ON_IO;
    }
    out->data = context->bytes->data + offset;
    out->size = (size_t)count;
    return KEST_RESULT_OK;
}

static void arrivingDestroy(kestIO * io)
{
    g_free(io);
}

static gboolean failWith(KestLoadContext * context, GError ** error, kestResult result)
{
    kestPixbufSetError(error, result, context->decoder->diag.error);
    return FALSE;
}

static gboolean showDecodedRows(KestLoadContext * context, GError ** error)
{
    const kestImage * image = context->decoder->image;
    const uint32_t decodedRows = MIN(kestDecoderDecodedRowCount(context->decoder), image->height);
    if (decodedRows <= context->rowsShown) {
        return TRUE;
    }
    const gboolean complete = decodedRows == image->height;
    if (!context->pixbuf) {
        context->pixbuf = kestPixbufCreateFor(image, &context->geometry, context->decoder->alphaPresent, !complete, error);
        if (!context->pixbuf) {
            return FALSE;
        }
        if (context->preparedFunc) {
            context->preparedFunc(context->pixbuf, NULL, context->userData);
        }
    }
    uint32_t firstRow = context->rowsShown;
    if (complete && context->bandsShown > 0) {
        /* Chroma upsampling near the edges of earlier bands saw no rows below them: convert the
         * finished picture once more so that it equals a load of the whole file. */
        firstRow = 0;
    }
    if (!kestPixbufPutRows(context->pixbuf, image, &context->geometry, firstRow, decodedRows, error)) {
        return FALSE;
    }
    KestPixbufArea area;
    if (context->updatedFunc && kestPixbufGeometryRowsToRect(&context->geometry, firstRow, decodedRows, &area)) {
        context->updatedFunc(context->pixbuf, area.x, area.y, area.width, area.height, context->userData);
    }
    context->rowsShown = decodedRows;
    context->bandsShown++;
    return TRUE;
}

static gboolean announceSize(KestLoadContext * context, GError ** error)
{
    kestDecoder * decoder = context->decoder;
    const kestResult result = kestPixbufGeometryFromImage(&context->geometry, decoder->image, &decoder->diag);
    if (result != KEST_RESULT_OK) {
        return failWith(context, error, result);
    }
    if (context->sizeFunc) {
        int width = (int)context->geometry.outputWidth;
        int height = (int)context->geometry.outputHeight;
        context->sizeFunc(&width, &height, context->userData);
        if (width == 0 || height == 0) {
            /* The caller only wanted to know the size. */
            context->finished = TRUE;
        }
        /* Any other size the caller asked for is met by gdk-pixbuf scaling the finished picture. */
    }
    return TRUE;
}

/* Shows a sequence once the whole file is there: its first frame, and the animation. */
static gboolean finishSequence(KestLoadContext * context, GError ** error)
{
    GBytes * file = g_byte_array_free_to_bytes(context->bytes);
    context->bytes = g_byte_array_new(); /* the source may still be read until the decoder goes */
    context->animation = kestPixbufAnimationNew(file, error);
    if (!context->animation) {
        return FALSE;
    }
    context->pixbuf = g_object_ref(gdk_pixbuf_animation_get_static_image(context->animation));
    if (context->preparedFunc) {
        context->preparedFunc(context->pixbuf, context->animation, context->userData);
    }
    if (context->updatedFunc) {
        context->updatedFunc(context->pixbuf, 0, 0, gdk_pixbuf_get_width(context->pixbuf),
                             gdk_pixbuf_get_height(context->pixbuf), context->userData);
    }
    context->finished = TRUE;
    return TRUE;
}

/* Takes the decode as far as the bytes received allow. */
static gboolean advance(KestLoadContext * context, GError ** error)
{
    kestDecoder * decoder = context->decoder;
    if (context->finished) {
        return TRUE;
    }
    if (!context->parsed) {
        const kestResult result = kestDecoderParse(decoder);
        if (result == KEST_RESULT_WAITING_ON_IO && !context->allBytesArrived) {
            return TRUE;
        }
        if (result != KEST_RESULT_OK) {
            return failWith(context, error, result);
        }
        context->parsed = TRUE;
        context->isSequence = decoder->imageCount > 1;
        if (!announceSize(context, error)) {
            return FALSE;
        }
        if (context->finished) {
            return TRUE;
        }
    }
    if (context->isSequence) {
        return context->allBytesArrived ? finishSequence(context, error) : TRUE;
    }
    const kestResult result = kestDecoderNextImage(decoder);
    if (result == KEST_RESULT_WAITING_ON_IO && !context->allBytesArrived) {
        return showDecodedRows(context, error);
    }
    if (result != KEST_RESULT_OK) {
        if (result == KEST_RESULT_WAITING_ON_IO) {
            kestPixbufSetError(error, KEST_RESULT_TRUNCATED_DATA, "the file ended before the picture was complete");
            return FALSE;
        }
        return failWith(context, error, result);
    }
    if (!showDecodedRows(context, error)) {
        return FALSE;
    }
    context->finished = TRUE;
    return TRUE;
}

static gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc,
                          GdkPixbufModulePreparedFunc preparedFunc,
                          GdkPixbufModuleUpdatedFunc updatedFunc,
                          gpointer userData,
                          GError ** error)
{
    KestLoadContext * context = g_new0(KestLoadContext, 1);
    context->sizeFunc = sizeFunc;
    context->preparedFunc = preparedFunc;
    context->updatedFunc = updatedFunc;
    context->userData = userData;
    context->bytes = g_byte_array_new();
    context->decoder = kestDecoderCreate();
    KestArrivingSource * source = g_try_malloc0(sizeof(KestArrivingSource));
    if (!context->decoder || !source) {
        g_free(source);
        if (context->decoder) {
            kestDecoderDestroy(context->decoder);
        }
        g_byte_array_unref(context->bytes);
        g_free(context);
        kestPixbufSetError(error, KEST_RESULT_OUT_OF_MEMORY, NULL);
        return NULL;
    }
    kestPixbufConfigureDecoder(context->decoder);
    context->decoder->allowIncremental = KEST_TRUE;
    source->io.read = arrivingRead;
    source->io.destroy = arrivingDestroy;
    source->io.sizeHint = 0; /* unknown until the last byte */
    source->io.persistent = KEST_FALSE; /* the byte array moves as it grows */
    source->context = context;
    kestDecoderSetIO(context->decoder, &source->io);
    return context;
}

static gboolean loadIncrement(gpointer data, const guchar * buf, guint size, GError ** error)
{
    KestLoadContext * context = data;
    if (context->finished) {
        return TRUE;
    }
    g_byte_array_append(context->bytes, buf, size);
    return advance(context, error);
}

static void freeContext(KestLoadContext * context)
{
    kestDecoderDestroy(context->decoder);
    g_byte_array_unref(context->bytes);
    g_clear_object(&context->pixbuf);
    g_clear_object(&context->animation);
    g_free(context);
}

static gboolean stopLoad(gpointer data, GError ** error)
{
    KestLoadContext * context = data;
    context->allBytesArrived = TRUE;
    gboolean ok = advance(context, error);
    if (ok && !context->finished) {
        /* Only a failure leaves the picture unfinished once every byte is in. */
        kestPixbufSetError(error, KEST_RESULT_TRUNCATED_DATA, "the file ended before the picture was complete");
        ok = FALSE;
    }
    freeContext(context);
    return ok;
}

/* Appends the rest of f to bytes (ferror(f) tells whether that failed). */
static void readWholeFile(FILE * f, GByteArray * bytes)
{
    /* One read of the expected size, then whatever is left if the file grew. */
    long start = ftell(f);
    if (start >= 0 && fseek(f, 0, SEEK_END) == 0) {
        const long end = ftell(f);
        if (fseek(f, start, SEEK_SET) == 0 && end > start && end - start < G_MAXINT) {
            const guint before = bytes->len;
            g_byte_array_set_size(bytes, before + (guint)(end - start));
            const size_t count = fread(bytes->data + before, 1, (size_t)(end - start), f);
            g_byte_array_set_size(bytes, before + (guint)count);
        }
    }
    guchar chunk[65536];
    size_t count;
    while ((count = fread(chunk, 1, sizeof(chunk), f)) > 0) {
        g_byte_array_append(bytes, chunk, (guint)count);
    }
}

/* gdk_pixbuf_new_from_file: the whole file at once, through the same steps. */
static GdkPixbuf * loadWholeFile(FILE * f, GError ** error)
{
    KestLoadContext * context = beginLoad(NULL, NULL, NULL, NULL, error);
    if (!context) {
        return NULL;
    }
    context->allBytesArrived = TRUE;
    readWholeFile(f, context->bytes);
    GdkPixbuf * pixbuf = NULL;
    /* Every byte is in and the array no longer grows: the decoder may read the coded cells in
     * place instead of copying each one. */
    context->decoder->io->persistent = KEST_TRUE;
    context->decoder->io->sizeHint = context->bytes->len;
    if (ferror(f)) {
        kestPixbufSetError(error, KEST_RESULT_IO_ERROR, "the file could not be read");
    } else if (advance(context, error)) {
        if (context->pixbuf) {
            pixbuf = g_object_ref(context->pixbuf);
        } else {
            kestPixbufSetError(error, KEST_RESULT_NO_CONTENT, NULL);
        }
    }
    freeContext(context);
    return pixbuf;
}

static GdkPixbufAnimation * loadWholeFileAnimation(FILE * f, GError ** error)
{
    GByteArray * bytes = g_byte_array_new();
    readWholeFile(f, bytes);
    if (ferror(f)) {
        g_byte_array_unref(bytes);
        kestPixbufSetError(error, KEST_RESULT_IO_ERROR, "the file could not be read");
        return NULL;
    }
    return kestPixbufAnimationNew(g_byte_array_free_to_bytes(bytes), error);
}

void kestPixbufFillLoadFunctions(GdkPixbufModule * module);
void kestPixbufFillLoadFunctions(GdkPixbufModule * module)
{
    module->begin_load = beginLoad;
    module->load_increment = loadIncrement;
    module->stop_load = stopLoad;
    module->load = loadWholeFile;
    module->load_animation = loadWholeFileAnimation;
}
