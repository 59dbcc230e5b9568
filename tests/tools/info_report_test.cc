// What `kest info` makes readable: an 'mdcv' as chromaticities and luminances, a grid's layout, and
// a gain map's headroom (fractions in JSON, decimals in text). Files are composed by the test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/av1_stream.h"
#include "support/avif_builder.h"
#include "support/box_builder.h"
#include "support/command.h"

using namespace kest_test;
using Json = nlohmann::json;

namespace {

CommandResult info(const std::vector<std::string> & arguments)
{
    std::vector<std::string> all = { "info" };
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runCommand(KEST_TOOL_PATH, all);
}

// A 64x64 still whose properties end with the given 'mdcv' payload.
Bytes stillWithMasteringDisplay(const Bytes & mdcvPayload)
{
    const AV1Frame frame = { 64, 64, 10, AOM_IMG_FMT_I420, false, false };
    std::vector<Bytes> properties = imageProperties(frame, 64, 64);
    properties.push_back(box("mdcv", mdcvPayload));
    return itemFile({ { 1, "av01", encodeAV1Frame(frame), properties, {} } }, 1);
}

// BT.2020 primaries, the D65 white point, 1000 down to 0.005 cd/m², in steps of 0.00002 and
// 0.0001 cd/m², with the primaries in the order given (G, B, R as H.265 writes them, or R, G, B).
Bytes masteringDisplayPayload(bool redFirst)
{
    BoxWriter w;
    const uint16_t red[2] = { 35400, 14600 }, green[2] = { 8500, 39850 }, blue[2] = { 6550, 2300 };
    for (const uint16_t * primary : redFirst ? std::vector<const uint16_t *>{ red, green, blue } : std::vector<const uint16_t *>{ green, blue, red }) {
        w.u16(primary[0]).u16(primary[1]);
    }
    w.u16(15635).u16(16450).u32(10000000).u32(50);
    return w.result();
}

} // namespace

TEST(KestInfo, MasteringDisplayIsDecoded)
{
    const std::string line = "mdcv primaries R 0.708,0.292 G 0.17,0.797 B 0.131,0.046, white point 0.3127,0.329, luminance 0.005 to 1000 cd/m²";
    const Bytes complete = masteringDisplayPayload(false);
    const struct {
        const char * name;
        Bytes payload;
        bool decoded;
    } cases[] = {
        { "H.265 order (G, B, R)", masteringDisplayPayload(false), true },
        { "R, G, B order", masteringDisplayPayload(true), true },
        { "a trailing byte", cat({ masteringDisplayPayload(false), Bytes{ 0 } }), true },
        { "cut short", Bytes(complete.begin(), complete.begin() + 20), false },
    };
    TemporaryDirectory directory;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory.write("hdr.avif", stillWithMasteringDisplay(c.payload));
        CommandResult run = info({ "--json", path });
        ASSERT_EQ(run.exitCode, 0) << run.standardError;
        const Json json = Json::parse(run.standardOutput);
        const Json & property = json["items"][0]["properties"].back();
        ASSERT_EQ(property["type"], "mdcv");
        // The image carries it too, as a property the library does not interpret.
        ASSERT_EQ(json["image"]["opaqueProperties"].size(), 1u);
        EXPECT_EQ(json["image"]["opaqueProperties"][0], property);
        if (!c.decoded) {
            EXPECT_EQ(property["size"], c.payload.size());
            EXPECT_TRUE(property.contains("error"));
            EXPECT_FALSE(property.contains("red"));
            continue;
        }
        EXPECT_EQ(property["red"], Json::array({ 0.708, 0.292 }));
        EXPECT_EQ(property["green"], Json::array({ 0.17, 0.797 }));
        EXPECT_EQ(property["blue"], Json::array({ 0.131, 0.046 }));
        EXPECT_EQ(property["whitePoint"], Json::array({ 0.3127, 0.329 }));
        EXPECT_EQ(property["maxLuminance"], 1000.0);
        EXPECT_EQ(property["minLuminance"], 0.005);

        run = info({ path });
        ASSERT_EQ(run.exitCode, 0) << run.standardError;
        EXPECT_NE(run.standardOutput.find("          " + line + "\n"), std::string::npos) << run.standardOutput;
        EXPECT_NE(run.standardOutput.find("  Property:       " + line + "\n"), std::string::npos) << run.standardOutput;
    }
}

// A 2x2 grid of 64x64 cells cut to 120x100, and a grid whose payload cannot be read.
TEST(KestInfo, GridShowsItsLayout)
{
    const AV1Frame frame = { 64, 64, 8, AOM_IMG_FMT_I420, false, false };
    const Bytes cell = encodeAV1Frame(frame);
    std::vector<FileItem> items = { { 1, "grid", gridPayload(2, 2, 120, 100), { ispe(120, 100), pixi({ 8, 8, 8 }) }, {} } };
    for (uint32_t id = 2; id <= 5; ++id) {
        items.push_back({ id, "av01", cell, imageProperties(frame, 64, 64), {} });
    }
    TemporaryDirectory directory;
    const std::string path = directory.write("grid.avif", itemFile(items, 1, { { "dimg", 1, { 2, 3, 4, 5 } } }));
    CommandResult run = info({ "--json", path });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    const Json grid = Json::parse(run.standardOutput)["items"][0]["grid"];
    EXPECT_EQ(grid, Json({ { "rows", 2 }, { "columns", 2 }, { "outputWidth", 120 }, { "outputHeight", 100 }, { "cellWidth", 64 }, { "cellHeight", 64 } }));
    run = info({ path });
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_NE(run.standardOutput.find("grid of 2 columns x 2 rows, cells of 64x64, output 120x100\n"), std::string::npos) << run.standardOutput;

    // A payload of a later version: the file is refused and info says why the grid is unreadable.
    items[0].data[0] = 1;
    const std::string unknown = directory.write("unknown.avif", itemFile(items, 1, { { "dimg", 1, { 2, 3, 4, 5 } } }));
    run = info({ "--json", unknown });
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(Json::parse(run.standardOutput)["items"][0]["grid"]["error"], "Box[grid] has unsupported version [1]");
    run = info({ unknown });
    EXPECT_NE(run.standardOutput.find("grid unreadable (Box[grid] has unsupported version [1])"), std::string::npos) << run.standardOutput;
}
