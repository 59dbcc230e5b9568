// Whole files with the faults of early writers that KEST_STRICT_OLD_WRITER_FAULTS refuses: one
// 'ipma' per item, an image sequence whose 'meta' names item 0, and an 'av1C' that disagrees with
// the stream. By default each is refused as before; with the bit cleared (and only that bit) the
// file parses with a note in diag and decodes to the planes of the same file written correctly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/memory.h"
#include "kest/kest.h"
#include "support/av1_stream.h"
#include "support/avif_builder.h"
#include "support/box_builder.h"

using namespace kest_test;

namespace {

using DecoderPtr = Owned<kestDecoder, kestDecoderDestroy>;

constexpr uint32_t kRelaxed = KEST_STRICT_ENABLED & ~static_cast<uint32_t>(KEST_STRICT_OLD_WRITER_FAULTS);

struct Decoded {
    DecoderPtr decoder;
    Bytes file; // the decoder reads it in place
    kestResult parseResult = KEST_RESULT_UNKNOWN_ERROR;
    std::string parseDiag;
    kestResult decodeResult = KEST_RESULT_UNKNOWN_ERROR;
};

// Parses the file and, when that succeeds, decodes its first image.
Decoded decode(const Bytes & file, uint32_t strictFlags)
{
    Decoded decoded;
    decoded.decoder.reset(kestDecoderCreate());
    decoded.file = file;
    decoded.decoder->strictFlags = strictFlags;
    EXPECT_EQ(kestDecoderSetIOMemory(decoded.decoder.get(), decoded.file.data(), decoded.file.size()), KEST_RESULT_OK);
    decoded.parseResult = kestDecoderParse(decoded.decoder.get());
    decoded.parseDiag = decoded.decoder->diag.error;
    if (decoded.parseResult == KEST_RESULT_OK) {
        decoded.decodeResult = kestDecoderNextImage(decoded.decoder.get());
    }
    return decoded;
}

void expectSameDescription(const kestImage & expected, const kestImage & actual)
{
    EXPECT_EQ(actual.width, expected.width);
    EXPECT_EQ(actual.height, expected.height);
    EXPECT_EQ(actual.depth, expected.depth);
    EXPECT_EQ(actual.yuvFormat, expected.yuvFormat);
}

void expectSamePlanes(const kestImage & expected, const kestImage & actual)
{
    expectSameDescription(expected, actual);
    for (kestChannelIndex channel : { KEST_CHAN_Y, KEST_CHAN_U, KEST_CHAN_V, KEST_CHAN_A }) {
        const uint8_t * want = kestImagePlane(&expected, channel);
        const uint8_t * got = kestImagePlane(&actual, channel);
        ASSERT_EQ(want == nullptr, got == nullptr) << "channel " << channel;
        if (!want) {
            continue;
        }
        const uint32_t rowSize = kestImagePlaneWidth(&expected, channel) * (expected.depth > 8 ? 2 : 1);
        for (uint32_t y = 0; y < kestImagePlaneHeight(&expected, channel); ++y) {
            ASSERT_EQ(memcmp(want + y * kestImagePlaneRowBytes(&expected, channel), got + y * kestImagePlaneRowBytes(&actual, channel), rowSize), 0)
                << "channel " << channel << " row " << y;
        }
    }
}

// The written-correctly file decodes by default; the faulty one is refused by default with
// refusal, and with only the bit cleared decodes to the same planes, leaving note in diag.
void expectRelaxedDecodeMatches(const Bytes & correct, const Bytes & faulty, const char * refusal, const char * note)
{
    const Decoded reference = decode(correct, KEST_STRICT_ENABLED);
    ASSERT_EQ(reference.parseResult, KEST_RESULT_OK) << reference.parseDiag;
    ASSERT_EQ(reference.decodeResult, KEST_RESULT_OK) << reference.decoder->diag.error;
    EXPECT_EQ(reference.parseDiag, "");

    const Decoded strict = decode(faulty, KEST_STRICT_ENABLED);
    EXPECT_EQ(strict.parseResult, KEST_RESULT_BMFF_PARSE_FAILED);
    EXPECT_EQ(strict.parseDiag, refusal);

    const Decoded relaxed = decode(faulty, kRelaxed);
    ASSERT_EQ(relaxed.parseResult, KEST_RESULT_OK) << relaxed.parseDiag;
    EXPECT_EQ(relaxed.parseDiag, note);
    ASSERT_EQ(relaxed.decodeResult, KEST_RESULT_OK) << relaxed.decoder->diag.error;
    EXPECT_EQ(relaxed.decoder->imageCount, reference.decoder->imageCount);
    EXPECT_EQ(relaxed.decoder->alphaPresent, reference.decoder->alphaPresent);
    expectSamePlanes(*reference.decoder->image, *relaxed.decoder->image);
}

struct StillItem {
    uint32_t id;
    const char * type;
    Bytes data;
    std::vector<Bytes> properties;
};

// A still image file whose item bytes sit in the 'idat'. With ipmaPerItem every item gets its own
// 'ipma' box, all of version 0 and flags 0, as some 2019 encoders wrote them.
Bytes stillFile(const std::vector<StillItem> & items, const std::vector<Reference> & references, bool ipmaPerItem)
{
    std::vector<Bytes> infes;
    std::vector<IlocItem> locations;
    std::vector<Bytes> properties;
    std::vector<IpmaEntry> entries;
    Bytes data;
    for (const StillItem & item : items) {
        infes.push_back(infe(item.id, item.type));
        IlocItem location = { item.id, { { data.size(), item.data.size() } } };
        location.constructionMethod = 1;
        locations.push_back(location);
        data.insert(data.end(), item.data.begin(), item.data.end());
        IpmaEntry entry = { item.id, {} };
        for (const Bytes & property : item.properties) {
            properties.push_back(property);
            entry.associations.push_back({ memcmp(property.data() + 4, "av1C", 4) == 0, static_cast<uint16_t>(properties.size()) });
        }
        entries.push_back(entry);
    }
    std::vector<Bytes> iprpChildren = { ipco(properties) };
    if (ipmaPerItem) {
        for (const IpmaEntry & entry : entries) {
            iprpChildren.push_back(ipma({ entry }));
        }
    } else {
        iprpChildren.push_back(ipma(entries));
    }
    IlocLayout layout;
    layout.version = 1;
    return cat({ ftyp("avif", { "avif", "mif1", "miaf" }),
                 meta({ hdlr("pict"), pitm(items.front().id), iloc(layout, locations), iinf(infes), iref(references), iprp(iprpChildren),
                        idat(data) }) });
}

TEST(OldWriterFaults, OneIpmaPerItem)
{
    const AV1Frame color = { 16, 12, 8, AOM_IMG_FMT_I420, false, false };
    const AV1Frame alpha = { 16, 12, 8, AOM_IMG_FMT_I420, true, true };
    std::vector<Bytes> alphaProperties = imageProperties(alpha, 16, 12);
    alphaProperties.push_back(alphaAuxC());
    const std::vector<StillItem> items = { { 1, "av01", encodeAV1Frame(color), imageProperties(color, 16, 12) },
                                           { 2, "av01", encodeAV1Frame(alpha), alphaProperties } };
    const std::vector<Reference> references = { { "auxl", 2, { 1 } } };
    expectRelaxedDecodeMatches(stillFile(items, references, false), stillFile(items, references, true),
                               "Multiple Box[ipma] with a given pair of values of version and flags. See BMFF (ISO/IEC 14496-12:2022) 8.11.14.1",
                               "[Relaxed] Multiple Box[ipma] with a given pair of values of version and flags");
}

// The file with box inserted right after its 'ftyp', every 'stco' chunk offset moved past it.
Bytes withBoxAfterFileType(const Bytes & file, const Bytes & inserted)
{
    const size_t fileTypeSize = (static_cast<size_t>(file[2]) << 8) | file[3];
    Bytes result = cat({ Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(fileTypeSize)), inserted,
                         Bytes(file.begin() + static_cast<std::ptrdiff_t>(fileTypeSize), file.end()) });
    const uint8_t stcoType[4] = { 's', 't', 'c', 'o' };
    const auto mdat = std::search(result.begin(), result.end(), std::begin("mdat"), std::begin("mdat") + 4);
    for (auto at = std::search(result.begin(), mdat, stcoType, stcoType + 4); at != mdat; at = std::search(at + 4, mdat, stcoType, stcoType + 4)) {
        uint8_t * entries = &*at + 8; // after the type, version and flags
        const uint32_t count = (uint32_t(entries[0]) << 24) | (uint32_t(entries[1]) << 16) | (uint32_t(entries[2]) << 8) | entries[3];
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t * field = entries + 4 + 4 * i;
            uint32_t offset = (uint32_t(field[0]) << 24) | (uint32_t(field[1]) << 16) | (uint32_t(field[2]) << 8) | field[3];
            offset += static_cast<uint32_t>(inserted.size());
            for (int b = 0; b < 4; ++b) {
                field[b] = static_cast<uint8_t>(offset >> (24 - 8 * b));
            }
        }
    }
    return result;
}

TEST(OldWriterFaults, SequenceMetaNamingItemZero)
{
    TrackFile track;
    track.frame = { 16, 12, 8, AOM_IMG_FMT_I420, false, false };
    track.samples = { encodeAV1Frame(track.frame, true, 0), encodeAV1Frame(track.frame, true, 1) };
    const Bytes sequence = trackFile(track);
    // A 'meta' beside the tracks whose references describe "item 0": the tracks carry the image.
    const Bytes correct = withBoxAfterFileType(sequence, meta({ hdlr("pict") }));
    const Bytes faulty = withBoxAfterFileType(sequence, meta({ hdlr("pict"), iref({ { "cdsc", 1, { 0 } }, { "thmb", 0, { 1 } } }) }));
    expectRelaxedDecodeMatches(correct, faulty, "Box[iref] has an invalid item ID [0]",
                               "[Relaxed] Box[iref] names item ID 0 in an image sequence: the reference is ignored");

    // In a still image the same 'meta' is refused whatever the flags: its items are the image.
    const AV1Frame still = track.frame;
    const Bytes stillWithZero = stillFile({ { 1, "av01", track.samples[0], imageProperties(still, 16, 12) } }, { { "cdsc", 1, { 0 } } }, false);
    for (uint32_t flags : { static_cast<uint32_t>(KEST_STRICT_ENABLED), kRelaxed, static_cast<uint32_t>(KEST_STRICT_DISABLED) }) {
        const Decoded refused = decode(stillWithZero, flags);
        EXPECT_EQ(refused.parseResult, KEST_RESULT_BMFF_PARSE_FAILED) << flags;
        EXPECT_EQ(refused.parseDiag, "Box[iref] has an invalid item ID [0]") << flags;
    }
}

struct ConfigurationCase {
    const char * name;
    AV1Frame stream; // what the coded sample holds
    AV1Frame declared; // what 'av1C' (and 'pixi') claim
    const char * refusal;
    const char * note;
};

TEST(OldWriterFaults, CodecConfigurationDisagreeingWithTheStream)
{
    const ConfigurationCase cases[] = {
        { "4:4:4 stream declared 4:2:0", { 16, 12, 8, AOM_IMG_FMT_I444, false, false }, { 16, 12, 8, AOM_IMG_FMT_I420, false, false },
          "[Strict] Item ID 1 av1C property (8-bit YUV420) does not match the AV1 sequence header of its first sample (8-bit YUV444)",
          "[Relaxed] Item ID 1 av1C property (8-bit YUV420) does not match the AV1 sequence header of its first sample (8-bit YUV444): "
          "the sequence header is used" },
        { "10-bit stream declared 8-bit", { 16, 12, 10, AOM_IMG_FMT_I420, false, false }, { 16, 12, 8, AOM_IMG_FMT_I420, false, false },
          "[Strict] Item ID 1 av1C property (8-bit YUV420) does not match the AV1 sequence header of its first sample (10-bit YUV420)",
          "[Relaxed] Item ID 1 av1C property (8-bit YUV420) does not match the AV1 sequence header of its first sample (10-bit YUV420): "
          "the sequence header is used" },
        { "monochrome stream declared 4:2:0", { 16, 12, 8, AOM_IMG_FMT_I420, true, false }, { 16, 12, 8, AOM_IMG_FMT_I420, false, false },
          "[Strict] Item ID 1 av1C property (8-bit YUV420) does not match the AV1 sequence header of its first sample (8-bit YUV400)",
          "[Relaxed] Item ID 1 av1C property (8-bit YUV420) does not match the AV1 sequence header of its first sample (8-bit YUV400): "
          "the sequence header is used" },
    };
    for (const ConfigurationCase & c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sample = encodeAV1Frame(c.stream);
        const Bytes correct = itemFile({ { 1, "av01", sample, imageProperties(c.stream, 16, 12), {} } }, 1);
        const Bytes faulty = itemFile({ { 1, "av01", sample, imageProperties(c.declared, 16, 12), {} } }, 1);
        expectRelaxedDecodeMatches(correct, faulty, c.refusal, c.note);

        // The description after parsing is already the one the decode delivers.
        const Decoded reference = decode(correct, KEST_STRICT_ENABLED);
        Decoded parsedOnly;
        parsedOnly.decoder.reset(kestDecoderCreate());
        parsedOnly.decoder->strictFlags = kRelaxed;
        ASSERT_EQ(kestDecoderSetIOMemory(parsedOnly.decoder.get(), faulty.data(), faulty.size()), KEST_RESULT_OK);
        ASSERT_EQ(kestDecoderParse(parsedOnly.decoder.get()), KEST_RESULT_OK);
        expectSameDescription(*reference.decoder->image, *parsedOnly.decoder->image);
        // A reset (a new source choice) repeats the note once.
        ASSERT_EQ(kestDecoderSetSource(parsedOnly.decoder.get(), KEST_DECODER_SOURCE_PRIMARY_ITEM), KEST_RESULT_OK);
        EXPECT_STREQ(parsedOnly.decoder->diag.error, c.note);

        // With a 'colr' describing the colour a default parse reads no coded bytes, so it cannot
        // see the fault: the file parses as it always did. Relaxed, the stream is looked at.
        std::vector<Bytes> withColour = imageProperties(c.declared, 16, 12);
        withColour.push_back(colrNclx(1, 13, 6, false));
        const Bytes faultyWithColour = itemFile({ { 1, "av01", sample, withColour, {} } }, 1);
        const Decoded unchecked = decode(faultyWithColour, KEST_STRICT_ENABLED);
        EXPECT_EQ(unchecked.parseResult, KEST_RESULT_OK) << unchecked.parseDiag;
        EXPECT_EQ(unchecked.parseDiag, "");
        const Decoded relaxed = decode(faultyWithColour, kRelaxed);
        ASSERT_EQ(relaxed.parseResult, KEST_RESULT_OK) << relaxed.parseDiag;
        EXPECT_EQ(relaxed.parseDiag, c.note);
        ASSERT_EQ(relaxed.decodeResult, KEST_RESULT_OK);
        expectSamePlanes(*reference.decoder->image, *relaxed.decoder->image);
    }
}

} // namespace
