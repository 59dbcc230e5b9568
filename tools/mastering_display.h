// The mastering display colour volume ('mdcv', ISO/IEC 23008-12 and SMPTE ST 2086) for `kest info`:
// the display's primaries and white point as CIE 1931 x,y chromaticities and its luminance range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// The fields of an 'mdcv' payload added to property (which holds its "type"): "red", "green",
// "blue" and "whitePoint" as [x, y], "maxLuminance" and "minLuminance" in cd/m². A payload too
// short for them keeps its "size" and gets an "error" instead.
void addMasteringDisplay(const uint8_t * payload, size_t size, nlohmann::ordered_json * property);

// "mdcv primaries R 0.68,0.32 G 0.265,0.69 B 0.15,0.06, white point 0.3127,0.329, luminance 0.005
// to 1000 cd/m²", from that JSON; empty when it holds no decoded payload.
std::string masteringDisplayText(const nlohmann::ordered_json & property);
