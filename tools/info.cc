// `kest info`: what a file holds, from the container (brands, items, properties, tracks, as the
// library's file description gives them) to the image the decoder will produce. It builds one JSON
// document, printed as it is with --json and laid out for people by info_text.cc otherwise.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cicp_names.h"
#include "gain_map_report.h"
#include "grid_report.h"
#include "info_text.h"
#include "input_file.h"
#include "kest/kest.h"
#include "mastering_display.h"
#include "options.h"
#include "report.h"
#include "sample_transform_report.h"

using Json = nlohmann::ordered_json;

namespace {

// Lets a unique_ptr own the decoder, so that each early return in describeFile releases it.
struct DecoderDeleter {
    void operator()(kestDecoder * decoder) const { kestDecoderDestroy(decoder); }
};

// The same for the file description. A unique_ptr does not call its deleter for a null pointer, so
// a description that was never made needs no check.
struct DescriptionDeleter {
    void operator()(kestFileDescription * description) const { kestFileDescriptionDestroy(description); }
};

// A four-character code as text; bytes outside printable ASCII become '.'.
std::string fourCC(const uint8_t type[4])
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        // Exactly four characters come out, whatever the bytes, so the result can be compared with
        // the type names used below. None of those names holds a '.', so a replaced byte cannot
        // make a false match.
        text += (type[i] >= 32 && type[i] < 127) ? static_cast<char>(type[i]) : '.';
    }
    return text;
}

// Any value other than full reads as "limited".
const char * rangeName(kestRange range)
{
    return range == KEST_RANGE_FULL ? "full" : "limited";
}

// Values outside the three named positions reach the default, so a number taken straight from a
// file still gets a text.
const char * chromaPositionName(kestChromaSamplePosition position)
{
    switch (position) {
        case KEST_CHROMA_SAMPLE_POSITION_VERTICAL:
            return "vertical";
        case KEST_CHROMA_SAMPLE_POSITION_COLOCATED:
            return "colocated";
        case KEST_CHROMA_SAMPLE_POSITION_UNKNOWN:
            return "unknown";
        default:
            return "reserved";
    }
}

// Keeps numerator and denominator apart instead of dividing, so nothing is rounded and a zero
// denominator can still be shown. headroomText reads its argument in this form, by index 0 and 1.
Json fraction(uint32_t n, uint32_t d)
{
    return Json::array({ n, d });
}

// Translates the flags of an 'av1C' property into a depth and a pixel format. propertyJson merges
// the returned keys into the property's own object.
Json codecConfigurationJson(const kestPropertyDescription & property)
{
    const auto & av1C = property.value.av1C;
    // twelveBit is tested first because AV1 sets the high bit depth flag for 12-bit streams too;
    // the other order would report them as 10.
    const uint32_t depth = av1C.twelveBit ? 12 : (av1C.highBitdepth ? 10 : 8);
    kestPixelFormat format = KEST_PIXEL_FORMAT_YUV444;
    // Monochrome comes before the subsampling flags, since a stream without chroma may have them
    // set as well. Then both flags mean 4:2:0 and horizontal alone means 4:2:2; with neither, the
    // 4:4:4 set above stands.
    if (av1C.monochrome) {
        format = KEST_PIXEL_FORMAT_YUV400;
    } else if (av1C.chromaSubsamplingX && av1C.chromaSubsamplingY) {
        format = KEST_PIXEL_FORMAT_YUV420;
    } else if (av1C.chromaSubsamplingX) {
        format = KEST_PIXEL_FORMAT_YUV422;
    }
    return Json{ { "profile", av1C.seqProfile },
                 { "level", av1C.seqLevelIdx0 },
                 { "tier", av1C.seqTier0 },
                 { "depth", depth },
                 { "format", kestPixelFormatToString(format) },
                 { "chromaSamplePosition", chromaPositionName(av1C.chromaSamplePosition) } };
}

// Makes one object per property: always "type", then keys that depend on the type. The fields of
// value are read only after the interpreted check; a property that was interpreted but has no
// branch here is listed with its type alone.
Json propertyJson(const kestPropertyDescription & property)
{
    const std::string type = fourCC(property.type);
    Json json = { { "type", type } };
    if (!property.interpreted) {
        // 'mdcv' is the one uninterpreted type whose payload is unpacked here; for the others only
        // the payload size can be told.
        if (type == "mdcv") {
            addMasteringDisplay(property.payload.data, static_cast<size_t>(property.payload.size), &json);
        } else {
            json["size"] = property.payload.size;
        }
        return json;
    }
    const auto & value = property.value;
    if (type == "ispe") {
        json["width"] = value.ispe.width;
        json["height"] = value.ispe.height;
    } else if (type == "auxC" || type == "auxi") {
        json["auxType"] = value.auxC.auxType;
    } else if (type == "colr") {
        // Two separate tests, not a choice: each kind of colour information adds its own keys when
        // it is there.
        if (value.colr.hasICC) {
            json["icc"] = value.colr.iccSize;
        }
        if (value.colr.hasNCLX) {
            json["colorPrimaries"] = value.colr.colorPrimaries;
            json["transferCharacteristics"] = value.colr.transferCharacteristics;
            json["matrixCoefficients"] = value.colr.matrixCoefficients;
            json["range"] = rangeName(value.colr.range);
        }
    } else if (type == "av1C") {
        // update() adds the codec keys to this object, next to "type", so they do not end up in a
        // nested one.
        json.update(codecConfigurationJson(property));
    } else if (type == "pixi") {
        Json depths = Json::array();
        // The second bound stops at four depths even if the file declares more planes.
        for (uint8_t i = 0; i < value.pixi.planeCount && i < 4; ++i) {
            depths.push_back(value.pixi.planeDepths[i]);
        }
        json["depths"] = depths;
    } else if (type == "pasp") {
        json["hSpacing"] = value.pasp.hSpacing;
        json["vSpacing"] = value.pasp.vSpacing;
    } else if (type == "clap") {
        const kestCleanApertureBox & clap = value.clap;
        json["width"] = fraction(clap.cleanApertureWidthN, clap.cleanApertureWidthD);
        json["height"] = fraction(clap.cleanApertureHeightN, clap.cleanApertureHeightD);
        json["horizOff"] = fraction(clap.horizOffN, clap.horizOffD);
        json["vertOff"] = fraction(clap.vertOffN, clap.vertOffD);
    } else if (type == "irot") {
        json["angle"] = value.irot.angle;
    } else if (type == "imir") {
        json["axis"] = value.imir.axis;
    } else if (type == "clli") {
        json["maxCLL"] = value.clli.maxCLL;
        json["maxPALL"] = value.clli.maxPALL;
    } else if (type == "a1op") {
        json["opIndex"] = value.a1op.opIndex;
    } else if (type == "lsel") {
        json["layerID"] = value.lsel.layerID;
    } else if (type == "a1lx") {
        json["layerSizes"] = Json::array({ value.a1lx.layerSize[0], value.a1lx.layerSize[1], value.a1lx.layerSize[2] });
    }
    return json;
}

// Serves items and sample entries alike, both of which hold their properties as an array of
// pointers. The order is kept, and a count of 0 gives an empty array rather than null.
Json propertiesJson(const kestPropertyDescription * const * properties, uint32_t count)
{
    Json list = Json::array();
    for (uint32_t i = 0; i < count; ++i) {
        list.push_back(propertyJson(*properties[i]));
    }
    return list;
}

// The one target of a reference of the given type, 0 when the item or track has none.
uint32_t referenceTarget(const kestReferenceDescription * const * references, uint32_t count, const char * type)
{
    // A matching reference without targets is passed over and the search goes on. Where there are
    // several targets, the first one is returned.
    for (uint32_t i = 0; i < count; ++i) {
        if (memcmp(references[i]->type, type, 4) == 0 && references[i]->toIDCount > 0) {
            return references[i]->toIDs[0];
        }
    }
    return 0;
}

// Where an item is an input of a derived image: that image's ID and the item's place in its list.
struct DerivedImageInput {
    uint32_t fromID;
    // Counts from 0 through the whole list, including entries with ID 0, which get no record of
    // their own.
    uint32_t index;
};
using DerivedImageInputs = std::unordered_map<uint32_t, DerivedImageInput>;

// Turns the 'dimg' references round. The file stores them from the derived image to its inputs,
// while the report shows them at the input. If item 1 is a grid of items 2, 3 and 4, the entry for
// 3 is { 1, 1 }.
DerivedImageInputs derivedImageInputs(const kestFileDescription & description)
{
    DerivedImageInputs inputs;
    for (uint32_t i = 0; i < description.itemCount; ++i) {
        const kestItemDescription & item = *description.items[i];
        for (uint32_t r = 0; r < item.referenceCount; ++r) {
            const kestReferenceDescription & reference = *item.references[r];
            // The type test is part of the loop condition, so references of other types run no
            // iterations.
            for (uint32_t n = 0; memcmp(reference.type, "dimg", 4) == 0 && n < reference.toIDCount; ++n) {
                if (reference.toIDs[n] != 0) {
                    // An item used more than once keeps only the last use found, as a later
                    // assignment replaces the earlier one.
                    inputs[reference.toIDs[n]] = { item.id, n };
                }
            }
        }
    }
    return inputs;
}

// Builds the record of one item. The map of derived image inputs comes from the caller, which
// makes it once for the whole file; without it each item would need a search through the
// references of all others.
Json itemJson(const kestItemDescription & item, const DerivedImageInputs & inputs)
{
    Json json = { { "id", item.id }, { "type", fourCC(item.type) }, { "size", item.size } };
    if (item.contentType[0] != '\0') {
        json["contentType"] = item.contentType;
    }
    // Only the references an item has, named after their 'iref' types; an input of a derived
    // image shows where it belongs.
    Json references = Json::object();
    for (const char * type : { "thmb", "auxl", "cdsc" }) {
        // 0 stands for no reference, so the key is written only for a real target.
        if (const uint32_t target = referenceTarget(item.references, item.referenceCount, type)) {
            references[type] = target;
        }
    }
    // This one is looked up by the item's own ID, because the reference belongs to the derived
    // image and not to this item.
    const auto input = inputs.find(item.id);
    if (input != inputs.end()) {
        references["dimg"] = { { "from", input->second.fromID }, { "index", input->second.index } };
    }
    if (const uint32_t target = referenceTarget(item.references, item.referenceCount, "prem")) {
        references["prem"] = target;
    }
    if (!references.empty()) {
        json["references"] = references;
    }
    for (uint32_t i = 0; i < item.propertyCount; ++i) {
        // An essential property is one a reader must understand to use the item, so a single
        // uninterpreted one settles the flag and the loop can stop.
        if (item.properties[i]->essential && !item.properties[i]->interpreted) {
            json["unsupportedEssentialProperty"] = true;
            break;
        }
    }
    json["properties"] = propertiesJson(item.properties, item.propertyCount);
    return json;
}

// Builds the record of one track, with its times both in timescale units and in seconds.
Json trackJson(const kestTrackDescription & track)
{
    Json json = { { "id", track.id }, { "handler", fourCC(track.handlerType) }, { "width", track.width }, { "height", track.height } };
    // Null says the samples were not counted, which a 0 could not be told apart from. The same
    // holds for the keyframes.
    json["samples"] = track.samplesCounted ? Json(track.sampleCount) : Json(nullptr);
    json["keyframes"] = track.samplesCounted ? Json(track.keyframeCount) : Json(nullptr);
    json["timescale"] = track.mediaTimescale;
    json["duration"] = track.mediaDuration;
    // A timescale of 0 gives 0.0 instead of a division by zero; a duration of 90000 at 30000 per
    // second gives 3.0.
    json["durationSeconds"] = track.mediaTimescale ? static_cast<double>(track.mediaDuration) / track.mediaTimescale : 0.0;
    json["repetitionCount"] = track.repetitionCount;
    for (const char * type : { "auxl", "prem" }) {
        if (const uint32_t target = referenceTarget(track.references, track.referenceCount, type)) {
            json[type] = target;
        }
    }
    // The key is left out when the track has no sample table; a table without entries gives an
    // empty array.
    if (track.hasSampleTable) {
        Json entries = Json::array();
        for (uint32_t i = 0; i < track.sampleEntryCount; ++i) {
            const kestSampleEntryDescription & entry = *track.sampleEntries[i];
            entries.push_back({ { "format", fourCC(entry.format) }, { "properties", propertiesJson(entry.properties, entry.propertyCount) } });
        }
        json["sampleEntries"] = entries;
    }
    return json;
}

// Puts the number next to its name, so the exact code stays in the report whatever the name says.
Json cicpJson(uint16_t code, const char * name)
{
    return Json{ { "code", code }, { "name", name } };
}

// Lists the transforms attached to the decoded image. Each structure is read only when its flag is
// set, and an image without transforms gives an empty object, not null.
Json transformsJson(const kestImage & image)
{
    Json json = Json::object();
    if (image.transformFlags & KEST_TRANSFORM_PASP) {
        json["pasp"] = { { "hSpacing", image.pasp.hSpacing }, { "vSpacing", image.pasp.vSpacing } };
    }
    if (image.transformFlags & KEST_TRANSFORM_CLAP) {
        const kestCleanApertureBox & clap = image.clap;
        Json clapJson = { { "width", fraction(clap.cleanApertureWidthN, clap.cleanApertureWidthD) },
                          { "height", fraction(clap.cleanApertureHeightN, clap.cleanApertureHeightD) },
                          { "horizOff", fraction(clap.horizOffN, clap.horizOffD) },
                          { "vertOff", fraction(clap.vertOffN, clap.vertOffD) } };
        kestCropRect rect;
        // A local diag keeps a bad clean aperture out of the decoder's own diagnostics, which are
        // reported separately as notes.
        kestDiagnostics diag = {};
        // The box holds fractions around the picture's centre; this call turns them into whole
        // pixels for this image's size. When it cannot, the raw fractions stay, "crop" is null and
        // "invalid" holds the reason.
        if (kestCropRectFromCleanApertureBox(&rect, &clap, image.width, image.height, &diag)) {
            clapJson["crop"] = { { "x", rect.x }, { "y", rect.y }, { "width", rect.width }, { "height", rect.height } };
        } else {
            clapJson["crop"] = nullptr;
            clapJson["invalid"] = diag.error;
        }
        json["clap"] = clapJson;
    }
    if (image.transformFlags & KEST_TRANSFORM_IROT) {
        // The angle counts quarter turns, so 1 is 90 degrees and 3 is 270.
        json["irot"] = { { "angle", image.irot.angle }, { "degreesAnticlockwise", image.irot.angle * 90 } };
    }
    if (image.transformFlags & KEST_TRANSFORM_IMIR) {
        // Axis 0 exchanges top and bottom; any other value is shown as left and right.
        json["imir"] = { { "axis", image.imir.axis }, { "flip", image.imir.axis == 0 ? "top-bottom" : "left-right" } };
    }
    return json;
}

// Gives null for an image without a gain map, so the "gainMap" key is there in both cases. The
// headrooms stay fractions, the form headroomText takes; the fields starting with "alt" describe
// the alternate rendition, not the gain map's own picture.
Json gainMapJson(const kestGainMap * gainMap)
{
    if (!gainMap) {
        return nullptr;
    }
    Json json = { { "baseHdrHeadroom", fraction(gainMap->baseHdrHeadroom.n, gainMap->baseHdrHeadroom.d) },
                  { "alternateHdrHeadroom", fraction(gainMap->alternateHdrHeadroom.n, gainMap->alternateHdrHeadroom.d) },
                  { "useBaseColorSpace", gainMap->useBaseColorSpace != 0 },
                  { "altIccSize", gainMap->altICC.size },
                  { "altColorPrimaries", cicpJson(gainMap->altColorPrimaries, colorPrimariesName(gainMap->altColorPrimaries)) },
                  { "altTransferCharacteristics",
                    cicpJson(gainMap->altTransferCharacteristics, transferCharacteristicsName(gainMap->altTransferCharacteristics)) },
                  { "altMatrixCoefficients", cicpJson(gainMap->altMatrixCoefficients, matrixCoefficientsName(gainMap->altMatrixCoefficients)) },
                  { "altRange", rangeName(gainMap->altYUVRange) },
                  { "altDepth", gainMap->altDepth },
                  { "altPlaneCount", gainMap->altPlaneCount },
                  { "altClli", { { "maxCLL", gainMap->altCLLI.maxCLL }, { "maxPALL", gainMap->altCLLI.maxPALL } } } };
    // printGainMapChannels looks for this key by name.
    json["channels"] = gainMapChannelsJson(*gainMap);
    return json;
}

// Describes the image the decoder will produce, as opposed to the items and tracks stored in the
// file. It follows decoder.image without a test, so it may be called only after a successful
// parse, as fileJson does.
Json imageJson(const kestDecoder & decoder, const kestFileDescription & description)
{
    const kestImage & image = *decoder.image;
    Json json = { { "source", description.source == KEST_DECODER_SOURCE_TRACKS ? "tracks" : "item" },
                  { "width", image.width },
                  { "height", image.height },
                  { "depth", image.depth },
                  { "format", kestPixelFormatToString(image.yuvFormat) },
                  { "range", rangeName(image.yuvRange) },
                  { "chromaSamplePosition", chromaPositionName(image.yuvChromaSamplePosition) },
                  { "colorPrimaries", cicpJson(image.colorPrimaries, colorPrimariesName(image.colorPrimaries)) },
                  { "transferCharacteristics", cicpJson(image.transferCharacteristics, transferCharacteristicsName(image.transferCharacteristics)) },
                  { "matrixCoefficients", cicpJson(image.matrixCoefficients, matrixCoefficientsName(image.matrixCoefficients)) },
                  { "iccSize", image.icc.size },
                  { "exifSize", image.exif.size },
                  { "xmpSize", image.xmp.size },
                  { "transforms", transformsJson(image) } };
    // Both values at 0 are taken as no light level information and shown as null; one nonzero
    // value is enough to print the pair.
    if (image.clli.maxCLL != 0 || image.clli.maxPALL != 0) {
        json["clli"] = { { "maxCLL", image.clli.maxCLL }, { "maxPALL", image.clli.maxPALL } };
    } else {
        json["clli"] = nullptr;
    }
    // Presence is known to the decoder and premultiplication to the image, so the two come from
    // different objects.
    json["alpha"] = { { "present", decoder.alphaPresent != 0 }, { "premultiplied", image.alphaPremultiplied != 0 } };
    json["gainMap"] = gainMapJson(image.gainMap);
    json["progressiveState"] = kestProgressiveStateToString(decoder.progressiveState);
    json["imageCount"] = decoder.imageCount;
    json["timing"] = { { "timescale", decoder.timescale },
                       { "duration", decoder.duration },
                       { "durationInTimescales", decoder.durationInTimescales },
                       { "repetitionCount", decoder.repetitionCount } };
    json["codedBytes"] = { { "color", decoder.ioStats.colorOBUSize }, { "alpha", decoder.ioStats.alphaOBUSize } };
    Json opaque = Json::array();
    for (uint64_t i = 0; i < image.numProperties; ++i) {
        const kestImageItemProperty & property = image.properties[i];
        Json entry = { { "type", fourCC(property.boxtype) } };
        // The same split as in propertyJson: mastering display data is unpacked from the raw
        // payload, and other types show their size.
        if (entry["type"] == "mdcv") {
            addMasteringDisplay(property.boxPayload.data, static_cast<size_t>(property.boxPayload.size), &entry);
        } else {
            entry["size"] = property.boxPayload.size;
        }
        opaque.push_back(entry);
    }
    json["opaqueProperties"] = opaque;
    return json;
}

// Null means the file has no file type box, which is different from one with an empty list of
// compatible brands.
Json brandsJson(const kestFileDescription & description)
{
    if (!description.hasFileType) {
        return nullptr;
    }
    Json compatible = Json::array();
    for (uint32_t i = 0; i < description.compatibleBrandCount; ++i) {
        // The brands lie end to end, four bytes each, so brand 2 starts at byte 8. The cast makes
        // the multiplication in size_t.
        compatible.push_back(fourCC(description.compatibleBrands + 4 * static_cast<size_t>(i)));
    }
    return { { "major", fourCC(description.majorBrand) }, { "compatible", compatible } };
}

// The top-level boxes as their headers declare them: type, offset and whole size.
Json boxesJson(const kestFileDescription & description)
{
    Json boxes = Json::array();
    for (uint32_t i = 0; i < description.boxCount; ++i) {
        const kestBoxDescription & box = *description.boxes[i];
        // Without a readable header there is no type to show, but the entry stays in the list with
        // its offset, so the reader sees where the walk met trouble.
        if (box.unreadable) {
            boxes.push_back({ { "type", nullptr }, { "offset", box.offset }, { "size", box.size }, { "unreadable", true } });
            continue;
        }
        Json entry = { { "type", fourCC(box.type) }, { "offset", box.offset }, { "size", box.size } };
        // Written only when true, so an intact box has no such key.
        if (box.truncated) {
            entry["truncated"] = true;
        }
        boxes.push_back(entry);
    }
    return boxes;
}

Json notesJson(const kestDiagnostics & diag)
{
    Json notes = Json::array();
    for (const std::string & note : diagnosticNotes(diag)) {
        notes.push_back(note);
    }
    return notes;
}

// Everything the parse read, also when it failed: the model is kept as far as it was built.
// The image is described only after a successful parse.
Json fileJson(const std::string & path, uint64_t size, const kestDecoder & decoder, const kestFileDescription & description, kestResult parseResult)
{
    // ordered_json keeps the keys in the order they are added, so the order of these statements is
    // the order of the printed document.
    Json json = { { "file", { { "path", path }, { "size", size } } } };
    json["brands"] = brandsJson(description);
    json["boxes"] = boxesJson(description);
    // ID 0 means that there is no primary item.
    json["primaryItem"] = description.primaryItemID != 0 ? Json(description.primaryItemID) : Json(nullptr);
    // Made before the loop over the items, because a derived image may come after its inputs in
    // the list.
    const DerivedImageInputs inputs = derivedImageInputs(description);
    Json items = Json::array();
    for (uint32_t i = 0; i < description.itemCount; ++i) {
        const kestItemDescription & item = *description.items[i];
        Json entry = itemJson(item, inputs);
        // Only these two derived types carry a payload of their own to explain, and each gets its
        // details under a separate key.
        if (memcmp(item.type, "sato", 4) == 0) {
            entry["sampleTransform"] = sampleTransformJson(item);
        } else if (memcmp(item.type, "grid", 4) == 0) {
            entry["grid"] = gridJson(item, description);
        }
        items.push_back(entry);
    }
    json["items"] = items;
    Json tracks = Json::array();
    for (uint32_t i = 0; i < description.trackCount; ++i) {
        tracks.push_back(trackJson(*description.tracks[i]));
    }
    json["tracks"] = tracks;
    // After a failed parse "image" is null and "error" takes the place of "notes". describeFile
    // then adds the message and the exit code to that "error" object.
    if (parseResult == KEST_RESULT_OK) {
        json["image"] = imageJson(decoder, description);
        json["notes"] = notesJson(decoder.diag);
    } else {
        json["image"] = nullptr;
        json["error"] = { { "result", kestResultToString(parseResult) }, { "diagnostic", decoder.diag.error } };
    }
    return json;
}

// A file that could not be described at all, for --json.
Json errorJson(const std::string & path, uint64_t size, const std::string & message, int code)
{
    // Has no "boxes" key, by which runInfo knows that there is nothing to lay out as text.
    return { { "file", { { "path", path }, { "size", size } } }, { "error", { { "message", message }, { "exitCode", code } } } };
}

// One file: its document in *info, the one line of a failure in *error, the exit code.
int describeFile(const std::string & path, const InfoOptions & options, Json * info, std::string * failure)
{
    // The steps run from cheap to deep: read the bytes, rule out other formats, parse, describe.
    // Each failure sets the document, the error line and the returned code together, so both
    // output forms tell the same story.
    const std::string name = inputName(path);
    std::vector<uint8_t> bytes;
    std::string & error = *failure;
    int code = kExitOk;
    // readInput sets the error and the code itself; the size is given as 0 because no bytes were
    // obtained.
    if (!readInput(path, &bytes, &error, &code)) {
        *info = errorJson(path, 0, error, code);
        return code;
    }
    // Another format's bytes read as boxes give nonsense sizes: such a file is named, not walked.
    const std::string other = otherFormatOf(bytes);
    if (!other.empty()) {
        error = "cannot parse " + name + ": is " + other + ", not AVIF";
        *info = errorJson(path, bytes.size(), error, kExitDecodeError);
        return kExitDecodeError;
    }
    // Declared after bytes, so it is destroyed before them: the decoder is given a pointer to that
    // memory and must not outlive it.
    std::unique_ptr<kestDecoder, DecoderDeleter> decoder(kestDecoderCreate());
    if (!decoder) {
        error = "cannot create a decoder: " + failureText(KEST_RESULT_OUT_OF_MEMORY, nullptr);
        *info = errorJson(path, bytes.size(), error, kExitDecodeError);
        return kExitDecodeError;
    }
    // The options have to be in place before the parse below, which works under them.
    applyParseOptions(decoder.get(), options.parse);
    // The image described is the one `kest decode` writes: a 16-bit 'sato' rebuild where there is one.
    decoder->imageContentToDecode |= KEST_IMAGE_CONTENT_SAMPLE_TRANSFORMS;
    kestResult result = kestDecoderSetIOMemory(decoder.get(), bytes.data(), bytes.size());
    if (result == KEST_RESULT_OK) {
        // A refused file is where people look first: what could be read is shown before the error.
        result = kestDecoderParse(decoder.get());
    }
    kestFileDescription * description = nullptr;
    // Called even when the parse failed, to get the part that was read. Its result is kept apart
    // so that it cannot hide the parse error.
    const kestResult describeResult = kestDecoderDescribeFile(decoder.get(), &description);
    // Takes ownership at once, before any of the returns below. It is declared after the decoder
    // and so is freed before it.
    std::unique_ptr<kestFileDescription, DescriptionDeleter> owned(description);
    // Worked out once, as both failure paths below use it; it stays empty after a good parse.
    const std::string refusal = result != KEST_RESULT_OK ? "cannot parse " + name + ": " + explainRefusal(bytes, decoder.get(), result, options.parse, true) : "";
    if (describeResult != KEST_RESULT_OK) {
        // If both calls failed, the parse error is reported, being the earlier cause; the exit
        // code follows the same choice.
        error = result != KEST_RESULT_OK ? refusal : "cannot describe " + name + ": " + failureText(describeResult, &decoder->diag);
        code = exitCodeFor(result != KEST_RESULT_OK ? result : describeResult);
        *info = errorJson(path, bytes.size(), error, code);
        return code;
    }
    *info = fileJson(path, bytes.size(), *decoder, *description, result);
    // A refused file that could still be described keeps its partial document, and the refusal is
    // added to the "error" object already in it. The nonzero outcome is still returned.
    if (result != KEST_RESULT_OK) {
        code = exitCodeFor(result);
        error = refusal;
        (*info)["error"]["message"] = refusal;
        (*info)["error"]["exitCode"] = code;
        return code;
    }
    std::vector<std::string> relaxed;
    std::vector<std::string> others;
    splitNotes(decoder->diag, &relaxed, &others);
    // These faults did not stop the parse, so they are reported while the file still counts as a
    // success.
    for (const std::string & fault : relaxed) {
        reportError(name + ": accepted a fault of older writers (--strict refuses it): " + fault);
    }
    return kExitOk;
}

} // namespace

// Runs describeFile over the inputs in order and goes on after a failure, so one bad file does not
// hide the others. Text is printed file by file; JSON is collected and printed once at the end,
// since separate documents would not form one valid JSON text.
int runInfo(const InfoOptions & options)
{
    const bool several = options.inputs.size() > 1;
    Json documents = Json::array();
    int worst = kExitOk;
    for (size_t i = 0; i < options.inputs.size(); ++i) {
        const std::string & path = options.inputs[i];
        Json info;
        std::string error;
        const int code = describeFile(path, options, &info, &error);
        // The largest code of all the files becomes the exit code, so a later success does not
        // cover an earlier failure.
        worst = std::max(worst, code);
        if (options.json) {
            documents.push_back(info);
        } else {
            if (several) {
                // The heading appears only with several files, and a blank line goes before each
                // one but the first.
                printf("%s== %s ==\n", i == 0 ? "" : "\n", inputName(path).c_str());
            }
            // Documents made by errorJson are skipped here; a refused file with a partial document
            // is still printed.
            if (info.contains("boxes")) {
                printInfoText(info);
            }
        }
        // The refusal's line comes after what was read, as a reader of the text expects.
        fflush(stdout);
        // This also happens with --json, where the same message is in the document too.
        if (!error.empty()) {
            reportError(error);
        }
    }
    if (options.json) {
        // Invalid UTF-8 from the file (a content type, an auxiliary type) is replaced, not fatal.
        const Json & printed = several ? documents : documents[0];
        // One input prints its object directly and several print an array. The false leaves
        // non-ASCII text as UTF-8 instead of escaping it.
        printf("%s\n", printed.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
    }
    return worst;
}
