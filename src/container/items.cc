// The item boxes of a 'meta' (ISO/IEC 14496-12 and 23008-12): where item bytes are ('iloc'),
// what each item is ('iinf'/'infe'), how items refer to each other ('iref') and how they are
// grouped ('grpl').
#include <cinttypes>
#include <cstring>

#include "container/meta.h"
#include "container/stream.h"
#include "core/diagnostics.h"
#include "core/result.h"

namespace {

constexpr kestResult kParseFailed = KEST_RESULT_BMFF_PARSE_FAILED;
constexpr uint32_t kGroupEntitiesInitialCapacity = 2;

using ContentStream = kestROByteStream;

// An item ID of 16 bits (narrow) or 32 bits; 0 is refused with the box's name.
bool readItemID(kestROStream * stream, bool narrow, const char * boxType, uint32_t * itemID, kestDiagnostics * diag)
{
    // The 16-bit form is read into a local and widened, so callers handle 32-bit IDs whatever the
    // box version.
    if (narrow) {
        uint16_t shortID = 0;
        if (!kestROStreamReadU16(stream, &shortID)) {
            return false;
        }
        *itemID = shortID;
    } else if (!kestROStreamReadU32(stream, itemID)) {
        return false;
    }
    // Zero must not get through, because links between items, such as dimgForID, use 0 to mean
    // that no item is named.
    if (*itemID == 0) {
        kestDiagnosticsPrintf(diag, "Box[%.4s] has an invalid item ID [%u]", boxType, *itemID);
        return false;
    }
    return true;
}

// 'iloc' field widths are declared in bytes: 0, 4 or 8.
bool isValidFieldSize(uint8_t size)
{
    return size == 0 || size == 4 || size == 8;
}

// The field widths are declared once at the start of 'iloc' and hold for each item in it. A width
// of 0 means that the entries do not carry that field.
struct ItemLocationSizes {
    uint8_t offset;
    uint8_t length;
    uint8_t baseOffset;
    uint8_t index; // 0 in version 0
};

// Reads four 4-bit widths packed in two bytes. The bytes 0x44 0x00, for instance, declare 4-byte
// offsets and lengths, no base offset and no extent index. A width such as 2 fails the whole box,
// since no later field could be located without it.
kestResult readItemLocationSizes(kestROStream * stream, uint8_t version, ItemLocationSizes * sizes, kestDiagnostics * diag)
{
    uint8_t indexOrReserved = 0;
    KEST_CHECK_ERR(kestROStreamReadBitsU8(stream, &sizes->offset, 4), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadBitsU8(stream, &sizes->length, 4), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadBitsU8(stream, &sizes->baseOffset, 4), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadBitsU8(stream, &indexOrReserved, 4), kParseFailed);
    // In version 0 the last four bits are reserved, so whatever they hold is dropped instead of
    // being checked as a width.
    sizes->index = (version == 1 || version == 2) ? indexOrReserved : 0;
    if (!isValidFieldSize(sizes->offset) || !isValidFieldSize(sizes->length) || !isValidFieldSize(sizes->baseOffset) ||
        !isValidFieldSize(sizes->index)) {
        kestDiagnosticsPrintf(diag, "Box[iloc] has an invalid size");
        return kParseFailed;
    }
    return KEST_RESULT_OK;
}

// Appends one record per extent to the item, with the base offset already added in, and sums the
// lengths into item->size. Only the arithmetic is checked here, not whether a range lies inside
// the file or 'idat'. The caller has made sure that the item has no extents yet.
kestResult readItemExtents(kestROStream * stream,
                           kestDecoderItem * item,
                           const ItemLocationSizes & sizes,
                           uint64_t baseOffset,
                           uint16_t extentCount,
                           kestDiagnostics * diag)
{
    // Extents without any field would all be the same byte range, and would let a few bytes of
    // 'iloc' claim 65535 extent records: a file never needs more than one of them.
    if (extentCount > 1 && sizes.index == 0 && sizes.offset == 0 && sizes.length == 0) {
        kestDiagnosticsPrintf(diag, "Box[iloc] Item ID [%u] has %u extents without offset or length fields", item->id, extentCount);
        return kParseFailed;
    }
    for (uint16_t i = 0; i < extentCount; ++i) {
        uint64_t extentIndex = 0;
        uint64_t extentOffset = 0;
        uint64_t extentLength = 0;
        // The index comes first in each extent, so it has to be consumed for the offset to be read
        // from the right place.
        KEST_CHECK_ERR(kestROStreamReadUX8(stream, &extentIndex, sizes.index), kParseFailed); // unused
        KEST_CHECK_ERR(kestROStreamReadUX8(stream, &extentOffset, sizes.offset), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadUX8(stream, &extentLength, sizes.length), kParseFailed);

        kestExtent * extent = kestArrayPushTyped<kestExtent>(&item->extents);
        if (!extent) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        // Subtracting from the maximum cannot wrap, while testing the sum afterwards would come
        // too late. With a base of UINT64_MAX - 9, an offset of 9 passes and gives UINT64_MAX; an
        // offset of 10 is refused.
        if (extentOffset > UINT64_MAX - baseOffset) {
            kestDiagnosticsPrintf(diag, "Item ID [%u] contains an extent offset which overflows: [base: %" PRIu64 " offset:%" PRIu64 "]",
                                  item->id, baseOffset, extentOffset);
            return kParseFailed;
        }
        extent->offset = baseOffset + extentOffset;
        extent->size = extentLength;
        // The same form of test guards the running total: each length may fit by itself while the
        // sum does not.
        if (extentLength > UINT64_MAX - item->size) {
            kestDiagnosticsPrintf(diag, "Item ID [%u] contains an extent length which overflows the item size: [%zu, %zu]", item->id,
                                  static_cast<size_t>(extentLength), static_cast<size_t>(item->size));
            return kParseFailed;
        }
        item->size += extentLength;
    }
    return KEST_RESULT_OK;
}

// Reads one 'iloc' entry. The item is looked up or created, so this box does not depend on 'iinf'
// having been parsed first, and it is touched only after the fixed fields of the entry were read.
kestResult readItemLocation(kestMeta * meta, kestROStream * stream, uint8_t version, const ItemLocationSizes & sizes, kestDiagnostics * diag)
{
    uint32_t itemID = 0;
    // Versions 0 and 1 store 16-bit item IDs, version 2 stores 32-bit ones.
    KEST_CHECK_ERR(readItemID(stream, version < 2, "iloc", &itemID, diag), kParseFailed);
    uint8_t constructionMethod = 0;
    if (version == 1 || version == 2) {
        uint16_t reserved = 0;
        // The 12 reserved bits and the 4-bit method share one 16-bit field, so both are read, in
        // this order, to bring the stream back to a byte boundary for the fields that follow.
        KEST_CHECK_ERR(kestROStreamReadBitsU16(stream, &reserved, 12), kParseFailed);
        if (reserved != 0) {
            kestDiagnosticsPrintf(diag, "Box[iloc] has a non null reserved field [%u]", reserved);
            return kParseFailed;
        }
        KEST_CHECK_ERR(kestROStreamReadBitsU8(stream, &constructionMethod, 4), kParseFailed);
        // 0: offsets into the file, 1: offsets into 'idat'; 2 (item offsets) is not supported.
        if (constructionMethod > 1) {
            kestDiagnosticsPrintf(diag, "Box[iloc] has an unsupported construction method [%u]", constructionMethod);
            return kParseFailed;
        }
    }
    uint16_t dataReferenceIndex = 0; // the data is always in this file
    uint64_t baseOffset = 0;
    uint16_t extentCount = 0;
    KEST_CHECK_ERR(kestROStreamReadU16(stream, &dataReferenceIndex), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadUX8(stream, &baseOffset, sizes.baseOffset), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadU16(stream, &extentCount), kParseFailed);

    kestDecoderItem * item = nullptr;
    KEST_CHECK_RESULT(kestMetaFindOrCreateItem(meta, itemID, &item));
    // A second set would be appended to the first and counted into the same size, mixing two
    // locations in one item. An earlier entry with no extents does not count as a set, so an item
    // listed that way may be given its extents later.
    if (item->extents.count != 0) {
        kestDiagnosticsPrintf(diag, "Item ID [%u] contains duplicate sets of extents", itemID);
        return kParseFailed;
    }
    if (constructionMethod == 1) {
        item->idatStored = KEST_TRUE;
    }
    return readItemExtents(stream, item, sizes, baseOffset, extentCount, diag);
}

// Reads one 'infe' through a stream of its own, limited to that box. Fields left unread at the end
// therefore do not disturb the caller, and no read can run on into the next entry. The item is
// created or updated only after all the needed fields were read, so a truncated entry leaves the
// meta as it was.
kestResult parseItemInfoEntry(kestMeta * meta, const uint8_t * raw, size_t rawLen, kestDiagnostics * diag)
{
    ContentStream s(raw, rawLen, diag, "Box[infe]");
    kestROStream * stream = &s.stream;
    uint8_t version = 0;
    uint32_t flags = 0;
    KEST_CHECK_ERR(kestROStreamReadVersionAndFlags(stream, &version, &flags), kParseFailed);
    // Versions 0 and 1 predate item types; AVIF needs them.
    if (version != 2 && version != 3) {
        kestDiagnosticsPrintf(diag, "%s: Expecting box version 2 or 3, got version %u", stream->diagContext, version);
        return kParseFailed;
    }
    uint32_t itemID = 0;
    uint16_t itemProtectionIndex = 0;
    uint8_t itemType[4];
    // Both buffers start zeroed because they are copied whole into the item below. For a type
    // other than 'mime' the content type thus ends up as an empty string.
    char name[kItemNameCapacity] = {};
    char contentType[kContentTypeCapacity] = {};
    KEST_CHECK_ERR(readItemID(stream, version == 2, "infe", &itemID, diag), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadU16(stream, &itemProtectionIndex), kParseFailed);
    KEST_CHECK_ERR(kestROStreamRead(stream, itemType, 4), kParseFailed);
    KEST_CHECK_ERR(kestROStreamReadString(stream, name, sizeof(name)), kParseFailed);
    // Only 'mime' entries carry a content type after the name; reading one for other types would
    // fail or pick up unrelated bytes.
    if (!memcmp(itemType, "mime", 4)) {
        KEST_CHECK_ERR(kestROStreamReadString(stream, contentType, sizeof(contentType)), kParseFailed);
    }
    // content_encoding and extensions are not needed.

    kestDecoderItem * item = nullptr;
    // The item may already exist because 'iloc' or 'iref' named it first; its type and names are
    // then filled in here. If an ID occurs in two entries, the later one overwrites the earlier.
    KEST_CHECK_RESULT(kestMetaFindOrCreateItem(meta, itemID, &item));
    memcpy(item->type, itemType, 4);
    memcpy(item->contentType, contentType, sizeof(contentType));
    memcpy(item->name, name, sizeof(name));
    item->hidden = (flags & 1) ? KEST_TRUE : KEST_FALSE;
    return KEST_RESULT_OK;
}

// Stores a 'dimg' reference on the input, not on the derived image: the input remembers which item
// it feeds and its place in that item's list. A reference from item 5 to items 6, 7 and 8 gives
// item 7 a dimgForID of 5 and a dimgIdx of 1. There is room for one such link per item, which is
// why a second is refused.
kestResult applyDerivedImageInput(kestMeta * meta, uint32_t fromID, uint32_t toID, uint32_t index)
{
    kestDecoderItem * input = nullptr;
    KEST_CHECK_RESULT(kestMetaFindOrCreateItem(meta, toID, &input));
    // This test has to precede the next one, or a repeated input would be reported as unsupported
    // instead of invalid. The caller drops a fromID of 0, so an input without a link cannot match
    // here.
    if (input->dimgForID == fromID) {
        return KEST_RESULT_INVALID_IMAGE_GRID; // the same input listed twice
    }
    if (input->dimgForID != 0) {
        return KEST_RESULT_NOT_IMPLEMENTED; // an input shared by two derived images
    }
    input->dimgForID = fromID;
    input->dimgIdx = index;
    return KEST_RESULT_OK;
}

// An 'iref' item ID. Early writers of image sequences left references naming item 0 in the 'meta'
// beside the tracks; when that fault may pass, 0 is returned as it is and the caller drops it.
bool readReferenceItemID(kestROStream * stream, bool narrow, const kestOldWriterLeniency * leniency, uint32_t * itemID, kestDiagnostics * diag)
{
    // A null leniency means the strict rule, in which an ID of 0 fails the box.
    const bool zeroMayPass = leniency && leniency->relaxed && leniency->imageSequence;
    if (!zeroMayPass) {
        return readItemID(stream, narrow, "iref", itemID, diag);
    }
    if (narrow) {
        uint16_t shortID = 0;
        if (!kestROStreamReadU16(stream, &shortID)) {
            return false;
        }
        *itemID = shortID;
    } else if (!kestROStreamReadU32(stream, itemID)) {
        return false;
    }
    // This is a success as far as reading goes, so callers must test for 0 themselves before they
    // look up an item.
    if (*itemID == 0) {
        kestDiagnosticsAppendNote(leniency->notes, "[Relaxed] Box[iref] names item ID 0 in an image sequence: the reference is ignored");
    }
    return true;
}

// Records one reference. Four of the types set a field on the source item; each field holds a
// single ID, so when a source lists several targets of such a type, the last one stays. 'dimg'
// goes the other way and marks the target. Other types are accepted and have no effect.
kestResult applyReference(kestMeta * meta, kestDecoderItem * from, const uint8_t type[4], uint32_t toID, uint32_t index)
{
    if (!memcmp(type, "thmb", 4)) {
        from->thumbnailForID = toID;
    } else if (!memcmp(type, "cdsc", 4)) {
        from->descForID = toID;
    } else if (!memcmp(type, "auxl", 4)) {
        from->auxForID = toID;
    } else if (!memcmp(type, "prem", 4)) {
        from->premByID = toID;
    } else if (!memcmp(type, "dimg", 4)) {
        return applyDerivedImageInput(meta, from->id, toID, index);
    }
    return KEST_RESULT_OK;
}

} // namespace

// The field widths stand before the item count and apply to all entries, so they are read and
// checked first and then handed to each entry.
kestResult kestParseItemLocationBox(kestMeta * meta, const uint8_t * raw, size_t rawLen, kestDiagnostics * diag)
{
    ContentStream s(raw, rawLen, diag, "Box[iloc]");
    kestROStream * stream = &s.stream;
    uint8_t version = 0;
    KEST_CHECK_ERR(kestROStreamReadVersionAndFlags(stream, &version, nullptr), kParseFailed);
    if (version > 2) {
        kestDiagnosticsPrintf(diag, "Box[iloc] has an unsupported version [%u]", version);
        return kParseFailed;
    }
    ItemLocationSizes sizes = {};
    KEST_CHECK_RESULT(readItemLocationSizes(stream, version, &sizes, diag));
    uint32_t itemCount = 0;
    // The count has the same width as the item IDs: 16 bits before version 2, 32 bits from then
    // on.
    if (version < 2) {
        uint16_t shortCount = 0;
        KEST_CHECK_ERR(kestROStreamReadU16(stream, &shortCount), kParseFailed);
        itemCount = shortCount;
    } else {
        KEST_CHECK_ERR(kestROStreamReadU32(stream, &itemCount), kParseFailed);
    }
    // The count comes from the file and nothing is allocated from it. If it promises more entries
    // than the box holds, reading stops with a parse error at the first missing one.
    for (uint32_t i = 0; i < itemCount; ++i) {
        KEST_CHECK_RESULT(readItemLocation(meta, stream, version, sizes, diag));
    }
    return KEST_RESULT_OK;
}

// Walks the entries of 'iinf', which must all be 'infe' boxes. Entries are applied as they are
// met, so an error in a later one leaves the earlier items in meta.
kestResult kestParseItemInfoBox(kestMeta * meta, const uint8_t * raw, size_t rawLen, kestDiagnostics * diag)
{
    ContentStream s(raw, rawLen, diag, "Box[iinf]");
    kestROStream * stream = &s.stream;
    uint8_t version = 0;
    KEST_CHECK_ERR(kestROStreamReadVersionAndFlags(stream, &version, nullptr), kParseFailed);
    uint32_t entryCount = 0;
    // Here version 1 already has the 32-bit count, unlike 'iloc', where it comes with version 2.
    if (version == 0) {
        uint16_t shortCount = 0;
        KEST_CHECK_ERR(kestROStreamReadU16(stream, &shortCount), kParseFailed);
        entryCount = shortCount;
    } else if (version == 1) {
        KEST_CHECK_ERR(kestROStreamReadU32(stream, &entryCount), kParseFailed);
    } else {
        kestDiagnosticsPrintf(diag, "Box[iinf] has an unsupported version %u", version);
        return kParseFailed;
    }
    for (uint32_t i = 0; i < entryCount; ++i) {
        kestBoxHeader header;
        KEST_CHECK_ERR(kestROStreamReadBoxHeader(stream, &header), kParseFailed);
        if (memcmp(header.type, "infe", 4)) {
            kestDiagnosticsPrintf(diag, "Box[iinf] contains a box that isn't type 'infe'");
            return kParseFailed;
        }
        const size_t size = static_cast<size_t>(header.size);
        // The entry is parsed in place and this stream does not move meanwhile. The skip then
        // advances by the declared size, so the next entry is found however much of this one was
        // read.
        KEST_CHECK_RESULT(parseItemInfoEntry(meta, kestROStreamCurrent(stream), size, diag));
        KEST_CHECK_ERR(kestROStreamSkip(stream, size), kParseFailed);
    }
    return KEST_RESULT_OK;
}

// Reads the reference boxes one after another and turns each listed ID into a link between items.
// Items may be named here before any other box describes them, in which case they are created.
// Each box ends where its last listed ID ends, so the IDs have to be read even when they are not
// used.
kestResult kestParseItemReferenceBox(kestMeta * meta,
                                     const uint8_t * raw,
                                     size_t rawLen,
                                     kestDiagnostics * diag,
                                     const kestOldWriterLeniency * leniency)
{
    ContentStream s(raw, rawLen, diag, "Box[iref]");
    kestROStream * stream = &s.stream;
    uint8_t version = 0;
    KEST_CHECK_ERR(kestROStreamReadVersionAndFlags(stream, &version, nullptr), kParseFailed);
    if (version > 1) {
        return KEST_RESULT_OK; // a later version this reader does not know: ignored as a whole
    }
    const bool narrowIDs = version == 0;
    while (kestROStreamHasBytesLeft(stream, 1)) {
        // The reference box's fields follow its header directly; its size only has to fit.
        kestBoxHeader header;
        KEST_CHECK_ERR(kestROStreamReadBoxHeader(stream, &header), kParseFailed);
        uint32_t fromID = 0;
        uint16_t referenceCount = 0;
        KEST_CHECK_ERR(readReferenceItemID(stream, narrowIDs, leniency, &fromID, diag), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU16(stream, &referenceCount), kParseFailed);
        // The source can be 0 only where the leniency lets it pass. Its targets are still
        // consumed, because otherwise the next header would be read from the middle of this list.
        if (fromID == 0) {
            for (uint32_t i = 0; i < referenceCount; ++i) {
                uint32_t ignoredID = 0;
                KEST_CHECK_ERR(readReferenceItemID(stream, narrowIDs, leniency, &ignoredID, diag), kParseFailed);
            }
            continue;
        }

        kestDecoderItem * from = nullptr;
        KEST_CHECK_RESULT(kestMetaFindOrCreateItem(meta, fromID, &from));
        // Inputs are numbered from 0 within each 'dimg' box, so a second box for the same item
        // would hand out the same indices again. The flag is set even when the box lists no
        // inputs.
        if (!memcmp(header.type, "dimg", 4)) {
            if (from->hasDimgFrom) {
                kestDiagnosticsPrintf(diag, "Box[iinf] contains duplicate boxes of type 'dimg' with the same from_item_ID value %u", fromID);
                return kParseFailed;
            }
            from->hasDimgFrom = KEST_TRUE;
        }
        for (uint32_t i = 0; i < referenceCount; ++i) {
            uint32_t toID = 0;
            KEST_CHECK_ERR(readReferenceItemID(stream, narrowIDs, leniency, &toID, diag), kParseFailed);
            // The index counts dropped zeros too: for the list 6, 0, 7, item 7 gets index 2.
            if (toID != 0) {
                // This call can add items to the meta while from is in use. That is fine because
                // meta->items holds pointers: growing the array moves the pointers, not the items.
                KEST_CHECK_RESULT(applyReference(meta, from, header.type, toID, i));
            }
        }
    }
    return KEST_RESULT_OK;
}

// Collects the entity groups into meta->entityToGroups, one record per child box, with the box
// type as the grouping type. A group joins the list before its fields are read, so after a failed
// read the list can end with an incomplete group.
kestResult kestParseGroupsListBox(kestMeta * meta, const uint8_t * raw, size_t rawLen, kestDiagnostics * diag)
{
    ContentStream s(raw, rawLen, diag, "Box[grpl]");
    kestROStream * stream = &s.stream;
    while (kestROStreamHasBytesLeft(stream, 1)) {
        // As in 'iref', each group's fields are read in sequence after its header.
        kestBoxHeader header;
        KEST_CHECK_ERR(kestROStreamReadBoxHeader(stream, &header), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadVersionAndFlags(stream, nullptr, nullptr), kParseFailed);

        kestEntityToGroup * group = kestArrayPushTyped<kestEntityToGroup>(&meta->entityToGroups);
        if (!group) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        // The group is taken off the list again if its ID array cannot be created, so each group
        // that stays has an array.
        if (!kestArrayCreate(&group->entityIDs, sizeof(uint32_t), kGroupEntitiesInitialCapacity)) {
            kestArrayPop(&meta->entityToGroups);
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        memcpy(group->groupingType, header.type, 4);
        uint32_t entityCount = 0;
        KEST_CHECK_ERR(kestROStreamReadU32(stream, &group->groupID), kParseFailed);
        KEST_CHECK_ERR(kestROStreamReadU32(stream, &entityCount), kParseFailed);
        // The array grows with the IDs actually read, so a huge count in a short box ends in a
        // parse error instead of a huge allocation. An ID of 0 is stored like any other here.
        for (uint32_t i = 0; i < entityCount; ++i) {
            uint32_t entityID = 0;
            KEST_CHECK_ERR(kestROStreamReadU32(stream, &entityID), kParseFailed);
            uint32_t * slot = kestArrayPushTyped<uint32_t>(&group->entityIDs);
            if (!slot) {
                return KEST_RESULT_OUT_OF_MEMORY;
            }
            *slot = entityID;
        }
    }
    return KEST_RESULT_OK;
}
