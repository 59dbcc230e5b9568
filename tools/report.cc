/*
 * Turns library results into one-line messages, a JSON failure object and exit codes, and command
 * line options into decoder settings. The report functions each build a complete line and hand it
 * to writeLines, which erases a progress line that may be on screen.
 */
#include "report.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "options.h"

// Each line break becomes a space and trailing spaces are dropped, so "bad header\r\n" gives "bad
// header". text must not be null.
std::string oneLine(const char * text)
{
    std::string line = text;
    for (char & c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

std::string failureText(kestResult result, const kestDiagnostics * diag)
{
    std::string text = kestResultToString(result);
    if (diag && diag->error[0] != '\0') {
        text += ": " + oneLine(diag->error);
    }
    return text;
}

bool progressWanted()
{
    // An empty value counts as unset, and any other text than exactly "0" forces progress on.
    const char * forced = getenv("KEST_PROGRESS");
    if (forced && *forced) {
        return strcmp(forced, "0") != 0;
    }
    return isatty(STDERR_FILENO);
}

// Text starting with a carriage return is itself a progress line and needs no erasing. When
// progress is not wanted the escape code is left out, which keeps redirected output plain.
void writeLines(const std::string & text)
{
    // On a terminal a progress line may be on screen: a whole line replaces it, and the progress
    // is drawn again below at its next update.
    const std::string clear = text.empty() || text[0] == '\r' || !progressWanted() ? "" : "\r\033[K";
    const std::string whole = clear + text;
    fwrite(whole.data(), 1, whole.size(), stderr);
}

void reportFailure(const std::string & what, kestResult result, const kestDiagnostics * diag)
{
    writeLines("kest: " + what + ": " + failureText(result, diag) + "\n");
}

void reportError(const std::string & message)
{
    writeLines("kest: " + message + "\n");
}

void printJsonFailure(const std::string & output, const std::string & message, int exitCode, kestResult result, const std::string & diagnostic)
{
    nlohmann::ordered_json failure;
    if (!output.empty()) {
        failure["output"] = output;
    }
    // ordered_json stores its members in a vector, so adding another key to failure could
    // invalidate this reference; "output" therefore goes in first.
    nlohmann::ordered_json & error = failure["error"];
    error["message"] = message;
    error["exitCode"] = exitCode;
    if (result != KEST_RESULT_OK) {
        error["result"] = kestResultToString(result);
        error["diagnostic"] = diagnostic;
    }
    // Names come from the command line and may not be UTF-8; JSON must be.
    const std::string document = failure.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    fwrite(document.data(), 1, document.size(), stdout);
    fflush(stdout);
}

void reportWarning(const std::string & message)
{
    writeLines("kest: warning: " + message + "\n");
}

int exitCodeFor(kestResult result)
{
    if (result == KEST_RESULT_OK) {
        return kExitOk;
    }
    return result == KEST_RESULT_IO_ERROR ? kExitIOError : kExitDecodeError;
}

kestStrictFlags strictFlagsFor(const ParseOptions & options)
{
    // Tested first, so noStrict wins if both options are set.
    if (options.noStrict) {
        return KEST_STRICT_DISABLED;
    }
    return options.strict ? KEST_STRICT_ENABLED : (KEST_STRICT_ENABLED & ~KEST_STRICT_OLD_WRITER_FAULTS);
}

void applyParseOptions(kestDecoder * decoder, const ParseOptions & options)
{
    decoder->strictFlags = strictFlagsFor(options);
    decoder->imageSizeLimit = options.sizeLimit;
    decoder->imageDimensionLimit = options.dimensionLimit;
    decoder->allowProgressive = options.progressive ? KEST_TRUE : KEST_FALSE;
}
