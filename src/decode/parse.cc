// The top-level walk: reads box headers through the input source, fetches only 'ftyp', 'meta' and
// 'moov' in full, stops as soon as the brands' required boxes are in, checks every image item's
// size and hands over to image selection.
#include <cstring>

#include "container/file_type.h"
#include "container/meta.h"
#include "container/movie.h"
#include "container/properties.h"
#include "container/stream.h"
#include "core/diagnostics.h"
#include "core/image.h"
#include "decode/decoder.h"

namespace {

// Enough for the largest box header: size, type, 64-bit size and a 'uuid' extended type.
constexpr uint64_t kBoxHeaderReadSize = 32;

// Progress of one parse. The seen flags are set as boxes are parsed, the needs flags come from the
// brands in 'ftyp', and parseOffset is the file position of the next box header.
struct WalkState {
    uint64_t parseOffset = 0;
    bool ftypSeen = false;
    bool metaSeen = false;
    bool moovSeen = false;
    bool tmapSeen = false;
    // A 'meta' box of size zero runs to the end of the file, so an item missing from it may simply
    // not have arrived yet.
    bool metaIsSizeZero = false;
    bool needsMeta = false;
    bool needsMoov = false;
    bool needsTmap = false;

    // ftypSeen has to be part of the test: before 'ftyp' no needs flag is set, and the walk would
    // count as finished at once. With only the 'avif' brand it is true right after 'meta', so a
    // later 'moov' is not read.
    bool hasEverythingRequired() const
    {
        return ftypSeen && (!needsMeta || metaSeen) && (!needsMoov || moovSeen) && (!needsTmap || tmapSeen);
    }
};

bool typeIs(const kestBoxHeader & header, const char * type)
{
    return memcmp(header.type, type, 4) == 0;
}

// Big-endian, so 'avif' becomes 0x61766966. The casts come before the shifts because a byte of
// 0x80 or more shifted by 24 would not fit a signed int.
uint32_t readFourCC(const uint8_t bytes[4])
{
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) | (static_cast<uint32_t>(bytes[2]) << 8) |
           bytes[3];
}

// Runs before the decoder's earlier data is dropped, so a refused setting leaves that data in
// place.
kestResult checkSettings(kestDecoder * decoder)
{
    // A limit of 0 is refused and does not mean unlimited; the default is also the highest value
    // accepted.
    if (decoder->imageSizeLimit == 0 || decoder->imageSizeLimit > KEST_DEFAULT_IMAGE_SIZE_LIMIT) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    const bool color = decoder->imageContentToDecode & 1;
    const bool alpha = decoder->imageContentToDecode & 2;
    // Both bits or neither pass, so 3 and 0 are accepted while 1 and 2 are refused.
    if (color != alpha) {
        kestDiagnosticsPrintf(&decoder->diag, "imageContentToDecode set to only color or only alpha is not supported");
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    if (!decoder->io || !decoder->io->read) {
        return KEST_RESULT_IO_NOT_SET;
    }
    return KEST_RESULT_OK;
}

kestResult parseFileType(kestDecoder * decoder, WalkState * walk, const kestROData & content)
{
    kestDecoderData * data = decoder->data;
    // A second 'ftyp' is an error; it would otherwise replace the brands the walk already relies
    // on.
    if (walk->ftypSeen) {
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    kestFileType ftyp;
    if (!kestParseFileTypeBox(&ftyp, content.data, static_cast<size_t>(content.size), data->diag)) {
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    if (!kestFileTypeIsCompatible(&ftyp)) {
        return KEST_RESULT_INVALID_FTYP;
    }
    data->majorBrand = readFourCC(ftyp.majorBrand);
    if (ftyp.compatibleBrandsCount > 0) {
        if (!kestArrayCreate(&data->compatibleBrands, 4, static_cast<uint32_t>(ftyp.compatibleBrandsCount))) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        for (int32_t i = 0; i < ftyp.compatibleBrandsCount; ++i) {
            // Cannot fail: the array was created with room for every brand.
            uint8_t * brand = static_cast<uint8_t *>(kestArrayPush(&data->compatibleBrands));
            memcpy(brand, ftyp.compatibleBrands + 4 * static_cast<size_t>(i), 4);
        }
    }
    // 'tmap' also requires 'meta', because the tone-mapped image is an item listed in that box. A
    // file with both 'avif' and 'avis' needs 'meta' and 'moov' before the walk can stop.
    walk->needsMeta = kestFileTypeHasBrand(&ftyp, "tmap") || kestFileTypeHasBrand(&ftyp, "avif");
    walk->needsMoov = kestFileTypeHasBrand(&ftyp, "avis");
    walk->needsTmap = kestFileTypeHasBrand(&ftyp, "tmap");
    walk->ftypSeen = true;
    return KEST_RESULT_OK;
}

kestResult parseMeta(kestDecoder * decoder, WalkState * walk, uint64_t boxOffset, const kestROData & content)
{
    kestDecoderData * data = decoder->data;
    if (walk->metaSeen) {
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    kestOldWriterLeniency leniency;
    // Tolerance for the faults of old writers is the default; the strict flag turns it off.
    leniency.relaxed = (decoder->strictFlags & KEST_STRICT_OLD_WRITER_FAULTS) == 0;
    // Already settled at this point, since the walk refuses a 'meta' box that comes before 'ftyp'.
    leniency.imageSequence = walk->needsMoov; // the 'avis' brand
    leniency.notes = &data->parseNotes;
    const kestResult result =
        kestParseMetaBox(data->meta, boxOffset, content.data, static_cast<size_t>(content.size), data->diag, &leniency);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    for (uint32_t i = 0; i < data->meta->items.count; ++i) {
        // The array holds pointers to items, hence the second dereference.
        const kestDecoderItem * item = *kestArrayAt<kestDecoderItem *>(&data->meta->items, i);
        // The brand alone does not satisfy needsTmap: an item of this type must really be listed.
        if (memcmp(item->type, "tmap", 4) == 0) {
            walk->tmapSeen = true;
        }
    }
    walk->metaSeen = true;
    return KEST_RESULT_OK;
}

kestResult parseMovie(kestDecoder * decoder, WalkState * walk, uint64_t boxOffset, const kestROData & content)
{
    kestDecoderData * data = decoder->data;
    if (walk->moovSeen) {
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    const kestResult result = kestParseMovieBox(&data->tracks, boxOffset, content.data, static_cast<size_t>(content.size),
                                                decoder->imageSizeLimit, decoder->imageDimensionLimit, data->diag);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    // A 'moov' without tracks parses but offers nothing to decode, so it must not satisfy the
    // 'avis' requirement.
    if (data->tracks.count == 0) {
        kestDiagnosticsPrintf(data->diag, "moov box does not contain any tracks");
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    decoder->imageSequenceTrackPresent = KEST_TRUE;
    walk->moovSeen = true;
    return KEST_RESULT_OK;
}

// Reads the whole content of an interpreted box and dispatches it.
kestResult readAndParseBox(kestDecoder * decoder, WalkState * walk, const kestBoxHeader & header, uint64_t boxOffset)
{
    kestIO * io = decoder->io;
    uint64_t wanted = header.size;
    if (header.isSizeZeroBox) {
        // A box of size zero extends to the end of the file: the rest of a known size, or as much
        // as the source has. The subtraction cannot wrap because the walk has already refused a
        // boxOffset beyond sizeHint.
        wanted = io->sizeHint ? io->sizeHint - boxOffset : UINT64_MAX;
    }
    kestROData content = { nullptr, 0 };
    const kestResult readResult = io->read(io, 0, boxOffset, wanted, &content);
    if (readResult != KEST_RESULT_OK) {
        return readResult;
    }
    // A declared size must arrive in full. A box of size zero declares none, so whatever was read
    // is taken as its content.
    if (!header.isSizeZeroBox && content.size < header.size) {
        return KEST_RESULT_TRUNCATED_DATA;
    }
    if (content.size > wanted) {
        content.size = wanted; // a source must not hand out more than asked
    }
    // For a box with a declared size this equals boxOffset + header.size, since content was
    // checked to be no shorter and cut to be no longer.
    walk->parseOffset = boxOffset + content.size;
    if (typeIs(header, "ftyp")) {
        return parseFileType(decoder, walk, content);
    }
    if (typeIs(header, "meta")) {
        return parseMeta(decoder, walk, boxOffset, content);
    }
    // The caller passes on three box types, so what is left here is 'moov'.
    return parseMovie(decoder, walk, boxOffset, content);
}

// Walks the top-level boxes until the required ones are in or the file ends.
kestResult walkTopLevelBoxes(kestDecoder * decoder, WalkState * walk)
{
    kestIO * io = decoder->io;
    for (;;) {
        kestROData headerBytes = { nullptr, 0 };
        // Near the end of the file fewer bytes may come back, which is enough as long as the
        // header itself fits in them.
        const kestResult readResult = io->read(io, 0, walk->parseOffset, kBoxHeaderReadSize, &headerBytes);
        if (readResult != KEST_RESULT_OK) {
            return readResult;
        }
        if (headerBytes.size == 0) {
            return KEST_RESULT_OK; // end of file; the caller checks what is missing
        }
        if (headerBytes.size > kBoxHeaderReadSize) {
            headerBytes.size = kBoxHeaderReadSize;
        }
        kestROStream s;
        kestROStreamStart(&s, &headerBytes, decoder->data->diag, "File-level box header");
        kestBoxHeader header;
        if (!kestROStreamReadBoxHeaderPartial(&s, &header, KEST_TRUE)) {
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
        // Start of the box content, just past the header bytes consumed; header.size counts from
        // here. A 32-byte 'ftyp' at 0 with an 8-byte header has boxOffset 8 and size 24, so the
        // next header is read at 32.
        const uint64_t boxOffset = walk->parseOffset + kestROStreamOffset(&s);
        if (io->sizeHint && io->sizeHint < boxOffset) {
            return KEST_RESULT_INTERNAL_ERROR;
        }

        const bool interpreted = typeIs(header, "ftyp") || typeIs(header, "meta") || typeIs(header, "moov");
        // 'ftyp' must precede these boxes because the brands decide how they are treated. Other
        // unknown boxes may come first and are skipped.
        if (!walk->ftypSeen && (typeIs(header, "meta") || typeIs(header, "moov") || typeIs(header, "free") ||
                                typeIs(header, "skip") || typeIs(header, "mdat"))) {
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
        if (interpreted) {
            if (typeIs(header, "meta")) {
                // Noted before the box is parsed, for checkWalkOutcome to use if the 'tmap' item
                // does not turn up.
                walk->metaIsSizeZero = header.isSizeZeroBox;
            }
            const kestResult result = readAndParseBox(decoder, walk, header, boxOffset);
            if (result != KEST_RESULT_OK) {
                return result;
            }
        } else {
            // A skipped box that runs to the end of the file leaves no room for the boxes still
            // required, and a size that overflows gives no usable next position.
            if (header.isSizeZeroBox || header.size > UINT64_MAX - boxOffset) {
                return KEST_RESULT_BMFF_PARSE_FAILED;
            }
            // The content is passed over without being read, so a large 'mdat' ahead of 'meta'
            // costs one header read.
            walk->parseOffset = boxOffset + header.size;
        }

        // Tested before the bound below, so the walk succeeds as soon as the required boxes are
        // parsed.
        if (walk->hasEverythingRequired()) {
            return KEST_RESULT_OK;
        }
        // The last box claims more bytes than the file has. Ending exactly at sizeHint is allowed:
        // the next read then returns nothing and ends the walk.
        if (io->sizeHint && walk->parseOffset > io->sizeHint) {
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
    }
}

// Tells a file that is cut short from one that is wrong. A missing 'meta' or 'moov' may still
// arrive with more data, and so may a 'tmap' item if 'meta' ran to the end of the file; in a
// 'meta' of declared size its absence is final.
kestResult checkWalkOutcome(const WalkState & walk)
{
    if (walk.hasEverythingRequired()) {
        return KEST_RESULT_OK;
    }
    if (!walk.ftypSeen) {
        return KEST_RESULT_INVALID_FTYP;
    }
    if ((walk.needsMeta && !walk.metaSeen) || (walk.needsMoov && !walk.moovSeen)) {
        return KEST_RESULT_TRUNCATED_DATA;
    }
    // Only the 'tmap' item is missing.
    return walk.metaIsSizeZero ? KEST_RESULT_TRUNCATED_DATA : KEST_RESULT_BMFF_PARSE_FAILED;
}

// Picks the items whose dimensions matter here: coded images and grids with data, without
// unsupported essential properties, that are not thumbnails. Other items keep their width and
// height untouched.
bool isCheckedImageItem(const kestDecoderItem * item)
{
    const bool imageType = memcmp(item->type, "av01", 4) == 0 || memcmp(item->type, "grid", 4) == 0;
    return item->size != 0 && !item->hasUnsupportedEssentialProperty && imageType && item->thumbnailForID == 0;
}

kestResult checkItemSizes(kestDecoder * decoder)
{
    kestDecoderData * data = decoder->data;
    for (uint32_t i = 0; i < data->meta->items.count; ++i) {
        kestDecoderItem * item = *kestArrayAt<kestDecoderItem *>(&data->meta->items, i);
        if (!isCheckedImageItem(item)) {
            continue;
        }
        const kestProperty * ispe = kestPropertyFind(&item->properties, "ispe");
        if (ispe) {
            // Stored on the item before the checks, so that later steps can read the size without
            // looking up 'ispe' again.
            item->width = ispe->ispe.width;
            item->height = ispe->ispe.height;
            if (item->width == 0 || item->height == 0) {
                kestDiagnosticsPrintf(data->diag, "Item ID [%u] has an invalid size [%ux%u]", item->id, item->width, item->height);
                return KEST_RESULT_BMFF_PARSE_FAILED;
            }
            if (kestDimensionsTooLarge(item->width, item->height, decoder->imageSizeLimit, decoder->imageDimensionLimit)) {
                kestDiagnosticsPrintf(data->diag, "Item ID [%u] dimensions are too large [%ux%u]", item->id, item->width, item->height);
                return KEST_RESULT_BMFF_PARSE_FAILED;
            }
            continue;
        }
        const kestProperty * auxC = kestPropertyFind(&item->properties, "auxC");
        // Alpha items without 'ispe' are tolerated unless the strict flag is set, and their width
        // and height are not filled in here. For the other checked items the property is
        // mandatory.
        if (auxC && kestIsAlphaURN(auxC->auxC.auxType)) {
            if (decoder->strictFlags & KEST_STRICT_ALPHA_ISPE_REQUIRED) {
                kestDiagnosticsPrintf(data->diag, "[Strict] Alpha auxiliary image item ID [%u] is missing a mandatory ispe property", item->id);
                return KEST_RESULT_BMFF_PARSE_FAILED;
            }
            continue;
        }
        kestDiagnosticsPrintf(data->diag, "Item ID [%u] is missing a mandatory ispe property", item->id);
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    return KEST_RESULT_OK;
}

} // namespace

extern "C" kestResult kestDecoderParse(kestDecoder * decoder)
{
    kestDiagnosticsClearError(&decoder->diag);
    kestResult result = checkSettings(decoder);
    if (result != KEST_RESULT_OK) {
        return result;
    }

    // Clears what an earlier parse left, so the same decoder can be parsed again; it has to come
    // before the new data is assigned.
    kestDecoderCleanup(decoder);
    decoder->data = kestDecoderDataCreate(&decoder->diag);
    if (!decoder->data) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }

    WalkState walk;
    result = walkTopLevelBoxes(decoder, &walk);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    // The walk also returns OK when the file simply ends, so the required boxes are checked
    // separately.
    result = checkWalkOutcome(walk);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    // Must follow the walk, which fills the item list, and precede the image selection in
    // kestDecoderReset, so that oversized items are refused first.
    result = checkItemSizes(decoder);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    return kestDecoderReset(decoder);
}
