// Result texts, the version string and the names of small enumerations.
#include <array>

#include "kest/kest.h"

// "2.0.0" from the header's three numbers, so the version is written only there.
#define KEST_VERSION_DIGITS(number) #number
// The extra macro level is needed because # does not expand its argument. Passing through here
// first turns KEST_VERSION_MAJOR into its number; applying # directly would yield the text
// "KEST_VERSION_MAJOR".
#define KEST_VERSION_TEXT(major, minor, patch) \
    KEST_VERSION_DIGITS(major) "." KEST_VERSION_DIGITS(minor) "." KEST_VERSION_DIGITS(patch)

namespace {

// Indexed by the numeric kestResult value, so the order must follow the enumeration exactly.
constexpr std::array<const char *, 35> kResultTexts = {
    "OK",
    "Unknown Error",
    "Invalid ftyp",
    "No content",
    "No YUV format selected",
    "Reformat failed",
    "Unsupported depth",
    "Encoding of color planes failed",
    "Encoding of alpha plane failed",
    "BMFF parsing failed",
    "Missing or empty image item",
    "Decoding of color planes failed",
    "Decoding of alpha plane failed",
    "Color and alpha planes size mismatch",
    "Plane sizes don't match ispe values",
    "No codec available",
    "No images remaining",
    "Invalid Exif payload",
    "Invalid image grid",
    "Invalid codec-specific option",
    "Truncated data",
    "IO not set",
    "IO Error",
    "Waiting on IO",
    "Invalid argument",
    "Not implemented",
    "Out of memory",
    "Cannot change some setting during encoding",
    "The image is incompatible with already encoded images",
    "Internal error",
    "Encoding of gain map planes failed",
    "Decoding of gain map planes failed",
    "Invalid tone mapped image item",
    "Encoding of sample transformed image failed",
    "Decoding of sample transformed image failed",
};
// Checks the number of texts, not their order. It names the last code, so a code appended after
// that one needs both a new text and a new name here.
static_assert(kResultTexts.size() == KEST_RESULT_DECODE_SAMPLE_TRANSFORM_FAILED + 1, "one text per result");

// Also indexed by enumeration value; reordering either side silently changes the names returned.
constexpr std::array<const char *, 5> kPixelFormatNames = { "Unknown", "YUV444", "YUV422", "YUV420", "YUV400" };
constexpr std::array<const char *, 3> kProgressiveStateNames = { "Unavailable", "Available", "Active" };

} // namespace

extern "C" {

const char * kestVersion(void)
{
    return KEST_VERSION_TEXT(KEST_VERSION_MAJOR, KEST_VERSION_MINOR, KEST_VERSION_PATCH);
}

uint32_t kestVersionNumber(void)
{
    return KEST_VERSION;
}

// Returns a string literal that the caller must not free. Values outside the table get the
// fallback text; a negative one becomes a huge unsigned number in the comparison and takes the
// same path.
const char * kestResultToString(kestResult result)
{
    return result < kResultTexts.size() ? kResultTexts[result] : "Unknown Error";
}

const char * kestPixelFormatToString(kestPixelFormat format)
{
    return format < kPixelFormatNames.size() ? kPixelFormatNames[format] : "Unknown";
}

const char * kestProgressiveStateToString(kestProgressiveState progressiveState)
{
    return progressiveState < kProgressiveStateNames.size() ? kProgressiveStateNames[progressiveState] : "Unknown";
}

// Fills every field before the switch, so info may be uninitialised on entry. A shift of 1 halves
// that chroma dimension and 0 keeps it at full size.
void kestGetPixelFormatInfo(kestPixelFormat format, kestPixelFormatInfo * info)
{
    info->monochrome = KEST_FALSE;
    info->chromaShiftX = 0;
    info->chromaShiftY = 0;
    switch (format) {
        case KEST_PIXEL_FORMAT_YUV422:
            info->chromaShiftX = 1;
            break;
        case KEST_PIXEL_FORMAT_YUV420:
            info->chromaShiftX = 1;
            info->chromaShiftY = 1;
            break;
        // Monochrome also reports shifts of 1, the same as YUV420, so the shifts alone cannot tell
        // the two apart; test monochrome first.
        case KEST_PIXEL_FORMAT_YUV400:
            info->monochrome = KEST_TRUE;
            info->chromaShiftX = 1;
            info->chromaShiftY = 1;
            break;
        // YUV444 and unknown formats keep the values set above: no subsampling, not monochrome.
        default:
            break;
    }
}

} // extern "C"
