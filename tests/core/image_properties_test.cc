/*
 * Checks the properties attached to an image, the defaults of a gain map, and how copying and
 * adding properties behave when memory runs out. The property tests add entries through the public
 * calls and then read the stored list directly. The memory tests fail one chosen allocation at a
 * time, so they depend on how many allocations a call makes and in which order.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/image.h"
#include "core/memory.h"
#include "kest/kest.h"
#include "support/alloc_failure.h"

namespace {
using ImagePtr = Owned<kestImage, kestImageDestroy>;
}

TEST(OpaqueProperty, KnownBoxTypesAreRefused)
{
    ImagePtr image(kestImageCreateEmpty());
    const uint8_t payload[] = { 1, 2, 3 };
    // Types the library knows are refused here, including \"uuid\", which has its own call that
    // also takes the 16-byte user type.
    for (const char * known : { "ispe", "uuid", "mdat", "ftyp", "clli" }) {
        EXPECT_EQ(kestImageAddOpaqueProperty(image.get(), reinterpret_cast<const uint8_t *>(known), payload, 3),
                  KEST_RESULT_INVALID_ARGUMENT)
            << known;
    }
    const uint8_t abcd[4] = { 'a', 'b', 'c', 'd' };
    ASSERT_EQ(kestImageAddOpaqueProperty(image.get(), abcd, payload, 3), KEST_RESULT_OK);
    // A null payload is fine when its size is zero. The property is still added, so the count
    // reaches 2.
    ASSERT_EQ(kestImageAddOpaqueProperty(image.get(), abcd, nullptr, 0), KEST_RESULT_OK);
    ASSERT_EQ(image->numProperties, 2u);
    const uint8_t zero[16] = {};
    EXPECT_EQ(memcmp(image->properties[0].usertype, zero, 16), 0);
    EXPECT_EQ(memcmp(image->properties[0].boxPayload.data, payload, 3), 0);
    EXPECT_EQ(image->properties[1].boxPayload.size, 0u);
}

TEST(UUIDProperty, VersionAndVariantAreChecked)
{
    ImagePtr image(kestImageCreateEmpty());
    uint8_t uuid[16] = {};
    uuid[6] = 0x40; // version 4
    uuid[8] = 0x80; // variant 10
    struct Case {
        uint8_t byte6, byte8;
        kestResult expected;
    };
    // The high half of byte 6 is the version and must be 1 to 8, so 0x8F passes and 0x00 and 0x90
    // fail. The top two bits of byte 8 must be 10, so 0x80 and 0xBF pass, while 0x40 (01) and 0xC0
    // (11) fail. The remaining bits are free.
    const Case cases[] = {
        { 0x40, 0x80, KEST_RESULT_OK },      { 0x4F, 0xBF, KEST_RESULT_OK },
        { 0x10, 0x80, KEST_RESULT_OK },      { 0x8F, 0x80, KEST_RESULT_OK },
        { 0x40, 0x40, KEST_RESULT_INVALID_ARGUMENT }, { 0x40, 0xC0, KEST_RESULT_INVALID_ARGUMENT },
        { 0x00, 0x80, KEST_RESULT_INVALID_ARGUMENT }, { 0x90, 0x80, KEST_RESULT_INVALID_ARGUMENT },
    };
    for (const Case & c : cases) {
        uuid[6] = c.byte6;
        uuid[8] = c.byte8;
        EXPECT_EQ(kestImageAddUUIDProperty(image.get(), uuid, uuid, 4), c.expected) << int(c.byte6) << " " << int(c.byte8);
    }
    // Refused calls add nothing, so the four accepted rows are entries 0 to 3 and the last of them
    // holds 0x8F unmasked.
    ASSERT_EQ(image->numProperties, 4u);
    EXPECT_EQ(memcmp(image->properties[0].boxtype, "uuid", 4), 0);
    EXPECT_EQ(image->properties[3].usertype[6], 0x8F);
}

TEST(GainMap, Defaults)
{
    kestGainMap * gainMap = kestGainMapCreate();
    ASSERT_NE(gainMap, nullptr);
    for (int c = 0; c < 3; ++c) {
        // Denominators start at 1 so that a gain map nobody has filled in still holds valid
        // fractions.
        EXPECT_EQ(gainMap->gainMapMin[c].n, 0);
        EXPECT_EQ(gainMap->gainMapMin[c].d, 1u);
        EXPECT_EQ(gainMap->gainMapMax[c].d, 1u);
        EXPECT_EQ(gainMap->gainMapGamma[c].n, 1u);
        EXPECT_EQ(gainMap->gainMapGamma[c].d, 1u);
        EXPECT_EQ(gainMap->baseOffset[c].d, 1u);
        EXPECT_EQ(gainMap->alternateOffset[c].d, 1u);
    }
    EXPECT_EQ(gainMap->baseHdrHeadroom.d, 1u);
    EXPECT_EQ(gainMap->alternateHdrHeadroom.d, 1u);
    EXPECT_TRUE(gainMap->useBaseColorSpace);
    EXPECT_EQ(gainMap->altColorPrimaries, 2);
    EXPECT_EQ(gainMap->altTransferCharacteristics, 2);
    EXPECT_EQ(gainMap->altMatrixCoefficients, 2);
    EXPECT_EQ(gainMap->altYUVRange, KEST_RANGE_FULL);
    EXPECT_EQ(gainMap->image, nullptr);
    kestGainMapDestroy(gainMap);
    kestGainMapDestroy(nullptr);
}

// Fails every allocation of a full deep copy in turn: each failure is reported as out of memory
// and leaves a destination that destroys cleanly (the sanitizer build checks for leaks).
TEST(OutOfMemory, EveryAllocationOfImageCopy)
{
    ImagePtr src(kestImageCreate(6, 4, 10, KEST_PIXEL_FORMAT_YUV420));
    ASSERT_EQ(kestImageAllocatePlanes(src.get(), KEST_PLANES_ALL), KEST_RESULT_OK);
    const uint8_t bytes[] = { 1, 2, 3, 4 };
    const uint8_t abcd[4] = { 'a', 'b', 'c', 'd' };
    ASSERT_EQ(kestImageSetProfileICC(src.get(), bytes, 4), KEST_RESULT_OK);
    ASSERT_EQ(kestImageSetMetadataXMP(src.get(), bytes, 3), KEST_RESULT_OK);
    ASSERT_EQ(kestRWDataSet(&src->exif, bytes, 2), KEST_RESULT_OK);
    ASSERT_EQ(kestImageAddOpaqueProperty(src.get(), abcd, bytes, 4), KEST_RESULT_OK);
    // From here the gain map belongs to src, so nothing in the test destroys it separately.
    src->gainMap = kestGainMapCreate();
    ASSERT_EQ(kestRWDataSet(&src->gainMap->altICC, bytes, 4), KEST_RESULT_OK);
    src->gainMap->image = kestImageCreate(3, 2, 8, KEST_PIXEL_FORMAT_YUV444);
    ASSERT_EQ(kestImageAllocatePlanes(src->gainMap->image, KEST_PLANES_YUV), KEST_RESULT_OK);

    // Created outside the counted block, so that its own allocation does not add to the total.
    ImagePtr counted(kestImageCreateEmpty());
    const uint64_t allocations = countAllocations([&] {
        ASSERT_EQ(kestImageCopy(counted.get(), src.get(), KEST_PLANES_ALL), KEST_RESULT_OK);
    });
    // icc, exif, xmp, property list and payload, 3 planes, alpha, gain map, altICC, its image, 3 planes.
    ASSERT_EQ(allocations, 15u);
    for (uint64_t n = 1; n <= allocations; ++n) {
        ImagePtr dst(kestImageCreateEmpty());
        // Declared after dst, so creating dst is not counted. It also goes out of scope first, so
        // failure injection has ended by the time dst is destroyed, half copied.
        ScopedAllocationFailure fail(n);
        EXPECT_EQ(kestImageCopy(dst.get(), src.get(), KEST_PLANES_ALL), KEST_RESULT_OUT_OF_MEMORY) << n;
    }
}

TEST(OutOfMemory, CreateAndPushProperty)
{
    {
        // The failure hits the first allocation and no later one, so the image is refused and the
        // gain map right after it succeeds.
        ScopedAllocationFailure fail(1);
        EXPECT_EQ(kestImageCreateEmpty(), nullptr);
        kestGainMap * gainMap = kestGainMapCreate();
        EXPECT_NE(gainMap, nullptr) << "only one allocation fails";
        kestGainMapDestroy(gainMap);
    }
    ImagePtr image(kestImageCreateEmpty());
    const uint8_t abcd[4] = { 'a', 'b', 'c', 'd' };
    const uint8_t bytes[] = { 1, 2 };
    {
        // The first allocation is the property list itself, so no entry exists after it fails.
        ScopedAllocationFailure fail(1);
        EXPECT_EQ(kestImageAddOpaqueProperty(image.get(), abcd, bytes, 2), KEST_RESULT_OUT_OF_MEMORY);
        EXPECT_EQ(image->numProperties, 0u);
    }
    {
        // The list now gets its memory and the payload copy is what fails. A caller that sees the
        // error may therefore still find one more property than before.
        ScopedAllocationFailure fail(2);
        EXPECT_EQ(kestImageAddOpaqueProperty(image.get(), abcd, bytes, 2), KEST_RESULT_OUT_OF_MEMORY);
        ASSERT_EQ(image->numProperties, 1u); // the entry stays, with an empty payload
        EXPECT_EQ(image->properties[0].boxPayload.size, 0u);
    }
}
