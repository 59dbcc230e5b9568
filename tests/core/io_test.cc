/*
 * Checks the memory and file readers through the read callback of kestIO, which takes flags, an
 * offset, a size and a view to fill. Both clamp a read that passes the end, give an empty view
 * exactly at the end, and refuse offsets beyond it or nonzero flags. They differ in how long a
 * view lasts: memory views point into the caller's bytes, while file views share one buffer that
 * the next read overwrites. Allocation failures are injected to check what creation and growth
 * return.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "kest/kest.h"
#include "support/alloc_failure.h"

namespace {

using IOPtr = Owned<kestIO, kestIODestroy>;

// The file reader's buffer lies right after its kestIO; the tests read its size through the view.
class TempFile
{
public:
    // Byte i holds i * 13 modulo 256, so a test can work out the expected byte from its offset
    // alone.
    explicit TempFile(size_t size)
    {
        char name[] = "/tmp/kest_io_test_XXXXXX";
        // mkstemp replaces the X's in the array, so the path is copied only after this call.
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path_ = name;
        FILE * f = fdopen(fd, "wb");
        for (size_t i = 0; i < size; ++i) {
            fputc(static_cast<int>(i * 13 & 0xFF), f);
        }
        // Flushes the bytes before a reader opens the path, and closes fd too, which the stream
        // took over.
        fclose(f);
    }
    ~TempFile() { remove(path_.c_str()); }
    const char * path() const { return path_.c_str(); }

private:
    std::string path_;
};

} // namespace

TEST(MemoryReader, ReadsViewsWithoutCopying)
{
    const uint8_t bytes[10] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    IOPtr io(kestIOCreateMemoryReader(bytes, sizeof(bytes)));
    ASSERT_TRUE(io);
    EXPECT_EQ(io->sizeHint, 10u);
    EXPECT_TRUE(io->persistent);
    EXPECT_EQ(io->write, nullptr);
    EXPECT_EQ(io->data, nullptr);

    kestROData view;
    ASSERT_EQ(io->read(io.get(), 0, 4, 100, &view), KEST_RESULT_OK);
    // Pointer equality proves that nothing was copied. Of the 100 bytes asked for, 10 - 4 = 6
    // remain.
    EXPECT_EQ(view.data, bytes + 4);
    EXPECT_EQ(view.size, 6u);
    ASSERT_EQ(io->read(io.get(), 0, 10, 5, &view), KEST_RESULT_OK);
    EXPECT_EQ(view.size, 0u);
    EXPECT_EQ(io->read(io.get(), 0, 11, 1, &view), KEST_RESULT_IO_ERROR);
    EXPECT_EQ(io->read(io.get(), 1, 0, 1, &view), KEST_RESULT_IO_ERROR);
    // Offset plus size would wrap to 0 here, so a bounds check on the sum would let this read
    // through.
    EXPECT_EQ(io->read(io.get(), 0, UINT64_MAX, 1, &view), KEST_RESULT_IO_ERROR);
}

TEST(MemoryReader, EmptyBuffer)
{
    IOPtr io(kestIOCreateMemoryReader(nullptr, 0));
    ASSERT_TRUE(io);
    EXPECT_EQ(io->sizeHint, 0u);
    EXPECT_TRUE(io->persistent);
    kestROData view;
    ASSERT_EQ(io->read(io.get(), 0, 0, 16, &view), KEST_RESULT_OK);
    EXPECT_EQ(view.size, 0u);
}

TEST(FileReader, ReadsClampsAndReusesItsBuffer)
{
    // Declared before the reader, so the reader is destroyed before the file is removed.
    TempFile file(5000);
    IOPtr io(kestIOCreateFileReader(file.path()));
    ASSERT_TRUE(io);
    EXPECT_EQ(io->sizeHint, 5000u);
    EXPECT_FALSE(io->persistent);

    kestROData view;
    ASSERT_EQ(io->read(io.get(), 0, 4000, 3000, &view), KEST_RESULT_OK);
    ASSERT_EQ(view.size, 1000u);
    // 4000 * 13 = 52000, which is 32 modulo 256.
    EXPECT_EQ(view.data[0], static_cast<uint8_t>(4000 * 13));

    ASSERT_EQ(io->read(io.get(), 0, 0, 4000, &view), KEST_RESULT_OK);
    const uint8_t * const big = view.data;
    ASSERT_EQ(io->read(io.get(), 0, 100, 10, &view), KEST_RESULT_OK);
    EXPECT_EQ(view.data, big) << "the buffer does not shrink or move for a smaller read";
    EXPECT_EQ(view.data[0], static_cast<uint8_t>(100 * 13));

    kestROData first;
    ASSERT_EQ(io->read(io.get(), 0, 1, 1, &first), KEST_RESULT_OK);
    kestROData second;
    ASSERT_EQ(io->read(io.get(), 0, 2, 1, &second), KEST_RESULT_OK);
    EXPECT_EQ(first.data[0], static_cast<uint8_t>(2 * 13)) << "a later read overwrites an earlier view";

    ASSERT_EQ(io->read(io.get(), 0, 5000, 10, &view), KEST_RESULT_OK);
    EXPECT_EQ(view.size, 0u);
    EXPECT_EQ(io->read(io.get(), 0, 5001, 10, &view), KEST_RESULT_IO_ERROR);
    EXPECT_EQ(io->read(io.get(), 2, 0, 10, &view), KEST_RESULT_IO_ERROR);
}

TEST(FileReader, GrowthFailureIsOutOfMemory)
{
    TempFile file(3000);
    IOPtr io(kestIOCreateFileReader(file.path()));
    ASSERT_TRUE(io);
    kestROData view;
    // Set up after creation so that the failure hits the read's buffer growth and not the reader's
    // own allocations.
    ScopedAllocationFailure fail(1);
    EXPECT_EQ(io->read(io.get(), 0, 0, 2000, &view), KEST_RESULT_OUT_OF_MEMORY);
}

TEST(FileReader, CreationFailuresGiveNullAndLeakNothing)
{
    EXPECT_EQ(kestIOCreateFileReader("/nonexistent/kest/file.avif"), nullptr);
    TempFile file(10);
    for (uint64_t n : { 1, 2 }) { // the record, then its buffer
        ScopedAllocationFailure fail(n);
        EXPECT_EQ(kestIOCreateFileReader(file.path()), nullptr) << n;
    }
}

TEST(IODestroy, NullAndMissingDestroyAreIgnored)
{
    kestIODestroy(nullptr);
    // With no destroy callback the call must leave the struct alone, which matters here because it
    // lives on the stack.
    kestIO custom = {};
    kestIODestroy(&custom);
}
