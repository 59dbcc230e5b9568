#include "codec/codec.h"

void kestCodecDestroy(kestCodec * codec)
{
    if (!codec) {
        return;
    }
    if (codec->destroy) {
        codec->destroy(codec);
    }
    kestFree(codec);
}
