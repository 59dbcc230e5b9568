// kestDecoderDescribeFile: the parsed model (brands, top-level boxes, items with their properties
// and references, entity groups, tracks) copied into public records for applications. The model is
// only read; 'sato' and 'grid' payloads, the top-level headers and the sample counts are read anew.
#include <cstring>

#include "container/item_index.h"
#include "container/meta.h"
#include "container/movie.h"
#include "core/memory.h"
#include "core/result.h"
#include "decode/decoder.h"
#include "decode/describe.h"
#include "decode/item_data.h"
#include "codec/sample.h"

namespace {

// Copies a parsed decoder's state into public records that live in a single description storage.
// kestDecoderDescribeFile checks its arguments, allocates the storage and passes it in a Describer
// to describeFile, which fills in boxes and brands, items, entity groups and tracks in turn. The
// steps for items, groups and tracks each make a block of records and a list of pointers to them,
// and publish list and count once the records are filled. An error travels up to the entry point,
// which releases the whole storage, so the helpers free only their own scratch memory.
struct Describer {
    kestDescriptionStorage * storage;
    const kestDecoder & decoder;
    const kestDecoderData & data;
};

// A reference of one type to the given IDs (copied), appended to list.
kestResult addReference(kestDescriptionStorage * storage, const char * type, const uint32_t * ids, uint32_t count,
                        const kestReferenceDescription ** list, uint32_t * listCount)
{
    auto * reference = kestDescriptionMake<kestReferenceDescription>(storage);
    auto * toIDs = kestDescriptionMake<uint32_t>(storage, count);
    // Null is a failure only when there was something to allocate; an empty list of IDs may stay
    // null.
    if (!reference || (count > 0 && !toIDs)) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    memcpy(reference->type, type, 4);
    if (count > 0) {
        memcpy(toIDs, ids, sizeof(uint32_t) * count);
    }
    reference->toIDs = toIDs;
    reference->toIDCount = count;
    // The capacity of list is not checked here: the caller must have made room for each reference
    // it may add, five for an item and two for a track.
    list[(*listCount)++] = reference;
    return KEST_RESULT_OK;
}

// The inputs of every derived image, in 'dimg' order: the model keeps each input's position in
// the list of the item that derives from it, so the lists are rebuilt from the inputs' side.
struct DerivedImageInputs {
    uint32_t * counts = nullptr; // by item position
    uint32_t ** lists = nullptr; // by item position, in the description's storage

    // Only the two scratch arrays are freed. The ID lists that the second one points to are in the
    // description's storage and outlive this object.
    ~DerivedImageInputs()
    {
        kestFree(counts);
        kestFree(lists);
    }
};

// Works in two passes over the items. The first finds the length of each list as the highest
// dimgIdx plus one, the lists are then allocated, and the second pass writes the IDs into their
// slots. If items 2 and 3 feed item 1 with dimgIdx 0 and 1, the list at item 1's position has
// count 2 and holds { 2, 3 }.
kestResult collectDerivedImageInputs(kestDescriptionStorage * storage, const kestMeta & meta, DerivedImageInputs * inputs)
{
    const uint32_t itemCount = meta.items.count;
    // The extra byte keeps the request above zero when there are no items, so null can only mean a
    // failed allocation. The size is computed in 64 bits so that a large count cannot wrap it.
    inputs->counts = static_cast<uint32_t *>(kestAllocU64(sizeof(uint32_t) * static_cast<uint64_t>(itemCount) + 1));
    inputs->lists = static_cast<uint32_t **>(kestAllocU64(sizeof(uint32_t *) * static_cast<uint64_t>(itemCount) + 1));
    if (!inputs->counts || !inputs->lists) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // Zero counts are the starting point for the maximum taken below, and mark the items that
    // derive from nothing.
    memset(inputs->counts, 0, sizeof(uint32_t) * itemCount);
    memset(inputs->lists, 0, sizeof(uint32_t *) * itemCount);
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < itemCount; ++i) {
            const kestDecoderItem * input = *kestArrayAt<kestDecoderItem *>(&meta.items, i);
            uint32_t from = 0;
            // An ID of 0 means that no derived image uses this item. An ID that matches no item is
            // skipped too, in both passes alike, so the second pass never writes to a list the
            // first did not size.
            if (input->dimgForID == 0 || !kestMetaFindItemPosition(&meta, input->dimgForID, &from)) {
                continue;
            }
            if (pass == 0) {
                // The items may come in any order, so the length is a running maximum. Indices 0
                // and 2 without a 1 give a count of 3, and the slot between them keeps the 0 of
                // the zero-filled storage.
                if (input->dimgIdx >= inputs->counts[from]) {
                    inputs->counts[from] = input->dimgIdx + 1;
                }
            } else {
                // The index is within the list because the first pass saw the same item and made
                // the count larger than its dimgIdx. If two items claim the same slot, the later
                // one in item order stays.
                inputs->lists[from][input->dimgIdx] = input->id;
            }
        }
        // Runs after the first pass only, when the lengths are final and before anything is
        // written to the lists.
        for (uint32_t i = 0; pass == 0 && i < itemCount; ++i) {
            if (inputs->counts[i] > 0) {
                inputs->lists[i] = kestDescriptionMake<uint32_t>(storage, inputs->counts[i]);
                if (!inputs->lists[i]) {
                    return KEST_RESULT_OUT_OF_MEMORY;
                }
            }
        }
    }
    return KEST_RESULT_OK;
}

kestResult describeItemReferences(kestDescriptionStorage * storage, const kestDecoderItem & item, const DerivedImageInputs & inputs,
                                  uint32_t position, kestItemDescription * described)
{
    // Room for the four single references below and one 'dimg' list; a new kind of reference needs
    // a larger number here.
    auto ** list = kestDescriptionMake<const kestReferenceDescription *>(storage, 5);
    if (!list) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // The model keeps at most one target for each of these types, and 0 stands for none. The order
    // here is the order in which the application sees them, with 'dimg' last.
    const struct {
        const char * type;
        uint32_t id;
    } singles[] = { { "thmb", item.thumbnailForID }, { "auxl", item.auxForID }, { "cdsc", item.descForID }, { "prem", item.premByID } };
    uint32_t count = 0;
    for (const auto & single : singles) {
        if (single.id != 0) {
            KEST_CHECK_RESULT(addReference(storage, single.type, &single.id, 1, list, &count));
        }
    }
    if (inputs.counts[position] > 0) {
        KEST_CHECK_RESULT(addReference(storage, "dimg", inputs.lists[position], inputs.counts[position], list, &count));
    }
    described->references = list;
    described->referenceCount = count;
    return KEST_RESULT_OK;
}

kestResult describeItem(const Describer & describer, const DerivedImageInputs & inputs, uint32_t position, kestItemDescription * described)
{
    kestDescriptionStorage * storage = describer.storage;
    // The item array holds pointers, unlike the track and group arrays that hold their elements by
    // value, hence the double dereference.
    const kestDecoderItem & item = **kestArrayAt<kestDecoderItem *>(&describer.data.meta->items, position);
    described->id = item.id;
    memcpy(described->type, item.type, 4);
    // The size of the field is passed along because the text may fill it without a terminator.
    described->name = kestDescriptionCopyText(storage, item.name, sizeof(item.name));
    described->contentType = kestDescriptionCopyText(storage, item.contentType, sizeof(item.contentType));
    if (!described->name || !described->contentType) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    described->hidden = item.hidden;
    described->size = item.size;
    described->idatStored = item.idatStored;
    auto * extents = kestDescriptionMake<kestExtent>(storage, item.extents.count);
    // An item without extents is valid: the pointer may be null, and the copy is skipped so that
    // memcpy gets no null pointer.
    if (item.extents.count > 0 && !extents) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    if (item.extents.count > 0) {
        memcpy(extents, item.extents.elements, sizeof(kestExtent) * item.extents.count);
    }
    described->extents = extents;
    described->extentCount = item.extents.count;
    KEST_CHECK_RESULT(kestDescribeProperties(storage, &item.properties, &described->properties, &described->propertyCount));
    KEST_CHECK_RESULT(describeItemReferences(storage, item, inputs, position, described));
    // These defaults give an item that is neither 'sato' nor 'grid' empty texts instead of null
    // pointers. They must be set before the calls below, which fill in the same record.
    described->sampleTransformExpression = "";
    described->sampleTransformError = "";
    described->gridError = "";
    if (!memcmp(item.type, "sato", 4)) {
        // The number of inputs comes from the 'dimg' list built earlier, since the item itself
        // does not record it.
        return kestDescribeSampleTransform(storage, item, inputs.counts[position], describer.decoder.io, described);
    }
    if (!memcmp(item.type, "grid", 4)) {
        return kestDescribeGrid(storage, describer.decoder, item, described);
    }
    return KEST_RESULT_OK;
}

kestResult describeItems(const Describer & describer)
{
    const kestMeta * meta = describer.data.meta;
    kestFileDescription & description = describer.storage->description;
    // Without a meta the item list stays null with a count of 0, as the storage was allocated
    // zeroed, and this is no error.
    if (!meta) {
        return KEST_RESULT_OK;
    }
    description.primaryItemID = meta->primaryItemID;
    const uint32_t count = meta->items.count;
    DerivedImageInputs inputs;
    // Built once for all items, ahead of the loop, because an item's inputs can sit anywhere in
    // the item array. The object's destructor frees the scratch arrays on the early returns below
    // as well.
    KEST_CHECK_RESULT(collectDerivedImageInputs(describer.storage, *meta, &inputs));
    auto ** list = kestDescriptionMake<const kestItemDescription *>(describer.storage, count);
    auto * records = kestDescriptionMake<kestItemDescription>(describer.storage, count);
    if (count > 0 && (!list || !records)) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        KEST_CHECK_RESULT(describeItem(describer, inputs, i, &records[i]));
        // The address stays valid because the records were allocated as one block of the final
        // size.
        list[i] = &records[i];
    }
    description.items = list;
    description.itemCount = count;
    return KEST_RESULT_OK;
}

kestResult describeEntityGroups(const Describer & describer)
{
    const kestMeta * meta = describer.data.meta;
    if (!meta) {
        return KEST_RESULT_OK;
    }
    const uint32_t count = meta->entityToGroups.count;
    auto ** list = kestDescriptionMake<const kestEntityGroupDescription *>(describer.storage, count);
    auto * records = kestDescriptionMake<kestEntityGroupDescription>(describer.storage, count);
    if (count > 0 && (!list || !records)) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const kestEntityToGroup & group = *kestArrayAt<kestEntityToGroup>(&meta->entityToGroups, i);
        kestEntityGroupDescription & described = records[i];
        memcpy(described.groupingType, group.groupingType, 4);
        described.groupID = group.groupID;
        auto * ids = kestDescriptionMake<uint32_t>(describer.storage, group.entityIDs.count);
        if (group.entityIDs.count > 0 && !ids) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        // The IDs are copied as stored, without looking them up, so an ID that names no item or
        // track still appears in the description.
        if (group.entityIDs.count > 0) {
            memcpy(ids, group.entityIDs.elements, sizeof(uint32_t) * group.entityIDs.count);
        }
        described.entityIDs = ids;
        described.entityIDCount = group.entityIDs.count;
        list[i] = &described;
    }
    describer.storage->description.entityGroups = list;
    describer.storage->description.entityGroupCount = count;
    return KEST_RESULT_OK;
}

// Samples and keyframes as the decoder will see them, through the same sample table walk. A table
// that cannot be walked leaves them uncounted; only exhausted memory fails the description.
kestResult countSamples(const Describer & describer, const kestTrack & track, kestTrackDescription * described)
{
    if (!track.sampleTable) {
        return KEST_RESULT_OK;
    }
    kestCodecDecodeInput * input = kestCodecDecodeInputCreate();
    if (!input) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // Complaints about the sample table go to this throwaway record, so describing a file leaves
    // the decoder's own diagnostics as they were.
    kestDiagnostics ignored = {};
    const kestResult result =
        kestDecoderBuildTrackSamples(input, track.sampleTable, describer.decoder.imageCountLimit, describer.decoder.io->sizeHint, &ignored);
    if (result == KEST_RESULT_OK) {
        // Set on success alone, so that a track with 0 samples can be told from one whose samples
        // could not be counted.
        described->samplesCounted = KEST_TRUE;
        described->sampleCount = input->samples.count;
        for (uint32_t i = 0; i < input->samples.count; ++i) {
            // Adds to a count that starts at 0 because the track records are zero-filled.
            described->keyframeCount += kestArrayAt<kestDecodeSample>(&input->samples, i)->sync ? 1 : 0;
        }
    }
    // Freed before the result is looked at, so that both returns below are covered.
    kestCodecDecodeInputDestroy(input);
    if (result == KEST_RESULT_OUT_OF_MEMORY) {
        return result;
    }
    return KEST_RESULT_OK;
}

kestResult describeSampleEntries(kestDescriptionStorage * storage, const kestSampleTable & table, kestTrackDescription * described)
{
    const uint32_t count = table.sampleDescriptions.count;
    auto ** list = kestDescriptionMake<const kestSampleEntryDescription *>(storage, count);
    auto * records = kestDescriptionMake<kestSampleEntryDescription>(storage, count);
    if (count > 0 && (!list || !records)) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const kestSampleDescription & entry = *kestArrayAt<kestSampleDescription>(&table.sampleDescriptions, i);
        // The format is a four-character code without a terminator, so exactly four bytes are
        // copied.
        memcpy(records[i].format, entry.format, 4);
        KEST_CHECK_RESULT(kestDescribeProperties(storage, &entry.properties, &records[i].properties, &records[i].propertyCount));
        list[i] = &records[i];
    }
    described->sampleEntries = list;
    described->sampleEntryCount = count;
    return KEST_RESULT_OK;
}

kestResult describeTrack(const Describer & describer, const kestTrack & track, kestTrackDescription * described)
{
    kestDescriptionStorage * storage = describer.storage;
    described->id = track.id;
    memcpy(described->handlerType, track.handlerType, 4);
    described->width = track.width;
    described->height = track.height;
    described->mediaTimescale = track.mediaTimescale;
    described->mediaDuration = track.mediaDuration;
    described->repetitionCount = track.repetitionCount;
    // Copes with a missing sample table itself, leaving samplesCounted unset.
    KEST_CHECK_RESULT(countSamples(describer, track, described));
    if (track.sampleTable) {
        // Together with samplesCounted this tells two cases apart: a track with no sample table,
        // and one whose table is there but could not be walked.
        described->hasSampleTable = KEST_TRUE;
        KEST_CHECK_RESULT(describeSampleEntries(storage, *track.sampleTable, described));
    }
    // Room for one 'auxl' and one 'prem' reference, the two kinds added below. As with items, an
    // ID of 0 means there is none.
    auto ** references = kestDescriptionMake<const kestReferenceDescription *>(storage, 2);
    if (!references) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    uint32_t referenceCount = 0;
    if (track.auxForID != 0) {
        KEST_CHECK_RESULT(addReference(storage, "auxl", &track.auxForID, 1, references, &referenceCount));
    }
    if (track.premByID != 0) {
        KEST_CHECK_RESULT(addReference(storage, "prem", &track.premByID, 1, references, &referenceCount));
    }
    described->references = references;
    described->referenceCount = referenceCount;
    return KEST_RESULT_OK;
}

kestResult describeTracks(const Describer & describer)
{
    const kestArray & tracks = describer.data.tracks;
    auto ** list = kestDescriptionMake<const kestTrackDescription *>(describer.storage, tracks.count);
    auto * records = kestDescriptionMake<kestTrackDescription>(describer.storage, tracks.count);
    if (tracks.count > 0 && (!list || !records)) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // Tracks are described in the order the model holds them, so index i here matches index i
    // there.
    for (uint32_t i = 0; i < tracks.count; ++i) {
        KEST_CHECK_RESULT(describeTrack(describer, *kestArrayAt<kestTrack>(&tracks, i), &records[i]));
        list[i] = &records[i];
    }
    describer.storage->description.tracks = list;
    describer.storage->description.trackCount = tracks.count;
    return KEST_RESULT_OK;
}

kestResult describeFile(const Describer & describer)
{
    // The steps write to separate fields of the description and the first error ends the sequence.
    // What earlier steps stored is then released by the caller along with the storage.
    KEST_CHECK_RESULT(kestDescribeBoxesAndBrands(describer.storage, &describer.data, describer.decoder.io));
    KEST_CHECK_RESULT(describeItems(describer));
    KEST_CHECK_RESULT(describeEntityGroups(describer));
    KEST_CHECK_RESULT(describeTracks(describer));
    // This is what the last reset chose, so it can differ between two descriptions of the same
    // file.
    describer.storage->description.source = describer.data.source;
    return KEST_RESULT_OK;
}

} // namespace

kestResult kestDecoderDescribeFile(const kestDecoder * decoder, kestFileDescription ** description)
{
    // Checked ahead of the decoder because the result pointer is set to null next; from there on,
    // each failure leaves the caller with null and not a stale pointer.
    if (!description) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    *description = nullptr;
    if (!decoder) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    // The private state is what gets described, so a decoder without it, such as one just created
    // or cleaned up, has no content to report.
    if (!decoder->data) {
        return KEST_RESULT_NO_CONTENT;
    }
    // A parsed model is not enough: the box headers, sample counts and some item payloads are read
    // through the source again.
    if (!decoder->io || !decoder->io->read) {
        return KEST_RESULT_IO_NOT_SET;
    }
    // Zero-filling matters: lists that a step has not reached read as null with a count of 0.
    auto * storage = kestAllocZeroed<kestDescriptionStorage>();
    if (!storage) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    const kestResult result = describeFile({ storage, *decoder, *decoder->data });
    if (result != KEST_RESULT_OK) {
        // Releases the storage through its description member, the same way an application
        // releases a finished one.
        kestFileDescriptionDestroy(&storage->description);
        return result;
    }
    *description = &storage->description;
    // The caller now owns the description and releases it with kestFileDescriptionDestroy.
    return KEST_RESULT_OK;
}
