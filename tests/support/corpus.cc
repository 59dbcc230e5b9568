/*
 * Lists the corpus files, loads them into memory and walks the top-level boxes of their bytes.
 * Paths from corpusFiles start with corpusDirectory(), which lets corpusRelativePath strip that
 * part again. The environment is read afresh on each call, so KEST_TEST_CORPUS must not change
 * between listing files and shortening their paths. readFile fills the kind of vector that
 * topLevelBoxes walks, and findTopLevelBox searches the result of the walk.
 */
#include "support/corpus.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "container/stream.h"

namespace kest_test {

std::string corpusDirectory()
{
    const char * fromEnvironment = std::getenv("KEST_TEST_CORPUS");
    if (fromEnvironment && *fromEnvironment) {
        return fromEnvironment;
    }
    return "../shared/corpus";
}

std::vector<std::string> corpusFiles(const std::string & extension)
{
    std::vector<std::string> files;
    std::error_code error;
    const std::filesystem::path root(corpusDirectory());
    if (!std::filesystem::is_directory(root, error)) {
        return files;
    }
    for (auto it = std::filesystem::recursive_directory_iterator(root, error); !error && it != std::filesystem::recursive_directory_iterator();
         it.increment(error)) {
        const std::string path = it->path().string();
        // The size test comes first because the subtraction below would wrap for a path shorter
        // than extension; "a.avif" with ".avif" compares from 6 - 5 = 1.
        if (it->is_regular_file(error) && path.size() >= extension.size() &&
            path.compare(path.size() - extension.size(), extension.size(), extension) == 0) {
            files.push_back(path);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string corpusRelativePath(const std::string & path)
{
    return std::filesystem::path(path).lexically_relative(corpusDirectory()).generic_string();
}

bool readFile(const std::string & path, std::vector<uint8_t> * bytes)
{
    // Opened at the end, so that tellg gives the size; an empty file succeeds with no bytes.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        return false;
    }
    const std::streamoff size = file.tellg();
    if (size < 0) {
        return false;
    }
    bytes->resize(static_cast<size_t>(size));
    file.seekg(0);
    return static_cast<bool>(file.read(reinterpret_cast<char *>(bytes->data()), size));
}

std::vector<TopLevelBox> topLevelBoxes(const std::vector<uint8_t> & file)
{
    std::vector<TopLevelBox> boxes;
    kestROData data = { file.data(), file.size() };
    kestROStream stream;
    kestROStreamStart(&stream, &data, nullptr, "File-level box header");
    while (kestROStreamHasBytesLeft(&stream, 1)) {
        const uint64_t offset = kestROStreamOffset(&stream);
        kestBoxHeader header;
        if (!kestROStreamReadBoxHeaderPartial(&stream, &header, KEST_TRUE)) {
            break;
        }
        const uint64_t remaining = kestROStreamRemainingBytes(&stream);
        // Sizes here count content only: a box at 0 with an 8-byte header and 16 bytes of content
        // gives offset 0, contentOffset 8 and contentSize 16, and the next header is read at 24.
        const uint64_t size = header.isSizeZeroBox ? remaining : header.size;
        if (size > remaining) {
            break;
        }
        boxes.push_back({ std::string(reinterpret_cast<const char *>(header.type), 4), offset, kestROStreamOffset(&stream), size });
        kestROStreamSkip(&stream, static_cast<size_t>(size));
    }
    return boxes;
}

// The pointer leads into boxes, so it lasts only while that vector is alive and unchanged.
const TopLevelBox * findTopLevelBox(const std::vector<TopLevelBox> & boxes, const char * type)
{
    for (const TopLevelBox & box : boxes) {
        if (box.type == type) {
            return &box;
        }
    }
    return nullptr;
}

} // namespace kest_test
