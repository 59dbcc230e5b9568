#include "mastering_display.h"

#include <cstdio>

using Json = nlohmann::ordered_json;

namespace {

// Six primary coordinates, two white point coordinates (16 bits each) and two luminances (32 bits).
constexpr size_t kPayloadSize = 24;

// Big-endian fields read in order; a read past the end yields 0 and marks the reader failed.
struct FieldReader {
    const uint8_t * bytes;
    size_t size;
    size_t position = 0;
    bool failed = false;

    uint32_t read(size_t width)
    {
        if (size - position < width) {
            failed = true;
            return 0;
        }
        uint32_t value = 0;
        for (size_t i = 0; i < width; ++i) {
            value = (value << 8) | bytes[position + i];
        }
        position += width;
        return value;
    }
};

// Chromaticities are coded in steps of 0.00002, luminances in steps of 0.0001 cd/m².
constexpr double kChromaticityUnits = 50000.0;
constexpr double kLuminanceUnits = 10000.0;

// A decimal with at most the given places and no trailing zeros: "0.3127", "1000".
std::string decimalText(double value, int places)
{
    char text[48];
    snprintf(text, sizeof(text), "%.*f", places, value);
    std::string trimmed = text;
    if (trimmed.find('.') != std::string::npos) {
        trimmed.erase(trimmed.find_last_not_of('0') + 1);
        if (trimmed.back() == '.') {
            trimmed.pop_back();
        }
    }
    return trimmed;
}

std::string pointText(const Json & point)
{
    return decimalText(point[0].get<double>(), 5) + "," + decimalText(point[1].get<double>(), 5);
}

} // namespace

void addMasteringDisplay(const uint8_t * payload, size_t size, Json * property)
{
    FieldReader reader = { payload, size };
    Json primaries[3];
    for (Json & primary : primaries) {
        const uint32_t x = reader.read(2);
        const uint32_t y = reader.read(2);
        primary = Json::array({ x / kChromaticityUnits, y / kChromaticityUnits });
    }
    const uint32_t whiteX = reader.read(2);
    const uint32_t whiteY = reader.read(2);
    const uint32_t maxLuminance = reader.read(4);
    const uint32_t minLuminance = reader.read(4);
    if (reader.failed) {
        (*property)["size"] = size;
        (*property)["error"] = "shorter than " + std::to_string(kPayloadSize) + " bytes";
        return;
    }
    // H.265 orders the primaries green, blue, red, and some writers red, green, blue: name them by
    // where they lie instead. Red has the largest x; of the other two, green has the larger y.
    int red = 0;
    for (int c = 1; c < 3; ++c) {
        if (primaries[c][0].get<double>() > primaries[red][0].get<double>()) {
            red = c;
        }
    }
    const int first = red == 0 ? 1 : 0;
    const int second = red == 2 ? 1 : 2;
    const bool firstIsGreen = primaries[first][1].get<double>() >= primaries[second][1].get<double>();
    (*property)["red"] = primaries[red];
    (*property)["green"] = primaries[firstIsGreen ? first : second];
    (*property)["blue"] = primaries[firstIsGreen ? second : first];
    (*property)["whitePoint"] = Json::array({ whiteX / kChromaticityUnits, whiteY / kChromaticityUnits });
    (*property)["maxLuminance"] = maxLuminance / kLuminanceUnits;
    (*property)["minLuminance"] = minLuminance / kLuminanceUnits;
}

std::string masteringDisplayText(const Json & property)
{
    if (!property.contains("whitePoint")) {
        return "";
    }
    return "mdcv primaries R " + pointText(property["red"]) + " G " + pointText(property["green"]) + " B " + pointText(property["blue"]) +
           ", white point " + pointText(property["whitePoint"]) + ", luminance " + decimalText(property["minLuminance"].get<double>(), 4) +
           " to " + decimalText(property["maxLuminance"].get<double>(), 4) + " cd/m²";
}
