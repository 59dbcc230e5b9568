#include "sample_transform_report.h"

#include <cstdio>
#include <string>
#include <vector>

#include "decode/item_data.h"
#include "encode/sample_transform.h"

using Json = nlohmann::ordered_json;

namespace {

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

std::string postfixText(const kestSampleTransformExpression & expression)
{
    std::string text;
    for (uint32_t i = 0; i < expression.count; ++i) {
        const kestSampleTransformToken * token = kestArrayAt<kestSampleTransformToken>(&expression, i);
        if (!text.empty()) {
            text += ' ';
        }
        if (token->type == KEST_SAMPLE_TRANSFORM_CONSTANT) {
            text += std::to_string(token->constant);
        } else if (token->type == KEST_SAMPLE_TRANSFORM_INPUT_IMAGE_ITEM_INDEX) {
            text += "in" + std::to_string(token->inputImageItemIndex);
        } else {
            text += operatorText(token->type);
        }
    }
    return text;
}

// The items whose 'dimg' reference from item lists them, in that list's order.
std::vector<uint32_t> inputsOf(const kestDecoderItem & item, const kestMeta & meta)
{
    std::vector<uint32_t> inputs;
    for (uint32_t i = 0; i < meta.items.count; ++i) {
        const kestDecoderItem * input = *kestArrayAt<kestDecoderItem *>(&meta.items, i);
        if (input->dimgForID != item.id) {
            continue;
        }
        if (input->dimgIdx >= inputs.size()) {
            inputs.resize(input->dimgIdx + 1, 0);
        }
        inputs[input->dimgIdx] = input->id;
    }
    return inputs;
}

} // namespace

Json sampleTransformJson(kestDecoderItem * item, const kestMeta & meta, kestIO * io)
{
    const std::vector<uint32_t> inputs = inputsOf(*item, meta);
    Json json = { { "inputs", inputs } };
    kestDiagnostics diag = {};
    kestROData payload = { nullptr, 0 };
    kestItemBytes bytes = {};
    kestResult result = kestItemBytesRead(&bytes, item, io, &payload, 0, 0, &diag);
    kestSampleTransformExpression expression = {};
    if (result == KEST_RESULT_OK) {
        result = kestParseSampleTransformPayload(payload.data, static_cast<size_t>(payload.size), static_cast<uint32_t>(inputs.size()),
                                                 &expression, &diag);
    }
    if (result == KEST_RESULT_OK) {
        json["expression"] = postfixText(expression);
        json["tokens"] = expression.count;
    } else {
        json["error"] = diag.error[0] != '\0' ? std::string(diag.error) : std::string(kestResultToString(result));
    }
    kestArrayDestroy(&expression);
    kestItemBytesFree(&bytes);
    return json;
}

void printSampleTransform(const Json & sampleTransform)
{
    std::string inputs;
    for (const Json & id : sampleTransform["inputs"]) {
        inputs += (inputs.empty() ? "" : ", ") + std::to_string(id.get<uint32_t>());
    }
    printf("          sample transform of items %s: ", inputs.c_str());
    if (sampleTransform.contains("expression")) {
        printf("%s\n", sampleTransform["expression"].get<std::string>().c_str());
    } else {
        printf("unreadable (%s)\n", sampleTransform["error"].get<std::string>().c_str());
    }
}
