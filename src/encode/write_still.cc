// kestEncoderFinish: flushes the codecs and lays the accumulated items out as an AVIF file —
// 'ftyp', 'meta' (handler, primary item, locations, item infos, references, properties, groups),
// 'moov' for sequences, and 'mdat', whose data offsets are patched into the boxes before it.
#include <cstring>
#include <initializer_list>
#include <ctime>

#include "codec/sequence_header.h"
#include "core/diagnostics.h"
#include "core/result.h"
#include "encode/write_file.h"
#include "encode/write_properties.h"

namespace {

// The highest number of layers MdatWriter::writeLayers accepts for one item.
constexpr uint32_t kMaxLayers = KEST_MAX_AV1_LAYER_COUNT;

// Gives a writable item from const data; writeIloc needs that to record fixups. The index must be
// below items.count.
kestEncoderItem * itemAt(const kestEncoderData * data, uint32_t i)
{
    return kestArrayAt<kestEncoderItem>(&data->items, i);
}

const kestEncodeSample * sampleAt(const kestEncoderItem * item, uint32_t i)
{
    return kestArrayAt<kestEncodeSample>(&item->encodeOutput, i);
}

// Compares four bytes only, as an item type is a four-character code without a need for a
// terminator.
bool hasType(const kestEncoderItem * item, const char * type)
{
    return memcmp(item->type, type, 4) == 0;
}

// An item without samples also yields true, so writeFtyp passes over such items before asking.
bool allSamplesAreKeyFrames(const kestEncoderItem * item)
{
    for (uint32_t i = 0; i < item->encodeOutput.count; ++i) {
        if (!sampleAt(item, i)->sync) {
            return false;
        }
    }
    return true;
}

// Flushes every codec, checks the sample counts and reads each item's 'av1C' from its first sample.
kestResult finishItems(kestEncoder * encoder)
{
    kestEncoderData * data = encoder->data;
    for (uint32_t i = 0; i < data->items.count; ++i) {
        kestEncoderItem * item = itemAt(data, i);
        // Items without a codec, such as Exif or XMP metadata, have nothing to flush.
        if (!item->codec) {
            continue;
        }
        // Flushing may still add samples to encodeOutput, so the counts below mean something only
        // after this call.
        if (!item->codec->encodeFinish(item->codec, &item->encodeOutput)) {
            return kestEncoderEncodeFailureResult(item->category);
        }
        // One sample per frame is what the later tables rest on: a sequence pairs its samples with
        // the frame durations, and a layered item pairs them with its extents.
        if (item->encodeOutput.count != data->frames.count) {
            return kestEncoderEncodeFailureResult(item->category);
        }
        // extraLayerCount leaves out the first layer, so a value of 2 calls for 3 frames.
        if (item->extraLayerCount > 0 && item->encodeOutput.count != item->extraLayerCount + 1) {
            kestDiagnosticsPrintf(&encoder->diag,
                                  "Expected %u frames given to kestEncoderAddImage() to encode this layered image according to "
                                  "extraLayerCount, but got %u frames.",
                                  item->extraLayerCount + 1,
                                  item->encodeOutput.count);
            return KEST_RESULT_INVALID_ARGUMENT;
        }
    }
    for (uint32_t i = 0; i < data->items.count; ++i) {
        kestEncoderItem * item = itemAt(data, i);
        if (item->encodeOutput.count == 0) {
            continue;
        }
        const kestEncodeSample * first = sampleAt(item, 0);
        const kestROData bytes = { first->data.data, first->data.size };
        kestSequenceHeader header;
        // The configuration comes from the coded bytes themselves. It is needed for the item
        // properties and the sample entries, so this has to be finished before any box is written.
        if (!kestParseAV1SequenceHeader(&header, &bytes, KEST_CODEC_TYPE_AV1)) {
            return kestEncoderEncodeFailureResult(item->category);
        }
        item->av1C = header.av1C;
    }
    return KEST_RESULT_OK;
}

// Writes the major brand, a minor version of 0 and then the compatible brands, which repeat the
// major one. A sequence also lists 'avif', because its file-level items can be read as a still
// image.
kestResult writeFtyp(const kestEncoder * encoder, kestRWStream * s)
{
    const kestEncoderData * data = encoder->data;
    const bool sequence = kestEncoderIsSequence(encoder);
    kestBoxMarker marker;
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "ftyp", 0, &marker));
    KEST_CHECK_RESULT(kestRWStreamWriteChars(s, sequence ? "avis" : "avif", 4));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 0));
    KEST_CHECK_RESULT(kestRWStreamWriteChars(s, "avif", 4));
    if (sequence) {
        // 'avio': the first coded item decodes without any frame outside itself.
        for (uint32_t i = 0; i < data->items.count; ++i) {
            const kestEncoderItem * item = itemAt(data, i);
            if (item->encodeOutput.count == 0) {
                continue;
            }
            if (allSamplesAreKeyFrames(item)) {
                KEST_CHECK_RESULT(kestRWStreamWriteChars(s, "avio", 4));
            }
            // Only the first item that has samples decides about 'avio'; later ones, such as
            // alpha, are not looked at.
            break;
        }
        KEST_CHECK_RESULT(kestRWStreamWriteChars(s, "avis", 4));
        KEST_CHECK_RESULT(kestRWStreamWriteChars(s, "msf1", 4));
        KEST_CHECK_RESULT(kestRWStreamWriteChars(s, "iso8", 4));
    }
    KEST_CHECK_RESULT(kestRWStreamWriteChars(s, "mif1", 4));
    KEST_CHECK_RESULT(kestRWStreamWriteChars(s, "miaf", 4));
    const kestImage * metadata = data->imageMetadata;
    // Other bit depths and pixel formats get neither profile brand.
    if (metadata->depth == 8 || metadata->depth == 10) {
        // The AVIF baseline (4:2:0) and advanced (4:4:4) profiles.
        if (metadata->yuvFormat == KEST_PIXEL_FORMAT_YUV444) {
            KEST_CHECK_RESULT(kestRWStreamWriteChars(s, "MA1A", 4));
        } else if (metadata->yuvFormat == KEST_PIXEL_FORMAT_YUV420) {
            KEST_CHECK_RESULT(kestRWStreamWriteChars(s, "MA1B", 4));
        }
    }
    // The brand is listed once, however many such items there are.
    for (uint32_t i = 0; i < data->items.count; ++i) {
        if (hasType(itemAt(data, i), "tmap")) {
            KEST_CHECK_RESULT(kestRWStreamWriteChars(s, "tmap", 4));
            break;
        }
    }
    return kestRWStreamEndBox(s, marker);
}

// Data offsets are unknown until 'mdat' is written, so each extent gets a zero offset and the
// position of that zero is kept in the item's mdatFixups. The lengths are already known and are
// final.
kestResult writeIloc(const kestEncoder * encoder, kestRWStream * s)
{
    const kestEncoderData * data = encoder->data;
    kestBoxMarker marker;
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "iloc", 0, 0, 0, &marker));
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, 4, 4)); // offset_size
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, 4, 4)); // length_size
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, 0, 4)); // base_offset_size
    KEST_CHECK_RESULT(kestRWStreamWriteBits(s, 0, 4)); // reserved
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, static_cast<uint16_t>(data->items.count)));
    for (uint32_t i = 0; i < data->items.count; ++i) {
        kestEncoderItem * item = itemAt(data, i);
        KEST_CHECK_RESULT(kestRWStreamWriteU16(s, item->id));
        KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 0)); // data_reference_index
        // A layered item has one extent per layer; everything else one (a sequence's first frame).
        const uint32_t extentCount = item->extraLayerCount > 0 ? item->extraLayerCount + 1 : 1;
        KEST_CHECK_RESULT(kestRWStreamWriteU16(s, static_cast<uint16_t>(extentCount)));
        for (uint32_t e = 0; e < extentCount; ++e) {
            // Fixups are recorded in layer order, and ahead of any that 'moov' adds. writeLayers
            // relies on this when it uses the layer number as the index: three layers give fixups
            // 0, 1 and 2.
            uint64_t * fixup = kestArrayPushTyped<uint64_t>(&item->mdatFixups);
            if (!fixup) {
                return KEST_RESULT_OUT_OF_MEMORY;
            }
            *fixup = kestRWStreamGetOffset(s);
            KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 0));
            // An item without samples is located by its payload. A coded one uses the sample that
            // belongs to the extent, so for a sequence the length is that of the first frame
            // alone.
            uint64_t length = item->metadataPayload.size;
            if (item->encodeOutput.count > 0) {
                length = e < item->encodeOutput.count ? sampleAt(item, e)->data.size : 0;
            }
            KEST_CHECK_RESULT(kestRWStreamWriteU32(s, static_cast<uint32_t>(length)));
        }
    }
    return kestRWStreamEndBox(s, marker);
}

// Bit 0 of the flags marks a hidden item, one that is not meant to be shown by itself, for
// instance an input of a derived image.
kestResult writeInfe(kestRWStream * s, const kestEncoderItem * item, bool hidden)
{
    kestBoxMarker marker;
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "infe", 0, 2, hidden ? 1 : 0, &marker));
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, item->id));
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 0)); // item_protection_index
    KEST_CHECK_RESULT(kestRWStreamWriteChars(s, item->type, 4));
    KEST_CHECK_RESULT(kestRWStreamWriteChars(s, item->infeName, item->infeNameSize));
    if (item->infeContentType) {
        KEST_CHECK_RESULT(kestRWStreamWriteChars(s, item->infeContentType, item->infeContentTypeSize));
    }
    return kestRWStreamEndBox(s, marker);
}

// Lists every item, coded or not, in the same order as 'iloc'.
kestResult writeIinf(const kestEncoderData * data, kestRWStream * s)
{
    kestBoxMarker marker;
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "iinf", 0, 0, 0, &marker));
    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, static_cast<uint16_t>(data->items.count)));
    for (uint32_t i = 0; i < data->items.count; ++i) {
        const kestEncoderItem * item = itemAt(data, i);
        KEST_CHECK_RESULT(writeInfe(s, item, item->hiddenImage != 0));
    }
    return kestRWStreamEndBox(s, marker);
}

// Writes two kinds of reference: 'dimg' from a derived item to its inputs, and the single typed
// reference an item may hold itself. The surrounding box is opened by the first of them, so a file
// without references has no empty 'iref'.
kestResult writeIref(const kestEncoderData * data, kestRWStream * s)
{
    kestBoxMarker iref = 0;
    bool open = false;
    auto openIref = [&]() -> kestResult {
        if (open) {
            return KEST_RESULT_OK;
        }
        open = true;
        return kestRWStreamBeginFullBox(s, "iref", 0, 0, 0, &iref);
    };
    for (uint32_t i = 0; i < data->items.count; ++i) {
        const kestEncoderItem * item = itemAt(data, i);
        uint16_t inputCount = 0;
        for (uint32_t j = 0; j < data->items.count; ++j) {
            // The link is stored on the inputs, so they are found by scanning all items, once to
            // count and once to write. If items 2 and 3 have dimgFromID 1, item 1 gets a 'dimg'
            // with count 2 and the IDs 2, 3. Inputs appear in item order.
            inputCount += itemAt(data, j)->dimgFromID == item->id ? 1 : 0;
        }
        if (inputCount > 0) {
            KEST_CHECK_RESULT(openIref());
            kestBoxMarker dimg;
            KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "dimg", 0, &dimg));
            KEST_CHECK_RESULT(kestRWStreamWriteU16(s, item->id));
            KEST_CHECK_RESULT(kestRWStreamWriteU16(s, inputCount));
            for (uint32_t j = 0; j < data->items.count; ++j) {
                if (itemAt(data, j)->dimgFromID == item->id) {
                    KEST_CHECK_RESULT(kestRWStreamWriteU16(s, itemAt(data, j)->id));
                }
            }
            KEST_CHECK_RESULT(kestRWStreamEndBox(s, dimg));
        }
        if (item->irefToID != 0) {
            KEST_CHECK_RESULT(openIref());
            // The 6 bytes are three 16-bit fields: the item, a count of 1 and the target.
            KEST_CHECK_RESULT(kestRWStreamBeginBox(s, item->irefType, 6, nullptr));
            KEST_CHECK_RESULT(kestRWStreamWriteU16(s, item->id));
            KEST_CHECK_RESULT(kestRWStreamWriteU16(s, 1));
            KEST_CHECK_RESULT(kestRWStreamWriteU16(s, item->irefToID));
        }
    }
    // When no reference was found the marker belongs to no box and must not be closed.
    return open ? kestRWStreamEndBox(s, iref) : static_cast<kestResult>(KEST_RESULT_OK);
}

kestResult writeIprp(kestEncoder * encoder, kestRWStream * s)
{
    kestBoxMarker iprp;
    kestBoxMarker ipco;
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "iprp", 0, &iprp));
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "ipco", 0, &ipco));
    // Fills the items' association lists while it writes the properties, so 'ipma' can only be
    // written after it.
    KEST_CHECK_RESULT(kestEncoderWriteItemProperties(encoder, s));
    KEST_CHECK_RESULT(kestRWStreamEndBox(s, ipco));
    KEST_CHECK_RESULT(kestEncoderWriteIpma(encoder->data, s));
    return kestRWStreamEndBox(s, iprp);
}

// The 'altr' group: the derived rendition ('tmap' or 'sato') first, the plain image as fallback.
kestResult writeAltrGroup(kestEncoderData * data, kestRWStream * s)
{
    // IDs have 16 bits here, and one more step from 65535 would wrap to 0.
    if (data->lastItemID == UINT16_MAX) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    // The group takes its number from the same counter as the items, so it differs from the IDs
    // handed out before: after item 4 the group is 5.
    const uint16_t groupID = ++data->lastItemID;
    kestBoxMarker grpl;
    kestBoxMarker altr;
    KEST_CHECK_RESULT(kestRWStreamBeginBox(s, "grpl", 0, &grpl));
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "altr", 0, 0, 0, &altr));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, groupID));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, data->alternativeItemIDs.count));
    for (uint32_t i = 0; i < data->alternativeItemIDs.count; ++i) {
        // Stored as 16 bits but written as 32, the width of entity IDs in a group. The stored
        // order is kept, since in 'altr' it states the preference.
        KEST_CHECK_RESULT(kestRWStreamWriteU32(s, *kestArrayAt<uint16_t>(&data->alternativeItemIDs, i)));
    }
    KEST_CHECK_RESULT(kestRWStreamEndBox(s, altr));
    return kestRWStreamEndBox(s, grpl);
}

kestResult writeMeta(kestEncoder * encoder, kestRWStream * s)
{
    kestEncoderData * data = encoder->data;
    kestBoxMarker meta;
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "meta", 0, 0, 0, &meta));
    KEST_CHECK_RESULT(kestEncoderWriteHdlr(s, "pict"));
    // Zero means that no primary item was set, and 'pitm' is then left out.
    if (data->primaryItemID != 0) {
        KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "pitm", 2, 0, 0, nullptr));
        KEST_CHECK_RESULT(kestRWStreamWriteU16(s, data->primaryItemID));
    }
    KEST_CHECK_RESULT(writeIloc(encoder, s));
    KEST_CHECK_RESULT(writeIinf(data, s));
    KEST_CHECK_RESULT(writeIref(data, s));
    KEST_CHECK_RESULT(writeIprp(encoder, s));
    if (data->alternativeItemIDs.count > 0) {
        KEST_CHECK_RESULT(writeAltrGroup(data, s));
    }
    return kestRWStreamEndBox(s, meta);
}

// The first position at or after start where the n bytes already stand in the output.
bool findInMdat(const kestRWStream * s, size_t start, const uint8_t * bytes, size_t n, size_t * found)
{
    const size_t end = kestRWStreamGetOffset(s);
    // Empty input has no first byte to compare and counts as not found. The length test uses end -
    // start, which cannot go negative as long as start is not past the current position.
    if (n == 0 || end - start < n) {
        return false;
    }
    const uint8_t * output = s->output->data;
    for (size_t p = start; p + n <= end; ++p) {
        // The single-byte test spares most calls to memcmp. A match may begin inside one item and
        // end in the next, which is fine because an extent only names a position and a length.
        if (output[p] == bytes[0] && memcmp(output + p, bytes, n) == 0) {
            *found = p;
            return true;
        }
    }
    return false;
}

kestResult patchFixup(kestRWStream * s, const kestEncoderItem * item, uint32_t fixupIndex, size_t dataOffset)
{
    // The placeholders are 32 bits wide, so data that starts beyond 4 GiB cannot be addressed.
    if (dataOffset > UINT32_MAX) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    const size_t end = kestRWStreamGetOffset(s);
    // The fixup is a position in the whole stream. The result is held back until the old position
    // is restored, so the stream is at its end again even when the write fails.
    kestRWStreamSetOffset(s, static_cast<size_t>(*kestArrayAt<uint64_t>(&item->mdatFixups, fixupIndex)));
    const kestResult result = kestRWStreamWriteU32(s, static_cast<uint32_t>(dataOffset));
    kestRWStreamSetOffset(s, end);
    return result;
}

// Places all item data and fills in the offsets recorded by the boxes before it. Every fixup must
// therefore exist before write() runs. Plain items are written in three passes, while layered ones
// are only collected there and written afterwards, interleaved by layer.
class MdatWriter
{
public:
    MdatWriter(kestEncoder * encoder, kestRWStream * s) : encoder_(encoder), data_(encoder->data), s_(s) {}

    kestResult write()
    {
        // These totals are only ever added to below, so they start from zero on each run.
        encoder_->ioStats.colorOBUSize = 0;
        encoder_->ioStats.alphaOBUSize = 0;
        data_->gainMapSizeBytes = 0;
        kestBoxMarker mdat;
        KEST_CHECK_RESULT(kestRWStreamBeginBox(s_, "mdat", 0, &mdat));
        // Taken after the box header, so the search for identical data cannot match bytes of the
        // boxes in front.
        start_ = kestRWStreamGetOffset(s_);
        // Metadata first, then alpha and gain map, then colour: a reader that stops early has
        // what it needs to show the colour image as it arrives.
        for (int pass = 0; pass < 3; ++pass) {
            for (uint32_t i = 0; i < data_->items.count; ++i) {
                kestEncoderItem * item = itemAt(data_, i);
                if (passOf(item) == pass) {
                    KEST_CHECK_RESULT(writeItem(item));
                }
            }
        }
        // Has to follow the passes, which fill the two lists it works from.
        KEST_CHECK_RESULT(writeLayers());
        return kestRWStreamEndBox(s_, mdat);
    }

private:
    // The item type is tested before the category, so a 'tmap' item goes out with the metadata
    // whatever category it has.
    static int passOf(const kestEncoderItem * item)
    {
        if (hasType(item, "mime") || hasType(item, "Exif") || hasType(item, "tmap")) {
            return 0;
        }
        if (kestIsAlphaCategory(item->category) || item->category == KEST_INPUT_CATEGORY_GAIN_MAP) {
            return 1;
        }
        return 2;
    }

    // Called only for sample bytes that are really written. Data shared with an earlier copy does
    // not count, nor do metadata payloads.
    void count(const kestEncoderItem * item, uint64_t size)
    {
        if (kestIsAlphaCategory(item->category)) {
            encoder_->ioStats.alphaOBUSize += size;
        } else if (item->category == KEST_INPUT_CATEGORY_GAIN_MAP) {
            data_->gainMapSizeBytes += size;
        } else if (item->category == KEST_INPUT_CATEGORY_COLOR) {
            encoder_->ioStats.colorOBUSize += size;
        }
    }

    // Gives every fixup of the item the same offset, which suits an item whose file-level extent
    // and track entry begin at the same byte. Layered items need one offset per layer and do not
    // use it.
    kestResult patchAll(const kestEncoderItem * item, size_t dataOffset)
    {
        for (uint32_t f = 0; f < item->mdatFixups.count; ++f) {
            KEST_CHECK_RESULT(patchFixup(s_, item, f, dataOffset));
        }
        return KEST_RESULT_OK;
    }

    kestResult writeItem(kestEncoderItem * item)
    {
        const uint32_t sampleCount = item->encodeOutput.count;
        // With nothing to place, the item's offsets stay at the zero written earlier.
        if (sampleCount == 0 && item->metadataPayload.size == 0) {
            return KEST_RESULT_OK;
        }
        if (encoder_->extraLayerCount != 0 && sampleCount > 0) {
            // Each layer needs an offset field of its own, so samples and fixups must match one to
            // one.
            if (sampleCount != item->mdatFixups.count) {
                return KEST_RESULT_INTERNAL_ERROR;
            }
            kestArray * list = kestIsAlphaCategory(item->category) ? &alphaLayered_ : &colorLayered_;
            // The list is created on first use. It holds pointers only; the items stay in the
            // encoder's data.
            if (list->elements == nullptr && !kestArrayCreate(list, sizeof(kestEncoderItem *), 1)) {
                return KEST_RESULT_OUT_OF_MEMORY;
            }
            kestEncoderItem ** entry = kestArrayPushTyped<kestEncoderItem *>(list);
            if (!entry) {
                return KEST_RESULT_OUT_OF_MEMORY;
            }
            *entry = item;
            return KEST_RESULT_OK;
        }
        // Sharing is limited to items with at most one sample. A track with more is always written
        // whole, because its single chunk needs all samples next to each other.
        if (sampleCount <= 1) {
            const kestRWData & bytes = sampleCount == 1 ? sampleAt(item, 0)->data : item->metadataPayload;
            size_t found = 0;
            // Identical cells and payloads share one copy.
            if (findInMdat(s_, start_, bytes.data, static_cast<size_t>(bytes.size), &found)) {
                return patchAll(item, found);
            }
        }
        // All samples follow this position without gaps, and a reader finds each one by adding up
        // sizes: with the chunk at 1000 and sizes 500 and 80, the second sample is at 1500 and a
        // third would be at 1580.
        const size_t dataOffset = kestRWStreamGetOffset(s_);
        if (sampleCount == 0) {
            KEST_CHECK_RESULT(kestRWStreamWriteBytes(s_, item->metadataPayload.data, static_cast<size_t>(item->metadataPayload.size)));
        }
        for (uint32_t i = 0; i < sampleCount; ++i) {
            const kestRWData & bytes = sampleAt(item, i)->data;
            KEST_CHECK_RESULT(kestRWStreamWriteBytes(s_, bytes.data, static_cast<size_t>(bytes.size)));
            count(item, bytes.size);
        }
        return patchAll(item, dataOffset);
    }

    // Layer by layer, alpha before colour, so that each layer arrives whole.
    kestResult writeLayers()
    {
        // The lists may differ in length, so the longer one sets the range and the shorter one is
        // skipped once it runs out. With two items in each, a layer is written as alpha 0, colour
        // 0, alpha 1, colour 1.
        const uint32_t itemCount = alphaLayered_.count > colorLayered_.count ? alphaLayered_.count : colorLayered_.count;
        for (uint32_t layer = 0;; ++layer) {
            bool wroteAny = false;
            for (uint32_t j = 0; j < itemCount; ++j) {
                for (const kestArray * list : { &alphaLayered_, &colorLayered_ }) {
                    if (j >= list->count) {
                        continue;
                    }
                    const kestEncoderItem * item = *kestArrayAt<kestEncoderItem *>(list, j);
                    // Items with fewer layers drop out here. The outer loop ends at the first
                    // layer that no item has.
                    if (layer >= item->encodeOutput.count) {
                        continue;
                    }
                    if (layer >= kMaxLayers) {
                        return KEST_RESULT_INTERNAL_ERROR;
                    }
                    wroteAny = true;
                    const kestRWData & bytes = sampleAt(item, layer)->data;
                    size_t offset = 0;
                    // A layer equal to bytes already in 'mdat' only gets its offset set; it is
                    // neither written nor counted again.
                    if (!findInMdat(s_, start_, bytes.data, static_cast<size_t>(bytes.size), &offset)) {
                        offset = kestRWStreamGetOffset(s_);
                        KEST_CHECK_RESULT(kestRWStreamWriteBytes(s_, bytes.data, static_cast<size_t>(bytes.size)));
                        count(item, bytes.size);
                    }
                    // Patches just the extent of this layer. The index is valid because writeItem
                    // compared the number of samples with the number of fixups.
                    KEST_CHECK_RESULT(patchFixup(s_, item, layer, offset));
                }
            }
            if (!wroteAny) {
                return KEST_RESULT_OK;
            }
        }
    }

public:
    // Releases the two pointer lists, not the items. As a destructor it also runs when write()
    // returns early with an error.
    ~MdatWriter()
    {
        kestArrayDestroy(&alphaLayered_);
        kestArrayDestroy(&colorLayered_);
    }

private:
    kestEncoder * encoder_;
    kestEncoderData * data_;
    kestRWStream * s_;
    size_t start_ = 0;
    kestArray alphaLayered_ = {};
    kestArray colorLayered_ = {};
};

kestEncoderTimes fileTimes(const kestEncoder * encoder)
{
    kestEncoderTimes times;
    // Zero stands for a time that was not set, and the current time is used instead.
    times.modification = encoder->modificationTime != 0 ? encoder->modificationTime : static_cast<uint64_t>(time(nullptr));
    // Falls back to the modification time settled above, so that both agree when neither was
    // given. The order of these two lines matters.
    times.creation = encoder->creationTime != 0 ? encoder->creationTime : times.modification;
    return times;
}

} // namespace

// A layered image also has several frames but remains one still: extraLayerCount 2 with 3 frames
// is no sequence, while extraLayerCount 0 with 2 frames is one.
kestBool kestEncoderIsSequence(const kestEncoder * encoder)
{
    return encoder->extraLayerCount == 0 && encoder->data->frames.count >= 2 ? KEST_TRUE : KEST_FALSE;
}

// Shared by the file-level 'meta' and by the tracks of a sequence, which pass their own handler
// type.
kestResult kestEncoderWriteHdlr(kestRWStream * s, const char handlerType[4])
{
    kestBoxMarker marker;
    KEST_CHECK_RESULT(kestRWStreamBeginFullBox(s, "hdlr", 0, 0, 0, &marker));
    KEST_CHECK_RESULT(kestRWStreamWriteU32(s, 0)); // pre_defined
    KEST_CHECK_RESULT(kestRWStreamWriteChars(s, handlerType, 4));
    // Three reserved 32-bit fields.
    KEST_CHECK_RESULT(kestRWStreamWriteZeros(s, 12));
    KEST_CHECK_RESULT(kestRWStreamWriteU8(s, 0)); // empty name
    return kestRWStreamEndBox(s, marker);
}

extern "C" {

kestResult kestEncoderFinish(kestEncoder * encoder, kestRWData * output)
{
    kestDiagnosticsClearError(&encoder->diag);
    kestEncoderData * data = encoder->data;
    if (data->items.count == 0) {
        return KEST_RESULT_NO_CONTENT;
    }
    if (!kestCodecIsAvailable(encoder->codecChoice, KEST_CODEC_FLAG_CAN_ENCODE)) {
        return KEST_RESULT_NO_CODEC_AVAILABLE;
    }
    // Comes before any output, since the boxes need the final sample counts, sizes and codec
    // configurations.
    KEST_CHECK_RESULT(finishItems(encoder));
    // Fixups are positions in one particular output. Any left from an earlier call would be
    // patched into this one and would also upset the comparison of layers with fixups.
    for (uint32_t i = 0; i < data->items.count; ++i) {
        kestArray * fixups = &itemAt(data, i)->mdatFixups;
        while (fixups->count > 0) {
            kestArrayPop(fixups);
        }
    }
    const kestEncoderTimes times = fileTimes(encoder);
    kestRWStream s;
    kestRWStreamInit(&s, output);
    KEST_CHECK_RESULT(writeFtyp(encoder, &s));
    KEST_CHECK_RESULT(writeMeta(encoder, &s));
    // Written after 'meta', because the fixups of 'iloc' must precede those of the tracks. The
    // times are used only here; a still image stores none.
    if (kestEncoderIsSequence(encoder)) {
        KEST_CHECK_RESULT(kestEncoderWriteMovie(encoder, &s, &times));
    }
    // From here on no box may move: the recorded positions are absolute, and 'mdat' comes last.
    MdatWriter mdat(encoder, &s);
    KEST_CHECK_RESULT(mdat.write());
    kestRWStreamTruncate(&s);
    return KEST_RESULT_OK;
}

// Adds one image flagged as single and finishes at once. If adding it fails, the function returns
// before output is touched.
kestResult kestEncoderWrite(kestEncoder * encoder, const kestImage * image, kestRWData * output)
{
    kestDiagnosticsClearError(&encoder->diag);
    const kestImage * cells[1] = { image };
    KEST_CHECK_RESULT(kestEncoderAddImageInternal(encoder, 1, 1, cells, 1, KEST_ADD_IMAGE_FLAG_SINGLE));
    return kestEncoderFinish(encoder, output);
}

} // extern "C"
