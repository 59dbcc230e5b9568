// The gain map part of `kest info`: every tone-map number, as fractions and as decimals.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "kest/kest.h"

// One record per channel (three, equal when the file stores one): gainMapMin, gainMapMax,
// gainMapGamma, baseOffset and alternateOffset as [numerator, denominator], and their decimal
// values under "values".
nlohmann::ordered_json gainMapChannelsJson(const kestGainMap & gainMap);
// A headroom fraction of that JSON ([numerator, denominator], log2 of a peak over SDR white) as a
// decimal: "0", "2.3".
std::string headroomText(const nlohmann::ordered_json & fraction);
// The lines under "Gain map:" in the text form, from the JSON of info.cc.
void printGainMapChannels(const nlohmann::ordered_json & gainMap);
