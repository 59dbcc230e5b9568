/*
 * Checks the byte, bit, string and box header readers of kestROStream against small literal byte
 * arrays, comparing values, offsets and exact error text. StreamFixture holds the bytes, the
 * kestROData view of them, the diagnostics and the stream, and its constructor wires them
 * together. Tests call the readers on its public stream member and then look at error(). Calls on
 * one fixture share the read position, the position inside a byte and the recorded message, so the
 * order of calls within a test matters, and a test that needs an empty message builds another
 * fixture.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "container/stream.h"
#include "kest/kest.h"

namespace {

// A stream over its own copy of some bytes, with its own diagnostics and the label "Box[test]".
class StreamFixture
{
public:
    // raw_ must be filled after bytes_ has taken over the vector, because it points into that
    // buffer. The error text is cleared by hand: diag_ has no initialiser, and error() would
    // otherwise read indeterminate characters when no call has failed.
    explicit StreamFixture(std::vector<uint8_t> bytes) : bytes_(std::move(bytes))
    {
        raw_.data = bytes_.data();
        raw_.size = bytes_.size();
        diag_.error[0] = '\0';
        kestROStreamStart(&stream, &raw_, &diag_, "Box[test]");
    }
    // The stream works on raw_ and diag_ of this very object, so a copy would still refer to the
    // members of its source.
    StreamFixture(const StreamFixture &) = delete;
    StreamFixture & operator=(const StreamFixture &) = delete;
    std::string error() const { return diag_.error; }

    // Public because the tests pass its address to the C functions, and one test replaces its diag
    // pointer.
    kestROStream stream;

private:
    // Backs the pointer in raw_, so it must not be resized while the stream is in use.
    std::vector<uint8_t> bytes_;
    kestROData raw_;
    kestDiagnostics diag_;
};

} // namespace

// A 4-byte read and a 4-byte skip over 3 bytes must fail as a whole instead of taking what is
// there.
TEST(ROStream, TruncatedReadKeepsOffsetAndNamesContext)
{
    StreamFixture f({ 1, 2, 3 });
    uint32_t v = 0;
    EXPECT_FALSE(kestROStreamReadU32(&f.stream, &v));
    EXPECT_EQ(f.error(), "Box[test]: Failed to read 4 bytes, truncated data?");
    EXPECT_EQ(kestROStreamOffset(&f.stream), 0u);

    StreamFixture skip({ 1, 2, 3 });
    EXPECT_FALSE(kestROStreamSkip(&skip.stream, 4));
    EXPECT_EQ(skip.error(), "Box[test]: Failed to skip 4 bytes, truncated data?");
    // Three bytes can still be skipped, which shows that the failed skip consumed none of them.
    EXPECT_TRUE(kestROStreamSkip(&skip.stream, 3));
    EXPECT_EQ(kestROStreamRemainingBytes(&skip.stream), 0u);
    // Asking for zero bytes succeeds even at the end of the data.
    EXPECT_TRUE(kestROStreamHasBytesLeft(&skip.stream, 0));
    EXPECT_FALSE(kestROStreamHasBytesLeft(&skip.stream, 1));
}

// Two different failures follow each other on one stream, and the text must still be that of the
// first.
TEST(ROStream, FirstMessageWinsAndNullDiagnosticsOnlySilence)
{
    StreamFixture f({ 1 });
    uint16_t v16;
    EXPECT_FALSE(kestROStreamReadU16(&f.stream, &v16));
    EXPECT_FALSE(kestROStreamSkip(&f.stream, 9));
    EXPECT_EQ(f.error(), "Box[test]: Failed to read 2 bytes, truncated data?");

    // Without diagnostics a failed read must still return false. The one-byte read then yields the
    // first byte, so the three failures before it left the offset at 0.
    f.stream.diag = nullptr;
    EXPECT_FALSE(kestROStreamReadU16(&f.stream, &v16));
    uint8_t byte;
    EXPECT_TRUE(kestROStreamRead(&f.stream, &byte, 1));
    EXPECT_EQ(byte, 1);
}

// The bytes count up from 1, so a value shows both where it was read and in which byte order.
TEST(ROStream, IntegersAreBigEndianUnlessAskedOtherwise)
{
    StreamFixture f({ 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10,
                      0x11, 0x12 });
    uint16_t v16;
    uint32_t v32;
    uint64_t v64;
    ASSERT_TRUE(kestROStreamReadU16(&f.stream, &v16));
    EXPECT_EQ(v16, 0x0102);
    ASSERT_TRUE(kestROStreamReadU32(&f.stream, &v32));
    EXPECT_EQ(v32, 0x03040506u);
    ASSERT_TRUE(kestROStreamReadU64(&f.stream, &v64));
    EXPECT_EQ(v64, 0x0708090A0B0C0D0Eull);
    // The first 14 bytes (2 + 4 + 8) are used up. KEST_TRUE asks for little-endian, so 0x0F 0x10
    // becomes 0x100F, while KEST_FALSE keeps 0x11 0x12 as 0x1112.
    ASSERT_TRUE(kestROStreamReadU16Endianness(&f.stream, &v16, KEST_TRUE));
    EXPECT_EQ(v16, 0x100F);
    ASSERT_TRUE(kestROStreamReadU16Endianness(&f.stream, &v16, KEST_FALSE));
    EXPECT_EQ(v16, 0x1112);

    StreamFixture le({ 0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04 });
    ASSERT_TRUE(kestROStreamReadU32Endianness(&le.stream, &v32, KEST_TRUE));
    EXPECT_EQ(v32, 0x04030201u);
    ASSERT_TRUE(kestROStreamReadU32Endianness(&le.stream, &v32, KEST_FALSE));
    EXPECT_EQ(v32, 0x01020304u);
}

// The factor is the width of the value in bytes. A factor of 0 means the value is 0 and takes up
// no data.
TEST(ROStream, UX8Factors)
{
    struct Case {
        uint64_t factor;
        uint64_t expected;
        uint64_t consumed;
    };
    const Case cases[] = {
        { 0, 0, 0 }, { 1, 0x81, 1 }, { 2, 0x8182, 2 }, { 4, 0x81828384u, 4 }, { 8, 0x8182838485868788ull, 8 },
    };
    for (const Case & c : cases) {
        StreamFixture f({ 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88 });
        // Preset to something other than 0, so that the factor 0 row proves the output is written.
        uint64_t v = 99;
        ASSERT_TRUE(kestROStreamReadUX8(&f.stream, &v, c.factor)) << c.factor;
        EXPECT_EQ(v, c.expected) << c.factor;
        EXPECT_EQ(kestROStreamOffset(&f.stream), c.consumed) << c.factor;
    }

    // Four bytes are enough for a width of 3, so the failure comes from the factor and not from
    // missing data.
    StreamFixture bad({ 1, 2, 3, 4 });
    uint64_t v;
    EXPECT_FALSE(kestROStreamReadUX8(&bad.stream, &v, 3));
    EXPECT_EQ(bad.error(), "Box[test]: Failed to read UX8 value; Unsupported UX8 factor [3]");
    EXPECT_EQ(kestROStreamOffset(&bad.stream), 0u);

    // A supported factor with too little data reports the error of the plain 4-byte read.
    StreamFixture shortData({ 1, 2, 3 });
    EXPECT_FALSE(kestROStreamReadUX8(&shortData.stream, &v, 4));
    EXPECT_EQ(shortData.error(), "Box[test]: Failed to read 4 bytes, truncated data?");
}

// 0xA5 is 1010 0101: its first three bits are 101 and the other five are 00101, both 5. A byte
// counts as consumed once its first bit is taken, so the offset is 1 after three bits and 2 after
// twelve.
TEST(ROStream, BitsAreReadMostSignificantFirstAcrossBytes)
{
    StreamFixture f({ 0xA5, 0xFF });
    uint32_t v;
    ASSERT_TRUE(kestROStreamReadBits(&f.stream, &v, 3));
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(kestROStreamOffset(&f.stream), 1u);
    ASSERT_TRUE(kestROStreamReadBits(&f.stream, &v, 5));
    EXPECT_EQ(v, 5u);
    ASSERT_TRUE(kestROStreamReadBits(&f.stream, &v, 4));
    EXPECT_EQ(v, 15u);
    EXPECT_EQ(kestROStreamOffset(&f.stream), 2u);
    // The rest of the second byte is there, but nothing beyond it.
    EXPECT_FALSE(kestROStreamReadBits(&f.stream, &v, 5));
    // The text is the one a failed one-byte skip gives, although the caller asked for bits.
    EXPECT_EQ(f.error(), "Box[test]: Failed to skip 1 bytes, truncated data?");

    // A field straddling bytes: 0xA5 0xFF after 4 bits is 0x5F, then the last 4 bits.
    StreamFixture straddle({ 0xA5, 0xFF, 0x12, 0x34, 0x56, 0x78 });
    ASSERT_TRUE(kestROStreamReadBits(&straddle.stream, &v, 4));
    ASSERT_TRUE(kestROStreamReadBits(&straddle.stream, &v, 8));
    EXPECT_EQ(v, 0x5Fu);
    ASSERT_TRUE(kestROStreamReadBits(&straddle.stream, &v, 4));
    EXPECT_EQ(v, 0xFu);
    // Two whole bytes are used up here, so the 32-bit field starts on a byte boundary.
    ASSERT_TRUE(kestROStreamReadBits(&straddle.stream, &v, 32));
    EXPECT_EQ(v, 0x12345678u);
    // A zero-width read at the end of the data succeeds and stores 0.
    ASSERT_TRUE(kestROStreamReadBits(&straddle.stream, &v, 0));
    EXPECT_EQ(v, 0u);
}

// The limit is the width of the output type: 32, 16 or 8 bits. Five bytes would supply even 33
// bits, so a shortage of data is not the cause, and the refusals leave both message and offset
// untouched.
TEST(ROStream, BitCountsBeyondTheOutputWidthFailSilently)
{
    StreamFixture f({ 0xFF, 0xFF, 0xFF, 0xFF, 0xFF });
    uint32_t v32;
    uint16_t v16;
    uint8_t v8;
    EXPECT_FALSE(kestROStreamReadBits(&f.stream, &v32, 33));
    EXPECT_FALSE(kestROStreamReadBitsU16(&f.stream, &v16, 17));
    EXPECT_FALSE(kestROStreamReadBitsU8(&f.stream, &v8, 9));
    EXPECT_EQ(f.error(), "");
    EXPECT_EQ(kestROStreamOffset(&f.stream), 0u);
    ASSERT_TRUE(kestROStreamReadBitsU8(&f.stream, &v8, 7));
    EXPECT_EQ(v8, 0x7F);
    // One bit is left in the first byte, so these 16 bits come from three bytes: 1 + 8 + 7.
    ASSERT_TRUE(kestROStreamReadBitsU16(&f.stream, &v16, 16));
    EXPECT_EQ(v16, 0xFFFF);
}

// After four bits of 0xF0 the offset is already 1, so the byte read returns 0x42 and the low half
// of 0xF0 is dropped.
TEST(ROStream, ByteReadsAfterBitsStartAtTheNextByteAndSetOffsetRealigns)
{
    StreamFixture f({ 0xF0, 0x42, 0x80 });
    uint32_t v;
    uint8_t byte;
    ASSERT_TRUE(kestROStreamReadBits(&f.stream, &v, 4));
    ASSERT_TRUE(kestROStreamRead(&f.stream, &byte, 1));
    EXPECT_EQ(byte, 0x42);

    kestROStreamSetOffset(&f.stream, 2);
    ASSERT_TRUE(kestROStreamReadBits(&f.stream, &v, 1));
    EXPECT_EQ(v, 1u);

    // An offset past the end is clamped to the data size, 3.
    kestROStreamSetOffset(&f.stream, 1000);
    EXPECT_EQ(kestROStreamOffset(&f.stream), 3u);
    EXPECT_EQ(kestROStreamRemainingBytes(&f.stream), 0u);
    // Going back must also forget the single bit read above. From the top of 0xF0 four bits give
    // 1111; one bit later they would give 1110.
    kestROStreamSetOffset(&f.stream, 0);
    ASSERT_TRUE(kestROStreamReadBits(&f.stream, &v, 4));
    EXPECT_EQ(v, 0xFu);
}

// The data holds "ab", "cde" and an empty string, followed by an 'x' without a terminator.
TEST(ROStream, Strings)
{
    StreamFixture f({ 'a', 'b', 0, 'c', 'd', 'e', 0, 0, 'x' });
    char out[8];
    // With room for 2 characters the copy is cut to "a" plus its terminator, yet the offset moves
    // past the whole source string, to 3.
    ASSERT_TRUE(kestROStreamReadString(&f.stream, out, 2));
    EXPECT_STREQ(out, "a");
    EXPECT_EQ(kestROStreamOffset(&f.stream), 3u);
    ASSERT_TRUE(kestROStreamReadString(&f.stream, nullptr, 0)); // skipped
    EXPECT_EQ(kestROStreamOffset(&f.stream), 7u);
    ASSERT_TRUE(kestROStreamReadString(&f.stream, out, sizeof(out)));
    EXPECT_STREQ(out, "");

    // What remains is the 'x'. The failed search leaves the offset in front of it.
    EXPECT_FALSE(kestROStreamReadString(&f.stream, out, sizeof(out)));
    EXPECT_EQ(f.error(), "Box[test]: Failed to find a NULL terminator when reading a string");
    EXPECT_EQ(kestROStreamOffset(&f.stream), 8u);

    StreamFixture empty({});
    EXPECT_FALSE(kestROStreamReadString(&empty.stream, out, sizeof(out)));
    EXPECT_EQ(empty.error(), "Box[test]: Failed to find a NULL terminator when reading a string");
}

// A header is one version byte and 24 bits of flags. 0x80 0x00 0x02 gives 0x800002, which also
// covers the top flag bit.
TEST(ROStream, VersionAndFlags)
{
    StreamFixture f({ 0x01, 0x80, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0x02, 0, 0, 0 });
    uint8_t version;
    uint32_t flags;
    ASSERT_TRUE(kestROStreamReadVersionAndFlags(&f.stream, &version, &flags));
    EXPECT_EQ(version, 1);
    EXPECT_EQ(flags, 0x800002u);
    ASSERT_TRUE(kestROStreamReadAndEnforceVersion(&f.stream, 0, &flags));
    EXPECT_EQ(flags, 7u);
    EXPECT_FALSE(kestROStreamReadAndEnforceVersion(&f.stream, 0, nullptr));
    EXPECT_EQ(f.error(), "Box[test]: Expecting box version 0, got version 2");
    // The 12 bytes hold three headers, and this asks for a fourth.
    EXPECT_FALSE(kestROStreamReadVersionAndFlags(&f.stream, nullptr, nullptr));
}

// The size field counts the header too, so the content size is what remains: 12 - 8 = 4. A size of
// 1 means that a 64-bit size follows the type, which makes the header 16 bytes long. Sizes of 7
// and 15 are less than their own headers, and subtracting would wrap around.
TEST(BoxHeader, SizesAndHeaderLengths)
{
    struct Case {
        const char * name;
        std::vector<uint8_t> bytes;
        bool ok;
        uint64_t contentSize;
        uint64_t headerLength;
        const char * error;
    };
    const Case cases[] = {
        { "size 8", { 0, 0, 0, 8, 'f', 'r', 'e', 'e' }, true, 0, 8, "" },
        { "size 12", { 0, 0, 0, 12, 'f', 'r', 'e', 'e', 1, 2, 3, 4 }, true, 4, 8, "" },
        { "size 7", { 0, 0, 0, 7, 'f', 'r', 'e', 'e' }, false, 0, 0, "Box[test]: Header size overflow check failure" },
        { "largesize 16", { 0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 16 }, true, 0, 16, "" },
        { "largesize 15",
          { 0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 15 },
          false,
          0,
          0,
          "Box[test]: Header size overflow check failure" },
        { "truncated largesize", { 0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0 }, false, 0, 0, "Box[test]: Failed to read 8 bytes, truncated data?" },
        { "truncated type", { 0, 0, 0, 8, 'f' }, false, 0, 0, "Box[test]: Failed to read 4 bytes, truncated data?" },
    };
    for (const Case & c : cases) {
        StreamFixture f(c.bytes);
        kestBoxHeader header;
        EXPECT_EQ(kestROStreamReadBoxHeaderPartial(&f.stream, &header, KEST_TRUE), c.ok ? KEST_TRUE : KEST_FALSE) << c.name;
        EXPECT_EQ(f.error(), c.error) << c.name;
        // The header has no initialiser here, so after a failure its fields may hold no value and
        // are not looked at.
        if (c.ok) {
            EXPECT_EQ(header.size, c.contentSize) << c.name;
            EXPECT_FALSE(header.isSizeZeroBox) << c.name;
            EXPECT_EQ(memcmp(header.type, "free", 4), 0) << c.name;
            EXPECT_EQ(kestROStreamOffset(&f.stream), c.headerLength) << c.name;
        }
    }
}

// 0x140000000 is 5 GiB, from which the 16-byte header is taken off. A single content byte follows,
// far less than claimed.
TEST(BoxHeader, LargeSizeBeyondThirtyTwoBitsIsKeptWhole)
{
    // A top-level 'mdat' claiming 5 GiB: the partial read accepts it, a child read refuses it.
    StreamFixture f({ 0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0x01, 0x40, 0, 0, 0, 0xAA });
    kestBoxHeader header;
    ASSERT_TRUE(kestROStreamReadBoxHeaderPartial(&f.stream, &header, KEST_TRUE));
    EXPECT_EQ(header.size, 0x140000000ull - 16);

    kestROStreamSetOffset(&f.stream, 0);
    EXPECT_FALSE(kestROStreamReadBoxHeader(&f.stream, &header));
    EXPECT_EQ(f.error(), "Box[test]: Child box too large, possibly truncated data");

    // The largest largesize must not wrap around either.
    StreamFixture huge({ 0, 0, 0, 1, 'f', 'r', 'e', 'e', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF });
    ASSERT_TRUE(kestROStreamReadBoxHeaderPartial(&huge.stream, &header, KEST_TRUE));
    EXPECT_EQ(header.size, UINT64_MAX - 16);
    kestROStreamSetOffset(&huge.stream, 0);
    // None of the claimed content is there, so the child read has to refuse it.
    EXPECT_FALSE(kestROStreamReadBoxHeader(&huge.stream, &header));
}

// The 16-byte extended type counts as part of the header: 8 + 16 = 24 leaves no content.
TEST(BoxHeader, UUIDBoxesCarryTheirUsertype)
{
    StreamFixture f({ 0, 0, 0, 24, 'u', 'u', 'i', 'd', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                      0, 0, 0, 8, 'f', 'r', 'e', 'e' });
    kestBoxHeader header;
    ASSERT_TRUE(kestROStreamReadBoxHeader(&f.stream, &header));
    EXPECT_EQ(header.size, 0u);
    EXPECT_EQ(kestROStreamOffset(&f.stream), 24u);
    const uint8_t expected[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    EXPECT_EQ(memcmp(header.usertype, expected, 16), 0);

    // The next header of another type clears the usertype left by the previous one.
    ASSERT_TRUE(kestROStreamReadBoxHeader(&f.stream, &header));
    const uint8_t zero[16] = {};
    EXPECT_EQ(memcmp(header.usertype, zero, 16), 0);

    // A 'uuid' box whose size cannot even hold its extended type.
    StreamFixture tooSmall({ 0, 0, 0, 20, 'u', 'u', 'i', 'd', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 });
    // The 16 type bytes are present, so the data is not short. The declared 20 is less than the 24
    // bytes of header.
    EXPECT_FALSE(kestROStreamReadBoxHeader(&tooSmall.stream, &header));
    EXPECT_EQ(tooSmall.error(), "Box[test]: Header size overflow check failure");
}

// Size 0 can be given in two forms, in the 32-bit field or as a 64-bit size of 0 behind a size of
// 1. Both must set isSizeZeroBox.
TEST(BoxHeader, SizeZeroOnlyAtTopLevel)
{
    for (bool large : { false, true }) {
        // Both branches construct f in place, which relies on C++17: the fixture cannot be copied,
        // and its stream must refer to the members of f itself.
        StreamFixture f = large ? StreamFixture({ 0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 0, 1, 2 })
                                : StreamFixture({ 0, 0, 0, 0, 'm', 'd', 'a', 't', 1, 2 });
        kestBoxHeader header;
        ASSERT_TRUE(kestROStreamReadBoxHeaderPartial(&f.stream, &header, KEST_TRUE)) << large;
        EXPECT_TRUE(header.isSizeZeroBox) << large;
        EXPECT_EQ(header.size, 0u) << large;

        // The same bytes are read again as a child box, where this size is an error.
        kestROStreamSetOffset(&f.stream, 0);
        EXPECT_FALSE(kestROStreamReadBoxHeader(&f.stream, &header)) << large;
        EXPECT_EQ(f.error(), "Box[test]: Non-top-level box with size 0") << large;
    }
}

// A size of 108 promises 100 bytes of content, and none follow the header.
TEST(BoxHeader, ChildMustFitInRemainingBytes)
{
    StreamFixture f({ 0, 0, 0, 108, 'i', 'l', 'o', 'c' });
    kestBoxHeader header;
    EXPECT_FALSE(kestROStreamReadBoxHeader(&f.stream, &header));
    EXPECT_EQ(f.error(), "Box[test]: Child box too large, possibly truncated data");

    // Exactly fitting content is fine, and the walk can hand it to a sub-stream.
    StreamFixture fits({ 0, 0, 0, 12, 'i', 'l', 'o', 'c', 0xDE, 0xAD, 0xBE, 0xEF });
    ASSERT_TRUE(kestROStreamReadBoxHeader(&fits.stream, &header));
    // The view points into the buffer of the fixture, so fits must outlive child.
    kestROData content = { kestROStreamCurrent(&fits.stream), header.size };
    kestROStream child;
    kestROStreamStart(&child, &content, nullptr, "Box[iloc]");
    uint32_t v;
    ASSERT_TRUE(kestROStreamReadU32(&child, &v));
    EXPECT_EQ(v, 0xDEADBEEFu);
    EXPECT_FALSE(kestROStreamReadU32(&child, &v));
    // Reading through the child did not move the parent, which still has to skip the 4 content
    // bytes itself.
    ASSERT_TRUE(kestROStreamSkip(&fits.stream, header.size));
    EXPECT_EQ(kestROStreamRemainingBytes(&fits.stream), 0u);
}
