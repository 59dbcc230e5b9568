// The payload of a 'grid' derived image item (ISO/IEC 23008-12, 6.6.2.3), read and written, and
// the MIAF rules for tile sizes that the reader and the writer both apply.
#include "container/grid_payload.h"

#include "container/stream.h"
#include "container/write_stream.h"
#include "core/diagnostics.h"
#include "core/image.h"
#include "core/result.h"

namespace {

constexpr uint32_t kMinTileSize = 64; // MIAF (ISO/IEC 23000-22), 7.3.11.4.2

// The narrow case reads into a local because the stream fills a uint16_t, then widens it, so the
// caller handles one type for both forms.
bool readOutputSize(kestROStream * stream, bool largeSizes, uint32_t * value)
{
    if (largeSizes) {
        return kestROStreamReadU32(stream, value);
    }
    uint16_t narrow = 0;
    if (!kestROStreamReadU16(stream, &narrow)) {
        return false;
    }
    *value = narrow;
    return true;
}

} // namespace

// The fields go into grid as they are read, before the later checks, so a failed call can leave it
// partly filled; use it only after KEST_RESULT_OK.
kestResult kestGridPayloadRead(const kestROData & payload, uint32_t imageSizeLimit, uint32_t imageDimensionLimit, kestImageGrid * grid, kestDiagnostics * diag)
{
    kestROData raw = payload;
    kestROStream stream;
    kestROStreamStart(&stream, &raw, diag, "Box[grid]");

    uint8_t version = 0;
    KEST_CHECK_ERR(kestROStreamRead(&stream, &version, 1), KEST_RESULT_BMFF_PARSE_FAILED);
    if (version != 0) {
        kestDiagnosticsPrintf(diag, "Box[grid] has unsupported version [%u]", version);
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    uint8_t flags = 0;
    uint8_t rowsMinusOne = 0;
    uint8_t columnsMinusOne = 0;
    KEST_CHECK_ERR(kestROStreamRead(&stream, &flags, 1), KEST_RESULT_BMFF_PARSE_FAILED);
    KEST_CHECK_ERR(kestROStreamRead(&stream, &rowsMinusOne, 1), KEST_RESULT_BMFF_PARSE_FAILED);
    KEST_CHECK_ERR(kestROStreamRead(&stream, &columnsMinusOne, 1), KEST_RESULT_BMFF_PARSE_FAILED);
    // A stored byte of 0 to 255 means 1 to 256, so neither count can be zero and the largest does
    // not fit in the byte it came from.
    grid->rows = static_cast<uint32_t>(rowsMinusOne) + 1;
    grid->columns = static_cast<uint32_t>(columnsMinusOne) + 1;

    const bool largeSizes = (flags & 1) != 0;
    KEST_CHECK_ERR(readOutputSize(&stream, largeSizes, &grid->outputWidth), KEST_RESULT_BMFF_PARSE_FAILED);
    KEST_CHECK_ERR(readOutputSize(&stream, largeSizes, &grid->outputHeight), KEST_RESULT_BMFF_PARSE_FAILED);
    if (grid->outputWidth == 0 || grid->outputHeight == 0) {
        kestDiagnosticsPrintf(diag, "Grid box contains illegal dimensions: [%u x %u]", grid->outputWidth, grid->outputHeight);
        return KEST_RESULT_INVALID_IMAGE_GRID;
    }
    // A grid over the caller's limits may still be well formed, so it is reported as not
    // implemented, whereas a zero size above is an invalid grid.
    if (kestDimensionsTooLarge(grid->outputWidth, grid->outputHeight, imageSizeLimit, imageDimensionLimit)) {
        kestDiagnosticsPrintf(diag, "Grid box dimensions are too large: [%u x %u]", grid->outputWidth, grid->outputHeight);
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    // The payload must end with the height: 8 bytes in all with 16-bit sizes (4 + 2 + 2), 12 with
    // 32-bit ones (4 + 4 + 4).
    if (kestROStreamRemainingBytes(&stream) != 0) {
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    return KEST_RESULT_OK;
}

kestResult kestGridPayloadWrite(kestRWData * payload, uint32_t cols, uint32_t rows, uint32_t width, uint32_t height)
{
    kestRWStream stream;
    kestRWStreamInit(&stream, payload);
    // One flag covers both sizes, so a 70000 x 100 grid writes its height in 32 bits as well.
    // 65535 still fits the narrow form.
    const bool wide = width > 0xFFFF || height > 0xFFFF;
    KEST_CHECK_RESULT(kestRWStreamWriteU8(&stream, 0));
    KEST_CHECK_RESULT(kestRWStreamWriteU8(&stream, wide ? 1 : 0));
    // Rows are stored before columns, the reverse of the parameter order. Both must be 1 to 256,
    // since the cast keeps only the low eight bits: 256 is stored as 255, but 257 would be stored
    // as 0.
    KEST_CHECK_RESULT(kestRWStreamWriteU8(&stream, static_cast<uint8_t>(rows - 1)));
    KEST_CHECK_RESULT(kestRWStreamWriteU8(&stream, static_cast<uint8_t>(cols - 1)));
    if (wide) {
        KEST_CHECK_RESULT(kestRWStreamWriteU32(&stream, width));
        KEST_CHECK_RESULT(kestRWStreamWriteU32(&stream, height));
    } else {
        KEST_CHECK_RESULT(kestRWStreamWriteU16(&stream, static_cast<uint16_t>(width)));
        KEST_CHECK_RESULT(kestRWStreamWriteU16(&stream, static_cast<uint16_t>(height)));
    }
    kestRWStreamTruncate(&stream);
    return KEST_RESULT_OK;
}

kestBool kestAreGridDimensionsValid(kestPixelFormat yuvFormat,
                                    uint32_t imageW,
                                    uint32_t imageH,
                                    uint32_t tileW,
                                    uint32_t tileH,
                                    kestDiagnostics * diag)
{
    if (tileW < kMinTileSize || tileH < kMinTileSize) {
        kestDiagnosticsPrintf(diag,
                              "Grid image tile width (%u) or height (%u) cannot be smaller than 64. See MIAF (ISO/IEC 23000-22:2019), "
                              "Section 7.3.11.4.2",
                              tileW, tileH);
        return KEST_FALSE;
    }
    // Tiles must not split a subsampled chroma sample.
    const bool horizontallySubsampled = yuvFormat == KEST_PIXEL_FORMAT_YUV420 || yuvFormat == KEST_PIXEL_FORMAT_YUV422;
    // 4:2:2 halves the chroma width only, so its heights may be odd; 4:2:0 halves both.
    const bool verticallySubsampled = yuvFormat == KEST_PIXEL_FORMAT_YUV420;
    // The OR of two numbers is odd when either of them is, so one test covers image and tile. An
    // image width of 130 with a tile width of 65 gives 195, which is odd and refused for 4:2:0 and
    // 4:2:2.
    if ((horizontallySubsampled && ((imageW | tileW) & 1)) || (verticallySubsampled && ((imageH | tileH) & 1))) {
        kestDiagnosticsPrintf(diag,
                              "Grid image width (%u) or height (%u) or tile width (%u) or height (%u) shall be even if chroma is "
                              "subsampled in that dimension. See MIAF (ISO/IEC 23000-22:2019), Section 7.3.11.4.2",
                              imageW, imageH, tileW, tileH);
        return KEST_FALSE;
    }
    return KEST_TRUE;
}
