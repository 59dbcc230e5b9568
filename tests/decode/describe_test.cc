// The file description (kestDecoderDescribeFile) as an application sees it through the public
// header: a composed file with every kind of record, corpus files of each shape (grid, sequence
// with an alpha track, layered), refused files, errors and exhausted memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "support/alloc_failure.h"
#include "support/av1_stream.h"
#include "support/avif_builder.h"
#include "support/box_builder.h"
#include "support/corpus.h"

using namespace kest_test;

namespace {

// Binds the C destroy function to unique_ptr, so a decoder is released on each way out of a test,
// including the early return a failed ASSERT makes. unique_ptr does not call the deleter for a
// null pointer.
struct DecoderDeleter {
    void operator()(kestDecoder * decoder) const { kestDecoderDestroy(decoder); }
};
using DecoderPtr = std::unique_ptr<kestDecoder, DecoderDeleter>;

// Gives descriptions an owner separate from the decoder's, since the tests keep reading them after
// the decoder is destroyed.
struct DescriptionDeleter {
    void operator()(kestFileDescription * description) const { kestFileDescriptionDestroy(description); }
};
using DescriptionPtr = std::unique_ptr<kestFileDescription, DescriptionDeleter>;

// The four type bytes carry no terminating zero, so the length is passed explicitly; a plain C
// string constructor would read past the array.
std::string text(const uint8_t type[4])
{
    return std::string(reinterpret_cast<const char *>(type), 4);
}

// Parses bytes (kept alive by the caller) and describes them; the parse result is returned too.
DescriptionPtr describe(const Bytes & file, kestResult * parseResult, kestResult * describeResult = nullptr)
{
    // The decoder lives only inside this helper. What the tests read from the returned description
    // is therefore read after the decoder's destruction, which makes the sanitized build notice a
    // pointer left into decoder memory.
    DecoderPtr decoder(kestDecoderCreate());
    EXPECT_EQ(kestDecoderSetIOMemory(decoder.get(), file.data(), file.size()), KEST_RESULT_OK);
    *parseResult = kestDecoderParse(decoder.get());
    // The description is requested whatever the parse answered, because refused files must be
    // describable too. The parse result is handed back unchecked, and each test states which one
    // it expects.
    kestFileDescription * description = nullptr;
    const kestResult result = kestDecoderDescribeFile(decoder.get(), &description);
    // A caller that passes describeResult takes over the check; without it, anything but
    // KEST_RESULT_OK is recorded as a test failure here.
    if (describeResult) {
        *describeResult = result;
    } else {
        EXPECT_EQ(result, KEST_RESULT_OK);
    }
    // The description is the caller's: it outlives the decoder.
    return DescriptionPtr(description);
}

// Linear search by ID, null when no item has it. The result points into the description and is
// valid only as long as that is.
const kestItemDescription * findItem(const kestFileDescription & description, uint32_t id)
{
    for (uint32_t i = 0; i < description.itemCount; ++i) {
        if (description.items[i]->id == id) {
            return description.items[i];
        }
    }
    return nullptr;
}

// Takes the bare array and count rather than an item, so that it serves both item properties and
// the properties of a track's sample entry. It returns the first match or null, and type must have
// at least four characters, since memcmp reads four.
const kestPropertyDescription * findProperty(const kestPropertyDescription * const * properties, uint32_t count, const char * type)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (memcmp(properties[i]->type, type, 4) == 0) {
            return properties[i];
        }
    }
    return nullptr;
}

// Copies the target IDs of the first reference of this type, in stored order, so the tests can
// compare order as well as content. No such reference gives an empty vector, which looks the same
// as a reference without targets.
std::vector<uint32_t> referenceIDs(const kestReferenceDescription * const * references, uint32_t count, const char * type)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (memcmp(references[i]->type, type, 4) == 0) {
            return std::vector<uint32_t>(references[i]->toIDs, references[i]->toIDs + references[i]->toIDCount);
        }
    }
    return {};
}

// An 'infe' (version 2) with flags and a name, which the box builder's helper does not write.
Bytes namedInfe(uint32_t id, const char type[4], uint32_t flags, const std::string & name, const std::string & contentType = "")
{
    // The item ID goes in as 16 bits, high byte first, followed by a 16-bit protection index of
    // zero: ID 1 becomes 0, 1, 0, 0. An ID above 65535 would lose its upper bits.
    Bytes content = { static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0 };
    const std::string fourCC(type, 4);
    content.insert(content.end(), fourCC.begin(), fourCC.end());
    content.insert(content.end(), name.begin(), name.end());
    // The name is a zero-terminated string, so an empty name still takes one byte. Without it, a
    // reader would search for the end of the name in whatever follows.
    content.push_back(0);
    // Only a 'mime' entry has a content type after its name, so the field is left out entirely
    // when empty instead of being written as a lone zero.
    if (!contentType.empty()) {
        content.insert(content.end(), contentType.begin(), contentType.end());
        content.push_back(0);
    }
    return fullBox("infe", 2, flags, content);
}

// Item 1: a 16x12 image in the 'idat' with interpreted properties and an uninterpreted one.
// Item 2: hidden XMP ('mime') describing item 1. Item 3: an 'hvc1' image without location whose
// 'hvcC' is essential. An 'altr' group of items 1 and 3. The 'ftyp' has minor version 7.
struct ComposedFile {
    // Kept as members because the tests derive expected sizes and offsets from them: the encoded
    // length of the sample is not a fixed number.
    Bytes sample;
    Bytes xmp = { '<', 'x', '/', '>' };
    Bytes bytes;

    ComposedFile()
    {
        // 8-bit 4:2:0, which the 'av1C' checks later see as profile 0 with both chroma subsampling
        // flags set to 1.
        const AV1Frame frame = { 16, 12, 8, AOM_IMG_FMT_I420, false, false };
        sample = encodeAV1Frame(frame);
        // The order of this list fixes the property numbers used in the 'ipma' below, which count
        // from 1: ispe 1, av1C 2, pixi 3, colr 4, irot 5, abcd 6, hvcC 7. Inserting a property
        // anywhere but at the end shifts the later numbers.
        std::vector<Bytes> properties = imageProperties(frame, 16, 12); // ispe, av1C, pixi
        properties.push_back(colrNclx(1, 13, 6, true));
        properties.push_back(irot(1));
        properties.push_back(box("abcd", { 1, 2, 3 }));
        properties.push_back(box("hvcC", { 9 }));
        IlocLayout layout;
        // Construction method 1, which makes extent offsets count from the start of the 'idat'
        // payload, can only be expressed from 'iloc' version 1 on.
        layout.version = 1;
        IlocItem image = { 1, { { 0, sample.size() } } };
        image.constructionMethod = 1;
        // The XMP starts where the sample ends. This has to match the order in which the two are
        // concatenated into the 'idat' below.
        IlocItem metadata = { 2, { { sample.size(), xmp.size() } } };
        metadata.constructionMethod = 1;
        // Written out byte by byte to set the minor version: major brand, then 0, 0, 0, 7 as a
        // big-endian 32-bit number, then three compatible brands of four bytes each.
        const Bytes fileType = box("ftyp", { 'a', 'v', 'i', 'f', 0, 0, 0, 7, 'a', 'v', 'i', 'f', 'm', 'i', 'f', '1', 'm', 'i', 'a', 'f' });
        bytes = cat({ fileType,
                      meta({ hdlr("pict"), pitm(1), iloc(layout, { image, metadata }),
                             iinf({ namedInfe(1, "av01", 0, "Colour"), namedInfe(2, "mime", 1, "XMP", "application/rdf+xml"),
                                    namedInfe(3, "hvc1", 0, "") }),
                             iref({ { "cdsc", 2, { 1 } } }), grpl({ { "altr", 9, { 1, 3 } } }),
                             iprp({ ipco(properties),
                                    ipma({ { 1, { { false, 1 }, { true, 2 }, { false, 3 }, { false, 4 }, { true, 5 }, { false, 6 } } },
                                           { 3, { { true, 7 } } } }) }),
                             idat(cat({ sample, xmp })) }) });
    }
};

} // namespace

// Checks the composed file field by field, with a distinct value wherever a mix-up could hide:
// minor version 7, group ID 9, different names, and essential bits that alternate irregularly. The
// file has to parse first, since items and groups come from the parsed state.
TEST(FileDescription, ComposedFileIsCopiedRecordByRecord)
{
    const ComposedFile file;
    kestResult parseResult;
    const DescriptionPtr description = describe(file.bytes, &parseResult);
    ASSERT_EQ(parseResult, KEST_RESULT_OK);
    ASSERT_TRUE(description);
    const kestFileDescription & d = *description;

    ASSERT_TRUE(d.hasFileType);
    EXPECT_EQ(text(d.majorBrand), "avif");
    EXPECT_EQ(d.minorVersion, 7u);
    ASSERT_EQ(d.compatibleBrandCount, 3u);
    // The brands lie back to back without separators, so three of them are compared as one run of
    // 12 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d.compatibleBrands), 12), "avifmif1miaf");
    ASSERT_EQ(d.boxCount, 2u);
    EXPECT_EQ(text(d.boxes[0]->type), "ftyp");
    EXPECT_EQ(d.boxes[0]->offset, 0u);
    EXPECT_EQ(text(d.boxes[1]->type), "meta");
    // The second box must start where the first ends, and together they must cover the file, so no
    // byte is left out or counted twice.
    EXPECT_EQ(d.boxes[1]->offset, d.boxes[0]->size);
    EXPECT_EQ(d.boxes[0]->size + d.boxes[1]->size, file.bytes.size());
    EXPECT_FALSE(d.boxes[1]->truncated);
    EXPECT_EQ(d.primaryItemID, 1u);
    EXPECT_EQ(d.source, KEST_DECODER_SOURCE_PRIMARY_ITEM);
    EXPECT_EQ(d.trackCount, 0u);

    ASSERT_EQ(d.itemCount, 3u);
    const kestItemDescription * image = findItem(d, 1);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(text(image->type), "av01");
    EXPECT_STREQ(image->name, "Colour");
    EXPECT_STREQ(image->contentType, "");
    EXPECT_FALSE(image->hidden);
    EXPECT_TRUE(image->idatStored);
    EXPECT_EQ(image->size, file.sample.size());
    ASSERT_EQ(image->extentCount, 1u);
    // Offsets are reported as stored, relative to the 'idat' and not to the file. That is why the
    // image is at 0 here and the XMP below is at the sample's size.
    EXPECT_EQ(image->extents[0].offset, 0u);
    EXPECT_EQ(image->extents[0].size, file.sample.size());
    // A reference is listed only at the item it starts from. Item 2 describes item 1, so the
    // 'cdsc' appears at item 2 and nothing appears here.
    EXPECT_EQ(image->referenceCount, 0u);
    EXPECT_STREQ(image->sampleTransformExpression, "");

    // Properties in 'ipma' order, with the essential bits as associated.
    ASSERT_EQ(image->propertyCount, 6u);
    const char * const types[] = { "ispe", "av1C", "pixi", "colr", "irot", "abcd" };
    // Mirrors the flags given to item 1 in the 'ipma': only numbers 2 and 5, av1C and irot, are
    // marked essential.
    const bool essential[] = { false, true, false, false, true, false };
    for (uint32_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(types[i]);
        EXPECT_EQ(text(image->properties[i]->type), types[i]);
        EXPECT_EQ(image->properties[i]->essential != 0, essential[i]);
        // The first five types are understood and arrive as values; 'abcd', at index 5, is unknown
        // and arrives as raw bytes.
        EXPECT_EQ(image->properties[i]->interpreted != 0, i < 5);
    }
    const kestPropertyDescription & ispe = *image->properties[0];
    EXPECT_EQ(ispe.value.ispe.width, 16u);
    EXPECT_EQ(ispe.value.ispe.height, 12u);
    // An interpreted property leaves its payload empty; the raw bytes are kept for uninterpreted
    // ones, as 'abcd' shows below.
    EXPECT_EQ(ispe.payload.size, 0u);
    const kestPropertyDescription & av1C = *image->properties[1];
    EXPECT_EQ(av1C.value.av1C.seqProfile, 0);
    EXPECT_EQ(av1C.value.av1C.chromaSubsamplingX, 1);
    EXPECT_EQ(av1C.value.av1C.chromaSubsamplingY, 1);
    EXPECT_EQ(av1C.value.av1C.monochrome, 0);
    const kestPropertyDescription & pixi = *image->properties[2];
    ASSERT_EQ(pixi.value.pixi.planeCount, 3);
    EXPECT_EQ(pixi.value.pixi.planeDepths[2], 8);
    const kestPropertyDescription & colr = *image->properties[3];
    EXPECT_TRUE(colr.value.colr.hasNCLX);
    EXPECT_FALSE(colr.value.colr.hasICC);
    EXPECT_EQ(colr.value.colr.colorPrimaries, 1);
    EXPECT_EQ(colr.value.colr.transferCharacteristics, 13);
    EXPECT_EQ(colr.value.colr.matrixCoefficients, 6);
    EXPECT_EQ(colr.value.colr.range, KEST_RANGE_FULL);
    EXPECT_EQ(image->properties[4]->value.irot.angle, 1);
    const kestPropertyDescription & opaque = *image->properties[5];
    // The payload is the box content without its header, hence exactly the three bytes given to
    // box().
    ASSERT_EQ(opaque.payload.size, 3u);
    EXPECT_EQ(Bytes(opaque.payload.data, opaque.payload.data + 3), Bytes({ 1, 2, 3 }));

    const kestItemDescription * xmp = findItem(d, 2);
    ASSERT_NE(xmp, nullptr);
    EXPECT_EQ(text(xmp->type), "mime");
    EXPECT_STREQ(xmp->name, "XMP");
    EXPECT_STREQ(xmp->contentType, "application/rdf+xml");
    // Comes from bit 0 of the 'infe' flags, which only item 2 has set.
    EXPECT_TRUE(xmp->hidden);
    ASSERT_EQ(xmp->extentCount, 1u);
    EXPECT_EQ(xmp->extents[0].offset, file.sample.size());
    EXPECT_EQ(referenceIDs(xmp->references, xmp->referenceCount, "cdsc"), std::vector<uint32_t>({ 1 }));
    EXPECT_EQ(xmp->propertyCount, 0u);

    const kestItemDescription * hevc = findItem(d, 3);
    ASSERT_NE(hevc, nullptr);
    // Item 3 has no 'iloc' entry, so it has no extents, yet it must still be listed with its
    // properties.
    EXPECT_EQ(hevc->extentCount, 0u);
    ASSERT_EQ(hevc->propertyCount, 1u);
    // An essential property that is not interpreted would prevent showing this item, but the item
    // is not the primary one: the parse above succeeded, and both bits are simply reported.
    EXPECT_TRUE(hevc->properties[0]->essential);
    EXPECT_FALSE(hevc->properties[0]->interpreted);

    ASSERT_EQ(d.entityGroupCount, 1u);
    EXPECT_EQ(text(d.entityGroups[0]->groupingType), "altr");
    EXPECT_EQ(d.entityGroups[0]->groupID, 9u);
    EXPECT_EQ(std::vector<uint32_t>(d.entityGroups[0]->entityIDs, d.entityGroups[0]->entityIDs + d.entityGroups[0]->entityIDCount),
              std::vector<uint32_t>({ 1, 3 }));
}

// A 16-bit image stored as a sample transform: the 'sato' item lists its two inputs and shows
// the expression the encoder wrote.
TEST(FileDescription, SampleTransformItemShowsItsExpression)
{
    kestImage * image = kestImageCreate(8, 8, 16, KEST_PIXEL_FORMAT_YUV444);
    ASSERT_EQ(kestImageAllocatePlanes(image, KEST_PLANES_YUV), KEST_RESULT_OK);
    for (int c = 0; c < 3; ++c) {
        for (uint32_t y = 0; y < 8; ++y) {
            const kestChannelIndex channel = static_cast<kestChannelIndex>(c);
            // The row stride is in bytes, so it is added to the byte pointer before the cast;
            // adding it after the cast would step twice as far.
            auto * row = reinterpret_cast<uint16_t *>(kestImagePlane(image, channel) + y * kestImagePlaneRowBytes(image, channel));
            for (uint32_t x = 0; x < 8; ++x) {
                // Both bytes of the samples vary, so each of the two 8-bit halves carries content.
                // For example x = 1, y = 0, c = 0 gives 4099, which is 16 in the high byte and 3
                // in the low one.
                row[x] = static_cast<uint16_t>((x * 4099 + y * 517 + c * 1000) & 0xFFFF);
            }
        }
    }
    kestEncoder * encoder = kestEncoderCreate();
    encoder->quality = KEST_QUALITY_LOSSLESS;
    encoder->speed = KEST_SPEED_FASTEST;
    encoder->sampleTransformRecipe = KEST_SAMPLE_TRANSFORM_RECIPE_8B_8B;
    kestRWData output = {};
    ASSERT_EQ(kestEncoderWrite(encoder, image, &output), KEST_RESULT_OK) << encoder->diag.error;
    kestEncoderDestroy(encoder);
    kestImageDestroy(image);
    // The file is copied into a buffer the test owns before the encoder's output is freed, since
    // the description step below still reads it.
    const Bytes file(output.data, output.data + output.size);
    kestRWDataFree(&output);

    kestResult parseResult;
    const DescriptionPtr description = describe(file, &parseResult);
    ASSERT_EQ(parseResult, KEST_RESULT_OK);
    const kestItemDescription * sato = nullptr;
    for (uint32_t i = 0; i < description->itemCount; ++i) {
        if (text(description->items[i]->type) == "sato") {
            sato = description->items[i];
        }
    }
    ASSERT_NE(sato, nullptr);
    // Postfix notation: multiply the first input by 256, then OR in the second. With halves 16 and
    // 3 that is 256 * 16 = 4096, and 4096 | 3 = 4099. The five tokens are 256, in1, *, in2 and |.
    EXPECT_STREQ(sato->sampleTransformExpression, "256 in1 * in2 |");
    EXPECT_EQ(sato->sampleTransformTokenCount, 5u);
    EXPECT_STREQ(sato->sampleTransformError, "");
    // The order of the 'dimg' targets decides which item is in1 and which is in2. Each target must
    // also exist as a described item and be a coded AV1 image.
    const std::vector<uint32_t> inputs = referenceIDs(sato->references, sato->referenceCount, "dimg");
    ASSERT_EQ(inputs.size(), 2u);
    for (uint32_t input : inputs) {
        ASSERT_NE(findItem(*description, input), nullptr);
        EXPECT_EQ(text(findItem(*description, input)->type), "av01");
    }
}

// A 'grid' item next to the primary image: its payload read into rows, columns and output size,
// or the reason it cannot be, without failing the description or the parse.
TEST(FileDescription, GridItemShowsItsLayout)
{
    const AV1Frame frame = { 16, 12, 8, AOM_IMG_FMT_I420, false, false };
    const Bytes sample = encodeAV1Frame(frame);
    // Both items share one property list, so numbers 1 to 3 belong to the image and 4 and 5,
    // pushed next, to the grid.
    std::vector<Bytes> properties = imageProperties(frame, 16, 12); // of item 1
    properties.push_back(ispe(300, 200)); // of the grid
    properties.push_back(pixi({ 8, 8, 8 }));
    // A payload is version, flags, rows minus one, columns minus one, then width and height, which
    // are 32-bit if flag bit 0 is set and 16-bit otherwise. In the first case 1 and 2 mean 2 rows
    // and 3 columns, 0x012C is 300 and 0x00C8 is 200. The last case asks for 65536 x 65536. Cases
    // with an error expect all four numbers to be 0.
    const struct {
        const char * name;
        Bytes payload;
        uint32_t rows, columns, width, height;
        const char * error; // a part of gridError, empty when the payload is read
    } cases[] = {
        { "16-bit sizes", { 0, 0, 1, 2, 0x01, 0x2C, 0x00, 0xC8 }, 2, 3, 300, 200, "" },
        { "32-bit sizes", { 0, 1, 3, 0, 0, 0, 0x10, 0x00, 0, 0, 0x0C, 0x00 }, 4, 1, 4096, 3072, "" },
        { "unknown version", { 1, 0, 1, 2, 0x01, 0x2C, 0x00, 0xC8 }, 0, 0, 0, 0, "unsupported version [1]" },
        { "a byte too many", { 0, 0, 1, 2, 0x01, 0x2C, 0x00, 0xC8, 0 }, 0, 0, 0, 0, "BMFF" },
        { "cut short", { 0, 0, 1, 2, 0x01 }, 0, 0, 0, 0, "Box[grid]" },
        { "zero width", { 0, 0, 1, 2, 0, 0, 0x00, 0xC8 }, 0, 0, 0, 0, "illegal dimensions" },
        { "beyond the size limit", { 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0 }, 0, 0, 0, 0, "too large" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        IlocLayout layout;
        layout.version = 1;
        IlocItem image = { 1, { { 0, sample.size() } } };
        image.constructionMethod = 1;
        // The grid payload follows the sample in the 'idat', with its extent covering exactly the
        // case's bytes, so a short or long payload reaches the grid reader as such.
        IlocItem grid = { 2, { { sample.size(), c.payload.size() } } };
        grid.constructionMethod = 1;
        const Bytes file = cat({ ftyp("avif", { "avif", "mif1", "miaf" }),
                                 meta({ hdlr("pict"), pitm(1), iloc(layout, { image, grid }), iinf({ infe(1, "av01"), infe(2, "grid") }),
                                        iprp({ ipco(properties), ipma({ { 1, { { false, 1 }, { true, 2 }, { false, 3 } } }, { 2, { { false, 4 }, { false, 5 } } } }) }),
                                        idat(cat({ sample, c.payload })) }) });
        kestResult parseResult;
        const DescriptionPtr description = describe(file, &parseResult);
        // Holds for the broken payloads too: item 1 is the primary item, and the grid is not
        // needed to show it.
        ASSERT_EQ(parseResult, KEST_RESULT_OK);
        const kestItemDescription * described = findItem(*description, 2);
        ASSERT_NE(described, nullptr);
        EXPECT_EQ(described->gridRows, c.rows);
        EXPECT_EQ(described->gridColumns, c.columns);
        EXPECT_EQ(described->gridOutputWidth, c.width);
        EXPECT_EQ(described->gridOutputHeight, c.height);
        // Searching for an empty string succeeds in any text, so this line proves nothing for the
        // readable cases. The next one closes that gap by requiring the error to be empty exactly
        // when none is expected.
        EXPECT_NE(std::string(described->gridError).find(c.error), std::string::npos) << described->gridError;
        EXPECT_EQ(described->gridError[0] == '\0', c.error[0] == '\0') << described->gridError;
        // Other items have no grid.
        EXPECT_EQ(findItem(*description, 1)->gridRows, 0u);
        EXPECT_STREQ(findItem(*description, 1)->gridError, "");
    }
}

// Describes real files from a corpus directory that may be absent. A null return means the file
// could not be read and leaves parseResult unset, so callers must test the description before they
// look at the result.
class FileDescriptionCorpus : public ::testing::Test
{
protected:
    DescriptionPtr describeCorpus(const char * relativePath, kestResult * parseResult, DecoderPtr * decoderOut = nullptr)
    {
        if (!readFile(corpusDirectory() + "/" + relativePath, &bytes_)) {
            return nullptr;
        }
        DecoderPtr decoder(kestDecoderCreate());
        // Set before the parse, so that layered files are parsed with progressive decoding
        // allowed.
        decoder->allowProgressive = KEST_TRUE;
        EXPECT_EQ(kestDecoderSetIOMemory(decoder.get(), bytes_.data(), bytes_.size()), KEST_RESULT_OK);
        *parseResult = kestDecoderParse(decoder.get());
        kestFileDescription * description = nullptr;
        EXPECT_EQ(kestDecoderDescribeFile(decoder.get(), &description), KEST_RESULT_OK);
        // Some tests compare the description with the decoder's own fields. They take the decoder
        // over here; otherwise it is destroyed on return.
        if (decoderOut) {
            *decoderOut = std::move(decoder);
        }
        return DescriptionPtr(description);
    }

    // The decoder is given a pointer to these bytes, so they live in the fixture and outlast a
    // decoder that is handed out. The next describeCorpus call overwrites them, so a decoder from
    // an earlier call must not be used after it.
    Bytes bytes_;
};

// Ties the grid's numbers to its tiles: 5 columns of 1280 make 6400, 4 rows of 720 make 2880, and
// 4 * 5 cells need 20 'dimg' targets.
TEST_F(FileDescriptionCorpus, GridListsItsTilesInOrder)
{
    kestResult parseResult;
    const DescriptionPtr description = describeCorpus("microsoft/Summer_in_Tomsk_720p_5x4_grid.avif", &parseResult);
    if (!description) {
        GTEST_SKIP() << "corpus not found in " << corpusDirectory();
    }
    ASSERT_EQ(parseResult, KEST_RESULT_OK);
    uint64_t boxBytes = 0;
    for (uint32_t i = 0; i < description->boxCount; ++i) {
        // Running sum of the sizes so far: each box must begin exactly where the previous one
        // ended, and the final sum must reach the end of the file.
        EXPECT_EQ(description->boxes[i]->offset, boxBytes);
        boxBytes += description->boxes[i]->size;
    }
    EXPECT_EQ(boxBytes, bytes_.size());
    const kestItemDescription * grid = findItem(*description, description->primaryItemID);
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(text(grid->type), "grid");
    EXPECT_EQ(grid->gridRows, 4u);
    EXPECT_EQ(grid->gridColumns, 5u);
    EXPECT_EQ(grid->gridOutputWidth, 6400u);
    EXPECT_EQ(grid->gridOutputHeight, 2880u);
    EXPECT_STREQ(grid->gridError, "");
    const std::vector<uint32_t> tiles = referenceIDs(grid->references, grid->referenceCount, "dimg");
    ASSERT_EQ(tiles.size(), 20u);
    for (uint32_t id : tiles) {
        const kestItemDescription * tile = findItem(*description, id);
        ASSERT_NE(tile, nullptr);
        EXPECT_EQ(text(tile->type), "av01");
        const kestPropertyDescription * ispe = findProperty(tile->properties, tile->propertyCount, "ispe");
        ASSERT_NE(ispe, nullptr);
        EXPECT_EQ(ispe->value.ispe.width, 1280u);
        EXPECT_EQ(ispe->value.ispe.height, 720u);
    }
    // The Exif item describes the grid.
    bool exifFound = false;
    for (uint32_t i = 0; i < description->itemCount; ++i) {
        const kestItemDescription & item = *description->items[i];
        if (text(item.type) == "Exif") {
            exifFound = true;
            EXPECT_EQ(referenceIDs(item.references, item.referenceCount, "cdsc"), std::vector<uint32_t>({ grid->id }));
        }
    }
    // Without this flag the loop would pass silently if no Exif item were described at all.
    EXPECT_TRUE(exifFound);
}

// Needs the decoder as well as the description, because the sample count is checked against the
// image count that the parse found.
TEST_F(FileDescriptionCorpus, SequenceWithAlphaTrack)
{
    kestResult parseResult;
    DecoderPtr decoder;
    const DescriptionPtr description = describeCorpus("netflix-avis/alpha_video.avif", &parseResult, &decoder);
    if (!description) {
        GTEST_SKIP() << "corpus not found in " << corpusDirectory();
    }
    ASSERT_EQ(parseResult, KEST_RESULT_OK);
    EXPECT_EQ(text(description->majorBrand), "avis");
    EXPECT_EQ(description->source, KEST_DECODER_SOURCE_TRACKS);
    ASSERT_EQ(description->trackCount, 2u);
    const kestTrackDescription & colour = *description->tracks[0];
    const kestTrackDescription & alpha = *description->tracks[1];
    EXPECT_EQ(text(colour.handlerType), "pict");
    EXPECT_EQ(text(alpha.handlerType), "auxv");
    EXPECT_EQ(colour.width, 640u);
    EXPECT_EQ(colour.height, 480u);
    EXPECT_EQ(colour.referenceCount, 0u);
    // The alpha track points to the colour track, not the reverse, so the colour track above has
    // no references.
    EXPECT_EQ(referenceIDs(alpha.references, alpha.referenceCount, "auxl"), std::vector<uint32_t>({ colour.id }));
    ASSERT_TRUE(colour.samplesCounted);
    EXPECT_EQ(colour.sampleCount, static_cast<uint32_t>(decoder->imageCount));
    EXPECT_EQ(colour.keyframeCount, 1u);
    // The duration is in units of the timescale: 48000 / 25000 is 1.92 seconds.
    EXPECT_EQ(colour.mediaTimescale, 25000u);
    EXPECT_EQ(colour.mediaDuration, 48000u);
    ASSERT_TRUE(colour.hasSampleTable);
    ASSERT_EQ(colour.sampleEntryCount, 1u);
    const kestSampleEntryDescription & entry = *colour.sampleEntries[0];
    EXPECT_EQ(text(entry.format), "av01");
    const kestPropertyDescription * av1C = findProperty(entry.properties, entry.propertyCount, "av1C");
    ASSERT_NE(av1C, nullptr);
    EXPECT_TRUE(av1C->interpreted);
    // The essential bit belongs to the association of a property with an item. A sample entry
    // holds its boxes directly, so the bit stays false.
    EXPECT_FALSE(av1C->essential);
    ASSERT_EQ(alpha.sampleEntryCount, 1u);
    const kestPropertyDescription * auxi = findProperty(alpha.sampleEntries[0]->properties, alpha.sampleEntries[0]->propertyCount, "auxi");
    // Tracks name the auxiliary type in 'auxi' where items use 'auxC'; both are read through the
    // same auxC value.
    ASSERT_NE(auxi, nullptr);
    EXPECT_STREQ(auxi->value.auxC.auxType, "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha");
    // The file also has items: an alpha item that is an auxiliary of the colour item.
    const kestItemDescription * alphaItem = findItem(*description, 3);
    ASSERT_NE(alphaItem, nullptr);
    EXPECT_EQ(referenceIDs(alphaItem->references, alphaItem->referenceCount, "auxl"), std::vector<uint32_t>({ 4 }));
}

// Uses two files, as the layer sizes and the layer selector come from one and the operating point
// from the other. Essential bits are checked along with the values: set for lsel and a1op, clear
// for a1lx.
TEST_F(FileDescriptionCorpus, LayeredImageProperties)
{
    kestResult parseResult;
    const DescriptionPtr description = describeCorpus("apple/multilayer_examples/animals_00_multilayer_a1lx.avif", &parseResult);
    if (!description) {
        GTEST_SKIP() << "corpus not found in " << corpusDirectory();
    }
    ASSERT_EQ(parseResult, KEST_RESULT_OK);
    const kestItemDescription * item = findItem(*description, description->primaryItemID);
    ASSERT_NE(item, nullptr);
    const kestPropertyDescription * a1lx = findProperty(item->properties, item->propertyCount, "a1lx");
    ASSERT_NE(a1lx, nullptr);
    EXPECT_FALSE(a1lx->essential);
    EXPECT_EQ(a1lx->value.a1lx.layerSize[0], 122336u);
    EXPECT_EQ(a1lx->value.a1lx.layerSize[1], 0u);
    const kestPropertyDescription * lsel = findProperty(item->properties, item->propertyCount, "lsel");
    ASSERT_NE(lsel, nullptr);
    EXPECT_TRUE(lsel->essential);
    EXPECT_EQ(lsel->value.lsel.layerID, 0xFFFF);

    const DescriptionPtr selected = describeCorpus("xiph/quebec_3layer_op2.avif", &parseResult);
    // The first file was found, so the corpus is present and a missing second file counts as a
    // failure, not as a reason to skip.
    ASSERT_TRUE(selected);
    const kestItemDescription * quebec = findItem(*selected, selected->primaryItemID);
    ASSERT_NE(quebec, nullptr);
    const kestPropertyDescription * a1op = findProperty(quebec->properties, quebec->propertyCount, "a1op");
    ASSERT_NE(a1op, nullptr);
    EXPECT_TRUE(a1op->essential);
    EXPECT_EQ(a1op->value.a1op.opIndex, 2);
}

// A refused file is described as far as it was read: the brands and boxes from its headers.
TEST(FileDescription, RefusedFilesAreDescribedAsFarAsRead)
{
    // Neither the major nor the compatible brands name AVIF, so the parse stops at the 'ftyp'. The
    // 'free' box behind it must be listed all the same, which shows that the box list does not
    // depend on how far the parse got.
    const Bytes heic = cat({ ftyp("heic", { "mif1", "heic" }), box("free", { 1, 2, 3 }) });
    kestResult parseResult;
    DescriptionPtr description = describe(heic, &parseResult);
    EXPECT_EQ(parseResult, KEST_RESULT_INVALID_FTYP);
    ASSERT_TRUE(description);
    ASSERT_TRUE(description->hasFileType);
    EXPECT_EQ(text(description->majorBrand), "heic");
    EXPECT_EQ(description->compatibleBrandCount, 2u);
    ASSERT_EQ(description->boxCount, 2u);
    EXPECT_EQ(text(description->boxes[1]->type), "free");
    EXPECT_EQ(description->itemCount, 0u);
    // No source was chosen before the refusal, so the field keeps its automatic value.
    EXPECT_EQ(description->source, KEST_DECODER_SOURCE_AUTO);

    // Cut inside its 'meta': the last box is marked truncated.
    const ComposedFile composed;
    // The 'idat' comes last, so the ten missing bytes are the 4 of XMP and the final 6 of the
    // sample.
    const Bytes cut(composed.bytes.begin(), composed.bytes.end() - 10);
    description = describe(cut, &parseResult);
    EXPECT_EQ(parseResult, KEST_RESULT_TRUNCATED_DATA);
    ASSERT_TRUE(description);
    ASSERT_EQ(description->boxCount, 2u);
    EXPECT_TRUE(description->boxes[1]->truncated);
    // The reported size is the one the box header declares, ten bytes more than remain, so it is
    // compared with the length of the uncut file.
    EXPECT_EQ(description->boxes[1]->size, composed.bytes.size() - description->boxes[0]->size);

    // Three bytes that cannot be a box header.
    const Bytes stray = cat({ composed.bytes, Bytes({ 0, 0, 0 }) });
    description = describe(stray, &parseResult);
    EXPECT_EQ(parseResult, KEST_RESULT_OK);
    ASSERT_EQ(description->boxCount, 3u);
    EXPECT_TRUE(description->boxes[2]->unreadable);
    EXPECT_EQ(description->boxes[2]->size, 3u);
}

TEST(FileDescription, Errors)
{
    // Only its address is used, as a non-null starting value that is never dereferenced. Starting
    // from null, the check below could not tell whether the call had written to the pointer.
    static char sentinel;
    kestFileDescription * description = reinterpret_cast<kestFileDescription *>(&sentinel); // a failure sets it to null
    EXPECT_EQ(kestDecoderDescribeFile(nullptr, &description), KEST_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(description, nullptr);
    DecoderPtr decoder(kestDecoderCreate());
    EXPECT_EQ(kestDecoderDescribeFile(decoder.get(), nullptr), KEST_RESULT_INVALID_ARGUMENT);
    // Before any parse there is nothing to describe, with or without a source.
    EXPECT_EQ(kestDecoderDescribeFile(decoder.get(), &description), KEST_RESULT_NO_CONTENT);
    // Setting a source is not enough: the answer stays NO_CONTENT until a parse has run.
    const ComposedFile file;
    ASSERT_EQ(kestDecoderSetIOMemory(decoder.get(), file.bytes.data(), file.bytes.size()), KEST_RESULT_OK);
    EXPECT_EQ(kestDecoderDescribeFile(decoder.get(), &description), KEST_RESULT_NO_CONTENT);
    EXPECT_EQ(description, nullptr);
    ASSERT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK);
    // Without a source the boxes cannot be walked.
    kestDecoderSetIO(decoder.get(), nullptr);
    EXPECT_EQ(kestDecoderDescribeFile(decoder.get(), &description), KEST_RESULT_IO_NOT_SET);
    EXPECT_EQ(description, nullptr);
    kestFileDescriptionDestroy(nullptr);
}

// Every allocation the description makes can fail: the call then reports it, hands out nothing
// and leaks nothing (the sanitized build checks the last part).
TEST(FileDescription, ExhaustedMemoryFailsCleanly)
{
    Bytes sequence;
    if (!readFile(corpusDirectory() + "/netflix-avis/alpha_video.avif", &sequence)) {
        GTEST_SKIP() << "corpus not found in " << corpusDirectory();
    }
    const ComposedFile composed;
    for (const Bytes * file : std::vector<const Bytes *>{ &composed.bytes, &sequence }) {
        // Source and parse are set up before failures are injected, so only allocations of the
        // description itself are counted and made to fail.
        DecoderPtr decoder(kestDecoderCreate());
        ASSERT_EQ(kestDecoderSetIOMemory(decoder.get(), file->data(), file->size()), KEST_RESULT_OK);
        ASSERT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK);
        // A successful run first gives the number of allocations. The loop below relies on later
        // calls on the same decoder allocating in the same way, so describing must not change the
        // decoder's state.
        const uint64_t allocations = countAllocations([&] {
            kestFileDescription * description = nullptr;
            EXPECT_EQ(kestDecoderDescribeFile(decoder.get(), &description), KEST_RESULT_OK);
            kestFileDescriptionDestroy(description);
        });
        // Guards the loop: a count of zero would let the test pass without trying a single
        // failure.
        ASSERT_GT(allocations, 2u);
        for (uint64_t n = 1; n <= allocations; ++n) {
            SCOPED_TRACE(n);
            // Declared inside the loop body, so the injected failure ends with each round and the
            // next one starts fresh with its own n.
            ScopedAllocationFailure failure(n);
            kestFileDescription * description = nullptr;
            // Demanded for each n, so an allocation failure that is swallowed, leaving an
            // incomplete description reported as OK, is caught here.
            EXPECT_EQ(kestDecoderDescribeFile(decoder.get(), &description), KEST_RESULT_OUT_OF_MEMORY);
            EXPECT_EQ(description, nullptr);
        }
    }
}
