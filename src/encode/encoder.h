// The encoder's private state: the items of the file being written, the frames added so far and
// the settings remembered from the previous frame.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "codec/option_store.h"
#include "container/properties.h"
#include "core/array.h"
#include "kest/kest.h"

struct kestItemPropertyAssociation {
    uint8_t index; // 1-based index into 'ipco'
    kestBool essential;
};

struct kestEncoderItem {
    uint16_t id;
    char type[4];
    kestCodec * codec; // owned; coded items only
    kestArray encodeOutput; // kestEncodeSample, one per frame (per layer for layered images)
    kestRWData metadataPayload; // grid, 'tmap', 'sato', Exif and XMP payloads
    kestCodecConfigurationBox av1C; // from the first sample's sequence header, at finish
    uint32_t cellIndex;
    kestInputCategory category;
    kestBool hiddenImage;
    const char * infeName;
    size_t infeNameSize; // with the terminating NUL
    const char * infeContentType;
    size_t infeContentTypeSize;
    kestArray mdatFixups; // uint64_t output positions of this item's 32-bit data offsets
    uint16_t irefToID;
    const char * irefType;
    uint32_t gridCols;
    uint32_t gridRows;
    uint32_t gridWidth;
    uint32_t gridHeight;
    uint32_t extraLayerCount;
    uint16_t dimgFromID; // the derived item ('grid', 'tmap', 'sato') this item is an input of
    kestArray ipma; // kestItemPropertyAssociation
};

struct kestEncoderFrame {
    uint64_t durationInTimescales;
};

// The settings that the next add call compares against.
struct kestEncoderSettings {
    kestBool set;
    kestCodecChoice codecChoice;
    int32_t maxThreads;
    int32_t speed;
    int32_t keyframeInterval;
    uint64_t timescale;
    int32_t repetitionCount;
    uint32_t extraLayerCount;
    int32_t minQuantizer;
    int32_t maxQuantizer;
    int32_t minQuantizerAlpha;
    int32_t maxQuantizerAlpha;
    kestScalingMode scalingMode;
    kestSampleTransformRecipe sampleTransformRecipe;
};

struct kestEncoderData {
    kestArray items; // kestEncoderItem, in creation (= ID) order
    kestArray frames; // kestEncoderFrame
    int32_t quality; // effective values of the current frame
    int32_t qualityAlpha;
    int32_t qualityGainMap;
    int32_t tileRowsLog2;
    int32_t tileColsLog2;
    kestEncoderSettings lastEncoder;
    int32_t lastQuality;
    int32_t lastQualityAlpha;
    int32_t lastTileRowsLog2;
    int32_t lastTileColsLog2;
    kestImage * imageMetadata; // first cell of the first frame, without planes
    kestImage * altImageMetadata; // the gain map's alternate rendition
    uint16_t lastItemID;
    uint16_t primaryItemID;
    kestArray alternativeItemIDs; // uint16_t, written as an 'altr' group
    kestBool singleImage;
    kestBool alphaPresent;
    uint64_t gainMapSizeBytes;
    const char * imageItemType; // "av01"
    const char * configPropertyName; // "av1C"
};

// Effective settings and the rules for what may change between frames.
void kestEncoderComputeEffectiveSettings(kestEncoder * encoder, const kestImage * firstCell);
kestBool kestEncoderDetectChanges(const kestEncoder * encoder, kestEncoderChanges * changes);
void kestEncoderRememberSettings(kestEncoder * encoder);
// The settings the codecs are configured from, as the encoder holds them now.
kestCodecEncodeSettings kestEncoderCodecSettings(const kestEncoder * encoder);
void kestEncoderAutoTiles(int32_t tileBudget, uint32_t width, uint32_t height, int32_t * rowsLog2, int32_t * colsLog2);
// The quality a (min, max) quantizer pair stands for.
int32_t kestQualityFromQuantizers(int32_t minQuantizer, int32_t maxQuantizer);

// Items (add_image_items.cc).
kestEncoderItem * kestEncoderCreateItem(kestEncoderData * data, const char * type, const char * name, size_t nameSize, uint32_t cellIndex);
void kestEncoderItemDestroy(kestEncoderItem * item);
kestEncoderItem * kestEncoderFindItem(const kestEncoderData * data, uint16_t id);

// The worker behind every add call (add_image.cc).
kestResult kestEncoderAddImageInternal(kestEncoder * encoder,
                                       uint32_t gridCols,
                                       uint32_t gridRows,
                                       const kestImage * const * cellImages,
                                       uint64_t durationInTimescales,
                                       kestAddImageFlags addImageFlags);
// The encode failure result for an item's category.
kestResult kestEncoderEncodeFailureResult(kestInputCategory category);
