// Gain maps end to end: a corpus picture as the SDR rendition, a brighter, wider-gamut PQ
// rendition made from it here, the gain map computed between them, both written into one AVIF
// file (base, gain map and 'tmap'), read back and applied.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "pixel/color.h"
#include "pixel/gain_map_test_helpers.h"
#include "pixel/transfer.h"
#include "support/command.h"
#include "support/corpus.h"
#include "support/encode_images.h"
#include "support/heif_reference.h"

namespace {

using kest_test::GainMapPtr;
using kest_test::RGBImage;

constexpr uint16_t kBT709 = 1;
constexpr uint16_t kBT2020 = 9;
constexpr uint16_t kSRGB = 13;
constexpr uint16_t kPQ = 16;
constexpr uint32_t kWidth = 96;
constexpr uint32_t kHeight = 64;

// A kWidth x kHeight piece of a corpus picture, tagged BT.709 / sRGB.
kest_test::ImagePtr corpusPiece()
{
    const std::string path = kest_test::corpusDirectory() + "/microsoft/Chimera_8bit_cropped_480x256.avif";
    std::vector<uint8_t> file;
    if (!kest_test::readFile(path, &file)) {
        return nullptr;
    }
    kestResult result;
    kest_test::DecoderPtr decoder = kest_test::decodeFile(file, &result);
    if (result != KEST_RESULT_OK) {
        return nullptr;
    }
    kest_test::ImagePtr view(kestImageCreateEmpty());
    const kestCropRect rect = { 200, 100, kWidth, kHeight };
    kest_test::ImagePtr piece(kestImageCreateEmpty());
    if (kestImageSetViewRect(view.get(), decoder->image, &rect) != KEST_RESULT_OK ||
        kestImageCopy(piece.get(), view.get(), KEST_PLANES_ALL) != KEST_RESULT_OK) {
        return nullptr;
    }
    piece->colorPrimaries = kBT709;
    piece->transferCharacteristics = kSRGB;
    piece->transformFlags = KEST_TRANSFORM_NONE; // the clean aperture belongs to the whole picture
    return piece;
}

// The HDR rendition of an SDR RGB image: highlights up to 8 times brighter, BT.2020, PQ, 16 bits.
// linear receives its linear light as the 16-bit samples hold it.
void makeHDR(const RGBImage & sdr, RGBImage * hdr, std::vector<float> * linear)
{
    kestMatrix3x3 toWide;
    ASSERT_TRUE(kestRGBToRGBMatrix(kBT709, kBT2020, toWide));
    std::vector<uint16_t> samples;
    for (uint32_t y = 0; y < sdr.rgb.height; ++y) {
        for (uint32_t x = 0; x < sdr.rgb.width; ++x) {
            float v[3];
            for (uint32_t c = 0; c < 3; ++c) {
                v[c] = kestToLinearFunction(kSRGB)(sdr.sample(y, x * 4 + c) / 255.0f);
            }
            const float boost = 1.0f + 7.0f * std::max({ v[0], v[1], v[2] });
            for (float & s : v) {
                s *= boost;
            }
            kestLinearRGBConvertColorSpace(v, toWide);
            for (float s : v) {
                const uint16_t q = static_cast<uint16_t>(kestToGammaFunction(kPQ)(s) * 65535.0f + 0.5f);
                samples.push_back(q);
                linear->push_back(kestToLinearFunction(kPQ)(q / 65535.0f));
            }
        }
    }
    hdr->fill(samples);
}

RGBImage * rgbOf(const kestImage * image, uint32_t depth)
{
    RGBImage * rgb = new RGBImage(image->width, image->height, depth, KEST_RGB_FORMAT_RGBA);
    EXPECT_EQ(kestRGBImageAllocatePixels(&rgb->rgb), KEST_RESULT_OK);
    EXPECT_EQ(kestImageYUVToRGB(image, &rgb->rgb), KEST_RESULT_OK);
    return rgb;
}

} // namespace

// The written file holds both renditions: applied at the alternate headroom the result is the HDR
// rendition within half a step of the 8-bit gain map (log range / 510 in log2 of linear light,
// plus 0.001 for the 16-bit PQ output), at headroom 0 it is the SDR base, and libheif opens the
// file as the plain SDR image.
TEST(GainMapFile, ComputeWriteReadApply)
{
    kest_test::ImagePtr sdrImage = corpusPiece();
    ASSERT_NE(sdrImage, nullptr) << "corpus picture missing under " << kest_test::corpusDirectory();
    std::unique_ptr<RGBImage> sdr(rgbOf(sdrImage.get(), 8));
    RGBImage hdr(kWidth, kHeight, 16, KEST_RGB_FORMAT_RGB);
    std::vector<float> hdrLinear;
    makeHDR(*sdr, &hdr, &hdrLinear);

    GainMapPtr gainMap(kestGainMapCreate());
    gainMap->image = kestImageCreate(kWidth, kHeight, 8, KEST_PIXEL_FORMAT_YUV444);
    gainMap->image->yuvRange = KEST_RANGE_FULL;
    gainMap->image->matrixCoefficients = 0;
    kestDiagnostics diag = {};
    ASSERT_EQ(kestRGBImageComputeGainMap(&sdr->rgb, kBT709, kSRGB, &hdr.rgb, kBT2020, kPQ, gainMap.get(), &diag), KEST_RESULT_OK) << diag.error;
    gainMap->altColorPrimaries = kBT2020;
    gainMap->altTransferCharacteristics = kPQ;
    gainMap->altMatrixCoefficients = 9;
    gainMap->altDepth = 16;
    gainMap->altPlaneCount = 3;
    sdrImage->gainMap = gainMap.release();

    kest_test::EncoderPtr encoder(kestEncoderCreate());
    encoder->quality = 100;
    encoder->speed = 9;
    kestResult result;
    const std::vector<uint8_t> file = kest_test::encodeStill(encoder.get(), sdrImage.get(), &result);
    ASSERT_EQ(result, KEST_RESULT_OK) << encoder->diag.error;

    kest_test::DecoderPtr decoder(kestDecoderCreate());
    decoder->imageContentToDecode = KEST_IMAGE_CONTENT_COLOR_AND_ALPHA | KEST_IMAGE_CONTENT_GAIN_MAP;
    ASSERT_EQ(kestDecoderSetIOMemory(decoder.get(), file.data(), file.size()), KEST_RESULT_OK);
    ASSERT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
    ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
    const kestImage * decoded = decoder->image;
    ASSERT_NE(decoded->gainMap, nullptr);
    ASSERT_NE(decoded->gainMap->image, nullptr);
    const float altHeadroom = static_cast<float>(decoded->gainMap->alternateHdrHeadroom.n) / decoded->gainMap->alternateHdrHeadroom.d;
    EXPECT_GT(altHeadroom, 0.5f);

    RGBImage out(0, 0, 16, KEST_RGB_FORMAT_RGB);
    ASSERT_EQ(kestImageApplyGainMap(decoded, decoded->gainMap, altHeadroom, kBT2020, kPQ, &out.rgb, nullptr, &diag), KEST_RESULT_OK) << diag.error;
    // Half a step of the 8-bit gain map in the log domain, as a relative error of linear light.
    double widestRange = 0.0;
    for (int c = 0; c < 3; ++c) {
        const kestSignedFraction lo = decoded->gainMap->gainMapMin[c], hi = decoded->gainMap->gainMapMax[c];
        widestRange = std::max(widestRange, static_cast<double>(hi.n) / hi.d - static_cast<double>(lo.n) / lo.d);
    }
    const double relativeBound = std::exp2(widestRange / 510.0) - 1.0;
    double worstRelative = 0.0;
    uint32_t beyondHalfStep = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t i = 0; i < kWidth * 3; ++i) {
            const float got = kestToLinearFunction(kPQ)(out.sample(y, i) / 65535.0f);
            const float want = hdrLinear[y * kWidth * 3 + i];
            const double error = std::fabs(got - want);
            beyondHalfStep += error > relativeBound * (want + 1.0 / 64) + 0.001;
            worstRelative = std::max(worstRelative, error / (want + 1.0 / 64));
        }
    }
    // Only the outliers the range trimming cuts (at most 0.05% of a channel's values at either end)
    // fall outside half a step, and they stay within 5%.
    EXPECT_LE(beyondHalfStep, kWidth * kHeight * 3 / 1000);
    EXPECT_LE(worstRelative, 0.05);

    RGBImage base(0, 0, 16, KEST_RGB_FORMAT_RGBA);
    ASSERT_EQ(kestImageApplyGainMap(decoded, decoded->gainMap, 0.0f, kBT709, kSRGB, &base.rgb, nullptr, &diag), KEST_RESULT_OK) << diag.error;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t i = 0; i < kWidth * 4; ++i) {
            ASSERT_EQ(base.sample(y, i), sdr->sample(y, i) * 257) << "sample " << i << " of row " << y;
        }
    }

    kest_test::TemporaryDirectory directory;
    const std::string path = directory.file("gain_map.avif");
    FILE * stream = fopen(path.c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    fwrite(file.data(), 1, file.size(), stream);
    fclose(stream);
    kest_test::HeifReference reference;
    std::string error;
    ASSERT_TRUE(reference.decode(path, sdrImage->yuvFormat, &error)) << error;
    EXPECT_EQ(reference.plane(KEST_CHAN_Y).width, kWidth);
    EXPECT_EQ(reference.plane(KEST_CHAN_Y).height, kHeight);
}
