/*
 * Checks how a codec choice and capability flags resolve to a library, and that the lookups agree
 * with one another. One table drives kestCodecName, kestCodecIsAvailable and kestCodecCreate, so a
 * name, an availability answer and a created record must tell the same story. Other tests cover
 * exact name matching and the combined version string. The last one makes creation fail at one
 * allocation after another and expects an out-of-memory result with no codec handed back.
 */
#include <gtest/gtest.h>

#include <aom/aom_codec.h>
#include <cstring>
#include <EbSvtAv1Enc.h>
#include <dav1d/dav1d.h>
#include <string>

#include "codec/aom_internal.h"
#include "codec/codec.h"
#include "support/alloc_failure.h"

TEST(CodecRegistry, ChoiceAndFlagsPickTheLibrary)
{
    struct Case {
        kestCodecChoice choice;
        uint32_t flags;
        const char * name; // null: unavailable
    };
    // AUTO depends on the flags: decoding alone gives dav1d, while 3 gives aom, because dav1d and
    // svt both refuse 3 when named outright. The value 5 contains the bit 4, which is refused for
    // aom as well, so one unsupported bit rejects the whole request.
    const Case cases[] = {
        { KEST_CODEC_CHOICE_AUTO, KEST_CODEC_FLAG_CAN_DECODE, "dav1d" },
        { KEST_CODEC_CHOICE_AUTO, 0, "dav1d" },
        { KEST_CODEC_CHOICE_AUTO, KEST_CODEC_FLAG_CAN_ENCODE, "aom" },
        { KEST_CODEC_CHOICE_AUTO, 3, "aom" },
        { KEST_CODEC_CHOICE_AOM, KEST_CODEC_FLAG_CAN_DECODE, "aom" },
        { KEST_CODEC_CHOICE_AOM, 3, "aom" },
        { KEST_CODEC_CHOICE_DAV1D, KEST_CODEC_FLAG_CAN_DECODE, "dav1d" },
        { KEST_CODEC_CHOICE_DAV1D, KEST_CODEC_FLAG_CAN_ENCODE, nullptr },
        { KEST_CODEC_CHOICE_DAV1D, 3, nullptr },
        { KEST_CODEC_CHOICE_SVT, KEST_CODEC_FLAG_CAN_ENCODE, "svt" },
        { KEST_CODEC_CHOICE_SVT, KEST_CODEC_FLAG_CAN_DECODE, nullptr },
        { KEST_CODEC_CHOICE_SVT, 3, nullptr },
        { 4, KEST_CODEC_FLAG_CAN_ENCODE, nullptr },
        { KEST_CODEC_CHOICE_AOM, 4, nullptr },
        { KEST_CODEC_CHOICE_AUTO, 5, nullptr },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << "choice " << c.choice << " flags " << c.flags);
        const char * name = kestCodecName(c.choice, c.flags);
        if (!c.name) {
            EXPECT_EQ(name, nullptr);
        } else {
            EXPECT_STREQ(name, c.name);
        }
        EXPECT_EQ(kestCodecIsAvailable(c.choice, c.flags), c.name ? KEST_TRUE : KEST_FALSE);

        kestCodec * codec = reinterpret_cast<kestCodec *>(&name); // not null, to see it cleared
        const kestResult result = kestCodecCreate(c.choice, c.flags, &codec);
        // An unavailable case ends here, as there is no record to inspect or destroy.
        if (!c.name) {
            EXPECT_EQ(result, KEST_RESULT_NO_CODEC_AVAILABLE);
            EXPECT_EQ(codec, nullptr);
            continue;
        }
        ASSERT_EQ(result, KEST_RESULT_OK);
        ASSERT_NE(codec, nullptr);
        ASSERT_NE(codec->internal, nullptr);
        ASSERT_NE(codec->destroy, nullptr);
        // The adapter behind the record is the one the name says.
        EXPECT_EQ(codec->getNextImage == kestAOMCodecGetNextImage, strcmp(c.name, "aom") == 0);
        kestCodecDestroy(codec);
    }
    kestCodecDestroy(nullptr);
}

TEST(CodecRegistry, ChoiceFromNameIsExact)
{
    EXPECT_EQ(kestCodecChoiceFromName("aom"), KEST_CODEC_CHOICE_AOM);
    EXPECT_EQ(kestCodecChoiceFromName("dav1d"), KEST_CODEC_CHOICE_DAV1D);
    EXPECT_EQ(kestCodecChoiceFromName("svt"), KEST_CODEC_CHOICE_SVT);
    // Near misses in case, trailing space or prefix must all fall back to AUTO. "auto" gives the
    // same result as an unknown name.
    for (const char * other : { "AOM", "Dav1d", "dav1d ", "", "auto", "libaom", "SVT", "svt-av1" }) {
        EXPECT_EQ(kestCodecChoiceFromName(other), KEST_CODEC_CHOICE_AUTO) << other;
    }
}

TEST(CodecRegistry, VersionsListEveryLibrary)
{
    char versions[256];
    memset(versions, 'x', sizeof(versions));
    kestCodecVersions(versions);
    // The order of the libraries and the separators are part of the expected text, so adding or
    // moving a library changes this string.
    EXPECT_EQ(std::string(versions), std::string("dav1d [dec]:") + dav1d_version() + ", aom [enc/dec]:" + aom_codec_version_str() +
                                         ", svt [enc]:" + svt_av1_get_version());
}

TEST(CodecRegistry, CreationSurvivesAllocationFailure)
{
    struct Choice {
        kestCodecChoice choice;
        uint32_t flags;
    };
    for (const Choice c : { Choice{ KEST_CODEC_CHOICE_AOM, KEST_CODEC_FLAG_CAN_DECODE },
                            Choice{ KEST_CODEC_CHOICE_DAV1D, KEST_CODEC_FLAG_CAN_DECODE },
                            Choice{ KEST_CODEC_CHOICE_SVT, KEST_CODEC_FLAG_CAN_ENCODE } }) {
        const kestCodecChoice choice = c.choice;
        // A first run without failures counts the allocations, which sets the range for the loop
        // below.
        const uint64_t allocations = countAllocations([&] {
            kestCodec * codec = nullptr;
            EXPECT_EQ(kestCodecCreate(choice, c.flags, &codec), KEST_RESULT_OK);
            kestCodecDestroy(codec);
        });
        // With a count of zero the loop would not run and the test would pass without checking
        // anything.
        ASSERT_GT(allocations, 0u);
        // Counts from 1 up to and including the total, so with 3 allocations creation is tried
        // three times, failing at a later point each time.
        for (uint64_t n = 1; n <= allocations; ++n) {
            ScopedAllocationFailure failure(n);
            kestCodec * codec = nullptr;
            EXPECT_EQ(kestCodecCreate(choice, c.flags, &codec), KEST_RESULT_OUT_OF_MEMORY) << "allocation " << n;
            EXPECT_EQ(codec, nullptr);
        }
    }
}
