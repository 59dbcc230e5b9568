// The text form of `kest info`: the JSON document of info.cc laid out for a terminal.
#pragma once

#include <nlohmann/json.hpp>

void printInfoText(const nlohmann::ordered_json & info);
