#include "report.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "options.h"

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

void reportFailure(const std::string & what, kestResult result, const kestDiagnostics * diag)
{
    if (diag && diag->error[0] != '\0') {
        fprintf(stderr, "kest: %s: %s: %s\n", what.c_str(), kestResultToString(result), oneLine(diag->error).c_str());
    } else {
        fprintf(stderr, "kest: %s: %s\n", what.c_str(), kestResultToString(result));
    }
}

void reportError(const std::string & message)
{
    fprintf(stderr, "kest: %s\n", message.c_str());
}

void printJsonFailure(const std::string & output, const std::string & message, int exitCode, kestResult result, const std::string & diagnostic)
{
    nlohmann::ordered_json failure;
    if (!output.empty()) {
        failure["output"] = output;
    }
    nlohmann::ordered_json & error = failure["error"];
    error["message"] = message;
    error["exitCode"] = exitCode;
    if (result != KEST_RESULT_OK) {
        error["result"] = kestResultToString(result);
        error["diagnostic"] = diagnostic;
    }
    printf("%s\n", failure.dump(2).c_str());
    fflush(stdout);
}

void reportWarning(const std::string & message)
{
    fprintf(stderr, "kest: warning: %s\n", message.c_str());
}

int exitCodeFor(kestResult result)
{
    if (result == KEST_RESULT_OK) {
        return kExitOk;
    }
    return result == KEST_RESULT_IO_ERROR ? kExitIOError : kExitDecodeError;
}

void applyParseOptions(kestDecoder * decoder, const ParseOptions & options)
{
    decoder->strictFlags = options.noStrict ? KEST_STRICT_DISABLED : KEST_STRICT_ENABLED;
    decoder->imageSizeLimit = options.sizeLimit;
    decoder->imageDimensionLimit = options.dimensionLimit;
    decoder->allowProgressive = options.progressive ? KEST_TRUE : KEST_FALSE;
}
