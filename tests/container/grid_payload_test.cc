// The 'grid' payload read and written, and the MIAF tile rules both sides apply.
#include <gtest/gtest.h>

#include <cstdint>

#include "container/grid_payload.h"
#include "kest/kest.h"

namespace {

TEST(GridPayload, WrittenPayloadReadsBack)
{
    // Rows and columns differ in each case, so swapping them would show. 256 columns is the most a
    // byte can hold as count minus one, 65535 is the largest width of the 16-bit form, and 70000
    // needs the 32-bit one.
    const kestImageGrid cases[] = { { 2, 3, 1000, 700 }, { 1, 256, 65535, 64 }, { 4, 1, 70000, 256 } };
    for (const kestImageGrid & c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.columns << " " << c.outputWidth << "x" << c.outputHeight);
        kestRWData payload = {};
        ASSERT_EQ(kestGridPayloadWrite(&payload, c.columns, c.rows, c.outputWidth, c.outputHeight), KEST_RESULT_OK);
        // Four bytes come before the two output dimensions: the payload takes 4 + 2 * 2 = 8 bytes
        // with 16-bit dimensions and 4 + 2 * 4 = 12 with 32-bit ones. One dimension above 65535
        // widens both, as in 70000x256.
        EXPECT_EQ(payload.size, c.outputWidth > 0xFFFF ? 12u : 8u);
        kestImageGrid read = {};
        kestDiagnostics diag = {};
        const kestROData bytes = { payload.data, payload.size };
        EXPECT_EQ(kestGridPayloadRead(bytes, KEST_DEFAULT_IMAGE_SIZE_LIMIT, 0, &read, &diag), KEST_RESULT_OK) << diag.error;
        EXPECT_EQ(read.rows, c.rows);
        EXPECT_EQ(read.columns, c.columns);
        EXPECT_EQ(read.outputWidth, c.outputWidth);
        EXPECT_EQ(read.outputHeight, c.outputHeight);
        kestRWDataFree(&payload);
    }
}

struct DimensionsCase {
    kestPixelFormat format;
    uint32_t imageW, imageH, tileW, tileH;
    bool valid;
};

TEST(GridDimensions, MiafTileRules)
{
    // Tiles must be at least 64 in both directions, and a subsampled direction needs even image
    // and tile sizes. So 4:2:0 needs widths and heights even, 4:2:2 only the widths (height 1001
    // with tile height 511 passes), and 4:4:4 and monochrome neither.
    const DimensionsCase cases[] = {
        { KEST_PIXEL_FORMAT_YUV420, 1000, 1000, 512, 512, true },  { KEST_PIXEL_FORMAT_YUV444, 128, 128, 63, 64, false },
        { KEST_PIXEL_FORMAT_YUV444, 128, 128, 64, 63, false },     { KEST_PIXEL_FORMAT_YUV444, 64, 64, 64, 64, true },
        { KEST_PIXEL_FORMAT_YUV420, 1001, 1000, 512, 512, false }, { KEST_PIXEL_FORMAT_YUV444, 1001, 1000, 512, 512, true },
        { KEST_PIXEL_FORMAT_YUV420, 1000, 1001, 512, 512, false }, { KEST_PIXEL_FORMAT_YUV420, 1000, 1000, 512, 511, false },
        { KEST_PIXEL_FORMAT_YUV422, 1000, 1001, 512, 511, true },  { KEST_PIXEL_FORMAT_YUV422, 1000, 1000, 511, 512, false },
        { KEST_PIXEL_FORMAT_YUV400, 1001, 1001, 511, 511, true },
    };
    for (const DimensionsCase & c : cases) {
        SCOPED_TRACE(testing::Message() << kestPixelFormatToString(c.format) << " " << c.imageW << "x" << c.imageH << " tiles " << c.tileW
                                        << "x" << c.tileH);
        kestDiagnostics diag = {};
        EXPECT_EQ(kestAreGridDimensionsValid(c.format, c.imageW, c.imageH, c.tileW, c.tileH, &diag), c.valid ? KEST_TRUE : KEST_FALSE);
        // A message must be there exactly when the grid is refused.
        EXPECT_EQ(diag.error[0] == '\0', c.valid);
    }
    kestDiagnostics diag = {};
    kestAreGridDimensionsValid(KEST_PIXEL_FORMAT_YUV444, 128, 128, 63, 64, &diag);
    EXPECT_STREQ(diag.error,
                 "Grid image tile width (63) or height (64) cannot be smaller than 64. See MIAF (ISO/IEC 23000-22:2019), Section 7.3.11.4.2");
    // Cleared so that the comparison sees only the text of the second call.
    diag = {};
    kestAreGridDimensionsValid(KEST_PIXEL_FORMAT_YUV420, 1001, 1000, 512, 512, &diag);
    EXPECT_STREQ(diag.error, "Grid image width (1001) or height (1000) or tile width (512) or height (512) shall be even if chroma is "
                             "subsampled in that dimension. See MIAF (ISO/IEC 23000-22:2019), Section 7.3.11.4.2");
}

} // namespace
