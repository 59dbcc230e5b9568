// The parsed model of an ISOBMFF 'moov' box (ISO/IEC 14496-12) as AVIF image sequences use it:
// one kestTrack per 'trak' with its sample table, and the parser that fills a track list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/meta.h"
#include "core/array.h"
#include "kest/kest.h"

// Repetition counts of a track (the same values the public decoder fields use).
constexpr int32_t kRepetitionCountInfinite = -1;
constexpr int32_t kRepetitionCountUnknown = -2;

struct kestSampleTableChunk {
    uint64_t offset; // absolute file offset
};

struct kestSampleDescription {
    uint8_t format[4];
    kestArray properties; // kestProperty; the interpreted children of an 'av01' entry
};

struct kestSampleTableSampleToChunk {
    uint32_t firstChunk;
    uint32_t samplesPerChunk;
    uint32_t sampleDescriptionIndex;
};

struct kestSampleTableTimeToSample {
    uint32_t sampleCount;
    uint32_t sampleDelta;
};

struct kestSyncSample {
    uint32_t sampleNumber; // from 1
};

struct kestSampleTable {
    kestArray chunks; // kestSampleTableChunk, from 'stco' and 'co64'
    kestArray sampleDescriptions; // kestSampleDescription, from 'stsd'
    kestArray sampleToChunks; // kestSampleTableSampleToChunk, from 'stsc'
    kestArray sampleSizes; // uint32_t, from 'stsz' when sizes differ
    kestArray timeToSamples; // kestSampleTableTimeToSample, from 'stts'
    kestArray syncSamples; // kestSyncSample, from 'stss'
    kestBool hasSyncSampleBox; // without 'stss' every sample is a sync sample (ISO/IEC 14496-12, 8.6.2)
    uint32_t allSamplesSize; // 'stsz' sample_size when every sample has it
    // The file offset just past the 'stbl': the file is known to hold at least this many bytes,
    // all of them received. It bounds a sample count that nothing else does.
    uint64_t receivedEnd;
};

struct kestTrack {
    uint32_t id;
    uint8_t handlerType[4];
    uint32_t auxForID; // first 'auxl' track reference, 0 when none
    uint32_t premByID; // first 'prem' track reference, 0 when none
    uint32_t mediaTimescale;
    uint64_t mediaDuration; // media timescale units
    uint64_t trackDuration; // movie timescale units; all ones when unknown
    uint64_t segmentDuration; // of the edit list entry
    kestBool isRepeating;
    int32_t repetitionCount;
    uint32_t width;
    uint32_t height;
    kestSampleTable * sampleTable; // owned; null until an 'stbl' is parsed
    kestMeta * meta; // owned; always allocated, empty without a track 'meta'
};

kestSampleTable * kestSampleTableCreate();
void kestSampleTableDestroy(kestSampleTable * sampleTable);

// Frees what the track owns (its sample table and meta), not the record itself.
void kestTrackRelease(kestTrack * track);
// Releases every track of a kestArray of kestTrack, then the array.
void kestTrackArrayDestroy(kestArray * tracks);

// Parses the content of a 'moov' box, appending one kestTrack per 'trak' to tracks (a kestArray of
// kestTrack). rawOffset is the absolute file offset of raw. Visual tracks are checked against the
// decoder's size limits.
kestResult kestParseMovieBox(kestArray * tracks,
                             uint64_t rawOffset,
                             const uint8_t * raw,
                             size_t rawLen,
                             uint32_t imageSizeLimit,
                             uint32_t imageDimensionLimit,
                             kestDiagnostics * diag);

// Parses the content of the 'stbl' box of track, creating its sample table.
kestResult kestParseSampleTableBox(kestTrack * track, uint64_t rawOffset, const uint8_t * raw, size_t rawLen, kestDiagnostics * diag);

// 'stco' (32-bit offsets) or 'co64' (64-bit offsets when largeOffsets is set), appended to chunks.
kestResult kestParseChunkOffsetBox(kestArray * chunks, kestBool largeOffsets, const uint8_t * raw, size_t rawLen, kestDiagnostics * diag);
