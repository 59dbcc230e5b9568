/*
 * Loads input bytes and turns failures into one-line reasons. readInput and checkReadable report
 * I/O errors through error and exitCode, with a folder caught before the file is opened. Once a
 * decoder has refused the bytes, explainRefusal looks for a cut-off file first, then parses the
 * same bytes again with fresh decoders under changed limits or strictness to see which option made
 * the difference. diagnosticNotes and splitNotes take apart the text that a successful parse
 * leaves in the diagnostics.
 */
#include "input_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "options.h"
#include "owned.h"
#include "report.h"

namespace {

using DecoderPtr = Owned<kestDecoder, kestDecoderDestroy>;
using DescriptionPtr = Owned<kestFileDescription, kestFileDescriptionDestroy>;

// Opening a folder for reading succeeds on Linux; reading it then fails. Said up front instead.
bool checkNotFolder(const std::string & path, std::string * error, int * exitCode)
{
    struct stat status;
    // A failing stat counts as "not a folder", so a missing file passes here and the caller's
    // fopen reports the real errno.
    if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        *error = "cannot read " + path + ": is a directory";
        *exitCode = kExitIOError;
        return false;
    }
    return true;
}

// Appends 64 KiB at a time until fread returns 0, which happens at the end of the stream and on an
// error alike; ferror tells the two apart. After an error, bytes keeps what was read up to then.
bool readStream(FILE * stream, std::vector<uint8_t> * bytes)
{
    uint8_t buffer[1 << 16];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), stream)) > 0) {
        bytes->insert(bytes->end(), buffer, buffer + got);
    }
    return !ferror(stream);
}

// The first box that runs past the end of the file, as the file description lists it.
bool findCutBox(const kestDecoder * decoder, std::string * type, uint64_t * declaredEnd)
{
    kestFileDescription * description = nullptr;
    if (kestDecoderDescribeFile(decoder, &description) != KEST_RESULT_OK) {
        return false;
    }
    // Owned from here on, so both returns below release the description.
    DescriptionPtr owned(description);
    for (uint32_t i = 0; i < description->boxCount; ++i) {
        const kestBoxDescription & box = *description->boxes[i];
        // For a box at offset 300 with size 1000, declaredEnd becomes 1300. The type is copied
        // with an explicit length of 4 and so needs no terminating NUL.
        if (box.truncated) {
            *type = std::string(reinterpret_cast<const char *>(box.type), 4);
            *declaredEnd = box.offset + box.size;
            return true;
        }
    }
    return false;
}

// Besides the result code, this matches wording in the library's diagnostic text, so it depends on
// those phrases staying as they are.
bool looksTruncated(kestResult result, const kestDiagnostics & diag)
{
    return result == KEST_RESULT_TRUNCATED_DATA || strstr(diag.error, "sizeHint") != nullptr ||
           strstr(diag.error, "runs past the end") != nullptr;
}

// Whether the bytes parse under other strictness flags, or another largest picture.
bool parsesWith(const std::vector<uint8_t> & bytes, const kestDecoder & model, kestStrictFlags flags, uint32_t sizeLimit = 0)
{
    DecoderPtr decoder(kestDecoderCreate());
    if (!decoder) {
        return false;
    }
    decoder->strictFlags = flags;
    decoder->imageSizeLimit = sizeLimit != 0 ? sizeLimit : model.imageSizeLimit;
    decoder->imageDimensionLimit = model.imageDimensionLimit;
    decoder->allowProgressive = model.allowProgressive;
    decoder->imageContentToDecode = model.imageContentToDecode;
    return kestDecoderSetIOMemory(decoder.get(), bytes.data(), bytes.size()) == KEST_RESULT_OK &&
           kestDecoderParse(decoder.get()) == KEST_RESULT_OK;
}

} // namespace

std::string inputName(const std::string & path)
{
    return path == "-" ? "standard input" : path;
}

bool readInput(const std::string & path, std::vector<uint8_t> * bytes, std::string * error, int * exitCode)
{
    bytes->clear();
    if (path == "-") {
        if (!readStream(stdin, bytes)) {
            *error = "cannot read standard input: " + std::string(strerror(errno));
            *exitCode = kExitIOError;
            return false;
        }
        return true;
    }
    if (!checkNotFolder(path, error, exitCode)) {
        return false;
    }
    FILE * file = fopen(path.c_str(), "rb");
    if (!file) {
        *error = "cannot read " + path + ": " + strerror(errno);
        *exitCode = kExitIOError;
        return false;
    }
    const bool read = readStream(file, bytes);
    // fclose may change errno, so the cause of the read failure is kept first.
    const int savedErrno = errno;
    fclose(file);
    if (!read) {
        *error = "cannot read " + path + ": " + strerror(savedErrno);
        *exitCode = kExitIOError;
    }
    return read;
}

bool checkReadable(const std::string & path, std::string * error, int * exitCode)
{
    if (!checkNotFolder(path, error, exitCode)) {
        return false;
    }
    FILE * file = fopen(path.c_str(), "rb");
    if (!file) {
        *error = "cannot open " + path + ": " + strerror(errno);
        *exitCode = kExitIOError;
        return false;
    }
    fclose(file);
    return true;
}

std::string otherFormatOf(const std::vector<uint8_t> & bytes)
{
    // An ISOBMFF file starts with a box; HEIF files with their 'ftyp'.
    if (bytes.size() >= 8 && memcmp(bytes.data() + 4, "ftyp", 4) == 0) {
        return "";
    }
    struct Signature {
        const char * bytes;
        size_t size; // the TIFF signature holds a zero byte
        size_t offset;
        const char * name;
    };
    static constexpr Signature kSignatures[] = {
        { "\x89PNG\r\n\x1a\n", 8, 0, "a PNG file" }, { "\xff\xd8\xff", 3, 0, "a JPEG file" }, { "YUV4MPEG2", 9, 0, "a y4m file" },
        { "GIF8", 4, 0, "a GIF file" },               { "WEBP", 4, 8, "a WebP file" },         { "BM", 2, 0, "a BMP file" },
        { "II*\0", 4, 0, "a TIFF file" },             { "MM\0*", 4, 0, "a TIFF file" },        { "\xff\x0a", 2, 0, "a JPEG XL file" },
        { "%PDF", 4, 0, "a PDF file" },
    };
    for (const Signature & signature : kSignatures) {
        // The length test comes first so that memcmp stays inside short inputs: "WEBP" at offset 8
        // needs at least 12 bytes.
        if (bytes.size() >= signature.offset + signature.size && memcmp(bytes.data() + signature.offset, signature.bytes, signature.size) == 0) {
            return signature.name;
        }
    }
    if (bytes.empty()) {
        return "an empty file";
    }
    return "";
}

// The checks run from the most specific cause to the general one, and the first truncation or
// pixel-limit match returns at once. Each hint changes one setting only, so a file refused for
// both its size and its strictness gets the plain reason.
std::string explainRefusal(const std::vector<uint8_t> & bytes, kestDecoder * decoder, kestResult result, const ParseOptions & options, bool parsing)
{
    std::string type;
    uint64_t declaredEnd = 0;
    if (findCutBox(decoder, &type, &declaredEnd)) {
        return "the file ends after " + std::to_string(bytes.size()) + " bytes (its '" + type + "' box needs " + std::to_string(declaredEnd) +
               ")";
    }
    if (looksTruncated(result, decoder->diag)) {
        return "the file ends after " + std::to_string(bytes.size()) + " bytes";
    }
    std::string reason = failureText(result, &decoder->diag);
    if (!parsing) {
        return reason;
    }
    // Worth a second parse only if the user's limit is below the default; otherwise the default
    // would allow no more pixels.
    if (options.sizeLimit < KEST_DEFAULT_IMAGE_SIZE_LIMIT && parsesWith(bytes, *decoder, decoder->strictFlags, KEST_DEFAULT_IMAGE_SIZE_LIMIT)) {
        return reason + " (more pixels than --max-pixels " + std::to_string(options.sizeLimit) + " allows)";
    }
    if (options.strict) {
        // Default ParseOptions stand for a run without --strict.
        if (parsesWith(bytes, *decoder, strictFlagsFor(ParseOptions()))) {
            reason += " (refused by --strict: without it the file is read)";
        }
    } else if (!options.noStrict && parsesWith(bytes, *decoder, KEST_STRICT_DISABLED)) {
        reason += " (--no-strict reads it anyway)";
    }
    return reason;
}

std::vector<std::string> diagnosticNotes(const kestDiagnostics & diag)
{
    std::vector<std::string> notes;
    const std::string text = diag.error;
    // "a; b" gives "a" with end at 1, then start moves to 3 for "b". After the last note start is
    // past the end of the text, which stops the loop. An empty text gives no notes.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find("; ", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        notes.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return notes;
}

void splitNotes(const kestDiagnostics & diag, std::vector<std::string> * relaxed, std::vector<std::string> * others)
{
    for (const std::string & note : diagnosticNotes(diag)) {
        // rfind with position 0 tests the start of the note only. The prefix is 10 characters with
        // its space, hence substr(10). Both lists are appended to, not cleared.
        if (note.rfind("[Relaxed] ", 0) == 0) {
            relaxed->push_back(note.substr(10));
        } else if (!note.empty()) {
            others->push_back(note);
        }
    }
}
