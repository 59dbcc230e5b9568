// libFuzzer target: arbitrary bytes through the 'meta' and 'moov' parsers and through the
// decoder's whole parse, without decoding (kest_decode_fuzzer decodes).
//
// The input is read as a file: every top-level 'meta' and 'moov' box is handed to its parser
// (a box that claims more bytes than remain is cut to what remains). Inputs that do not start
// like a file are also parsed whole as the content of a 'meta' box and of a 'moov' box, so the
// fuzzer reaches the parsers without first having to discover box headers. Every input is then
// parsed as a file by kestDecoderParse: the top-level walk, the item size checks and image
// selection with its grid, alpha, gain map and sample reads, in the variants of fuzz_decoder.h.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "container/meta.h"
#include "container/movie.h"
#include "container/stream.h"
#include "fuzz_decoder.h"
#include "kest/kest.h"

namespace {

void parseMeta(const uint8_t * data, size_t size, uint64_t fileOffset)
{
    kestMeta * meta = kestMetaCreate();
    if (!meta) {
        return;
    }
    kestDiagnostics diag = {};
    // One length in two lets the faults of early writers pass, as a relaxed decoder does.
    kestDiagnostics notes = {};
    const kestOldWriterLeniency leniency = { (size & 16) != 0, true, &notes };
    kestParseMetaBox(meta, fileOffset, data, size, &diag, &leniency);
    kestMetaDestroy(meta);
}

void parseMovie(const uint8_t * data, size_t size, uint64_t fileOffset)
{
    kestArray tracks;
    if (!kestArrayCreate(&tracks, sizeof(kestTrack), 2)) {
        return;
    }
    kestDiagnostics diag = {};
    kestParseMovieBox(&tracks, fileOffset, data, size, kest_fuzz::kParseLimits.imageSize, kest_fuzz::kParseLimits.imageDimension, &diag);
    kestTrackArrayDestroy(&tracks);
}

// Walks the top-level boxes; returns whether any 'meta' or 'moov' was found.
bool parseTopLevelBoxes(const uint8_t * data, size_t size)
{
    kestROData raw = { data, size };
    kestROStream stream;
    kestROStreamStart(&stream, &raw, nullptr, "File-level box header");
    bool found = false;
    while (kestROStreamHasBytesLeft(&stream, 1)) {
        kestBoxHeader header;
        if (!kestROStreamReadBoxHeaderPartial(&stream, &header, KEST_TRUE)) {
            break;
        }
        const uint64_t remaining = kestROStreamRemainingBytes(&stream);
        const uint64_t contentSize = (header.isSizeZeroBox || header.size > remaining) ? remaining : header.size;
        const uint64_t offset = kestROStreamOffset(&stream);
        if (!memcmp(header.type, "meta", 4)) {
            parseMeta(kestROStreamCurrent(&stream), static_cast<size_t>(contentSize), offset);
            found = true;
        } else if (!memcmp(header.type, "moov", 4)) {
            parseMovie(kestROStreamCurrent(&stream), static_cast<size_t>(contentSize), offset);
            found = true;
        }
        kestROStreamSkip(&stream, static_cast<size_t>(contentSize));
    }
    return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
    if (!parseTopLevelBoxes(data, size)) {
        parseMeta(data, size, 0);
        parseMovie(data, size, 0);
    }
    bool parsed = false;
    kestDecoderDestroy(kest_fuzz::parseWithDecoder(data, size, kest_fuzz::kParseLimits, &parsed));
    return 0;
}
