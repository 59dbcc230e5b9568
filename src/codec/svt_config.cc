// The SVT-AV1 configuration of one coded item: every setting goes in when its encoder is created,
// since SVT-AV1 1.4 takes none later.
#include <EbSvtAv1Enc.h>

#include "codec/svt_internal.h"

namespace {

constexpr uint32_t kFrameRate = 30; // steers only SVT-AV1's automatic key frame distance
constexpr int32_t kAutomaticIntraPeriod = -2;

void describeColour(const kestImage * image, bool alpha, EbSvtAv1EncConfiguration * config)
{
    if (alpha) {
        config->color_range = EB_CR_FULL_RANGE;
        return;
    }
    config->color_primaries = static_cast<EbColorPrimaries>(image->colorPrimaries);
    config->transfer_characteristics = static_cast<EbTransferCharacteristics>(image->transferCharacteristics);
    config->matrix_coefficients = static_cast<EbMatrixCoefficients>(image->matrixCoefficients);
    config->color_description_present_flag = (image->colorPrimaries != 2 || image->transferCharacteristics != 2 ||
                                              image->matrixCoefficients != 2)
                                                 ? TRUE
                                                 : FALSE;
    config->color_range = image->yuvRange == KEST_RANGE_FULL ? EB_CR_FULL_RANGE : EB_CR_STUDIO_RANGE;
    // AV1's chroma sample position codes and SVT-AV1's agree (0 unknown, 1 vertical, 2 co-located).
    config->chroma_sample_position = static_cast<EbChromaSamplePosition>(image->yuvChromaSamplePosition);
}

} // namespace

void kestSVTConfigure(const kestCodecEncodeSettings * encoderSettings, const kestImage * image, kestBool alpha, int quantizer, const kestCodecEncodeParams * params, EbSvtAv1EncConfiguration * config)
{
    if (encoderSettings->speed != KEST_SPEED_DEFAULT) {
        config->enc_mode = static_cast<int8_t>(kestSVTPreset(encoderSettings->speed));
    }
    config->source_width = image->width;
    config->source_height = image->height;
    config->encoder_bit_depth = image->depth;
    config->encoder_color_format = EB_YUV420;
    config->profile = MAIN_PROFILE;
    config->frame_rate_numerator = kFrameRate;
    config->frame_rate_denominator = 1;
    describeColour(image, alpha != KEST_FALSE, config);

    config->rate_control_mode = SVT_AV1_RC_MODE_CQP_OR_CRF;
    config->qp = static_cast<uint32_t>(quantizer);
    config->tile_rows = params->tileRowsLog2;
    config->tile_columns = params->tileColsLog2;
    if (params->tileRowsLog2 != 0 || params->tileColsLog2 != 0) {
        // SVT-AV1 refuses its segmentation-based quantizer adaptation together with tiles.
        config->enable_adaptive_quantization = 0;
    }
    config->logical_processors = encoderSettings->maxThreads >= 1 ? static_cast<uint32_t>(encoderSettings->maxThreads) : 1;

    // Closed groups of pictures, so that every key frame starts a sample that decodes alone, at
    // places that depend on the frame count only: colour and alpha then agree on their sync samples.
    config->intra_refresh_type = SVT_AV1_KF_REFRESH;
    config->scene_change_detection = 0;
    const bool single = (params->addImageFlags & KEST_ADD_IMAGE_FLAG_SINGLE) != 0;
    config->intra_period_length = (!single && encoderSettings->keyframeInterval >= 1) ? encoderSettings->keyframeInterval - 1 : kAutomaticIntraPeriod;
    config->force_key_frames = single ? FALSE : TRUE;
}

