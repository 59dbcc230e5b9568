// Sample transforms ('sato' derived image items, ISO/IEC 23008-12): a postfix expression over up to
// 32 coded input images that rebuilds each output sample in signed 32-bit arithmetic. The encoder
// uses them to carry 16-bit images as two AV1 inputs of at most 12 bits; the decoder evaluates
// them after its inputs are decoded. The token model and payload are in
// container/sample_transform_payload.h, the evaluator in pixel/sample_transform.h; this header
// holds the recipes' pixel work on the encoder's side.
#pragma once

#include <cstdint>

#include "container/sample_transform_payload.h"
#include "kest/kest.h"
#include "pixel/sample_transform.h"

// The image the encoder codes for a recipe's input, from a 16-bit image (a whole image or one
// grid cell). planes selects the colour planes (KEST_PLANES_YUV) or alpha (KEST_PLANES_A).
//  - High part (input 1, coded losslessly for recipes 1 and 2): 8 bits (recipe 1) or 12 bits.
//  - Low part (input 2, always 8 bits). Recipe 2 adds half a step (7) when the low part is coded
//    lossily, so that quantisation error rounds instead of truncating. Recipe 3 needs the high part
//    as the decoder will see it (decodedHighPart, 12 bits): the low part is the residual against it.
kestResult kestSampleTransformRecipeHighPart(uint32_t recipe,
                                             const kestImage * source,
                                             kestPlanesFlags planes,
                                             kestImage ** highPart);
kestResult kestSampleTransformRecipeLowPart(uint32_t recipe,
                                            const kestImage * source,
                                            kestPlanesFlags planes,
                                            kestBool lowPartLossless,
                                            const kestImage * decodedHighPart,
                                            kestImage ** lowPart);
