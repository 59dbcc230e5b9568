// Decoding 'sato' sample-transform items: 16-bit images split by each recipe into AV1 inputs coded
// with libaom, put in files built here, and rebuilt by the decoder bit for bit (or within the
// recipe's bound when coded lossily); the same files seen by a reader that ignores 'sato'; and
// every way the item or its inputs can be wrong.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/memory.h"
#include "encode/sample_transform.h"
#include "support/avif_builder.h"
#include "support/heif_reference.h"
#include "support/plane_compare.h"
#include "support/sample_transform_files.h"

namespace kest_test {
namespace {

using ImagePtr = Owned<kestImage, kestImageDestroy>;

// Item 1 is the primary item of every file built here. The tests use these IDs to pick the item to
// alter, and the expected diagnostics quote them as numbers.
constexpr uint32_t kColorHigh = 1, kColorLow = 2, kSato = 3, kAlphaHigh = 4, kAlphaLow = 5;
// The sample-transform bit has to be requested explicitly. Without it the decoder shows the
// primary item.
constexpr uint32_t kAllContent = KEST_IMAGE_CONTENT_COLOR_AND_ALPHA | KEST_IMAGE_CONTENT_SAMPLE_TRANSFORMS;

// How the parts of a file are coded: lossless, or lossy at a cq-level.
struct Coding {
    // The choice applies to colour and alpha alike, and one cqLevel serves both parts.
    bool highLossless = true;
    bool lowLossless = true;
    uint32_t cqLevel = 20;
};

// A file of one 16-bit image split by a recipe, and what each part decodes to.
struct SplitFile {
    // Derived from items, references and groups. After changing any of those, call rebuild(), or a
    // test will go on decoding the previous file.
    Bytes bytes;
    ImagePtr colorHigh, colorLow, alphaHigh, alphaLow; // as the codec returns them
    std::vector<GroupedItem> items;
    std::vector<Reference> references;
    std::vector<EntityGroup> groups;

    void rebuild() { bytes = groupedItemFile(items, kColorHigh, references, groups); }
    // Returns a reference into the items vector, so adding an item afterwards can leave it
    // dangling. An unknown ID fails the test but still returns the first item, which requires the
    // list not to be empty.
    GroupedItem & item(uint32_t id)
    {
        for (GroupedItem & i : items) {
            if (i.id == id) {
                return i;
            }
        }
        ADD_FAILURE() << "no item " << id;
        return items[0];
    }
};

// Codes one part and returns what a decoder will see.
ImagePtr codePart(const kestImage * part, kestPlanesFlags planes, bool lossless, uint32_t cqLevel, Bytes * coded, std::vector<Bytes> * properties)
{
    // Filled in by the encoder and then used for the item's properties, so the av1C describes the
    // stream that was really produced. Encoding therefore has to come before imageProperties.
    AV1Frame description;
    *coded = encodeImagePlanes(part, planes, lossless, cqLevel, &description);
    *properties = imageProperties(description, part->width, part->height);
    if (planes == KEST_PLANES_A) {
        properties->push_back(alphaAuxC());
    }
    // Decoding the coded bytes again, instead of returning the input, yields the samples with
    // their coding loss. The residual recipe and the error bounds both depend on that.
    return ImagePtr(decodeAV1(*coded, planes == KEST_PLANES_A));
}

// Splits source (and its alpha) with recipe into items 1 (colour high part, primary), 2 (colour
// low part), 3 ('sato'), 4 and 5 (alpha high and low parts), grouped as alternatives 'sato' first.
SplitFile splitFile(uint32_t recipe, const kestImage * source, const Coding & coding = {})
{
    // Each pass of the loop makes the high part, codes it, then makes the low part from the source
    // and the decoded high part. The 'sato' item, the references and the group follow once all
    // parts exist. The loop handles colour before alpha, which fixes the order of the items.
    SplitFile file;
    const bool alpha = source->alphaPlane != nullptr;
    for (kestPlanesFlags planes : { KEST_PLANES_YUV, KEST_PLANES_A }) {
        if (planes == KEST_PLANES_A && !alpha) {
            continue;
        }
        kestImage * high = nullptr;
        EXPECT_EQ(kestSampleTransformRecipeHighPart(recipe, source, planes, &high), KEST_RESULT_OK);
        // The recipe function hands over a new image; this owner frees it at the end of the pass.
        ImagePtr highOwner(high);
        GroupedItem highItem = { planes == KEST_PLANES_A ? kAlphaHigh : kColorHigh, "av01", {}, {} };
        ImagePtr decodedHigh = codePart(high, planes, coding.highLossless, coding.cqLevel, &highItem.data, &highItem.properties);

        kestImage * low = nullptr;
        // The low part is given the high part as decoded, not as split. For the residual recipe
        // this makes the low part hold the difference to what a reader will actually have, so it
        // can make up for loss in the high part.
        EXPECT_EQ(kestSampleTransformRecipeLowPart(recipe, source, planes, coding.lowLossless ? KEST_TRUE : KEST_FALSE, decodedHigh.get(), &low),
                  KEST_RESULT_OK);
        ImagePtr lowOwner(low);
        GroupedItem lowItem = { planes == KEST_PLANES_A ? kAlphaLow : kColorLow, "av01", {}, {} };
        ImagePtr decodedLow = codePart(low, planes, coding.lowLossless, coding.cqLevel, &lowItem.data, &lowItem.properties);

        file.items.push_back(highItem);
        file.items.push_back(lowItem);
        if (planes == KEST_PLANES_A) {
            file.alphaHigh = std::move(decodedHigh);
            file.alphaLow = std::move(decodedLow);
        } else {
            file.colorHigh = std::move(decodedHigh);
            file.colorLow = std::move(decodedLow);
        }
    }
    {
        kestSampleTransformExpression expression;
        EXPECT_EQ(kestSampleTransformRecipeToExpression(recipe, &expression), KEST_RESULT_OK);
        kestRWData payload = {};
        EXPECT_EQ(kestWriteSampleTransformPayload(&payload, &expression), KEST_RESULT_OK);
        // The payload has been serialised at this point, so the expression can go. The payload
        // bytes are copied into the item before kestRWDataFree releases them below.
        kestArrayDestroy(&expression);
        // The pixi of the 'sato' item states the rebuilt depth of 16 and needs one entry per
        // colour channel: one for monochrome, three otherwise.
        const bool gray = source->yuvFormat == KEST_PIXEL_FORMAT_YUV400;
        GroupedItem sato = { kSato, "sato", Bytes(payload.data, payload.data + payload.size),
                             { ispe(source->width, source->height), gray ? pixi({ 16 }) : pixi({ 16, 16, 16 }) } };
        kestRWDataFree(&payload);
        // The list starts with the two colour parts, so position 2 puts item 3 after them and
        // before any alpha parts.
        file.items.insert(file.items.begin() + 2, sato);
    }
    // The expression refers to its inputs by position in this list, so high must come before low.
    // The fault tests rely on this being the first reference.
    file.references = { { "dimg", kSato, { kColorHigh, kColorLow } } };
    if (alpha) {
        // Alpha is attached to the inputs, not to the 'sato' item: item 4 belongs to item 1 and
        // item 5 to item 2. The rebuilt alpha comes from applying the same expression to these
        // two.
        file.references.push_back({ "auxl", kAlphaHigh, { kColorHigh } });
        file.references.push_back({ "auxl", kAlphaLow, { kColorLow } });
    }
    // The 'sato' item has to precede the primary item in an 'altr' group to be chosen by a reader
    // that understands it.
    file.groups = { { "altr", 100, { kSato, kColorHigh } } };
    file.rebuild();
    return file;
}

// Holds copies of what the tests compare, because decode() destroys its decoder before returning.
// The result starts as an error, so a read that never took place cannot pass for success.
struct Decoded {
    kestResult result = KEST_RESULT_UNKNOWN_ERROR;
    ImagePtr image;
    std::string message;
    bool alphaPresent = false;
};

Decoded decode(const Bytes & bytes, uint32_t content = kAllContent, kestCodecChoice codec = KEST_CODEC_CHOICE_AUTO)
{
    Decoded out;
    kestDecoder * decoder = kestDecoderCreate();
    decoder->imageContentToDecode = content;
    decoder->codecChoice = codec;
    // The image is created here and filled by kestDecoderReadMemory, so it outlives the decoder.
    out.image.reset(kestImageCreateEmpty());
    out.result = kestDecoderReadMemory(decoder, out.image.get(), bytes.data(), bytes.size());
    out.message = decoder->diag.error;
    out.alphaPresent = decoder->alphaPresent;
    kestDecoderDestroy(decoder);
    return out;
}

// A 16-bit image whose neighbouring samples stay close, as photographs and scans do, so that a
// lossy codec keeps its error small.
kestImage * makeSmoothImage(uint32_t width, uint32_t height, kestPixelFormat format, kestPlanesFlags planes)
{
    // The random image only supplies planes of the right size and format; every sample is
    // overwritten below.
    kestImage * image = makeRandomImage(width, height, 16, format, planes, 1);
    for (kestChannelIndex c : { KEST_CHAN_Y, KEST_CHAN_U, KEST_CHAN_V, KEST_CHAN_A }) {
        uint8_t * plane = kestImagePlane(image, c);
        // Planes that the format or the plane selection leaves out are null and are skipped.
        if (!plane) {
            continue;
        }
        for (uint32_t y = 0; y < kestImagePlaneHeight(image, c); ++y) {
            for (uint32_t x = 0; x < kestImagePlaneWidth(image, c); ++x) {
                // A gentle slope with a ripple of 0 to 4, shifted for each channel. At x = 2, y =
                // 3 it gives 8000 + 180 + 180 + 1 = 8361 plus the channel's shift. The value must
                // fit 16 bits: the 24x16 image used here stays far below the limit, but a row 641
                // samples wide would wrap, as 8000 + 90 * 640 is 65600.
                const uint16_t v = static_cast<uint16_t>(8000 + 90 * x + 60 * y + 3000 * static_cast<uint32_t>(c) + ((x * y) % 5));
                // Row bytes count bytes while x counts samples, hence 2 * x. Copying with memcpy
                // avoids reading the byte buffer as uint16_t.
                memcpy(plane + static_cast<size_t>(y) * kestImagePlaneRowBytes(image, c) + 2 * x, &v, 2);
            }
        }
    }
    return image;
}

// ---------------------------------------------------------------------------------------------

TEST(SampleTransformDecode, LosslessPartsComeBackBitForBit)
{
    // Each recipe is tried with colour and with monochrome, and with and without alpha. Most sizes
    // are odd, so with 4:2:0 the chroma planes are rounded up: 17x9 luma has 9x5 chroma.
    struct Case {
        uint32_t recipe;
        kestPixelFormat format;
        uint32_t width, height;
        bool alpha;
    };
    const std::vector<Case> cases = {
        { kSampleTransformRecipe8b8b, KEST_PIXEL_FORMAT_YUV420, 17, 9, false },
        { kSampleTransformRecipe8b8b, KEST_PIXEL_FORMAT_YUV400, 15, 7, true },
        { kSampleTransformRecipe12b4b, KEST_PIXEL_FORMAT_YUV444, 9, 13, true },
        { kSampleTransformRecipe12b4b, KEST_PIXEL_FORMAT_YUV400, 8, 8, false },
        { kSampleTransformRecipe12b8bResidual, KEST_PIXEL_FORMAT_YUV420, 11, 5, true },
        { kSampleTransformRecipe12b8bResidual, KEST_PIXEL_FORMAT_YUV400, 7, 3, false },
    };
    // Raised for each case, so no two cases share the same random samples, yet a failure can be
    // reproduced.
    uint32_t seed = 40;
    for (const Case & c : cases) {
        ImagePtr source(makeRandomImage(c.width, c.height, 16, c.format, c.alpha ? KEST_PLANES_ALL : KEST_PLANES_YUV, seed++));
        SplitFile file = splitFile(c.recipe, source.get());
        // The rebuilt samples must not depend on which AV1 decoder is used, so the same file is
        // read with the automatic choice and with libaom.
        for (kestCodecChoice codec : { KEST_CODEC_CHOICE_AUTO, KEST_CODEC_CHOICE_AOM }) {
            Decoded d = decode(file.bytes, kAllContent, codec);
            ASSERT_EQ(d.result, KEST_RESULT_OK) << "recipe " << c.recipe << ": " << d.message;
            // No input is coded at 16 bits. The depth comes from the 'sato' item.
            EXPECT_EQ(d.image->depth, 16u);
            EXPECT_EQ(d.image->yuvFormat, c.format);
            EXPECT_EQ(d.alphaPresent, c.alpha);
            EXPECT_EQ(planeDifference(planeOf(d.image.get(), KEST_CHAN_Y), planeOf(source.get(), KEST_CHAN_Y)), "") << "recipe " << c.recipe;
            // Monochrome images have no U and V planes to compare.
            if (c.format != KEST_PIXEL_FORMAT_YUV400) {
                EXPECT_EQ(planeDifference(planeOf(d.image.get(), KEST_CHAN_U), planeOf(source.get(), KEST_CHAN_U)), "");
                EXPECT_EQ(planeDifference(planeOf(d.image.get(), KEST_CHAN_V), planeOf(source.get(), KEST_CHAN_V)), "");
            }
            if (c.alpha) {
                EXPECT_EQ(planeDifference(planeOf(d.image.get(), KEST_CHAN_A), planeOf(source.get(), KEST_CHAN_A)), "") << "recipe " << c.recipe;
            }
        }
    }
}

// Lossy coding of a part costs at most what the recipe allows:
//  - 8+8: the high byte is exact, so the error is the low part's own coding error (below 256);
//  - 12+4: the high 12 bits are exact and the low 4 bits sit in the top of a byte with half a step
//    added, so the error is below 16 (and nil where the low part is off by -7 to +8);
//  - 12 + residual: the residual absorbs the high part's coding error, so where the residual did
//    not clamp, the error is the residual's own coding error.
TEST(SampleTransformDecode, LossyPartsStayWithinTheRecipesBound)
{
    ImagePtr source(makeSmoothImage(24, 16, KEST_PIXEL_FORMAT_YUV444, KEST_PLANES_YUV));

    // The high part stays lossless here, so any error in the result comes from the low part.
    Coding lossyLow;
    lossyLow.lowLossless = false;
    lossyLow.cqLevel = 30;
    SplitFile file1 = splitFile(kSampleTransformRecipe8b8b, source.get(), lossyLow);
    Decoded d1 = decode(file1.bytes);
    ASSERT_EQ(d1.result, KEST_RESULT_OK) << d1.message;
    kestImage * low1 = nullptr;
    // Repeats the split made inside splitFile to get the low part before coding. The lossless flag
    // has to be false, as it was there, or the comparison would be with different samples. This
    // recipe needs no decoded high part, so null is passed.
    ASSERT_EQ(kestSampleTransformRecipeLowPart(kSampleTransformRecipe8b8b, source.get(), KEST_PLANES_YUV, KEST_FALSE, nullptr, &low1), KEST_RESULT_OK);
    ImagePtr low1Owner(low1);
    const uint32_t lowError = maxPlaneDifference(file1.colorLow.get(), low1, KEST_PLANES_YUV);
    // Guards against an empty test: if the coder happened to be exact, the bound below would hold
    // without proving anything.
    EXPECT_GT(lowError, 0u) << "the low part should have been coded lossily";
    // An error in the low byte passes through unchanged. The sample 8000 splits into 31 and 64; if
    // 64 decodes as 67, the result is 31 * 256 + 67 = 8003, off by the same 3.
    EXPECT_LE(maxPlaneDifference(d1.image.get(), source.get(), KEST_PLANES_YUV), lowError);

    SplitFile file2 = splitFile(kSampleTransformRecipe12b4b, source.get(), lossyLow);
    Decoded d2 = decode(file2.bytes);
    ASSERT_EQ(d2.result, KEST_RESULT_OK) << d2.message;
    // With the upper 12 bits exact, the worst case is a low part of 0 read as 15 or the reverse, a
    // difference of 15.
    EXPECT_LE(maxPlaneDifference(d2.image.get(), source.get(), KEST_PLANES_YUV), 15u);

    Coding lossyBoth;
    lossyBoth.highLossless = false;
    lossyBoth.lowLossless = false;
    // A low level keeps the high part's error small enough for the residual to hold it, which is
    // asserted further down.
    lossyBoth.cqLevel = 2;
    SplitFile file3 = splitFile(kSampleTransformRecipe12b8bResidual, source.get(), lossyBoth);
    Decoded d3 = decode(file3.bytes);
    ASSERT_EQ(d3.result, KEST_RESULT_OK) << d3.message;
    kestImage * residual = nullptr;
    // Made from the same decoded high part that splitFile used, so this is exactly the residual
    // that went into the encoder. Using the high part before coding would give a different one.
    ASSERT_EQ(kestSampleTransformRecipeLowPart(kSampleTransformRecipe12b8bResidual, source.get(), KEST_PLANES_YUV, KEST_FALSE,
                                               file3.colorHigh.get(), &residual),
              KEST_RESULT_OK);
    ImagePtr residualOwner(residual);
    // No residual sample clamped at this quality: the high part's error stayed below 8 steps.
    kestImage * unclamped = nullptr;
    ASSERT_EQ(kestSampleTransformRecipeHighPart(kSampleTransformRecipe12b8bResidual, source.get(), KEST_PLANES_YUV, &unclamped), KEST_RESULT_OK);
    ImagePtr unclampedOwner(unclamped);
    // Measured in steps of the 12-bit high part, each worth 16 in the 16-bit source.
    const uint32_t highError = maxPlaneDifference(file3.colorHigh.get(), unclamped, KEST_PLANES_YUV);
    EXPECT_GT(highError, 0u) << "the high part should have been coded lossily";
    // The bound below holds only if no residual was clamped. An error of at most 7 steps is 7 * 16
    // = 112, less than half of the 256 values an 8-bit residual can take. This is an assertion,
    // not an expectation, because the last check would mean nothing without it.
    ASSERT_LT(highError, 8u);
    const uint32_t residualError = maxPlaneDifference(file3.colorLow.get(), residual, KEST_PLANES_YUV);
    // The high part's own error does not appear in the bound, since the residual cancels it. What
    // remains is the error made in coding the residual.
    EXPECT_LE(maxPlaneDifference(d3.image.get(), source.get(), KEST_PLANES_YUV), residualError);
}

// Readers that do not know 'sato' see the primary item: the most significant part.
TEST(SampleTransformDecode, ReadersWithoutSampleTransformsSeeTheHighPart)
{
    // Monochrome with alpha, so both the main plane and the alpha plane of the primary item can be
    // compared, in this decoder and in libheif.
    ImagePtr source(makeRandomImage(13, 6, 16, KEST_PIXEL_FORMAT_YUV400, KEST_PLANES_ALL, 7));
    for (uint32_t recipe : { kSampleTransformRecipe8b8b, kSampleTransformRecipe12b4b }) {
        SplitFile file = splitFile(recipe, source.get());
        const uint32_t highDepth = kestSampleTransformRecipeHighPartDepth(recipe);

        // Our decoder without the sample-transform bit (the default content).
        Decoded d = decode(file.bytes, KEST_IMAGE_CONTENT_COLOR_AND_ALPHA);
        ASSERT_EQ(d.result, KEST_RESULT_OK) << d.message;
        EXPECT_EQ(d.image->depth, highDepth);
        // The comparison is with the decoded high part, not with the source, whose 16-bit samples
        // neither reader can show from the primary item alone.
        EXPECT_EQ(planeDifference(planeOf(d.image.get(), KEST_CHAN_Y), planeOf(file.colorHigh.get(), KEST_CHAN_Y)), "");
        EXPECT_EQ(planeDifference(planeOf(d.image.get(), KEST_CHAN_A), planeOf(file.alphaHigh.get(), KEST_CHAN_A)), "");

        // libheif 1.15 shows the primary item, ignoring the 'sato' alternative.
        char path[] = "/tmp/kest-sato-XXXXXX";
        // mkstemp replaces the X characters in path and creates the file, so parallel test runs do
        // not collide. The array must be writable for that reason.
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, file.bytes.data(), file.bytes.size()), static_cast<ssize_t>(file.bytes.size()));
        close(fd);
        HeifReference heif;
        std::string error;
        const bool decoded = heif.decode(path, KEST_PIXEL_FORMAT_YUV400, &error);
        // The file is removed before the result is asserted, so a failed decode does not leave it
        // behind.
        unlink(path);
        ASSERT_TRUE(decoded) << error;
        EXPECT_EQ(heif.depth(KEST_CHAN_Y), highDepth);
        EXPECT_EQ(planeDifference(heif.plane(KEST_CHAN_Y), planeOf(file.colorHigh.get(), KEST_CHAN_Y)), "");
        EXPECT_EQ(planeDifference(heif.plane(KEST_CHAN_A), planeOf(file.alphaHigh.get(), KEST_CHAN_A)), "");
    }
}

// Takes one decoder through parsing, two source changes, repeated decoding and a change of
// requested content. The transform has to be set up afresh by each reset, and must be gone once
// its bit is turned off.
TEST(SampleTransformDecode, ResetsAgainAndDecodesAgain)
{
    ImagePtr source(makeRandomImage(10, 6, 16, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_YUV, 8));
    SplitFile file = splitFile(kSampleTransformRecipe8b8b, source.get());
    kestDecoder * decoder = kestDecoderCreate();
    decoder->imageContentToDecode = kAllContent;
    ASSERT_EQ(kestDecoderSetIOMemory(decoder, file.bytes.data(), file.bytes.size()), KEST_RESULT_OK);
    ASSERT_EQ(kestDecoderParse(decoder), KEST_RESULT_OK) << decoder->diag.error;
    // No image has been decoded yet. The depth is already that of the result, not the 8 bits of
    // the primary item.
    EXPECT_EQ(decoder->image->depth, 16u) << "the reset describes the rebuilt image";
    // Going to the primary item and back forces two new selections without parsing again.
    ASSERT_EQ(kestDecoderSetSource(decoder, KEST_DECODER_SOURCE_PRIMARY_ITEM), KEST_RESULT_OK) << decoder->diag.error;
    ASSERT_EQ(kestDecoderSetSource(decoder, KEST_DECODER_SOURCE_AUTO), KEST_RESULT_OK) << decoder->diag.error;
    // The second pass asks for the same image again, so the rebuilt samples must be reproducible
    // and not built on leftovers of the first pass.
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(kestDecoderNthImage(decoder, 0), KEST_RESULT_OK) << decoder->diag.error;
        EXPECT_EQ(decoder->image->depth, 16u);
        EXPECT_EQ(maxPlaneDifference(decoder->image, source.get(), KEST_PLANES_YUV), 0u) << "pass " << pass;
    }
    // Turning the bit off and resetting forgets the transform.
    decoder->imageContentToDecode = KEST_IMAGE_CONTENT_COLOR_AND_ALPHA;
    // A changed content setting takes effect through the reset. It also returns to the start, so
    // the next call delivers the file's only image again, now at the 8-bit depth of the high part.
    ASSERT_EQ(kestDecoderReset(decoder), KEST_RESULT_OK);
    ASSERT_EQ(kestDecoderNextImage(decoder), KEST_RESULT_OK) << decoder->diag.error;
    EXPECT_EQ(decoder->image->depth, 8u);
    kestDecoderDestroy(decoder);
}

// ---------------------------------------------------------------------------------------------
// Wrong items and inputs

struct Fault {
    // One way to spoil a good file. The change is a plain function pointer, so the lambdas in the
    // table cannot capture anything; they work on the fresh copy passed to them, and the caller
    // rebuilds the bytes afterwards.
    const char * what;
    void (*change)(SplitFile * file);
    kestResult result;
    const char * message; // exact diagnostic, or null when none is promised
};

// Raises the number of 'sato' inputs to total, counting the two real ones. New IDs start at 10: a
// total of 4 adds items 10 and 11, a total of 33 adds 10 to 40. The additions are copies of the
// low part, so their size and format match the other inputs.
void extraInputs(SplitFile * file, uint32_t total)
{
    // Copied by value, because a reference into the items would not survive the push_back below.
    const GroupedItem low = file->item(kColorLow);
    std::vector<uint32_t> inputs = { kColorHigh, kColorLow };
    for (uint32_t id = 10; inputs.size() < total; ++id) {
        GroupedItem copy = low;
        copy.id = id;
        file->items.push_back(copy);
        inputs.push_back(id);
    }
    // The first reference is the 'dimg' one that splitFile writes.
    file->references[0].toIDs = inputs;
}

void setPayload(SplitFile * file, const Bytes & payload)
{
    file->item(kSato).data = payload;
}

// Each row changes one thing in a working file and names the expected result. Two rows depend on
// how splitFile orders its lists: dropping the last reference detaches item 5 from item 2, leaving
// the first input with alpha and the second without.
TEST(SampleTransformDecode, FaultsInTheItemOrItsInputs)
{
    const std::vector<Fault> faults = {
        { "four inputs", [](SplitFile * f) { extraInputs(f, 4); }, KEST_RESULT_NOT_IMPLEMENTED, nullptr },
        { "33 inputs", [](SplitFile * f) { extraInputs(f, 33); }, KEST_RESULT_BMFF_PARSE_FAILED,
          "Box[sato] too many input items, format allows up to 32, got 33" },
        { "no pixi", [](SplitFile * f) { f->item(kSato).properties = { ispe(12, 6) }; }, KEST_RESULT_BMFF_PARSE_FAILED,
          "Item ID 3 of type 'sato' is missing mandatory pixi property" },
        { "pixi depth 14", [](SplitFile * f) { f->item(kSato).properties = { ispe(12, 6), pixi({ 14, 14, 14 }) }; },
          KEST_RESULT_NOT_IMPLEMENTED, "Item ID 3 of type 'sato' with depth 14 (specified by pixi property) is not supported" },
        { "no ispe", [](SplitFile * f) { f->item(kSato).properties = { pixi({ 16, 16, 16 }) }; }, KEST_RESULT_BMFF_PARSE_FAILED,
          "Item ID 3 of type 'sato' is missing mandatory ispe property" },
        { "clap",
          [](SplitFile * f) {
              f->item(kSato).properties.push_back(clap({ 12, 1, 6, 1, 0, 1, 0, 1 }));
              // The clap is the third property, after ispe and pixi, so its bit in the mask is bit
              // 2.
              f->item(kSato).essentialMask = 1u << 2;
          },
          KEST_RESULT_NOT_IMPLEMENTED, nullptr },
        { "input of another size",
          [](SplitFile * f) {
              GroupedItem & low = f->item(kColorLow);
              // Property 0 is the ispe. The other input stays 12 wide, so 10 no longer matches it.
              low.properties[0] = ispe(10, 6);
          },
          KEST_RESULT_BMFF_PARSE_FAILED, "The fields of the ispe property of item ID 2 of type 'av01' differs from item ID 1" },
        { "input with other subsampling",
          [](SplitFile * f) {
              AV1Frame other = {};
              other.depth = 8;
              other.format = AOM_IMG_FMT_I444;
              // Property 1 is the av1C. It now claims 4:4:4 while item 1 is 4:2:0; the coded data
              // is untouched, so the mismatch is found from the properties alone.
              f->item(kColorLow).properties[1] = av1COf(other);
          },
          KEST_RESULT_BMFF_PARSE_FAILED,
          "The plane count or subsampling in the codec configuration property of item ID 2 of type 'av01' differs from item ID 1" },
        { "input without av1C", [](SplitFile * f) { f->item(kColorLow).properties.erase(f->item(kColorLow).properties.begin() + 1); },
          KEST_RESULT_BMFF_PARSE_FAILED, "Item ID 2 of type 'av01' is missing mandatory codec configuration property" },
        { "input of an unsupported type", [](SplitFile * f) { f->item(kColorLow).type = "jpeg"; }, KEST_RESULT_DECODE_SAMPLE_TRANSFORM_FAILED,
          "Box[sato] input item 2 is not a supported image type" },
        { "extra input without alpha",
          [](SplitFile * f) { f->references.pop_back(); }, KEST_RESULT_NOT_IMPLEMENTED, nullptr },
        { "truncated payload", [](SplitFile * f) { f->item(kSato).data.resize(6); }, KEST_RESULT_BMFF_PARSE_FAILED, nullptr },
        { "payload naming input 3", [](SplitFile * f) { setPayload(f, { 0x02, 0x01, 0x03 }); }, KEST_RESULT_BMFF_PARSE_FAILED, nullptr },
        { "payload with 16-bit arithmetic", [](SplitFile * f) { setPayload(f, { 0x01, 0x01, 0x01 }); }, KEST_RESULT_NOT_IMPLEMENTED, nullptr },
        { "payload with a trailing byte", [](SplitFile * f) { f->item(kSato).data.push_back(0); }, KEST_RESULT_BMFF_PARSE_FAILED, nullptr },
    };
    // The size has to be 12x6, because several rows write that ispe themselves and must not
    // introduce a second fault. Alpha is needed for the row that removes one alpha reference.
    ImagePtr source(makeRandomImage(12, 6, 16, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_ALL, 21));
    // Encoded once and shared. Each fault starts from copies of its lists, so no change carries
    // over to the next row.
    const SplitFile original = splitFile(kSampleTransformRecipe8b8b, source.get());
    for (const Fault & fault : faults) {
        // The decoded parts are left empty, as this test compares results and messages, not
        // samples.
        SplitFile file;
        file.items = original.items;
        file.references = original.references;
        file.groups = original.groups;
        fault.change(&file);
        file.rebuild();
        Decoded d = decode(file.bytes);
        EXPECT_EQ(d.result, fault.result) << fault.what << ": " << d.message;
        if (fault.message) {
            EXPECT_EQ(d.message, fault.message) << fault.what;
        }
        // Without the sample-transform bit the same file shows its primary item.
        Decoded plain = decode(file.bytes, KEST_IMAGE_CONTENT_COLOR_AND_ALPHA);
        // Shows that the damage is confined to the transform: no row touches item 1 or its alpha
        // reference, so a reader that does not ask for 'sato' still gets its picture.
        EXPECT_EQ(plain.result, KEST_RESULT_OK) << fault.what << ": " << plain.message;
    }
}

// The decoder is asked for sample transforms here and still has to show the primary item, because
// none of the three group lists prefers the 'sato' item. Its presence alone is not enough, and
// neither is a group of another type that lists it first.
TEST(SampleTransformDecode, OnlyAPreferredAlternativeIsUsed)
{
    ImagePtr source(makeRandomImage(8, 4, 16, KEST_PIXEL_FORMAT_YUV444, KEST_PLANES_YUV, 30));
    SplitFile file = splitFile(kSampleTransformRecipe12b4b, source.get());
    for (const std::vector<EntityGroup> & groups : std::vector<std::vector<EntityGroup>>{
             { { "altr", 100, { kColorHigh, kSato } } }, // listed after the primary item
             {}, // no group at all
             { { "ster", 100, { kSato, kColorHigh } } } }) { // not an 'altr' group
        file.groups = groups;
        file.rebuild();
        Decoded d = decode(file.bytes);
        ASSERT_EQ(d.result, KEST_RESULT_OK) << d.message;
        // 12 bits is the depth of this recipe's high part; a rebuilt image would have 16.
        EXPECT_EQ(d.image->depth, 12u);
        EXPECT_EQ(maxPlaneDifference(d.image.get(), file.colorHigh.get(), KEST_PLANES_YUV), 0u);
    }
}

} // namespace
} // namespace kest_test
