// What SVT-AV1 1.4 can code, asked before any picture is sent: its own checks only run when an
// encoder is initialised and only print to standard error, so a request outside them is refused
// here with a message that names the limit.
#include "codec/svt_internal.h"
#include "core/diagnostics.h"
#include "core/result.h"

namespace {

// SVT-AV1 refuses smaller pictures and larger ones (it codes AV1 levels up to 7.3).
constexpr uint32_t kMinSide = 64;
// Width and height have separate limits, so orientation matters: 16384x8704 passes, while
// 8704x16384 is refused for its height.
constexpr uint32_t kMaxWidth = 16384;
constexpr uint32_t kMaxHeight = 8704;
// AV1 Annex A.3 as SVT-AV1 enforces it: 16 tile columns, 128 tiles.
constexpr int32_t kMaxTileColsLog2 = 4;
constexpr int32_t kMaxTilesLog2 = 7;
constexpr int kFastestPreset = 13;
constexpr kestResult kRefused = KEST_RESULT_NOT_IMPLEMENTED;
constexpr uint16_t kIdentityMatrix = 0; // H.273 matrix coefficients: GBR

// Tests lo first and expects lo <= hi; kestSVTQuantizer keeps to this by using the clamped minimum
// as the lower limit of the maximum.
int clampInt(int v, int lo, int hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

const char * formatName(kestPixelFormat format)
{
    switch (format) {
        case KEST_PIXEL_FORMAT_YUV444:
            return "4:4:4";
        case KEST_PIXEL_FORMAT_YUV422:
            return "4:2:2";
        case KEST_PIXEL_FORMAT_YUV400:
            return "4:0:0";
        default:
            return "this chroma format";
    }
}

// Compares each fraction's two terms without dividing, so 2/2 counts as unscaled just like 1/1 and
// a zero denominator does no harm.
bool unscaled(const kestScalingMode & mode)
{
    return mode.horizontal.n == mode.horizontal.d && mode.vertical.n == mode.vertical.d;
}

// Stops at the first limit that fails, so diag gets one message. Alpha skips the chroma format and
// matrix tests because its plane is sent as the luma of a 4:2:0 picture with grey chroma, whatever
// format the colour planes have.
kestResult checkPicture(const kestImage * image, uint32_t width, uint32_t height, bool alpha, kestDiagnostics * diag)
{
    if (image->depth != 8 && image->depth != 10) {
        kestDiagnosticsPrintf(diag, "SVT-AV1 codes 8 or 10 bits per sample, not %u", image->depth);
        return kRefused;
    }
    if (!alpha && image->yuvFormat != KEST_PIXEL_FORMAT_YUV420) {
        kestDiagnosticsPrintf(diag, "SVT-AV1 codes 4:2:0 only, not %s", formatName(image->yuvFormat));
        return kRefused;
    }
    if (!alpha && image->matrixCoefficients == kIdentityMatrix) {
        kestDiagnosticsPrintf(diag, "SVT-AV1 takes the identity matrix (RGB) only with 4:4:4, which it does not code");
        return kRefused;
    }
    if (width < kMinSide || height < kMinSide) {
        kestDiagnosticsPrintf(diag, "SVT-AV1 needs at least %ux%u pixels, not %ux%u", kMinSide, kMinSide, width, height);
        return kRefused;
    }
    if (width > kMaxWidth || height > kMaxHeight) {
        kestDiagnosticsPrintf(diag, "SVT-AV1 codes at most %ux%u pixels, not %ux%u", kMaxWidth, kMaxHeight, width, height);
        return kRefused;
    }
    // The OR has its low bit set when either side is odd: 101x64 is refused. Even sides let the
    // chroma planes be exactly half as wide and high, which the halved sizes in the encoder's
    // plane setup count on.
    if ((width | height) & 1) {
        kestDiagnosticsPrintf(diag, "SVT-AV1 codes 4:2:0 pictures of even width and height only, not %ux%u", width, height);
        return kRefused;
    }
    return KEST_RESULT_OK;
}

kestResult checkTiles(const kestCodecEncodeParams * params, kestDiagnostics * diag)
{
    if (params->tileColsLog2 > kMaxTileColsLog2) {
        kestDiagnosticsPrintf(diag, "SVT-AV1 codes at most %d tile columns, not %d", 1 << kMaxTileColsLog2, 1 << params->tileColsLog2);
        return kRefused;
    }
    // Adding the logarithms multiplies the counts: 4 + 3 is 16 columns by 8 rows, the full 128
    // tiles, while 4 + 4 would be 256 and is refused.
    if (params->tileColsLog2 + params->tileRowsLog2 > kMaxTilesLog2) {
        kestDiagnosticsPrintf(diag, "SVT-AV1 codes at most %d tiles, not %d", 1 << kMaxTilesLog2, 1 << (params->tileColsLog2 + params->tileRowsLog2));
        return kRefused;
    }
    return KEST_RESULT_OK;
}

} // namespace

kestResult kestSVTCheckEncoding(const kestCodec * codec,
                                const kestCodecEncodeSettings * encoderSettings,
                                const kestImage * image,
                                uint32_t width,
                                uint32_t height,
                                kestBool alpha,
                                const kestCodecEncodeParams * params,
                                kestDiagnostics * diag)
{
    const bool isAlpha = alpha != 0;
    if (encoderSettings->extraLayerCount != 0) {
        kestDiagnosticsPrintf(diag, "SVT-AV1 does not code progressive layers");
        return kRefused;
    }
    if (!unscaled(encoderSettings->scalingMode)) {
        kestDiagnosticsPrintf(diag, "SVT-AV1 does not code frames scaled by a scaling mode");
        return kRefused;
    }
    KEST_CHECK_RESULT(checkPicture(image, width, height, isAlpha, diag));
    KEST_CHECK_RESULT(checkTiles(params, diag));
    // Derived from the same inputs as when the encoder is created, so an unchanged request
    // compares equal to the quantizer stored in the running encoder's state.
    const int quantizer = kestSVTQuantizer(encoderSettings, alpha, params->quality);
    if (quantizer == 0) {
        kestDiagnosticsPrintf(diag, "SVT-AV1 1.4 has no lossless coding (%s quality 100); use aom", isAlpha ? "alpha" : "colour");
        return kRefused;
    }
    // Comes last because it needs the quantizer; a null codec, or one with no encoder yet, passes.
    return kestSVTCheckRunningEncoder(codec, quantizer, params, diag);
}

int kestSVTQuantizer(const kestCodecEncodeSettings * encoderSettings, kestBool alpha, int32_t quality)
{
    const int q = clampInt(quality, 0, 100);
    // Maps quality 0..100 to quantizer 63..0, rounding to nearest: quality 60 gives 2570 / 100 =
    // 25, 99 gives 1, and only 100 gives 0.
    const int quantizer = (63 * (100 - q) + 50) / 100;
    // Returns before the bounds apply, since their minimum of 1 would turn a lossless request into
    // a lossy one that the caller could not detect.
    if (quantizer == 0) {
        return 0;
    }
    const int minQuantizer = clampInt(alpha ? encoderSettings->minQuantizerAlpha : encoderSettings->minQuantizer, 1, 63);
    // A maximum below the minimum is raised to it: bounds 40 and 20 always give 40.
    const int maxQuantizer = clampInt(alpha ? encoderSettings->maxQuantizerAlpha : encoderSettings->maxQuantizer, minQuantizer, 63);
    return clampInt(quantizer, minQuantizer, maxQuantizer);
}

int kestSVTPreset(int32_t speed)
{
    // Speeds 0..10 spread over SVT-AV1's presets 0..13, so speed 6 is preset 8 and 10 the fastest.
    const int s = clampInt(speed, KEST_SPEED_SLOWEST, KEST_SPEED_FASTEST);
    // Adding 5 before dividing by 10 rounds to nearest: speed 3 gives 44 / 10 = 4, where plain
    // truncation would give 3.
    return clampInt((s * kFastestPreset + 5) / 10, 0, kFastestPreset);
}
