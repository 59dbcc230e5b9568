// Tiles, coded samples and the reading of item and sample bytes through the input source.
// Reading is lazy and kept: nothing is fetched before it is needed, so a call that returned
// KEST_RESULT_WAITING_ON_IO can be repeated once more data has arrived.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "codec/sample.h"
#include "container/meta.h"
#include "container/movie.h"
#include "decode/decoder.h"
#include "kest/kest.h"

// Appends a tile with an empty image and an empty decode input; null when allocation fails (the
// tile is then not added).
kestTile * kestDecoderCreateTile(kestDecoderData * data, kestCodecType codecType, uint32_t width, uint32_t height, uint8_t operatingPoint);

// The samples of an item: one for the whole item, one per progressive layer ('a1lx'), or the
// layers up to the one 'lsel' selects. progressive tells whether the item is layered and may be
// shown layer by layer.
kestResult kestDecoderBuildItemSamples(kestCodecDecodeInput * input,
                                       const kestDecoderItem * item,
                                       kestBool allowProgressive,
                                       uint32_t imageCountLimit,
                                       uint64_t sizeHint,
                                       kestDiagnostics * diag,
                                       kestBool * progressive);

// One sample per entry of a track's sample table.
kestResult kestDecoderBuildTrackSamples(kestCodecDecodeInput * input,
                                        const kestSampleTable * sampleTable,
                                        uint32_t imageCountLimit,
                                        uint64_t sizeHint,
                                        kestDiagnostics * diag);

// A view of the item's bytes from offset, at most partialByteCount bytes when that is not 0.
// Gathers the item's extents (from the file or the meta's 'idat') into bytes, which keeps them
// for later reads of the same item.
kestResult kestItemBytesRead(kestItemBytes * bytes,
                             const kestDecoderItem * item,
                             kestIO * io,
                             kestROData * outData,
                             uint64_t offset,
                             uint64_t partialByteCount,
                             kestDiagnostics * diag);
void kestItemBytesFree(kestItemBytes * bytes);

// The decoder's record of the item's bytes; null when it cannot be made.
kestItemBytes * kestDecoderItemBytes(kestDecoderData * data, const kestDecoderItem * item);

// kestItemBytesRead through the decoder's record of the item's bytes.
kestResult kestDecoderItemRead(kestDecoderData * data,
                               const kestDecoderItem * item,
                               kestIO * io,
                               kestROData * outData,
                               uint64_t offset,
                               uint64_t partialByteCount,
                               kestDiagnostics * diag);

// Makes at least the first partialByteCount bytes of the sample available (all when 0).
kestResult kestDecoderPrepareSample(kestDecoder * decoder, kestDecodeSample * sample, uint64_t partialByteCount);

// For sample n of a layered item, just prepared in full: when it does not end on an OBU boundary
// but the item's 'a1lx' values read as running totals give layers that line up, lays the item's
// layers n and later out by that reading and prepares sample n again.
kestResult kestDecoderAlignLayerSample(kestDecoder * decoder, kestCodecDecodeInput * input, uint32_t n);
