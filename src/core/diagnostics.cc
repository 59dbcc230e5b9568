#include "core/diagnostics.h"

#include <cstdarg>
#include <cstdio>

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

extern "C" void kestDiagnosticsClearError(kestDiagnostics * diag)
{
    if (diag) {
        diag->error[0] = '\0';
    }
}
