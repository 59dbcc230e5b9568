// Finding the inputs that belong to the colour item: its alpha auxiliary (or an alpha grid made
// up from per-tile alpha items, kept by the decoder), the gain map behind a 'tmap' item, and its
// Exif and XMP items.
#include <cstring>
#include <initializer_list>

#include "container/stream.h"
#include "container/tone_map_payload.h"
#include "core/diagnostics.h"
#include "core/memory.h"
#include "decode/grid.h"
#include "decode/item_data.h"
#include "decode/reset_internal.h"

namespace {

// Gives kestFree the uint8_t * signature, so that it can be the release function of an
// Owned<uint8_t>.
void freeBytes(uint8_t * bytes)
{
    kestFree(bytes);
}

// Compared with strcmp in kestDecoderHarvestMetadata, so an item matches only with exactly this
// spelling, in lower case and without parameters.
constexpr const char * kXMPContentType = "application/rdf+xml";

// Leaves out the item type, unlike kestIsSupportedImageItem, which takes only 'av01' and 'grid'
// and would turn down every 'tmap'. An empty item is refused because there would be no payload to
// parse.
bool isUsableDerivedItem(const kestDecoderItem * item)
{
    return item->size != 0 && !item->hasUnsupportedEssentialProperty && item->thumbnailForID == 0;
}

// The smallest ID no item has. Among n items some ID from 1 to n + 1 is free, so marking the
// IDs in that range finds it in one pass instead of one search per candidate.
kestResult findUnusedItemID(const kestMeta * meta, uint32_t * id)
{
    // Keeps both count + 1 and the array length of count + 2 within 32 bits, so that candidates
    // cannot wrap to a small number.
    if (meta->items.count >= 4294967294u) {
        return KEST_RESULT_DECODE_ALPHA_FAILED;
    }
    // With item IDs 1, 2 and 5 there are 4 candidates: 1 and 2 get marked, 5 lies out of range,
    // and 3 is returned.
    const uint32_t candidates = meta->items.count + 1;
    // The extra byte lets an ID serve directly as the index. Entry 0 is never offered as a
    // candidate, since the search starts at 1.
    Owned<uint8_t, freeBytes> used(static_cast<uint8_t *>(kestAllocU64(static_cast<uint64_t>(candidates) + 1)));
    if (!used) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    memset(used.get(), 0, static_cast<size_t>(candidates) + 1);
    for (uint32_t i = 0; i < meta->items.count; ++i) {
        const uint32_t itemID = kestMetaItemAt(meta, i)->id;
        // A larger ID cannot be the answer, and marking it would write past the end of the array.
        if (itemID <= candidates) {
            used.get()[itemID] = 1;
        }
    }
    // Needs no upper bound: count items mark at most count of the count + 1 candidates, so a free
    // entry is met before the array ends.
    for (uint32_t candidate = 1;; ++candidate) {
        if (!used.get()[candidate]) {
            *id = candidate;
            return KEST_RESULT_OK;
        }
    }
}

// Releases only the array of pointers. The items it points at are not owned by it.
void freeCells(const kestDecoderItem ** cells)
{
    kestFree(cells);
}

// What the pass over the candidates learned about one item as a tile. All zero means that no alpha
// auxiliary was found.
struct TileAlpha {
    const kestDecoderItem * item; // the alpha auxiliary of the item at this position
    // Stays set once it is set, and is tested before item, which then holds just the last
    // candidate seen.
    bool refused; // several of them, or one that is a cell of some grid
};

void freeTileAlphas(TileAlpha * alphas)
{
    kestFree(alphas);
}

// Returns null when the allocation fails. The entries must start zeroed because makeUpAlphaGrid
// reads item and refused before it first writes them.
TileAlpha * allocTileAlphas(uint32_t count)
{
    TileAlpha * alphas = static_cast<TileAlpha *>(kestAllocU64(static_cast<uint64_t>(count) * sizeof(TileAlpha)));
    if (alphas) {
        memset(alphas, 0, static_cast<size_t>(count) * sizeof(TileAlpha));
    }
    return alphas;
}

// Alpha for a grid whose every tile has exactly one alpha auxiliary: a made-up 'grid' item over
// them, owned by the decoder. The file's items keep their references as parsed, so the next
// reset finds the same tiles and the same alpha items again.
kestResult makeUpAlphaGrid(kestDecoderData * data,
                           uint32_t alphaCategory,
                           const kestDecoderItem * colorItem,
                           const kestImageGrid * colorGrid,
                           const kestDecoderItem ** alphaItem,
                           kestImageGrid * alphaGrid)
{
    const kestMeta * meta = data->meta;
    // The cast makes this a 64-bit multiplication, so the product is exact when it is compared
    // with the item count.
    const uint64_t cellCount = static_cast<uint64_t>(colorGrid->rows) * colorGrid->columns;
    // Also bounds the allocation below by the size of the file's item list: a 200 x 200 grid in a
    // file of 50 items returns here instead of asking for 40000 pointers. The caller has already
    // set *alphaItem to null, so success means no alpha.
    if (cellCount > meta->items.count) {
        return KEST_RESULT_OK; // fewer items than cells: some tile lacks an alpha item
    }
    // Held by Owned so that each early return below frees the array. Only a finished grid takes it
    // over.
    Owned<const kestDecoderItem *, freeCells> cells(
        static_cast<const kestDecoderItem **>(kestAllocU64(cellCount * sizeof(kestDecoderItem *))));
    if (!cells) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // A null entry marks a cell not yet filled, which the duplicate check in the tile loop relies
    // on.
    memset(cells.get(), 0, static_cast<size_t>(cellCount) * sizeof(kestDecoderItem *));

    // Each item's alpha auxiliary, found in one pass over the candidates rather than one pass per
    // tile: a tile with two of them, or with one that is already some grid's cell, is refused.
    Owned<TileAlpha, freeTileAlphas> alphas(allocTileAlphas(meta->items.count));
    if (!alphas) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    for (uint32_t a = 0; a < meta->items.count; ++a) {
        const kestDecoderItem * candidate = kestMetaItemAt(meta, a);
        uint32_t tilePosition = 0;
        // Passing the candidate's own auxForID makes the ID comparison hold, so what is really
        // asked is whether its 'auxC' names an alpha plane. Other auxiliaries, and those whose
        // target is not in the file, are passed over.
        if (candidate->auxForID == 0 || !kestMetaFindItemPosition(meta, candidate->auxForID, &tilePosition) ||
            !kestIsAlphaAuxiliaryOf(candidate, candidate->auxForID)) {
            continue;
        }
        TileAlpha & slot = alphas.get()[tilePosition];
        // Must run before slot.item is overwritten: a second candidate for the same tile is
        // recognised by the item the first one left there. A nonzero dimgForID means the candidate
        // is already an input of a derived item.
        slot.refused = slot.refused || slot.item || candidate->dimgForID != 0;
        slot.item = candidate;
    }

    uint64_t filled = 0;
    // Tiles are recognised by dimgForID and may come in any item order; dimgIdx gives their cell.
    // The position t is the same index that the pass above used for alphas.
    for (uint32_t t = 0; t < meta->items.count; ++t) {
        const kestDecoderItem * tile = kestMetaItemAt(meta, t);
        if (tile->dimgForID != colorItem->id) {
            continue;
        }
        const TileAlpha & tileAlpha = alphas.get()[t];
        if (tileAlpha.refused) {
            return KEST_RESULT_INVALID_IMAGE_GRID;
        }
        if (!tileAlpha.item) {
            return KEST_RESULT_OK; // a tile without alpha: the image has none
        }
        // The range test protects the write below, and the second test refuses two tiles that
        // claim the same cell.
        if (tile->dimgIdx >= cellCount || cells.get()[tile->dimgIdx]) {
            return KEST_RESULT_INVALID_IMAGE_GRID;
        }
        cells.get()[tile->dimgIdx] = tileAlpha.item;
        ++filled;
    }
    // No cell is filled twice, so equal numbers mean there are no gaps. A 2 x 2 grid with tiles at
    // 0, 1 and 3 gives 3 against 4 and is refused.
    if (filled != cellCount) {
        return KEST_RESULT_INVALID_IMAGE_GRID;
    }

    // The made-up item is not added to meta->items, but its ID must still differ from those of the
    // file's items.
    uint32_t gridID = 0;
    const kestResult result = findUnusedItemID(meta, &gridID);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    // Zeroed, so the item has size 0 and no payload to read its grid from. That is why the
    // geometry is copied from the colour grid below, and why isRealItem must stay false for it.
    kestMadeUpAlphaGrid * grid = kestAllocZeroed<kestMadeUpAlphaGrid>();
    if (!grid) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    grid->item.id = gridID;
    grid->item.meta = colorItem->meta;
    memcpy(grid->item.type, "grid", 4);
    grid->item.width = colorItem->width;
    grid->item.height = colorItem->height;
    // From here on the array belongs to the record and has to be freed along with it, as is done
    // for the earlier grid below.
    grid->cells = cells.release();
    // Loses nothing: cellCount was checked against the 32-bit item count above.
    grid->cellCount = static_cast<uint32_t>(cellCount);
    // The earlier grid is dropped only once its successor is complete, so a failure above leaves
    // it in place. Pointers to its item, handed out as *alphaItem by a previous call, are invalid
    // afterwards.
    if (kestMadeUpAlphaGrid * earlier = data->madeUpAlphaGrids[alphaCategory]) {
        kestFree(earlier->cells);
        kestFree(earlier);
    }
    data->madeUpAlphaGrids[alphaCategory] = grid;
    *alphaGrid = *colorGrid;
    *alphaItem = &grid->item;
    return KEST_RESULT_OK;
}

// Reads the 'tmap' item's payload into a fresh gain map record; *gainMap stays null when the
// version is not supported.
kestResult readToneMapPayload(kestDecoder * decoder, const kestDecoderItem * toneMapItem, kestGainMap ** gainMap)
{
    kestROData payload = { nullptr, 0 };
    kestResult result = kestDecoderItemRead(decoder->data, toneMapItem, decoder->io, &payload, 0, 0, &decoder->diag);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    // Owned until the version is known to be supported, so a parse error or an unsupported version
    // frees the record on return.
    Owned<kestGainMap, kestGainMapDestroy> parsed(kestGainMapCreate());
    if (!parsed) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    kestBool supported = KEST_FALSE;
    result = kestParseToneMappedImagePayload(parsed.get(), &payload, &decoder->diag, &supported);
    // Whatever error the parser returns is reported as an invalid tone mapped image; the parser is
    // given the diagnostics for the details.
    if (result != KEST_RESULT_OK) {
        return KEST_RESULT_INVALID_TONE_MAPPED_IMAGE;
    }
    if (supported) {
        *gainMap = parsed.release();
    }
    return KEST_RESULT_OK;
}

// The alternate rendition's description from the 'tmap' item's own properties.
kestResult readAlternateDescription(kestDecoder * decoder, const kestDecoderItem * toneMapItem, kestGainMap * gainMap)
{
    // Writes straight into the alt fields of the record. The last argument is null because nobody
    // here needs to know whether an 'nclx' was present.
    kestResult result = kestDecoderReadColorProperties(decoder->io, &toneMapItem->properties, &gainMap->altICC, &gainMap->altColorPrimaries,
                                                       &gainMap->altTransferCharacteristics, &gainMap->altMatrixCoefficients,
                                                       &gainMap->altYUVRange, nullptr);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    const kestProperty * clli = kestPropertyFind(&toneMapItem->properties, "clli");
    if (clli) {
        gainMap->altCLLI = clli->clli;
    }
    // Optional, like 'clli': without it the plane count and depth keep the values the record
    // already had. The depth is taken from the first plane, so depths of 10, 10, 10 give
    // altPlaneCount 3 and altDepth 10.
    const kestProperty * pixi = kestPropertyFind(&toneMapItem->properties, "pixi");
    if (pixi) {
        gainMap->altPlaneCount = pixi->pixi.planeCount;
        gainMap->altDepth = pixi->pixi.planeDepths[0];
    }
    return KEST_RESULT_OK;
}

// The 'tmap' item describes an output of the base image's size, so its 'ispe' is mandatory and
// must agree with the colour item. The gain map's own size is not compared here.
kestResult checkToneMapItemProperties(kestDecoder * decoder, const kestDecoderItem * toneMapItem, const kestDecoderItem * colorItem)
{
    const kestProperty * ispe = kestPropertyFind(&toneMapItem->properties, "ispe");
    if (!ispe) {
        kestDiagnosticsPrintf(&decoder->diag, "Box[tmap] missing mandatory ispe property");
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    if (ispe->ispe.width != colorItem->width || ispe->ispe.height != colorItem->height) {
        kestDiagnosticsPrintf(&decoder->diag, "Box[tmap] ispe property width/height does not match base image");
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    // One such property is enough to refuse the item, whatever values it holds.
    for (const char * transform : { "pasp", "clap", "irot", "imir" }) {
        if (kestPropertyFind(&toneMapItem->properties, transform)) {
            kestDiagnosticsPrintf(&decoder->diag,
                                  "Box[tmap] 'pasp', 'clap', 'irot' and 'imir' properties must be associated with base and gain map "
                                  "items instead of 'tmap'");
            return KEST_RESULT_INVALID_TONE_MAPPED_IMAGE;
        }
    }
    return KEST_RESULT_OK;
}

// The gain map item's own 'nclx' (defaults 2, 2, 2, full range); two are refused.
kestResult readGainMapItemNCLX(const kestDecoderItem * gainMapItem, bool * hasNCLX, uint16_t cicp[3], kestRange * range)
{
    // In CICP the code point 2 means unspecified. The outputs are set before the search, so they
    // hold values even when no 'nclx' exists.
    cicp[0] = cicp[1] = cicp[2] = 2;
    *range = KEST_RANGE_FULL;
    *hasNCLX = false;
    for (uint32_t i = 0; i < gainMapItem->properties.count; ++i) {
        const kestProperty * prop = kestArrayAt<kestProperty>(&gainMapItem->properties, i);
        // Opaque properties are skipped before their colr member is looked at. A 'colr' that holds
        // only an ICC profile is skipped too, so one ICC profile beside one 'nclx' is accepted.
        if (prop->isOpaque || memcmp(prop->type, "colr", 4) != 0 || !prop->colr.hasNCLX) {
            continue;
        }
        // Refused even if both carry the same values.
        if (*hasNCLX) {
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
        *hasNCLX = true;
        cicp[0] = prop->colr.colorPrimaries;
        cicp[1] = prop->colr.transferCharacteristics;
        cicp[2] = prop->colr.matrixCoefficients;
        *range = prop->colr.range;
    }
    return KEST_RESULT_OK;
}

// The inputs of every derived image, gathered in one pass so that a file of many 'tmap' items
// costs one walk over the items, not one per 'tmap'. Indexed by the derived item's position.
struct ToneMapInputs {
    const kestDecoderItem * inputs[2]; // the base image (index 0) and the gain map (index 1)
    // Shows up inputs that the two-entry array has no room for, such as a third one with index 2.
    uint32_t count; // all inputs, whatever their index
    // Needed because the later input overwrites the earlier one in inputs, which would otherwise
    // hide the duplicate.
    bool clash; // two inputs claim the same index
};

void freeToneMapInputs(ToneMapInputs * inputs)
{
    kestFree(inputs);
}

// Returns one entry for each item of the file, derived or not, to be freed with kestFree; null
// means out of memory. An item that nothing refers to keeps an all-zero entry.
ToneMapInputs * gatherDerivedInputs(const kestMeta * meta)
{
    const uint64_t bytes = static_cast<uint64_t>(meta->items.count) * sizeof(ToneMapInputs);
    ToneMapInputs * all = static_cast<ToneMapInputs *>(kestAllocU64(bytes));
    if (!all) {
        return nullptr;
    }
    memset(all, 0, static_cast<size_t>(bytes));
    for (uint32_t i = 0; i < meta->items.count; ++i) {
        const kestDecoderItem * input = kestMetaItemAt(meta, i);
        uint32_t derived = 0;
        if (input->dimgForID == 0 || !kestMetaFindItemPosition(meta, input->dimgForID, &derived)) {
            continue;
        }
        ToneMapInputs & entry = all[derived];
        // Counted before the index is examined: inputs with indexes 0, 1 and 2 fill both slots but
        // give a count of 3, which checkToneMapInputs refuses.
        ++entry.count;
        if (input->dimgIdx < 2) {
            // Has to look at the slot before the next line fills it.
            entry.clash = entry.clash || entry.inputs[input->dimgIdx];
            entry.inputs[input->dimgIdx] = input;
        }
    }
    return all;
}

// Checks the two inputs of a 'tmap' item.
kestResult checkToneMapInputs(const kestDecoderItem * toneMapItem, const ToneMapInputs & found, kestDiagnostics * diag)
{
    // Tested first, since two inputs at index 0 also leave index 1 empty and would otherwise be
    // reported by the check below.
    if (found.clash) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    // The count alone is not enough: indexes 0 and 3 give a count of 2 but leave inputs[1] null.
    if (found.count != 2 || !found.inputs[0] || !found.inputs[1]) {
        kestDiagnosticsPrintf(diag, "box[dimg] for 'tmap' item %d must have exactly 2 entries with distinct ids", static_cast<int>(toneMapItem->id));
        return KEST_RESULT_INVALID_TONE_MAPPED_IMAGE;
    }
    return KEST_RESULT_OK;
}

// Everything about one 'tmap' item whose base image is the colour item.
kestResult setUpGainMap(kestDecoder * decoder,
                        const kestDecoderItem * toneMapItem,
                        const kestDecoderItem * colorItem,
                        uint32_t gainMapItemID,
                        const kestDecoderItem ** gainMapItem,
                        kestCodecType * codecType)
{
    kestDecoderData * data = decoder->data;
    // The payload is parsed into a local record. The image and *gainMapItem are touched only at
    // the end, after every check has passed, so a failure leaves an earlier gain map in place.
    kestGainMap * parsed = nullptr;
    kestResult result = readToneMapPayload(decoder, toneMapItem, &parsed);
    if (result != KEST_RESULT_OK || !parsed) {
        return result; // an unsupported version: no gain map, the message stays
    }
    // Takes ownership at once, so that the returns below free the record.
    Owned<kestGainMap, kestGainMapDestroy> gainMap(parsed);

    const kestDecoderItem * item = kestMetaFindItem(data->meta, gainMapItemID);
    if (!item || !kestIsSupportedImageItem(item)) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    result = kestDecoderReadGrid(decoder, item, KEST_TRUE, &data->tileInfos[KEST_INPUT_CATEGORY_GAIN_MAP].grid, codecType);
    // The caller set *gainMapItem to null, so returning success here lets the image decode without
    // its gain map.
    if (result == KEST_RESULT_NOT_IMPLEMENTED) {
        return KEST_RESULT_OK; // an unsupported grid: no gain map, the message stays
    }
    if (result != KEST_RESULT_OK) {
        return result;
    }
    result = readAlternateDescription(decoder, toneMapItem, gainMap.get());
    if (result == KEST_RESULT_OK) {
        result = checkToneMapItemProperties(decoder, toneMapItem, colorItem);
    }
    // cicp and range get their values in readGainMapItemNCLX, which fills them before it can fail.
    // They are used further down only if hasNCLX is true.
    bool hasNCLX = false;
    uint16_t cicp[3];
    kestRange range;
    if (result == KEST_RESULT_OK) {
        result = readGainMapItemNCLX(item, &hasNCLX, cicp, &range);
    }
    if (result != KEST_RESULT_OK) {
        return result; // altICC goes with the record
    }

    // Without this flag the record still reaches the image with its metadata, but no image is
    // created here to receive gain map pixels.
    if (decoder->imageContentToDecode & KEST_IMAGE_CONTENT_GAIN_MAP) {
        gainMap->image = kestImageCreateEmpty();
        if (!gainMap->image) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        // Without an 'nclx' the new image keeps the colour values that kestImageCreateEmpty gave
        // it.
        if (hasNCLX) {
            gainMap->image->colorPrimaries = cicp[0];
            gainMap->image->transferCharacteristics = cicp[1];
            gainMap->image->matrixCoefficients = cicp[2];
            gainMap->image->yuvRange = range;
        }
    }
    // The image owns its gain map, so the one left by an earlier pass must go before the pointer
    // is overwritten.
    kestGainMapDestroy(decoder->image->gainMap);
    decoder->image->gainMap = gainMap.release();
    *gainMapItem = item;
    return KEST_RESULT_OK;
}

} // namespace

kestResult kestDecoderFindAlphaItem(kestDecoderData * data,
                                    uint32_t alphaCategory,
                                    const kestDecoderItem * colorItem,
                                    const kestImageGrid * colorGrid,
                                    const kestDecoderItem ** alphaItem,
                                    kestImageGrid * alphaGrid,
                                    bool * isRealItem)
{
    *alphaItem = nullptr;
    *isRealItem = false;
    const kestMeta * meta = data->meta;
    // An alpha item for the whole image takes precedence over per-tile alpha, and the first match
    // in item order wins. alphaGrid is left alone in that case; kestDecoderReadAlphaGrid reads the
    // item's grid later.
    for (uint32_t i = 0; i < meta->items.count; ++i) {
        const kestDecoderItem * item = kestMetaItemAt(meta, i);
        if (kestIsSupportedImageItem(item) && kestIsAlphaAuxiliaryOf(item, colorItem->id)) {
            *alphaItem = item;
            *isRealItem = true;
            return KEST_RESULT_OK;
        }
    }
    // Only a grid has tiles to collect alpha from. For other colour items *alphaItem stays null,
    // which together with success means that the image has no alpha.
    if (!kestItemTypeIs(colorItem, "grid") || colorGrid->rows == 0 || colorGrid->columns == 0) {
        return KEST_RESULT_OK;
    }
    return makeUpAlphaGrid(data, alphaCategory, colorItem, colorGrid, alphaItem, alphaGrid);
}

kestResult kestDecoderReadAlphaGrid(kestDecoder * decoder,
                                    uint32_t alphaCategory,
                                    const kestDecoderItem * alphaItem,
                                    bool isRealItem,
                                    kestCodecType * codecType)
{
    kestDecoderData * data = decoder->data;
    if (isRealItem) {
        return kestDecoderReadGrid(decoder, alphaItem, KEST_TRUE, &data->tileInfos[alphaCategory].grid, codecType);
    }
    // Relies on kestDecoderFindAlphaItem having run first for the same category: it stores the
    // made-up grid, and the geometry must have been copied into this category's tile info.
    const kestMadeUpAlphaGrid * grid = data->madeUpAlphaGrids[alphaCategory];
    const kestImageGrid & geometry = data->tileInfos[alphaCategory].grid;
    *codecType = KEST_CODEC_TYPE_UNKNOWN;
    // Compares addresses, so an item of a grid that has since been replaced does not match the one
    // now kept.
    if (!grid || &grid->item != alphaItem || geometry.rows == 0 || geometry.columns == 0) {
        return KEST_RESULT_INTERNAL_ERROR; // a made-up grid copies the geometry of a parsed one
    }
    // As for a grid of the file: AV1 as soon as one of its tiles is an AV1 item.
    for (uint32_t c = 0; c < grid->cellCount; ++c) {
        if (kestItemTypeIs(grid->cells[c], "av01")) {
            *codecType = KEST_CODEC_TYPE_AV1;
            return KEST_RESULT_OK;
        }
    }
    // Reached when none of the cells is an 'av01' item, which leaves no codec to decode the alpha
    // with.
    return KEST_RESULT_INVALID_IMAGE_GRID;
}

kestResult kestDecoderCheckInputRoles(const kestDecoderItem * colorItem,
                                     const kestDecoderItem * alphaItem,
                                     const kestDecoderItem * gainMapItem,
                                     kestDiagnostics * diag)
{
    if (alphaItem == colorItem) {
        kestDiagnosticsPrintf(diag, "Item ID [%u] is an alpha auxiliary image of itself", colorItem->id);
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    // The alpha item already points at the colour item; this catches the colour item pointing
    // back, as when item 1 is auxiliary to 2 and item 2 to 1.
    if (alphaItem && colorItem->auxForID == alphaItem->id) {
        kestDiagnosticsPrintf(diag, "Item ID [%u] and its alpha item ID [%u] are auxiliary images of each other", colorItem->id, alphaItem->id);
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    // The null test is needed for images with neither a gain map nor alpha, where gainMapItem ==
    // alphaItem would hold with both null.
    if (gainMapItem && (gainMapItem == colorItem || gainMapItem == alphaItem)) {
        kestDiagnosticsPrintf(diag, "Gain map item ID [%u] is also the color or alpha item of item ID [%u]", gainMapItem->id, colorItem->id);
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    return KEST_RESULT_OK;
}

kestResult kestDecoderFindGainMapItem(kestDecoder * decoder,
                                      const kestDecoderItem * colorItem,
                                      const kestDecoderItem ** gainMapItem,
                                      kestCodecType * codecType)
{
    *gainMapItem = nullptr;
    *codecType = KEST_CODEC_TYPE_UNKNOWN;
    const kestMeta * meta = decoder->data->meta;
    Owned<ToneMapInputs, freeToneMapInputs> derivedInputs;
    for (uint32_t i = 0; i < meta->items.count; ++i) {
        const kestDecoderItem * toneMapItem = kestMetaItemAt(meta, i);
        if (!kestItemTypeIs(toneMapItem, "tmap") || !isUsableDerivedItem(toneMapItem)) {
            continue;
        }
        // Gathered at the first usable 'tmap' and reused for the later ones, so a file without any
        // pays for no allocation and no extra walk.
        if (!derivedInputs) {
            derivedInputs = Owned<ToneMapInputs, freeToneMapInputs>(gatherDerivedInputs(meta));
            if (!derivedInputs) {
                return KEST_RESULT_OUT_OF_MEMORY;
            }
        }
        const ToneMapInputs & inputs = derivedInputs.get()[i];
        // Runs before the base image is compared, so a malformed 'tmap' over another image also
        // ends the search with an error if it comes before the matching one.
        const kestResult result = checkToneMapInputs(toneMapItem, inputs, &decoder->diag);
        if (result != KEST_RESULT_OK) {
            return result;
        }
        // Comparing pointers requires colorItem to be an item of this same meta.
        if (inputs.inputs[0] != colorItem) {
            continue;
        }
        // The gain map is used only if an 'altr' group prefers the 'tmap' to its base image.
        // Otherwise the search stops with success and *gainMapItem null; later 'tmap' items are
        // not tried.
        if (!kestMetaListsAsAlternativeBefore(meta, toneMapItem->id, colorItem->id)) {
            return KEST_RESULT_OK;
        }
        return setUpGainMap(decoder, toneMapItem, colorItem, inputs.inputs[1]->id, gainMapItem, codecType);
    }
    return KEST_RESULT_OK;
}

// The payload is a 32-bit offset followed by the Exif data. The offset is checked against the data
// and then dropped, so image->exif starts right after those four bytes.
static kestResult harvestExif(kestDecoder * decoder, const kestDecoderItem * item, kestImage * image)
{
    kestROData payload = { nullptr, 0 };
    kestResult result = kestDecoderItemRead(decoder->data, item, decoder->io, &payload, 0, 0, &decoder->diag);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    kestROStream s;
    kestROStreamStart(&s, &payload, &decoder->diag, "Exif header");
    uint32_t storedOffset = 0;
    if (!kestROStreamReadU32(&s, &storedOffset)) {
        return KEST_RESULT_INVALID_EXIF_PAYLOAD;
    }
    const uint8_t * exif = kestROStreamCurrent(&s);
    const size_t exifSize = static_cast<size_t>(kestROStreamRemainingBytes(&s));
    uint64_t tiffOffset = 0;
    // Counted from the byte after the offset field. If the TIFF header is found 6 bytes in, the
    // stored offset must be 6 as well; any other value makes the payload invalid.
    result = kestGetExifTiffHeaderOffset(exif, exifSize, &tiffOffset);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    if (tiffOffset != storedOffset) {
        return KEST_RESULT_INVALID_EXIF_PAYLOAD;
    }
    return kestRWDataSet(&image->exif, exif, exifSize);
}

kestResult kestDecoderHarvestMetadata(kestDecoder * decoder, const kestMeta * meta, kestImage * image, uint32_t descriptionFilterID)
{
    if (decoder->ignoreExif && decoder->ignoreXMP) {
        return KEST_RESULT_OK;
    }
    for (uint32_t i = 0; i < meta->items.count; ++i) {
        const kestDecoderItem * item = kestMetaItemAt(meta, i);
        // A filter of 0 takes metadata whatever it describes. With a filter of 7, only items whose
        // descForID is 7 are considered.
        if (item->size == 0 || item->hasUnsupportedEssentialProperty || (descriptionFilterID && item->descForID != descriptionFilterID)) {
            continue;
        }
        if (!decoder->ignoreExif && kestItemTypeIs(item, "Exif")) {
            const kestResult result = harvestExif(decoder, item, image);
            if (result != KEST_RESULT_OK) {
                return result;
            }
        } else if (!decoder->ignoreXMP && kestItemTypeIs(item, "mime") && strcmp(item->contentType, kXMPContentType) == 0) {
            // Unlike Exif, XMP has no header in front, so the whole payload is handed over. An
            // error in reading or storing it ends the harvest and is returned.
            kestROData payload = { nullptr, 0 };
            kestResult result = kestDecoderItemRead(decoder->data, item, decoder->io, &payload, 0, 0, &decoder->diag);
            if (result == KEST_RESULT_OK) {
                result = kestImageSetMetadataXMP(image, payload.data, static_cast<size_t>(payload.size));
            }
            if (result != KEST_RESULT_OK) {
                return result;
            }
        }
    }
    return KEST_RESULT_OK;
}
