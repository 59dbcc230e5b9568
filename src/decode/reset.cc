// Image selection: after parsing (and whenever the source changes), choose what to decode
// (the primary item or the tracks), find its alpha and gain map inputs, check their properties,
// build one tile per coded input, and describe the output image before anything is decoded.
#include <cstdio>
#include <cstring>

#include "codec/sequence_header.h"
#include "core/diagnostics.h"
#include "core/image.h"
#include "core/memory.h"
#include "core/result.h"
#include "decode/grid.h"
#include "decode/item_data.h"
#include "decode/reset_internal.h"
#include "decode/sample_transform_inputs.h"

namespace {

// Turns parsed boxes into a tile list and a described, still undecoded image. kestDecoderReset
// drops the previous selection, decides between tracks and primary item, and lets setUpTracks or
// setUpItems fill a Selection and append tiles; finish then completes either path. The steps
// communicate through decoder->data: tiles are appended in category order, tileInfos count them
// per category, and cicpSet records whether the colour description is settled. The order matters,
// because finish derives tile indices, sample totals and the sequence header from tiles that must
// already exist.
constexpr uint32_t kColorAndAlphaBits = KEST_IMAGE_CONTENT_COLOR_AND_ALPHA;
// A sequence header lies at the start of a sample; give up looking after this many bytes.
constexpr uint64_t kSequenceHeaderSearchLimit = 4095;
// With this step the prefixes tried are 64, 128 and so on; 4032 is still within the limit, so the
// last one is 4096.
constexpr uint64_t kSequenceHeaderSearchStep = 64;

bool brandIs(uint32_t brand, const char * fourCC)
{
    // Packs the characters big-endian, so "avif" becomes 0x61766966. The inner uint8_t casts keep
    // a char with its top bit set from sign-extending over the other bytes.
    const uint32_t value = (static_cast<uint32_t>(static_cast<uint8_t>(fourCC[0])) << 24) |
                           (static_cast<uint32_t>(static_cast<uint8_t>(fourCC[1])) << 16) |
                           (static_cast<uint32_t>(static_cast<uint8_t>(fourCC[2])) << 8) | static_cast<uint8_t>(fourCC[3]);
    return brand == value;
}

bool hasCompatibleBrand(const kestDecoderData * data, const char * brand)
{
    // The count is in brands, not bytes: brand i starts at byte 4 * i of the array. The brands
    // carry no terminator, hence memcmp over exactly four bytes.
    for (uint32_t i = 0; i < data->compatibleBrands.count; ++i) {
        if (memcmp(kestArrayAt<uint8_t>(&data->compatibleBrands, 0) + 4 * static_cast<size_t>(i), brand, 4) == 0) {
            return true;
        }
    }
    return false;
}

// What one reset decided, per input category.
struct Selection {
    // A null entry means the category has no input, and setUpItems skips it. The track path leaves
    // all entries null. The pointers are borrowed from the parsed metadata and are not freed here.
    const kestDecoderItem * items[KEST_INPUT_CATEGORY_COUNT] = {};
    kestCodecType codecTypes[KEST_INPUT_CATEGORY_COUNT] = {};
    // Set by the alpha search. When false, prepareCategory does not insist on a 'pixi' property
    // for the alpha input.
    bool alphaIsRealItem = true;
    bool colorProgressive = false; // the colour item is layered (a grid: every tile is)
    // Properties that describe the output: the colour, alpha and gain map inputs' lists.
    const kestArray * colorProperties = nullptr;
    // Null when there is no alpha, in which case finish skips the alpha transform check; the gain
    // map list works the same way.
    const kestArray * alphaProperties = nullptr;
    const kestArray * gainMapProperties = nullptr;
    // The track path never writes this and relies on the AV1 default; the item path replaces it
    // with the codec type read for the colour item.
    kestCodecType colorCodecType = KEST_CODEC_TYPE_AV1;
};

// Returns the decoder to its state before selection, so that a second reset on the same parsed
// data does not inherit results from the first.
void startAfresh(kestDecoder * decoder)
{
    kestDecoderData * data = decoder->data;
    kestDecoderDataClearTiles(data);
    // finish sums tileCount over all categories, and the setup code writes it only for categories
    // it builds. A count left from an earlier reset would shift the first tile index of the
    // categories after it.
    for (kestTileInfo & info : data->tileInfos) {
        memset(&info, 0, sizeof(info));
    }
    kestCodecDestroy(data->codec);
    data->codec = nullptr;
    kestCodecDestroy(data->codecAlpha);
    data->codecAlpha = nullptr;
    kestDecoderDataClearSelection(data);
    kestDecoderClearSampleTransform(data);
    // If this stayed set, readFirstSequenceHeader would take the colour description as known and
    // could skip reading it from the stream.
    data->cicpSet = KEST_FALSE;
    // sumSampleSizes adds to these totals, so they have to start from zero on each reset.
    decoder->ioStats.colorOBUSize = 0;
    decoder->ioStats.alphaOBUSize = 0;
    decoder->progressiveState = KEST_PROGRESSIVE_STATE_UNAVAILABLE;
}

// An explicit request wins, then the major brand, then the mere presence of tracks.
kestDecoderSource chooseSource(const kestDecoder * decoder)
{
    const kestDecoderData * data = decoder->data;
    // A requested value other than AUTO and TRACKS resolves to the primary item.
    if (decoder->requestedSource != KEST_DECODER_SOURCE_AUTO) {
        return decoder->requestedSource == KEST_DECODER_SOURCE_TRACKS ? KEST_DECODER_SOURCE_TRACKS : KEST_DECODER_SOURCE_PRIMARY_ITEM;
    }
    if (brandIs(data->majorBrand, "avis")) {
        return KEST_DECODER_SOURCE_TRACKS;
    }
    if (brandIs(data->majorBrand, "avif")) {
        return KEST_DECODER_SOURCE_PRIMARY_ITEM;
    }
    // Reached for a major brand that settles nothing, such as "mif1": one track is then enough to
    // choose the tracks.
    return data->tracks.count > 0 ? KEST_DECODER_SOURCE_TRACKS : KEST_DECODER_SOURCE_PRIMARY_ITEM;
}

// Returns the first 'av01' entry in table order, or null when the track has no sample table or no
// such entry. setUpTracks uses the result unchecked because its tracks have already passed
// isDecodableTrack.
const kestSampleDescription * firstAV1Description(const kestTrack * track)
{
    if (!track->sampleTable) {
        return nullptr;
    }
    const kestArray & descriptions = track->sampleTable->sampleDescriptions;
    for (uint32_t i = 0; i < descriptions.count; ++i) {
        const kestSampleDescription * description = kestArrayAt<kestSampleDescription>(&descriptions, i);
        if (memcmp(description->format, "av01", 4) == 0) {
            return description;
        }
    }
    return nullptr;
}

bool isDecodableTrack(const kestTrack * track)
{
    // ID 0 has to be excluded because auxForID 0 means "not auxiliary". With a colour track of ID
    // 0, findAlphaTrack would match that very track as its own alpha.
    return track->sampleTable && track->sampleTable->chunks.count > 0 && track->id != 0 && firstAV1Description(track);
}

// Takes the first decodable track that is not auxiliary to another; later candidates are ignored.
const kestTrack * findColorTrack(const kestArray & tracks)
{
    for (uint32_t i = 0; i < tracks.count; ++i) {
        const kestTrack * track = kestArrayAt<kestTrack>(&tracks, i);
        if (isDecodableTrack(track) && track->auxForID == 0) {
            return track;
        }
    }
    return nullptr;
}

const kestTrack * findAlphaTrack(const kestArray & tracks, uint32_t colorTrackID)
{
    for (uint32_t i = 0; i < tracks.count; ++i) {
        const kestTrack * track = kestArrayAt<kestTrack>(&tracks, i);
        // The alpha track must point at the chosen colour track, so alpha belonging to a different
        // track is passed over.
        if (!isDecodableTrack(track) || track->auxForID != colorTrackID) {
            continue;
        }
        const kestProperty * auxi = kestPropertyFind(&firstAV1Description(track)->properties, "auxi");
        // A missing 'auxi' is accepted as alpha. When the property is present its type must be an
        // alpha URN, so an auxiliary track of another kind does not get used as alpha.
        if (!auxi || kestIsAlphaURN(auxi->auxC.auxType)) {
            return track;
        }
    }
    return nullptr;
}

// A track always yields a single tile covering the whole frame, at operating point 0, whose
// samples are the frames of the sequence.
kestResult addTrackTile(kestDecoder * decoder, const kestTrack * track, uint32_t category)
{
    kestDecoderData * data = decoder->data;
    kestTile * tile = kestDecoderCreateTile(data, KEST_CODEC_TYPE_AV1, track->width, track->height, 0);
    if (!tile) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // The category travels with the tile's input: sumSampleSizes uses it to pick a total, and
    // readFirstSequenceHeader to tell whether tile 0 is colour.
    tile->input->category = category;
    const kestResult result = kestDecoderBuildTrackSamples(tile->input, track->sampleTable, decoder->imageCountLimit,
                                                           decoder->io->sizeHint, data->diag);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    // Set only once the samples are built. After a failure the tile is left in the list, and the
    // next reset clears it.
    data->tileInfos[category].tileCount = 1;
    return KEST_RESULT_OK;
}

// Builds the selection from a colour track and an optional alpha track. A missing colour track is
// an error, while a missing alpha track just leaves alphaProperties null and alphaPresent false.
kestResult setUpTracks(kestDecoder * decoder, Selection * selection)
{
    kestDecoderData * data = decoder->data;
    const kestTrack * colorTrack = findColorTrack(data->tracks);
    if (!colorTrack) {
        kestDiagnosticsPrintf(data->diag, "Failed to find AV1 color track");
        return KEST_RESULT_NO_CONTENT;
    }
    const kestSampleDescription * colorDescription = firstAV1Description(colorTrack);
    selection->colorProperties = &colorDescription->properties;
    if (colorTrack->meta) {
        const kestResult result = kestDecoderHarvestMetadata(decoder, colorTrack->meta, decoder->image, 0);
        if (result != KEST_RESULT_OK) {
            return result;
        }
    }
    const kestTrack * alphaTrack = findAlphaTrack(data->tracks, colorTrack->id);
    if (alphaTrack) {
        selection->alphaProperties = &firstAV1Description(alphaTrack)->properties;
    }

    // Colour must be added before alpha: the code below and readFirstSequenceHeader both take tile
    // 0, and finish assigns indices in category order.
    kestResult result = addTrackTile(decoder, colorTrack, KEST_INPUT_CATEGORY_COLOR);
    if (result == KEST_RESULT_OK && alphaTrack) {
        result = addTrackTile(decoder, alphaTrack, KEST_INPUT_CATEGORY_ALPHA);
    }
    if (result != KEST_RESULT_OK) {
        return result;
    }

    data->sourceSampleTable = colorTrack->sampleTable;
    const kestTile * colorTile = kestArrayAt<kestTile>(&data->tiles, 0);
    // No frame has been decoded yet, so the index sits one before the first.
    decoder->imageIndex = -1;
    // The frame count comes from the samples actually built for the colour tile, not from a count
    // stated by the track.
    decoder->imageCount = static_cast<int32_t>(colorTile->input->samples.count);
    decoder->timescale = colorTrack->mediaTimescale;
    decoder->durationInTimescales = colorTrack->mediaDuration;
    // A zero timescale gives a duration of 0.0 instead of a division by zero. Otherwise 90000
    // units at a timescale of 30000 make 3.0 seconds.
    decoder->duration = decoder->timescale ? static_cast<double>(decoder->durationInTimescales) / static_cast<double>(decoder->timescale) : 0.0;
    decoder->repetitionCount = colorTrack->repetitionCount;
    memset(&decoder->imageTiming, 0, sizeof(decoder->imageTiming));
    decoder->image->width = colorTrack->width;
    decoder->image->height = colorTrack->height;
    decoder->alphaPresent = alphaTrack != nullptr;
    // Premultiplication holds only if the colour track names this very alpha track. The null test
    // comes first because alphaTrack->id is read after it.
    decoder->image->alphaPremultiplied = alphaTrack && colorTrack->premByID == alphaTrack->id;
    return KEST_RESULT_OK;
}

// One tile per cell of a grid, or one for a single item of width x height. progressive tells
// whether the item, or every tile of the grid, is layered.
kestResult createTiles(kestDecoder * decoder,
                       const kestGridCells & cells,
                       const kestDecoderItem * item,
                       uint32_t width,
                       uint32_t height,
                       uint32_t category,
                       bool * progressive)
{
    kestDecoderData * data = decoder->data;
    const uint64_t sizeHint = decoder->io->sizeHint;
    // Remembered so that the tile count of this category can be found by subtraction, whatever
    // earlier categories have appended.
    const uint32_t firstNewTile = data->tiles.count;

    auto addTile = [&](const kestDecoderItem * tileItem, uint32_t tileWidth, uint32_t tileHeight, kestBool * layered) -> kestResult {
        const kestProperty * a1op = kestPropertyFind(&tileItem->properties, "a1op");
        // The operating point comes from the tile item's own 'a1op', so cells of one grid may
        // differ; without the property it is 0.
        kestTile * tile = kestDecoderCreateTile(data, KEST_CODEC_TYPE_AV1, tileWidth, tileHeight, a1op ? a1op->a1op.opIndex : 0);
        if (!tile) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        tile->input->category = category;
        return kestDecoderBuildItemSamples(tile->input, tileItem, decoder->allowProgressive, decoder->imageCountLimit, sizeHint, data->diag,
                                           layered);
    };

    // An empty cell list means the item is not a grid and is decoded directly.
    if (cells.count != 0) {
        // One unlayered cell is enough to make the whole grid non-progressive: with layered flags
        // true, true, false, true the result is false.
        bool everyTileProgressive = true;
        for (uint32_t cell = 0; cell < cells.count; ++cell) {
            const kestDecoderItem * tileItem = cells.items[cell];
            if (!kestItemTypeIs(tileItem, "av01")) {
                return KEST_RESULT_INVALID_IMAGE_GRID;
            }
            kestBool layered = KEST_FALSE;
            // Each cell is given its own item's dimensions; width and height apply only to the
            // single-item case.
            KEST_CHECK_RESULT(addTile(tileItem, tileItem->width, tileItem->height, &layered));
            everyTileProgressive = everyTileProgressive && layered;
        }
        *progressive = everyTileProgressive;
    } else {
        // An item without data has nothing to decode, so it is reported as missing before a tile
        // is created for it.
        if (item->size == 0) {
            return KEST_RESULT_MISSING_IMAGE_ITEM;
        }
        if (!kestItemTypeIs(item, "av01")) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
        kestBool layered = KEST_FALSE;
        KEST_CHECK_RESULT(addTile(item, width, height, &layered));
        *progressive = layered;
    }
    // If colour left 6 tiles and alpha adds 6 more, this gives 12 - 6 = 6 for alpha.
    data->tileInfos[category].tileCount = data->tiles.count - firstNewTile;
    return KEST_RESULT_OK;
}

// Has two outputs: the return value says whether to build tiles, and error reports a category that
// should not have been selected. The caller must look at error when the answer is true.
bool categoryWanted(const kestDecoder * decoder, uint32_t category, kestResult * error)
{
    const uint32_t content = decoder->imageContentToDecode;
    *error = KEST_RESULT_OK;
    // Relies on colour and alpha being numbered up to KEST_INPUT_CATEGORY_ALPHA. Testing for
    // either bit is enough, since kestDecoderReset refuses a request for just one of them.
    if (category <= KEST_INPUT_CATEGORY_ALPHA) {
        return content & kColorAndAlphaBits;
    }
    if (category == KEST_INPUT_CATEGORY_GAIN_MAP) {
        return content & KEST_IMAGE_CONTENT_GAIN_MAP;
    }
    // Only sample transform categories get this far, and setUpItems sets those up only when both
    // of these content flags are on. Finding one without them means the selection contradicts the
    // request.
    if (!(content & kColorAndAlphaBits) || !(content & KEST_IMAGE_CONTENT_SAMPLE_TRANSFORMS)) {
        *error = KEST_RESULT_INTERNAL_ERROR;
    }
    return true;
}

// Frees the cell list on every way out of prepareCategory, including the early returns hidden in
// KEST_CHECK_RESULT. The cells start zeroed so the destructor has defined contents even when
// filling them failed.
struct GridCellsOwner {
    kestGridCells cells = {};
    ~GridCellsOwner() { kestGridCellsFree(&cells); }
};

// Takes one selected item from grid cells to validated tiles: collect and check the cells, build
// tiles if the category is wanted, then check the item's properties. The caller guarantees that
// items[category] is not null.
kestResult prepareCategory(kestDecoder * decoder, Selection * selection, uint32_t category, const kestDecoderItem * colorItem)
{
    kestDecoderData * data = decoder->data;
    const kestDecoderItem * item = selection->items[category];
    // This category does not stand for a coded input, so an item stored under it is an internal
    // error.
    if (category == KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    uint32_t width = item->width;
    uint32_t height = item->height;
    // An alpha item with no dimensions borrows those of the colour item, unless the strict flag
    // demands its own: 0x0 alpha beside 1920x1080 colour gets a 1920x1080 tile. If only one
    // dimension is zero, nothing is replaced.
    if (kestIsAlphaCategory(category) && width == 0 && height == 0) {
        if (decoder->strictFlags & KEST_STRICT_ALPHA_ISPE_REQUIRED) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
        width = colorItem->width;
        height = colorItem->height;
    }
    const kestImageGrid & grid = data->tileInfos[category].grid;
    GridCellsOwner owner;
    const kestGridCells & cellList = owner.cells;
    // The grid checks run before the content request is consulted, so a malformed grid fails the
    // reset even if its category will not be decoded. They also receive the address of the
    // category's codec configuration, which the property check below takes by value.
    KEST_CHECK_RESULT(kestDecoderGridCells(data, item, &grid, &owner.cells));
    KEST_CHECK_RESULT(kestDecoderValidateGridTiles(&cellList, &data->gridCodecConfigurations[category], data->diag));
    kestResult wantError;
    if (!categoryWanted(decoder, category, &wantError)) {
        return KEST_RESULT_OK;
    }
    if (wantError != KEST_RESULT_OK) {
        return wantError;
    }
    bool progressive = false;
    KEST_CHECK_RESULT(createTiles(decoder, cellList, item, width, height, category, &progressive));
    // Only the colour input decides the progressive state; layering in alpha or a gain map is not
    // recorded.
    if (category == KEST_INPUT_CATEGORY_COLOR) {
        selection->colorProgressive = progressive;
    }
    uint32_t strictFlags = decoder->strictFlags;
    // An alpha input that is not a real item is excused from the 'pixi' requirement. The flag is
    // cleared in a local copy, so the caller's setting still applies to the other categories.
    if (kestIsAlphaCategory(category) && !selection->alphaIsRealItem) {
        strictFlags &= ~static_cast<uint32_t>(KEST_STRICT_PIXI_REQUIRED);
    }
    return kestDecoderValidateItemProperties(item, &cellList, data->gridCodecConfigurations[category],
                                             kestCodecConfigurationName(selection->codecTypes[category]), strictFlags, data->diag);
}

kestResult findColorItem(const kestMeta * meta, kestDiagnostics * diag, const kestDecoderItem ** colorItem)
{
    // An ID of 0 means that no primary item was declared, which gets its own message.
    if (meta->primaryItemID == 0) {
        kestDiagnosticsPrintf(diag, "Primary item not specified");
        return KEST_RESULT_MISSING_IMAGE_ITEM;
    }
    for (uint32_t i = 0; i < meta->items.count; ++i) {
        const kestDecoderItem * item = kestMetaItemAt(meta, i);
        // An item with the right ID but an unsupported type does not match, so it ends in "Primary
        // item not found" as well.
        if (item->id == meta->primaryItemID && kestIsSupportedImageItem(item)) {
            *colorItem = item;
            return KEST_RESULT_OK;
        }
    }
    kestDiagnosticsPrintf(diag, "Primary item not found");
    return KEST_RESULT_MISSING_IMAGE_ITEM;
}

// Each step feeds the next: the alpha search needs the colour grid, the role check needs alpha and
// gain map, and tiles are built only when all inputs are known. The first failure ends the setup.
kestResult setUpItems(kestDecoder * decoder, Selection * selection)
{
    kestDecoderData * data = decoder->data;
    const kestMeta * meta = data->meta;
    const kestDecoderItem * colorItem = nullptr;
    kestResult result = findColorItem(meta, data->diag, &colorItem);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    selection->items[KEST_INPUT_CATEGORY_COLOR] = colorItem;
    // Must come before the alpha search, which takes the colour grid as an input.
    result = kestDecoderReadGrid(decoder, colorItem, KEST_TRUE, &data->tileInfos[KEST_INPUT_CATEGORY_COLOR].grid,
                                 &selection->codecTypes[KEST_INPUT_CATEGORY_COLOR]);
    if (result != KEST_RESULT_OK) {
        return result;
    }

    const kestDecoderItem * alphaItem = nullptr;
    result = kestDecoderFindAlphaItem(data, KEST_INPUT_CATEGORY_ALPHA, colorItem, &data->tileInfos[KEST_INPUT_CATEGORY_COLOR].grid,
                                      &alphaItem, &data->tileInfos[KEST_INPUT_CATEGORY_ALPHA].grid, &selection->alphaIsRealItem);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    if (alphaItem) {
        selection->items[KEST_INPUT_CATEGORY_ALPHA] = alphaItem;
        // Needs alphaIsRealItem from the search just above, so the two calls cannot be swapped.
        result = kestDecoderReadAlphaGrid(decoder, KEST_INPUT_CATEGORY_ALPHA, alphaItem, selection->alphaIsRealItem,
                                          &selection->codecTypes[KEST_INPUT_CATEGORY_ALPHA]);
        if (result != KEST_RESULT_OK) {
            return result;
        }
    }

    // A gain map is looked for only when the file lists "tmap" among its compatible brands.
    if (hasCompatibleBrand(data, "tmap")) {
        const kestDecoderItem * found = nullptr;
        kestCodecType gainMapCodecType = KEST_CODEC_TYPE_UNKNOWN;
        result = kestDecoderFindGainMapItem(decoder, colorItem, &found, &gainMapCodecType);
        if (result != KEST_RESULT_OK) {
            return result;
        }
        // The search runs, and its errors count, even when no gain map was requested; only then is
        // the item found left out of the selection.
        if (found && (decoder->imageContentToDecode & KEST_IMAGE_CONTENT_GAIN_MAP)) {
            selection->items[KEST_INPUT_CATEGORY_GAIN_MAP] = found;
            selection->codecTypes[KEST_INPUT_CATEGORY_GAIN_MAP] = gainMapCodecType;
        }
    }
    // Null both when the file has no gain map and when none was requested, so the code below
    // treats the two alike.
    const kestDecoderItem * gainMapItem = selection->items[KEST_INPUT_CATEGORY_GAIN_MAP];
    result = kestDecoderCheckInputRoles(colorItem, alphaItem, gainMapItem, data->diag);
    if (result != KEST_RESULT_OK) {
        return result;
    }

    const kestDecoderItem * satoItem = kestDecoderFindSampleTransformItem(meta);
    // The transform's inputs enter the selection only if its result will be used. Passing the
    // items and codec types lets the call extend the selection before tiles are built from it.
    if (satoItem && (decoder->imageContentToDecode & kColorAndAlphaBits) &&
        (decoder->imageContentToDecode & KEST_IMAGE_CONTENT_SAMPLE_TRANSFORMS)) {
        result = kestDecoderSetUpSampleTransform(decoder, satoItem, selection->items, selection->codecTypes, selection->alphaIsRealItem);
        if (result != KEST_RESULT_OK) {
            return result;
        }
    }

    result = kestDecoderHarvestMetadata(decoder, meta, decoder->image, colorItem->id);
    if (result != KEST_RESULT_OK) {
        return result;
    }

    // A still image is presented as one frame lasting one second at a timescale of 1. A layered
    // colour item may raise the count further down.
    decoder->imageIndex = -1;
    decoder->imageCount = 1;
    decoder->timescale = 1;
    decoder->duration = 1.0;
    decoder->durationInTimescales = 1;
    decoder->imageTiming = { 1, 0.0, 0, 1.0, 1 };

    // Ascending order is required: finish works out each category's first tile by adding up counts
    // in this same order, so the tiles must be appended in it too.
    for (uint32_t category = 0; category < KEST_INPUT_CATEGORY_COUNT; ++category) {
        if (!selection->items[category]) {
            continue;
        }
        result = prepareCategory(decoder, selection, category, colorItem);
        if (result != KEST_RESULT_OK) {
            return result;
        }
    }

    // Colour is prepared first, so tile 0 is a colour tile whenever this flag is set. Each layer
    // counts as an image: 3 samples give an imageCount of 3 and the active state, while a single
    // sample leaves the count at 1 and the state merely available.
    if (selection->colorProgressive) {
        decoder->progressiveState = KEST_PROGRESSIVE_STATE_AVAILABLE;
        const kestTile * firstTile = data->tiles.count ? kestArrayAt<kestTile>(&data->tiles, 0) : nullptr;
        if (firstTile && firstTile->input->samples.count > 1) {
            decoder->imageCount = static_cast<int32_t>(firstTile->input->samples.count);
            decoder->progressiveState = KEST_PROGRESSIVE_STATE_ACTIVE;
        }
    }
    decoder->image->width = colorItem->width;
    decoder->image->height = colorItem->height;
    decoder->alphaPresent = alphaItem != nullptr;
    // As with tracks, the colour item must name the chosen alpha item, and the null test protects
    // the access to its ID.
    decoder->image->alphaPremultiplied = alphaItem && colorItem->premByID == alphaItem->id;

    selection->colorProperties = &colorItem->properties;
    selection->colorCodecType = selection->codecTypes[KEST_INPUT_CATEGORY_COLOR];
    if (alphaItem) {
        selection->alphaProperties = &alphaItem->properties;
    }
    if (gainMapItem) {
        selection->gainMapProperties = &gainMapItem->properties;
        // The gain map image has to be attached to decoder->image by this point, since its size
        // and format are written into it here.
        kestGainMap * gainMap = decoder->image->gainMap;
        if (!gainMap || !gainMap->image) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
        gainMap->image->width = gainMapItem->width;
        gainMap->image->height = gainMapItem->height;
        // The gain map gets its format straight from its properties. The colour image has to wait
        // for finish, where its format is also compared with the stream.
        result = kestDecoderApplyCodecConfiguration(gainMap->image, &gainMapItem->properties,
                                                    data->gridCodecConfigurations[KEST_INPUT_CATEGORY_GAIN_MAP],
                                                    selection->codecTypes[KEST_INPUT_CATEGORY_GAIN_MAP]);
        if (result != KEST_RESULT_OK) {
            return result;
        }
    }
    return KEST_RESULT_OK;
}

// Adds up coded bytes for the I/O statistics and also acts as a check: an empty sample in any
// tile, gain map included, fails the reset. Samples that are neither colour nor alpha are checked
// but not counted.
kestResult sumSampleSizes(kestDecoder * decoder)
{
    kestDecoderData * data = decoder->data;
    for (uint32_t t = 0; t < data->tiles.count; ++t) {
        const kestTile * tile = kestArrayAt<kestTile>(&data->tiles, t);
        for (uint32_t s = 0; s < tile->input->samples.count; ++s) {
            const kestDecodeSample * sample = kestArrayAt<kestDecodeSample>(&tile->input->samples, s);
            if (sample->size == 0) {
                return KEST_RESULT_BMFF_PARSE_FAILED;
            }
            if (tile->input->category == KEST_INPUT_CATEGORY_COLOR) {
                decoder->ioStats.colorOBUSize += static_cast<size_t>(sample->size);
            } else if (kestIsAlphaCategory(tile->input->category)) {
                decoder->ioStats.alphaOBUSize += static_cast<size_t>(sample->size);
            }
        }
    }
    return KEST_RESULT_OK;
}

// Copies what is present and leaves the image's initial values where a property is absent. A set
// flag in transformFlags marks the field as valid; 'clli' has no such flag.
void applyTransformProperties(kestImage * image, const kestArray * properties)
{
    if (const kestProperty * clli = kestPropertyFind(properties, "clli")) {
        image->clli = clli->clli;
    }
    if (const kestProperty * pasp = kestPropertyFind(properties, "pasp")) {
        image->pasp = pasp->pasp;
        image->transformFlags |= KEST_TRANSFORM_PASP;
    }
    if (const kestProperty * clap = kestPropertyFind(properties, "clap")) {
        image->clap = clap->clap;
        image->transformFlags |= KEST_TRANSFORM_CLAP;
    }
    if (const kestProperty * irot = kestPropertyFind(properties, "irot")) {
        image->irot = irot->irot;
        image->transformFlags |= KEST_TRANSFORM_IROT;
    }
    if (const kestProperty * imir = kestPropertyFind(properties, "imir")) {
        image->imir = imir->imir;
        image->transformFlags |= KEST_TRANSFORM_IMIR;
    }
}

// Looks for the sequence header in growing prefixes of the tile's first sample; found stays false
// when the first 4 KB hold none.
kestResult findSequenceHeader(kestDecoder * decoder, const kestTile * tile, kestSequenceHeader * header, bool * found)
{
    *found = false;
    if (tile->input->samples.count == 0) {
        return KEST_RESULT_OK;
    }
    kestDecodeSample * sample = kestArrayAt<kestDecodeSample>(&tile->input->samples, 0);
    uint64_t prefix = 0;
    // A 100-byte sample is tried at 64 and then 100 bytes, after which prefix equals the size and
    // the loop ends. Starting small means that a header near the front needs little data from the
    // reader.
    while (prefix < sample->size && prefix <= kSequenceHeaderSearchLimit) {
        prefix += kSequenceHeaderSearchStep;
        if (prefix > sample->size) {
            prefix = sample->size;
        }
        // Asks for just the prefix. An error here, such as data that has not arrived yet, goes
        // straight back to the caller.
        const kestResult result = kestDecoderPrepareSample(decoder, sample, prefix);
        if (result != KEST_RESULT_OK) {
            return result;
        }
        // The sample may hold more or fewer bytes than the prefix, so the view is cut to the
        // smaller of the two.
        kestROData bytes = { sample->data.data, sample->data.size < prefix ? sample->data.size : prefix };
        // A failed parse is not an error, because the header may simply be cut off; the next round
        // tries a longer prefix.
        if (kestParseAV1SequenceHeader(header, &bytes, tile->codecType)) {
            *found = true;
            return KEST_RESULT_OK;
        }
    }
    return KEST_RESULT_OK;
}

// The first sequence header of the first tile, when image setup needs it: for the colour
// description when no 'colr' gave one, and then also to check the colour item's 'av1C' against
// the stream. A parse reads no coded bytes when a 'colr' describes the colour; only a caller who
// lets the 'av1C' fault pass pays for that read, and never waits for it: missing bytes are an
// error only when the colour description needs them.
kestResult readFirstSequenceHeader(kestDecoder * decoder, kestSequenceHeader * header, bool * found)
{
    kestDecoderData * data = decoder->data;
    *found = false;
    if (data->tiles.count == 0) {
        return KEST_RESULT_OK;
    }
    const kestTile * tile = kestArrayAt<kestTile>(&data->tiles, 0);
    const bool relaxed = (decoder->strictFlags & KEST_STRICT_OLD_WRITER_FAULTS) == 0;
    // For a colour tile of the primary item this is true without a 'colr', and with one only in
    // relaxed mode. It is false for tracks, and when tile 0 belongs to another category because
    // colour was not requested.
    const bool checksColorItem = data->source == KEST_DECODER_SOURCE_PRIMARY_ITEM && tile->input->category == KEST_INPUT_CATEGORY_COLOR &&
                                 (!data->cicpSet || relaxed);
    if (data->cicpSet && !checksColorItem) {
        return KEST_RESULT_OK;
    }
    const kestResult result = findSequenceHeader(decoder, tile, header, found);
    // The colour is already known here, so a failed read is dropped and the 'av1C' comparison is
    // skipped with it.
    if (result != KEST_RESULT_OK && data->cicpSet) {
        *found = false;
        return KEST_RESULT_OK;
    }
    // Fills in the colour fields only when nothing else set them, so a 'colr' is never overridden
    // by the stream.
    if (result == KEST_RESULT_OK && *found && !data->cicpSet) {
        decoder->image->colorPrimaries = header->colorPrimaries;
        decoder->image->transferCharacteristics = header->transferCharacteristics;
        decoder->image->matrixCoefficients = header->matrixCoefficients;
        decoder->image->yuvRange = header->range;
        data->cicpSet = KEST_TRUE;
    }
    // To the caller, found means "compare the colour item with this header". A track may have used
    // the header for its colour description, yet it still reports false here.
    if (!checksColorItem) {
        *found = false;
    }
    return result;
}

// Early writers filled 'av1C' independently of the stream. The AV1 decoder delivers what the
// sequence header says, so an image described by a disagreeing 'av1C' would change depth or
// chroma layout between parse and decode: refused, or with the fault let pass, described as
// the stream will decode.
kestResult checkCodecConfigurationAgainstStream(kestDecoder * decoder,
                                                const kestDecoderItem * colorItem,
                                                const kestSequenceHeader & header,
                                                char * note,
                                                size_t noteCapacity)
{
    kestImage * image = decoder->image;
    // The image's depth and format come from the configuration applied just before this call. The
    // chroma sample position is not compared, so a difference in that alone changes nothing.
    if (image->depth == header.bitDepth && image->yuvFormat == header.yuvFormat) {
        return KEST_RESULT_OK;
    }
    const uint32_t itemID = colorItem ? colorItem->id : 0;
    if (decoder->strictFlags & KEST_STRICT_OLD_WRITER_FAULTS) {
        kestDiagnosticsPrintf(&decoder->diag,
                              "[Strict] Item ID %u av1C property (%u-bit %s) does not match the AV1 sequence header of its first sample (%u-bit %s)",
                              itemID, image->depth, kestPixelFormatToString(image->yuvFormat), header.bitDepth,
                              kestPixelFormatToString(header.yuvFormat));
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    // The message goes into the caller's buffer, not into diag, because finish appends it only if
    // the rest of the reset succeeds.
    snprintf(note, noteCapacity,
             "[Relaxed] Item ID %u av1C property (%u-bit %s) does not match the AV1 sequence header of its first sample (%u-bit %s)"
             ": the sequence header is used",
             itemID, image->depth, kestPixelFormatToString(image->yuvFormat), header.bitDepth, kestPixelFormatToString(header.yuvFormat));
    // For example, an 8-bit 'av1C' over a 10-bit stream leaves the image described as 10-bit. The
    // chroma sample position follows, so that all three fields come from one source.
    image->depth = header.bitDepth;
    image->yuvFormat = header.yuvFormat;
    image->yuvChromaSamplePosition = header.chromaSamplePosition;
    return KEST_RESULT_OK;
}

// Hands properties the parser kept as raw payloads on to the image, in file order. The first
// failed push stops the loop, leaving the earlier ones in place.
kestResult pushOpaqueProperties(kestImage * image, const kestArray * properties)
{
    for (uint32_t i = 0; i < properties->count; ++i) {
        const kestProperty * prop = kestArrayAt<kestProperty>(properties, i);
        if (!prop->isOpaque) {
            continue;
        }
        const kestResult result = kestImagePushProperty(image, prop->type, prop->opaque.usertype, prop->opaque.boxPayload.data,
                                                        static_cast<size_t>(prop->opaque.boxPayload.size));
        if (result != KEST_RESULT_OK) {
            return result;
        }
    }
    return KEST_RESULT_OK;
}

// Shared by both sources. It reads the colour properties, then the stream, then the codec
// configuration, and each of these steps depends on what the one before it has set.
kestResult finish(kestDecoder * decoder, const Selection & selection)
{
    kestDecoderData * data = decoder->data;
    kestImage * image = decoder->image;
    uint32_t firstTileIndex = 0;
    // A running sum: counts of 4, 4 and 1 give first indices 0, 4 and 8. An empty category gets
    // the same index as the one after it.
    for (kestTileInfo & info : data->tileInfos) {
        info.firstTileIndex = firstTileIndex;
        firstTileIndex += info.tileCount;
    }
    kestResult result = sumSampleSizes(decoder);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    // Has to precede readFirstSequenceHeader, because cicpSet decides whether the stream must be
    // read for colour at all.
    result = kestDecoderReadColorProperties(decoder->io, selection.colorProperties, &image->icc, &image->colorPrimaries,
                                            &image->transferCharacteristics, &image->matrixCoefficients, &image->yuvRange, &data->cicpSet);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    // The colour transforms must be on the image first, since the alpha and gain map checks below
    // are given that image along with their own properties.
    applyTransformProperties(image, selection.colorProperties);
    if (selection.alphaProperties) {
        result = kestDecoderCheckAlphaTransforms(image, selection.alphaProperties, data->diag);
        if (result != KEST_RESULT_OK) {
            return result;
        }
    }
    if (selection.gainMapProperties) {
        result = kestDecoderCheckGainMapTransforms(image, selection.gainMapProperties, data->diag);
        if (result != KEST_RESULT_OK) {
            return result;
        }
    }
    kestSequenceHeader header;
    bool headerFound = false;
    result = readFirstSequenceHeader(decoder, &header, &headerFound);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    // Has to come before the stream check, which compares the depth and format that this call puts
    // on the image.
    result = kestDecoderApplyCodecConfiguration(image, selection.colorProperties, data->gridCodecConfigurations[KEST_INPUT_CATEGORY_COLOR],
                                                selection.colorCodecType);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    // Starts empty and stays so when nothing was let pass. It is as large as the diagnostics text
    // it may be appended to.
    char note[sizeof(decoder->diag.error)] = {};
    if (headerFound) {
        result = checkCodecConfigurationAgainstStream(decoder, selection.items[KEST_INPUT_CATEGORY_COLOR], header, note, sizeof(note));
        if (result != KEST_RESULT_OK) {
            return result;
        }
    }
    // The output depth replaces the coded depth only after the stream check. With 8-bit inputs and
    // a 16-bit result, doing this earlier would compare 16 with the header's 8 and report a
    // mismatch.
    if (data->sampleTransformExpression.count != 0) {
        if (data->sampleTransformDepth == 0) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
        image->depth = data->sampleTransformDepth;
    }
    result = pushOpaqueProperties(image, selection.colorProperties);
    if (result == KEST_RESULT_OK && selection.gainMapProperties && image->gainMap && image->gainMap->image) {
        result = pushOpaqueProperties(image->gainMap->image, selection.gainMapProperties);
    }
    if (result == KEST_RESULT_OK) {
        // Success leaves in diag every fault that was let pass, the parse's first.
        kestDiagnosticsAppendNote(&decoder->diag, data->parseNotes.error);
        kestDiagnosticsAppendNote(&decoder->diag, note);
    }
    return result;
}

} // namespace

extern "C" {

// May be called repeatedly on the same parsed data. Each call destroys decoder->image and creates
// a new one, so pointers to the old image become invalid, even if the call then fails.
kestResult kestDecoderReset(kestDecoder * decoder)
{
    kestDiagnosticsClearError(&decoder->diag);
    kestDecoderData * data = decoder->data;
    // Without parsed data there is nothing to select from, so this succeeds and leaves the current
    // image alone.
    if (!data) {
        return KEST_RESULT_OK;
    }
    startAfresh(decoder);
    kestImageDestroy(decoder->image);
    decoder->image = kestImageCreateEmpty();
    if (!decoder->image) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // Colour and alpha must be requested together or not at all: 1 or 2 alone is refused, while 3
    // passes, as does a request without either bit.
    const bool color = decoder->imageContentToDecode & 1;
    const bool alpha = decoder->imageContentToDecode & 2;
    if (color != alpha) {
        kestDiagnosticsPrintf(&decoder->diag, "imageContentToDecode set to only color or only alpha is not supported");
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    // Only setUpTracks assigns this, so a table from an earlier track selection would otherwise
    // survive a switch to the primary item.
    data->sourceSampleTable = nullptr;
    data->source = chooseSource(decoder);

    Selection selection;
    const kestResult result = data->source == KEST_DECODER_SOURCE_TRACKS ? setUpTracks(decoder, &selection) : setUpItems(decoder, &selection);
    if (result != KEST_RESULT_OK) {
        return result;
    }
    return finish(decoder, selection);
}

// Before parsing, the reset returns at once and the request is simply remembered; afterwards the
// selection is rebuilt immediately and its result returned. The request stays stored even if that
// reset fails.
kestResult kestDecoderSetSource(kestDecoder * decoder, kestDecoderSource source)
{
    decoder->requestedSource = source;
    return kestDecoderReset(decoder);
}

} // extern "C"
