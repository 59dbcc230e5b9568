// kest: the command-line face of libkest. This file only reads the command line (CLI11) and hands
// the request to a subcommand.
#include <png.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <thread>

#include "kest/kest.h"
#include "options.h"

namespace {

constexpr const char * kExitCodes =
    "Exit codes: 0 success, 1 the file could not be parsed, decoded or converted, 2 usage error,\n"
    "3 the input could not be read or the output could not be written.";

void printVersions()
{
    char codecs[256];
    kestCodecVersions(codecs);
    printf("kest %s\n", kestVersion());
    printf("libkest %s\n", kestVersion());
    printf("codecs: %s\n", codecs);
    printf("libpng %s\n", png_get_libpng_ver(nullptr));
}

// The codec names kestCodecChoiceFromName knows; "auto" lets the library choose.
std::string checkCodecName(const std::string & name)
{
    if (name == "auto") {
        return "";
    }
    const char * available = kestCodecName(kestCodecChoiceFromName(name.c_str()), KEST_CODEC_FLAG_CAN_DECODE);
    if (available && name == available) {
        return "";
    }
    std::string known;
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
    command->add_flag("--no-strict", options->noStrict,
                      "Accept files that break MIAF rules the decoder can work around: a missing 'pixi', a clean aperture that is not a "
                      "whole-pixel rectangle, an alpha item without 'ispe'");
    command->add_option("--size-limit", options->sizeLimit, "Largest image accepted, in pixels (width x height)")
        ->check(CLI::Range(1u, static_cast<uint32_t>(KEST_DEFAULT_IMAGE_SIZE_LIMIT)))
        ->default_val(KEST_DEFAULT_IMAGE_SIZE_LIMIT);
    command->add_option("--dimension-limit", options->dimensionLimit, "Largest width or height accepted; 0 for none")
        ->default_val(KEST_DEFAULT_IMAGE_DIMENSION_LIMIT);
    command->add_flag("--progressive", options->progressive,
                      "Show each layer of a layered (progressive) image as a frame of its own");
}

void setUpInfo(CLI::App * app, InfoOptions * options)
{
    CLI::App * info = app->add_subcommand("info", "Describe an AVIF file: brands, items and properties, tracks, and the image it decodes to");
    info->add_option("FILE", options->input, "The AVIF file")->required();
    info->add_flag("--json", options->json, "Print one JSON document (stable keys, for scripts) instead of text");
    addParseOptions(info, &options->parse);
    info->footer(kExitCodes);
}

void setUpDecode(CLI::App * app, DecodeOptions * options)
{
    CLI::App * decode = app->add_subcommand("decode", "Decode an AVIF file to PNG or y4m");
    decode->add_option("IN", options->input, "The AVIF file")->required();
    decode->add_option("OUT", options->output,
                       "Output: *.png (RGB or gray, alpha kept, ICC in iCCP, Exif in eXIf, XMP in iTXt), *.y4m (the coded YUV planes, "
                       "every frame, range and chroma siting in the header; no alpha), or - for y4m on standard output. The output "
                       "is written beside the target and renamed into place only when complete; the input is never overwritten")
        ->required();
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
    decode->add_option("--depth", options->depth, "PNG bits per sample, 8 or 16 (default: 8 for 8-bit images, else 16)")
        ->check(CLI::IsMember({ 8u, 16u }));
    decode->add_option("--threads", options->threads, "Threads for decoding and colour conversion (default: every processor)")
        ->check(CLI::Range(1, 64))
        ->default_val(static_cast<int>(std::max(1u, std::min(64u, std::thread::hardware_concurrency()))));
    decode->add_option("--codec", options->codec, "AV1 decoder: auto, aom, or dav1d when the library has it")
        ->check(CLI::Validator(checkCodecName, "NAME", "codec"))
        ->default_val("auto");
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
    decode->add_flag("--display", options->display,
                     "Apply the clean aperture (crop), rotation and mirror so that the PNG looks as the file means it (the Exif "
                     "orientation is then reset to 1); the pixel aspect ratio is not applied");
    decode->add_option("--png-compress", options->pngCompression, "PNG compression level, 0 (none, fastest) to 9 (smallest)")
        ->check(CLI::Range(0, 9))
        ->default_val(6);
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
                options->headroomTransfer = name == "hlg" ? 18 : (name == "srgb" ? 13 : (name == "linear" ? 8 : 16));
            },
            "Transfer function of the --headroom rendition: pq, hlg, srgb or linear")
        ->check(CLI::IsMember({ "pq", "hlg", "srgb", "linear" }))
        ->default_str("pq");
    decode->add_flag("--quiet,-q", options->quiet, "Print nothing but errors");
    addParseOptions(decode, &options->parse);
    decode->footer(kExitCodes);
}

} // namespace

int main(int argc, char ** argv)
{
    CLI::App app("kest: read AVIF files with libkest", "kest");
    app.footer(std::string("Run kest COMMAND --help for the options of each command.\n") + kExitCodes);
    bool version = false;
    app.add_flag("--version", version, "Print the versions of libkest and of its codec libraries");
    app.require_subcommand(0, 1);
    // One line per error, like the program's own.
    app.failure_message([](const CLI::App *, const CLI::Error & error) {
        return std::string("kest: ") + error.what() + " (see kest --help, or kest COMMAND --help)\n";
    });

    InfoOptions info;
    DecodeOptions decode;
    setUpInfo(&app, &info);
    setUpDecode(&app, &decode);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError & error) {
        const int code = app.exit(error);
        return code == 0 ? kExitOk : kExitUsageError;
    }
    if (version) {
        printVersions();
        return kExitOk;
    }
    if (app.got_subcommand("info")) {
        return runInfo(info);
    }
    if (app.got_subcommand("decode")) {
        return runDecode(decode);
    }
    fprintf(stderr, "%s", app.help().c_str());
    return kExitUsageError;
}
