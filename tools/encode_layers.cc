/*
 * Works out the qualities of a layered encode with integer arithmetic, and measures a finished
 * file by parsing it and reading its description. The two halves share no state. The decoder and
 * description in layerSizes are owned locally, so each return frees them.
 */
#include "encode_layers.h"

#include <algorithm>
#include <cstring>

#include "owned.h"

namespace {

using DecoderPtr = Owned<kestDecoder, kestDecoderDestroy>;
using DescriptionPtr = Owned<kestFileDescription, kestFileDescriptionDestroy>;

} // namespace

int qualityFromQuantizers(int minQuantizer, int maxQuantizer)
{
    const int sum = minQuantizer + maxQuantizer;
    // A sum of -2 would halve to -1 and score 102 below; a sum of -1 truncates to 0 and scores 100
    // without help.
    if (sum < -1) {
        return 100;
    }
    const int quantizer = std::min(sum / 2, 63);
    // Adding 31 rounds to the nearest quality: 20 and 40 give quantizer 30, then 3331 / 63 = 52.
    return ((63 - quantizer) * 100 + 31) / 63;
}

std::vector<int> defaultLayerQualities(int finalQuality, uint32_t layers)
{
    const int first = finalQuality / 4;
    std::vector<int> qualities;
    for (uint32_t layer = 0; layer < layers; ++layer) {
        // Multiplying before dividing puts the last layer exactly on finalQuality: 80 in 3 layers
        // gives 20, 50, 80.
        qualities.push_back(first + static_cast<int>(layer) * (finalQuality - first) / static_cast<int>(layers - 1));
    }
    return qualities;
}

// 'a1lx' lists the sizes of all layers but the last, which takes the rest of the item.
std::vector<uint64_t> layerSizes(const kestRWData & file, uint32_t layers)
{
    std::vector<uint64_t> sizes(layers, 0);
    DecoderPtr decoder(kestDecoderCreate());
    DescriptionPtr description;
    kestFileDescription * described = nullptr;
    if (!decoder || kestDecoderSetIOMemory(decoder.get(), file.data, file.size) != KEST_RESULT_OK ||
        kestDecoderParse(decoder.get()) != KEST_RESULT_OK || kestDecoderDescribeFile(decoder.get(), &described) != KEST_RESULT_OK) {
        return {};
    }
    description.reset(described);
    for (uint32_t i = 0; i < described->itemCount; ++i) {
        const kestItemDescription & item = *described->items[i];
        for (uint32_t p = 0; p < item.propertyCount; ++p) {
            const kestPropertyDescription & property = *item.properties[p];
            if (memcmp(property.type, "a1lx", 4) != 0 || !property.interpreted) {
                continue;
            }
            uint64_t listed = 0;
            for (uint32_t layer = 0; layer + 1 < layers && layer < 3; ++layer) {
                sizes[layer] += property.value.a1lx.layerSize[layer];
                listed += property.value.a1lx.layerSize[layer];
            }
            // An item smaller than its listed layers adds 0, where the unsigned subtraction would
            // wrap.
            sizes[layers - 1] += item.size >= listed ? item.size - listed : 0;
        }
    }
    return sizes;
}
