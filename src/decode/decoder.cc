// The decoder object: creation with its defaults, input sources, and the lifetime of the
// private state.
#include "decode/decoder.h"

#include <cstring>

#include "core/memory.h"

namespace {

// Builds, empties and frees the decoder's private state, and attaches the input source it reads
// from. Creation zero-fills the state, so teardown can run on one that is only partly built. The
// codecs in the state may be shared by several tiles: clearing the tiles leaves those alone, and
// destroying the state frees them afterwards. A cleanup drops the parsed state but keeps the input
// source, which goes when it is replaced or when the decoder is destroyed.
constexpr uint32_t fourCC(const char * s)
{
    // The first character lands in the top byte, so "avif" gives 0x61766966. Going through uint8_t
    // keeps a character of 0x80 or above from being sign-extended over the other bytes.
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24) | (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

void destroyTile(kestDecoderData * data, kestTile * tile)
{
    kestCodecDecodeInputDestroy(tile->input);
    // A shared codec may be in use by other tiles, so it is left for kestDecoderDataDestroy;
    // freeing it here would free it again there.
    if (tile->codec != data->codec && tile->codec != data->codecAlpha) {
        kestCodecDestroy(tile->codec);
    }
    kestImageDestroy(tile->image);
    memset(tile, 0, sizeof(*tile));
}

void destroyItemBytes(kestArray * tables)
{
    for (uint32_t t = 0; t < tables->count; ++t) {
        kestArray & entries = kestArrayAt<kestItemBytesTable>(tables, t)->entries;
        for (uint32_t i = 0; i < entries.count; ++i) {
            kestItemBytes * bytes = kestArrayAt<kestItemBytes>(&entries, i);
            // Bytes that are only a view belong to the source or the 'idat' and must not be freed
            // here.
            if (bytes->ownsData) {
                kestRWDataFree(&bytes->data);
            }
        }
        kestArrayDestroy(&entries);
    }
    kestArrayDestroy(tables);
}

} // namespace

kestDecoderData * kestDecoderDataCreate(kestDiagnostics * diag)
{
    // The owner runs kestDecoderDataDestroy on each early return below, so a failure halfway frees
    // what was already made. release() then hands the finished state to the caller.
    Owned<kestDecoderData, kestDecoderDataDestroy> data(kestAllocZeroed<kestDecoderData>());
    if (!data) {
        return nullptr;
    }
    data->diag = diag;
    data->meta = kestMetaCreate();
    if (!data->meta || !kestArrayCreate(&data->tracks, sizeof(kestTrack), 2) ||
        !kestArrayCreate(&data->tiles, sizeof(kestTile), 8)) {
        return nullptr;
    }
    return data.release();
}

void kestDecoderDataClearTiles(kestDecoderData * data)
{
    for (uint32_t i = 0; i < data->tiles.count; ++i) {
        destroyTile(data, kestArrayAt<kestTile>(&data->tiles, i));
    }
    data->tiles.count = 0; // destroyTile left every element zero, so the invariant holds
    for (kestTileInfo & info : data->tileInfos) {
        info.tileCount = 0;
        info.decodedTileCount = 0;
    }
}

void kestDecoderDataClearSelection(kestDecoderData * data)
{
    // The cells array is freed but not the items it points to, which belong to the meta. The
    // configurations are borrowed as well, so they are just forgotten.
    for (uint32_t c = 0; c < KEST_INPUT_CATEGORY_COUNT; ++c) {
        if (kestMadeUpAlphaGrid * grid = data->madeUpAlphaGrids[c]) {
            kestFree(grid->cells);
            kestFree(grid);
            data->madeUpAlphaGrids[c] = nullptr;
        }
        data->gridCodecConfigurations[c] = nullptr;
    }
}

void kestDecoderDataDestroy(kestDecoderData * data)
{
    if (!data) {
        return;
    }
    if (data->tiles.elements) {
        kestDecoderDataClearTiles(data);
    }
    kestDecoderDataClearSelection(data);
    kestArrayDestroy(&data->sampleTransformExpression);
    destroyItemBytes(&data->itemBytes);
    kestArrayDestroy(&data->tiles);
    // The shared codecs are freed here, once, after the tiles that pointed to them are gone.
    kestCodecDestroy(data->codec);
    kestCodecDestroy(data->codecAlpha);
    kestTrackArrayDestroy(&data->tracks);
    kestMetaDestroyIfAny(data->meta);
    kestArrayDestroy(&data->compatibleBrands);
    kestFree(data);
}

bool kestDecoderDataHasBrand(const kestDecoderData * data, const char * brand)
{
    if (data->majorBrand == fourCC(brand)) {
        return true;
    }
    for (uint32_t i = 0; i < data->compatibleBrands.count; ++i) {
        // Brands are packed four bytes apart, so brand 2 starts at byte 8. They are compared as
        // bytes, with no terminator expected.
        if (memcmp(kestArrayAt<uint8_t>(&data->compatibleBrands, 0) + 4 * i, brand, 4) == 0) {
            return true;
        }
    }
    return false;
}

void kestDecoderCleanup(kestDecoder * decoder)
{
    kestDecoderDataDestroy(decoder->data);
    decoder->data = nullptr;
    kestImageDestroy(decoder->image);
    decoder->image = nullptr;
    kestDiagnosticsClearError(&decoder->diag);
}

extern "C" {

kestDecoder * kestDecoderCreate(void)
{
    kestDecoder * decoder = kestAllocZeroed<kestDecoder>();
    if (!decoder) {
        return nullptr;
    }
    // Fields not set here stay zero from the allocation, so a new decoder has no source, state or
    // image.
    decoder->maxThreads = 1;
    decoder->imageSizeLimit = KEST_DEFAULT_IMAGE_SIZE_LIMIT;
    decoder->imageDimensionLimit = KEST_DEFAULT_IMAGE_DIMENSION_LIMIT;
    decoder->imageCountLimit = KEST_DEFAULT_IMAGE_COUNT_LIMIT;
    decoder->strictFlags = KEST_STRICT_ENABLED;
    decoder->imageContentToDecode = KEST_IMAGE_CONTENT_COLOR_AND_ALPHA;
    return decoder;
}

void kestDecoderDestroy(kestDecoder * decoder)
{
    if (!decoder) {
        return;
    }
    kestDecoderCleanup(decoder);
    kestIODestroy(decoder->io);
    kestFree(decoder);
}

void kestDecoderSetIO(kestDecoder * decoder, kestIO * io)
{
    // The decoder owns its source, so the previous one is destroyed. Setting the same source again
    // must not destroy it, or the decoder would keep a dangling pointer.
    if (decoder->io != io) {
        kestIODestroy(decoder->io);
    }
    decoder->io = io;
}

kestResult kestDecoderSetIOMemory(kestDecoder * decoder, const uint8_t * data, size_t size)
{
    kestIO * io = kestIOCreateMemoryReader(data, size);
    // On failure the decoder keeps the source it had.
    if (!io) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    kestDecoderSetIO(decoder, io);
    return KEST_RESULT_OK;
}

kestResult kestDecoderSetIOFile(kestDecoder * decoder, const char * filename)
{
    kestIO * io = kestIOCreateFileReader(filename);
    if (!io) {
        return KEST_RESULT_IO_ERROR;
    }
    kestDecoderSetIO(decoder, io);
    return KEST_RESULT_OK;
}

} // extern "C"
