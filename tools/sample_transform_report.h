// The sample-transform part of `kest info`: for a 'sato' item, its inputs in 'dimg' order and its
// expression in postfix form, as in "256 in1 * in2 |".
#pragma once

#include <nlohmann/json.hpp>

#include "kest/kest.h"

// {"inputs": [item IDs], "expression": "...", "tokens": count}, or {"inputs", "error"} when the
// payload cannot be read or parsed (the parser's message), from the item's description.
nlohmann::ordered_json sampleTransformJson(const kestItemDescription & item);
// The line under a 'sato' item in the text form, from that JSON.
void printSampleTransform(const nlohmann::ordered_json & sampleTransform);
