// Property checks of image selection: colour description, codec configuration, transforms of
// auxiliary inputs, and the codec configuration of grid tiles.
#include <cstring>

#include "core/clean_aperture.h"
#include "core/diagnostics.h"
#include "core/memory.h"
#include "core/result.h"
#include "decode/grid.h"
#include "decode/reset_internal.h"

namespace {

// Compares the boxes byte for byte, so clean aperture fractions must match as written: a width of
// 1920/1 and one of 3840/2 count as different although they have the same value.
bool sameClap(const kestCleanApertureBox & a, const kestCleanApertureBox & b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// Compares nine fields one by one. kestDecoderValidateItemProperties relies on this to hold each
// grid tile to a single configuration.
bool sameConfiguration(const kestCodecConfigurationBox & a, const kestCodecConfigurationBox & b)
{
    return a.seqProfile == b.seqProfile && a.seqLevelIdx0 == b.seqLevelIdx0 && a.seqTier0 == b.seqTier0 &&
           a.highBitdepth == b.highBitdepth && a.twelveBit == b.twelveBit && a.monochrome == b.monochrome &&
           a.chromaSubsamplingX == b.chromaSubsamplingX && a.chromaSubsamplingY == b.chromaSubsamplingY &&
           a.chromaSamplePosition == b.chromaSamplePosition;
}

uint32_t configurationDepth(const kestCodecConfigurationBox & av1C)
{
    // twelveBit is tested first because it outranks highBitdepth: with both set the depth is 12,
    // with highBitdepth alone it is 10, and with neither it is 8.
    return av1C.twelveBit ? 12 : (av1C.highBitdepth ? 10 : 8);
}

// The item's own codec configuration property; a grid without one has its first tile's.
const kestProperty * configurationOf(const kestArray * properties, const kestProperty * gridConfiguration, const char * name)
{
    const kestProperty * config = kestPropertyFind(properties, name);
    // The fallback counts only when its four type bytes equal the requested name, so a grid
    // configuration of one codec is not returned for another. With neither source the result is
    // null, which callers must handle.
    if (!config && gridConfiguration && memcmp(gridConfiguration->type, name, 4) == 0) {
        config = gridConfiguration;
    }
    return config;
}

} // namespace

bool kestItemTypeIs(const kestDecoderItem * item, const char * type)
{
    // Item types are four raw bytes without a terminator, hence memcmp over four bytes instead of
    // a string comparison. The type argument must supply at least four characters.
    return memcmp(item->type, type, 4) == 0;
}

// Tells whether a precedes b inside an 'altr' group, where order expresses preference. The first
// such group containing b settles the answer: { a, b } gives true, { b, a } gives false, and
// without any group listing b the result is false.
bool kestMetaListsAsAlternativeBefore(const kestMeta * meta, uint32_t a, uint32_t b)
{
    for (uint32_t g = 0; g < meta->entityToGroups.count; ++g) {
        const kestEntityToGroup * group = kestArrayAt<kestEntityToGroup>(&meta->entityToGroups, g);
        if (memcmp(group->groupingType, "altr", 4) != 0) {
            continue;
        }
        // Reset for each group, so that a seen in one group does not count as standing before b in
        // another.
        bool seenA = false;
        for (uint32_t e = 0; e < group->entityIDs.count; ++e) {
            const uint32_t id = *kestArrayAt<uint32_t>(&group->entityIDs, e);
            if (id == a) {
                seenA = true;
            } else if (id == b) {
                return seenA;
            }
        }
    }
    return false;
}

const kestDecoderItem * kestMetaItemAt(const kestMeta * meta, uint32_t index)
{
    // The array stores pointers to items, so the element is dereferenced once to reach the item
    // itself. The returned pointer is borrowed.
    return *kestArrayAt<kestDecoderItem *>(&meta->items, index);
}

bool kestIsSupportedImageItem(const kestDecoderItem * item)
{
    // An item without data, a thumbnail, or one carrying an essential property this decoder cannot
    // honour is not selectable, even when its type is 'av01' or 'grid'.
    return item->size != 0 && !item->hasUnsupportedEssentialProperty &&
           (kestItemTypeIs(item, "av01") || kestItemTypeIs(item, "grid")) && item->thumbnailForID == 0;
}

bool kestIsAlphaAuxiliaryOf(const kestDecoderItem * item, uint32_t colorItemID)
{
    if (item->auxForID != colorItemID) {
        return false;
    }
    // Being auxiliary to the colour item is not enough, since depth maps and other kinds use the
    // same link. The auxC type has to name alpha, and an item without auxC is not taken as alpha.
    const kestProperty * auxC = kestPropertyFind(&item->properties, "auxC");
    return auxC && kestIsAlphaURN(auxC->auxC.auxType);
}

const char * kestCodecConfigurationName(kestCodecType codecType)
{
    // For a codec type other than AV1 the placeholder name matches no real configuration property,
    // so lookups by it end in the callers' missing property errors.
    return codecType == KEST_CODEC_TYPE_AV1 ? "av1C" : "****";
}

// Walks the properties once and accepts at most one ICC profile and one nclx description, in
// either order. Outputs for a kind that does not occur keep the values the caller put there, so
// they need sensible defaults beforehand. An error can leave some outputs already written.
kestResult kestDecoderReadColorProperties(kestIO * io,
                                          const kestArray * properties,
                                          kestRWData * icc,
                                          uint16_t * colorPrimaries,
                                          uint16_t * transferCharacteristics,
                                          uint16_t * matrixCoefficients,
                                          kestRange * range,
                                          kestBool * cicpSet)
{
    bool iccSeen = false;
    bool nclxSeen = false;
    for (uint32_t i = 0; i < properties->count; ++i) {
        const kestProperty * prop = kestArrayAt<kestProperty>(properties, i);
        if (prop->isOpaque || memcmp(prop->type, "colr", 4) != 0) {
            continue;
        }
        if (prop->colr.hasICC) {
            // Two colr properties are fine when one holds ICC and the other nclx. A second of the
            // same kind is an error, because nothing says which of them should win.
            if (iccSeen) {
                return KEST_RESULT_BMFF_PARSE_FAILED;
            }
            iccSeen = true;
            kestROData profile = { nullptr, 0 };
            const kestResult readResult = io->read(io, 0, prop->colr.iccOffset, prop->colr.iccSize, &profile);
            if (readResult != KEST_RESULT_OK) {
                return readResult;
            }
            // A read can succeed and still deliver fewer bytes than asked for, for example at the
            // end of the data. A shortened profile is reported instead of being stored.
            if (profile.size != prop->colr.iccSize) {
                return KEST_RESULT_TRUNCATED_DATA;
            }
            const kestResult setResult = kestRWDataSet(icc, profile.data, static_cast<size_t>(profile.size));
            if (setResult != KEST_RESULT_OK) {
                return setResult;
            }
        }
        if (prop->colr.hasNCLX) {
            if (nclxSeen) {
                return KEST_RESULT_BMFF_PARSE_FAILED;
            }
            nclxSeen = true;
            *colorPrimaries = prop->colr.colorPrimaries;
            *transferCharacteristics = prop->colr.transferCharacteristics;
            *matrixCoefficients = prop->colr.matrixCoefficients;
            *range = prop->colr.range;
            // cicpSet is optional. Callers that do not need to know whether an nclx description
            // was found can pass null.
            if (cicpSet) {
                *cicpSet = KEST_TRUE;
            }
        }
    }
    return KEST_RESULT_OK;
}

// Derives depth, pixel format and chroma position of the output image from the container's
// configuration, without decoding a frame. A grid item usually has no configuration of its own, so
// gridConfiguration carries the one kestDecoderValidateGridTiles took from the first tile.
kestResult kestDecoderApplyCodecConfiguration(kestImage * image,
                                              const kestArray * properties,
                                              const kestProperty * gridConfiguration,
                                              kestCodecType codecType)
{
    const kestProperty * config = configurationOf(properties, gridConfiguration, kestCodecConfigurationName(codecType));
    if (!config) {
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    const kestCodecConfigurationBox & av1C = config->av1C;
    image->depth = configurationDepth(av1C);
    // Monochrome has to be tested before subsampling, because a monochrome stream may have both
    // subsampling flags set and would otherwise be taken for 4:2:0. For colour, X and Y set give
    // 4:2:0, X alone gives 4:2:2.
    if (av1C.monochrome) {
        image->yuvFormat = KEST_PIXEL_FORMAT_YUV400;
    } else if (av1C.chromaSubsamplingX && av1C.chromaSubsamplingY) {
        image->yuvFormat = KEST_PIXEL_FORMAT_YUV420;
    } else if (av1C.chromaSubsamplingX) {
        image->yuvFormat = KEST_PIXEL_FORMAT_YUV422;
    } else {
        image->yuvFormat = KEST_PIXEL_FORMAT_YUV444;
    }
    image->yuvChromaSamplePosition = av1C.chromaSamplePosition;
    return KEST_RESULT_OK;
}

namespace {

// One transform property and the message given when an auxiliary input disagrees on it.
struct TransformCheck {
    const char * type;
    kestTransformFlags flag;
    const char * message;
};

bool transformValueEqual(const kestImage * image, const kestProperty * prop)
{
    // The second letter is enough to tell the four names in the tables apart: p-a-sp, c-l-ap,
    // i-r-ot, i-m-ir. A new table entry needs its own case, or it would fall through to the imir
    // comparison.
    switch (prop->type[1]) {
        case 'a': // pasp
            return prop->pasp.hSpacing == image->pasp.hSpacing && prop->pasp.vSpacing == image->pasp.vSpacing;
        case 'l': // clap
            return sameClap(prop->clap, image->clap);
        case 'r': // irot
            return prop->irot.angle == image->irot.angle;
        default: // imir
            return prop->imir.axis == image->imir.axis;
    }
}

// Each transform must be on the auxiliary input exactly when the image has it, with equal values.
template <size_t N>
kestResult checkTransforms(const kestImage * image, const kestArray * properties, const TransformCheck (&checks)[N], kestResult failure, kestDiagnostics * diag)
{
    // Stops at the first disagreement, so the table order decides which message is reported when
    // several transforms differ.
    for (const TransformCheck & check : checks) {
        const kestProperty * prop = kestPropertyFind(properties, check.type);
        const bool imageHasIt = (image->transformFlags & check.flag) != 0;
        // The first half fails when just one side has the transform. Once it passes, a non-null
        // prop means both sides have it, so comparing against the image's stored value is
        // meaningful.
        if (imageHasIt != (prop != nullptr) || (prop && !transformValueEqual(image, prop))) {
            kestDiagnosticsPrintf(diag, "%s", check.message);
            return failure;
        }
    }
    return KEST_RESULT_OK;
}

// Pixel aspect ratio is absent from this table, so a pasp difference between alpha and colour is
// not treated as an error.
constexpr TransformCheck kAlphaTransformChecks[] = {
    { "clap", KEST_TRANSFORM_CLAP, "Clean aperture property mismatch between alpha auxiliary image item and color item" },
    { "irot", KEST_TRANSFORM_IROT, "Rotation property mismatch between alpha auxiliary image item and color item" },
    { "imir", KEST_TRANSFORM_IMIR, "Mirroring property mismatch between alpha auxiliary image item and color item" },
};

constexpr TransformCheck kGainMapTransformChecks[] = {
    { "pasp", KEST_TRANSFORM_PASP, "Pixel aspect ratio property mismatch between input items of tone-mapping derived image item" },
    { "clap", KEST_TRANSFORM_CLAP, "Clean aperture property mismatch between input items of tone-mapping derived image item" },
    { "irot", KEST_TRANSFORM_IROT, "Rotation property mismatch between input items of tone-mapping derived image item" },
    { "imir", KEST_TRANSFORM_IMIR, "Mirroring property mismatch between input items of tone-mapping derived image item" },
};

} // namespace

kestResult kestDecoderCheckAlphaTransforms(const kestImage * image, const kestArray * alphaProperties, kestDiagnostics * diag)
{
    // An alpha input without any of the three follows the colour image's transforms.
    if (!kestPropertyFind(alphaProperties, "clap") && !kestPropertyFind(alphaProperties, "irot") &&
        !kestPropertyFind(alphaProperties, "imir")) {
        return KEST_RESULT_OK;
    }
    // One transform on the alpha input is enough to require all of them to agree. If the image has
    // clap and irot but alpha carries irot alone, the clap entry fails.
    return checkTransforms(image, alphaProperties, kAlphaTransformChecks, KEST_RESULT_NOT_IMPLEMENTED, diag);
}

kestResult kestDecoderCheckGainMapTransforms(const kestImage * image, const kestArray * gainMapProperties, kestDiagnostics * diag)
{
    // Unlike alpha, a gain map without transforms gets no exemption: if the image is rotated, a
    // gain map lacking irot is rejected.
    return checkTransforms(image, gainMapProperties, kGainMapTransformChecks, KEST_RESULT_DECODE_GAIN_MAP_FAILED, diag);
}

// Prints a 4CC for messages: printable characters as themselves, others as '.'.
static void printableFourCC(const uint8_t type[4], char out[5])
{
    for (int i = 0; i < 4; ++i) {
        // Replacing unprintable bytes keeps a damaged type from garbling the message. The bytes
        // 'a', 'v', 0x00, 0x1f become "av..".
        out[i] = (type[i] >= 32 && type[i] <= 126) ? static_cast<char>(type[i]) : '.';
    }
    out[4] = '\0';
}

// Gives Owned a release function of the matching pointer type, so the temporary map in
// kestDecoderGridCells is freed on each way out.
static void freeCellMap(uint32_t * map)
{
    kestFree(map);
}

void kestGridCellsFree(kestGridCells * cells)
{
    // Releases the pointer array but not the items it refers to. Clearing the struct afterwards
    // leaves a count of 0, so it reads as an empty grid.
    kestFree(cells->items);
    *cells = {};
}

// Lists the grid's tiles in cell order. An item that is no grid has 0 rows or columns and yields
// an empty list with success. The caller owns the result and must pass it to kestGridCellsFree
// even after an error, since the array may already be allocated.
kestResult kestDecoderGridCells(const kestDecoderData * data, const kestDecoderItem * item, const kestImageGrid * grid, kestGridCells * cells)
{
    *cells = {};
    if (grid->rows == 0 || grid->columns == 0) {
        return KEST_RESULT_OK;
    }
    // Widened before multiplying: 65536 rows by 65536 columns would wrap to 0 in 32 bits and slip
    // past the limit below.
    const uint64_t cellCount = static_cast<uint64_t>(grid->rows) * grid->columns;
    // Every cell maps to a distinct item, so a valid grid never has more cells than the meta has items.
    if (cellCount > item->meta->items.count) {
        return KEST_RESULT_INVALID_IMAGE_GRID;
    }
    cells->items = static_cast<const kestDecoderItem **>(kestAllocU64(cellCount * sizeof(kestDecoderItem *)));
    if (!cells->items) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    cells->count = static_cast<uint32_t>(cellCount);
    for (const kestMadeUpAlphaGrid * madeUp : data->madeUpAlphaGrids) {
        // A made-up alpha grid is recognised by the address of its embedded item, not by an ID.
        // Its cells are kept with it, so they are copied from there and no tile map is needed.
        if (madeUp && &madeUp->item == item) {
            // The copy below reads cellCount entries, so the stored list must have exactly that
            // length: a grid of 2 rows and 3 columns needs 6.
            if (madeUp->cellCount != cellCount) {
                return KEST_RESULT_INTERNAL_ERROR;
            }
            memcpy(cells->items, madeUp->cells, static_cast<size_t>(cellCount) * sizeof(kestDecoderItem *));
            return KEST_RESULT_OK;
        }
    }
    Owned<uint32_t, freeCellMap> map(static_cast<uint32_t *>(kestAllocU64(cellCount * sizeof(uint32_t))));
    if (!map) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // The map gives, for each cell, an index into the meta's items. The loop after it turns these
    // indexes into item pointers.
    KEST_CHECK_RESULT(kestDecoderGridTileMap(map.get(), cells->count, item));
    for (uint32_t cell = 0; cell < cells->count; ++cell) {
        cells->items[cell] = kestMetaItemAt(item->meta, map.get()[cell]);
    }
    return KEST_RESULT_OK;
}

// Checks tile types and essential properties, then hands out the first tile's configuration. That
// pointer is borrowed from the tile's properties and stays null when there are no cells. Whether
// the other tiles agree with it is checked later in kestDecoderValidateItemProperties.
kestResult kestDecoderValidateGridTiles(const kestGridCells * cells, const kestProperty ** configuration, kestDiagnostics * diag)
{
    *configuration = nullptr;
    if (cells->count == 0) {
        return KEST_RESULT_OK;
    }
    const kestDecoderItem * firstTile = nullptr;
    for (uint32_t cell = 0; cell < cells->count; ++cell) {
        const kestDecoderItem * tile = cells->items[cell];
        char type[5];
        printableFourCC(tile->type, type);
        if (!kestItemTypeIs(tile, "av01")) {
            // The type is printed as text and as hex, because the text form shows all unprintable
            // bytes alike as dots.
            kestDiagnosticsPrintf(diag, "Tile item ID %u has an unknown item type '%.4s' (%02x%02x%02x%02x)", tile->id, type, tile->type[0],
                                  tile->type[1], tile->type[2], tile->type[3]);
            return KEST_RESULT_INVALID_IMAGE_GRID;
        }
        if (tile->hasUnsupportedEssentialProperty) {
            kestDiagnosticsPrintf(diag, "Grid image contains tile with an unsupported property marked as essential");
            return KEST_RESULT_INVALID_IMAGE_GRID;
        }
        if (!firstTile) {
            firstTile = tile;
        } else if (memcmp(tile->type, firstTile->type, 4) != 0) {
            char firstType[5];
            printableFourCC(firstTile->type, firstType);
            kestDiagnosticsPrintf(diag, "Tile item ID %u of type '%.4s' differs from other tile type '%.4s'", tile->id, type, firstType);
            return KEST_RESULT_INVALID_IMAGE_GRID;
        }
    }
    // firstTile cannot be null here, as an empty list returned early and the loop stored the first
    // cell.
    const kestProperty * av1C = kestPropertyFind(&firstTile->properties, "av1C");
    if (!av1C) {
        kestDiagnosticsPrintf(diag, "Grid image's first tile is missing an %s property", "av1C");
        return KEST_RESULT_INVALID_IMAGE_GRID;
    }
    *configuration = av1C;
    return KEST_RESULT_OK;
}

// Checks configuration first, then the tiles against it, then pixi and clap. The order matters
// because the pixi check takes its expected depth from the configuration. For an item that is no
// grid, cells is empty and the tile loop does nothing.
kestResult kestDecoderValidateItemProperties(const kestDecoderItem * item,
                                             const kestGridCells * cells,
                                             const kestProperty * gridConfiguration,
                                             const char * configurationName,
                                             uint32_t strictFlags,
                                             kestDiagnostics * diag)
{
    char type[5];
    printableFourCC(item->type, type);
    const kestProperty * config = configurationOf(&item->properties, gridConfiguration, configurationName);
    if (!config) {
        kestDiagnosticsPrintf(diag, "Item ID %u of type '%.4s' is missing mandatory %s property", item->id, type, configurationName);
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    for (uint32_t cell = 0; cell < cells->count; ++cell) {
        const kestDecoderItem * tile = cells->items[cell];
        char tileType[5];
        printableFourCC(tile->type, tileType);
        // Tiles get no fallback: each needs its own configuration property, even though the grid
        // item may borrow one.
        const kestProperty * tileConfig = kestPropertyFind(&tile->properties, configurationName);
        if (!tileConfig) {
            kestDiagnosticsPrintf(diag, "Tile item ID %u of type '%.4s' is missing mandatory %s property", tile->id, tileType,
                                  configurationName);
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
        if (!sameConfiguration(tileConfig->av1C, config->av1C)) {
            kestDiagnosticsPrintf(diag, "The fields of the %s property of tile item ID %u of type '%.4s' differs from other tiles",
                                  configurationName, tile->id, tileType);
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
    }
    const kestProperty * pixi = kestPropertyFind(&item->properties, "pixi");
    // A missing pixi is tolerated unless the strict flag asks for it, whereas a pixi that is
    // present gets checked whatever the flags are.
    if (!pixi && (strictFlags & KEST_STRICT_PIXI_REQUIRED)) {
        kestDiagnosticsPrintf(diag, "[Strict] Item ID %u of type '%.4s' is missing mandatory pixi property", item->id, type);
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    if (pixi) {
        const uint32_t depth = configurationDepth(config->av1C);
        // Looks at no more than four planes even if planeCount claims more. With a 10-bit
        // configuration, depths 10, 10, 10 pass and 10, 10, 8 fail at the third plane.
        for (uint8_t plane = 0; plane < pixi->pixi.planeCount && plane < 4; ++plane) {
            if (pixi->pixi.planeDepths[plane] != depth) {
                kestDiagnosticsPrintf(diag, "Item ID %u depth specified by pixi property [%u] does not match %s property depth [%u]",
                                      item->id, pixi->pixi.planeDepths[plane], configurationName, depth);
                return KEST_RESULT_BMFF_PARSE_FAILED;
            }
        }
    }
    const kestProperty * clap = kestPropertyFind(&item->properties, "clap");
    if (clap && (strictFlags & KEST_STRICT_CLAP_VALID)) {
        // A clean aperture is defined relative to the image size, so it cannot be judged without
        // ispe.
        const kestProperty * ispe = kestPropertyFind(&item->properties, "ispe");
        if (!ispe) {
            kestDiagnosticsPrintf(diag, "[Strict] Item ID %u is missing an ispe property, so its clap property cannot be validated", item->id);
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
        kestCropRect cropRect;
        // The rectangle is not used further. The conversion is run because it fails for an
        // aperture that does not fit the image.
        if (!kestCropRectFromCleanApertureBox(&cropRect, &clap->clap, ispe->ispe.width, ispe->ispe.height, diag)) {
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
    }
    return KEST_RESULT_OK;
}
