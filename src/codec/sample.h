// What the codec is fed: coded samples (an item, a layer of an item, or one sample of a track)
// with the bytes once they have been read, grouped into one decode input per tile.
#pragma once

#include <cstdint>

#include "core/array.h"
#include "kest/kest.h"

struct kestDecodeSample {
    kestRWData data; // the bytes read so far; empty until prepared
    kestBool ownsData; // data is a private copy; otherwise a view into the source's or item's bytes
    kestBool partialData; // data holds only a prefix of the sample
    uint32_t itemID; // 0 for a track sample
    uint64_t offset; // inside the item for an item sample; in the file for a track sample
    uint64_t size; // full byte count
    uint8_t spatialID; // AV1 spatial layer to output; kAnySpatialID for any
    kestBool sync; // starts a decodable sequence (keyframe)
};

constexpr uint8_t kAnySpatialID = 255;

// Input categories: which part of the output image a decoded input becomes.
enum kestInputCategory : uint32_t {
    KEST_INPUT_CATEGORY_COLOR = 0,
    KEST_INPUT_CATEGORY_ALPHA = 1,
    KEST_INPUT_CATEGORY_GAIN_MAP = 2,
    KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM = 3,
    KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_0_COLOR = 4,
    KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_1_COLOR = 5,
    KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_0_ALPHA = 6,
    KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_1_ALPHA = 7,
    KEST_INPUT_CATEGORY_COUNT = 8
};

inline bool kestIsAlphaCategory(uint32_t category)
{
    return category == KEST_INPUT_CATEGORY_ALPHA || category == KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_0_ALPHA ||
           category == KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_1_ALPHA;
}

inline bool kestIsSampleTransformInputCategory(uint32_t category)
{
    return (category & 4) != 0;
}

struct kestCodecDecodeInput {
    kestArray samples; // kestDecodeSample
    kestBool allLayers; // the codec must output every spatial layer
    uint32_t category; // kestInputCategory
};

// Null when allocation fails.
kestCodecDecodeInput * kestCodecDecodeInputCreate();
// Frees owned sample bytes, the sample list and the input; accepts null.
void kestCodecDecodeInputDestroy(kestCodecDecodeInput * input);
