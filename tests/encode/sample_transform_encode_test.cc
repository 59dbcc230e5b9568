// 16-bit images through the public encoder with each sample-transform recipe: back bit for bit
// through our decoder at lossless settings, within each recipe's bound at lossy settings, and
// readable as their high part by readers that do not know 'sato' (libheif, the raw AV1 bytes of
// the primary item, our decoder without the sample-transform bit).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "encode/sample_transform.h"
#include "support/command.h"
#include "support/encode_images.h"
#include "support/heif_layout.h"
#include "support/heif_reference.h"
#include "support/plane_compare.h"
#include "support/raw_av1_decode.h"
#include "support/sample_transform_files.h"

namespace kest_test {
namespace {

// Leaving the sample-transform bit out of this mask makes the decoder return the high part at its
// own depth, which later tests use to get at it.
constexpr uint32_t kAllContent = KEST_IMAGE_CONTENT_COLOR_AND_ALPHA | KEST_IMAGE_CONTENT_SAMPLE_TRANSFORMS;
constexpr kestChannelIndex kChannels[] = { KEST_CHAN_Y, KEST_CHAN_U, KEST_CHAN_V, KEST_CHAN_A };

// Labels for failure messages only. The default branch also catches values that are no known
// recipe, so the text must not be used to tell recipes apart.
const char * recipeName(uint32_t recipe)
{
    switch (recipe) {
        case KEST_SAMPLE_TRANSFORM_RECIPE_8B_8B:
            return "8+8";
        case KEST_SAMPLE_TRANSFORM_RECIPE_12B_4B:
            return "12+4";
        default:
            return "12+8 residual";
    }
}

// The recipe is a plain integer cast to the enum, so a test can also pass a value that no recipe
// has, such as 7. Colour and alpha get the same quality, so KEST_QUALITY_LOSSLESS covers both.
EncoderPtr makeEncoder(uint32_t recipe, int32_t quality)
{
    EncoderPtr encoder(kestEncoderCreate());
    encoder->sampleTransformRecipe = static_cast<kestSampleTransformRecipe>(recipe);
    encoder->quality = quality;
    encoder->qualityAlpha = quality;
    encoder->speed = 10;
    return encoder;
}

// Holds the decoder together with its result because image() only borrows decoder->image: the
// pointer is good no longer than this object. Check result before calling image().
struct Decoded {
    kestResult result = KEST_RESULT_UNKNOWN_ERROR;
    DecoderPtr decoder;
    const kestImage * image() const { return decoder->image; }
};

// Runs set-input, parse and next-image in that order and stops at the first failure, whose code
// ends up in result. The decoder is returned even then, so the caller can still print diag.error.
// Only the first image is decoded.
Decoded decode(const std::vector<uint8_t> & file, uint32_t content)
{
    Decoded out;
    out.decoder.reset(kestDecoderCreate());
    out.decoder->imageContentToDecode = content;
    out.result = kestDecoderSetIOMemory(out.decoder.get(), file.data(), file.size());
    if (out.result == KEST_RESULT_OK) {
        out.result = kestDecoderParse(out.decoder.get());
    }
    if (out.result == KEST_RESULT_OK) {
        out.result = kestDecoderNextImage(out.decoder.get());
    }
    return out;
}

// Every plane the expected image has, sample for sample.
void expectSamePlanes(const kestImage * actual, const kestImage * expected, const std::string & what)
{
    for (kestChannelIndex c : kChannels) {
        // The expected image decides what is compared. A plane that only the actual image has goes
        // unnoticed here, so callers that care about extra alpha check alphaPresent themselves.
        const PlaneView plane = planeOf(expected, c);
        if (plane.data) {
            EXPECT_EQ(planeDifference(planeOf(actual, c), plane), "") << what << ", channel " << c;
        }
    }
}

// The high part a reader without sample transforms shows when it was coded losslessly.
ImagePtr highPartOf(uint32_t recipe, const kestImage * source)
{
    // Colour and alpha are split by separate calls, each returning an image of its own, so the
    // alpha plane is then copied over to give one image comparable with a decoded one.
    kestImage * high = nullptr;
    EXPECT_EQ(kestSampleTransformRecipeHighPart(recipe, source, KEST_PLANES_YUV, &high), KEST_RESULT_OK);
    if (source->alphaPlane) {
        kestImage * highAlpha = nullptr;
        EXPECT_EQ(kestSampleTransformRecipeHighPart(recipe, source, KEST_PLANES_A, &highAlpha), KEST_RESULT_OK);
        EXPECT_EQ(kestImageAllocatePlanes(high, KEST_PLANES_A), KEST_RESULT_OK);
        for (uint32_t y = 0; y < high->height; ++y) {
            // Copied row by row because the two images may have different row strides. Only the
            // visible samples are copied: a 13-sample row takes 26 bytes at 12 bits and 13 bytes
            // at 8 bits.
            memcpy(high->alphaPlane + static_cast<size_t>(y) * high->alphaRowBytes,
                   highAlpha->alphaPlane + static_cast<size_t>(y) * highAlpha->alphaRowBytes,
                   static_cast<size_t>(high->width) * (high->depth > 8 ? 2 : 1));
        }
        // The temporary alpha image is released by hand; the combined one passes to the returned
        // ImagePtr.
        kestImageDestroy(highAlpha);
    }
    return ImagePtr(high);
}

uint32_t sampleAt(const PlaneView & plane, uint32_t x, uint32_t y)
{
    const uint8_t * p = plane.data + static_cast<size_t>(y) * plane.rowBytes + static_cast<size_t>(x) * plane.bytesPerSample;
    if (plane.bytesPerSample == 1) {
        return *p;
    }
    // Goes through memcpy because a byte pointer need not be aligned for a 16-bit read. The sample
    // is taken in the machine's own byte order.
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// A 16-bit image whose neighbouring samples stay close, as in photographs and scans, so that lossy
// coding keeps its error small.
ImagePtr makeSmoothImage(uint32_t width, uint32_t height, kestPixelFormat format)
{
    // The random image only supplies allocated 16-bit planes; the loop below overwrites every
    // sample of them.
    ImagePtr image(makeRandomImage(width, height, 16, format, KEST_PLANES_YUV, 3));
    for (kestChannelIndex c : { KEST_CHAN_Y, KEST_CHAN_U, KEST_CHAN_V }) {
        uint8_t * plane = kestImagePlane(image.get(), c);
        if (!plane) {
            continue;
        }
        for (uint32_t y = 0; y < kestImagePlaneHeight(image.get(), c); ++y) {
            for (uint32_t x = 0; x < kestImagePlaneWidth(image.get(), c); ++x) {
                // A ramp with a ripple of 0 to 6, so horizontal neighbours differ by at most 176.
                // At 48x32 the last sample is 9000 + 7990 + 3410 + 1 = 20401 before the channel
                // term. Much larger sizes would exceed 65535 and wrap in the cast, breaking the
                // smoothness.
                const uint16_t v = static_cast<uint16_t>(9000 + 170 * x + 110 * y + 4000 * static_cast<uint32_t>(c) + ((x * y) % 7));
                memcpy(plane + static_cast<size_t>(y) * kestImagePlaneRowBytes(image.get(), c) + 2 * x, &v, 2);
            }
        }
    }
    return image;
}

// ---------------------------------------------------------------------------------------------

TEST(SampleTransformEncode, LosslessRecipesComeBackBitForBit)
{
    struct Case {
        uint32_t recipe;
        kestPixelFormat format;
        uint32_t width, height;
        bool alpha;
    };
    // Each recipe runs once with alpha and once without. Odd sizes exercise rounding in subsampled
    // planes: 17x9 in 4:2:0 has 9x5 chroma.
    const Case cases[] = {
        { KEST_SAMPLE_TRANSFORM_RECIPE_8B_8B, KEST_PIXEL_FORMAT_YUV420, 17, 9, false },
        { KEST_SAMPLE_TRANSFORM_RECIPE_8B_8B, KEST_PIXEL_FORMAT_YUV400, 15, 7, true },
        { KEST_SAMPLE_TRANSFORM_RECIPE_12B_4B, KEST_PIXEL_FORMAT_YUV444, 9, 13, true },
        { KEST_SAMPLE_TRANSFORM_RECIPE_12B_4B, KEST_PIXEL_FORMAT_YUV400, 8, 11, false },
        { KEST_SAMPLE_TRANSFORM_RECIPE_12B_8B_RESIDUAL, KEST_PIXEL_FORMAT_YUV420, 11, 5, true },
        { KEST_SAMPLE_TRANSFORM_RECIPE_12B_8B_RESIDUAL, KEST_PIXEL_FORMAT_YUV400, 7, 3, false },
    };
    // Every case gets different content, yet the same content on each run, so a failure can be
    // repeated.
    uint32_t seed = 70;
    for (const Case & c : cases) {
        const std::string what = std::string(recipeName(c.recipe)) + " " + kestPixelFormatToString(c.format) + (c.alpha ? " with alpha" : "");
        ImagePtr source(makeRandomImage(c.width, c.height, 16, c.format, c.alpha ? KEST_PLANES_ALL : KEST_PLANES_YUV, seed++));
        EncoderPtr encoder = makeEncoder(c.recipe, KEST_QUALITY_LOSSLESS);
        kestResult result;
        const std::vector<uint8_t> file = encodeStill(encoder.get(), source.get(), &result);
        ASSERT_EQ(result, KEST_RESULT_OK) << what << ": " << encoder->diag.error;

        const Decoded full = decode(file, kAllContent);
        ASSERT_EQ(full.result, KEST_RESULT_OK) << what << ": " << full.decoder->diag.error;
        EXPECT_EQ(full.image()->depth, 16u) << what;
        EXPECT_EQ(full.image()->width, c.width) << what;
        EXPECT_EQ(full.image()->height, c.height) << what;
        EXPECT_EQ(full.image()->yuvFormat, c.format) << what;
        // Needed besides the plane comparison, which would not notice an alpha plane the source
        // never had.
        EXPECT_EQ(full.decoder->alphaPresent != 0, c.alpha) << what;
        expectSamePlanes(full.image(), source.get(), what);
    }
}

// A grid image: the low part is a grid of the same cells, and the rebuilt image has the whole
// size, its narrower last column included.
TEST(SampleTransformEncode, GridCellsComeBackBitForBit)
{
    // 4:4:4 keeps all channels at full size, so the same window coordinates serve for chroma and
    // alpha below; subsampled chroma would need halved ones.
    ImagePtr left(makeRandomImage(64, 64, 16, KEST_PIXEL_FORMAT_YUV444, KEST_PLANES_ALL, 81));
    ImagePtr right(makeRandomImage(40, 64, 16, KEST_PIXEL_FORMAT_YUV444, KEST_PLANES_ALL, 82));
    EncoderPtr encoder = makeEncoder(KEST_SAMPLE_TRANSFORM_RECIPE_12B_4B, KEST_QUALITY_LOSSLESS);
    const kestImage * cells[] = { left.get(), right.get() };
    // Two columns by one row: the widths 64 and 40 add up to the 104 checked below.
    ASSERT_EQ(kestEncoderAddImageGrid(encoder.get(), 2, 1, cells, KEST_ADD_IMAGE_FLAG_SINGLE), KEST_RESULT_OK) << encoder->diag.error;
    kestRWData output = {};
    ASSERT_EQ(kestEncoderFinish(encoder.get(), &output), KEST_RESULT_OK) << encoder->diag.error;
    const std::vector<uint8_t> file = takeBytes(&output);

    const Decoded full = decode(file, kAllContent);
    ASSERT_EQ(full.result, KEST_RESULT_OK) << full.decoder->diag.error;
    // These two stop the test on failure because the windows below reach to column 104 and row 64
    // and would otherwise run past the planes.
    ASSERT_EQ(full.image()->width, 104u);
    ASSERT_EQ(full.image()->height, 64u);
    EXPECT_EQ(full.image()->depth, 16u);
    for (kestChannelIndex c : kChannels) {
        EXPECT_EQ(planeDifference(window(planeOf(full.image(), c), 0, 0, 64, 64), planeOf(left.get(), c)), "") << "channel " << c;
        EXPECT_EQ(planeDifference(window(planeOf(full.image(), c), 64, 0, 40, 64), planeOf(right.get(), c)), "") << "channel " << c;
    }
}

// Lossy settings cost at most what each recipe allows:
//  - 8+8: the high byte is coded losslessly, so every sample keeps its high byte and is off by at
//    most 255;
//  - 12+4: the high 12 bits are coded losslessly and the low part only adds 0 to 15, so every
//    sample keeps its high 12 bits and is off by at most 15;
//  - 12 + 8-bit residual: the residual is taken against the high part as decoded, so it absorbs
//    the high part's coding error; where it did not clamp, a sample is off by exactly the
//    residual's own coding error.
TEST(SampleTransformEncode, LossyRecipesStayWithinTheirBound)
{
    ImagePtr source = makeSmoothImage(48, 32, KEST_PIXEL_FORMAT_YUV400);
    const PlaneView original = planeOf(source.get(), KEST_CHAN_Y);
    struct Case {
        uint32_t recipe;
        uint32_t keptHighBits;
        uint32_t bound;
    };
    for (const Case & c : { Case{ KEST_SAMPLE_TRANSFORM_RECIPE_8B_8B, 8, 255 }, Case{ KEST_SAMPLE_TRANSFORM_RECIPE_12B_4B, 12, 15 } }) {
        EncoderPtr encoder = makeEncoder(c.recipe, 40);
        // Differs from the default 63, so the check after encoding can tell whether the caller's
        // value was kept or reset.
        encoder->maxQuantizer = 50;
        kestResult result;
        const std::vector<uint8_t> file = encodeStill(encoder.get(), source.get(), &result);
        ASSERT_EQ(result, KEST_RESULT_OK) << encoder->diag.error;
        EXPECT_EQ(encoder->maxQuantizer, 50) << "the lossless high part leaves the caller's quantizers as they were";
        const Decoded full = decode(file, kAllContent);
        ASSERT_EQ(full.result, KEST_RESULT_OK) << full.decoder->diag.error;
        const PlaneView rebuilt = planeOf(full.image(), KEST_CHAN_Y);
        uint32_t maxError = 0;
        for (uint32_t y = 0; y < original.height; ++y) {
            for (uint32_t x = 0; x < original.width; ++x) {
                const uint32_t s = sampleAt(original, x, y);
                const uint32_t d = sampleAt(rebuilt, x, y);
                // Compares only the bits the recipe must keep. For s = 20401 (0x4FB1), 8+8 shifts
                // by 8 and accepts 0x4F00 to 0x4FFF, while 12+4 shifts by 4 and accepts 0x4FB0 to
                // 0x4FBF.
                ASSERT_EQ(d >> (16 - c.keptHighBits), s >> (16 - c.keptHighBits)) << recipeName(c.recipe) << " at " << x << "," << y;
                maxError = std::max(maxError, d > s ? d - s : s - d);
            }
        }
        // Guards the test itself: with an exact result the upper bound below would hold without
        // showing anything about lossy coding.
        EXPECT_GT(maxError, 0u) << recipeName(c.recipe) << ": the low part should have been coded lossily";
        EXPECT_LE(maxError, c.bound) << recipeName(c.recipe);
    }

    // 12 + residual: the residual the decoder reads comes from the raw AV1 bytes of the 'sato'
    // item's second input, the high part from our decoder without the sample-transform bit.
    EncoderPtr encoder = makeEncoder(KEST_SAMPLE_TRANSFORM_RECIPE_12B_8B_RESIDUAL, 92);
    kestResult result;
    const std::vector<uint8_t> file = encodeStill(encoder.get(), source.get(), &result);
    ASSERT_EQ(result, KEST_RESULT_OK) << encoder->diag.error;
    // The layout reader takes a path, so the encoded bytes have to go to disk first.
    TemporaryDirectory directory;
    const std::string path = directory.write("residual.avif", file);
    ASSERT_FALSE(path.empty());
    HeifLayout layout;
    std::string error;
    ASSERT_TRUE(readHeifLayout(path, &layout, &error)) << error;
    uint32_t satoID = 0;
    for (const auto & item : layout.items) {
        // Keeps the ID found so far when an item is of another type. It stays 0 if no such item
        // exists, and the input count below is then expected to fail.
        satoID = item.second.type == "sato" ? item.first : satoID;
    }
    const std::vector<uint32_t> inputs = layout.referencedFrom(satoID, "dimg");
    ASSERT_EQ(inputs.size(), 2u);
    // Input order matters: the first is the high part and the second the residual, and the bytes
    // of inputs[1] are decoded as such below.
    ASSERT_EQ(inputs[0], layout.primaryItemID);
    std::vector<uint8_t> residualBytes;
    ASSERT_TRUE(layout.itemBytes(inputs[1], file, &residualBytes));
    PackedFrame residualFrame;
    ASSERT_TRUE(decodeWithLibaom(residualBytes, &residualFrame, &error)) << error;
    ASSERT_EQ(residualFrame.depth, 8u);

    // Same file, two content masks: this gives the 12-bit high part as decoded, coding error
    // included, and the next decode gives the rebuilt 16-bit image.
    const Decoded high = decode(file, KEST_IMAGE_CONTENT_COLOR_AND_ALPHA);
    ASSERT_EQ(high.result, KEST_RESULT_OK) << high.decoder->diag.error;
    ASSERT_EQ(high.image()->depth, 12u);
    const Decoded full = decode(file, kAllContent);
    ASSERT_EQ(full.result, KEST_RESULT_OK) << full.decoder->diag.error;
    const PlaneView highPart = planeOf(high.image(), KEST_CHAN_Y);
    const PlaneView decodedResidual = residualFrame.plane(KEST_CHAN_Y);
    const PlaneView rebuilt = planeOf(full.image(), KEST_CHAN_Y);
    uint32_t highError = 0;
    uint32_t unclamped = 0;
    for (uint32_t y = 0; y < original.height; ++y) {
        for (uint32_t x = 0; x < original.width; ++x) {
            const int32_t s = static_cast<int32_t>(sampleAt(original, x, y));
            const int32_t h = static_cast<int32_t>(sampleAt(highPart, x, y));
            // s / 16 drops the low 4 bits and so gives the high part as it was before lossy
            // coding; the difference is that part's own error.
            highError = std::max(highError, static_cast<uint32_t>(std::abs(h - s / 16)));
            // Recomputes the residual from the decoded high part, with 128 added to centre it in 8
            // bits. For s = 20401 and h = 1277 it is 20401 - 20432 + 128 = 97. If the residual
            // decodes as 99, the rebuilt sample is 20432 + 99 - 128 = 20403, off by 2, just as the
            // residual is.
            const int32_t residual = s - 16 * h + 128;
            // A value outside 0 to 255 does not fit 8 bits, so the bound below does not apply to
            // that sample.
            if (residual < 0 || residual > 255) {
                continue;
            }
            ++unclamped;
            const int32_t residualError = std::abs(static_cast<int32_t>(sampleAt(decodedResidual, x, y)) - residual);
            const int32_t error = std::abs(static_cast<int32_t>(sampleAt(rebuilt, x, y)) - s);
            ASSERT_LE(error, residualError) << "at " << x << "," << y;
        }
    }
    EXPECT_GT(highError, 0u) << "the high part should have been coded lossily";
    // Holds only while each decoded high sample lies between 7 below and 8 above s / 16, since s -
    // 16 * h has to stay within -128 to 127. A lower quality could break this without the format
    // being wrong.
    EXPECT_EQ(unclamped, original.width * original.height) << "at this quality no residual should need clamping";
}

// Readers that do not know 'sato' show the primary item, the high part: libheif 1.15, dav1d on the
// primary item's raw bytes, and our decoder without the sample-transform bit. The file offers the
// 'sato' item as the preferred alternative, its inputs being the primary item and a hidden low part.
TEST(SampleTransformEncode, ReadersWithoutSampleTransformsSeeTheHighPart)
{
    // One random source serves all three recipes. It has alpha, so the alpha of the high part is
    // checked as well, and its samples use the full 16 bits, so a mix-up of high and low parts
    // would show.
    ImagePtr source(makeRandomImage(13, 6, 16, KEST_PIXEL_FORMAT_YUV400, KEST_PLANES_ALL, 90));
    for (uint32_t recipe : { KEST_SAMPLE_TRANSFORM_RECIPE_8B_8B, KEST_SAMPLE_TRANSFORM_RECIPE_12B_4B,
                             KEST_SAMPLE_TRANSFORM_RECIPE_12B_8B_RESIDUAL }) {
        const std::string what = recipeName(recipe);
        EncoderPtr encoder = makeEncoder(recipe, KEST_QUALITY_LOSSLESS);
        kestResult result;
        const std::vector<uint8_t> file = encodeStill(encoder.get(), source.get(), &result);
        ASSERT_EQ(result, KEST_RESULT_OK) << what << ": " << encoder->diag.error;
        // The expected picture is computed from the source without any coding. Exact comparison is
        // possible only because the encoder runs losslessly.
        ImagePtr high = highPartOf(recipe, source.get());
        const uint32_t highDepth = kestSampleTransformRecipeHighPartDepth(recipe);

        const Decoded ours = decode(file, KEST_IMAGE_CONTENT_COLOR_AND_ALPHA);
        ASSERT_EQ(ours.result, KEST_RESULT_OK) << what << ": " << ours.decoder->diag.error;
        EXPECT_EQ(ours.image()->depth, highDepth) << what;
        // Covers luma and alpha; the chroma channels are skipped because the 4:0:0 expectation has
        // none.
        expectSamePlanes(ours.image(), high.get(), what + ", our decoder without the sample-transform bit");

        TemporaryDirectory directory;
        const std::string path = directory.write("sato.avif", file);
        ASSERT_FALSE(path.empty());
        HeifReference heif;
        std::string error;
        ASSERT_TRUE(heif.decode(path, KEST_PIXEL_FORMAT_YUV400, &error)) << what << ": " << error;
        EXPECT_EQ(heif.depth(KEST_CHAN_Y), highDepth) << what;
        EXPECT_EQ(planeDifference(heif.plane(KEST_CHAN_Y), planeOf(high.get(), KEST_CHAN_Y)), "") << what << ", libheif";
        EXPECT_EQ(planeDifference(heif.plane(KEST_CHAN_A), planeOf(high.get(), KEST_CHAN_A)), "") << what << ", libheif";

        HeifLayout layout;
        ASSERT_TRUE(readHeifLayout(path, &layout, &error)) << error;
        uint32_t satoID = 0;
        for (const auto & item : layout.items) {
            satoID = item.second.type == "sato" ? item.first : satoID;
        }
        // Stops here because the reference lookup that follows needs a real item.
        ASSERT_NE(satoID, 0u) << what;
        const std::vector<uint32_t> inputs = layout.referencedFrom(satoID, "dimg");
        ASSERT_EQ(inputs.size(), 2u) << what;
        EXPECT_EQ(inputs[0], layout.primaryItemID) << what;
        // Alpha is an auxiliary item pointing at its master image, so the count is taken from
        // references to the primary item, not from it.
        EXPECT_EQ(layout.referencingTo(layout.primaryItemID, "auxl").size(), 1u) << what;
        EXPECT_EQ(layout.referencingTo(inputs[1], "auxl").size(), 1u) << what << ": the low part has its own alpha";
        std::vector<uint8_t> primaryBytes;
        ASSERT_TRUE(layout.itemBytes(layout.primaryItemID, file, &primaryBytes));
        PackedFrame frame;
        // Works on the item's payload alone, without the container. Alpha is an item of its own
        // and not part of these bytes, so only luma is compared.
        ASSERT_TRUE(decodeWithDav1d(primaryBytes, &frame, &error)) << error;
        EXPECT_EQ(frame.depth, highDepth) << what;
        EXPECT_EQ(planeDifference(frame.plane(KEST_CHAN_Y), planeOf(high.get(), KEST_CHAN_Y)), "") << what << ", dav1d on the raw bytes";
    }
}

TEST(SampleTransformEncode, WhatARecipeCannotCarry)
{
    ImagePtr eightBit(makeRandomImage(8, 8, 8, KEST_PIXEL_FORMAT_YUV444, KEST_PLANES_YUV, 5));
    ImagePtr sixteenBit(makeRandomImage(8, 8, 16, KEST_PIXEL_FORMAT_YUV444, KEST_PLANES_YUV, 6));
    kestResult result;

    EncoderPtr encoder = makeEncoder(KEST_SAMPLE_TRANSFORM_RECIPE_8B_8B, KEST_QUALITY_LOSSLESS);
    encodeStill(encoder.get(), eightBit.get(), &result);
    EXPECT_EQ(result, KEST_RESULT_NOT_IMPLEMENTED) << "a recipe splits 16-bit images only";

    encoder = makeEncoder(7, KEST_QUALITY_LOSSLESS);
    encodeStill(encoder.get(), sixteenBit.get(), &result);
    EXPECT_EQ(result, KEST_RESULT_NOT_IMPLEMENTED) << "unknown recipe";

    // Without a recipe the 16-bit samples would have to be coded directly, and AV1 stops at 12
    // bits, hence a depth error and not the NOT_IMPLEMENTED of the cases above.
    encoder = makeEncoder(KEST_SAMPLE_TRANSFORM_RECIPE_NONE, KEST_QUALITY_LOSSLESS);
    encodeStill(encoder.get(), sixteenBit.get(), &result);
    EXPECT_EQ(result, KEST_RESULT_UNSUPPORTED_DEPTH);

    // The residual is taken against each frame's coded high part, which only a single image has.
    encoder = makeEncoder(KEST_SAMPLE_TRANSFORM_RECIPE_12B_8B_RESIDUAL, 60);
    // Reset because the previous case left an error in result, which would keep the loop from
    // running. The loop ends at the first refusal, so the test does not pin down which of the two
    // frames is turned away.
    result = KEST_RESULT_OK;
    for (int frame = 0; frame < 2 && result == KEST_RESULT_OK; ++frame) {
        result = kestEncoderAddImage(encoder.get(), sixteenBit.get(), 1, KEST_ADD_IMAGE_FLAG_NONE);
    }
    EXPECT_EQ(result, KEST_RESULT_INTERNAL_ERROR);
    // The result code is a general one, so the message is checked too; otherwise an unrelated
    // internal error would pass.
    EXPECT_NE(std::string(encoder->diag.error).find("cannot code sequences"), std::string::npos) << encoder->diag.error;

    // A gain map and a sample transform would both claim the 'altr' group.
    sixteenBit->gainMap = kestGainMapCreate();
    ASSERT_NE(sixteenBit->gainMap, nullptr);
    sixteenBit->gainMap->image = makeRandomImage(4, 4, 8, KEST_PIXEL_FORMAT_YUV400, KEST_PLANES_YUV, 7);
    sixteenBit->gainMap->image->colorPrimaries = KEST_COLOR_PRIMARIES_UNSPECIFIED;
    sixteenBit->gainMap->image->transferCharacteristics = KEST_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
    for (int c = 0; c < 3; ++c) {
        sixteenBit->gainMap->gainMapMax[c] = { 1, 1 };
        sixteenBit->gainMap->gainMapGamma[c] = { 1, 1 };
        sixteenBit->gainMap->baseOffset[c] = { 1, 64 };
        sixteenBit->gainMap->alternateOffset[c] = { 1, 64 };
    }
    sixteenBit->gainMap->alternateHdrHeadroom = { 1, 1 };
    // A new encoder, since the previous one has already failed, and 8+8 in place of the residual
    // recipe used there.
    encoder = makeEncoder(KEST_SAMPLE_TRANSFORM_RECIPE_8B_8B, KEST_QUALITY_LOSSLESS);
    encodeStill(encoder.get(), sixteenBit.get(), &result);
    EXPECT_EQ(result, KEST_RESULT_NOT_IMPLEMENTED) << "gain map with a sample transform: " << encoder->diag.error;
}

} // namespace
} // namespace kest_test
