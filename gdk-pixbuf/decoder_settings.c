/* The settings every decoder of the loader gets: its size limits and the machine's threads. */
#include "loader.h"

void kestPixbufConfigureDecoder(kestDecoder * decoder)
{
    decoder->maxThreads = (int32_t)MIN(g_get_num_processors(), 64u);
    decoder->imageSizeLimit = KEST_PIXBUF_PIXEL_LIMIT;
    decoder->imageDimensionLimit = KEST_PIXBUF_DIMENSION_LIMIT;
}
