// Access to the real-file corpus (directory in KEST_TEST_CORPUS) and a top-level box walk, for
// tests that read real files. Corpus files are only read, never copied into the repository.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kest_test {

// KEST_TEST_CORPUS, or ../shared/corpus (relative to the repository root) when it is not set.
std::string corpusDirectory();

// Every file under the corpus directory (recursively) whose name ends in extension, as full
// paths in sorted order. Empty when the directory does not exist.
std::vector<std::string> corpusFiles(const std::string & extension = ".avif");

// The path relative to the corpus directory, for messages and lookups.
std::string corpusRelativePath(const std::string & path);

bool readFile(const std::string & path, std::vector<uint8_t> * bytes);

struct TopLevelBox {
    std::string type; // the 4CC
    uint64_t offset; // of the header
    uint64_t contentOffset;
    uint64_t contentSize; // a size-0 box runs to the end of the file
};

// The top-level boxes of a file, in order; the walk stops at the first header that cannot be read
// or whose content does not fit in the file.
std::vector<TopLevelBox> topLevelBoxes(const std::vector<uint8_t> & file);

// The first top-level box of that type, or null.
const TopLevelBox * findTopLevelBox(const std::vector<TopLevelBox> & boxes, const char * type);

} // namespace kest_test
