// The store of codec-specific options: the encoder owns it and fills it from the caller, its
// codecs read it when they configure the AV1 library.
#pragma once

#include "core/array.h"
#include "kest/kest.h"

struct kestCodecSpecificOption {
    char * key; // owned
    char * value; // owned
};

// Unique keys in the order they were first set; emptied after every successful add call.
struct kestCodecSpecificOptions {
    kestArray entries; // kestCodecSpecificOption
};

// An empty store; null when allocation fails.
kestCodecSpecificOptions * kestCodecSpecificOptionsCreate();
// Frees every key and value and the store; accepts null.
void kestCodecSpecificOptionsDestroy(kestCodecSpecificOptions * options);
// Sets key to a copy of value, replacing it in place when the key is already there; a null value
// removes the key and keeps the order of the others.
kestResult kestCodecSpecificOptionsSet(kestCodecSpecificOptions * options, const char * key, const char * value);
void kestCodecSpecificOptionsClear(kestCodecSpecificOptions * options);
