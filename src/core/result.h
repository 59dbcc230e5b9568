// Result propagation that keeps the happy path reading straight down.
#pragma once

#include "kest/kest.h"

#define KEST_CHECK_RESULT(expr)                                  \
    do {                                                          \
        const kestResult kestCheckedResult_ = (expr);             \
        if (kestCheckedResult_ != KEST_RESULT_OK) {               \
            return kestCheckedResult_;                            \
        }                                                         \
    } while (0)

// For internal readers that return kestBool.
#define KEST_CHECK(expr)          \
    do {                          \
        if (!(expr)) {            \
            return KEST_FALSE;    \
        }                         \
    } while (0)

// Maps a failed kestBool check to a result code.
#define KEST_CHECK_ERR(expr, err) \
    do {                          \
        if (!(expr)) {            \
            return (err);         \
        }                         \
    } while (0)
