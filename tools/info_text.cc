/*
 * Writes a JSON description of an image file to standard output as indented, labelled lines for a
 * terminal. printInfoText hands the sections to print functions, which share small helpers that
 * turn JSON values into strings. Nothing is kept between calls, and the order of the calls is the
 * order of the output. Optional parts are tested with contains() or is_null(); other keys are read
 * directly with operator[], which on a const nlohmann object needs the key to exist, and get<>
 * throws when the type does not fit.
 */
#include "info_text.h"

#include "gain_map_report.h"
#include "grid_report.h"
#include "mastering_display.h"
#include "sample_transform_report.h"

#include <cinttypes>
#include <cstdio>
#include <string>

using Json = nlohmann::ordered_json;

namespace {

// Strings lose the JSON quotes that dump() would keep. Arrays recurse and are joined by commas
// without spaces, so [8,[1,2]] comes out as "[8,[1,2]]" and an empty array as "[]".
std::string scalarText(const Json & value)
{
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_array()) {
        std::string text;
        for (const Json & element : value) {
            text += (text.empty() ? "" : ",") + scalarText(element);
        }
        return "[" + text + "]";
    }
    return value.dump();
}

// "ispe width=722 height=1024"; 'mdcv' in the units people read.
std::string propertyText(const Json & property)
{
    // An empty result means there is no special wording for this property, so it falls to the
    // general layout below.
    const std::string masteringDisplay = masteringDisplayText(property);
    if (!masteringDisplay.empty()) {
        return masteringDisplay;
    }
    std::string text = property["type"].get<std::string>();
    // ordered_json iterates in insertion order, so the fields come out in the order in which the
    // document was built. "type" is skipped because it already leads the line.
    for (auto it = property.begin(); it != property.end(); ++it) {
        if (it.key() != "type") {
            text += " " + it.key() + "=" + scalarText(it.value());
        }
    }
    return text;
}

std::string cicpText(const Json & cicp)
{
    return std::to_string(cicp["code"].get<int>()) + " (" + cicp["name"].get<std::string>() + ")";
}

// A size of 0 is shown as "none", 1234 as "1234 bytes".
std::string bytesText(uint64_t size)
{
    return size == 0 ? "none" : std::to_string(size) + " bytes";
}

// Prints one line per item, then its properties below it, then the sample transform and grid if
// the item has them. The heading appears even for an empty list, as "Items (0):", unlike in
// printTracks.
void printItems(const Json & items)
{
    printf("Items (%zu):\n", items.size());
    for (const Json & item : items) {
        printf("  %4s  %s  %" PRIu64 " bytes", std::to_string(item["id"].get<uint32_t>()).c_str(), item["type"].get<std::string>().c_str(),
               item["size"].get<uint64_t>());
        if (item.contains("contentType")) {
            printf("  %s", item["contentType"].get<std::string>().c_str());
        }
        if (item.contains("references")) {
            for (auto it = item["references"].begin(); it != item["references"].end(); ++it) {
                const Json & target = it.value();
                // An object target such as {from: 5, index: 2} prints as "5[2]"; other values
                // print as compact JSON, so an array gives "[2,3]". The temporary strings behind
                // c_str() live to the end of the full expression, so they outlast the printf call.
                printf("  %s->%s", it.key().c_str(),
                       target.is_object() ? (std::to_string(target["from"].get<uint32_t>()) + "[" + std::to_string(target["index"].get<uint32_t>()) + "]").c_str()
                                          : target.dump().c_str());
            }
        }
        if (item.contains("unsupportedEssentialProperty")) {
            printf("  (unsupported essential property)");
        }
        printf("\n");
        for (const Json & property : item["properties"]) {
            printf("          %s\n", propertyText(property).c_str());
        }
        if (item.contains("sampleTransform")) {
            printSampleTransform(item["sampleTransform"]);
        }
        if (item.contains("grid")) {
            printGrid(item["grid"]);
        }
    }
}

void printTracks(const Json & tracks)
{
    if (tracks.empty()) {
        return;
    }
    printf("Tracks (%zu):\n", tracks.size());
    for (const Json & track : tracks) {
        // samples and keyframes go through scalarText, so a null or a string in their place is
        // printed instead of making get<> throw. The seconds are taken from the document, not
        // computed here from duration and timescale.
        printf("  %4u  %s  %ux%u  %s samples, %s keyframes, %.3f s (%" PRIu64 " / %u)", track["id"].get<uint32_t>(),
               track["handler"].get<std::string>().c_str(), track["width"].get<uint32_t>(), track["height"].get<uint32_t>(),
               scalarText(track["samples"]).c_str(), scalarText(track["keyframes"]).c_str(), track["durationSeconds"].get<double>(),
               track["duration"].get<uint64_t>(), track["timescale"].get<uint32_t>());
        if (track.contains("auxl")) {
            printf("  auxl->%u", track["auxl"].get<uint32_t>());
        }
        printf("\n");
        for (const Json & entry : track["sampleEntries"]) {
            // The format is repeated before each property because an entry has no line of its own;
            // an entry without properties leaves no trace in the output.
            for (const Json & property : entry["properties"]) {
                printf("          %s %s\n", entry["format"].get<std::string>().c_str(), propertyText(property).c_str());
            }
        }
    }
}

void printTransforms(const Json & transforms)
{
    if (transforms.empty()) {
        printf("  Transforms:     none\n");
        return;
    }
    // Each part appended below ends in "; ", the last one included, so any combination can be
    // built without knowing what follows. The final printf cuts those two characters off again.
    std::string text;
    if (transforms.contains("pasp")) {
        text += "pasp " + std::to_string(transforms["pasp"]["hSpacing"].get<uint32_t>()) + ":" +
                std::to_string(transforms["pasp"]["vSpacing"].get<uint32_t>()) + "; ";
    }
    if (transforms.contains("clap")) {
        const Json & crop = transforms["clap"]["crop"];
        // A null crop is reported as invalid, and its fields are not read.
        text += crop.is_null() ? "clap invalid; "
                               : "clap crop " + std::to_string(crop["width"].get<uint32_t>()) + "x" + std::to_string(crop["height"].get<uint32_t>()) +
                                     " at (" + std::to_string(crop["x"].get<uint32_t>()) + ", " + std::to_string(crop["y"].get<uint32_t>()) + "); ";
    }
    if (transforms.contains("irot")) {
        text += "irot " + std::to_string(transforms["irot"]["degreesAnticlockwise"].get<int>()) + " degrees anticlockwise; ";
    }
    if (transforms.contains("imir")) {
        text += "imir " + transforms["imir"]["flip"].get<std::string>() + "; ";
    }
    printf("  Transforms:     %s\n", text.substr(0, text.size() - 2).c_str());
}

void printImage(const Json & image)
{
    printf("Image (from the %s):\n", image["source"].get<std::string>().c_str());
    printf("  Size:           %ux%u, %u-bit %s, %s range, chroma position %s\n", image["width"].get<uint32_t>(), image["height"].get<uint32_t>(),
           image["depth"].get<uint32_t>(), image["format"].get<std::string>().c_str(), image["range"].get<std::string>().c_str(),
           image["chromaSamplePosition"].get<std::string>().c_str());
    printf("  Primaries:      %s\n", cicpText(image["colorPrimaries"]).c_str());
    printf("  Transfer:       %s\n", cicpText(image["transferCharacteristics"]).c_str());
    printf("  Matrix:         %s\n", cicpText(image["matrixCoefficients"]).c_str());
    printf("  ICC profile:    %s\n", bytesText(image["iccSize"].get<uint64_t>()).c_str());
    printf("  Exif:           %s\n", bytesText(image["exifSize"].get<uint64_t>()).c_str());
    printf("  XMP:            %s\n", bytesText(image["xmpSize"].get<uint64_t>()).c_str());
    printTransforms(image["transforms"]);
    const Json & clli = image["clli"];
    if (clli.is_null()) {
        printf("  Light level:    none\n");
    } else {
        printf("  Light level:    maxCLL %u, maxPALL %u\n", clli["maxCLL"].get<uint32_t>(), clli["maxPALL"].get<uint32_t>());
    }
    const Json & alpha = image["alpha"];
    // premultiplied is looked at only when alpha is present.
    printf("  Alpha:          %s\n", !alpha["present"].get<bool>() ? "no" : (alpha["premultiplied"].get<bool>() ? "yes, premultiplied" : "yes"));
    const Json & gainMap = image["gainMap"];
    if (gainMap.is_null()) {
        printf("  Gain map:       none\n");
    } else {
        printf("  Gain map:       headroom base %s, alternate %s\n", headroomText(gainMap["baseHdrHeadroom"]).c_str(),
               headroomText(gainMap["alternateHdrHeadroom"]).c_str());
        printGainMapChannels(gainMap);
    }
    printf("  Progressive:    %s\n", image["progressiveState"].get<std::string>().c_str());
    printf("  Images:         %d\n", image["imageCount"].get<int>());
    const Json & timing = image["timing"];
    // Timing is shown only for an image taken from tracks. A repetition count of -1 prints
    // "forever", -2 "unknown", and other values as the number, so 0 gives "repeats 0".
    if (image["source"] == "tracks") {
        const int repetitions = timing["repetitionCount"].get<int>();
        printf("  Timing:         %.3f s (%" PRIu64 " / %" PRIu64 "), repeats %s\n", timing["duration"].get<double>(),
               timing["durationInTimescales"].get<uint64_t>(), timing["timescale"].get<uint64_t>(),
               repetitions == -1 ? "forever" : (repetitions == -2 ? "unknown" : std::to_string(repetitions).c_str()));
    }
    printf("  Coded bytes:    %" PRIu64 " colour, %" PRIu64 " alpha\n", image["codedBytes"]["color"].get<uint64_t>(),
           image["codedBytes"]["alpha"].get<uint64_t>());
    for (const Json & property : image["opaqueProperties"]) {
        printf("  Property:       %s\n", propertyText(property).c_str());
    }
}

void printBrands(const Json & brands)
{
    if (brands.is_null()) {
        printf("Brands:           none read\n");
        return;
    }
    std::string compatible;
    for (const Json & brand : brands["compatible"]) {
        // Each brand brings its own leading space: two give "(compatible: a b)", an empty list
        // "(compatible:)".
        compatible += " " + brand.get<std::string>();
    }
    printf("Brands:           %s (compatible:%s)\n", brands["major"].get<std::string>().c_str(), compatible.c_str());
}

// "Boxes:            ftyp 32, meta 1234, mdat 56789 (truncated)"
void printBoxes(const Json & boxes)
{
    std::string text;
    for (const Json & box : boxes) {
        // text is empty only before the first box, so the separator goes between entries and not
        // in front.
        text += text.empty() ? "" : ", ";
        // The size belongs to the second branch alone: a box with a null type is listed without
        // one.
        text += box["type"].is_null() ? std::string("unreadable header") : box["type"].get<std::string>() + " " + std::to_string(box["size"].get<uint64_t>());
        if (box.contains("truncated")) {
            text += " (truncated)";
        }
    }
    printf("Boxes:            %s\n", text.empty() ? "none" : text.c_str());
}

void printNotes(const Json & info)
{
    if (!info.contains("notes")) {
        return;
    }
    for (const Json & note : info["notes"]) {
        printf("Note:             %s\n", note.get<std::string>().c_str());
    }
}

} // namespace

// brands, primaryItem and image must be present but may be null. printBrands deals with null
// itself, while a null image leaves out its whole section here.
void printInfoText(const Json & info)
{
    printf("File:             %s (%" PRIu64 " bytes)\n", info["file"]["path"].get<std::string>().c_str(), info["file"]["size"].get<uint64_t>());
    printBrands(info["brands"]);
    printBoxes(info["boxes"]);
    printf("Primary item:     %s\n", info["primaryItem"].is_null() ? "none" : info["primaryItem"].dump().c_str());
    printItems(info["items"]);
    printTracks(info["tracks"]);
    if (!info["image"].is_null()) {
        printImage(info["image"]);
    }
    printNotes(info);
}

