// kest: the command-line face of libkest.
#include <cstdio>
#include <cstring>

#include "kest/kest.h"

namespace {

// The caller picks the stream: stdout for help that was asked for, stderr for a wrong command
// line.
void printUsage(FILE * out)
{
    fprintf(out,
            "Usage: kest [--version] [--help]\n"
            "\n"
            "  --version   print the library version\n"
            "  --help      print this help\n");
}

} // namespace

int main(int argc, char ** argv)
{
    // Exactly one argument is accepted, so "kest --version --help" ends in the usage text and exit
    // status 2.
    if (argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0)) {
        printf("libkest %s\n", kestVersion());
        return 0;
    }
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printUsage(stdout);
        return 0;
    }
    printUsage(stderr);
    return 2;
}
