// The parsed model of a HEIF 'meta' box (ISO/IEC 23008-12): its items, where their bytes are,
// how they refer to each other, their properties and entity groups, and the parser that fills it.
// The same model serves the file-level 'meta' and the 'meta' of a track. Once parsed it is only
// read: what the decoder learns or reads later is kept on the decoder's side.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/item_index.h"
#include "container/properties.h"
#include "core/array.h"
#include "kest/kest.h"

struct kestMeta;

// Longest 'mime' content type kept, terminator included; longer ones are cut.
constexpr size_t kContentTypeCapacity = 64;
// Longest item name kept, terminator included; longer ones are cut.
constexpr size_t kItemNameCapacity = 64;

struct kestDecoderItem {
    uint32_t id; // never 0
    kestMeta * meta; // owner
    uint8_t type[4]; // item_type from 'infe'; zero when no 'infe' names the item
    uint64_t size; // sum of the extent lengths
    kestBool idatStored; // construction method 1: extent offsets are into meta->idat
    uint32_t width; // from 'ispe', set once parsing has checked the size
    uint32_t height;
    char contentType[kContentTypeCapacity];
    char name[kItemNameCapacity]; // item_name from 'infe'
    kestBool hidden; // 'infe' flags bit 0: not meant to be shown on its own
    // kestProperty in 'ipma' order. Opaque entries view the payloads owned by meta->properties:
    // an item list never owns payloads, so one large property associated with many items costs
    // one copy, not one per association.
    kestArray properties;
    kestArray extents; // kestExtent in 'iloc' order
    uint32_t thumbnailForID; // 'thmb' target
    uint32_t auxForID; // 'auxl' target
    uint32_t descForID; // 'cdsc' target
    uint32_t dimgForID; // the derived image whose 'dimg' list holds this item
    uint32_t dimgIdx; // position in that list, from 0
    kestBool hasDimgFrom; // this item has a 'dimg' list of its own
    uint32_t premByID; // 'prem' target
    kestBool hasUnsupportedEssentialProperty;
    kestBool ipmaSeen;
};

struct kestEntityToGroup {
    uint8_t groupingType[4]; // the group box's 4CC, such as 'altr'
    uint32_t groupID;
    kestArray entityIDs; // uint32_t
};

struct kestMeta {
    kestArray items; // kestDecoderItem *, each allocated on its own so pointers stay valid
    kestItemIndex itemIndex; // finds items by ID
    kestArray properties; // kestProperty, the 'ipco' list in file order; owns opaque payloads
    kestRWData idat; // copy of the 'idat' content
    uint32_t primaryItemID; // 0 without 'pitm'
    kestArray entityToGroups; // kestEntityToGroup in 'grpl' order
};

kestMeta * kestMetaCreate();
void kestMetaDestroy(kestMeta * meta);
// Destroy for Owned<>; accepts null.
void kestMetaDestroyIfAny(kestMeta * meta);

// The item with that ID, created (all fields zero but id and meta) when there is none yet.
// kestMetaFindItem (item_index.h) only looks.
kestResult kestMetaFindOrCreateItem(kestMeta * meta, uint32_t itemID, kestDecoderItem ** item);

// Parses the content of a 'meta' box into meta. rawOffset is the absolute file offset of raw.
kestResult kestParseMetaBox(kestMeta * meta,
                            uint64_t rawOffset,
                            const uint8_t * raw,
                            size_t rawLen,
                            kestDiagnostics * diag,
                            const kestOldWriterLeniency * leniency = nullptr);

// 'hdlr' (ISO/IEC 14496-12): checks the fixed fields and returns the handler type.
kestBool kestParseHandlerBox(const uint8_t * raw, size_t rawLen, uint8_t handlerType[4], kestDiagnostics * diag);

// The item boxes of a 'meta', each given its own content.
kestResult kestParseItemLocationBox(kestMeta * meta, const uint8_t * raw, size_t rawLen, kestDiagnostics * diag);
kestResult kestParseItemInfoBox(kestMeta * meta, const uint8_t * raw, size_t rawLen, kestDiagnostics * diag);
kestResult kestParseItemReferenceBox(kestMeta * meta,
                                     const uint8_t * raw,
                                     size_t rawLen,
                                     kestDiagnostics * diag,
                                     const kestOldWriterLeniency * leniency = nullptr);
kestResult kestParseGroupsListBox(kestMeta * meta, const uint8_t * raw, size_t rawLen, kestDiagnostics * diag);
