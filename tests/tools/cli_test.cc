// The kest program's command line as a user meets it: error paths with their exit codes, one line
// on standard error and no file left behind; the options that shape a PNG or y4m; and `info`.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "support/av1_stream.h"
#include "support/avif_builder.h"
#include "support/box_builder.h"
#include "support/command.h"
#include "support/corpus.h"
#include "support/png_reader.h"
#include "tools/kest_program.h"

using namespace kest_test;
using Json = nlohmann::json;

namespace {

// A failed open needs no check of its own: it leaves the stream in a failed state, the write then
// does nothing, and the conversion at the end reports false.
bool writeFile(const std::string & path, const std::vector<uint8_t> & bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

// The result of readFile() is not passed on. A caller sees a file that could not be read as an
// empty vector, which is what SetUp() tests for.
std::vector<uint8_t> corpusBytes(const std::string & relativePath)
{
    std::vector<uint8_t> bytes;
    readFile(corpusDirectory() + "/" + relativePath, &bytes);
    return bytes;
}

// The file with every byte of its 'mdat' content from fraction of the way in set to 0xFF: the
// boxes still parse, and the samples there no longer decode.
std::vector<uint8_t> withMediaSpoiledFrom(std::vector<uint8_t> bytes, double fraction)
{
    const std::vector<TopLevelBox> boxes = topLevelBoxes(bytes);
    const TopLevelBox * media = findTopLevelBox(boxes, "mdat");
    if (media) {
        // A content size of 0 is taken to mean that the box runs to the end of the file.
        const uint64_t end = media->contentSize ? media->contentOffset + media->contentSize : bytes.size();
        // With 1000 content bytes at offset 200 and a fraction of 0.25, the bytes from 450 up to
        // 1199 are overwritten. The box header lies before contentOffset and stays as it was, and
        // a file without 'mdat' comes back unchanged.
        for (uint64_t i = media->contentOffset + static_cast<uint64_t>((end - media->contentOffset) * fraction); i < end; ++i) {
            bytes[i] = 0xFF;
        }
    }
    return bytes;
}

// A file that early writers made, refused by --strict: one 'ipma' per item (same version and flags).
Bytes fileWithOneIpmaPerItem()
{
    const AV1Frame frame = { 16, 12, 8, AOM_IMG_FMT_I420, false, false };
    const Bytes sample = encodeAV1Frame(frame);
    const std::vector<Bytes> properties = imageProperties(frame, 16, 12);
    IlocLayout layout;
    layout.version = 1;
    IlocItem location = { 1, { { 0, sample.size() } } };
    // Construction method 1 places the extent inside 'idat', so offset 0 is the first byte of the
    // sample and the file needs no 'mdat'. The field exists from 'iloc' version 1 on, hence the
    // layout's version.
    location.constructionMethod = 1;
    // Item 1 takes properties 1 to 3 from the first 'ipma', and item 2 takes property 1 from the
    // second. InfoOnRefusedFiles counts on this split to show that both boxes were read, and on
    // there being exactly two top-level boxes.
    return cat({ ftyp("avif", { "avif", "mif1", "miaf" }),
                 meta({ hdlr("pict"), pitm(1), iloc(layout, { location }), iinf({ infe(1, "av01"), infe(2, "Exif") }),
                        iprp({ ipco(properties), ipma({ { 1, { { false, 1 }, { true, 2 }, { false, 3 } } } }), ipma({ { 2, { { false, 1 } } } }) }),
                        idat(sample) }) });
}

// A still without 'pixi': refused by default, read with --no-strict.
Bytes fileWithoutPixi()
{
    const AV1Frame frame = { 16, 12, 8, AOM_IMG_FMT_I420, false, false };
    const Bytes sample = encodeAV1Frame(frame);
    std::vector<Bytes> properties = imageProperties(frame, 16, 12);
    // Depends on imageProperties() putting 'pixi' last. The association list below names
    // properties 1 and 2 only, so no index points at the removed one.
    properties.pop_back(); // 'pixi'
    IlocLayout layout;
    layout.version = 1;
    IlocItem location = { 1, { { 0, sample.size() } } };
    location.constructionMethod = 1;
    return cat({ ftyp("avif", { "avif", "mif1", "miaf" }),
                 meta({ hdlr("pict"), pitm(1), iloc(layout, { location }), iinf({ infe(1, "av01") }),
                        iprp({ ipco(properties), ipma({ { 1, { { false, 1 }, { true, 2 } } } }) }), idat(sample) }) });
}

// The tests expect particular facts of these two files: the still has one image, is 722 wide and
// carries no ICC profile; the sequence is 640x480 with an alpha track and a single keyframe.
// Another file in their place would need new expected values.
constexpr const char * kStill = "link-u/kimono.avif";
constexpr const char * kSequence = "netflix-avis/alpha_video.avif";

// Skips a test when either of the two main corpus files is absent or empty, so a checkout without
// the corpus reports skips and not failures. The other corpus files are not looked for here; a
// test that needs one fails if it is missing.
class CommandLineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (corpusBytes(kStill).empty() || corpusBytes(kSequence).empty()) {
            GTEST_SKIP() << "corpus not found in " << corpusDirectory();
        }
    }
    std::string corpus(const char * relativePath) const { return corpusDirectory() + "/" + relativePath; }
};

// One failing command line and what it must produce. The arguments hold placeholders because the
// output directory is made anew for each case and its path is not known when the table is built.
struct ErrorCase {
    const char * name;
    std::vector<std::string> arguments; // {in} {out} {inputs} {outputs} are replaced
    int exitCode;
    const char * message; // a part of the one line on standard error
    bool describesWhatItRead = false; // `info` of a refused file prints what it read first
};

// Prepares a directory of unusable inputs, then runs a table of failing commands against it. Going
// by the table, exit code 1 means the content was refused, 2 that the request itself was wrong
// (including a frame number the file does not have), and 3 that reading or writing failed. After
// each run the two directories are compared with what they held before.
TEST_F(CommandLineTest, ErrorsExitWithTheirCodeOneLineAndNoFile)
{
    TemporaryDirectory inputs;
    ASSERT_TRUE(writeFile(inputs.file("text.avif"), { 'n', 'o', 't', ' ', 'a', 'v', 'i', 'f', '\n' }));
    // Fraction 0.0 overwrites the whole media content, so the file parses and its first sample
    // already fails to decode.
    ASSERT_TRUE(writeFile(inputs.file("spoiled.avif"), withMediaSpoiledFrom(corpusBytes(kStill), 0.0)));
    // An AVIF file whose name ends in .png, given as input and output at once.
    ASSERT_TRUE(writeFile(inputs.file("image.png"), corpusBytes(kStill)));
    // A PNG named .avif; an AVIF file cut short; a PNG cut short; faults of older writers.
    const std::vector<uint8_t> still = corpusBytes(kStill);
    // The PNG is decoded into a directory of its own and then copied into inputs under an .avif
    // name, so the cases meet a PNG whose extension says otherwise.
    TemporaryDirectory decoded;
    const CommandResult png = runKest({ "decode", "--quiet", corpus(kStill), decoded.file("photo.png") });
    ASSERT_EQ(png.exitCode, 0) << png.standardError;
    std::vector<uint8_t> pngBytes;
    ASSERT_TRUE(readFile(decoded.file("photo.png"), &pngBytes));
    ASSERT_TRUE(writeFile(inputs.file("photo.avif"), pngBytes));
    const CommandResult small = runKest({ "decode", "--quiet", corpus("xiph/fruits_2layer_thumbsize.avif"), inputs.file("small.png") });
    ASSERT_EQ(small.exitCode, 0) << small.standardError;
    // The cut lengths 3000 and 20000 are quoted by the messages expected in the table, so they
    // change together. Both source files must be longer than their cut, or the iterator would run
    // past the end of the vector.
    ASSERT_TRUE(writeFile(inputs.file("cut.png"), std::vector<uint8_t>(pngBytes.begin(), pngBytes.begin() + 3000)));
    ASSERT_TRUE(writeFile(inputs.file("cut.avif"), std::vector<uint8_t>(still.begin(), still.begin() + 20000)));
    ASSERT_TRUE(writeFile(inputs.file("early.avif"), fileWithOneIpmaPerItem()));
    ASSERT_TRUE(writeFile(inputs.file("nopixi.avif"), fileWithoutPixi()));
    // Taken once the last input is in place. A file written into inputs before this line belongs
    // to the expected listing; one added later would make the comparison after each case fail.
    const std::vector<std::string> inputEntries = inputs.entries();

    // The message column holds a fragment, not the whole line, so that paths and library wording
    // may vary around it. Both pixel limit options expect the text "--max-pixels 1000": the
    // message uses that name even when --size-limit was given.
    const std::vector<ErrorCase> cases = {
        { "missing input", { "decode", "{inputs}/missing.avif", "{out}" }, 3, "cannot read" },
        { "not an AVIF file", { "decode", "{inputs}/text.avif", "{out}" }, 1, "cannot parse" },
        { "undecodable sample", { "decode", "{inputs}/spoiled.avif", "{out}" }, 1, "Decoding of color planes failed" },
        { "output directory missing", { "decode", "{in}", "{outputs}/no/such/folder/out.png" }, 3, "cannot create" },
        { "unknown output format", { "decode", "{in}", "{outputs}/out.bmp" }, 2, "output format" },
        { "output is the input", { "decode", "{inputs}/image.png", "{inputs}/image.png" }, 2, "overwrite the input" },
        { "frame out of range", { "decode", "--frame", "1", "{in}", "{out}" }, 2, "has 1 image" },
        { "all frames without a number pattern", { "decode", "--all-frames", "{in}", "{out}" }, 2, "%d" },
        { "frame and all frames", { "decode", "--frame", "0", "--all-frames", "{in}", "{out}" }, 2, "excludes" },
        { "depth neither 8 nor 16", { "decode", "--depth", "12", "{in}", "{out}" }, 2, "--depth" },
        { "display into y4m", { "decode", "--display", "{in}", "{outputs}/out.y4m" }, 2, "--display" },
        { "unknown codec", { "decode", "--codec", "h264", "{in}", "{out}" }, 2, "h264" },
        { "unknown option", { "decode", "--fast", "{in}", "{out}" }, 2, "--fast" },
        { "missing output", { "decode", "{in}" }, 2, "OUT is required" },
        { "more pixels than --max-pixels", { "decode", "--max-pixels", "1000", "{in}", "{out}" }, 1, "more pixels than --max-pixels 1000 allows" },
        { "more pixels than --size-limit", { "decode", "--size-limit", "1000", "{in}", "{out}" }, 1, "more pixels than --max-pixels 1000 allows" },
        { "info of a missing file", { "info", "{inputs}/missing.avif" }, 3, "cannot read" },
        { "info of a file that is not AVIF", { "info", "{inputs}/text.avif" }, 1, "cannot parse", true },
        { "missing input in words", { "decode", "{inputs}/missing.avif", "{out}" }, 3, "missing.avif: No such file or directory" },
        { "a folder as input", { "decode", "{inputs}", "{out}" }, 3, "is a directory" },
        { "a PNG given as AVIF", { "decode", "{inputs}/photo.avif", "{out}" }, 1, "photo.avif: is a PNG file, not AVIF" },
        // No box walk over another format's bytes: nothing on standard output.
        { "info of a PNG", { "info", "{inputs}/photo.avif" }, 1, "is a PNG file, not AVIF" },
        { "AVIF cut short", { "decode", "{inputs}/cut.avif", "{out}" }, 1, "cut.avif: the file ends after 20000 bytes" },
        { "info of an AVIF cut short", { "info", "{inputs}/cut.avif" }, 1, "the file ends after 20000 bytes", true },
        { "PNG cut short", { "encode", "{inputs}/cut.png", "{outputs}/out.avif" }, 1, "cut.png: the file ends after 3000 bytes" },
        { "encode of a folder", { "encode", "{inputs}", "{outputs}/out.avif" }, 3, "is a directory" },
        { "full disk", { "decode", "{in}", "-o", "/dev/full" }, 3, "No space left on device" },
        { "full disk on encode", { "encode", "-s", "10", "{inputs}/small.png", "-o", "/dev/full" }, 3, "/dev/full: No space left on device" },
        { "old writer's fault under --strict", { "decode", "--strict", "{inputs}/early.avif", "{out}" }, 1, "--strict" },
        { "refusal that --no-strict reads", { "decode", "{inputs}/nopixi.avif", "{out}" }, 1, "--no-strict" },
        { "strict and not", { "decode", "--strict", "--no-strict", "{in}", "{out}" }, 2, "excludes" },
        { "several inputs into one file", { "decode", "{in}", "{in}", "-o", "{out}" }, 2, "-o FOLDER/" },
        { "format against the name", { "decode", "--format", "y4m", "{in}", "{out}" }, 2, "--format" },
        { "JSON where the picture goes", { "decode", "--json", "{in}", "-" }, 2, "--json" },
        { "all frames into standard output", { "decode", "--all-frames", "{in}", "-" }, 2, "--all-frames" },
    };
    for (const ErrorCase & c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so that a file left by one command cannot be blamed on
        // the next.
        TemporaryDirectory outputs;
        std::vector<std::string> arguments;
        // Taken by value because the placeholders are replaced in place while the table stays
        // constant.
        for (std::string argument : c.arguments) {
            const std::vector<std::pair<std::string, std::string>> names = {
                { "{in}", corpus(kStill) }, { "{out}", outputs.file("out.png") }, { "{inputs}", inputs.path() }, { "{outputs}", outputs.path() }
            };
            // Replaces the first occurrence of each placeholder. The closing brace keeps the names
            // apart: "{in}" is not found inside "{inputs}/cut.avif", which therefore becomes the
            // inputs path followed by "/cut.avif".
            for (const auto & name : names) {
                const size_t at = argument.find(name.first);
                if (at != std::string::npos) {
                    argument.replace(at, name.first.size(), name.second);
                }
            }
            arguments.push_back(argument);
        }
        const CommandResult run = runKest(arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.standardError;
        // rfind with position 0 can match at the very start only, so this tests for the prefix
        // "kest: ".
        EXPECT_EQ(run.standardError.rfind("kest: ", 0), 0u) << run.standardError;
        // Exactly one newline means one complete line: neither a second message nor a missing line
        // end gets through.
        EXPECT_EQ(std::count(run.standardError.begin(), run.standardError.end(), '\n'), 1) << run.standardError;
        EXPECT_NE(run.standardError.find(c.message), std::string::npos) << run.standardError;
        // Checked in both directions: standard output must be empty for an ordinary failure and
        // must hold something where `info` describes what it read before the refusal.
        EXPECT_EQ(run.standardOutput.empty(), !c.describesWhatItRead) << run.standardOutput;
        // Covers partial output as well: a command that creates its file and then fails has to
        // remove it again.
        EXPECT_TRUE(outputs.entries().empty());
        EXPECT_EQ(inputs.entries(), inputEntries);
    }
    // The listing compares names alone, so the file that was given as both input and output has
    // its bytes compared here.
    std::vector<uint8_t> input;
    ASSERT_TRUE(readFile(inputs.file("image.png"), &input));
    EXPECT_TRUE(input == corpusBytes(kStill)) << "the input was changed";
}

TEST_F(CommandLineTest, SequenceFailingPartWayLeavesNoneOfItsFrames)
{
    TemporaryDirectory inputs;
    TemporaryDirectory outputs;
    // Spoiling starts a quarter of the way into the media, so the samples before that point are
    // intact and the failure can come after some frames have been decoded. With 0.0 the command
    // could fail before it had any frame to clean up.
    ASSERT_TRUE(writeFile(inputs.file("spoiled.avif"), withMediaSpoiledFrom(corpusBytes(kSequence), 0.25)));
    const CommandResult run = runKest({ "decode", "--all-frames", "--png-compress", "0", inputs.file("spoiled.avif"), outputs.file("frame-%02d.png") });
    EXPECT_EQ(run.exitCode, 1) << run.standardError;
    EXPECT_NE(run.standardError.find("cannot decode frame"), std::string::npos) << run.standardError;
    EXPECT_TRUE(outputs.entries().empty());
}

// Decodes a file twice, once through the program with an option and once through the library with
// the matching setting, and compares the pictures.
TEST_F(CommandLineTest, PngOptionsMatchTheLibrarysConversion)
{
    // depth and upsampling are the settings handed to expectedPicture() and have to agree with the
    // options. Depth 0 goes with the cases that pass no --depth.
    struct OptionCase {
        const char * file;
        std::vector<std::string> options;
        uint32_t depth;
        kestChromaUpsampling upsampling;
    };
    // The depth cases go both ways: an 8-bit file raised to 16 bits and a 12-bit one brought down
    // to 8. The --threads case has no matching library setting, because the number of threads must
    // not alter the picture.
    const std::vector<OptionCase> cases = {
        { "link-u/fox.profile0.8bpc.yuv420.odd-width.odd-height.avif", { "--depth", "16" }, 16, KEST_CHROMA_UPSAMPLING_BILINEAR },
        { "link-u/fox.profile2.12bpc.yuv422.avif", { "--depth", "8" }, 8, KEST_CHROMA_UPSAMPLING_BILINEAR },
        { "link-u/fox.profile0.10bpc.yuv420.avif", { "--upsampling", "nearest" }, 0, KEST_CHROMA_UPSAMPLING_NEAREST },
        { "microsoft/bbb_alpha_inverted.avif", { "--threads", "3" }, 0, KEST_CHROMA_UPSAMPLING_BILINEAR },
    };
    for (const OptionCase & c : cases) {
        SCOPED_TRACE(c.file);
        TemporaryDirectory outputs;
        std::vector<std::string> arguments = { "decode", "--quiet", "--png-compress", "0" };
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(corpus(c.file));
        arguments.push_back(outputs.file("out.png"));
        const CommandResult run = runKest(arguments);
        ASSERT_EQ(run.exitCode, 0) << run.standardError;

        kestResult result;
        DecoderPtr decoder = parseFile(corpus(c.file), &result);
        ASSERT_TRUE(decoder);
        ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK);
        // The expected picture is built from the decoder's image without going through a PNG file.
        // The comparison is between samples, so the compression level has no part in it.
        PngContent expected;
        ASSERT_EQ(expectedPicture(*decoder->image, &expected, c.depth, c.upsampling), KEST_RESULT_OK);
        PngContent written;
        std::string error;
        ASSERT_TRUE(readPng(outputs.file("out.png"), &written, &error)) << error;
        EXPECT_EQ(written.bitDepth, expected.bitDepth);
        EXPECT_EQ(written.channels, expected.channels);
        EXPECT_TRUE(written.samples == expected.samples);
    }
}

// An ICC v2 display profile: the header and one padded white point tag. libpng reads back no
// profile whose compressed chunk is very short, so the padding is not a run of zeros.
std::vector<uint8_t> rgbProfile()
{
    // The sizes below follow from this value. The header takes 128 bytes, the tag count 4 and one
    // tag entry 12, so the tag's data starts at 144. That data is 20 bytes plus the padding, which
    // makes 164 + 1024 = 1188 bytes in total.
    constexpr uint32_t kPadding = 1024;
    BoxWriter w;
    w.u32(164 + kPadding).u32(0).u32(0x02100000).chars("mntr").chars("RGB ").chars("XYZ ").zeros(12).chars("acsp");
    w.zeros(4 + 4 + 4 + 4 + 8).u32(0).u32(0x0000F6D6).u32(0x00010000).u32(0x0000D32D).zeros(4 + 16 + 28);
    w.u32(1).chars("wtpt").u32(144).u32(20 + kPadding);
    w.chars("XYZ ").u32(0).u32(0x0000F6D6).u32(0x00010000).u32(0x0000D32D);
    for (uint32_t i = 0; i < kPadding; ++i) {
        // Runs through 7, 138, 18 and so on. Since 251 is prime, the sequence repeats only after
        // 251 different values, which leaves little for the compressor to shorten.
        w.u8(static_cast<uint8_t>((i * 131 + 7) % 251));
    }
    return w.result();
}

// Exif with a big-endian TIFF header whose IFD0 holds only the orientation (6: turned right).
std::vector<uint8_t> exifWithOrientation6()
{
    BoxWriter w;
    // The TIFF header fills bytes 0 to 7, the entry count 8 and 9, and the single entry 10 to 21.
    // Its 16-bit value is therefore at bytes 18 and 19, and the 6 itself at 19, the index that the
    // metadata test changes. The closing zero says that no further IFD follows.
    w.chars("MM").u16(42).u32(8).u16(1).u16(274).u16(3).u32(1).u16(6).u16(0).u32(0);
    return w.result();
}

// A 64x64 still whose primary item carries an ICC profile and has Exif and XMP items.
std::vector<uint8_t> stillWithMetadata(const std::vector<uint8_t> & icc, const std::vector<uint8_t> & exif, const std::string & xmp)
{
    const AV1Frame frame = { 64, 64, 8, AOM_IMG_FMT_I420, false, true };
    const Bytes coded = encodeAV1Frame(frame, false);
    // An Exif item starts with a 4-byte offset to the TIFF header; zero says that the header
    // follows at once. The prefix belongs to the item and not to the Exif data, so the test
    // expects the PNG to hold exif without it.
    const Bytes exifItem = cat({ Bytes{ 0, 0, 0, 0 }, exif });
    const Bytes xmpItem(xmp.begin(), xmp.end());
    std::vector<Bytes> properties = imageProperties(frame, 64, 64);
    properties.push_back(colrIcc("prof", icc));

    // Builds the whole 'meta' for a given media position. The item locations are file offsets and
    // depend on the size of the very box that holds them, so the box is built twice: once to
    // measure it and once with the real offset.
    const auto metaFor = [&](uint64_t mediaOffset) {
        std::vector<Association> associations;
        for (size_t i = 0; i < properties.size(); ++i) {
            // Property indices in 'ipma' count from 1; index 0 means no property.
            associations.push_back({ false, static_cast<uint16_t>(i + 1) });
        }
        // The three extents follow one another without gaps, in the order in which the 'mdat'
        // below joins coded, exifItem and xmpItem. A change to one order needs the same change to
        // the other.
        const std::vector<IlocItem> locations = { { 1, { { mediaOffset, coded.size() } } },
                                                   { 2, { { mediaOffset + coded.size(), exifItem.size() } } },
                                                   { 3, { { mediaOffset + coded.size() + exifItem.size(), xmpItem.size() } } } };
        return meta({ hdlr("pict"), pitm(1), iloc({}, locations),
                      iinf({ infe(1, "av01"), infe(2, "Exif"), infe(3, "mime", 2, "application/rdf+xml") }),
                      iref({ { "cdsc", 2, { 1 } }, { "cdsc", 3, { 1 } } }), iprp({ ipco(properties), ipma({ { 1, associations } }) }) });
    };
    const Bytes fileType = ftyp("avif", { "avif", "mif1", "miaf" });
    // The trial offset 0 is good enough for measuring as long as the layout writes offsets in a
    // fixed width, since then the size does not depend on the value. The 8 is the 'mdat' header: a
    // 28-byte 'ftyp' and a 400-byte 'meta' put the media at 436.
    const uint64_t mediaOffset = fileType.size() + metaFor(0).size() + 8;
    return cat({ fileType, metaFor(mediaOffset), box("mdat", cat({ coded, exifItem, xmpItem })) });
}

// Decodes one file with a profile, Exif and XMP in three ways: with --stored, where the metadata
// must arrive unchanged; by default, where the orientation value must be reset; and with the
// ignore options, where none of it may remain. A last run uses a still without a profile to see
// the cICP chunk.
TEST_F(CommandLineTest, MetadataGoesIntoItsPngChunksUnlessIgnored)
{
    const std::vector<uint8_t> icc = rgbProfile();
    const std::vector<uint8_t> exif = exifWithOrientation6();
    const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>";
    TemporaryDirectory directory;
    ASSERT_TRUE(writeFile(directory.file("in.avif"), stillWithMetadata(icc, exif, xmp)));

    PngContent png;
    std::string error;
    // With --stored the pixels are not turned, so the orientation 6 still applies and the Exif
    // block must match to the byte.
    CommandResult run = runKest({ "decode", "--stored", directory.file("in.avif"), directory.file("kept.png") });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    ASSERT_TRUE(readPng(directory.file("kept.png"), &png, &error)) << error;
    EXPECT_TRUE(png.icc == icc) << run.standardError;
    EXPECT_TRUE(png.exif == exif);
    EXPECT_EQ(png.xmp, xmp);
    EXPECT_TRUE(png.cicp.empty()) << "cICP is only for images without a profile";

    // Once the pixels are shown as meant (the default), the Exif orientation says so.
    run = runKest({ "decode", "--quiet", directory.file("in.avif"), directory.file("displayed.png") });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    ASSERT_TRUE(readPng(directory.file("displayed.png"), &png, &error)) << error;
    // Fatal on purpose: the index 19 used next is valid only if the block has its full 26 bytes.
    ASSERT_EQ(png.exif.size(), exif.size());
    EXPECT_EQ(png.exif[19], 1) << "the low byte of the big-endian orientation value";
    // Puts the old value back, so that comparing the whole block proves the orientation byte to be
    // the only difference.
    png.exif[19] = 6;
    EXPECT_TRUE(png.exif == exif) << "nothing else changes";

    run = runKest({ "decode", "--quiet", "--ignore-icc", "--ignore-exif", "--ignore-xmp", directory.file("in.avif"), directory.file("bare.png") });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    // Starts from an empty record, so the checks for absent chunks do not depend on whether
    // readPng() clears what the previous picture left in it.
    png = PngContent();
    ASSERT_TRUE(readPng(directory.file("bare.png"), &png, &error)) << error;
    EXPECT_TRUE(png.icc.empty());
    EXPECT_TRUE(png.exif.empty());
    EXPECT_TRUE(png.xmp.empty());

    // Without a profile the CICP colour description goes into cICP, as RGB in full range.
    run = runKest({ "decode", "--quiet", corpus(kStill), directory.file("cicp.png") });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    ASSERT_TRUE(readPng(directory.file("cicp.png"), &png, &error)) << error;
    // In the chunk's order these are primaries, transfer, matrix and full range flag. Matrix 0
    // stands for RGB and the last 1 for full range, whatever the AVIF file itself says about its
    // YUV planes.
    EXPECT_EQ(png.cicp, (std::vector<uint8_t>{ 1, 13, 0, 1 }));
}

// Writes a whole sequence as numbered files, then checks that asking for a single frame gives the
// same picture, and that y4m is the same on standard output as in a file.
TEST_F(CommandLineTest, FramesOfASequence)
{
    TemporaryDirectory directory;
    CommandResult run = runKest({ "decode", "--quiet", "--all-frames", "--png-compress", "0", corpus(kSequence), directory.file("frame-%03d.png") });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    kestResult result;
    DecoderPtr decoder = parseFile(corpus(kSequence), &result);
    ASSERT_TRUE(decoder);
    std::vector<std::string> names;
    // The expected names come from the library's own frame count, numbered from 0. Zero padding to
    // three digits makes name order equal to number order, which matters because the listing is
    // compared as an ordered list.
    for (int32_t i = 0; i < decoder->imageCount; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "frame-%03d.png", i);
        names.push_back(name);
    }
    // Must run before the later commands write seven.png and seven.y4m into the same directory.
    // Equality of the lists rules out missing frames and stray files alike.
    EXPECT_EQ(directory.entries(), names);

    // Frame 7 alone equals the sequence's frame 7, with its alpha.
    run = runKest({ "decode", "--quiet", "--frame", "7", corpus(kSequence), directory.file("seven.png") });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    ASSERT_EQ(kestDecoderNthImage(decoder.get(), 7), KEST_RESULT_OK);
    PngContent expected;
    ASSERT_EQ(expectedPicture(*decoder->image, &expected), KEST_RESULT_OK);
    // Four channels show that the alpha track was decoded along with the colour; comparing samples
    // alone would not reveal a loss of alpha on both sides.
    EXPECT_EQ(expected.channels, 4);
    // The single frame and the one from the full run are held against the same library picture, so
    // reaching frame 7 directly and reaching it in sequence must agree.
    for (const char * name : { "seven.png", "frame-007.png" }) {
        PngContent written;
        std::string error;
        ASSERT_TRUE(readPng(directory.file(name), &written, &error)) << error;
        EXPECT_TRUE(written.samples == expected.samples) << name;
    }

    // y4m on standard output is the same stream as in a file.
    run = runKest({ "decode", "--quiet", "--frame", "7", corpus(kSequence), directory.file("seven.y4m") });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    const CommandResult piped = runKest({ "decode", "--quiet", "--format", "y4m", "--frame", "7", corpus(kSequence), "-" });
    ASSERT_EQ(piped.exitCode, 0) << piped.standardError;
    std::vector<uint8_t> file;
    ASSERT_TRUE(readFile(directory.file("seven.y4m"), &file));
    EXPECT_TRUE(piped.standardOutput == std::string(file.begin(), file.end()));
    EXPECT_EQ(piped.standardOutput.rfind("YUV4MPEG2 W640 H480 F25:1 ", 0), 0u) << "one frame per 1000 of 25000";
}

TEST_F(CommandLineTest, ProgressiveShowsEachLayerAsAFrame)
{
    const char * layered = "xiph/fruits_2layer_thumbsize.avif";
    DecoderPtr decoder(kestDecoderCreate());
    // Has to be set before parsing, so that the image count read below is the number of layers.
    decoder->allowProgressive = KEST_TRUE;
    ASSERT_EQ(kestDecoderSetIOFile(decoder.get(), corpus(layered).c_str()), KEST_RESULT_OK);
    ASSERT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK);
    // Guards the size comparison at the end: with a single layer it would hold even if
    // --progressive did nothing.
    ASSERT_GT(decoder->imageCount, 1);

    const CommandResult plain = runKest({ "decode", "--quiet", "--format", "y4m", corpus(layered), "-" });
    const CommandResult layers = runKest({ "decode", "--quiet", "--format", "y4m", "--progressive", corpus(layered), "-" });
    ASSERT_EQ(plain.exitCode, 0) << plain.standardError;
    ASSERT_EQ(layers.exitCode, 0) << layers.standardError;
    // The same header, then one frame per layer where the plain decode has one.
    const size_t headerSize = plain.standardOutput.find('\n') + 1;
    ASSERT_EQ(layers.standardOutput.compare(0, headerSize, plain.standardOutput, 0, headerSize), 0);
    // Works because a y4m frame has the same size whenever its dimensions and format are the same.
    // With a 60-byte header and 1000 bytes per frame, two layers give 2060 bytes where the plain
    // decode gives 1060.
    EXPECT_EQ(layers.standardOutput.size() - headerSize, decoder->imageCount * (plain.standardOutput.size() - headerSize));
}

// Holds the JSON of `info` against what the library reports for the same sequence, then checks the
// item references of a grid file, and last the wording of the text form.
TEST_F(CommandLineTest, InfoDescribesItemsTracksAndTheImage)
{
    CommandResult run = runKest({ "info", "--json", corpus(kSequence) });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    const Json sequence = Json::parse(run.standardOutput);
    kestResult result;
    DecoderPtr decoder = parseFile(corpus(kSequence), &result);
    ASSERT_TRUE(decoder);
    ASSERT_EQ(sequence["tracks"].size(), 2u);
    EXPECT_EQ(sequence["tracks"][0]["handler"], "pict");
    EXPECT_EQ(sequence["tracks"][1]["handler"], "auxv");
    // The alpha track names the colour track it belongs to through its 'auxl' reference, so the
    // two ids must be equal.
    EXPECT_EQ(sequence["tracks"][1]["auxl"], sequence["tracks"][0]["id"]);
    EXPECT_EQ(sequence["tracks"][0]["samples"], decoder->imageCount);
    EXPECT_EQ(sequence["tracks"][0]["keyframes"], 1);
    const Json & image = sequence["image"];
    EXPECT_EQ(image["source"], "tracks");
    EXPECT_EQ(image["width"], decoder->image->width);
    EXPECT_EQ(image["height"], decoder->image->height);
    EXPECT_EQ(image["imageCount"], decoder->imageCount);
    EXPECT_EQ(image["alpha"]["present"], true);
    EXPECT_EQ(image["timing"]["timescale"], decoder->timescale);

    // The 5x4 grid: twenty tiles listed in the grid's 'dimg', Exif about the grid.
    run = runKest({ "info", "--json", corpus("microsoft/Summer_in_Tomsk_720p_5x4_grid.avif") });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    const Json grid = Json::parse(run.standardOutput);
    // The loop below needs the primary item's id to tell the grid itself from the tiles that it
    // refers to.
    const Json primary = grid["primaryItem"];
    int tiles = 0;
    for (const Json & item : grid["items"]) {
        if (item["id"] == primary) {
            EXPECT_EQ(item["type"], "grid");
        } else if (item.contains("references") && item["references"].contains("dimg")) {
            EXPECT_EQ(item["references"]["dimg"]["from"], primary);
            // Expects the tiles to be listed in the order of the grid's references: the first one
            // found must have index 0, the next 1, up to 19. Items without a 'dimg' entry, such as
            // Exif, are passed over and do not advance the count.
            EXPECT_EQ(item["references"]["dimg"]["index"], tiles);
            ++tiles;
        }
    }
    EXPECT_EQ(tiles, 20);
    EXPECT_EQ(grid["image"]["width"], 6400);
    EXPECT_EQ(grid["image"]["height"], 2880);
    EXPECT_GT(grid["image"]["exifSize"], 0);

    // The text form names what it shows.
    run = runKest({ "info", corpus("link-u/kimono.rotate90.avif") });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    // The rotation appears twice, as the raw property and as the resulting transform. The property
    // counts in steps of 90 degrees, so angle=3 and 270 degrees are the same turn.
    for (const char * line : { "Brands:           avif", "irot angle=3", "1024x722, 8-bit YUV420, limited range", "Primaries:      1 (BT.709)",
                               "Transforms:     pasp 1:1; irot 270 degrees anticlockwise" }) {
        EXPECT_NE(run.standardOutput.find(line), std::string::npos) << line << "\n" << run.standardOutput;
    }
}

// Runs `info` on files that are refused at different depths: a structural fault that strict
// reading rejects, a box cut short, and a foreign brand. In each case the report must hold what
// could be read up to there, together with the error.
TEST_F(CommandLineTest, InfoOnRefusedFiles)
{
    TemporaryDirectory inputs;
    const Bytes file = fileWithOneIpmaPerItem();
    ASSERT_TRUE(writeFile(inputs.file("early.avif"), file));
    // The same sentence is expected in three places: on standard error, at the start of the JSON
    // diagnostic, and behind "[Relaxed] " in the notes when the file is accepted.
    const std::string ipmaMessage = "Multiple Box[ipma] with a given pair of values of version and flags";

    // The document describes what was read, then the error; the exit code stays 1.
    CommandResult run = runKest({ "info", "--json", "--strict", inputs.file("early.avif") });
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.standardError.find(ipmaMessage), std::string::npos) << run.standardError;
    const Json refused = Json::parse(run.standardOutput);
    EXPECT_EQ(refused["file"]["size"], file.size());
    EXPECT_EQ(refused["brands"]["major"], "avif");
    ASSERT_EQ(refused["boxes"].size(), 2u);
    EXPECT_EQ(refused["boxes"][0]["type"], "ftyp");
    EXPECT_EQ(refused["boxes"][1]["type"], "meta");
    // Two boxes whose sizes add up to the file size leave no bytes unaccounted for.
    EXPECT_EQ(refused["boxes"][0]["size"].get<uint64_t>() + refused["boxes"][1]["size"].get<uint64_t>(), file.size());
    EXPECT_EQ(refused["primaryItem"], 1);
    ASSERT_EQ(refused["items"].size(), 2u);
    EXPECT_EQ(refused["items"][0]["properties"].size(), 3u); // both 'ipma' boxes were read
    EXPECT_EQ(refused["items"][1]["type"], "Exif");
    // Item 2 has its association in the second 'ipma', so a width of 16 here shows that this box
    // was applied too. Property 1 is the image size.
    EXPECT_EQ(refused["items"][1]["properties"][0]["width"], 16);
    EXPECT_TRUE(refused["image"].is_null());
    EXPECT_EQ(refused["error"]["result"], kestResultToString(KEST_RESULT_BMFF_PARSE_FAILED));
    EXPECT_EQ(refused["error"]["diagnostic"].get<std::string>().rfind(ipmaMessage, 0), 0u);

    // The same in text, the error line after it; relaxed, the file is described with its note.
    run = runKest({ "info", "--strict", inputs.file("early.avif") });
    EXPECT_EQ(run.exitCode, 1);
    for (const char * line : { "Brands:           avif (compatible: avif mif1 miaf)", "Boxes:            ftyp ", "Items (2):", "ispe width=16 height=12" }) {
        EXPECT_NE(run.standardOutput.find(line), std::string::npos) << line << "\n" << run.standardOutput;
    }
    // The text report has to stop before the section on the decoded image, just as "image" is null
    // in the JSON.
    EXPECT_EQ(run.standardOutput.find("Image ("), std::string::npos);
    // The second value merely repeats an option that is already on the command line, so that round
    // runs with the default strictness and must give the same result as --no-strict.
    for (const char * strictness : { "--no-strict", "--json" }) { // by default too
        run = runKest({ "info", "--json", strictness, inputs.file("early.avif") });
        ASSERT_EQ(run.exitCode, 0) << run.standardError;
        const Json relaxed = Json::parse(run.standardOutput);
        EXPECT_FALSE(relaxed.contains("error"));
        EXPECT_EQ(relaxed["image"]["width"], 16);
        ASSERT_EQ(relaxed["notes"].size(), 1u);
        EXPECT_EQ(relaxed["notes"][0], "[Relaxed] " + ipmaMessage);
    }

    // Cut inside its 'meta': the boxes say so and the brands still show.
    ASSERT_TRUE(writeFile(inputs.file("cut.avif"), Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() - 10))));
    // The last 10 bytes belong to 'idat', the final box inside 'meta'. Dropping them leaves 'ftyp'
    // whole and makes 'meta' claim more bytes than the file has.
    run = runKest({ "info", "--json", inputs.file("cut.avif") });
    EXPECT_EQ(run.exitCode, 1);
    const Json cut = Json::parse(run.standardOutput);
    EXPECT_EQ(cut["brands"]["major"], "avif");
    EXPECT_EQ(cut["boxes"][1]["truncated"], true);
    EXPECT_EQ(cut["error"]["result"], kestResultToString(KEST_RESULT_TRUNCATED_DATA));

    // Not an AVIF file: only what the headers show, and the brands it has.
    ASSERT_TRUE(writeFile(inputs.file("heic.avif"), cat({ ftyp("heic", { "mif1", "heic" }), box("free", { 1, 2, 3 }) })));
    run = runKest({ "info", "--json", inputs.file("heic.avif") });
    EXPECT_EQ(run.exitCode, 1);
    const Json heic = Json::parse(run.standardOutput);
    EXPECT_EQ(heic["brands"]["major"], "heic");
    // The top-level box headers are still listed for a foreign brand, while the items stay empty.
    EXPECT_EQ(heic["boxes"].size(), 2u);
    EXPECT_TRUE(heic["items"].empty());
    EXPECT_EQ(heic["error"]["result"], kestResultToString(KEST_RESULT_INVALID_FTYP));
}

// Checks both sides of the strictness hint: a file that is accepted under relaxed rules names the
// option that refuses it, and a failure that strictness cannot change mentions neither option.
TEST_F(CommandLineTest, FaultsOfOlderWritersAreAcceptedWithANote)
{
    TemporaryDirectory directory;
    ASSERT_TRUE(writeFile(directory.file("early.avif"), fileWithOneIpmaPerItem()));
    const CommandResult run = runKest({ "decode", directory.file("early.avif"), directory.file("early.png") });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_NE(run.standardError.find("early.avif: accepted a fault of older writers (--strict refuses it): Multiple Box[ipma]"), std::string::npos)
        << run.standardError;
    PngContent png;
    std::string error;
    ASSERT_TRUE(readPng(directory.file("early.png"), &png, &error)) << error;
    EXPECT_EQ(png.width, 16u);

    // A sample that does not decode is no matter of strictness: neither option is named.
    ASSERT_TRUE(writeFile(directory.file("spoiled.avif"), withMediaSpoiledFrom(corpusBytes(kStill), 0.0)));
    for (const bool strict : { false, true }) {
        std::vector<std::string> arguments = { "decode", directory.file("spoiled.avif"), directory.file("spoiled.png") };
        if (strict) {
            arguments.push_back("--strict");
        }
        const CommandResult spoiled = runKest(arguments);
        EXPECT_EQ(spoiled.exitCode, 1);
        // The bare word "strict" occurs in both option names, so one search covers --strict and
        // --no-strict.
        EXPECT_EQ(spoiled.standardError.find("strict"), std::string::npos) << spoiled.standardError;
    }
}

// Two good inputs and a bad one into a folder, two at once: two outputs, the bad file's line, a
// summary, and the exit code of the failure.
TEST_F(CommandLineTest, BatchGoesOnPastABadFile)
{
    TemporaryDirectory inputs;
    TemporaryDirectory outputs;
    ASSERT_TRUE(writeFile(inputs.file("a.avif"), corpusBytes(kStill)));
    ASSERT_TRUE(writeFile(inputs.file("b.avif"), corpusBytes("xiph/fruits_2layer_thumbsize.avif")));
    ASSERT_TRUE(writeFile(inputs.file("bad.avif"), { 'n', 'o', 't', ' ', 'a', 'v', 'i', 'f', '\n' }));
    // This folder does not exist yet, so the command has to create it. The trailing slash marks
    // the output as a folder and not as a file name.
    const std::string folder = outputs.path() + "/png/";
    // The bad file stands between the good ones, so the output for b.avif shows that the work went
    // on after the failure.
    CommandResult run = runKest({ "decode", "-j", "2", inputs.file("a.avif"), inputs.file("bad.avif"), inputs.file("b.avif"), "-o", folder });
    EXPECT_EQ(run.exitCode, 1) << run.standardError;
    EXPECT_NE(run.standardError.find("cannot parse " + inputs.file("bad.avif")), std::string::npos) << run.standardError;
    // Matched up to the opening parenthesis; what follows it is left open.
    EXPECT_NE(run.standardError.find("kest: 3 files: 2 done, 1 failed ("), std::string::npos) << run.standardError;
    // The single decodes go into a directory of their own, apart from the batch output that they
    // are compared with.
    TemporaryDirectory check;
    std::vector<std::string> names;
    for (const char * name : { "a", "b" }) {
        // Each output holds what a single decode writes.
        const CommandResult single = runKest({ "decode", "--quiet", inputs.file(std::string(name) + ".avif"), check.file(std::string(name) + ".png") });
        ASSERT_EQ(single.exitCode, 0) << single.standardError;
        PngContent batched;
        PngContent alone;
        std::string error;
        ASSERT_TRUE(readPng(folder + name + ".png", &batched, &error)) << name << ": " << error;
        ASSERT_TRUE(readPng(check.file(std::string(name) + ".png"), &alone, &error)) << error;
        EXPECT_EQ(batched.width, alone.width);
        EXPECT_TRUE(batched.samples == alone.samples) << name;
    }

    // Encoding the two PNGs into a folder: one AVIF file each, the summary, exit 0.
    run = runKest({ "encode", "-s", "10", "-j", "2", folder + "a.png", folder + "b.png", "-o", outputs.path() + "/avif/" });
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_NE(run.standardError.find("kest: 2 files: 2 done, 0 failed ("), std::string::npos) << run.standardError;
    for (const char * name : { "a", "b" }) {
        kestResult result;
        // Parsing is enough here: the point is that each input produced a readable AVIF file under
        // its own name.
        EXPECT_TRUE(parseFile(outputs.path() + "/avif/" + name + ".avif", &result)) << name << ": " << kestResultToString(result);
    }
}

// "-" is standard input (AVIF) and standard output (PNG by default, y4m, or AVIF from encode).
TEST_F(CommandLineTest, StandardInputAndOutput)
{
    // The file written by an ordinary decode is the reference for the piped one, and it also
    // serves as the input for the encode at the end.
    TemporaryDirectory directory;
    const std::string small = corpus("xiph/fruits_2layer_thumbsize.avif");
    CommandResult run = runKest({ "decode", "--quiet", small, directory.file("file.png") });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    std::vector<uint8_t> file;
    ASSERT_TRUE(readFile(directory.file("file.png"), &file));
    // A shell supplies the redirection. The first argument after the script becomes $0, here the
    // program, and the next becomes $1, the input file. The quotes keep paths with spaces whole,
    // and exec puts the program in the shell's place, so the exit code is its own.
    run = runCommand("/bin/sh", { "-c", "exec \"$0\" decode --quiet - - < \"$1\"", KEST_TOOL_PATH, small });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    // Compares whole files, not just samples: a stray message on standard output would show up as
    // extra bytes.
    EXPECT_TRUE(run.standardOutput == std::string(file.begin(), file.end()));

    run = runCommand("/bin/sh", { "-c", "exec \"$0\" info --json - < \"$1\"", KEST_TOOL_PATH, small });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(Json::parse(run.standardOutput)["file"]["path"], "-");

    run = runKest({ "encode", "-s", "10", directory.file("file.png"), "-o", "-" });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    ASSERT_TRUE(writeFile(directory.file("piped.avif"), std::vector<uint8_t>(run.standardOutput.begin(), run.standardOutput.end())));
    kestResult result;
    EXPECT_TRUE(parseFile(directory.file("piped.avif"), &result)) << kestResultToString(result);
}

TEST_F(CommandLineTest, InfoOnSeveralFiles)
{
    TemporaryDirectory inputs;
    ASSERT_TRUE(writeFile(inputs.file("text.avif"), { 'n', 'o', 't' }));
    // The unreadable file is placed in the middle. The result must be an array with one entry per
    // input in the order given, where the failure fills its own entry and sets the exit code
    // without stopping the third file.
    CommandResult run = runKest({ "info", "--json", corpus(kStill), inputs.file("text.avif"), corpus(kSequence) });
    EXPECT_EQ(run.exitCode, 1) << run.standardError;
    const Json files = Json::parse(run.standardOutput);
    ASSERT_TRUE(files.is_array());
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0]["image"]["width"], 722);
    EXPECT_TRUE(files[1].contains("error"));
    EXPECT_EQ(files[2]["image"]["source"], "tracks");

    run = runKest({ "info", corpus(kStill), corpus(kSequence) });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    const size_t first = run.standardOutput.find("== " + corpus(kStill) + " ==");
    const size_t second = run.standardOutput.find("== " + corpus(kSequence) + " ==");
    // Position 0 means that nothing is printed before the heading of the first file.
    EXPECT_EQ(first, 0u) << run.standardOutput;
    EXPECT_NE(second, std::string::npos);
}

// With --json a failure is a JSON document on standard output too, with its message and exit code.
TEST_F(CommandLineTest, JsonErrors)
{
    TemporaryDirectory directory;
    // The PNG signature and the start of its first chunk. These 16 bytes are enough for the
    // program to recognise the format, so the cases need no complete picture.
    ASSERT_TRUE(writeFile(directory.file("photo.avif"), { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R' }));
    struct JsonCase {
        std::vector<std::string> arguments;
        int exitCode;
        const char * message;
    };
    // The second and third cases use the same PNG but differ in exit code: without an output the
    // command line is already wrong, so the result is 2 and the content does not come into it.
    const std::vector<JsonCase> cases = {
        { { "decode", "--json", directory.file("missing.avif"), directory.file("out.png") }, 3, "No such file or directory" },
        { { "info", "--json", directory.file("photo.avif") }, 1, "is a PNG file, not AVIF" },
        { { "decode", "--json", directory.file("photo.avif") }, 2, "OUT is required" },
        { { "decode", "--json", "--bogus", directory.file("photo.avif"), directory.file("out.png") }, 2, "--bogus" },
    };
    for (const JsonCase & c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.message);
        const CommandResult run = runKest(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.standardError;
        // The last argument turns exceptions off. Invalid JSON then yields a discarded value,
        // which the next line reports together with the output instead of ending the test with a
        // parser exception.
        const Json document = Json::parse(run.standardOutput, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << run.standardOutput;
        // The code is repeated inside the document, for readers that see the output but not the
        // process status, so the two must agree.
        EXPECT_EQ(document["error"]["exitCode"], c.exitCode);
        EXPECT_NE(document["error"]["message"].get<std::string>().find(c.message), std::string::npos) << run.standardOutput;
    }
}

// The version text is compared with what the library reports at run time, so an update of the
// library or of a codec needs no change here.
TEST_F(CommandLineTest, VersionAndHelp)
{
    CommandResult run = runKest({ "--version" });
    ASSERT_EQ(run.exitCode, 0);
    char codecs[256];
    kestCodecVersions(codecs);
    EXPECT_NE(run.standardOutput.find(std::string("libkest ") + kestVersion()), std::string::npos) << run.standardOutput;
    EXPECT_NE(run.standardOutput.find(codecs), std::string::npos) << run.standardOutput;

    // Every option the decode command has is described, and so are the exit codes.
    run = runKest({ "decode", "--help" });
    ASSERT_EQ(run.exitCode, 0);
    // The leading dashes make these searches independent: "--strict" does not occur within
    // "--no-strict", nor "--frame" within "--all-frames". An option newly added to the command has
    // to be added to this list by hand.
    for (const char * option : { "--frame", "--all-frames", "--depth", "--threads", "--codec", "--progressive", "--ignore-icc", "--ignore-exif",
                                 "--ignore-xmp", "--upsampling", "--no-strict", "--max-pixels", "--size-limit", "--dimension-limit", "--display",
                                 "--png-compress", "--quiet", "--stored", "--strict", "--output", "--jobs", "--format", "--json", "Exit codes" }) {
        EXPECT_NE(run.standardOutput.find(option), std::string::npos) << option;
    }
    run = runKest({ "info", "--help" });
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_NE(run.standardOutput.find("--json"), std::string::npos);
}

} // namespace
