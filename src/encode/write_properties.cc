// Item properties of a written file ('ipco' and 'ipma'), shared between items wherever their
// bytes are identical.
#include "encode/write_properties.h"

#include <cstring>
#include <initializer_list>

#include "core/image.h"
#include "core/memory.h"
#include "core/result.h"

namespace {

// Writes the property boxes of each image item and the table that links items to them. For each
// item, the properties are composed one at a time in a scratch buffer; the deduplicator compares
// the bytes with the boxes already in the output, appends them if they are new, and records the
// resulting index on the item. kestEncoderWriteIpma later turns those recorded indices into the
// association box, so it has to run after kestEncoderWriteItemProperties. One deduplicator serves
// all items of a run, which is what makes an index valid across items. The single-box writers at
// the end take any stream and do not depend on the deduplicator.
constexpr uint8_t kMaxProperties = 127; // 'ipma' version 0 holds 7-bit indices
// The association count of an item is written as a single byte.
constexpr uint32_t kMaxAssociations = 255;
// sizeof on this array counts the terminating zero, which writeAuxC relies on to end the string in
// the file.
constexpr char kAlphaURN[] = "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha";

// Tells whether the item feeds a grid and can share its neighbour's properties. Layered cells are
// excluded because their 'a1lx' holds the sizes of their own samples, which differ from cell to
// cell.
bool isGridCell(const kestEncoderData * data, const kestEncoderItem * item)
{
    const kestEncoderItem * parent = kestEncoderFindItem(data, item->dimgFromID);
    return parent && memcmp(parent->type, "grid", 4) == 0 && item->extraLayerCount == 0;
}

// Items with no codec that are not one of the three derived image types have no pixels to
// describe, so they get no properties.
bool isMetadataItem(const kestEncoderItem * item)
{
    return memcmp(item->type, "tmap", 4) != 0 && memcmp(item->type, "sato", 4) != 0 && memcmp(item->type, "grid", 4) != 0 && !item->codec;
}

// The description whose properties an item carries.
kestResult descriptionFor(const kestEncoderData * data, const kestEncoderItem * item, const kestImage ** description)
{
    // A tone-mapped item describes the alternate rendition, so this test comes before the one on
    // category.
    if (memcmp(item->type, "tmap", 4) == 0) {
        *description = data->altImageMetadata;
    } else if (item->category == KEST_INPUT_CATEGORY_GAIN_MAP) {
        // A gain map item without a gain map image means the encoder state is inconsistent;
        // failing here avoids following a null pointer.
        if (!data->imageMetadata->gainMap || !data->imageMetadata->gainMap->image) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
        *description = data->imageMetadata->gainMap->image;
    } else {
        *description = data->imageMetadata;
    }
    return KEST_RESULT_OK;
}

// The payload length is known beforehand, so it is passed to the begin call with a null marker and
// no end call follows. Boxes of unknown length pass 0 and a marker, and must be closed with
// kestRWStreamEndBox.
kestResult writeIspe(kestRWStream * s, uint32_t width, uint32_t height)
{
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "ispe", 8, 0, 0, nullptr));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, width));
    return kestRWStreamWriteU32(s, height);
}

// The payload is one count byte and one depth byte per channel, so three channels make 4 bytes.
// The same depth is written for each channel.
kestResult writePixi(kestRWStream * s, uint8_t channelCount, uint8_t depth)
{
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "pixi", 1u + channelCount, 0, 0, nullptr));
    KEST_CHECK_RESULT(kestRWStreamWriteU8(s, channelCount));
    for (uint8_t i = 0; i < channelCount; ++i) {
        KEST_CHECK_RESULT(kestRWStreamWriteU8(s, depth));
    }
    return KEST_RESULT_OK;
}

kestResult writeAuxC(kestRWStream * s)
{
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "auxC", sizeof(kAlphaURN), 0, 0, nullptr));
    return kestRWStreamWriteChars(s, kAlphaURN, sizeof(kAlphaURN));
}

// 'a1lx': where each layer but the last ends, so readers can fetch layers progressively.
kestResult writeA1lx(kestRWStream * s, const kestEncoderItem * item)
{
    // The box has exactly three size fields; those without a layer stay zero.
    uint32_t sizes[3] = {};
    bool large = false;
    // Stores byte sizes, not positions. With one extra layer and samples of 1000 and 5000 bytes,
    // the fields become 1000, 0, 0; the last layer's size is left out because it follows from the
    // item's total.
    for (uint32_t i = 0; i < item->extraLayerCount && i < 3 && i < item->encodeOutput.count; ++i) {
        sizes[i] = static_cast<uint32_t>(kestArrayAt<kestEncodeSample>(&item->encodeOutput, i)->data.size);
        // One size above 65535 widens all three fields, since the box has a single width flag for
        // them. The payload is then 13 bytes instead of 7.
        large = large || sizes[i] > 0xFFFF;
    }
    kestBoxMarker marker;
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "a1lx", 0, &marker));
    // Seven reserved bits, then the width flag in the lowest bit of the same byte.
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, 0, 7));
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, large ? 1 : 0, 1));
    for (uint32_t size : sizes) {
        KEST_CHECK_RESULT(large ? kestRWStreamWriteU32(s, size) : kestRWStreamWriteU16(s, static_cast<uint16_t>(size)));
    }
    return kestRWStreamEndBox(s, marker);
}

kestResult writeOpaqueProperty(kestRWStream * s, const kestImageItemProperty * property)
{
    const bool uuid = memcmp(property->boxtype, "uuid", 4) == 0;
    kestBoxMarker marker;
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, reinterpret_cast<const char *>(property->boxtype), 0, &marker));
    if (uuid) {
        // A 'uuid' box carries its 16-byte extended type directly after the header, ahead of the
        // payload.
        KEST_CHECK_RESULT(kestRWStreamWriteBytes(s, property->usertype, 16));
    }
    KEST_CHECK_RESULT(kestRWStreamWriteBytes(s, property->boxPayload.data, static_cast<size_t>(property->boxPayload.size)));
    return kestRWStreamEndBox(s, marker);
}

// Bits per channel of an item's 'pixi': the image's depth, or the depth of the coded part of a
// sample-transformed 16-bit image.
kestResult pixiDepth(const kestEncoder * encoder, const kestEncoderItem * item, const kestImage * d, uint8_t * depth)
{
    const kestSampleTransformRecipe recipe = encoder->sampleTransformRecipe;
    // This has to precede the recipe tests: the derived item has the full 16 bits, while the
    // recipe branches give the depth of its coded inputs.
    if (memcmp(item->type, "sato", 4) == 0) {
        if (d->depth != 16) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
        *depth = 16;
        return KEST_RESULT_OK;
    }
    // Both halves are coded with 8 bits, so the category does not matter.
    if (recipe == KEST_SAMPLE_TRANSFORM_RECIPE_8B_8B) {
        *depth = 8;
    } else if (recipe == KEST_SAMPLE_TRANSFORM_RECIPE_12B_4B || recipe == KEST_SAMPLE_TRANSFORM_RECIPE_12B_8B_RESIDUAL) {
        // The main colour and alpha items hold the 12-bit high part; the extra input items hold
        // the low part or residual in 8 bits.
        if (item->category == KEST_INPUT_CATEGORY_COLOR || item->category == KEST_INPUT_CATEGORY_ALPHA) {
            *depth = 12;
        } else if (item->category == KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_0_COLOR ||
                   item->category == KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_0_ALPHA) {
            *depth = 8;
        } else {
            // Other categories, such as a gain map, have no depth defined under the 12-bit
            // recipes.
            return KEST_RESULT_INTERNAL_ERROR;
        }
    } else {
        *depth = static_cast<uint8_t>(d->depth);
    }
    return KEST_RESULT_OK;
}

using PropertyWriter = kestResult (*)(kestRWStream *, const void *);

// Ties the shared deduplicator and output to one item, so the code that lists properties needs to
// name neither. It borrows all three pointers and frees none, so they must outlive it.
class ItemPropertyWriter
{
public:
    ItemPropertyWriter(kestPropertyDeduplicator * dedup, kestRWStream * output, kestEncoderItem * item)
        : dedup_(dedup), output_(output), item_(item)
    {
    }

    // Composes a property with write(stream) and associates it with the item.
    template <typename Write>
    kestResult add(kestBool essential, Write write)
    {
        // The callback must write exactly one complete box, because everything in the scratch
        // stream is compared and stored as one property. If it fails, nothing is associated with
        // the item.
        KEST_CHECK_RESULT(write(dedup_->begin()));
        return dedup_->add(output_, item_, essential);
    }

private:
    kestPropertyDeduplicator * dedup_;
    kestRWStream * output_;
    kestEncoderItem * item_;
};

// An ICC profile does not replace the nclx box: when a profile is present both are written,
// profile first.
kestResult writeColorProperties(ItemPropertyWriter & w, const kestImage * d)
{
    if (d->icc.size != 0) {
        KEST_CHECK_RESULT(w.add(KEST_FALSE, [&](kestRWStream * s) -> kestResult { return kestEncoderWriteIccColr(s, &d->icc); }));
    }
    KEST_CHECK_RESULT(w.add(KEST_FALSE, [&](kestRWStream * s) -> kestResult { return kestEncoderWriteNclxColr(s, d); }));
    if (d->transformFlags & KEST_TRANSFORM_PASP) {
        KEST_CHECK_RESULT(w.add(KEST_FALSE, [&](kestRWStream * s) -> kestResult { return kestEncoderWritePasp(s, &d->pasp); }));
    }
    return KEST_RESULT_OK;
}

// Readers apply transforms in the order of association, so crop, rotation and mirroring must stay
// in this sequence. They are marked essential because a reader that ignored one would show the
// wrong picture.
kestResult writeTransformProperties(ItemPropertyWriter & w, const kestImage * d)
{
    if (d->transformFlags & KEST_TRANSFORM_CLAP) {
        KEST_CHECK_RESULT(w.add(KEST_TRUE, [&](kestRWStream * s) -> kestResult { return kestEncoderWriteClap(s, &d->clap); }));
    }
    if (d->transformFlags & KEST_TRANSFORM_IROT) {
        KEST_CHECK_RESULT(w.add(KEST_TRUE, [&](kestRWStream * s) -> kestResult { return kestEncoderWriteIrot(s, &d->irot); }));
    }
    if (d->transformFlags & KEST_TRANSFORM_IMIR) {
        KEST_CHECK_RESULT(w.add(KEST_TRUE, [&](kestRWStream * s) -> kestResult { return kestEncoderWriteImir(s, &d->imir); }));
    }
    return KEST_RESULT_OK;
}

// n/d scaled by num/den, kept exact; false when a term no longer fits.
bool scaleFraction(uint32_t * n, uint32_t * d, uint32_t num, uint32_t den, bool isSigned)
{
    // Offsets are signed numbers kept in unsigned fields. Going through int32_t restores the sign
    // before widening, so 0xFFFFFFFF counts as -1 and not as 4294967295.
    const int64_t value = isSigned ? static_cast<int64_t>(static_cast<int32_t>(*n)) : static_cast<int64_t>(*n);
    // The fraction is not reduced. A width of 1920/1 on a 3840-wide base with a 960-wide gain map
    // becomes 1843200/3840, which is 480.
    const int64_t scaledN = value * num;
    const uint64_t scaledD = static_cast<uint64_t>(*d) * den;
    const bool fits = scaledD <= UINT32_MAX && (isSigned ? (scaledN >= INT32_MIN && scaledN <= INT32_MAX) : (scaledN >= 0 && scaledN <= UINT32_MAX));
    // Both terms are checked before either is stored, so a failure leaves this fraction untouched.
    if (!fits) {
        return false;
    }
    *n = static_cast<uint32_t>(scaledN);
    *d = static_cast<uint32_t>(scaledD);
    return true;
}

bool scaleCleanAperture(kestCleanApertureBox * clap, const kestImage * base, const kestImage * gainMap)
{
    // Equal sizes mean a factor of 1, and skipping the scaling avoids growing the terms until they
    // no longer fit.
    if (base->width == gainMap->width && base->height == gainMap->height) {
        return true;
    }
    // Evaluation stops at the first fraction that fails, leaving the earlier ones already scaled.
    // The caller therefore has to pass a copy and drop it on failure.
    return scaleFraction(&clap->cleanApertureWidthN, &clap->cleanApertureWidthD, gainMap->width, base->width, false) &&
           scaleFraction(&clap->cleanApertureHeightN, &clap->cleanApertureHeightD, gainMap->height, base->height, false) &&
           scaleFraction(&clap->horizOffN, &clap->horizOffD, gainMap->width, base->width, true) &&
           scaleFraction(&clap->vertOffN, &clap->vertOffD, gainMap->height, base->height, true);
}

// The properties of an item in their fixed order: size, depth, codec configuration, colour or
// auxiliary type, layers, opaque properties, transforms.
kestResult writeOneItemProperties(const kestEncoder * encoder, ItemPropertyWriter & w, kestEncoderItem * item)
{
    const kestEncoderData * data = encoder->data;
    const kestImage * d = nullptr;
    KEST_CHECK_RESULT(descriptionFor(data, item, &d));
    const bool isToneMapped = memcmp(item->type, "tmap", 4) == 0;
    const bool isGrid = memcmp(item->type, "grid", 4) == 0;
    const bool isSampleTransform = memcmp(item->type, "sato", 4) == 0;
    const bool alpha = kestIsAlphaCategory(item->category);

    uint32_t width = d->width;
    uint32_t height = d->height;
    // These items are assembled from others, so their output size is kept on the item and not
    // taken from the description.
    if (isGrid || isSampleTransform) {
        width = item->gridWidth;
        height = item->gridHeight;
    }
    KEST_CHECK_RESULT(w.add(KEST_FALSE, [&](kestRWStream * s) -> kestResult { return writeIspe(s, width, height); }));

    const kestGainMap * gainMap = data->imageMetadata->gainMap;
    // With neither an alternate depth nor a plane count given, there is nothing to state about the
    // tone-mapped result, so the box is left out.
    const bool skipPixi = isToneMapped && gainMap && gainMap->altDepth == 0 && gainMap->altPlaneCount == 0;
    if (!skipPixi) {
        uint8_t depth = 0;
        KEST_CHECK_RESULT(pixiDepth(encoder, item, d, &depth));
        // Alpha is a single plane even when the image it belongs to has three.
        const uint8_t channels = (alpha || d->yuvFormat == KEST_PIXEL_FORMAT_YUV400) ? 1 : 3;
        KEST_CHECK_RESULT(w.add(KEST_FALSE, [&](kestRWStream * s) -> kestResult { return writePixi(s, channels, depth); }));
    }
    // Derived items have no codec and so no configuration. For coded items it is essential, since
    // a decoder needs it to open the bitstream.
    if (item->codec) {
        KEST_CHECK_RESULT(w.add(KEST_TRUE, [&](kestRWStream * s) -> kestResult { return kestEncoderWriteConfigBox(s, data->configPropertyName, &item->av1C); }));
    }
    if (alpha) {
        KEST_CHECK_RESULT(w.add(KEST_FALSE, writeAuxC));
    } else if (item->category == KEST_INPUT_CATEGORY_GAIN_MAP) {
        // The colour description is the gain map's own, while the pixel aspect ratio below comes
        // from the base image.
        KEST_CHECK_RESULT(w.add(KEST_FALSE, [&](kestRWStream * s) -> kestResult { return kestEncoderWriteNclxColr(s, d); }));
        if (data->imageMetadata->transformFlags & KEST_TRANSFORM_PASP) {
            KEST_CHECK_RESULT(w.add(KEST_FALSE, [&](kestRWStream * s) -> kestResult { return kestEncoderWritePasp(s, &data->imageMetadata->pasp); }));
        }
    } else if (item->category == KEST_INPUT_CATEGORY_COLOR && !isSampleTransform) {
        KEST_CHECK_RESULT(writeColorProperties(w, d));
        // Both values at zero are treated as no light level information.
        if (d->clli.maxCLL != 0 || d->clli.maxPALL != 0) {
            KEST_CHECK_RESULT(w.add(KEST_FALSE, [&](kestRWStream * s) -> kestResult { return kestEncoderWriteClli(s, &d->clli); }));
        }
    }
    if (item->extraLayerCount != 0) {
        KEST_CHECK_RESULT(w.add(KEST_FALSE, [&](kestRWStream * s) -> kestResult { return writeA1lx(s, item); }));
    }
    // Caller-supplied properties are marked non-essential, as nothing here knows what they mean.
    for (uint64_t i = 0; i < d->numProperties; ++i) {
        const kestImageItemProperty * property = &d->properties[i];
        KEST_CHECK_RESULT(w.add(KEST_FALSE, [&](kestRWStream * s) -> kestResult { return writeOpaqueProperty(s, property); }));
    }
    if (item->category == KEST_INPUT_CATEGORY_GAIN_MAP) {
        // The base image's transforms are applied to the gain map, so transforms set on the gain
        // map itself would conflict and are refused.
        if (d->transformFlags != KEST_TRANSFORM_NONE) {
            return KEST_RESULT_ENCODE_GAIN_MAP_FAILED;
        }
        // The gain map is cropped, turned and mirrored with the base image; its clean aperture
        // is the base's, scaled to the gain map's own size.
        kestImage transforms;
        // Defaults go in first so that the copy lands in an initialised image. Working on this
        // local copy also keeps the scaling below from altering the base image's aperture.
        kestImageSetDefaults(&transforms);
        kestImageCopyProperties(&transforms, data->imageMetadata);
        if ((transforms.transformFlags & KEST_TRANSFORM_CLAP) && !scaleCleanAperture(&transforms.clap, data->imageMetadata, d)) {
            return KEST_RESULT_NOT_IMPLEMENTED;
        }
        return writeTransformProperties(w, &transforms);
    }
    // Alpha gets the same transforms as colour, otherwise the two would no longer line up after
    // cropping or turning.
    if (item->category == KEST_INPUT_CATEGORY_COLOR || alpha) {
        return writeTransformProperties(w, d);
    }
    return KEST_RESULT_OK;
}

} // namespace

kestPropertyDeduplicator::~kestPropertyDeduplicator()
{
    kestArrayDestroy(&written_);
    kestRWDataFree(&scratch_);
}

// Must succeed before begin or add is called. The numbers are starting capacities, not limits on
// properties.
kestResult kestPropertyDeduplicator::init()
{
    if (!kestArrayCreate(&written_, sizeof(Written), 8)) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    return kestRWDataRealloc(&scratch_, 2048);
}

// Restarts the stream at the beginning of the scratch buffer, overwriting the previous property.
// Each begin must therefore be followed by its add before the next begin.
kestRWStream * kestPropertyDeduplicator::begin()
{
    kestRWStreamInit(&stream_, &scratch_);
    return &stream_;
}

// Looks for an identical earlier box, appends the scratch bytes if there is none, then links the
// item to the index found or assigned. The same output must be passed on each call, because stored
// offsets refer to it.
kestResult kestPropertyDeduplicator::add(kestRWStream * output, kestEncoderItem * item, kestBool essential)
{
    // The stream position gives the length of the composed box; the scratch buffer itself may be
    // larger.
    const size_t size = stream_.offset;
    uint8_t index = 0;
    // Indices start at 1, so 0 serves as "not found" and also ends the search at the first match.
    for (uint32_t i = 0; i < written_.count && index == 0; ++i) {
        const Written * w = kestArrayAt<Written>(&written_, i);
        // Entries keep offsets instead of pointers, and the data pointer is read afresh here,
        // because the output buffer can move as it grows. Boxes already written must not be
        // changed afterwards, or later comparisons would go wrong.
        if (w->size == size && memcmp(output->output->data + w->offset, scratch_.data, size) == 0) {
            index = w->index;
        }
    }
    if (index == 0) {
        // A further distinct property would need index 128, which does not fit 7 bits. Reusing an
        // existing box still works at the limit.
        if (count_ >= kMaxProperties) {
            return KEST_RESULT_INVALID_ARGUMENT;
        }
        Written * w = kestArrayPushTyped<Written>(&written_);
        if (!w) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        // Incrementing first gives the first property index 1, matching its one-based position in
        // the container box.
        w->index = ++count_;
        // The offset has to be taken before the write below moves the stream on.
        w->offset = kestRWStreamGetOffset(output);
        w->size = size;
        KEST_CHECK_RESULT(kestRWStreamWriteBytes(output, scratch_.data, size));
        index = w->index;
    }
    kestItemPropertyAssociation * association = kestArrayPushTyped<kestItemPropertyAssociation>(&item->ipma);
    if (!association) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // The essential flag belongs to the link, not to the box, so two items can share a box and
    // differ in this flag.
    association->index = index;
    association->essential = essential;
    return KEST_RESULT_OK;
}

// The box name comes from the caller, while the payload layout is fixed at four bytes.
kestResult kestEncoderWriteConfigBox(kestRWStream * s, const char * name, const kestCodecConfigurationBox * av1C)
{
    kestBoxMarker marker;
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, name, 0, &marker));
    const size_t start = kestRWStreamGetOffset(s);
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, 1, 1)); // marker
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, 1, 7)); // version
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, av1C->seqProfile, 3));
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, av1C->seqLevelIdx0, 5));
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, av1C->seqTier0, 1));
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, av1C->highBitdepth, 1));
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, av1C->twelveBit, 1));
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, av1C->monochrome, 1));
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, av1C->chromaSubsamplingX, 1));
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, av1C->chromaSubsamplingY, 1));
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, av1C->chromaSamplePosition, 2));
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, 0, 3)); // reserved
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, 0, 1)); // initial_presentation_delay_present
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, 0, 4));
    // The bit fields above must add up to 32 bits. A changed field width that alters the byte
    // count is caught here before the box is closed.
    if (kestRWStreamGetOffset(s) - start != 4) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    return kestRWStreamEndBox(s, marker);
}

// The profile is copied in unchanged after the 'prof' type. Its length varies, hence the marker.
kestResult kestEncoderWriteIccColr(kestRWStream * s, const kestRWData * icc)
{
    kestBoxMarker marker;
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "colr", 0, &marker));
    KEST_CHECK_RESULT(kestRWStreamWriteChars(s, "prof", 4));
    KEST_CHECK_RESULT(kestRWStreamWriteBytes(s, icc->data, static_cast<size_t>(icc->size)));
    return kestRWStreamEndBox(s, marker);
}

// The 11 bytes are the 4-character type, three 16-bit codes and one byte whose top bit is the
// range flag, so full range ends in 0x80. A change to the fields must change this number too.
kestResult kestEncoderWriteNclxColr(kestRWStream * s, const kestImage * image)
{
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "colr", 11, nullptr));
    KEST_CHECK_RESULT(kestRWStreamWriteChars(s, "nclx", 4));
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, image->colorPrimaries));
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, image->transferCharacteristics));
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, image->matrixCoefficients));
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, image->yuvRange == KEST_RANGE_FULL ? 1 : 0, 1));
    return kestRWStreamWriteBits(s, 0, 7);
}

kestResult kestEncoderWritePasp(kestRWStream * s, const kestPixelAspectRatioBox * pasp)
{
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "pasp", 8, nullptr));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, pasp->hSpacing));
    return kestRWStreamWriteU32(s, pasp->vSpacing);
}

kestResult kestEncoderWriteClli(kestRWStream * s, const kestContentLightLevelInformationBox * clli)
{
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "clli", 4, nullptr));
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, clli->maxCLL));
    return kestRWStreamWriteU16(s, clli->maxPALL);
}

kestResult kestEncoderWriteClap(kestRWStream * s, const kestCleanApertureBox * clap)
{
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "clap", 32, nullptr));
    // Eight 32-bit values fill the 32 bytes, each numerator before its denominator. Negative
    // offsets are written as their unchanged bit pattern.
    for (uint32_t value : { clap->cleanApertureWidthN, clap->cleanApertureWidthD, clap->cleanApertureHeightN, clap->cleanApertureHeightD,
                            clap->horizOffN, clap->horizOffD, clap->vertOffN, clap->vertOffD }) {
        KEST_CHECK_RESULT(kestRWStreamWriteU32(s, value));
    }
    return KEST_RESULT_OK;
}

kestResult kestEncoderWriteIrot(kestRWStream * s, const kestImageRotation * irot)
{
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "irot", 1, nullptr));
    // The angle occupies two bits and the mask keeps the six reserved bits zero: 5 would be
    // written as 1.
    return kestRWStreamWriteU8(s, static_cast<uint8_t>(irot->angle & 3));
}

kestResult kestEncoderWriteImir(kestRWStream * s, const kestImageMirror * imir)
{
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "imir", 1, nullptr));
    // Any nonzero axis becomes 1, so the reserved bits stay clear.
    return kestRWStreamWriteU8(s, imir->axis ? 1 : 0);
}

// Goes through the items in list order, so the order of boxes in output, and thus their indices,
// follows the item list. Stops at the first error, leaving the output partly written.
kestResult kestEncoderWriteItemProperties(kestEncoder * encoder, kestRWStream * output)
{
    kestEncoderData * data = encoder->data;
    kestPropertyDeduplicator dedup;
    KEST_CHECK_RESULT(dedup.init());
    for (uint32_t i = 0; i < data->items.count; ++i) {
        kestEncoderItem * item = kestArrayAt<kestEncoderItem>(&data->items, i);
        // Links from an earlier run would point at indices of another deduplicator, so they are
        // removed. This precedes the metadata test so that skipped items end with none and get no
        // 'ipma' entry.
        while (item->ipma.count > 0) {
            kestArrayPop(&item->ipma);
        }
        if (isMetadataItem(item)) {
            continue;
        }
        // Cells of one grid share the properties of the cell before them.
        if (i > 0 && isGridCell(data, item)) {
            const kestEncoderItem * previous = kestArrayAt<kestEncoderItem>(&data->items, i - 1);
            // The neighbour must belong to the same grid and be a plain cell itself. Copying then
            // chains along: the third cell copies from the second, which copied from the first.
            if (previous->dimgFromID == item->dimgFromID && isGridCell(data, previous)) {
                for (uint32_t j = 0; j < previous->ipma.count; ++j) {
                    kestItemPropertyAssociation * copy = kestArrayPushTyped<kestItemPropertyAssociation>(&item->ipma);
                    if (!copy) {
                        return KEST_RESULT_OUT_OF_MEMORY;
                    }
                    *copy = *kestArrayAt<kestItemPropertyAssociation>(&previous->ipma, j);
                }
                continue;
            }
        }
        // Reached by the first cell of a grid, by layered cells and by items outside grids.
        ItemPropertyWriter writer(&dedup, output, item);
        KEST_CHECK_RESULT(writeOneItemProperties(encoder, writer, item));
    }
    return KEST_RESULT_OK;
}

kestResult kestEncoderWriteIpma(const kestEncoderData * data, kestRWStream * s)
{
    // The number of entries precedes the entries in the box, so items with properties are counted
    // in a pass of their own. Its condition must match the skip in the second loop.
    uint32_t entryCount = 0;
    for (uint32_t i = 0; i < data->items.count; ++i) {
        entryCount += kestArrayAt<kestEncoderItem>(&data->items, i)->ipma.count > 0 ? 1 : 0;
    }
    kestBoxMarker marker;
    // Version 0 with no flags means 16-bit item ids and one byte per association.
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "ipma", 0, 0, 0, &marker));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, entryCount));
    for (uint32_t i = 0; i < data->items.count; ++i) {
        const kestEncoderItem * item = kestArrayAt<kestEncoderItem>(&data->items, i);
        if (item->ipma.count == 0) {
            continue;
        }
        if (item->ipma.count > kMaxAssociations) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
        KEST_CHECK_RESULT(kestRWStreamWriteU16(s, item->id));
        KEST_CHECK_RESULT(kestRWStreamWriteU8(s, static_cast<uint8_t>(item->ipma.count)));
        for (uint32_t j = 0; j < item->ipma.count; ++j) {
            const kestItemPropertyAssociation * a = kestArrayAt<kestItemPropertyAssociation>(&item->ipma, j);
            // Index 0 means "no property" in this box, and anything above 127 would spill into the
            // essential bit.
            if (a->index == 0 || a->index > kMaxProperties) {
                return KEST_RESULT_INTERNAL_ERROR;
            }
            // The flag takes the top bit and the index the other seven, so an essential link to
            // property 5 is written as 0x85.
            KEST_CHECK_RESULT(kestRWStreamWriteBits(s, a->essential ? 1 : 0, 1));
            KEST_CHECK_RESULT(kestRWStreamWriteBits(s, a->index, 7));
        }
    }
    return kestRWStreamEndBox(s, marker);
}
