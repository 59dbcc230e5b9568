// `kest info`: what a file holds, from the container (brands, items, properties, tracks) to the
// image the decoder will produce. This is the one part of the program that reads the library's
// parsed model, which the public interface does not expose; it builds one JSON document, printed
// as it is with --json and laid out for people by info_text.cc otherwise.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cicp_names.h"
#include "gain_map_report.h"
#include "info_text.h"
#include "container/file_type.h"
#include "container/meta.h"
#include "container/movie.h"
#include "container/properties.h"
#include "container/stream.h"
#include "decode/decoder.h"
#include "decode/item_data.h"
#include "kest/kest.h"
#include "options.h"
#include "report.h"
#include "sample_transform_report.h"

using Json = nlohmann::ordered_json;

namespace {

struct DecoderDeleter {
    void operator()(kestDecoder * decoder) const { kestDecoderDestroy(decoder); }
};

// A four-character code as text; bytes outside printable ASCII become '.'.
std::string fourCC(const uint8_t type[4])
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        text += (type[i] >= 32 && type[i] < 127) ? static_cast<char>(type[i]) : '.';
    }
    return text;
}

std::string fourCC(uint32_t value)
{
    const uint8_t bytes[4] = { static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                               static_cast<uint8_t>(value) };
    return fourCC(bytes);
}

const char * rangeName(kestRange range)
{
    return range == KEST_RANGE_FULL ? "full" : "limited";
}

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

Json fraction(uint32_t n, uint32_t d)
{
    return Json::array({ n, d });
}

Json codecConfigurationJson(const kestCodecConfigurationBox & av1C)
{
    const uint32_t depth = av1C.twelveBit ? 12 : (av1C.highBitdepth ? 10 : 8);
    kestPixelFormat format = KEST_PIXEL_FORMAT_YUV444;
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

Json propertyJson(const kestProperty & property)
{
    const std::string type = fourCC(property.type);
    Json json = { { "type", type } };
    if (property.isOpaque) {
        json["size"] = property.opaque.boxPayload.size;
        return json;
    }
    if (type == "ispe") {
        json["width"] = property.ispe.width;
        json["height"] = property.ispe.height;
    } else if (type == "auxC" || type == "auxi") {
        json["auxType"] = property.auxC.auxType;
    } else if (type == "colr") {
        if (property.colr.hasICC) {
            json["icc"] = property.colr.iccSize;
        }
        if (property.colr.hasNCLX) {
            json["colorPrimaries"] = property.colr.colorPrimaries;
            json["transferCharacteristics"] = property.colr.transferCharacteristics;
            json["matrixCoefficients"] = property.colr.matrixCoefficients;
            json["range"] = rangeName(property.colr.range);
        }
    } else if (type == "av1C") {
        json.update(codecConfigurationJson(property.av1C));
    } else if (type == "pixi") {
        Json depths = Json::array();
        for (uint8_t i = 0; i < property.pixi.planeCount && i < 4; ++i) {
            depths.push_back(property.pixi.planeDepths[i]);
        }
        json["depths"] = depths;
    } else if (type == "pasp") {
        json["hSpacing"] = property.pasp.hSpacing;
        json["vSpacing"] = property.pasp.vSpacing;
    } else if (type == "clap") {
        const kestCleanApertureBox & clap = property.clap;
        json["width"] = fraction(clap.cleanApertureWidthN, clap.cleanApertureWidthD);
        json["height"] = fraction(clap.cleanApertureHeightN, clap.cleanApertureHeightD);
        json["horizOff"] = fraction(clap.horizOffN, clap.horizOffD);
        json["vertOff"] = fraction(clap.vertOffN, clap.vertOffD);
    } else if (type == "irot") {
        json["angle"] = property.irot.angle;
    } else if (type == "imir") {
        json["axis"] = property.imir.axis;
    } else if (type == "clli") {
        json["maxCLL"] = property.clli.maxCLL;
        json["maxPALL"] = property.clli.maxPALL;
    } else if (type == "a1op") {
        json["opIndex"] = property.a1op.opIndex;
    } else if (type == "lsel") {
        json["layerID"] = property.lsel.layerID;
    } else if (type == "a1lx") {
        json["layerSizes"] = Json::array({ property.a1lx.layerSize[0], property.a1lx.layerSize[1], property.a1lx.layerSize[2] });
    }
    return json;
}

Json propertiesJson(const kestArray & properties)
{
    Json list = Json::array();
    for (uint32_t i = 0; i < properties.count; ++i) {
        list.push_back(propertyJson(*kestArrayAt<kestProperty>(&properties, i)));
    }
    return list;
}

Json itemJson(const kestDecoderItem & item)
{
    Json json = { { "id", item.id }, { "type", fourCC(item.type) }, { "size", item.size } };
    if (item.contentType[0] != '\0') {
        json["contentType"] = item.contentType;
    }
    // Only the references an item has, named after their 'iref' types.
    Json references = Json::object();
    if (item.thumbnailForID) {
        references["thmb"] = item.thumbnailForID;
    }
    if (item.auxForID) {
        references["auxl"] = item.auxForID;
    }
    if (item.descForID) {
        references["cdsc"] = item.descForID;
    }
    if (item.dimgForID) {
        references["dimg"] = { { "from", item.dimgForID }, { "index", item.dimgIdx } };
    }
    if (item.premByID) {
        references["prem"] = item.premByID;
    }
    if (!references.empty()) {
        json["references"] = references;
    }
    if (item.hasUnsupportedEssentialProperty) {
        json["unsupportedEssentialProperty"] = true;
    }
    json["properties"] = propertiesJson(item.properties);
    return json;
}

// Samples and keyframes as the decoder will see them, through the same sample table walk.
void addSampleCounts(const kestTrack & track, const kestDecoder & decoder, Json * json)
{
    std::unique_ptr<kestCodecDecodeInput, void (*)(kestCodecDecodeInput *)> input(kestCodecDecodeInputCreate(), kestCodecDecodeInputDestroy);
    kestDiagnostics diag = {};
    if (!track.sampleTable || !input ||
        kestDecoderBuildTrackSamples(input.get(), track.sampleTable, decoder.imageCountLimit, decoder.io->sizeHint, &diag) != KEST_RESULT_OK) {
        (*json)["samples"] = nullptr;
        (*json)["keyframes"] = nullptr;
        return;
    }
    uint32_t keyframes = 0;
    for (uint32_t i = 0; i < input->samples.count; ++i) {
        keyframes += kestArrayAt<kestDecodeSample>(&input->samples, i)->sync ? 1 : 0;
    }
    (*json)["samples"] = input->samples.count;
    (*json)["keyframes"] = keyframes;
}

Json trackJson(const kestTrack & track, const kestDecoder & decoder)
{
    Json json = { { "id", track.id }, { "handler", fourCC(track.handlerType) }, { "width", track.width }, { "height", track.height } };
    addSampleCounts(track, decoder, &json);
    json["timescale"] = track.mediaTimescale;
    json["duration"] = track.mediaDuration;
    json["durationSeconds"] = track.mediaTimescale ? static_cast<double>(track.mediaDuration) / track.mediaTimescale : 0.0;
    json["repetitionCount"] = track.repetitionCount;
    if (track.auxForID) {
        json["auxl"] = track.auxForID;
    }
    if (track.premByID) {
        json["prem"] = track.premByID;
    }
    if (track.sampleTable) {
        Json entries = Json::array();
        for (uint32_t i = 0; i < track.sampleTable->sampleDescriptions.count; ++i) {
            const kestSampleDescription * description = kestArrayAt<kestSampleDescription>(&track.sampleTable->sampleDescriptions, i);
            entries.push_back({ { "format", fourCC(description->format) }, { "properties", propertiesJson(description->properties) } });
        }
        json["sampleEntries"] = entries;
    }
    return json;
}

Json cicpJson(uint16_t code, const char * name)
{
    return Json{ { "code", code }, { "name", name } };
}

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
        kestDiagnostics diag = {};
        if (kestCropRectFromCleanApertureBox(&rect, &clap, image.width, image.height, &diag)) {
            clapJson["crop"] = { { "x", rect.x }, { "y", rect.y }, { "width", rect.width }, { "height", rect.height } };
        } else {
            clapJson["crop"] = nullptr;
            clapJson["invalid"] = diag.error;
        }
        json["clap"] = clapJson;
    }
    if (image.transformFlags & KEST_TRANSFORM_IROT) {
        json["irot"] = { { "angle", image.irot.angle }, { "degreesAnticlockwise", image.irot.angle * 90 } };
    }
    if (image.transformFlags & KEST_TRANSFORM_IMIR) {
        json["imir"] = { { "axis", image.imir.axis }, { "flip", image.imir.axis == 0 ? "top-bottom" : "left-right" } };
    }
    return json;
}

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
    json["channels"] = gainMapChannelsJson(*gainMap);
    return json;
}

Json imageJson(const kestDecoder & decoder)
{
    const kestImage & image = *decoder.image;
    Json json = { { "source", decoder.data->source == KEST_DECODER_SOURCE_TRACKS ? "tracks" : "item" },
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
    if (image.clli.maxCLL != 0 || image.clli.maxPALL != 0) {
        json["clli"] = { { "maxCLL", image.clli.maxCLL }, { "maxPALL", image.clli.maxPALL } };
    } else {
        json["clli"] = nullptr;
    }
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
        opaque.push_back({ { "type", fourCC(image.properties[i].boxtype) }, { "size", image.properties[i].boxPayload.size } });
    }
    json["opaqueProperties"] = opaque;
    return json;
}

// Enough for the largest box header: size, type, 64-bit size and a 'uuid' extended type.
constexpr uint64_t kBoxHeaderReadSize = 32;
// A file of nothing but empty boxes would otherwise list millions of them.
constexpr size_t kMostTopLevelBoxesListed = 10000;

// The brands of an 'ftyp' read by the walk below, for files whose parse stopped before them.
Json fileTypeBrandsJson(kestIO * io, uint64_t contentOffset, uint64_t contentSize)
{
    kestROData content = { nullptr, 0 };
    kestFileType ftyp;
    kestDiagnostics diag = {};
    if (io->read(io, 0, contentOffset, contentSize, &content) != KEST_RESULT_OK || content.size < contentSize ||
        !kestParseFileTypeBox(&ftyp, content.data, static_cast<size_t>(contentSize), &diag)) {
        return nullptr;
    }
    Json compatible = Json::array();
    for (int32_t i = 0; i < ftyp.compatibleBrandsCount; ++i) {
        compatible.push_back(fourCC(ftyp.compatibleBrands + 4 * static_cast<size_t>(i)));
    }
    return { { "major", fourCC(ftyp.majorBrand) }, { "compatible", compatible } };
}

// The top-level boxes as their headers declare them: type, offset and whole size. The walk is
// independent of the decoder's, which stops once it has what it needs, and it ends at a header
// that cannot be read or at a box that runs past the end of the file (listed as truncated).
Json topLevelBoxesJson(kestIO * io, Json * ftypBrands)
{
    Json boxes = Json::array();
    const uint64_t fileSize = io->sizeHint;
    uint64_t offset = 0;
    while (offset < fileSize && boxes.size() < kMostTopLevelBoxesListed) {
        kestROData headerBytes = { nullptr, 0 };
        if (io->read(io, 0, offset, kBoxHeaderReadSize, &headerBytes) != KEST_RESULT_OK || headerBytes.size == 0) {
            break;
        }
        if (headerBytes.size > kBoxHeaderReadSize) {
            headerBytes.size = kBoxHeaderReadSize;
        }
        kestROStream stream;
        kestROStreamStart(&stream, &headerBytes, nullptr, "File-level box header");
        kestBoxHeader header;
        if (!kestROStreamReadBoxHeaderPartial(&stream, &header, KEST_TRUE)) {
            boxes.push_back({ { "type", nullptr }, { "offset", offset }, { "size", fileSize - offset }, { "unreadable", true } });
            break;
        }
        const uint64_t contentOffset = offset + kestROStreamOffset(&stream);
        const uint64_t available = fileSize > contentOffset ? fileSize - contentOffset : 0;
        const uint64_t contentSize = header.isSizeZeroBox ? available : header.size;
        const uint64_t headerSize = contentOffset - offset;
        const uint64_t boxSize = contentSize > UINT64_MAX - headerSize ? UINT64_MAX : headerSize + contentSize;
        Json box = { { "type", fourCC(header.type) }, { "offset", offset }, { "size", boxSize } };
        const bool truncated = contentSize > available;
        if (truncated) {
            box["truncated"] = true;
        } else if (ftypBrands->is_null() && box["type"].get<std::string>() == "ftyp") {
            *ftypBrands = fileTypeBrandsJson(io, contentOffset, contentSize);
        }
        boxes.push_back(box);
        if (truncated) {
            break;
        }
        offset = contentOffset + contentSize;
    }
    return boxes;
}

Json notesJson(const kestDiagnostics & diag)
{
    Json notes = Json::array();
    const std::string text = diag.error;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find("; ", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        notes.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return notes;
}

// Everything the parse read, also when it failed: the model is kept as far as it was built.
// The image is described only after a successful parse.
Json fileJson(const std::string & path, const kestDecoder & decoder, kestResult parseResult)
{
    struct stat status;
    const kestDecoderData * data = decoder.data;
    Json json = { { "file", { { "path", path }, { "size", stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0 } } } };
    Json ftypBrands = nullptr;
    const Json boxes = topLevelBoxesJson(decoder.io, &ftypBrands);
    if (data && data->majorBrand != 0) {
        Json compatible = Json::array();
        for (uint32_t i = 0; i < data->compatibleBrands.count; ++i) {
            compatible.push_back(fourCC(kestArrayAt<uint8_t>(&data->compatibleBrands, 0) + 4 * i));
        }
        json["brands"] = { { "major", fourCC(data->majorBrand) }, { "compatible", compatible } };
    } else {
        json["brands"] = ftypBrands;
    }
    json["boxes"] = boxes;
    const kestMeta * meta = data ? data->meta : nullptr;
    json["primaryItem"] = meta && meta->primaryItemID != 0 ? Json(meta->primaryItemID) : Json(nullptr);
    Json items = Json::array();
    for (uint32_t i = 0; meta && i < meta->items.count; ++i) {
        kestDecoderItem * item = *kestArrayAt<kestDecoderItem *>(&meta->items, i);
        Json entry = itemJson(*item);
        if (memcmp(item->type, "sato", 4) == 0) {
            entry["sampleTransform"] = sampleTransformJson(item, *meta, decoder.io);
        }
        items.push_back(entry);
    }
    json["items"] = items;
    Json tracks = Json::array();
    for (uint32_t i = 0; data && i < data->tracks.count; ++i) {
        tracks.push_back(trackJson(*kestArrayAt<kestTrack>(&data->tracks, i), decoder));
    }
    json["tracks"] = tracks;
    if (parseResult == KEST_RESULT_OK) {
        json["image"] = imageJson(decoder);
        json["notes"] = notesJson(decoder.diag);
    } else {
        json["image"] = nullptr;
        json["error"] = { { "result", kestResultToString(parseResult) }, { "diagnostic", decoder.diag.error } };
    }
    return json;
}

} // namespace

int runInfo(const InfoOptions & options)
{
    std::unique_ptr<kestDecoder, DecoderDeleter> decoder(kestDecoderCreate());
    if (!decoder) {
        reportFailure("cannot create a decoder", KEST_RESULT_OUT_OF_MEMORY, nullptr);
        return kExitDecodeError;
    }
    applyParseOptions(decoder.get(), options.parse);
    // The image described is the one `kest decode` writes: a 16-bit 'sato' rebuild where there is one.
    decoder->imageContentToDecode |= KEST_IMAGE_CONTENT_SAMPLE_TRANSFORMS;
    kestResult result = kestDecoderSetIOFile(decoder.get(), options.input.c_str());
    if (result != KEST_RESULT_OK) {
        reportFailure("cannot read " + options.input, result, nullptr);
        return exitCodeFor(result);
    }
    // A refused file is where people look first: what could be read is shown before the error.
    result = kestDecoderParse(decoder.get());
    const Json info = fileJson(options.input, *decoder, result);
    if (options.json) {
        // Invalid UTF-8 from the file (a content type, an auxiliary type) is replaced, not fatal.
        printf("%s\n", info.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
    } else {
        printInfoText(info);
    }
    if (result != KEST_RESULT_OK) {
        fflush(stdout);
        reportFailure("cannot parse " + options.input, result, &decoder->diag);
        return exitCodeFor(result);
    }
    return kExitOk;
}
