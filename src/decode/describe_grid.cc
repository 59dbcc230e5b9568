// The grid part of a file description: a 'grid' item's rows, columns and output size, read from its
// payload with bytes of its own, so that the parsed model and the decoder's caches stay untouched.
#include <cstring>

#include "container/grid_payload.h"
#include "core/diagnostics.h"
#include "core/result.h"
#include "decode/describe.h"
#include "decode/item_data.h"

namespace {

// A 'grid' payload is 8 or 12 bytes; reading more only to refuse it is not worth the while.
constexpr uint64_t kLargestPayloadRead = 64;

kestResult readGrid(const kestDecoder & decoder, const kestDecoderItem & item, kestImageGrid * grid, kestDiagnostics * diag)
{
    if (item.size > kLargestPayloadRead) {
        kestDiagnosticsPrintf(diag, "Item ID %u is too large for a grid payload [%zu bytes]", item.id, static_cast<size_t>(item.size));
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    kestItemBytes bytes = {};
    kestROData payload = {};
    kestResult result = kestItemBytesRead(&bytes, &item, decoder.io, &payload, 0, 0, diag);
    if (result == KEST_RESULT_OK) {
        result = kestGridPayloadRead(payload, decoder.imageSizeLimit, decoder.imageDimensionLimit, grid, diag);
    }
    kestItemBytesFree(&bytes);
    return result;
}

} // namespace

kestResult kestDescribeGrid(kestDescriptionStorage * storage, const kestDecoder & decoder, const kestDecoderItem & item, kestItemDescription * described)
{
    kestImageGrid grid = {};
    kestDiagnostics diag = {};
    const kestResult result = readGrid(decoder, item, &grid, &diag);
    if (result == KEST_RESULT_OUT_OF_MEMORY) {
        return result;
    }
    if (result == KEST_RESULT_OK) {
        described->gridRows = grid.rows;
        described->gridColumns = grid.columns;
        described->gridOutputWidth = grid.outputWidth;
        described->gridOutputHeight = grid.outputHeight;
        described->gridError = "";
    } else {
        // Why the payload is unreadable is part of the description, not a failure to describe.
        described->gridError = kestDescriptionCopyText(storage, diag.error[0] != '\0' ? diag.error : kestResultToString(result), sizeof(diag.error));
    }
    return described->gridError ? KEST_RESULT_OK : KEST_RESULT_OUT_OF_MEMORY;
}
