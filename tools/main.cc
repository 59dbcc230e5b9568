// kest: the command-line face of libkest. This file only reads the command line (CLI11) and hands
// the request to a subcommand.
#include <png.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "kest/kest.h"
#include "options.h"
#include "report.h"

namespace {

// Describes three subcommands to a CLI11 parser and runs the one the user picked. The setUp
// functions tie options to fields of three structs that live in main, so parsing fills those
// structs in place and the run functions receive ready values. Checks and callbacks run inside the
// parse; a failure there surfaces as a CLI11 error, which main turns into a one-line message, an
// optional JSON error and the usage exit code. The help formatter has to be set before the
// subcommands are created, and the structs have to stay in place until parsing has ended.
constexpr const char * kExitCodes =
    "Exit codes: 0 success, 1 the file could not be parsed, decoded or converted, 2 usage error,\n"
    "3 the input could not be read or the output could not be written.";

// Each subcommand's help ends with these: real command lines on plain file names (the tests run
// every one of them in a folder holding photo.png and photo.avif).
constexpr const char * kInfoExamples = "  kest info photo.avif\n"
                                       "  kest info --json *.avif\n";
constexpr const char * kDecodeExamples = "  kest decode photo.avif photo.png\n"
                                         "  kest decode --stored -d 16 -o stored.png photo.avif\n"
                                         "  kest decode -j 2 -o png/ *.avif\n";
constexpr const char * kEncodeExamples = "  kest encode -q 80 -s 4 photo.png photo.avif\n"
                                         "  kest encode --lossless -o lossless.avif photo.png\n"
                                         "  kest encode -j 2 -o avif/ *.png\n";

// The examples text must end in a line break, because the last character is dropped whatever it
// is. A list without that final break would lose the last letter of its last command line.
std::string footerWithExamples(const char * examples)
{
    // CLI11 ends the footer with a line break of its own.
    std::string footer = std::string(kExitCodes) + "\n\nExamples:\n" + examples;
    footer.pop_back();
    return footer;
}

// CLI11's help, made easier to read: a positional shows its name alone ("IN... OUT", not "IN... OUT
// TEXT ... REQUIRED"), a value's kind without the parser's type in front of its range ("INT in
// [0 - 100]", "{8,16}"), and no "=VALUE" where the description already says what the default is.
class HelpFormatter : public CLI::Formatter
{
public:
    std::string make_option_opts(const CLI::Option * option) const override
    {
        // An empty string leaves the positional's bare name in the help list; its description
        // carries the rest.
        if (option->get_positional()) {
            return "";
        }
        // An option text set by hand takes precedence, so the stock formatter prints it unchanged.
        if (!option->get_option_text().empty()) {
            return CLI::Formatter::make_option_opts(option);
        }
        std::string text;
        // A type size of 0 means that the option takes no value, so kind, default and dots have
        // nothing to describe.
        if (option->get_type_size() != 0) {
            const std::string typeName = readableTypeName(option->get_type_name());
            text += typeName.empty() ? "" : " " + typeName;
            // The test is a plain search for "(default", so the wording of a description decides
            // what is shown. The encoder's --speed says "The default 6" without the bracket and
            // therefore prints " INT in [0 - 10]=6"; writing "(default: 6)" there would remove the
            // "=6".
            if (!option->get_default_str().empty() && option->get_description().find("(default") == std::string::npos) {
                text += "=" + option->get_default_str();
            }
            // This maximum is CLI11's marker for an option bound to a list without an upper count;
            // the dots tell the user that more than one value can be given.
            if (option->get_expected_max() == CLI::detail::expected_max_vector_size) {
                text += " ...";
            }
        }
        // CLI11 records an exclusion on both options, so the note appears under each of the pair
        // even though the set-up code calls excludes on one of them.
        for (const CLI::Option * excluded : option->get_excludes()) {
            text += " (not with " + excluded->get_name() + ")";
        }
        if (option->get_required()) {
            text += " REQUIRED";
        }
        return text;
    }

    // A positional in the usage line: its name, with "..." only where the name does not say it.
    std::string make_option_usage(const CLI::Option * option) const override
    {
        // The first argument asks for the positional name, the second declines the full list of
        // aliases. "IN... OUT" already holds the dots and stays as it is, while the list option
        // "FILE" becomes "FILE...".
        std::string name = option->get_name(true, false);
        if (option->get_expected_max() >= CLI::detail::expected_max_vector_size && name.find("...") == std::string::npos) {
            name += "...";
        }
        // Square brackets mark a positional that may be left out, the usual convention for usage
        // lines.
        return option->get_required() ? name : "[" + name + "]";
    }

private:
    // "INT:INT in [0 - 100]" -> "INT in [0 - 100]", "UINT:{8,16}" -> "{8,16}", "TEXT:NAME" -> "NAME";
    // others ("FLOAT:POSITIVE") stay as they are.
    static std::string readableTypeName(const std::string & typeName)
    {
        // Only the first colon separates the parser's type from the check's description; later
        // colons stay in the second part. A name without a colon has no check attached and is
        // returned whole.
        const size_t colon = typeName.find(':');
        if (colon == std::string::npos) {
            return typeName;
        }
        const std::string type = typeName.substr(0, colon);
        const std::string rest = typeName.substr(colon + 1);
        // rfind with position 0 serves as a "starts with" test. The space after the type matters:
        // "INT in [0 - 9]" counts as a repetition of INT, while a word that merely begins with
        // those letters does not. TEXT is dropped in front of any description, since
        // "TEXT:KEY=VALUE" says no more than "KEY=VALUE".
        return type == "TEXT" || rest.rfind('{', 0) == 0 || rest.rfind(type + " ", 0) == 0 ? rest : typeName;
    }
};

void printVersions()
{
    char codecs[256];
    kestCodecVersions(codecs);
    // Program and library lines print the same call's result: the tool has no version number of
    // its own.
    printf("kest %s\n", kestVersion());
    printf("libkest %s\n", kestVersion());
    printf("codecs: %s\n", codecs);
    // libpng ignores the pointer in this call, so no read or write structure is needed. The answer
    // comes from the library in use at run time, not from the header's macro.
    printf("libpng %s\n", png_get_libpng_ver(nullptr));
}

// The codec names kestCodecChoiceFromName knows; "auto" lets the library choose.
std::string checkCodecName(const std::string & name)
{
    // For a CLI11 validator an empty string means accepted, and any other string is the error text
    // shown to the user.
    if (name == "auto") {
        return "";
    }
    // The name goes to a codec choice and back to a name, and it is accepted only if the same name
    // returns. This refuses a spelling that resolves to some different codec. The null test has to
    // come first, since comparing a std::string with a null pointer is undefined.
    const char * available = kestCodecName(kestCodecChoiceFromName(name.c_str()), KEST_CODEC_FLAG_CAN_DECODE);
    if (available && name == available) {
        return "";
    }
    std::string known;
    // The candidates pass the same round trip, so the message offers what this build of the
    // library can decode with. If aom alone passes, it ends in "(available: auto, aom)". A decoder
    // added to the library needs its name added here to be listed.
    for (const char * candidate : { "aom", "dav1d" }) {
        const char * found = kestCodecName(kestCodecChoiceFromName(candidate), KEST_CODEC_FLAG_CAN_DECODE);
        if (found && std::string(found) == candidate) {
            known += std::string(", ") + candidate;
        }
    }
    return "no decoding codec named '" + name + "' (available: auto" + known + ")";
}

void addParseOptions(CLI::App * command, ParseOptions * options)
{
    // The pointer is kept so that --no-strict can exclude this flag. With neither given, both
    // fields keep their initial values, which is the middle course the two descriptions refer to.
    CLI::Option * strict =
        command->add_flag("--strict", options->strict,
                          "Refuse the known harmless faults of older writers too (several 'ipma' boxes, an 'iref' to item 0 in a "
                          "sequence, an 'av1C' that disagrees with the AV1 stream), which are accepted by default with a one-line note");
    command->add_flag("--no-strict", options->noStrict,
                      "Accept files that break MIAF rules the decoder can work around: a missing 'pixi', a clean aperture that is not a "
                      "whole-pixel rectangle, an alpha item without 'ispe'")
        ->excludes(strict);
    // Both spellings set one field. The library's default is also the upper end of the range, so
    // this option can lower the limit but not raise it, and 0 is refused. default_val stores the
    // number in the field as well as showing it in the help.
    command->add_option("--max-pixels,--size-limit", options->sizeLimit, "Largest image accepted, in pixels (width x height)")
        ->check(CLI::Range(1u, static_cast<uint32_t>(KEST_DEFAULT_IMAGE_SIZE_LIMIT)))
        ->default_val(KEST_DEFAULT_IMAGE_SIZE_LIMIT);
    command->add_option("--dimension-limit", options->dimensionLimit, "Largest width or height accepted; 0 for none")
        ->default_val(KEST_DEFAULT_IMAGE_DIMENSION_LIMIT);
    command->add_flag("--progressive", options->progressive,
                      "Show each layer of a layered (progressive) image as a frame of its own");
}

// -j files at once, and --threads for each of them.
void addBatchOptions(CLI::App * command, unsigned * jobs, int * threads, const std::string & threadsText)
{
    // The range starts at 1, so whoever divides the processors by this number cannot meet a zero
    // that came from the command line.
    command->add_option("-j,--jobs", *jobs, "Files converted at once when several inputs go to a -o FOLDER/ (default: 1)")
        ->check(CLI::Range(1u, 64u));
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. The
    // number goes into the help text and nowhere else: without --threads the field keeps its
    // initial value. By the rule in that text, 8 processors with -j 2 give 4 threads to each file.
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    command->add_option("--threads", *threads,
                        threadsText + ", 1 to 64 (default: the " + std::to_string(processors) +
                            " processors divided by --jobs, at least 1)")
        ->check(CLI::Range(1, 64));
}

void setUpInfo(CLI::App * app, InfoOptions * options)
{
    CLI::App * info = app->add_subcommand("info", "Describe an AVIF file: brands, items and properties, tracks, and the image it decodes to");
    // A lone "-" is an ordinary positional for CLI11, so standard input needs no option of its
    // own.
    info->add_option("FILE", options->inputs, "AVIF files, each described in turn (- for standard input)")->required();
    info->add_flag("--json", options->json,
                   "Print one JSON document (stable keys, for scripts) instead of text; an array of them for several files; errors "
                   "are JSON too");
    addParseOptions(info, &options->parse);
    info->footer(footerWithExamples(kInfoExamples));
}

void setUpDecode(CLI::App * app, DecodeOptions * options)
{
    CLI::App * decode = app->add_subcommand("decode", "Decode AVIF files to PNG or y4m");
    // Inputs and output arrive in one list in the order typed, because the parser cannot tell
    // where the inputs end. The required mark is met by a single entry, so "kest decode
    // photo.avif" passes the parse and a missing output has to be noticed afterwards.
    decode->add_option("IN... OUT", options->paths,
                       "IN: the AVIF file (- for standard input). OUT: *.png (RGB or gray, alpha kept, ICC in iCCP, Exif in eXIf, XMP in "
                       "iTXt), *.y4m (the coded YUV planes as stored, every frame, range and chroma siting in the header; no alpha, no "
                       "rotation, mirror or crop), or - for standard output (see --format). The output is written beside the target "
                       "and renamed into place only when complete; the input is never overwritten. Several inputs need -o FOLDER/")
        ->required();
    decode->add_option("-o,--output", options->outputOption,
                       "The output instead of the last positional: a file, - for standard output, or a FOLDER/ (ending in / or "
                       "existing) where each input becomes FOLDER/<name>.png (or .y4m with --format y4m)");
    decode->add_option("--format", options->format, "Output format for standard output and folders: png (default) or y4m")
        ->check(CLI::IsMember({ "auto", "png", "y4m" }));
    addBatchOptions(decode, &options->jobs, &options->threads, "Threads for one file's decoding and colour conversion");
    // Frame 0 is a valid request, so the number alone could not show whether the option was given;
    // hasFrame records that. The callback holds a copy of the options pointer and runs during the
    // parse, when the struct is still alive.
    CLI::Option * frame = decode->add_option_function<uint32_t>(
        "--frame",
        [options](const uint32_t & value) {
            options->hasFrame = true;
            options->frame = value;
        },
        "Decode only frame N of a sequence (or layer N with --progressive), counting from 0");
    decode->add_flag("--all-frames", options->allFrames,
                     "Write every frame: one PNG per frame, numbered where OUT has %d (or %0Nd); y4m always holds every frame")
        ->excludes(frame);
    decode->add_option("-d,--depth", options->depth, "PNG bits per sample, 8 or 16 (default: 8 for 8-bit images, else 16)")
        ->check(CLI::IsMember({ 8u, 16u }));
    // The description "NAME" is what the help prints in place of "TEXT:NAME". The default passes
    // through the same check, which is one reason why checkCodecName must accept "auto".
    decode->add_option("--codec", options->codec, "AV1 decoder: auto, aom, or dav1d when the library has it")
        ->check(CLI::Validator(checkCodecName, "NAME", "codec"))
        ->default_val("auto");
    // default_str changes the help text alone, and the callback runs only when the option is
    // present. The field's initial value must therefore agree with the "bilinear" named here. The
    // membership check comes before the callback, so any name other than "nearest" that reaches it
    // is "bilinear".
    decode
        ->add_option_function<std::string>(
            "--upsampling",
            [options](const std::string & name) { options->upsampling = name == "nearest" ? Upsampling::kNearest : Upsampling::kBilinear; },
            "Chroma upsampling for PNG: bilinear or nearest")
        ->check(CLI::IsMember({ "bilinear", "nearest" }))
        ->default_str("bilinear");
    decode->add_flag("--ignore-icc", options->ignoreICC, "Leave the ICC profile out of the PNG");
    decode->add_flag("--ignore-exif", options->ignoreExif, "Leave Exif metadata out");
    decode->add_flag("--ignore-xmp", options->ignoreXMP, "Leave XMP metadata out");
    decode->add_flag("--stored", options->stored,
                     "Write the picture as stored, without its clean aperture (crop), rotation and mirror, and say what was not "
                     "applied. By default a PNG shows the picture as the file means it, like every viewer (the Exif orientation is "
                     "then reset to 1); the pixel aspect ratio is never applied");
    decode->add_flag("--display", options->display, "The default (kept for old scripts): apply the clean aperture, rotation and mirror");
    decode->add_flag("--json", options->json, "Print a JSON summary of what was written (or of the error) on standard output");
    decode->add_option("--png-compress", options->pngCompression, "PNG compression level, 0 (none, fastest) to 9 (smallest)")
        ->check(CLI::Range(0, 9))
        ->default_val(6);
    // As with --frame, 0 is meaningful here (an SDR display), so a separate flag records that the
    // option was used. The scale is logarithmic: a headroom of 3 means a peak of 2^3 = 8 times SDR
    // white.
    decode
        ->add_option_function<float>(
            "--headroom",
            [options](const float & value) {
                options->hasHeadroom = true;
                options->headroom = value;
            },
            "Apply the image's gain map for a display of this HDR headroom (log2 of its peak over SDR white; 0 is an SDR display) "
            "and write that rendition as a 16-bit PNG in the alternate rendition's primaries and the --hdr-transfer function, "
            "named in a cICP chunk")
        ->check(CLI::Range(0.0f, 16.0f));
    decode
        ->add_option_function<std::string>(
            "--hdr-transfer",
            [options](const std::string & name) {
                // Maps the names to transfer characteristics codes of ITU-T H.273, the numbering
                // cICP uses: hlg 18, srgb 13, linear 8, and 16 for what remains, which the
                // membership check limits to pq. A name added to that check but not to this chain
                // would silently be written as pq.
                options->headroomTransfer = name == "hlg" ? 18 : (name == "srgb" ? 13 : (name == "linear" ? 8 : 16));
            },
            "Transfer function of the --headroom rendition: pq, hlg, srgb or linear")
        ->check(CLI::IsMember({ "pq", "hlg", "srgb", "linear" }))
        ->default_str("pq");
    decode->add_flag("--quiet", options->quiet, "Print nothing but errors");
    addParseOptions(decode, &options->parse);
    decode->footer(footerWithExamples(kDecodeExamples));
}

// libaom and SVT-AV1 encode; "auto" picks libaom.
std::string checkEncodingCodecName(const std::string & name)
{
    if (name == "auto") {
        return "";
    }
    // The same round trip as in checkCodecName, but asking for the ability to encode, so a codec
    // that serves decoding alone does not pass on the strength of its name.
    const char * available = kestCodecName(kestCodecChoiceFromName(name.c_str()), KEST_CODEC_FLAG_CAN_ENCODE);
    if (available && name == available) {
        return "";
    }
    return "no encoding codec named '" + name + "' (available: auto, aom, svt)";
}

// --layers and the quality of each layer (encode.cc documents and applies the default schedule).
void addEncodeLayerOptions(CLI::App * encode, EncodeOptions * options)
{
    encode->add_option("--layers", options->layers,
                       "Progressive: code the still in 2 to 4 layers of rising quality, so that a viewer can show the picture "
                       "coarsely from the first layer's bytes and better with each later one (1: one layer). By default the first "
                       "layer is at a quarter of the final quality (a small part of the file), the layers between are evenly "
                       "spaced and the last is at --quality")
        ->check(CLI::Range(1u, 4u));
    encode
        ->add_option_function<std::string>(
            "--layer-qualities",
            [options](const std::string & text) {
                // Starts from an empty list, so that the count tested at the end covers this
                // text's numbers and nothing left in the field.
                options->layerQualities.clear();
                size_t start = 0;
                // The bound includes the end of the text, so an empty text or a trailing comma
                // still gets a pass, yields an empty number and is refused. For "10,30,60" (8
                // characters) start takes the values 0, 3 and 6, then 9 ends the loop.
                while (start <= text.size()) {
                    // The last number has no comma after it; min turns the "not found" value into
                    // the text's length, which also keeps comma + 1 from wrapping round to 0 and
                    // looping for ever.
                    const size_t comma = std::min(text.find(',', start), text.size());
                    const std::string number = text.substr(start, comma - start);
                    char * end = nullptr;
                    const long quality = strtol(number.c_str(), &end, 10);
                    // strtol stops at the first character it cannot use, so "30x" leaves end on
                    // the x and is refused. An empty number needs its own test, since there end
                    // already points at the terminator and the result is 0. A value too large for
                    // long comes back as the largest long and fails the upper bound, so the later
                    // cast to int loses nothing.
                    if (number.empty() || *end != '\0' || quality < 0 || quality > 100) {
                        throw CLI::ValidationError("--layer-qualities", "wants 2 to 4 qualities from 0 to 100, rising, as in 10,30,60");
                    }
                    options->layerQualities.push_back(static_cast<int>(quality));
                    start = comma + 1;
                }
                // With less_equal as the comparison, an equal neighbour counts as out of order, so
                // the list must rise strictly: 10,30,60 passes and 10,30,30 does not. The size
                // test refuses a single number, because one layer is no progression.
                if (options->layerQualities.size() < 2 || options->layerQualities.size() > 4 ||
                    !std::is_sorted(options->layerQualities.begin(), options->layerQualities.end(), std::less_equal<int>())) {
                    throw CLI::ValidationError("--layer-qualities", "wants 2 to 4 qualities from 0 to 100, rising, as in 10,30,60");
                }
            },
            "The colour quality of each layer, rising, for example 10,30,60: as many layers as numbers, the last one the "
            "picture's --quality (implies --layers)");
}

void setUpEncode(CLI::App * app, EncodeOptions * options)
{
    CLI::App * encode = app->add_subcommand("encode", "Encode PNG, JPEG or y4m files into an AVIF file (a still, a grid or a sequence)");
    // CLI11 gives every positional to one list; the last one is OUT (runEncode takes it off).
    encode->add_option("IN... OUT", options->inputs,
                       "Inputs: PNG (any colour type and depth; iCCP, cICP, sRGB/gAMA/cHRM, eXIf and XMP kept), JPEG (ICC, Exif, XMP "
                       "kept), y4m (every frame, native YUV); several make a sequence. OUT: the AVIF file, written beside the target "
                       "and renamed into place only when complete")
        ->required();
    encode->add_option("--frames", options->framePattern,
                       "Read a sequence from numbered files, for example 'frame-%03d.png' (numbers from 0 or 1 until one is missing)");
    // The qualities have no default_val, so a field that was not set on the command line keeps its
    // initial value. The default described for alpha and gain map follows the colour quality and
    // could not be given as a fixed number here.
    encode->add_option("-q,--quality", options->quality, "Colour quality, 0 (worst) to 100 (lossless) (default: the library's, 51)")
        ->check(CLI::Range(0, 100));
    encode->add_option("--quality-alpha", options->qualityAlpha, "Alpha quality, 0 to 100 (default: the colour quality)")
        ->check(CLI::Range(0, 100));
    encode->add_option("--quality-gain-map", options->qualityGainMap, "Gain map quality, 0 to 100 (default: the colour quality)")
        ->check(CLI::Range(0, 100));
    encode->add_option("--gain-map-hdr", options->gainMapHdr,
                       "An HDR rendition of the same picture (PNG or JPEG, its colour named by cICP, for example a 16-bit BT.2020 PQ "
                       "PNG): a gain map that turns the picture into it is computed and stored with it, at half its size, so that "
                       "HDR displays show that rendition and every other reader the picture itself (stills only)");
    encode->add_option("--qmin", options->minQuantizer, "Smallest AV1 quantizer for colour, 0 to 63")->check(CLI::Range(0, 63));
    encode->add_option("--qmax", options->maxQuantizer, "Largest AV1 quantizer for colour, 0 to 63")->check(CLI::Range(0, 63));
    encode->add_option("--qmin-alpha", options->minQuantizerAlpha, "Smallest AV1 quantizer for alpha, 0 to 63")->check(CLI::Range(0, 63));
    encode->add_option("--qmax-alpha", options->maxQuantizerAlpha, "Largest AV1 quantizer for alpha, 0 to 63")->check(CLI::Range(0, 63));
    encode->add_flag("--lossless", options->lossless,
                     "Lossless: quality 100 for colour and alpha, 4:4:4 with the identity matrix (RGB kept exactly), full range");
    // Unlike the qualities, the speed is always written: default_val puts 6 in the field when the
    // option is absent.
    encode->add_option("-s,--speed", options->speed,
                       "Encoder speed, 0 (slowest, smallest) to 10 (fastest). The default 6 is this program's own: the library's default "
                       "leaves libaom at its own, which is very slow on large pictures")
        ->check(CLI::Range(0, 10))
        ->default_val(6);
    encode->add_option("-o,--output", options->outputOption,
                       "The AVIF file instead of the last positional (every positional is then an input), - for standard output, or a "
                       "FOLDER/ (ending in / or existing) where each input becomes FOLDER/<name>.avif on its own");
    addBatchOptions(encode, &options->jobs, &options->threads, "Threads for one file's encoder");
    encode->add_option("-d,--depth", options->depth,
                       "Bits per sample: 8, 10, 12, or 16 through a sample transform (default: 8 for 8-bit inputs, 12 for deeper; y4m "
                       "keeps its own)")
        ->check(CLI::IsMember({ 8u, 10u, 12u, 16u }));
    encode->add_option("--sample-transform", options->sampleTransform,
                       "How --depth 16 splits each sample into two AV1 images that a 'sato' item joins again: 8+8 (high and low "
                       "byte), 12+4 (high 12 bits and low 4), 12+8residual (high 12 bits at the chosen quality and an 8-bit "
                       "correction) (default: 8+8 with --lossless, else 12+8residual). Readers without sample transforms show the "
                       "high part")
        ->check(CLI::IsMember({ "auto", "8+8", "12+4", "12+8residual" }));
    encode->add_option("-y,--yuv", options->yuv, "Chroma format: 444, 422, 420 or 400 (default: 420, 444 with --lossless, 400 for gray)")
        ->check(CLI::IsMember({ "auto", "444", "422", "420", "400" }));
    encode->add_option("-r,--range", options->range, "YUV range: full or limited (default: full; y4m keeps its own)")
        ->check(CLI::IsMember({ "auto", "full", "limited" }));
    encode->add_option("--cicp", options->cicp,
                       "Colour primaries, transfer characteristics and matrix coefficients (ITU-T H.273) as P/T/M, for example 1/13/6 "
                       "(default: the file's cICP or sRGB/gAMA/cHRM, else 1/13/6; 2/2/6 with an ICC profile)");
    encode->add_flag("--premultiply", options->premultiply, "Store colour premultiplied by alpha");
    encode
        ->add_option_function<std::string>(
            "--grid",
            [options](const std::string & text) {
                unsigned columns = 0, rows = 0;
                char end = 0;
                // The trailing %c is there to fail: "2x2" converts two items, while "2x2x"
                // converts three and is refused. A sign is accepted by %u, but "-1x2" wraps to a
                // huge column count and falls to the limit of 256.
                if (sscanf(text.c_str(), "%ux%u%c", &columns, &rows, &end) != 2 || columns < 1 || rows < 1 || columns > 256 || rows > 256) {
                    throw CLI::ValidationError("--grid", "wants COLUMNSxROWS, 1 to 256 each, for example 2x2");
                }
                // The fields are set after the whole text has passed, so a refused value never
                // leaves one of them changed.
                options->gridColumns = columns;
                options->gridRows = rows;
            },
            "Cut the picture into a grid of COLUMNSxROWS cells, each coded on its own (default: a grid of 4096-pixel cells "
            "only when a side exceeds 16384, the largest AV1 frame decoders take)");
    // The value is an exponent: 3 asks for 8 rows and the upper end 6 for 64.
    encode->add_option("--tile-rows-log2", options->tileRowsLog2, "log2 of the AV1 tile rows, 0 to 6")->check(CLI::Range(0, 6));
    encode->add_option("--tile-cols-log2", options->tileColsLog2, "log2 of the AV1 tile columns, 0 to 6")->check(CLI::Range(0, 6));
    encode->add_flag("--auto-tiling", options->autoTiling, "Choose the AV1 tiles from the picture size (overrides the two above)");
    addEncodeLayerOptions(encode, options);
    // 1 << 30 is the largest power of two that a 32-bit int can hold; one more shift would
    // overflow.
    encode->add_option("-k,--keyframe-interval", options->keyframeInterval, "Largest distance between key frames in a sequence (0: the codec's)")
        ->check(CLI::Range(0, 1 << 30));
    encode->add_option("--repetitions", options->repetitions, "Times a sequence repeats after its first play (-1: forever)")
        ->check(CLI::Range(-1, 1 << 30));
    // The check refuses 0 as well as negative numbers. 25 frames per second make each frame last
    // 0.04 seconds, while a rate of 0 would give no finite duration.
    encode->add_option("--fps", options->fps, "Frames per second of a sequence (default: the y4m rate, else 30)")->check(CLI::PositiveNumber);
    encode->add_option("--duration", options->duration, "Seconds each frame of a sequence lasts (instead of --fps)")->check(CLI::PositiveNumber);
    encode->add_flag("--ignore-icc", options->ignoreICC, "Leave the ICC profile out");
    encode->add_flag("--ignore-exif", options->ignoreExif, "Leave Exif metadata out");
    encode->add_flag("--ignore-xmp", options->ignoreXMP, "Leave XMP metadata out");
    encode->add_flag("--apply-orientation", options->applyOrientation,
                     "Turn the pixels upright by the Exif orientation (then reset to 1); by default the orientation is kept as "
                     "metadata and written as rotation and mirror properties");
    encode->add_option("--rotate", options->rotate, "Rotation property: 0, 90, 180 or 270 degrees anticlockwise")
        ->check(CLI::IsMember({ 0, 90, 180, 270 }));
    encode->add_option("--mirror", options->mirror, "Mirror property: 0 (top and bottom swap) or 1 (left and right swap)")
        ->check(CLI::IsMember({ 0, 1 }));
    encode->add_option("--codec", options->codec,
                       "AV1 encoder: auto (aom), aom or svt. aom (libaom) codes everything and makes the smallest sequences. svt "
                       "(SVT-AV1) saves time: on a sequence at speed 6 it is 2 to 3 times as fast as aom at speed 6 for 5% more bytes "
                       "at the same quality (speed 7: 3.5 to 5 times, 20% more); on a large still at speed 8 about twice as fast as "
                       "aom at speed 6 for the same size. svt codes 4:2:0 at 8 or 10 bits only, even sizes of at least 64x64, one "
                       "quality for a whole sequence, no lossless and no --layers")
        ->check(CLI::Validator(checkEncodingCodecName, "NAME", "codec"))
        ->default_val("auto");
    // An option bound to a list normally goes on taking the words after it. Without
    // allow_extra_args(false), "-a tune=ssim photo.png photo.avif" would claim the file names as
    // further codec options.
    encode
        ->add_option("-a,--codec-option", options->codecOptions,
                     "KEY=VALUE handed to the AV1 encoder, one per -a (libaom's names, for example -a tune=ssim; with --codec svt "
                     "SVT-AV1's, for example -a film-grain=8; c: or a: limits it to colour or alpha)")
        ->allow_extra_args(false)
        ->check(CLI::Validator(
            [](const std::string & option) {
                // Requires a key before the equals sign but allows an empty value: "tune=" passes
                // and "=ssim" does not. An empty string is caught by the first test, before its
                // first character is looked at.
                return option.find('=') == std::string::npos || option[0] == '=' ? "wants KEY=VALUE, as in -a tune=ssim" : "";
            },
            "KEY=VALUE", "codec option"));
    // The library's limit is the starting value here and not the ceiling, as it is for the parse
    // options: up to 2^40 pixels can be allowed, a square of 1048576 a side. The uint64_t operand
    // is needed, since shifting a 32-bit one by 40 is undefined.
    encode
        ->add_option("--max-pixels", options->maxPixels,
                     "Largest picture read, in pixels (width x height): a larger one is refused before anything is allocated for it")
        ->check(CLI::Range(uint64_t(1), uint64_t(1) << 40))
        ->default_val(static_cast<uint64_t>(KEST_DEFAULT_IMAGE_SIZE_LIMIT));
    encode->add_flag("--json", options->json, "Print a JSON summary on standard output (size, bits per pixel, time, layout)");
    encode->add_flag("--quiet", options->quiet, "Print nothing but errors");
    encode->footer(footerWithExamples(kEncodeExamples));
}

// A command line that asks for --json gets its usage error as JSON too, on standard output.
void printJsonUsageError(int argc, char ** argv, const std::string & message)
{
    // Looks at the raw arguments because a failed parse may have stopped before the json field was
    // set. The word counts wherever it stands after the program name, and the first match prints
    // one document and ends the search. The result code passed is OK, as no library call has
    // failed.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--json") {
            printJsonFailure("", message, kExitUsageError, KEST_RESULT_OK, "");
            return;
        }
    }
}

} // namespace

// Sets up the environment, builds the parser, parses, then dispatches. The final 0 given to setenv
// keeps a value the user has already exported, and the call comes before any encoder can exist.
int main(int argc, char ** argv)
{
    // SVT-AV1 prints a banner for every encoder it creates; its errors are all a user needs.
    setenv("SVT_LOG", "1", 0);
    CLI::App app("kest: read and write AVIF files with libkest", "kest");
    // A subcommand copies its parent's formatter when it is created, so this has to come before
    // the setUp calls; set later, "kest info --help" would show CLI11's stock layout.
    app.formatter(std::make_shared<HelpFormatter>()); // the subcommands take it over
    app.footer(std::string("Run kest COMMAND --help for the options of each command.\n") + kExitCodes);
    bool version = false;
    app.add_flag("--version", version, "Print the versions of libkest and of its codec libraries");
    // A minimum of 0 lets "kest --version" and a bare "kest" through the parse; the code after it
    // deals with both.
    app.require_subcommand(0, 1);
    // One line per error, like the program's own.
    app.failure_message([](const CLI::App *, const CLI::Error & error) {
        return std::string("kest: ") + error.what() + " (see kest --help, or kest COMMAND --help)\n";
    });

    // The parser holds references to these fields and its callbacks hold pointers to the structs,
    // so none of them may be moved or destroyed before parse returns.
    InfoOptions info;
    DecodeOptions decode;
    EncodeOptions encode;
    setUpInfo(&app, &info);
    setUpDecode(&app, &decode);
    setUpEncode(&app, &encode);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError & error) {
        // A request for help also arrives as a ParseError, with code 0. exit prints the help or
        // the failure message and returns CLI11's own code, such as 105 for a value outside its
        // range; the nonzero ones all become the single usage code.
        const int code = app.exit(error);
        if (code != 0) {
            printJsonUsageError(argc, argv, error.what());
        }
        return code == 0 ? kExitOk : kExitUsageError;
    }
    // Tested before the subcommands, so "kest --version info photo.avif" prints the versions and
    // does not open the file.
    if (version) {
        printVersions();
        return kExitOk;
    }
    try {
        // The names tested here must match those given to add_subcommand. The value a run function
        // returns becomes the exit code of the process.
        if (app.got_subcommand("info")) {
            return runInfo(info);
        }
        if (app.got_subcommand("decode")) {
            return runDecodeCommand(decode);
        }
        if (app.got_subcommand("encode")) {
            return runEncodeCommand(encode);
        }
    } catch (const std::bad_alloc &) {
        // A last resort: sizes from inputs are checked and picture buffers allocated without
        // throwing before this could happen; never an abort.
        fprintf(stderr, "kest: out of memory\n");
        return kExitDecodeError;
    }
    // Reached when no subcommand was given. The help goes to standard error with the usage code,
    // so a script that forgot the command gets no help text mixed into its output.
    fprintf(stderr, "%s", app.help().c_str());
    return kExitUsageError;
}
