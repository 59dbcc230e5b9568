// The codec registry: names, choice, versions, creation and destruction. dav1d decodes; libaom
// encodes and decodes; SVT-AV1 encodes. AUTO prefers dav1d and falls back to libaom when encoding
// is required.
#include "codec/codec.h"

#include <EbSvtAv1Enc.h>
#include <aom/aom_codec.h>
#include <cstdio>
#include <cstring>
#include <dav1d/dav1d.h>

#include "codec/aom_internal.h"
#include "codec/dav1d_internal.h"
#include "codec/svt_internal.h"
#include "core/memory.h"

namespace {

// Maps a caller's codec choice and required capability flags to one of three libraries, then
// builds a codec record whose function pointers lead to that library's adapter. The availability,
// creation, encoding check and name queries all resolve through backendFor, so they agree on which
// library serves a request. Creation zero-allocates the record and has the adapter fill it in;
// destruction runs the adapter's own cleanup before freeing the record. Separate helpers build and
// release the list of encoded samples.
enum class Backend { None, Dav1d, AOM, SVT };

constexpr uint32_t kAllCodecFlags = KEST_CODEC_FLAG_CAN_DECODE | KEST_CODEC_FLAG_CAN_ENCODE;
// Must match the 256 in kestCodecVersions: an array parameter is really a pointer, so sizeof there
// would not give the buffer's size.
constexpr size_t kVersionBufferSize = 256;

// The library that serves a choice with the required flags.
Backend backendFor(kestCodecChoice choice, uint32_t requiredFlags)
{
    // The two flags are the lowest bits, so their union is 3 and a plain comparison rejects any
    // higher bit: 3 passes, 4 does not.
    if (requiredFlags > kAllCodecFlags) {
        return Backend::None;
    }
    // Flags of 0 count as decoding, so AUTO with 0 gives dav1d, while AUTO with both flags gives
    // libaom.
    const bool encoding = (requiredFlags & KEST_CODEC_FLAG_CAN_ENCODE) != 0;
    switch (choice) {
        case KEST_CODEC_CHOICE_AUTO:
            return encoding ? Backend::AOM : Backend::Dav1d;
        case KEST_CODEC_CHOICE_AOM:
            return Backend::AOM;
        case KEST_CODEC_CHOICE_DAV1D:
            return encoding ? Backend::None : Backend::Dav1d;
        case KEST_CODEC_CHOICE_SVT:
            return (requiredFlags & KEST_CODEC_FLAG_CAN_DECODE) ? Backend::None : Backend::SVT;
        default:
            return Backend::None;
    }
}

kestBool attachAOM(kestCodec * codec)
{
    // Allocated before any operation is set, so a failure leaves the record with nothing to undo.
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
    // Uses the same lookup as kestCodecCreate, so after a true answer creation can fail only for
    // lack of memory.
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
    kestBool attached = KEST_FALSE;
    switch (backend) {
        case Backend::Dav1d:
            attached = kestDav1dCodecAttach(created);
            break;
        case Backend::SVT:
            attached = kestSVTCodecAttach(created);
            break;
        // Only libaom is left here, since None has already returned above.
        default:
            attached = attachAOM(created);
            break;
    }
    if (!attached) {
        // Frees the record alone, without the destroy operation, so an attach function that fails
        // must leave nothing allocated behind.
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
        // Runs while the record still exists, because the adapter reaches its private state
        // through it.
        codec->destroy(codec);
    }
    kestFree(codec);
}

kestResult kestCodecCheckEncoding(kestCodecChoice choice,
                                  const kestCodec * codec,
                                  const kestCodecEncodeSettings * encoderSettings,
                                  const kestImage * image,
                                  uint32_t width,
                                  uint32_t height,
                                  kestBool alpha,
                                  const kestCodecEncodeParams * params,
                                  kestDiagnostics * diag)
{
    // Only an explicit SVT choice gets past this, as AUTO resolves to libaom. A choice that cannot
    // encode, such as DAV1D, also returns OK, so this does not replace the availability check.
    if (backendFor(choice, KEST_CODEC_FLAG_CAN_ENCODE) != Backend::SVT) {
        return KEST_RESULT_OK; // libaom codes everything the encoder accepts
    }
    return kestSVTCheckEncoding(codec, encoderSettings, image, width, height, alpha, params, diag);
}

kestResult kestCodecEncodeOutputAddSample(kestArray * output, const uint8_t * data, size_t size, kestBool sync)
{
    kestEncodeSample * sample = kestArrayPushTyped<kestEncodeSample>(output);
    if (!sample) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    const kestResult result = kestRWDataSet(&sample->data, data, size);
    if (result != KEST_RESULT_OK) {
        // The new sample is still the last entry, so popping it restores the list as it was.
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
    // Names the library that would serve the request, not the choice: AUTO gives "aom" when
    // encoding is required and "dav1d" otherwise.
    switch (backendFor(choice, requiredFlags)) {
        case Backend::Dav1d:
            return "dav1d";
        case Backend::AOM:
            return "aom";
        case Backend::SVT:
            return "svt";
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
    if (strcmp(name, "svt") == 0) {
        return KEST_CODEC_CHOICE_SVT;
    }
    // Matching is exact and case-sensitive, and any other name, "AOM" included, silently becomes
    // AUTO. The name must not be null.
    return strcmp(name, "aom") == 0 ? KEST_CODEC_CHOICE_AOM : KEST_CODEC_CHOICE_AUTO;
}

void kestCodecVersions(char outBuffer[256])
{
    // snprintf cuts whatever does not fit and always terminates.
    snprintf(outBuffer,
             kVersionBufferSize,
             "dav1d [dec]:%s, aom [enc/dec]:%s, svt [enc]:%s",
             dav1d_version(),
             aom_codec_version_str(),
             svt_av1_get_version());
}

} // extern "C"
