// The sample table of a track (ISO/IEC 14496-12 'stbl'): chunk offsets, sample-to-chunk runs,
// sample sizes, durations, sync samples and the sample descriptions with their AV1 properties.
#include <cstring>

#include "container/movie.h"
#include "container/properties.h"
#include "container/stream.h"
#include "core/diagnostics.h"
#include "core/memory.h"
#include "core/result.h"

namespace {

// Returned for malformed content, as opposed to KEST_RESULT_OUT_OF_MEMORY, which the parsers below
// keep apart for allocation failures.
constexpr kestResult kParseFailed = KEST_RESULT_BMFF_PARSE_FAILED;
// Only a starting size. The tables are filled by pushing one entry at a time, so longer ones still
// fit.
constexpr uint32_t kTableInitialCapacity = 16;
constexpr uint32_t kSampleDescriptionsInitialCapacity = 2;
// SampleEntry (8 bytes) and VisualSampleEntry (70 bytes) fields before the child boxes.
constexpr size_t kVisualSampleEntrySize = 78;

using BoxStream = kestROByteStream;

// Pushes one slot and copies value into it. Entries are appended only once they have been read
// from the stream, so a count larger than the box really holds ends in a failed read and not in
// one huge allocation up front.
template <typename T>
kestResult append(kestArray * array, const T & value)
{
    T * slot = kestArrayPushTyped<T>(array);
    if (!slot) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    *slot = value;
    return KEST_RESULT_OK;
}

// Every table box but 'stsd' is a version 0 full box starting with a 32-bit count.
bool readTableHeader(kestROStream * stream, uint32_t * entryCount)
{
    // The version must be checked first because the count sits right after the version and flags.
    // The flags are not wanted, hence the null pointer.
    return kestROStreamReadAndEnforceVersion(stream, 0, nullptr) && kestROStreamReadU32(stream, entryCount);
}

// Reads the runs that tell how many samples each chunk holds. A run applies from its firstChunk up
// to the chunk before the next run's firstChunk: entries (1, 4, 1) and (3, 2, 1) mean four samples
// in chunks 1 and 2, and two samples in each chunk from 3 on.
kestResult parseSampleToChunkBox(kestSampleTable * table, const uint8_t * raw, size_t rawLen, kestDiagnostics * diag)
{
    BoxStream s(raw, rawLen, diag, "Box[stsc]");
    uint32_t entryCount = 0;
    KEST_CHECK_ERR(readTableHeader(&s.stream, &entryCount), kParseFailed);
    // Holds the firstChunk of the entry before. With runs starting at 1 and 3, a third one
    // starting at 3 or 2 is rejected, since the run before it would then cover no chunk.
    uint32_t previousFirstChunk = 0;
    for (uint32_t i = 0; i < entryCount; ++i) {
        kestSampleTableSampleToChunk entry;
        KEST_CHECK_ERR(kestROStreamReadU32(&s.stream, &entry.firstChunk), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU32(&s.stream, &entry.samplesPerChunk), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU32(&s.stream, &entry.sampleDescriptionIndex), kParseFailed);
        // Runs must cover the chunks from the first one, in order, for samples to be located.
        if (i == 0 && entry.firstChunk != 1) {
            kestDiagnosticsPrintf(diag, "Box[stsc] does not begin with chunk 1 [%u]", entry.firstChunk);
            return kParseFailed;
        }
        if (i > 0 && entry.firstChunk <= previousFirstChunk) {
            kestDiagnosticsPrintf(diag, "Box[stsc] chunks are not strictly increasing");
            return kParseFailed;
        }
        previousFirstChunk = entry.firstChunk;
        KEST_CHECK_RESULT(append(&table->sampleToChunks, entry));
    }
    return KEST_RESULT_OK;
}

// Fills either allSamplesSize or sampleSizes, never both in one call. A nonzero allSamplesSize
// therefore means one common size, and zero means that the sizes are listed one by one.
kestResult parseSampleSizeBox(kestSampleTable * table, const uint8_t * raw, size_t rawLen, kestDiagnostics * diag)
{
    BoxStream s(raw, rawLen, diag, "Box[stsz]");
    uint32_t sampleSize = 0;
    uint32_t sampleCount = 0;
    KEST_CHECK_ERR(kestROStreamReadAndEnforceVersion(&s.stream, 0, nullptr), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadU32(&s.stream, &sampleSize), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadU32(&s.stream, &sampleCount), kParseFailed);
    // The sample count read above is dropped in this case, so the table does not record how many
    // samples the box announced.
    if (sampleSize != 0) {
        table->allSamplesSize = sampleSize; // every sample has this size; no table follows
        return KEST_RESULT_OK;
    }
    for (uint32_t i = 0; i < sampleCount; ++i) {
        uint32_t entrySize = 0;
        KEST_CHECK_ERR(kestROStreamReadU32(&s.stream, &entrySize), kParseFailed);
        KEST_CHECK_RESULT(append(&table->sampleSizes, entrySize));
    }
    return KEST_RESULT_OK;
}

// Stores the durations run by run, without expanding them. Entries (3, 100) and (1, 50) stand for
// four samples lasting 100, 100, 100 and 50 units of the media timescale.
kestResult parseTimeToSampleBox(kestSampleTable * table, const uint8_t * raw, size_t rawLen, kestDiagnostics * diag)
{
    BoxStream s(raw, rawLen, diag, "Box[stts]");
    uint32_t entryCount = 0;
    KEST_CHECK_ERR(readTableHeader(&s.stream, &entryCount), kParseFailed);
    for (uint32_t i = 0; i < entryCount; ++i) {
        kestSampleTableTimeToSample entry;
        KEST_CHECK_ERR(kestROStreamReadU32(&s.stream, &entry.sampleCount), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU32(&s.stream, &entry.sampleDelta), kParseFailed);
        KEST_CHECK_RESULT(append(&table->timeToSamples, entry));
    }
    return KEST_RESULT_OK;
}

// Collects the numbers of the samples at which decoding can start. They are stored as read:
// neither their order nor their range is checked here, so a reader of syncSamples must not count
// on either.
kestResult parseSyncSampleBox(kestSampleTable * table, const uint8_t * raw, size_t rawLen, kestDiagnostics * diag)
{
    BoxStream s(raw, rawLen, diag, "Box[stss]");
    uint32_t entryCount = 0;
    KEST_CHECK_ERR(readTableHeader(&s.stream, &entryCount), kParseFailed);
    for (uint32_t i = 0; i < entryCount; ++i) {
        kestSyncSample entry;
        KEST_CHECK_ERR(kestROStreamReadU32(&s.stream, &entry.sampleNumber), kParseFailed);
        KEST_CHECK_RESULT(append(&table->syncSamples, entry));
    }
    return KEST_RESULT_OK;
}

// Adds one entry to sampleDescriptions whatever the codec, and interprets the child boxes only for
// 'av01'. When those fail to parse, the entry stays in the table with the properties read so far,
// and kestSampleTableDestroy frees it.
kestResult parseSampleDescription(kestSampleTable * table,
                                  const kestBoxHeader & header,
                                  const uint8_t * raw,
                                  uint64_t rawOffset,
                                  kestDiagnostics * diag)
{
    kestSampleDescription * description = kestArrayPushTyped<kestSampleDescription>(&table->sampleDescriptions);
    if (!description) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    if (!kestPropertyListCreate(&description->properties)) {
        // Takes the new slot back so that every description left in the table has a property list
        // that was created, which kestSampleTableDestroy relies on when it walks them.
        kestArrayPop(&table->sampleDescriptions);
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    memcpy(description->format, header.type, 4);
    if (memcmp(header.type, "av01", 4)) {
        return KEST_RESULT_OK; // other codecs: kept so that sample description indices still match
    }
    const size_t size = static_cast<size_t>(header.size);
    // Without this check the subtraction below would wrap around: a size of 70 minus 78 would
    // become a huge unsigned length.
    if (size < kVisualSampleEntrySize) {
        kestDiagnosticsPrintf(diag, "Not enough bytes to parse VisualSampleEntry");
        return kParseFailed;
    }
    // The fixed fields carry nothing the decoder needs: the AV1 configuration, colour and
    // transforms are in the child boxes, read as item properties are.
    return kestParseItemPropertyContainerBox(&description->properties, rawOffset + kVisualSampleEntrySize, raw + kVisualSampleEntrySize,
                                             size - kVisualSampleEntrySize, KEST_TRUE, diag);
}

// Walks the sample entries, each of which is a box of its own. Unlike the other tables it accepts
// version 1 as well as 0, so it cannot use readTableHeader.
kestResult parseSampleDescriptionBox(kestSampleTable * table, uint64_t rawOffset, const uint8_t * raw, size_t rawLen, kestDiagnostics * diag)
{
    BoxStream s(raw, rawLen, diag, "Box[stsd]");
    kestROStream * stream = &s.stream;
    uint8_t version = 0;
    KEST_CHECK_ERR(kestROStreamReadVersionAndFlags(stream, &version, nullptr), kParseFailed);
    if (version > 1) {
        kestDiagnosticsPrintf(diag, "Box[stsd]: Expecting box version 0 or 1, got version %u", version);
        return kParseFailed;
    }
    uint32_t entryCount = 0;
    KEST_CHECK_ERR(kestROStreamReadU32(stream, &entryCount), kParseFailed);
    for (uint32_t i = 0; i < entryCount; ++i) {
        kestBoxHeader header;
        KEST_CHECK_ERR(kestROStreamReadBoxHeader(stream, &header), kParseFailed);
        // File position of the entry's content, taken after its header was read. If the 'stsd'
        // content starts at 1000, the version, flags and count take 8 bytes and a plain box header
        // 8 more, giving 1016. Colour profiles are later located from this value, so it must be
        // absolute.
        const uint64_t entryOffset = rawOffset + kestROStreamOffset(stream);
        KEST_CHECK_RESULT(parseSampleDescription(table, header, kestROStreamCurrent(stream), entryOffset, diag));
        // The entry was read through a pointer, which does not move this stream. The skip brings
        // it to the next entry, however much of this one was used.
        KEST_CHECK_ERR(kestROStreamSkip(stream, static_cast<size_t>(header.size)), kParseFailed);
    }
    return KEST_RESULT_OK;
}

// Picks the parser by box type. Only 'stsd' needs the file offset, because its properties may
// refer to places in the file. Both chunk offset boxes append to the same array, and boxes of
// other types are ignored without an error.
kestResult parseSampleTableChild(kestSampleTable * table,
                                 const kestBoxHeader & header,
                                 uint64_t contentOffset,
                                 const uint8_t * content,
                                 size_t size,
                                 kestDiagnostics * diag)
{
    if (!memcmp(header.type, "stco", 4)) {
        return kestParseChunkOffsetBox(&table->chunks, KEST_FALSE, content, size, diag);
    }
    if (!memcmp(header.type, "co64", 4)) {
        return kestParseChunkOffsetBox(&table->chunks, KEST_TRUE, content, size, diag);
    }
    if (!memcmp(header.type, "stsc", 4)) {
        return parseSampleToChunkBox(table, content, size, diag);
    }
    if (!memcmp(header.type, "stsz", 4)) {
        return parseSampleSizeBox(table, content, size, diag);
    }
    if (!memcmp(header.type, "stts", 4)) {
        return parseTimeToSampleBox(table, content, size, diag);
    }
    if (!memcmp(header.type, "stss", 4)) {
        // Set before parsing and regardless of the entry count, because an empty 'stss' differs
        // from a missing one: empty means that no sample is a sync sample, missing means that all
        // are.
        table->hasSyncSampleBox = KEST_TRUE;
        return parseSyncSampleBox(table, content, size, diag);
    }
    if (!memcmp(header.type, "stsd", 4)) {
        return parseSampleDescriptionBox(table, contentOffset, content, size, diag);
    }
    return KEST_RESULT_OK;
}

} // namespace

// Returns a table with all its arrays created and empty, or null when an allocation fails. The
// caller owns it and frees it with kestSampleTableDestroy.
kestSampleTable * kestSampleTableCreate()
{
    // The zeroed memory matters twice: it gives allSamplesSize and hasSyncSampleBox their
    // defaults, and it leaves arrays not yet created all zero if a later creation fails and the
    // table is destroyed half built.
    kestSampleTable * table = kestAllocZeroed<kestSampleTable>();
    if (!table) {
        return nullptr;
    }
    if (!kestArrayCreate(&table->chunks, sizeof(kestSampleTableChunk), kTableInitialCapacity) ||
        !kestArrayCreate(&table->sampleDescriptions, sizeof(kestSampleDescription), kSampleDescriptionsInitialCapacity) ||
        !kestArrayCreate(&table->sampleToChunks, sizeof(kestSampleTableSampleToChunk), kTableInitialCapacity) ||
        !kestArrayCreate(&table->sampleSizes, sizeof(uint32_t), kTableInitialCapacity) ||
        !kestArrayCreate(&table->timeToSamples, sizeof(kestSampleTableTimeToSample), kTableInitialCapacity) ||
        !kestArrayCreate(&table->syncSamples, sizeof(kestSyncSample), kTableInitialCapacity)) {
        kestSampleTableDestroy(table);
        return nullptr;
    }
    return table;
}

// Frees the arrays and the table itself. The pointer must not be null, as its members are used at
// once; a track without an 'stbl' has no table to pass.
void kestSampleTableDestroy(kestSampleTable * table)
{
    kestArrayDestroy(&table->chunks);
    // Each description owns a property list, so these go first, while the array that holds them
    // still exists.
    for (uint32_t i = 0; i < table->sampleDescriptions.count; ++i) {
        kestPropertyListDestroy(&kestArrayAt<kestSampleDescription>(&table->sampleDescriptions, i)->properties);
    }
    kestArrayDestroy(&table->sampleDescriptions);
    kestArrayDestroy(&table->sampleToChunks);
    kestArrayDestroy(&table->sampleSizes);
    kestArrayDestroy(&table->timeToSamples);
    kestArrayDestroy(&table->syncSamples);
    kestFree(table);
}

kestResult kestParseChunkOffsetBox(kestArray * chunks, kestBool largeOffsets, const uint8_t * raw, size_t rawLen, kestDiagnostics * diag)
{
    BoxStream s(raw, rawLen, diag, largeOffsets ? "Box[co64]" : "Box[stco]");
    uint32_t entryCount = 0;
    KEST_CHECK_ERR(readTableHeader(&s.stream, &entryCount), kParseFailed);
    for (uint32_t i = 0; i < entryCount; ++i) {
        kestSampleTableChunk chunk;
        if (largeOffsets) {
            KEST_CHECK_ERR(kestROStreamReadU64(&s.stream, &chunk.offset), kParseFailed);
        } else {
            uint32_t offset = 0;
            KEST_CHECK_ERR(kestROStreamReadU32(&s.stream, &offset), kParseFailed);
            // Widened to 64 bits, so that code using the chunks need not know which of the two
            // boxes they came from.
            chunk.offset = offset;
        }
        KEST_CHECK_RESULT(append(chunks, chunk));
    }
    return KEST_RESULT_OK;
}

// Creates the table and then hands each child box to parseSampleTableChild in file order. On
// failure the partly filled table stays attached to the track, which owns it and releases it in
// kestTrackRelease.
kestResult kestParseSampleTableBox(kestTrack * track, uint64_t rawOffset, const uint8_t * raw, size_t rawLen, kestDiagnostics * diag)
{
    track->sampleTable = kestSampleTableCreate();
    if (!track->sampleTable) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // With content starting at 500 and 300 bytes long, this is 800.
    track->sampleTable->receivedEnd = rawOffset + rawLen;
    BoxStream s(raw, rawLen, diag, "Box[stbl]");
    while (kestROStreamHasBytesLeft(&s.stream, 1)) {
        kestBoxHeader header;
        KEST_CHECK_ERR(kestROStreamReadBoxHeader(&s.stream, &header), kParseFailed);
        const size_t size = static_cast<size_t>(header.size);
        const uint64_t contentOffset = rawOffset + kestROStreamOffset(&s.stream);
        KEST_CHECK_RESULT(parseSampleTableChild(track->sampleTable, header, contentOffset, kestROStreamCurrent(&s.stream), size, diag));
        // Moves on by the size in the header, so bytes that a child parser left unread do not
        // disturb the next box.
        KEST_CHECK_ERR(kestROStreamSkip(&s.stream, size), kParseFailed);
    }
    return KEST_RESULT_OK;
}
