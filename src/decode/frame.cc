// Frame decoding: codecs for the tiles, fetching each tile's next sample, running it through its
// codec and placing the result in the decoder's image; plus the one-shot read functions.
#include "decode/frame.h"

#include <cstring>

#include "core/diagnostics.h"
#include "core/result.h"
#include "decode/grid.h"
#include "decode/item_data.h"
#include "decode/reset_internal.h"
#include "decode/sample_transform_inputs.h"
#include "pixel/scale.h"

namespace {

// Tiles of all categories share one flat array, and a category owns a consecutive run of it.
// Callers turn a tile number within a category into an index by adding firstTileIndex: with
// firstTileIndex 4, tile 2 of the category is at index 6.
kestTile * tileAt(kestDecoderData * data, uint32_t index)
{
    return kestArrayAt<kestTile>(&data->tiles, index);
}

// Names the category in the result the caller sees. The default case takes all the categories not
// listed, so the sample transform inputs share one code.
kestResult categoryDecodeFailure(uint32_t category)
{
    switch (category) {
        case KEST_INPUT_CATEGORY_COLOR:
            return KEST_RESULT_DECODE_COLOR_FAILED;
        case KEST_INPUT_CATEGORY_ALPHA:
            return KEST_RESULT_DECODE_ALPHA_FAILED;
        case KEST_INPUT_CATEGORY_GAIN_MAP:
            return KEST_RESULT_DECODE_GAIN_MAP_FAILED;
        default:
            return KEST_RESULT_DECODE_SAMPLE_TRANSFORM_FAILED;
    }
}

// An expression without tokens means no transform. The answer affects two places that must agree:
// placeTile copies pixels instead of handing planes over, and kestDecoderNextImage applies the
// expression at the end.
bool sampleTransformInUse(const kestDecoderData * data)
{
    return data->sampleTransformExpression.count != 0;
}

// Whether the item tiles need a codec each rather than one shared by all of them.
bool itemTilesNeedOwnCodecs(const kestDecoder * decoder)
{
    const kestDecoderData * data = decoder->data;
    // A lone tile has nobody to share with, so the shared codec serves it unless there are sample
    // transform inputs.
    if (data->tiles.count == 1) {
        return data->sampleTransformInputCount != 0;
    }
    // With several images each tile is a stream of its own, and a codec carries state from one
    // sample to the next, so streams must not be interleaved in one codec. Sample transform inputs
    // are read only after all tiles are decoded, so their tile images must outlive the decoding of
    // the others.
    if (decoder->imageCount != 1 || data->sampleTransformInputCount != 0) {
        return true;
    }
    uint32_t categoriesWithTiles = 0;
    bool someSingleTile = false;
    for (uint32_t c = 0; c < KEST_INPUT_CATEGORY_COUNT; ++c) {
        const uint32_t count = data->tileInfos[c].tileCount;
        categoriesWithTiles += count != 0;
        someSingleTile = someSingleTile || (c <= KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM && count == 1);
    }
    // A single tile's planes are handed over rather than copied and may still belong to the codec,
    // so decoding another category with the same codec could disturb them. One colour tile plus
    // one alpha tile gives two categories and a single tile, hence separate codecs. Two grids of
    // four tiles each have no single tile and may still share, because grid cells are copied out
    // as soon as they are decoded.
    if (someSingleTile && categoriesWithTiles > 1) {
        return true;
    }
    const kestTile * first = kestArrayAt<kestTile>(&data->tiles, 0);
    for (uint32_t i = 1; i < data->tiles.count; ++i) {
        const kestTile * tile = kestArrayAt<kestTile>(&data->tiles, i);
        // kestDecoderCreateCodec sets the operating point and the layer choice once per codec, so
        // a shared codec can serve only tiles that agree on both.
        if (tile->operatingPoint != first->operatingPoint || tile->input->allLayers != first->input->allLayers) {
            return true;
        }
    }
    return false;
}

// Gives every tile a codec by one of three schemes: one per track, one per tile, or one for all.
// Ownership follows the scheme. Codecs stored in data->codec or data->codecAlpha belong to the
// decoder data and tiles merely point at them, while any other codec belongs to its tile.
// kestDecoderFlushCodecs relies on this distinction.
kestResult createCodecs(kestDecoder * decoder)
{
    kestDecoderData * data = decoder->data;
    // Old codecs must go before their pointers are overwritten below. The flush also sets the
    // decoded tile counts back to zero, so decoding restarts at the first tile.
    kestDecoderFlushCodecs(data);
    if (data->source == KEST_DECODER_SOURCE_TRACKS) {
        // One coded stream per track: the colour track, then its alpha track.
        kestCodec ** shared[2] = { &data->codec, &data->codecAlpha };
        for (uint32_t i = 0; i < data->tiles.count && i < 2; ++i) {
            kestTile * tile = tileAt(data, i);
            KEST_CHECK_RESULT(kestDecoderCreateCodec(decoder->codecChoice, tile, data->diag, shared[i]));
            tile->codec = *shared[i];
        }
        return KEST_RESULT_OK;
    }
    if (itemTilesNeedOwnCodecs(decoder)) {
        for (uint32_t i = 0; i < data->tiles.count; ++i) {
            kestTile * tile = tileAt(data, i);
            KEST_CHECK_RESULT(kestDecoderCreateCodec(decoder->codecChoice, tile, data->diag, &tile->codec));
        }
        return KEST_RESULT_OK;
    }
    // Tile 0 supplies the settings for all, which is valid because itemTilesNeedOwnCodecs has
    // found no tile that differs.
    KEST_CHECK_RESULT(kestDecoderCreateCodec(decoder->codecChoice, tileAt(data, 0), data->diag, &data->codec));
    for (uint32_t i = 0; i < data->tiles.count; ++i) {
        tileAt(data, i)->codec = data->codec;
    }
    return KEST_RESULT_OK;
}

// Limited-range alpha straight from the codec: converted into a plane the tile image owns, since
// the codec's plane must not be written.
template <typename T>
void limitedToFullAlphaRows(const kestImage * image, const uint8_t * srcPlane, uint32_t srcRowBytes)
{
    // Row sizes are in bytes and may differ between the two planes, so each row start is computed
    // from the byte pointer before the cast to T. Only width samples are written per row; any
    // padding after them is left alone.
    for (uint32_t y = 0; y < image->height; ++y) {
        const T * src = reinterpret_cast<const T *>(srcPlane + static_cast<size_t>(y) * srcRowBytes);
        T * dst = reinterpret_cast<T *>(image->alphaPlane + static_cast<size_t>(y) * image->alphaRowBytes);
        for (uint32_t x = 0; x < image->width; ++x) {
            dst[x] = static_cast<T>(kestLimitedToFullY(image->depth, src[x]));
        }
    }
}

// Works only on a plane borrowed from the codec; one the image already owns is refused as not
// implemented. decodeTile therefore calls this directly after decoding, before scaling can replace
// the planes.
kestResult convertLimitedRangeAlpha(kestImage * image, kestDiagnostics * diag)
{
    if (image->imageOwnsAlphaPlane) {
        kestDiagnosticsPrintf(diag, "kestImageLimitedToFullAlpha failed");
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    // The codec's pointer and row size are saved first, because the image's fields are about to
    // describe the new plane. Clearing them detaches the borrowed plane without freeing it; it
    // remains the codec's memory and is the source of the conversion.
    const uint8_t * codecPlane = image->alphaPlane;
    const uint32_t codecRowBytes = image->alphaRowBytes;
    image->alphaPlane = nullptr;
    image->alphaRowBytes = 0;
    const kestResult result = kestImageAllocatePlanes(image, KEST_PLANES_A);
    if (result != KEST_RESULT_OK) {
        kestDiagnosticsPrintf(diag, "kestImageLimitedToFullAlpha failed");
        return result;
    }
    // Samples deeper than 8 bits are stored in two bytes each, so a 10-bit plane is walked as
    // uint16_t and an 8-bit one as uint8_t.
    if (image->depth > 8) {
        limitedToFullAlphaRows<uint16_t>(image, codecPlane, codecRowBytes);
    } else {
        limitedToFullAlphaRows<uint8_t>(image, codecPlane, codecRowBytes);
    }
    return KEST_RESULT_OK;
}

// The fetch phase: makes sample n of every undecoded tile available. With allowIncremental a
// category whose bytes have not arrived is left at its first missing tile.
kestResult fetchSamples(kestDecoder * decoder, uint32_t n, kestResult categoryResults[KEST_INPUT_CATEGORY_COUNT])
{
    kestDecoderData * data = decoder->data;
    for (uint32_t c = 0; c < KEST_INPUT_CATEGORY_COUNT; ++c) {
        const kestTileInfo & info = data->tileInfos[c];
        categoryResults[c] = KEST_RESULT_OK;
        // Starts at the first undecoded tile, so a call that resumes an incomplete image does not
        // prepare finished tiles again.
        for (uint32_t t = info.decodedTileCount; t < info.tileCount; ++t) {
            kestTile * tile = tileAt(data, info.firstTileIndex + t);
            // One tile without a sample n ends the sequence for the whole image, even if other
            // tiles have more samples.
            if (n >= tile->input->samples.count) {
                return KEST_RESULT_NO_IMAGES_REMAINING;
            }
            kestDecodeSample * sample = kestArrayAt<kestDecodeSample>(&tile->input->samples, n);
            const kestResult result = kestDecoderPrepareSample(decoder, sample, 0);
            // The break leaves only this category; the others are still fetched. If tile 2 of a
            // four-tile grid has not arrived, tiles 0 and 1 are ready for decodeTiles and the
            // category is marked as waiting. Without allowIncremental the same result is returned
            // to the caller by the check below.
            if (result == KEST_RESULT_WAITING_ON_IO && decoder->allowIncremental) {
                categoryResults[c] = result;
                break;
            }
            KEST_CHECK_RESULT(result);
            KEST_CHECK_RESULT(kestDecoderAlignLayerSample(decoder, tile->input, n));
        }
    }
    return KEST_RESULT_OK;
}

// Puts a decoded single tile (not a grid cell) into the decoder's image or the gain map's.
kestResult placeWholeTile(kestDecoder * decoder, uint32_t category, kestTile * tile)
{
    kestImage * tileImage = tile->image;
    if (category == KEST_INPUT_CATEGORY_GAIN_MAP) {
        kestGainMap * gainMap = decoder->image->gainMap;
        // The gain map image must exist before its tile is placed; this function only fills it.
        // Its size and depth are taken from the tile without comparison to the main image, as a
        // gain map may have dimensions of its own.
        if (!gainMap || !gainMap->image) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
        gainMap->image->width = tileImage->width;
        gainMap->image->height = tileImage->height;
        gainMap->image->depth = tileImage->depth;
        kestImageStealPlanes(gainMap->image, tileImage, KEST_PLANES_YUV);
        return KEST_RESULT_OK;
    }
    kestImage * image = decoder->image;
    const bool alpha = category == KEST_INPUT_CATEGORY_ALPHA;
    // Colour and alpha share one image and so one width, height and depth. A colour tile that
    // differs redefines the image, and all old planes are dropped because they no longer fit the
    // new geometry. An alpha tile may not do that, since it would discard the colour, so a
    // mismatch is an error.
    if (image->width != tileImage->width || image->height != tileImage->height || image->depth != tileImage->depth) {
        if (alpha) {
            kestDiagnosticsPrintf(&decoder->diag, "The color image item does not match the alpha image item in width, height, or bit depth");
            return KEST_RESULT_DECODE_ALPHA_FAILED;
        }
        kestImageFreePlanes(image, KEST_PLANES_ALL);
        image->width = tileImage->width;
        image->height = tileImage->height;
        image->depth = tileImage->depth;
    }
    // Planes are taken over, not copied, and may still be memory of the codec. Before that codec
    // is destroyed, the image has to go through kestImageDropBorrowedPlanes.
    kestImageStealPlanes(image, tileImage, alpha ? KEST_PLANES_A : KEST_PLANES_YUV);
    return KEST_RESULT_OK;
}

// Chooses between leaving the tile where it is, copying it into an output image, and handing its
// planes over. cellIndex is the tile's position within its category.
kestResult placeTile(kestDecoder * decoder, uint32_t category, uint32_t cellIndex, kestTile * tile)
{
    kestDecoderData * data = decoder->data;
    const kestTileInfo * info = &data->tileInfos[category];
    if (kestIsSampleTransformInputCategory(category)) {
        return KEST_RESULT_OK; // read later by the sample transform
    }
    const bool isGrid = info->grid.rows != 0 && info->grid.columns != 0;
    // With a sample transform even a single tile is copied, because the transform is later given
    // decoder->image as its target and planes borrowed from a codec must not be written.
    if (isGrid || sampleTransformInUse(data)) {
        kestImage * destination = decoder->image;
        if (category == KEST_INPUT_CATEGORY_GAIN_MAP) {
            if (!decoder->image->gainMap || !decoder->image->gainMap->image) {
                return KEST_RESULT_INTERNAL_ERROR;
            }
            destination = decoder->image->gainMap->image;
        }
        // Tiles of a category are decoded in ascending order, so cell 0 comes first and the output
        // is prepared exactly before the first copy. Changing the decoding order would break this.
        if (cellIndex == 0) {
            KEST_CHECK_RESULT(kestDecoderPrepareGridOutput(data, info, destination, &data->cicpSet));
        }
        return kestDecoderCopyTileToGrid(data, info, destination, tile, cellIndex);
    }
    // Outside a grid there is nothing that says how several tiles fit together, so more than one
    // here means inconsistent tile data.
    if (info->tileCount != 1) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    return placeWholeTile(decoder, category, tile);
}

// Leaves in tile->image a picture of the size the tile is expected to have, with full-range alpha.
// The steps must stay in this order: decode, convert alpha, then scale.
kestResult decodeTile(kestDecoder * decoder, uint32_t category, kestTile * tile, kestDecodeSample * sample)
{
    kestDecoderData * data = decoder->data;
    kestCodec * codec = tile->codec;
    // Set before every decode rather than at creation, so changes the caller makes to the decoder
    // between images take effect on existing codecs. A maxThreads of 0 or less becomes 1.
    codec->maxThreads = decoder->maxThreads > 0 ? static_cast<uint32_t>(decoder->maxThreads) : 1;
    codec->imageSizeLimit = decoder->imageSizeLimit;
    codec->imageDimensionLimit = decoder->imageDimensionLimit;
    const kestBool alpha = kestIsAlphaCategory(category) ? KEST_TRUE : KEST_FALSE;
    kestBool isLimitedRangeAlpha = KEST_FALSE;
    if (!codec->getNextImage(codec, sample, alpha, &isLimitedRangeAlpha, tile->image)) {
        kestDiagnosticsPrintf(data->diag, "tile->codec->getNextImage() failed");
        return categoryDecodeFailure(category);
    }
    if (alpha && isLimitedRangeAlpha) {
        KEST_CHECK_RESULT(convertLimitedRangeAlpha(tile->image, data->diag));
    }
    // The coded picture may differ in size from what the container declares for the tile. Scaling
    // it here lets placement rely on tile->width and tile->height. A scaling failure is reported
    // as a decode failure of the category, in place of the scaler's own result.
    if (tile->image->width != tile->width || tile->image->height != tile->height) {
        const kestResult result = kestImageScaleWithLimit(tile->image, tile->width, tile->height, decoder->imageSizeLimit,
                                                          decoder->imageDimensionLimit, data->diag);
        if (result != KEST_RESULT_OK) {
            return categoryDecodeFailure(category);
        }
    }
    return KEST_RESULT_OK;
}

// The decode phase: every undecoded tile whose sample n is complete, in category order.
kestResult decodeTiles(kestDecoder * decoder, uint32_t n)
{
    kestDecoderData * data = decoder->data;
    for (uint32_t c = 0; c < KEST_INPUT_CATEGORY_COUNT; ++c) {
        kestTileInfo & info = data->tileInfos[c];
        while (info.decodedTileCount < info.tileCount) {
            // Taken before the count moves on, so the first tile of a category is placed as cell
            // 0.
            const uint32_t cellIndex = info.decodedTileCount;
            kestTile * tile = tileAt(data, info.firstTileIndex + cellIndex);
            kestDecodeSample * sample = kestArrayAt<kestDecodeSample>(&tile->input->samples, n);
            // Fewer bytes than the sample's declared size means fetchSamples stopped at or before
            // this tile. That is expected only in incremental mode; otherwise the fetch would
            // already have returned an error.
            if (sample->data.size < sample->size) {
                if (!decoder->allowIncremental) {
                    return KEST_RESULT_INTERNAL_ERROR;
                }
                break; // its bytes have not arrived; the next call continues here
            }
            KEST_CHECK_RESULT(decodeTile(decoder, c, tile, sample));
            ++info.decodedTileCount;
            KEST_CHECK_RESULT(placeTile(decoder, c, cellIndex, tile));
        }
    }
    return KEST_RESULT_OK;
}

// An image left incomplete: the result that tells the caller whether to wait for more bytes.
kestResult incompleteImageResult(const kestDecoder * decoder, const kestResult categoryResults[KEST_INPUT_CATEGORY_COUNT])
{
    if (!decoder->allowIncremental) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    // Waiting is reported only if some category really lacks bytes and no other has failed. Colour
    // OK with alpha waiting gives WAITING_ON_IO. All categories OK and still an incomplete image
    // is a contradiction, so it gives an internal error instead of making the caller wait forever.
    bool waiting = false;
    for (uint32_t c = 0; c < KEST_INPUT_CATEGORY_COUNT; ++c) {
        if (categoryResults[c] == KEST_RESULT_WAITING_ON_IO) {
            waiting = true;
        } else if (categoryResults[c] != KEST_RESULT_OK) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
    }
    return waiting ? KEST_RESULT_WAITING_ON_IO : KEST_RESULT_INTERNAL_ERROR;
}

} // namespace

// Checks the choice against the tile before creating anything, then copies the tile's decoding
// settings into the new codec. The caller owns the result. The codec keeps the diag pointer, so
// that record must live as long as the codec does.
kestResult kestDecoderCreateCodec(kestCodecChoice codecChoice, const kestTile * tile, kestDiagnostics * diag, kestCodec ** codec)
{
    if (!kestCodecIsAvailable(codecChoice, KEST_CODEC_FLAG_CAN_DECODE)) {
        kestDiagnosticsPrintf(diag, "Tile type is %s but there is no compatible codec available to decode it", kestCodecConfigurationName(tile->codecType));
        return KEST_RESULT_NO_CODEC_AVAILABLE;
    }
    // An explicitly chosen codec is accepted for AV1 tiles only; other tile types need the
    // automatic choice.
    if (codecChoice != KEST_CODEC_CHOICE_AUTO && tile->codecType != KEST_CODEC_TYPE_AV1) {
        kestDiagnosticsPrintf(diag, "Tile type is %s but incompatible %s codec was explicitly set as decoding implementation",
                              kestCodecConfigurationName(tile->codecType), kestCodecName(codecChoice, KEST_CODEC_FLAG_CAN_DECODE));
        return KEST_RESULT_DECODE_COLOR_FAILED;
    }
    KEST_CHECK_RESULT(kestCodecCreate(codecChoice, KEST_CODEC_FLAG_CAN_DECODE, codec));
    if (!*codec) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    (*codec)->diag = diag;
    (*codec)->operatingPoint = tile->operatingPoint;
    (*codec)->allLayers = tile->input->allLayers;
    return KEST_RESULT_OK;
}

// A category without tiles compares 0 with 0 and so counts as complete.
bool kestDecoderImageIsComplete(const kestDecoderData * data)
{
    for (const kestTileInfo & info : data->tileInfos) {
        if (info.decodedTileCount != info.tileCount) {
            return false;
        }
    }
    return true;
}

// Returns decoding to its starting state: no codecs and no decoded tiles. A null codec on tile 0
// is also the sign by which kestDecoderNextImage knows to create codecs again.
void kestDecoderFlushCodecs(kestDecoderData * data)
{
    for (uint32_t i = 0; i < data->tiles.count; ++i) {
        kestTile * tile = tileAt(data, i);
        // Tile planes may point into codec memory, so they are released while the codecs still
        // exist.
        kestImageFreePlanes(tile->image, KEST_PLANES_ALL);
        // Only codecs owned by the tile are destroyed here. Shared ones are reached through many
        // tiles and must be destroyed once, after the loop. A tile without a codec passes through
        // as well: either null matches an unset shared pointer or there is nothing to keep.
        if (tile->codec != data->codec && tile->codec != data->codecAlpha) {
            kestCodecDestroy(tile->codec);
        }
        tile->codec = nullptr;
    }
    for (kestTileInfo & info : data->tileInfos) {
        info.decodedTileCount = 0;
    }
    kestCodecDestroy(data->codec);
    data->codec = nullptr;
    kestCodecDestroy(data->codecAlpha);
    data->codecAlpha = nullptr;
}

// Planes borrowed from a codec die with it: the image must not keep pointers to them.
void kestImageDropBorrowedPlanes(kestImage * image)
{
    if (!image) {
        return;
    }
    // Colour and alpha are tested separately because their ownership can differ: after a
    // limited-range conversion the alpha plane is owned while the colour planes may still be
    // borrowed.
    if (!image->imageOwnsYUVPlanes) {
        kestImageFreePlanes(image, KEST_PLANES_YUV);
    }
    if (!image->imageOwnsAlphaPlane) {
        kestImageFreePlanes(image, KEST_PLANES_A);
    }
    if (image->gainMap) {
        kestImageDropBorrowedPlanes(image->gainMap->image);
    }
}

extern "C" {

// Advances by one image: fetch the samples, decode and place the tiles, then apply any sample
// transform. If bytes are missing in incremental mode, it returns WAITING_ON_IO and keeps its
// progress, and calling it again continues with the same image.
kestResult kestDecoderNextImage(kestDecoder * decoder)
{
    kestDiagnosticsClearError(&decoder->diag);
    kestDecoderData * data = decoder->data;
    if (!data || data->tiles.count == 0) {
        return KEST_RESULT_NO_CONTENT;
    }
    if (!decoder->io || !decoder->io->read) {
        return KEST_RESULT_IO_NOT_SET;
    }
    // Full counts are left over from the previous image and are cleared to begin the next. Partial
    // counts are kept, since they mark where an interrupted image resumes.
    if (kestDecoderImageIsComplete(data)) {
        for (kestTileInfo & info : data->tileInfos) {
            info.decodedTileCount = 0;
        }
    }
    // The categories' runs lie back to back in the tile array, so the end of the last run must
    // equal the tile count. For example, runs of 4 and 1 tiles need exactly 5 in the array.
    const kestTileInfo & last = data->tileInfos[KEST_INPUT_CATEGORY_COUNT - 1];
    if (data->tiles.count != last.firstTileIndex + last.tileCount) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    // imageIndex moves only after the image is complete, so a retry computes the same n. An
    // imageIndex of -1 gives sample 0.
    const uint32_t n = static_cast<uint32_t>(decoder->imageIndex + 1);
    if (!tileAt(data, 0)->codec) {
        KEST_CHECK_RESULT(createCodecs(decoder));
    }

    kestResult categoryResults[KEST_INPUT_CATEGORY_COUNT];
    KEST_CHECK_RESULT(fetchSamples(decoder, n, categoryResults));
    KEST_CHECK_RESULT(decodeTiles(decoder, n));
    if (!kestDecoderImageIsComplete(data)) {
        return incompleteImageResult(decoder, categoryResults);
    }
    for (kestResult result : categoryResults) {
        if (result != KEST_RESULT_OK) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
    }
    // Runs after every tile is in place, because the expression may read any of the inputs.
    if (data->tileInfos[KEST_INPUT_CATEGORY_COLOR].tileCount != 0 && sampleTransformInUse(data)) {
        KEST_CHECK_RESULT(kestDecoderApplySampleTransform(decoder, decoder->image));
    }
    decoder->imageIndex = static_cast<int32_t>(n);
    if (data->sourceSampleTable) {
        return kestDecoderNthImageTiming(decoder, n, &decoder->imageTiming);
    }
    return KEST_RESULT_OK;
}

// Parses and decodes a single image, then copies it, so the caller's image does not rely on planes
// the decoder may have borrowed from a codec.
kestResult kestDecoderRead(kestDecoder * decoder, kestImage * image)
{
    KEST_CHECK_RESULT(kestDecoderParse(decoder));
    KEST_CHECK_RESULT(kestDecoderNextImage(decoder));
    return kestImageCopy(image, decoder->image, KEST_PLANES_ALL);
}

// Errors are cleared before the input is set, so a failure at that step is not reported with a
// message from an earlier call.
kestResult kestDecoderReadMemory(kestDecoder * decoder, kestImage * image, const uint8_t * data, size_t size)
{
    kestDiagnosticsClearError(&decoder->diag);
    KEST_CHECK_RESULT(kestDecoderSetIOMemory(decoder, data, size));
    return kestDecoderRead(decoder, image);
}

kestResult kestDecoderReadFile(kestDecoder * decoder, kestImage * image, const char * filename)
{
    kestDiagnosticsClearError(&decoder->diag);
    KEST_CHECK_RESULT(kestDecoderSetIOFile(decoder, filename));
    return kestDecoderRead(decoder, image);
}

} // extern "C"
