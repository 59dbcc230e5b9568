// 'sato' derived image items on the decoding side (ISO/IEC 23008-12): image selection finds the
// item and its extra inputs, and every completed decode rebuilds the output from the inputs.
#include "decode/sample_transform_inputs.h"

#include <cstring>

#include "container/sample_transform_payload.h"
#include "core/diagnostics.h"
#include "core/image.h"
#include "core/memory.h"
#include "core/result.h"
#include "decode/grid.h"
#include "decode/item_data.h"
#include "decode/reset_internal.h"
#include "pixel/sample_transform.h"

namespace {

// Categories are handed out in this order to the extra inputs, with their alpha beside them.
constexpr uint32_t kExtraColorCategories[] = { KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_0_COLOR,
                                               KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_1_COLOR };
// One offset serves both extra inputs, so the category enum must keep each extra colour category
// at the same distance from its alpha category. Changing that order would send alpha to the wrong
// slot.
constexpr uint32_t kAlphaCategoryOffset = KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_0_ALPHA - KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_0_COLOR;
// The inputs this decoder rebuilds from: the colour item plus at most two extra inputs.
constexpr uint32_t kMaxSupportedInputCount = 3;

// Each comparison adds 0 or 1. The result may be 0, which kestDecoderSetUpSampleTransform passes
// on and evaluateInto later rejects.
uint32_t countInputs(const kestMeta * meta, uint32_t satoID)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < meta->items.count; ++i) {
        count += kestMetaItemAt(meta, i)->dimgForID == satoID;
    }
    return count;
}

// The input's category when image selection already chose it for something else; -1 otherwise.
int32_t existingCategory(const kestDecoderItem * input, const kestDecoderItem * const items[KEST_INPUT_CATEGORY_COUNT])
{
    // Unused categories hold null and cannot match, because input comes from the meta's item list.
    for (uint32_t c = 0; c < KEST_INPUT_CATEGORY_COUNT; ++c) {
        if (items[c] == input) {
            return static_cast<int32_t>(c);
        }
    }
    return -1;
}

// The alpha of an extra input must be set up the way the primary item's alpha is.
kestResult setUpExtraInputAlpha(kestDecoder * decoder,
                                const kestDecoderItem * input,
                                uint32_t colorCategory,
                                const kestDecoderItem * items[KEST_INPUT_CATEGORY_COUNT],
                                kestCodecType codecTypes[KEST_INPUT_CATEGORY_COUNT],
                                bool primaryAlphaIsRealItem)
{
    kestDecoderData * data = decoder->data;
    const uint32_t alphaCategory = colorCategory + kAlphaCategoryOffset;
    const kestDecoderItem * alpha = nullptr;
    bool alphaIsRealItem = true;
    // The search takes the colour input's grid as an argument, so setUpInputs must have read that
    // grid before this function runs.
    KEST_CHECK_RESULT(kestDecoderFindAlphaItem(data, alphaCategory, input, &data->tileInfos[colorCategory].grid, &alpha,
                                               &data->tileInfos[alphaCategory].grid, &alphaIsRealItem));
    const kestDecoderItem * primaryColor = items[KEST_INPUT_CATEGORY_COLOR];
    const kestDecoderItem * primaryAlpha = items[KEST_INPUT_CATEGORY_ALPHA];
    // Either both the extra input and the primary item have alpha or neither has. Otherwise the
    // expression would lack an operand when evaluateInto handles the alpha plane.
    if ((alpha != nullptr) != (primaryAlpha != nullptr)) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    if (!alpha) {
        return KEST_RESULT_OK;
    }
    // An image is premultiplied when its premByID names its alpha item. The primary pair and the
    // extra pair are each tested against their own alpha.
    const bool inputPremultiplied = input->premByID == alpha->id;
    const bool primaryPremultiplied = primaryColor->premByID == primaryAlpha->id;
    // Mixing premultiplied and plain colour samples in one expression would combine values of
    // different meaning, so the two pairs have to agree.
    if (alphaIsRealItem != primaryAlphaIsRealItem || inputPremultiplied != primaryPremultiplied) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    // Recorded only once the checks have passed. From then on existingCategory also finds this
    // item, so a later input that is the same item is refused.
    items[alphaCategory] = alpha;
    return kestDecoderReadAlphaGrid(decoder, alphaCategory, alpha, alphaIsRealItem, &codecTypes[alphaCategory]);
}

// Gives each input of the derived item a category and prepares its grid and alpha. The walk
// follows the meta's item order, while dimgIdx decides the operand position. If the extra input
// has dimgIdx 1 and the colour item 0, the categories become colour, then first extra input,
// whichever item is stored first.
kestResult setUpInputs(kestDecoder * decoder,
                       const kestDecoderItem * satoItem,
                       const kestDecoderItem * items[KEST_INPUT_CATEGORY_COUNT],
                       kestCodecType codecTypes[KEST_INPUT_CATEGORY_COUNT],
                       bool alphaIsRealItem)
{
    kestDecoderData * data = decoder->data;
    const kestMeta * meta = data->meta;
    uint32_t extraInputs = 0;
    for (uint32_t i = 0; i < meta->items.count; ++i) {
        const kestDecoderItem * input = kestMetaItemAt(meta, i);
        if (input->dimgForID != satoItem->id) {
            continue;
        }
        if (!kestIsSupportedImageItem(input)) {
            kestDiagnosticsPrintf(data->diag, "Box[sato] input item %u is not a supported image type", input->id);
            return KEST_RESULT_DECODE_SAMPLE_TRANSFORM_FAILED;
        }
        // The input count was limited earlier, but that does not bound the index of a single
        // reference. It is used as an array subscript below, so it is checked by itself.
        if (input->dimgIdx >= kMaxSupportedInputCount) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
        const int32_t category = existingCategory(input, items);
        // The primary colour item is decoded anyway, so it takes up neither an extra category nor
        // another decode.
        if (category == KEST_INPUT_CATEGORY_COLOR) {
            data->sampleTransformInputCategories[input->dimgIdx] = KEST_INPUT_CATEGORY_COLOR;
            continue;
        }
        // An item already chosen for another role, such as alpha, cannot serve as an input as
        // well. The second condition covers three inputs that do not include the colour item,
        // where the third finds both extra categories taken.
        if (category >= 0 || extraInputs == 2) {
            return KEST_RESULT_NOT_IMPLEMENTED;
        }
        const uint32_t colorCategory = kExtraColorCategories[extraInputs++];
        data->sampleTransformInputCategories[input->dimgIdx] = colorCategory;
        items[colorCategory] = input;
        KEST_CHECK_RESULT(kestDecoderReadGrid(decoder, input, KEST_TRUE, &data->tileInfos[colorCategory].grid, &codecTypes[colorCategory]));
        KEST_CHECK_RESULT(setUpExtraInputAlpha(decoder, input, colorCategory, items, codecTypes, alphaIsRealItem));
    }
    return KEST_RESULT_OK;
}

// The properties that describe a decoded input: a grid's own 'ispe', its first tile's codec
// configuration.
const kestProperty * codecConfigurationOf(const kestDecoderItem * input)
{
    // A coded image has its configuration on itself, whereas a grid is described through a tile.
    if (!kestItemTypeIs(input, "grid")) {
        return kestPropertyFind(&input->properties, "av1C");
    }
    const kestMeta * meta = input->meta;
    for (uint32_t i = 0; i < meta->items.count; ++i) {
        const kestDecoderItem * tile = kestMetaItemAt(meta, i);
        // The first tile in item order decides, and the search ends there even if that tile has no
        // av1C. The null result is then reported by validateInputs.
        if (tile->dimgForID == input->id) {
            return kestPropertyFind(&tile->properties, "av1C");
        }
    }
    return nullptr;
}

// Uses the first input in item order as the reference for the others. Size, monochrome flag,
// subsampling and chroma position must agree, since the expression combines samples at equal
// positions. Bit depth is left out on purpose of that rule: an 8-bit input may accompany a 12-bit
// one.
kestResult validateInputs(kestDiagnostics * diag, const kestDecoderItem * satoItem)
{
    const kestMeta * meta = satoItem->meta;
    const kestDecoderItem * first = nullptr;
    const kestProperty * firstIspe = nullptr;
    const kestProperty * firstConfig = nullptr;
    for (uint32_t i = 0; i < meta->items.count; ++i) {
        const kestDecoderItem * input = kestMetaItemAt(meta, i);
        if (input->dimgForID != satoItem->id) {
            continue;
        }
        const kestProperty * ispe = kestPropertyFind(&input->properties, "ispe");
        const kestProperty * config = codecConfigurationOf(input);
        // The type bytes have no terminator, so this pointer may only be printed with a limit of
        // four characters, as '%.4s' does.
        const char * type = reinterpret_cast<const char *>(input->type);
        if (!first) {
            if (!ispe) {
                kestDiagnosticsPrintf(diag, "Item ID %u is missing mandatory ispe property", input->id);
                return KEST_RESULT_BMFF_PARSE_FAILED;
            }
            if (!config) {
                kestDiagnosticsPrintf(diag, "Item ID %u of type '%.4s' is missing mandatory codec configuration property", input->id, type);
                return KEST_RESULT_BMFF_PARSE_FAILED;
            }
            first = input;
            firstIspe = ispe;
            firstConfig = config;
            continue;
        }
        if (!ispe) {
            kestDiagnosticsPrintf(diag, "Item ID %u of type '%.4s' is missing mandatory ispe property", input->id, type);
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
        if (ispe->ispe.width != firstIspe->ispe.width || ispe->ispe.height != firstIspe->ispe.height) {
            kestDiagnosticsPrintf(diag, "The fields of the ispe property of item ID %u of type '%.4s' differs from item ID %u", input->id,
                                  type, first->id);
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
        if (!config) {
            kestDiagnosticsPrintf(diag, "Item ID %u of type '%.4s' is missing mandatory codec configuration property", input->id, type);
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
        const kestCodecConfigurationBox & a = config->av1C;
        const kestCodecConfigurationBox & b = firstConfig->av1C;
        if (a.monochrome != b.monochrome || a.chromaSubsamplingX != b.chromaSubsamplingX || a.chromaSubsamplingY != b.chromaSubsamplingY ||
            a.chromaSamplePosition != b.chromaSamplePosition) {
            kestDiagnosticsPrintf(diag,
                                  "The plane count or subsampling in the codec configuration property of item ID %u of type '%.4s' "
                                  "differs from item ID %u",
                                  input->id, type, first->id);
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
    }
    return KEST_RESULT_OK;
}

// The decoded image of one input category: the tile's own image, or its cells assembled.
kestResult inputImage(kestDecoder * decoder, uint32_t category, kestImage ** image, kestImage ** assembled)
{
    // The image handed back has one of two owners. With a single tile it belongs to that tile and
    // must not be destroyed. With several it is a new image, also returned through assembled,
    // which the caller has to destroy.
    kestDecoderData * data = decoder->data;
    const kestTileInfo * info = &data->tileInfos[category];
    // Confirms that the whole tile range lies inside the tile array before any element is
    // addressed. A count of 0 means the category was never set up.
    if (info->tileCount == 0 || info->firstTileIndex + info->tileCount > data->tiles.count) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    const kestTile * firstTile = kestArrayAt<kestTile>(&data->tiles, info->firstTileIndex);
    if (info->tileCount == 1) {
        *image = firstTile->image;
        return KEST_RESULT_OK;
    }
    kestImage * grid = kestImageCreateEmpty();
    if (!grid) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    *assembled = grid;
    // assembled is already set at this point, so if one of the following steps fails the caller
    // can still release the grid.
    kestImageCopyProperties(grid, firstTile->image);
    // The properties came from one tile, so the size has to be replaced by that of the full
    // output. Four tiles of 512x512 may together form an image of 1000x1000, for instance.
    grid->width = decoder->image->width;
    grid->height = decoder->image->height;
    kestBool cicpSet = KEST_TRUE; // the grid's colour description is not looked at
    KEST_CHECK_RESULT(kestDecoderPrepareGridOutput(data, info, grid, &cicpSet));
    for (uint32_t cell = 0; cell < info->tileCount; ++cell) {
        const kestTile * tile = kestArrayAt<kestTile>(&data->tiles, info->firstTileIndex + cell);
        // Cells sit consecutively from firstTileIndex, so the loop counter is both the tile offset
        // and the position in the grid.
        KEST_CHECK_RESULT(kestDecoderCopyTileToGrid(data, info, grid, tile, cell));
    }
    *image = grid;
    return KEST_RESULT_OK;
}

// Collects one image per operand, in dimgIdx order, and evaluates the expression for the requested
// planes. source stands for the primary colour item, and may be the same image as destination.
kestResult evaluateInto(kestDecoder * decoder, const kestImage * source, kestImage * destination, kestPlanesFlags planes)
{
    kestDecoderData * data = decoder->data;
    const uint32_t inputCount = data->sampleTransformInputCount;
    // The count sizes the loop over two fixed arrays of three entries. The lower bound also stops
    // a call made after kestDecoderClearSampleTransform, which sets the count to 0.
    if (inputCount < 1 || inputCount > kMaxSupportedInputCount) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    const kestImage * inputs[kMaxSupportedInputCount] = {};
    kestImage * assembled[kMaxSupportedInputCount] = {};
    kestResult result = KEST_RESULT_OK;
    for (uint32_t i = 0; i < inputCount && result == KEST_RESULT_OK; ++i) {
        uint32_t category = data->sampleTransformInputCategories[i];
        if (category == KEST_INPUT_CATEGORY_COLOR) {
            // source serves colour and alpha alike, because its alpha plane is part of the same
            // image. Extra inputs are different: their alpha is decoded under a separate category.
            inputs[i] = source;
            continue;
        }
        // Checked before the alpha offset is added, so that the sum is known to be one of the two
        // extra alpha categories.
        if (category != KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_0_COLOR && category != KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_1_COLOR) {
            result = KEST_RESULT_INTERNAL_ERROR;
            break;
        }
        if (planes == KEST_PLANES_A) {
            category += kAlphaCategoryOffset;
        }
        kestImage * image = nullptr;
        result = inputImage(decoder, category, &image, &assembled[i]);
        inputs[i] = image;
    }
    if (result == KEST_RESULT_OK) {
        result = kestSampleTransformEvaluate(destination, kSampleTransformBitDepth32, &data->sampleTransformExpression, inputCount,
                                             inputs, planes);
    }
    // Runs after success and failure alike. Images borrowed from tiles are not in this array,
    // whose entries stay null for them.
    for (kestImage * image : assembled) {
        if (image) {
            kestImageDestroy(image);
        }
    }
    return result;
}

kestResult evaluateColorAndAlpha(kestDecoder * decoder, const kestImage * source, kestImage * destination)
{
    KEST_CHECK_RESULT(evaluateInto(decoder, source, destination, KEST_PLANES_YUV));
    // Alpha goes through the same expression in a second pass, with the extra inputs' alpha images
    // as operands.
    if (decoder->alphaPresent) {
        KEST_CHECK_RESULT(evaluateInto(decoder, source, destination, KEST_PLANES_A));
    }
    return KEST_RESULT_OK;
}

} // namespace

// Returns the first usable 'sato' item that the file prefers over the primary item, or null when
// there is none, in which case the primary item stands by itself.
const kestDecoderItem * kestDecoderFindSampleTransformItem(const kestMeta * meta)
{
    for (uint32_t i = 0; i < meta->items.count; ++i) {
        const kestDecoderItem * item = kestMetaItemAt(meta, i);
        if (!kestItemTypeIs(item, "sato") || item->id == meta->primaryItemID || item->size == 0 ||
            item->hasUnsupportedEssentialProperty || item->thumbnailForID != 0) {
            continue;
        }
        // Order in the 'altr' group matters: with the primary item listed first, the file prefers
        // the plain image and the derived one is passed over.
        if (kestMetaListsAsAlternativeBefore(meta, item->id, meta->primaryItemID)) {
            return item;
        }
    }
    return nullptr;
}

// Releases the parsed expression and returns the state to having no transform.
void kestDecoderClearSampleTransform(kestDecoderData * data)
{
    data->sampleTransformInputCount = 0;
    memset(data->sampleTransformInputCategories, 0, sizeof(data->sampleTransformInputCategories));
    kestArrayDestroy(&data->sampleTransformExpression);
    data->sampleTransformDepth = 0;
}

// Assigns the inputs, parses the expression and validates the properties, then stores the output
// depth. An error part way leaves the fields set so far in place; kestDecoderClearSampleTransform
// resets them.
kestResult kestDecoderSetUpSampleTransform(kestDecoder * decoder,
                                           const kestDecoderItem * satoItem,
                                           const kestDecoderItem * items[KEST_INPUT_CATEGORY_COUNT],
                                           kestCodecType codecTypes[KEST_INPUT_CATEGORY_COUNT],
                                           bool alphaIsRealItem)
{
    kestDecoderData * data = decoder->data;
    const uint32_t inputCount = countInputs(data->meta, satoItem->id);
    // Two limits with different meanings: exceeding the format's maximum makes the file invalid,
    // while exceeding this decoder's three inputs is valid but not supported.
    if (inputCount > kSampleTransformMaxInputCount) {
        kestDiagnosticsPrintf(data->diag, "Box[sato] too many input items, format allows up to %u, got %u", kSampleTransformMaxInputCount,
                              inputCount);
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    if (inputCount > kMaxSupportedInputCount) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    data->sampleTransformInputCount = static_cast<uint8_t>(inputCount);
    // Fills items and codecTypes for the extra inputs, so the caller's arrays may contain more
    // categories afterwards than before.
    KEST_CHECK_RESULT(setUpInputs(decoder, satoItem, items, codecTypes, alphaIsRealItem));

    kestROData payload = {};
    KEST_CHECK_RESULT(kestDecoderItemRead(data, satoItem, decoder->io, &payload, 0, 0, data->diag));
    KEST_CHECK_RESULT(kestParseSampleTransformPayload(payload.data, payload.size, inputCount, &data->sampleTransformExpression, data->diag));
    KEST_CHECK_RESULT(kestDecoderValidateSampleTransformInputs(decoder, satoItem));
    // Dereferencing without a null check relies on the validation just above, which fails when
    // pixi is missing. It also ensures that all planes share one depth, so the first stands for
    // the whole image.
    data->sampleTransformDepth = kestPropertyFind(&satoItem->properties, "pixi")->pixi.planeDepths[0];
    return KEST_RESULT_OK;
}

kestResult kestDecoderValidateSampleTransformInputs(kestDecoder * decoder, const kestDecoderItem * satoItem)
{
    kestDiagnostics * diag = decoder->data->diag;
    const kestProperty * pixi = kestPropertyFind(&satoItem->properties, "pixi");
    if (!pixi) {
        kestDiagnosticsPrintf(diag, "Item ID %u of type 'sato' is missing mandatory pixi property", satoItem->id);
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    const kestPixelInformationProperty & depths = pixi->pixi;
    // At least one plane is needed because the first depth is read below, and four covers three
    // colour planes plus alpha.
    if (depths.planeCount == 0 || depths.planeCount > 4) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    // One depth is stored for the output, so planes of unequal depth, such as 10, 10, 8, cannot be
    // represented.
    for (uint32_t p = 1; p < depths.planeCount; ++p) {
        if (depths.planeDepths[p] != depths.planeDepths[0]) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
    }
    const uint32_t depth = depths.planeDepths[0];
    if (depth != 8 && depth != 10 && depth != 12 && depth != 16) {
        kestDiagnosticsPrintf(diag, "Item ID %u of type 'sato' with depth %u (specified by pixi property) is not supported", satoItem->id,
                              depth);
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    if (!kestPropertyFind(&satoItem->properties, "ispe")) {
        kestDiagnosticsPrintf(diag, "Item ID %u of type 'sato' is missing mandatory ispe property", satoItem->id);
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    KEST_CHECK_RESULT(validateInputs(diag, satoItem));
    // Tested last, so that a malformed file is reported as such before a well-formed one is turned
    // down for using a clean aperture.
    if (kestPropertyFind(&satoItem->properties, "clap")) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    return KEST_RESULT_OK;
}

kestResult kestDecoderApplySampleTransform(kestDecoder * decoder, kestImage * image)
{
    const uint32_t depth = decoder->data->sampleTransformDepth;
    // With equal depths the existing planes already have the right layout, so the result is
    // written over them. Colour and alpha are separate passes over separate planes, so alpha is
    // still unmodified when its turn comes.
    if (image->depth == depth) {
        return evaluateColorAndAlpha(decoder, image, image);
    }
    // Replacing planes means freeing the current ones, which is allowed only if the image owns
    // them.
    if (!image->imageOwnsYUVPlanes) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    // A different depth needs new planes, for example when an 8-bit image is rebuilt at 16 bits.
    // They live in a temporary image that is destroyed automatically if a later step fails,
    // leaving the original as it was.
    Owned<kestImage, kestImageDestroy> rebuilt(kestImageCreate(image->width, image->height, depth, image->yuvFormat));
    if (!rebuilt) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // The range is not among the creation arguments, so it is copied before the evaluation uses
    // the image.
    rebuilt->yuvRange = image->yuvRange;
    KEST_CHECK_RESULT(kestImageAllocatePlanes(rebuilt.get(), image->alphaPlane ? KEST_PLANES_ALL : KEST_PLANES_YUV));
    KEST_CHECK_RESULT(evaluateColorAndAlpha(decoder, image, rebuilt.get()));
    // Must come after the evaluation, because image was its source until then. Depth and planes
    // change together here, since samples read at the wrong depth would be misinterpreted.
    kestImageFreePlanes(image, KEST_PLANES_ALL);
    image->depth = depth;
    kestImageStealPlanes(image, rebuilt.get(), KEST_PLANES_ALL);
    return KEST_RESULT_OK;
}
