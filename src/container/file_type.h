// The 'ftyp' box (ISO/IEC 14496-12) and the brand tests that decide whether a file is AVIF.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kest/kest.h"

// Borrows the box bytes.
struct kestFileType {
    uint8_t majorBrand[4];
    uint8_t minorVersion[4]; // raw bytes, not byte-swapped
    const uint8_t * compatibleBrands; // 4 bytes each
    int32_t compatibleBrandsCount;
};

kestBool kestParseFileTypeBox(kestFileType * ftyp, const uint8_t * raw, size_t rawLen, kestDiagnostics * diag);
kestBool kestFileTypeHasBrand(const kestFileType * ftyp, const char * brand);
// Has 'avif' or 'avis'.
kestBool kestFileTypeIsCompatible(const kestFileType * ftyp);
