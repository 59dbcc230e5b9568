// The grid part of `kest info`: for a 'grid' item, its cells in rows and columns, the size of one
// cell (its first input's 'ispe') and the size of the picture they make.
#pragma once

#include <nlohmann/json.hpp>

#include "kest/kest.h"

// {"rows", "columns", "outputWidth", "outputHeight", "cellWidth", "cellHeight"} (the cell size null
// when the first input has no 'ispe'), or {"error"} when the payload cannot be read, from the
// file's description.
nlohmann::ordered_json gridJson(const kestItemDescription & grid, const kestFileDescription & description);
// The line under a 'grid' item in the text form, from that JSON.
void printGrid(const nlohmann::ordered_json & grid);
