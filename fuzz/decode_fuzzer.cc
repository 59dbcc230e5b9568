// libFuzzer target: arbitrary bytes parsed as a file and, when the parse succeeds, decoded: the
// first images in order and one jump back (codecs, tiles, grids, alpha, scaling, random access),
// in the variants of fuzz_decoder.h. Results do not matter, only that they are reached safely.
#include <cstddef>
#include <cstdint>

#include "fuzz_decoder.h"
#include "kest/kest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
    bool parsed = false;
    kestDecoder * decoder = kest_fuzz::parseWithDecoder(data, size, kest_fuzz::kDecodeLimits, &parsed);
    if (!decoder) {
        return 0;
    }
    if (parsed) {
        for (int i = 0; i < 3 && kestDecoderNextImage(decoder) == KEST_RESULT_OK; ++i) {
        }
        if (decoder->imageIndex > 0) {
            kestDecoderNthImage(decoder, 0);
        }
    }
    kestDecoderDestroy(decoder);
    return 0;
}
