// Real files with their coded data corrupted or cut short, decoded with each codec: every decode
// must end with a result (a failure names its cause in diag), never read outside the file (each
// variant lives in a heap buffer of exactly its size), never crash or leak (sanitizer build).
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "support/corpus.h"

namespace kest_test {
namespace {

using DecoderPtr = std::unique_ptr<kestDecoder, decltype(&kestDecoderDestroy)>;

constexpr int kCorruptionsPerFile = 8;
constexpr int kCutsPerFile = 4;
constexpr int kMaxImagesPerDecode = 4;

// Small files that between them hold a sequence with alpha, alpha items, thumbnails, layers,
// monochrome and high bit depths.
const char * const kFiles[] = {
    "netflix-avis/alpha_video.avif",
    "microsoft/bbb_alpha_inverted.avif",
    "microsoft/Tomsk_with_thumbnails.avif",
    "xiph/fruits_2layer_thumbsize.avif",
    "microsoft/Monochrome.avif",
    "link-u/fox.profile2.12bpc.yuv444.monochrome.odd-width.odd-height.avif",
    "microsoft/Chimera_8bit_cropped_480x256.avif",
};

bool isDecodeFailure(kestResult result)
{
    return result == KEST_RESULT_DECODE_COLOR_FAILED || result == KEST_RESULT_DECODE_ALPHA_FAILED ||
           result == KEST_RESULT_DECODE_GAIN_MAP_FAILED;
}

// Parses and decodes the first images of bytes, which are copied into a buffer of exactly their
// size; relaxed lets the faults of early writers pass (KEST_STRICT_OLD_WRITER_FAULTS cleared).
void decodeVariant(const std::vector<uint8_t> & bytes, kestCodecChoice codec, bool relaxed, const std::string & what)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    DecoderPtr decoder(kestDecoderCreate(), kestDecoderDestroy);
    decoder->codecChoice = codec;
    decoder->allowProgressive = KEST_TRUE;
    if (relaxed) {
        decoder->strictFlags &= ~static_cast<uint32_t>(KEST_STRICT_OLD_WRITER_FAULTS);
    }
    ASSERT_EQ(kestDecoderSetIOMemory(decoder.get(), exact.get(), bytes.size()), KEST_RESULT_OK);
    kestResult result = kestDecoderParse(decoder.get());
    for (int i = 0; result == KEST_RESULT_OK && i < kMaxImagesPerDecode; ++i) {
        result = kestDecoderNextImage(decoder.get());
        if (isDecodeFailure(result)) {
            EXPECT_NE(decoder->diag.error[0], '\0') << what << ": a decode failure without a message";
        }
    }
    EXPECT_NE(result, KEST_RESULT_INTERNAL_ERROR) << what << ": " << decoder->diag.error;
    if (decoder->imageIndex > 0) {
        result = kestDecoderNthImage(decoder.get(), 0);
        EXPECT_NE(result, KEST_RESULT_INTERNAL_ERROR) << what << ": " << decoder->diag.error;
    }
}

TEST(HostileDecode, CorruptAndTruncatedCodedData)
{
    for (const char * name : kFiles) {
        std::vector<uint8_t> file;
        ASSERT_TRUE(readFile(corpusDirectory() + "/" + name, &file)) << name;
        const std::vector<TopLevelBox> boxes = topLevelBoxes(file);
        const TopLevelBox * mdat = findTopLevelBox(boxes, "mdat");
        ASSERT_NE(mdat, nullptr) << name;
        ASSERT_GT(mdat->contentSize, 16u) << name;

        std::mt19937 random(12345);
        std::uniform_int_distribution<uint64_t> inMedia(mdat->contentOffset, mdat->contentOffset + mdat->contentSize - 1);
        std::vector<std::pair<std::string, std::vector<uint8_t>>> variants;
        for (int c = 0; c < kCorruptionsPerFile; ++c) {
            std::vector<uint8_t> corrupt = file;
            const int flips = 1 + c * 4;
            for (int i = 0; i < flips; ++i) {
                corrupt[inMedia(random)] ^= static_cast<uint8_t>(1u << (random() % 8));
            }
            variants.push_back({ std::string(name) + " corruption " + std::to_string(c), corrupt });
        }
        for (int c = 1; c <= kCutsPerFile; ++c) {
            const uint64_t end = mdat->contentOffset + mdat->contentSize * c / (kCutsPerFile + 1);
            variants.push_back({ std::string(name) + " cut at " + std::to_string(end), std::vector<uint8_t>(file.begin(), file.begin() + end) });
        }
        for (size_t v = 0; v < variants.size(); ++v) {
            const bool relaxed = v % 2 == 1; // every other variant with the early writers' faults let pass
            for (kestCodecChoice codec : { KEST_CODEC_CHOICE_AOM, KEST_CODEC_CHOICE_AUTO }) {
                decodeVariant(variants[v].second, codec, relaxed,
                              variants[v].first + (codec == KEST_CODEC_CHOICE_AOM ? " (aom)" : " (auto)") + (relaxed ? " relaxed" : ""));
            }
        }
    }
}

} // namespace
} // namespace kest_test
