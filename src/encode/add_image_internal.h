// The steps of adding images that the worker in add_image.cc composes.
#pragma once

#include <cstdint>

#include "encode/encoder.h"

// Checks that the cells (or, with useGainMaps, their gain map images) fit together as a grid.
kestResult kestEncoderValidateCells(uint32_t cols, uint32_t rows, const kestImage * const * cells, kestBool useGainMaps, kestDiagnostics * diag);
// Creates the coded items of one input: a single item, or a 'grid' item and one item per cell.
// itemID receives the item that stands for the whole input.
kestResult kestEncoderAddImageItems(kestEncoder * encoder,
                                    uint32_t cols,
                                    uint32_t rows,
                                    uint32_t wholeWidth,
                                    uint32_t wholeHeight,
                                    kestInputCategory category,
                                    uint16_t * itemID);
kestResult kestEncoderAddExifItem(kestEncoderData * data, const kestRWData * exif);
kestResult kestEncoderAddXMPItem(kestEncoderData * data, const kestRWData * xmp);
// Describes the gain map's alternate rendition (written as the 'tmap' item's properties).
kestResult kestEncoderInitAltImageMetadata(kestImage * alt, const kestImage * metadata, uint32_t width, uint32_t height);
// Copies cell into the empty padded image of width x height, repeating its last column and row.
kestResult kestEncoderPadCell(kestImage * padded, const kestImage * cell, uint32_t width, uint32_t height);

// 16-bit images as sample transforms (sample_transform_items.cc). On the first frame, after the
// colour and alpha items: the 'sato' item, offered as the colour item's preferred alternative,
// and the hidden low-part inputs (a grid when the image has several cells).
kestResult kestEncoderAddSampleTransformItems(kestEncoder * encoder,
                                              uint32_t cols,
                                              uint32_t rows,
                                              uint32_t wholeWidth,
                                              uint32_t wholeHeight,
                                              uint16_t colorItemID);
// The 8- or 12-bit image that item encodes for the 16-bit cell under the encoder's recipe: the
// high part for colour and alpha items, the low part for the 'sato' item's extra inputs.
// lossless tells whether the item is coded losslessly. *out is created.
kestResult kestEncoderSampleTransformInputImage(kestEncoder * encoder,
                                                const kestEncoderItem * item,
                                                kestBool lossless,
                                                const kestImage * cell,
                                                kestImage ** out);
