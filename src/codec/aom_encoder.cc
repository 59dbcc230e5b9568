// The encoding side of the libaom adapter: one libaom encoder per coded item, created on the
// item's first frame and reconfigured on later ones. Settings come from the encoder's settings
// record and its key/value options; produced temporal units are copied into the item's sample list.
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "codec/aom_internal.h"
#include "codec/option_keys.h"
#include "codec/option_store.h"
#include "core/diagnostics.h"
#include "core/result.h"

namespace {

// Encodes images as AV1 through libaom, keeping one encoder alive across the frames or layers of
// an item. kestAOMCodecEncodeImage works out usage, tuning and quantizer, creates or reconfigures
// the encoder, passes it the planes and collects the packets; a still or a last layer is flushed
// and the encoder destroyed at once. For other sequences kestAOMCodecEncodeFinish must be called
// to get the delayed frames. The layer number, the tuning and libaom's configuration are kept in
// codec->internal between calls.
constexpr uint32_t aomVersion(uint32_t major, uint32_t minor, uint32_t patch)
{
    // Packs versions so that they compare as plain numbers: 3.13.0 gives 0x030d00, which is above
    // 3.6.1 (0x030601). The result can be compared with aom_codec_version(), which uses the same
    // packing.
    return (major << 16) | (minor << 8) | patch;
}

struct OptionValue {
    const char * name;
    int value;
};

// Only the tuning that changes the quantizer scale is listed. Another tune name, such as ssim, is
// not an error: it just does not match, and libaom gets the text itself.
constexpr OptionValue kTuneValues[] = { { "iq", 10 } };
constexpr OptionValue kEndUsageValues[] = { { "vbr", AOM_VBR }, { "cbr", AOM_CBR }, { "cq", AOM_CQ }, { "q", AOM_Q } };

// Quantizer by quality 0..100 under the image-quality tuning.
constexpr uint8_t kIQQuantizers[101] = { 63, 63, 63, 62, 62, 62, 61, 61, 60, 60, 59, 59, 58, 58, 57, 57, 56, 56, 55, 55, 54,
                                         54, 53, 53, 52, 52, 51, 51, 50, 50, 49, 49, 48, 48, 47, 46, 46, 45, 45, 44, 43, 43,
                                         42, 42, 41, 40, 40, 39, 39, 38, 37, 37, 36, 36, 35, 34, 33, 33, 32, 31, 30, 30, 29,
                                         28, 27, 27, 26, 25, 24, 24, 23, 22, 21, 21, 20, 19, 18, 18, 17, 16, 15, 15, 14, 13,
                                         12, 12, 11, 10, 9, 9, 8, 7, 6, 6, 5, 4, 3, 3, 2, 1, 0 };

// Layers after the first predict only from the previous layer.
constexpr aom_enc_frame_flags_t kEnhancementLayerFlags = AOM_EFLAG_NO_REF_GF | AOM_EFLAG_NO_REF_ARF | AOM_EFLAG_NO_REF_BWD |
                                                         AOM_EFLAG_NO_REF_ARF2 | AOM_EFLAG_NO_UPD_GF | AOM_EFLAG_NO_UPD_ARF;

int clampInt(int v, int lo, int hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// True when key names option for this plane: bare, or behind the plane's long or short prefix.
bool optionKeyMatches(const char * key, const char * name, bool alpha)
{
    const char * planeName = kestOptionNameForPlane(key, alpha);
    return planeName && strcmp(planeName, name) == 0;
}

// A decimal number that some entry holds, or an entry's name.
template <size_t N>
bool lookupOptionValue(const char * text, const OptionValue (&table)[N], int * value)
{
    if (text[0] != '\0') {
        char * end = nullptr;
        const long number = strtol(text, &end, 10);
        // strtol also takes leading blanks and signs, hence the test of the first character: "3"
        // counts as a number, while " 3", "+3" and "3x" do not.
        if (*end == '\0' && (text[0] >= '0' && text[0] <= '9')) {
            for (const OptionValue & entry : table) {
                if (entry.value == number) {
                    *value = entry.value;
                    return true;
                }
            }
        }
    }
    for (const OptionValue & entry : table) {
        if (strcmp(entry.name, text) == 0) {
            *value = entry.value;
            return true;
        }
    }
    return false;
}

const kestCodecSpecificOption * optionAt(const kestCodecSpecificOptions * options, uint32_t i)
{
    return kestArrayAt<kestCodecSpecificOption>(&options->entries, i);
}

// Hands every option of this plane (prefix removed) to libaom, in the order they were set.
bool applyCodecSpecificOptions(kestCodec * codec, bool alpha)
{
    const kestCodecSpecificOptions * options = codec->csOptions;
    kestCodecInternal * internal = codec->internal;
    for (uint32_t i = 0; options && i < options->entries.count; ++i) {
        const kestCodecSpecificOption * option = optionAt(options, i);
        const char * key = kestOptionNameForPlane(option->key, alpha);
        // A null key means the option is for the other plane. end-usage is skipped because
        // createEncoder has already put it into the configuration, which has to happen before the
        // encoder is initialized.
        if (!key || strcmp(key, "end-usage") == 0) {
            continue;
        }
        // Options are sent one by one, so those before a failing one have already taken effect.
        // When a key is repeated, the later value replaces the earlier.
        if (aom_codec_set_option(&internal->encoder, key, option->value) != AOM_CODEC_OK) {
            const char * detail = aom_codec_error_detail(&internal->encoder);
            kestDiagnosticsPrintf(codec->diag,
                                  "aom_codec_set_option(\"%s\", \"%s\") failed: %s: %s",
                                  key,
                                  option->value,
                                  aom_codec_error(&internal->encoder),
                                  detail ? detail : "no error detail");
            return false;
        }
    }
    return true;
}

// Narrows the quantizer bounds around quantizer for the bitrate-driven end usages.
void narrowQuantizerBounds(aom_codec_enc_cfg_t * config, int quantizer, int minField, int maxField)
{
    if (config->rc_end_usage != AOM_VBR && config->rc_end_usage != AOM_CBR) {
        return;
    }
    // Lossless coding needs quantizer 0 throughout, so both bounds go to 0 whatever the caller's
    // range is.
    if (quantizer == 0) {
        config->rc_min_quantizer = 0;
        config->rc_max_quantizer = 0;
        return;
    }
    // Leaves four steps on each side, cut to the caller's range. Quantizer 30 within 0..63 gives
    // 26..34; quantizer 2 gives 0..6; quantizer 30 within 28..32 keeps 28..32.
    const int lo = quantizer - 4 > minField ? quantizer - 4 : minField;
    int hi = quantizer + 4 < maxField ? quantizer + 4 : maxField;
    hi = hi < 63 ? hi : 63;
    config->rc_min_quantizer = static_cast<unsigned int>(lo);
    config->rc_max_quantizer = static_cast<unsigned int>(hi);
}

// A layered image asks each layer for its own quantizer. In the constant-quality end usages libaom
// otherwise takes the quantizer as a level and codes a key frame far better than it (its key frame
// boost), so the first layer would arrive at about the final quality and the later layers would
// have nothing left to add; in the bitrate-driven ones (realtime speeds) its rate control picks
// within the narrowed bounds, so that two layers a few steps apart came out alike. Pinning both
// bounds makes each layer's quantizer the one asked for, within the caller's bounds.
bool pinLayerQuantizer(aom_codec_enc_cfg_t * config, const kestCodecEncodeSettings * encoderSettings, int quantizer, int minField, int maxField)
{
    // Without extra layers the bounds stay as they are, and false tells the caller that nothing
    // was changed.
    if (encoderSettings->extraLayerCount == 0) {
        return false;
    }
    // With bounds 10..30, a quantizer of 40 is pinned to 30. If the bounds are reversed, the upper
    // one is raised to the lower, so clampInt gets a valid range and the result is the minimum.
    const int pinned = clampInt(quantizer, minField, maxField < minField ? minField : maxField);
    config->rc_min_quantizer = static_cast<unsigned int>(pinned);
    config->rc_max_quantizer = static_cast<unsigned int>(pinned);
    return true;
}

// The part of the encoder settings that differs between colour and alpha: the quantizer bounds,
// and the change bits that announce new values for them. With it, creation and reconfiguration are
// written once for both planes.
struct PlaneSettings {
    int minQuantizer; // clamped 0..63
    int maxQuantizer;
    kestEncoderChanges qualityBit;
    kestEncoderChanges quantizerBits;
};

PlaneSettings planeSettings(const kestCodecEncodeSettings * encoderSettings, bool alpha)
{
    if (alpha) {
        return { clampInt(encoderSettings->minQuantizerAlpha, 0, 63),
                 clampInt(encoderSettings->maxQuantizerAlpha, 0, 63),
                 KEST_ENCODER_CHANGE_QUALITY_ALPHA,
                 KEST_ENCODER_CHANGE_MIN_QUANTIZER_ALPHA | KEST_ENCODER_CHANGE_MAX_QUANTIZER_ALPHA };
    }
    return { clampInt(encoderSettings->minQuantizer, 0, 63),
             clampInt(encoderSettings->maxQuantizer, 0, 63),
             KEST_ENCODER_CHANGE_QUALITY,
             KEST_ENCODER_CHANGE_MIN_QUANTIZER | KEST_ENCODER_CHANGE_MAX_QUANTIZER };
}

// Settings libaom accepts between frames: quantizer bounds, tiles, quality and options.
kestResult reconfigure(kestCodec * codec, const kestCodecEncodeSettings * encoderSettings, const kestImage * image, bool alpha, const kestCodecEncodeParams * params, int quantizer)
{
    kestCodecInternal * internal = codec->internal;
    aom_codec_enc_cfg_t * config = &internal->encoderConfig;
    // The configuration still holds the size given at creation. A frame of another size is refused
    // before anything has been changed.
    if (config->g_w != image->width || config->g_h != image->height) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    const PlaneSettings plane = planeSettings(encoderSettings, alpha);
    const kestEncoderChanges changes = params->encoderChanges;
    bool configChanged = false;
    // The three steps build on each other: the caller's full range is restored, then narrowed
    // around the new quantizer, then pinned for layered images. In another order the wide range
    // would undo the tighter ones.
    if (changes & plane.quantizerBits) {
        config->rc_min_quantizer = static_cast<unsigned int>(plane.minQuantizer);
        config->rc_max_quantizer = static_cast<unsigned int>(plane.maxQuantizer);
        configChanged = true;
    }
    const bool qualityChanged = (changes & plane.qualityBit) != 0;
    if (qualityChanged && (config->rc_end_usage == AOM_VBR || config->rc_end_usage == AOM_CBR)) {
        narrowQuantizerBounds(config, quantizer, plane.minQuantizer, plane.maxQuantizer);
        configChanged = true;
    }
    if ((qualityChanged || (changes & plane.quantizerBits)) &&
        pinLayerQuantizer(config, encoderSettings, quantizer, plane.minQuantizer, plane.maxQuantizer)) {
        configChanged = true;
    }
    // The changes are gathered in the stored configuration and sent in one call, which is left out
    // when no bound changed.
    if (configChanged && aom_codec_enc_config_set(&internal->encoder, config) != AOM_CODEC_OK) {
        kestAOMReportError(codec, &internal->encoder, "aom_codec_enc_config_set()");
        return KEST_RESULT_UNKNOWN_ERROR;
    }
    if (changes & KEST_ENCODER_CHANGE_TILE_ROWS_LOG2) {
        aom_codec_control(&internal->encoder, AV1E_SET_TILE_ROWS, params->tileRowsLog2);
    }
    if (changes & KEST_ENCODER_CHANGE_TILE_COLS_LOG2) {
        aom_codec_control(&internal->encoder, AV1E_SET_TILE_COLUMNS, params->tileColsLog2);
    }
    if (qualityChanged) {
        // The end usage is the one fixed at creation. The level has a meaning only in the
        // constant-quality modes; the bitrate-driven ones were steered through the bounds above.
        if (config->rc_end_usage == AOM_CQ || config->rc_end_usage == AOM_Q) {
            aom_codec_control(&internal->encoder, AOME_SET_CQ_LEVEL, quantizer);
        }
        // Sent with 0 as well, because an earlier frame may have switched lossless on and the
        // encoder keeps its controls between frames.
        aom_codec_control(&internal->encoder, AV1E_SET_LOSSLESS, quantizer == 0 ? 1 : 0);
    }
    // The whole option list is sent again, not just the entries that changed.
    if ((changes & KEST_ENCODER_CHANGE_CODEC_SPECIFIC) && !applyCodecSpecificOptions(codec, alpha)) {
        return KEST_RESULT_INVALID_CODEC_SPECIFIC_OPTION;
    }
    return KEST_RESULT_OK;
}

// libaom has no format without chroma, so alpha and 4:0:0 pictures are described as 4:2:0 and
// marked as monochrome elsewhere.
bool aomFormatFor(const kestImage * image, bool alpha, aom_img_fmt_t * format)
{
    if (alpha) {
        *format = AOM_IMG_FMT_I420;
    } else {
        switch (image->yuvFormat) {
            case KEST_PIXEL_FORMAT_YUV444:
                *format = AOM_IMG_FMT_I444;
                break;
            case KEST_PIXEL_FORMAT_YUV422:
                *format = AOM_IMG_FMT_I422;
                break;
            case KEST_PIXEL_FORMAT_YUV420:
            case KEST_PIXEL_FORMAT_YUV400:
                *format = AOM_IMG_FMT_I420;
                break;
            default:
                *format = static_cast<aom_img_fmt_t>(0);
                return false;
        }
    }
    // The flag turns an 8-bit format into its 16-bit storage variant: 4:4:4 at 10 bits becomes
    // AOM_IMG_FMT_I44416.
    if (image->depth > 8) {
        *format = static_cast<aom_img_fmt_t>(*format | AOM_IMG_FMT_HIGHBITDEPTH);
    }
    return true;
}

unsigned int profileFor(const kestImage * image, bool alpha)
{
    // Tested first because in AV1 only profile 2 allows 12 bits, whatever the chroma format, and
    // that holds for alpha as well. So 4:4:4 is profile 1 at 10 bits but profile 2 at 12 bits.
    if (image->depth == 12) {
        return 2;
    }
    if (alpha) {
        return 0;
    }
    switch (image->yuvFormat) {
        case KEST_PIXEL_FORMAT_YUV444:
            return 1;
        case KEST_PIXEL_FORMAT_YUV422:
            return 2;
        // Profile 0 covers 4:2:0 and monochrome at 8 and 10 bits.
        default:
            return 0;
    }
}

// libaom 3.6.0 miscodes pictures in this size band (fixed in 3.6.1).
bool hitsLargeImageBug(uint32_t version, uint32_t width, uint32_t height)
{
    if (version != aomVersion(3, 6, 0)) {
        return false;
    }
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    // The comparisons are strict. A picture of 8192x4352 has exactly 35651584 pixels and is not in
    // the band; one more row puts it there. Pictures above the upper limits are not flagged
    // either.
    const bool large = width > 16384 || height > 8704 || pixels > 35651584;
    const bool withinLimits = width <= 65536 && height <= 34816 && pixels <= 570425344;
    return large && withinLimits;
}

// Decisions made for each frame before the encoder is touched. createEncoder uses them all, while
// on later frames only the quantizer reaches reconfigure; usage, speed and tuning stay as they
// were when the encoder was created.
struct CreationSettings {
    unsigned int usage;
    int cpuUsed; // -1: libaom's default
    int tuning; // -1: none sent
    int quantizer;
    bool allIntra;
};

// Works in a fixed order: libaom's defaults, changes to the configuration, initialization, then
// controls. Configuration fields must be final before initialization, and controls need an
// initialized encoder. The caller's options come after the built-in controls so that they win over
// them.
kestResult createEncoder(kestCodec * codec,
                         const kestCodecEncodeSettings * encoderSettings,
                         const kestImage * image,
                         bool alpha,
                         const kestCodecEncodeParams * params,
                         const CreationSettings & settings,
                         uint32_t version)
{
    kestCodecInternal * internal = codec->internal;
    if (!aomFormatFor(image, alpha, &internal->aomFormat)) {
        return KEST_RESULT_UNKNOWN_ERROR;
    }
    kestGetPixelFormatInfo(image->yuvFormat, &internal->formatInfo);

    aom_codec_iface_t * encoderInterface = aom_codec_av1_cx();
    aom_codec_enc_cfg_t * config = &internal->encoderConfig;
    // Fills in the whole configuration, so it has to come before the first field is set below.
    const aom_codec_err_t defaultResult = aom_codec_enc_config_default(encoderInterface, config, settings.usage);
    if (defaultResult != AOM_CODEC_OK) {
        kestDiagnosticsPrintf(codec->diag, "aom_codec_enc_config_default() failed: %s", aom_codec_err_to_string(defaultResult));
        return KEST_RESULT_UNKNOWN_ERROR;
    }
    // A starting choice only; an end-usage option further down replaces it.
    config->rc_end_usage = settings.usage == AOM_USAGE_REALTIME ? AOM_CBR : AOM_Q;
    config->g_profile = profileFor(image, alpha);
    config->g_bit_depth = static_cast<aom_bit_depth_t>(image->depth);
    config->g_input_bit_depth = image->depth;
    config->g_w = image->width;
    config->g_h = image->height;
    // Stops before an encoder exists, so there is no context to clean up.
    if (hitsLargeImageBug(version, image->width, image->height)) {
        kestDiagnosticsPrintf(codec->diag, "Detected libaom v3.6.0 bug with large images. Upgrade to libaom v3.6.1 or later.");
        return KEST_RESULT_UNKNOWN_ERROR;
    }
    if (params->addImageFlags & KEST_ADD_IMAGE_FLAG_SINGLE) {
        config->g_limit = 1;
    }
    // An interval below 1 leaves libaom's default in place, and all-intra coding predicts no frame
    // from another, so the distance between key frames does not apply.
    if (!settings.allIntra && encoderSettings->keyframeInterval >= 1) {
        config->kf_max_dist = static_cast<unsigned int>(encoderSettings->keyframeInterval);
    }
    if (encoderSettings->extraLayerCount != 0) {
        // Each layer is one frame to libaom, so one extra layer gives a limit of 2. With no lag, a
        // layer's data is ready right after it was encoded instead of waiting for later ones.
        config->g_limit = encoderSettings->extraLayerCount + 1;
        config->g_lag_in_frames = 0;
        if (version >= aomVersion(3, 14, 0) && settings.usage != AOM_USAGE_REALTIME) {
            config->use_fixed_qp_offsets = 2;
        }
    }
    if (params->disableLaggedOutput) {
        config->g_lag_in_frames = 0;
    }
    // Below 2 the default thread count stays; above 64 the request is cut to 64.
    if (encoderSettings->maxThreads >= 2) {
        config->g_threads = static_cast<unsigned int>(encoderSettings->maxThreads < 64 ? encoderSettings->maxThreads : 64);
    }
    if (alpha || image->yuvFormat == KEST_PIXEL_FORMAT_YUV400) {
        config->monochrome = 1;
    }
    // Read here rather than with the other options because the quantizer bounds below depend on
    // the end usage. If the key is repeated, the last value wins, but an invalid one fails at
    // once.
    for (uint32_t i = 0; codec->csOptions && i < codec->csOptions->entries.count; ++i) {
        const kestCodecSpecificOption * option = optionAt(codec->csOptions, i);
        if (!optionKeyMatches(option->key, "end-usage", alpha)) {
            continue;
        }
        int endUsage = 0;
        if (!lookupOptionValue(option->value, kEndUsageValues, &endUsage)) {
            kestDiagnosticsPrintf(codec->diag, "Invalid value for end-usage: %s", option->value);
            return KEST_RESULT_INVALID_CODEC_SPECIFIC_OPTION;
        }
        config->rc_end_usage = static_cast<aom_rc_mode>(endUsage);
    }
    const PlaneSettings plane = planeSettings(encoderSettings, alpha);
    config->rc_min_quantizer = static_cast<unsigned int>(plane.minQuantizer);
    config->rc_max_quantizer = static_cast<unsigned int>(plane.maxQuantizer);
    // Does nothing unless the mode is bitrate-driven. The pinning that follows replaces its result
    // for layered images, so the two calls must keep this order.
    narrowQuantizerBounds(config, settings.quantizer, plane.minQuantizer, plane.maxQuantizer);
    pinLayerQuantizer(config, encoderSettings, settings.quantizer, plane.minQuantizer, plane.maxQuantizer);

    const aom_codec_flags_t flags = image->depth > 8 ? AOM_CODEC_USE_HIGHBITDEPTH : 0;
    if (aom_codec_enc_init_ver(&internal->encoder, encoderInterface, config, flags, AOM_ENCODER_ABI_VERSION) != AOM_CODEC_OK) {
        kestAOMReportError(codec, &internal->encoder, "aom_codec_enc_init()");
        return KEST_RESULT_UNKNOWN_ERROR;
    }
    // Set right after initialization, so that the context is destroyed with the codec even if a
    // later control makes this function fail.
    internal->encoderInitialized = KEST_TRUE;

    aom_codec_ctx_t * context = &internal->encoder;
    if (config->rc_end_usage == AOM_CQ || config->rc_end_usage == AOM_Q) {
        aom_codec_control(context, AOME_SET_CQ_LEVEL, settings.quantizer);
    }
    // Only switched on here, since a new encoder starts with lossless off; reconfigure has to send
    // both values.
    if (settings.quantizer == 0) {
        aom_codec_control(context, AV1E_SET_LOSSLESS, 1);
    }
    if (params->tileRowsLog2 != 0) {
        aom_codec_control(context, AV1E_SET_TILE_ROWS, params->tileRowsLog2);
    }
    if (params->tileColsLog2 != 0) {
        aom_codec_control(context, AV1E_SET_TILE_COLUMNS, params->tileColsLog2);
    }
    // The count includes the first layer, so two extra layers are announced as three.
    if (encoderSettings->extraLayerCount != 0 &&
        aom_codec_control(context, AOME_SET_NUMBER_SPATIAL_LAYERS, static_cast<int>(encoderSettings->extraLayerCount + 1)) != AOM_CODEC_OK) {
        kestAOMReportError(codec, context, "aom_codec_control(AOME_SET_NUMBER_SPATIAL_LAYERS)");
        return KEST_RESULT_UNKNOWN_ERROR;
    }
    if (encoderSettings->extraLayerCount != 0 && encoderSettings->maxThreads >= 2) {
        // libaom 3.6.0 crashes inside aom_codec_encode on layered images coded with row-based
        // multithreading at the good-quality speeds (a 1024x722 picture in two layers at speed 6
        // and two threads). Tile and frame threads still work. No libaom release known to be fixed
        // is checked here, so every version codes layers without row threads.
        aom_codec_control(context, AV1E_SET_ROW_MT, 0u);
    }
    // A speed left at its default arrives as -1 and sends nothing. Options run later, so a
    // cpu-used option still overrides this value.
    if (settings.cpuUsed >= 0 && aom_codec_control(context, AOME_SET_CPUUSED, settings.cpuUsed) != AOM_CODEC_OK) {
        kestAOMReportError(codec, context, "aom_codec_control(AOME_SET_CPUUSED)");
        return KEST_RESULT_UNKNOWN_ERROR;
    }
    if (alpha) {
        // Alpha is marked as full range, and it carries no colour description.
        aom_codec_control(context, AV1E_SET_COLOR_RANGE, 1);
    } else {
        // Colour fields are sent only where they differ from the unspecified or limited value,
        // which is what a new encoder already signals.
        if (image->colorPrimaries != KEST_COLOR_PRIMARIES_UNSPECIFIED) {
            aom_codec_control(context, AV1E_SET_COLOR_PRIMARIES, static_cast<int>(image->colorPrimaries));
        }
        if (image->transferCharacteristics != KEST_TRANSFER_CHARACTERISTICS_UNSPECIFIED) {
            aom_codec_control(context, AV1E_SET_TRANSFER_CHARACTERISTICS, static_cast<int>(image->transferCharacteristics));
        }
        if (image->matrixCoefficients != KEST_MATRIX_COEFFICIENTS_UNSPECIFIED) {
            aom_codec_control(context, AV1E_SET_MATRIX_COEFFICIENTS, static_cast<int>(image->matrixCoefficients));
        }
        if (image->yuvChromaSamplePosition != KEST_CHROMA_SAMPLE_POSITION_UNKNOWN) {
            aom_codec_control(context, AV1E_SET_CHROMA_SAMPLE_POSITION, static_cast<int>(image->yuvChromaSamplePosition));
        }
        if (image->yuvRange != KEST_RANGE_LIMITED) {
            aom_codec_control(context, AV1E_SET_COLOR_RANGE, static_cast<int>(image->yuvRange));
        }
    }
    // This control is meant for the all-intra usage, so it is sent only there.
    if (config->g_usage == AOM_USAGE_ALL_INTRA) {
        aom_codec_control(context, AV1E_SET_SKIP_POSTPROC_FILTERING, 1);
    }
    // Negative when the caller gave a tune option, which is passed on with the other options just
    // below, or when no tuning is wanted.
    if (settings.tuning >= 0 && aom_codec_control(context, AOME_SET_TUNING, settings.tuning) != AOM_CODEC_OK) {
        kestAOMReportError(codec, context, "aom_codec_control(AOME_SET_TUNING)");
        return KEST_RESULT_UNKNOWN_ERROR;
    }
    if (!applyCodecSpecificOptions(codec, alpha)) {
        return KEST_RESULT_INVALID_CODEC_SPECIFIC_OPTION;
    }
    // Placed after the options on purpose: at 12 bits loop restoration ends up off even if an
    // option asked for it.
    if (image->depth == 12 && aom_codec_control(context, AV1E_SET_ENABLE_RESTORATION, 0) != AOM_CODEC_OK) {
        kestAOMReportError(codec, context, "aom_codec_control(AV1E_SET_ENABLE_RESTORATION)");
        return KEST_RESULT_UNKNOWN_ERROR;
    }
    return KEST_RESULT_OK;
}

// Chooses the tuning for a new encoder and the quantizer for this frame.
void chooseTuningAndQuantizer(kestCodec * codec, const kestCodecEncodeSettings * encoderSettings, const kestImage * image, bool alpha, int quality, uint32_t version, CreationSettings * settings)
{
    kestCodecInternal * internal = codec->internal;
    bool tuneFound = false;
    bool tuneIsIQ = false;
    for (uint32_t i = 0; codec->csOptions && i < codec->csOptions->entries.count; ++i) {
        const kestCodecSpecificOption * option = optionAt(codec->csOptions, i);
        // There is no early exit, so when tune is given more than once the last one decides, as it
        // does when libaom receives them in turn.
        if (optionKeyMatches(option->key, "tune", alpha)) {
            int value = 0;
            tuneFound = true;
            // True for "iq" as well as its number "10".
            tuneIsIQ = lookupOptionValue(option->value, kTuneValues, &value);
        }
    }
    settings->tuning = -1;
    if (tuneFound) {
        internal->tuneIQ = tuneIsIQ ? KEST_TRUE : KEST_FALSE; // libaom itself receives the option
    } else if (!internal->encoderInitialized) {
        // Reached only for a new encoder. On later frames without a tune option the stored choice
        // stays, so the quantizer scale does not change in the middle of an item.
        internal->tuneIQ = KEST_FALSE;
        // Quality 100 means quantizer 0, hence lossless, and is coded without choosing a tuning.
        if (quality != 100) {
            if (alpha) {
                settings->tuning = AOM_TUNE_PSNR;
            } else {
                const bool iqAvailable = (version >= aomVersion(3, 13, 0) && settings->allIntra) ||
                                         (version >= aomVersion(3, 14, 0) && encoderSettings->extraLayerCount != 0);
                // Matrix coefficients 0 mean identity, where the planes hold RGB rather than luma
                // and chroma; such images take the SSIM tuning instead.
                if (image->matrixCoefficients != 0 && iqAvailable) {
                    settings->tuning = 10;
                    internal->tuneIQ = KEST_TRUE;
                } else {
                    settings->tuning = AOM_TUNE_SSIM;
                }
            }
        }
    }
    const int q = clampInt(quality, 0, 100);
    // The linear scale rounds to the nearest step: quality 90 gives (63 * 10 + 50) / 100 = 6 and
    // quality 50 gives 32, where the table has 37. On both scales 99 gives 1 and only 100 gives 0,
    // so lossless is never reached by rounding.
    settings->quantizer = internal->tuneIQ ? kIQQuantizers[q] : (63 * (100 - q) + 50) / 100;
}

bool scalingModeFor(kestFraction fraction, AOM_SCALING_MODE * mode)
{
    int n = fraction.n;
    int d = fraction.d;
    // Reduces the fraction by its greatest common divisor, so that 2/4 becomes 1/2 and finds its
    // entry. Zero or negative terms skip this, which avoids dividing by zero, and then match
    // nothing.
    if (n > 0 && d > 0) {
        int a = n;
        int b = d;
        while (b != 0) {
            const int t = a % b;
            a = b;
            b = t;
        }
        n /= a;
        d /= a;
    }
    struct Entry {
        int n, d;
        AOM_SCALING_MODE mode;
    };
    constexpr Entry kModes[] = { { 1, 1, AOME_NORMAL },    { 1, 2, AOME_ONETWO },     { 1, 4, AOME_ONEFOUR },   { 1, 8, AOME_ONEEIGHT },
                                 { 3, 4, AOME_THREEFOUR }, { 3, 5, AOME_THREEFIVE }, { 4, 5, AOME_FOURFIVE } };
    for (const Entry & entry : kModes) {
        if (entry.n == n && entry.d == d) {
            *mode = entry.mode;
            return true;
        }
    }
    // A ratio outside the table, such as 2/3, is refused rather than rounded to a near one.
    return false;
}

kestResult applyScaling(kestCodec * codec, const kestCodecEncodeSettings * encoderSettings, uint32_t version)
{
    kestCodecInternal * internal = codec->internal;
    aom_scaling_mode_t scaling;
    if (!scalingModeFor(encoderSettings->scalingMode.horizontal, &scaling.h_scaling_mode) ||
        !scalingModeFor(encoderSettings->scalingMode.vertical, &scaling.v_scaling_mode)) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    // Full size in both directions needs no control, so ordinary frames leave here.
    if (scaling.h_scaling_mode == AOME_NORMAL && scaling.v_scaling_mode == AOME_NORMAL) {
        return KEST_RESULT_OK;
    }
    aom_codec_control(&internal->encoder, AOME_SET_SCALEMODE, &scaling);
    if (version < aomVersion(3, 13, 3) && encoderSettings->maxThreads >= 2 && encoderSettings->extraLayerCount != 0 && internal->currentLayer == 0) {
        aom_codec_control(&internal->encoder, AV1E_SET_ENABLE_RESTORATION, 0);
    }
    return KEST_RESULT_OK;
}

// Describes the planes to libaom without copying them.
void wrapPlanes(const kestCodecInternal * internal, const kestImage * image, bool alpha, aom_image_t * wrapped)
{
    // Clears the plane pointers as well, so a monochrome picture reaches libaom with null chroma
    // planes.
    memset(wrapped, 0, sizeof(*wrapped));
    wrapped->fmt = internal->aomFormat;
    wrapped->w = wrapped->d_w = image->width;
    wrapped->h = wrapped->d_h = image->height;
    // This is the size of a stored sample, not the picture's depth: 10-bit samples lie in 16-bit
    // words. The real depth was given in the configuration.
    wrapped->bit_depth = image->depth > 8 ? 16 : 8;
    // Bits per pixel over all planes. 4:2:0 has 8 bits of luma plus two quarter-size chroma
    // planes, 8 + 2 + 2 = 12, and 4:4:4 has 24; the 16-bit variants double these.
    switch (internal->aomFormat) {
        case AOM_IMG_FMT_I420:
            wrapped->bps = 12;
            break;
        case AOM_IMG_FMT_I422:
            wrapped->bps = 16;
            break;
        case AOM_IMG_FMT_I444:
            wrapped->bps = 24;
            break;
        case AOM_IMG_FMT_I42016:
            wrapped->bps = 24;
            break;
        case AOM_IMG_FMT_I42216:
            wrapped->bps = 32;
            break;
        case AOM_IMG_FMT_I44416:
            wrapped->bps = 48;
            break;
        default:
            break;
    }
    if (alpha) {
        // Alpha travels as the luma plane of a monochrome picture. The pointer is borrowed, so the
        // image's planes must stay in place until the encode call returns.
        wrapped->planes[0] = image->alphaPlane;
        wrapped->stride[0] = static_cast<int>(image->alphaRowBytes);
        wrapped->monochrome = 1;
        wrapped->range = AOM_CR_FULL_RANGE;
        wrapped->x_chroma_shift = 1;
        wrapped->y_chroma_shift = 1;
        return;
    }
    // formatInfo was filled in by createEncoder, so an encoder has to exist before planes can be
    // wrapped. Monochrome uses shifts of 1 to agree with the 4:2:0 format chosen for it.
    const bool monochrome = internal->formatInfo.monochrome != 0;
    wrapped->x_chroma_shift = monochrome ? 1 : static_cast<unsigned int>(internal->formatInfo.chromaShiftX);
    wrapped->y_chroma_shift = monochrome ? 1 : static_cast<unsigned int>(internal->formatInfo.chromaShiftY);
    const int planeCount = monochrome ? 1 : 3;
    for (int i = 0; i < planeCount; ++i) {
        wrapped->planes[i] = image->yuvPlanes[i];
        wrapped->stride[i] = static_cast<int>(image->yuvRowBytes[i]);
    }
    wrapped->monochrome = monochrome ? 1 : 0;
    wrapped->cp = static_cast<aom_color_primaries_t>(image->colorPrimaries);
    wrapped->tc = static_cast<aom_transfer_characteristics_t>(image->transferCharacteristics);
    wrapped->mc = static_cast<aom_matrix_coefficients_t>(image->matrixCoefficients);
    wrapped->csp = static_cast<aom_chroma_sample_position_t>(image->yuvChromaSamplePosition);
    wrapped->range = static_cast<aom_color_range_t>(image->yuvRange);
}

void copyRows(uint8_t * dst, int dstStride, const uint8_t * src, uint32_t srcStride, uint32_t rowBytes, uint32_t rows)
{
    for (uint32_t y = 0; y < rows; ++y) {
        // The offsets are computed in size_t, since a row number times a stride can exceed 32 bits
        // on large pictures. Only the samples are copied, so padding may differ between the two
        // sides.
        memcpy(dst + static_cast<size_t>(y) * static_cast<size_t>(dstStride), src + static_cast<size_t>(y) * srcStride, rowBytes);
    }
}

// libaom reads past the edge of one-sample-wide or one-sample-high planes it did not allocate
// itself, so those are copied into an image of its own.
aom_image_t * copyIntoAOMImage(const kestCodecInternal * internal, const kestImage * image, bool alpha)
{
    // The caller owns the result and must release it with aom_img_free; null means that memory ran
    // out.
    aom_image_t * copy = aom_img_alloc(nullptr, internal->aomFormat, image->width, image->height, 16);
    if (!copy) {
        return nullptr;
    }
    const uint32_t bytesPerSample = image->depth > 8 ? 2 : 1;
    if (alpha) {
        copyRows(copy->planes[0], copy->stride[0], image->alphaPlane, image->alphaRowBytes, image->width * bytesPerSample, image->height);
        copy->monochrome = 1;
        copy->range = AOM_CR_FULL_RANGE;
        return copy;
    }
    const bool monochrome = image->yuvFormat == KEST_PIXEL_FORMAT_YUV400;
    const int planeCount = monochrome ? 1 : 3;
    for (int i = 0; i < planeCount; ++i) {
        const kestChannelIndex channel = static_cast<kestChannelIndex>(i);
        // Each plane is copied at its own size, because chroma planes can be smaller than the
        // picture. Widths count samples, so they are doubled for depths above 8.
        copyRows(copy->planes[i],
                 copy->stride[i],
                 image->yuvPlanes[i],
                 image->yuvRowBytes[i],
                 kestImagePlaneWidth(image, channel) * bytesPerSample,
                 kestImagePlaneHeight(image, channel));
    }
    copy->monochrome = monochrome ? 1 : 0;
    copy->cp = static_cast<aom_color_primaries_t>(image->colorPrimaries);
    copy->tc = static_cast<aom_transfer_characteristics_t>(image->transferCharacteristics);
    copy->mc = static_cast<aom_matrix_coefficients_t>(image->matrixCoefficients);
    copy->csp = static_cast<aom_chroma_sample_position_t>(image->yuvChromaSamplePosition);
    copy->range = static_cast<aom_color_range_t>(image->yuvRange);
    return copy;
}

// Moves every frame packet libaom has ready into output. Sets gotFrame when at least one came.
kestResult drainPackets(kestCodecInternal * internal, kestArray * output, bool * gotPacket, bool * gotFrame)
{
    // A null iterator starts at the first packet of the latest encode call, so each such call
    // needs its own pass through this function.
    aom_codec_iter_t iter = nullptr;
    for (;;) {
        const aom_codec_cx_pkt_t * packet = aom_codec_get_cx_data(&internal->encoder, &iter);
        if (!packet) {
            return KEST_RESULT_OK;
        }
        *gotPacket = true;
        // Packets of other kinds, such as statistics, count for gotPacket but add nothing to the
        // output.
        if (packet->kind != AOM_CODEC_CX_FRAME_PKT) {
            continue;
        }
        *gotFrame = true;
        const kestBool sync = (packet->data.frame.flags & AOM_FRAME_IS_KEY) ? KEST_TRUE : KEST_FALSE;
        // The packet's memory belongs to libaom and lasts only until the next encode call, so it
        // has to be handed over here. If adding fails, the macro returns and the remaining packets
        // are not read.
        KEST_CHECK_RESULT(kestCodecEncodeOutputAddSample(output, static_cast<const uint8_t *>(packet->data.frame.buf), packet->data.frame.sz, sync));
    }
}

} // namespace

kestResult kestAOMCodecEncodeImage(kestCodec * codec,
                                   const kestCodecEncodeSettings * encoderSettings,
                                   const kestImage * image,
                                   kestBool alpha,
                                   const kestCodecEncodeParams * params,
                                   kestArray * output)
{
    kestCodecInternal * internal = codec->internal;
    const bool isAlpha = alpha != 0;
    // Remembered because allIntra depends on it: each later layer must reach the same decision as
    // the first, whatever its own quality.
    if (encoderSettings->extraLayerCount != 0 && internal->currentLayer == 0) {
        internal->firstLayerQuality = params->quality;
    }
    const uint32_t version = static_cast<uint32_t>(aom_codec_version());

    CreationSettings settings = {};
    // Stills are always coded all-intra. So is a two-layer image on libaom before 3.14.0 if its
    // first layer has quality 10 or less; with 11 it is not.
    settings.allIntra = (params->addImageFlags & KEST_ADD_IMAGE_FLAG_SINGLE) ||
                        (version < aomVersion(3, 14, 0) && encoderSettings->extraLayerCount == 1 && internal->firstLayerQuality < 11);
    settings.cpuUsed = -1;
    if (encoderSettings->speed == KEST_SPEED_DEFAULT) {
        settings.usage = settings.allIntra ? AOM_USAGE_ALL_INTRA : AOM_USAGE_GOOD_QUALITY;
    } else {
        // The speed is held to 0..9. Without all-intra, speed 6 still takes the good-quality path,
        // and 7 is the first to ask for realtime.
        settings.cpuUsed = clampInt(encoderSettings->speed, 0, 9);
        settings.usage = settings.allIntra ? AOM_USAGE_ALL_INTRA : (encoderSettings->speed > 6 ? AOM_USAGE_REALTIME : AOM_USAGE_GOOD_QUALITY);
    }
    if (version <= aomVersion(2, 0, 0)) {
        kestDiagnosticsPrintf(codec->diag, "a libaom version strictly greater than 2.0.0 is required");
        return KEST_RESULT_UNKNOWN_ERROR;
    }
    // Needs allIntra, which is set above, and supplies the quantizer that the realtime check below
    // reads.
    chooseTuningAndQuantizer(codec, encoderSettings, image, isAlpha, params->quality, version, &settings);
    if (settings.usage == AOM_USAGE_REALTIME && (settings.quantizer == 0 || encoderSettings->extraLayerCount != 0)) {
        // libaom's realtime mode drives a bitrate and does not keep lossless frames lossless (it
        // even asserts on long runs); lossless sequences take the good-quality path. So do layered
        // images, whatever their speed: the mode is chosen at the first layer, and a lossless last
        // layer coded in realtime mode came out a step off in some samples (libaom 3.6.0 also
        // dereferenced a null pointer coding a second spatial layer there at speed 7, found by
        // fuzzing). The good-quality mode takes speeds above 6 as 6.
        settings.usage = AOM_USAGE_GOOD_QUALITY;
    }

    if (internal->encoderInitialized) {
        KEST_CHECK_RESULT(reconfigure(codec, encoderSettings, image, isAlpha, params, settings.quantizer));
    } else {
        KEST_CHECK_RESULT(createEncoder(codec, encoderSettings, image, isAlpha, params, settings, version));
    }

    // Layers count from 0: with two extra layers 0, 1 and 2 are valid, and a fourth image arrives
    // as 3 and is refused.
    if (internal->currentLayer > encoderSettings->extraLayerCount) {
        kestDiagnosticsPrintf(codec->diag,
                              "Too many layers sent. Expected %u layers, but got %u layers.",
                              encoderSettings->extraLayerCount + 1,
                              internal->currentLayer + 1);
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    if (encoderSettings->extraLayerCount != 0) {
        aom_codec_control(&internal->encoder, AOME_SET_SPATIAL_LAYER_ID, static_cast<int>(internal->currentLayer));
    }
    KEST_CHECK_RESULT(applyScaling(codec, encoderSettings, version));

    aom_image_t wrapped;
    aom_image_t * copy = nullptr;
    // Exactly one of the two descriptions is filled in; wrapped stays uninitialized when copy is
    // used, so the encode call must pick by copy.
    if (image->width == 1 || image->height == 1) {
        copy = copyIntoAOMImage(internal, image, isAlpha);
        if (!copy) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
    } else {
        wrapPlanes(internal, image, isAlpha, &wrapped);
    }

    aom_enc_frame_flags_t flags = 0;
    if (params->addImageFlags & KEST_ADD_IMAGE_FLAG_FORCE_KEYFRAME) {
        flags |= AOM_EFLAG_FORCE_KF;
    }
    if (internal->currentLayer != 0) {
        // The first layer keeps libaom's free choice of references.
        flags |= kEnhancementLayerFlags;
    }
    const aom_codec_err_t encodeResult = aom_codec_encode(&internal->encoder, copy ? copy : &wrapped, 0, 1, flags);
    // Freed before the result is looked at, so that success and failure both release it. libaom
    // keeps its own copy of frames it holds back.
    if (copy) {
        aom_img_free(copy);
    }
    if (encodeResult != AOM_CODEC_OK) {
        kestAOMReportError(codec, &internal->encoder, "aom_codec_encode()");
        return KEST_RESULT_UNKNOWN_ERROR;
    }
    bool gotPacket = false;
    bool gotFrame = false;
    // With lag the call may add no sample at all: the frame then comes out during a later call or
    // when the encoder is flushed.
    KEST_CHECK_RESULT(drainPackets(internal, output, &gotPacket, &gotFrame));

    const bool lastLayer = encoderSettings->extraLayerCount != 0 && internal->currentLayer == encoderSettings->extraLayerCount;
    if ((params->addImageFlags & KEST_ADD_IMAGE_FLAG_SINGLE) || lastLayer) {
        // Everything of a still or of the last layer is in output before the call returns.
        if (!kestAOMCodecEncodeFinish(codec, output)) {
            return KEST_RESULT_UNKNOWN_ERROR;
        }
        aom_codec_destroy(&internal->encoder);
        // Cleared together with the destruction, so a later kestAOMCodecEncodeFinish returns at
        // once and the codec's destruction does not free the context twice.
        internal->encoderInitialized = KEST_FALSE;
    }
    if (encoderSettings->extraLayerCount != 0) {
        // Advanced only after the layer was coded, so a failed call does not use up its number.
        ++internal->currentLayer;
    }
    return KEST_RESULT_OK;
}

kestBool kestAOMCodecEncodeFinish(kestCodec * codec, kestArray * output)
{
    kestCodecInternal * internal = codec->internal;
    // Nothing to flush: either no frame was sent, or a still or last layer has already been
    // finished. This counts as success.
    if (!internal->encoderInitialized) {
        return KEST_TRUE;
    }
    for (;;) {
        // A null image tells libaom that no more input follows and makes it release frames it held
        // back.
        if (aom_codec_encode(&internal->encoder, nullptr, 0, 1, 0) != AOM_CODEC_OK) {
            kestAOMReportError(codec, &internal->encoder, "aom_codec_encode() with img=NULL");
            return KEST_FALSE;
        }
        bool gotPacket = false;
        bool gotFrame = false;
        const kestResult result = drainPackets(internal, output, &gotPacket, &gotFrame);
        if (result != KEST_RESULT_OK) {
            kestDiagnosticsPrintf(codec->diag, "kestCodecEncodeOutputAddSample() failed: %s", kestResultToString(result));
            return KEST_FALSE;
        }
        // One flush may give only some of the delayed frames, so it is repeated until a round
        // brings no frame. If three single frames are pending, the fourth round ends the loop.
        if (!gotPacket || !gotFrame) {
            return KEST_TRUE;
        }
    }
}
