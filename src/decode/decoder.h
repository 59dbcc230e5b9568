// The decoder's private state: the parsed model, the tiles of the current output image and the
// codecs that decode them.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "codec/sample.h"
#include "container/grid_payload.h"
#include "container/meta.h"
#include "container/movie.h"
#include "core/array.h"
#include "kest/kest.h"

struct kestTile {
    kestCodecDecodeInput * input; // owned
    kestCodecType codecType;
    kestCodec * codec; // owned unless it is one of the decoder's shared codecs
    kestImage * image; // owned; receives each decoded frame (borrowed planes)
    uint32_t width; // expected, from 'ispe' or the track header
    uint32_t height;
    uint8_t operatingPoint; // 'a1op' opIndex, else 0
};

struct kestTileInfo {
    uint32_t tileCount;
    uint32_t decodedTileCount;
    uint32_t firstTileIndex; // index of the category's first tile in kestDecoderData::tiles
    kestImageGrid grid;
};

struct kestDecoderData {
    kestMeta * meta; // owned
    kestArray tracks; // kestTrack
    kestArray tiles; // kestTile, grouped by category in category order
    kestTileInfo tileInfos[KEST_INPUT_CATEGORY_COUNT];
    kestDecoderSource source; // chosen by the last reset
    kestCodec * codec; // shared: the colour track's, or the one codec of all item tiles
    kestCodec * codecAlpha; // shared: the alpha track's
    uint32_t majorBrand; // 4CC as read, most significant byte first
    kestArray compatibleBrands; // uint8_t[4] each
    kestDiagnostics * diag; // the decoder's
    const kestSampleTable * sourceSampleTable; // the colour track's, when decoding tracks
    kestBool cicpSet;
    uint8_t sampleTransformInputCount;
    uint32_t sampleTransformInputCategories[3];
    // Faults of early writers that the parse let pass (KEST_STRICT_OLD_WRITER_FAULTS cleared);
    // every successful reset repeats them in diag.
    kestDiagnostics parseNotes;
};

// Null when an allocation fails.
kestDecoderData * kestDecoderDataCreate(kestDiagnostics * diag);
void kestDecoderDataDestroy(kestDecoderData * data);

// Destroys every tile (decode input, image, and codec unless shared) and empties the tile list.
void kestDecoderDataClearTiles(kestDecoderData * data);

// Releases the internal state: data, image and diagnostics; the input source stays.
void kestDecoderCleanup(kestDecoder * decoder);

// True when the brands of the parsed 'ftyp' include brand (four characters).
bool kestDecoderDataHasBrand(const kestDecoderData * data, const char * brand);
