#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "pixel/row_slices.h"

namespace {

struct Coverage {
    uint32_t bandRows;
    uint32_t threads;
    bool fixed = false; // band k must run on thread k % threads
    std::vector<std::atomic<int>> timesSeen;
    std::atomic<int> misplaced{ 0 };
    explicit Coverage(uint32_t height, uint32_t rows, uint32_t threadCount) : bandRows(rows), threads(threadCount), timesSeen(height) {}
};

void countRows(void * context, uint32_t slice, uint32_t firstRow, uint32_t rowCount)
{
    Coverage * c = static_cast<Coverage *>(context);
    // Bands start on multiples of the band height and are whole, but for the last one.
    if (slice >= c->threads || firstRow % c->bandRows != 0 || rowCount == 0 || rowCount > c->bandRows ||
        (rowCount < c->bandRows && firstRow + rowCount != c->timesSeen.size()) || (c->fixed && slice != firstRow / c->bandRows % c->threads)) {
        ++c->misplaced;
    }
    for (uint32_t y = firstRow; y < firstRow + rowCount && y < c->timesSeen.size(); ++y) {
        ++c->timesSeen[y];
    }
}

// Every row in exactly one band, whatever the height, band height and thread count; with fixed
// bands, each on its own thread.
TEST(RowBands, EveryRowOnce)
{
    for (bool fixed : { false, true }) {
        const uint32_t heights[] = { 1, 31, 32, 33, 100, 2160 };
        for (uint32_t height : heights) {
            for (uint32_t bandRows : { 1u, 16u, 32u }) {
                for (int32_t maxThreads : { 0, 1, 2, 5, 64 }) {
                    SCOPED_TRACE(std::to_string(height) + " rows in bands of " + std::to_string(bandRows) + ", " + std::to_string(maxThreads) + " threads" + (fixed ? ", fixed" : ""));
                    const uint32_t threads = kestRowBandThreadCount(height, bandRows, maxThreads);
                    EXPECT_GE(threads, 1u);
                    EXPECT_LE(threads, kMaxRowSlices);
                    EXPECT_LE(threads, (height + bandRows - 1) / bandRows);
                    Coverage coverage(height, bandRows, threads);
                    coverage.fixed = fixed;
                    (fixed ? kestRunRowBandsFixed : kestRunRowBands)(height, bandRows, maxThreads, countRows, &coverage);
                    EXPECT_EQ(coverage.misplaced.load(), 0);
                    int rowsNotOnce = 0;
                    for (const std::atomic<int> & seen : coverage.timesSeen) {
                        rowsNotOnce += seen.load() != 1;
                    }
                    EXPECT_EQ(rowsNotOnce, 0);
                }
            }
        }
    }
}

} // namespace
