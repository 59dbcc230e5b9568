/*
 * Learns the item structure of a HEIF file from the text dump of heif-info and answers questions
 * about it. readHeifLayout goes through the dump line by line and remembers the current box and
 * item, because a line such as a base offset names neither; from these it fills items and
 * references. The HeifLayout queries then follow references in either direction, and itemBytes
 * uses the recorded offsets to cut an item's data out of the file's bytes.
 */
#include "support/heif_layout.h"

#include <sstream>

#include "support/external_tool.h"

namespace kest_test {

namespace {

// The dump nests boxes with "| " prefixes; the fields are "name: value" lines.
std::string withoutNesting(const std::string & line)
{
    size_t start = 0;
    while (start < line.size() && (line[start] == '|' || line[start] == ' ')) {
        ++start;
    }
    return line.substr(start);
}

// Matches only at the start of line, so the nesting prefix must be gone already; value keeps the
// space after the colon.
bool field(const std::string & line, const char * name, std::string * value)
{
    const std::string prefix = std::string(name) + ":";
    if (line.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    *value = line.substr(prefix.size());
    return true;
}

uint64_t number(const std::string & text)
{
    // stoull skips leading spaces and stops at the first character that is not a digit, so "
    // 48,100" gives 48; text without a number throws.
    return std::stoull(text);
}

// "reference with type 'dimg' from ID: 2 to IDs: 1 3 4"
bool parseReference(const std::string & line, LayoutReference * reference)
{
    const std::string lead = "reference with type '";
    if (line.compare(0, lead.size(), lead) != 0 || line.size() < lead.size() + 4) {
        return false;
    }
    reference->type = line.substr(lead.size(), 4);
    const size_t from = line.find("from ID:");
    const size_t to = line.find("to IDs:");
    if (from == std::string::npos || to == std::string::npos) {
        return false;
    }
    // The 8 and the 7 below skip "from ID:" and "to IDs:" themselves. The example above gives from
    // 2 and to { 1, 3, 4 }.
    reference->from = static_cast<uint32_t>(number(line.substr(from + 8)));
    std::istringstream ids(line.substr(to + 7));
    uint32_t id;
    while (ids >> id) {
        reference->to.push_back(id);
    }
    return true;
}

} // namespace

std::vector<uint32_t> HeifLayout::referencedFrom(uint32_t from, const char * type) const
{
    std::vector<uint32_t> ids;
    for (const LayoutReference & reference : references) {
        if (reference.from == from && reference.type == type) {
            ids.insert(ids.end(), reference.to.begin(), reference.to.end());
        }
    }
    return ids;
}

// The ids come in the order of references; a reference that lists the target twice gives its
// source twice.
std::vector<uint32_t> HeifLayout::referencingTo(uint32_t to, const char * type) const
{
    std::vector<uint32_t> ids;
    for (const LayoutReference & reference : references) {
        for (uint32_t target : reference.to) {
            if (target == to && reference.type == type) {
                ids.push_back(reference.from);
            }
        }
    }
    return ids;
}

bool HeifLayout::itemBytes(uint32_t id, const std::vector<uint8_t> & file, std::vector<uint8_t> * bytes) const
{
    const auto item = items.find(id);
    // Only construction method 0 counts offsets from the start of the file, so other items cannot
    // be cut from it this way.
    if (item == items.end() || item->second.constructionMethod != 0) {
        return false;
    }
    bytes->clear();
    for (const auto & extent : item->second.extents) {
        const uint64_t offset = item->second.baseOffset + extent.first;
        // Testing offset first keeps the subtraction from wrapping: in a 10-byte file, offset 8
        // leaves 2 bytes, so a length of 3 fails. Extents already copied stay in bytes after such
        // a failure.
        if (offset > file.size() || extent.second > file.size() - offset) {
            return false;
        }
        bytes->insert(bytes->end(), file.begin() + offset, file.begin() + offset + extent.second);
    }
    return true;
}

// Nothing in layout is cleared first, and extents and references are appended, so pass a fresh one
// for each file.
bool readHeifLayout(const std::string & path, HeifLayout * layout, std::string * error)
{
    const ToolRun run = runTool("heif-info -d " + shellQuoted(path));
    if (run.exitStatus != 0) {
        *error = toolFailure(run, "heif-info (libheif-examples)");
        return false;
    }
    std::istringstream lines(std::string(run.output.begin(), run.output.end()));
    std::string line;
    std::string box;
    uint32_t itemID = 0; // the item the 'infe' or 'iloc' lines describe
    while (std::getline(lines, line)) {
        line = withoutNesting(line);
        std::string value;
        if (field(line, "Box", &value)) {
            // value begins with the space after the colon, so the four-character type starts at 1.
            box = value.substr(1, 4);
            continue;
        }
        if (box == "pitm" && field(line, "item_ID", &value)) {
            layout->primaryItemID = static_cast<uint32_t>(number(value));
        } else if (box == "infe" && field(line, "item_ID", &value)) {
            itemID = static_cast<uint32_t>(number(value));
        } else if (box == "infe" && field(line, "item_type", &value)) {
            layout->items[itemID].type = value.substr(value.find_first_not_of(' '));
        } else if (box == "iloc" && field(line, "item ID", &value)) {
            itemID = static_cast<uint32_t>(number(value));
        } else if (box == "iloc" && field(line, "construction method", &value)) {
            layout->items[itemID].constructionMethod = static_cast<uint32_t>(number(value));
        } else if (box == "iloc" && field(line, "base_offset", &value)) {
            layout->items[itemID].baseOffset = number(value);
        } else if (box == "iloc" && field(line, "extents", &value)) {
            std::istringstream extents(value);
            std::string extent;
            while (extents >> extent) {
                // "offset,length", or "index,offset,length" when the 'iloc' has extent indexes.
                const size_t lastComma = extent.rfind(',');
                // For "1,48,100" lastComma is 4 and offsetStart is 1, so number reads "48,100" as
                // 48; for "48,100" there is no earlier comma and the offset is read from the
                // start.
                const size_t offsetStart = extent.rfind(',', lastComma - 1);
                const std::string offset = extent.substr(offsetStart == std::string::npos ? 0 : offsetStart + 1);
                layout->items[itemID].extents.emplace_back(number(offset), number(extent.substr(lastComma + 1)));
            }
        } else if (box == "iref") {
            LayoutReference reference;
            if (parseReference(line, &reference)) {
                layout->references.push_back(reference);
            }
        }
    }
    // Entries in items come only from 'infe' and 'iloc' lines, so this also rejects a primary item
    // that neither box describes.
    if (layout->primaryItemID == 0 || layout->items.count(layout->primaryItemID) == 0) {
        *error = "no primary item in the heif-info dump";
        return false;
    }
    return true;
}

} // namespace kest_test
