#pragma once

#include "kest/kest.h"

// Records one message unless one is already held: the first, most specific cause wins.
// A null record is accepted and ignored. Messages longer than 255 characters are cut.
void kestDiagnosticsPrintf(kestDiagnostics * diag, const char * format, ...) __attribute__((format(printf, 2, 3)));
