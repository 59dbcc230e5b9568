/*
 * Tests the gain map metadata of a tone-mapped image: its validation, its byte layout when
 * written, what the parser accepts, and two equality functions. makeGainMap builds a valid map,
 * writePayload turns a map into bytes, and parsePayload reads bytes into another map and collects
 * what the parser reports. Many cases are table rows whose lambda changes one map or byte array,
 * and the row name is added to a failure. The parser tests take their valid input from the writer,
 * and the byte positions they patch follow the layout spelled out in SingleChannelLayout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "container/tone_map_payload.h"
#include "core/memory.h"
#include "kest/kest.h"
#include "support/alloc_failure.h"

namespace {

using GainMapPtr = Owned<kestGainMap, kestGainMapDestroy>;

// A gain map whose fractions are all distinct, so that a field read or written in the wrong
// place shows up. Channels are equal unless the caller changes one.
GainMapPtr makeGainMap()
{
    // The values pass validation as they stand: no denominator or gamma is 0, and -3/7 is below
    // 11/13. A test can write the map directly, or break one rule and know which one is being
    // tested.
    GainMapPtr gainMap(kestGainMapCreate());
    for (int c = 0; c < 3; ++c) {
        gainMap->gainMapMin[c] = { -3, 7 };
        gainMap->gainMapMax[c] = { 11, 13 };
        gainMap->gainMapGamma[c] = { 17, 19 };
        gainMap->baseOffset[c] = { -23, 29 };
        gainMap->alternateOffset[c] = { 31, 37 };
    }
    gainMap->baseHdrHeadroom = { 41, 43 };
    gainMap->alternateHdrHeadroom = { 47, 53 };
    gainMap->useBaseColorSpace = KEST_FALSE;
    return gainMap;
}

// Writes into an empty buffer and returns the bytes as a vector. EXPECT is used because ASSERT
// needs a function returning void, so a failed write is reported and the test goes on with what
// payload holds.
std::vector<uint8_t> writePayload(const kestGainMap * gainMap)
{
    kestRWData payload = { nullptr, 0 };
    kestDiagnostics diag = {};
    EXPECT_EQ(kestWriteToneMappedImagePayload(&payload, gainMap, &diag), KEST_RESULT_OK) << diag.error;
    // The bytes must be copied out first, because the next call frees the buffer.
    std::vector<uint8_t> bytes(payload.data, payload.data + payload.size);
    kestRWDataFree(&payload);
    return bytes;
}

// What one parse reports. The result and the support flag are separate because a payload of an
// unsupported version gives KEST_RESULT_OK with supported false.
struct ParseOutcome {
    kestResult result;
    kestBool supported;
    std::string message;
};

ParseOutcome parsePayload(kestGainMap * gainMap, const std::vector<uint8_t> & bytes)
{
    const kestROData raw = { bytes.data(), bytes.size() };
    kestDiagnostics diag = {};
    ParseOutcome outcome;
    // Starts out false, so a case that expects true proves that the parser set it.
    outcome.supported = KEST_FALSE;
    outcome.result = kestParseToneMappedImagePayload(gainMap, &raw, &diag, &outcome.supported);
    outcome.message = diag.error;
    return outcome;
}

// Overwrites two existing bytes with v, high byte first. The vector is not enlarged, so at + 1
// must lie inside it. For example, a v of 1 is stored as 0, 1.
void putU16(std::vector<uint8_t> & bytes, size_t at, uint16_t v)
{
    bytes[at] = static_cast<uint8_t>(v >> 8);
    bytes[at + 1] = static_cast<uint8_t>(v);
}

} // namespace

// A row changes a default gain map and gives the exact message expected. The damaged channel
// varies from row to row, so a check that looked at channel 0 alone would be caught.
TEST(ToneMapValidation, FailuresAndTheirMessages)
{
    const char * denominatorMessage = "Per-channel denominator is 0 in gain map metadata";
    const char * maxMessage = "Per-channel max is less than per-channel min in gain map metadata";
    struct Case {
        const char * name;
        // Applied to a map created for the row, so no change carries over to the next one.
        std::function<void(kestGainMap *)> change;
        const char * message; // null: valid
    };
    const Case cases[] = {
        { "defaults", [](kestGainMap *) {}, nullptr },
        { "min denominator", [](kestGainMap * g) { g->gainMapMin[2].d = 0; }, denominatorMessage },
        { "max denominator", [](kestGainMap * g) { g->gainMapMax[1].d = 0; }, denominatorMessage },
        { "gamma denominator", [](kestGainMap * g) { g->gainMapGamma[0].d = 0; }, denominatorMessage },
        { "base offset denominator", [](kestGainMap * g) { g->baseOffset[1].d = 0; }, denominatorMessage },
        { "alternate offset denominator", [](kestGainMap * g) { g->alternateOffset[2].d = 0; }, denominatorMessage },
        { "negative max below min",
          [](kestGainMap * g) {
              // -2 is less than -1, so the numerators have to be compared as signed numbers.
              g->gainMapMin[0] = { -1, 1 };
              g->gainMapMax[0] = { -2, 1 };
          },
          maxMessage },
        { "equal fractions in other terms",
          [](kestGainMap * g) {
              // 1/2 and 2/4 give the same cross products, 1 * 4 = 2 * 2. A max equal to the min is
              // valid.
              g->gainMapMin[1] = { 1, 2 };
              g->gainMapMax[1] = { 2, 4 };
          },
          nullptr },
        // Products beyond 32 bits must still compare exactly.
        { "large denominators, max above min",
          [](kestGainMap * g) {
              // 1/0xFFFFFFFF is the smaller value, by roughly 2^-64. A comparison in float could
              // not tell the two apart.
              g->gainMapMin[2] = { 1, 0xFFFFFFFF };
              g->gainMapMax[2] = { 1, 0xFFFFFFFE };
          },
          nullptr },
        { "large denominators, max below min",
          [](kestGainMap * g) {
              // The same two fractions swapped, so the tiny difference now puts max below min.
              g->gainMapMin[2] = { 1, 0xFFFFFFFE };
              g->gainMapMax[2] = { 1, 0xFFFFFFFF };
          },
          maxMessage },
        { "extreme numerators",
          [](kestGainMap * g) {
              // INT32_MIN times 0xFFFFFFFF is -2^63 + 2^31, which still just fits a signed 64-bit
              // integer.
              g->gainMapMin[0] = { INT32_MIN, 1 };
              g->gainMapMax[0] = { INT32_MAX, 0xFFFFFFFF };
          },
          nullptr },
        { "gamma numerator", [](kestGainMap * g) { g->gainMapGamma[1].n = 0; }, "Per-channel gamma is 0 in gain map metadata" },
        // Channel 0 is checked completely before channel 1.
        { "first channel wins",
          [](kestGainMap * g) {
              // Two rules are broken at once, in different channels, and the message shows which
              // one was found first.
              g->gainMapGamma[0].n = 0;
              g->gainMapMin[1].d = 0;
          },
          "Per-channel gamma is 0 in gain map metadata" },
        { "base headroom", [](kestGainMap * g) { g->baseHdrHeadroom.d = 0; }, "Headroom denominator is 0 in gain map metadata" },
        { "alternate headroom",
          [](kestGainMap * g) { g->alternateHdrHeadroom.d = 0; },
          "Headroom denominator is 0 in gain map metadata" },
        { "useBaseColorSpace", [](kestGainMap * g) { g->useBaseColorSpace = 2; }, "useBaseColorSpace is 2 in gain map metadata" },
        { "useBaseColorSpace negative",
          [](kestGainMap * g) { g->useBaseColorSpace = -1; },
          "useBaseColorSpace is -1 in gain map metadata" },
    };
    for (const Case & c : cases) {
        GainMapPtr gainMap(kestGainMapCreate());
        c.change(gainMap.get());
        kestDiagnostics diag = {};
        const kestResult result = kestGainMapValidateMetadata(gainMap.get(), &diag);
        if (c.message) {
            EXPECT_EQ(result, KEST_RESULT_INVALID_ARGUMENT) << c.name;
            EXPECT_STREQ(diag.error, c.message) << c.name;
        } else {
            EXPECT_EQ(result, KEST_RESULT_OK) << c.name << ": " << diag.error;
        }
    }
}

// Pins the bytes themselves, which a round trip cannot do: a writer and a reader with the same
// mistake would agree. There are 6 bytes up to the flags, 16 for the two headrooms and 40 for a
// record of five fractions, 62 in total. A fraction is a big-endian 32-bit numerator followed by
// its denominator, with negative numerators in two's complement.
TEST(ToneMapPayload, SingleChannelLayout)
{
    GainMapPtr gainMap = makeGainMap();
    // makeGainMap leaves this false, which would keep the flags byte at 0 and hide a misplaced
    // bit.
    gainMap->useBaseColorSpace = KEST_TRUE;
    const std::vector<uint8_t> bytes = writePayload(gainMap.get());
    // clang-format off
    const std::vector<uint8_t> expected = {
        0,             // version
        0, 0, 0, 0,    // minimum_version, writer_version
        0x40,          // is_multichannel 0, use_base_colour_space 1, reserved
        0, 0, 0, 41, 0, 0, 0, 43,
        0, 0, 0, 47, 0, 0, 0, 53,
        0xFF, 0xFF, 0xFF, 0xFD, 0, 0, 0, 7, // -3/7
        0, 0, 0, 11, 0, 0, 0, 13,
        0, 0, 0, 17, 0, 0, 0, 19,
        0xFF, 0xFF, 0xFF, 0xE9, 0, 0, 0, 29, // -23/29
        0, 0, 0, 31, 0, 0, 0, 37,
    };
    // clang-format on
    EXPECT_EQ(bytes, expected);
}

// Equal channels are written as one 40-byte record, and a difference in any channel as three: 22 +
// 40 = 62 bytes against 22 + 120 = 142. Changing a single number of one channel is enough to need
// the long form.
TEST(ToneMapPayload, RoundTripsWithOneOrThreeChannelRecords)
{
    struct Case {
        const char * name;
        std::function<void(kestGainMap *)> change;
        // Expected payload size. 142 also tells the test that the multichannel bit should be set.
        size_t size;
    };
    const Case cases[] = {
        { "equal channels", [](kestGainMap *) {}, 62 },
        { "one gamma denominator", [](kestGainMap * g) { g->gainMapGamma[2].d = 20; }, 142 },
        { "one min numerator", [](kestGainMap * g) { g->gainMapMin[1].n = INT32_MIN; }, 142 },
        { "one alternate offset", [](kestGainMap * g) { g->alternateOffset[1] = { -1, 0xFFFFFFFF }; }, 142 },
    };
    for (const Case & c : cases) {
        // The colour space flag has a bit of its own, so both of its values must give the same
        // size.
        for (const kestBool useBase : { KEST_FALSE, KEST_TRUE }) {
            GainMapPtr written = makeGainMap();
            written->useBaseColorSpace = useBase;
            c.change(written.get());
            const std::vector<uint8_t> bytes = writePayload(written.get());
            EXPECT_EQ(bytes.size(), c.size) << c.name;
            // Bit 7 of byte 5 tells the reader whether one record or three follow.
            EXPECT_EQ(bytes[5] >> 7, c.size == 142 ? 1 : 0) << c.name;

            GainMapPtr read(kestGainMapCreate());
            const ParseOutcome outcome = parsePayload(read.get(), bytes);
            ASSERT_EQ(outcome.result, KEST_RESULT_OK) << c.name << ": " << outcome.message;
            EXPECT_TRUE(outcome.supported);
            EXPECT_TRUE(kestGainMapMetadataEqual(read.get(), written.get())) << c.name;
            // Checked on its own because kestGainMapMetadataEqual does not compare this field.
            EXPECT_EQ(read->useBaseColorSpace, useBase) << c.name;
        }
    }
}

// With a single record in the payload, the reader has to store it in channels 1 and 2 as well as
// in channel 0.
TEST(ToneMapPayload, SingleChannelRecordFillsAllChannels)
{
    GainMapPtr written = makeGainMap();
    const std::vector<uint8_t> bytes = writePayload(written.get());
    // Guards the premise of the test: at 142 bytes the channels would be filled from their own
    // records.
    ASSERT_EQ(bytes.size(), 62u);

    // The reader starts from values that differ per channel; all of them must be replaced.
    GainMapPtr read = makeGainMap();
    for (int c = 0; c < 3; ++c) {
        // Gives 100/1, 101/1 and 102/1, none of which the payload contains, so a value left over
        // from here fails the comparison.
        read->gainMapMax[c] = { 100 + c, 1 };
        read->baseOffset[c] = { c, 5 };
    }
    ASSERT_EQ(parsePayload(read.get(), bytes).result, KEST_RESULT_OK);
    EXPECT_TRUE(kestGainMapMetadataIsSingleChannel(read.get()));
    EXPECT_TRUE(kestGainMapMetadataEqual(read.get(), written.get()));
}

// An unsupported version is not an error: the result is OK, supported is false and the message
// says why. Damage found after the version checks gives KEST_RESULT_INVALID_TONE_MAPPED_IMAGE with
// supported true, while an empty payload fails before a version is known and leaves supported
// false.
TEST(ToneMapPayload, ReaderVersionsTrailingBytesAndDamage)
{
    GainMapPtr gainMap = makeGainMap();
    // Kept unchanged. A row works on its own copy.
    const std::vector<uint8_t> valid = writePayload(gainMap.get());
    const char * truncatedMessage = "Box[tmap]: Failed to read 4 bytes, truncated data?";

    struct Case {
        const char * name;
        std::function<void(std::vector<uint8_t> &)> change;
        kestResult result;
        kestBool supported;
        const char * message; // null: none expected
    };
    // Positions in the 62 bytes: version at 0, minimum_version at 1, writer_version at 3, flags at
    // 5. The headrooms fill 6 to 21, so 18 to 21 is the alternate denominator. The record starts
    // at 22, which puts the gamma numerator at 38 to 41. Cutting the last byte leaves the final
    // denominator with 3 bytes, too few for a 4-byte read.
    const Case cases[] = {
        { "valid", [](std::vector<uint8_t> &) {}, KEST_RESULT_OK, KEST_TRUE, nullptr },
        { "version 1", [](std::vector<uint8_t> & b) { b[0] = 1; }, KEST_RESULT_OK, KEST_FALSE,
          "Box[tmap] has unsupported version [1]" },
        // An unsupported version is recognised even when nothing else follows.
        { "version 3 alone", [](std::vector<uint8_t> & b) { b.assign(1, 3); }, KEST_RESULT_OK, KEST_FALSE,
          "Box[tmap] has unsupported version [3]" },
        { "minimum version 1", [](std::vector<uint8_t> & b) { putU16(b, 1, 1); }, KEST_RESULT_OK, KEST_FALSE,
          "Box[tmap] has unsupported minimum version [1]" },
        { "minimum version 1 with later writer",
          [](std::vector<uint8_t> & b) {
              // The minimum version decides. The message names 1 from that field and not the 2 of
              // the writer version.
              putU16(b, 1, 1);
              putU16(b, 3, 2);
          },
          KEST_RESULT_OK, KEST_FALSE, "Box[tmap] has unsupported minimum version [1]" },
        { "trailing byte from writer 0", [](std::vector<uint8_t> & b) { b.push_back(0); },
          KEST_RESULT_INVALID_TONE_MAPPED_IMAGE, KEST_TRUE, nullptr },
        { "trailing bytes from writer 1",
          [](std::vector<uint8_t> & b) {
              // Extra bytes from a newer writer are accepted while the minimum version stays 0.
              // With writer version 0 a single extra byte is an error.
              putU16(b, 3, 1);
              b.insert(b.end(), { 1, 2, 3 });
          },
          KEST_RESULT_OK, KEST_TRUE, nullptr },
        { "reserved bits set", [](std::vector<uint8_t> & b) { b[5] |= 0x3F; }, KEST_RESULT_OK, KEST_TRUE, nullptr },
        { "empty", [](std::vector<uint8_t> & b) { b.clear(); }, KEST_RESULT_INVALID_TONE_MAPPED_IMAGE, KEST_FALSE,
          "Box[tmap]: Failed to read 1 bytes, truncated data?" },
        { "cut in the last fraction", [](std::vector<uint8_t> & b) { b.pop_back(); },
          KEST_RESULT_INVALID_TONE_MAPPED_IMAGE, KEST_TRUE, truncatedMessage },
        // A single record claiming three channels runs out of data.
        { "multichannel flag on one record", [](std::vector<uint8_t> & b) { b[5] |= 0x80; },
          KEST_RESULT_INVALID_TONE_MAPPED_IMAGE, KEST_TRUE, truncatedMessage },
        { "zero gamma", [](std::vector<uint8_t> & b) { std::fill(b.begin() + 38, b.begin() + 42, 0); },
          KEST_RESULT_INVALID_TONE_MAPPED_IMAGE, KEST_TRUE, "Per-channel gamma is 0 in gain map metadata" },
        { "zero headroom denominator", [](std::vector<uint8_t> & b) { std::fill(b.begin() + 18, b.begin() + 22, 0); },
          KEST_RESULT_INVALID_TONE_MAPPED_IMAGE, KEST_TRUE, "Headroom denominator is 0 in gain map metadata" },
    };
    for (const Case & c : cases) {
        std::vector<uint8_t> bytes = valid;
        c.change(bytes);
        GainMapPtr read(kestGainMapCreate());
        const ParseOutcome outcome = parsePayload(read.get(), bytes);
        EXPECT_EQ(outcome.result, c.result) << c.name << ": " << outcome.message;
        EXPECT_EQ(outcome.supported, c.supported) << c.name;
        // A row without a message expects empty text. That includes the trailing byte error, which
        // is reported through the result alone.
        EXPECT_EQ(outcome.message, c.message ? c.message : "") << c.name;
        // This covers the empty payload too, where supported is false although the result is an
        // error.
        if (!c.supported) {
            // An ignored payload leaves the defaults in place.
            GainMapPtr defaults(kestGainMapCreate());
            EXPECT_TRUE(kestGainMapMetadataEqual(read.get(), defaults.get())) << c.name;
        }
    }
}

// A refused map must leave payload as it was passed in, null and 0, so the caller gets no partial
// output and has nothing to free.
TEST(ToneMapPayload, WriterRefusesInvalidMetadataWithoutWriting)
{
    GainMapPtr gainMap = makeGainMap();
    gainMap->useBaseColorSpace = 2;
    kestRWData payload = { nullptr, 0 };
    kestDiagnostics diag = {};
    EXPECT_EQ(kestWriteToneMappedImagePayload(&payload, gainMap.get(), &diag), KEST_RESULT_INVALID_ARGUMENT);
    EXPECT_STREQ(diag.error, "useBaseColorSpace is 2 in gain map metadata");
    EXPECT_EQ(payload.data, nullptr);
    EXPECT_EQ(payload.size, 0u);
}

// The gain map is created outside the inner scope, so the injected failure hits an allocation made
// by the writer. Diagnostics are null, and the error code must still come back.
TEST(ToneMapPayload, WriterReportsAllocationFailure)
{
    GainMapPtr gainMap = makeGainMap();
    kestRWData payload = { nullptr, 0 };
    {
        ScopedAllocationFailure failure(1);
        EXPECT_EQ(kestWriteToneMappedImagePayload(&payload, gainMap.get(), nullptr), KEST_RESULT_OUT_OF_MEMORY);
    }
    EXPECT_EQ(payload.data, nullptr);
}

// The two functions compare separate sets of fields: one the tone mapping fractions, the other the
// description of the alternate image. A changed field may affect the result of its own function
// and must leave the other one true.
TEST(ToneMapEquality, MetadataAndAlternateDescription)
{
    struct Case {
        const char * name;
        std::function<void(kestGainMap *)> change;
        bool metadataEqual;
        bool altEqual;
    };
    // Fractions are compared term by term, not by value: 34/38 is 17/19 with both terms doubled,
    // and it counts as different.
    const Case cases[] = {
        { "same", [](kestGainMap *) {}, true, true },
        { "useBaseColorSpace is not compared", [](kestGainMap * g) { g->useBaseColorSpace = KEST_TRUE; }, true, true },
        { "base headroom", [](kestGainMap * g) { g->baseHdrHeadroom.n++; }, false, true },
        { "alternate headroom", [](kestGainMap * g) { g->alternateHdrHeadroom.d++; }, false, true },
        { "equal value, other terms", [](kestGainMap * g) { g->gainMapGamma[2] = { 34, 38 }; }, false, true },
        { "min of channel 2", [](kestGainMap * g) { g->gainMapMin[2].n++; }, false, true },
        { "alternate offset of channel 1", [](kestGainMap * g) { g->alternateOffset[1].d++; }, false, true },
        { "ICC bytes",
          [](kestGainMap * g) {
              // Same length as the profile both maps start with but a different last byte, so
              // comparing sizes alone would miss it.
              const uint8_t icc[] = { 1, 2, 4 };
              kestRWDataSet(&g->altICC, icc, sizeof(icc));
          },
          true, false },
        { "ICC size",
          [](kestGainMap * g) {
              // Begins with the same three bytes as the starting profile, so comparing the common
              // part alone would miss it.
              const uint8_t icc[] = { 1, 2, 3, 4 };
              kestRWDataSet(&g->altICC, icc, sizeof(icc));
          },
          true, false },
        { "primaries", [](kestGainMap * g) { g->altColorPrimaries = 9; }, true, false },
        { "transfer", [](kestGainMap * g) { g->altTransferCharacteristics = 16; }, true, false },
        { "matrix", [](kestGainMap * g) { g->altMatrixCoefficients = 9; }, true, false },
        { "range", [](kestGainMap * g) { g->altYUVRange = KEST_RANGE_LIMITED; }, true, false },
        { "depth", [](kestGainMap * g) { g->altDepth = 10; }, true, false },
        { "plane count", [](kestGainMap * g) { g->altPlaneCount = 3; }, true, false },
        { "max CLL", [](kestGainMap * g) { g->altCLLI.maxCLL = 1000; }, true, false },
        { "max PALL", [](kestGainMap * g) { g->altCLLI.maxPALL = 400; }, true, false },
    };
    const uint8_t icc[] = { 1, 2, 3 };
    for (const Case & c : cases) {
        GainMapPtr a = makeGainMap();
        GainMapPtr b = makeGainMap();
        // Both maps start with the same profile, so a difference can come from nothing but the
        // change made to b.
        ASSERT_EQ(kestRWDataSet(&a->altICC, icc, sizeof(icc)), KEST_RESULT_OK);
        ASSERT_EQ(kestRWDataSet(&b->altICC, icc, sizeof(icc)), KEST_RESULT_OK);
        c.change(b.get());
        EXPECT_EQ(bool(kestGainMapMetadataEqual(a.get(), b.get())), c.metadataEqual) << c.name;
        // Swapping the arguments must not change the answer.
        EXPECT_EQ(bool(kestGainMapMetadataEqual(b.get(), a.get())), c.metadataEqual) << c.name;
        EXPECT_EQ(bool(kestGainMapAltMetadataEqual(a.get(), b.get())), c.altEqual) << c.name;
    }

    // Two gain maps without an alternate ICC compare equal.
    GainMapPtr a(kestGainMapCreate());
    GainMapPtr b(kestGainMapCreate());
    EXPECT_TRUE(kestGainMapAltMetadataEqual(a.get(), b.get()));
}
