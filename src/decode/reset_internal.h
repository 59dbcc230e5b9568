// Steps of image selection shared between its files.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "container/meta.h"
#include "container/properties.h"
#include "decode/decoder.h"
#include "kest/kest.h"

// Fills icc, the CICP codes and range from the 'colr' properties; cicpSet (may be null) is set by
// an 'nclx'. ICC profiles are read through the input source.
kestResult kestDecoderReadColorProperties(kestIO * io,
                                          const kestArray * properties,
                                          kestRWData * icc,
                                          uint16_t * colorPrimaries,
                                          uint16_t * transferCharacteristics,
                                          uint16_t * matrixCoefficients,
                                          kestRange * range,
                                          kestBool * cicpSet);

// Depth, chroma format and chroma sample position from the codec configuration property; for a
// grid without one of its own, from its first tile's (gridConfiguration, else null).
kestResult kestDecoderApplyCodecConfiguration(kestImage * image,
                                              const kestArray * properties,
                                              const kestProperty * gridConfiguration,
                                              kestCodecType codecType);

// The codec configuration property name of a codec type: "av1C", or "****" for others.
const char * kestCodecConfigurationName(kestCodecType codecType);

kestResult kestDecoderCheckAlphaTransforms(const kestImage * image, const kestArray * alphaProperties, kestDiagnostics * diag);
kestResult kestDecoderCheckGainMapTransforms(const kestImage * image, const kestArray * gainMapProperties, kestDiagnostics * diag);

// The tile item of every cell of a grid, in cell order; empty for an item that is not a grid.
struct kestGridCells {
    const kestDecoderItem ** items; // owned
    uint32_t count;
};
void kestGridCellsFree(kestGridCells * cells);

// The cells of the item's grid: the items its 'dimg' reference lists, or for a made-up alpha grid
// the per-tile alpha items.
kestResult kestDecoderGridCells(const kestDecoderData * data, const kestDecoderItem * item, const kestImageGrid * grid, kestGridCells * cells);

// Checks the tiles of a grid; *configuration receives the first tile's codec configuration,
// which the grid's output shares (null when cells is empty).
kestResult kestDecoderValidateGridTiles(const kestGridCells * cells, const kestProperty ** configuration, kestDiagnostics * diag);
kestResult kestDecoderValidateItemProperties(const kestDecoderItem * item,
                                             const kestGridCells * cells,
                                             const kestProperty * gridConfiguration,
                                             const char * configurationName,
                                             uint32_t strictFlags,
                                             kestDiagnostics * diag);

// A supported image item: non-empty, no unsupported essential property, 'av01' or 'grid', and
// not a thumbnail.
bool kestIsSupportedImageItem(const kestDecoderItem * item);
// An item whose 'auxC' names an alpha plane and whose auxForID is colorItemID.
bool kestIsAlphaAuxiliaryOf(const kestDecoderItem * item, uint32_t colorItemID);
bool kestItemTypeIs(const kestDecoderItem * item, const char * type);
const kestDecoderItem * kestMetaItemAt(const kestMeta * meta, uint32_t index);
// True when an 'altr' group lists item a before item b: the file prefers a where it can be shown.
bool kestMetaListsAsAlternativeBefore(const kestMeta * meta, uint32_t a, uint32_t b);

// The alpha item of the colour item, or an alpha grid made up over its tiles' alpha items, kept
// in data->madeUpAlphaGrids[alphaCategory] until the next reset.
kestResult kestDecoderFindAlphaItem(kestDecoderData * data,
                                    uint32_t alphaCategory,
                                    const kestDecoderItem * colorItem,
                                    const kestImageGrid * colorGrid,
                                    const kestDecoderItem ** alphaItem,
                                    kestImageGrid * alphaGrid,
                                    bool * isRealItem);

// The codec type of an alpha input: a real item's grid is read into the category's grid, a
// made-up grid takes it from its cells.
kestResult kestDecoderReadAlphaGrid(kestDecoder * decoder,
                                    uint32_t alphaCategory,
                                    const kestDecoderItem * alphaItem,
                                    bool isRealItem,
                                    kestCodecType * codecType);

// Refuses an image whose alpha or gain map is the colour item itself, or whose alpha auxiliary
// points back at it: each input must be a picture of its own.
kestResult kestDecoderCheckInputRoles(const kestDecoderItem * colorItem,
                                     const kestDecoderItem * alphaItem,
                                     const kestDecoderItem * gainMapItem,
                                     kestDiagnostics * diag);

kestResult kestDecoderFindGainMapItem(kestDecoder * decoder,
                                      const kestDecoderItem * colorItem,
                                      const kestDecoderItem ** gainMapItem,
                                      kestCodecType * codecType);

kestResult kestDecoderHarvestMetadata(kestDecoder * decoder, const kestMeta * meta, kestImage * image, uint32_t descriptionFilterID);
