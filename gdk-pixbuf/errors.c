/* Turns the library's results and messages into GErrors of the gdk-pixbuf domain. */
#include "loader.h"

/* Results without a case of their own count as a corrupt image, so KEST_RESULT_TRUNCATED_DATA and
   KEST_RESULT_IO_ERROR both end up there. */
static GdkPixbufError errorCodeFor(kestResult result)
{
    switch (result) {
        case KEST_RESULT_OUT_OF_MEMORY:
            return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
        case KEST_RESULT_INVALID_FTYP:
            return GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
        case KEST_RESULT_NO_CODEC_AVAILABLE:
        case KEST_RESULT_NOT_IMPLEMENTED:
            return GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION;
        default:
            return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    }
}

void kestPixbufSetError(GError ** error, kestResult result, const char * message)
{
    const char * text = kestResultToString(result);
    /* NULL and an empty message both take the short form, which avoids a dangling colon. */
    if (message && message[0]) {
        /* The message is an argument, not the format, so percent signs in it stay literal. */
        g_set_error(error, GDK_PIXBUF_ERROR, errorCodeFor(result), "AVIF: %s: %s", text, message);
    } else {
        g_set_error(error, GDK_PIXBUF_ERROR, errorCodeFor(result), "AVIF: %s", text);
    }
}
