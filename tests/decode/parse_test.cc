/*
 * Builds small files as byte strings in memory and checks what parsing or peeking at them gives:
 * the result code, the diagnostic text and the image description left on the decoder. No test asks
 * for a decoded image, so the items only have to parse. stillMeta makes a 'meta' box that carries
 * its own payload, and stillFile wraps it into a file; tests vary an option or the order of boxes
 * to reach an outcome. Most files go in through a memory source, while RecordingIO logs where each
 * read starts and can hold bytes back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "decode/decoder.h"
#include "kest/kest.h"
#include "support/alloc_failure.h"
#include "support/box_builder.h"

using namespace kest_test;

namespace {

using DecoderPtr = Owned<kestDecoder, kestDecoderDestroy>;

// An 'av01' still whose coded bytes sit in the 'idat': enough for parsing and image selection.
struct StillOptions {
    // Width and height go into the 'ispe' only; the coded bytes stay the same, so a size such as 0
    // or 20000 tests the property checks alone.
    uint32_t width = 64;
    uint32_t height = 48;
    bool withPixi = true;
    std::vector<Bytes> extraItems; // more infe entries
    std::vector<Bytes> extraProperties;
    std::vector<IpmaEntry> extraAssociations;
};

// The payload travels inside the box, so the result can be placed at any position in a file, or
// twice, without adjusting an offset.
Bytes stillMeta(const StillOptions & o = StillOptions())
{
    const Bytes sample = { 0x12, 0x00, 0x0A, 0x0B, 0x00, 0x00, 0x00, 0x24 };
    std::vector<Bytes> infes = { infe(1, "av01") };
    infes.insert(infes.end(), o.extraItems.begin(), o.extraItems.end());
    std::vector<Bytes> properties = { ispe(o.width, o.height), av1C() };
    if (o.withPixi) {
        properties.push_back(pixi({ 8, 8, 8 }));
    }
    // Each pair is an essential flag and a 1-based index into the 'ipco' list: 1 is the 'ispe', 2
    // the 'av1C', which is marked essential, and 3 the 'pixi' when present.
    std::vector<Association> colorAssociations = { { false, 1 }, { true, 2 } };
    if (o.withPixi) {
        colorAssociations.push_back({ false, 3 });
    }
    // Extra properties come last so that the fixed indices above hold. The first extra one has
    // index 4 with the 'pixi' and index 3 without it.
    properties.insert(properties.end(), o.extraProperties.begin(), o.extraProperties.end());
    std::vector<IpmaEntry> associations = { { 1, colorAssociations } };
    associations.insert(associations.end(), o.extraAssociations.begin(), o.extraAssociations.end());
    IlocLayout layout;
    // Version 0 of 'iloc' has no construction method field, so version 1 is needed for an item
    // stored in the 'idat'.
    layout.version = 1;
    IlocItem item = { 1, { { 0, sample.size() } } };
    // Method 1 counts extents from the start of the 'idat' content, so the single extent at offset
    // 0 with length 8 covers the whole sample.
    item.constructionMethod = 1;
    return meta({ hdlr("pict"), pitm(1), iloc(layout, { item }), iinf(infes), iprp({ ipco(properties), ipma(associations) }),
                  idat(sample) });
}

Bytes stillFile(const StillOptions & o = StillOptions())
{
    // No item refers to this 'mdat'; it only gives the file a box after the 'meta'.
    return cat({ ftyp("avif", { "mif1", "miaf" }), stillMeta(o), box("mdat", Bytes(16, 0)) });
}

// A source over a byte string that records what was asked and can hold bytes back.
struct RecordingIO {
    // Must stay the first member: the callbacks receive a kestIO pointer and cast it back to
    // RecordingIO, and destroyRecordingIO frees the whole block through it.
    kestIO io;
    // Borrowed, like the offsets list below: both must live as long as the decoder can read. The
    // tests declare them before the decoder, so they are destroyed after it.
    const Bytes * file;
    uint64_t available; // bytes the source has so far; WAITING_ON_IO beyond them
    std::vector<uint64_t> * offsets;
};

// Serves a read completely or not at all, except that a read past the end of the file is cut short
// there. The offset is logged first, so refused reads are recorded too.
kestResult recordingRead(kestIO * io, uint32_t, uint64_t offset, uint64_t size, kestROData * out)
{
    RecordingIO * self = reinterpret_cast<RecordingIO *>(io);
    self->offsets->push_back(offset);
    const uint64_t total = self->file->size();
    // An offset equal to the size is allowed and yields an empty read; only one beyond it is an
    // error. This also keeps the subtraction below from wrapping.
    if (offset > total) {
        return KEST_RESULT_IO_ERROR;
    }
    // Comparing against the remaining bytes avoids overflow in offset + size. With 100 bytes in
    // total, a read of 20 at offset 90 ends at 100 and delivers 10.
    const uint64_t end = (size > total - offset) ? total : offset + size;
    if (end > self->available) {
        return KEST_RESULT_WAITING_ON_IO;
    }
    // Points straight into the file's bytes without a copy, which is what lets the source declare
    // itself persistent.
    out->data = self->file->data() + offset;
    out->size = end - offset;
    return KEST_RESULT_OK;
}

// Frees the struct alone, since the file and the offsets list belong to the test.
void destroyRecordingIO(kestIO * io)
{
    kestFree(io);
}

// The returned source is handed to a decoder, which releases it through the destroy callback. It
// comes from kestAlloc to match the kestFree there.
kestIO * makeRecordingIO(const Bytes * file, uint64_t available, std::vector<uint64_t> * offsets)
{
    RecordingIO * self = static_cast<RecordingIO *>(kestAlloc(sizeof(RecordingIO)));
    // Clears the members that are not set below, so no callback or field is left with an
    // indeterminate value.
    memset(self, 0, sizeof(*self));
    self->io.destroy = destroyRecordingIO;
    self->io.read = recordingRead;
    // Gives the full size even while bytes are held back, so the source claims more than it can
    // deliver yet.
    self->io.sizeHint = file->size();
    self->io.persistent = KEST_TRUE;
    self->file = file;
    self->available = available;
    self->offsets = offsets;
    return &self->io;
}

kestResult parseBytes(kestDecoder * decoder, const Bytes & file)
{
    EXPECT_EQ(kestDecoderSetIOMemory(decoder, file.data(), file.size()), KEST_RESULT_OK);
    return kestDecoderParse(decoder);
}

} // namespace

TEST(Decoder, Defaults)
{
    DecoderPtr decoder(kestDecoderCreate());
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->maxThreads, 1);
    // This is 16384 x 16384, a limit on the area; the next one bounds each side separately.
    EXPECT_EQ(decoder->imageSizeLimit, 268435456u);
    EXPECT_EQ(decoder->imageDimensionLimit, 32768u);
    EXPECT_EQ(decoder->imageCountLimit, 2592000u);
    EXPECT_EQ(decoder->strictFlags, static_cast<uint32_t>(KEST_STRICT_ENABLED));
    EXPECT_EQ(decoder->imageContentToDecode, 3u);
    EXPECT_EQ(decoder->imageIndex, 0);
    EXPECT_EQ(decoder->imageCount, 0);
    EXPECT_EQ(decoder->image, nullptr);
    EXPECT_EQ(decoder->data, nullptr);
    // With no source attached and nothing parsed, the call just records the request and succeeds.
    EXPECT_EQ(kestDecoderSetSource(decoder.get(), KEST_DECODER_SOURCE_TRACKS), KEST_RESULT_OK);
    EXPECT_EQ(decoder->requestedSource, KEST_DECODER_SOURCE_TRACKS);
}

TEST(Decoder, FailedFileSourceKeepsThePreviousOne)
{
    DecoderPtr decoder(kestDecoderCreate());
    const Bytes file = stillFile();
    ASSERT_EQ(kestDecoderSetIOMemory(decoder.get(), file.data(), file.size()), KEST_RESULT_OK);
    kestIO * const previous = decoder->io;
    // Opening the file fails, and the old source must remain attached. The pointer comparison
    // shows it was not replaced, and the parse after it shows that it still works.
    EXPECT_EQ(kestDecoderSetIOFile(decoder.get(), "/nonexistent/kest.avif"), KEST_RESULT_IO_ERROR);
    EXPECT_EQ(decoder->io, previous);
    EXPECT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK);
    kestDecoderSetIO(decoder.get(), decoder->io); // attaching the same source again must not free it
    EXPECT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK);
}

// No source is ever attached here, so KEST_RESULT_IO_NOT_SET means that the settings were accepted
// and parse went on to look for its input.
TEST(Decoder, SettingsCheckedByParse)
{
    DecoderPtr decoder(kestDecoderCreate());
    EXPECT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_IO_NOT_SET);
    // The two values just outside the accepted range: zero, and one more than the default of
    // 268435456.
    for (uint32_t limit : { 0u, 268435457u }) {
        decoder->imageSizeLimit = limit;
        EXPECT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_NOT_IMPLEMENTED) << limit;
    }
    // Must be put back before the content loops, or each parse there would still fail on the size
    // limit.
    decoder->imageSizeLimit = 268435456u;
    // The two lowest bits have to be both set or both clear. Here one of them stands alone: 5 is 4
    // + 1 and 6 is 4 + 2.
    for (uint32_t content : { 1u, 2u, 5u, 6u }) {
        decoder->imageContentToDecode = content;
        EXPECT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_NOT_IMPLEMENTED) << content;
        EXPECT_STREQ(decoder->diag.error, "imageContentToDecode set to only color or only alpha is not supported");
    }
    // Both low bits or neither: 3, 7, 11 and 15 contain 1 + 2, while 0, 4 and 8 contain none of
    // them.
    for (uint32_t content : { 0u, 3u, 4u, 7u, 8u, 11u, 15u }) {
        decoder->imageContentToDecode = content;
        EXPECT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_IO_NOT_SET) << content;
    }
}

TEST(Parse, MinimalStillDescribesTheImage)
{
    DecoderPtr decoder(kestDecoderCreate());
    const Bytes file = stillFile();
    ASSERT_EQ(parseBytes(decoder.get(), file), KEST_RESULT_OK) << decoder->diag.error;
    // Parsing leaves the index one before the first image, unlike the 0 of a fresh decoder.
    EXPECT_EQ(decoder->imageIndex, -1);
    EXPECT_EQ(decoder->imageCount, 1);
    ASSERT_NE(decoder->image, nullptr);
    EXPECT_EQ(decoder->image->width, 64u);
    EXPECT_EQ(decoder->image->height, 48u);
    EXPECT_EQ(decoder->image->depth, 8u);
    EXPECT_EQ(decoder->image->yuvFormat, KEST_PIXEL_FORMAT_YUV420);
    // The length of the item's only extent, which is the 8-byte sample in stillMeta.
    EXPECT_EQ(decoder->ioStats.colorOBUSize, 8u);
    EXPECT_FALSE(decoder->alphaPresent);
    EXPECT_EQ(decoder->progressiveState, KEST_PROGRESSIVE_STATE_UNAVAILABLE);
}

TEST(Parse, WalkStopsOnceRequiredBoxesAreIn)
{
    const Bytes file = cat({ ftyp("avif", {}), stillMeta(), box("mdat", Bytes(100, 0)) });
    std::vector<uint64_t> offsets;
    DecoderPtr decoder(kestDecoderCreate());
    kestDecoderSetIO(decoder.get(), makeRecordingIO(&file, file.size(), &offsets));
    ASSERT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
    // The last box is an 8-byte header plus 100 bytes of content, so it starts 108 bytes before
    // the end. Only the start of each read is compared with it.
    const uint64_t mdatOffset = file.size() - 108;
    for (uint64_t offset : offsets) {
        EXPECT_LT(offset, mdatOffset) << "the 'mdat' box was requested";
    }
}

TEST(Parse, WaitingOnIOThenSuccess)
{
    const Bytes file = stillFile();
    std::vector<uint64_t> offsets;
    DecoderPtr decoder(kestDecoderCreate());
    // Just 40 bytes are available, fewer than the file has, so the first parse runs into the
    // held-back part.
    kestDecoderSetIO(decoder.get(), makeRecordingIO(&file, 40, &offsets));
    EXPECT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_WAITING_ON_IO);
    // More data arrives in the same source, and the same decoder is parsed again without attaching
    // anything anew.
    reinterpret_cast<RecordingIO *>(decoder->io)->available = file.size();
    EXPECT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OK) << decoder->diag.error;
}

TEST(Parse, TopLevelWalkOutcomes)
{
    const Bytes metaBox = stillMeta();
    // 992 bytes of content and an 8-byte header give the declared 1000; the resize then leaves 600
    // of them.
    Bytes truncatedMeta = box("meta", Bytes(992, 0)); // declares 1000 bytes
    truncatedMeta.resize(600);
    // After the 4-byte major brand and 4-byte minor version, 6 bytes remain for compatible brands:
    // one whole brand and half of another.
    Bytes badBrands = box("ftyp", { 'a', 'v', 'i', 'f', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'x', 'y' });
    struct Case {
        const char * name;
        Bytes file;
        kestResult expected;
        // An empty string means that the text is not compared.
        const char * message;
    };
    // Several rows form pairs that differ in one point. With 'avif' the walk ends at the first
    // 'meta', so a second one is never seen, while with 'avis' it goes on and meets the duplicate.
    // An unknown box before the 'ftyp' is skipped, but a 'free' box there is refused.
    const std::vector<Case> cases = {
        { "empty source", {}, KEST_RESULT_INVALID_FTYP, "" },
        { "mif1 with miaf and avif", cat({ ftyp("mif1", { "miaf", "avif" }), metaBox }), KEST_RESULT_OK, "" },
        { "mif1 and heic only", cat({ ftyp("mif1", { "heic" }), metaBox }), KEST_RESULT_INVALID_FTYP, "" },
        { "brands not divisible by 4", cat({ badBrands, metaBox }), KEST_RESULT_BMFF_PARSE_FAILED,
          "Box[ftyp] contains a compatible brands section that isn't divisible by 4 [6]" },
        { "ftyp only", ftyp("avif", {}), KEST_RESULT_TRUNCATED_DATA, "" },
        { "free before ftyp", cat({ box("free", {}), ftyp("avif", {}), metaBox }), KEST_RESULT_BMFF_PARSE_FAILED, "" },
        { "unknown box before ftyp is skipped", cat({ box("junk", { 1, 2 }), ftyp("avif", {}), metaBox }), KEST_RESULT_OK, "" },
        { "meta before ftyp", cat({ metaBox, ftyp("avif", {}) }), KEST_RESULT_BMFF_PARSE_FAILED, "" },
        { "second ftyp", cat({ ftyp("avif", {}), ftyp("avif", {}), metaBox }), KEST_RESULT_BMFF_PARSE_FAILED, "" },
        { "avis with two metas", cat({ ftyp("avis", {}), metaBox, metaBox }), KEST_RESULT_BMFF_PARSE_FAILED, "" },
        { "avif stops after the first meta", cat({ ftyp("avif", {}), metaBox, metaBox }), KEST_RESULT_OK, "" },
        { "meta shorter than declared", cat({ ftyp("avif", {}), truncatedMeta }), KEST_RESULT_TRUNCATED_DATA, "" },
        { "stray bytes where meta should be", cat({ ftyp("avif", {}), Bytes{ 1, 2, 3 } }), KEST_RESULT_BMFF_PARSE_FAILED, "" },
        { "tmap brand without tmap item", cat({ ftyp("avif", { "tmap" }), metaBox }), KEST_RESULT_BMFF_PARSE_FAILED, "" },
        { "moov without tracks", cat({ ftyp("avis", {}), moov({ mvhd() }) }), KEST_RESULT_BMFF_PARSE_FAILED,
          "moov box does not contain any tracks" },
    };
    for (const Case & c : cases) {
        DecoderPtr decoder(kestDecoderCreate());
        EXPECT_EQ(parseBytes(decoder.get(), c.file), c.expected) << c.name << ": " << decoder->diag.error;
        if (c.message[0]) {
            EXPECT_STREQ(decoder->diag.error, c.message) << c.name;
        }
    }
}

TEST(Parse, ItemSizeChecks)
{
    StillOptions zeroWidth;
    // The expected text "0x10" is width 0 by height 10, not a hexadecimal number.
    zeroWidth.width = 0;
    zeroWidth.height = 10;
    StillOptions huge;
    // Each side is below the limit of 32768, but 20000 x 20000 is 400000000 pixels, above the area
    // limit of 268435456.
    huge.width = 20000;
    huge.height = 20000;
    struct Case {
        StillOptions options;
        const char * message;
    };
    const Case cases[] = {
        { zeroWidth, "Item ID [1] has an invalid size [0x10]" },
        { huge, "Item ID [1] dimensions are too large [20000x20000]" },
    };
    for (const Case & c : cases) {
        DecoderPtr decoder(kestDecoderCreate());
        EXPECT_EQ(parseBytes(decoder.get(), stillFile(c.options)), KEST_RESULT_BMFF_PARSE_FAILED);
        EXPECT_STREQ(decoder->diag.error, c.message);
    }
}

TEST(Parse, AlphaWithoutIspeNeedsRelaxedStrictness)
{
    IlocLayout layout;
    layout.version = 1;
    // The items share the 'idat': color takes bytes 0 to 7 and alpha the two after them.
    IlocItem color = { 1, { { 0, 8 } } };
    color.constructionMethod = 1;
    IlocItem alpha = { 2, { { 8, 2 } } };
    alpha.constructionMethod = 1;
    Bytes data = { 0x12, 0x00, 0x0A, 0x0B, 0x00, 0x00, 0x00, 0x24, 0x12, 0x00 };
    // Properties 1 to 3 belong to the color item and 4 to 6 to the alpha item. Item 2 has no link
    // to property 1, the only 'ispe', and that is the sole reason for the strict failure.
    const Bytes metaBox = meta({ hdlr("pict"), pitm(1), iloc(layout, { color, alpha }), iinf({ infe(1, "av01"), infe(2, "av01") }),
                                 iref({ { "auxl", 2, { 1 } } }),
                                 iprp({ ipco({ ispe(64, 48), av1C(), pixi({ 8, 8, 8 }), auxC("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha"),
                                               av1C(0x81, 0x00, 0x1C), pixi({ 8 }) }),
                                        ipma({ { 1, { { false, 1 }, { true, 2 }, { false, 3 } } },
                                               { 2, { { true, 4 }, { true, 5 }, { false, 6 } } } }) }),
                                 idat(data) });
    const Bytes file = cat({ ftyp("avif", {}), metaBox });
    DecoderPtr strict(kestDecoderCreate());
    EXPECT_EQ(parseBytes(strict.get(), file), KEST_RESULT_BMFF_PARSE_FAILED);
    EXPECT_STREQ(strict->diag.error, "[Strict] Alpha auxiliary image item ID [2] is missing a mandatory ispe property");

    DecoderPtr relaxed(kestDecoderCreate());
    relaxed->strictFlags = KEST_STRICT_DISABLED;
    ASSERT_EQ(parseBytes(relaxed.get(), file), KEST_RESULT_OK) << relaxed->diag.error;
    EXPECT_TRUE(relaxed->alphaPresent);
}

TEST(PeekFileType, Table)
{
    const Bytes good = ftyp("mif1", { "avif" });
    Bytes truncated = good;
    // Removing one byte leaves a box that declares more than the input holds, although the brands
    // before the cut are readable up to the last character.
    truncated.pop_back();
    struct Case {
        const char * name;
        Bytes bytes;
        kestBool expected;
    };
    // The 'mif1' brand does not suffice: the row with 'heic' and 'mif1' is refused, while 'avif'
    // is accepted even as a compatible brand only.
    const std::vector<Case> cases = {
        { "avif brand", good, KEST_TRUE },
        { "avis major", ftyp("avis", {}), KEST_TRUE },
        { "heic only", ftyp("heic", { "mif1" }), KEST_FALSE },
        { "cut short", truncated, KEST_FALSE },
        { "not an ftyp", box("free", Bytes(8, 0)), KEST_FALSE },
        { "empty", {}, KEST_FALSE },
    };
    for (const Case & c : cases) {
        kestROData input = { c.bytes.data(), c.bytes.size() };
        EXPECT_EQ(kestPeekCompatibleFileType(&input), c.expected) << c.name;
    }
}

// Every allocation of a parse fails in turn: each is reported as out of memory and nothing leaks.
TEST(Parse, OutOfMemoryAtEveryAllocation)
{
    const Bytes file = stillFile();
    DecoderPtr counted(kestDecoderCreate());
    ASSERT_EQ(kestDecoderSetIOMemory(counted.get(), file.data(), file.size()), KEST_RESULT_OK);
    // The source is attached outside the counted part, as in the loop below, so that allocation n
    // means the same one in both.
    const uint64_t allocations = countAllocations([&] { ASSERT_EQ(kestDecoderParse(counted.get()), KEST_RESULT_OK); });
    // Keeps the loop from passing without having tested anything if the counting were to report
    // zero.
    ASSERT_GT(allocations, 5u);
    for (uint64_t n = 1; n <= allocations; ++n) {
        DecoderPtr decoder(kestDecoderCreate());
        ASSERT_EQ(kestDecoderSetIOMemory(decoder.get(), file.data(), file.size()), KEST_RESULT_OK);
        // Starts after the setup, so only allocations of the parse can fail. It is also destroyed
        // before the decoder, so the cleanup runs with failures switched off.
        ScopedAllocationFailure fail(n);
        EXPECT_EQ(kestDecoderParse(decoder.get()), KEST_RESULT_OUT_OF_MEMORY) << "allocation " << n << ": " << decoder->diag.error;
    }
}
