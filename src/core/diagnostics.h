#pragma once

#include "kest/kest.h"

// Records one message unless one is already held: the first, most specific cause wins.
// A null record is accepted and ignored. Messages longer than 255 characters are cut.
void kestDiagnosticsPrintf(kestDiagnostics * diag, const char * format, ...) __attribute__((format(printf, 2, 3)));

// Adds a note after what diag already holds, separated by "; ", unless diag already holds that
// exact note: a successful parse reports every rule it let pass, each once. Cut to 255 characters.
void kestDiagnosticsAppendNote(kestDiagnostics * diag, const char * note);
