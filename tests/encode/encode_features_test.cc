// What a written still carries besides its pixels: grids (with a cut last row and column), alpha
// (straight and premultiplied), metadata, transforms, light levels, opaque properties, progressive
// layers and gain maps, each read back through this library's decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "encode/encoder.h"
#include "support/command.h"
#include "support/encode_images.h"
#include "support/heif_reference.h"
#include "support/plane_compare.h"

namespace kest_test {
namespace {

// Builds small synthetic pictures, encodes them with particular features switched on, and checks
// the result from three sides: the file's bytes and the encoder's own counters, the fields and
// planes this library's decoder returns, and what libheif makes of the same file. Tests that
// compare pixels exactly take their encoder from losslessEncoder; the two that study lossy layers
// set their own quality and speed. Stills go through encodeStill, while grids, layers and
// sequences are added by the test itself and closed with finish once the last picture is in.
// Comparisons are made against the source images, which therefore stay alive until the end of each
// test.
EncoderPtr losslessEncoder()
{
    EncoderPtr encoder(kestEncoderCreate());
    encoder->quality = 100;
    encoder->qualityAlpha = 100;
    encoder->speed = 9;
    return encoder;
}

// Returns an empty vector when finishing fails. The failure is recorded with EXPECT and not
// ASSERT, because gtest's fatal assertions return without a value and cannot stand in a function
// that returns one; so the calling test runs on with the empty file.
std::vector<uint8_t> finish(kestEncoder * encoder)
{
    kestRWData output = {};
    const kestResult result = kestEncoderFinish(encoder, &output);
    EXPECT_EQ(result, KEST_RESULT_OK) << encoder->diag.error;
    return result == KEST_RESULT_OK ? takeBytes(&output) : std::vector<uint8_t>();
}

// The rectangle (x, y, w, h) of an image's planes, as a frame of its own.
PackedFrame cropOf(const kestImage * image, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    // The view is set to one rectangle of the image and then packed like any whole picture. The
    // callers' corners are multiples of 64, so in 4:2:0 they also fall on whole chroma samples.
    kestImage view = {};
    kestCropRect rect = { x, y, w, h };
    EXPECT_EQ(kestImageSetViewRect(&view, image, &rect), KEST_RESULT_OK);
    PackedFrame frame = packedFrameOf(&view);
    // Freed only after packedFrameOf has read through the view; the frame holds its own samples
    // and outlives it.
    kestImageFreePlanes(&view, KEST_PLANES_ALL);
    return frame;
}

// Compares the text at every byte offset without parsing any boxes. A hit shows that the letters
// occur somewhere in the file, not that they stand where a box type or reference type belongs.
bool contains(const std::vector<uint8_t> & file, const char * text)
{
    const size_t n = strlen(text);
    // Written as i + n <= size and not i <= size - n: the sizes are unsigned, so for a file
    // shorter than the text the subtraction would wrap round and the loop would read past the end.
    // As it stands, such a file gives false.
    for (size_t i = 0; i + n <= file.size(); ++i) {
        if (memcmp(file.data() + i, text, n) == 0) {
            return true;
        }
    }
    return false;
}

// libheif opens the file and decodes its primary image at the given size.
void expectLibheifOpens(const std::vector<uint8_t> & file, kestPixelFormat format, uint32_t width, uint32_t height, bool alpha)
{
    TemporaryDirectory directory;
    const std::string path = directory.write("file.avif", file);
    // A failed ASSERT in here leaves only this helper. The calling test is marked as failed but
    // carries on after the call.
    ASSERT_FALSE(path.empty());
    HeifReference reference;
    std::string error;
    ASSERT_TRUE(reference.decode(path, format, &error)) << error;
    EXPECT_EQ(reference.plane(KEST_CHAN_Y).width, width);
    EXPECT_EQ(reference.plane(KEST_CHAN_Y).height, height);
    // A null alpha plane is how the reference reports a picture without alpha, so this catches an
    // alpha item that is missing as well as one that should not be there.
    EXPECT_EQ(reference.plane(KEST_CHAN_A).data != nullptr, alpha);
}

TEST(EncodeFeatures, GridWithCutLastRowAndColumn)
{
    // 2 x 2 cells of 64 x 64; the last column is 50 wide and the last row 40 high: 114 x 104.
    const uint32_t widths[2] = { 64, 50 };
    const uint32_t heights[2] = { 64, 40 };
    std::vector<ImagePtr> cells;
    // The C call wants raw pointers, while cells keeps ownership and is needed again for the
    // comparison at the end. When the vector grows it moves the owners and not the images, so
    // pointers taken earlier stay valid.
    std::vector<const kestImage *> pointers;
    for (uint32_t i = 0; i < 4; ++i) {
        TestImageSpec spec;
        // Cells are listed row by row: i % 2 is the column and i / 2 the row, so cell 1 is 50 x
        // 64, cell 2 is 64 x 40 and cell 3 is 50 x 40. The seed differs per cell, so that swapped
        // cells can be told apart.
        spec.width = widths[i % 2];
        spec.height = heights[i / 2];
        spec.alpha = true;
        spec.seed = i;
        cells.push_back(makeTestImage(spec));
        pointers.push_back(cells.back().get());
    }
    EncoderPtr encoder = losslessEncoder();
    ASSERT_EQ(kestEncoderAddImageGrid(encoder.get(), 2, 2, pointers.data(), KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_OK)
        << encoder->diag.error;
    const std::vector<uint8_t> file = finish(encoder.get());
    kestResult result;
    DecoderPtr decoder = decodeFile(file, &result);
    ASSERT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;
    const kestImage * decoded = decoder->image;
    // Fatal, as are the next two checks: the crops below would reach outside a picture that came
    // out smaller.
    ASSERT_EQ(decoded->width, 114u);
    ASSERT_EQ(decoded->height, 104u);
    ASSERT_NE(decoded->alphaPlane, nullptr);
    for (uint32_t i = 0; i < 4; ++i) {
        // Cells start at multiples of the full cell size, even the cut ones, because only the last
        // column and row are cut. Cell 3 starts at (64, 64) and with its 50 x 40 samples ends
        // exactly at 114 x 104.
        const uint32_t x = (i % 2) * 64;
        const uint32_t y = (i / 2) * 64;
        EXPECT_EQ(frameDifference(cropOf(decoded, x, y, widths[i % 2], heights[i / 2]), packedFrameOf(cells[i].get())), "") << "cell " << i;
    }
    expectLibheifOpens(file, KEST_PIXEL_FORMAT_YUV420, 114, 104, true);
}

TEST(EncodeFeatures, IdenticalCellsShareOneCopy)
{
    TestImageSpec spec;
    spec.width = 64;
    spec.height = 64;
    ImagePtr cell = makeTestImage(spec);
    // The same image four times over, so the cells are bound to code to the same bytes and can be
    // merged.
    const kestImage * pointers[4] = { cell.get(), cell.get(), cell.get(), cell.get() };
    EncoderPtr encoder = losslessEncoder();
    ASSERT_EQ(kestEncoderAddImageGrid(encoder.get(), 2, 2, pointers, KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_OK) << encoder->diag.error;
    const std::vector<uint8_t> file = finish(encoder.get());
    // One cell's AV1 data is in the file once, though four items point at it.
    const kestEncoderItem * firstCell = kestArrayAt<kestEncoderItem>(&encoder->data->items, 1);
    // The file's colour total must equal the size of a single coded sample. If the cell takes n
    // bytes, four separate copies would make the total 4n.
    EXPECT_EQ(encoder->ioStats.colorOBUSize, kestArrayAt<kestEncodeSample>(&firstCell->encodeOutput, 0)->data.size);
    kestResult result;
    DecoderPtr decoder = decodeFile(file, &result);
    ASSERT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;
    // The bottom right cell is the last of the four. Its pixels come out right only if its item
    // leads to the shared data too.
    EXPECT_EQ(frameDifference(cropOf(decoder->image, 64, 64, 64, 64), packedFrameOf(cell.get())), "");
}

// Everything is put on one image before a single encode, so the test also shows that the
// properties do not get in each other's way. The settings are lossless, which lets the pixels be
// compared along with the description.
TEST(EncodeFeatures, MetadataTransformsAndProperties)
{
    TestImageSpec spec;
    spec.width = 40;
    spec.height = 30;
    spec.format = KEST_PIXEL_FORMAT_YUV444;
    ImagePtr image = makeTestImage(spec);
    // Not a working profile: it has 11 bytes, where the header of an ICC profile alone takes 128.
    // The test needs the bytes carried unread, and compares them one by one.
    const std::vector<uint8_t> icc = { 0, 0, 1, 2, 'a', 'c', 's', 'p', 9, 8, 7 };
    // Here the TIFF header, from 'M', 'M' on, begins at offset 6, behind the Exif marker. The blob
    // must come back with those six bytes in place, neither stripped nor doubled. ItemIdsAndBrands
    // uses a blob that starts directly with the TIFF header.
    const std::vector<uint8_t> exif = { 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0 };
    const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>";
    ASSERT_EQ(kestImageSetProfileICC(image.get(), icc.data(), icc.size()), KEST_RESULT_OK);
    ASSERT_EQ(kestRWDataSet(&image->exif, exif.data(), exif.size()), KEST_RESULT_OK);
    ASSERT_EQ(kestImageSetMetadataXMP(image.get(), reinterpret_cast<const uint8_t *>(xmp.data()), xmp.size()), KEST_RESULT_OK);
    image->colorPrimaries = 9;
    image->transferCharacteristics = 16;
    image->matrixCoefficients = 9;
    image->clli = { 1000, 400 };
    // One flag for each of the four fields filled in below. Comparing the whole flag word after
    // decoding shows that no transform was lost and none added.
    image->transformFlags = KEST_TRANSFORM_PASP | KEST_TRANSFORM_CLAP | KEST_TRANSFORM_IROT | KEST_TRANSFORM_IMIR;
    image->pasp = { 4, 3 };
    // A 'clap' box holds a size and the distance between the centre of the crop and that of the
    // picture. Across, the crop's centre is 4 + 30 / 2 = 19 against 20, and down it is 2 + 24 / 2
    // = 14 against 15, so both offsets are -1 and the sign has to survive writing and reading.
    kestCropRect crop = { 4, 2, 30, 24 };
    ASSERT_TRUE(kestCleanApertureBoxFromCropRect(&image->clap, &crop, 40, 30, nullptr));
    image->irot.angle = 3;
    image->imir.axis = 1;
    const uint8_t type[4] = { 'a', 'b', 'c', 'd' };
    const uint8_t payload[3] = { 1, 2, 3 };
    ASSERT_EQ(kestImageAddOpaqueProperty(image.get(), type, payload, sizeof(payload)), KEST_RESULT_OK);
    const uint8_t uuid[16] = { 0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x41, 0x23, 0x81, 0x23, 1, 2, 3, 4, 5, 6 };
    // Passes only the first two bytes of the payload, so this property differs from the one before
    // in length as well as in kind.
    ASSERT_EQ(kestImageAddUUIDProperty(image.get(), uuid, payload, 2), KEST_RESULT_OK);

    EncoderPtr encoder = losslessEncoder();
    kestResult result;
    const std::vector<uint8_t> file = encodeStill(encoder.get(), image.get(), &result);
    ASSERT_EQ(result, KEST_RESULT_OK) << encoder->diag.error;
    DecoderPtr decoder = decodeFile(file, &result);
    ASSERT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;
    const kestImage * decoded = decoder->image;
    EXPECT_EQ(std::vector<uint8_t>(decoded->icc.data, decoded->icc.data + decoded->icc.size), icc);
    EXPECT_EQ(std::vector<uint8_t>(decoded->exif.data, decoded->exif.data + decoded->exif.size), exif);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(decoded->xmp.data), decoded->xmp.size), xmp);
    EXPECT_EQ(decoded->colorPrimaries, 9);
    EXPECT_EQ(decoded->transferCharacteristics, 16);
    EXPECT_EQ(decoded->matrixCoefficients, 9);
    EXPECT_EQ(decoded->clli.maxCLL, 1000);
    EXPECT_EQ(decoded->clli.maxPALL, 400);
    EXPECT_EQ(decoded->transformFlags, image->transformFlags);
    EXPECT_EQ(decoded->pasp.hSpacing, 4u);
    EXPECT_EQ(decoded->pasp.vSpacing, 3u);
    // Compared as raw bytes, so each fraction has to return with the same numerator and
    // denominator; an equal value in reduced form would not do.
    EXPECT_EQ(memcmp(&decoded->clap, &image->clap, sizeof(image->clap)), 0);
    EXPECT_EQ(decoded->irot.angle, 3);
    EXPECT_EQ(decoded->imir.axis, 1);
    // Exactly the two properties added by hand, in the order they were added. The count also shows
    // that properties the decoder understands, such as the transforms, are not listed here a
    // second time.
    ASSERT_EQ(decoded->numProperties, 2u);
    EXPECT_EQ(memcmp(decoded->properties[0].boxtype, type, 4), 0);
    EXPECT_EQ(decoded->properties[0].boxPayload.size, 3u);
    EXPECT_EQ(memcmp(decoded->properties[1].usertype, uuid, 16), 0);
    // The transforms travel as description only. The decoded planes are still the full 40 x 30
    // picture, neither cropped nor turned nor mirrored.
    EXPECT_EQ(frameDifference(packedFrameOf(decoded), packedFrameOf(image.get())), "");
    // The ICC profile comes as its own 'colr' before the 'nclx' one; both are written.
    EXPECT_TRUE(contains(file, "prof"));
    EXPECT_TRUE(contains(file, "nclx"));
    expectLibheifOpens(file, KEST_PIXEL_FORMAT_YUV444, 40, 30, false);
}

TEST(EncodeFeatures, AlphaStraightPremultipliedAndOpaque)
{
    for (const bool premultiplied : { false, true }) {
        TestImageSpec spec;
        spec.alpha = true;
        ImagePtr image = makeTestImage(spec);
        image->alphaPremultiplied = premultiplied ? KEST_TRUE : KEST_FALSE;
        EncoderPtr encoder = losslessEncoder();
        kestResult result;
        const std::vector<uint8_t> file = encodeStill(encoder.get(), image.get(), &result);
        ASSERT_EQ(result, KEST_RESULT_OK) << encoder->diag.error;
        // Both passes use the same picture spec and differ only in the flag. The 'prem' reference
        // is what tells a reader how to take the colour samples, so it has to be absent for
        // straight alpha.
        EXPECT_EQ(contains(file, "prem"), premultiplied);
        EXPECT_GT(encoder->ioStats.alphaOBUSize, 0u);
        DecoderPtr decoder = decodeFile(file, &result);
        ASSERT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;
        EXPECT_TRUE(decoder->alphaPresent);
        EXPECT_EQ(decoder->image->alphaPremultiplied != 0, premultiplied);
    }
    // A still whose alpha is all opaque is written without alpha.
    TestImageSpec spec;
    spec.alpha = true;
    ImagePtr image = makeTestImage(spec);
    // Goes row by row because a row may be longer than its samples. Filling width bytes with 255
    // makes a row opaque only at one byte per sample, which fits the 8-bit default of the spec; a
    // deeper image would need two-byte values.
    for (uint32_t y = 0; y < image->height; ++y) {
        memset(image->alphaPlane + y * image->alphaRowBytes, 255, image->width);
    }
    EncoderPtr encoder = losslessEncoder();
    kestResult result;
    const std::vector<uint8_t> file = encodeStill(encoder.get(), image.get(), &result);
    ASSERT_EQ(result, KEST_RESULT_OK);
    EXPECT_EQ(encoder->ioStats.alphaOBUSize, 0u);
    // Only the colour item is left: the alpha item is gone altogether, not just empty.
    EXPECT_EQ(encoder->data->items.count, 1u);
    DecoderPtr decoder = decodeFile(file, &result);
    ASSERT_EQ(result, KEST_RESULT_OK);
    EXPECT_FALSE(decoder->alphaPresent);
}

TEST(EncodeFeatures, ItemIdsAndBrands)
{
    TestImageSpec spec;
    spec.alpha = true;
    ImagePtr image = makeTestImage(spec);
    const uint8_t exif[] = { 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0 };
    ASSERT_EQ(kestRWDataSet(&image->exif, exif, sizeof(exif)), KEST_RESULT_OK);
    // The length 4 covers the text "<x/>" without its terminating zero.
    ASSERT_EQ(kestImageSetMetadataXMP(image.get(), reinterpret_cast<const uint8_t *>("<x/>"), 4), KEST_RESULT_OK);
    EncoderPtr encoder = losslessEncoder();
    kestResult result;
    const std::vector<uint8_t> file = encodeStill(encoder.get(), image.get(), &result);
    ASSERT_EQ(result, KEST_RESULT_OK) << encoder->diag.error;
    const kestArray & items = encoder->data->items;
    // Colour, alpha, Exif and XMP give one item each, and the order in the array is the order of
    // the ids. Ids count from 1 while the array counts from 0, hence i + 1 below.
    ASSERT_EQ(items.count, 4u);
    const char * types[] = { "av01", "av01", "Exif", "mime" };
    for (uint32_t i = 0; i < 4; ++i) {
        const kestEncoderItem * item = kestArrayAt<kestEncoderItem>(&items, i);
        EXPECT_EQ(item->id, i + 1);
        // The type is four characters with no terminating zero after them, so the length has to be
        // given.
        EXPECT_EQ(std::string(item->type, 4), types[i]);
    }
    // ftyp: major "avif", minor 0, compatible avif, mif1, miaf, MA1B for 8-bit 4:2:0.
    const uint8_t expected[] = { 0, 0, 0, 32, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0,
                                 'a', 'v', 'i', 'f', 'm', 'i', 'f', '1', 'm', 'i', 'a', 'f', 'M', 'A', '1', 'B' };
    // The box gives its own size as 32: 4 bytes of size, 4 of type, 4 of major brand, 4 of minor
    // version and four compatible brands of 4 bytes each. The length is checked first so that
    // memcmp cannot read past the end of a short file.
    ASSERT_GE(file.size(), sizeof(expected));
    EXPECT_EQ(memcmp(file.data(), expected, sizeof(expected)), 0);
}

TEST(EncodeFeatures, ProgressiveLayers)
{
    // Three extra layers is as far as 'a1lx' goes: it has room for three sizes, and the last layer
    // is whatever remains of the item.
    for (uint32_t extraLayers = 1; extraLayers <= 3; ++extraLayers) {
        std::vector<ImagePtr> layers;
        EncoderPtr encoder = losslessEncoder();
        encoder->extraLayerCount = extraLayers;
        // extraLayerCount does not count the first layer, so the loop runs to extraLayers
        // inclusive; with 3 extra layers it makes four calls. The count is set before the first
        // picture is added. Each layer has its own seed, which makes a layer handed out in the
        // wrong place visible.
        for (uint32_t i = 0; i <= extraLayers; ++i) {
            TestImageSpec spec;
            spec.width = 48;
            spec.height = 32;
            spec.alpha = true;
            spec.seed = i * 5;
            layers.push_back(makeTestImage(spec));
            ASSERT_EQ(kestEncoderAddImage(encoder.get(), layers.back().get(), 1, KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_OK)
                << encoder->diag.error;
        }
        const std::vector<uint8_t> file = finish(encoder.get());
        EXPECT_TRUE(contains(file, "a1lx"));

        // Without progressive decoding: the last layer, the full image.
        kestResult result;
        DecoderPtr decoder = decodeFile(file, &result);
        ASSERT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;
        EXPECT_EQ(decoder->imageCount, 1);
        EXPECT_EQ(frameDifference(packedFrameOf(decoder->image), packedFrameOf(layers.back().get())), "");

        // With it: one frame per layer.
        DecoderPtr progressive(kestDecoderCreate());
        // Has to be set before kestDecoderParse, which already fixes imageCount: the same file
        // that gave one image above now gives one per layer.
        progressive->allowProgressive = KEST_TRUE;
        ASSERT_EQ(kestDecoderSetIOMemory(progressive.get(), file.data(), file.size()), KEST_RESULT_OK);
        ASSERT_EQ(kestDecoderParse(progressive.get()), KEST_RESULT_OK) << progressive->diag.error;
        ASSERT_EQ(progressive->imageCount, static_cast<int32_t>(extraLayers + 1));
        EXPECT_EQ(progressive->progressiveState, KEST_PROGRESSIVE_STATE_ACTIVE);
        for (uint32_t i = 0; i <= extraLayers; ++i) {
            ASSERT_EQ(kestDecoderNextImage(progressive.get()), KEST_RESULT_OK) << progressive->diag.error;
            EXPECT_EQ(frameDifference(packedFrameOf(progressive->image), packedFrameOf(layers[i].get())), "")
                << extraLayers << " extra layers, layer " << i;
        }
        expectLibheifOpens(file, KEST_PIXEL_FORMAT_YUV420, 48, 32, true);
    }
}

// PSNR in dB of the luma of two 8-bit images of one size.
double lumaPsnr(const kestImage * a, const kestImage * b)
{
    const PlaneView x = planeOf(a, KEST_CHAN_Y);
    const PlaneView y = planeOf(b, KEST_CHAN_Y);
    double squares = 0;
    for (uint32_t row = 0; row < x.height; ++row) {
        for (uint32_t column = 0; column < x.width; ++column) {
            // The column is used directly as a byte offset, which is why this works for 8-bit
            // samples only. Size is taken from the first image, so the second must not be smaller.
            const double difference = double(x.data[row * x.rowBytes + column]) - double(y.data[row * y.rowBytes + column]);
            squares += difference * difference;
        }
    }
    const double mean = squares / (double(x.width) * x.height);
    // Equal planes would lead to a division by zero and count as 99 dB instead. For scale, a mean
    // squared error of 1 gives 10 * log10(65025), about 48.1 dB, and one sample off by one in a
    // 256 x 192 picture about 95 dB, still below 99.
    return mean == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mean);
}

// The bytes of each layer of the primary item: its 'a1lx' sizes, the last layer the rest.
std::vector<uint64_t> primaryLayerSizes(const std::vector<uint8_t> & file, uint32_t layers)
{
    DecoderPtr decoder(kestDecoderCreate());
    kestFileDescription * description = nullptr;
    // The calls depend on each other, and || stops at the first that fails. The caller notices the
    // empty result when it checks the number of sizes.
    if (kestDecoderSetIOMemory(decoder.get(), file.data(), file.size()) != KEST_RESULT_OK || kestDecoderParse(decoder.get()) != KEST_RESULT_OK ||
        kestDecoderDescribeFile(decoder.get(), &description) != KEST_RESULT_OK) {
        return {};
    }
    std::vector<uint64_t> sizes;
    for (uint32_t i = 0; i < description->itemCount; ++i) {
        const kestItemDescription & item = *description->items[i];
        // The id is tested in the loop condition, so the properties of other items, such as an
        // alpha item with its own 'a1lx', are passed over.
        for (uint32_t p = 0; item.id == description->primaryItemID && p < item.propertyCount; ++p) {
            if (memcmp(item.properties[p]->type, "a1lx", 4) == 0) {
                uint64_t listed = 0;
                // Reads one size fewer than there are layers. For 3 layers in an item of 1000
                // bytes with 100 and 300 listed, the last one gets 1000 - 400 = 600.
                for (uint32_t layer = 0; layer + 1 < layers; ++layer) {
                    sizes.push_back(item.properties[p]->value.a1lx.layerSize[layer]);
                    listed += sizes.back();
                }
                sizes.push_back(item.size - listed);
            }
        }
    }
    // The sizes are plain numbers copied out by now, so nothing returned refers to the
    // description.
    kestFileDescriptionDestroy(description);
    return sizes;
}

// Each layer is coded at its own quality. In libaom's constant-quality mode a key frame is coded
// far better than the level asked for, so without pinning the quantizer the first layer came out
// at about the final quality and the later layers held a few dozen bytes each. Two threads, as
// `kest encode` uses by default (libaom 3.6.0 crashed coding a 1024x722 picture in layers with
// row-based threads; this picture is too small to show that).
TEST(EncodeFeatures, LayersAreCodedAtTheirOwnQuality)
{
    TestImageSpec spec;
    spec.width = 256;
    spec.height = 192;
    const ImagePtr image = makeTestImage(spec);
    // Speed 6 is libaom's good-quality mode (constant quality), 9 its realtime mode (a bitrate).
    for (int speed : { 6, 9 }) {
        // Adds the speed to each failure message inside the loop, since most checks below do not
        // name it.
        SCOPED_TRACE(speed);
        EncoderPtr encoder(kestEncoderCreate());
        encoder->speed = speed;
        encoder->maxThreads = 2;
        encoder->extraLayerCount = 2;
        // All three layers show the same picture and only the quality changes between calls, so
        // differences in size and PSNR come from the quality alone.
        for (int quality : { 10, 40, 80 }) {
            encoder->quality = quality;
            ASSERT_EQ(kestEncoderAddImage(encoder.get(), image.get(), 1, KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_OK) << encoder->diag.error;
        }
        const std::vector<uint8_t> file = finish(encoder.get());
        const std::vector<uint64_t> sizes = primaryLayerSizes(file, 3);
        ASSERT_EQ(sizes.size(), 3u);
        // The second layer must be more than twice the first: 400 and 900 bytes would pass, 400
        // and 700 would not.
        EXPECT_LT(sizes[0] * 2, sizes[1]) << "the first layer, at quality 10, is the smallest";
        EXPECT_LT(sizes[1], sizes[2]) << "quality 40 to 80 costs more than 10 to 40";

        DecoderPtr progressive(kestDecoderCreate());
        progressive->allowProgressive = KEST_TRUE;
        ASSERT_EQ(kestDecoderSetIOMemory(progressive.get(), file.data(), file.size()), KEST_RESULT_OK);
        ASSERT_EQ(kestDecoderParse(progressive.get()), KEST_RESULT_OK) << progressive->diag.error;
        ASSERT_EQ(progressive->imageCount, 3);
        double previous = 0;
        for (int layer = 0; layer < 3; ++layer) {
            ASSERT_EQ(kestDecoderNextImage(progressive.get()), KEST_RESULT_OK) << progressive->diag.error;
            const double psnr = lumaPsnr(progressive->image, image.get());
            // Each layer has to be more than 2 dB closer to the source than the one before.
            // Starting from 0, the first layer only has to exceed 2 dB, so the real demand is on
            // the second and third.
            EXPECT_GT(psnr, previous + 2.0) << "layer " << layer;
            previous = psnr;
        }
    }
}

// Found by fuzzing: libaom 3.6.0 dereferences a null pointer while coding the second layer of a
// lossy layered image at speed 7 (its realtime mode). The picture is the fuzzer's: 58 x 58
// monochrome, a short ramp repeated.
TEST(EncodeFeatures, LayersAtSpeedSeven)
{
    ImagePtr image(kestImageCreate(58, 58, 8, KEST_PIXEL_FORMAT_YUV400));
    ASSERT_EQ(kestImageAllocatePlanes(image.get(), KEST_PLANES_YUV), KEST_RESULT_OK);
    for (uint32_t y = 0; y < 58; ++y) {
        uint8_t * row = image->yuvPlanes[KEST_CHAN_Y] + static_cast<size_t>(y) * image->yuvRowBytes[KEST_CHAN_Y];
        for (uint32_t x = 0; x < 58; ++x) {
            // 2n mod 13 runs through 0, 2, ... 12, 1, 3, ... 11 and starts again after 13 samples,
            // giving values from 0 to 120, which fit a byte. As 58 is not a multiple of 13, the
            // pattern shifts from row to row: row 1 starts at 2 * 58 mod 13 = 12, that is 120.
            row[x] = static_cast<uint8_t>(10 * ((2 * (y * 58 + x)) % 13));
        }
    }
    EncoderPtr encoder(kestEncoderCreate());
    encoder->speed = 7;
    encoder->quality = 20;
    encoder->qualityAlpha = 20;
    encoder->extraLayerCount = 1;
    for (int layer = 0; layer < 2; ++layer) {
        ASSERT_EQ(kestEncoderAddImage(encoder.get(), image.get(), 1, KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_OK) << encoder->diag.error;
    }
    kestResult result;
    DecoderPtr decoder = decodeFile(finish(encoder.get()), &result);
    ASSERT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;
    // At quality 20 the pixels are not expected to match. What counts is that both layers were
    // coded and that the file decodes at its proper size.
    EXPECT_EQ(decoder->image->width, 58u);
}

// Lossless sequences stay lossless in every frame: at speed 6 (libaom's good-quality mode, with
// look-ahead) and above 6 (where sequences would use its realtime mode), at every depth.
TEST(EncodeFeatures, LosslessSequences)
{
    struct Case {
        int32_t speed;
        uint32_t depth;
        kestPixelFormat format;
        uint32_t width, height;
    };
    // Between them the cases cover both speed ranges and the depths 8, 10 and 12. The 33 x 19 one
    // has odd sides, so its 4:2:0 chroma planes are rounded up to 17 x 10.
    const Case cases[] = { { 6, 8, KEST_PIXEL_FORMAT_YUV420, 33, 19 }, { 10, 8, KEST_PIXEL_FORMAT_YUV444, 24, 18 },
                           { 10, 12, KEST_PIXEL_FORMAT_YUV444, 24, 18 }, { 6, 10, KEST_PIXEL_FORMAT_YUV422, 20, 16 } };
    for (const Case & c : cases) {
        EncoderPtr encoder = losslessEncoder();
        // Replaces the speed of 9 that losslessEncoder chose, before the first frame is added.
        encoder->speed = c.speed;
        std::vector<ImagePtr> frames;
        for (uint32_t i = 0; i < 6; ++i) {
            TestImageSpec spec;
            spec.width = c.width;
            spec.height = c.height;
            spec.depth = c.depth;
            spec.format = c.format;
            // Every frame gets a different seed, so a frame that is repeated, dropped or out of
            // order fails the comparison.
            spec.seed = i * 3;
            frames.push_back(makeTestImage(spec));
            ASSERT_EQ(kestEncoderAddImage(encoder.get(), frames.back().get(), 1, KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_OK)
                << encoder->diag.error;
        }
        const std::vector<uint8_t> file = finish(encoder.get());
        DecoderPtr decoder(kestDecoderCreate());
        ASSERT_EQ(kestDecoderSetIOMemory(decoder.get(), file.data(), file.size()), KEST_RESULT_OK);
        ASSERT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
        ASSERT_EQ(decoder->imageCount, 6);
        for (uint32_t i = 0; i < 6; ++i) {
            ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
            EXPECT_EQ(frameDifference(packedFrameOf(decoder->image), packedFrameOf(frames[i].get())), "")
                << "speed " << c.speed << ", " << c.depth << " bits, frame " << i;
        }
    }
}

TEST(EncodeFeatures, GainMap)
{
    TestImageSpec spec;
    spec.width = 64;
    spec.height = 48;
    ImagePtr image = makeTestImage(spec);
    image->colorPrimaries = 1;
    image->transferCharacteristics = 13;
    image->matrixCoefficients = 6;
    // The gain map is half as wide and high as the base image and has luma only, so the two must
    // be coded and read back with separate sizes and formats.
    TestImageSpec gainSpec;
    gainSpec.width = 32;
    gainSpec.height = 24;
    gainSpec.format = KEST_PIXEL_FORMAT_YUV400;
    gainSpec.seed = 3;
    ImagePtr gainMapImage = makeTestImage(gainSpec);
    image->gainMap = kestGainMapCreate();
    ASSERT_NE(image->gainMap, nullptr);
    kestGainMap * gainMap = image->gainMap;
    // release gives up the ImagePtr's ownership, so the picture is not freed a second time through
    // it. From here on it is reached only through gainMap->image.
    gainMap->image = gainMapImage.release();
    for (int c = 0; c < 3; ++c) {
        // Pairs of numerator and denominator: the minimum is -1/2, the maximum 3/1 and the offsets
        // 1/64. The three channels are set alike, and the checks at the end look at channel 0 for
        // the minimum and channel 2 for the maximum.
        gainMap->gainMapMin[c] = { -1, 2 };
        gainMap->gainMapMax[c] = { 3, 1 };
        gainMap->gainMapGamma[c] = { 1, 1 };
        gainMap->baseOffset[c] = { 1, 64 };
        gainMap->alternateOffset[c] = { 1, 64 };
    }
    gainMap->baseHdrHeadroom = { 0, 1 };
    gainMap->alternateHdrHeadroom = { 3, 1 };
    gainMap->useBaseColorSpace = KEST_TRUE;
    // Unlike the base image's 1, 13 and 6, so a mix-up between the two colour descriptions would
    // show.
    gainMap->altColorPrimaries = 9;
    gainMap->altTransferCharacteristics = 16;
    gainMap->altMatrixCoefficients = 9;
    gainMap->altCLLI = { 800, 200 };

    EncoderPtr encoder = losslessEncoder();
    kestResult result;
    const std::vector<uint8_t> file = encodeStill(encoder.get(), image.get(), &result);
    ASSERT_EQ(result, KEST_RESULT_OK) << encoder->diag.error;
    EXPECT_GT(kestEncoderGetGainMapSizeBytes(encoder.get()), 0u);
    EXPECT_TRUE(contains(file, "altr"));

    DecoderPtr decoder(kestDecoderCreate());
    // The gain map is requested along with colour and alpha before parsing, which is why the
    // decoder is set up by hand here and not through decodeFile.
    decoder->imageContentToDecode = KEST_IMAGE_CONTENT_COLOR_AND_ALPHA | KEST_IMAGE_CONTENT_GAIN_MAP;
    ASSERT_EQ(kestDecoderSetIOMemory(decoder.get(), file.data(), file.size()), KEST_RESULT_OK);
    ASSERT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
    ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
    const kestImage * decoded = decoder->image;
    EXPECT_EQ(frameDifference(packedFrameOf(decoded), packedFrameOf(image.get())), "");
    ASSERT_NE(decoded->gainMap, nullptr);
    ASSERT_NE(decoded->gainMap->image, nullptr);
    EXPECT_EQ(frameDifference(packedFrameOf(decoded->gainMap->image), packedFrameOf(gainMap->image)), "");
    const kestGainMap * read = decoded->gainMap;
    EXPECT_EQ(read->gainMapMin[0].n, -1);
    // Numerator and denominator are checked apart, so a fraction rewritten to an equal value would
    // fail.
    EXPECT_EQ(read->gainMapMin[0].d, 2u);
    EXPECT_EQ(read->gainMapMax[2].n, 3);
    EXPECT_EQ(read->alternateHdrHeadroom.n, 3u);
    EXPECT_EQ(read->altColorPrimaries, 9);
    EXPECT_EQ(read->altTransferCharacteristics, 16);
    EXPECT_EQ(read->altCLLI.maxCLL, 800);
    EXPECT_TRUE(read->useBaseColorSpace);
    // Readers that know nothing of gain maps see the base image.
    expectLibheifOpens(file, KEST_PIXEL_FORMAT_YUV420, 64, 48, false);
}

} // namespace
} // namespace kest_test
