// Creating and releasing a decode input: the list of coded samples one tile is fed.
#include "codec/sample.h"

#include "core/memory.h"

kestCodecDecodeInput * kestCodecDecodeInputCreate()
{
    kestCodecDecodeInput * input = kestAllocZeroed<kestCodecDecodeInput>();
    if (!input) {
        return nullptr;
    }
    // Zeroed memory already means no allLayers and the colour category, so only the list needs
    // setting up.
    if (!kestArrayCreate(&input->samples, sizeof(kestDecodeSample), 1)) {
        kestFree(input);
        return nullptr;
    }
    return input;
}

void kestCodecDecodeInputDestroy(kestCodecDecodeInput * input)
{
    if (!input) {
        return;
    }
    for (uint32_t i = 0; i < input->samples.count; ++i) {
        kestDecodeSample * sample = kestArrayAt<kestDecodeSample>(&input->samples, i);
        // Other samples merely view bytes held elsewhere. Owned bytes must go before the array,
        // whose storage holds these records.
        if (sample->ownsData) {
            kestRWDataFree(&sample->data);
        }
    }
    kestArrayDestroy(&input->samples);
    kestFree(input);
}
