/*
 * Tests the search for the orientation in an Exif payload, and the transforms an image gets from
 * it. Payloads that are not spelled out byte by byte come from makeExif(), which turns a layout
 * and a list of entries into a TIFF structure of either byte order. The tests go from the TIFF
 * header to the orientation byte and then to the rotation and mirror. Two outcomes are kept apart:
 * a readable payload without a valid orientation is a success, while an unreadable one fails the
 * search but is still stored by the setter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "container/exif.h"
#include "container/write_stream.h"
#include "core/memory.h"
#include "kest/kest.h"
#include "support/alloc_failure.h"

namespace {

using ImagePtr = Owned<kestImage, kestImageDestroy>;

struct IfdEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint16_t value;
};

constexpr IfdEntry kOrientation6 = { 274, 3, 1, 6 };
constexpr IfdEntry kImageWidth = { 256, 4, 1, 640 };

struct ExifLayout {
    bool littleEndian = false;
    std::string prefix;          // bytes before the TIFF header, such as "Exif\0\0"
    // build() only writes this number and never moves the directory, so a value other than 8 gives
    // a payload whose pointer misses the real IFD0.
    uint32_t ifd0Offset = 8;     // relative to the TIFF header; 8 is right after it
    uint16_t declaredEntries = 0xFFFF; // entry count written in IFD0; 0xFFFF: the real count
};

// One builder makes one payload: build() writes on from the stream's position without rewinding,
// so makeExif() takes a new builder each time. The result is a copy, because the destructor frees
// output_.
class ExifBuilder
{
public:
    ExifBuilder() { kestRWStreamInit(&stream_, &output_); }
    ~ExifBuilder() { kestRWDataFree(&output_); }

    // A TIFF structure with IFD0 right after the header, holding the given entries.
    std::vector<uint8_t> build(const ExifLayout & layout, const std::vector<IfdEntry> & entries)
    {
        le_ = layout.littleEndian;
        EXPECT_EQ(kestRWStreamWriteChars(&stream_, layout.prefix.data(), layout.prefix.size()), KEST_RESULT_OK);
        EXPECT_EQ(kestRWStreamWriteChars(&stream_, le_ ? "II" : "MM", 2), KEST_RESULT_OK);
        u16(42);
        u32(layout.ifd0Offset);
        u16(layout.declaredEntries == 0xFFFF ? static_cast<uint16_t>(entries.size()) : layout.declaredEntries);
        for (const IfdEntry & entry : entries) {
            u16(entry.tag);
            u16(entry.type);
            u32(entry.count);
            u16(entry.value);
            EXPECT_EQ(kestRWStreamWriteZeros(&stream_, 2), KEST_RESULT_OK);
        }
        u32(0); // no next IFD
        kestRWStreamTruncate(&stream_);
        return std::vector<uint8_t>(output_.data, output_.data + output_.size);
    }

private:
    // The stream writes big-endian, so a little-endian payload needs its bytes swapped first: 42
    // goes out as 0, 42 after "MM" and as 42, 0 after "II".
    void u16(uint16_t v) { EXPECT_EQ(kestRWStreamWriteU16(&stream_, le_ ? __builtin_bswap16(v) : v), KEST_RESULT_OK); }
    void u32(uint32_t v) { EXPECT_EQ(kestRWStreamWriteU32(&stream_, le_ ? __builtin_bswap32(v) : v), KEST_RESULT_OK); }

    kestRWData output_ = {};
    kestRWStream stream_;
    bool le_ = false;
};

std::vector<uint8_t> makeExif(const ExifLayout & layout, const std::vector<IfdEntry> & entries)
{
    return ExifBuilder().build(layout, entries);
}

ExifLayout littleEndian()
{
    ExifLayout layout;
    layout.littleEndian = true;
    return layout;
}

} // namespace

TEST(Exif, TiffHeaderIsFoundAnywhereButTheLastFourBytes)
{
    struct Case {
        std::vector<uint8_t> payload;
        kestResult result;
        uint64_t offset;
    };
    // The four header bytes need at least one byte after them: with a header at offset 0, a size
    // of 4 fails and 5 passes. The first match wins, so "II" in front of a later "MM" gives 0.
    const Case cases[] = {
        { { 'M', 'M', 0, 42 }, KEST_RESULT_INVALID_EXIF_PAYLOAD, 0 },
        { { 'M', 'M', 0, 42, 0 }, KEST_RESULT_OK, 0 },
        { { 0, 'M', 'M', 0, 42 }, KEST_RESULT_INVALID_EXIF_PAYLOAD, 0 },
        { { 1, 2, 3, 'I', 'I', 42, 0, 8 }, KEST_RESULT_OK, 3 },
        { { 'M', 'M', 42, 0, 'I', 'I', 42, 0, 8 }, KEST_RESULT_OK, 4 }, // mixed order is no header
        { { 'I', 'I', 42, 0, 'M', 'M', 0, 42, 8 }, KEST_RESULT_OK, 0 },
        { { 0, 0, 0, 0, 0, 0, 0, 0 }, KEST_RESULT_INVALID_EXIF_PAYLOAD, 0 },
        { makeExif({ false, std::string("Exif\0\0", 6) }, { kOrientation6 }), KEST_RESULT_OK, 6 },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case & c = cases[i];
        uint64_t offset = 99;
        EXPECT_EQ(kestGetExifTiffHeaderOffset(c.payload.data(), c.payload.size(), &offset), c.result) << i;
        if (c.result == KEST_RESULT_OK) {
            EXPECT_EQ(offset, c.offset) << i;
        }
    }
    uint64_t offset;
    EXPECT_EQ(kestGetExifTiffHeaderOffset(nullptr, 0, &offset), KEST_RESULT_INVALID_EXIF_PAYLOAD);
    EXPECT_EQ(kestGetExifOrientationOffset(cases[0].payload.data(), 4, &offset), KEST_RESULT_INVALID_EXIF_PAYLOAD);
}

TEST(Exif, OrientationOffsetPointsAtTheValueByte)
{
    struct Case {
        const char * name;
        std::vector<uint8_t> payload;
        uint64_t offset;
    };
    ExifLayout prefixed;
    prefixed.prefix = std::string("Exif\0\0", 6);
    ExifLayout prefixedLittle = littleEndian();
    prefixedLittle.prefix = prefixed.prefix;
    // The entries start at 10, and a value sits 8 bytes into its entry, at 18. Little-endian has
    // the low byte there, big-endian one later, at 19. A six-byte prefix moves these to 24 and 25,
    // and one entry in front adds 12, giving 31. In the last case the value 9 is skipped and 3 is
    // taken, though 6 follows.
    const Case cases[] = {
        { "big-endian", makeExif({}, { kOrientation6 }), 19 },
        { "little-endian", makeExif(littleEndian(), { kOrientation6 }), 18 },
        { "prefixed big-endian", makeExif(prefixed, { kOrientation6 }), 25 },
        { "prefixed little-endian", makeExif(prefixedLittle, { kOrientation6 }), 24 },
        { "second entry", makeExif({}, { kImageWidth, kOrientation6 }), 31 },
        { "first valid entry wins", makeExif({}, { { 274, 3, 1, 9 }, { 274, 3, 1, 3 }, kOrientation6 }), 31 },
    };
    for (const Case & c : cases) {
        uint64_t offset = 0;
        ASSERT_EQ(kestGetExifOrientationOffset(c.payload.data(), c.payload.size(), &offset), KEST_RESULT_OK) << c.name;
        EXPECT_EQ(offset, c.offset) << c.name;
        ASSERT_LT(offset, c.payload.size()) << c.name;
        // Orientations 1 to 8 fit in the low byte, so a zero here means that the offset points at
        // the high byte.
        EXPECT_NE(c.payload[offset], 0) << c.name;
    }
}

TEST(Exif, EntriesThatAreNotAValidOrientationAreIgnored)
{
    // Finding no orientation is a success whose offset equals the payload size. The entries with
    // tag 274 or 275 each break one condition: values 9 and 0 lie outside 1 to 8, then come a
    // count of 2, type 4 and the wrong tag.
    const std::vector<IfdEntry> ignored[] = {
        {},
        { { 274, 3, 1, 9 } },
        { { 274, 3, 1, 0 } },
        { { 274, 3, 2, 6 } },
        { { 274, 4, 1, 6 } },
        { { 275, 3, 1, 6 } },
        { kImageWidth },
    };
    for (const auto & entries : ignored) {
        for (bool le : { false, true }) {
            ExifLayout layout;
            layout.littleEndian = le;
            const std::vector<uint8_t> payload = makeExif(layout, entries);
            uint64_t offset = 0;
            ASSERT_EQ(kestGetExifOrientationOffset(payload.data(), payload.size(), &offset), KEST_RESULT_OK);
            EXPECT_EQ(offset, payload.size());
        }
    }
}

TEST(Exif, UnreadableIfdIsAnInvalidPayload)
{
    ExifLayout pastTheEnd;
    pastTheEnd.ifd0Offset = 1000;
    ExifLayout hugeOffset;
    // The largest 32-bit offset: adding the two bytes of the entry count in 32 bits would wrap
    // round to 1 and look in range.
    hugeOffset.ifd0Offset = 0xFFFFFFFF;
    ExifLayout moreEntriesThanPresent;
    // The one entry present is no orientation, so the search goes on to a second one, for which
    // only the four bytes of the next-IFD offset are left.
    moreEntriesThanPresent.declaredEntries = 3;
    const std::vector<uint8_t> payloads[] = {
        makeExif(pastTheEnd, { kOrientation6 }),
        makeExif(hugeOffset, { kOrientation6 }),
        makeExif(moreEntriesThanPresent, { kImageWidth }),
        { 'M', 'M', 0, 42, 0, 0, 0 }, // IFD0 offset cut short
        { 'M', 'M', 0, 42, 0, 0, 0, 8, 0 }, // entry count cut short
    };
    for (const auto & payload : payloads) {
        uint64_t offset;
        EXPECT_EQ(kestGetExifOrientationOffset(payload.data(), payload.size(), &offset), KEST_RESULT_INVALID_EXIF_PAYLOAD);
    }
}

TEST(Exif, OrientationBecomesRotationAndMirror)
{
    struct Case {
        uint16_t orientation;
        kestTransformFlags flags;
        uint8_t angle;
        uint8_t axis;
    };
    // Angles count quarter turns anticlockwise: orientation 6 needs 90 degrees clockwise, which is
    // 270 anticlockwise, or 3. A field whose flag is clear is expected to be 0.
    const Case cases[] = {
        { 1, 0, 0, 0 },
        { 2, KEST_TRANSFORM_IMIR, 0, 1 },
        { 3, KEST_TRANSFORM_IROT, 2, 0 },
        { 4, KEST_TRANSFORM_IMIR, 0, 0 },
        { 5, KEST_TRANSFORM_IROT | KEST_TRANSFORM_IMIR, 1, 0 },
        { 6, KEST_TRANSFORM_IROT, 3, 0 },
        { 7, KEST_TRANSFORM_IROT | KEST_TRANSFORM_IMIR, 3, 0 },
        { 8, KEST_TRANSFORM_IROT, 1, 0 },
        { 9, 0, 0, 0 }, // ignored: as if there were no orientation
    };
    for (const Case & c : cases) {
        for (bool le : { false, true }) {
            ExifLayout layout;
            layout.littleEndian = le;
            const std::vector<uint8_t> payload = makeExif(layout, { kImageWidth, { 274, 3, 1, c.orientation } });
            ImagePtr image(kestImageCreateEmpty());
            // Stale transforms are replaced; unrelated ones are kept.
            image->transformFlags = KEST_TRANSFORM_CLAP | KEST_TRANSFORM_IROT | KEST_TRANSFORM_IMIR;
            // Both start out nonzero, so the expected zeros show that a transform that no longer
            // applies has its field reset as well as its flag.
            image->irot.angle = 2;
            image->imir.axis = 1;
            ASSERT_EQ(kestImageSetMetadataExif(image.get(), payload.data(), payload.size()), KEST_RESULT_OK);
            EXPECT_EQ(image->transformFlags, KEST_TRANSFORM_CLAP | c.flags) << c.orientation << le;
            EXPECT_EQ(image->irot.angle, c.angle) << c.orientation << le;
            EXPECT_EQ(image->imir.axis, c.axis) << c.orientation << le;
            ASSERT_EQ(image->exif.size, payload.size());
            EXPECT_EQ(memcmp(image->exif.data, payload.data(), payload.size()), 0);
        }
    }
}

// Unlike orientation 9 above, which clears both transforms, a payload that cannot be parsed leaves
// them as they were, and the setter still returns success.
TEST(Exif, UnparsablePayloadIsStoredAndTransformsAreKept)
{
    ExifLayout pastTheEnd;
    pastTheEnd.ifd0Offset = 1000;
    const std::vector<uint8_t> payloads[] = { makeExif(pastTheEnd, { kOrientation6 }), { 1, 2, 3 } };
    for (const auto & payload : payloads) {
        ImagePtr image(kestImageCreateEmpty());
        image->transformFlags = KEST_TRANSFORM_IMIR;
        image->imir.axis = 1;
        ASSERT_EQ(kestImageSetMetadataExif(image.get(), payload.data(), payload.size()), KEST_RESULT_OK);
        EXPECT_EQ(image->exif.size, payload.size());
        EXPECT_EQ(image->transformFlags, KEST_TRANSFORM_IMIR);
        EXPECT_EQ(image->imir.axis, 1);
    }

    // An empty payload clears the stored one; a missing buffer with a size is refused.
    ImagePtr image(kestImageCreateEmpty());
    const std::vector<uint8_t> payload = makeExif({}, { kOrientation6 });
    ASSERT_EQ(kestImageSetMetadataExif(image.get(), payload.data(), payload.size()), KEST_RESULT_OK);
    ASSERT_EQ(kestImageSetMetadataExif(image.get(), nullptr, 0), KEST_RESULT_OK);
    EXPECT_EQ(image->exif.data, nullptr);
    EXPECT_EQ(image->exif.size, 0u);
    EXPECT_EQ(kestImageSetMetadataExif(image.get(), nullptr, 10), KEST_RESULT_INVALID_ARGUMENT);
}

TEST(Exif, CopyFailureIsReportedAndChangesNothing)
{
    const std::vector<uint8_t> payload = makeExif({}, { kOrientation6 });
    ImagePtr image(kestImageCreateEmpty());
    {
        // The image is created before this scope, so the allocation that fails is the setter's
        // first.
        ScopedAllocationFailure failFirst(1);
        EXPECT_EQ(kestImageSetMetadataExif(image.get(), payload.data(), payload.size()), KEST_RESULT_OUT_OF_MEMORY);
    }
    EXPECT_EQ(image->exif.data, nullptr);
    // This payload would set a rotation, so zero flags show that the copy has to succeed before
    // the transforms change.
    EXPECT_EQ(image->transformFlags, 0u);
}
