/*
 * Reads an 'ftyp' payload into a view of its brands and answers whether a given brand is among
 * them. The peek entry point works on the first bytes of a file: it reads one box header, requires
 * a complete 'ftyp' behind it, then runs the same parser and brand test without diagnostics. The
 * parsed struct points into the caller's bytes, so the brand tests work only while those bytes
 * stay alive.
 */
#include "container/file_type.h"

#include <cstring>

#include "container/stream.h"
#include "core/diagnostics.h"

kestBool kestParseFileTypeBox(kestFileType * ftyp, const uint8_t * raw, size_t rawLen, kestDiagnostics * diag)
{
    kestROData rodata = { raw, rawLen };
    kestROStream s;
    kestROStreamStart(&s, &rodata, diag, "Box[ftyp]");
    if (!kestROStreamRead(&s, ftyp->majorBrand, 4) || !kestROStreamRead(&s, ftyp->minorVersion, 4)) {
        return KEST_FALSE;
    }
    const uint64_t brandBytes = kestROStreamRemainingBytes(&s);
    if (brandBytes % 4 != 0) {
        kestDiagnosticsPrintf(diag, "Box[ftyp] contains a compatible brands section that isn't divisible by 4 [%zu]",
                              static_cast<size_t>(brandBytes));
        return KEST_FALSE;
    }
    // The count is kept as an int32_t, so it is bounded before the cast below can change its
    // value.
    if (brandBytes / 4 > INT32_MAX) {
        kestDiagnosticsPrintf(diag, "Box[ftyp] lists too many compatible brands");
        return KEST_FALSE;
    }
    ftyp->compatibleBrands = kestROStreamCurrent(&s);
    ftyp->compatibleBrandsCount = static_cast<int32_t>(brandBytes / 4);
    return KEST_TRUE;
}

kestBool kestFileTypeHasBrand(const kestFileType * ftyp, const char * brand)
{
    // The major brand counts too, so a file with an empty compatible list can still match.
    if (memcmp(ftyp->majorBrand, brand, 4) == 0) {
        return KEST_TRUE;
    }
    for (int32_t i = 0; i < ftyp->compatibleBrandsCount; ++i) {
        if (memcmp(ftyp->compatibleBrands + 4 * static_cast<size_t>(i), brand, 4) == 0) {
            return KEST_TRUE;
        }
    }
    return KEST_FALSE;
}

kestBool kestFileTypeIsCompatible(const kestFileType * ftyp)
{
    return kestFileTypeHasBrand(ftyp, "avif") || kestFileTypeHasBrand(ftyp, "avis");
}

extern "C" kestBool kestPeekCompatibleFileType(const kestROData * input)
{
    kestROData rodata = *input;
    kestROStream s;
    kestROStreamStart(&s, &rodata, nullptr, nullptr);
    kestBoxHeader header;
    // The order matters: the type is compared only once a header was read, and the parser below is
    // handed header.size bytes only once that many are known to be there.
    if (!kestROStreamReadBoxHeaderPartial(&s, &header, KEST_TRUE) || memcmp(header.type, "ftyp", 4) != 0 ||
        header.isSizeZeroBox || !kestROStreamHasBytesLeft(&s, header.size)) {
        return KEST_FALSE;
    }
    kestFileType ftyp;
    if (!kestParseFileTypeBox(&ftyp, kestROStreamCurrent(&s), static_cast<size_t>(header.size), nullptr)) {
        return KEST_FALSE;
    }
    return kestFileTypeIsCompatible(&ftyp);
}
