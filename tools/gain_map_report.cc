/*
 * Turns the per-channel numbers of a gain map into JSON and prints that JSON as text.
 * gainMapChannelsJson builds the array that printGainMapChannels later finds under "channels", so
 * the key names are the contract between them. Both forms divide through decimal(), which keeps a
 * zero denominator from reaching the division.
 */
#include "gain_map_report.h"

#include <cstdio>
#include <string>

using Json = nlohmann::ordered_json;

namespace {

// The order must match the rows of the fractions table in gainMapChannelsJson, since one index
// walks both.
constexpr const char * kFields[] = { "gainMapMin", "gainMapMax", "gainMapGamma", "baseOffset", "alternateOffset" };

double decimal(int64_t n, int64_t d)
{
    return d == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(d);
}

// "-1/2 (-0.5)"
std::string fractionText(const Json & fraction)
{
    const int64_t n = fraction[0].get<int64_t>();
    const int64_t d = fraction[1].get<int64_t>();
    char text[96];
    snprintf(text, sizeof(text), "%lld/%lld (%.6g)", static_cast<long long>(n), static_cast<long long>(d), decimal(n, d));
    return text;
}

} // namespace

Json gainMapChannelsJson(const kestGainMap & gainMap)
{
    Json channels = Json::array();
    for (int c = 0; c < 3; ++c) {
        const int64_t fractions[5][2] = {
            { gainMap.gainMapMin[c].n, gainMap.gainMapMin[c].d },           { gainMap.gainMapMax[c].n, gainMap.gainMapMax[c].d },
            { gainMap.gainMapGamma[c].n, gainMap.gainMapGamma[c].d },       { gainMap.baseOffset[c].n, gainMap.baseOffset[c].d },
            { gainMap.alternateOffset[c].n, gainMap.alternateOffset[c].d },
        };
        Json channel;
        Json values;
        for (int f = 0; f < 5; ++f) {
            channel[kFields[f]] = Json::array({ fractions[f][0], fractions[f][1] });
            values[kFields[f]] = decimal(fractions[f][0], fractions[f][1]);
        }
        // The decimals sit in an object of their own, under the same keys as the fractions.
        channel["values"] = values;
        channels.push_back(channel);
    }
    return channels;
}

std::string headroomText(const Json & fraction)
{
    char text[32];
    snprintf(text, sizeof(text), "%.6g", decimal(fraction[0].get<int64_t>(), fraction[1].get<int64_t>()));
    return text;
}

void printGainMapChannels(const Json & gainMap)
{
    // A file without a gain map has JSON null here, for which contains() is false, so nothing is
    // printed.
    if (!gainMap.contains("channels")) {
        return;
    }
    const Json & channels = gainMap["channels"];
    // The fractions are compared as stored, so 1/2 and 2/4 count as different and give three
    // lines.
    const bool single = channels.size() == 3 && channels[1] == channels[0] && channels[2] == channels[0];
    static const char * const kNames[] = { "R", "G", "B" };
    for (size_t c = 0; c < (single ? 1 : channels.size()); ++c) {
        const Json & channel = channels[c];
        // 13 is the length of "all channels:", so the columns line up in both forms.
        printf("    %-13s min %s, max %s, gamma %s, offsets base %s, alternate %s\n",
               single ? "all channels:" : (std::string(kNames[c]) + ":").c_str(), fractionText(channel["gainMapMin"]).c_str(),
               fractionText(channel["gainMapMax"]).c_str(), fractionText(channel["gainMapGamma"]).c_str(),
               fractionText(channel["baseOffset"]).c_str(), fractionText(channel["alternateOffset"]).c_str());
    }
}
