// Whole AVIF files composed in the test: items (coded images, grids, metadata) or one image
// sequence track, with their bytes in an 'mdat' after the boxes that describe them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/av1_stream.h"
#include "support/box_builder.h"

namespace kest_test {

struct FileItem {
    uint32_t id;
    std::string type; // "av01", "grid", "Exif", ...
    Bytes data; // coded bytes, grid payload or metadata
    std::vector<Bytes> properties; // property boxes, associated in this order
    std::vector<uint64_t> extentSizes; // split data into extents of these sizes; empty: one extent
};

// An item file: 'ftyp' (avif, mif1, miaf), 'meta' and one 'mdat' holding the items' data in
// order of the list.
Bytes itemFile(const std::vector<FileItem> & items, uint32_t primaryID, const std::vector<Reference> & references = {});

// The 'av1C' property matching a frame made by encodeAV1Frame.
Bytes av1COf(const AV1Frame & frame);
// 'ispe', 'av1C' and 'pixi' for a coded frame of this size and description.
std::vector<Bytes> imageProperties(const AV1Frame & frame, uint32_t width, uint32_t height);
// The 'grid' payload (version 0, 16-bit sizes).
Bytes gridPayload(uint32_t rows, uint32_t columns, uint32_t outputWidth, uint32_t outputHeight);
// The auxiliary type that marks an alpha item.
Bytes alphaAuxC();

struct TrackFile {
    AV1Frame frame; // the description shared by every sample
    std::vector<Bytes> samples;
    std::vector<uint32_t> syncSamples; // 1-based; empty: no 'stss' (every sample is a keyframe)
    std::vector<std::pair<uint32_t, uint32_t>> timeToSample; // counts and deltas
    uint32_t timescale = 100;
};

// An image sequence file ('avis') with one colour track holding every sample in one chunk.
Bytes trackFile(const TrackFile & track);

} // namespace kest_test
