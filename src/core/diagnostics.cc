/*
 * Keeps error text in the caller's record: a printed message stays until the record is cleared,
 * while notes are appended to it, so clearing comes before each new operation.
 */
#include "core/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void kestDiagnosticsPrintf(kestDiagnostics * diag, const char * format, ...)
{
    if (!diag || diag->error[0] != '\0') {
        return;
    }
    va_list args;
    va_start(args, format);
    vsnprintf(diag->error, sizeof(diag->error), format, args);
    va_end(args);
    diag->error[sizeof(diag->error) - 1] = '\0';
}

void kestDiagnosticsAppendNote(kestDiagnostics * diag, const char * note)
{
    if (!diag || note[0] == '\0' || strstr(diag->error, note)) {
        return;
    }
    const size_t used = strlen(diag->error);
    // The size passed counts the terminator, so a long note is cut.
    snprintf(diag->error + used, sizeof(diag->error) - used, "%s%s", used ? "; " : "", note);
}

extern "C" void kestDiagnosticsClearError(kestDiagnostics * diag)
{
    if (diag) {
        diag->error[0] = '\0';
    }
}
