// Bad input to the encoder: each refused call gives its result and message, leaves what was
// already added untouched, and leaks nothing; allocation failures anywhere in an encode are
// reported, never crash.
#include <gtest/gtest.h>

#include <aom/aom_codec.h>
#include <functional>
#include <string>
#include <vector>

#include "encode/encoder.h"
#include "support/alloc_failure.h"
#include "support/encode_images.h"

namespace kest_test {
namespace {

// A case gets a fresh encoder and returns the result of the call that ends it. Earlier calls in a
// case hand back their own failure, so a broken setup shows up as an unexpected result.
struct ErrorCase {
    const char * name;
    std::function<kestResult(kestEncoder *)> call;
    kestResult expected;
    const char * message; // empty: no message is checked
};

// The defaults give an 8-bit 4:2:0 image that a case then spoils in one respect. When the result
// is used as a temporary, it lives until the end of the full expression, which covers the encoder
// call it is passed to.
ImagePtr image(uint32_t width, uint32_t height, uint32_t depth = 8, kestPixelFormat format = KEST_PIXEL_FORMAT_YUV420, uint32_t seed = 0)
{
    TestImageSpec spec;
    spec.width = width;
    spec.height = height;
    spec.depth = depth;
    spec.format = format;
    spec.seed = seed;
    return makeTestImage(spec);
}

// The library receives a bare pointer and no length, so cells must hold cols * rows images. The
// pointers are borrowed; the vector of the caller keeps ownership throughout the call.
kestResult addGrid(kestEncoder * encoder, uint32_t cols, uint32_t rows, const std::vector<ImagePtr> & cells)
{
    std::vector<const kestImage *> pointers;
    for (const ImagePtr & cell : cells) {
        pointers.push_back(cell.get());
    }
    return kestEncoderAddImageGrid(encoder, cols, rows, pointers.data(), KEST_ADD_IMAGE_FLAG_NONE);
}

// Sends the second image only if the first was accepted, and otherwise returns the first failure.
// Neither call carries the single-image flag, so more images may follow.
kestResult addFrames(kestEncoder * encoder, const kestImage * first, const kestImage * second)
{
    const kestResult result = kestEncoderAddImage(encoder, first, 1, KEST_ADD_IMAGE_FLAG_NONE);
    return result != KEST_RESULT_OK ? result : kestEncoderAddImage(encoder, second, 1, KEST_ADD_IMAGE_FLAG_NONE);
}

TEST(EncodeErrors, Table)
{
    const std::vector<ErrorCase> cases = {
        { "last column wider",
          [](kestEncoder * e) {
              std::vector<ImagePtr> cells;
              for (uint32_t i = 0; i < 4; ++i) {
                  // Odd indices are the right-hand column of the 2x2 grid, so the widths run 100,
                  // 120, 100, 120. Both rows agree with each other and only the rule for the last
                  // column is broken.
                  cells.push_back(image(i % 2 ? 120 : 100, 100));
              }
              return addGrid(e, 2, 2, cells);
          },
          KEST_RESULT_INVALID_IMAGE_GRID, "the last image cell can be smaller but not larger than the other cells which are 100x100, found 120x100" },
        { "middle cell narrower",
          [](kestEncoder * e) {
              std::vector<ImagePtr> cells;
              cells.push_back(image(100, 100));
              // Cell 1 of three is not in the last column, so it may not be smaller than the first
              // cell, even by two pixels.
              cells.push_back(image(98, 100));
              cells.push_back(image(100, 100));
              return addGrid(e, 3, 1, cells);
          },
          KEST_RESULT_INVALID_IMAGE_GRID, "image cell 1 has invalid dimensions: expected 100x100 found 98x100" },
        { "cells of mixed depth",
          [](kestEncoder * e) {
              std::vector<ImagePtr> cells;
              cells.push_back(image(64, 64));
              // Both cells are 64x64, which satisfies the size rules, so the depths of 8 and 10
              // are all that can be refused.
              cells.push_back(image(64, 64, 10));
              return addGrid(e, 2, 1, cells);
          },
          KEST_RESULT_INVALID_IMAGE_GRID,
          "all grid cells should have the same value for: depth, yuvFormat, yuvRange, colorPrimaries, transferCharacteristics, "
          "matrixCoefficients, alphaPlane presence, alphaPremultiplied" },
        { "cells below the MIAF minimum",
          [](kestEncoder * e) {
              std::vector<ImagePtr> cells;
              for (uint32_t i = 0; i < 4; ++i) {
                  // The four cells are equal in size, so the grid is consistent and fails on the
                  // minimum alone.
                  cells.push_back(image(32, 32));
              }
              return addGrid(e, 2, 2, cells);
          },
          KEST_RESULT_INVALID_IMAGE_GRID, "Grid image tile width (32) or height (32) cannot be smaller than 64." },
        { "257 columns",
          [](kestEncoder * e) { return kestEncoderAddImageGrid(e, 257, 1, nullptr, KEST_ADD_IMAGE_FLAG_NONE); },
          KEST_RESULT_INVALID_IMAGE_GRID, "" },
        { "identity matrix with 4:2:0",
          [](kestEncoder * e) {
              ImagePtr i = image(16, 16);
              // Value 0 is the identity matrix, where the planes are not luma and chroma and
              // cannot be subsampled. The helper makes a 4:2:0 image by default, which creates the
              // conflict.
              i->matrixCoefficients = 0;
              return kestEncoderAddImage(e, i.get(), 1, KEST_ADD_IMAGE_FLAG_SINGLE);
          },
          KEST_RESULT_INVALID_ARGUMENT, "subsampling must be 0 (4:4:4) with identity matrix coefficients" },
        { "16 bits without a recipe",
          [](kestEncoder * e) { return kestEncoderAddImage(e, image(16, 16, 16).get(), 1, KEST_ADD_IMAGE_FLAG_SINGLE); },
          KEST_RESULT_UNSUPPORTED_DEPTH, "" },
        { "no pixel format",
          [](kestEncoder * e) {
              ImagePtr i = image(16, 16);
              i->yuvFormat = KEST_PIXEL_FORMAT_NONE;
              // The result is held in a variable so that the format can be put back before the
              // image is destroyed on return.
              const kestResult r = kestEncoderAddImage(e, i.get(), 1, KEST_ADD_IMAGE_FLAG_SINGLE);
              i->yuvFormat = KEST_PIXEL_FORMAT_YUV420; // an image frees its planes by its format
              return r;
          },
          KEST_RESULT_NO_YUV_FORMAT_SELECTED, "" },
        { "frame after a single image",
          [](kestEncoder * e) {
              ImagePtr i = image(16, 16);
              const kestResult r = kestEncoderAddImage(e, i.get(), 1, KEST_ADD_IMAGE_FLAG_SINGLE);
              // The same image is sent again, so nothing about the picture can explain the
              // refusal; it follows from the single-image flag of the first call.
              return r != KEST_RESULT_OK ? r : kestEncoderAddImage(e, i.get(), 1, KEST_ADD_IMAGE_FLAG_NONE);
          },
          KEST_RESULT_ENCODE_COLOR_FAILED, "" },
        { "second frame of another range",
          [](kestEncoder * e) {
              ImagePtr first = image(16, 16);
              ImagePtr second = image(16, 16);
              // Size, depth and pixel format stay equal to those of the first frame, which leaves
              // the range as the difference to be found.
              second->yuvRange = KEST_RANGE_LIMITED;
              return addFrames(e, first.get(), second.get());
          },
          KEST_RESULT_INCOMPATIBLE_IMAGE, "" },
        { "second frame of another size",
          [](kestEncoder * e) { return addFrames(e, image(16, 16).get(), image(32, 16).get()); },
          KEST_RESULT_NOT_IMPLEMENTED, "" },
        { "locked setting changed",
          [](kestEncoder * e) {
              ImagePtr i = image(16, 16);
              const kestResult r = kestEncoderAddImage(e, i.get(), 1, KEST_ADD_IMAGE_FLAG_NONE);
              // Changed between two calls with the same image: the first accepted frame fixes this
              // setting for the rest of the encode.
              e->keyframeInterval = 5;
              return r != KEST_RESULT_OK ? r : kestEncoderAddImage(e, i.get(), 1, KEST_ADD_IMAGE_FLAG_NONE);
          },
          KEST_RESULT_CANNOT_CHANGE_SETTING, "" },
        { "four extra layers",
          [](kestEncoder * e) {
              // Counts the layers beyond the first, so 4 would mean five layers; the largest value
              // accepted is 3.
              e->extraLayerCount = 4;
              return kestEncoderAddImage(e, image(16, 16).get(), 1, KEST_ADD_IMAGE_FLAG_NONE);
          },
          KEST_RESULT_INVALID_ARGUMENT, "extraLayerCount [4] must be less than 4" },
        { "one layer too many",
          [](kestEncoder * e) {
              e->extraLayerCount = 1;
              ImagePtr i = image(16, 16);
              kestResult r = KEST_RESULT_OK;
              // One extra layer means two in total. Layers 0 and 1 are accepted, the third call is
              // refused, and the loop stops at the first failure.
              for (int layer = 0; layer < 3 && r == KEST_RESULT_OK; ++layer) {
                  r = kestEncoderAddImage(e, i.get(), 1, KEST_ADD_IMAGE_FLAG_NONE);
              }
              return r;
          },
          KEST_RESULT_INVALID_ARGUMENT, "Too many layers sent. Expected 2 layers, but got 3 layers." },
        { "layered image left short",
          [](kestEncoder * e) {
              e->extraLayerCount = 2;
              ImagePtr i = image(16, 16);
              // Two extra layers need three images and only two are sent. Both are accepted,
              // because the shortage cannot be known until finish is called.
              kestResult r = addFrames(e, i.get(), i.get());
              // Zeroed at once, so that freeing it below is valid even when finish is not reached.
              kestRWData output = {};
              if (r == KEST_RESULT_OK) {
                  r = kestEncoderFinish(e, &output);
              }
              kestRWDataFree(&output);
              return r;
          },
          KEST_RESULT_INVALID_ARGUMENT,
          "Expected 3 frames given to kestEncoderAddImage() to encode this layered image according to extraLayerCount, but got 2 frames." },
        { "dav1d cannot encode",
          [](kestEncoder * e) {
              // dav1d is a decoder only, so choosing it explicitly leaves nothing to encode with.
              e->codecChoice = KEST_CODEC_CHOICE_DAV1D;
              return kestEncoderAddImage(e, image(16, 16).get(), 1, KEST_ADD_IMAGE_FLAG_SINGLE);
          },
          KEST_RESULT_NO_CODEC_AVAILABLE, "" },
        { "unknown end usage",
          [](kestEncoder * e) {
              // The result of setting the option is not looked at here; the bad value is expected
              // to surface when an image is added. The message names the option without its
              // prefix.
              kestEncoderSetCodecSpecificOption(e, "c:end-usage", "sometimes");
              return kestEncoderAddImage(e, image(16, 16).get(), 1, KEST_ADD_IMAGE_FLAG_SINGLE);
          },
          KEST_RESULT_INVALID_CODEC_SPECIFIC_OPTION, "Invalid value for end-usage: sometimes" },
        { "option libaom refuses",
          [](kestEncoder * e) {
              // The name is not one that libaom knows, so the error text quotes the libaom call
              // that refused it, with key and value.
              kestEncoderSetCodecSpecificOption(e, "no-such-option", "1");
              return kestEncoderAddImage(e, image(16, 16).get(), 1, KEST_ADD_IMAGE_FLAG_SINGLE);
          },
          KEST_RESULT_INVALID_CODEC_SPECIFIC_OPTION, "aom_codec_set_option(\"no-such-option\", \"1\") failed" },
        { "unsupported scaling",
          [](kestEncoder * e) {
              e->scalingMode.horizontal = { 2, 3 };
              return kestEncoderAddImage(e, image(16, 16).get(), 1, KEST_ADD_IMAGE_FLAG_SINGLE);
          },
          KEST_RESULT_NOT_IMPLEMENTED, "" },
        { "gain map image with colour description",
          [](kestEncoder * e) {
              ImagePtr i = image(16, 16);
              i->gainMap = kestGainMapCreate();
              // release() hands the image over to the gain map. Without it the temporary would
              // free the image at the end of this statement and leave a dangling pointer.
              i->gainMap->image = image(8, 8, 8, KEST_PIXEL_FORMAT_YUV400).release();
              // Anything but 2, the value for unspecified, is refused; 1 is a valid code
              // elsewhere, so the refusal comes from the gain map rule.
              i->gainMap->image->colorPrimaries = 1;
              return kestEncoderAddImage(e, i.get(), 1, KEST_ADD_IMAGE_FLAG_SINGLE);
          },
          KEST_RESULT_INVALID_ARGUMENT, "the gain map image must have colorPrimaries = 2 and transferCharacteristics = 2" },
        { "finish without images",
          [](kestEncoder * e) {
              kestRWData output = {};
              const kestResult r = kestEncoderFinish(e, &output);
              kestRWDataFree(&output);
              return r;
          },
          KEST_RESULT_NO_CONTENT, "" },
    };
    for (const ErrorCase & c : cases) {
        EncoderPtr encoder(kestEncoderCreate());
        // Set before the case runs, so a case can still change other settings; the high speed
        // keeps the encodes short.
        encoder->speed = 9;
        // Not fatal, so one failing row does not hide the rows after it; the name in the message
        // identifies the row.
        EXPECT_EQ(c.call(encoder.get()), c.expected) << c.name << ": " << encoder->diag.error;
        // Searching for an empty string succeeds at position 0, so rows without a message pass
        // this check by themselves.
        EXPECT_NE(std::string(encoder->diag.error).find(c.message), std::string::npos) << c.name << ": " << encoder->diag.error;
    }
}

TEST(EncodeErrors, FramesAlreadyAddedSurviveARefusedOne)
{
    EncoderPtr encoder(kestEncoderCreate());
    encoder->speed = 9;
    encoder->quality = 100;
    ImagePtr first = image(16, 16);
    // Same size as the first frame but 10 bits deep instead of 8, which makes it incompatible.
    ImagePtr other = image(16, 16, 10);
    ASSERT_EQ(kestEncoderAddImage(encoder.get(), first.get(), 1, KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_OK);
    EXPECT_EQ(kestEncoderAddImage(encoder.get(), other.get(), 1, KEST_ADD_IMAGE_FLAG_NONE), KEST_RESULT_INCOMPATIBLE_IMAGE);
    // Looks into the internal state of the encoder: a count of 2 would mean that the refused frame
    // had been recorded before it was checked.
    EXPECT_EQ(encoder->data->frames.count, 1u);
    // The one frame still makes a valid still image.
    kestRWData output = {};
    ASSERT_EQ(kestEncoderFinish(encoder.get(), &output), KEST_RESULT_OK) << encoder->diag.error;
    const std::vector<uint8_t> file = takeBytes(&output);
    kestResult result;
    DecoderPtr decoder = decodeFile(file, &result);
    EXPECT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;
}

TEST(EncodeErrors, LibaomLargeImageBug)
{
    // libaom packs its version as major, minor and patch in successive bytes, so 3.6.0 is 196608 +
    // 1536 + 0 = 198144. The value comes from the library in use when the test runs.
    if (aom_codec_version() != ((3 << 16) | (6 << 8) | 0)) {
        GTEST_SKIP() << "only libaom 3.6.0 has the bug";
    }
    // 16,400 x 64 is wider than 3.6.0 encodes correctly; refused before any encoding.
    EncoderPtr encoder(kestEncoderCreate());
    // Monochrome at 8 bits keeps the very wide image small: 16,400 x 64 samples take about 1 MB.
    ImagePtr wide = image(16400, 64, 8, KEST_PIXEL_FORMAT_YUV400);
    EXPECT_EQ(kestEncoderAddImage(encoder.get(), wide.get(), 1, KEST_ADD_IMAGE_FLAG_SINGLE), KEST_RESULT_ENCODE_COLOR_FAILED);
    EXPECT_STREQ(encoder->diag.error, "Detected libaom v3.6.0 bug with large images. Upgrade to libaom v3.6.1 or later.");
}

// Every allocation of an encode with a grid, alpha and metadata fails in turn: the call reports
// it and the encoder is released cleanly (the sanitizer build checks for leaks).
TEST(EncodeErrors, FailingAllocations)
{
    std::vector<ImagePtr> cells;
    std::vector<const kestImage *> pointers;
    // The cells are built outside the encode lambda, so their own allocations are neither counted
    // nor made to fail.
    for (uint32_t i = 0; i < 2; ++i) {
        TestImageSpec spec;
        spec.width = 64;
        spec.height = 64;
        spec.alpha = true;
        spec.seed = i;
        cells.push_back(makeTestImage(spec));
        // The length of 4 covers the characters of the literal and leaves out its terminating
        // zero.
        ASSERT_EQ(kestImageSetMetadataXMP(cells.back().get(), reinterpret_cast<const uint8_t *>("<x/>"), 4), KEST_RESULT_OK);
        pointers.push_back(cells.back().get());
    }
    // Every path after creation reaches the two release calls, whatever failed before. Creation is
    // handled apart, because it can be the step whose allocation fails and there is then nothing
    // to destroy.
    auto encode = [&]() -> kestResult {
        kestEncoder * encoder = kestEncoderCreate();
        if (!encoder) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        encoder->speed = 9;
        kestResult result = kestEncoderAddImageGrid(encoder, 2, 1, pointers.data(), KEST_ADD_IMAGE_FLAG_NONE);
        kestRWData output = {};
        if (result == KEST_RESULT_OK) {
            result = kestEncoderFinish(encoder, &output);
        }
        kestRWDataFree(&output);
        kestEncoderDestroy(encoder);
        return result;
    };
    // A run without failures sets the number of allocations to go through, and shows that the
    // encode succeeds when memory is available.
    const uint64_t allocations = countAllocations([&] { EXPECT_EQ(encode(), KEST_RESULT_OK); });
    // Guards against a counter that sees nothing: with a count of 0 the loop below would not run
    // and the test would pass without testing anything.
    ASSERT_GT(allocations, 10u);
    // Counting starts at 1 for the first allocation and includes the last. With 40 allocations the
    // encode runs 40 more times, stopping at a different one each time.
    for (uint64_t n = 1; n <= allocations; ++n) {
        // Scoped to one pass of the loop, so each encode meets the failure armed for its own
        // number.
        ScopedAllocationFailure failure(n);
        // Any error will do, since a failure inside the codec may be reported as something other
        // than lack of memory. What is ruled out is success after a lost allocation.
        EXPECT_NE(encode(), KEST_RESULT_OK) << "allocation " << n;
    }
}

} // namespace
} // namespace kest_test
