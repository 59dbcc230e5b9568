/*
 * Checks the byte buffer and the growable array: sizes of zero, growth, and what is left after an
 * allocation fails. The buffer tests start from a null pointer with size zero and end with the
 * storage released, by a resize to zero or an explicit free. Failures come from a scoped object
 * that makes a chosen allocation inside its block fail, so the checks after the block run with
 * allocation working again.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/array.h"
#include "kest/kest.h"
#include "support/alloc_failure.h"

TEST(Alloc, ZeroBytesIsNull)
{
    EXPECT_EQ(kestAlloc(0), nullptr);
    kestFree(nullptr);
}

TEST(RWData, ReallocKeepsPrefixAndPointerRules)
{
    kestRWData raw = { nullptr, 0 };
    EXPECT_EQ(kestRWDataRealloc(&raw, 0), KEST_RESULT_OK);
    EXPECT_EQ(raw.data, nullptr);

    const uint8_t bytes[] = { 1, 2, 3, 4, 5 };
    ASSERT_EQ(kestRWDataSet(&raw, bytes, sizeof(bytes)), KEST_RESULT_OK);
    uint8_t * const before = raw.data;
    EXPECT_EQ(kestRWDataRealloc(&raw, 5), KEST_RESULT_OK);
    EXPECT_EQ(raw.data, before); // same size: untouched

    // Growth promises nothing about the three new bytes, so just the first 5 are compared.
    ASSERT_EQ(kestRWDataRealloc(&raw, 8), KEST_RESULT_OK);
    EXPECT_EQ(raw.size, 8u);
    EXPECT_EQ(memcmp(raw.data, bytes, 5), 0);

    ASSERT_EQ(kestRWDataRealloc(&raw, 2), KEST_RESULT_OK);
    EXPECT_EQ(raw.size, 2u);
    EXPECT_EQ(raw.data[0], 1);
    EXPECT_EQ(raw.data[1], 2);

    ASSERT_EQ(kestRWDataRealloc(&raw, 0), KEST_RESULT_OK);
    EXPECT_EQ(raw.data, nullptr);
    EXPECT_EQ(raw.size, 0u);
}

TEST(RWData, SetWithZeroCountFreesEvenWithSource)
{
    kestRWData raw = { nullptr, 0 };
    const uint8_t bytes[] = { 7, 8 };
    ASSERT_EQ(kestRWDataSet(&raw, bytes, 2), KEST_RESULT_OK);
    EXPECT_EQ(kestRWDataSet(&raw, bytes, 0), KEST_RESULT_OK);
    EXPECT_EQ(raw.data, nullptr);
    EXPECT_EQ(raw.size, 0u);
}

TEST(RWData, FailedGrowthKeepsOldContents)
{
    kestRWData raw = { nullptr, 0 };
    const uint8_t bytes[] = { 9, 8, 7 };
    ASSERT_EQ(kestRWDataSet(&raw, bytes, 3), KEST_RESULT_OK);
    {
        ScopedAllocationFailure fail(1);
        EXPECT_EQ(kestRWDataRealloc(&raw, 100), KEST_RESULT_OUT_OF_MEMORY);
    }
    ASSERT_EQ(raw.size, 3u);
    EXPECT_EQ(memcmp(raw.data, bytes, 3), 0);
    {
        // Replacing 3 bytes with 4 needs new storage. The old bytes must survive its failure, so
        // they cannot be released before the new block is in hand.
        ScopedAllocationFailure fail(1);
        const uint8_t other[] = { 1, 1, 1, 1 };
        EXPECT_EQ(kestRWDataSet(&raw, other, 4), KEST_RESULT_OUT_OF_MEMORY);
    }
    EXPECT_EQ(memcmp(raw.data, bytes, 3), 0);
    kestRWDataFree(&raw);
    kestRWDataFree(&raw); // harmless twice
}

TEST(Array, CreateRules)
{
    kestArray array;
    ASSERT_TRUE(kestArrayCreate(&array, 0, 2));
    EXPECT_EQ(array.elementSize, 1u);
    kestArrayDestroy(&array);

    // A refused create still has to leave an initialised, empty array, because push and a repeated
    // destroy follow on it.
    EXPECT_FALSE(kestArrayCreate(&array, 4, 0));
    EXPECT_EQ(array.capacity, 0u);
    EXPECT_EQ(kestArrayPush(&array), nullptr); // zero capacity cannot grow
    kestArrayDestroy(&array);
    kestArrayDestroy(&array);
    EXPECT_EQ(array.elements, nullptr);
}

TEST(Array, PushGrowsAndElementsStartZeroed)
{
    struct Element {
        uint32_t a;
        uint8_t b[5];
    };
    kestArray array;
    ASSERT_TRUE(kestArrayCreate(&array, sizeof(Element), 1));
    for (int i = 0; i < 3; ++i) {
        Element * e = kestArrayPushTyped<Element>(&array);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->a, 0u);
        EXPECT_EQ(e->b[4], 0u);
        e->a = 100 + i;
        // Dirties the slot so that the push after the pop below, which reuses it, shows whether
        // push clears old contents.
        memset(e->b, 0xFF, sizeof(e->b));
    }
    EXPECT_EQ(array.count, 3u);
    // Doubling from 1 gives 2, then 4, so three elements leave one slot spare. Another growth rule
    // would change this number.
    EXPECT_EQ(array.capacity, 4u);
    EXPECT_EQ(kestArrayAt<Element>(&array, 2)->a, 102u);

    kestArrayPop(&array);
    Element * again = kestArrayPushTyped<Element>(&array);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->a, 0u);
    EXPECT_EQ(again->b[0], 0u);
    kestArrayDestroy(&array);
}

TEST(Array, FailedGrowthLeavesArrayAsItWas)
{
    kestArray array;
    ASSERT_TRUE(kestArrayCreate(&array, 8, 1));
    ASSERT_NE(kestArrayPush(&array), nullptr);
    // The single slot is taken, so the next push has to allocate.
    void * const storage = array.elements;
    {
        ScopedAllocationFailure fail(1);
        EXPECT_EQ(kestArrayPush(&array), nullptr);
    }
    EXPECT_EQ(array.elements, storage);
    EXPECT_EQ(array.count, 1u);
    EXPECT_EQ(array.capacity, 1u);
    kestArrayDestroy(&array);
}
