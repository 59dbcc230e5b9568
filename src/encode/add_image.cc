// Adding images: the one worker behind kestEncoderAddImage, kestEncoderAddImageGrid and
// kestEncoderWrite. It validates the cells against each other and the earlier frames, creates
// every item of the file on the first frame, and AV1-encodes each coded item at once.
#include <cstring>
#include <initializer_list>

#include "container/tone_map_payload.h"
#include "core/diagnostics.h"
#include "core/memory.h"
#include "core/result.h"
#include "encode/add_image_internal.h"

namespace {

// Takes a picture or a grid of cells through to coded samples. Both public entry points end in
// kestEncoderAddImageInternal, which settles the settings once the input has passed validation,
// creates the items if the encoder has none yet, lets each item that has a codec encode its share
// of the frame, and records the frame last. Cells carries the grid through these steps, while
// kestEncoderData keeps what outlasts a call: the items, the frames and the metadata that later
// frames are compared with. Validation has to come first, because item creation relies on the cell
// layout and the gain maps being consistent.
constexpr uint32_t kMaxGridSide = 256;
constexpr uint32_t kMaxLayers = KEST_MAX_AV1_LAYER_COUNT;
// The integer half of a 16.16 number ends at 65535, so a side of 65536 is the first that does not
// fit. That is why the comparison with this limit is >=.
constexpr uint32_t kMaxSequenceDimension = 65536;

// A borrowed view of the caller's cells in row-major order; the image array has to stay alive for
// the whole call. A single picture is a 1 x 1 grid, where first() and last() are the same image.
struct Cells {
    uint32_t cols;
    uint32_t rows;
    const kestImage * const * images;

    const kestImage * first() const { return images[0]; }
    // With 3 columns and 2 rows this is index 5, the bottom right cell, which may be smaller in
    // both directions. Neither side may be 0, or the index would wrap around.
    const kestImage * last() const { return images[cols * rows - 1]; }
    uint32_t count() const { return cols * rows; }
};

// The size of the whole picture: full cells plus the possibly smaller last column and row.
void wholeSize(const kestImage * first, const kestImage * last, const Cells & cells, uint32_t * width, uint32_t * height)
{
    *width = last->width + first->width * (cells.cols - 1);
    *height = last->height + first->height * (cells.rows - 1);
}

// createItems answers a recipe that is not listed here with NOT_IMPLEMENTED, so a new recipe has
// to be added here too.
bool isKnownRecipe(kestSampleTransformRecipe recipe)
{
    return recipe == KEST_SAMPLE_TRANSFORM_RECIPE_8B_8B || recipe == KEST_SAMPLE_TRANSFORM_RECIPE_12B_4B ||
           recipe == KEST_SAMPLE_TRANSFORM_RECIPE_12B_8B_RESIDUAL;
}

// AV1 codes at most 12 bits per sample, so depth 16 is accepted only along with a recipe, which
// splits the samples into parts that fit.
bool validDepth(uint32_t depth, kestSampleTransformRecipe recipe)
{
    return depth == 8 || depth == 10 || depth == 12 || (depth == 16 && recipe != KEST_SAMPLE_TRANSFORM_RECIPE_NONE);
}

// Every cell has a gain map image with the same metadata, or none has.
kestResult validateGainMaps(const Cells & cells, kestDiagnostics * diag, bool * hasGainMap)
{
    // The first cell stands for the whole grid: the loop compares the others with it, so the
    // checks after the loop can look at its gain map alone.
    const kestGainMap * firstGainMap = cells.first()->gainMap;
    *hasGainMap = firstGainMap && firstGainMap->image;
    for (uint32_t i = 0; i < cells.count(); ++i) {
        const kestGainMap * gainMap = cells.images[i]->gainMap;
        // A gain map structure without an image counts as having no gain map.
        const bool cellHasGainMap = gainMap && gainMap->image;
        if (cellHasGainMap != *hasGainMap) {
            kestDiagnosticsPrintf(diag, "cells should either all have a gain map image, or none of them should, found a mix");
            return KEST_RESULT_INVALID_IMAGE_GRID;
        }
        // There is no metadata to compare, but the loop has to go on, as a later cell may still
        // turn out to have a gain map.
        if (!*hasGainMap) {
            continue;
        }
        if (!kestGainMapAltMetadataEqual(gainMap, firstGainMap)) {
            kestDiagnosticsPrintf(diag, "all cells should have the same alternate image metadata in the gain map");
            return KEST_RESULT_INVALID_IMAGE_GRID;
        }
        if (!kestGainMapMetadataEqual(gainMap, firstGainMap)) {
            kestDiagnosticsPrintf(diag, "all cells should have the same gain map metadata");
            return KEST_RESULT_INVALID_IMAGE_GRID;
        }
    }
    if (!*hasGainMap) {
        return KEST_RESULT_OK;
    }
    const kestImage * gainMapImage = firstGainMap->image;
    if (gainMapImage->depth != 8 && gainMapImage->depth != 10 && gainMapImage->depth != 12) {
        return KEST_RESULT_UNSUPPORTED_DEPTH;
    }
    if (gainMapImage->yuvFormat == KEST_PIXEL_FORMAT_NONE) {
        return KEST_RESULT_NO_YUV_FORMAT_SELECTED;
    }
    // The gain map images form a grid of their own, whose cell sizes are not compared with those
    // of the colour cells. This call also holds their depth and format to the first one's, which
    // was tested above.
    KEST_CHECK_RESULT(kestEncoderValidateCells(cells.cols, cells.rows, cells.images, KEST_TRUE, diag));
    // The call above has matched both fields across the cells, so testing the first gain map image
    // is enough.
    if (gainMapImage->colorPrimaries != KEST_COLOR_PRIMARIES_UNSPECIFIED ||
        gainMapImage->transferCharacteristics != KEST_TRANSFER_CHARACTERISTICS_UNSPECIFIED) {
        kestDiagnosticsPrintf(diag, "the gain map image must have colorPrimaries = 2 and transferCharacteristics = 2");
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    return KEST_RESULT_OK;
}

// A gain map: a 'tmap' item deriving the rendition from the colour item and a hidden gain map input.
kestResult addGainMapItems(kestEncoder * encoder, const Cells & cells)
{
    kestEncoderData * data = encoder->data;
    const kestGainMap * gainMap = cells.first()->gainMap;
    kestEncoderItem * toneMapped = kestEncoderCreateItem(data, "tmap", "GMap", sizeof("GMap"), 0);
    if (!toneMapped) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // Creating further items pushes to the same array and may move its elements, so the ID is kept
    // for later use instead of the pointer, and the payload is written right away.
    const uint16_t toneMappedID = toneMapped->id;
    KEST_CHECK_RESULT(kestWriteToneMappedImagePayload(&toneMapped->metadataPayload, gainMap, &encoder->diag));
    if (data->alternativeItemIDs.count != 0) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    // The order carries the preference: the 'tmap' item goes in first, and the plain colour item
    // follows as the fallback for readers that cannot apply a gain map.
    for (uint16_t id : { toneMappedID, data->primaryItemID }) {
        uint16_t * entry = kestArrayPushTyped<uint16_t>(&data->alternativeItemIDs);
        if (!entry) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        *entry = id;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    // The gain map has its own whole size. With 2 columns, a first gain map 512 wide and a last
    // one 300 wide give 300 + 512 * 1 = 812.
    wholeSize(cells.first()->gainMap->image, cells.last()->gainMap->image, cells, &width, &height);
    uint16_t gainMapID = 0;
    KEST_CHECK_RESULT(kestEncoderAddImageItems(encoder, cells.cols, cells.rows, width, height, KEST_INPUT_CATEGORY_GAIN_MAP, &gainMapID));
    kestEncoderItem * gainMapItem = kestEncoderFindItem(data, gainMapID);
    kestEncoderItem * colorItem = kestEncoderFindItem(data, data->primaryItemID);
    // dimgFromID has room for one deriving item, so nothing else may have claimed the colour item
    // yet. The ID comparison keeps the colour item ahead of the gain map as an input of 'tmap'.
    if (!gainMapItem || !colorItem || colorItem->id >= gainMapItem->id || colorItem->dimgFromID != 0) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    gainMapItem->hiddenImage = KEST_TRUE;
    colorItem->dimgFromID = toneMappedID;
    gainMapItem->dimgFromID = toneMappedID;
    return KEST_RESULT_OK;
}

// One translucent cell is enough to need alpha for the whole grid, so the scan stops at the first
// one found.
bool anyCellTranslucent(const Cells & cells)
{
    for (uint32_t i = 0; i < cells.count(); ++i) {
        if (!kestImageIsOpaque(cells.images[i])) {
            return true;
        }
    }
    return false;
}

// The first frame fixes the items of the file and their IDs.
kestResult createItems(kestEncoder * encoder, const Cells & cells, bool hasGainMap, kestAddImageFlags flags)
{
    kestEncoderData * data = encoder->data;
    const kestImage * first = cells.first();
    // Passing 0 asks for the properties without the pixel planes. The copy has to exist before the
    // alternate image is described, since that step reads the gain map from it, and
    // checkAgainstFirstFrame uses it for later frames.
    KEST_CHECK_RESULT(kestImageCopy(data->imageMetadata, first, 0));
    uint32_t width = 0;
    uint32_t height = 0;
    wholeSize(first, cells.last(), cells, &width, &height);
    if (hasGainMap) {
        KEST_CHECK_RESULT(kestEncoderInitAltImageMetadata(data->altImageMetadata, data->imageMetadata, width, height));
    }
    // Colour goes first because the alpha, gain map, sample transform, Exif and XMP steps below
    // all need primaryItemID, and because encodeItems counts on index 0 belonging to the colour
    // input.
    KEST_CHECK_RESULT(kestEncoderAddImageItems(encoder, cells.cols, cells.rows, width, height, KEST_INPUT_CATEGORY_COLOR, &data->primaryItemID));

    // For sequences and layered images the mere presence of the plane decides. A later frame may
    // be translucent even if this one is opaque, and by then no item can be added.
    data->alphaPresent = first->alphaPlane != nullptr;
    if (data->alphaPresent && (flags & KEST_ADD_IMAGE_FLAG_SINGLE)) {
        // An opaque still needs no alpha item.
        data->alphaPresent = anyCellTranslucent(cells);
    }
    if (data->alphaPresent) {
        uint16_t alphaID = 0;
        KEST_CHECK_RESULT(kestEncoderAddImageItems(encoder, cells.cols, cells.rows, width, height, KEST_INPUT_CATEGORY_ALPHA, &alphaID));
        kestEncoderItem * alphaItem = kestEncoderFindItem(data, alphaID);
        alphaItem->irefType = "auxl";
        alphaItem->irefToID = data->primaryItemID;
        // The 'prem' reference runs the opposite way to 'auxl': from the colour item to the alpha
        // it was multiplied with.
        if (data->imageMetadata->alphaPremultiplied) {
            kestEncoderItem * colorItem = kestEncoderFindItem(data, data->primaryItemID);
            colorItem->irefType = "prem";
            colorItem->irefToID = alphaID;
        }
    }
    if (hasGainMap) {
        KEST_CHECK_RESULT(addGainMapItems(encoder, cells));
    }
    if (encoder->sampleTransformRecipe != KEST_SAMPLE_TRANSFORM_RECIPE_NONE) {
        // The recipes split 16-bit samples, so other depths are refused. A gain map cannot be
        // combined with a recipe, as each offers its own preferred alternative to the colour item.
        if (!isKnownRecipe(encoder->sampleTransformRecipe) || first->depth != 16 || hasGainMap) {
            return KEST_RESULT_NOT_IMPLEMENTED;
        }
        KEST_CHECK_RESULT(kestEncoderAddSampleTransformItems(encoder, cells.cols, cells.rows, width, height, data->primaryItemID));
    }
    // Exif and XMP are taken from the first cell, whatever the others carry.
    if (first->exif.size != 0) {
        KEST_CHECK_RESULT(kestEncoderAddExifItem(data, &first->exif));
    }
    if (first->xmp.size != 0) {
        KEST_CHECK_RESULT(kestEncoderAddXMPItem(data, &first->xmp));
    }
    return KEST_RESULT_OK;
}

// A later frame must describe its pixels exactly as the first did.
kestResult checkAgainstFirstFrame(const kestEncoderData * data, const kestImage * first)
{
    // The last condition asks for an alpha plane only if the file has alpha items, because those
    // items would have nothing to encode without one.
    const kestImage * metadata = data->imageMetadata;
    const bool same = first->depth == metadata->depth && first->yuvFormat == metadata->yuvFormat && first->yuvRange == metadata->yuvRange &&
                      first->yuvChromaSamplePosition == metadata->yuvChromaSamplePosition &&
                      first->colorPrimaries == metadata->colorPrimaries &&
                      first->transferCharacteristics == metadata->transferCharacteristics &&
                      first->matrixCoefficients == metadata->matrixCoefficients &&
                      first->alphaPremultiplied == metadata->alphaPremultiplied && (!data->alphaPresent || first->alphaPlane);
    return same ? KEST_RESULT_OK : KEST_RESULT_INCOMPATIBLE_IMAGE;
}

// The changes are detected once per frame and the flags come from the caller. encodeItem adjusts
// its own copy in the codec parameters, so what it alters for one item does not reach the next.
struct FrameEncoding {
    kestEncoderChanges changes;
    kestAddImageFlags flags;
};

// The 8+8 and 12+4 recipes rebuild the 16 bits only if the high part comes back exactly.
bool highPartIsLossless(kestSampleTransformRecipe recipe, kestInputCategory category)
{
    // An error in the high part is magnified when the parts are joined. With 8+8, 0x1234 splits
    // into 0x12 and 0x34, and a high part off by one moves the result by 256; with 12+4 it moves
    // it by 16. The residual recipe is not listed, so its high part keeps the caller's quantizers.
    return (recipe == KEST_SAMPLE_TRANSFORM_RECIPE_8B_8B || recipe == KEST_SAMPLE_TRANSFORM_RECIPE_12B_4B) &&
           (category == KEST_INPUT_CATEGORY_COLOR || category == KEST_INPUT_CATEGORY_ALPHA);
}

// Quantizers 0 for one item, the caller's values back when it is done (also on failure). The codec
// reads the quantizers from the encoder, and the next frame's changes are detected against what
// was last used.
class LosslessQuantizers
{
public:
    explicit LosslessQuantizers(kestEncoder * encoder) : encoder_(encoder) {}
    // A copy would write the saved values back a second time, possibly over newer ones.
    LosslessQuantizers(const LosslessQuantizers &) = delete;
    LosslessQuantizers & operator=(const LosslessQuantizers &) = delete;
    ~LosslessQuantizers()
    {
        // min_ stays null until force is called, so an item that needs no forcing leaves the
        // encoder and its remembered settings as they are.
        if (!min_) {
            return;
        }
        // This has to run before the two restores. It records the zeros that the codec was just
        // given, so that a later detection sees the caller's values as a change.
        kestEncoderRememberSettings(encoder_);
        *min_ = savedMin_;
        *max_ = savedMax_;
    }

    // Saves and zeroes only the pair that belongs to the plane being coded. Call it at most once
    // per object, since a second call would overwrite the saved values.
    void force(bool alpha)
    {
        min_ = alpha ? &encoder_->minQuantizerAlpha : &encoder_->minQuantizer;
        max_ = alpha ? &encoder_->maxQuantizerAlpha : &encoder_->maxQuantizer;
        savedMin_ = *min_;
        savedMax_ = *max_;
        *min_ = 0;
        *max_ = 0;
    }

private:
    // Borrowed. min_ and max_ point into it, so the encoder has to outlive this object.
    kestEncoder * encoder_;
    int32_t * min_ = nullptr;
    int32_t * max_ = nullptr;
    int32_t savedMin_ = 0;
    int32_t savedMax_ = 0;
};

// The picture an item codes for this frame, and the first cell's (whose size every cell of a
// grid is coded at): the cells themselves, or their gain maps for gain map items.
kestResult itemPictures(const kestEncoderItem * item, const Cells & cells, const kestImage ** image, const kestImage ** reference)
{
    *image = cells.images[item->cellIndex];
    *reference = cells.first();
    // Alpha items need no case of their own, because the alpha plane is part of the cell; a gain
    // map is a separate image with its own size.
    if (item->category == KEST_INPUT_CATEGORY_GAIN_MAP) {
        *image = (*image)->gainMap ? (*image)->gainMap->image : nullptr;
        *reference = (*reference)->gainMap ? (*reference)->gainMap->image : nullptr;
        if (!*image || !*reference) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
    }
    return KEST_RESULT_OK;
}

// What the codec is told for an item this frame: tiles, the quality of its plane, the changes
// since the last frame and the frame's flags.
kestCodecEncodeParams encodeParams(const kestEncoderData * data, const kestEncoderItem * item, const FrameEncoding & frame)
{
    kestCodecEncodeParams params = {};
    params.tileRowsLog2 = data->tileRowsLog2;
    params.tileColsLog2 = data->tileColsLog2;
    if (kestIsAlphaCategory(item->category)) {
        params.quality = data->qualityAlpha;
    } else {
        // Everything that is neither alpha nor gain map lands on the plain quality, including the
        // colour low parts of a sample transform.
        params.quality = item->category == KEST_INPUT_CATEGORY_GAIN_MAP ? data->qualityGainMap : data->quality;
    }
    params.encoderChanges = frame.changes;
    // With alpha in the file, the colour sample of a frame has to be out before the alpha item is
    // coded, as encodeItems looks at it to decide whether alpha must become a key frame as well.
    params.disableLaggedOutput = data->alphaPresent;
    params.addImageFlags = frame.flags;
    return params;
}

// Carries one item's picture through up to three stages: the cell or its gain map, the padded
// copy, and the part that a recipe assigns to the item. image points to the latest stage, while
// padded and derived own the intermediate pictures until the function returns.
kestResult encodeItem(kestEncoder * encoder, kestEncoderItem * item, const Cells & cells, const FrameEncoding & frame)
{
    const kestEncoderData * data = encoder->data;
    const kestImage * image = nullptr;
    const kestImage * reference = nullptr;
    KEST_CHECK_RESULT(itemPictures(item, cells, &image, &reference));
    // Cells of the last column or row may be smaller; AV1 items of a grid all have one size.
    Owned<kestImage, kestImageDestroy> padded;
    if (image->width != reference->width || image->height != reference->height) {
        padded.reset(kestImageCreateEmpty());
        if (!padded) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        KEST_CHECK_RESULT(kestEncoderPadCell(padded.get(), image, reference->width, reference->height));
        image = padded.get();
    }
    const bool alpha = kestIsAlphaCategory(item->category);
    kestCodecEncodeParams params = encodeParams(data, item, frame);

    // The destructor runs after encodeImage has returned, so forced zeros last for exactly this
    // item, on the error paths as well.
    LosslessQuantizers forced(encoder);
    Owned<kestImage, kestImageDestroy> derived;
    if (encoder->sampleTransformRecipe != KEST_SAMPLE_TRANSFORM_RECIPE_NONE) {
        if (highPartIsLossless(encoder->sampleTransformRecipe, item->category)) {
            forced.force(alpha);
            // The frame's changes were detected with the caller's quantizers, so they are detected
            // again now that the zeros are in place.
            kestEncoderDetectChanges(encoder, &params.encoderChanges);
            // Quality 100 is what marks the item as lossless for the split below.
            params.quality = 100;
        }
        kestImage * part = nullptr;
        // The split works on the padded cell, so each part already has the full cell size. A
        // caller's own quality of 100 counts as lossless too, even where no quantizer was forced.
        KEST_CHECK_RESULT(kestEncoderSampleTransformInputImage(encoder, item, params.quality == 100 ? KEST_TRUE : KEST_FALSE, image, &part));
        derived.reset(part);
        image = part;
    }
    // Taken after the lossless quantizers were forced, so that the codec sees them.
    const kestCodecEncodeSettings settings = kestEncoderCodecSettings(encoder);
    const kestResult result = item->codec->encodeImage(item->codec, &settings, image, alpha ? KEST_TRUE : KEST_FALSE, &params, &item->encodeOutput);
    // Only the codec's unspecific error is replaced by one that names the kind of input. More
    // precise results reach the caller unchanged.
    return result == KEST_RESULT_UNKNOWN_ERROR ? kestEncoderEncodeFailureResult(item->category) : result;
}

// Asks the codec library about every item of the frame before any of them is coded, so that a
// picture it cannot code (SVT-AV1 has many limits) is refused before any work.
kestResult checkItems(kestEncoder * encoder, const Cells & cells, const FrameEncoding & frame)
{
    const kestEncoderData * data = encoder->data;
    const kestCodecEncodeSettings settings = kestEncoderCodecSettings(encoder);
    for (uint32_t i = 0; i < data->items.count; ++i) {
        const kestEncoderItem * item = kestArrayAt<kestEncoderItem>(&data->items, i);
        // Grid, 'tmap', Exif and XMP items have no codec: their content is a payload written when
        // the item was created.
        if (!item->codec) {
            continue;
        }
        const kestImage * image = nullptr;
        const kestImage * reference = nullptr;
        KEST_CHECK_RESULT(itemPictures(item, cells, &image, &reference));
        const bool alpha = kestIsAlphaCategory(item->category);
        const kestCodecEncodeParams params = encodeParams(data, item, frame);
        // The first cell's size is passed beside the picture, because a smaller edge cell is
        // padded to that size before it is coded.
        KEST_CHECK_RESULT(kestCodecCheckEncoding(encoder->codecChoice, item->codec, &settings, image, reference->width, reference->height,
                                                 alpha ? KEST_TRUE : KEST_FALSE, &params, &encoder->diag));
    }
    return KEST_RESULT_OK;
}

// Goes through the items in creation order, which puts colour ahead of alpha, so that a key frame
// decision can pass from one to the other.
kestResult encodeItems(kestEncoder * encoder, const Cells & cells, FrameEncoding frame)
{
    kestEncoderData * data = encoder->data;
    // The current frame is recorded only after encoding, so this counts the frames before it. With
    // 3 earlier frames, a colour item holding 4 samples has already delivered the one for this
    // frame, and its sync flag can be read.
    const uint32_t earlierFrames = data->frames.count;
    KEST_CHECK_RESULT(checkItems(encoder, cells, frame));
    for (uint32_t i = 0; i < data->items.count; ++i) {
        kestEncoderItem * item = kestArrayAt<kestEncoderItem>(&data->items, i);
        if (!item->codec) {
            continue;
        }
        KEST_CHECK_RESULT(encodeItem(encoder, item, cells, frame));
        // The alpha frame is a key frame wherever the colour frame became one.
        if (i == 0 && !(frame.flags & KEST_ADD_IMAGE_FLAG_SINGLE) && data->alphaPresent && earlierFrames > 0 &&
            item->encodeOutput.count == earlierFrames + 1 &&
            kestArrayAt<kestEncodeSample>(&item->encodeOutput, item->encodeOutput.count - 1)->sync) {
            // encodeParams reads the flags anew for each item, so the items after this one get the
            // key frame flag. frame is a copy, so the caller's flags stay as they were.
            frame.flags |= KEST_ADD_IMAGE_FLAG_FORCE_KEYFRAME;
        }
    }
    return KEST_RESULT_OK;
}

kestResult validateFrame(kestEncoder * encoder, const Cells & cells, kestAddImageFlags flags, bool * hasGainMap)
{
    kestEncoderData * data = encoder->data;
    if (!kestCodecName(encoder->codecChoice, KEST_CODEC_FLAG_CAN_ENCODE)) {
        return KEST_RESULT_NO_CODEC_AVAILABLE;
    }
    if (encoder->extraLayerCount >= kMaxLayers) {
        kestDiagnosticsPrintf(&encoder->diag, "extraLayerCount [%u] must be less than %d", encoder->extraLayerCount, static_cast<int>(kMaxLayers));
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    const kestImage * first = cells.first();
    const kestImage * last = cells.last();
    if (!validDepth(first->depth, encoder->sampleTransformRecipe)) {
        return KEST_RESULT_UNSUPPORTED_DEPTH;
    }
    if (first->yuvFormat == KEST_PIXEL_FORMAT_NONE) {
        return KEST_RESULT_NO_YUV_FORMAT_SELECTED;
    }
    // Testing two cells is enough, because kestEncoderValidateCells then holds the others to the
    // width and height of one of these two.
    if (first->width == 0 || first->height == 0 || last->width == 0 || last->height == 0) {
        return KEST_RESULT_NO_CONTENT;
    }
    KEST_CHECK_RESULT(kestEncoderValidateCells(cells.cols, cells.rows, cells.images, KEST_FALSE, &encoder->diag));
    KEST_CHECK_RESULT(validateGainMaps(cells, &encoder->diag, hasGainMap));
    // An earlier call has declared its picture to be the only one, so no further frame is taken.
    if (data->singleImage) {
        return KEST_RESULT_ENCODE_COLOR_FAILED;
    }
    if (flags & KEST_ADD_IMAGE_FLAG_SINGLE) {
        data->singleImage = KEST_TRUE;
        // A still has to be the first thing added, and it cannot have extra layers, which would
        // take further calls.
        if (encoder->extraLayerCount != 0 || data->items.count != 0) {
            return KEST_RESULT_INVALID_ARGUMENT;
        }
    }
    if (!kestCodecIsAvailable(encoder->codecChoice, KEST_CODEC_FLAG_CAN_ENCODE)) {
        return KEST_RESULT_NO_CODEC_AVAILABLE;
    }
    // kestEncoderAddImageItems gives this type to the coded items, so it has to be set before
    // createItems runs.
    data->imageItemType = "av01";
    data->configPropertyName = "av1C";
    return KEST_RESULT_OK;
}

} // namespace

kestResult kestEncoderEncodeFailureResult(kestInputCategory category)
{
    if (category == KEST_INPUT_CATEGORY_GAIN_MAP) {
        return KEST_RESULT_ENCODE_GAIN_MAP_FAILED;
    }
    // Tested ahead of alpha, because the range from this category upwards also covers the alpha
    // inputs of a sample transform, which would otherwise be reported as plain alpha failures.
    if (category >= KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM) {
        return KEST_RESULT_ENCODE_SAMPLE_TRANSFORM_FAILED;
    }
    return kestIsAlphaCategory(category) ? KEST_RESULT_ENCODE_ALPHA_FAILED : KEST_RESULT_ENCODE_COLOR_FAILED;
}

kestResult kestEncoderAddImageInternal(kestEncoder * encoder,
                                       uint32_t gridCols,
                                       uint32_t gridRows,
                                       const kestImage * const * cellImages,
                                       uint64_t durationInTimescales,
                                       kestAddImageFlags addImageFlags)
{
    kestEncoderData * data = encoder->data;
    const Cells cells = { gridCols, gridRows, cellImages };
    bool hasGainMap = false;
    KEST_CHECK_RESULT(validateFrame(encoder, cells, addImageFlags, &hasGainMap));

    kestEncoderComputeEffectiveSettings(encoder, cells.first());
    FrameEncoding frame = { 0, addImageFlags };
    // Detection compares with the settings remembered earlier, so it has to run before
    // kestEncoderRememberSettings overwrites them.
    if (!kestEncoderDetectChanges(encoder, &frame.changes)) {
        return KEST_RESULT_CANNOT_CHANGE_SETTING;
    }
    kestEncoderRememberSettings(encoder);
    // A duration of 0 is raised to 1, so that every frame takes up some time.
    const uint64_t duration = durationInTimescales == 0 ? 1 : durationInTimescales;

    if (data->items.count == 0) {
        KEST_CHECK_RESULT(createItems(encoder, cells, hasGainMap, addImageFlags));
    } else {
        // This refuses a gain map on any later frame, whether or not the first frame had one.
        if (hasGainMap) {
            kestDiagnosticsPrintf(&encoder->diag, "gain maps are not supported for image sequences or layered images");
            return KEST_RESULT_NOT_IMPLEMENTED;
        }
        KEST_CHECK_RESULT(checkAgainstFirstFrame(data, cells.first()));
    }
    // One recorded frame means that the second is arriving and the file stops being a lone
    // picture. Checking at this moment leaves stills free of the limit and needs no repeat for
    // later frames.
    if (data->frames.count == 1) {
        // A sequence's track header stores its size in 16.16 fixed point.
        if (data->items.count == 0) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
        if (data->imageMetadata->width >= kMaxSequenceDimension || data->imageMetadata->height >= kMaxSequenceDimension) {
            return KEST_RESULT_INVALID_ARGUMENT;
        }
    }
    KEST_CHECK_RESULT(encodeItems(encoder, cells, frame));

    // Recorded last, so a frame that failed to encode is not counted.
    kestEncoderFrame * added = kestArrayPushTyped<kestEncoderFrame>(&data->frames);
    if (!added) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    added->durationInTimescales = duration;
    // The codec-specific options hold for one frame. The items' codecs share this same object, so
    // clearing it here empties it for all of them.
    kestCodecSpecificOptionsClear(encoder->csOptions);
    return KEST_RESULT_OK;
}

extern "C" {

kestResult kestEncoderAddImage(kestEncoder * encoder, const kestImage * image, uint64_t durationInTimescales, kestAddImageFlags addImageFlags)
{
    kestDiagnosticsClearError(&encoder->diag);
    // As a 1 x 1 grid the picture passes through the same steps, and kestEncoderAddImageItems
    // makes a lone coded item of it without a 'grid' item.
    const kestImage * cells[1] = { image };
    return kestEncoderAddImageInternal(encoder, 1, 1, cells, durationInTimescales, addImageFlags);
}

kestResult kestEncoderAddImageGrid(kestEncoder * encoder,
                                   uint32_t gridCols,
                                   uint32_t gridRows,
                                   const kestImage * const * cellImages,
                                   kestAddImageFlags addImageFlags)
{
    kestDiagnosticsClearError(&encoder->diag);
    // The grid payload stores each count minus one in 8 bits, which makes 256 the largest side.
    if (gridCols == 0 || gridCols > kMaxGridSide || gridRows == 0 || gridRows > kMaxGridSide) {
        return KEST_RESULT_INVALID_IMAGE_GRID;
    }
    // Without extra layers a grid is a still whether or not the caller set the flag, so
    // validateFrame will refuse any picture added after it.
    if (encoder->extraLayerCount == 0) {
        addImageFlags |= KEST_ADD_IMAGE_FLAG_SINGLE;
    }
    return kestEncoderAddImageInternal(encoder, gridCols, gridRows, cellImages, 1, addImageFlags);
}

} // extern "C"
