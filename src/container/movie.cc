// The 'moov' box (ISO/IEC 14496-12) down to the sample table: track identity and size, track
// references, durations and the edit list's repetition, and the media timescale.
#include "container/movie.h"

#include <cstring>

#include "container/stream.h"
#include "core/diagnostics.h"
#include "core/image.h"
#include "core/memory.h"
#include "core/result.h"

namespace {

// Reads a 'moov' box into an array of kestTrack, one element per 'trak'. kestParseMovieBox finds
// the tracks, parseTrack gives each its own kestMeta and walks its children, and parseTrackChild
// sends them to parsers that store what they read in the track. The repetition count and the size
// check wait until that walk is over, because they combine values from boxes that may come in any
// order. A failure ends the parse at once and can leave a partly filled track in the array, which
// kestTrackArrayDestroy releases like the others.
constexpr kestResult kParseFailed = KEST_RESULT_BMFF_PARSE_FAILED;

// The content of one box, with its absolute file offset.
struct BoxContent {
    const uint8_t * data;
    size_t size;
    uint64_t fileOffset;
};

// A stream over one box's content.
struct BoxStream : kestROByteStream {
    BoxStream(const BoxContent & content, kestDiagnostics * diag, const char * context)
        : kestROByteStream(content.data, content.size, diag, context)
    {
    }
};

// Reads the next child header of a container stream and describes the child's content.
bool readChild(kestROStream * stream, uint64_t parentFileOffset, kestBoxHeader * header, BoxContent * child)
{
    // The header has to be read first, because pointer and offset are then taken from the stream's
    // new position. A child whose 8-byte header starts 20 bytes into a parent at file offset 1000
    // gets the file offset 1028.
    if (!kestROStreamReadBoxHeader(stream, header)) {
        return false;
    }
    *child = { kestROStreamCurrent(stream), static_cast<size_t>(header->size), parentFileOffset + kestROStreamOffset(stream) };
    return true;
}

bool isType(const kestBoxHeader & header, const char * type)
{
    return !memcmp(header.type, type, 4);
}

// What one 'trak' walk has seen so far.
struct TrackWalk {
    bool hasTrackHeader = false;
    // Records 'edts', not 'elst'. As parseEditBox fails unless it finds an 'elst', this also means
    // that an edit list was read once the walk has succeeded.
    bool hasEditList = false;
};

// The track's ID, duration and size come from here. The two versions differ in the width of the
// times and the duration, 64 bits in version 1 and 32 in version 0, so the fields ahead of the
// common part must be read by version. The times are read just to get past them.
kestResult parseTrackHeader(kestTrack * track, const BoxContent & content, kestDiagnostics * diag)
{
    BoxStream s(content, diag, "Box[tkhd]");
    kestROStream * stream = &s.stream;
    uint8_t version = 0;
    KEST_CHECK_ERR(kestROStreamReadVersionAndFlags(stream, &version, nullptr), kParseFailed);
    if (version == 1) {
        uint64_t creationTime = 0;
        uint64_t modificationTime = 0;
        uint32_t reserved = 0;
        KEST_CHECK_ERR(kestROStreamReadU64(stream, &creationTime), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU64(stream, &modificationTime), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU32(stream, &track->id), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU32(stream, &reserved), kParseFailed);
        // No conversion is needed for "unknown" here: 64 bits of ones are already UINT64_MAX, the
        // value deriveRepetitionCount tests for.
        KEST_CHECK_ERR(kestROStreamReadU64(stream, &track->trackDuration), kParseFailed);
    } else if (version == 0) {
        uint32_t creationTime = 0;
        uint32_t modificationTime = 0;
        uint32_t reserved = 0;
        uint32_t duration = 0;
        KEST_CHECK_ERR(kestROStreamReadU32(stream, &creationTime), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU32(stream, &modificationTime), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU32(stream, &track->id), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU32(stream, &reserved), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU32(stream, &duration), kParseFailed);
        // All ones means "unknown" in either width.
        track->trackDuration = (duration == UINT32_MAX) ? UINT64_MAX : duration;
    } else {
        kestDiagnosticsPrintf(diag, "Box[tkhd] has an unsupported version [%u]", version);
        return kParseFailed;
    }
    // reserved (2 x 32), layer, alternate_group, volume, reserved (16 each), matrix (9 x 32).
    KEST_CHECK_ERR(kestROStreamSkip(stream, 52), kParseFailed);
    // The stream now stands at the width in both versions: the skip covered 8 + 8 + 36 = 52 bytes.
    uint32_t width = 0;
    uint32_t height = 0;
    KEST_CHECK_ERR(kestROStreamReadU32(stream, &width), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadU32(stream, &height), kParseFailed);
    // The shift drops the fraction: 0x07800000 becomes 1920, and 0x00008000, half a pixel, becomes
    // 0, which checkTrackSize refuses for a visual track.
    track->width = width >> 16; // 16.16 fixed point
    track->height = height >> 16;
    return KEST_RESULT_OK;
}

// Other reference types are passed over. If a type occurs twice, the later box overwrites the
// earlier target.
kestResult parseTrackReference(kestTrack * track, const BoxContent & content, kestDiagnostics * diag)
{
    BoxStream s(content, diag, "Box[tref]");
    while (kestROStreamHasBytesLeft(&s.stream, 1)) {
        kestBoxHeader header;
        BoxContent reference;
        KEST_CHECK_ERR(readChild(&s.stream, content.fileOffset, &header, &reference), kParseFailed);
        uint32_t * target = isType(header, "auxl") ? &track->auxForID : isType(header, "prem") ? &track->premByID : nullptr;
        if (target) {
            // Only the first referenced track matters: alpha and premultiplication name one.
            BoxStream ids(reference, diag, "Box[tref]");
            // The ID is read from a stream of its own, so the outer one still stands at the start
            // of the reference and the skip below passes all its IDs. With three IDs, 4 bytes are
            // read here and 12 are skipped there. A reference box too short for one ID fails the
            // parse.
            KEST_CHECK_ERR(kestROStreamReadU32(&ids.stream, target), kParseFailed);
        }
        KEST_CHECK_ERR(kestROStreamSkip(&s.stream, reference.size), kParseFailed);
    }
    return KEST_RESULT_OK;
}

// Stores whether the edit repeats and, if so, how long one pass lasts. deriveRepetitionCount turns
// the two into a count once the track duration is known too.
kestResult parseEditList(kestTrack * track, const BoxContent & content, kestDiagnostics * diag)
{
    BoxStream s(content, diag, "Box[elst]");
    kestROStream * stream = &s.stream;
    uint8_t version = 0;
    uint32_t flags = 0;
    KEST_CHECK_ERR(kestROStreamReadVersionAndFlags(stream, &version, &flags), kParseFailed);
    // Bit 0 of the flags asks for repetition. Without it the entries have no use here and stay
    // unread; parseEditBox skips the whole box by its size, so stopping early does no harm to the
    // walk.
    if ((flags & 1) == 0) {
        track->isRepeating = KEST_FALSE;
        return KEST_RESULT_OK;
    }
    track->isRepeating = KEST_TRUE;
    uint32_t entryCount = 0;
    KEST_CHECK_ERR(kestROStreamReadU32(stream, &entryCount), kParseFailed);
    // The repetition count is worked out from a single segment duration, so a repeating list with
    // several edits, or none, cannot be expressed.
    if (entryCount != 1) {
        kestDiagnosticsPrintf(diag, "Box[elst] contains an entry_count != 1 [%u]", entryCount);
        return kParseFailed;
    }
    // Reading stops after the duration; the rest of the entry is not used.
    if (version == 1) {
        KEST_CHECK_ERR(kestROStreamReadU64(stream, &track->segmentDuration), kParseFailed);
    } else if (version == 0) {
        uint32_t segmentDuration = 0;
        KEST_CHECK_ERR(kestROStreamReadU32(stream, &segmentDuration), kParseFailed);
        track->segmentDuration = segmentDuration;
    } else {
        kestDiagnosticsPrintf(diag, "Box[elst] has an unsupported version [%u]", version);
        return kParseFailed;
    }
    // The duration later serves as a divisor in deriveRepetitionCount, so 0 must not get through.
    if (track->segmentDuration == 0) {
        kestDiagnosticsPrintf(diag, "Box[elst] Invalid value for segment_duration (0).");
        return kParseFailed;
    }
    return KEST_RESULT_OK;
}

// Accepts exactly one 'elst'; other children are skipped. The caller relies on this when it takes
// the presence of 'edts' as proof of an edit list.
kestResult parseEditBox(kestTrack * track, const BoxContent & content, kestDiagnostics * diag)
{
    BoxStream s(content, diag, "Box[edts]");
    bool hasEditList = false;
    while (kestROStreamHasBytesLeft(&s.stream, 1)) {
        kestBoxHeader header;
        BoxContent child;
        KEST_CHECK_ERR(readChild(&s.stream, content.fileOffset, &header, &child), kParseFailed);
        if (isType(header, "elst")) {
            if (hasEditList) {
                kestDiagnosticsPrintf(diag, "More than one [elst] Box was found.");
                return kParseFailed;
            }
            KEST_CHECK_RESULT(parseEditList(track, child, diag));
            hasEditList = true;
        }
        KEST_CHECK_ERR(kestROStreamSkip(&s.stream, child.size), kParseFailed);
    }
    if (!hasEditList) {
        kestDiagnosticsPrintf(diag, "Box[edts] contains no [elst] Box.");
        return kParseFailed;
    }
    return KEST_RESULT_OK;
}

// The same split by version as in 'tkhd', but the 32-bit field after the times is the timescale,
// with the duration directly behind it.
kestResult parseMediaHeader(kestTrack * track, const BoxContent & content, kestDiagnostics * diag)
{
    BoxStream s(content, diag, "Box[mdhd]");
    kestROStream * stream = &s.stream;
    uint8_t version = 0;
    KEST_CHECK_ERR(kestROStreamReadVersionAndFlags(stream, &version, nullptr), kParseFailed);
    if (version == 1) {
        uint64_t creationTime = 0;
        uint64_t modificationTime = 0;
        KEST_CHECK_ERR(kestROStreamReadU64(stream, &creationTime), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU64(stream, &modificationTime), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU32(stream, &track->mediaTimescale), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU64(stream, &track->mediaDuration), kParseFailed);
    } else if (version == 0) {
        uint32_t creationTime = 0;
        uint32_t modificationTime = 0;
        uint32_t duration = 0;
        KEST_CHECK_ERR(kestROStreamReadU32(stream, &creationTime), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU32(stream, &modificationTime), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU32(stream, &track->mediaTimescale), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU32(stream, &duration), kParseFailed);
        track->mediaDuration = duration;
    } else {
        kestDiagnosticsPrintf(diag, "Box[mdhd] has an unsupported version [%u]", version);
        return kParseFailed;
    }
    return KEST_RESULT_OK;
}

kestResult parseMediaInformation(kestTrack * track, const BoxContent & content, kestDiagnostics * diag)
{
    BoxStream s(content, diag, "Box[minf]");
    while (kestROStreamHasBytesLeft(&s.stream, 1)) {
        kestBoxHeader header;
        BoxContent child;
        KEST_CHECK_ERR(readChild(&s.stream, content.fileOffset, &header, &child), kParseFailed);
        if (isType(header, "stbl")) {
            // The test uses the track's pointer, not a local flag, so once a table is set a second
            // 'stbl' is refused even if it sits in another 'minf' or 'mdia' of the same track.
            if (track->sampleTable) {
                kestDiagnosticsPrintf(diag, "Duplicate Box[stbl] for a single track detected");
                return kParseFailed;
            }
            KEST_CHECK_RESULT(kestParseSampleTableBox(track, child.fileOffset, child.data, child.size, diag));
        }
        KEST_CHECK_ERR(kestROStreamSkip(&s.stream, child.size), kParseFailed);
    }
    return KEST_RESULT_OK;
}

// Children may come in any order and unknown ones are skipped. Nothing here insists on a child
// being present, so a track can come out without a handler type, timescale or sample table.
kestResult parseMedia(kestTrack * track, const BoxContent & content, kestDiagnostics * diag)
{
    BoxStream s(content, diag, "Box[mdia]");
    while (kestROStreamHasBytesLeft(&s.stream, 1)) {
        kestBoxHeader header;
        BoxContent child;
        KEST_CHECK_ERR(readChild(&s.stream, content.fileOffset, &header, &child), kParseFailed);
        if (isType(header, "hdlr")) {
            // Any handler type is accepted here, unlike in the 'meta' box; checkTrackSize later
            // uses it to tell visual tracks from the rest.
            KEST_CHECK_ERR(kestParseHandlerBox(child.data, child.size, track->handlerType, diag), kParseFailed);
        } else if (isType(header, "mdhd")) {
            KEST_CHECK_RESULT(parseMediaHeader(track, child, diag));
        } else if (isType(header, "minf")) {
            KEST_CHECK_RESULT(parseMediaInformation(track, child, diag));
        }
        KEST_CHECK_ERR(kestROStreamSkip(&s.stream, child.size), kParseFailed);
    }
    return KEST_RESULT_OK;
}

// Only 'tkhd' and 'edts' are held to one per track here. Unknown types succeed without effect, and
// the caller skips their content.
kestResult parseTrackChild(kestTrack * track, const kestBoxHeader & header, const BoxContent & child, TrackWalk * walk, kestDiagnostics * diag)
{
    if (isType(header, "tkhd")) {
        if (walk->hasTrackHeader) {
            kestDiagnosticsPrintf(diag, "Box[trak] contains a duplicate unique box of type 'tkhd'");
            return kParseFailed;
        }
        walk->hasTrackHeader = true;
        return parseTrackHeader(track, child, diag);
    }
    if (isType(header, "meta")) {
        // Fills the kestMeta that parseTrack created, so the track's meta is there, if empty, even
        // when this box is not.
        return kestParseMetaBox(track->meta, child.fileOffset, child.data, child.size, diag);
    }
    if (isType(header, "mdia")) {
        return parseMedia(track, child, diag);
    }
    if (isType(header, "tref")) {
        return parseTrackReference(track, child, diag);
    }
    if (isType(header, "edts")) {
        if (walk->hasEditList) {
            kestDiagnosticsPrintf(diag, "Box[trak] contains a duplicate unique box of type 'edts'");
            return kParseFailed;
        }
        walk->hasEditList = true;
        return parseEditBox(track, child, diag);
    }
    return KEST_RESULT_OK;
}

// Runs after the whole 'trak' is read, since it needs the duration from 'tkhd' and the edit from
// 'edts'. Both durations are in the movie's timescale, so they divide directly and the media
// timescale plays no part.
kestResult deriveRepetitionCount(kestTrack * track, bool hasEditList, kestDiagnostics * diag)
{
    if (!hasEditList) {
        track->repetitionCount = kRepetitionCountUnknown;
        return KEST_RESULT_OK;
    }
    // One pass and no more: the count is of repeats after the first play, hence 0 and not 1.
    if (!track->isRepeating) {
        track->repetitionCount = 0;
        return KEST_RESULT_OK;
    }
    // This must come before the division, where the "unknown" mark would be taken for a real, huge
    // duration.
    if (track->trackDuration == UINT64_MAX) {
        track->repetitionCount = kRepetitionCountInfinite;
        return KEST_RESULT_OK;
    }
    if (track->trackDuration == 0) {
        kestDiagnosticsPrintf(diag, "Invalid track duration 0.");
        return kParseFailed;
    }
    if (track->segmentDuration == 0) {
        return KEST_RESULT_INTERNAL_ERROR; // the edit list parser refuses it
    }
    // The edit plays ceil(trackDuration / segmentDuration) times in all; the first is no repetition.
    const uint64_t plays = track->trackDuration / track->segmentDuration + (track->trackDuration % track->segmentDuration != 0);
    // A duration of 250 with a segment of 100 gives 2 + 1 = 3 plays and 2 repetitions; 50 with 100
    // gives 0 + 1 = 1 play and none. The track duration is not 0 here, so plays is at least 1 and
    // the subtraction cannot wrap.
    const uint64_t repetitions = plays - 1;
    // The count is an int32_t: 2147483647 is still stored as it is, and from 2147483648 on it
    // becomes infinite.
    track->repetitionCount = (repetitions >= (UINT64_C(1) << 31)) ? kRepetitionCountInfinite : static_cast<int32_t>(repetitions);
    return KEST_RESULT_OK;
}

bool isVisualHandler(const uint8_t handlerType[4])
{
    return !memcmp(handlerType, "pict", 4) || !memcmp(handlerType, "vide", 4) || !memcmp(handlerType, "auxv", 4);
}

// Needs the handler type from 'mdia' and the size from 'tkhd', so it can run only after both had
// their chance to be read. The limits come unchanged from the caller of kestParseMovieBox.
kestResult checkTrackSize(const kestTrack * track, uint32_t imageSizeLimit, uint32_t imageDimensionLimit, kestDiagnostics * diag)
{
    if (!isVisualHandler(track->handlerType)) {
        return KEST_RESULT_OK; // audio, metadata and other tracks are kept without a size
    }
    if (track->width == 0 || track->height == 0) {
        kestDiagnosticsPrintf(diag, "Track ID [%u] has an invalid size [%ux%u]", track->id, track->width, track->height);
        return kParseFailed;
    }
    if (kestDimensionsTooLarge(track->width, track->height, imageSizeLimit, imageDimensionLimit)) {
        kestDiagnosticsPrintf(diag, "Track ID [%u] dimensions are too large [%ux%u]", track->id, track->width, track->height);
        return kParseFailed;
    }
    return KEST_RESULT_OK;
}

// Appends the track before parsing it, so the array owns it from the start. After a failure in the
// walk it stays there with whatever it has gathered, and releasing the array cleans it up.
kestResult parseTrack(kestArray * tracks,
                      const BoxContent & content,
                      uint32_t imageSizeLimit,
                      uint32_t imageDimensionLimit,
                      kestDiagnostics * diag)
{
    // The pointer leads into the array's own storage, so it is for use within this call; a later
    // push may move the elements. Apart from meta nothing is initialised here, yet sampleTable is
    // tested for null later, so the code counts on new elements being zeroed.
    kestTrack * track = kestArrayPushTyped<kestTrack>(tracks);
    if (!track) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    track->meta = kestMetaCreate();
    if (!track->meta) {
        // Removing the element keeps the rule that a track left in the array has a meta.
        kestArrayPop(tracks);
        return KEST_RESULT_OUT_OF_MEMORY;
    }

    BoxStream s(content, diag, "Box[trak]");
    TrackWalk walk;
    while (kestROStreamHasBytesLeft(&s.stream, 1)) {
        kestBoxHeader header;
        BoxContent child;
        KEST_CHECK_ERR(readChild(&s.stream, content.fileOffset, &header, &child), kParseFailed);
        KEST_CHECK_RESULT(parseTrackChild(track, header, child, &walk, diag));
        KEST_CHECK_ERR(kestROStreamSkip(&s.stream, child.size), kParseFailed);
    }
    if (!walk.hasTrackHeader) {
        kestDiagnosticsPrintf(diag, "Box[trak] does not contain a mandatory [tkhd] box");
        return kParseFailed;
    }
    // hasEditList separates "no edit list", where the count is unknown, from a list that does not
    // repeat, where it is 0; isRepeating alone could not tell them apart.
    KEST_CHECK_RESULT(deriveRepetitionCount(track, walk.hasEditList, diag));
    return checkTrackSize(track, imageSizeLimit, imageDimensionLimit, diag);
}

} // namespace

// Frees what the track owns but not the kestTrack itself, which is stored in the array. Clearing
// the pointers means a second call finds nothing left to free.
void kestTrackRelease(kestTrack * track)
{
    if (track->sampleTable) {
        kestSampleTableDestroy(track->sampleTable);
        track->sampleTable = nullptr;
    }
    if (track->meta) {
        kestMetaDestroy(track->meta);
        track->meta = nullptr;
    }
}

// Tracks are stored by value, so their sample tables and metas must be released before the array's
// storage goes.
void kestTrackArrayDestroy(kestArray * tracks)
{
    for (uint32_t i = 0; i < tracks->count; ++i) {
        kestTrackRelease(kestArrayAt<kestTrack>(tracks, i));
    }
    kestArrayDestroy(tracks);
}

// tracks must already be a created array of kestTrack elements; new ones are appended. rawOffset
// is the file offset of raw and is carried down through each level, so nested parsers can work
// with absolute positions.
kestResult kestParseMovieBox(kestArray * tracks,
                             uint64_t rawOffset,
                             const uint8_t * raw,
                             size_t rawLen,
                             uint32_t imageSizeLimit,
                             uint32_t imageDimensionLimit,
                             kestDiagnostics * diag)
{
    const BoxContent content = { raw, rawLen, rawOffset };
    BoxStream s(content, diag, "Box[moov]");
    bool hasTrack = false;
    while (kestROStreamHasBytesLeft(&s.stream, 1)) {
        kestBoxHeader header;
        BoxContent child;
        KEST_CHECK_ERR(readChild(&s.stream, rawOffset, &header, &child), kParseFailed);
        // Other children of 'moov' are skipped unread.
        if (isType(header, "trak")) {
            KEST_CHECK_RESULT(parseTrack(tracks, child, imageSizeLimit, imageDimensionLimit, diag));
            hasTrack = true;
        }
        KEST_CHECK_ERR(kestROStreamSkip(&s.stream, child.size), kParseFailed);
    }
    // This asks for a 'trak' of whatever kind: a movie with nothing but audio tracks passes.
    if (!hasTrack) {
        kestDiagnosticsPrintf(diag, "moov box does not contain any tracks");
        return kParseFailed;
    }
    return KEST_RESULT_OK;
}
