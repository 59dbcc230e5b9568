/*
 * Tests kestRWStream, which writes integers, bits, raw bytes and boxes into a growing kestRWData.
 * WriteFixture ties a stream to its buffer. The size of the buffer is a capacity in whole
 * mebibytes, while the offset of the stream marks how far it has written, so tests that need the
 * real length use written() or truncate first. Opening a box writes a header with a provisional
 * size and hands out a marker; closing it with that marker patches the size. Refused calls are
 * expected to leave offset and buffer as they were.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "container/stream.h"
#include "container/write_stream.h"
#include "kest/kest.h"
#include "support/alloc_failure.h"

namespace {

// The step in which the buffer of the stream grows.
constexpr size_t kMiB = 1024 * 1024;

// A write stream over a buffer it frees on exit.
struct WriteFixture {
    // The stream writes through to this output member, so the fixture has to stay where it was
    // built.
    WriteFixture() { kestRWStreamInit(&stream, &output); }
    ~WriteFixture() { kestRWDataFree(&output); }
    // A copy would hold the same data pointer and free it a second time.
    WriteFixture(const WriteFixture &) = delete;
    WriteFixture & operator=(const WriteFixture &) = delete;

    // The bytes written so far.
    std::vector<uint8_t> written() const { return std::vector<uint8_t>(output.data, output.data + stream.offset); }

    // Zeroed, so the first write starts without a buffer and the destructor has a defined value to
    // free when nothing was written.
    kestRWData output = {};
    kestRWStream stream;
};

} // namespace

TEST(RWStream, GrowsInWholeMebibytesAndTruncatesToWhatWasWritten)
{
    WriteFixture f;
    ASSERT_EQ(kestRWStreamWriteU8(&f.stream, 7), KEST_RESULT_OK);
    EXPECT_EQ(f.output.size, kMiB);
    kestRWStreamTruncate(&f.stream);
    EXPECT_EQ(f.output.size, 1u);
    EXPECT_EQ(f.output.data[0], 7);

    WriteFixture exact;
    // Filling the buffer to its last byte must not grow it. The byte after that does.
    ASSERT_EQ(kestRWStreamWriteZeros(&exact.stream, kMiB), KEST_RESULT_OK);
    EXPECT_EQ(exact.output.size, kMiB);
    ASSERT_EQ(kestRWStreamWriteU8(&exact.stream, 1), KEST_RESULT_OK);
    EXPECT_EQ(exact.output.size, 2 * kMiB);
    // A large single write grows once, to the enclosing multiple, and keeps what was there.
    std::vector<uint8_t> payload(3 * kMiB + 5, 0xAB);
    // The offset is 1 MiB + 1, and 3 MiB + 5 more makes 4 MiB + 6, which rounds up to 5 MiB.
    ASSERT_EQ(kestRWStreamWriteBytes(&exact.stream, payload.data(), payload.size()), KEST_RESULT_OK);
    EXPECT_EQ(exact.output.size, 5 * kMiB);
    EXPECT_EQ(exact.output.data[kMiB], 1);
    // The last payload byte: the payload starts at kMiB + 1, behind the single byte checked above.
    EXPECT_EQ(exact.output.data[kMiB + 1 + payload.size() - 1], 0xAB);
    kestRWStreamTruncate(&exact.stream);
    EXPECT_EQ(exact.output.size, kMiB + 1 + payload.size());
    // Truncating again once the size matches changes nothing.
    kestRWStreamTruncate(&exact.stream);
    EXPECT_EQ(exact.output.size, kMiB + 1 + payload.size());
}

// Truncating to length 0 must release the buffer and leave a null pointer. The first half starts
// without a buffer, the second with one of 10 bytes.
TEST(RWStream, TruncateWithNothingWrittenFreesTheBuffer)
{
    WriteFixture f;
    kestRWStreamTruncate(&f.stream);
    EXPECT_EQ(f.output.data, nullptr);
    EXPECT_EQ(f.output.size, 0u);

    // A buffer reused from an earlier write, then left untouched.
    ASSERT_EQ(kestRWDataRealloc(&f.output, 10), KEST_RESULT_OK);
    kestRWStreamInit(&f.stream, &f.output);
    // A null pointer with length 0 is a valid write that adds nothing, so the 10 bytes still count
    // as unwritten.
    ASSERT_EQ(kestRWStreamWriteBytes(&f.stream, nullptr, 0), KEST_RESULT_OK);
    kestRWStreamTruncate(&f.stream);
    EXPECT_EQ(f.output.data, nullptr);
    EXPECT_EQ(f.output.size, 0u);
}

// The bytes count up across the widths, so a swapped or skipped byte breaks the run from 1 to 15.
TEST(RWStream, IntegersAreBigEndian)
{
    WriteFixture f;
    ASSERT_EQ(kestRWStreamWriteU8(&f.stream, 0x01), KEST_RESULT_OK);
    ASSERT_EQ(kestRWStreamWriteU16(&f.stream, 0x0203), KEST_RESULT_OK);
    ASSERT_EQ(kestRWStreamWriteU32(&f.stream, 0x04050607u), KEST_RESULT_OK);
    ASSERT_EQ(kestRWStreamWriteU64(&f.stream, 0x08090A0B0C0D0E0Full), KEST_RESULT_OK);
    ASSERT_EQ(kestRWStreamWriteChars(&f.stream, "xy", 2), KEST_RESULT_OK);
    ASSERT_EQ(kestRWStreamWriteZeros(&f.stream, 2), KEST_RESULT_OK);
    const std::vector<uint8_t> expected = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 'x', 'y', 0, 0 };
    EXPECT_EQ(f.written(), expected);
    EXPECT_EQ(kestRWStreamGetOffset(&f.stream), expected.size());
}

TEST(RWStream, SetOffsetOverwritesAndClampsToTheBuffer)
{
    WriteFixture f;
    ASSERT_EQ(kestRWStreamWriteU32(&f.stream, 0), KEST_RESULT_OK);
    ASSERT_EQ(kestRWStreamWriteU32(&f.stream, 0x11223344u), KEST_RESULT_OK);
    kestRWStreamSetOffset(&f.stream, 0);
    ASSERT_EQ(kestRWStreamWriteU32(&f.stream, 0xAABBCCDDu), KEST_RESULT_OK);
    // written() stops at the offset, so the offset has to return to 8 for the second word to be
    // included.
    kestRWStreamSetOffset(&f.stream, 8);
    EXPECT_EQ(f.written(), (std::vector<uint8_t> { 0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x22, 0x33, 0x44 }));

    // The limit is the capacity of 1 MiB, not the 8 bytes written.
    kestRWStreamSetOffset(&f.stream, 10 * kMiB);
    EXPECT_EQ(kestRWStreamGetOffset(&f.stream), f.output.size);
}

// Fields follow one another without padding, high bit first. 5 in 3 bits and 0x1234 in 13 bits are
// 101 and 1001000110100, which pack into 0xB2 0x34. A field of zero bits adds nothing.
TEST(RWStream, BitsArePackedMostSignificantFirst)
{
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> fields; // value, bit count
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        { { { 1, 1 }, { 1, 7 } }, { 0x81 } },
        { { { 4, 4 }, { 4, 4 }, { 0, 4 }, { 0, 4 } }, { 0x44, 0x00 } },
        { { { 0xFFFFFFFFu, 32 } }, { 0xFF, 0xFF, 0xFF, 0xFF } },
        { { { 0x5, 3 }, { 0x1234, 13 } }, { 0xB2, 0x34 } },
        { { { 1, 1 }, { 0, 0 }, { 0x12345, 23 } }, { 0x81, 0x23, 0x45 } },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        WriteFixture f;
        // Totals the bits of the row to predict how full the last byte is. The rows here end on
        // whole bytes, so the prediction is 0.
        uint64_t bits = 0;
        for (const auto & field : cases[i].fields) {
            ASSERT_EQ(kestRWStreamWriteBits(&f.stream, field.first, field.second), KEST_RESULT_OK) << i;
            bits += field.second;
        }
        EXPECT_EQ(f.written(), cases[i].expected) << i;
        EXPECT_EQ(f.stream.usedBitsInLastByte, bits % 8) << i;
    }
}

// 16 needs five bits, 1 does not fit into none, and 33 exceeds the 32-bit value type. The refusals
// come before any growth, so there is still no buffer afterwards.
TEST(RWStream, BitValuesWiderThanTheirCountAreRefused)
{
    WriteFixture f;
    EXPECT_EQ(kestRWStreamWriteBits(&f.stream, 16, 4), KEST_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(kestRWStreamWriteBits(&f.stream, 1, 0), KEST_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(kestRWStreamWriteBits(&f.stream, 0, 33), KEST_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(kestRWStreamGetOffset(&f.stream), 0u);
    EXPECT_EQ(f.output.data, nullptr);
    EXPECT_EQ(kestRWStreamWriteBits(&f.stream, 15, 4), KEST_RESULT_OK);
}

TEST(RWStream, FullBoxHeaderIsPatchedOnClose)
{
    WriteFixture f;
    // Preset to a wrong value, to prove that the call stores the marker.
    kestBoxMarker marker = 99;
    ASSERT_EQ(kestRWStreamWriteU8(&f.stream, 0xEE), KEST_RESULT_OK);
    ASSERT_EQ(kestRWStreamBeginFullBox(&f.stream, "pitm", 0, 0, 1, &marker), KEST_RESULT_OK);
    // The marker is the offset of the first byte of the box, here just behind the 0xEE.
    EXPECT_EQ(marker, 1u);
    // The size already reads 12, the header on its own: 4 bytes of size, 4 of type, 1 of version
    // and 3 of flags. An empty box is therefore correct even before it is closed.
    EXPECT_EQ(f.written(), (std::vector<uint8_t> { 0xEE, 0, 0, 0, 12, 'p', 'i', 't', 'm', 0, 0, 0, 1 }));
    ASSERT_EQ(kestRWStreamEndBox(&f.stream, marker), KEST_RESULT_OK);
    EXPECT_EQ(f.output.data[4], 12);

    // Version and all 24 flag bits land in their bytes; content patched into the size.
    WriteFixture g;
    ASSERT_EQ(kestRWStreamBeginFullBox(&g.stream, "iloc", 0, 2, 0xABCDEF, &marker), KEST_RESULT_OK);
    ASSERT_EQ(kestRWStreamWriteZeros(&g.stream, 300), KEST_RESULT_OK);
    // 300 bytes of content and 12 of header make 312, or 0x138, which replaces the provisional 12.
    ASSERT_EQ(kestRWStreamEndBox(&g.stream, marker), KEST_RESULT_OK);
    const std::vector<uint8_t> header(g.output.data, g.output.data + 12);
    EXPECT_EQ(header, (std::vector<uint8_t> { 0, 0, 0x01, 0x38, 'i', 'l', 'o', 'c', 2, 0xAB, 0xCD, 0xEF }));
    EXPECT_EQ(kestRWStreamGetOffset(&g.stream), 312u);
}

TEST(RWStream, NestedBoxesReadBackThroughTheReadStream)
{
    WriteFixture f;
    kestBoxMarker outer, inner;
    ASSERT_EQ(kestRWStreamBeginBox(&f.stream, "meta", 0, &outer), KEST_RESULT_OK);
    // The content size of 2 is given up front, so the header says 14 at once and the box needs
    // neither a marker nor a closing call.
    ASSERT_EQ(kestRWStreamBeginFullBox(&f.stream, "pitm", 2, 0, 0, nullptr), KEST_RESULT_OK);
    ASSERT_EQ(kestRWStreamWriteU16(&f.stream, 1), KEST_RESULT_OK);
    ASSERT_EQ(kestRWStreamBeginBox(&f.stream, "free", 0, &inner), KEST_RESULT_OK);
    ASSERT_EQ(kestRWStreamWriteU32(&f.stream, 5), KEST_RESULT_OK);
    // Both boxes end at this offset, and their sizes are counted from their own markers: 8 + 4 =
    // 12 for the inner one.
    ASSERT_EQ(kestRWStreamEndBox(&f.stream, inner), KEST_RESULT_OK);
    ASSERT_EQ(kestRWStreamEndBox(&f.stream, outer), KEST_RESULT_OK);
    // Without this the reader would also be given the unused rest of the mebibyte.
    kestRWStreamTruncate(&f.stream);

    kestROData raw = { f.output.data, f.output.size };
    kestROStream s;
    kestROStreamStart(&s, &raw, nullptr, "Box[test]");
    kestBoxHeader header;
    ASSERT_TRUE(kestROStreamReadBoxHeader(&s, &header));
    EXPECT_EQ(memcmp(header.type, "meta", 4), 0);
    // The two children: 8 + 4 + 2 = 14 bytes for 'pitm' and 12 for 'free'.
    EXPECT_EQ(header.size, 14u + 12u);
    // The reader now stands at the content of 'meta', so the next header is that of the first
    // child.
    ASSERT_TRUE(kestROStreamReadBoxHeader(&s, &header));
    EXPECT_EQ(memcmp(header.type, "pitm", 4), 0);
    // 4 bytes of version and flags plus 2 of content: the box header reader counts the version and
    // flags as content.
    EXPECT_EQ(header.size, 6u);
    ASSERT_TRUE(kestROStreamSkip(&s, header.size));
    ASSERT_TRUE(kestROStreamReadBoxHeader(&s, &header));
    EXPECT_EQ(memcmp(header.type, "free", 4), 0);
    EXPECT_EQ(header.size, 4u);
}

TEST(RWStream, EndBoxRefusesImpossibleSizes)
{
    WriteFixture f;
    kestBoxMarker marker;
    ASSERT_EQ(kestRWStreamBeginBox(&f.stream, "free", 0, &marker), KEST_RESULT_OK);
    // Fewer than 8 bytes since the marker, or a marker ahead of the offset.
    EXPECT_EQ(kestRWStreamEndBox(&f.stream, marker + 1), KEST_RESULT_INTERNAL_ERROR);
    // Offset minus marker is negative here and would wrap to a huge size as an unsigned number.
    EXPECT_EQ(kestRWStreamEndBox(&f.stream, marker + 100), KEST_RESULT_INTERNAL_ERROR);
    EXPECT_EQ(kestRWStreamEndBox(&f.stream, marker), KEST_RESULT_OK);

    // Headers whose 32-bit size or 24-bit flags cannot hold the request write nothing.
    EXPECT_EQ(kestRWStreamBeginBox(&f.stream, "mdat", UINT32_MAX - 7, nullptr), KEST_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(kestRWStreamBeginFullBox(&f.stream, "meta", UINT32_MAX - 11, 0, 0, nullptr), KEST_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(kestRWStreamBeginFullBox(&f.stream, "meta", 0, 0, 0x1000000, nullptr), KEST_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(kestRWStreamGetOffset(&f.stream), 8u);
    // One less gives exactly UINT32_MAX. The content is declared but not written.
    EXPECT_EQ(kestRWStreamBeginBox(&f.stream, "mdat", UINT32_MAX - 8, nullptr), KEST_RESULT_OK);
}

TEST(RWStream, BoxLargerThanThirtyTwoBitsIsRefusedOnClose)
{
    // Pretend the stream has written 4 GiB by pointing it at a big enough reported capacity
    // without touching those bytes: only the header at the marker is read or written.
    WriteFixture f;
    kestBoxMarker marker;
    ASSERT_EQ(kestRWStreamBeginBox(&f.stream, "mdat", 0, &marker), KEST_RESULT_OK);
    const uint64_t realSize = f.output.size;
    // Raised first because kestRWStreamSetOffset clamps to this size.
    f.output.size = 0x200000000ull;
    kestRWStreamSetOffset(&f.stream, 0x100000000ull);
    // The box would be exactly 2^32 bytes long, one past the range of its size field.
    EXPECT_EQ(kestRWStreamEndBox(&f.stream, marker), KEST_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(f.output.data[3], 8); // the placeholder stays
    kestRWStreamSetOffset(&f.stream, 0xFFFFFFFFull);
    EXPECT_EQ(kestRWStreamEndBox(&f.stream, marker), KEST_RESULT_OK);
    EXPECT_EQ(f.output.data[0], 0xFF);
    // The real size goes back before the destructor frees the buffer.
    f.output.size = realSize;
}

TEST(RWStream, ReserveRefusesOverflow)
{
    WriteFixture f;
    ASSERT_EQ(kestRWStreamWriteU8(&f.stream, 1), KEST_RESULT_OK);
    // The offset is 1, so the sum wraps around to 0 and would look as if no growth were needed.
    EXPECT_EQ(kestRWStreamReserve(&f.stream, SIZE_MAX), KEST_RESULT_OUT_OF_MEMORY);
    // offset + n fits, but its rounding up to a whole mebibyte does not.
    EXPECT_EQ(kestRWStreamReserve(&f.stream, SIZE_MAX - 1), KEST_RESULT_OUT_OF_MEMORY);
    // The sum is SIZE_MAX - 1 and rounding it up overflows as well. The write must fail before it
    // moves the offset.
    EXPECT_EQ(kestRWStreamWriteZeros(&f.stream, SIZE_MAX - 2), KEST_RESULT_OUT_OF_MEMORY);
    EXPECT_EQ(f.output.size, kMiB);
    EXPECT_EQ(kestRWStreamGetOffset(&f.stream), 1u);
}

TEST(RWStream, AllocationFailureOnGrowthLeavesStreamAndBufferIntact)
{
    WriteFixture f;
    {
        // The scope confines the injected failure to this one write, so later growth works again.
        ScopedAllocationFailure failFirst(1);
        EXPECT_EQ(kestRWStreamWriteU32(&f.stream, 1), KEST_RESULT_OUT_OF_MEMORY);
    }
    EXPECT_EQ(f.output.data, nullptr);
    EXPECT_EQ(kestRWStreamGetOffset(&f.stream), 0u);

    // This and the next write bring the offset to kMiB - 1. One byte of room is left, so a 4-byte
    // write has to grow the buffer.
    ASSERT_EQ(kestRWStreamWriteZeros(&f.stream, kMiB - 2), KEST_RESULT_OK);
    ASSERT_EQ(kestRWStreamWriteU8(&f.stream, 0x5A), KEST_RESULT_OK);
    // Kept so that a failed growth which replaced the buffer would be noticed.
    uint8_t * const before = f.output.data;
    {
        ScopedAllocationFailure failFirst(1);
        EXPECT_EQ(kestRWStreamWriteU32(&f.stream, 0x01020304u), KEST_RESULT_OUT_OF_MEMORY);
    }
    {
        ScopedAllocationFailure failFirst(1);
        EXPECT_EQ(kestRWStreamBeginFullBox(&f.stream, "free", 0, 0, 0, nullptr), KEST_RESULT_OUT_OF_MEMORY);
    }
    EXPECT_EQ(f.output.data, before);
    EXPECT_EQ(f.output.size, kMiB);
    EXPECT_EQ(kestRWStreamGetOffset(&f.stream), kMiB - 1);
    EXPECT_EQ(f.output.data[kMiB - 2], 0x5A);
    // A bit write that needs a fresh byte fails the same way and leaves the bit state alone.
    ASSERT_EQ(kestRWStreamWriteU8(&f.stream, 0), KEST_RESULT_OK);
    {
        ScopedAllocationFailure failFirst(1);
        EXPECT_EQ(kestRWStreamWriteBits(&f.stream, 1, 1), KEST_RESULT_OUT_OF_MEMORY);
    }
    EXPECT_EQ(f.stream.usedBitsInLastByte, 0u);
    // The same call succeeds once allocation works, so the stream stays usable after a failure.
    EXPECT_EQ(kestRWStreamWriteBits(&f.stream, 1, 1), KEST_RESULT_OK);
    EXPECT_EQ(f.output.size, 2 * kMiB);
}
