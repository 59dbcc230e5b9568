// Opening the program's inputs and saying in a user's words why one cannot be used: a missing file,
// a folder, a picture of another format given as AVIF, a file cut short, a fault of an older
// writer that --strict refuses or that only --no-strict accepts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kest/kest.h"

struct ParseOptions;

// The name an input goes by in messages: "standard input" for "-".
std::string inputName(const std::string & path);

// Reads all of path ("-": standard input) into bytes. False with a one-line reason ("cannot read
// a.avif: No such file or directory", "cannot read photos: is a directory") and the exit code.
bool readInput(const std::string & path, std::vector<uint8_t> * bytes, std::string * error, int * exitCode);

// Checks that an input to encode can be opened; the same reasons as readInput.
bool checkReadable(const std::string & path, std::string * error, int * exitCode);

// "a PNG file" when the bytes start as a known format that is not ISOBMFF; empty when they may be
// ISOBMFF (the library then judges them).
std::string otherFormatOf(const std::vector<uint8_t> & bytes);

// Where a parse (parsing) or a decode failed: the one-line reason in a user's words, after "cannot
// parse X: ". A file cut short says where it ends; a parse refusal that another strictness would
// not make names the option (--strict or --no-strict). decoder has read bytes with options.
std::string explainRefusal(const std::vector<uint8_t> & bytes, kestDecoder * decoder, kestResult result, const ParseOptions & options, bool parsing);

// The notes of a successful parse, in the order the library recorded them ("; " between them).
std::vector<std::string> diagnosticNotes(const kestDiagnostics & diag);

// The notes of a successful parse split into the faults of older writers it accepted ("[Relaxed]
// ...") and the rest.
void splitNotes(const kestDiagnostics & diag, std::vector<std::string> * relaxed, std::vector<std::string> * others);
