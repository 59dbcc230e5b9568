/*
 * Describes a sample transform as JSON and prints the text form from that same JSON, so both forms
 * carry the same facts.
 */
#include "sample_transform_report.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using Json = nlohmann::ordered_json;

Json sampleTransformJson(const kestItemDescription & item)
{
    // The inputs are the item's 'dimg' references, in order.
    std::vector<uint32_t> inputs;
    for (uint32_t r = 0; r < item.referenceCount; ++r) {
        if (memcmp(item.references[r]->type, "dimg", 4) == 0) {
            // assign replaces the list, so the last 'dimg' reference counts; with none, "inputs"
            // is an empty array.
            inputs.assign(item.references[r]->toIDs, item.references[r]->toIDs + item.references[r]->toIDCount);
        }
    }
    Json json = { { "inputs", inputs } };
    // An empty error string means success. Either "expression" or "error" is set, never both, and
    // printSampleTransform relies on that.
    if (item.sampleTransformError[0] == '\0') {
        json["expression"] = item.sampleTransformExpression;
        json["tokens"] = item.sampleTransformTokenCount;
    } else {
        json["error"] = item.sampleTransformError;
    }
    return json;
}

void printSampleTransform(const Json & sampleTransform)
{
    std::string inputs;
    for (const Json & id : sampleTransform["inputs"]) {
        inputs += (inputs.empty() ? "" : ", ") + std::to_string(id.get<uint32_t>());
    }
    printf("          sample transform of items %s: ", inputs.c_str());
    // On a const JSON object, operator[] needs the key to exist, hence the check before each
    // branch reads its own.
    if (sampleTransform.contains("expression")) {
        printf("%s\n", sampleTransform["expression"].get<std::string>().c_str());
    } else {
        printf("unreadable (%s)\n", sampleTransform["error"].get<std::string>().c_str());
    }
}
