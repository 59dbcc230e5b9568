// Files built to make the parse cost far more than their size: tens of thousands of items that
// every 'iloc', 'infe', 'ipma' and 'iref' entry must find, grid tiles that each need their alpha
// found, many 'tmap' items that each need their inputs found. With a lookup or search per item
// over all items, these files took minutes to parse; kestDecoderParse (box parsing and image
// selection, every strictness bit cleared) must stay linear in the file.
//
// Time is bounded as a ratio, never as an absolute figure: each hostile file is compared with a
// reference of the same size, the same shape with about kReferenceDivisor times fewer items padded
// with a 'free' box. Even a linear parse costs more per item on the large file: its records no
// longer fit the caches and its memory is fresh, to be faulted in (measured: 2 to 15 times more per
// item at 64 times the items, most for grid tiles, which allocate a tile and an image record per
// cell). A lookup over all items per item costs kReferenceDivisor times more per item on top of
// that, and took minutes here before the items were indexed. The bound, kTimeRatioMargin times the
// ratio of item counts, lies between the two; each file is parsed a few times and the fastest
// parse counts, so that a loaded machine does not decide. The largest single allocation must stay
// in proportion to the file, per-cell tile records being the densest thing a file can ask for, at
// twice the file size once array growth is counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/memory.h"
#include "kest/kest.h"
#include "support/alloc_failure.h"
#include "support/avif_builder.h"
#include "support/box_builder.h"

using namespace kest_test;

namespace {

using DecoderPtr = Owned<kestDecoder, kestDecoderDestroy>;

#if defined(KEST_TEST_SANITIZED)
constexpr uint32_t kScaleDivisor = 4; // the sanitizers slow every step
// The sanitizers' allocator (redzones, a quarantine that keeps freed memory from being reused)
// changes how the cost of memory grows with the file: times are printed, not bounded.
constexpr bool kBoundTime = false;
#else
constexpr uint32_t kScaleDivisor = 1;
constexpr bool kBoundTime = true;
#endif
constexpr uint64_t kAllocationAllowance = 64 * 1024;
constexpr uint64_t kAllocationBytesPerFileByte = 2;
constexpr uint32_t kReferenceDivisor = 64;
constexpr double kTimeRatioMargin = 64;
constexpr int kHostileParses = 3;
constexpr int kReferenceParses = 7;

const Bytes & codedFrame()
{
    static const Bytes frame = encodeAV1Frame({ 64, 64, 8, AOM_IMG_FMT_I420, false, false });
    return frame;
}

const Bytes & frameAV1C()
{
    static const Bytes config = av1COf({ 64, 64, 8, AOM_IMG_FMT_I420, false, false });
    return config;
}

// A file described by its items; every item's single extent views the same coded frame (or, for
// items given a payload, their own bytes), all in one 'mdat'. 32-bit IDs throughout.
struct ItemList {
    std::vector<std::string> brands = { "avif", "mif1", "miaf" };
    std::vector<Bytes> properties; // 'ipco' in order; associations index from 1
    std::vector<Bytes> infes;
    std::vector<uint32_t> ids;
    std::vector<Bytes> payloads; // empty: the shared coded frame
    std::vector<IpmaEntry> associations;
    std::vector<Reference> references;
    uint32_t primaryID = 1;

    void add(uint32_t id, const char type[4], std::vector<Association> props, Bytes payload = {})
    {
        infes.push_back(infe(id, type, 3));
        ids.push_back(id);
        payloads.push_back(std::move(payload));
        associations.push_back({ id, std::move(props) });
    }

    Bytes metaBox(uint64_t mediaOffset) const
    {
        std::vector<IlocItem> locations;
        uint64_t payloadOffset = mediaOffset + codedFrame().size();
        for (size_t i = 0; i < ids.size(); ++i) {
            if (payloads[i].empty()) {
                locations.push_back({ ids[i], { { mediaOffset, codedFrame().size() } } });
            } else {
                locations.push_back({ ids[i], { { payloadOffset, payloads[i].size() } } });
                payloadOffset += payloads[i].size();
            }
        }
        IlocLayout layout;
        layout.version = 2;
        std::vector<Bytes> children = { hdlr("pict"), pitm(primaryID, 1), iloc(layout, locations), iinf(infes, 1) };
        if (!references.empty()) {
            children.push_back(iref(references, 1));
        }
        children.push_back(iprp({ ipco(properties), ipma(associations, 1) }));
        return meta(children);
    }

    Bytes file() const
    {
        BoxWriter typeWriter;
        typeWriter.begin("ftyp").chars("avif").u32(0);
        for (const std::string & brand : brands) {
            typeWriter.chars(brand);
        }
        const Bytes fileType = typeWriter.end().result();
        Bytes media = codedFrame();
        for (const Bytes & payload : payloads) {
            media.insert(media.end(), payload.begin(), payload.end());
        }
        const uint64_t mediaOffset = fileType.size() + metaBox(0).size() + 8;
        return cat({ fileType, metaBox(mediaOffset), box("mdat", media) });
    }
};

// Properties shared by the shapes: 1 'ispe' 64x64, 2 'av1C', 3 alpha 'auxC'.
void addTileProperties(ItemList * list)
{
    list->properties = { ispe(64, 64), frameAV1C(), alphaAuxC() };
}

void addColorItem(ItemList * list, uint32_t id)
{
    list->add(id, "av01", { { false, 1 }, { true, 2 } });
}

// The primary item and n thumbnails of it, each a coded item with two associations.
Bytes thumbnailFile(uint32_t n)
{
    ItemList list;
    addTileProperties(&list);
    addColorItem(&list, 1);
    for (uint32_t i = 0; i < n; ++i) {
        addColorItem(&list, 2 + i);
        list.references.push_back({ "thmb", 2 + i, { 1 } });
    }
    return list.file();
}

// A primary grid of n tiles (200 per row), each tile with its own alpha item: the image's alpha is
// a grid the decoder makes up from them.
Bytes tileAlphaFile(uint32_t n)
{
    constexpr uint32_t kColumns = 200;
    const uint32_t rows = n / kColumns;
    ItemList list;
    addTileProperties(&list);
    list.properties.push_back(ispe(64 * kColumns, 64 * rows)); // 4
    list.add(1, "grid", { { false, 4 }, { true, 2 } }, gridPayload(rows, kColumns, 64 * kColumns, 64 * rows));
    Reference cells = { "dimg", 1, {} };
    for (uint32_t i = 0; i < rows * kColumns; ++i) {
        const uint32_t tile = 2 + 2 * i;
        addColorItem(&list, tile);
        cells.toIDs.push_back(tile);
        list.add(tile + 1, "av01", { { false, 1 }, { true, 2 }, { true, 3 } });
        list.references.push_back({ "auxl", tile + 1, { tile } });
    }
    list.references.insert(list.references.begin(), cells);
    return list.file();
}

// The primary item and n 'tmap' items over other images: each one's inputs are looked at and
// found not to be the primary item.
Bytes toneMapFile(uint32_t n)
{
    ItemList list;
    list.brands.push_back("tmap");
    addTileProperties(&list);
    addColorItem(&list, 1);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t toneMap = 2 + 3 * i;
        list.add(toneMap, "tmap", {}, Bytes{ 0 });
        addColorItem(&list, toneMap + 1);
        addColorItem(&list, toneMap + 2);
        list.references.push_back({ "dimg", toneMap, { toneMap + 1, toneMap + 2 } });
    }
    return list.file();
}

struct ParseCost {
    double seconds;
    uint64_t largestAllocation;
    kestResult result;
    std::string error;
};

ParseCost measureParse(const Bytes & file)
{
    DecoderPtr decoder(kestDecoderCreate());
    EXPECT_TRUE(decoder);
    decoder->strictFlags = KEST_STRICT_DISABLED;
    EXPECT_EQ(kestDecoderSetIOMemory(decoder.get(), file.data(), file.size()), KEST_RESULT_OK);
    kestTestResetAllocationCount();
    const auto start = std::chrono::steady_clock::now();
    const kestResult result = kestDecoderParse(decoder.get());
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return { elapsed.count(), kestTestLargestAllocation(), result, decoder->diag.error };
}

// The fastest of a few parses of the file.
double fastestParseSeconds(const Bytes & file, int parses)
{
    double fastest = 0;
    for (int i = 0; i < parses; ++i) {
        const ParseCost cost = measureParse(file);
        EXPECT_EQ(cost.result, KEST_RESULT_OK) << cost.error;
        fastest = (i == 0 || cost.seconds < fastest) ? cost.seconds : fastest;
    }
    return fastest;
}

// The file followed by a 'free' box that brings it to size bytes.
Bytes paddedTo(Bytes file, size_t size)
{
    const Bytes filler = box("free", Bytes(size - file.size() - 8, 0));
    file.insert(file.end(), filler.begin(), filler.end());
    return file;
}

struct Shape {
    const char * name;
    std::function<Bytes(uint32_t)> build;
    uint32_t fullCount;
    uint32_t granularity; // the builder rounds its count down to a multiple of this
};

uint32_t roundedCount(const Shape & shape, uint32_t count)
{
    return count / shape.granularity * shape.granularity;
}

TEST(HostileCost, ManyItemsParseInProportionToTheirSize)
{
    const Shape shapes[] = {
        { "thumbnails with ipma and iref entries", thumbnailFile, 100000, 1 },
        { "grid tiles with their own alpha items", tileAlphaFile, 40000, 200 },
        { "tmap items over other images", toneMapFile, 60000, 1 },
    };
    for (const Shape & shape : shapes) {
        SCOPED_TRACE(shape.name);
        const uint32_t count = roundedCount(shape, shape.fullCount / kScaleDivisor);
        const uint32_t referenceCount = std::max(shape.granularity, roundedCount(shape, count / kReferenceDivisor));
        const Bytes file = shape.build(count);
        const ParseCost cost = measureParse(file);
        ASSERT_EQ(cost.result, KEST_RESULT_OK) << cost.error;
        EXPECT_LE(cost.largestAllocation, kAllocationAllowance + kAllocationBytesPerFileByte * file.size());

        const Bytes reference = paddedTo(shape.build(referenceCount), file.size());
        const double hostileSeconds = fastestParseSeconds(file, kHostileParses);
        const double referenceSeconds = fastestParseSeconds(reference, kReferenceParses);
        const double countRatio = static_cast<double>(count) / referenceCount;
        printf("%s: %u in %zu bytes parsed in %.4f s, %u in as many bytes in %.5f s: %.0f times as long for %.0f times as many\n",
               shape.name, count, file.size(), hostileSeconds, referenceCount, referenceSeconds, hostileSeconds / referenceSeconds, countRatio);
        if (kBoundTime) {
            EXPECT_LE(hostileSeconds, kTimeRatioMargin * countRatio * referenceSeconds)
                << "the parse grows faster than the file: " << hostileSeconds << " s against " << referenceSeconds << " s";
        }
    }
}

} // namespace
