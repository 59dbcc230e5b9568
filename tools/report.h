// One-line messages on standard error, and the mapping from library results to exit codes.
#pragma once

#include <string>

#include "kest/kest.h"

// A message as one line: codecs end some of theirs with a newline, or hold several lines.
std::string oneLine(const char * text);

// "<result text>: <diagnostic>" (the diagnostic only when there is one, as one line).
std::string failureText(kestResult result, const kestDiagnostics * diag);
// "kest: <what>: " and the failure text.
void reportFailure(const std::string & what, kestResult result, const kestDiagnostics * diag);
// "kest: <message>"
void reportError(const std::string & message);
void reportWarning(const std::string & message);
// Writes text (whole lines) to standard error with one call, so that lines of files converted at
// the same time never mix.
void writeLines(const std::string & text);
// Whether progress lines may be drawn: standard error is a terminal. KEST_PROGRESS=1 forces them,
// KEST_PROGRESS=0 silences them.
bool progressWanted();

// What `--json` prints on standard output when a command fails, besides the line on standard error:
// {"error": {"message", "exitCode"}} with "result" and "diagnostic" when a library call failed
// (result not KEST_RESULT_OK). output names the file that was to be written, when there is one.
void printJsonFailure(const std::string & output, const std::string & message, int exitCode, kestResult result, const std::string & diagnostic);

// An I/O result from the input source is an I/O error; every other failure is a decode error.
int exitCodeFor(kestResult result);

// The decoder's settings from the command line shared by the subcommands.
struct ParseOptions;
void applyParseOptions(kestDecoder * decoder, const ParseOptions & options);
// The program's strictness: the library's minus the faults of older writers, all of it with
// --strict, none with --no-strict.
kestStrictFlags strictFlagsFor(const ParseOptions & options);
