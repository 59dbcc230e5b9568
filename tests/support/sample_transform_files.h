// Fixtures for sample-transform tests: 16-bit images with a sample pattern that reaches every
// bit, any kestImage plane coded as AV1 with libaom, and item files with entity groups.
#pragma once

#include <cstdint>
#include <vector>

#include "kest/kest.h"
#include "support/av1_stream.h"
#include "support/box_builder.h"

namespace kest_test {

// A width x height image at depth with every plane of planes filled with pseudo-random samples
// (seeded, so reproducible), including 0 and the largest value.
kestImage * makeRandomImage(uint32_t width, uint32_t height, uint32_t depth, kestPixelFormat format, kestPlanesFlags planes, uint32_t seed);

// The colour planes (KEST_PLANES_YUV) or the alpha plane (KEST_PLANES_A, coded as a monochrome
// frame) of image, coded as one AV1 key frame: losslessly, or lossily at the given cq-level.
// description receives what the 'av1C' and 'pixi' of the coded item must say.
Bytes encodeImagePlanes(const kestImage * image, kestPlanesFlags planes, bool lossless, uint32_t cqLevel, AV1Frame * description);

// Decodes an AV1 key frame with libaom into a new image (colour planes; or the alpha plane when
// asAlpha is set).
kestImage * decodeAV1(const Bytes & frame, bool asAlpha);

struct GroupedItem {
    uint32_t id;
    const char * type;
    Bytes data;
    std::vector<Bytes> properties;
    uint32_t essentialMask = 0; // bit i: property i is marked essential
};

// 'ftyp' (avif, mif1, miaf), 'meta' with the items, references and entity groups, then 'mdat'.
Bytes groupedItemFile(const std::vector<GroupedItem> & items,
                      uint32_t primaryID,
                      const std::vector<Reference> & references,
                      const std::vector<EntityGroup> & groups);

// The largest absolute difference between two images' planes of one kind (same size and format).
uint32_t maxPlaneDifference(const kestImage * a, const kestImage * b, kestPlanesFlags planes);

} // namespace kest_test
