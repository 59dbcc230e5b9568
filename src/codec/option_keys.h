// Codec-specific option keys name a plane: bare keys apply to colour and alpha, "color:"/"c:" and
// "alpha:"/"a:" limit them to one. The gain map and other inputs count as colour.
#pragma once

#include <cstring>

// The option name key gives this plane (its prefix removed), or null when key is the other
// plane's.
inline const char * kestOptionNameForPlane(const char * key, bool alpha)
{
    const char * own[] = { alpha ? "alpha:" : "color:", alpha ? "a:" : "c:" };
    const char * other[] = { alpha ? "color:" : "alpha:", alpha ? "c:" : "a:" };
    for (const char * prefix : other) {
        if (strncmp(key, prefix, strlen(prefix)) == 0) {
            return nullptr;
        }
    }
    for (const char * prefix : own) {
        if (strncmp(key, prefix, strlen(prefix)) == 0) {
            return key + strlen(prefix);
        }
    }
    return key;
}
