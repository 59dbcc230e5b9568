// Layered items whose 'a1lx' lists running totals. The format gives each layer's own byte count,
// but some files in circulation (made by a modified MP4Box) write where each layer ends instead.
// Read as byte counts, those values cut a layer's last OBU in two, which no AV1 decoder accepts.
// When a layer sample does not end on an OBU boundary and the running-total reading of the same
// values does, the item's layer samples are laid out by that reading instead.
#include "codec/sequence_header.h"
#include "core/result.h"
#include "decode/item_data.h"

namespace {

bool endsOnObuBoundary(const kestDecodeSample * sample)
{
    const kestROData bytes = { sample->data.data, sample->data.size };
    return kestAV1SampleEndsOnObuBoundary(&bytes);
}

// Layer ends read as running totals: increasing, inside the item; the last layer runs to the end.
bool runningTotalLayout(const uint32_t layerSize[3], uint64_t itemSize, uint32_t layerCount, uint64_t ends[4])
{
    uint64_t previous = 0;
    uint32_t listed = 0;
    for (; listed < 3 && layerSize[listed] != 0; ++listed) {
        if (layerSize[listed] <= previous || layerSize[listed] >= itemSize) {
            return false;
        }
        ends[listed] = previous = layerSize[listed];
    }
    ends[listed] = itemSize;
    return listed + 1 == layerCount;
}

void forgetBytes(kestDecodeSample * sample)
{
    if (sample->ownsData) {
        kestRWDataFree(&sample->data);
    }
    sample->data = {};
    sample->ownsData = KEST_FALSE;
    sample->partialData = KEST_FALSE;
}

} // namespace

kestResult kestDecoderAlignLayerSample(kestDecoder * decoder, kestCodecDecodeInput * input, uint32_t n)
{
    kestDecodeSample * sample = kestArrayAt<kestDecodeSample>(&input->samples, n);
    if (n == 0 || sample->itemID == 0 || sample->data.size < sample->size || endsOnObuBoundary(sample)) {
        return KEST_RESULT_OK;
    }
    const kestDecoderItem * item = kestMetaFindItem(decoder->data->meta, sample->itemID);
    if (!item) {
        return KEST_RESULT_INTERNAL_ERROR; // samples are built from the meta's own items
    }
    const kestProperty * a1lx = kestPropertyFind(&item->properties, "a1lx");
    uint64_t ends[4];
    if (!a1lx || !runningTotalLayout(a1lx->a1lx.layerSize, item->size, input->samples.count, ends)) {
        return KEST_RESULT_OK; // nothing better to offer: the codec reports the broken layer
    }
    const kestDecodeSample * previous = kestArrayAt<kestDecodeSample>(&input->samples, n - 1);
    if (ends[n - 1] != previous->offset + previous->size) {
        return KEST_RESULT_OK; // the layers before n already disagree with that reading
    }
    for (uint32_t i = n; i < input->samples.count; ++i) {
        kestDecodeSample * later = kestArrayAt<kestDecodeSample>(&input->samples, i);
        forgetBytes(later);
        later->offset = ends[i - 1];
        later->size = ends[i] - ends[i - 1];
    }
    return kestDecoderPrepareSample(decoder, sample, 0);
}
