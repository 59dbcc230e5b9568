// Every corpus file decoded through the whole decoder with libaom and with dav1d: both must give
// the same frames, sample for sample, including layered images and film grain.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "support/corpus.h"

namespace kest_test {
namespace {

using DecoderPtr = std::unique_ptr<kestDecoder, decltype(&kestDecoderDestroy)>;

// The first differing sample of two decoded images, described; empty when they agree.
std::string firstDifference(const kestImage * a, const kestImage * b)
{
    // Comes first because the row loop below takes its sizes from a alone; with unequal shapes it
    // could read past the end of b's planes.
    if (a->width != b->width || a->height != b->height || a->depth != b->depth || a->yuvFormat != b->yuvFormat) {
        return "different size, depth or format";
    }
    if (a->yuvRange != b->yuvRange || a->colorPrimaries != b->colorPrimaries || a->transferCharacteristics != b->transferCharacteristics ||
        a->matrixCoefficients != b->matrixCoefficients) {
        return "different range or CICP";
    }
    const size_t bytesPerSample = a->depth > 8 ? 2 : 1;
    for (kestChannelIndex channel : { KEST_CHAN_Y, KEST_CHAN_U, KEST_CHAN_V, KEST_CHAN_A }) {
        const uint8_t * planeA = kestImagePlane(a, channel);
        const uint8_t * planeB = kestImagePlane(b, channel);
        // A plane missing on one side counts as a difference. After this check both are null or
        // both are set, so testing planeA alone is enough to skip an absent channel.
        if ((planeA == nullptr) != (planeB == nullptr)) {
            return "channel " + std::to_string(channel) + " present in one only";
        }
        if (!planeA) {
            continue;
        }
        // Covers the samples and leaves out row padding, whose content may differ between
        // libraries. A 40-sample row at depth 10 compares 80 bytes. For the same reason each image
        // steps by its own row bytes.
        const size_t rowSize = kestImagePlaneWidth(a, channel) * bytesPerSample;
        for (uint32_t y = 0; y < kestImagePlaneHeight(a, channel); ++y) {
            if (memcmp(planeA + static_cast<size_t>(y) * kestImagePlaneRowBytes(a, channel),
                       planeB + static_cast<size_t>(y) * kestImagePlaneRowBytes(b, channel), rowSize) != 0) {
                return "channel " + std::to_string(channel) + " differs in row " + std::to_string(y);
            }
        }
    }
    return {};
}

// Reports the setup or parse result through parsed instead of asserting, since a file that both
// libraries refuse alike still counts as agreement. The decoder is returned even when parsing
// failed, so the caller can read its state.
DecoderPtr openDecoder(const std::vector<uint8_t> & file, kestCodecChoice choice, bool progressive, kestResult * parsed)
{
    DecoderPtr decoder(kestDecoderCreate(), kestDecoderDestroy);
    decoder->codecChoice = choice;
    decoder->allowProgressive = progressive ? KEST_TRUE : KEST_FALSE;
    // Threads change nothing in the output; dav1d gets some to exercise its threaded paths.
    decoder->maxThreads = choice == KEST_CODEC_CHOICE_DAV1D ? 2 : 1;
    *parsed = kestDecoderSetIOMemory(decoder.get(), file.data(), file.size());
    if (*parsed == KEST_RESULT_OK) {
        *parsed = kestDecoderParse(decoder.get());
    }
    return decoder;
}

// Decodes every frame of the file with both libraries in lockstep; returns the frames compared.
int compareDecodes(const std::vector<uint8_t> & file, bool progressive, kestProgressiveState * state)
{
    // Both are assigned inside openDecoder, so they are read only after both decoders have been
    // opened.
    kestResult parsedAOM, parsedDav1d;
    DecoderPtr aom = openDecoder(file, KEST_CODEC_CHOICE_AOM, progressive, &parsedAOM);
    DecoderPtr dav1d = openDecoder(file, KEST_CODEC_CHOICE_DAV1D, progressive, &parsedDav1d);
    EXPECT_EQ(parsedAOM, parsedDav1d);
    *state = aom->progressiveState;
    if (parsedAOM != KEST_RESULT_OK || parsedDav1d != KEST_RESULT_OK) {
        return 0; // refused before any decoding; the parse tests cover why
    }
    // Has no bound of its own: it ends when either decoder returns something other than OK, which
    // includes running out of images, or when two frames differ.
    for (int frame = 0;; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const kestResult fromAOM = kestDecoderNextImage(aom.get());
        const kestResult fromDav1d = kestDecoderNextImage(dav1d.get());
        EXPECT_EQ(fromAOM, fromDav1d) << "libaom: " << aom->diag.error << " / dav1d: " << dav1d->diag.error;
        if (fromAOM != KEST_RESULT_OK || fromDav1d != KEST_RESULT_OK) {
            // The index equals the number of frames that agreed so far. If frames 0 and 1 matched
            // and the third call ends the sequence, frame is 2.
            return frame;
        }
        const std::string difference = firstDifference(aom->image, dav1d->image);
        if (!difference.empty()) {
            ADD_FAILURE() << difference;
            return frame;
        }
    }
}

TEST(BackendAgreement, CorpusDecodesIdenticallyWithLibaomAndDav1d)
{
    const std::vector<std::string> files = corpusFiles();
    if (files.empty()) {
        GTEST_SKIP() << "no corpus at " << corpusDirectory();
    }
    size_t framesCompared = 0;
    for (const std::string & path : files) {
        std::vector<uint8_t> file;
        ASSERT_TRUE(readFile(path, &file));
        const std::string name = corpusRelativePath(path);
        SCOPED_TRACE(name);
        kestProgressiveState state;
        framesCompared += compareDecodes(file, false, &state);
        // The first pass leaves the state found by parsing here. Files offering progressive
        // decoding are decoded again with it allowed, so that their intermediate layers are
        // compared too.
        if (state == KEST_PROGRESSIVE_STATE_AVAILABLE) {
            SCOPED_TRACE("progressive");
            framesCompared += compareDecodes(file, true, &state);
        }
    }
    // Guards against a run that passes without comparing much: refused files add 0, so with 10
    // files at least 11 frames must have matched.
    EXPECT_GT(framesCompared, files.size());
}

} // namespace
} // namespace kest_test
