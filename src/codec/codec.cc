// The codec registry: names, choice, versions, creation and destruction. dav1d decodes; libaom
// encodes and decodes. AUTO prefers dav1d and falls back to libaom when encoding is required.
#include "codec/codec.h"

#include <aom/aom_codec.h>
#include <cstdio>
#include <cstring>
#include <dav1d/dav1d.h>

#include "codec/aom_internal.h"
#include "codec/dav1d_internal.h"
#include "core/memory.h"

namespace {

enum class Backend { None, Dav1d, AOM };

constexpr uint32_t kAllCodecFlags = KEST_CODEC_FLAG_CAN_DECODE | KEST_CODEC_FLAG_CAN_ENCODE;
constexpr size_t kVersionBufferSize = 256;

// The library that serves a choice with the required flags.
Backend backendFor(kestCodecChoice choice, uint32_t requiredFlags)
{
    if (requiredFlags > kAllCodecFlags) {
        return Backend::None;
    }
    const bool encoding = (requiredFlags & KEST_CODEC_FLAG_CAN_ENCODE) != 0;
    switch (choice) {
        case KEST_CODEC_CHOICE_AUTO:
            return encoding ? Backend::AOM : Backend::Dav1d;
        case KEST_CODEC_CHOICE_AOM:
            return Backend::AOM;
        case KEST_CODEC_CHOICE_DAV1D:
            return encoding ? Backend::None : Backend::Dav1d;
        default:
            return Backend::None;
    }
}

kestBool attachAOM(kestCodec * codec)
{
    codec->internal = kestAllocZeroed<kestCodecInternal>();
    if (!codec->internal) {
        return KEST_FALSE;
    }
    codec->getNextImage = kestAOMCodecGetNextImage;
    codec->encodeImage = kestAOMCodecEncodeImage;
    codec->encodeFinish = kestAOMCodecEncodeFinish;
    codec->destroy = kestAOMCodecDestroyInternal;
    return KEST_TRUE;
}

} // namespace

kestBool kestCodecIsAvailable(kestCodecChoice choice, uint32_t requiredFlags)
{
    return backendFor(choice, requiredFlags) != Backend::None ? KEST_TRUE : KEST_FALSE;
}

kestResult kestCodecCreate(kestCodecChoice choice, uint32_t requiredFlags, kestCodec ** codec)
{
    *codec = nullptr;
    const Backend backend = backendFor(choice, requiredFlags);
    if (backend == Backend::None) {
        return KEST_RESULT_NO_CODEC_AVAILABLE;
    }
    kestCodec * created = kestAllocZeroed<kestCodec>();
    if (!created) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    const kestBool attached = backend == Backend::Dav1d ? kestDav1dCodecAttach(created) : attachAOM(created);
    if (!attached) {
        kestFree(created);
        return KEST_RESULT_OUT_OF_MEMORY;
    }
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

kestResult kestCodecEncodeOutputAddSample(kestArray * output, const uint8_t * data, size_t size, kestBool sync)
{
    kestEncodeSample * sample = kestArrayPushTyped<kestEncodeSample>(output);
    if (!sample) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    const kestResult result = kestRWDataSet(&sample->data, data, size);
    if (result != KEST_RESULT_OK) {
        kestArrayPop(output);
        return result;
    }
    sample->sync = sync;
    return KEST_RESULT_OK;
}

void kestCodecEncodeOutputDestroy(kestArray * output)
{
    for (uint32_t i = 0; i < output->count; ++i) {
        kestRWDataFree(&kestArrayAt<kestEncodeSample>(output, i)->data);
    }
    kestArrayDestroy(output);
}

extern "C" {

const char * kestCodecName(kestCodecChoice choice, uint32_t requiredFlags)
{
    switch (backendFor(choice, requiredFlags)) {
        case Backend::Dav1d:
            return "dav1d";
        case Backend::AOM:
            return "aom";
        case Backend::None:
            break;
    }
    return nullptr;
}

kestCodecChoice kestCodecChoiceFromName(const char * name)
{
    if (strcmp(name, "dav1d") == 0) {
        return KEST_CODEC_CHOICE_DAV1D;
    }
    return strcmp(name, "aom") == 0 ? KEST_CODEC_CHOICE_AOM : KEST_CODEC_CHOICE_AUTO;
}

void kestCodecVersions(char outBuffer[256])
{
    // snprintf cuts whatever does not fit and always terminates.
    snprintf(outBuffer, kVersionBufferSize, "dav1d [dec]:%s, aom [enc/dec]:%s", dav1d_version(), aom_codec_version_str());
}

} // extern "C"
