// Where a file's image items and their coded bytes are, as libheif's own box dump (`heif-info -d`,
// libheif 1.15) describes them: an account of the container that owes nothing to this library's
// parser, for tests that decode those bytes with an independent decoder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kest_test {

struct LayoutItem {
    std::string type; // 'infe' item_type, such as "av01" or "grid"
    uint32_t constructionMethod = 0; // 0: file offsets, 1: inside the 'idat'
    uint64_t baseOffset = 0;
    std::vector<std::pair<uint64_t, uint64_t>> extents; // offset, length
};

struct LayoutReference {
    std::string type; // 'dimg', 'auxl', 'thmb', ...
    uint32_t from = 0;
    std::vector<uint32_t> to;
};

struct HeifLayout {
    uint32_t primaryItemID = 0;
    std::map<uint32_t, LayoutItem> items;
    std::vector<LayoutReference> references;

    // The IDs a reference of that type leads to from item `from` (a grid's cells in order).
    std::vector<uint32_t> referencedFrom(uint32_t from, const char * type) const;
    // The items with a reference of that type to item `to` (the auxiliary images of an item).
    std::vector<uint32_t> referencingTo(uint32_t to, const char * type) const;
    // The bytes of a file-stored item, its extents joined; false when they do not fit the file.
    bool itemBytes(uint32_t id, const std::vector<uint8_t> & file, std::vector<uint8_t> * bytes) const;
};

// Runs `heif-info -d` on the file and reads the 'pitm', 'infe', 'iloc' and 'iref' boxes from its
// output. False, with error set, when the tool fails or prints no primary item.
bool readHeifLayout(const std::string & path, HeifLayout * layout, std::string * error);

} // namespace kest_test
