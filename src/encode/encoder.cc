// The encoder object: creation with its defaults, destruction of everything it accumulated, and
// the effective settings of each frame with the rules for what may change between frames.
#include "encode/encoder.h"

#include "core/memory.h"

namespace {

constexpr uint32_t kInitialItemCapacity = 8;
// Upper limit on the tile count when tiling is automatic. It is below the limit of 32 in
// kestEncoderAutoTiles, so this budget is the one that binds.
constexpr int32_t kAutoTileBudget = 8;

int32_t clampInt(int32_t v, int32_t lo, int32_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// Compares numerators and denominators as stored, without reducing them: 1/2 and 2/4 count as
// different scalings.
bool sameScaling(const kestScalingMode & a, const kestScalingMode & b)
{
    return a.horizontal.n == b.horizontal.n && a.horizontal.d == b.horizontal.d && a.vertical.n == b.vertical.n &&
           a.vertical.d == b.vertical.d;
}

// Gives 0 for both 0 and 1, and rounds down otherwise: 7 gives 2 and 8 gives 3.
uint32_t floorLog2(uint64_t v)
{
    uint32_t log2 = 0;
    while (v > 1) {
        v >>= 1;
        ++log2;
    }
    return log2;
}

} // namespace

// Maps the truncated average of the pair linearly from quantizer 0..63 to quality 100..0. For 10
// and 30 the average is 20, and (43 * 100 + 31) / 63 gives 68.
int32_t kestQualityFromQuantizers(int32_t minQuantizer, int32_t maxQuantizer)
{
    const int32_t sum = minQuantizer + maxQuantizer;
    // A negative average would push the result above 100. A sum of -1 can pass, because integer
    // division truncates it to 0, which also yields 100.
    if (sum < -1) {
        return 100;
    }
    int32_t q = sum / 2;
    // Keeps 63 - q from going negative, which the unsigned cast below would turn into a huge
    // value. Adding 31, half of 63, rounds to the nearest quality.
    q = q < 63 ? q : 63;
    return static_cast<int32_t>(static_cast<uint32_t>((63 - q) * 100 + 31) / 63u);
}

// Picks a power-of-two tile count from the area and splits it by aspect ratio. With a budget of 8,
// 1920 x 1080 gives 8 tiles, ratio 1 and diff 3, so 2 rows by 4 columns. 4096 x 512 also gives 8
// tiles, but its ratio of 8 uses up all three doublings, so 1 row by 8 columns.
void kestEncoderAutoTiles(int32_t tileBudget, uint32_t width, uint32_t height, int32_t * rowsLog2, int32_t * colsLog2)
{
    *rowsLog2 = 0;
    *colsLog2 = 0;
    // Both outputs are already 0 here, meaning a single tile. The zero checks also protect the
    // division that computes the ratio.
    if (tileBudget < 2 || width == 0 || height == 0) {
        return;
    }
    // One tile per 512 x 512 pixels, within the budget and libaom's 32.
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    // Rounds up, so any non-empty image gets at least one tile and one pixel beyond 262144 asks
    // for a second.
    uint64_t maxTiles = (pixels + 262143) / 262144;
    maxTiles = maxTiles < static_cast<uint64_t>(tileBudget) ? maxTiles : static_cast<uint64_t>(tileBudget);
    maxTiles = maxTiles < 32 ? maxTiles : 32;
    const int32_t tilesLog2 = static_cast<int32_t>(floorLog2(maxTiles));
    const uint32_t ratio = width >= height ? width / height : height / width;
    int32_t diff = tilesLog2 - static_cast<int32_t>(floorLog2(ratio));
    diff = diff < 0 ? 0 : diff;
    // Split the long side first, then both sides evenly.
    if (width >= height) {
        *rowsLog2 = diff / 2;
        *colsLog2 = tilesLog2 - diff / 2;
    } else {
        *colsLog2 = diff / 2;
        *rowsLog2 = tilesLog2 - diff / 2;
    }
}

// Resolves defaults and ranges into encoder->data. It must run before kestEncoderDetectChanges and
// kestEncoderRememberSettings, which read the results from there. firstCell is read only when
// autoTiling is on.
void kestEncoderComputeEffectiveSettings(kestEncoder * encoder, const kestImage * firstCell)
{
    kestEncoderData * data = encoder->data;
    data->quality = encoder->quality == KEST_QUALITY_DEFAULT ? kestQualityFromQuantizers(encoder->minQuantizer, encoder->maxQuantizer)
                                                              : clampInt(encoder->quality, 0, 100);
    if (encoder->qualityAlpha == KEST_QUALITY_DEFAULT) {
        // Alpha follows the colour quality unless the caller narrowed the alpha quantizers, in
        // which case that pair decides.
        const bool defaultQuantizers = encoder->minQuantizerAlpha == KEST_QUANTIZER_BEST_QUALITY &&
                                       encoder->maxQuantizerAlpha == KEST_QUANTIZER_WORST_QUALITY;
        data->qualityAlpha = defaultQuantizers ? data->quality : kestQualityFromQuantizers(encoder->minQuantizerAlpha, encoder->maxQuantizerAlpha);
    } else {
        data->qualityAlpha = clampInt(encoder->qualityAlpha, 0, 100);
    }
    // Falls back to the effective colour quality, so data->quality has to be settled first.
    data->qualityGainMap = encoder->qualityGainMap == KEST_QUALITY_DEFAULT ? data->quality : clampInt(encoder->qualityGainMap, 0, 100);

    data->tileRowsLog2 = clampInt(encoder->tileRowsLog2, 0, 6);
    data->tileColsLog2 = clampInt(encoder->tileColsLog2, 0, 6);
    // Automatic tiling overwrites the explicit tile values clamped above.
    if (encoder->autoTiling) {
        kestEncoderAutoTiles(kAutoTileBudget, firstCell->width, firstCell->height, &data->tileRowsLog2, &data->tileColsLog2);
    }
}

// Returns KEST_FALSE when a setting that must stay fixed between frames differs. Otherwise changes
// receives one bit for each adjustable setting that differs. Before the first
// kestEncoderRememberSettings there is nothing to compare, so anything is accepted with no bits
// set.
kestBool kestEncoderDetectChanges(const kestEncoder * encoder, kestEncoderChanges * changes)
{
    const kestEncoderData * data = encoder->data;
    const kestEncoderSettings & last = data->lastEncoder;
    *changes = 0;
    if (!last.set) {
        return KEST_TRUE;
    }
    if (last.codecChoice != encoder->codecChoice || last.maxThreads != encoder->maxThreads || last.speed != encoder->speed ||
        last.keyframeInterval != encoder->keyframeInterval || last.timescale != encoder->timescale ||
        last.repetitionCount != encoder->repetitionCount || last.extraLayerCount != encoder->extraLayerCount) {
        return KEST_FALSE;
    }
    struct Change {
        bool changed;
        kestEncoderChanges bit;
    };
    // Quality and tiling are compared by effective value, so replacing a default with the explicit
    // number it resolves to is no change. Codec-specific options have no remembered copy: their
    // bit is set whenever the store holds entries.
    const Change checks[] = {
        { data->lastQuality != data->quality, KEST_ENCODER_CHANGE_QUALITY },
        { data->lastQualityAlpha != data->qualityAlpha, KEST_ENCODER_CHANGE_QUALITY_ALPHA },
        { last.minQuantizer != encoder->minQuantizer, KEST_ENCODER_CHANGE_MIN_QUANTIZER },
        { last.maxQuantizer != encoder->maxQuantizer, KEST_ENCODER_CHANGE_MAX_QUANTIZER },
        { last.minQuantizerAlpha != encoder->minQuantizerAlpha, KEST_ENCODER_CHANGE_MIN_QUANTIZER_ALPHA },
        { last.maxQuantizerAlpha != encoder->maxQuantizerAlpha, KEST_ENCODER_CHANGE_MAX_QUANTIZER_ALPHA },
        { data->lastTileRowsLog2 != data->tileRowsLog2, KEST_ENCODER_CHANGE_TILE_ROWS_LOG2 },
        { data->lastTileColsLog2 != data->tileColsLog2, KEST_ENCODER_CHANGE_TILE_COLS_LOG2 },
        { !sameScaling(last.scalingMode, encoder->scalingMode), KEST_ENCODER_CHANGE_SCALING_MODE },
        { encoder->csOptions->entries.count > 0, KEST_ENCODER_CHANGE_CODEC_SPECIFIC },
    };
    for (const Change & check : checks) {
        if (check.changed) {
            *changes |= check.bit;
        }
    }
    // The recipe is fixed too, but it is checked last, so changes may already hold bits when this
    // returns KEST_FALSE.
    return last.sampleTransformRecipe == encoder->sampleTransformRecipe ? KEST_TRUE : KEST_FALSE;
}

// Copies the quantizers as the caller set them. The resolved quality and tile values are not
// included; they stay in encoder->data.
kestCodecEncodeSettings kestEncoderCodecSettings(const kestEncoder * encoder)
{
    kestCodecEncodeSettings settings;
    settings.maxThreads = encoder->maxThreads;
    settings.speed = encoder->speed;
    settings.keyframeInterval = encoder->keyframeInterval;
    settings.extraLayerCount = encoder->extraLayerCount;
    settings.minQuantizer = encoder->minQuantizer;
    settings.maxQuantizer = encoder->maxQuantizer;
    settings.minQuantizerAlpha = encoder->minQuantizerAlpha;
    settings.maxQuantizerAlpha = encoder->maxQuantizerAlpha;
    settings.scalingMode = encoder->scalingMode;
    return settings;
}

// Call this after kestEncoderDetectChanges for the same frame; calling it earlier would make the
// frame compare equal to itself. A setting added to the comparison there needs its copy here.
void kestEncoderRememberSettings(kestEncoder * encoder)
{
    kestEncoderData * data = encoder->data;
    kestEncoderSettings & last = data->lastEncoder;
    last.set = KEST_TRUE;
    last.codecChoice = encoder->codecChoice;
    last.maxThreads = encoder->maxThreads;
    last.speed = encoder->speed;
    last.keyframeInterval = encoder->keyframeInterval;
    last.timescale = encoder->timescale;
    last.repetitionCount = encoder->repetitionCount;
    last.extraLayerCount = encoder->extraLayerCount;
    last.minQuantizer = encoder->minQuantizer;
    last.maxQuantizer = encoder->maxQuantizer;
    last.minQuantizerAlpha = encoder->minQuantizerAlpha;
    last.maxQuantizerAlpha = encoder->maxQuantizerAlpha;
    last.scalingMode = encoder->scalingMode;
    last.sampleTransformRecipe = encoder->sampleTransformRecipe;
    // These are the resolved values, matching what the comparison reads.
    data->lastQuality = data->quality;
    data->lastQualityAlpha = data->qualityAlpha;
    data->lastTileRowsLog2 = data->tileRowsLog2;
    data->lastTileColsLog2 = data->tileColsLog2;
}

namespace {

// Also cleans up a partly built object, relying on members that were never reached still being
// zero.
void destroyEncoderData(kestEncoderData * data)
{
    if (!data) {
        return;
    }
    // Items live in the array's storage, so they are destroyed before the array itself.
    for (uint32_t i = 0; i < data->items.count; ++i) {
        kestEncoderItemDestroy(kestArrayAt<kestEncoderItem>(&data->items, i));
    }
    kestArrayDestroy(&data->items);
    kestArrayDestroy(&data->frames);
    kestArrayDestroy(&data->alternativeItemIDs);
    if (data->imageMetadata) {
        kestImageDestroy(data->imageMetadata);
    }
    if (data->altImageMetadata) {
        kestImageDestroy(data->altImageMetadata);
    }
    kestFree(data);
}

kestEncoderData * createEncoderData()
{
    kestEncoderData * data = kestAllocZeroed<kestEncoderData>();
    if (!data) {
        return nullptr;
    }
    // The chain stops at the first failure, leaving later members zeroed for destroyEncoderData.
    const bool ok = kestArrayCreate(&data->items, sizeof(kestEncoderItem), kInitialItemCapacity) &&
                    kestArrayCreate(&data->frames, sizeof(kestEncoderFrame), 1) &&
                    kestArrayCreate(&data->alternativeItemIDs, sizeof(uint16_t), 1) &&
                    (data->imageMetadata = kestImageCreateEmpty()) != nullptr &&
                    (data->altImageMetadata = kestImageCreateEmpty()) != nullptr;
    if (!ok) {
        destroyEncoderData(data);
        return nullptr;
    }
    return data;
}

} // namespace

extern "C" {

kestEncoder * kestEncoderCreate(void)
{
    // Fields not assigned below start at zero, so automatic tiling is off.
    kestEncoder * encoder = kestAllocZeroed<kestEncoder>();
    if (!encoder) {
        return nullptr;
    }
    encoder->codecChoice = KEST_CODEC_CHOICE_AUTO;
    encoder->maxThreads = 1;
    encoder->speed = KEST_SPEED_DEFAULT;
    encoder->timescale = 1;
    encoder->repetitionCount = KEST_REPETITION_COUNT_INFINITE;
    encoder->quality = KEST_QUALITY_DEFAULT;
    encoder->qualityAlpha = KEST_QUALITY_DEFAULT;
    encoder->qualityGainMap = KEST_QUALITY_DEFAULT;
    encoder->minQuantizer = KEST_QUANTIZER_BEST_QUALITY;
    encoder->maxQuantizer = KEST_QUANTIZER_WORST_QUALITY;
    encoder->minQuantizerAlpha = KEST_QUANTIZER_BEST_QUALITY;
    encoder->maxQuantizerAlpha = KEST_QUANTIZER_WORST_QUALITY;
    encoder->scalingMode = { { 1, 1 }, { 1, 1 } };
    encoder->data = createEncoderData();
    // Skipped when the data could not be created, so the single check below catches both failures.
    encoder->csOptions = encoder->data ? kestCodecSpecificOptionsCreate() : nullptr;
    if (!encoder->csOptions) {
        kestEncoderDestroy(encoder);
        return nullptr;
    }
    return encoder;
}

// Requires a non-null encoder, but its members may be null when kestEncoderCreate gives up
// halfway.
void kestEncoderDestroy(kestEncoder * encoder)
{
    kestCodecSpecificOptionsDestroy(encoder->csOptions);
    destroyEncoderData(encoder->data);
    kestFree(encoder);
}

kestResult kestEncoderSetCodecSpecificOption(kestEncoder * encoder, const char * key, const char * value)
{
    return kestCodecSpecificOptionsSet(encoder->csOptions, key, value);
}

// Reads a counter that stays 0 until an encode stores a size in it.
uint64_t kestEncoderGetGainMapSizeBytes(kestEncoder * encoder)
{
    return encoder->data->gainMapSizeBytes;
}

} // extern "C"
