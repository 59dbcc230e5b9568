// The decoder's private state: the parsed model, the tiles of the current output image and the
// codecs that decode them, and what image selection and reading learn about the file. The model
// is only read once parsed: everything a reset chooses or a read fetches is kept here instead.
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

// The bytes of one item once read: a view into the source or the 'idat', or an owned copy.
struct kestItemBytes {
    kestRWData data;
    kestBool ownsData;
    kestBool partial; // data holds only a prefix of the item
};

// The item bytes read from one meta, by the item's position in meta->items.
struct kestItemBytesTable {
    const kestMeta * meta;
    kestArray entries; // kestItemBytes
};

// The alpha of a grid image whose every tile carries its own alpha auxiliary: a grid over those
// alpha items, made up by a reset and kept only until the next one.
struct kestMadeUpAlphaGrid {
    kestDecoderItem item; // an ID no item of the file uses, type 'grid', the colour item's size, no properties
    const kestDecoderItem ** cells; // owned list: the alpha item of each cell
    uint32_t cellCount;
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
    kestArray sampleTransformExpression; // the chosen 'sato' item's tokens; empty when none is used
    uint32_t sampleTransformDepth;
    // Per input category, chosen by the last reset: the made-up alpha grid (owned), and for a grid
    // the codec configuration of its first tile, which describes the grid's output.
    kestMadeUpAlphaGrid * madeUpAlphaGrids[KEST_INPUT_CATEGORY_COUNT];
    const kestProperty * gridCodecConfigurations[KEST_INPUT_CATEGORY_COUNT];
    // Item bytes read so far (kestItemBytesTable, one per meta). They outlive resets: the file
    // does not change under a parsed decoder, so a second reset reads nothing again.
    kestArray itemBytes;
    // Faults of early writers that the parse let pass (KEST_STRICT_OLD_WRITER_FAULTS cleared);
    // every successful reset repeats them in diag.
    kestDiagnostics parseNotes;
};

// Null when an allocation fails.
kestDecoderData * kestDecoderDataCreate(kestDiagnostics * diag);
void kestDecoderDataDestroy(kestDecoderData * data);

// Destroys every tile (decode input, image, and codec unless shared) and empties the tile list.
void kestDecoderDataClearTiles(kestDecoderData * data);

// Forgets the made-up alpha grids and grid configurations of the last reset.
void kestDecoderDataClearSelection(kestDecoderData * data);

// Releases the internal state: data, image and diagnostics; the input source stays.
void kestDecoderCleanup(kestDecoder * decoder);

// True when the brands of the parsed 'ftyp' include brand (four characters).
bool kestDecoderDataHasBrand(const kestDecoderData * data, const char * brand);
