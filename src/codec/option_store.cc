// The store of codec-specific options: key/value pairs the caller sets on the encoder and its
// codecs read when they configure the AV1 library.
#include "codec/option_store.h"

#include <cstring>

#include "core/memory.h"

namespace {

constexpr uint32_t kInitialOptionCapacity = 4;

// The size counts the terminating zero, so the copy is a complete C string. Text must not be null;
// a null result means the allocation failed.
char * copyString(const char * text)
{
    const size_t size = strlen(text) + 1;
    char * copy = static_cast<char *>(kestAlloc(size));
    if (copy) {
        memcpy(copy, text, size);
    }
    return copy;
}

// Releases the strings but leaves the slot in the array, so the caller must pop it or overwrite it
// before anyone compares its key again.
void freeOption(kestCodecSpecificOption * option)
{
    kestFree(option->key);
    kestFree(option->value);
    option->key = nullptr;
    option->value = nullptr;
}

} // namespace

kestCodecSpecificOptions * kestCodecSpecificOptionsCreate()
{
    kestCodecSpecificOptions * options = kestAllocZeroed<kestCodecSpecificOptions>();
    if (options && !kestArrayCreate(&options->entries, sizeof(kestCodecSpecificOption), kInitialOptionCapacity)) {
        kestFree(options);
        return nullptr;
    }
    return options;
}

void kestCodecSpecificOptionsDestroy(kestCodecSpecificOptions * options)
{
    if (!options) {
        return;
    }
    // The entries hold the pointers to the strings, so they are freed before the array goes.
    kestCodecSpecificOptionsClear(options);
    kestArrayDestroy(&options->entries);
    kestFree(options);
}

kestResult kestCodecSpecificOptionsSet(kestCodecSpecificOptions * options, const char * key, const char * value)
{
    kestArray * entries = &options->entries;
    for (uint32_t i = 0; i < entries->count; ++i) {
        kestCodecSpecificOption * option = kestArrayAt<kestCodecSpecificOption>(entries, i);
        if (strcmp(option->key, key) != 0) {
            continue;
        }
        if (value) {
            // Copying before the old value is freed keeps the option intact when memory runs out,
            // and lets value point into the stored string itself.
            char * copy = copyString(value);
            if (!copy) {
                return KEST_RESULT_OUT_OF_MEMORY;
            }
            kestFree(option->value);
            option->value = copy;
            return KEST_RESULT_OK;
        }
        // Removal keeps the order of the remaining keys.
        freeOption(option);
        // With 4 entries and i = 1, two entries move down. The last slot then duplicates pointers
        // that live one place lower, so it is popped without freeing its strings.
        memmove(option, option + 1, sizeof(*option) * (entries->count - i - 1));
        kestArrayPop(entries);
        return KEST_RESULT_OK;
    }
    if (!value) {
        return KEST_RESULT_OK;
    }
    char * keyCopy = copyString(key);
    char * valueCopy = keyCopy ? copyString(value) : nullptr;
    // The slot is pushed only once both copies exist, so a failure never leaves an entry without
    // its strings.
    kestCodecSpecificOption * option = valueCopy ? kestArrayPushTyped<kestCodecSpecificOption>(entries) : nullptr;
    if (!option) {
        kestFree(keyCopy);
        kestFree(valueCopy);
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    option->key = keyCopy;
    option->value = valueCopy;
    return KEST_RESULT_OK;
}

void kestCodecSpecificOptionsClear(kestCodecSpecificOptions * options)
{
    while (options->entries.count > 0) {
        // Working from the end makes the popped slot the one just freed.
        freeOption(kestArrayAt<kestCodecSpecificOption>(&options->entries, options->entries.count - 1));
        kestArrayPop(&options->entries);
    }
}
