/*
 * Tests the AV1 sequence header parser and its bit reader with three sources of input: frames
 * encoded by libaom, headers written bit by bit, and coded items taken from a corpus of files.
 * Whatever the source, the bytes go through parse(), and the resulting header is compared with
 * expected values. For hand-built input, a HandHeader goes through writeSequenceHeader to become a
 * payload, and obu() adds the framing. The framing and truncation tests then damage such bytes and
 * expect parsing to fail. Corpus items are checked against the 'av1C' property stored beside them.
 */
#include <gtest/gtest.h>

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/sequence_header.h"
#include "container/meta.h"
#include "container/write_stream.h"
#include "core/memory.h"
#include "kest/kest.h"
#include "support/corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;

// These are obu_type values from the AV1 specification, unshifted; obu() moves them into place in
// the header byte.
constexpr uint32_t kObuSequenceHeader = 1;
constexpr uint32_t kObuTemporalDelimiter = 2;
constexpr uint32_t kObuPadding = 15;

kestBool parse(kestSequenceHeader * header, const Bytes & sample, kestCodecType codecType = KEST_CODEC_TYPE_AV1)
{
    // The nonzero fill exposes a field that the parser forgets to set: it reads back as 0xAB bytes
    // instead of a plausible zero.
    memset(header, 0xAB, sizeof(*header));
    const kestROData raw = { sample.data(), sample.size() };
    return kestParseAV1SequenceHeader(header, &raw, codecType);
}

// ---------------------------------------------------------------------------------------------
// Real sequence headers from libaom.

struct EncodeCase {
    const char * name;
    unsigned profile;
    unsigned depth;
    aom_img_fmt_t format;
    bool monochrome;
    unsigned width, height;
    bool still; // one-frame still picture
    // Matters for still pictures: the reduced header is expected when still is true and this is
    // false.
    bool fullStillHeader;
    int primaries, transfer, matrix;
    int fullRange;
    int chromaSamplePosition;
    // Affects how much precedes the colour fields in a full header; no parsed value is compared
    // with it.
    int timing; // aom_timing_info_type_t

    // Expected results beyond the configured ones.
    kestPixelFormat yuvFormat;
    uint8_t subsamplingX, subsamplingY;
    // Kept apart from fullRange because the two can disagree: the sRGB identity row configures 0
    // but expects full range, which that colour description implies.
    kestRange range;
};

// Encodes one small frame and returns the first coded sample.
Bytes encodeFirstSample(const EncodeCase & c)
{
    aom_codec_iface_t * iface = aom_codec_av1_cx();
    aom_codec_enc_cfg_t cfg;
    // Still pictures use the all-intra mode, as there is no second frame to predict from.
    const unsigned usage = c.still ? AOM_USAGE_ALL_INTRA : AOM_USAGE_GOOD_QUALITY;
    EXPECT_EQ(aom_codec_enc_config_default(iface, &cfg, usage), AOM_CODEC_OK);
    cfg.g_w = c.width;
    cfg.g_h = c.height;
    cfg.g_profile = c.profile;
    cfg.g_bit_depth = static_cast<aom_bit_depth_t>(c.depth);
    cfg.g_input_bit_depth = c.depth;
    // Without lookahead the encoder need not collect further frames before it returns the first
    // packet.
    cfg.g_lag_in_frames = 0;
    cfg.g_threads = 1;
    // A limit of one frame makes libaom code a still picture, which then gets the reduced header
    // unless full_still_picture_hdr is set. Zero means no limit and gives an ordinary video
    // header.
    cfg.g_limit = c.still ? 1 : 0;
    cfg.full_still_picture_hdr = c.fullStillHeader ? 1 : 0;
    cfg.monochrome = c.monochrome ? 1 : 0;

    aom_codec_ctx_t ctx;
    const aom_codec_flags_t flags = c.depth > 8 ? AOM_CODEC_USE_HIGHBITDEPTH : 0;
    // On failure the empty result also stops the calling test, whose size assertion runs before it
    // looks at the bytes.
    if (aom_codec_enc_init(&ctx, iface, &cfg, flags) != AOM_CODEC_OK) {
        ADD_FAILURE() << c.name << ": " << aom_codec_error(&ctx) << " " << (aom_codec_error_detail(&ctx) ? aom_codec_error_detail(&ctx) : "");
        return {};
    }
    // These controls need an initialised context and have to come before the first encode call,
    // because the sequence header they shape is part of that call's output. The speed setting just
    // keeps the test quick.
    EXPECT_EQ(aom_codec_control(&ctx, AOME_SET_CPUUSED, 9), AOM_CODEC_OK);
    EXPECT_EQ(aom_codec_control(&ctx, AV1E_SET_COLOR_PRIMARIES, c.primaries), AOM_CODEC_OK);
    EXPECT_EQ(aom_codec_control(&ctx, AV1E_SET_TRANSFER_CHARACTERISTICS, c.transfer), AOM_CODEC_OK);
    EXPECT_EQ(aom_codec_control(&ctx, AV1E_SET_MATRIX_COEFFICIENTS, c.matrix), AOM_CODEC_OK);
    EXPECT_EQ(aom_codec_control(&ctx, AV1E_SET_COLOR_RANGE, c.fullRange), AOM_CODEC_OK);
    EXPECT_EQ(aom_codec_control(&ctx, AV1E_SET_CHROMA_SAMPLE_POSITION, c.chromaSamplePosition), AOM_CODEC_OK);
    EXPECT_EQ(aom_codec_control(&ctx, AV1E_SET_TIMING_INFO_TYPE, c.timing), AOM_CODEC_OK);

    // The high bit depth flag makes aom_img_alloc reserve two bytes per sample, matching the
    // uint16_t writes below.
    const aom_img_fmt_t format = c.depth > 8 ? static_cast<aom_img_fmt_t>(c.format | AOM_IMG_FMT_HIGHBITDEPTH) : c.format;
    aom_image_t * image = aom_img_alloc(nullptr, format, c.width, c.height, 1);
    image->bit_depth = c.depth;
    image->monochrome = c.monochrome ? 1 : 0;
    image->range = c.fullRange ? AOM_CR_FULL_RANGE : AOM_CR_STUDIO_RANGE;
    const unsigned sampleBytes = c.depth > 8 ? 2 : 1;
    // Monochrome cases fill the chroma planes as well, since their image is still allocated as
    // I420.
    for (int plane = 0; plane < 3; ++plane) {
        // Chroma sizes round up so that odd dimensions keep their last row and column. For 17x9 in
        // 4:2:0 this gives (17 + 1) >> 1 = 9 columns and (9 + 1) >> 1 = 5 rows.
        const unsigned rows = plane == 0 ? c.height : (c.height + image->y_chroma_shift) >> image->y_chroma_shift;
        const unsigned columns = plane == 0 ? c.width : (c.width + image->x_chroma_shift) >> image->x_chroma_shift;
        for (unsigned y = 0; y < rows; ++y) {
            // The stride counts bytes even for 16-bit samples, so the row address is computed on
            // uint8_t and cast afterwards.
            uint8_t * row = image->planes[plane] + y * image->stride[plane];
            for (unsigned x = 0; x < columns; ++x) {
                // The pattern stays below 200 at 8 bits and is scaled up to the coded depth. At 12
                // bits the largest value is 199 << 4 = 3184, within the 4095 limit.
                const unsigned value = ((x * 7 + y * 3 + plane * 50) % 200) << (c.depth - 8);
                if (sampleBytes == 2) {
                    reinterpret_cast<uint16_t *>(row)[x] = static_cast<uint16_t>(value);
                } else {
                    row[x] = static_cast<uint8_t>(value);
                }
            }
        }
    }

    Bytes sample;
    // The null input flushes the encoder. It is used only if the real frame has not yet produced a
    // packet.
    for (aom_image_t * input : { image, static_cast<aom_image_t *>(nullptr) }) {
        EXPECT_EQ(aom_codec_encode(&ctx, input, 0, 1, 0), AOM_CODEC_OK) << aom_codec_error_detail(&ctx);
        // A null iterator starts a new walk over the packets, so it must be reset after each
        // encode call.
        aom_codec_iter_t iter = nullptr;
        while (const aom_codec_cx_pkt_t * packet = aom_codec_get_cx_data(&ctx, &iter)) {
            // Later packets are still drained but ignored, because the sequence header under test
            // is in the first one. The bytes are copied since the packet buffer belongs to the
            // encoder.
            if (packet->kind == AOM_CODEC_CX_FRAME_PKT && sample.empty()) {
                const uint8_t * bytes = static_cast<const uint8_t *>(packet->data.frame.buf);
                sample.assign(bytes, bytes + packet->data.frame.sz);
            }
        }
        if (!sample.empty()) {
            break;
        }
    }
    aom_img_free(image);
    aom_codec_destroy(&ctx);
    return sample;
}

TEST(SequenceHeader, LibaomStreams)
{
    // Short aliases keep each table row on one line. The rows pair profiles with the formats AV1
    // allows them: 0 has 4:2:0 and monochrome, 1 has 4:4:4, and 2 has 4:2:2 plus the 12-bit
    // formats.
    const aom_img_fmt_t I420 = AOM_IMG_FMT_I420, I422 = AOM_IMG_FMT_I422, I444 = AOM_IMG_FMT_I444;
    const int U = AOM_TIMING_UNSPECIFIED, EQ = AOM_TIMING_EQUAL, DM = AOM_TIMING_DEC_MODEL;
    const kestPixelFormat F420 = KEST_PIXEL_FORMAT_YUV420, F422 = KEST_PIXEL_FORMAT_YUV422,
                          F444 = KEST_PIXEL_FORMAT_YUV444, F400 = KEST_PIXEL_FORMAT_YUV400;
    const kestRange L = KEST_RANGE_LIMITED, F = KEST_RANGE_FULL;
    // clang-format off
    const EncodeCase cases[] = {
        // name                  prof dep fmt  mono  w   h  still  full   cp  tc  mc rng pos tim  expected
        { "8-bit 4:2:0 reduced",   0,  8, I420, false, 17,  9, true,  false, 1, 13,  6, 0, 1, U, F420, 1, 1, L },
        { "8-bit 4:2:0 full still",0,  8, I420, false, 64, 32, true,  true,  9, 16,  9, 1, 2, U, F420, 1, 1, F },
        { "10-bit 4:2:0 video",    0, 10, I420, false, 33, 20, false, false, 9, 16,  9, 1, 0, EQ, F420, 1, 1, F },
        { "10-bit decoder model",  0, 10, I420, false, 16, 16, false, false, 1,  1,  1, 0, 1, DM, F420, 1, 1, L },
        { "8-bit 4:4:4",           1,  8, I444, false, 20, 12, true,  false, 12, 8, 12, 0, 0, U, F444, 0, 0, L },
        { "10-bit 4:4:4 video",    1, 10, I444, false, 20, 12, false, false, 2,  2,  2, 1, 0, U, F444, 0, 0, F },
        { "sRGB identity",         1,  8, I444, false, 20, 12, true,  true,  1, 13,  0, 0, 0, U, F444, 0, 0, F },
        { "8-bit 4:2:2",           2,  8, I422, false, 21, 11, true,  false, 1, 13,  6, 0, 0, U, F422, 1, 0, L },
        { "10-bit 4:2:2",          2, 10, I422, false, 22, 10, true,  true,  9, 16,  9, 1, 0, U, F422, 1, 0, F },
        { "12-bit 4:2:0",          2, 12, I420, false, 18, 14, true,  false, 9, 18,  9, 0, 2, U, F420, 1, 1, L },
        { "12-bit 4:2:2",          2, 12, I422, false, 18, 14, false, false, 1, 13,  1, 1, 0, U, F422, 1, 0, F },
        { "12-bit 4:4:4",          2, 12, I444, false, 18, 14, true,  false, 1, 13,  1, 0, 0, U, F444, 0, 0, L },
        { "8-bit monochrome",      0,  8, I420, true,  16,  8, true,  false, 1, 13,  6, 1, 0, U, F400, 1, 1, F },
        { "12-bit monochrome",     2, 12, I420, true,  16,  8, false, false, 2,  2,  2, 0, 0, U, F400, 1, 1, L },
    };
    // clang-format on
    for (const EncodeCase & c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sample = encodeFirstSample(c);
        // Guards the sample[0] read below and ends the test if encoding returned nothing.
        ASSERT_GT(sample.size(), 2u);
        // libaom starts every temporal unit with a temporal delimiter before the sequence header.
        EXPECT_EQ((sample[0] >> 3) & 0xF, kObuTemporalDelimiter);

        kestSequenceHeader header;
        ASSERT_TRUE(parse(&header, sample));
        // A video row expects 0 whatever fullStillHeader holds, since the reduced form exists for
        // still pictures.
        EXPECT_EQ(header.reducedStillPictureHeader, c.still && !c.fullStillHeader);
        EXPECT_EQ(header.maxWidth, c.width);
        EXPECT_EQ(header.maxHeight, c.height);
        EXPECT_EQ(header.bitDepth, c.depth);
        EXPECT_EQ(header.yuvFormat, c.yuvFormat);
        EXPECT_EQ(header.colorPrimaries, c.primaries);
        EXPECT_EQ(header.transferCharacteristics, c.transfer);
        EXPECT_EQ(header.matrixCoefficients, c.matrix);
        EXPECT_EQ(header.range, c.range);
        // AV1 codes the chroma sample position just for 4:2:0 with colour, so the parser has to
        // report 0 for 4:2:2, 4:4:4 and monochrome.
        const uint32_t expectedPosition = c.yuvFormat == F420 && !c.monochrome ? c.chromaSamplePosition : 0;
        EXPECT_EQ(header.chromaSamplePosition, expectedPosition);

        const kestCodecConfigurationBox & av1C = header.av1C;
        EXPECT_EQ(av1C.seqProfile, c.profile);
        // libaom signals its main tier; levels and tiers are covered by the hand-built headers.
        EXPECT_EQ(av1C.seqTier0, 0);
        // The two flags build on each other: 10-bit sets highBitdepth alone, while 12-bit sets
        // both.
        EXPECT_EQ(av1C.highBitdepth, c.depth > 8);
        EXPECT_EQ(av1C.twelveBit, c.depth == 12);
        EXPECT_EQ(av1C.monochrome, c.monochrome);
        // Monochrome rows expect 1 and 1 here, the same as 4:2:0; the separate monochrome flag
        // tells the two apart.
        EXPECT_EQ(av1C.chromaSubsamplingX, c.subsamplingX);
        EXPECT_EQ(av1C.chromaSubsamplingY, c.subsamplingY);
        EXPECT_EQ(av1C.chromaSamplePosition, expectedPosition);
    }
}

// ---------------------------------------------------------------------------------------------
// Hand-built sequence headers, written field by field in the order of AV1 section 5.5.

class BitWriter
{
public:
    // The stream is bound to this object's data_, so both have to live and stay together.
    BitWriter() { kestRWStreamInit(&stream_, &data_); }
    ~BitWriter() { kestRWDataFree(&data_); }
    // A copy would duplicate the pointer in data_, and both destructors would then free the same
    // buffer.
    BitWriter(const BitWriter &) = delete;
    BitWriter & operator=(const BitWriter &) = delete;

    // Values go out most significant bit first, as AV1 expects. The running count is kept here
    // because finish() needs the alignment and writeSequenceHeader reports a bit position.
    void put(uint32_t value, uint32_t bitCount)
    {
        EXPECT_EQ(kestRWStreamWriteBits(&stream_, value, bitCount), KEST_RESULT_OK);
        bitCount_ += bitCount;
    }
    uint64_t bitCount() const { return bitCount_; }
    // trailing_bits(): a one, then zeros up to the byte boundary.
    Bytes finish()
    {
        // The one bit is written even when the data already ends on a byte boundary. After 13 bits
        // it is followed by two zeros, but after 16 bits a whole extra byte 0x80 appears.
        put(1, 1);
        while (bitCount_ % 8) {
            put(0, 1);
        }
        // Returns a copy, so the bytes outlive the writer and its buffer.
        return Bytes(data_.data, data_.data + kestRWStreamGetOffset(&stream_));
    }

private:
    kestRWData data_ = { nullptr, 0 };
    kestRWStream stream_;
    uint64_t bitCount_ = 0;
};

// The tier is written only for a level above 7, so { 4, 0 } takes five bits here and { 12, 1 }
// takes six. A tier given with a lower level has no effect.
struct OperatingPoint {
    uint32_t level;
    uint32_t tier;
};

// Input for writeSequenceHeader. The defaults describe a valid reduced header for a 100x50 8-bit
// 4:2:0 still picture, so a test changes just the fields it is about. Many fields count only under
// a condition: reducedLevel needs reduced to be true, while the timing, operating point, frame id
// and order hint fields need it to be false.
struct HandHeader {
    uint32_t profile = 0;
    bool still = true;
    bool reduced = true;
    uint32_t reducedLevel = 5;
    // With -1 the timing info is left out altogether, whereas 0 writes it with the shortest uvlc,
    // a single one bit.
    int uvlcLeadingZeros = -1; // >= 0: timing info with equal_picture_interval
    bool initialDisplayDelay = false;
    // Has to hold 1 to 32 entries: the count is written minus one in five bits, and an empty list
    // would wrap around.
    std::vector<OperatingPoint> operatingPoints = { { 9, 1 } };
    // Each bit count must lie in 1 to 16 and be large enough for the size minus one. Here 99 fits
    // in 7 bits and 49 in 6.
    uint32_t widthBits = 7, heightBits = 6;
    uint32_t width = 100, height = 50;
    bool frameIdNumbers = false;
    bool orderHint = true;
    bool highBitdepth = false, twelveBit = false, monochrome = false;
    bool colorDescription = true;
    uint32_t primaries = 9, transfer = 16, matrix = 9;
    // Not written for the sRGB identity description, where the range is implied.
    uint32_t fullRange = 1;
    uint32_t subsamplingX = 1, subsamplingY = 1; // written for 12-bit profile 2 only
    // Written only when chroma is subsampled in both directions and the picture is not monochrome.
    uint32_t chromaSamplePosition = 2;
};

// The payload of a sequence header OBU; *usedBits is the position just after
// film_grain_params_present.
Bytes writeSequenceHeader(const HandHeader & h, uint64_t * usedBits = nullptr)
{
    BitWriter w;
    w.put(h.profile, 3);
    // Both flags are written as given, without a consistency check, so a test can build the
    // forbidden mix of a reduced header without a still picture.
    w.put(h.still, 1);
    w.put(h.reduced, 1);
    if (h.reduced) {
        // A reduced header has a level but no tier bit, even for a level above 7, so its expected
        // tier is 0.
        w.put(h.reducedLevel, 5);
    } else {
        w.put(h.uvlcLeadingZeros >= 0, 1); // timing_info_present_flag
        if (h.uvlcLeadingZeros >= 0) {
            // num_units_in_display_tick is 1 and time_scale is 25. With the flags around them,
            // these fields push the rest of the header more than 64 bits further on.
            w.put(1, 32);
            w.put(25, 32);
            w.put(1, 1); // equal_picture_interval
            // A uvlc has n zeros, a one, then n value bits, and stands for 2^n - 1 plus those
            // bits. With n = 3 the output is 0001 001, which means 7 + 1 = 8.
            for (int i = 0; i < h.uvlcLeadingZeros; ++i) {
                w.put(0, 1);
            }
            w.put(1, 1);
            // No value bits exist for n = 0, and AV1 also reads none once 32 zeros have been seen.
            if (h.uvlcLeadingZeros > 0 && h.uvlcLeadingZeros < 32) {
                w.put(1, static_cast<uint32_t>(h.uvlcLeadingZeros));
            }
            // With no decoder model info, the operating points below carry no decoder model fields
            // either.
            w.put(0, 1); // decoder_model_info_present_flag
        }
        w.put(h.initialDisplayDelay, 1);
        // The count is stored minus one: a single point is coded as 0, three points as 2.
        w.put(static_cast<uint32_t>(h.operatingPoints.size() - 1), 5);
        for (const OperatingPoint & op : h.operatingPoints) {
            w.put(0x101, 12); // operating_point_idc
            w.put(op.level, 5);
            // The tier bit exists only above level index 7. Writing it for a lower level would
            // shift all later fields by one bit.
            if (op.level > 7) {
                w.put(op.tier, 1);
            }
            // The presence flag for this point, then the delay minus one in four bits.
            if (h.initialDisplayDelay) {
                w.put(1, 1);
                w.put(9, 4);
            }
        }
    }
    // The first two fields give the widths of the next two, each stored minus one. This lets a
    // size of 65536 fit: 16 is coded as 15, and 65535 fills sixteen bits.
    w.put(h.widthBits - 1, 4);
    w.put(h.heightBits - 1, 4);
    w.put(h.width - 1, h.widthBits);
    w.put(h.height - 1, h.heightBits);
    if (!h.reduced) {
        w.put(h.frameIdNumbers, 1);
        if (h.frameIdNumbers) {
            // delta_frame_id_length_minus_2 and additional_frame_id_length_minus_1. They have no
            // counterpart in the compared results, but the parser must step over all seven bits.
            w.put(5, 4);
            w.put(2, 3);
        }
    }
    w.put(0b011, 3); // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
    if (!h.reduced) {
        w.put(0b1010, 4); // interintra, masked compound, warped motion, dual filter
        w.put(h.orderHint, 1);
        if (h.orderHint) {
            w.put(0b11, 2); // enable_jnt_comp, enable_ref_frame_mvs
        }
        w.put(0, 1); // seq_choose_screen_content_tools
        w.put(1, 1); // seq_force_screen_content_tools
        // The integer motion vector fields are present because the forced screen content value
        // above is 1; AV1 omits them when it is 0.
        w.put(0, 1); // seq_choose_integer_mv
        w.put(1, 1); // seq_force_integer_mv
        // order_hint_bits_minus_1 depends on the order hint flag but comes after the screen
        // content fields, so it cannot be merged into the earlier block.
        if (h.orderHint) {
            w.put(6, 3);
        }
    }
    w.put(0b011, 3); // enable_superres, enable_cdef, enable_restoration
    w.put(h.highBitdepth, 1);
    // The twelve-bit flag is coded only here. Other profiles with highBitdepth are 10-bit, and
    // without highBitdepth the depth is 8.
    if (h.profile == 2 && h.highBitdepth) {
        w.put(h.twelveBit, 1);
    }
    if (h.profile != 1) {
        w.put(h.monochrome, 1);
    }
    w.put(h.colorDescription, 1);
    // Without a description the parser is expected to report 2, meaning unspecified, for all three
    // values.
    if (h.colorDescription) {
        w.put(h.primaries, 8);
        w.put(h.transfer, 8);
        w.put(h.matrix, 8);
    }
    // These three values select the sRGB identity case, in which the branches below write no
    // range, subsampling or chroma position. Monochrome is tested first and so still writes its
    // range bit.
    const bool srgb = h.colorDescription && h.primaries == 1 && h.transfer == 13 && h.matrix == 0;
    if (h.monochrome) {
        w.put(h.fullRange, 1);
    } else if (!srgb) {
        w.put(h.fullRange, 1);
        // Starts from 4:2:0, which is what profile 0 implies. Profile 1 implies 4:4:4 and profile
        // 2 implies 4:2:2 below 12 bits, so only 12-bit profile 2 spends bits on subsampling.
        uint32_t x = 1, y = 1;
        if (h.profile == 1) {
            x = y = 0;
        } else if (h.profile == 2) {
            if (h.twelveBit) {
                x = h.subsamplingX;
                w.put(x, 1);
                // Without horizontal subsampling the vertical bit is not coded and counts as 0, so
                // h.subsamplingY is ignored in that case.
                y = x ? h.subsamplingY : 0;
                if (x) {
                    w.put(y, 1);
                }
            } else {
                y = 0;
            }
        }
        if (x && y) {
            w.put(h.chromaSamplePosition, 2);
        }
    }
    // A monochrome picture has no chroma planes, so the flag for separate U and V quantiser deltas
    // is absent.
    if (!h.monochrome) {
        w.put(1, 1); // separate_uv_delta_q
    }
    w.put(1, 1); // film_grain_params_present
    // Taken before finish() adds the trailing bits, because the truncation test needs the end of
    // the last real field.
    if (usedBits) {
        *usedBits = w.bitCount();
    }
    return w.finish();
}

void appendLeb128(Bytes & out, uint64_t value)
{
    // Writes seven bits per byte, lowest first, with 0x80 marking that more follow. 300 becomes
    // 0xAC 0x02. The do loop makes zero come out as one 0x00 byte rather than nothing.
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) {
            byte |= 0x80;
        }
        out.push_back(byte);
    } while (value);
}

// An OBU with obu_has_size_field set and no extension.
Bytes obu(uint32_t type, const Bytes & payload)
{
    // The type occupies bits 3 to 6 and 0x02 is the size flag, so type 1 gives 0x0A and type 2
    // gives 0x12.
    Bytes out = { static_cast<uint8_t>(type << 3 | 0x02) };
    // The size counts the payload alone, not the header byte or the size field itself.
    appendLeb128(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes & part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The table rows fill this struct by position, so the order of its members has to match the rows.
struct Expected {
    uint8_t reduced;
    uint32_t width, height, depth;
    kestPixelFormat format;
    uint32_t position;
    uint16_t primaries, transfer, matrix;
    kestRange range;
    kestCodecConfigurationBox av1C; // profile, level, tier, high, twelve, mono, x, y, position
};

TEST(SequenceHeader, HandBuiltFieldsAndColorConfigBranches)
{
    struct Case {
        const char * name;
        HandHeader header;
        Expected expected;
    };
    // Applies one row's changes to a default HandHeader, so that a row shows just what differs
    // from the reduced 4:2:0 case.
    auto make = [](auto change) {
        HandHeader h;
        change(h);
        return h;
    };
    const kestRange L = KEST_RANGE_LIMITED, F = KEST_RANGE_FULL;
    const Case cases[] = {
        { "reduced 4:2:0", make([](HandHeader &) {}),
          { 1, 100, 50, 8, KEST_PIXEL_FORMAT_YUV420, 2, 9, 16, 9, F, { 0, 5, 0, 0, 0, 0, 1, 1, 2 } } },
        { "full header, high tier, frame ids",
          make([](HandHeader & h) {
              // Turning off reduced switches the level source from reducedLevel to
              // operatingPoints, so the row expects level 9 and tier 1 instead of 5 and 0.
              h.still = false;
              h.reduced = false;
              h.frameIdNumbers = true;
              h.fullRange = 0;
              h.chromaSamplePosition = 1;
          }),
          { 0, 100, 50, 8, KEST_PIXEL_FORMAT_YUV420, 1, 9, 16, 9, L, { 0, 9, 1, 0, 0, 0, 1, 1, 1 } } },
        // Only operating point 0 is kept; the tier bit of later points is still consumed.
        { "three operating points, display delays, no order hint",
          make([](HandHeader & h) {
              // still keeps its default of true, which makes this a still picture with a full
              // header.
              h.reduced = false;
              h.initialDisplayDelay = true;
              h.operatingPoints = { { 4, 0 }, { 12, 1 }, { 3, 0 } };
              h.orderHint = false;
          }),
          { 0, 100, 50, 8, KEST_PIXEL_FORMAT_YUV420, 2, 9, 16, 9, F, { 0, 4, 0, 0, 0, 0, 1, 1, 2 } } },
        { "timing info with a 31-bit uvlc",
          make([](HandHeader & h) {
              h.reduced = false;
              // 31 is the longest uvlc accepted here; the framing test shows that 32 is refused.
              h.uvlcLeadingZeros = 31;
          }),
          { 0, 100, 50, 8, KEST_PIXEL_FORMAT_YUV420, 2, 9, 16, 9, F, { 0, 9, 1, 0, 0, 0, 1, 1, 2 } } },
        { "widest frame size",
          make([](HandHeader & h) {
              // The width minus one sets all sixteen bits, and the resulting 65536 would not fit
              // in a 16-bit field. The height of 1 covers the other end, coded as sixteen zeros.
              h.widthBits = 16;
              h.heightBits = 16;
              h.width = 65536;
              h.height = 1;
          }),
          { 1, 65536, 1, 8, KEST_PIXEL_FORMAT_YUV420, 2, 9, 16, 9, F, { 0, 5, 0, 0, 0, 0, 1, 1, 2 } } },
        // Profile 1 has no mono_chrome bit: reading one would shift every later field.
        { "profile 1",
          make([](HandHeader & h) {
              h.profile = 1;
              h.highBitdepth = true;
          }),
          { 1, 100, 50, 10, KEST_PIXEL_FORMAT_YUV444, 0, 9, 16, 9, F, { 1, 5, 0, 1, 0, 0, 0, 0, 0 } } },
        // The sRGB identity description implies full range 4:4:4 without coding them.
        { "sRGB identity, limited range requested",
          make([](HandHeader & h) {
              // fullRange = 0 is never written for this description, so the expected full range
              // has to come from the parser's own rule.
              h.profile = 1;
              h.primaries = 1;
              h.transfer = 13;
              h.matrix = 0;
              h.fullRange = 0;
          }),
          { 1, 100, 50, 8, KEST_PIXEL_FORMAT_YUV444, 0, 1, 13, 0, F, { 1, 5, 0, 0, 0, 0, 0, 0, 0 } } },
        { "no colour description",
          make([](HandHeader & h) {
              // The range bit is coded even without a colour description, hence the limited range
              // in the expected values.
              h.colorDescription = false;
              h.fullRange = 0;
          }),
          { 1, 100, 50, 8, KEST_PIXEL_FORMAT_YUV420, 2, 2, 2, 2, L, { 0, 5, 0, 0, 0, 0, 1, 1, 2 } } },
        { "monochrome",
          make([](HandHeader & h) {
              // The default chroma position of 2 is not written for monochrome, so 0 is expected
              // along with subsampling 1 and 1.
              h.monochrome = true;
              h.highBitdepth = true;
          }),
          { 1, 100, 50, 10, KEST_PIXEL_FORMAT_YUV400, 0, 9, 16, 9, F, { 0, 5, 0, 1, 0, 1, 1, 1, 0 } } },
        { "profile 2, 8-bit",
          make([](HandHeader & h) { h.profile = 2; }),
          { 1, 100, 50, 8, KEST_PIXEL_FORMAT_YUV422, 0, 9, 16, 9, F, { 2, 5, 0, 0, 0, 0, 1, 0, 0 } } },
        { "profile 2, 10-bit",
          make([](HandHeader & h) {
              // Unlike the 8-bit row, this one carries a twelve-bit flag, set to 0. Both are 4:2:2
              // by rule, without coded subsampling bits.
              h.profile = 2;
              h.highBitdepth = true;
          }),
          { 1, 100, 50, 10, KEST_PIXEL_FORMAT_YUV422, 0, 9, 16, 9, F, { 2, 5, 0, 1, 0, 0, 1, 0, 0 } } },
        { "profile 2, 12-bit 4:4:4",
          make([](HandHeader & h) {
              h.profile = 2;
              h.highBitdepth = h.twelveBit = true;
              // Only the horizontal bit is written; subsamplingY keeps its default of 1 but has no
              // effect, and 4:4:4 is expected.
              h.subsamplingX = 0;
          }),
          { 1, 100, 50, 12, KEST_PIXEL_FORMAT_YUV444, 0, 9, 16, 9, F, { 2, 5, 0, 1, 1, 0, 0, 0, 0 } } },
        { "profile 2, 12-bit 4:2:2",
          make([](HandHeader & h) {
              h.profile = 2;
              h.highBitdepth = h.twelveBit = true;
              h.subsamplingY = 0;
          }),
          { 1, 100, 50, 12, KEST_PIXEL_FORMAT_YUV422, 0, 9, 16, 9, F, { 2, 5, 0, 1, 1, 0, 1, 0, 0 } } },
        { "profile 2, 12-bit 4:2:0",
          make([](HandHeader & h) {
              h.profile = 2;
              h.highBitdepth = h.twelveBit = true;
              // Differs from the default of 2, so the row proves that the position is read after
              // the two subsampling bits.
              h.chromaSamplePosition = 1;
          }),
          { 1, 100, 50, 12, KEST_PIXEL_FORMAT_YUV420, 1, 9, 16, 9, F, { 2, 5, 0, 1, 1, 0, 1, 1, 1 } } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        kestSequenceHeader header;
        ASSERT_TRUE(parse(&header, obu(kObuSequenceHeader, writeSequenceHeader(c.header))));
        const Expected & e = c.expected;
        EXPECT_EQ(header.reducedStillPictureHeader, e.reduced);
        EXPECT_EQ(header.maxWidth, e.width);
        EXPECT_EQ(header.maxHeight, e.height);
        EXPECT_EQ(header.bitDepth, e.depth);
        EXPECT_EQ(header.yuvFormat, e.format);
        EXPECT_EQ(header.chromaSamplePosition, e.position);
        EXPECT_EQ(header.colorPrimaries, e.primaries);
        EXPECT_EQ(header.transferCharacteristics, e.transfer);
        EXPECT_EQ(header.matrixCoefficients, e.matrix);
        EXPECT_EQ(header.range, e.range);
        // One byte comparison covers the whole configuration, including any byte the parser left
        // at the 0xAB fill. The casts to int make the message show numbers, as a uint8_t would
        // print as a character.
        EXPECT_EQ(memcmp(&header.av1C, &e.av1C, sizeof(e.av1C)), 0)
            << "profile " << int(header.av1C.seqProfile) << " level " << int(header.av1C.seqLevelIdx0) << " tier "
            << int(header.av1C.seqTier0) << " high " << int(header.av1C.highBitdepth) << " twelve "
            << int(header.av1C.twelveBit) << " mono " << int(header.av1C.monochrome) << " x "
            << int(header.av1C.chromaSubsamplingX) << " y " << int(header.av1C.chromaSubsamplingY) << " position "
            << int(header.av1C.chromaSamplePosition);
    }
}

// Cutting the payload anywhere before film_grain_params_present fails; keeping it succeeds.
TEST(SequenceHeader, TruncatedPayloadFailsUpToTheLastField)
{
    // The four headers end along different paths: reduced colour, full with timing info,
    // monochrome without the chroma delta flag, and sRGB without range or subsampling.
    HandHeader full;
    full.reduced = false;
    full.still = false;
    full.uvlcLeadingZeros = 3;
    HandHeader mono;
    mono.monochrome = true;
    HandHeader srgb;
    srgb.profile = 1;
    srgb.primaries = 1;
    srgb.transfer = 13;
    srgb.matrix = 0;
    for (const HandHeader & h : { HandHeader(), full, mono, srgb }) {
        uint64_t usedBits = 0;
        const Bytes payload = writeSequenceHeader(h, &usedBits);
        // Rounds up to the byte holding the last field. The default header uses 69 bits, so (69 +
        // 7) / 8 = 9 bytes are needed.
        const uint64_t neededBytes = (usedBits + 7) / 8;
        // Runs from an empty payload up to and including the complete one.
        for (size_t length = 0; length <= payload.size(); ++length) {
            const Bytes cut(payload.begin(), payload.begin() + length);
            kestSequenceHeader header;
            // obu() writes a size that matches the cut payload, so the framing stays valid and a
            // failure comes from the header fields running out.
            EXPECT_EQ(bool(parse(&header, obu(kObuSequenceHeader, cut))), length >= neededBytes)
                << "length " << length << " of " << payload.size() << ", needed " << neededBytes;
        }
    }
}

TEST(SequenceHeader, ObuFraming)
{
    const Bytes payload = writeSequenceHeader(HandHeader());
    const Bytes sequenceHeader = obu(kObuSequenceHeader, payload);
    const Bytes temporalDelimiter = obu(kObuTemporalDelimiter, {});

    // Without a size field the OBU reaches to the end of the sample, so the payload has to be the
    // last thing in it.
    Bytes withoutSizeField = { static_cast<uint8_t>(kObuSequenceHeader << 3) };
    withoutSizeField.insert(withoutSizeField.end(), payload.begin(), payload.end());

    // 0x06 sets both the extension flag 0x04 and the size flag 0x02. The extension byte comes
    // between the header byte and the size.
    Bytes withExtension = { kObuSequenceHeader << 3 | 0x06, 0x28 };
    appendLeb128(withExtension, payload.size());
    withExtension.insert(withExtension.end(), payload.begin(), payload.end());

    // leb128 may spend more bytes than the value needs, up to eight.
    Bytes paddedSize = { kObuSequenceHeader << 3 | 0x02, static_cast<uint8_t>(0x80 | payload.size()), 0x80, 0x80,
                         0x80,                           0x80,                                          0x80, 0x80, 0x00 };
    // The first size byte carries the entire value, 0x80 | 9 = 0x89 for the nine-byte payload, and
    // the other seven add zeros. This needs a payload shorter than 128 bytes.
    paddedSize.insert(paddedSize.end(), payload.begin(), payload.end());

    Bytes nineByteSize = paddedSize;
    // Index 8 is the last of the eight size bytes. Marking it as continued and inserting a ninth
    // keeps the value the same, so the length of the encoding is the sole reason to refuse it.
    nineByteSize[8] = 0x80;
    nineByteSize.insert(nineByteSize.begin() + 9, 0x00);

    Bytes forbiddenBit = temporalDelimiter;
    // The top bit of an OBU header must be zero. It is set on the delimiter so that a parser that
    // merely skipped this OBU would find a good header behind it and fail the test.
    forbiddenBit[0] |= 0x80;

    Bytes profile3 = payload;
    // The profile is the first three bits of the payload. Setting them all gives 7, while AV1
    // defines 0 to 2.
    profile3[0] |= 0xE0;

    HandHeader reducedWithoutStill;
    // reduced remains true, which AV1 permits only together with still_picture.
    reducedWithoutStill.still = false;

    HandHeader uvlc32;
    uvlc32.reduced = false;
    uvlc32.uvlcLeadingZeros = 32;

    struct Case {
        const char * name;
        Bytes sample;
        bool found;
    };
    // The row with a size above 32 bits encodes 0x10 << 28 = 2^32, which would become 0 if it were
    // cut to 32 bits. The row with a size beyond the sample drops the last byte, leaving 8 of the
    // 9 announced.
    const Case cases[] = {
        { "sequence header alone", sequenceHeader, true },
        { "after a temporal delimiter", concat({ temporalDelimiter, sequenceHeader }), true },
        { "after padding", concat({ obu(kObuPadding, { 1, 2, 3 }), sequenceHeader }), true },
        { "followed by other OBUs", concat({ sequenceHeader, obu(6, { 0xFF }), Bytes(3, 0xFF) }), true },
        { "without size field", withoutSizeField, true },
        { "with extension header", withExtension, true },
        { "eight-byte leb128", paddedSize, true },
        { "empty sample", {}, false },
        { "no sequence header", concat({ temporalDelimiter, obu(kObuPadding, { 0 }) }), false },
        { "forbidden bit before a sequence header", concat({ forbiddenBit, sequenceHeader }), false },
        { "nine-byte leb128", nineByteSize, false },
        { "size above 32 bits", concat({ { kObuSequenceHeader << 3 | 0x02, 0x80, 0x80, 0x80, 0x80, 0x10 }, payload }), false },
        { "size beyond the sample", Bytes(sequenceHeader.begin(), sequenceHeader.end() - 1), false },
        { "leb128 cut short", { kObuPadding << 3 | 0x02, 0x80 }, false },
        { "extension byte missing", { kObuSequenceHeader << 3 | 0x04 }, false },
        { "empty sequence header", obu(kObuSequenceHeader, {}), false },
        { "profile 3", obu(kObuSequenceHeader, profile3), false },
        { "reduced header without still picture", obu(kObuSequenceHeader, writeSequenceHeader(reducedWithoutStill)), false },
        { "uvlc of 32 leading zeros", obu(kObuSequenceHeader, writeSequenceHeader(uvlc32)), false },
    };
    for (const Case & c : cases) {
        kestSequenceHeader header;
        EXPECT_EQ(bool(parse(&header, c.sample)), c.found) << c.name;
    }

    kestSequenceHeader header;
    // The same bytes parse as AV1 in the first row, so the codec type alone causes this refusal.
    EXPECT_FALSE(parse(&header, sequenceHeader, KEST_CODEC_TYPE_UNKNOWN));
}

// Only the first sequence header of a sample is read.
TEST(SequenceHeader, FirstHeaderWins)
{
    HandHeader second;
    // The width is what tells the two headers apart in the check below.
    second.width = 7;
    kestSequenceHeader header;
    ASSERT_TRUE(parse(&header, concat({ obu(kObuSequenceHeader, writeSequenceHeader(HandHeader())),
                                        obu(kObuSequenceHeader, writeSequenceHeader(second)) })));
    EXPECT_EQ(header.maxWidth, 100u);

    // A broken first header is not rescued by a good second one.
    Bytes broken = writeSequenceHeader(HandHeader());
    // The profile becomes invalid but the OBU size stays right, so the parser could step to the
    // second header and must not.
    broken[0] |= 0xE0;
    EXPECT_FALSE(parse(&header, concat({ obu(kObuSequenceHeader, broken),
                                         obu(kObuSequenceHeader, writeSequenceHeader(second)) })));
}

TEST(SequenceHeaderBits, EndOfDataFlagsAndConsumedBytes)
{
    // 0xA5 is 1010 0101 in binary: the first three bits give 5, and the remaining five, 00101,
    // give 5 again.
    const uint8_t bytes[] = { 0xA5, 0xFF };
    kestROData raw = { bytes, sizeof(bytes) };
    kestBits bits;
    kestBitsInit(&bits, &raw);
    EXPECT_EQ(kestBitsRead(&bits, 3), 5u);
    // A partly read byte does not count as consumed; the count rises to 1 once its last bit is
    // taken.
    EXPECT_EQ(kestBitsConsumedBytes(&bits), 0u);
    EXPECT_EQ(kestBitsRead(&bits, 5), 5u);
    EXPECT_EQ(kestBitsConsumedBytes(&bits), 1u);
    // Finishing the first byte does not load the second, so the end is not reported yet.
    EXPECT_FALSE(bits.eof);
    EXPECT_EQ(kestBitsRead(&bits, 8), 0xFFu);
    EXPECT_TRUE(bits.eof); // the last byte is loaded
    EXPECT_FALSE(bits.error);
    EXPECT_EQ(kestBitsConsumedBytes(&bits), 2u);
    EXPECT_EQ(kestBitsRead(&bits, 32), 0u); // past the end: zeros
    EXPECT_TRUE(bits.error);

    // Initialising again rewinds the reader and clears the error left by the previous read.
    kestBitsInit(&bits, &raw);
    EXPECT_EQ(kestBitsRead(&bits, 16), 0xA5FFu);
    EXPECT_FALSE(bits.error);
    kestBitsInit(&bits, &raw);
    // The missing seventeenth bit reads as zero, giving 0xA5FF << 1 = 0x14BFE. The value looks
    // ordinary, so a caller has to check the error flag.
    EXPECT_EQ(kestBitsRead(&bits, 17), 0x14BFEu);
    EXPECT_TRUE(bits.error);

    kestROData empty = { nullptr, 0 };
    kestBitsInit(&bits, &empty);
    // With no data the end is reported at once, but the error appears only after a read is
    // attempted.
    EXPECT_TRUE(bits.eof);
    EXPECT_EQ(kestBitsRead(&bits, 1), 0u);
    EXPECT_TRUE(bits.error);
    EXPECT_EQ(kestBitsConsumedBytes(&bits), 0u);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Real files: the sequence header in each coded item must agree with the item's 'av1C', which
// the file's own encoder derived from the same header.

namespace {

// Holds copies of the sample bytes and the configuration, so an entry stays valid after the file
// buffer and parsed meta are gone.
struct CorpusItem {
    std::string file;
    uint32_t itemID;
    bool isPrimary;
    Bytes sample;
    kestCodecConfigurationBox av1C;
};

// Every 'av01' item stored in the file itself (not in 'idat') that has an 'av1C'.
std::vector<CorpusItem> corpusAV1Items(const std::string & path)
{
    std::vector<CorpusItem> result;
    Bytes file;
    if (!kest_test::readFile(path, &file)) {
        ADD_FAILURE() << path;
        return result;
    }
    const kest_test::TopLevelBox * metaBox = nullptr;
    const std::vector<kest_test::TopLevelBox> boxes = kest_test::topLevelBoxes(file);
    metaBox = kest_test::findTopLevelBox(boxes, "meta");
    if (!metaBox) {
        return result; // a sequence without items
    }
    Owned<kestMeta, kestMetaDestroyIfAny> meta(kestMetaCreate());
    kestDiagnostics diag = {};
    if (kestParseMetaBox(meta.get(), metaBox->contentOffset, file.data() + metaBox->contentOffset,
                         static_cast<size_t>(metaBox->contentSize), &diag) != KEST_RESULT_OK) {
        return result; // the container tests cover such files
    }
    for (uint32_t i = 0; i < meta->items.count; ++i) {
        const kestDecoderItem * item = *kestArrayAt<kestDecoderItem *>(&meta->items, i);
        const kestProperty * av1C = kestPropertyFind(&item->properties, "av1C");
        // For an item kept in 'idat' the extent offsets do not count from the start of the file,
        // so the slicing below would pick the wrong bytes.
        if (memcmp(item->type, "av01", 4) != 0 || !av1C || item->idatStored) {
            continue;
        }
        CorpusItem entry { kest_test::corpusRelativePath(path), item->id, item->id == meta->primaryItemID, {}, av1C->av1C };
        bool inside = true;
        // An item may be split into several extents, which are joined in their listed order. One
        // extent outside the file drops the item as a whole, since inside never turns true again.
        for (uint32_t e = 0; e < item->extents.count; ++e) {
            const kestExtent * extent = kestArrayAt<kestExtent>(&item->extents, e);
            // The offset is checked first so that the subtraction cannot wrap, and no sum is
            // formed that could overflow. In a 100-byte file, offset 90 with size 20 fails because
            // 20 > 10.
            inside = inside && extent->offset <= file.size() && extent->size <= file.size() - extent->offset;
            if (inside) {
                entry.sample.insert(entry.sample.end(), file.begin() + extent->offset,
                                    file.begin() + extent->offset + extent->size);
            }
        }
        if (inside) {
            result.push_back(std::move(entry));
        }
    }
    return result;
}

} // namespace

TEST(SequenceHeader, CorpusItemsAgreeWithTheirAV1C)
{
    const std::vector<std::string> files = kest_test::corpusFiles();
    // The corpus is optional, so its absence skips the test instead of failing it.
    if (files.empty()) {
        GTEST_SKIP() << "no corpus in " << kest_test::corpusDirectory();
    }
    size_t itemCount = 0;
    for (const std::string & path : files) {
        for (const CorpusItem & item : corpusAV1Items(path)) {
            SCOPED_TRACE(item.file + " item " + std::to_string(item.itemID));
            ++itemCount;
            kestSequenceHeader header;
            ASSERT_TRUE(parse(&header, item.sample));
            // a is what the parser derived from the coded bytes, and b is what the file declares.
            const kestCodecConfigurationBox & a = header.av1C;
            const kestCodecConfigurationBox & b = item.av1C;
            EXPECT_EQ(a.seqProfile, b.seqProfile);
            // The first thumbnail of this file has an 'av1C' claiming level 5 (3.1) while its
            // reduced sequence header codes level 0.
            if (item.file != "microsoft/Tomsk_with_thumbnails.avif" || item.itemID != 2) {
                EXPECT_EQ(a.seqLevelIdx0, b.seqLevelIdx0);
            }
            EXPECT_EQ(a.seqTier0, b.seqTier0);
            EXPECT_EQ(a.highBitdepth, b.highBitdepth);
            EXPECT_EQ(a.twelveBit, b.twelveBit);
            EXPECT_EQ(a.monochrome, b.monochrome);
            EXPECT_EQ(a.chromaSubsamplingX, b.chromaSubsamplingX);
            EXPECT_EQ(a.chromaSubsamplingY, b.chromaSubsamplingY);
            EXPECT_EQ(a.chromaSamplePosition, b.chromaSamplePosition);

            // The link-u fox names spell out the coding: fox.profile2.12bpc.yuv422.monochrome...
            // (not every hato name does: one "monochrome" file is coded in colour).
            if (item.file.rfind("link-u/fox.", 0) == 0) {
                const bool monochrome = item.file.find(".monochrome") != std::string::npos;
                // The longer depths are looked for first, and a name with neither mark counts as
                // 8-bit.
                const char * depth = item.file.find(".12bpc") != std::string::npos   ? "12"
                                     : item.file.find(".10bpc") != std::string::npos ? "10"
                                                                                       : "8";
                EXPECT_EQ(std::to_string(header.bitDepth), depth);
                kestPixelFormat format = KEST_PIXEL_FORMAT_YUV420;
                // Monochrome takes precedence because such a name can also contain a chroma
                // format: with both .yuv422 and .monochrome, 4:0:0 is expected.
                if (monochrome) {
                    format = KEST_PIXEL_FORMAT_YUV400;
                } else if (item.file.find(".yuv444") != std::string::npos) {
                    format = KEST_PIXEL_FORMAT_YUV444;
                } else if (item.file.find(".yuv422") != std::string::npos) {
                    format = KEST_PIXEL_FORMAT_YUV422;
                }
                EXPECT_EQ(header.yuvFormat, format);
            }
            // The file name is taken to describe the primary image, so other items in the file are
            // not held to it.
            if (item.isPrimary && item.file == "microsoft/reduced_still_picture_header.avif") {
                EXPECT_EQ(header.reducedStillPictureHeader, 1);
            }
            if (item.isPrimary && item.file == "microsoft/still_picture.avif") {
                EXPECT_EQ(header.reducedStillPictureHeader, 0);
            }
        }
    }
    // Files that yield no items are passed over silently, so this lower bound keeps the test from
    // succeeding after checking almost nothing.
    EXPECT_GT(itemCount, 100u);
}
