/*
 * Walks the OBUs of an AV1 sample and decodes the first sequence header into profile, level,
 * maximum size, bit depth, chroma layout and colour description. A bit reader, highest bit first,
 * sits on a byte stream; reading past its range yields zeros and sets an error that stays set, so
 * the parsers read runs of fields and test it at checkpoints. Fields carry no markers, so unwanted
 * ones must still be read, in bitstream order, to keep the later ones aligned. A second walk over
 * the same OBU headers checks only that the OBUs fill the sample exactly.
 */
#include "codec/sequence_header.h"

#include <cstring>

#include "core/result.h"

namespace {

constexpr uint32_t kObuSequenceHeader = 1;
constexpr uint32_t kMaxLeb128Bytes = 8;
// The field has 3 bits, so 3 to 7 can be coded, but the parser rejects them.
constexpr uint32_t kMaxSeqProfile = 2;
// H.273 code points of the sRGB identity description, which AV1 codes as 4:4:4 full range.
constexpr uint32_t kColorPrimariesBT709 = 1;
constexpr uint32_t kTransferCharacteristicsSRGB = 13;
constexpr uint32_t kMatrixCoefficientsIdentity = 0;
constexpr uint16_t kCICPUnspecified = 2;

// Loads the next 8 bits behind those already cached: a byte of the range, or zeros past its end.
void kestBitsLoadByte(kestBits * bits)
{
    uint8_t byte = 0;
    if (!bits->eof) {
        // eof is clear only while bytes remain, so this read cannot fail.
        if (!kestROStreamRead(&bits->stream, &byte, 1)) {
            byte = 0;
        }
    }
    // New bits enter below the older ones, so the oldest unread bit stays on top. Padding zeros
    // count as cached bits too, which lets kestBitsRead finish its loop at the end of the range.
    bits->cache = (bits->cache << 8) | byte;
    bits->cacheBits += 8;
    if (kestROStreamRemainingBytes(&bits->stream) == 0) {
        // A load after the one that reached the end supplied bits that do not exist.
        bits->error = bits->eof;
        // Set only after error has been taken from the old value, or the last real byte would
        // count as an overrun. In a 2-byte range the second load sets eof and the third sets
        // error.
        bits->eof = KEST_TRUE;
    }
}

// headerLength covers the first byte, the optional extension byte and the size field; payloadSize
// counts only what follows them.
struct ObuHeader {
    uint32_t type;
    uint64_t headerLength;
    uint64_t payloadSize;
};

// obu_size: at most 8 groups of 7 bits, least significant group first, fitting in 32 bits.
kestBool readLeb128(kestBits * bits, uint64_t * value)
{
    *value = 0;
    // The bytes 0x96 0x01 give 22 + (1 << 7) = 150. Past the end of the range a zero byte arrives,
    // which ends the number like a real last group, so the caller must still test bits->error.
    for (uint32_t i = 0; i < kMaxLeb128Bytes; ++i) {
        const uint32_t byte = kestBitsRead(bits, 8);
        *value |= static_cast<uint64_t>(byte & 0x7F) << (i * 7);
        if (!(byte & 0x80)) {
            return *value <= UINT32_MAX;
        }
    }
    return KEST_FALSE;
}

// obu_header() and obu_size of the OBU at the start of obu.
kestBool readObuHeader(kestROData * obu, ObuHeader * header)
{
    kestBits bits;
    kestBitsInit(&bits, obu);
    KEST_CHECK(kestBitsRead(&bits, 1) == 0); // obu_forbidden_bit
    // A first byte of 0x0A, binary 0 0001 0 1 0, reads as type 1, no extension, and a size field
    // present.
    header->type = kestBitsRead(&bits, 4);
    const uint32_t extensionFlag = kestBitsRead(&bits, 1);
    const uint32_t hasSizeField = kestBitsRead(&bits, 1);
    kestBitsRead(&bits, 1); // obu_reserved_1bit
    if (extensionFlag) {
        kestBitsRead(&bits, 8); // temporal_id, spatial_id, reserved
    }
    if (hasSizeField) {
        KEST_CHECK(readLeb128(&bits, &header->payloadSize));
    }
    KEST_CHECK(!bits.error);
    if (!hasSizeField) {
        // No error: the header bytes (1 + extensionFlag) are all inside obu.
        header->payloadSize = obu->size - 1 - extensionFlag;
    }
    // Whole bytes have been read by now, so the count is exact: 1, plus 1 for an extension, plus 1
    // to 8 for obu_size.
    header->headerLength = kestBitsConsumedBytes(&bits);
    return KEST_TRUE;
}

// uvlc(): a run of leading zeros then that many value bits.
kestBool skipUvlc(kestBits * bits)
{
    uint32_t leadingZeros = 0;
    while (kestBitsRead(bits, 1) == 0) {
        ++leadingZeros;
        // Bounds the loop on truncated input too, where the reader keeps supplying zeros, and
        // keeps the value read below within 31 bits.
        KEST_CHECK(leadingZeros < 32);
    }
    if (leadingZeros != 0) {
        const uint32_t value = kestBitsRead(bits, leadingZeros);
        KEST_CHECK(value != static_cast<uint32_t>(UINT32_MAX << leadingZeros));
    }
    return KEST_TRUE;
}

// timing_info(), decoder_model_info() and the operating points, keeping the first point's level.
kestBool readOperatingPoints(kestBits * bits, kestSequenceHeader * header)
{
    kestBool decoderModelInfoPresent = KEST_FALSE;
    uint32_t bufferDelayLength = 0;
    if (kestBitsRead(bits, 1)) { // timing_info_present_flag
        kestBitsRead(bits, 32); // num_units_in_display_tick
        kestBitsRead(bits, 32); // time_scale
        if (kestBitsRead(bits, 1)) { // equal_picture_interval
            KEST_CHECK(skipUvlc(bits)); // num_ticks_per_picture_minus_1
        }
        decoderModelInfoPresent = kestBitsRead(bits, 1) ? KEST_TRUE : KEST_FALSE;
        if (decoderModelInfoPresent) {
            // Between 1 and 32 bits. It is kept because the two buffer delays of each operating
            // point below are coded with this width.
            bufferDelayLength = kestBitsRead(bits, 5) + 1;
            kestBitsRead(bits, 32); // num_units_in_decoding_tick
            kestBitsRead(bits, 5); // buffer_removal_time_length_minus_1
            kestBitsRead(bits, 5); // frame_presentation_time_length_minus_1
        }
    }
    const uint32_t initialDisplayDelayPresent = kestBitsRead(bits, 1);
    const uint32_t operatingPointCount = kestBitsRead(bits, 5) + 1;
    for (uint32_t i = 0; i < operatingPointCount; ++i) {
        kestBitsRead(bits, 12); // operating_point_idc
        const uint32_t seqLevelIdx = kestBitsRead(bits, 5);
        // The tier bit is in the stream only for level indices above 7; reading it for a lower
        // level would shift every later field by one bit.
        const uint32_t seqTier = seqLevelIdx > 7 ? kestBitsRead(bits, 1) : 0;
        if (i == 0) {
            header->av1C.seqLevelIdx0 = static_cast<uint8_t>(seqLevelIdx);
            header->av1C.seqTier0 = static_cast<uint8_t>(seqTier);
        }
        // The order of the operands matters: the per-point flag is coded only when decoder model
        // info is present, so the read must not happen otherwise. The display delay test below
        // works the same way.
        if (decoderModelInfoPresent && kestBitsRead(bits, 1)) { // decoder_model_present_for_this_op
            kestBitsRead(bits, bufferDelayLength); // decoder_buffer_delay
            kestBitsRead(bits, bufferDelayLength); // encoder_buffer_delay
            kestBitsRead(bits, 1); // low_delay_mode_flag
        }
        if (initialDisplayDelayPresent && kestBitsRead(bits, 1)) { // initial_display_delay_present_for_this_op
            kestBitsRead(bits, 4); // initial_display_delay_minus_1
        }
    }
    return KEST_TRUE;
}

// The coding tools between the frame size and color_config; none of them is kept.
void skipCodingTools(kestBits * bits, const kestSequenceHeader * header)
{
    kestBitsRead(bits, 1); // use_128x128_superblock
    kestBitsRead(bits, 1); // enable_filter_intra
    kestBitsRead(bits, 1); // enable_intra_edge_filter
    // A reduced header carries none of the flags below, so no bits may be consumed for them.
    if (header->reducedStillPictureHeader) {
        return;
    }
    kestBitsRead(bits, 1); // enable_interintra_compound
    kestBitsRead(bits, 1); // enable_masked_compound
    kestBitsRead(bits, 1); // enable_warped_motion
    kestBitsRead(bits, 1); // enable_dual_filter
    const uint32_t enableOrderHint = kestBitsRead(bits, 1);
    if (enableOrderHint) {
        kestBitsRead(bits, 1); // enable_jnt_comp
        kestBitsRead(bits, 1); // enable_ref_frame_mvs
    }
    // Starts at 1 because a set choose bit leaves the decision to each frame, and the integer
    // motion vector bits then follow. Only an explicit 0 leaves them out.
    uint32_t screenContentTools = 1; // seq_choose_screen_content_tools
    if (!kestBitsRead(bits, 1)) {
        screenContentTools = kestBitsRead(bits, 1); // seq_force_screen_content_tools
    }
    if (screenContentTools) {
        if (!kestBitsRead(bits, 1)) { // seq_choose_integer_mv
            kestBitsRead(bits, 1); // seq_force_integer_mv
        }
    }
    // The screen content fields lie between the enable bit and this width, so the flag has to be
    // remembered until here.
    if (enableOrderHint) {
        kestBitsRead(bits, 3); // order_hint_bits_minus_1
    }
}

// The chroma layout that follows color_range for a coloured (not monochrome) stream.
void readSubsampling(kestBits * bits, kestSequenceHeader * header)
{
    const uint32_t profile = header->av1C.seqProfile;
    // Profile 0 keeps this 4:2:0 default without reading a bit. Profile 1 is 4:4:4, and profile 2
    // is 4:2:2 unless the depth is 12, when the layout is coded.
    uint32_t subsamplingX = 1;
    uint32_t subsamplingY = 1;
    if (profile == 1) {
        subsamplingX = 0;
        subsamplingY = 0;
    } else if (profile == 2) {
        if (header->bitDepth == 12) {
            subsamplingX = kestBitsRead(bits, 1);
            // The second bit exists only when the first is 1: 0 means 4:4:4, 10 means 4:2:2 and 11
            // means 4:2:0.
            subsamplingY = subsamplingX ? kestBitsRead(bits, 1) : 0;
        } else {
            subsamplingY = 0;
        }
    }
    header->av1C.chromaSubsamplingX = static_cast<uint8_t>(subsamplingX);
    header->av1C.chromaSubsamplingY = static_cast<uint8_t>(subsamplingY);
    if (subsamplingX && subsamplingY) {
        header->yuvFormat = KEST_PIXEL_FORMAT_YUV420;
        const uint32_t position = kestBitsRead(bits, 2); // chroma_sample_position
        header->chromaSamplePosition = static_cast<kestChromaSamplePosition>(position);
        header->av1C.chromaSamplePosition = static_cast<uint8_t>(position);
    } else if (subsamplingX) {
        header->yuvFormat = KEST_PIXEL_FORMAT_YUV422;
    } else {
        header->yuvFormat = KEST_PIXEL_FORMAT_YUV444;
    }
}

// color_config(). Returns whether the stream is monochrome.
kestBool readColorConfig(kestBits * bits, kestSequenceHeader * header)
{
    // Set up front because only a 4:2:0 stream codes a position; the other layouts keep these
    // values.
    header->chromaSamplePosition = KEST_CHROMA_SAMPLE_POSITION_UNKNOWN;
    header->bitDepth = 8;
    header->av1C.chromaSamplePosition = 0;

    const uint32_t profile = header->av1C.seqProfile;
    const uint32_t highBitdepth = kestBitsRead(bits, 1);
    header->av1C.highBitdepth = static_cast<uint8_t>(highBitdepth);
    // The second depth bit is coded only here: in profile 2, 0 gives 8 bits, 10 gives 10 bits and
    // 11 gives 12 bits. This must be settled before readSubsampling, which depends on bitDepth.
    if (profile == 2 && highBitdepth) {
        const uint32_t twelveBit = kestBitsRead(bits, 1);
        header->av1C.twelveBit = static_cast<uint8_t>(twelveBit);
        header->bitDepth = twelveBit ? 12 : 10;
    } else {
        header->av1C.twelveBit = 0;
        header->bitDepth = highBitdepth ? 10 : 8;
    }
    // Profile 1 has no monochrome bit, so nothing is read for it.
    const uint32_t monochrome = profile == 1 ? 0 : kestBitsRead(bits, 1);
    header->av1C.monochrome = static_cast<uint8_t>(monochrome);

    if (kestBitsRead(bits, 1)) { // color_description_present_flag
        header->colorPrimaries = static_cast<uint16_t>(kestBitsRead(bits, 8));
        header->transferCharacteristics = static_cast<uint16_t>(kestBitsRead(bits, 8));
        header->matrixCoefficients = static_cast<uint16_t>(kestBitsRead(bits, 8));
    } else {
        header->colorPrimaries = kCICPUnspecified;
        header->transferCharacteristics = kCICPUnspecified;
        header->matrixCoefficients = kCICPUnspecified;
    }

    // The three branches consume different bits: monochrome has just the range bit, the sRGB
    // identity description has none because range and layout are implied, and the rest have the
    // range bit followed by any subsampling bits.
    if (monochrome) {
        header->range = kestBitsRead(bits, 1) ? KEST_RANGE_FULL : KEST_RANGE_LIMITED;
        header->av1C.chromaSubsamplingX = 1;
        header->av1C.chromaSubsamplingY = 1;
        header->yuvFormat = KEST_PIXEL_FORMAT_YUV400;
    } else if (header->colorPrimaries == kColorPrimariesBT709 &&
               header->transferCharacteristics == kTransferCharacteristicsSRGB &&
               header->matrixCoefficients == kMatrixCoefficientsIdentity) {
        header->range = KEST_RANGE_FULL;
        header->av1C.chromaSubsamplingX = 0;
        header->av1C.chromaSubsamplingY = 0;
        header->yuvFormat = KEST_PIXEL_FORMAT_YUV444;
    } else {
        header->range = kestBitsRead(bits, 1) ? KEST_RANGE_FULL : KEST_RANGE_LIMITED;
        readSubsampling(bits, header);
    }
    return monochrome ? KEST_TRUE : KEST_FALSE;
}

// sequence_header_obu() over exactly the OBU's payload.
kestBool parseSequenceHeaderObu(kestSequenceHeader * header, kestROData * payload)
{
    kestBits bits;
    // The reader is limited to this payload, so a header that is too short raises the error
    // instead of running on into the next OBU.
    kestBitsInit(&bits, payload);

    const uint32_t seqProfile = kestBitsRead(&bits, 3);
    KEST_CHECK(seqProfile <= kMaxSeqProfile);
    header->av1C.seqProfile = static_cast<uint8_t>(seqProfile);
    // Missing bits read as zero, which would pass as profile 0, so the range check alone does not
    // catch a truncated payload.
    KEST_CHECK(!bits.error);

    const uint32_t stillPicture = kestBitsRead(&bits, 1);
    header->reducedStillPictureHeader = static_cast<uint8_t>(kestBitsRead(&bits, 1));
    KEST_CHECK(!header->reducedStillPictureHeader || stillPicture);
    if (header->reducedStillPictureHeader) {
        header->av1C.seqLevelIdx0 = static_cast<uint8_t>(kestBitsRead(&bits, 5));
        header->av1C.seqTier0 = 0;
    } else {
        KEST_CHECK(readOperatingPoints(&bits, header));
    }
    KEST_CHECK(!bits.error);

    // Each size is preceded by its own field width, and both are stored minus one. A coded 9 means
    // 10 bits, and a value of 639 in them means a width of 640. The maximum is 16 bits, or 65536.
    const uint32_t frameWidthBits = kestBitsRead(&bits, 4) + 1;
    const uint32_t frameHeightBits = kestBitsRead(&bits, 4) + 1;
    header->maxWidth = kestBitsRead(&bits, frameWidthBits) + 1;
    header->maxHeight = kestBitsRead(&bits, frameHeightBits) + 1;
    if (!header->reducedStillPictureHeader && kestBitsRead(&bits, 1)) { // frame_id_numbers_present_flag
        kestBitsRead(&bits, 4); // delta_frame_id_length_minus_2
        kestBitsRead(&bits, 3); // additional_frame_id_length_minus_1
    }
    KEST_CHECK(!bits.error);

    skipCodingTools(&bits, header);
    KEST_CHECK(!bits.error);
    kestBitsRead(&bits, 1); // enable_superres
    kestBitsRead(&bits, 1); // enable_cdef
    kestBitsRead(&bits, 1); // enable_restoration

    const kestBool monochrome = readColorConfig(&bits, header);
    KEST_CHECK(!bits.error);
    // Monochrome streams have no U and V planes, and this bit is absent from them.
    if (!monochrome) {
        kestBitsRead(&bits, 1); // separate_uv_delta_q
    }
    // Not kept, but reading it proves that the payload reaches the last field. Bits after it are
    // not examined.
    kestBitsRead(&bits, 1); // film_grain_params_present
    return !bits.error;
}

} // namespace

void kestBitsInit(kestBits * bits, kestROData * range)
{
    memset(bits, 0, sizeof(*bits));
    kestROStreamStart(&bits->stream, range, nullptr, "AV1");
    // Nothing to load: every bit read from an empty range is past its end.
    bits->eof = range->size == 0 ? KEST_TRUE : KEST_FALSE;
}

// n may be 0 to 32. Fewer than 8 bits stay cached between reads, so the 64-bit cache cannot
// overflow. With 0x0A loaded and its first bit taken, reading 4 leaves 3 cached and returns (0x0A
// >> 3) & 15 = 1.
uint32_t kestBitsRead(kestBits * bits, uint32_t n)
{
    while (bits->cacheBits < n) {
        kestBitsLoadByte(bits);
    }
    bits->cacheBits -= n;
    const uint64_t value = (bits->cache >> bits->cacheBits) & ((uint64_t { 1 } << n) - 1);
    bits->cache &= (uint64_t { 1 } << bits->cacheBits) - 1; // keep only the unread bits
    return static_cast<uint32_t>(value);
}

uint64_t kestBitsConsumedBytes(const kestBits * bits)
{
    const uint64_t loadedBits = kestROStreamOffset(&bits->stream) * 8;
    // Zero bits loaded past the end are not bytes of the range.
    if (loadedBits < bits->cacheBits) {
        return 0;
    }
    // Cached bits are loaded but unread, so they are taken off. Two loaded bytes with 5 bits
    // cached make 11 bits, which rounds down to 1 byte.
    return (loadedBits - bits->cacheBits) / 8;
}

// Fails when the sample has no sequence header or a malformed OBU comes before it. The header may
// already be partly filled when parsing fails, so its contents count only on success.
kestBool kestParseAV1SequenceHeader(kestSequenceHeader * header, const kestROData * sample, kestCodecType codecType)
{
    if (codecType != KEST_CODEC_TYPE_AV1) {
        return KEST_FALSE;
    }
    kestROData raw = *sample;
    kestROStream walk;
    kestROStreamStart(&walk, &raw, nullptr, "AV1");
    for (;;) {
        const uint64_t remaining = kestROStreamRemainingBytes(&walk);
        if (remaining == 0) {
            return KEST_FALSE;
        }
        // The OBU's own length is unknown until its header is read, so the range first extends to
        // the end of the sample. An OBU without a size field takes all of it.
        kestROData obu = { kestROStreamCurrent(&walk), remaining };
        ObuHeader obuHeader;
        KEST_CHECK(readObuHeader(&obu, &obuHeader));
        // The subtraction cannot wrap, because readObuHeader has shown that the header lies inside
        // the remaining bytes.
        KEST_CHECK(remaining - obuHeader.headerLength >= obuHeader.payloadSize);
        KEST_CHECK(kestROStreamSkip(&walk, static_cast<size_t>(obuHeader.headerLength)));
        if (obuHeader.type == kObuSequenceHeader) {
            // Only the first sequence header of a sample is read.
            kestROData payload = { kestROStreamCurrent(&walk), obuHeader.payloadSize };
            return parseSequenceHeaderObu(header, &payload);
        }
        KEST_CHECK(kestROStreamSkip(&walk, static_cast<size_t>(obuHeader.payloadSize)));
    }
}

// An empty sample passes, since there is no OBU to be cut short. Payload contents are not
// examined.
kestBool kestAV1SampleEndsOnObuBoundary(const kestROData * sample)
{
    kestROData raw = *sample;
    kestROStream walk;
    kestROStreamStart(&walk, &raw, nullptr, "AV1");
    while (kestROStreamRemainingBytes(&walk) != 0) {
        const uint64_t remaining = kestROStreamRemainingBytes(&walk);
        kestROData obu = { kestROStreamCurrent(&walk), remaining };
        ObuHeader obuHeader;
        KEST_CHECK(readObuHeader(&obu, &obuHeader));
        KEST_CHECK(remaining - obuHeader.headerLength >= obuHeader.payloadSize);
        // Every pass moves at least one header byte forward, so the walk ends. A final OBU that
        // declares more bytes than remain has already failed the check above.
        KEST_CHECK(kestROStreamSkip(&walk, static_cast<size_t>(obuHeader.headerLength + obuHeader.payloadSize)));
    }
    return KEST_TRUE;
}
