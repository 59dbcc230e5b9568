/* Internal declarations shared by the files of the gdk-pixbuf loader for AVIF. */
#ifndef KEST_PIXBUF_LOADER_H
#define KEST_PIXBUF_LOADER_H

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <kest/kest.h>

/* The loader refuses pictures larger than this many pixels (or wider or higher than the
 * dimension limit), before any pixel memory is allocated: a pixbuf row must fit in an int and a
 * desktop should not be brought down by one file. */
#define KEST_PIXBUF_PIXEL_LIMIT (128u * 1024u * 1024u)
#define KEST_PIXBUF_DIMENSION_LIMIT 32768u

/* ---- errors.c ---- */

/* Sets error from a failed library call: the result's text and, when there is one, the
 * library's message. */
void kestPixbufSetError(GError ** error, kestResult result, const char * message);

/* ---- geometry.c ---- */

/* Where the decoded picture's pixels go in the upright picture: the clean aperture crop, then
 * the rotation, then the mirror, as HEIF orders them. */
typedef struct KestPixbufGeometry {
    kestCropRect crop;      /* the part of the decoded picture that is shown */
    uint32_t outputWidth;   /* size of the upright picture */
    uint32_t outputHeight;
    /* Upright position (ox, oy) of crop position (x, y): ox = xx*x + xy*y + x0, oy = yx*x + yy*y + y0. */
    int32_t xx, xy, x0;
    int32_t yx, yy, y0;
} KestPixbufGeometry;

/* Fills geometry from the transform properties of a parsed image. */
kestResult kestPixbufGeometryFromImage(KestPixbufGeometry * geometry, const kestImage * image, kestDiagnostics * diag);
typedef struct KestPixbufArea {
    int x, y, width, height;
} KestPixbufArea;

gboolean kestPixbufGeometryIsIdentity(const KestPixbufGeometry * geometry);
/* The upright rectangle covering decoded rows [firstRow, endRow) of the full decoded picture;
 * FALSE when none of those rows is shown. */
gboolean kestPixbufGeometryRowsToRect(const KestPixbufGeometry * geometry,
                                      uint32_t firstRow,
                                      uint32_t endRow,
                                      KestPixbufArea * rect);

/* ---- picture.c ---- */


/* A pixbuf of the upright size with the ICC profile as its "icc-profile" option, cleared to
 * transparent (or black) when asked; NULL with error set when memory is short. */
GdkPixbuf * kestPixbufCreateFor(const kestImage * image,
                                const KestPixbufGeometry * geometry,
                                gboolean hasAlpha,
                                gboolean clear,
                                GError ** error);
/* Converts decoded rows [firstRow, endRow) of image to 8-bit RGB(A) with straight alpha and
 * puts them upright into pixbuf. */
gboolean kestPixbufPutRows(GdkPixbuf * pixbuf,
                           const kestImage * image,
                           const KestPixbufGeometry * geometry,
                           uint32_t firstRow,
                           uint32_t endRow,
                           GError ** error);

/* ---- animation.c ---- */

/* A sequence shown frame by frame from the file's bytes (taken over); frames are decoded only
 * when an iterator reaches them. NULL with error set when the file cannot be read. */
GdkPixbufAnimation * kestPixbufAnimationNew(GBytes * file, GError ** error);

/* ---- decoder_settings.c ---- */

/* Applies the loader's limits and threading to a fresh decoder. */
void kestPixbufConfigureDecoder(kestDecoder * decoder);

/* ---- save.c ---- */

gboolean kestPixbufSave(FILE * f, GdkPixbuf * pixbuf, gchar ** keys, gchar ** values, GError ** error);
gboolean kestPixbufSaveToCallback(GdkPixbufSaveFunc saveFunc,
                                  gpointer userData,
                                  GdkPixbuf * pixbuf,
                                  gchar ** keys,
                                  gchar ** values,
                                  GError ** error);
gboolean kestPixbufIsSaveOptionSupported(const gchar * key);

#endif
