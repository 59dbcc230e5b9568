/* Helpers of the loader tests: corpus files, our own reference decode, pixbuf comparison and
 * fixtures made with our encoder. */
#ifndef KEST_PIXBUF_TEST_SUPPORT_H
#define KEST_PIXBUF_TEST_SUPPORT_H

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <kest/kest.h>

/* The corpus folder (KEST_TEST_CORPUS, else the one beside the repository). */
const char * corpusDir(void);
/* Path of a corpus file, to g_free. */
char * corpusPath(const char * relative);
/* Every .avif file below the corpus folder, sorted (g_ptr_array_unref frees). */
GPtrArray * corpusFiles(void);
GBytes * readFileBytes(const char * path);

/* Frame frameIndex of the file decoded by the library at 16 bits, upright, reduced to 8 bits
 * with straight alpha; NULL when the library refuses the file (message in *why if given). */
GdkPixbuf * referenceDecode(GBytes * file, uint32_t frameIndex, char ** why);
/* Every frame of a file, decoded in order as above. */
GPtrArray * referenceFrames(GBytes * file);
/* Frame count, and frame durations in ms (rounded), of a file; 0 when it cannot be parsed. */
int referenceFrameCount(GBytes * file, int ** durationsMs, int * repetitionCount);

/* Largest difference of one channel between two pixbufs of equal size and layout; -1 when the
 * sizes or layouts differ. */
int pixbufMaxDifference(GdkPixbuf * a, GdkPixbuf * b);
/* Peak signal-to-noise ratio of the colour channels, in dB (1000 when equal). */
double pixbufPsnr(GdkPixbuf * a, GdkPixbuf * b);

/* An AVIF file made by our encoder from a gradient picture: cols x rows cells (1x1 for a single
 * image) of cellWidth x cellHeight, with alpha when asked, at quality 100 (lossless) or lower. */
GBytes * encodeGradientFixture(uint32_t cellWidth, uint32_t cellHeight, uint32_t cols, uint32_t rows, gboolean alpha, int quality);

/* Loads bytes through a GdkPixbufLoader for "avif" in chunks of chunkSize bytes. */
GdkPixbuf * loadInChunks(GBytes * file, gsize chunkSize, GError ** error);

#endif
