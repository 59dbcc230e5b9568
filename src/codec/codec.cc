// The codec registry: names, choice, versions, creation and destruction. libaom is the one
// implementation and serves both decoding and encoding.
#include "codec/codec.h"

#include <aom/aom_codec.h>
#include <cstdio>
#include <cstring>

#include "codec/aom_internal.h"
#include "core/memory.h"

namespace {

constexpr uint32_t kAllCodecFlags = KEST_CODEC_FLAG_CAN_DECODE | KEST_CODEC_FLAG_CAN_ENCODE;
constexpr size_t kVersionBufferSize = 256;
constexpr const char * kAOMVersionPrefix = "aom [enc/dec]:";
// What remains of the buffer after the prefix, keeping room for the terminator.
constexpr int kMaxAOMVersionCharacters = 241;

} // namespace

kestBool kestCodecIsAvailable(kestCodecChoice choice, uint32_t requiredFlags)
{
    return choice <= KEST_CODEC_CHOICE_AOM && requiredFlags <= kAllCodecFlags;
}

kestResult kestCodecCreate(kestCodecChoice choice, uint32_t requiredFlags, kestCodec ** codec)
{
    *codec = nullptr;
    if (!kestCodecIsAvailable(choice, requiredFlags)) {
        return KEST_RESULT_NO_CODEC_AVAILABLE;
    }
    kestCodec * created = kestAllocZeroed<kestCodec>();
    if (!created) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    created->internal = kestAllocZeroed<kestCodecInternal>();
    if (!created->internal) {
        kestFree(created);
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    created->getNextImage = kestAOMCodecGetNextImage;
    created->destroy = kestAOMCodecDestroyInternal;
    *codec = created;
    return KEST_RESULT_OK;
}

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

extern "C" {

const char * kestCodecName(kestCodecChoice choice, uint32_t requiredFlags)
{
    return kestCodecIsAvailable(choice, requiredFlags) ? "aom" : nullptr;
}

kestCodecChoice kestCodecChoiceFromName(const char * name)
{
    return strcmp(name, "aom") == 0 ? KEST_CODEC_CHOICE_AOM : KEST_CODEC_CHOICE_AUTO;
}

void kestCodecVersions(char outBuffer[256])
{
    snprintf(outBuffer, kVersionBufferSize, "%s%.*s", kAOMVersionPrefix, kMaxAOMVersionCharacters, aom_codec_version_str());
}

} // extern "C"
