// The 'moov' box of an image sequence (ISO/IEC 14496-12 movie and track boxes, AVIF 'avis'): one
// track per coded item, colour first, alpha as an auxiliary track referring to it. Every track is
// a single chunk whose offset is patched once 'mdat' is laid out.
#include <cstring>
#include <initializer_list>

#include "core/diagnostics.h"
#include "core/result.h"
#include "encode/write_file.h"
#include "encode/write_properties.h"

namespace {

// Seconds from 1904-01-01 (the ISOBMFF epoch) to 1970-01-01.
constexpr uint64_t kSecondsFrom1904To1970 = 2082844800;
// All bits set is the ISOBMFF value for a duration that cannot be given. Endless repetition stores
// it in movieDuration, from where it reaches 'mvhd' and 'tkhd'.
constexpr uint64_t kIndefiniteDuration = UINT64_MAX;
// 'und', ISO 639-2 packed as three 5-bit letters.
constexpr uint16_t kUndeterminedLanguage = 0x55C4;
// Three rows of three values. The first two columns are 16.16 fixed point, where 0x00010000 is
// 1.0; the last column is 2.30, where 1.0 is 0x40000000.
constexpr uint32_t kUnityMatrix[9] = { 0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000 };
// The closing NUL is part of the 'auxi' payload: writeVisualSampleEntry uses sizeof for both the
// box size and the characters written. This must stay an array, since sizeof on a pointer would
// measure the pointer.
constexpr char kAlphaUrn[] = "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha";
// Pascal string: length byte, name, zero padding to 32 bytes.
constexpr char kCompressorName[] = "AOM Coding";
// Counts the length byte too: 1 + 10 name bytes + 21 zeros = 32. A name above 31 bytes would make
// the padding subtraction wrap.
constexpr size_t kCompressorNameFieldSize = 32;

// What every box of the movie shares.
struct MovieValues {
    uint64_t creationTime; // since 1904
    uint64_t modificationTime; // since 1904
    // Used for the movie header and every media header alike, so durations pass between them
    // without conversion.
    uint32_t timescale;
    // The length of one play, written as the 'mdhd' duration and the 'elst' segment.
    uint64_t total; // sum of the frame durations
    // The length of all plays; compared with total it tells a player how often the edit repeats.
    uint64_t movieDuration; // total × plays, or indefinite
    // Width and height go out shifted into 16.16 fields and also as plain 16-bit fields, so both
    // need values below 65536.
    uint32_t width;
    uint32_t height;
};

// Hands out a writable item even from const data, which lets the writers record fixups on items
// while the rest stays read-only. The index must be below items.count.
kestEncoderItem * itemAt(const kestEncoderData * data, uint32_t i)
{
    return kestArrayAt<kestEncoderItem>(&data->items, i);
}

// The index must be below encodeOutput.count, which is 0 for an item that carries only a metadata
// payload.
const kestEncodeSample * sampleAt(const kestEncoderItem * item, uint32_t i)
{
    return kestArrayAt<kestEncodeSample>(&item->encodeOutput, i);
}

// Durations belong to the frames, not to an item's samples, so every track gets the same timing.
uint64_t frameDuration(const kestEncoderData * data, uint32_t i)
{
    return kestArrayAt<kestEncoderFrame>(&data->frames, i)->durationInTimescales;
}

// Remembers where an offset placeholder is about to be written. Call it directly before that
// write: the current stream position is what gets stored, and the 'mdat' writer later goes back
// there to replace the zero.
kestResult pushFixup(kestEncoderItem * item, const kestRWStream * s)
{
    uint64_t * fixup = kestArrayPushTyped<uint64_t>(&item->mdatFixups);
    if (!fixup) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    *fixup = kestRWStreamGetOffset(s);
    return KEST_RESULT_OK;
}

// Durations, times and sizes, with the checks that keep every field within its width.
kestResult computeMovieValues(kestEncoder * encoder, const kestEncoderTimes * times, MovieValues * v)
{
    const kestEncoderData * data = encoder->data;
    // The infinite marker is the lowest count accepted, so the cast to an unsigned number of plays
    // further down does not meet anything below it.
    if (encoder->repetitionCount < KEST_REPETITION_COUNT_INFINITE) {
        kestDiagnosticsPrintf(&encoder->diag, "Invalid repetitionCount [%d]", encoder->repetitionCount);
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    // The movie and media headers hold the timescale in 32 bits and it divides every duration.
    if (encoder->timescale == 0 || encoder->timescale > UINT32_MAX) {
        kestDiagnosticsPrintf(&encoder->diag,
                              "Invalid timescale [%llu]: an image sequence needs 1 to 4294967295 units per second",
                              static_cast<unsigned long long>(encoder->timescale));
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    v->timescale = static_cast<uint32_t>(encoder->timescale);
    v->total = 0;
    for (uint32_t i = 0; i < data->frames.count; ++i) {
        const uint64_t duration = frameDuration(data, i);
        // 'stts' holds each duration in 32 bits; a longer one would be silently cut.
        if (duration > UINT32_MAX) {
            kestDiagnosticsPrintf(&encoder->diag,
                                  "Frame %u has a duration of %llu timescale units, more than an image sequence can hold (4294967295)",
                                  i,
                                  static_cast<unsigned long long>(duration));
            return KEST_RESULT_INVALID_ARGUMENT;
        }
        // Compares against the room that is left, because total + duration would already have
        // wrapped by the time it could be tested.
        if (v->total > UINT64_MAX - duration) {
            kestDiagnosticsPrintf(&encoder->diag, "The sum of the frame durations overflows 64 bits");
            return KEST_RESULT_INVALID_ARGUMENT;
        }
        v->total += duration;
    }
    // Only the movie duration becomes indefinite; total stays finite and still describes one play
    // in 'mdhd' and 'elst'.
    if (encoder->repetitionCount == KEST_REPETITION_COUNT_INFINITE) {
        v->movieDuration = kIndefiniteDuration;
    } else {
        // A zero total would give a movie duration of 0 for any number of plays, so the repetition
        // count could not be read back from the file.
        if (v->total == 0) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
        // The first play is not a repetition, hence + 1. Sixty frames of 1 unit at timescale 30
        // give a total of 60; with repetitionCount 2 that is 3 plays and a movieDuration of 180
        // units, or 6 seconds. Widening before the addition keeps the largest int from
        // overflowing.
        const uint64_t plays = static_cast<uint64_t>(encoder->repetitionCount) + 1;
        // Dividing the limit tests the product without computing it, as the product itself could
        // wrap.
        if (v->total > UINT64_MAX / plays) {
            kestDiagnosticsPrintf(&encoder->diag,
                                  "The sequence duration (%llu timescale units) repeated %d times overflows 64 bits",
                                  static_cast<unsigned long long>(v->total),
                                  encoder->repetitionCount);
            return KEST_RESULT_INVALID_ARGUMENT;
        }
        v->movieDuration = v->total * plays;
    }
    // Times before 1970 are not representable in the encoder's fields; after 2^64 - 2082844800
    // seconds they would wrap.
    if (times->creation > UINT64_MAX - kSecondsFrom1904To1970 || times->modification > UINT64_MAX - kSecondsFrom1904To1970) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    // Shifts the epoch by a constant: 86400, one day into 1970, becomes 2082931200.
    v->creationTime = times->creation + kSecondsFrom1904To1970;
    v->modificationTime = times->modification + kSecondsFrom1904To1970;
    // Taken from the shared image metadata, so the alpha track is given the same size as the
    // colour track.
    v->width = data->imageMetadata->width;
    v->height = data->imageMetadata->height;
    return KEST_RESULT_OK;
}

// Emits 36 bytes, the matrix field that 'mvhd' and 'tkhd' have in common.
kestResult writeUnityMatrix(kestRWStream * s)
{
    for (uint32_t value : kUnityMatrix) {
        KEST_CHECK_RESULT(kestRWStreamWriteU32(s, value));
    }
    return KEST_RESULT_OK;
}

// Version 1 of the box selects 64-bit times and durations. Version 0 has 32-bit fields, which
// could hold neither the indefinite marker nor the sums that computeMovieValues lets through.
kestResult writeMvhd(kestRWStream * s, const MovieValues & v, uint32_t nextTrackID)
{
    kestBoxMarker marker;
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "mvhd", 0, 1, 0, &marker));
    KEST_CHECK_RESULT(kestRWStreamWriteU64(s, v.creationTime));
    KEST_CHECK_RESULT(kestRWStreamWriteU64(s, v.modificationTime));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, v.timescale));
    KEST_CHECK_RESULT(kestRWStreamWriteU64(s, v.movieDuration));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 0x00010000)); // rate 1.0
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 0x0100)); // volume 1.0
    // A 16-bit and two 32-bit reserved fields, 10 bytes in all.
    KEST_CHECK_RESULT(kestRWStreamWriteZeros(s, 2 + 2 * 4)); // reserved
    KEST_CHECK_RESULT(writeUnityMatrix(s));
    KEST_CHECK_RESULT(kestRWStreamWriteZeros(s, 6 * 4)); // pre_defined
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, nextTrackID));
    return kestRWStreamEndBox(s, marker);
}

// Uses version 1 for the same 64-bit fields as 'mvhd'. The track duration is measured in the movie
// timescale and covers all plays, unlike the media duration in 'mdhd'.
kestResult writeTkhd(kestRWStream * s, const MovieValues & v, uint32_t trackID)
{
    kestBoxMarker marker;
    // Flags 1: the track is enabled.
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "tkhd", 0, 1, 1, &marker));
    KEST_CHECK_RESULT(kestRWStreamWriteU64(s, v.creationTime));
    KEST_CHECK_RESULT(kestRWStreamWriteU64(s, v.modificationTime));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, trackID));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 0)); // reserved
    KEST_CHECK_RESULT(kestRWStreamWriteU64(s, v.movieDuration));
    KEST_CHECK_RESULT(kestRWStreamWriteZeros(s, 2 * 4)); // reserved
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 0)); // layer
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 0)); // alternate_group
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 0)); // volume
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 0)); // reserved
    KEST_CHECK_RESULT(writeUnityMatrix(s));
    // 16.16 fixed point; the add calls keep both below 65536.
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, v.width << 16));
    // A height of 1080 becomes 0x04380000, while 65536 would be shifted out of the 32 bits and
    // leave 0.
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, v.height << 16));
    return kestRWStreamEndBox(s, marker);
}

// The item's own reference type becomes the type of the inner box. Track references hold 32-bit
// IDs, whereas the file-level 'iref' written for the same item holds 16-bit ones. Call it only
// when irefToID is set.
kestResult writeTref(kestRWStream * s, const kestEncoderItem * item)
{
    kestBoxMarker tref;
    kestBoxMarker reference;
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "tref", 0, &tref));
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, item->irefType, 0, &reference));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, item->irefToID));
    KEST_CHECK_RESULT(kestRWStreamEndBox(s, reference));
    return kestRWStreamEndBox(s, tref);
}

// Writes one edit that spans the media once. With total 60 and movieDuration 180, a player runs
// the edit three times to fill the track. With repetitionCount 0 the repeat flag is clear and both
// durations are equal.
kestResult writeEdts(kestRWStream * s, const kestEncoder * encoder, const MovieValues & v)
{
    kestBoxMarker edts;
    kestBoxMarker elst;
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "edts", 0, &edts));
    // Flags 1 asks players to repeat the edit list; the track duration says how often.
    const uint32_t flags = encoder->repetitionCount != 0 ? 1 : 0;
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "elst", 0, 1, flags, &elst));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 1)); // entry_count
    KEST_CHECK_RESULT(kestRWStreamWriteU64(s, v.total)); // segment_duration
    // Starting at 0 with a rate of 1 plays the media from its first sample at normal speed.
    KEST_CHECK_RESULT(kestRWStreamWriteU64(s, 0)); // media_time
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 1)); // media_rate_integer
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 0)); // media_rate_fraction
    KEST_CHECK_RESULT(kestRWStreamEndBox(s, elst));
    return kestRWStreamEndBox(s, edts);
}

// Types are four-character codes, so exactly four bytes are compared and no terminator is needed.
bool isCodedImageItem(const kestEncoderData * data, const kestEncoderItem * item)
{
    return memcmp(item->type, data->imageItemType, 4) == 0;
}

// The Exif and XMP items again, in a 'meta' of the track, so that players that only read the
// movie find them too. Their extents point at the same bytes as the file-level items.
kestResult writeTrackMeta(const kestEncoderData * data, kestRWStream * s)
{
    // The number of entries stands ahead of them in both 'iloc' and 'iinf', so a first pass
    // counts. It also allows the whole 'meta' to be left out when there is nothing to list.
    uint16_t count = 0;
    for (uint32_t i = 0; i < data->items.count; ++i) {
        const kestEncoderItem * item = itemAt(data, i);
        if (!isCodedImageItem(data, item)) {
            // The 'infe' entries below are written with flags 0, which cannot mark an item as
            // hidden. Such an item therefore stops the write instead of turning up as a visible
            // one.
            if (item->hiddenImage) {
                return KEST_RESULT_INTERNAL_ERROR;
            }
            ++count;
        }
    }
    if (count == 0) {
        return KEST_RESULT_OK;
    }
    kestBoxMarker meta;
    kestBoxMarker iloc;
    kestBoxMarker iinf;
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "meta", 0, 0, 0, &meta));
    KEST_CHECK_RESULT(kestEncoderWriteHdlr(s, "pict"));
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "iloc", 0, 0, 0, &iloc));
    // Field sizes in bytes, packed as four 4-bit values into 0x44 0x00: offsets and lengths take
    // 32 bits and there is no base offset. The patching code writes 32-bit offsets, so offset_size
    // has to stay 4.
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, 4, 4)); // offset_size
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, 4, 4)); // length_size
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, 0, 4)); // base_offset_size
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, 0, 4)); // reserved
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, count));
    for (uint32_t i = 0; i < data->items.count; ++i) {
        kestEncoderItem * item = itemAt(data, i);
        if (isCodedImageItem(data, item)) {
            continue;
        }
        KEST_CHECK_RESULT(kestRWStreamWriteU16(s, item->id));
        KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 0)); // data_reference_index
        KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 1)); // extent_count
        // The file-level 'iloc' has already recorded a fixup for this item. This adds another, and
        // when the payload is placed both receive the same offset.
        KEST_CHECK_RESULT(pushFixup(item, s));
        KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 0)); // extent_offset, patched in 'mdat'
        KEST_CHECK_RESULT(kestRWStreamWriteU32(s, static_cast<uint32_t>(item->metadataPayload.size)));
    }
    KEST_CHECK_RESULT(kestRWStreamEndBox(s, iloc));
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "iinf", 0, 0, 0, &iinf));
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, count));
    // Must skip the same items as the loops above, or the entries would no longer match count and
    // the IDs listed in 'iloc'.
    for (uint32_t i = 0; i < data->items.count; ++i) {
        const kestEncoderItem * item = itemAt(data, i);
        if (isCodedImageItem(data, item)) {
            continue;
        }
        kestBoxMarker infe;
        KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "infe", 0, 2, 0, &infe));
        KEST_CHECK_RESULT(kestRWStreamWriteU16(s, item->id));
        KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 0)); // item_protection_index
        KEST_CHECK_RESULT(kestRWStreamWriteChars(s, item->type, 4));
        // Written with the stored size and no terminator added, so infeNameSize has to cover any
        // NUL the field needs. The content type below works the same way.
        KEST_CHECK_RESULT(kestRWStreamWriteChars(s, item->infeName, item->infeNameSize));
        if (item->infeContentType) {
            KEST_CHECK_RESULT(kestRWStreamWriteChars(s, item->infeContentType, item->infeContentTypeSize));
        }
        KEST_CHECK_RESULT(kestRWStreamEndBox(s, infe));
    }
    KEST_CHECK_RESULT(kestRWStreamEndBox(s, iinf));
    return kestRWStreamEndBox(s, meta);
}

// Holds the length of a single play. Repetition is expressed only through the edit list and the
// track duration, so total is used here even when the movie duration is indefinite.
kestResult writeMdhd(kestRWStream * s, const MovieValues & v)
{
    kestBoxMarker marker;
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "mdhd", 0, 1, 0, &marker));
    KEST_CHECK_RESULT(kestRWStreamWriteU64(s, v.creationTime));
    KEST_CHECK_RESULT(kestRWStreamWriteU64(s, v.modificationTime));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, v.timescale));
    KEST_CHECK_RESULT(kestRWStreamWriteU64(s, v.total));
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, kUndeterminedLanguage));
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 0)); // pre_defined
    return kestRWStreamEndBox(s, marker);
}

// Describes how the samples of one track are decoded. The fixed fields come first in the layout
// the standard sets, followed by child boxes: the codec configuration, the image properties for
// colour, the coding constraints and, for alpha, the auxiliary type.
kestResult writeVisualSampleEntry(const kestEncoderData * data, const kestEncoderItem * item, kestRWStream * s, const MovieValues & v)
{
    kestBoxMarker entry;
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, data->imageItemType, 0, &entry));
    KEST_CHECK_RESULT(kestRWStreamWriteZeros(s, 6)); // reserved
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 1)); // data_reference_index
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 0)); // pre_defined
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 0)); // reserved
    KEST_CHECK_RESULT(kestRWStreamWriteZeros(s, 12)); // pre_defined
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, static_cast<uint16_t>(v.width)));
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, static_cast<uint16_t>(v.height)));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 0x00480000)); // horizresolution, 72 dpi
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 0x00480000)); // vertresolution
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 0)); // reserved
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 1)); // frame_count
    // Leaves out the NUL that sizeof counts, giving 10 here. The length byte in front replaces a
    // terminator.
    const size_t nameLength = sizeof(kCompressorName) - 1;
    KEST_CHECK_RESULT(kestRWStreamWriteU8(s, static_cast<uint8_t>(nameLength)));
    KEST_CHECK_RESULT(kestRWStreamWriteChars(s, kCompressorName, nameLength));
    // For the present name this is 32 - 1 - 10 = 21 zeros; a different total would shift every
    // field after it.
    KEST_CHECK_RESULT(kestRWStreamWriteZeros(s, kCompressorNameFieldSize - 1 - nameLength));
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 0x0018)); // depth: colour without alpha
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 0xFFFF)); // pre_defined
    KEST_CHECK_RESULT(kestEncoderWriteConfigBox(s, data->configPropertyName, &item->av1C));
    const bool alpha = item->category == KEST_INPUT_CATEGORY_ALPHA;
    // Colour description and transforms belong to the visible image. The alpha track gets an
    // 'auxi' box instead.
    if (!alpha) {
        KEST_CHECK_RESULT(kestEncoderWriteSampleEntryProperties(s, data->imageMetadata));
    }
    // Coding constraints: frames may refer to up to 15 earlier frames and use intra prediction.
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "ccst", 4, 0, 0, nullptr));
    // The four fields add up to 1 + 1 + 4 + 26 = 32 bits, the 4 bytes announced for the box. The
    // bits 0, 1, 1111 and zeros come out as 7C 00 00 00.
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, 0, 1)); // all_ref_pics_intra
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, 1, 1)); // intra_pred_used
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, 15, 4)); // max_ref_per_pic
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, 0, 26)); // reserved
    if (alpha) {
        KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "auxi", sizeof(kAlphaUrn), 0, 0, nullptr));
        KEST_CHECK_RESULT(kestRWStreamWriteChars(s, kAlphaUrn, sizeof(kAlphaUrn)));
    }
    return kestRWStreamEndBox(s, entry);
}

// Time to sample: runs of equal durations.
kestResult writeStts(const kestEncoderData * data, kestRWStream * s)
{
    kestBoxMarker marker;
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "stts", 0, 0, 0, &marker));
    // The number of runs is known only after the loop, so the position of the count is kept to
    // come back to.
    const size_t entryCountOffset = kestRWStreamGetOffset(s);
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 0)); // entry_count, patched below
    uint32_t entryCount = 0;
    uint32_t runLength = 0;
    for (uint32_t i = 0; i < data->frames.count; ++i) {
        ++runLength;
        const uint64_t duration = frameDuration(data, i);
        // A run ends at the last frame or where the next duration differs. Durations 2, 2, 3 give
        // the pairs (2, 2) and (1, 3), so entryCount is 2. Testing for the last frame first also
        // keeps the lookup of i + 1 inside the array.
        if (i + 1 == data->frames.count || frameDuration(data, i + 1) != duration) {
            KEST_CHECK_RESULT(kestRWStreamWriteU32(s, runLength));
            KEST_CHECK_RESULT(kestRWStreamWriteU32(s, static_cast<uint32_t>(duration)));
            ++entryCount;
            runLength = 0;
        }
    }
    const size_t end = kestRWStreamGetOffset(s);
    // Overwrites the placeholder, then returns to the end. Without the second seek, the next box
    // would be written over the runs.
    kestRWStreamSetOffset(s, entryCountOffset);
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, entryCount));
    kestRWStreamSetOffset(s, end);
    return kestRWStreamEndBox(s, marker);
}

// The item is not const because its chunk offset is recorded as a fixup. 'stts' counts frames
// while the other tables count samples; they agree because finishItems has required one sample per
// frame.
kestResult writeStbl(const kestEncoderData * data, kestEncoderItem * item, kestRWStream * s, const MovieValues & v)
{
    const uint32_t sampleCount = item->encodeOutput.count;
    kestBoxMarker stbl;
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "stbl", 0, &stbl));

    kestBoxMarker stsd;
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "stsd", 0, 0, 0, &stsd));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 1)); // entry_count
    KEST_CHECK_RESULT(writeVisualSampleEntry(data, item, s, v));
    KEST_CHECK_RESULT(kestRWStreamEndBox(s, stsd));

    KEST_CHECK_RESULT(writeStts(data, s));

    // One chunk holds every sample of the track.
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "stsc", 16, 0, 0, nullptr));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 1)); // entry_count
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 1)); // first_chunk
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, sampleCount)); // samples_per_chunk
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 1)); // sample_description_index

    kestBoxMarker stsz;
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "stsz", 0, 0, 0, &stsz));
    // A nonzero value would mean that all samples have that size and that no table follows.
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 0)); // sample_size: sizes differ
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, sampleCount));
    for (uint32_t i = 0; i < sampleCount; ++i) {
        const uint64_t size = sampleAt(item, i)->data.size;
        if (size > UINT32_MAX) {
            return KEST_RESULT_INVALID_ARGUMENT;
        }
        KEST_CHECK_RESULT(kestRWStreamWriteU32(s, static_cast<uint32_t>(size)));
    }
    KEST_CHECK_RESULT(kestRWStreamEndBox(s, stsz));

    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "stco", 8, 0, 0, nullptr));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 1)); // entry_count
    // The chunk begins with the first sample, which is also what the file-level 'iloc' entry
    // points at, so a single data offset serves both fixups.
    KEST_CHECK_RESULT(pushFixup(item, s));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 0)); // chunk_offset, patched in 'mdat'

    // Counted ahead of the table because the total decides whether 'stss' is written at all and is
    // also its entry count.
    uint32_t keyFrameCount = 0;
    for (uint32_t i = 0; i < sampleCount; ++i) {
        keyFrameCount += sampleAt(item, i)->sync ? 1 : 0;
    }
    // Without 'stss' every sample is a key frame.
    if (keyFrameCount != sampleCount) {
        kestBoxMarker stss;
        KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "stss", 0, 0, 0, &stss));
        KEST_CHECK_RESULT(kestRWStreamWriteU32(s, keyFrameCount));
        for (uint32_t i = 0; i < sampleCount; ++i) {
            if (sampleAt(item, i)->sync) {
                // Sample numbers start at 1: key frames at indexes 0 and 30 are listed as 1 and
                // 31.
                KEST_CHECK_RESULT(kestRWStreamWriteU32(s, i + 1));
            }
        }
        KEST_CHECK_RESULT(kestRWStreamEndBox(s, stss));
    }
    return kestRWStreamEndBox(s, stbl);
}

kestResult writeMdia(const kestEncoderData * data, kestEncoderItem * item, kestRWStream * s, const MovieValues & v)
{
    kestBoxMarker mdia;
    kestBoxMarker minf;
    kestBoxMarker dinf;
    kestBoxMarker dref;
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "mdia", 0, &mdia));
    KEST_CHECK_RESULT(writeMdhd(s, v));
    // The 'auxv' handler marks the track as auxiliary video, so that players do not present alpha
    // as a picture of its own.
    KEST_CHECK_RESULT(kestEncoderWriteHdlr(s, item->category == KEST_INPUT_CATEGORY_ALPHA ? "auxv" : "pict"));
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "minf", 0, &minf));
    // The content is 2 + 6 = 8 bytes, and the standard fixes the flags of this box at 1.
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "vmhd", 8, 0, 1, nullptr));
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 0)); // graphicsmode: copy
    KEST_CHECK_RESULT(kestRWStreamWriteZeros(s, 6)); // opcolor
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "dinf", 0, &dinf));
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "dref", 0, 0, 0, &dref));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 1)); // entry_count
    // Flags 1: the media data is in this file.
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "url ", 0, 0, 1, nullptr));
    KEST_CHECK_RESULT(kestRWStreamEndBox(s, dref));
    KEST_CHECK_RESULT(kestRWStreamEndBox(s, dinf));
    KEST_CHECK_RESULT(writeStbl(data, item, s, v));
    KEST_CHECK_RESULT(kestRWStreamEndBox(s, minf));
    return kestRWStreamEndBox(s, mdia);
}

kestResult writeTrak(const kestEncoder * encoder, kestEncoderItem * item, kestRWStream * s, const MovieValues & v)
{
    const kestEncoderData * data = encoder->data;
    kestBoxMarker trak;
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "trak", 0, &trak));
    // Track IDs are item IDs, so that 'tref' names the same numbers as 'iref'.
    KEST_CHECK_RESULT(writeTkhd(s, v, item->id));
    // Zero stands for no reference, and the track then has no 'tref'.
    if (item->irefToID != 0) {
        KEST_CHECK_RESULT(writeTref(s, item));
    }
    KEST_CHECK_RESULT(writeEdts(s, encoder, v));
    // Keeps the metadata items from being listed a second time under the alpha track.
    if (item->category != KEST_INPUT_CATEGORY_ALPHA) {
        KEST_CHECK_RESULT(writeTrackMeta(data, s));
    }
    KEST_CHECK_RESULT(writeMdia(data, item, s, v));
    return kestRWStreamEndBox(s, trak);
}

} // namespace

// Adds the image properties as child boxes of a sample entry. An ICC profile does not replace the
// nclx box; both are written. Crop, rotation and mirroring follow in that order, the one in which
// MIAF applies them, so the three must not be swapped.
kestResult kestEncoderWriteSampleEntryProperties(kestRWStream * s, const kestImage * image)
{
    if (image->icc.size != 0) {
        KEST_CHECK_RESULT(kestEncoderWriteIccColr(s, &image->icc));
    }
    KEST_CHECK_RESULT(kestEncoderWriteNclxColr(s, image));
    if (image->transformFlags & KEST_TRANSFORM_PASP) {
        KEST_CHECK_RESULT(kestEncoderWritePasp(s, &image->pasp));
    }
    // Both values at zero count as no light level information and the box is omitted; one nonzero
    // value is enough to write it.
    if (image->clli.maxCLL != 0 || image->clli.maxPALL != 0) {
        KEST_CHECK_RESULT(kestEncoderWriteClli(s, &image->clli));
    }
    if (image->transformFlags & KEST_TRANSFORM_CLAP) {
        KEST_CHECK_RESULT(kestEncoderWriteClap(s, &image->clap));
    }
    if (image->transformFlags & KEST_TRANSFORM_IROT) {
        KEST_CHECK_RESULT(kestEncoderWriteIrot(s, &image->irot));
    }
    if (image->transformFlags & KEST_TRANSFORM_IMIR) {
        KEST_CHECK_RESULT(kestEncoderWriteImir(s, &image->imir));
    }
    return KEST_RESULT_OK;
}

// Runs after the file-level 'meta', so that the 'iloc' fixups come first in each item's list, and
// before 'mdat', which fills in the offsets recorded here.
kestResult kestEncoderWriteMovie(kestEncoder * encoder, kestRWStream * s, const kestEncoderTimes * times)
{
    const kestEncoderData * data = encoder->data;
    MovieValues v = {};
    // Done before the box is opened, so settings that are refused leave no part of 'moov' in the
    // stream.
    KEST_CHECK_RESULT(computeMovieValues(encoder, times, &v));
    kestBoxMarker moov;
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "moov", 0, &moov));
    KEST_CHECK_RESULT(writeMvhd(s, v, data->items.count + 1));
    for (uint32_t i = 0; i < data->items.count; ++i) {
        kestEncoderItem * item = itemAt(data, i);
        // Items without samples get no track. Metadata items are reached through the 'meta' inside
        // the colour track.
        if (item->encodeOutput.count > 0) {
            KEST_CHECK_RESULT(writeTrak(encoder, item, s, v));
        }
    }
    return kestRWStreamEndBox(s, moov);
}
