// The sample-transform part of a file description: a 'sato' item's expression in postfix form,
// read from its payload without touching the parsed model (the decoder's item caches included).
#include <cstdio>
#include <cstring>

#include "core/diagnostics.h"
#include "core/result.h"
#include "decode/describe.h"
#include "decode/item_data.h"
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

kestResult parseExpression(const kestDecoderItem & item, uint32_t inputCount, kestIO * io, kestSampleTransformExpression * expression, kestDiagnostics * diag)
{
    if (item.size > kLargestPayloadRead) {
        kestDiagnosticsPrintf(diag, "Item ID %u is too large for a sample transform payload [%zu bytes]", item.id, static_cast<size_t>(item.size));
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    // Bytes of our own, so that describing leaves the decoder's record of the item untouched.
    kestItemBytes bytes = {};
    kestROData payload = {};
    kestResult result = kestItemBytesRead(&bytes, &item, io, &payload, 0, 0, diag);
    if (result == KEST_RESULT_OK) {
        result = kestParseSampleTransformPayload(payload.data, static_cast<size_t>(payload.size), inputCount, expression, diag);
    }
    kestItemBytesFree(&bytes);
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
