// Truncated and corrupted 'meta' and 'moov' boxes of the real corpus: the parsers must fail
// cleanly or succeed, never read outside the bytes they were given (the sanitizer build checks
// that), and never hold more memory than the box could describe.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "container/meta.h"
#include "container/movie.h"
#include "core/memory.h"
#include "support/corpus.h"

using namespace kest_test;

namespace {

using MetaPtr = Owned<kestMeta, kestMetaDestroy>;

// Boxes up to this size are cut at every length; larger ones at an even spread of this many.
constexpr size_t kEveryLengthLimit = 1024;
constexpr size_t kCorruptionsPerBox = 64;

// What a parsed model may hold: a fixed allowance for the containers created up front, plus a
// linear amount per byte of box content. Each byte can at most start a new item (about 1 KiB of
// records with its preallocated property list); a count read from the box must not add more.
constexpr uint64_t kFixedAllowance = 64 * 1024;
constexpr uint64_t kBytesPerContentByte = 1024;

uint64_t arrayBytes(const kestArray & array)
{
    return static_cast<uint64_t>(array.capacity) * array.elementSize;
}

uint64_t propertyListBytes(const kestArray & list, bool ownsPayloads)
{
    uint64_t bytes = arrayBytes(list);
    for (uint32_t i = 0; ownsPayloads && i < list.count; ++i) {
        const kestProperty * property = kestArrayAt<kestProperty>(&list, i);
        bytes += property->isOpaque ? property->opaque.boxPayload.size : 0;
    }
    return bytes;
}

uint64_t metaBytes(const kestMeta * meta)
{
    uint64_t bytes = sizeof(kestMeta) + arrayBytes(meta->items) + propertyListBytes(meta->properties, true) + meta->idat.size +
                     arrayBytes(meta->entityToGroups);
    for (uint32_t i = 0; i < meta->items.count; ++i) {
        const kestDecoderItem * item = *kestArrayAt<kestDecoderItem *>(&meta->items, i);
        bytes += sizeof(kestDecoderItem) + propertyListBytes(item->properties, false) + arrayBytes(item->extents);
    }
    for (uint32_t i = 0; i < meta->entityToGroups.count; ++i) {
        bytes += arrayBytes(kestArrayAt<kestEntityToGroup>(&meta->entityToGroups, i)->entityIDs);
    }
    return bytes;
}

uint64_t tracksBytes(const kestArray & tracks)
{
    uint64_t bytes = arrayBytes(tracks);
    for (uint32_t i = 0; i < tracks.count; ++i) {
        const kestTrack * track = kestArrayAt<kestTrack>(&tracks, i);
        bytes += track->meta ? metaBytes(track->meta) : 0;
        if (const kestSampleTable * table = track->sampleTable) {
            bytes += sizeof(kestSampleTable) + arrayBytes(table->chunks) + arrayBytes(table->sampleDescriptions) +
                     arrayBytes(table->sampleToChunks) + arrayBytes(table->sampleSizes) + arrayBytes(table->timeToSamples) +
                     arrayBytes(table->syncSamples);
            for (uint32_t d = 0; d < table->sampleDescriptions.count; ++d) {
                bytes += propertyListBytes(kestArrayAt<kestSampleDescription>(&table->sampleDescriptions, d)->properties, true);
            }
        }
    }
    return bytes;
}

bool isCleanResult(kestResult result)
{
    return result == KEST_RESULT_OK || result == KEST_RESULT_BMFF_PARSE_FAILED || result == KEST_RESULT_NOT_IMPLEMENTED ||
           result == KEST_RESULT_INVALID_IMAGE_GRID;
}

// Parses content as a box of the given type and checks the outcome. The content is copied into
// a buffer of exactly its size so that any read past it is caught by the address sanitizer. A
// 'meta' is parsed twice: as given, and letting the faults of early writers pass in an image
// sequence (KEST_STRICT_OLD_WRITER_FAULTS cleared), which must be no less safe.
void parseHostile(const std::string & type, const uint8_t * data, size_t size, uint64_t fileOffset, const std::string & what)
{
    const std::vector<uint8_t> exact(data, data + size);
    kestDiagnostics diag = {};
    kestResult result;
    uint64_t held;
    if (type == "meta") {
        kestDiagnostics notes = {};
        const kestOldWriterLeniency leniency = { true, true, &notes };
        MetaPtr relaxed(kestMetaCreate());
        ASSERT_TRUE(relaxed);
        result = kestParseMetaBox(relaxed.get(), fileOffset, exact.data(), exact.size(), &diag, &leniency);
        ASSERT_TRUE(isCleanResult(result)) << what << " (relaxed): " << kestResultToString(result);
        ASSERT_LE(metaBytes(relaxed.get()), kFixedAllowance + kBytesPerContentByte * size) << what << " (relaxed)";
        diag = {};
        MetaPtr meta(kestMetaCreate());
        ASSERT_TRUE(meta);
        result = kestParseMetaBox(meta.get(), fileOffset, exact.data(), exact.size(), &diag);
        held = metaBytes(meta.get());
    } else {
        kestArray tracks = {};
        ASSERT_TRUE(kestArrayCreate(&tracks, sizeof(kestTrack), 2));
        result = kestParseMovieBox(&tracks, fileOffset, exact.data(), exact.size(), 268435456, 32768, &diag);
        held = tracksBytes(tracks);
        kestTrackArrayDestroy(&tracks);
    }
    ASSERT_TRUE(isCleanResult(result)) << what << ": " << kestResultToString(result);
    if (result == KEST_RESULT_BMFF_PARSE_FAILED) {
        // A parse failure always says why.
        ASSERT_STRNE(diag.error, "") << what;
    }
    ASSERT_LE(held, kFixedAllowance + kBytesPerContentByte * size) << what;
}

std::vector<size_t> truncationLengths(size_t size)
{
    std::vector<size_t> lengths;
    if (size <= kEveryLengthLimit) {
        for (size_t length = 0; length < size; ++length) {
            lengths.push_back(length);
        }
    } else {
        for (size_t i = 0; i < kEveryLengthLimit; ++i) {
            lengths.push_back(size * i / kEveryLengthLimit);
        }
    }
    return lengths;
}

// The hostile variants of one box's content: values that make counts and sizes huge or zero are
// the ones most likely to find a fault, so they are written more often than random bytes.
std::vector<uint8_t> corrupt(const std::vector<uint8_t> & content, std::mt19937 & random)
{
    std::vector<uint8_t> mutated = content;
    const uint32_t changes = 1 + random() % 4;
    for (uint32_t c = 0; c < changes && !mutated.empty(); ++c) {
        const size_t at = random() % mutated.size();
        switch (random() % 4) {
            case 0:
                mutated[at] = 0xFF;
                break;
            case 1:
                mutated[at] = 0x00;
                break;
            case 2:
                mutated[at] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            default:
                mutated[at] = static_cast<uint8_t>(random());
                break;
        }
    }
    return mutated;
}

TEST(HostileInput, TruncatedAndCorruptedCorpusBoxes)
{
    const std::vector<std::string> files = corpusFiles();
    if (files.empty()) {
        GTEST_SKIP() << "no corpus at " << corpusDirectory();
    }
    std::mt19937 random(20240611);
    size_t boxesTried = 0;
    for (const std::string & path : files) {
        std::vector<uint8_t> file;
        ASSERT_TRUE(readFile(path, &file)) << path;
        for (const TopLevelBox & box : topLevelBoxes(file)) {
            if (box.type != "meta" && box.type != "moov") {
                continue;
            }
            ++boxesTried;
            const std::string name = corpusRelativePath(path) + " " + box.type;
            const uint8_t * content = file.data() + box.contentOffset;
            const size_t size = static_cast<size_t>(box.contentSize);
            for (size_t length : truncationLengths(size)) {
                parseHostile(box.type, content, length, box.contentOffset, name + " cut to " + std::to_string(length));
                if (HasFatalFailure()) {
                    return;
                }
            }
            const std::vector<uint8_t> original(content, content + size);
            for (size_t i = 0; i < kCorruptionsPerBox; ++i) {
                const std::vector<uint8_t> mutated = corrupt(original, random);
                parseHostile(box.type, mutated.data(), mutated.size(), box.contentOffset, name + " corruption " + std::to_string(i));
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }
    EXPECT_GE(boxesTried, files.size());
}

// Counts that claim far more entries than the box holds fail on the first missing entry, without
// allocating for the claim.
TEST(HostileInput, ClaimedCountsDoNotDriveAllocation)
{
    struct Case {
        const char * type;
        std::vector<uint8_t> content;
    };
    // Each content is a box's content whose count field says 0xFFFFFFFF (or 0xFFFF).
    const Case cases[] = {
        // 'meta' > hdlr, iinf (entry_count 65535, no entries).
        { "meta", { 0, 0, 0, 0, 0, 0, 0, 33, 'h', 'd', 'l', 'r', 0, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'c', 't', 0, 0, 0, 0, 0, 0, 0, 0,
                    0, 0, 0, 0, 0, 0, 0, 0, 14, 'i', 'i', 'n', 'f', 0, 0, 0, 0, 0xFF, 0xFF } },
        // 'moov' > trak > mdia > minf > stbl > stsz (sample_count 0xFFFFFFFF, no entries).
        { "moov", { 0, 0, 0, 60, 't', 'r', 'a', 'k', 0, 0, 0, 52, 'm', 'd', 'i', 'a', 0, 0, 0, 44, 'm', 'i', 'n', 'f', 0, 0, 0, 36, 's',
                    't', 'b', 'l', 0, 0, 0, 28, 's', 't', 's', 'z', 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 2 } },
    };
    for (const Case & c : cases) {
        parseHostile(c.type, c.content.data(), c.content.size(), 0, c.type);
    }
}

} // namespace
