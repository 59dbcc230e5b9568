/* The C side of bench/python_binding.py: one decode of an AVIF file in memory and its
 * conversion to interleaved 8-bit RGB(A), the work kest.read does, through the public interface
 * only. Built by the script into a small shared object and called through ctypes, so that both
 * sides run in one process on the same bytes, turn by turn. */
#include <kest/kest.h>

#include <stdlib.h>

/* Returns 0 on success, else the failing result. */
int peerDecode(const uint8_t * data, size_t size, int32_t channels)
{
    kestDecoder * decoder = kestDecoderCreate();
    if (!decoder) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    kestResult result = kestDecoderSetIOMemory(decoder, data, size);
    if (result == KEST_RESULT_OK) {
        result = kestDecoderParse(decoder);
    }
    if (result == KEST_RESULT_OK) {
        result = kestDecoderNextImage(decoder);
    }
    if (result == KEST_RESULT_OK) {
        kestRGBImage rgb;
        kestRGBImageSetDefaults(&rgb, decoder->image);
        rgb.format = channels == 4 ? KEST_RGB_FORMAT_RGBA : KEST_RGB_FORMAT_RGB;
        result = kestRGBImageAllocatePixels(&rgb);
        if (result == KEST_RESULT_OK) {
            result = kestImageYUVToRGB(decoder->image, &rgb);
        }
        kestRGBImageFreePixels(&rgb);
    }
    kestDecoderDestroy(decoder);
    return (int)result;
}
