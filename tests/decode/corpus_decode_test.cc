// Decoding the real stills of the corpus, checked against independent decoders:
// - every plane of every still against ffmpeg's decode of the same coded bytes, found through
//   libheif's own account of the file (so neither our container parser nor our codec adapters
//   take part in the reference);
// - monochrome and alpha planes against libheif's own decode;
// - layered (progressive) stills: one frame per layer, each layer coded at the size the corpus
//   notes give and looking like the notes' picture of it, the last layer being the full image.
// Decoding uses the default AV1 decoder; the other one gives the same samples for every frame of
// the corpus (tests/codec/backend_agreement_test.cc).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/sequence_header.h"
#include "core/memory.h"
#include "decode/decoder.h"
#include "decode/frame.h"
#include "kest/kest.h"
#include "support/corpus.h"
#include "support/external_tool.h"
#include "support/ffmpeg_frames.h"
#include "support/heif_layout.h"
#include "support/heif_reference.h"
#include "support/plane_compare.h"

using namespace kest_test;

namespace {

using DecoderPtr = Owned<kestDecoder, kestDecoderDestroy>;
using ImagePtr = Owned<kestImage, kestImageDestroy>;

#if defined(KEST_TEST_SANITIZED)
constexpr bool kSanitizedBuild = true; // several times slower: the still comparison takes a share
#else
constexpr bool kSanitizedBuild = false;
#endif

bool startsWith(const std::string & text, const char * prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Every still but the layered Apple and Xiph streams (checked on their own below) and the Apple
// file whose first item points to an incomplete stream. The sequences are compared elsewhere.
// Sanitized builds keep, of the 64 fox encodes, the 16 at odd width and height: every profile,
// depth and chroma format still.
bool comparedAsStill(const std::string & name)
{
    if (kSanitizedBuild && startsWith(name, "link-u/fox.") && name.find("odd-width.odd-height") == std::string::npos) {
        return false;
    }
    return !startsWith(name, "apple/multilayer_examples/animals_00_multilayer_") && !startsWith(name, "xiph/") &&
           !startsWith(name, "apple/edge_case_testing/non_compliant/") && !startsWith(name, "netflix-avis/");
}

kestResult decodeFirstImage(kestDecoder * decoder, const std::vector<uint8_t> & file)
{
    if (kestDecoderSetIOMemory(decoder, file.data(), file.size()) != KEST_RESULT_OK) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    const kestResult result = kestDecoderParse(decoder);
    return result == KEST_RESULT_OK ? kestDecoderNextImage(decoder) : result;
}

// A still as independent tools see it: the coded bytes of the primary item (of each cell, in
// order, for a grid) and of its alpha auxiliary, located by `heif-info -d` and decoded by ffmpeg.
struct StillReference {
    std::vector<PackedFrame> cells;
    bool hasAlpha = false;
    PackedFrame alpha; // widened to full range as this library delivers it
};

bool decodeItem(const HeifLayout & layout, uint32_t id, const std::vector<uint8_t> & file, PackedFrame * frame, std::string * error)
{
    std::vector<uint8_t> bytes;
    if (!layout.itemBytes(id, file, &bytes)) {
        *error = "item " + std::to_string(id) + " is not in the file";
        return false;
    }
    std::vector<PackedFrame> frames;
    if (!ffmpegDecodeSample(bytes, &frames, error)) {
        return false;
    }
    if (frames.size() != 1) {
        *error = "item " + std::to_string(id) + " gives " + std::to_string(frames.size()) + " frames";
        return false;
    }
    *frame = frames[0];
    return true;
}

bool stillReference(const std::string & path, const std::vector<uint8_t> & file, StillReference * reference, std::string * error)
{
    HeifLayout layout;
    if (!readHeifLayout(path, &layout, error)) {
        return false;
    }
    const uint32_t primary = layout.primaryItemID;
    std::vector<uint32_t> cells = { primary };
    if (layout.items[primary].type == "grid") {
        cells = layout.referencedFrom(primary, "dimg");
    }
    reference->cells.resize(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        if (!decodeItem(layout, cells[i], file, &reference->cells[i], error)) {
            return false;
        }
    }
    // The corpus's one image with an auxiliary image has exactly its alpha there.
    const std::vector<uint32_t> auxiliaries = layout.referencingTo(primary, "auxl");
    reference->hasAlpha = !auxiliaries.empty();
    if (reference->hasAlpha) {
        PackedFrame alpha;
        if (!decodeItem(layout, auxiliaries[0], file, &alpha, error)) {
            return false;
        }
        reference->alpha = widenedToFullRange(alpha);
    }
    return true;
}

// The decoded picture against the reference cells, placed row by row as a grid places them.
std::string colourDifference(const kestImage * image, const std::vector<PackedFrame> & cells)
{
    if (cells.size() == 1) {
        return frameDifference(packedFrameOf(image), cells[0]);
    }
    const PackedFrame & first = cells[0];
    const uint32_t columns = (image->width + first.width - 1) / first.width;
    const uint32_t rows = static_cast<uint32_t>(cells.size()) / columns;
    if (rows * columns != cells.size() || image->height > rows * first.height || image->height <= (rows - 1) * first.height) {
        return "a " + std::to_string(image->width) + "x" + std::to_string(image->height) + " image is not a grid of " +
               std::to_string(cells.size()) + " cells of " + std::to_string(first.width) + "x" + std::to_string(first.height);
    }
    for (size_t i = 0; i < cells.size(); ++i) {
        const PackedFrame & cell = cells[i];
        if (cell.format != image->yuvFormat || cell.depth != image->depth || cell.width != first.width || cell.height != first.height) {
            return "cell " + std::to_string(i) + " differs from the image in format, depth or size";
        }
        for (uint32_t c = 0; c < cell.planeCount(); ++c) {
            const kestChannelIndex channel = static_cast<kestChannelIndex>(c);
            const PlaneView cellPlane = cell.plane(channel);
            const uint32_t x = static_cast<uint32_t>(i % columns) * cellPlane.width;
            const uint32_t y = static_cast<uint32_t>(i / columns) * cellPlane.height;
            const PlaneView part = window(planeOf(image, channel), x, y, cellPlane.width, cellPlane.height);
            const std::string difference = planeDifference(part, window(cellPlane, 0, 0, part.width, part.height));
            if (!difference.empty()) {
                return "cell " + std::to_string(i) + " plane " + std::to_string(c) + ": " + difference;
            }
        }
    }
    return std::string();
}

std::vector<std::string> corpusStills()
{
    std::vector<std::string> stills;
    for (const std::string & path : corpusFiles()) {
        if (comparedAsStill(corpusRelativePath(path))) {
            stills.push_back(path);
        }
    }
    return stills;
}

TEST(DecoderCorpusDecode, StillsMatchFfmpegOnTheItemsLibheifFinds)
{
    const std::vector<std::string> stills = corpusStills();
    if (stills.empty()) {
        GTEST_SKIP() << "no corpus at " << corpusDirectory();
    }
    int alphaCompared = 0;
    for (const std::string & path : stills) {
        SCOPED_TRACE(corpusRelativePath(path));
        std::vector<uint8_t> file;
        ASSERT_TRUE(readFile(path, &file));
        StillReference reference;
        std::string error;
        ASSERT_TRUE(stillReference(path, file, &reference, &error)) << error;
        DecoderPtr decoder(kestDecoderCreate());
        ASSERT_EQ(decodeFirstImage(decoder.get(), file), KEST_RESULT_OK) << decoder->diag.error;
        const kestImage * image = decoder->image;
        EXPECT_EQ(colourDifference(image, reference.cells), "");
        ASSERT_EQ(decoder->alphaPresent != KEST_FALSE, reference.hasAlpha);
        if (reference.hasAlpha) {
            EXPECT_EQ(planeDifference(planeOf(image, KEST_CHAN_A), reference.alpha.plane(KEST_CHAN_Y)), "") << "alpha";
            ++alphaCompared;
        }
    }
    EXPECT_GT(alphaCompared, 0) << "the corpus has a still with alpha";
}

// The AV1 colour_range of the alpha input, from the sequence header of its first sample.
kestRange alphaCodedRange(const kestDecoder * decoder)
{
    const kestDecoderData * data = decoder->data;
    const kestTile * tile = kestArrayAt<kestTile>(&data->tiles, data->tileInfos[KEST_INPUT_CATEGORY_ALPHA].firstTileIndex);
    const kestDecodeSample * sample = kestArrayAt<kestDecodeSample>(&tile->input->samples, 0);
    kestROData bytes = { sample->data.data, sample->data.size };
    kestSequenceHeader header = {};
    EXPECT_TRUE(kestParseAV1SequenceHeader(&header, &bytes, tile->codecType)) << "alpha sequence header";
    return header.range;
}

// libheif 1.15 hands colour images over after a round trip through RGB (BT.601, full range, with
// clipping), whatever chroma format is asked for, so its Y, U and V planes differ from the coded
// ones; monochrome images and alpha planes it hands over as decoded. Those are compared here.
TEST(DecoderCorpusDecode, MonochromeAndAlphaPlanesMatchLibheif)
{
    const std::vector<std::string> stills = corpusStills();
    if (stills.empty()) {
        GTEST_SKIP() << "no corpus at " << corpusDirectory();
    }
    int monochromeCompared = 0;
    int alphaCompared = 0;
    for (const std::string & path : stills) {
        SCOPED_TRACE(corpusRelativePath(path));
        std::vector<uint8_t> file;
        ASSERT_TRUE(readFile(path, &file));
        DecoderPtr decoder(kestDecoderCreate());
        ASSERT_EQ(decodeFirstImage(decoder.get(), file), KEST_RESULT_OK) << decoder->diag.error;
        const kestImage * image = decoder->image;
        const bool monochrome = image->yuvFormat == KEST_PIXEL_FORMAT_YUV400;
        if (!monochrome && !decoder->alphaPresent) {
            continue;
        }
        HeifReference reference;
        std::string error;
        ASSERT_TRUE(reference.decode(path, image->yuvFormat, &error)) << error;
        if (monochrome) {
            EXPECT_EQ(reference.depth(KEST_CHAN_Y), image->depth);
            EXPECT_EQ(planeDifference(planeOf(image, KEST_CHAN_Y), reference.plane(KEST_CHAN_Y)), "");
            ++monochromeCompared;
        }
        ASSERT_EQ(reference.plane(KEST_CHAN_A).data != nullptr, decoder->alphaPresent != KEST_FALSE);
        if (decoder->alphaPresent) {
            PackedFrame alpha;
            const PlaneView plane = reference.plane(KEST_CHAN_A);
            alpha.width = plane.width;
            alpha.height = plane.height;
            alpha.depth = reference.depth(KEST_CHAN_A);
            alpha.format = KEST_PIXEL_FORMAT_YUV400;
            alpha.range = alphaCodedRange(decoder.get());
            for (uint32_t y = 0; y < plane.height; ++y) {
                const uint8_t * row = plane.data + y * plane.rowBytes;
                alpha.samples.insert(alpha.samples.end(), row, row + plane.width * plane.bytesPerSample);
            }
            EXPECT_EQ(planeDifference(planeOf(image, KEST_CHAN_A), widenedToFullRange(alpha).plane(KEST_CHAN_Y)), "") << "alpha";
            ++alphaCompared;
        }
    }
    EXPECT_GT(monochromeCompared, 0);
    EXPECT_GT(alphaCompared, 0);
}

struct Size {
    uint32_t width;
    uint32_t height;
};

bool operator==(const Size & a, const Size & b)
{
    return a.width == b.width && a.height == b.height;
}

std::ostream & operator<<(std::ostream & out, const Size & size)
{
    return out << size.width << "x" << size.height;
}

struct LayeredRow {
    const char * path;
    Size image; // of every frame the decoder gives
    // With allowProgressive, the size each frame's layer is coded at (of the first cell for a
    // grid), from the corpus notes; a file that is not exposed as layers has one entry, the layer
    // its signalling selects.
    std::vector<Size> codedLayers;
    // Files holding one stream under different signalling give one picture without allowProgressive.
    const char * stream;
    // The whole picture is ffmpeg's decode of the item (operating point 0, its top layer).
    bool ffmpegReference;
};

// The Apple notes: layer 0 coded at half size in each direction (AOME_ONETWO), layer 1 at full
// size; 'a1op' and 'lsel' pick layer 1 of the 2048x1536 items, and of the 1024x768 cells of the
// grid. ffmpeg's raw OBU reader refuses these streams ("ref_order_hint[i] does not match inferred
// value"). The Xiph notes give each layer's size; quebec's operating point 2 holds layer 0 only.
const LayeredRow kLayered[] = {
    { "apple/multilayer_examples/animals_00_multilayer_a1lx.avif", { 2048, 1536 }, { { 1024, 768 }, { 2048, 1536 } }, "animals", false },
    { "apple/multilayer_examples/animals_00_multilayer_a1op.avif", { 2048, 1536 }, { { 2048, 1536 } }, "animals", false },
    { "apple/multilayer_examples/animals_00_multilayer_a1op_lsel.avif", { 2048, 1536 }, { { 2048, 1536 } }, "animals", false },
    { "apple/multilayer_examples/animals_00_multilayer_lsel.avif", { 2048, 1536 }, { { 2048, 1536 } }, "animals", false },
    { "apple/multilayer_examples/animals_00_multilayer_grid_a1lx.avif", { 2048, 1536 }, { { 512, 384 }, { 1024, 768 } }, "animals grid",
      false },
    { "apple/multilayer_examples/animals_00_multilayer_grid_lsel.avif", { 2048, 1536 }, { { 1024, 768 } }, "animals grid", false },
    { "xiph/abandoned_filmgrain.avif", { 1404, 936 }, { { 1404, 936 }, { 1404, 936 } }, "abandoned", true },
    { "xiph/fruits_2layer_thumbsize.avif", { 1296, 864 }, { { 82, 54 }, { 1296, 864 } }, "fruits", true },
    { "xiph/quebec_3layer_op2.avif", { 360, 182 }, { { 360, 182 } }, "quebec", false },
    { "xiph/tiger_3layer_1res.avif", { 1216, 832 }, { { 1216, 832 }, { 1216, 832 }, { 1216, 832 } }, "tiger 1res", true },
    { "xiph/tiger_3layer_3res.avif", { 1216, 832 }, { { 304, 208 }, { 608, 416 }, { 1216, 832 } }, "tiger 3res", true },
};

// Every sample of the first colour tile decoded in order on a codec of its own, set up as the
// decoder sets up that tile's codec: the layers as coded, before the decoder scales a layer to
// the image's size. The decoder must have fetched the samples already.
std::vector<ImagePtr> codedLayers(kestDecoder * decoder)
{
    std::vector<ImagePtr> layers;
    const kestDecoderData * data = decoder->data;
    const kestTile * tile = kestArrayAt<kestTile>(&data->tiles, data->tileInfos[KEST_INPUT_CATEGORY_COLOR].firstTileIndex);
    kestCodec * codec = nullptr;
    EXPECT_EQ(kestDecoderCreateCodec(decoder->codecChoice, tile, &decoder->diag, &codec), KEST_RESULT_OK);
    Owned<kestCodec, kestCodecDestroy> owner(codec);
    if (!codec) {
        return layers;
    }
    codec->maxThreads = 1;
    ImagePtr borrowed(kestImageCreateEmpty());
    for (uint32_t i = 0; i < tile->input->samples.count; ++i) {
        const kestDecodeSample * sample = kestArrayAt<kestDecodeSample>(&tile->input->samples, i);
        kestBool limitedAlpha = KEST_FALSE;
        EXPECT_TRUE(codec->getNextImage(codec, sample, KEST_FALSE, &limitedAlpha, borrowed.get())) << "layer " << i;
        layers.emplace_back(kestImageCreateEmpty());
        EXPECT_EQ(kestImageCopy(layers.back().get(), borrowed.get(), KEST_PLANES_YUV), KEST_RESULT_OK);
    }
    return layers;
}

// Peak signal-to-noise ratio of a picture against the 16-bit RGB PNG showing it, the PNG read by
// ffmpeg (as an image2 picture: its PNG probe trips over these files' trailing bytes). The notes'
// pictures come from another YUV to RGB conversion (with nearest-neighbour chroma, by their
// look), so they match closely but not exactly.
double psnrAgainstPng(const kestImage * image, const std::string & pngPath)
{
    const ToolRun png = runTool("ffmpeg -nostdin -v error -f image2 -i " + shellQuoted(pngPath) + " -f rawvideo -pix_fmt rgb48le -");
    EXPECT_EQ(png.exitStatus, 0) << toolFailure(png, "ffmpeg");
    kestRGBImage rgb;
    kestRGBImageSetDefaults(&rgb, image);
    rgb.depth = 16;
    rgb.format = KEST_RGB_FORMAT_RGB;
    rgb.chromaUpsampling = KEST_CHROMA_UPSAMPLING_NEAREST; // as the notes' pictures were made
    EXPECT_EQ(kestRGBImageAllocatePixels(&rgb), KEST_RESULT_OK);
    EXPECT_EQ(kestImageYUVToRGB(image, &rgb), KEST_RESULT_OK);
    const size_t rowSamples = static_cast<size_t>(image->width) * 3;
    if (png.output.size() != rowSamples * 2 * image->height) {
        ADD_FAILURE() << pngPath << " is not " << image->width << "x" << image->height;
        kestRGBImageFreePixels(&rgb);
        return 0.0;
    }
    double squaredError = 0.0;
    for (uint32_t y = 0; y < image->height; ++y) {
        const uint16_t * row = reinterpret_cast<const uint16_t *>(rgb.pixels + static_cast<size_t>(y) * rgb.rowBytes);
        for (size_t x = 0; x < rowSamples; ++x) {
            uint16_t expected;
            memcpy(&expected, png.output.data() + 2 * (y * rowSamples + x), 2);
            const double error = static_cast<double>(row[x]) - expected;
            squaredError += error * error;
        }
    }
    kestRGBImageFreePixels(&rgb);
    const double mse = squaredError / (static_cast<double>(rowSamples) * image->height);
    return mse == 0.0 ? 100.0 : 10.0 * std::log10(65535.0 * 65535.0 / mse);
}

// The notes' picture of layer i: "<name>_layer<i>.png" beside the file, when there is one.
std::string layerPicture(const std::string & path, size_t layer)
{
    const std::string stem = path.substr(0, path.size() - std::strlen(".avif"));
    const std::string picture = stem + "_layer" + std::to_string(layer) + ".png";
    std::vector<uint8_t> unused;
    return readFile(picture, &unused) ? picture : std::string();
}

Size sizeOf(const PackedFrame & frame)
{
    return { frame.width, frame.height };
}

Size sizeOf(const kestImage * image)
{
    return { image->width, image->height };
}

// Without allowProgressive: one frame, the layer the file's signalling selects. Returns it.
PackedFrame checkWholePicture(const LayeredRow & row, const std::vector<uint8_t> & file)
{
    DecoderPtr decoder(kestDecoderCreate());
    EXPECT_EQ(decodeFirstImage(decoder.get(), file), KEST_RESULT_OK) << decoder->diag.error;
    if (!decoder->image) {
        return PackedFrame();
    }
    EXPECT_EQ(decoder->imageCount, 1);
    const PackedFrame picture = packedFrameOf(decoder->image);
    EXPECT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_NO_IMAGES_REMAINING);
    EXPECT_EQ(sizeOf(picture), row.image);
    const std::vector<ImagePtr> coded = codedLayers(decoder.get());
    EXPECT_EQ(coded.size(), 1u);
    if (coded.size() == 1) {
        EXPECT_EQ(sizeOf(coded[0].get()), row.codedLayers.back()) << "the selected layer as coded";
    }
    return picture;
}

// With allowProgressive: one frame per layer, each of the image's size, the last one the whole
// picture; each layer coded at its size and looking like the notes' picture of it.
void checkLayers(const LayeredRow & row, const std::vector<uint8_t> & file, const PackedFrame & picture)
{
    DecoderPtr decoder(kestDecoderCreate());
    decoder->allowProgressive = KEST_TRUE;
    ASSERT_EQ(kestDecoderSetIOMemory(decoder.get(), file.data(), file.size()), KEST_RESULT_OK);
    ASSERT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
    const size_t layerCount = row.codedLayers.size();
    ASSERT_EQ(decoder->imageCount, static_cast<int32_t>(layerCount));
    EXPECT_EQ(decoder->progressiveState, layerCount > 1 ? KEST_PROGRESSIVE_STATE_ACTIVE : KEST_PROGRESSIVE_STATE_UNAVAILABLE);
    std::vector<PackedFrame> frames;
    for (size_t i = 0; i < layerCount; ++i) {
        ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK) << "layer " << i << ": " << decoder->diag.error;
        frames.push_back(packedFrameOf(decoder->image));
        EXPECT_EQ(sizeOf(frames[i]), row.image) << "layer " << i;
    }
    EXPECT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_NO_IMAGES_REMAINING);
    EXPECT_EQ(frameDifference(frames.back(), picture), "") << "the last layer is the whole picture";
    if (layerCount > 1) {
        EXPECT_NE(frameDifference(frames.front(), frames.back()), "") << "the first layer is a picture of its own";
    }

    const std::vector<ImagePtr> coded = codedLayers(decoder.get());
    ASSERT_EQ(coded.size(), layerCount);
    const std::string path = corpusDirectory() + "/" + row.path;
    for (size_t i = 0; i < layerCount; ++i) {
        SCOPED_TRACE("layer " + std::to_string(i));
        const kestImage * layer = coded[i].get();
        EXPECT_EQ(sizeOf(layer), row.codedLayers[i]);
        if (row.codedLayers[i] == row.image) {
            EXPECT_EQ(frameDifference(frames[i], packedFrameOf(layer)), "") << "a full-size layer is not scaled";
        }
        const std::string notesPicture = layerPicture(path, i);
        if (!notesPicture.empty()) {
            // Above 41 dB against its own picture; the other layers of tiger_3layer_1res, coded
            // at the same size, stay below 32 dB against it.
            EXPECT_GT(psnrAgainstPng(layer, notesPicture), 40.0);
        }
    }
}

// ffmpeg's decode of the primary item's coded bytes, located by libheif.
bool ffmpegWholePicture(const std::string & path, const std::vector<uint8_t> & file, PackedFrame * picture, std::string * error)
{
    HeifLayout layout;
    return readHeifLayout(path, &layout, error) && decodeItem(layout, layout.primaryItemID, file, picture, error);
}

TEST(DecoderCorpusDecode, LayeredStillsGiveOneFramePerLayer)
{
    if (corpusFiles().empty()) {
        GTEST_SKIP() << "no corpus at " << corpusDirectory();
    }
    std::map<std::string, PackedFrame> streamPictures;
    for (const LayeredRow & row : kLayered) {
        SCOPED_TRACE(row.path);
        const std::string path = corpusDirectory() + "/" + row.path;
        std::vector<uint8_t> file;
        ASSERT_TRUE(readFile(path, &file));
        PackedFrame reference;
        std::string error;
        ASSERT_TRUE(!row.ffmpegReference || ffmpegWholePicture(path, file, &reference, &error)) << error;
        const PackedFrame picture = checkWholePicture(row, file);
        if (row.ffmpegReference) {
            EXPECT_EQ(frameDifference(picture, reference), "") << "against ffmpeg";
        }
        const auto known = streamPictures.find(row.stream);
        if (known == streamPictures.end()) {
            streamPictures[row.stream] = picture;
        } else {
            EXPECT_EQ(frameDifference(picture, known->second), "") << "the same stream as another file of " << row.stream;
        }
        checkLayers(row, file, picture);
    }
}

} // namespace
