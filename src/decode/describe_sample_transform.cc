// The sample-transform part of a file description: a 'sato' item's expression in postfix form,
// read from its payload without touching the parsed model (the decoder's item caches included).
#include <cstdio>
#include <cstring>

#include "core/diagnostics.h"
#include "core/result.h"
#include "decode/describe.h"
#include "container/sample_transform_payload.h"

namespace {

// A 'sato' payload holds at most 255 tokens of 5 bytes after its header; anything far larger is
// not a payload worth reading.
constexpr uint64_t kLargestPayloadRead = 64 * 1024;

// Operators as a reader of C would write them; the functions by name.
const char * operatorText(uint32_t type)
{
    switch (type) {
        case KEST_SAMPLE_TRANSFORM_NEGATION:
            return "neg";
        case KEST_SAMPLE_TRANSFORM_ABSOLUTE:
            return "abs";
        case KEST_SAMPLE_TRANSFORM_NOT:
            return "~";
        case KEST_SAMPLE_TRANSFORM_LOG2:
            return "log2";
        case KEST_SAMPLE_TRANSFORM_SUM:
            return "+";
        case KEST_SAMPLE_TRANSFORM_DIFFERENCE:
            return "-";
        case KEST_SAMPLE_TRANSFORM_PRODUCT:
            return "*";
        case KEST_SAMPLE_TRANSFORM_QUOTIENT:
            return "/";
        case KEST_SAMPLE_TRANSFORM_AND:
            return "&";
        case KEST_SAMPLE_TRANSFORM_OR:
            return "|";
        case KEST_SAMPLE_TRANSFORM_XOR:
            return "^";
        case KEST_SAMPLE_TRANSFORM_POW:
            return "pow";
        case KEST_SAMPLE_TRANSFORM_MIN:
            return "min";
        case KEST_SAMPLE_TRANSFORM_MAX:
            return "max";
        default:
            return "?";
    }
}

// One token as text ("-12", "in2", "+"); at most 12 characters.
void tokenText(const kestSampleTransformToken & token, char text[16])
{
    if (token.type == KEST_SAMPLE_TRANSFORM_CONSTANT) {
        snprintf(text, 16, "%d", token.constant);
    } else if (token.type == KEST_SAMPLE_TRANSFORM_INPUT_IMAGE_ITEM_INDEX) {
        snprintf(text, 16, "in%u", static_cast<unsigned>(token.inputImageItemIndex));
    } else {
        snprintf(text, 16, "%s", operatorText(token.type));
    }
}

const char * postfixText(kestDescriptionStorage * storage, const kestSampleTransformExpression & expression)
{
    // Each token takes at most 12 characters and a separator.
    char * text = kestDescriptionMake<char>(storage, static_cast<size_t>(expression.count) * 13 + 1);
    if (!text) {
        return nullptr;
    }
    size_t length = 0;
    for (uint32_t i = 0; i < expression.count; ++i) {
        char token[16];
        tokenText(*kestArrayAt<kestSampleTransformToken>(&expression, i), token);
        if (i > 0) {
            text[length++] = ' ';
        }
        const size_t tokenLength = strlen(token);
        memcpy(text + length, token, tokenLength);
        length += tokenLength;
    }
    text[length] = '\0';
    return text;
}

// The bytes of one extent from the 'idat' or the source.
kestResult readExtent(const kestDecoderItem & item, kestIO * io, const kestExtent & extent, kestROData * out, kestDiagnostics * diag)
{
    if (item.idatStored) {
        const kestRWData & idat = item.meta->idat;
        if (extent.offset > idat.size || extent.size > idat.size - extent.offset) {
            kestDiagnosticsPrintf(diag, "Item ID %u has impossible extent in idat buffer", item.id);
            return KEST_RESULT_BMFF_PARSE_FAILED;
        }
        *out = { idat.data + extent.offset, extent.size };
        return KEST_RESULT_OK;
    }
    *out = {};
    KEST_CHECK_RESULT(io->read(io, 0, extent.offset, extent.size, out));
    if (out->size < extent.size) {
        kestDiagnosticsPrintf(diag, "Item ID %u tried to read %zu bytes, but only received %zu bytes", item.id, static_cast<size_t>(extent.size),
                              static_cast<size_t>(out->size));
        return KEST_RESULT_TRUNCATED_DATA;
    }
    return KEST_RESULT_OK;
}

// The item's extents one after another into payload (kestAlloc'd, item.size bytes).
kestResult readPayload(const kestDecoderItem & item, kestIO * io, uint8_t ** payload, kestDiagnostics * diag)
{
    if (item.extents.count == 0) {
        kestDiagnosticsPrintf(diag, "Item ID %u has zero extents", item.id);
        return KEST_RESULT_TRUNCATED_DATA;
    }
    if (item.size > kLargestPayloadRead) {
        kestDiagnosticsPrintf(diag, "Item ID %u is too large for a sample transform payload [%zu bytes]", item.id, static_cast<size_t>(item.size));
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    *payload = static_cast<uint8_t *>(kestAlloc(static_cast<size_t>(item.size) + 1));
    if (!*payload) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    uint64_t gathered = 0;
    for (uint32_t i = 0; i < item.extents.count; ++i) {
        kestROData chunk;
        KEST_CHECK_RESULT(readExtent(item, io, *kestArrayAt<kestExtent>(&item.extents, i), &chunk, diag));
        if (chunk.size > item.size - gathered) {
            return KEST_RESULT_INTERNAL_ERROR; // the extent lengths add up to the item size
        }
        if (chunk.size > 0) {
            memcpy(*payload + gathered, chunk.data, static_cast<size_t>(chunk.size));
        }
        gathered += chunk.size;
    }
    return KEST_RESULT_OK;
}

kestResult parseExpression(const kestDecoderItem & item, uint32_t inputCount, kestIO * io, kestSampleTransformExpression * expression, kestDiagnostics * diag)
{
    uint8_t * payload = nullptr;
    kestResult result = readPayload(item, io, &payload, diag);
    if (result == KEST_RESULT_OK) {
        result = kestParseSampleTransformPayload(payload, static_cast<size_t>(item.size), inputCount, expression, diag);
    }
    kestFree(payload);
    return result;
}

} // namespace

kestResult kestDescribeSampleTransform(kestDescriptionStorage * storage,
                                       const kestDecoderItem & item,
                                       uint32_t inputCount,
                                       kestIO * io,
                                       kestItemDescription * described)
{
    kestSampleTransformExpression expression = {};
    kestDiagnostics diag = {};
    const kestResult result = parseExpression(item, inputCount, io, &expression, &diag);
    if (result == KEST_RESULT_OUT_OF_MEMORY) {
        kestArrayDestroy(&expression);
        return result;
    }
    if (result == KEST_RESULT_OK) {
        described->sampleTransformExpression = postfixText(storage, expression);
        described->sampleTransformTokenCount = expression.count;
        described->sampleTransformError = "";
    } else {
        // Why the payload is unreadable is part of the description, not a failure to describe.
        described->sampleTransformExpression = "";
        described->sampleTransformError =
            kestDescriptionCopyText(storage, diag.error[0] != '\0' ? diag.error : kestResultToString(result), sizeof(diag.error));
    }
    kestArrayDestroy(&expression);
    return described->sampleTransformExpression && described->sampleTransformError ? KEST_RESULT_OK : KEST_RESULT_OUT_OF_MEMORY;
}
