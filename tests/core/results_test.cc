/*
 * Pins down the text and numbers the library reports: result names, version, enum names, pixel
 * format properties and diagnostic messages. Values outside the known enums get a fixed fallback
 * instead of an error. Diagnostics keep state between calls: the first message stays until it is
 * cleared, and long text is cut.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/diagnostics.h"
#include "kest/kest.h"

TEST(ResultText, KnownAndUnknownValues)
{
    EXPECT_STREQ(kestResultToString(KEST_RESULT_OK), "OK");
    EXPECT_STREQ(kestResultToString(KEST_RESULT_WAITING_ON_IO), "Waiting on IO");
    EXPECT_STREQ(kestResultToString(KEST_RESULT_INCOMPATIBLE_IMAGE), "The image is incompatible with already encoded images");
    EXPECT_STREQ(kestResultToString(KEST_RESULT_DECODE_SAMPLE_TRANSFORM_FAILED), "Decoding of sample transformed image failed");
    EXPECT_STREQ(kestResultToString(35), "Unknown Error");
    EXPECT_STREQ(kestResultToString(0xFFFFFFFFu), "Unknown Error");
    // Asks only for nonempty text, so a value in the range that gives "Unknown Error" would pass
    // too.
    for (kestResult r = 0; r <= KEST_RESULT_DECODE_SAMPLE_TRANSFORM_FAILED; ++r) {
        EXPECT_GT(std::string(kestResultToString(r)).size(), 0u) << r;
    }
}

TEST(Version, TextAndNumberAgreeWithTheHeader)
{
    const std::string expected = std::to_string(KEST_VERSION_MAJOR) + "." + std::to_string(KEST_VERSION_MINOR) + "." +
                                 std::to_string(KEST_VERSION_PATCH);
    EXPECT_EQ(kestVersion(), expected);
    EXPECT_EQ(kestVersionNumber(), static_cast<uint32_t>(KEST_VERSION));
    // Three decimal digits each for minor and patch: 1.2.3 would give 1002003. At 1000 a part
    // would carry into the next, so 1.1000.0 would equal 2.0.0, hence the two limits below.
    EXPECT_EQ(KEST_VERSION, KEST_VERSION_MAJOR * 1000000 + KEST_VERSION_MINOR * 1000 + KEST_VERSION_PATCH);
    EXPECT_LT(KEST_VERSION_MINOR, 1000);
    EXPECT_LT(KEST_VERSION_PATCH, 1000);
}

TEST(EnumNames, PixelFormatAndProgressiveState)
{
    EXPECT_STREQ(kestPixelFormatToString(KEST_PIXEL_FORMAT_NONE), "Unknown");
    EXPECT_STREQ(kestPixelFormatToString(KEST_PIXEL_FORMAT_YUV444), "YUV444");
    EXPECT_STREQ(kestPixelFormatToString(KEST_PIXEL_FORMAT_YUV400), "YUV400");
    EXPECT_STREQ(kestPixelFormatToString(5), "Unknown");
    EXPECT_STREQ(kestProgressiveStateToString(KEST_PROGRESSIVE_STATE_ACTIVE), "Active");
    EXPECT_STREQ(kestProgressiveStateToString(3), "Unknown");
}

TEST(PixelFormatInfo, TableIncludingOutOfRangeValues)
{
    struct Case {
        kestPixelFormat format;
        kestBool monochrome;
        int32_t shiftX, shiftY;
    };
    // A shift of 1 halves that chroma dimension: 4:2:2 halves the width only, 4:2:0 both.
    // Monochrome has shifts of 1 as well, so they don't tell whether chroma exists.
    const Case cases[] = {
        { KEST_PIXEL_FORMAT_NONE, 0, 0, 0 },   { KEST_PIXEL_FORMAT_YUV444, 0, 0, 0 }, { KEST_PIXEL_FORMAT_YUV422, 0, 1, 0 },
        { KEST_PIXEL_FORMAT_YUV420, 0, 1, 1 }, { KEST_PIXEL_FORMAT_YUV400, 1, 1, 1 }, { 7, 0, 0, 0 },
    };
    for (const Case & c : cases) {
        // Filled with 9, which no row expects, so a field the call leaves unwritten fails even
        // where 0 is expected.
        kestPixelFormatInfo info = { 9, 9, 9 };
        kestGetPixelFormatInfo(c.format, &info);
        EXPECT_EQ(info.monochrome, c.monochrome) << c.format;
        EXPECT_EQ(info.chromaShiftX, c.shiftX) << c.format;
        EXPECT_EQ(info.chromaShiftY, c.shiftY) << c.format;
    }
}

TEST(Diagnostics, FirstMessageWinsUntilCleared)
{
    kestDiagnostics diag;
    // The struct starts uninitialised, and printing keeps any message already there, so clearing
    // has to come first.
    kestDiagnosticsClearError(&diag);
    EXPECT_STREQ(diag.error, "");
    kestDiagnosticsPrintf(&diag, "first %d", 1);
    kestDiagnosticsPrintf(&diag, "second %d", 2);
    EXPECT_STREQ(diag.error, "first 1");
    kestDiagnosticsClearError(&diag);
    kestDiagnosticsPrintf(&diag, "second %d", 2);
    EXPECT_STREQ(diag.error, "second 2");
    // A null diagnostics pointer is accepted and the message dropped.
    kestDiagnosticsPrintf(nullptr, "ignored");
}

TEST(Diagnostics, LongMessageIsCutAt255Characters)
{
    kestDiagnostics diag;
    kestDiagnosticsClearError(&diag);
    const std::string longMessage(300, 'x');
    kestDiagnosticsPrintf(&diag, "%s", longMessage.c_str());
    // Building a string from the array reads up to the terminator, so this also checks that the
    // cut text is terminated.
    EXPECT_EQ(std::string(diag.error), longMessage.substr(0, 255));
}
