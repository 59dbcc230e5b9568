// The decoder's side of 'sato' sample-transform derived items: finding the item, turning its
// extra inputs into input categories 4 to 7, checking the inputs against each other, reading the
// expression, and rebuilding the output image from the decoded inputs.
#pragma once

#include "codec/codec.h"
#include "container/meta.h"
#include "decode/decoder.h"
#include "kest/kest.h"

// The first usable 'sato' item that an 'altr' group prefers over the primary item; null if none.
const kestDecoderItem * kestDecoderFindSampleTransformItem(const kestMeta * meta);

// Fills items and codecTypes for categories 4 to 7 from the 'sato' item's inputs, and the
// decoder's sampleTransformInputCount, sampleTransformInputCategories, expression and depth.
// items[0] and items[1] hold the colour and alpha items already chosen; alphaIsRealItem tells
// whether items[1] is a real item rather than a grid made up of per-tile alpha items.
kestResult kestDecoderSetUpSampleTransform(kestDecoder * decoder,
                                           const kestDecoderItem * satoItem,
                                           const kestDecoderItem * items[KEST_INPUT_CATEGORY_COUNT],
                                           kestCodecType codecTypes[KEST_INPUT_CATEGORY_COUNT],
                                           bool alphaIsRealItem);

kestResult kestDecoderValidateSampleTransformInputs(kestDecoder * decoder, const kestDecoderItem * satoItem);

// Evaluates the expression into image once every input of the current frame is decoded.
kestResult kestDecoderApplySampleTransform(kestDecoder * decoder, kestImage * image);

// Forgets what the last reset set up.
void kestDecoderClearSampleTransform(kestDecoderData * data);
