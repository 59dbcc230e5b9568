// The encoder's side of 16-bit images carried as sample transforms: the 'sato' item with its
// hidden low-part inputs, created on the first frame, and the 8- or 12-bit image each coded item
// of such a file encodes, derived from the 16-bit cell every frame.
#include <initializer_list>

#include "codec/sample.h"
#include "core/diagnostics.h"
#include "core/image.h"
#include "core/memory.h"
#include "core/result.h"
#include "encode/add_image_internal.h"
#include "encode/sample_transform.h"

namespace {

// What a decoder may be asked to hold while the encoder reads back a high part it just coded.
constexpr uint32_t kDecodeImageSizeLimit = 16384 * 16384;
constexpr uint32_t kDecodeImageDimensionLimit = 32768;

kestResult writeRecipePayload(kestEncoder * encoder, kestEncoderItem * sato)
{
    kestSampleTransformExpression expression = {};
    kestResult result = kestSampleTransformRecipeToExpression(encoder->sampleTransformRecipe, &expression);
    if (result == KEST_RESULT_OK) {
        result = kestWriteSampleTransformPayload(&sato->metadataPayload, &expression);
    }
    kestArrayDestroy(&expression);
    if (result != KEST_RESULT_OK) {
        kestDiagnosticsPrintf(&encoder->diag, "Failed to write sample transform metadata for recipe %d", static_cast<int>(encoder->sampleTransformRecipe));
    }
    return result;
}

// The 'sato' item is the preferred alternative; the high part alone is the fallback that readers
// without sample transforms show.
kestResult offerAsAlternative(kestEncoderData * data, uint16_t satoID)
{
    if (data->alternativeItemIDs.count != 0) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    for (uint16_t id : { satoID, data->primaryItemID }) {
        uint16_t * entry = kestArrayPushTyped<uint16_t>(&data->alternativeItemIDs);
        if (!entry) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        *entry = id;
    }
    return KEST_RESULT_OK;
}

kestResult addLowPartAlpha(kestEncoder * encoder, uint32_t cols, uint32_t rows, uint32_t width, uint32_t height, uint16_t lowColorID)
{
    kestEncoderData * data = encoder->data;
    uint16_t lowAlphaID = 0;
    KEST_CHECK_RESULT(kestEncoderAddImageItems(encoder, cols, rows, width, height, KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_0_ALPHA, &lowAlphaID));
    kestEncoderItem * lowAlpha = kestEncoderFindItem(data, lowAlphaID);
    kestEncoderItem * lowColor = kestEncoderFindItem(data, lowColorID);
    if (!lowAlpha || !lowColor) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    lowAlpha->irefType = "auxl";
    lowAlpha->irefToID = lowColorID;
    if (data->imageMetadata->alphaPremultiplied) {
        lowColor->irefType = "prem";
        lowColor->irefToID = lowAlphaID;
    }
    return KEST_RESULT_OK;
}

bool isHighPartCategory(kestInputCategory category)
{
    return category == KEST_INPUT_CATEGORY_COLOR || category == KEST_INPUT_CATEGORY_ALPHA;
}

// The one coded item of category that encodes cell cellIndex.
kestResult findCodedItem(const kestEncoderData * data, kestInputCategory category, uint32_t cellIndex, const kestEncoderItem ** found)
{
    *found = nullptr;
    for (uint32_t i = 0; i < data->items.count; ++i) {
        const kestEncoderItem * item = kestArrayAt<kestEncoderItem>(&data->items, i);
        if (!item->codec || item->category != category || item->cellIndex != cellIndex) {
            continue;
        }
        if (*found) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
        *found = item;
    }
    return *found ? KEST_RESULT_OK : KEST_RESULT_INTERNAL_ERROR;
}

// Decodes the high part as a reader will see it, so the residual can make up for its coding error.
// decoded receives the codec's planes, valid while codec lives.
kestResult decodeHighPart(kestEncoder * encoder, const kestEncoderItem * highItem, bool alpha, kestCodec ** codec, kestImage * decoded)
{
    // The residual is taken against this frame's coded high part, which exists only when the
    // frame was coded alone (a sequence's codec may hold its frames back, and keeps them all).
    const bool oneSample = highItem->encodeOutput.count == 1 && kestArrayAt<kestEncodeSample>(&highItem->encodeOutput, 0)->data.size != 0;
    if (!oneSample) {
        kestDiagnosticsPrintf(&encoder->diag, "The 12-bit plus 8-bit residual sample transform needs the coded high part of a single image; "
                                              "it cannot code sequences (use the 8+8 or 12+4 recipe)");
        return KEST_RESULT_INTERNAL_ERROR;
    }
    const kestEncodeSample * coded = kestArrayAt<kestEncodeSample>(&highItem->encodeOutput, 0);
    KEST_CHECK_RESULT(kestCodecCreate(KEST_CODEC_CHOICE_AUTO, KEST_CODEC_FLAG_CAN_DECODE, codec));
    (*codec)->diag = &encoder->diag;
    (*codec)->maxThreads = encoder->maxThreads > 0 ? static_cast<uint32_t>(encoder->maxThreads) : 1;
    (*codec)->imageSizeLimit = kDecodeImageSizeLimit;
    (*codec)->imageDimensionLimit = kDecodeImageDimensionLimit;
    kestDecodeSample sample = {};
    sample.data.data = coded->data.data;
    sample.data.size = coded->data.size;
    sample.size = coded->data.size;
    sample.spatialID = kAnySpatialID;
    sample.sync = KEST_TRUE;
    kestBool isLimitedRangeAlpha = KEST_FALSE;
    if (!(*codec)->getNextImage(*codec, &sample, alpha ? KEST_TRUE : KEST_FALSE, &isLimitedRangeAlpha, decoded)) {
        return KEST_RESULT_ENCODE_SAMPLE_TRANSFORM_FAILED;
    }
    return KEST_RESULT_OK;
}

kestResult residualLowPart(kestEncoder * encoder, const kestEncoderItem * item, const kestImage * cell, kestPlanesFlags planes, kestImage ** out)
{
    const bool alpha = planes == KEST_PLANES_A;
    const kestEncoderItem * highItem = nullptr;
    KEST_CHECK_RESULT(findCodedItem(encoder->data, alpha ? KEST_INPUT_CATEGORY_ALPHA : KEST_INPUT_CATEGORY_COLOR, item->cellIndex, &highItem));
    kestCodec * codec = nullptr;
    Owned<kestImage, kestImageDestroy> decoded(kestImageCreateEmpty());
    kestResult result = decoded ? KEST_RESULT_OK : KEST_RESULT_OUT_OF_MEMORY;
    if (result == KEST_RESULT_OK) {
        result = decodeHighPart(encoder, highItem, alpha, &codec, decoded.get());
    }
    if (result == KEST_RESULT_OK) {
        result = kestSampleTransformRecipeLowPart(encoder->sampleTransformRecipe, cell, planes, KEST_FALSE, decoded.get(), out);
    }
    // The decoded planes belong to the codec: release the image before it.
    decoded.reset();
    kestCodecDestroy(codec);
    return result;
}

} // namespace

kestResult kestEncoderAddSampleTransformItems(kestEncoder * encoder,
                                              uint32_t cols,
                                              uint32_t rows,
                                              uint32_t wholeWidth,
                                              uint32_t wholeHeight,
                                              uint16_t colorItemID)
{
    kestEncoderData * data = encoder->data;
    if (kestSampleTransformRecipeHighPartDepth(encoder->sampleTransformRecipe) == 0) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    kestEncoderItem * sato = kestEncoderCreateItem(data, "sato", "SampleTransform", sizeof("SampleTransform"), 0);
    if (!sato) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    const uint16_t satoID = sato->id;
    sato->category = KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM;
    // The rebuilt image has the whole size, also when its inputs are grids.
    sato->gridWidth = wholeWidth;
    sato->gridHeight = wholeHeight;
    KEST_CHECK_RESULT(writeRecipePayload(encoder, sato));
    KEST_CHECK_RESULT(offerAsAlternative(data, satoID));

    uint16_t lowColorID = 0;
    KEST_CHECK_RESULT(kestEncoderAddImageItems(encoder, cols, rows, wholeWidth, wholeHeight, KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_0_COLOR, &lowColorID));
    kestEncoderItem * colorItem = kestEncoderFindItem(data, colorItemID);
    kestEncoderItem * lowColor = kestEncoderFindItem(data, lowColorID);
    if (!colorItem || !lowColor || colorItem->id >= lowColor->id || colorItem->dimgFromID != 0) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    lowColor->hiddenImage = KEST_TRUE;
    // Input 1 (the high part) is the colour item, input 2 the low part: 'dimg' lists them in item order.
    colorItem->dimgFromID = satoID;
    lowColor->dimgFromID = satoID;
    if (data->alphaPresent) {
        KEST_CHECK_RESULT(addLowPartAlpha(encoder, cols, rows, wholeWidth, wholeHeight, lowColorID));
    }
    return KEST_RESULT_OK;
}

kestResult kestEncoderSampleTransformInputImage(kestEncoder * encoder,
                                                const kestEncoderItem * item,
                                                kestBool lossless,
                                                const kestImage * cell,
                                                kestImage ** out)
{
    *out = nullptr;
    if (cell->depth != 16) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    const kestInputCategory category = item->category;
    const kestPlanesFlags planes = kestIsAlphaCategory(category) ? KEST_PLANES_A : KEST_PLANES_YUV;
    const uint32_t recipe = encoder->sampleTransformRecipe;
    if (isHighPartCategory(category)) {
        return kestSampleTransformRecipeHighPart(recipe, cell, planes, out);
    }
    if (category != KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_0_COLOR && category != KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_0_ALPHA) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    if (recipe == kSampleTransformRecipe12b8bResidual) {
        return residualLowPart(encoder, item, cell, planes, out);
    }
    return kestSampleTransformRecipeLowPart(recipe, cell, planes, lossless, nullptr, out);
}
