// Colour codes, levels and sizes that a decoded AV1 frame carries straight from its bitstream may
// lie outside the codec libraries' enums. Both adapters must pass them on as plain numbers: a
// fuzz finding with matrix coefficients 129 once made the libaom adapter load 129 as
// aom_matrix_coefficients_t (undefined behaviour, caught by the sanitizer build).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/memory.h"
#include "kest/kest.h"
#include "support/corpus.h"

using namespace kest_test;

namespace {

using DecoderPtr = Owned<kestDecoder, kestDecoderDestroy>;

// Inputs that once found a fault: KEST_TEST_FUZZ_FINDINGS, or fuzz-findings beside the corpus.
std::string findingPath(const std::string & name)
{
    const char * fromEnvironment = std::getenv("KEST_TEST_FUZZ_FINDINGS");
    const std::string directory = fromEnvironment ? fromEnvironment : corpusDirectory() + "/../fuzz-findings";
    return directory + "/" + name;
}

struct Decoded {
    kestResult result;
    uint16_t cicp[3];
};

Decoded decodeFirstImage(const std::vector<uint8_t> & file, kestCodecChoice choice)
{
    DecoderPtr decoder(kestDecoderCreate());
    EXPECT_TRUE(decoder);
    decoder->codecChoice = choice;
    Decoded decoded = { kestDecoderSetIOMemory(decoder.get(), file.data(), file.size()), { 0, 0, 0 } };
    if (decoded.result == KEST_RESULT_OK) {
        decoded.result = kestDecoderParse(decoder.get());
    }
    if (decoded.result == KEST_RESULT_OK) {
        decoded.result = kestDecoderNextImage(decoder.get());
    }
    decoded.cicp[0] = decoder->image->colorPrimaries;
    decoded.cicp[1] = decoder->image->transferCharacteristics;
    decoded.cicp[2] = decoder->image->matrixCoefficients;
    return decoded;
}

TEST(BitstreamValues, ColourCodesOutsideTheLibraryEnumsPassThrough)
{
    std::vector<uint8_t> file;
    const std::string path = findingPath("aom-matrix-coefficients-129.avif");
    if (!readFile(path, &file)) {
        GTEST_SKIP() << "no fuzz finding at " << path;
    }
    const Decoded withAOM = decodeFirstImage(file, KEST_CODEC_CHOICE_AOM);
    const Decoded withDav1d = decodeFirstImage(file, KEST_CODEC_CHOICE_DAV1D);
    EXPECT_EQ(withAOM.result, withDav1d.result) << kestResultToString(withAOM.result) << " / " << kestResultToString(withDav1d.result);
    if (withAOM.result == KEST_RESULT_OK && withDav1d.result == KEST_RESULT_OK) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(withAOM.cicp[i], withDav1d.cicp[i]) << i;
        }
    }
}

} // namespace
