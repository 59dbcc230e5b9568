/*
 * Produces small AV1 streams with libaom from generated samples, so that tests need no stored
 * files. Both encode functions open an encoder, fill an input image from a pattern, encode it, and
 * then flush by encoding a null image. The single-frame function gathers all packets in one
 * buffer, while the layered one keeps a buffer per spatial layer. Failures come back as empty
 * results, and av1SampleOf wraps finished bytes for a decoder without copying them.
 */
#include "support/av1_stream.h"

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <gtest/gtest.h>

namespace kest_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Owns a codec context. The open flag keeps the destructor away from a context that was never
// initialised, as when openEncoder gives up early.
struct Encoder {
    aom_codec_ctx_t context = {};
    bool open = false;
    ~Encoder()
    {
        if (open) {
            aom_codec_destroy(&context);
        }
    }
};

// Owns the libaom image, so callers can return at any point without freeing it.
struct Image {
    aom_image_t * image = nullptr;
    ~Image() { aom_img_free(image); }
};

// Configures the encoder in two stages: the fields of cfg are fixed at initialisation, while the
// controls need an initialised context and so come after it.
bool openEncoder(const AV1Frame & f, bool lossless, uint32_t layerCount, Encoder * encoder)
{
    aom_codec_iface_t * iface = aom_codec_av1_cx();
    aom_codec_enc_cfg_t cfg;
    if (aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_GOOD_QUALITY) != AOM_CODEC_OK) {
        return false;
    }
    cfg.g_w = f.width;
    cfg.g_h = f.height;
    cfg.g_bit_depth = static_cast<aom_bit_depth_t>(f.depth);
    cfg.g_input_bit_depth = f.depth;
    // One encode call is made per layer, so the frame limit equals the layer count.
    cfg.g_limit = layerCount;
    // Without lookahead the encoder does not hold frames back, which lets encodeAV1Layers assign
    // the packets of each call to the layer just encoded.
    cfg.g_lag_in_frames = 0;
    cfg.monochrome = f.monochrome;
    // At 8 bits, 4:2:0 gives profile 0, 4:4:4 gives 1 and 4:2:2 gives 2. A monochrome 4:4:4 frame
    // at 8 bits has no chroma to signal and falls back to 0.
    cfg.g_profile = (f.format == AOM_IMG_FMT_I444 && !f.monochrome) ? 1 : (f.depth == 12 || f.format == AOM_IMG_FMT_I422 ? 2 : 0);
    // Constant-quality mode makes the CQ level set further down take effect.
    if (!lossless) {
        cfg.rc_end_usage = AOM_Q;
    }
    if (aom_codec_enc_init(&encoder->context, iface, &cfg, f.depth > 8 ? AOM_CODEC_USE_HIGHBITDEPTH : 0) != AOM_CODEC_OK) {
        return false;
    }
    // Set only once initialisation has succeeded; from here on the destructor releases the
    // context.
    encoder->open = true;
    aom_codec_ctx_t * ctx = &encoder->context;
    if (lossless) {
        aom_codec_control(ctx, AV1E_SET_LOSSLESS, 1);
    } else {
        aom_codec_control(ctx, AOME_SET_CQ_LEVEL, 40);
    }
    aom_codec_control(ctx, AOME_SET_CPUUSED, 9);
    aom_codec_control(ctx, AV1E_SET_COLOR_RANGE, f.fullRange ? 1 : 0);
    aom_codec_control(ctx, AV1E_SET_COLOR_PRIMARIES, static_cast<int>(f.cicp[0]));
    aom_codec_control(ctx, AV1E_SET_TRANSFER_CHARACTERISTICS, static_cast<int>(f.cicp[1]));
    aom_codec_control(ctx, AV1E_SET_MATRIX_COEFFICIENTS, static_cast<int>(f.cicp[2]));
    aom_codec_control(ctx, AV1E_SET_CHROMA_SAMPLE_POSITION, static_cast<int>(f.chromaSamplePosition));
    if (layerCount > 1) {
        aom_codec_control(ctx, AOME_SET_NUMBER_SPATIAL_LAYERS, static_cast<int>(layerCount));
    }
    return true;
}

bool fillImage(const AV1Frame & f, uint32_t pattern, Image * image)
{
    // Above 8 bits libaom stores each sample in 16 bits, which the write loop below has to match.
    const aom_img_fmt_t format = static_cast<aom_img_fmt_t>(f.format | (f.depth > 8 ? AOM_IMG_FMT_HIGHBITDEPTH : 0));
    aom_image_t * input = image->image = aom_img_alloc(nullptr, format, f.width, f.height, 16);
    if (!input) {
        return false;
    }
    input->bit_depth = f.depth;
    input->range = f.fullRange ? AOM_CR_FULL_RANGE : AOM_CR_STUDIO_RANGE;
    input->monochrome = f.monochrome;
    for (uint32_t p = 0; p < 3; ++p) {
        // Chroma sizes round up: a width of 5 with shift 1 gives 3 samples, and with shift 0 it
        // stays 5.
        const uint32_t w = p ? (f.width + input->x_chroma_shift) >> input->x_chroma_shift : f.width;
        const uint32_t h = p ? (f.height + input->y_chroma_shift) >> input->y_chroma_shift : f.height;
        for (uint32_t y = 0; y < h; ++y) {
            // The stride counts bytes even for 16-bit samples, so the row is located first and
            // cast afterwards.
            uint8_t * row = input->planes[p] + static_cast<size_t>(y) * input->stride[p];
            for (uint32_t x = 0; x < w; ++x) {
                // Monochrome frames get neutral chroma, 128 at 8 bits or 512 at 10, in place of
                // the pattern.
                const uint16_t v = (f.monochrome && p) ? static_cast<uint16_t>(1u << (f.depth - 1)) : av1PatternSample(p, x, y, f.depth, pattern);
                if (f.depth > 8) {
                    reinterpret_cast<uint16_t *>(row)[x] = v;
                } else {
                    row[x] = static_cast<uint8_t>(v);
                }
            }
        }
    }
    return true;
}

// Encodes image (null flushes) and appends the produced frame packets to out.
bool encodeInto(Encoder * encoder, const aom_image_t * image, aom_enc_frame_flags_t flags, Bytes * out)
{
    if (aom_codec_encode(&encoder->context, image, 0, 1, flags) != AOM_CODEC_OK) {
        ADD_FAILURE() << aom_codec_error_detail(&encoder->context);
        return false;
    }
    aom_codec_iter_t iter = nullptr;
    // One call may yield several packets. Their memory belongs to the encoder and lasts only until
    // its next use, so the bytes are copied out here.
    while (const aom_codec_cx_pkt_t * pkt = aom_codec_get_cx_data(&encoder->context, &iter)) {
        if (pkt->kind == AOM_CODEC_CX_FRAME_PKT) {
            const uint8_t * bytes = static_cast<const uint8_t *>(pkt->data.frame.buf);
            out->insert(out->end(), bytes, bytes + pkt->data.frame.sz);
        }
    }
    return true;
}

} // namespace

// A gradient that tests can recompute to check decoded samples. Plane 1 at (2, 3) with pattern 1
// gives 50 + 6 + 15 + 37 = 108; larger sums wrap at the depth, so 270 becomes 14 at 8 bits.
uint16_t av1PatternSample(uint32_t plane, uint32_t x, uint32_t y, uint32_t depth, uint32_t pattern)
{
    return static_cast<uint16_t>((plane * 50 + x * 3 + y * 5 + pattern * 37) & ((1u << depth) - 1));
}

Bytes encodeAV1Frame(const AV1Frame & frame, bool lossless, uint32_t pattern)
{
    Encoder encoder;
    Image image;
    Bytes out;
    if (!openEncoder(frame, lossless, 1, &encoder) || !fillImage(frame, pattern, &image)) {
        ADD_FAILURE() << "cannot set up the AV1 encoder";
        return out;
    }
    // The second call flushes the encoder and is skipped if the first fails. Either failure
    // discards partial output, so a caller sees a whole stream or none.
    if (!encodeInto(&encoder, image.image, 0, &out) || !encodeInto(&encoder, nullptr, 0, &out)) {
        out.clear();
    }
    return out;
}

// Returns one buffer per layer, lowest first, or an empty vector on failure. layerCount must be at
// least 1, because the flushed bytes go to the last buffer.
std::vector<Bytes> encodeAV1Layers(const AV1Frame & frame, uint32_t layerCount)
{
    Encoder encoder;
    std::vector<Bytes> layers(layerCount);
    if (!openEncoder(frame, true, layerCount, &encoder)) {
        ADD_FAILURE() << "cannot set up the AV1 encoder";
        return {};
    }
    for (uint32_t i = 0; i < layerCount; ++i) {
        Image image;
        // The layer index doubles as the pattern, shifting samples by 37 per layer, so a test can
        // tell which layer was decoded.
        if (!fillImage(frame, i, &image)) {
            return {};
        }
        // Has to precede the encode call, which applies to the currently selected layer.
        aom_codec_control(&encoder.context, AOME_SET_SPATIAL_LAYER_ID, static_cast<int>(i));
        // Upper layers predict from the layer below only.
        const aom_enc_frame_flags_t flags = i == 0 ? AOM_EFLAG_FORCE_KF
                                                   : (AOM_EFLAG_NO_REF_LAST2 | AOM_EFLAG_NO_REF_LAST3 | AOM_EFLAG_NO_REF_GF |
                                                      AOM_EFLAG_NO_REF_ARF | AOM_EFLAG_NO_REF_BWD | AOM_EFLAG_NO_REF_ARF2 |
                                                      AOM_EFLAG_NO_UPD_GF | AOM_EFLAG_NO_UPD_ARF | AOM_EFLAG_NO_UPD_ENTROPY);
        if (!encodeInto(&encoder, image.image, flags, &layers[i])) {
            return {};
        }
    }
    Bytes tail;
    if (!encodeInto(&encoder, nullptr, 0, &tail)) {
        return {};
    }
    layers.back().insert(layers.back().end(), tail.begin(), tail.end());
    return layers;
}

// The sample points into bytes, so bytes must outlive it and must not be resized meanwhile. The
// cast only satisfies the non-const field.
kestDecodeSample av1SampleOf(const Bytes & bytes, uint8_t spatialID)
{
    kestDecodeSample sample = {};
    sample.data.data = const_cast<uint8_t *>(bytes.data());
    sample.data.size = bytes.size();
    sample.size = bytes.size();
    sample.spatialID = spatialID;
    sample.sync = KEST_TRUE;
    return sample;
}

} // namespace kest_test
