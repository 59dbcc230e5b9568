// The 'meta' box (ISO/IEC 14496-12 and 23008-12): the model's lifetime, the walk over the box's
// children, and the small unique boxes 'hdlr', 'pitm', 'idat' and 'iprp'.
#include "container/meta.h"

#include <cstring>

#include "container/stream.h"
#include "core/diagnostics.h"
#include "core/memory.h"
#include "core/result.h"

namespace {

// Fills a kestMeta from the content of a 'meta' box and manages that model's memory.
// kestParseMetaBox walks the children in file order, wants a 'pict' handler first, refuses repeats
// through a bit mask and passes the other known types on to their parsers; 'iprp' nests a walk of
// the same kind. The first failure ends the walk and leaves the model partly filled, so the caller
// still has to destroy it. kestMetaFindOrCreateItem adds item records and keeps the item list and
// the ID index in step.
constexpr kestResult kParseFailed = KEST_RESULT_BMFF_PARSE_FAILED;
constexpr uint32_t kItemsInitialCapacity = 8;
constexpr uint32_t kPropertiesInitialCapacity = 16;
// An item usually has a handful of properties; files may hold a great many items, each of which
// must not cost a list of the 'ipco' size.
constexpr uint32_t kItemPropertiesInitialCapacity = 4;
constexpr uint32_t kGroupsInitialCapacity = 1;

// Also called for an item whose lists were not both created, so it relies on kestArrayDestroy
// accepting a zeroed list. The item's slot in meta->items is left to the caller.
void destroyItem(kestDecoderItem * item)
{
    // Item property lists view the meta's payloads: only the list itself is freed here.
    kestArrayDestroy(&item->properties);
    kestArrayDestroy(&item->extents);
    kestFree(item);
}

// A child box of a container: its type, its content and where that content starts in the file.
struct ChildBox {
    kestBoxHeader header;
    const uint8_t * content;
    size_t size;
    uint64_t fileOffset;
};

// Reads the next child header of stream; the content must lie inside the parent.
bool readChildBox(kestROStream * stream, uint64_t parentFileOffset, ChildBox * child)
{
    if (!kestROStreamReadBoxHeader(stream, &child->header)) {
        return false;
    }
    // The stream now stands at the start of the child's content and stays there. The caller moves
    // on with a skip of child.size after parsing, so a child parser may stop early without
    // upsetting the walk.
    child->content = kestROStreamCurrent(stream);
    // The cast keeps the value because the content has to fit in the parent, whose own length is a
    // size_t.
    child->size = static_cast<size_t>(child->header.size);
    // The stream offset counts from the start of the parent's content, including bytes ahead of
    // the children. With a 'meta' content at file offset 100, 4 bytes of version and flags and an
    // 8-byte child header, the child's content starts at 100 + 12 = 112.
    child->fileOffset = parentFileOffset + kestROStreamOffset(stream);
    return true;
}

bool isType(const ChildBox & child, const char * type)
{
    return !memcmp(child.header.type, type, 4);
}

kestResult parsePrimaryItemBox(kestMeta * meta, const ChildBox & child, kestDiagnostics * diag)
{
    // This tests the model, not the walk: the seen mask lasts for one kestParseMetaBox call, while
    // a track with two 'meta' children has both parsed into one kestMeta. An ID of 0 counts as not
    // set.
    if (meta->primaryItemID != 0) {
        kestDiagnosticsPrintf(diag, "Multiple boxes of unique Box[pitm] found");
        return kParseFailed;
    }
    kestROData data = { child.content, child.size };
    kestROStream stream;
    kestROStreamStart(&stream, &data, diag, "Box[pitm]");
    uint8_t version = 0;
    KEST_CHECK_ERR(kestROStreamReadVersionAndFlags(&stream, &version, nullptr), kParseFailed);
    // Version 0 stores a 16-bit ID, which goes through a local to be widened. Other versions are
    // read as 32 bits, straight into the model.
    if (version == 0) {
        uint16_t itemID = 0;
        KEST_CHECK_ERR(kestROStreamReadU16(&stream, &itemID), kParseFailed);
        meta->primaryItemID = itemID;
    } else {
        KEST_CHECK_ERR(kestROStreamReadU32(&stream, &meta->primaryItemID), kParseFailed);
    }
    return KEST_RESULT_OK;
}

kestResult parseItemDataBox(kestMeta * meta, const ChildBox & child, kestDiagnostics * diag)
{
    // A nonzero size marks the box as already read. This works because an empty 'idat' is refused
    // below, so no accepted box leaves the size at 0.
    if (meta->idat.size != 0) {
        kestDiagnosticsPrintf(diag, "Meta box contains multiple idat boxes");
        return kParseFailed;
    }
    if (child.size == 0) {
        kestDiagnosticsPrintf(diag, "idat box has a length of 0");
        return kParseFailed;
    }
    // Exhaustion is reported as such, like every other allocation of the parse, not as a bad file.
    return kestRWDataSet(&meta->idat, child.content, child.size);
}

// 'ipco' has to come first because 'ipma' refers to properties by their position in it, so
// meta->properties must be filled before an association is parsed. A second 'ipco' fails the
// 'ipma' test. An 'iprp' without children passes and changes nothing.
kestResult parseItemPropertiesBox(kestMeta * meta, const ChildBox & parent, kestDiagnostics * diag, const kestOldWriterLeniency * leniency)
{
    kestROData data = { parent.content, parent.size };
    kestROStream stream;
    kestROStreamStart(&stream, &data, diag, "Box[iprp]");
    // Declared outside the loop so that what is recorded for one 'ipma' is still there when the
    // next one is parsed.
    kestIpmaVersionsAndFlags seen = {};
    bool first = true;
    while (kestROStreamHasBytesLeft(&stream, 1)) {
        ChildBox child;
        KEST_CHECK_ERR(readChildBox(&stream, parent.fileOffset, &child), kParseFailed);
        if (first) {
            if (!isType(child, "ipco")) {
                kestDiagnosticsPrintf(diag, "Failed to find Box[ipco] as the first box in Box[iprp]");
                return kParseFailed;
            }
            KEST_CHECK_RESULT(
                kestParseItemPropertyContainerBox(&meta->properties, child.fileOffset, child.content, child.size, KEST_FALSE, diag));
            first = false;
        } else {
            if (!isType(child, "ipma")) {
                kestDiagnosticsPrintf(diag, "Box[iprp] contains a box that isn't type 'ipma'");
                return kParseFailed;
            }
            KEST_CHECK_RESULT(kestParseItemPropertyAssociation(meta, child.content, child.size, diag, &seen, leniency));
        }
        KEST_CHECK_ERR(kestROStreamSkip(&stream, child.size), kParseFailed);
    }
    return KEST_RESULT_OK;
}

// Children that may occur once in a 'meta'; the index is the bit in the seen mask.
constexpr const char * kUniqueMetaChildren[] = { "hdlr", "iloc", "pitm", "idat", "iprp", "iinf", "iref", "grpl" };

// The bit for a type is its index in the table: 'pitm' is at index 2, so the first one sets the
// bit of value 4 and a second one finds it set and fails. Types outside the table leave the mask
// alone and may repeat. The table must not outgrow the 32 bits of the mask.
kestResult checkUniqueChild(const ChildBox & child, uint32_t * seenMask, kestDiagnostics * diag)
{
    for (uint32_t i = 0; i < sizeof(kUniqueMetaChildren) / sizeof(kUniqueMetaChildren[0]); ++i) {
        if (isType(child, kUniqueMetaChildren[i])) {
            if (*seenMask & (1u << i)) {
                kestDiagnosticsPrintf(diag, "Box[%s] contains a duplicate unique box of type '%s'", "meta", kUniqueMetaChildren[i]);
                return kParseFailed;
            }
            *seenMask |= 1u << i;
        }
    }
    return KEST_RESULT_OK;
}

// Results are passed on unchanged, so running out of memory stays distinct from a malformed file.
// 'hdlr' ends at the final return too, since the caller has already parsed it.
kestResult parseMetaChild(kestMeta * meta, const ChildBox & child, kestDiagnostics * diag, const kestOldWriterLeniency * leniency)
{
    if (isType(child, "iloc")) {
        return kestParseItemLocationBox(meta, child.content, child.size, diag);
    }
    if (isType(child, "pitm")) {
        return parsePrimaryItemBox(meta, child, diag);
    }
    if (isType(child, "idat")) {
        return parseItemDataBox(meta, child, diag);
    }
    if (isType(child, "iprp")) {
        return parseItemPropertiesBox(meta, child, diag, leniency);
    }
    if (isType(child, "iinf")) {
        return kestParseItemInfoBox(meta, child.content, child.size, diag);
    }
    if (isType(child, "iref")) {
        return kestParseItemReferenceBox(meta, child.content, child.size, diag, leniency);
    }
    if (isType(child, "grpl")) {
        return kestParseGroupsListBox(meta, child.content, child.size, diag);
    }
    return KEST_RESULT_OK; // 'dinf' and anything else the library has no use for
}

} // namespace

// Returns null when memory runs out. The zeroed allocation matters on that path: lists not yet
// created have a count of 0, so kestMetaDestroy can run over a half-built model. The ID index
// starts zeroed and gets its room later, from kestItemIndexReserveOne.
kestMeta * kestMetaCreate()
{
    kestMeta * meta = kestAllocZeroed<kestMeta>();
    if (!meta) {
        return nullptr;
    }
    if (!kestArrayCreate(&meta->items, sizeof(kestDecoderItem *), kItemsInitialCapacity) ||
        !kestArrayCreate(&meta->properties, sizeof(kestProperty), kPropertiesInitialCapacity) ||
        !kestArrayCreate(&meta->entityToGroups, sizeof(kestEntityToGroup), kGroupsInitialCapacity)) {
        kestMetaDestroy(meta);
        return nullptr;
    }
    return meta;
}

// Needs a non-null meta. Items go before the property list because their opaque entries view
// payloads which that list owns, and the groups' ID lists go before the array that holds them.
void kestMetaDestroy(kestMeta * meta)
{
    for (uint32_t i = 0; i < meta->items.count; ++i) {
        destroyItem(*kestArrayAt<kestDecoderItem *>(&meta->items, i));
    }
    kestArrayDestroy(&meta->items);
    kestItemIndexDestroy(&meta->itemIndex);
    kestPropertyListDestroy(&meta->properties);
    kestRWDataFree(&meta->idat);
    for (uint32_t i = 0; i < meta->entityToGroups.count; ++i) {
        kestArrayDestroy(&kestArrayAt<kestEntityToGroup>(&meta->entityToGroups, i)->entityIDs);
    }
    kestArrayDestroy(&meta->entityToGroups);
    kestFree(meta);
}

void kestMetaDestroyIfAny(kestMeta * meta)
{
    if (meta) {
        kestMetaDestroy(meta);
    }
}

kestResult kestMetaFindOrCreateItem(kestMeta * meta, uint32_t itemID, kestDecoderItem ** item)
{
    *item = nullptr;
    // 0 is the model's mark for "no item", so callers must turn it away themselves; here it counts
    // as a caller's error, not a bad file.
    if (itemID == 0) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    kestDecoderItem * existing = kestMetaFindItem(meta, itemID);
    if (existing) {
        *item = existing;
        return KEST_RESULT_OK;
    }

    // Room in the index is secured before anything is added, so the insert at the end needs no
    // failure path.
    if (!kestItemIndexReserveOne(meta)) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // The slot holds no item yet, so a failure below must pop it, or kestMetaDestroy would follow
    // a pointer that was never set. The slot's address holds until the next push, and none happens
    // before it is filled.
    kestDecoderItem ** slot = kestArrayPushTyped<kestDecoderItem *>(&meta->items);
    if (!slot) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    kestDecoderItem * created = kestAllocZeroed<kestDecoderItem>();
    if (!created || !kestArrayCreate(&created->properties, sizeof(kestProperty), kItemPropertiesInitialCapacity) ||
        !kestArrayCreate(&created->extents, sizeof(kestExtent), 1)) {
        if (created) {
            destroyItem(created);
        }
        kestArrayPop(&meta->items);
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    created->id = itemID;
    created->meta = meta;
    *slot = created;
    // The index takes the item's position in meta->items. The count already includes the new slot,
    // so the third item is entered with 3 - 1 = 2.
    kestItemIndexInsert(meta, meta->items.count - 1);
    *item = created;
    return KEST_RESULT_OK;
}

// Serves both the 'meta' parser and the 'mdia' walk of a track, so it returns the type without
// judging it. handlerType may already be written when a later field fails; use it after success
// only.
kestBool kestParseHandlerBox(const uint8_t * raw, size_t rawLen, uint8_t handlerType[4], kestDiagnostics * diag)
{
    kestROData data = { raw, rawLen };
    kestROStream stream;
    kestROStreamStart(&stream, &data, diag, "Box[hdlr]");
    KEST_CHECK(kestROStreamReadAndEnforceVersion(&stream, 0, nullptr));
    uint32_t predefined = 0;
    KEST_CHECK(kestROStreamReadU32(&stream, &predefined));
    if (predefined != 0) {
        kestDiagnosticsPrintf(diag, "Box[hdlr] contains a pre_defined value that is nonzero");
        return KEST_FALSE;
    }
    KEST_CHECK(kestROStreamRead(&stream, handlerType, 4));
    // The three reserved words are read to reach the name; their values are ignored.
    for (int i = 0; i < 3; ++i) {
        uint32_t reserved = 0;
        KEST_CHECK(kestROStreamReadU32(&stream, &reserved));
    }
    KEST_CHECK(kestROStreamReadString(&stream, nullptr, 0)); // name
    return KEST_TRUE;
}

kestResult kestParseMetaBox(kestMeta * meta,
                            uint64_t rawOffset,
                            const uint8_t * raw,
                            size_t rawLen,
                            kestDiagnostics * diag,
                            const kestOldWriterLeniency * leniency)
{
    kestROData data = { raw, rawLen };
    kestROStream stream;
    kestROStreamStart(&stream, &data, diag, "Box[meta]");
    KEST_CHECK_ERR(kestROStreamReadAndEnforceVersion(&stream, 0, nullptr), kParseFailed);

    uint32_t seenMask = 0;
    bool first = true;
    while (kestROStreamHasBytesLeft(&stream, 1)) {
        ChildBox child;
        KEST_CHECK_ERR(readChildBox(&stream, rawOffset, &child), kParseFailed);
        if (first) {
            // The handler says how to read everything else, so it must come first.
            if (!isType(child, "hdlr")) {
                kestDiagnosticsPrintf(diag, "Box[meta] does not have a Box[hdlr] as its first child box");
                return kParseFailed;
            }
            uint8_t handlerType[4];
            KEST_CHECK_ERR(kestParseHandlerBox(child.content, child.size, handlerType, diag), kParseFailed);
            if (memcmp(handlerType, "pict", 4)) {
                kestDiagnosticsPrintf(diag, "Box[hdlr] handler_type is not 'pict'");
                return kParseFailed;
            }
            first = false;
        }
        // 'hdlr' goes through here as well, though it is already parsed: this sets its bit, so a
        // second one is refused.
        KEST_CHECK_RESULT(checkUniqueChild(child, &seenMask, diag));
        KEST_CHECK_RESULT(parseMetaChild(meta, child, diag, leniency));
        KEST_CHECK_ERR(kestROStreamSkip(&stream, child.size), kParseFailed);
    }
    // Still true only if the loop never ran, which means nothing follows the version and flags.
    if (first) {
        kestDiagnosticsPrintf(diag, "Box[meta] has no child boxes");
        return kParseFailed;
    }
    return KEST_RESULT_OK;
}
