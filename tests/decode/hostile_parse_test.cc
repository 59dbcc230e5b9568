// Whole corpus files, cut short and corrupted, through kestDecoderParse over the memory reader:
// the walk, the box parsers, the item size checks and image selection must end with a result
// code, never read outside the file (each variant lives in a heap buffer of exactly its size, so
// the address sanitizer sees any such read), never leak, and never allocate for a size or count
// that the file only claims.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "container/meta.h"
#include "core/memory.h"
#include "decode/decoder.h"
#include "kest/kest.h"
#include "support/alloc_failure.h"
#include "support/corpus.h"

using namespace kest_test;

namespace {

using DecoderPtr = Owned<kestDecoder, kestDecoderDestroy>;

// Files whose interpreted boxes ('ftyp', 'meta', 'moov') end before this are cut at every length
// up to that end; others at an even spread of kSpreadLengths lengths.
constexpr size_t kEveryLengthLimit = 4096;
constexpr size_t kSpreadLengths = 1024;
// Cuts inside the media data, after the interpreted boxes: item and sample reads run short.
constexpr size_t kLengthsPastBoxes = 8;
constexpr size_t kCorruptionsPerFile = 64;

// The largest single allocation a parse may make: a fixed allowance for the records created up
// front plus a linear amount per byte of file. Sample records (one per 4-byte 'stsz' entry) are
// the densest thing a file can describe; a size or count the file merely claims must not add more.
constexpr uint64_t kFixedAllowance = 256 * 1024;
constexpr uint64_t kBytesPerFileByte = 16;

struct Outcome {
    kestResult result;
    std::string error;
    uint64_t largestAllocation;
    bool bareParseFailureExpected;
};

// Image selection refuses two things with a bare KEST_RESULT_BMFF_PARSE_FAILED: a coded sample of
// size 0, and bytes after the fields of a 'grid' payload. Whether either can be the cause is seen
// in what the failed parse left behind.
bool mayFailParseWithoutMessage(const kestDecoder * decoder)
{
    const kestDecoderData * data = decoder->data;
    if (!data) {
        return false;
    }
    for (uint32_t t = 0; t < data->tiles.count; ++t) {
        const kestArray & samples = kestArrayAt<kestTile>(&data->tiles, t)->input->samples;
        for (uint32_t i = 0; i < samples.count; ++i) {
            if (kestArrayAt<kestDecodeSample>(&samples, i)->size == 0) {
                return true;
            }
        }
    }
    for (uint32_t i = 0; i < data->meta->items.count; ++i) {
        const kestDecoderItem * item = *kestArrayAt<kestDecoderItem *>(&data->meta->items, i);
        if (item->id == data->meta->primaryItemID && memcmp(item->type, "grid", 4) == 0) {
            return true;
        }
    }
    return false;
}

// Parses bytes (which the caller keeps in a buffer of exactly their size) as a whole file. Every
// other parse lets the faults of early writers pass (KEST_STRICT_OLD_WRITER_FAULTS cleared),
// which must be no less safe.
Outcome parseWholeFile(const std::vector<uint8_t> & bytes, bool relaxed)
{
    DecoderPtr decoder(kestDecoderCreate());
    EXPECT_TRUE(decoder);
    if (!decoder) {
        return { KEST_RESULT_OUT_OF_MEMORY, "", 0, false };
    }
    if (relaxed) {
        decoder->strictFlags &= ~static_cast<uint32_t>(KEST_STRICT_OLD_WRITER_FAULTS);
    }
    EXPECT_EQ(kestDecoderSetIOMemory(decoder.get(), bytes.data(), bytes.size()), KEST_RESULT_OK);
    kestTestResetAllocationCount();
    const kestResult result = kestDecoderParse(decoder.get());
    const uint64_t largestAllocation = kestTestLargestAllocation();
    return { result, decoder->diag.error, largestAllocation, mayFailParseWithoutMessage(decoder.get()) };
}

// Failures that are about the input source or the data not being there yet; everything else
// comes from what the file says.
bool isAboutAvailability(kestResult result)
{
    return result == KEST_RESULT_OUT_OF_MEMORY || result == KEST_RESULT_WAITING_ON_IO || result == KEST_RESULT_TRUNCATED_DATA ||
           result == KEST_RESULT_IO_ERROR || result == KEST_RESULT_IO_NOT_SET;
}

// The failures a corrupted 'meta' or 'moov' content may end with without explaining itself: the
// file-type check, the tile count and cell layout of a grid and the stored offset of an Exif
// payload are refused with a bare result, and so are the parse failures described above.
bool mayFailSilently(const Outcome & outcome)
{
    switch (outcome.result) {
        case KEST_RESULT_INVALID_FTYP:
        case KEST_RESULT_INVALID_IMAGE_GRID:
        case KEST_RESULT_INVALID_EXIF_PAYLOAD:
            return true;
        case KEST_RESULT_BMFF_PARSE_FAILED:
            return outcome.bareParseFailureExpected;
        default:
            return isAboutAvailability(outcome.result);
    }
}

class HostileParse : public ::testing::Test
{
protected:
    void SetUp() override
    {
        paths_ = corpusFiles();
        if (paths_.empty()) {
            GTEST_SKIP() << "no corpus at " << corpusDirectory();
        }
    }

    // Checks what every variant must satisfy; messageRequired adds that a failure caused by what
    // the file says comes with its reason.
    void expectClean(const Outcome & outcome, size_t fileSize, bool messageRequired, const std::string & what)
    {
        ASSERT_GE(outcome.result, KEST_RESULT_OK) << what;
        ASSERT_LE(outcome.result, KEST_RESULT_DECODE_SAMPLE_TRANSFORM_FAILED) << what;
        ASSERT_NE(outcome.result, KEST_RESULT_INTERNAL_ERROR) << what << ": " << outcome.error;
        ASSERT_LE(outcome.largestAllocation, kFixedAllowance + kBytesPerFileByte * fileSize) << what;
        if (messageRequired && outcome.result != KEST_RESULT_OK && outcome.error.empty()) {
            ASSERT_TRUE(mayFailSilently(outcome)) << what << ": " << kestResultToString(outcome.result) << " without a message";
        }
    }

    std::vector<std::string> paths_;
};

// The end of the last box the walk reads in full.
size_t interpretedEnd(const std::vector<TopLevelBox> & boxes)
{
    uint64_t end = 0;
    for (const TopLevelBox & box : boxes) {
        if (box.type == "ftyp" || box.type == "meta" || box.type == "moov") {
            end = std::max(end, box.contentOffset + box.contentSize);
        }
    }
    return static_cast<size_t>(end);
}

std::vector<size_t> truncationLengths(size_t fileSize, size_t boxesEnd)
{
    std::vector<size_t> lengths;
    if (boxesEnd <= kEveryLengthLimit) {
        for (size_t length = 0; length <= boxesEnd && length < fileSize; ++length) {
            lengths.push_back(length);
        }
    } else {
        for (size_t i = 0; i < kSpreadLengths; ++i) {
            lengths.push_back(boxesEnd * i / kSpreadLengths);
        }
    }
    for (size_t i = 1; i <= kLengthsPastBoxes && boxesEnd < fileSize; ++i) {
        lengths.push_back(boxesEnd + (fileSize - boxesEnd) * i / (kLengthsPastBoxes + 1));
    }
    return lengths;
}

struct ByteRange {
    size_t begin;
    size_t end;
};

// Writes 1 to 4 hostile bytes inside the given ranges; values that make counts and sizes huge or
// zero are the ones most likely to find a fault, so they come up more often than random bytes.
// Returns the original bytes so that the caller can restore them.
std::vector<std::pair<size_t, uint8_t>> corrupt(std::vector<uint8_t> * file, const std::vector<ByteRange> & ranges, std::mt19937 & random)
{
    std::vector<std::pair<size_t, uint8_t>> saved;
    const uint32_t changes = 1 + random() % 4;
    for (uint32_t c = 0; c < changes; ++c) {
        const ByteRange & range = ranges[random() % ranges.size()];
        const size_t at = range.begin + random() % (range.end - range.begin);
        saved.emplace_back(at, (*file)[at]);
        uint8_t & byte = (*file)[at];
        switch (random() % 4) {
            case 0:
                byte = 0xFF;
                break;
            case 1:
                byte = 0x00;
                break;
            case 2:
                byte ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            default:
                byte = static_cast<uint8_t>(random());
                break;
        }
    }
    return saved;
}

void restore(std::vector<uint8_t> * file, const std::vector<std::pair<size_t, uint8_t>> & saved)
{
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        (*file)[it->first] = it->second;
    }
}

TEST_F(HostileParse, TruncatedFiles)
{
    size_t parses = 0;
    for (const std::string & path : paths_) {
        std::vector<uint8_t> file;
        ASSERT_TRUE(readFile(path, &file)) << path;
        const size_t boxesEnd = interpretedEnd(topLevelBoxes(file));
        for (size_t length : truncationLengths(file.size(), boxesEnd)) {
            const std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
            const std::string what = corpusRelativePath(path) + " cut to " + std::to_string(length);
            expectClean(parseWholeFile(cut, parses % 2 == 1), cut.size(), false, what);
            if (HasFatalFailure()) {
                return;
            }
            ++parses;
        }
    }
    EXPECT_GE(parses, paths_.size() * 100);
}

// Corruptions inside the 'ftyp', 'meta' and 'moov' boxes, headers included: anything but a crash,
// a leak or an outsized allocation is acceptable. Corruptions confined to the content of 'meta' or
// 'moov' leave the walk intact, so a failure they cause must also say why.
TEST_F(HostileParse, CorruptedFiles)
{
    std::mt19937 random(20240611);
    for (const std::string & path : paths_) {
        std::vector<uint8_t> file;
        ASSERT_TRUE(readFile(path, &file)) << path;
        std::vector<ByteRange> wholeBoxes;
        std::vector<ByteRange> contents;
        for (const TopLevelBox & box : topLevelBoxes(file)) {
            const size_t end = static_cast<size_t>(box.contentOffset + box.contentSize);
            if (box.type == "ftyp" || box.type == "meta" || box.type == "moov") {
                wholeBoxes.push_back({ static_cast<size_t>(box.offset), end });
            }
            if ((box.type == "meta" || box.type == "moov") && box.contentSize > 0) {
                contents.push_back({ static_cast<size_t>(box.contentOffset), end });
            }
        }
        ASSERT_FALSE(wholeBoxes.empty()) << path;
        for (size_t i = 0; i < kCorruptionsPerFile; ++i) {
            const bool contentOnly = (i % 2 == 1) && !contents.empty();
            const auto saved = corrupt(&file, contentOnly ? contents : wholeBoxes, random);
            const std::string what = corpusRelativePath(path) + (contentOnly ? " content" : " box") + " corruption " + std::to_string(i);
            expectClean(parseWholeFile(file, i % 4 >= 2), file.size(), contentOnly, what);
            if (HasFatalFailure()) {
                return;
            }
            restore(&file, saved);
        }
    }
}

} // namespace
