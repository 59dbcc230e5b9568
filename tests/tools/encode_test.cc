// `kest encode` as a user runs it: PNG, JPEG and y4m in, AVIF out, read back by the library, by
// `kest decode`, by libheif and by ffprobe. Every input is written by the test itself (libpng,
// libjpeg-turbo, or y4m by hand, once from a part of a corpus photograph) and kept small so that
// encoding at speed 9 stays quick.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "pixel/transfer.h"
#include "support/command.h"
#include "support/corpus.h"
#include "support/external_tool.h"
#include "support/heif_reference.h"
#include "support/png_reader.h"
#include "tools/kest_program.h"

using namespace kest_test;

namespace {

// A picture to write as PNG: samples in PNG channel order, 16-bit ones as numbers.
struct TestPicture {
    // The defaults describe an 8-bit RGB picture without metadata. The samples run row by row
    // without padding, width * height * channels of them, and writeTestPng indexes them on that
    // assumption.
    uint32_t width = 0;
    uint32_t height = 0;
    int colourType = PNG_COLOR_TYPE_RGB;
    int bitDepth = 8;
    std::vector<uint16_t> samples; // for palette pictures: indices
    std::vector<uint8_t> icc;
    std::vector<uint8_t> exif;
    std::string xmp;
    std::vector<uint8_t> cicp; // four bytes, written as an unknown chunk
    bool srgb = false;
    bool gammaAndBT709 = false; // gAMA 1/2.2 and cHRM of BT.709
    bool interlaced = false;
};

// Samples per pixel as the PNG stores them. A palette picture counts as one channel because its
// samples are indices, although it reads back as three.
int channelsOf(int colourType)
{
    switch (colourType) {
        case PNG_COLOR_TYPE_GRAY:
        case PNG_COLOR_TYPE_PALETTE:
            return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        default:
            return 4;
    }
}

// Smooth gradients with some detail, so that lossy coding has something to keep.
TestPicture gradient(uint32_t width, uint32_t height, int colourType, int bitDepth)
{
    TestPicture picture;
    picture.width = width;
    picture.height = height;
    picture.colourType = colourType;
    picture.bitDepth = bitDepth;
    const int channels = channelsOf(colourType);
    // The largest sample value: 255 for 8 bits, 65535 for 16. The shift is done on an unsigned
    // 32-bit value, so 16 bits fit.
    const uint32_t maximum = (1u << bitDepth) - 1;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                if (colourType == PNG_COLOR_TYPE_PALETTE) {
                    // Indices form 4x4 blocks that cycle through 0 to 3: x = 5, y = 9 gives (1 +
                    // 2) % 4 = 3. They must stay below 4, the number of entries in the palette
                    // that writeTestPng stores.
                    picture.samples.push_back(static_cast<uint16_t>((x / 4 + y / 4) % 4));
                    continue;
                }
                // The wave stays between 0.05 and 0.95, so an 8-bit picture uses about 13 to 242
                // and the clamp below does not flatten any peak. The channel number shifts the
                // phase, so swapped or merged channels would show up as different samples.
                const double wave = 0.5 + 0.25 * std::sin((x + 3.0 * c) / 5.0) + 0.2 * std::cos((y + 2.0 * c) / 7.0);
                picture.samples.push_back(static_cast<uint16_t>(std::lround(std::min(1.0, std::max(0.0, wave)) * maximum)));
            }
        }
    }
    return picture;
}

// Writes the picture with libpng, adding an optional chunk only where its field is set. All chunks
// are registered on the info struct before png_write_info, which writes them ahead of the image
// data.
bool writeTestPng(const std::string & path, const TestPicture & picture)
{
    FILE * file = fopen(path.c_str(), "wb");
    if (!file) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, so any failing call below ends here,
    // where the structs and the file are released.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, picture.width, picture.height, picture.bitDepth, picture.colourType,
                 picture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (picture.colourType == PNG_COLOR_TYPE_PALETTE) {
        // expandedSamples holds the same four colours as the expected result; a change here has to
        // be made there too.
        static const png_color kPalette[] = { { 255, 0, 0 }, { 0, 200, 0 }, { 10, 20, 250 }, { 240, 240, 240 } };
        png_set_PLTE(png, info, kPalette, 4);
    }
    if (!picture.icc.empty()) {
        // libpng inspects the profile's header before it accepts the chunk, which is why fakeIcc
        // fills in the fields it looks at.
        png_set_iCCP(png, info, "test", 0, picture.icc.data(), static_cast<png_uint_32>(picture.icc.size()));
    }
    if (!picture.exif.empty()) {
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(picture.exif.size()), const_cast<png_bytep>(picture.exif.data()));
    }
    if (picture.srgb) {
        png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    }
    if (picture.gammaAndBT709) {
        // Both chunks store numbers times 100000: 1/2.2 = 0.4545454 becomes 45455, and the white
        // point 0.3127, 0.3290 becomes 31270, 32900. Red, green and blue follow as x, y pairs.
        png_set_gAMA_fixed(png, info, 45455);
        png_set_cHRM_fixed(png, info, 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000);
    }
    png_text text = {};
    if (!picture.xmp.empty()) {
        text.compression = PNG_ITXT_COMPRESSION_NONE;
        text.key = const_cast<char *>("XML:com.adobe.xmp");
        text.text = const_cast<char *>(picture.xmp.c_str());
        // International text chunks take their length from itxt_length, not from text_length,
        // which stays zero here.
        text.itxt_length = picture.xmp.size();
        png_set_text(png, info, &text, 1);
    }
    png_unknown_chunk cicp = {};
    if (!picture.cicp.empty()) {
        // Five bytes copy the four-letter name together with its terminating zero, which fills the
        // name field.
        memcpy(cicp.name, "cICP", 5);
        cicp.data = const_cast<png_bytep>(picture.cicp.data());
        cicp.size = picture.cicp.size();
        // The location places the chunk right after the header, ahead of any palette and the image
        // data, where a colour description has to stand.
        cicp.location = PNG_HAVE_IHDR;
        // The capital last letter of the name marks the chunk as unsafe to copy, and libpng leaves
        // such unknown chunks out when writing unless it is told to keep them.
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, reinterpret_cast<png_const_bytep>("cICP"), 1);
        png_set_unknown_chunks(png, info, &cicp, 1);
    }
    png_write_info(png, info);
    const int channels = channelsOf(picture.colourType);
    const size_t rowSamples = static_cast<size_t>(picture.width) * channels;
    // Room for two bytes per sample, which 16-bit rows need; 8-bit rows use the first half.
    std::vector<uint8_t> row(rowSamples * 2);
    // For Adam7 libpng returns seven passes and expects the full-width rows of the whole picture
    // in each of them; it picks the pixels that belong to the pass itself. Writing the rows once
    // would leave the picture incomplete.
    const int passes = picture.interlaced ? png_set_interlace_handling(png) : 1;
    for (int pass = 0; pass < passes; ++pass) {
        for (uint32_t y = 0; y < picture.height; ++y) {
            for (size_t i = 0; i < rowSamples; ++i) {
                const uint16_t sample = picture.samples[y * rowSamples + i];
                if (picture.bitDepth == 16) {
                    // PNG stores 16-bit samples with the high byte first: 0x1234 is written as
                    // 0x12, 0x34.
                    row[2 * i] = static_cast<uint8_t>(sample >> 8);
                    row[2 * i + 1] = static_cast<uint8_t>(sample);
                } else {
                    // One whole byte per sample, without packing, so a bitDepth below 8 is not
                    // supported by this writer.
                    row[i] = static_cast<uint8_t>(sample);
                }
            }
            png_write_row(png, row.data());
        }
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return fclose(file) == 0;
}

// What writeTestJpeg should store beside its generated pixels. Empty metadata fields produce no
// marker.
struct JpegInput {
    J_COLOR_SPACE colourSpace = JCS_RGB;
    std::vector<uint8_t> icc;
    std::vector<uint8_t> exif; // from the TIFF header on
    std::string xmp;
};

// Writes a formula pattern with libjpeg-turbo. The library's standard error manager ends the
// process on a fatal error, so the false result covers just the opening and closing of the file.
bool writeTestJpeg(const std::string & path, uint32_t width, uint32_t height, const JpegInput & input)
{
    FILE * file = fopen(path.c_str(), "wb");
    if (!file) {
        return false;
    }
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    // The error manager has to be in place before jpeg_create_compress, which already reports its
    // own errors through it.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = width;
    info.image_height = height;
    // The component count must agree with the colour space: 4 for CMYK, 1 for gray, 3 otherwise.
    // Both are set before jpeg_set_defaults, which chooses the stored colour space from
    // in_color_space.
    info.input_components = input.colourSpace == JCS_CMYK ? 4 : input.colourSpace == JCS_GRAYSCALE ? 1 : 3;
    info.in_color_space = input.colourSpace;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    // Extra markers may be written only between jpeg_start_compress and the first scanline; at any
    // other time the library refuses them.
    if (!input.exif.empty()) {
        // An APP1 marker is recognised as Exif by these six bytes, and the TIFF data follows
        // directly after them.
        std::vector<uint8_t> marker = { 'E', 'x', 'i', 'f', 0, 0 };
        marker.insert(marker.end(), input.exif.begin(), input.exif.end());
        jpeg_write_marker(&info, JPEG_APP0 + 1, marker.data(), static_cast<unsigned int>(marker.size()));
    }
    if (!input.xmp.empty()) {
        // XMP shares the APP1 marker with Exif and is told apart by this signature. The zero byte
        // that ends the signature is added by hand, since a string built from a literal stops
        // before it.
        std::string marker = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + input.xmp;
        jpeg_write_marker(&info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET *>(marker.data()), static_cast<unsigned int>(marker.size()));
    }
    if (!input.icc.empty()) {
        // The library splits the profile into APP2 markers with their own numbering; like the
        // markers above, it has to come before the first scanline.
        jpeg_write_icc_profile(&info, input.icc.data(), static_cast<unsigned int>(input.icc.size()));
    }
    std::vector<uint8_t> row(static_cast<size_t>(width) * info.input_components);
    while (info.next_scanline < height) {
        for (size_t i = 0; i < row.size(); ++i) {
            // i counts bytes, not pixels, so the components of one pixel differ by 3. The sum
            // wraps at 256: byte 90 of row 2 is 270 + 10 = 280, stored as 24.
            row[i] = static_cast<uint8_t>((i * 3 + info.next_scanline * 5) & 0xFF);
        }
        JSAMPROW rows[] = { row.data() };
        // The library advances next_scanline with each row it takes; that ends the loop and feeds
        // the row pattern above.
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return fclose(file) == 0;
}

// A little-endian TIFF header with one IFD0 entry: the orientation.
std::vector<uint8_t> exifWithOrientation(uint16_t orientation)
{
    // The bytes are the byte order mark and 42, the directory's offset 8, an entry count of 1, tag
    // 0x0112 as one 16-bit value, and a zero offset for "no further directory": 26 bytes in all.
    // The orientation is in byte 18; its valid values 1 to 8 fit there, so the high byte stays
    // zero.
    return { 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0 };
}

// Not a real profile: the encoder stores ICC bytes as they are, which is what is checked.
std::vector<uint8_t> fakeIcc()
{
    std::vector<uint8_t> icc(200);
    // An ICC profile begins with a 128-byte header and a 4-byte tag count. Filling starts at 132
    // and so leaves the tag count at zero, while the pattern after it would reveal any lost or
    // moved byte.
    for (size_t i = 132; i < icc.size(); ++i) {
        icc[i] = static_cast<uint8_t>(i * 7);
    }
    // Just enough of a header for libpng to accept it: size, colour space, PCS, signature, no tags.
    icc[3] = 200;
    // Offsets 12, 16 and 20 hold the profile class, the colour space and the connection space,
    // four characters each. The colour space has to be RGB because the pictures that carry this
    // profile are RGB.
    memcpy(icc.data() + 12, "mntrRGB XYZ ", 12);
    memcpy(icc.data() + 36, "acsp", 4);
    static const uint8_t kD50[12] = { 0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D };
    memcpy(icc.data() + 68, kD50, sizeof(kD50));
    return icc;
}

// The CRC that PNG puts after each chunk, computed bit by bit with the low bit first. The register
// starts as all ones and is inverted at the end. For the bytes "IEND" alone the result is
// 0xAE426082, the familiar last four bytes of a PNG.
uint32_t crc32(const std::string & bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
            // polynomial is applied exactly when the bit shifted out was 1.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::string bigEndian32(uint32_t value)
{
    // Most significant byte first, as PNG stores its numbers: 100000 is 0x000186A0 and becomes 00
    // 01 86 A0.
    return { static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8), static_cast<char>(value) };
}

std::string pngChunk(const std::string & type, const std::string & content)
{
    // The length counts the content alone, while the CRC covers the type and the content. A chunk
    // without content is valid: its length is 0 and the CRC is that of the type.
    return bigEndian32(static_cast<uint32_t>(content.size())) + type + content + bigEndian32(crc32(type + content));
}

// A small PNG whose header claims width x height 8-bit RGB pixels; its image data is a token
// (a stored deflate block of one byte), so reading any row fails.
std::string pngClaiming(uint32_t width, uint32_t height)
{
    // The length of 5 is given because the bytes contain zeros, at which a string built from the
    // bare literal would end. They stand for depth 8, colour type RGB and the default compression,
    // filter and interlacing.
    const std::string header = bigEndian32(width) + bigEndian32(height) + std::string("\x08\x02\x00\x00\x00", 5);
    const std::string data("\x78\x01\x01\x01\x00\xfe\xff\x00\x00\x01\x00\x01", 12);
    // Every chunk carries a correct CRC, so a reader gets past the header checks and has to deal
    // with the claimed size itself.
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", data) + pngChunk("IEND", "");
}

bool writeBytes(const std::string & path, const std::string & bytes)
{
    std::ofstream file(path, std::ios::binary);
    file << bytes;
    return static_cast<bool>(file);
}

// Gives an empty string when the file cannot be opened, so a comparison with expected content
// fails instead of throwing.
std::string readBytes(const std::string & path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A y4m stream of frames built from a formula, samples at the given depth.
std::string makeY4m(uint32_t width, uint32_t height, const std::string & colourSpace, uint32_t depth, uint32_t shiftX, uint32_t shiftY,
                    bool mono, int frames, const std::string & extra)
{
    // extra follows the colour space directly, so a caller's text must begin with a space, as in "
    // XCOLORRANGE=FULL". The rate is fixed at 10 frames a second, which the sequence test relies
    // on.
    std::string stream = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F10:1 Ip A1:1 C" + colourSpace + extra + "\n";
    for (int frame = 0; frame < frames; ++frame) {
        stream += "FRAME\n";
        for (int plane = 0; plane < (mono ? 1 : 3); ++plane) {
            // Subsampled planes round up so that an odd last column or row keeps its chroma: a
            // width of 35 with shift 1 gives (35 + 1) >> 1 = 18. Adding the shift itself is right
            // for shifts of 0 and 1, the values used here.
            const uint32_t w = plane == 0 ? width : (width + shiftX) >> shiftX;
            const uint32_t h = plane == 0 ? height : (height + shiftY) >> shiftY;
            for (uint32_t y = 0; y < h; ++y) {
                for (uint32_t x = 0; x < w; ++x) {
                    // The base value lies between 16 and 215, valid in limited as well as full
                    // range, and is then scaled to the depth. At x = 30, y = 20 in plane 1 of
                    // frame 0 it is 250 % 200 + 16 = 66, which at 10 bits becomes 264. The plane
                    // and frame terms make mixed-up planes or frames visible.
                    const uint32_t value = ((x * 5 + y * 3 + plane * 40 + frame * 9) % 200 + 16) << (depth - 8);
                    // Samples deeper than 8 bits take two bytes, low byte first: 264 is written as
                    // 0x08, 0x01.
                    stream += static_cast<char>(value & 0xFF);
                    if (depth > 8) {
                        stream += static_cast<char>(value >> 8);
                    }
                }
            }
        }
    }
    return stream;
}

// googletest builds a new fixture object for each test, so each one starts with its own directory
// and the short file names used in different tests cannot collide.
class EncodeCommandTest : public ::testing::Test
{
protected:
    std::string path(const std::string & name) const { return directory_.file(name); }

    // Runs kest encode at speed 9 with two threads; the test fails when it does not succeed.
    void encode(std::vector<std::string> arguments)
    {
        // The fixed options go in front and the caller's arguments follow unchanged, with the
        // output file as the last of the file names.
        arguments.insert(arguments.begin(), { "encode", "--quiet", "-s", "9", "-j", "2" });
        const CommandResult run = runKest(arguments);
        // A failed ASSERT leaves only this helper. The test is marked as failed, but its body goes
        // on, so the code after a call still has to cope with a missing output file.
        ASSERT_EQ(run.exitCode, 0) << run.standardError;
        // With --quiet a successful run must print nothing at all, so an unexpected warning fails
        // the test as well.
        ASSERT_TRUE(run.standardError.empty()) << run.standardError;
    }

    // The AVIF file decoded by the library (first image).
    DecoderPtr decodeWithLibrary(const std::string & avif)
    {
        kestResult result = KEST_RESULT_OK;
        DecoderPtr decoder = parseFile(avif, &result);
        EXPECT_EQ(result, KEST_RESULT_OK) << kestResultToString(result);
        if (decoder) {
            // parseFile reads just the structure; this call decodes the first frame, after which
            // decoder->image holds its pixels. The result is null when parsing failed, so callers
            // that use it directly check it first.
            EXPECT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK);
        }
        return decoder;
    }

    // The picture `kest decode` promises for the file, through the library's decode and conversion.
    PngContent decodeToPng(const std::string & avif)
    {
        PngContent content;
        DecoderPtr decoder = decodeWithLibrary(avif);
        if (decoder) {
            // On failure the content stays empty and the failure is already recorded, so a
            // caller's comparison with the source cannot pass by accident.
            EXPECT_EQ(expectedPicture(*decoder->image, &content), KEST_RESULT_OK);
        }
        return content;
    }

    // Checks that an independent decoder accepts the file. The pixels it returns are not compared,
    // so this says nothing about their values.
    void expectLibheifOpens(const std::string & avif, kestPixelFormat format)
    {
        HeifReference reference;
        std::string error;
        EXPECT_TRUE(reference.decode(avif, format, &error)) << avif << ": " << error;
    }

    // A test that expects a run to leave nothing behind must keep its inputs elsewhere, because
    // files written through path() land here too.
    TemporaryDirectory directory_;
};

// The samples a PNG of picture holds once read with palette and low depths expanded.
std::vector<uint16_t> expandedSamples(const TestPicture & picture)
{
    // Other colour types pass through unchanged: writeTestPng stores them as whole 8-bit or 16-bit
    // samples, so reading has nothing to expand.
    if (picture.colourType != PNG_COLOR_TYPE_PALETTE) {
        return picture.samples;
    }
    static const uint8_t kPalette[4][3] = { { 255, 0, 0 }, { 0, 200, 0 }, { 10, 20, 250 }, { 240, 240, 240 } };
    std::vector<uint16_t> samples;
    for (uint16_t index : picture.samples) {
        // Each index turns into three samples: index 2 gives 10, 20, 250. A picture of 150x130
        // indices therefore yields 58500 samples.
        samples.insert(samples.end(), kPalette[index], kPalette[index] + 3);
    }
    return samples;
}

// One input for the lossless round trip. name appears in failure messages, and heifFormat is the
// format handed to the libheif check.
struct LosslessCase {
    const char * name;
    int colourType;
    int bitDepth;
    bool interlaced;
    std::vector<std::string> extraArguments;
    kestPixelFormat heifFormat;
};

TEST_F(EncodeCommandTest, LosslessPngRoundTripsAreBitExact)
{
    const std::vector<LosslessCase> cases = {
        { "RGB", PNG_COLOR_TYPE_RGB, 8, false, {}, KEST_PIXEL_FORMAT_YUV444 },
        { "RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, {}, KEST_PIXEL_FORMAT_YUV444 },
        { "gray", PNG_COLOR_TYPE_GRAY, 8, false, {}, KEST_PIXEL_FORMAT_YUV400 },
        { "gray+alpha, interlaced", PNG_COLOR_TYPE_GRAY_ALPHA, 8, true, {}, KEST_PIXEL_FORMAT_YUV400 },
        { "palette", PNG_COLOR_TYPE_PALETTE, 8, false, {}, KEST_PIXEL_FORMAT_YUV444 },
        { "RGB in a 2x2 grid", PNG_COLOR_TYPE_RGB, 8, false, { "--grid", "2x2" }, KEST_PIXEL_FORMAT_YUV444 },
    };
    for (const LosslessCase & c : cases) {
        SCOPED_TRACE(c.name);
        // Grid cells must be at least 64 pixels a side.
        const TestPicture picture = gradient(150, 130, c.colourType, c.bitDepth);
        ASSERT_TRUE(writeTestPng(path("in.png"), picture));
        std::vector<std::string> arguments = { "--lossless", path("in.png"), path("out.avif") };
        // The extra options come after the file names, so the program has to accept options there
        // too. With --grid 2x2 the 150x130 picture splits into cells of 75x65, just above the
        // minimum side of 64.
        arguments.insert(arguments.end(), c.extraArguments.begin(), c.extraArguments.end());
        encode(arguments);

        const PngContent back = decodeToPng(path("out.avif"));
        EXPECT_EQ(back.width, picture.width);
        EXPECT_EQ(back.height, picture.height);
        EXPECT_EQ(back.bitDepth, c.bitDepth);
        // The decoded picture never has a palette, so a palette input is compared by the colours
        // its indices stand for.
        EXPECT_EQ(back.samples, expandedSamples(picture));
        if (c.heifFormat != KEST_PIXEL_FORMAT_NONE) {
            expectLibheifOpens(path("out.avif"), c.heifFormat);
        }
    }
}

// 16-bit PNGs go through a sample transform ('sato' item over two AV1 images of at most 12 bits)
// and `kest decode` writes them back at full precision; `kest info` shows the item, its inputs and
// its expression; libheif, which does not know 'sato', still opens the file.
TEST_F(EncodeCommandTest, SixteenBitPngsRoundTripThroughASampleTransform)
{
    // expression serves several checks: it is searched for in the text output, compared in the
    // JSON, and its first character tells how many high bits the summary must mention.
    struct Case {
        const char * name;
        int colourType;
        std::vector<std::string> extraArguments;
        const char * expression;
        kestPixelFormat heifFormat;
    };
    // The expressions are in postfix order. For the sample 0xABCD, "256 in1 * in2 |" joins 0xAB
    // and 0xCD. "16 in1 * in2 16 / +" takes 0xABC and, for instance, 0xD0: 0xABC0 + 13. "16 in1 *
    // in2 + 128 -" takes 0xABC and 141, an offset of 13 above the centre 128, and again gives
    // 0xABCD.
    const std::vector<Case> cases = {
        { "RGB, --lossless alone", PNG_COLOR_TYPE_RGB, {}, "256 in1 * in2 |", KEST_PIXEL_FORMAT_YUV444 },
        { "RGB, default split", PNG_COLOR_TYPE_RGB, { "--depth", "16" }, "256 in1 * in2 |", KEST_PIXEL_FORMAT_YUV444 },
        { "gray+alpha, 12+4", PNG_COLOR_TYPE_GRAY_ALPHA, { "--depth", "16", "--sample-transform", "12+4" }, "16 in1 * in2 16 / +",
          KEST_PIXEL_FORMAT_YUV400 },
        { "RGBA, 12+8residual", PNG_COLOR_TYPE_RGB_ALPHA, { "--depth", "16", "--sample-transform", "12+8residual" }, "16 in1 * in2 + 128 -",
          KEST_PIXEL_FORMAT_YUV444 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const TestPicture picture = gradient(37, 21, c.colourType, 16);
        ASSERT_TRUE(writeTestPng(path("in.png"), picture));
        // The encode helper is not used here because it passes --quiet, and the summary on
        // standard error is part of what is checked.
        std::vector<std::string> arguments = { "encode", "-s", "9", "--lossless", path("in.png"), path("out.avif") };
        arguments.insert(arguments.end(), c.extraArguments.begin(), c.extraArguments.end());
        const CommandResult encoded = runKest(arguments);
        ASSERT_EQ(encoded.exitCode, 0) << encoded.standardError;
        // The summary says what a reader that ignores the sample transform shows.
        const std::string highBits = c.expression[0] == '2' ? "show the high 8 bits" : "show the high 12 bits";
        // "256" at the start of the expression means the first image holds the upper 8 bits; the
        // expressions that start with "16" leave 12 bits in it.
        EXPECT_NE(encoded.standardError.find(highBits), std::string::npos) << encoded.standardError;

        // The program itself decodes here, not decodeToPng, since the promise under test is that
        // the written PNG keeps all 16 bits.
        const CommandResult decoded = runKest({ "decode", "--quiet", path("out.avif"), path("back.png") });
        ASSERT_EQ(decoded.exitCode, 0) << decoded.standardError;
        PngContent back;
        std::string error;
        ASSERT_TRUE(readPng(path("back.png"), &back, &error)) << error;
        EXPECT_EQ(back.width, picture.width);
        EXPECT_EQ(back.height, picture.height);
        EXPECT_EQ(back.bitDepth, 16);
        // The plain comparison inside EXPECT_TRUE keeps a failure to one line; EXPECT_EQ would
        // print the sample vectors.
        EXPECT_TRUE(back.samples == picture.samples) << "the 16-bit samples differ";

        CommandResult info = runKest({ "info", path("out.avif") });
        ASSERT_EQ(info.exitCode, 0) << info.standardError;
        EXPECT_NE(info.standardOutput.find("sato"), std::string::npos) << info.standardOutput;
        // The colon in front and the newline behind pin the whole expression, so a longer one that
        // merely contains it does not match.
        EXPECT_NE(info.standardOutput.find(std::string(": ") + c.expression + "\n"), std::string::npos) << info.standardOutput;
        info = runKest({ "info", "--json", path("out.avif") });
        ASSERT_EQ(info.exitCode, 0) << info.standardError;
        const nlohmann::ordered_json json = nlohmann::ordered_json::parse(info.standardOutput);
        EXPECT_EQ(json["image"]["depth"], 16);
        // Without this flag a file that has no 'sato' item would pass, because the loop would skip
        // every item and check nothing.
        bool found = false;
        for (const auto & item : json["items"]) {
            if (item["type"] != "sato") {
                continue;
            }
            found = true;
            EXPECT_EQ(item["sampleTransform"]["expression"], c.expression);
            ASSERT_EQ(item["sampleTransform"]["inputs"].size(), 2u);
            // The first input must be the primary item: it carries the high bits, and it is what a
            // reader without sample transform support displays.
            EXPECT_EQ(item["sampleTransform"]["inputs"][0], json["primaryItem"]);
        }
        EXPECT_TRUE(found) << info.standardOutput;
        expectLibheifOpens(path("out.avif"), c.heifFormat);
    }

    // in.png is still the 16-bit picture of the last case. Even so, --sample-transform without an
    // explicit --depth 16 is a usage error, and the message has to name the option that is needed.
    const CommandResult refused = runKest({ "encode", "--quiet", "--sample-transform", "12+4", path("in.png"), path("refused.avif") });
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.standardError.find("--depth 16"), std::string::npos) << refused.standardError;
}

TEST_F(EncodeCommandTest, LossyPngAndJpegKeepTheirLookAboveAStatedPsnr)
{
    const TestPicture picture = gradient(96, 64, PNG_COLOR_TYPE_RGB, 8);
    ASSERT_TRUE(writeTestPng(path("in.png"), picture));
    // The source is read back from its file so that both sides of the PSNR went through the same
    // reader and have the same form.
    PngContent original;
    std::string error;
    ASSERT_TRUE(readPng(path("in.png"), &original, &error)) << error;

    // The minimum is in decibels against the source PNG. It is a floor for the given options, not
    // an exact value, so it leaves room for small changes in the encoder.
    struct QualityCase {
        std::vector<std::string> arguments;
        double minimumPsnr;
    };
    const std::vector<QualityCase> cases = {
        { {}, 34.0 }, // the defaults: quality 51, 4:2:0
        { { "-q", "90", "--yuv", "444" }, 44.0 },
        { { "-q", "30", "--range", "limited", "--auto-tiling" }, 28.0 },
    };
    for (const QualityCase & c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), { path("in.png"), path("out.avif") });
        encode(arguments);
        const double psnr = psnr8(decodeToPng(path("out.avif")), original);
        EXPECT_GT(psnr, c.minimumPsnr) << ::testing::PrintToString(c.arguments);
        expectLibheifOpens(path("out.avif"), KEST_PIXEL_FORMAT_YUV420);
    }

    // JPEG through libjpeg-turbo: compared with what libjpeg-turbo itself decodes.
    ASSERT_TRUE(writeTestJpeg(path("in.jpg"), 64, 48, JpegInput()));
    encode({ "-q", "90", "--yuv", "444", path("in.jpg"), path("jpeg.avif") });
    // The lossless file keeps exactly the pixels that the program's own JPEG reader produced.
    // Measuring against it leaves the JPEG's own loss out, so the 40 dB below concern just the
    // AVIF coding.
    const CommandResult reference = runKest({ "encode", "--quiet", "-s", "9", "--lossless", path("in.jpg"), path("jpeg-lossless.avif") });
    ASSERT_EQ(reference.exitCode, 0) << reference.standardError;
    EXPECT_GT(psnr8(decodeToPng(path("jpeg.avif")), decodeToPng(path("jpeg-lossless.avif"))), 40.0);
}

TEST_F(EncodeCommandTest, MetadataAndColourDescriptionSurvive)
{
    // The same Exif, XMP and ICC bytes go into a PNG and a JPEG, so one set of checks covers both
    // readers.
    const std::vector<uint8_t> exif = exifWithOrientation(6); // rotated 90 degrees clockwise
    const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";

    TestPicture picture = gradient(40, 24, PNG_COLOR_TYPE_RGB, 8);
    picture.icc = fakeIcc();
    picture.exif = exif;
    picture.xmp = xmp;
    ASSERT_TRUE(writeTestPng(path("meta.png"), picture));
    JpegInput jpeg;
    jpeg.icc = fakeIcc();
    jpeg.exif = exif;
    jpeg.xmp = xmp;
    ASSERT_TRUE(writeTestJpeg(path("meta.jpg"), 40, 24, jpeg));

    for (const char * input : { "meta.png", "meta.jpg" }) {
        SCOPED_TRACE(input);
        encode({ path(input), path("meta.avif") });
        DecoderPtr decoder = decodeWithLibrary(path("meta.avif"));
        ASSERT_TRUE(decoder);
        const kestImage & image = *decoder->image;
        // Building vectors from pointer and size compares the contents; the profile must come back
        // byte for byte.
        EXPECT_EQ(std::vector<uint8_t>(image.icc.data, image.icc.data + image.icc.size), fakeIcc());
        EXPECT_EQ(std::vector<uint8_t>(image.exif.data, image.exif.data + image.exif.size), exif);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(image.xmp.data), image.xmp.size), xmp);
        // Orientation 6 is kept as metadata and as the matching rotation (a quarter turn clockwise).
        EXPECT_TRUE(image.transformFlags & KEST_TRANSFORM_IROT);
        // The angle counts quarter turns anticlockwise, so 3 means 270 degrees anticlockwise,
        // which equals the 90 degrees clockwise that orientation 6 asks for.
        EXPECT_EQ(image.irot.angle, 3);
        EXPECT_EQ(image.colorPrimaries, 2); // the ICC profile describes the colour
        expectLibheifOpens(path("meta.avif"), KEST_PIXEL_FORMAT_YUV420);
    }

    // --apply-orientation turns the pixels instead; the ignore options leave metadata out.
    encode({ "--apply-orientation", "--ignore-icc", "--ignore-xmp", path("meta.png"), path("upright.avif") });
    DecoderPtr upright = decodeWithLibrary(path("upright.avif"));
    ASSERT_TRUE(upright);
    // The 40x24 picture turned by a quarter is 24x40. There must then be no rotation or mirror
    // property, or a viewer would turn the picture a second time.
    EXPECT_EQ(upright->image->width, 24u);
    EXPECT_EQ(upright->image->height, 40u);
    EXPECT_FALSE(upright->image->transformFlags & (KEST_TRANSFORM_IROT | KEST_TRANSFORM_IMIR));
    EXPECT_EQ(upright->image->icc.size, 0u);
    EXPECT_EQ(upright->image->xmp.size, 0u);
    // The Exif block is kept, but its orientation has to be reset to 1, upright, because the
    // pixels are already turned. The old value 6 would make an Exif-aware viewer rotate them
    // again.
    uint64_t offset = 0;
    ASSERT_EQ(kestGetExifOrientationOffset(upright->image->exif.data, upright->image->exif.size, &offset), KEST_RESULT_OK);
    EXPECT_EQ(upright->image->exif.data[offset], 1);

    // PNG colour chunks become code points where they say exactly what one means; the command
    // line's win over them.
    struct ColourCase {
        const char * name;
        TestPicture picture;
        std::vector<std::string> arguments;
        uint16_t primaries, transfer, matrix;
    };
    // All five cases start from the same 16x16 picture and the expected result 1/13/6, meaning
    // BT.709 primaries, sRGB transfer and the BT.601 matrix. The lines below change just what
    // differs in each case.
    std::vector<ColourCase> colourCases(5, ColourCase { "", gradient(16, 16, PNG_COLOR_TYPE_RGB, 8), {}, 1, 13, 6 });
    colourCases[0].name = "no colour chunk";
    colourCases[1].name = "sRGB";
    colourCases[1].picture.srgb = true;
    colourCases[2].name = "gAMA 1/2.2 with BT.709 cHRM";
    colourCases[2].picture.gammaAndBT709 = true;
    // Code point 4 stands for a pure gamma of 2.2, which is what a gAMA of 1/2.2 says; the sRGB
    // curve 13 would only be close to it.
    colourCases[2].transfer = 4;
    colourCases[3].name = "cICP BT.2020 PQ";
    // The four bytes are primaries, transfer, matrix and the full-range flag. PNG samples are RGB,
    // so the matrix byte is 0; the expected matrix stays 6 because it describes how the AVIF's YUV
    // planes were made.
    colourCases[3].picture.cicp = { 9, 16, 0, 1 };
    colourCases[3].primaries = 9;
    colourCases[3].transfer = 16;
    colourCases[4].name = "--cicp over the file's";
    colourCases[4].picture.cicp = { 9, 16, 0, 1 };
    // The option has to replace all three values: primaries 12 instead of 9, transfer 13 instead
    // of 16, and matrix 1 instead of the default 6. The transfer needs no line of its own since 13
    // is already expected.
    colourCases[4].arguments = { "--cicp", "12/13/1" };
    colourCases[4].primaries = 12;
    colourCases[4].matrix = 1;
    for (const ColourCase & c : colourCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeTestPng(path("colour.png"), c.picture));
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), { path("colour.png"), path("colour.avif") });
        encode(arguments);
        DecoderPtr decoder = decodeWithLibrary(path("colour.avif"));
        ASSERT_TRUE(decoder);
        EXPECT_EQ(decoder->image->colorPrimaries, c.primaries);
        EXPECT_EQ(decoder->image->transferCharacteristics, c.transfer);
        EXPECT_EQ(decoder->image->matrixCoefficients, c.matrix);
    }
}

// The shifts, the depth and mono must describe the same layout as colourSpace, because makeY4m
// writes the planes from the numbers and puts the name in the header without comparing them.
struct Y4mCase {
    const char * name;
    const char * colourSpace;
    uint32_t depth, shiftX, shiftY;
    bool mono;
    const char * extra;
};

TEST_F(EncodeCommandTest, LosslessY4mRoundTripsAreBitExact)
{
    const std::vector<Y4mCase> cases = {
        { "8-bit 4:2:0 centred, limited", "420jpeg", 8, 1, 1, false, " XCOLORRANGE=LIMITED" },
        { "8-bit 4:2:0 left-sited, full", "420mpeg2", 8, 1, 1, false, " XCOLORRANGE=FULL" },
        { "10-bit 4:4:4", "444p10", 10, 0, 0, false, " XCOLORRANGE=LIMITED" },
        { "12-bit 4:2:2", "422p12", 12, 1, 0, false, " XCOLORRANGE=FULL" },
        { "8-bit mono", "mono", 8, 0, 0, true, " XCOLORRANGE=LIMITED" },
    };
    for (const Y4mCase & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = makeY4m(34, 22, c.colourSpace, c.depth, c.shiftX, c.shiftY, c.mono, 1, c.extra);
        ASSERT_TRUE(writeBytes(path("in.y4m"), stream));
        encode({ "--lossless", path("in.y4m"), path("out.avif") });
        DecoderPtr decoder = decodeWithLibrary(path("out.avif"));
        ASSERT_TRUE(decoder);
        const kestImage & image = *decoder->image;
        EXPECT_EQ(image.depth, c.depth);
        // Mono is decided first since its shifts are 0 and would otherwise read as 4:4:4. After
        // that, a horizontal shift with a vertical one means 4:2:0, and without one 4:2:2.
        EXPECT_EQ(image.yuvFormat, c.mono ? KEST_PIXEL_FORMAT_YUV400 : c.shiftX ? (c.shiftY ? KEST_PIXEL_FORMAT_YUV420 : KEST_PIXEL_FORMAT_YUV422)
                                                                                 : KEST_PIXEL_FORMAT_YUV444);
        EXPECT_EQ(image.yuvRange, std::string(c.extra).find("FULL") != std::string::npos ? KEST_RANGE_FULL : KEST_RANGE_LIMITED);
        // "420mpeg2" is the only name in the table that maps to a chroma position. The centred
        // "420jpeg" has to come back as unknown, as do the formats that are not 4:2:0.
        EXPECT_EQ(image.yuvChromaSamplePosition, std::string(c.colourSpace) == "420mpeg2" ? KEST_CHROMA_SAMPLE_POSITION_VERTICAL
                                                                                          : KEST_CHROMA_SAMPLE_POSITION_UNKNOWN);
        // The decoded planes, written out as y4m writes them, give the frame back byte for byte.
        std::string frame;
        for (int plane = 0; plane < (c.mono ? 1 : 3); ++plane) {
            const uint32_t w = plane == 0 ? image.width : (image.width + c.shiftX) >> c.shiftX;
            const uint32_t h = plane == 0 ? image.height : (image.height + c.shiftY) >> c.shiftY;
            for (uint32_t y = 0; y < h; ++y) {
                // Rows are found through yuvRowBytes, as a decoded plane may have padding after
                // each row; treating it as one packed block would mix that padding into the frame.
                const uint8_t * row = image.yuvPlanes[plane] + static_cast<size_t>(y) * image.yuvRowBytes[plane];
                for (uint32_t x = 0; x < w; ++x) {
                    if (c.depth > 8) {
                        uint16_t sample;
                        // The sample is copied into a native 16-bit number and then split by
                        // value, low byte first, so the result matches the y4m order on a machine
                        // of either byte order.
                        memcpy(&sample, row + 2 * x, 2);
                        frame += static_cast<char>(sample & 0xFF);
                        frame += static_cast<char>(sample >> 8);
                    } else {
                        frame += static_cast<char>(row[x]);
                    }
                }
            }
        }
        // Skipping the six characters of the frame marker leaves the pure plane data. This works
        // because the stream holds a single frame; a second one would bring its marker into the
        // compared text.
        EXPECT_TRUE(frame == stream.substr(stream.find("FRAME\n") + 6)) << "the decoded planes differ from the y4m frame";
    }
}

TEST_F(EncodeCommandTest, SequencesKeepTheirFramesAndTiming)
{
    for (int i = 0; i < 3; ++i) {
        TestPicture picture = gradient(48, 32, PNG_COLOR_TYPE_RGB_ALPHA, 8);
        // A pixel has four samples, so index i * 4 is the red value of pixel i in the first row.
        // Each of the three files gets its zero in another place and the frames are never
        // identical.
        picture.samples[i * 4] = 0; // a different first pixel each frame
        ASSERT_TRUE(writeTestPng(path("frame-00" + std::to_string(i + 1) + ".png"), picture));
    }
    struct SequenceCase {
        const char * name;
        std::vector<std::string> arguments;
        const char * frameRate;
        const char * duration;
    };
    // Three frames at 10 a second last 0.3 s. With 0.5 s for each frame the rate is 1 / 0.5 = 2
    // and the total 1.5 s. ffprobe prints these values as text, so they are compared as strings.
    const std::vector<SequenceCase> cases = {
        { "--frames from 1 at 10 fps", { "--frames", path("frame-%03d.png"), "--fps", "10" }, "10/1", "0.300000" },
        { "named files lasting 0.5 s", { path("frame-001.png"), path("frame-002.png"), path("frame-003.png"), "--duration", "0.5" }, "2/1",
          "1.500000" },
    };
    for (const SequenceCase & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back(path("sequence.avif"));
        encode(arguments);
        // -count_frames makes ffprobe read through the stream and count what it finds, so
        // nb_read_frames does not merely repeat a number from the file's header.
        const ToolRun probe = runTool("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames,r_frame_rate,duration "
                                      "-of json " +
                                      shellQuoted(path("sequence.avif")));
        ASSERT_EQ(probe.exitStatus, 0) << toolFailure(probe, "ffprobe");
        const nlohmann::json streams = nlohmann::json::parse(probe.output.begin(), probe.output.end())["streams"];
        ASSERT_FALSE(streams.empty());
        EXPECT_EQ(streams[0]["nb_read_frames"], "3");
        EXPECT_EQ(streams[0]["r_frame_rate"], c.frameRate);
        EXPECT_EQ(streams[0]["duration"], c.duration);
    }

    // A y4m sequence keeps its rate and every frame.
    ASSERT_TRUE(writeBytes(path("in.y4m"), makeY4m(32, 16, "420jpeg", 8, 1, 1, false, 4, "")));
    // No rate is given on the command line, so the timescale of 10 checked below has to come from
    // the F10:1 in the stream's header.
    encode({ path("in.y4m"), path("y4m.avif") });
    kestResult result = KEST_RESULT_OK;
    DecoderPtr decoder = parseFile(path("y4m.avif"), &result);
    ASSERT_TRUE(decoder) << kestResultToString(result);
    EXPECT_EQ(decoder->imageCount, 4);
    EXPECT_EQ(decoder->timescale, 10u);
}

TEST_F(EncodeCommandTest, JsonSummaryDescribesTheFileWritten)
{
    ASSERT_TRUE(writeTestPng(path("in.png"), gradient(40, 30, PNG_COLOR_TYPE_RGB, 8)));
    // Both outputs are wanted here: the JSON document on standard output and, since --quiet is
    // absent, the summary line on standard error.
    const CommandResult run = runKest({ "encode", "-s", "9", "--json", path("in.png"), path("out.avif") });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    const nlohmann::json summary = nlohmann::json::parse(run.standardOutput);
    // The size is compared with the file actually on disk, not with another number from the
    // program.
    EXPECT_EQ(summary["bytes"], readBytes(path("out.avif")).size());
    EXPECT_EQ(summary["width"], 40);
    EXPECT_EQ(summary["height"], 30);
    EXPECT_EQ(summary["frames"], 1);
    // The one summary line on standard error: size, bits per pixel, time.
    EXPECT_NE(run.standardError.find(" bytes, "), std::string::npos) << run.standardError;
    EXPECT_NE(run.standardError.find(" bpp, "), std::string::npos) << run.standardError;
}

// --layers gives layers of rising quality: each adds bytes, the first is a small part of the file,
// and the picture a progressive reader shows after layer k comes closer to the source with k.
TEST_F(EncodeCommandTest, LayersRiseInQualityAndEachAddsBytes)
{
    // Fine detail (the gradient with noise), so that each quality step has something to add.
    TestPicture picture = gradient(256, 192, PNG_COLOR_TYPE_RGB, 8);
    // A fixed seed makes the noise the same in every run, so the results below can be compared
    // between runs. The multiplication wraps modulo 2^32, which is well defined for unsigned
    // numbers.
    uint32_t noise = 1;
    for (uint16_t & sample : picture.samples) {
        noise = noise * 1103515245u + 12345u;
        // The upper bits modulo 13, less 6, give an offset from -6 to 6. The gradient covers about
        // 13 to 242, so the sum stays within 7 to 248 and the clamp is only a guard.
        sample = static_cast<uint16_t>(std::min(255, std::max(0, sample + static_cast<int>((noise >> 16) % 13) - 6)));
    }
    ASSERT_TRUE(writeTestPng(path("in.png"), picture));
    PngContent original;
    std::string error;
    ASSERT_TRUE(readPng(path("in.png"), &original, &error)) << error;

    // The qualities are the expected ones per layer, first to last. Their number is also the
    // expected number of layers and of images a progressive decoder reports.
    struct LayerCase {
        std::vector<std::string> arguments;
        const char * speed;
        std::vector<int> qualities;
    };
    // The expected schedules fit equal steps from a quarter of the quality to all of it, rounded
    // down. For quality 51 the quarter is 12.75, giving 12, and the middle of three layers is
    // 31.875, giving 31; for 80 with four layers the steps are exactly 20.
    const std::vector<LayerCase> cases = {
        { { "--layers", "2" }, "6", { 12, 51 } }, // the default schedule: a quarter of the quality first
        { { "--layers", "3" }, "6", { 12, 31, 51 } },
        { { "--layers", "4", "-q", "80" }, "9", { 20, 40, 60, 80 } },
        { { "--layer-qualities", "10,30,60", "-a", "tune=ssim" }, "6", { 10, 30, 60 } }, // -a leaves the file names alone
    };
    for (const LayerCase & c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        // At 4:4:4 no chroma resolution is lost, so the PSNR of the layers is not held down by
        // subsampling and can keep rising with the quality.
        std::vector<std::string> arguments = { "encode", "--json", "-j", "2", "-y", "444", "-s", c.speed };
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        arguments.insert(arguments.end(), { path("in.png"), path("layered.avif") });
        const CommandResult run = runKest(arguments);
        ASSERT_EQ(run.exitCode, 0) << run.standardError;
        const nlohmann::json summary = nlohmann::json::parse(run.standardOutput);
        ASSERT_EQ(summary["layers"].size(), c.qualities.size()) << run.standardOutput;
        uint64_t total = 0;
        for (size_t layer = 0; layer < c.qualities.size(); ++layer) {
            EXPECT_EQ(summary["layers"][layer]["quality"], c.qualities[layer]);
            // A layer that repeats the one before still costs a few dozen bytes of headers.
            EXPECT_GT(summary["layers"][layer]["bytes"].get<uint64_t>(), 100u) << "layer " << layer << " adds next to nothing";
            total += summary["layers"][layer]["bytes"].get<uint64_t>();
        }
        // The layers together must account for all the colour bytes. The first may take less than
        // half of them, or a progressive reader would gain little by showing it early.
        EXPECT_EQ(total, summary["colorBytes"].get<uint64_t>());
        EXPECT_LT(summary["layers"][0]["bytes"].get<uint64_t>() * 2, total) << "the first layer should arrive early";
        EXPECT_NE(run.standardError.find(std::to_string(c.qualities.size()) + " layers of "), std::string::npos) << run.standardError;

        DecoderPtr decoder(kestDecoderCreate());
        // This has to be set before parsing, which is why parseFile is not used. Parsing then
        // reports each layer as an image of its own, and each kestDecoderNextImage call gives the
        // picture refined by one more layer.
        decoder->allowProgressive = KEST_TRUE;
        ASSERT_EQ(kestDecoderSetIOFile(decoder.get(), path("layered.avif").c_str()), KEST_RESULT_OK);
        ASSERT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
        ASSERT_EQ(decoder->imageCount, static_cast<int32_t>(c.qualities.size()));
        double previous = 0;
        for (size_t layer = 0; layer < c.qualities.size(); ++layer) {
            ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
            PngContent shown;
            ASSERT_EQ(expectedPicture(*decoder->image, &shown), KEST_RESULT_OK);
            const double psnr = psnr8(shown, original);
            // Each layer must gain more than half a decibel over the one before. For the first
            // layer previous is 0, so that check just asks for a meaningful picture.
            EXPECT_GT(psnr, previous + 0.5) << "layer " << layer;
            previous = psnr;
        }

        // The last layer is the picture at the asked quality: as close as a plain still at it.
        const CommandResult still = runKest({ "encode", "--quiet", "-j", "2", "-y", "444", "-s", c.speed, "-q", std::to_string(c.qualities.back()),
                                              path("in.png"), path("still.avif") });
        ASSERT_EQ(still.exitCode, 0) << still.standardError;
        // After the loop previous holds the PSNR of the last layer. It may fall at most 1 dB short
        // of a plain still encoded with the same quality, speed and chroma format.
        EXPECT_GT(previous, psnr8(decodeToPng(path("still.avif")), original) - 1.0);
    }
}

// A lossless layered still comes back exactly at every speed. Found on a photograph: at speeds
// above 6 (libaom's realtime mode for other pictures) the lossless last layer came out a step off
// in some samples; this 256x128 part of one shows it, where smooth test patterns did not.
TEST_F(EncodeCommandTest, LosslessLayersOfAPhotographAreExact)
{
    kestResult result = KEST_RESULT_OK;
    DecoderPtr decoder = parseFile(corpusDirectory() + "/link-u/kimono.avif", &result);
    if (!decoder) {
        GTEST_SKIP() << "corpus not found in " << corpusDirectory();
    }
    ASSERT_EQ(kestDecoderNextImage(decoder.get()), KEST_RESULT_OK);
    PngContent photograph;
    // The crop is written with TestPicture's defaults, 8-bit RGB, so the photograph is requested
    // at 8 bits and must have three channels for the index arithmetic below to hold.
    ASSERT_EQ(expectedPicture(*decoder->image, &photograph, 8), KEST_RESULT_OK);
    ASSERT_EQ(photograph.channels, 3);
    TestPicture picture;
    picture.width = 256;
    picture.height = 128;
    for (uint32_t y = 0; y < picture.height; ++y) {
        // Row y of the crop starts at pixel 100 of the photograph's row y, times three samples:
        // for y = 1 at (width + 100) * 3. The photograph therefore has to be at least 356 pixels
        // wide and 128 high.
        const auto row = photograph.samples.begin() + (static_cast<size_t>(y) * photograph.width + 100) * 3;
        picture.samples.insert(picture.samples.end(), row, row + picture.width * 3);
    }
    ASSERT_TRUE(writeTestPng(path("in.png"), picture));
    encode({ "--lossless", "--layers", "2", path("in.png"), path("layered.avif") }); // at speed 9
    EXPECT_TRUE(decodeToPng(path("layered.avif")).samples == picture.samples);
}

// In the table, exit code 2 goes with a command line that is refused, alone or because it does not
// fit the input; 3 with files that are not found; and 1 with input content or coding that fails.
struct EncodeErrorCase {
    const char * name;
    std::vector<std::string> arguments; // {dir} is replaced by the inputs' directory
    int exitCode;
    const char * message;
};

TEST_F(EncodeCommandTest, ErrorsExitWithTheirCodeOneLineAndNoFile)
{
    // The inputs get a directory of their own, so directory_ stays empty unless a failing run
    // leaves something there, a temporary file under another name included.
    TemporaryDirectory inputs;
    const TestPicture picture = gradient(32, 32, PNG_COLOR_TYPE_RGB, 8);
    ASSERT_TRUE(writeTestPng(inputs.file("good.png"), picture));
    const std::string good = readBytes(inputs.file("good.png"));
    // Half of the file keeps the signature and header intact, so the failure has to be noticed
    // while reading the image data and not when the format is recognised.
    ASSERT_TRUE(writeBytes(inputs.file("truncated.png"), good.substr(0, good.size() / 2)));
    ASSERT_TRUE(writeTestPng(inputs.file("small.png"), gradient(16, 32, PNG_COLOR_TYPE_RGB, 8)));
    ASSERT_TRUE(writeBytes(inputs.file("text.png"), "not a picture\n"));
    JpegInput cmyk;
    cmyk.colourSpace = JCS_CMYK;
    ASSERT_TRUE(writeTestJpeg(inputs.file("cmyk.jpg"), 16, 16, cmyk));
    ASSERT_TRUE(writeTestJpeg(inputs.file("good.jpg"), 32, 32, JpegInput()));
    const std::string jpeg = readBytes(inputs.file("good.jpg"));
    ASSERT_TRUE(writeBytes(inputs.file("truncated.jpg"), jpeg.substr(0, jpeg.size() / 2)));
    // A 16x16 4:2:0 frame has 384 bytes. The stream header and frame marker take 47 characters, so
    // the cut at 200 leaves 153 bytes, which ends inside the luma plane.
    ASSERT_TRUE(writeBytes(inputs.file("truncated.y4m"), makeY4m(16, 16, "420jpeg", 8, 1, 1, false, 1, "").substr(0, 200)));
    ASSERT_TRUE(writeBytes(inputs.file("zero.y4m"), "YUV4MPEG2 W0 H16 F25:1 C420jpeg\n"));
    // The expected message names the size and the pixel limit, so the check has to work from the
    // header before any row is read. The product of 10000000000 also exceeds 32 bits.
    ASSERT_TRUE(writeBytes(inputs.file("huge.png"), pngClaiming(100000, 100000)));
    ASSERT_TRUE(writeBytes(inputs.file("two.y4m"), makeY4m(32, 32, "420jpeg", 8, 1, 1, false, 2, "")));
    ASSERT_TRUE(writeTestPng(inputs.file("gray.png"), gradient(32, 32, PNG_COLOR_TYPE_GRAY, 8)));
    ASSERT_TRUE(writeTestPng(inputs.file("deep.png"), gradient(32, 32, PNG_COLOR_TYPE_RGB, 16)));

    const std::vector<EncodeErrorCase> cases = {
        { "missing input", { "{dir}/absent.png" }, 3, "cannot open" },
        { "truncated PNG", { "{dir}/truncated.png" }, 1, "truncated.png" },
        { "truncated JPEG", { "{dir}/truncated.jpg" }, 1, "truncated" },
        { "truncated y4m", { "{dir}/truncated.y4m" }, 1, "truncated" },
        { "not a picture", { "{dir}/text.png" }, 1, "not a PNG, JPEG or y4m file" },
        { "CMYK JPEG", { "{dir}/cmyk.jpg" }, 1, "CMYK" },
        { "a 0-pixel image", { "{dir}/zero.y4m" }, 1, "width" },
        { "frames of different sizes", { "{dir}/good.png", "{dir}/small.png" }, 1, "every frame of a sequence must have the same size" },
        { "--frames matching nothing", { "--frames", "{dir}/none-%02d.png" }, 3, "no file matches" },
        { "bad --cicp", { "--cicp", "1/13", "{dir}/good.png" }, 2, "--cicp" },
        { "lossless with 4:2:0", { "--lossless", "--yuv", "420", "{dir}/good.png" }, 2, "--lossless" },
        { "unknown codec", { "--codec", "dav1d", "{dir}/good.png" }, 2, "no encoding codec named 'dav1d'" },
        { "bad grid", { "--grid", "40x1", "{dir}/good.png" }, 2, "--grid" },
        { "a header claiming 100000x100000", { "{dir}/huge.png" }, 1, "huge.png is 100000x100000 (10000000000 pixels), more than --max-pixels" },
        { "more pixels than --max-pixels", { "--max-pixels", "1000", "{dir}/good.png" }, 1, "good.png is 32x32 (1024 pixels), more than --max-pixels 1000" },
        { "a y4m frame larger than --max-pixels", { "--max-pixels", "1000", "{dir}/two.y4m" }, 1, "more than --max-pixels 1000" },
        { "lossless with a non-identity matrix", { "--lossless", "--cicp", "1/13/6", "{dir}/good.png" }, 2, "--lossless conflicts with --cicp" },
        { "lossless with a quality", { "--lossless", "-q", "50", "{dir}/good.png" }, 2, "--lossless conflicts with -q/--quality" },
        { "lossless with quantizers", { "--lossless", "--qmax", "10", "{dir}/good.png" }, 2, "--lossless conflicts with --qmin/--qmax" },
        { "lossless with premultiplied alpha", { "--lossless", "--premultiply", "{dir}/good.png" }, 2, "--premultiply" },
        { "lossless dropping bits", { "--lossless", "--depth", "8", "{dir}/deep.png" }, 2, "would drop bits of the 16-bit" },
        { "lossless dropping colour", { "--lossless", "--yuv", "400", "{dir}/good.png" }, 2, "would drop the colour" },
        { "--qmin above --qmax", { "--qmin", "40", "--qmax", "10", "{dir}/good.png" }, 2, "--qmin 40 is above --qmax 10" },
        { "--qmin-alpha above --qmax-alpha", { "--qmin-alpha", "40", "--qmax-alpha", "10", "{dir}/good.png" }, 2, "--qmin-alpha 40 is above" },
        { "gain map quality without a gain map", { "--quality-gain-map", "50", "{dir}/good.png" }, 2, "--gain-map-hdr" },
        { "y4m with another chroma format", { "-y", "444", "{dir}/two.y4m" }, 2, "--yuv 444 but" },
        { "y4m with another depth", { "-d", "10", "{dir}/two.y4m" }, 2, "--depth 10 but" },
        { "y4m with another range", { "-r", "full", "{dir}/two.y4m" }, 2, "--range full but" },
        { "layers of a sequence", { "--layers", "2", "{dir}/two.y4m" }, 2, "holds 2 frames" },
        { "layer qualities not ending at the quality", { "--layer-qualities", "10,40", "-q", "60", "{dir}/good.png" }, 2, "ends at 40" },
        { "layer qualities falling", { "--layer-qualities", "40,10", "{dir}/good.png" }, 2, "--layer-qualities" },
        { "codec option without a value", { "-a", "tune", "{dir}/good.png" }, 2, "KEY=VALUE" },
        { "codec option libaom refuses", { "-a", "sharpness=x", "{dir}/good.png" }, 1, "Invalid character 'x'" }, // its message ends in a newline
        { "a gray frame after a colour frame", { "{dir}/good.png", "{dir}/gray.png" }, 1, "gray.png) is gray (4:0:0) but frame 1 was 4:2:0" },
    };
    for (const EncodeErrorCase & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = { "encode", "-s", "9" };
        // The argument is taken by value because the placeholder is replaced in it; the table
        // itself stays unchanged.
        for (std::string argument : c.arguments) {
            const size_t at = argument.find("{dir}");
            if (at != std::string::npos) {
                argument.replace(at, 5, inputs.path());
            }
            arguments.push_back(argument);
        }
        arguments.push_back(path("out.avif"));
        const CommandResult run = runKest(arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.standardError;
        EXPECT_NE(run.standardError.find(c.message), std::string::npos) << run.standardError;
        // Exactly one newline means exactly one line. This also catches a codec message that
        // brings its own newline, which would otherwise leave an empty line behind.
        EXPECT_EQ(std::count(run.standardError.begin(), run.standardError.end(), '\n'), 1) << run.standardError;
        EXPECT_TRUE(run.standardOutput.empty()) << run.standardOutput;
        EXPECT_TRUE(directory_.entries().empty()) << "left behind: " << ::testing::PrintToString(directory_.entries());

        // With --json the same line, and the error as JSON on standard output.
        arguments.insert(arguments.begin() + 1, "--json");
        // Apart from the added --json the command is the same, so exit code and standard error
        // must not change; only standard output gains the JSON document.
        const CommandResult json = runKest(arguments);
        EXPECT_EQ(json.exitCode, c.exitCode);
        EXPECT_EQ(json.standardError, run.standardError);
        // With exceptions turned off a malformed document gives a discarded value, which is not an
        // object, so the assertion below can report the raw text.
        const nlohmann::json document = nlohmann::json::parse(json.standardOutput, nullptr, false);
        ASSERT_TRUE(document.is_object()) << json.standardOutput;
        EXPECT_EQ(document["error"]["exitCode"], c.exitCode);
        EXPECT_NE(document["error"]["message"].get<std::string>().find(c.message), std::string::npos) << json.standardOutput;
        EXPECT_TRUE(directory_.entries().empty());
    }

    // The output name must say AVIF; an input is never overwritten.
    CommandResult run = runKest({ "encode", inputs.file("good.png"), path("out.png") });
    EXPECT_EQ(run.exitCode, 2);
    run = runKest({ "encode", inputs.file("good.png"), inputs.file("good.png") });
    EXPECT_EQ(run.exitCode, 2);
    // A refused run must also leave the input's bytes alone; the exit code by itself would not
    // show that the file had been truncated first.
    EXPECT_EQ(readBytes(inputs.file("good.png")), good);
}

// An SDR picture and an HDR rendition of it (the same colours two stops brighter, BT.709 primaries,
// PQ): the file holds a gain map that brings the rendition back for a display with the headroom,
// and shows the picture itself to everyone else.
TEST_F(EncodeCommandTest, GainMapFromAnHdrRenditionBringsThatRenditionBack)
{
    // Smooth, so that what the test measures is the gain map and not chroma subsampling.
    TestPicture sdr;
    sdr.width = 48;
    sdr.height = 32;
    sdr.srgb = true;
    for (uint32_t y = 0; y < sdr.height; ++y) {
        for (uint32_t x = 0; x < sdr.width; ++x) {
            // Red rises along x, green along y, and blue is a slow wave. All values stay within
            // 0.1 to 0.9, so neither black nor white clips.
            const double rgb[3] = { 0.1 + 0.8 * x / (sdr.width - 1), 0.1 + 0.8 * y / (sdr.height - 1), 0.5 + 0.3 * std::sin(x / 15.0 + y / 10.0) };
            for (const double value : rgb) {
                sdr.samples.push_back(static_cast<uint16_t>(std::lround(value * 255)));
            }
        }
    }
    // The rendition starts as a copy, so the 8-bit values are at hand; the loop below then
    // replaces each with its 16-bit PQ value in place.
    TestPicture hdr = sdr;
    hdr.bitDepth = 16;
    hdr.srgb = false;
    constexpr kestTransferCharacteristics kSRGB = 13;
    constexpr kestTransferCharacteristics kPQ = 16;
    hdr.cicp = { 1, kPQ, 0, 1 };
    const kestTransferFunction srgbToLinear = kestToLinearFunction(kSRGB);
    const kestTransferFunction linearToPQ = kestToGammaFunction(kPQ);
    constexpr float kBrightening = 4.0f; // two stops; PQ's linear 1.0 is SDR white
    std::vector<float> expectedLinear;
    for (uint16_t & sample : hdr.samples) {
        // The brightening is applied to linear light, where a factor of 4 is two stops; SDR white
        // at 1.0 would become 4.0. expectedLinear keeps this value before PQ coding and rounding,
        // in the same order as the samples.
        const float linear = srgbToLinear(sample / 255.0f) * kBrightening;
        expectedLinear.push_back(linear);
        sample = static_cast<uint16_t>(std::lround(linearToPQ(linear) * 65535.0f));
    }
    ASSERT_TRUE(writeTestPng(path("sdr.png"), sdr));
    ASSERT_TRUE(writeTestPng(path("hdr.png"), hdr));
    // Lossless, the rendition comes back within what the half-size 8-bit gain map allows; lossy,
    // the base's coding error comes on top.
    struct Case {
        std::vector<std::string> quality;
        double relative; // per sample: |error| <= relative * value + absolute (1.0 is SDR white)
        double absolute;
        double meanRelative;
    };
    // For an expected value of 2.0 the lossless case allows 0.03 * 2.0 + 0.005 = 0.065. The
    // absolute part matters for dark samples, where a purely relative limit would come close to
    // zero.
    const Case cases[] = {
        { { "--lossless" }, 0.03, 0.005, 0.005 },
        { { "-q", "95", "--quality-gain-map", "95" }, 0.15, 0.02, 0.025 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.quality.front());
        std::vector<std::string> arguments = c.quality;
        arguments.insert(arguments.end(), { "--gain-map-hdr", path("hdr.png"), path("sdr.png"), path("out.avif") });
        encode(arguments);

        DecoderPtr decoder(kestDecoderCreate());
        // The gain map has to be asked for before parsing. Its metadata and dimensions are then
        // read straight after the parse, without decoding a frame.
        decoder->imageContentToDecode |= KEST_IMAGE_CONTENT_GAIN_MAP;
        ASSERT_EQ(kestDecoderSetIOFile(decoder.get(), path("out.avif").c_str()), KEST_RESULT_OK);
        ASSERT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
        const kestGainMap * gainMap = decoder->image->gainMap;
        ASSERT_NE(gainMap, nullptr);
        ASSERT_NE(gainMap->image, nullptr);
        EXPECT_EQ(gainMap->image->width, 24u); // half the picture's size
        EXPECT_EQ(gainMap->image->height, 16u);
        EXPECT_EQ(gainMap->altTransferCharacteristics, kPQ);
        // The headroom is stored as a fraction and is a base-2 logarithm. The brightest samples
        // are about 0.9 in sRGB, near 0.79 linear, so four times that is about 3.2 and the
        // logarithm about 1.65, inside the range checked below.
        const double headroom = static_cast<double>(gainMap->alternateHdrHeadroom.n) / gainMap->alternateHdrHeadroom.d;
        EXPECT_GT(headroom, 1.5); // log2 of the rendition's peak over SDR white, at most two stops
        EXPECT_LE(headroom, 2.01);

        // Decoding for a display with exactly the stored headroom applies the gain map in full, so
        // the result should be the HDR rendition and not something between it and the SDR picture.
        const CommandResult run = runKest({ "decode", "--headroom", std::to_string(headroom), path("out.avif"), path("back.png") });
        ASSERT_EQ(run.exitCode, 0) << run.standardError;
        PngContent back;
        std::string error;
        ASSERT_TRUE(readPng(path("back.png"), &back, &error)) << error;
        EXPECT_EQ(back.cicp, (std::vector<uint8_t>{ 1, kPQ, 0, 1 }));
        // The sizes must match before the loop, as both vectors are read with one index. The depth
        // matters too, since the samples are scaled by 65535.
        ASSERT_EQ(back.samples.size(), expectedLinear.size());
        ASSERT_EQ(back.bitDepth, 16);
        const kestTransferFunction pqToLinear = kestToLinearFunction(kPQ);
        double totalRelative = 0;
        for (size_t i = 0; i < back.samples.size(); ++i) {
            const double linear = pqToLinear(back.samples[i] / 65535.0f);
            ASSERT_NEAR(linear, expectedLinear[i], c.relative * expectedLinear[i] + c.absolute) << "sample " << i;
            // The floor of 0.05 in the divisor keeps the darkest samples, around 0.04, from
            // weighing more in the mean than their tiny errors deserve.
            totalRelative += std::fabs(linear - expectedLinear[i]) / std::max(expectedLinear[i], 0.05f);
        }
        EXPECT_LT(totalRelative / back.samples.size(), c.meanRelative);
    }

    // Readers that know nothing of gain maps see the SDR picture.
    expectLibheifOpens(path("out.avif"), KEST_PIXEL_FORMAT_YUV420);
}

TEST_F(EncodeCommandTest, GainMapRenditionMustMatchAndBeReadable)
{
    ASSERT_TRUE(writeTestPng(path("sdr.png"), gradient(16, 16, PNG_COLOR_TYPE_RGB, 8)));
    // Same width but half the height of the SDR picture, so the size is what must be refused; the
    // PQ description makes it a plausible HDR rendition otherwise.
    TestPicture other = gradient(16, 8, PNG_COLOR_TYPE_RGB, 16);
    other.cicp = { 1, 16, 0, 1 };
    ASSERT_TRUE(writeTestPng(path("other.png"), other));
    CommandResult run = runKest({ "encode", "-s", "9", "--gain-map-hdr", path("other.png"), path("sdr.png"), path("out.avif") });
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.standardError.find("the HDR rendition must have the same size"), std::string::npos) << run.standardError;
    run = runKest({ "encode", "-s", "9", "--gain-map-hdr", path("missing.png"), path("sdr.png"), path("out.avif") });
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_NE(run.standardError.find("cannot read"), std::string::npos) << run.standardError;
    // Naming sdr.png twice makes the input a sequence of two frames, which together with a gain
    // map is refused as a usage error.
    run = runKest({ "encode", "-s", "9", "--gain-map-hdr", path("other.png"), path("sdr.png"), path("sdr.png"), path("out.avif") });
    EXPECT_EQ(run.exitCode, 2);
    // One check at the end covers all three runs, because they share the output name and none of
    // them may create it.
    EXPECT_FALSE(std::ifstream(path("out.avif")).good());
}

} // namespace
