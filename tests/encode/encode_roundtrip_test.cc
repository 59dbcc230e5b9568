// Every written still opens in the other decoders: this library's decoder gives back the planes
// bit for bit at lossless settings and the description that went in; libheif decodes the primary
// image at the right size, depth and alpha with pixels close to ours; dav1d and libaom, called
// directly on each coded item's bytes, give exactly the planes this library returns.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <libheif/heif.h>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/encode_images.h"
#include "support/heif_layout.h"
#include "support/heif_reference.h"
#include "support/plane_compare.h"
#include "support/raw_av1_decode.h"

namespace kest_test {
namespace {

// Codes one picture for each row of a table and follows it through several decoders. The source
// image is the measure for this library's decoder only; what that decoder returns is then the
// measure for libheif, dav1d and libaom. The file is used both from memory, where the bytes of
// each coded item are cut out, and from disk, where libheif and the layout reader open it. Colour
// goes through heifRGB and ourRGB, which must produce samples in the same order because psnr pairs
// them by index.
struct RoundTripCase {
    const char * name;
    uint32_t width, height, depth;
    kestPixelFormat format;
    kestRange range;
    bool alpha;
};

// The first twelve rows pair each of the depths 8, 10 and 12 with each of the four formats; the
// last two are the extremes of a single row and a single column. Many sides are odd so that
// subsampled chroma has to round up: 33 x 9 in 4:2:0 has chroma planes of 17 x 5. The names become
// part of the test names, so they must be unique and use only letters, digits and underscores.
const RoundTripCase kCases[] = {
    { "8bit_400_limited", 17, 13, 8, KEST_PIXEL_FORMAT_YUV400, KEST_RANGE_LIMITED, false },
    { "8bit_420_full_alpha", 33, 9, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_FULL, true },
    { "8bit_422_limited", 15, 21, 8, KEST_PIXEL_FORMAT_YUV422, KEST_RANGE_LIMITED, false },
    { "8bit_444_full", 40, 31, 8, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, false },
    { "10bit_400_full_alpha", 23, 19, 10, KEST_PIXEL_FORMAT_YUV400, KEST_RANGE_FULL, true },
    { "10bit_420_limited", 31, 17, 10, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_LIMITED, false },
    { "10bit_422_full", 26, 11, 10, KEST_PIXEL_FORMAT_YUV422, KEST_RANGE_FULL, false },
    { "10bit_444_limited_alpha", 19, 27, 10, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_LIMITED, true },
    { "12bit_400_limited", 9, 33, 12, KEST_PIXEL_FORMAT_YUV400, KEST_RANGE_LIMITED, false },
    { "12bit_420_full", 21, 15, 12, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_FULL, false },
    { "12bit_422_limited_alpha", 29, 23, 12, KEST_PIXEL_FORMAT_YUV422, KEST_RANGE_LIMITED, true },
    { "12bit_444_full", 13, 7, 12, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, false },
    { "8bit_420_one_row", 37, 1, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_FULL, true },
    { "10bit_444_one_column", 1, 12, 10, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_LIMITED, false },
};

ImagePtr caseImage(const RoundTripCase & c)
{
    TestImageSpec spec;
    spec.width = c.width;
    spec.height = c.height;
    spec.depth = c.depth;
    spec.format = c.format;
    spec.range = c.range;
    spec.alpha = c.alpha;
    ImagePtr image = makeTestImage(spec);
    // The test expects these three numbers back as literals, so a change here needs one there too.
    // The matrix also decides how the planes are turned into RGB.
    image->colorPrimaries = 1;
    image->transferCharacteristics = 13;
    image->matrixCoefficients = 6;
    return image;
}

// Interleaved RGB(A) samples of the primary image as libheif renders them.
bool heifRGB(const std::string & path, bool alpha, uint32_t depth, std::vector<uint16_t> * samples, std::string * error)
{
    // Each step runs only if the one before succeeded, and handle and image stay null until they
    // are filled. A failure at any point therefore falls through to the one cleanup at the end,
    // which releases just what exists.
    heif_context * context = heif_context_alloc();
    heif_error status = heif_context_read_from_file(context, path.c_str(), nullptr);
    heif_image_handle * handle = nullptr;
    if (status.code == heif_error_Ok) {
        status = heif_context_get_primary_image_handle(context, &handle);
    }
    heif_image * image = nullptr;
    if (status.code == heif_error_Ok) {
        // Above 8 bits the samples are asked for as two-byte little-endian values, otherwise as
        // single bytes. The reading loop below branches on the same condition and must stay in
        // step with it.
        const heif_chroma chroma = depth > 8 ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                             : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
        status = heif_decode_image(handle, &image, heif_colorspace_RGB, chroma, nullptr);
    }
    bool ok = status.code == heif_error_Ok;
    // The message is copied into the caller's string while the context still exists.
    if (!ok) {
        *error = status.message;
    } else {
        int stride = 0;
        const uint8_t * pixels = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
        const int width = heif_image_get_width(image, heif_channel_interleaved);
        const int height = heif_image_get_height(image, heif_channel_interleaved);
        const int channels = alpha ? 4 : 3;
        samples->clear();
        for (int y = 0; y < height; ++y) {
            // Counts samples and not pixels, so a row has width * channels of them. The rest of
            // the stride is padding and is left out, which makes the result comparable with
            // ourRGB.
            for (int x = 0; x < width * channels; ++x) {
                if (depth > 8) {
                    uint16_t v;
                    memcpy(&v, pixels + y * stride + x * 2, 2);
                    samples->push_back(v);
                } else {
                    samples->push_back(pixels[y * stride + x]);
                }
            }
        }
    }
    // Released in the reverse order of creation: image, handle, then context.
    if (image) {
        heif_image_release(image);
    }
    if (handle) {
        heif_image_handle_release(handle);
    }
    heif_context_free(context);
    return ok;
}

// Gives the samples in the layout heifRGB uses: row by row, interleaved, without padding. If
// allocation or conversion fails the result is empty, and the test stops when it compares the two
// sizes.
std::vector<uint16_t> ourRGB(const kestImage * image, bool alpha)
{
    kestRGBImage rgb;
    kestRGBImageSetDefaults(&rgb, image);
    rgb.format = alpha ? KEST_RGB_FORMAT_RGBA : KEST_RGB_FORMAT_RGB;
    rgb.avoidAcceleratedPaths = KEST_TRUE;
    rgb.chromaUpsampling = KEST_CHROMA_UPSAMPLING_NEAREST; // as libheif 1.15 upsamples
    std::vector<uint16_t> samples;
    if (kestRGBImageAllocatePixels(&rgb) != KEST_RESULT_OK || kestImageYUVToRGB(image, &rgb) != KEST_RESULT_OK) {
        kestRGBImageFreePixels(&rgb);
        return samples;
    }
    const uint32_t channels = alpha ? 4 : 3;
    for (uint32_t y = 0; y < rgb.height; ++y) {
        for (uint32_t x = 0; x < rgb.width * channels; ++x) {
            const uint8_t * row = rgb.pixels + static_cast<size_t>(y) * rgb.rowBytes;
            if (rgb.depth > 8) {
                uint16_t v;
                memcpy(&v, row + x * 2, 2);
                samples.push_back(v);
            } else {
                samples.push_back(row[x]);
            }
        }
    }
    kestRGBImageFreePixels(&rgb);
    return samples;
}

// Indexes b by the length of a, so both must have the same length; the caller asserts that first.
double psnr(const std::vector<uint16_t> & a, const std::vector<uint16_t> & b, uint32_t depth)
{
    double squared = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        squared += d * d;
    }
    if (squared == 0) {
        return 99;
    }
    // The peak is 255, 1023 or 4095 for 8, 10 and 12 bits, which keeps one dB limit meaningful at
    // every depth. At 8 bits, 40 dB allows a root mean square error of 2.55 and 30 dB one of about
    // 8.
    const double peak = (1u << depth) - 1;
    return 10 * std::log10(peak * peak * a.size() / squared);
}

// Wraps the alpha plane as a full-range monochrome frame, because that is the form in which a raw
// AV1 decoder hands out the alpha item. The same form serves to compare source and decoded alpha.
PackedFrame alphaFrameOf(const kestImage * image)
{
    PackedFrame frame;
    frame.width = image->width;
    frame.height = image->height;
    frame.depth = image->depth;
    frame.format = KEST_PIXEL_FORMAT_YUV400;
    frame.range = KEST_RANGE_FULL;
    const uint32_t bytes = image->depth > 8 ? 2 : 1;
    for (uint32_t y = 0; y < image->height; ++y) {
        const uint8_t * row = image->alphaPlane + static_cast<size_t>(y) * image->alphaRowBytes;
        // Takes only the bytes that hold samples, two for each above 8 bits, so differing row
        // padding in two images does not count as a difference.
        frame.samples.insert(frame.samples.end(), row, row + image->width * bytes);
    }
    return frame;
}

class EncodeRoundTrip : public testing::TestWithParam<RoundTripCase>
{
};

TEST_P(EncodeRoundTrip, LosslessStillOpensEverywhere)
{
    const RoundTripCase & c = GetParam();
    ImagePtr image = caseImage(c);
    ASSERT_TRUE(image);
    EncoderPtr encoder(kestEncoderCreate());
    encoder->quality = 100;
    encoder->qualityAlpha = 100;
    encoder->speed = 9;
    kestResult result;
    const std::vector<uint8_t> file = encodeStill(encoder.get(), image.get(), &result);
    ASSERT_EQ(result, KEST_RESULT_OK) << encoder->diag.error;

    // This library: the description and every plane.
    DecoderPtr decoder = decodeFile(file, &result);
    ASSERT_EQ(result, KEST_RESULT_OK) << decoder->diag.error;
    const kestImage * decoded = decoder->image;
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->height, c.height);
    EXPECT_EQ(decoded->depth, c.depth);
    EXPECT_EQ(decoded->yuvFormat, c.format);
    EXPECT_EQ(decoded->yuvRange, c.range);
    EXPECT_EQ(decoded->colorPrimaries, 1);
    EXPECT_EQ(decoded->transferCharacteristics, 13);
    EXPECT_EQ(decoded->matrixCoefficients, 6);
    EXPECT_EQ(decoder->alphaPresent != 0, c.alpha);
    EXPECT_EQ(frameDifference(packedFrameOf(decoded), packedFrameOf(image.get())), "");
    if (c.alpha) {
        ASSERT_NE(decoded->alphaPlane, nullptr);
        EXPECT_EQ(frameDifference(alphaFrameOf(decoded), alphaFrameOf(image.get())), "");
    }

    TemporaryDirectory directory;
    const std::string path = directory.write("still.avif", file);
    ASSERT_FALSE(path.empty());

    // libheif: size, depth and alpha, and its pixels. Gray and alpha planes it hands out as
    // decoded, so they must be equal; colour it takes through RGB, so there the test converts
    // ours the same way and asks for 40 dB (4:4:4; about 1% of the peak) or 30 dB where both
    // upsample subsampled chroma.
    std::string error;
    HeifReference reference;
    ASSERT_TRUE(reference.decode(path, c.format, &error)) << error;
    EXPECT_EQ(reference.plane(KEST_CHAN_Y).width, c.width);
    EXPECT_EQ(reference.plane(KEST_CHAN_Y).height, c.height);
    EXPECT_EQ(reference.depth(KEST_CHAN_Y), c.depth);
    EXPECT_EQ(reference.plane(KEST_CHAN_A).data != nullptr, c.alpha);
    if (c.alpha) {
        // Exact, since alpha is not converted on the way; the file is lossless and both decoders
        // must return the same values.
        EXPECT_EQ(planeDifference(reference.plane(KEST_CHAN_A), planeOf(decoded, KEST_CHAN_A)), "");
    }
    if (c.format == KEST_PIXEL_FORMAT_YUV400) {
        EXPECT_EQ(planeDifference(reference.plane(KEST_CHAN_Y), planeOf(decoded, KEST_CHAN_Y)), "");
    } else {
        std::vector<uint16_t> heif;
        ASSERT_TRUE(heifRGB(path, c.alpha, c.depth, &heif, &error)) << error;
        const std::vector<uint16_t> ours = ourRGB(decoded, c.alpha);
        // Has to come before psnr, and also catches a conversion in ourRGB that failed and
        // returned nothing.
        ASSERT_EQ(heif.size(), ours.size());
        EXPECT_GT(psnr(heif, ours, c.depth), c.format == KEST_PIXEL_FORMAT_YUV444 ? 40.0 : 30.0);
    }

    // dav1d and libaom on the raw bytes of each coded item.
    HeifLayout layout;
    ASSERT_TRUE(readHeifLayout(path, &layout, &error)) << error;
    // An 'auxl' reference points from the alpha item to the picture it belongs to, so alpha is
    // found by asking which items refer to the primary one.
    const std::vector<uint32_t> alphaItems = layout.referencingTo(layout.primaryItemID, "auxl");
    ASSERT_EQ(alphaItems.size(), c.alpha ? 1u : 0u);
    struct Coded {
        uint32_t id;
        PackedFrame expected;
    };
    // The expected planes are those this library decoded, already compared with the source above.
    std::vector<Coded> coded = { { layout.primaryItemID, packedFrameOf(decoded) } };
    if (c.alpha) {
        coded.push_back({ alphaItems[0], alphaFrameOf(decoded) });
    }
    for (const Coded & item : coded) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(layout.itemBytes(item.id, file, &bytes));
        // Both decoders get the item's bytes alone, without the container, so a fault in the coded
        // data is not hidden by the way a file reader treats it.
        for (auto decode : { decodeWithDav1d, decodeWithLibaom }) {
            PackedFrame frame;
            ASSERT_TRUE(decode(bytes, &frame, &error)) << error;
            EXPECT_EQ(frameDifference(frame, item.expected), "") << "item " << item.id;
        }
    }
}

// Names each instance after its table row, so a failure shows the depth and format instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Table, EncodeRoundTrip, testing::ValuesIn(kCases), [](const testing::TestParamInfo<RoundTripCase> & info) {
    return std::string(info.param.name);
});

} // namespace
} // namespace kest_test
