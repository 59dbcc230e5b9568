// Decoding images from the tiles set up by image selection, and moving between images.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "decode/decoder.h"
#include "kest/kest.h"

// A decoding codec of the chosen kind for one tile, set up with the tile's operating point and
// layer choice.
kestResult kestDecoderCreateCodec(kestCodecChoice codecChoice, const kestTile * tile, kestDiagnostics * diag, kestCodec ** codec);

// True when every category has decoded all its tiles: the current image is whole.
bool kestDecoderImageIsComplete(const kestDecoderData * data);

// Destroys every codec and the tiles' decoded planes; the current image starts over.
void kestDecoderFlushCodecs(kestDecoderData * data);

// Clears the plane pointers an image (and its gain map image) borrows from a codec, before that
// codec goes away.
void kestImageDropBorrowedPlanes(kestImage * image);
