// Evaluation of sample-transform expressions over the planes of images: the decoder rebuilds a
// 'sato' item's output from its decoded inputs with it, and the encoder's recipes derive the parts
// they code.
#pragma once

#include <cstdint>

#include "container/sample_transform_payload.h"
#include "kest/kest.h"

// Evaluates expression for every sample of the chosen planes (KEST_PLANES_YUV or KEST_PLANES_A)
// of dstImage, whose planes of that kind must exist. inputs[i] is input i + 1; every input plane
// must have the destination plane's size. Results are clamped to the destination's depth.
kestResult kestSampleTransformEvaluate(kestImage * dstImage,
                                       uint32_t bitDepthCode,
                                       const kestSampleTransformExpression * expression,
                                       uint32_t inputCount,
                                       const kestImage * const * inputs,
                                       kestPlanesFlags planes);
// The same with the general stack machine only: the reference the specialised loops must match.
kestResult kestSampleTransformEvaluateGeneral(kestImage * dstImage,
                                              uint32_t bitDepthCode,
                                              const kestSampleTransformExpression * expression,
                                              uint32_t inputCount,
                                              const kestImage * const * inputs,
                                              kestPlanesFlags planes);
// Evaluates tokenCount tokens given as an array.
kestResult kestSampleTransformEvaluateTokens(kestImage * dstImage,
                                             uint32_t bitDepthCode,
                                             uint32_t tokenCount,
                                             const kestSampleTransformToken * tokens,
                                             uint32_t inputCount,
                                             const kestImage * const * inputs,
                                             kestPlanesFlags planes);
// dstImage = srcImage <operator> constant, sample by sample (srcImage may be dstImage).
kestResult kestSampleTransformApplyConstant(kestImage * dstImage,
                                            const kestImage * srcImage,
                                            kestSampleTransformTokenType op,
                                            int32_t constant,
                                            kestPlanesFlags planes);

// An image of srcImage's width, height and yuvFormat at depth with the chosen planes allocated.
kestResult kestSampleTransformCreateImage(kestImage ** image, const kestImage * srcImage, uint32_t depth, kestPlanesFlags planes);
