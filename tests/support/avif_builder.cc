/*
 * Builds complete files in two passes, because the boxes in front of 'mdat' have to state where
 * the media bytes after them begin. itemFile() and trackFile() first build those boxes with offset
 * 0 to measure them, then build them again with the real offset and append the media. This holds
 * only while the offset fields keep a fixed width and the media is joined in the same order as the
 * sizes were recorded. The smaller helpers derive codec configuration, properties and grid
 * payloads from plain descriptions.
 */
#include "support/avif_builder.h"

#include <algorithm>

namespace kest_test {

namespace {

// Lays the items' data end to end from mediaOffset in list order, so itemFile() has to join the
// data in that same order.
Bytes itemMeta(const std::vector<FileItem> & items, uint32_t primaryID, const std::vector<Reference> & references, uint64_t mediaOffset)
{
    std::vector<Bytes> infes;
    std::vector<IlocItem> locations;
    std::vector<Bytes> properties;
    std::vector<IpmaEntry> associations;
    uint64_t offset = mediaOffset;
    for (const FileItem & item : items) {
        infes.push_back(infe(item.id, item.type.c_str()));
        IlocItem location = { item.id, {} };
        // Given sizes should add up to data.size(), since the next item starts where they end:
        // from offset 300, extents of 10 and 20 put it at 330.
        std::vector<uint64_t> sizes = item.extentSizes.empty() ? std::vector<uint64_t>{ item.data.size() } : item.extentSizes;
        for (uint64_t size : sizes) {
            location.extents.push_back({ offset, size });
            offset += size;
        }
        locations.push_back(location);
        IpmaEntry entry = { item.id, {} };
        for (const Bytes & property : item.properties) {
            properties.push_back(property);
            // Taking the size after the push gives the 1-based index 'ipma' needs. Properties are
            // not shared, so two items with three each use 1-3 and 4-6.
            entry.associations.push_back({ false, static_cast<uint16_t>(properties.size()) });
        }
        if (!entry.associations.empty()) {
            associations.push_back(entry);
        }
    }
    std::vector<Bytes> children = { hdlr("pict"), pitm(primaryID), iloc({}, locations), iinf(infes) };
    if (!references.empty()) {
        children.push_back(iref(references));
    }
    children.push_back(iprp({ ipco(properties), ipma(associations) }));
    return meta(children);
}

} // namespace

Bytes itemFile(const std::vector<FileItem> & items, uint32_t primaryID, const std::vector<Reference> & references)
{
    const Bytes fileType = ftyp("avif", { "avif", "mif1", "miaf" });
    // The 'meta' size does not depend on the offsets written into it.
    const uint64_t mediaOffset = fileType.size() + itemMeta(items, primaryID, references, 0).size() + 8;
    Bytes media;
    for (const FileItem & item : items) {
        media.insert(media.end(), item.data.begin(), item.data.end());
    }
    return cat({ fileType, itemMeta(items, primaryID, references, mediaOffset), box("mdat", media) });
}

Bytes av1COf(const AV1Frame & frame)
{
    const bool is444 = frame.format == AOM_IMG_FMT_I444 && !frame.monochrome;
    const bool is422 = frame.format == AOM_IMG_FMT_I422 && !frame.monochrome;
    // An 8-bit 4:2:2 frame gives profile 2, hence a second byte of 0x40 and flags of 0x08.
    // Monochrome sets both subsampling bits whatever the format.
    const uint8_t profile = is444 ? 1 : ((frame.depth == 12 || is422) ? 2 : 0);
    const bool subX = !is444;
    const bool subY = !is444 && !is422;
    const uint8_t flags = static_cast<uint8_t>((frame.depth > 8 ? 0x40 : 0) | (frame.depth == 12 ? 0x20 : 0) | (frame.monochrome ? 0x10 : 0) |
                                               (subX ? 0x08 : 0) | (subY ? 0x04 : 0));
    return av1C(0x81, static_cast<uint8_t>(profile << 5), flags);
}

std::vector<Bytes> imageProperties(const AV1Frame & frame, uint32_t width, uint32_t height)
{
    const uint8_t depth = static_cast<uint8_t>(frame.depth);
    return { ispe(width, height), av1COf(frame), frame.monochrome ? pixi({ depth }) : pixi({ depth, depth, depth }) };
}

Bytes gridPayload(uint32_t rows, uint32_t columns, uint32_t outputWidth, uint32_t outputHeight)
{
    BoxWriter w;
    // Version and flags are 0, which selects 16-bit output sizes. Rows and columns are stored less
    // one, so a 2x3 grid writes 1 and 2.
    w.u8(0).u8(0).u8(static_cast<uint8_t>(rows - 1)).u8(static_cast<uint8_t>(columns - 1));
    w.u16(static_cast<uint16_t>(outputWidth)).u16(static_cast<uint16_t>(outputHeight));
    return w.result();
}

Bytes alphaAuxC()
{
    return auxC("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha");
}

Bytes trackFile(const TrackFile & track)
{
    std::vector<uint32_t> sizes;
    Bytes media;
    for (const Bytes & sample : track.samples) {
        sizes.push_back(static_cast<uint32_t>(sample.size()));
        media.insert(media.end(), sample.begin(), sample.end());
    }
    const uint32_t count = static_cast<uint32_t>(track.samples.size());
    auto timeToSample = track.timeToSample.empty() ? std::vector<std::pair<uint32_t, uint32_t>>{ { count, 10 } } : track.timeToSample;
    uint64_t duration = 0;
    uint64_t remaining = count;
    for (size_t e = 0; e < timeToSample.size(); ++e) {
        const bool isLast = e + 1 == timeToSample.size();
        // The last entry covers all samples still left, whatever its count: five samples with {2,
        // 10}, {1, 20} last 2*10 + 3*20 = 80 ticks.
        const uint64_t covered = isLast ? remaining : std::min<uint64_t>(remaining, timeToSample[e].first);
        duration += covered * timeToSample[e].second;
        remaining -= covered;
    }
    auto build = [&](uint32_t chunkOffset) {
        // A sample size of 0 in 'stsz' makes readers use the per-sample table.
        std::vector<Bytes> table = { stsd({ sampleEntry("av01", { av1COf(track.frame) }) }), stts(timeToSample), stsc({ { 1, count, 1 } }),
                                     stsz(0, count, sizes), stco({ chunkOffset }) };
        if (!track.syncSamples.empty()) {
            table.push_back(stss(track.syncSamples));
        }
        // The qualifier is needed because the local variable trak already hides the function in
        // its own initializer.
        const Bytes trak = kest_test::trak({ tkhd(1, track.frame.width, track.frame.height),
                                             mdia({ mdhd(track.timescale, duration), hdlr("pict"), minf({ stbl(table) }) }) });
        return cat({ ftyp("avis", { "avis", "msf1", "miaf" }), moov({ mvhd(), trak }) });
    };
    const uint32_t chunkOffset = static_cast<uint32_t>(build(0).size() + 8);
    return cat({ build(chunkOffset), box("mdat", media) });
}

} // namespace kest_test
