// Choosing the image again: a second kestDecoderReset, kestDecoderSetSource again, a reset after
// other settings were tried in between, and a second parse must all show the image the first
// parse showed. Each kind of file that image selection treats specially is tried: a grid whose
// tiles carry their own alpha, layered images (one item and a grid of layered tiles), a sequence
// with an alpha track, a gain map and a sample transform.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/memory.h"
#include "support/avif_builder.h"
#include "support/corpus.h"
#include "support/encode_images.h"
#include "support/plane_compare.h"
#include "support/sample_transform_files.h"

namespace kest_test {
namespace {

using OwnedImage = Owned<kestImage, kestImageDestroy>;

// A 2x2 grid of 64x64 tiles (items 2 to 5) whose alpha is coded per tile (items 6 to 9), with no
// alpha item for the grid itself.
std::vector<uint8_t> gridWithAlphaPerTile()
{
    // Two rows and two columns of 64x64 tiles fill the 128x128 canvas exactly. The grid item gets
    // no alpha reference of its own.
    std::vector<FileItem> items = { { 1, "grid", gridPayload(2, 2, 128, 128), { ispe(128, 128), pixi({ 8, 8, 8 }) }, {} } };
    // The order of this list is the order of the tiles in the grid, row by row.
    std::vector<Reference> references = { { "dimg", 1, { 2, 3, 4, 5 } } };
    // Collected apart and appended after the loop, so that the items end up in ID order: colors 2
    // to 5, then alphas 6 to 9.
    std::vector<FileItem> alphaItems;
    for (uint32_t tile = 0; tile < 4; ++tile) {
        // The last argument runs from 40 to 43, giving each tile its own content, so tiles that
        // changed places would show in the comparison.
        OwnedImage image(makeRandomImage(64, 64, 8, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_ALL, 40 + tile));
        AV1Frame color;
        AV1Frame alpha;
        FileItem colorItem = { 2 + tile, "av01", encodeImagePlanes(image.get(), KEST_PLANES_YUV, true, 0, &color), {}, {} };
        // Has to follow the encoding above, which fills in the frame that the properties are made
        // from. The same holds for the alpha item.
        colorItem.properties = imageProperties(color, 64, 64);
        FileItem alphaItem = { 6 + tile, "av01", encodeImagePlanes(image.get(), KEST_PLANES_A, true, 0, &alpha), {}, {} };
        alphaItem.properties = imageProperties(alpha, 64, 64);
        // Marks the item as alpha; the 'auxl' reference below then ties it to its tile, 6 to 2 up
        // to 9 to 5.
        alphaItem.properties.push_back(alphaAuxC());
        items.push_back(colorItem);
        alphaItems.push_back(alphaItem);
        references.push_back({ "auxl", 6 + tile, { 2 + tile } });
    }
    items.insert(items.end(), alphaItems.begin(), alphaItems.end());
    return itemFile(items, 1, references);
}

std::vector<uint8_t> stillWithGainMap()
{
    TestImageSpec spec;
    spec.width = 64;
    spec.height = 48;
    ImagePtr image = makeTestImage(spec);
    TestImageSpec gainSpec;
    // Half the size of the base image and without chroma, so a gain map mistaken for the base
    // image would be noticed.
    gainSpec.width = 32;
    gainSpec.height = 24;
    gainSpec.format = KEST_PIXEL_FORMAT_YUV400;
    gainSpec.seed = 3;
    image->gainMap = kestGainMapCreate();
    // The gain map takes over the image here, hence the release: the smart pointer must not
    // destroy it as well.
    image->gainMap->image = makeTestImage(gainSpec).release();
    for (int c = 0; c < 3; ++c) {
        // A numerator and a denominator, so each channel has a maximum of 3/1.
        image->gainMap->gainMapMax[c] = { 3, 1 };
    }
    image->gainMap->alternateHdrHeadroom = { 3, 1 };
    EncoderPtr encoder(kestEncoderCreate());
    encoder->speed = 10;
    kestResult result;
    std::vector<uint8_t> file = encodeStill(encoder.get(), image.get(), &result);
    // A failed encode is recorded but does not stop the function.
    EXPECT_EQ(result, KEST_RESULT_OK) << encoder->diag.error;
    return file;
}

// A 16-bit image with alpha split into 8-bit inputs of a 'sato' item.
std::vector<uint8_t> sampleTransformStill()
{
    // Both alpha and a 16-bit depth are needed for the case: the depth gives the recipe two 8-bit
    // halves to split, and the alpha is checked in the first pass.
    OwnedImage image(makeRandomImage(40, 30, 16, KEST_PIXEL_FORMAT_YUV444, KEST_PLANES_ALL, 12));
    EncoderPtr encoder(kestEncoderCreate());
    encoder->sampleTransformRecipe = KEST_SAMPLE_TRANSFORM_RECIPE_8B_8B;
    encoder->speed = 10;
    kestResult result;
    std::vector<uint8_t> file = encodeStill(encoder.get(), image.get(), &result);
    EXPECT_EQ(result, KEST_RESULT_OK) << encoder->diag.error;
    return file;
}

// What one pass showed: the description and the planes of the first few images.
struct Pass {
    int32_t imageCount = 0;
    kestProgressiveState progressiveState = KEST_PROGRESSIVE_STATE_UNAVAILABLE;
    kestBool alphaPresent = KEST_FALSE;
    // Frames and alpha planes get one entry for each decoded image, so the same index refers to
    // the same image in both.
    std::vector<PackedFrame> frames;
    std::vector<std::vector<uint8_t>> alphaPlanes;
    // Filled only for images that have a gain map, so it can be shorter than the list of frames.
    std::vector<PackedFrame> gainMaps;
};

// Copies the alpha plane row by row without the padding at the end of each row, whose bytes carry
// no image content and could differ between passes. A 16-bit plane 40 samples wide gives 80 bytes
// a row.
std::vector<uint8_t> alphaSamples(const kestImage * image)
{
    const PlaneView plane = planeOf(image, KEST_CHAN_A);
    std::vector<uint8_t> samples;
    for (uint32_t y = 0; y < plane.height; ++y) {
        const uint8_t * row = plane.data + y * plane.rowBytes;
        samples.insert(samples.end(), row, row + plane.width * plane.bytesPerSample);
    }
    return samples;
}

// Decodes up to frameLimit images from the decoder's current selection.
::testing::AssertionResult decodePass(kestDecoder * decoder, uint32_t frameLimit, Pass * pass)
{
    // The description is taken before anything is decoded, as the parse or reset left it.
    pass->imageCount = decoder->imageCount;
    pass->progressiveState = decoder->progressiveState;
    pass->alphaPresent = decoder->alphaPresent;
    // The smaller of the two counts wins: a still with one image yields one frame under a limit of
    // 2.
    for (int32_t i = 0; i < decoder->imageCount && static_cast<uint32_t>(i) < frameLimit; ++i) {
        // Continues from the decoder's current position, so the caller must have just parsed,
        // reset or set the source for the pass to begin at the first image.
        const kestResult result = kestDecoderNextImage(decoder);
        if (result != KEST_RESULT_OK) {
            return ::testing::AssertionFailure() << "image " << i << ": " << kestResultToString(result) << " " << decoder->diag.error;
        }
        const kestImage * image = decoder->image;
        pass->frames.push_back(packedFrameOf(image));
        pass->alphaPlanes.push_back(alphaSamples(image));
        if (image->gainMap && image->gainMap->image) {
            pass->gainMaps.push_back(packedFrameOf(image->gainMap->image));
        }
    }
    return ::testing::AssertionSuccess();
}

void expectSamePass(const Pass & actual, const Pass & first, const char * how)
{
    SCOPED_TRACE(how);
    EXPECT_EQ(actual.imageCount, first.imageCount);
    EXPECT_EQ(actual.progressiveState, first.progressiveState);
    EXPECT_EQ(actual.alphaPresent, first.alphaPresent);
    // Stops here on a mismatch, since the loop indexes both lists. This leaves only this function;
    // the calling test goes on with its next step.
    ASSERT_EQ(actual.frames.size(), first.frames.size());
    for (size_t i = 0; i < first.frames.size(); ++i) {
        // The helper returns a description of the difference, which is empty when the frames
        // match. Range and alpha are compared separately.
        EXPECT_EQ(frameDifference(actual.frames[i], first.frames[i]), "") << "image " << i;
        EXPECT_EQ(actual.frames[i].range, first.frames[i].range) << "image " << i;
        EXPECT_EQ(actual.alphaPlanes[i], first.alphaPlanes[i]) << "alpha of image " << i;
    }
    ASSERT_EQ(actual.gainMaps.size(), first.gainMaps.size());
    for (size_t i = 0; i < first.gainMaps.size(); ++i) {
        EXPECT_EQ(frameDifference(actual.gainMaps[i], first.gainMaps[i]), "") << "gain map of image " << i;
    }
}

struct Case {
    const char * name;
    const char * corpusPath; // null for a file built here
    // Called only when there is no corpus path, so corpus rows leave it null.
    std::function<std::vector<uint8_t>()> build;
    std::function<void(kestDecoder *)> settings; // before the first parse
    std::function<void(kestDecoder *)> other; // tried in between; the reset must succeed
    // False where the other selection is only expected to survive a reset, such as one with no
    // content to decode.
    bool decodeOther; // the other selection can be decoded too
    bool alpha; // what the first pass must show
    uint32_t frameLimit = 2;
};

// Returns a function that is stored in the table and run later, so the bits are captured by value.
std::function<void(kestDecoder *)> content(uint32_t bits)
{
    return [bits](kestDecoder * decoder) { decoder->imageContentToDecode = bits; };
}

std::function<void(kestDecoder *)> progressive(bool allow)
{
    return [allow](kestDecoder * decoder) { decoder->allowProgressive = allow ? KEST_TRUE : KEST_FALSE; };
}

// Writes the field directly instead of calling kestDecoderSetSource, so the choice takes effect at
// the next parse or reset.
std::function<void(kestDecoder *)> source(kestDecoderSource requested)
{
    return [requested](kestDecoder * decoder) { decoder->requestedSource = requested; };
}

constexpr uint32_t kColorAndAlpha = KEST_IMAGE_CONTENT_COLOR_AND_ALPHA;

TEST(Reparse, EveryKindOfFileShowsTheSameImageAgain)
{
    // Without a corpus its rows are skipped, while the rows that build their own file still run.
    const bool haveCorpus = !corpusFiles().empty();
    const std::vector<Case> cases = {
        { "grid with alpha per tile", nullptr, gridWithAlphaPerTile, content(kColorAndAlpha), content(KEST_IMAGE_CONTENT_NONE), false,
          true },
        // The corpus stills are large: their first layer is enough to compare.
        { "layered item", "apple/multilayer_examples/animals_00_multilayer_a1lx.avif", nullptr, progressive(true), progressive(false),
          true, false, 1 },
        { "grid of layered tiles", "apple/multilayer_examples/animals_00_multilayer_grid_a1lx.avif", nullptr, progressive(true),
          progressive(false), true, false, 1 },
        { "sequence with alpha track", "netflix-avis/alpha_video.avif", nullptr, source(KEST_DECODER_SOURCE_TRACKS),
          source(KEST_DECODER_SOURCE_PRIMARY_ITEM), false, true },
        { "gain map", nullptr, stillWithGainMap, content(kColorAndAlpha | KEST_IMAGE_CONTENT_GAIN_MAP), content(kColorAndAlpha), true,
          false },
        { "sample transform", nullptr, sampleTransformStill, content(kColorAndAlpha | KEST_IMAGE_CONTENT_SAMPLE_TRANSFORMS),
          content(kColorAndAlpha), true, true },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> file;
        if (c.corpusPath) {
            if (!haveCorpus) {
                continue;
            }
            ASSERT_TRUE(readFile(corpusDirectory() + "/" + c.corpusPath, &file)) << c.corpusPath;
        } else {
            file = c.build();
        }
        ASSERT_FALSE(file.empty());
        DecoderPtr decoder(kestDecoderCreate());
        // Comes before the parse, which already makes a first selection according to these
        // settings.
        c.settings(decoder.get());
        ASSERT_EQ(kestDecoderSetIOMemory(decoder.get(), file.data(), file.size()), KEST_RESULT_OK);
        ASSERT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
        Pass first;
        ASSERT_TRUE(decodePass(decoder.get(), c.frameLimit, &first));
        // Anchors the comparisons: passes that all lacked the alpha would otherwise agree with one
        // another.
        EXPECT_EQ(first.alphaPresent, c.alpha ? KEST_TRUE : KEST_FALSE);
        if (decoder->imageContentToDecode & KEST_IMAGE_CONTENT_GAIN_MAP) {
            EXPECT_EQ(first.gainMaps.size(), first.frames.size()) << "the gain map is decoded";
        }

        // From here on, each step selects again on the same decoder and is compared with the first
        // pass, not with the one before it, so a gradual change cannot slip through.
        Pass afterReset;
        ASSERT_EQ(kestDecoderReset(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
        ASSERT_TRUE(decodePass(decoder.get(), c.frameLimit, &afterReset));
        expectSamePass(afterReset, first, "reset again");

        Pass afterSetSource;
        // Passing the source already requested keeps the selection the same while taking the route
        // through kestDecoderSetSource.
        ASSERT_EQ(kestDecoderSetSource(decoder.get(), decoder->requestedSource), KEST_RESULT_OK) << decoder->diag.error;
        ASSERT_TRUE(decodePass(decoder.get(), c.frameLimit, &afterSetSource));
        expectSamePass(afterSetSource, first, "source set again");

        // A shallow copy whose pointers are still the decoder's own. It serves only to read back
        // the three settings below and must not be destroyed.
        const kestDecoder saved = *decoder;
        c.other(decoder.get());
        ASSERT_EQ(kestDecoderReset(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
        if (c.decodeOther) {
            Pass other;
            // Decoding one image makes the decoder really use the other selection before it is
            // switched back. The content of this pass is not compared.
            ASSERT_TRUE(decodePass(decoder.get(), 1, &other));
        }
        // All three settings are restored whichever one the row changed, and the reset below is
        // what applies them.
        decoder->imageContentToDecode = saved.imageContentToDecode;
        decoder->allowProgressive = saved.allowProgressive;
        decoder->requestedSource = saved.requestedSource;
        Pass afterOther;
        ASSERT_EQ(kestDecoderReset(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
        ASSERT_TRUE(decodePass(decoder.get(), c.frameLimit, &afterOther));
        expectSamePass(afterOther, first, "other settings in between");

        Pass afterParse;
        // Parses the same source again after all the resets, which must replace the earlier state
        // and start over at the first image.
        ASSERT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
        ASSERT_TRUE(decodePass(decoder.get(), c.frameLimit, &afterParse));
        expectSamePass(afterParse, first, "parsed again");
    }
}

} // namespace
} // namespace kest_test
