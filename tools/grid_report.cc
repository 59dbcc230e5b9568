/*
 * Describes a grid item as JSON and prints that JSON as one line. gridJson copies the grid's own
 * numbers and follows its 'dimg' reference to an input item for the cell size; printGrid needs
 * only the JSON, and tells the failed, unknown-size and complete cases apart by its keys and
 * nulls. The description must outlive the lookup, as the helpers return pointers into it.
 */
#include "grid_report.h"

#include <cstdio>
#include <cstring>
#include <string>

using Json = nlohmann::ordered_json;

namespace {

const kestItemDescription * findItem(const kestFileDescription & description, uint32_t id)
{
    // IDs are not indexes into the items, hence the search; a reference to an ID that is not
    // listed ends in null.
    for (uint32_t i = 0; i < description.itemCount; ++i) {
        if (description.items[i]->id == id) {
            return description.items[i];
        }
    }
    return nullptr;
}

// The 'ispe' of the grid's first input, which every cell shares in a valid grid.
const kestPropertyDescription * firstCellExtent(const kestItemDescription & grid, const kestFileDescription & description)
{
    for (uint32_t r = 0; r < grid.referenceCount; ++r) {
        const kestReferenceDescription & reference = *grid.references[r];
        if (memcmp(reference.type, "dimg", 4) != 0 || reference.toIDCount == 0) {
            continue;
        }
        const kestItemDescription * cell = findItem(description, reference.toIDs[0]);
        // The test of cell is in the loop condition, so a dangling reference runs no iterations
        // and the search goes on with the next reference.
        for (uint32_t p = 0; cell && p < cell->propertyCount; ++p) {
            if (memcmp(cell->properties[p]->type, "ispe", 4) == 0 && cell->properties[p]->interpreted) {
                return cell->properties[p];
            }
        }
    }
    return nullptr;
}

} // namespace

Json gridJson(const kestItemDescription & grid, const kestFileDescription & description)
{
    // An empty gridError means the payload was read; otherwise the grid numbers are left out and
    // only the reason is given.
    if (grid.gridError[0] != '\0') {
        return { { "error", grid.gridError } };
    }
    Json json = { { "rows", grid.gridRows },
                  { "columns", grid.gridColumns },
                  { "outputWidth", grid.gridOutputWidth },
                  { "outputHeight", grid.gridOutputHeight } };
    const kestPropertyDescription * extent = firstCellExtent(grid, description);
    json["cellWidth"] = extent ? Json(extent->value.ispe.width) : Json(nullptr);
    json["cellHeight"] = extent ? Json(extent->value.ispe.height) : Json(nullptr);
    return json;
}

void printGrid(const Json & grid)
{
    if (grid.contains("error")) {
        printf("          grid unreadable (%s)\n", grid["error"].get<std::string>().c_str());
        return;
    }
    // Testing the width is enough, because gridJson takes both cell sizes from one property or
    // sets both to null.
    const std::string cells = grid["cellWidth"].is_null()
                                  ? std::string("cells of unknown size")
                                  : "cells of " + std::to_string(grid["cellWidth"].get<uint32_t>()) + "x" + std::to_string(grid["cellHeight"].get<uint32_t>());
    printf("          grid of %u columns x %u rows, %s, output %ux%u\n", grid["columns"].get<uint32_t>(), grid["rows"].get<uint32_t>(), cells.c_str(),
           grid["outputWidth"].get<uint32_t>(), grid["outputHeight"].get<uint32_t>());
}
