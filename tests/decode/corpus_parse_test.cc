// kestDecoderParse over every real file of the corpus: what the decoder reports after parsing and
// image selection, checked against facts gathered independently, and the same parse fed by a
// source that is still downloading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "container/meta.h"
#include "core/memory.h"
#include "decode/decoder.h"
#include "kest/kest.h"
#include "support/corpus.h"
#include "support/streaming_io.h"

using namespace kest_test;

namespace {

using DecoderPtr = Owned<kestDecoder, kestDecoderDestroy>;

// What a parse leaves in the decoder's output fields and in decoder->image.
struct ParseFacts {
    // The size is the one before any transform is applied: kimono.crop keeps 722x1024 although its
    // clean aperture is 385x330, and kimono.rotate90 keeps the coded 1024x722.
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    kestPixelFormat yuvFormat;
    kestRange yuvRange;
    // The three colour fields hold the numeric CICP codes. 2/2/2 means "unspecified", which is a
    // real expected value in the table and not a gap in it.
    uint16_t colorPrimaries;
    uint16_t transferCharacteristics;
    uint16_t matrixCoefficients;
    // No file in the table has an ICC profile or XMP, so this field and xmpSize check that the
    // decoder does not report one that isn't there.
    size_t iccSize;
    size_t exifSize; // the payload after the 4-byte TIFF header offset of the 'Exif' item
    size_t xmpSize;
    // This is a bit mask. In the table 2 goes with a clean aperture, 4 with a rotation and 8 with
    // a mirror, so the 13 of kimono.mirror-vertical.rotate270 is 8 + 4 + 1.
    uint32_t transformFlags;
    // The raw 'irot' value counts anti-clockwise quarter turns, which is why the rotate270 files
    // store 1 and the rotate90 files store 3. A 0 here or in imirAxis can't be told from a missing
    // property without transformFlags: kimono.mirror-vertical has axis 0 but flags 9.
    uint8_t irotAngle;
    uint8_t imirAxis;
    // Both aperture fields are 0 for a file without a clean aperture, because wholePixels turns a
    // zero denominator into 0.
    uint32_t clapWidth; // the clean aperture's width and height in whole pixels
    uint32_t clapHeight;
    // Non-zero in one row only, the Chimera file with HDR metadata, where the pair is 2000 and
    // 1500.
    uint16_t maxCLL;
    uint16_t maxPALL;
    // Set in two rows, bbb_alpha_inverted and alpha_video, which are also the two with a non-zero
    // alphaOBUSize.
    kestBool alphaPresent;
    // 1 for a still and the number of frames for a sequence. A layered still also counts as 1
    // here, until allowProgressive turns its layers into frames.
    int32_t imageCount;
    // With default settings a layered file is AVAILABLE and the others are UNAVAILABLE. The ACTIVE
    // state appears only in the second parse of EveryFileMatchesItsFacts.
    kestProgressiveState progressiveState;
    // Units per second for durationInTimescales. Stills use 1 and 1; the 95-frame Chimera sequence
    // uses 24000 and 95095, which is 1001 units per frame and about 3.96 seconds in total.
    uint64_t timescale;
    uint64_t durationInTimescales;
    // Sizes of the coded data taken from the decoder's ioStats. For a grid the colour size is the
    // sum over its cells, and for a sequence the sum over the samples of the track.
    size_t colorOBUSize;
    size_t alphaOBUSize;
};

// EXPECT_EQ on two ParseFacts needs this operator. A field added to the struct must also be added
// here, in operator<<, in factsOf and in the table rows; if it is left out here, differences in it
// go unnoticed.
bool operator==(const ParseFacts & a, const ParseFacts & b)
{
    // Covers all 25 fields, so a single difference makes the whole comparison false. Which field
    // differs has to be read from the two values printed by operator<<.
    return a.width == b.width && a.height == b.height && a.depth == b.depth && a.yuvFormat == b.yuvFormat && a.yuvRange == b.yuvRange &&
           a.colorPrimaries == b.colorPrimaries && a.transferCharacteristics == b.transferCharacteristics &&
           a.matrixCoefficients == b.matrixCoefficients && a.iccSize == b.iccSize && a.exifSize == b.exifSize && a.xmpSize == b.xmpSize &&
           a.transformFlags == b.transformFlags && a.irotAngle == b.irotAngle && a.imirAxis == b.imirAxis && a.clapWidth == b.clapWidth &&
           a.clapHeight == b.clapHeight && a.maxCLL == b.maxCLL && a.maxPALL == b.maxPALL && a.alphaPresent == b.alphaPresent &&
           a.imageCount == b.imageCount && a.progressiveState == b.progressiveState && a.timescale == b.timescale &&
           a.durationInTimescales == b.durationInTimescales && a.colorOBUSize == b.colorOBUSize && a.alphaOBUSize == b.alphaOBUSize;
}

// GoogleTest picks this up to print both sides of a failed comparison; without it the failure
// message would show the raw bytes of the struct.
std::ostream & operator<<(std::ostream & out, const ParseFacts & f)
{
    // The two uint8_t fields are converted to int because a stream prints uint8_t as a character,
    // so an angle of 3 would come out as an unprintable control code.
    return out << f.width << "x" << f.height << " depth " << f.depth << " format " << f.yuvFormat << " range " << f.yuvRange << " cicp "
               << f.colorPrimaries << "/" << f.transferCharacteristics << "/" << f.matrixCoefficients << " icc " << f.iccSize << " exif "
               << f.exifSize << " xmp " << f.xmpSize << " transforms " << f.transformFlags << " irot " << int(f.irotAngle) << " imir "
               << int(f.imirAxis) << " clap " << f.clapWidth << "x" << f.clapHeight << " clli " << f.maxCLL << "/" << f.maxPALL << " alpha "
               << f.alphaPresent << " images " << f.imageCount << " progressive " << f.progressiveState << " timescale " << f.timescale
               << " duration " << f.durationInTimescales << " obu " << f.colorOBUSize << "+" << f.alphaOBUSize;
}

// Reduces a fraction to its integer part: 771/2 gives 385. A zero denominator gives 0 and not a
// division by zero, which lets factsOf call it without first checking whether the image has a
// clean aperture.
uint32_t wholePixels(uint32_t numerator, uint32_t denominator)
{
    return denominator ? numerator / denominator : 0;
}

// Collects the facts from three places: the selected image, the decoder's own output fields and
// its I/O statistics. The tests call it only after a parse that returned KEST_RESULT_OK.
ParseFacts factsOf(const kestDecoder * decoder)
{
    const kestImage * image = decoder->image;
    // The values are matched to the fields by position, so they must stay in the declaration order
    // of ParseFacts. Swapping two neighbours of the same type, such as width and height, would
    // still compile.
    return { image->width,
             image->height,
             image->depth,
             image->yuvFormat,
             image->yuvRange,
             image->colorPrimaries,
             image->transferCharacteristics,
             image->matrixCoefficients,
             image->icc.size,
             image->exif.size,
             image->xmp.size,
             image->transformFlags,
             image->irot.angle,
             image->imir.axis,
             wholePixels(image->clap.cleanApertureWidthN, image->clap.cleanApertureWidthD),
             wholePixels(image->clap.cleanApertureHeightN, image->clap.cleanApertureHeightD),
             image->clli.maxCLL,
             image->clli.maxPALL,
             decoder->alphaPresent,
             decoder->imageCount,
             decoder->progressiveState,
             decoder->timescale,
             decoder->durationInTimescales,
             decoder->ioStats.colorOBUSize,
             decoder->ioStats.alphaOBUSize };
}

// The expectations for one file. The facts describe a parse with default settings; what a parse
// with allowProgressive should report is derived from them and from layers, so it is not written
// out a second time.
struct CorpusRow {
    const char * path; // relative to the corpus directory
    kestResult result; // of kestDecoderParse with the default settings (strict)
    int32_t layers; // with allowProgressive: the layer count of a layered image, 0 when not layered
    // Filled by position like factsOf. Values missing at the end of a row would silently become
    // zero, so a new field needs its value in every row.
    ParseFacts facts; // when the parse succeeds
};

// The short names from here to AVAILABLE exist for the table below, to keep each row on one line.
constexpr kestResult OK = KEST_RESULT_OK;
constexpr kestPixelFormat YUV444 = KEST_PIXEL_FORMAT_YUV444;
constexpr kestPixelFormat YUV422 = KEST_PIXEL_FORMAT_YUV422;
constexpr kestPixelFormat YUV420 = KEST_PIXEL_FORMAT_YUV420;
constexpr kestPixelFormat YUV400 = KEST_PIXEL_FORMAT_YUV400;
constexpr kestRange LIMITED = KEST_RANGE_LIMITED;
constexpr kestRange FULL = KEST_RANGE_FULL;
constexpr kestProgressiveState UNAVAILABLE = KEST_PROGRESSIVE_STATE_UNAVAILABLE;
// There is no short name for the ACTIVE state because the rows record default parses, in which a
// layered file only announces that progressive decoding is possible.
constexpr kestProgressiveState AVAILABLE = KEST_PROGRESSIVE_STATE_AVAILABLE;

// The facts come from the files themselves, not from this library: 'ispe', 'av1C', 'pixi',
// 'colr', 'irot', 'imir', 'clap', 'pasp', 'clli', 'auxC', 'iloc' and 'iref' as printed by
// `heif-info -d` (libheif 1.15); the colour description of items without an 'nclx' 'colr' and
// everything about the two sequences (size, format, colour, frame count, time base, duration and
// the byte totals of the packets of each track) from `ffprobe` (FFmpeg 5.1); 'a1lx', 'lsel' and
// 'imir' read from the property bytes. The byte totals of stills are the summed 'iloc' extents of
// the primary item (of every cell for a grid) and of its alpha auxiliary.
//
// Notes on particular files:
// - Every file parses with the strict defaults: each image item carries 'pixi', and the clean
//   apertures are valid.
// - apple/.../truncated_elementary_stream.avif: the primary item is the 1024x768 base layer, which
//   is complete; only the second item (not shown) points at an incomplete stream.
// - animals_00_multilayer_a1op*, *_lsel and xiph/quebec_3layer_op2 have no 'a1lx', so they are
//   not layered images for the decoder ('lsel' or 'a1op' alone pick one output).
// - microsoft/Mexico_YUV444.avif is 960x540 (its 'ispe'); the folder's ReadMe says 970x540.
// - The Microsoft files without 'nclx' (Monochrome, Summer_Nature_4k, Tomsk_with_thumbnails,
//   bbb_alpha_inverted, still_picture, reduced_still_picture_header) take their colour from the
//   AV1 sequence header; Summer_Nature_4k's says "unspecified" (2/2/2).
// - The 'imir' axis is the raw field: kimono.mirror-vertical stores 0, mirror-horizontal 1.
//
// path, result, layers, { width, height, depth, yuvFormat, yuvRange, colour primaries, transfer,
//   matrix, icc bytes, exif bytes, xmp bytes, transformFlags, irot angle, imir axis, clap width,
//   clap height, maxCLL, maxPALL, alphaPresent, imageCount, progressiveState, timescale,
//   durationInTimescales, colorOBUSize, alphaOBUSize }
// clang-format off
const CorpusRow kCorpus[] = {
    { "apple/edge_case_testing/non_compliant/truncated_elementary_stream.avif", OK, 0, { 1024, 768, 8, YUV420, FULL, 12, 13, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 122336, 0 } },
    { "apple/edge_case_testing/unknown_properties/free_property.avif", OK, 0, { 2048, 1536, 8, YUV420, FULL, 12, 13, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 2063701, 0 } },
    { "apple/edge_case_testing/unknown_properties/unknown_nonessential_property.avif", OK, 0, { 2048, 1536, 8, YUV420, FULL, 12, 13, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 2063701, 0 } },
    { "apple/multilayer_examples/animals_00_multilayer_a1lx.avif", OK, 2, { 2048, 1536, 8, YUV420, FULL, 12, 13, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, AVAILABLE, 1, 1, 1999503, 0 } },
    { "apple/multilayer_examples/animals_00_multilayer_a1op.avif", OK, 0, { 2048, 1536, 8, YUV420, FULL, 12, 13, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 1999503, 0 } },
    { "apple/multilayer_examples/animals_00_multilayer_a1op_lsel.avif", OK, 0, { 2048, 1536, 8, YUV420, FULL, 12, 13, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 1999503, 0 } },
    { "apple/multilayer_examples/animals_00_multilayer_grid_a1lx.avif", OK, 2, { 2048, 1536, 8, YUV420, FULL, 12, 13, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, AVAILABLE, 1, 1, 2306164, 0 } },
    { "apple/multilayer_examples/animals_00_multilayer_grid_lsel.avif", OK, 0, { 2048, 1536, 8, YUV420, FULL, 12, 13, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 2306164, 0 } },
    { "apple/multilayer_examples/animals_00_multilayer_lsel.avif", OK, 0, { 2048, 1536, 8, YUV420, FULL, 12, 13, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 1999503, 0 } },
    { "apple/multilayer_examples/animals_00_singlelayer.avif", OK, 0, { 2048, 1536, 8, YUV420, FULL, 12, 13, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 2063701, 0 } },
    { "link-u/fox.profile0.10bpc.yuv420.avif", OK, 0, { 1204, 800, 10, YUV420, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 64098, 0 } },
    { "link-u/fox.profile0.10bpc.yuv420.monochrome.avif", OK, 0, { 1204, 800, 10, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 56116, 0 } },
    { "link-u/fox.profile0.10bpc.yuv420.monochrome.odd-height.avif", OK, 0, { 1204, 799, 10, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 55174, 0 } },
    { "link-u/fox.profile0.10bpc.yuv420.monochrome.odd-width.avif", OK, 0, { 1203, 800, 10, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 55254, 0 } },
    { "link-u/fox.profile0.10bpc.yuv420.monochrome.odd-width.odd-height.avif", OK, 0, { 1203, 799, 10, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 54589, 0 } },
    { "link-u/fox.profile0.10bpc.yuv420.odd-height.avif", OK, 0, { 1204, 799, 10, YUV420, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 63262, 0 } },
    { "link-u/fox.profile0.10bpc.yuv420.odd-width.avif", OK, 0, { 1203, 800, 10, YUV420, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 63442, 0 } },
    { "link-u/fox.profile0.10bpc.yuv420.odd-width.odd-height.avif", OK, 0, { 1203, 799, 10, YUV420, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 62619, 0 } },
    { "link-u/fox.profile0.8bpc.yuv420.avif", OK, 0, { 1204, 800, 8, YUV420, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 63157, 0 } },
    { "link-u/fox.profile0.8bpc.yuv420.monochrome.avif", OK, 0, { 1204, 800, 8, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 55329, 0 } },
    { "link-u/fox.profile0.8bpc.yuv420.monochrome.odd-height.avif", OK, 0, { 1204, 799, 8, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 54376, 0 } },
    { "link-u/fox.profile0.8bpc.yuv420.monochrome.odd-width.avif", OK, 0, { 1203, 800, 8, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 54460, 0 } },
    { "link-u/fox.profile0.8bpc.yuv420.monochrome.odd-width.odd-height.avif", OK, 0, { 1203, 799, 8, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 53836, 0 } },
    { "link-u/fox.profile0.8bpc.yuv420.odd-height.avif", OK, 0, { 1204, 799, 8, YUV420, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 62451, 0 } },
    { "link-u/fox.profile0.8bpc.yuv420.odd-width.avif", OK, 0, { 1203, 800, 8, YUV420, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 62535, 0 } },
    { "link-u/fox.profile0.8bpc.yuv420.odd-width.odd-height.avif", OK, 0, { 1203, 799, 8, YUV420, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 61950, 0 } },
    { "link-u/fox.profile1.10bpc.yuv444.avif", OK, 0, { 1204, 800, 10, YUV444, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 74745, 0 } },
    { "link-u/fox.profile1.10bpc.yuv444.odd-height.avif", OK, 0, { 1204, 799, 10, YUV444, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 73212, 0 } },
    { "link-u/fox.profile1.10bpc.yuv444.odd-width.avif", OK, 0, { 1203, 800, 10, YUV444, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 73266, 0 } },
    { "link-u/fox.profile1.10bpc.yuv444.odd-width.odd-height.avif", OK, 0, { 1203, 799, 10, YUV444, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 72379, 0 } },
    { "link-u/fox.profile1.8bpc.yuv444.avif", OK, 0, { 1204, 800, 8, YUV444, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 73902, 0 } },
    { "link-u/fox.profile1.8bpc.yuv444.odd-height.avif", OK, 0, { 1204, 799, 8, YUV444, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 72478, 0 } },
    { "link-u/fox.profile1.8bpc.yuv444.odd-width.avif", OK, 0, { 1203, 800, 8, YUV444, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 72769, 0 } },
    { "link-u/fox.profile1.8bpc.yuv444.odd-width.odd-height.avif", OK, 0, { 1203, 799, 8, YUV444, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 71795, 0 } },
    { "link-u/fox.profile2.10bpc.yuv422.avif", OK, 0, { 1204, 800, 10, YUV422, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 68524, 0 } },
    { "link-u/fox.profile2.10bpc.yuv422.monochrome.avif", OK, 0, { 1204, 800, 10, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 56116, 0 } },
    { "link-u/fox.profile2.10bpc.yuv422.monochrome.odd-height.avif", OK, 0, { 1204, 799, 10, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 55174, 0 } },
    { "link-u/fox.profile2.10bpc.yuv422.monochrome.odd-width.avif", OK, 0, { 1203, 800, 10, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 55254, 0 } },
    { "link-u/fox.profile2.10bpc.yuv422.monochrome.odd-width.odd-height.avif", OK, 0, { 1203, 799, 10, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 54589, 0 } },
    { "link-u/fox.profile2.10bpc.yuv422.odd-height.avif", OK, 0, { 1204, 799, 10, YUV422, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 67602, 0 } },
    { "link-u/fox.profile2.10bpc.yuv422.odd-width.avif", OK, 0, { 1203, 800, 10, YUV422, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 67803, 0 } },
    { "link-u/fox.profile2.10bpc.yuv422.odd-width.odd-height.avif", OK, 0, { 1203, 799, 10, YUV422, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 66794, 0 } },
    { "link-u/fox.profile2.12bpc.yuv420.avif", OK, 0, { 1204, 800, 12, YUV420, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 64688, 0 } },
    { "link-u/fox.profile2.12bpc.yuv420.monochrome.avif", OK, 0, { 1204, 800, 12, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 56651, 0 } },
    { "link-u/fox.profile2.12bpc.yuv420.monochrome.odd-height.avif", OK, 0, { 1204, 799, 12, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 55561, 0 } },
    { "link-u/fox.profile2.12bpc.yuv420.monochrome.odd-width.avif", OK, 0, { 1203, 800, 12, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 55679, 0 } },
    { "link-u/fox.profile2.12bpc.yuv420.monochrome.odd-width.odd-height.avif", OK, 0, { 1203, 799, 12, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 54936, 0 } },
    { "link-u/fox.profile2.12bpc.yuv420.odd-height.avif", OK, 0, { 1204, 799, 12, YUV420, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 63714, 0 } },
    { "link-u/fox.profile2.12bpc.yuv420.odd-width.avif", OK, 0, { 1203, 800, 12, YUV420, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 63791, 0 } },
    { "link-u/fox.profile2.12bpc.yuv420.odd-width.odd-height.avif", OK, 0, { 1203, 799, 12, YUV420, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 63145, 0 } },
    { "link-u/fox.profile2.12bpc.yuv422.avif", OK, 0, { 1204, 800, 12, YUV422, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 69054, 0 } },
    { "link-u/fox.profile2.12bpc.yuv422.monochrome.avif", OK, 0, { 1204, 800, 12, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 56651, 0 } },
    { "link-u/fox.profile2.12bpc.yuv422.monochrome.odd-height.avif", OK, 0, { 1204, 799, 12, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 55561, 0 } },
    { "link-u/fox.profile2.12bpc.yuv422.monochrome.odd-width.avif", OK, 0, { 1203, 800, 12, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 55679, 0 } },
    { "link-u/fox.profile2.12bpc.yuv422.monochrome.odd-width.odd-height.avif", OK, 0, { 1203, 799, 12, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 54936, 0 } },
    { "link-u/fox.profile2.12bpc.yuv422.odd-height.avif", OK, 0, { 1204, 799, 12, YUV422, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 67792, 0 } },
    { "link-u/fox.profile2.12bpc.yuv422.odd-width.avif", OK, 0, { 1203, 800, 12, YUV422, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 68051, 0 } },
    { "link-u/fox.profile2.12bpc.yuv422.odd-width.odd-height.avif", OK, 0, { 1203, 799, 12, YUV422, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 67328, 0 } },
    { "link-u/fox.profile2.12bpc.yuv444.avif", OK, 0, { 1204, 800, 12, YUV444, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 75004, 0 } },
    { "link-u/fox.profile2.12bpc.yuv444.monochrome.avif", OK, 0, { 1204, 800, 12, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 56651, 0 } },
    { "link-u/fox.profile2.12bpc.yuv444.monochrome.odd-height.avif", OK, 0, { 1204, 799, 12, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 55561, 0 } },
    { "link-u/fox.profile2.12bpc.yuv444.monochrome.odd-width.avif", OK, 0, { 1203, 800, 12, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 55679, 0 } },
    { "link-u/fox.profile2.12bpc.yuv444.monochrome.odd-width.odd-height.avif", OK, 0, { 1203, 799, 12, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 54936, 0 } },
    { "link-u/fox.profile2.12bpc.yuv444.odd-height.avif", OK, 0, { 1204, 799, 12, YUV444, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 73694, 0 } },
    { "link-u/fox.profile2.12bpc.yuv444.odd-width.avif", OK, 0, { 1203, 800, 12, YUV444, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 73720, 0 } },
    { "link-u/fox.profile2.12bpc.yuv444.odd-width.odd-height.avif", OK, 0, { 1203, 799, 12, YUV444, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 72725, 0 } },
    { "link-u/fox.profile2.8bpc.yuv422.avif", OK, 0, { 1204, 800, 8, YUV422, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 67538, 0 } },
    { "link-u/fox.profile2.8bpc.yuv422.monochrome.avif", OK, 0, { 1204, 800, 8, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 55329, 0 } },
    { "link-u/fox.profile2.8bpc.yuv422.monochrome.odd-height.avif", OK, 0, { 1204, 799, 8, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 54376, 0 } },
    { "link-u/fox.profile2.8bpc.yuv422.monochrome.odd-width.avif", OK, 0, { 1203, 800, 8, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 54460, 0 } },
    { "link-u/fox.profile2.8bpc.yuv422.monochrome.odd-width.odd-height.avif", OK, 0, { 1203, 799, 8, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 53836, 0 } },
    { "link-u/fox.profile2.8bpc.yuv422.odd-height.avif", OK, 0, { 1204, 799, 8, YUV422, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 66814, 0 } },
    { "link-u/fox.profile2.8bpc.yuv422.odd-width.avif", OK, 0, { 1203, 800, 8, YUV422, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 66974, 0 } },
    { "link-u/fox.profile2.8bpc.yuv422.odd-width.odd-height.avif", OK, 0, { 1203, 799, 8, YUV422, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 66154, 0 } },
    { "link-u/hato.profile0.10bpc.yuv420.monochrome.no-cdef.no-restoration.avif", OK, 0, { 3082, 2048, 10, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 178883, 0 } },
    { "link-u/hato.profile0.10bpc.yuv420.no-cdef.no-restoration.avif", OK, 0, { 3082, 2048, 10, YUV420, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 208271, 0 } },
    { "link-u/hato.profile0.8bpc.yuv420.monochrome.no-cdef.avif", OK, 0, { 3082, 2048, 8, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 177474, 0 } },
    { "link-u/hato.profile0.8bpc.yuv420.no-cdef.avif", OK, 0, { 3082, 2048, 8, YUV420, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 207414, 0 } },
    { "link-u/hato.profile2.10bpc.yuv422.monochrome.no-cdef.no-restoration.avif", OK, 0, { 3082, 2048, 10, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 178883, 0 } },
    { "link-u/hato.profile2.10bpc.yuv422.no-cdef.no-restoration.avif", OK, 0, { 3082, 2048, 10, YUV422, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 225894, 0 } },
    { "link-u/hato.profile2.12bpc.yuv422.monochrome.avif", OK, 0, { 3082, 2048, 12, YUV400, LIMITED, 1, 13, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 231531, 0 } },
    { "link-u/hato.profile2.12bpc.yuv422.monochrome.no-cdef.no-restoration.avif", OK, 0, { 3082, 2048, 12, YUV422, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 226731, 0 } },
    { "link-u/hato.profile2.12bpc.yuv422.no-cdef.no-restoration.avif", OK, 0, { 3082, 2048, 12, YUV422, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 226731, 0 } },
    { "link-u/hato.profile2.8bpc.yuv422.monochrome.no-cdef.avif", OK, 0, { 3082, 2048, 8, YUV400, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 177474, 0 } },
    { "link-u/hato.profile2.8bpc.yuv422.no-cdef.avif", OK, 0, { 3082, 2048, 8, YUV422, LIMITED, 1, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 225881, 0 } },
    { "link-u/kimono.avif", OK, 0, { 722, 1024, 8, YUV420, LIMITED, 1, 13, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 85120, 0 } },
    { "link-u/kimono.crop.avif", OK, 0, { 722, 1024, 8, YUV420, LIMITED, 1, 13, 9, 0, 0, 0, 3, 0, 0, 385, 330, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 85120, 0 } },
    { "link-u/kimono.mirror-horizontal.avif", OK, 0, { 722, 1024, 8, YUV420, LIMITED, 1, 13, 9, 0, 0, 0, 9, 0, 1, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 84661, 0 } },
    { "link-u/kimono.mirror-vertical.avif", OK, 0, { 722, 1024, 8, YUV420, LIMITED, 1, 13, 9, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 84297, 0 } },
    { "link-u/kimono.mirror-vertical.rotate270.avif", OK, 0, { 1024, 722, 8, YUV420, LIMITED, 1, 13, 9, 0, 0, 0, 13, 1, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 85184, 0 } },
    { "link-u/kimono.mirror-vertical.rotate270.crop.avif", OK, 0, { 1024, 722, 8, YUV420, LIMITED, 1, 13, 9, 0, 0, 0, 15, 1, 0, 330, 385, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 85184, 0 } },
    { "link-u/kimono.rotate270.avif", OK, 0, { 1024, 722, 8, YUV420, LIMITED, 1, 13, 9, 0, 0, 0, 5, 1, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 84551, 0 } },
    { "link-u/kimono.rotate90.avif", OK, 0, { 1024, 722, 8, YUV420, LIMITED, 1, 13, 9, 0, 0, 0, 5, 3, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 84502, 0 } },
    { "microsoft/Chimera_10bit_cropped_to_1920x1008.avif", OK, 0, { 1920, 1080, 10, YUV420, FULL, 2, 2, 2, 0, 234, 0, 2, 0, 0, 1920, 1008, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 95279, 0 } },
    { "microsoft/Chimera_10bit_cropped_to_1920x1008_with_HDR_metadata.avif", OK, 0, { 1920, 1080, 10, YUV420, FULL, 9, 16, 10, 0, 234, 0, 2, 0, 0, 1920, 1008, 2000, 1500, 0, 1, UNAVAILABLE, 1, 1, 95279, 0 } },
    { "microsoft/Chimera_8bit_cropped_480x256.avif", OK, 0, { 480, 270, 8, YUV420, FULL, 2, 2, 2, 0, 234, 0, 2, 0, 0, 480, 256, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 37860, 0 } },
    { "microsoft/Irvine_CA.avif", OK, 0, { 480, 640, 8, YUV420, FULL, 2, 2, 2, 0, 120, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 27601, 0 } },
    { "microsoft/Mexico.avif", OK, 0, { 1920, 1080, 8, YUV420, FULL, 2, 2, 2, 0, 78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 218726, 0 } },
    { "microsoft/Mexico_YUV444.avif", OK, 0, { 960, 540, 8, YUV444, FULL, 2, 2, 2, 0, 78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 158350, 0 } },
    { "microsoft/Monochrome.avif", OK, 0, { 1280, 720, 8, YUV400, LIMITED, 1, 1, 1, 0, 66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 6979, 0 } },
    { "microsoft/Ronda_rotate90.avif", OK, 0, { 1920, 1080, 8, YUV420, FULL, 2, 2, 2, 0, 78, 0, 4, 3, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 95912, 0 } },
    { "microsoft/Summer_Nature_4k.avif", OK, 0, { 3840, 2160, 8, YUV420, LIMITED, 2, 2, 2, 0, 66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 279919, 0 } },
    { "microsoft/Summer_in_Tomsk_720p_5x4_grid.avif", OK, 0, { 6400, 2880, 8, YUV420, LIMITED, 1, 13, 6, 0, 66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 1963366, 0 } },
    { "microsoft/Tomsk_with_thumbnails.avif", OK, 0, { 1280, 720, 8, YUV420, LIMITED, 1, 13, 1, 0, 58, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 7618, 0 } },
    { "microsoft/bbb_4k.avif", OK, 0, { 3840, 2160, 8, YUV420, FULL, 2, 2, 2, 0, 212, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 30980, 0 } },
    { "microsoft/bbb_alpha_inverted.avif", OK, 0, { 3840, 2160, 8, YUV420, LIMITED, 1, 13, 1, 0, 212, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, UNAVAILABLE, 1, 1, 4508, 3202 } },
    { "microsoft/kids_720p.avif", OK, 0, { 1280, 720, 8, YUV420, FULL, 2, 2, 2, 0, 120, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 57105, 0 } },
    { "microsoft/reduced_still_picture_header.avif", OK, 0, { 1280, 720, 8, YUV420, LIMITED, 1, 13, 1, 0, 66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 7618, 0 } },
    { "microsoft/still_picture.avif", OK, 0, { 1280, 720, 8, YUV420, LIMITED, 1, 13, 1, 0, 66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 7624, 0 } },
    { "netflix-avis/Chimera-AV1-10bit-480x270.avif", OK, 0, { 480, 270, 10, YUV420, LIMITED, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 95, UNAVAILABLE, 24000, 95095, 142540, 0 } },
    { "netflix-avis/alpha_video.avif", OK, 0, { 640, 480, 8, YUV420, LIMITED, 1, 13, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 48, UNAVAILABLE, 25000, 48000, 3487, 4642 } },
    { "xiph/abandoned_filmgrain.avif", OK, 2, { 1404, 936, 8, YUV420, LIMITED, 1, 13, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, AVAILABLE, 1, 1, 141119, 0 } },
    { "xiph/fruits_2layer_thumbsize.avif", OK, 2, { 1296, 864, 8, YUV420, LIMITED, 1, 13, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, AVAILABLE, 1, 1, 35097, 0 } },
    { "xiph/quebec_3layer_op2.avif", OK, 0, { 360, 182, 8, YUV420, LIMITED, 1, 13, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, UNAVAILABLE, 1, 1, 86246, 0 } },
    { "xiph/tiger_3layer_1res.avif", OK, 3, { 1216, 832, 8, YUV420, LIMITED, 1, 13, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, AVAILABLE, 1, 1, 70551, 0 } },
    { "xiph/tiger_3layer_3res.avif", OK, 3, { 1216, 832, 8, YUV420, LIMITED, 1, 13, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, AVAILABLE, 1, 1, 64582, 0 } },
};
// clang-format on

const CorpusRow * findRow(const std::string & relativePath)
{
    // A linear search that compares the whole path exactly, including case and separators. The
    // first match wins if a path is listed twice, and the returned pointer stays valid because the
    // table is static.
    for (const CorpusRow & row : kCorpus) {
        if (relativePath == row.path) {
            return &row;
        }
    }
    // A null result means the file has no row. TableCoversTheCorpus reports that as a failure,
    // while EveryFileMatchesItsFacts passes over the file.
    return nullptr;
}

// Parses from a buffer that holds the complete file, so no waiting is involved. Both tests that
// call it declare the vector before the decoder, so the bytes outlive the decoder that was pointed
// at them.
kestResult parseFile(kestDecoder * decoder, const std::vector<uint8_t> & file)
{
    // EXPECT and not ASSERT, because a fatal assertion contains a plain return and does not
    // compile in a function that returns a value.
    EXPECT_EQ(kestDecoderSetIOMemory(decoder, file.data(), file.size()), KEST_RESULT_OK);
    return kestDecoderParse(decoder);
}

// Compares the corpus directory and the table in both directions, so that neither a newly added
// file nor a row for a removed file goes unnoticed. Nothing is parsed here.
TEST(DecoderCorpusParse, TableCoversTheCorpus)
{
    const std::vector<std::string> files = corpusFiles();
    // An empty list means the corpus is not available. The test is then skipped and not passed, so
    // the result shows that nothing was checked.
    if (files.empty()) {
        GTEST_SKIP() << "no corpus at " << corpusDirectory();
    }
    std::vector<std::string> listed;
    for (const std::string & path : files) {
        // Names are stored relative to the corpus directory, the form used in the rows, so the
        // loop over the table below can search this list directly.
        listed.push_back(corpusRelativePath(path));
        EXPECT_NE(findRow(listed.back()), nullptr) << listed.back() << " has no row";
    }
    // The reverse direction: a row whose file has disappeared or was renamed would otherwise never
    // be used, since the other tests go through the files and not through the table.
    for (const CorpusRow & row : kCorpus) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), row.path), listed.end()) << row.path << " is not in the corpus";
    }
}

// Parses each listed file twice with separate decoders, once with default settings and once with
// allowProgressive. The first result must equal the row, the second must equal the row adjusted
// for layers.
TEST(DecoderCorpusParse, EveryFileMatchesItsFacts)
{
    const std::vector<std::string> files = corpusFiles();
    if (files.empty()) {
        GTEST_SKIP() << "no corpus at " << corpusDirectory();
    }
    for (const std::string & path : files) {
        const std::string name = corpusRelativePath(path);
        // Adds the file name to each failure below, including one raised inside parseFile, which
        // doesn't know the name.
        SCOPED_TRACE(name);
        const CorpusRow * row = findRow(name);
        std::vector<uint8_t> file;
        if (!row || !readFile(path, &file)) {
            continue; // reported by TableCoversTheCorpus
        }
        DecoderPtr decoder(kestDecoderCreate());
        // A fatal assertion leaves the whole test, not just this round of the loop, so after a
        // wrong result the remaining files are not checked. The decoder's diagnostic text is
        // printed with the failure.
        ASSERT_EQ(parseFile(decoder.get(), file), row->result) << decoder->diag.error;
        // The output fields are compared only after a successful parse. A row that expects an
        // error is done once the error code has matched.
        if (row->result != KEST_RESULT_OK) {
            continue;
        }
        EXPECT_EQ(factsOf(decoder.get()), row->facts);
        // -1 means that no frame has been fetched yet. Parsing only prepares the decoder; it must
        // not move on to the first image.
        EXPECT_EQ(decoder->imageIndex, -1);
        // The duration in seconds has to agree with the two integer fields: 48000 / 25000 gives
        // 1.92 for alpha_video, and 1 / 1 gives 1 for a still. The conversion to double comes
        // before the division, otherwise 1.92 would be cut to 1.
        EXPECT_DOUBLE_EQ(decoder->duration, double(row->facts.durationInTimescales) / double(row->facts.timescale));
        EXPECT_EQ(decoder->image->yuvPlanes[0], nullptr) << "parsing decodes nothing";

        // Layered images expose one frame per layer on request; everything else stays as it was.
        DecoderPtr layered(kestDecoderCreate());
        // Must be set before the parse, since the expected imageCount and progressiveState are
        // read right after it. A new decoder is used so that nothing from the first parse carries
        // over.
        layered->allowProgressive = KEST_TRUE;
        // Compared with OK directly because rows that expect another result have already been left
        // by the continue above.
        ASSERT_EQ(parseFile(layered.get(), file), KEST_RESULT_OK) << layered->diag.error;
        // A copy, so that the changes for layered files do not touch the constant table.
        ParseFacts expected = row->facts;
        // For tiger_3layer_1res the expectation changes from 1 image and AVAILABLE to 3 images and
        // ACTIVE. With layers at 0 nothing is changed, which checks that allowProgressive has no
        // effect on files that are not layered.
        if (row->layers > 0) {
            expected.imageCount = row->layers;
            expected.progressiveState = KEST_PROGRESSIVE_STATE_ACTIVE;
        }
        // Compares all the other fields as well, so the size, the colour and the coded byte totals
        // must be the same with and without allowProgressive.
        EXPECT_EQ(factsOf(layered.get()), expected);
    }
}

// The colour description is looked for in the first 4 KiB of the first coded sample when no
// 'colr' box gives it: the only coded bytes a parse may ask for, and only then.
constexpr uint64_t kSequenceHeaderProbeLimit = 4096;

// A half-open range of file offsets: begin belongs to it and end does not, so the length is end -
// begin and a range with begin equal to end is empty.
struct ByteRange {
    uint64_t begin;
    uint64_t end;
};

// Bytes inside 'mdat' boxes that hold coded images or samples: everything there except the extents
// of items that are not AV1 images (Exif, XMP, grid and other derived-item payloads), which image
// selection reads on purpose.
std::vector<ByteRange> codedRanges(const std::vector<TopLevelBox> & boxes, const kestMeta * meta)
{
    // Starts with the full content of each 'mdat' and then cuts out the extents of the non-AV1
    // items one by one. What is left is the data that a parse should leave alone.
    std::vector<ByteRange> coded;
    for (const TopLevelBox & box : boxes) {
        if (box.type == "mdat") {
            // Begins at the content and not at the box header, so reading an 'mdat' header to step
            // over the box does not count as reading coded data.
            coded.push_back({ box.contentOffset, box.contentOffset + box.contentSize });
        }
    }
    // The test on meta sits in the loop condition, so with a null meta nothing is cut out and the
    // whole 'mdat' content counts as coded.
    for (uint32_t i = 0; meta && i < meta->items.count; ++i) {
        // The array stores pointers to items, so the element has to be dereferenced once to get
        // the item. The extents below are stored by value and need no such step.
        const kestDecoderItem * item = *kestArrayAt<kestDecoderItem *>(&meta->items, i);
        // Items stored in 'idat' are skipped because their data lies inside the 'meta' box, so
        // their extents must not be cut out of an 'mdat'. The type is a four-character code,
        // compared as exactly four bytes.
        if (item->idatStored || memcmp(item->type, "av01", 4) == 0) {
            continue;
        }
        for (uint32_t e = 0; e < item->extents.count; ++e) {
            const kestExtent * extent = kestArrayAt<kestExtent>(&item->extents, e);
            // Cutting one extent leaves up to two pieces of each range. With a range of 100 to 200
            // and an extent at 130 of 20 bytes, 100 to 130 and 150 to 200 remain; an extent that
            // covers the whole range leaves nothing.
            std::vector<ByteRange> remaining;
            for (const ByteRange & range : coded) {
                // The piece before the extent. If the extent starts beyond the range, at 300 for a
                // range of 100 to 200, the minimum keeps the range whole and the second condition
                // adds nothing.
                if (extent->offset > range.begin) {
                    remaining.push_back({ range.begin, std::min(range.end, extent->offset) });
                }
                // The piece after the extent. If the extent ends before the range begins, the
                // maximum keeps the range's own start, so the range again survives unchanged and
                // is added once.
                if (extent->offset + extent->size < range.end) {
                    remaining.push_back({ std::max(range.begin, extent->offset + extent->size), range.end });
                }
            }
            // The pieces replace the old list before the next extent is handled, so cuts add up
            // over all extents and items. Empty ranges, such as the one from an 'mdat' without
            // content, are dropped on the way.
            coded.clear();
            for (const ByteRange & range : remaining) {
                if (range.begin < range.end) {
                    coded.push_back(range);
                }
            }
        }
    }
    return coded;
}

// Whether image selection has to find the colour description in the first coded sample: a track
// source, or a primary item without an 'nclx' 'colr'.
bool colourFromSequenceHeader(const kestDecoder * decoder)
{
    // The caller must make sure that decoder->data is not null; the streaming test checks this
    // before the call.
    const kestDecoderData * data = decoder->data;
    // A track source returns before the items are looked at, so an 'nclx' on some item has no
    // influence on the answer for a sequence.
    if (data->source == KEST_DECODER_SOURCE_TRACKS) {
        return true;
    }
    for (uint32_t i = 0; i < data->meta->items.count; ++i) {
        const kestDecoderItem * item = *kestArrayAt<kestDecoderItem *>(&data->meta->items, i);
        // Only the primary item matters. A 'colr' on a thumbnail, an alpha item or a grid cell
        // does not change the answer.
        if (item->id != data->meta->primaryItemID) {
            continue;
        }
        for (uint32_t p = 0; p < item->properties.count; ++p) {
            const kestProperty * property = kestArrayAt<kestProperty>(&item->properties, p);
            // A 'colr' that carries only an ICC profile does not count, since it gives no CICP
            // codes. The search then goes on, because an item can have a second 'colr' with the
            // 'nclx' data.
            if (memcmp(property->type, "colr", 4) == 0 && property->colr.hasNCLX) {
                return false;
            }
        }
    }
    // Reached when the primary item has no 'nclx', and also when no item has the primary ID.
    return true;
}

// How many distinct bytes of the ranges the requests asked for.
uint64_t requestedBytesWithin(const std::vector<StreamingRequest> & requests, uint64_t fileSize, const std::vector<ByteRange> & ranges)
{
    // Works in two steps: first it collects the overlap of every request with every range, then it
    // measures the union of these overlaps, so that bytes requested twice are counted once.
    std::vector<ByteRange> hits;
    for (const StreamingRequest & request : requests) {
        // A request may ask for more than the file holds, so its end is cut to the file size: 4096
        // bytes at offset 900 of a 1000-byte file end at 1000. Taking the minimum before adding
        // keeps a very large size from overflowing the sum.
        const uint64_t requestEnd = request.offset + std::min(request.size, fileSize - request.offset);
        for (const ByteRange & range : ranges) {
            const uint64_t begin = std::max(request.offset, range.begin);
            const uint64_t end = std::min(requestEnd, range.end);
            // False when the request and the range do not overlap or only touch, so no empty hits
            // are stored.
            if (begin < end) {
                hits.push_back({ begin, end });
            }
        }
    }
    // The single pass below relies on this order: once the hits are sorted by their start, a later
    // hit can never add bytes that lie before an earlier one.
    std::sort(hits.begin(), hits.end(), [](const ByteRange & a, const ByteRange & b) { return a.begin < b.begin; });
    uint64_t total = 0;
    // The end of the part counted so far. Bytes below it are either counted already or lie in a
    // gap that no hit covers.
    uint64_t coveredTo = 0;
    for (const ByteRange & hit : hits) {
        // For hits of 0 to 100, 50 to 150 and 60 to 80 this adds 100, then 50 for the part from
        // 100 to 150, then nothing, which makes 150.
        const uint64_t begin = std::max(hit.begin, coveredTo);
        // Skips a hit that lies entirely inside the counted part. Without the condition the
        // unsigned subtraction would wrap around and coveredTo would move backwards.
        if (hit.end > begin) {
            total += hit.end - begin;
            coveredTo = hit.end;
        }
    }
    return total;
}

// Feeds a file through a source whose prefix grows just enough for the request it refused last.
// Each parse starts again from the first byte, and its behaviour only depends on which of its
// requests are served, so this visits every prefix length at which the outcome can change.
// Returns the final result; the source's log then holds the requests of the last parse.
kestResult parseWhileArriving(kestDecoder * decoder, StreamingIO * source, int * waits)
{
    *waits = 0;
    for (;;) {
        // The same decoder is parsed again after each wait, so this also checks that a parse
        // interrupted by missing data leaves the decoder in a state from which it can start over.
        const kestResult result = kestDecoderParse(decoder);
        // Any result other than waiting is final, errors included. The caller compares it with the
        // result for the complete file.
        if (result != KEST_RESULT_WAITING_ON_IO) {
            return result;
        }
        // Increments the caller's counter, not the pointer. The count shows that the source really
        // held data back.
        ++*waits;
        // If nothing was refused, more data can't help and the same parse would repeat forever.
        // The loop therefore stops here with a failure, recorded by ADD_FAILURE because ASSERT
        // does not work in a function that returns a value.
        if (!source->growToLastRefusal()) {
            ADD_FAILURE() << "waiting on IO although no request went past " << source->available << " bytes";
            return result;
        }
    }
}

// The reference here is a parse of the complete file from memory, not the table, so files without
// a row are tested too. Each source must lead to the same result and facts, and its request log
// must stay within the limit for coded data.
TEST(DecoderCorpusStreaming, ParseWaitsForWhatItNeedsAndNeverForTheMediaData)
{
    const std::vector<std::string> files = corpusFiles();
    if (files.empty()) {
        GTEST_SKIP() << "no corpus at " << corpusDirectory();
    }
    struct Source {
        const char * name;
        bool persistent;
        bool knownSize;
    };
    // The two configurations differ in both settings at once, so the decoder meets each value of
    // each setting without running all four combinations for every file.
    const Source sources[] = { { "persistent, known size", true, true }, { "copying, unknown size", false, false } };
    for (const std::string & path : files) {
        const std::string name = corpusRelativePath(path);
        std::vector<uint8_t> file;
        // The name is added by hand because the trace that would show it is set up only inside the
        // inner loop.
        ASSERT_TRUE(readFile(path, &file)) << name;
        DecoderPtr whole(kestDecoderCreate());
        // Kept even when it is an error: a file that fails from memory must fail with the same
        // code when it arrives in pieces.
        const kestResult wholeResult = parseFile(whole.get(), file);
        // The box list is made from the file's bytes and not taken from the decoder, so the check
        // on the requests doesn't depend on the parser being tested.
        const std::vector<TopLevelBox> boxes = topLevelBoxes(file);
        // The items come from the decoder that had the complete file. The ranges are plain offsets
        // computed once, and they hold for both sources because the file is the same.
        const std::vector<ByteRange> coded = codedRanges(boxes, whole->data ? whole->data->meta : nullptr);

        for (const Source & config : sources) {
            SCOPED_TRACE(name + " (" + config.name + ")");
            // The decoder gets source->io, while the test keeps this pointer to let the data grow
            // and to read the request log. Every use of it comes before the decoder goes out of
            // scope.
            StreamingIO * source = StreamingIO::create(file, config.persistent, config.knownSize);
            DecoderPtr decoder(kestDecoderCreate());
            kestDecoderSetIO(decoder.get(), &source->io);
            int waits = 0;
            ASSERT_EQ(parseWhileArriving(decoder.get(), source, &waits), wholeResult) << decoder->diag.error;
            // Guards the test itself: if the parse never had to wait, the data was all there from
            // the start and the repeated parsing was not exercised.
            EXPECT_GT(waits, 0) << "an empty source must make the parse wait";
            if (wholeResult == KEST_RESULT_OK) {
                // Facts are compared only after success. They must not depend on how many times
                // the parse was started again.
                EXPECT_EQ(factsOf(decoder.get()), factsOf(whole.get()));
            }

            // The allowance is 0 when the colour is known from the container and 4096 bytes when
            // it is not. microsoft/Monochrome.avif, listed above as having no 'nclx', gets 4096,
            // and so do both sequences. Without decoder data the question can't be answered, so
            // the larger limit applies.
            const uint64_t codedBytesAllowed = (!whole->data || colourFromSequenceHeader(whole.get())) ? kSequenceHeaderProbeLimit : 0;
            // The log holds the requests of the last parse, the one that ran to its end. Counting
            // distinct bytes means that asking for the same header twice does not use up the
            // allowance twice.
            EXPECT_LE(requestedBytesWithin(source->requests, file.size(), coded), codedBytesAllowed);
            // An 'mdat' after every box the walk reads is not even looked at.
            for (size_t i = 0; i < boxes.size(); ++i) {
                // Looks at the boxes after this one. In the order 'ftyp', 'mdat', 'meta' the walk
                // has to read the 'mdat' header to find 'meta', so the check doesn't apply; in the
                // order 'ftyp', 'meta', 'mdat' it does. For the last box the range is empty and
                // the answer is false.
                const bool interpretedAfter = std::any_of(boxes.begin() + i + 1, boxes.end(), [](const TopLevelBox & box) {
                    return box.type == "ftyp" || box.type == "meta" || box.type == "moov";
                });
                if (boxes[i].type != "mdat" || interpretedAfter) {
                    continue;
                }
                for (const StreamingRequest & request : source->requests) {
                    // Compares only where a request starts. The probe for the sequence header is
                    // still allowed, because it reads from the content of the box, which begins
                    // after the header.
                    EXPECT_NE(request.offset, boxes[i].offset) << "the 'mdat' header was requested";
                }
            }
        }
    }
}

} // namespace
