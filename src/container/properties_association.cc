// 'ipma' (ISO/IEC 23008-12 ItemPropertyAssociationBox): attaches the properties of 'ipco' to items.
#include <cstring>

#include "container/meta.h"
#include "container/properties.h"
#include "container/stream.h"
#include "core/diagnostics.h"
#include "core/result.h"

namespace {

// Attaches properties from the shared list in meta to single items, as directed by the entries of
// an 'ipma' box. The parser walks the entries in ID order, looks up the item, and hands each
// (essential, index) pair to associateProperty, which checks it and appends a copy to the item's
// own list. The shared list must therefore be filled before this box is parsed. Two records
// outlast a call: ipmaSeen on the item and the caller's list of version and flags pairs, and both
// are used to reject repeats across boxes.
constexpr kestResult kParseFailed = KEST_RESULT_BMFF_PARSE_FAILED;

// Transforms and layer selection change what is displayed: a reader that ignores them would show
// the wrong picture, so MIAF and AV1-AVIF require them to be marked essential. 'a1lx' only helps
// progressive display and must not be.
constexpr const char * kMustBeEssential[] = { "a1op", "lsel", "clap", "irot", "imir" };
constexpr const char * kMustNotBeEssential[] = { "a1lx" };

// N is deduced from the array, so a table can grow without a count to update. Four bytes are
// compared because a property type carries no terminator.
template <size_t N>
bool typeIsOneOf(const uint8_t type[4], const char * const (&types)[N])
{
    for (const char * candidate : types) {
        if (!memcmp(type, candidate, 4)) {
            return true;
        }
    }
    return false;
}

kestResult checkEssentialFlag(const kestDecoderItem * item, const kestProperty & property, bool essential, kestDiagnostics * diag)
{
    // The fifth byte stays zero and ends the string for the %s in the messages below.
    char type[5] = {};
    memcpy(type, property.type, 4);
    if (!essential && typeIsOneOf(property.type, kMustBeEssential)) {
        kestDiagnosticsPrintf(diag, "Item ID [%u] has a %s property association which must be marked essential, but is not", item->id, type);
        return kParseFailed;
    }
    if (essential && typeIsOneOf(property.type, kMustNotBeEssential)) {
        kestDiagnosticsPrintf(diag, "Item ID [%u] has a %s property association which must not be marked essential, but is", item->id, type);
        return kParseFailed;
    }
    return KEST_RESULT_OK;
}

// Handles one association. Nothing is appended to the item unless the index and the essential flag
// have both passed.
kestResult associateProperty(kestMeta * meta, kestDecoderItem * item, uint32_t propertyIndex, bool essential, kestDiagnostics * diag)
{
    if (propertyIndex == 0) {
        if (essential) {
            kestDiagnosticsPrintf(diag, "Box[ipma] for item ID [%u] contains an illegal essential property index 0", item->id);
            return kParseFailed;
        }
        return KEST_RESULT_OK; // index 0 means "no property"
    }
    // Indices in the box are 1-based. With 3 properties, value 3 selects entry 2, the last one,
    // while value 4 gives index 3 and is rejected.
    const uint32_t index = propertyIndex - 1;
    if (index >= meta->properties.count) {
        kestDiagnosticsPrintf(diag, "Box[ipma] for item ID [%u] contains an illegal property index [%u] (out of [%u] properties)", item->id,
                              index, meta->properties.count);
        return kParseFailed;
    }
    const kestProperty & property = *kestArrayAt<kestProperty>(&meta->properties, index);
    // An uninterpreted property is no parse error even when essential. The item is only marked,
    // and the property is still appended to its list below.
    if (property.isOpaque) {
        if (essential) {
            item->hasUnsupportedEssentialProperty = KEST_TRUE;
        }
    } else {
        KEST_CHECK_RESULT(checkEssentialFlag(item, property, essential, diag));
    }
    // The push grows the item's list, not the meta's, so the reference held in property stays
    // valid across it.
    kestProperty * copy = kestArrayPushTyped<kestProperty>(&item->properties);
    if (!copy) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // A plain copy: an opaque payload stays owned by the meta's list (see kestDecoderItem).
    *copy = property;
    // The flag belongs to the association, not to the property: two items may share one property
    // and mark it differently, so it is set on the copy.
    copy->essential = essential ? KEST_TRUE : KEST_FALSE;
    return KEST_RESULT_OK;
}

kestResult rememberVersionAndFlags(kestIpmaVersionsAndFlags * seen,
                                   uint8_t version,
                                   uint32_t flags,
                                   kestDiagnostics * diag,
                                   const kestOldWriterLeniency * leniency)
{
    // The flags field has 24 bits, so the version fits above it without overlap: version 1 with
    // flags 1 gives 0x01000001.
    const uint32_t pair = (static_cast<uint32_t>(version) << 24) | flags;
    for (uint32_t i = 0; i < seen->count; ++i) {
        if (seen->values[i] == pair) {
            // Some 2019 writers wrote one 'ipma' per item. Each item is still listed once (the
            // caller checks that), so the associations mean what they would in one box.
            if (leniency && leniency->relaxed) {
                kestDiagnosticsAppendNote(leniency->notes, "[Relaxed] Multiple Box[ipma] with a given pair of values of version and flags");
                return KEST_RESULT_OK;
            }
            kestDiagnosticsPrintf(diag,
                                  "Multiple Box[ipma] with a given pair of values of version and flags. See BMFF (ISO/IEC 14496-12:2022) 8.11.14.1");
            return kParseFailed;
        }
    }
    // A repeated pair has already returned above, so only a fifth distinct pair reaches this
    // limit.
    if (seen->count == sizeof(seen->values) / sizeof(seen->values[0])) {
        kestDiagnosticsPrintf(diag, "Exceeded possible count of unique ipma version and flags tuples");
        return kParseFailed;
    }
    seen->values[seen->count++] = pair;
    return KEST_RESULT_OK;
}

} // namespace

// Works entry by entry and stops at the first fault. Items handled before a failure keep the
// properties they were given, so a failed result leaves meta partly filled.
kestResult kestParseItemPropertyAssociation(kestMeta * meta,
                                            const uint8_t * raw,
                                            size_t rawLen,
                                            kestDiagnostics * diag,
                                            kestIpmaVersionsAndFlags * seen,
                                            const kestOldWriterLeniency * leniency)
{
    kestROData data = { raw, rawLen };
    kestROStream stream;
    kestROStreamStart(&stream, &data, diag, "Box[ipma]");

    uint8_t version = 0;
    uint32_t flags = 0;
    KEST_CHECK_ERR(kestROStreamReadVersionAndFlags(&stream, &version, &flags), kParseFailed);
    // Bit 0 of the flags selects the width of an association: 16 bits when set, 8 when clear.
    const bool wideIndices = (flags & 1) != 0;
    uint32_t entryCount = 0;
    KEST_CHECK_ERR(kestROStreamReadU32(&stream, &entryCount), kParseFailed);

    uint32_t previousItemID = 0;
    for (uint32_t entry = 0; entry < entryCount; ++entry) {
        uint32_t itemID = 0;
        if (version == 0) {
            uint16_t shortID = 0;
            KEST_CHECK_ERR(kestROStreamReadU16(&stream, &shortID), kParseFailed);
            itemID = shortID;
        } else {
            KEST_CHECK_ERR(kestROStreamReadU32(&stream, &itemID), kParseFailed);
        }
        if (itemID == 0) {
            kestDiagnosticsPrintf(diag, "Box[%.4s] has an invalid item ID [%u]", "ipma", itemID);
            return kParseFailed;
        }
        // The order must be strictly increasing, which also rules out the same ID twice in one
        // box.
        if (itemID <= previousItemID) {
            kestDiagnosticsPrintf(diag, "Box[ipma] item IDs are not ordered by increasing ID");
            return kParseFailed;
        }
        previousItemID = itemID;
        uint8_t associationCount = 0;
        KEST_CHECK_ERR(kestROStreamRead(&stream, &associationCount, 1), kParseFailed);

        kestDecoderItem * item = nullptr;
        KEST_CHECK_RESULT(kestMetaFindOrCreateItem(meta, itemID, &item));
        // The order check starts afresh with each box, so this flag is what catches an item listed
        // again in a later box.
        if (item->ipmaSeen) {
            kestDiagnosticsPrintf(diag, "Duplicate Box[ipma] for item ID [%u]", itemID);
            return kParseFailed;
        }
        item->ipmaSeen = KEST_TRUE;

        for (uint8_t association = 0; association < associationCount; ++association) {
            uint8_t essential = 0;
            uint16_t propertyIndex = 0;
            // The essential bit comes first, then the index in the remaining 7 or 15 bits: byte
            // 0x83 means essential, index 3. Both widths end on a byte boundary, which the byte
            // reads of the next entry rely on.
            KEST_CHECK_ERR(kestROStreamReadBitsU8(&stream, &essential, 1), kParseFailed);
            KEST_CHECK_ERR(kestROStreamReadBitsU16(&stream, &propertyIndex, wideIndices ? 15 : 7), kParseFailed);
            KEST_CHECK_RESULT(associateProperty(meta, item, propertyIndex, essential != 0, diag));
        }
    }
    // The pair is recorded only after all entries have parsed. An item repeated in a second box
    // has thus already failed above, whatever the leniency says about repeated pairs.
    return rememberVersionAndFlags(seen, version, flags, diag, leniency);
}
