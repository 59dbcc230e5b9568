// The layers of a progressive still as `kest encode` makes them: the quality of each layer, and
// the bytes each one takes in the file written.
#pragma once

#include <cstdint>
#include <vector>

#include "kest/kest.h"

// The colour quality the library derives from a quantizer pair when no quality is given.
int qualityFromQuantizers(int minQuantizer, int maxQuantizer);

// The default layer schedule: the first layer at a quarter of the final quality, so that it is a
// small part of the file and arrives early; the layers between evenly spaced; the last at the
// final quality.
std::vector<int> defaultLayerQualities(int finalQuality, uint32_t layers);

// The bytes of each layer of a layered file (its 'a1lx' sizes and the rest of each coded item),
// summed over colour and alpha; empty when the file cannot be read back.
std::vector<uint64_t> layerSizes(const kestRWData & file, uint32_t layers);
