// Files built to make the parse cost far more than their size: tens of thousands of items that
// every 'iloc', 'infe', 'ipma' and 'iref' entry must find, grid tiles that each need their alpha
// found, many 'tmap' items that each need their inputs found. With a lookup or search per item
// over all items, these files took minutes to parse; kestDecoderParse (box parsing and image
// selection, every strictness bit cleared) now takes a fraction of a second for each. Timing
// ratios proved too uneven on a shared virtual machine to assert (page faults of fresh memory and
// cache effects alone vary several-fold), so the time is printed and left to the test timeout; the
// largest single allocation is asserted: it must stay in proportion to the file, per-cell tile
// records being the densest thing a file can ask for, at twice the file size once array growth is
// counted.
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
#else
constexpr uint32_t kScaleDivisor = 1;
#endif
constexpr uint64_t kAllocationAllowance = 64 * 1024;
constexpr uint64_t kAllocationBytesPerFileByte = 2;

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

struct Shape {
    const char * name;
    std::function<Bytes(uint32_t)> build;
    uint32_t fullCount;
};

TEST(HostileCost, ManyItemsParseInProportionToTheirSize)
{
    const Shape shapes[] = {
        { "thumbnails with ipma and iref entries", thumbnailFile, 100000 },
        { "grid tiles with their own alpha items", tileAlphaFile, 40000 },
        { "tmap items over other images", toneMapFile, 60000 },
    };
    for (const Shape & shape : shapes) {
        SCOPED_TRACE(shape.name);
        const Bytes file = shape.build(shape.fullCount / kScaleDivisor);
        const ParseCost cost = measureParse(file);
        ASSERT_EQ(cost.result, KEST_RESULT_OK) << cost.error;
        EXPECT_LE(cost.largestAllocation, kAllocationAllowance + kAllocationBytesPerFileByte * file.size());
        printf("%s: %zu bytes parsed in %.3f s\n", shape.name, file.size(), cost.seconds);
    }
}

} // namespace
