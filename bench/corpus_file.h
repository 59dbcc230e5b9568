// The real files the benchmarks measure, read from KEST_TEST_CORPUS (default ../shared/corpus).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

inline std::string corpusDirectory()
{
    const char * dir = getenv("KEST_TEST_CORPUS");
    return dir ? dir : "../shared/corpus";
}

// The whole file, or nothing when it cannot be read.
inline std::vector<uint8_t> readCorpusFile(const char * name)
{
    std::vector<uint8_t> bytes;
    const std::string path = corpusDirectory() + "/" + name;
    if (FILE * f = fopen(path.c_str(), "rb")) {
        uint8_t buffer[1 << 16];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) {
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        fclose(f);
    }
    return bytes;
}
