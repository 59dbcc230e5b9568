// kestRGBImageComputeGainMap and kestImageComputeGainMap: the gain map image and tone-map
// metadata that turn a base rendition into an alternate one (ISO 21496-1).
#include <cmath>
#include <cstring>

#include "core/diagnostics.h"
#include "core/huge_pages.h"
#include "core/memory.h"
#include "core/result.h"
#include "pixel/gain_map_compute_rows.h"
#include "pixel/row_slices.h"

namespace {

// Turns two renditions of the same size into a gain map image and its metadata, working in bands
// of 32 rows spread over threads. The passes depend on each other's results: offsets are settled
// first, then log2 gains go into full-size float planes with their extremes, then each channel's
// range is trimmed, and last the gains are normalised, converted to YUV and scaled to the
// requested size. ComputePlan carries what the passes share, while ThreadScratch gives each thread
// rows to overwrite. Bands write to their own slots, which are combined after each pass ends. The
// YUV entry point converts both images to RGB and then calls the RGB one.
constexpr float kDefaultOffset = 1.0f / 64.0f;
// Rows handed to a thread at a time: 32 rows of a 4K picture are about 0.5 MB of each rendition.
constexpr uint32_t kBandRows = 32;

void freeFloats(float * p)
{
    kestFree(p);
}
using OwnedFloats = Owned<float, freeFloats>;

void freeCounts(uint64_t * p)
{
    kestFree(p);
}
using OwnedCounts = Owned<uint64_t, freeCounts>;

void freeResults(kestResult * p)
{
    kestFree(p);
}

struct WorkingPlanes {
    // Filled for the first channels of the plan only. With a one-channel map, planes 1 and 2 stay
    // empty and plane() gives null for them.
    OwnedFloats planes[3];
    float * plane(uint32_t c) const { return planes[c].get(); }
};

// Gives every field a valid fraction before the real values are known. computeGainMap later
// replaces all of them except gainMapGamma, which stays at 1/1 and is read back for the
// normalisation. The 1/64 offsets match kDefaultOffset.
void writeStartingMetadata(kestGainMap * gainMap)
{
    for (int c = 0; c < 3; ++c) {
        gainMap->gainMapMin[c] = { 1, 1 };
        gainMap->gainMapMax[c] = { 1, 1 };
        gainMap->gainMapGamma[c] = { 1, 1 };
        gainMap->baseOffset[c] = { 1, 64 };
        gainMap->alternateOffset[c] = { 1, 64 };
    }
    gainMap->baseHdrHeadroom = { 0, 1 };
    gainMap->alternateHdrHeadroom = { 1, 1 };
    gainMap->useBaseColorSpace = KEST_TRUE;
}

// What every band of every pass reads: both renditions, the conversion into the math primaries,
// the kernels and the working planes.
struct ComputePlan {
    kestLinearRows base;
    kestLinearRows alt;
    // At most one of the two conversion flags is set, because one rendition is already in the math
    // primaries. Both stay false when the primaries are equal, and matrix is then not used.
    bool convertBase = false;
    bool convertAlt = false;
    kestMatrix3x3 matrix = {};
    // Luminance weights of the math primaries. They are used only when channels is 1, after any
    // conversion.
    float luma[3] = {};
    // 1 for a monochrome gain map, computed from luminance, or 3 for separate R, G and B gains.
    uint32_t channels = 1;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t maxThreads = 1;
    // What is added to each rendition before the ratio is taken. These must be final before
    // computeGains runs, since the same values are stored in the metadata for the decoder.
    kestGainOffsets offsets[3] = {};
    kestGainRowKernels kernels = {};
    // The gains of the whole picture, kept because their range is known only once every row has
    // been computed.
    WorkingPlanes working;
};

// Rows of each thread's own: both renditions' linear R, G, B and their luminances.
constexpr uint32_t kScratchRows = 8;
struct RowScratch {
    float * base[3];
    float * alt[3];
    float * baseLuma;
    float * altLuma;
};

// One allocation divided among the threads and used by one pass after another. Its contents do not
// survive from row to row or from pass to pass, so each band function has to fill the rows it
// reads.
class ThreadScratch
{
public:
    bool allocate(uint32_t threads, uint32_t width)
    {
        width_ = width;
        // The product is formed in 64 bits, because threads * 8 * width * 4 may not fit in 32.
        rows_.reset(static_cast<float *>(kestAllocU64(static_cast<uint64_t>(threads) * kScratchRows * width * sizeof(float))));
        return rows_.get() != nullptr;
    }
    // Finds a thread's eight rows by arithmetic alone. With width 100, thread 1 starts at float
    // 800: its base rows are at 800, 900 and 1000, its alternate rows at 1100, 1200 and 1300, and
    // the luminances at 1400 and 1500. The thread index must be below the count given to
    // allocate().
    RowScratch rows(uint32_t thread) const
    {
        float * p = rows_.get() + static_cast<size_t>(thread) * kScratchRows * width_;
        RowScratch s;
        for (int c = 0; c < 3; ++c) {
            s.base[c] = p + static_cast<size_t>(c) * width_;
            s.alt[c] = p + static_cast<size_t>(3 + c) * width_;
        }
        s.baseLuma = p + static_cast<size_t>(6) * width_;
        s.altLuma = p + static_cast<size_t>(7) * width_;
        return s;
    }

private:
    OwnedFloats rows_;
    uint32_t width_ = 0;
};

// Rounds up so that a short last band has a slot too: a height of 70 gives (70 + 31) / 32 = 3
// bands, of 32, 32 and 6 rows.
uint32_t bandCount(uint32_t height)
{
    return (height + kBandRows - 1) / kBandRows;
}

// Where the converted rendition goes below zero in the math primaries, its offset grows (up to
// 0.1) so that the log ratio stays defined. Each band keeps its minima; they are combined in row
// order.
struct OffsetsJob {
    const ComputePlan * plan;
    const ThreadScratch * scratch;
    // Written without locks, since a band touches only its own three floats.
    float * bandMinima; // three per band
};

// Reads only the rendition that needs conversion and converts it in the thread's base rows, even
// when it is the alternate one. Nothing is kept but the minima, so computeGainsBand reads and
// converts the same rows again.
void findMinimaBand(void * context, uint32_t thread, uint32_t firstRow, uint32_t rowCount)
{
    const OffsetsJob & job = *static_cast<const OffsetsJob *>(context);
    const ComputePlan & plan = *job.plan;
    const RowScratch s = job.scratch->rows(thread);
    const kestLinearRows & converted = plan.convertAlt ? plan.alt : plan.base;
    // Dividing the first row by kBandRows gives the band's slot, which holds because bands start
    // at multiples of kBandRows. The other band functions find their slots in the same way.
    float * minimum = job.bandMinima + static_cast<size_t>(firstRow / kBandRows) * 3;
    for (uint32_t y = firstRow; y < firstRow + rowCount; ++y) {
        converted.read(y, s.base);
        plan.kernels.convert(s.base, plan.width, plan.matrix);
        for (int c = 0; c < 3; ++c) {
            for (uint32_t x = 0; x < plan.width; ++x) {
                // The slot starts at zero, so it ends at zero or below. A NaN sample fails the
                // comparison and leaves the minimum as it was.
                minimum[c] = s.base[c][x] < minimum[c] ? s.base[c][x] : minimum[c];
            }
        }
    }
}

// A matrix without negative entries keeps non-negative light non-negative (every product and
// sum of non-negative values is): the converted minimum is then 0 and no offset grows.
bool conversionStaysNonNegative(const ComputePlan & plan)
{
    const kestLinearRows & converted = plan.convertAlt ? plan.alt : plan.base;
    if (!converted.neverNegative()) {
        return false;
    }
    for (const auto & row : plan.matrix) {
        for (double m : row) {
            // Written as a negated comparison so that a NaN entry also counts as not proven and
            // the minima are measured.
            if (!(m >= 0.0)) {
                return false;
            }
        }
    }
    return true;
}

// Runs the minima pass and then adjusts the offsets of the converted rendition only; the other one
// keeps its defaults. It has to run after the matrix is built and before computeGains uses the
// offsets.
kestResult widenOffsets(ComputePlan * plan, const ThreadScratch & scratch)
{
    const uint32_t bands = bandCount(plan->height);
    OwnedFloats bandMinima(static_cast<float *>(kestAllocU64(static_cast<uint64_t>(bands) * 3 * sizeof(float))));
    if (!bandMinima) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // Zero is the neutral start: a channel that never goes negative reports 0 and its offset is
    // left alone.
    for (uint32_t i = 0; i < bands * 3; ++i) {
        bandMinima.get()[i] = 0.0f;
    }
    OffsetsJob job = { plan, &scratch, bandMinima.get() };
    kestRunRowBands(plan->height, kBandRows, plan->maxThreads, findMinimaBand, &job);
    for (int c = 0; c < 3; ++c) {
        float minimum = 0.0f;
        for (uint32_t band = 0; band < bands; ++band) {
            const float bandMinimum = bandMinima.get()[band * 3 + c];
            minimum = bandMinimum < minimum ? bandMinimum : minimum;
        }
        float & offset = plan->convertAlt ? plan->offsets[c].alternate : plan->offsets[c].base;
        // Ignores dips as small as rounding noise. A minimum of -0.02 takes the default 0.015625
        // to 0.035625, while a minimum of -0.2 would give 0.215625 and is capped at 0.1.
        if (minimum < -1e-10f) {
            const float widened = offset - minimum;
            offset = widened < 0.1f ? widened : 0.1f;
        }
    }
    return KEST_RESULT_OK;
}

// The log2 gains of every pixel into the working planes, and per band and channel the brightest
// values and the gain extremes.
struct GainsJob {
    const ComputePlan * plan;
    const ThreadScratch * scratch;
    // Points to arrays of three, so it is indexed as bandStats[band][channel]. A one-channel map
    // uses only channel 0 of each band.
    kestGainRowStats (*bandStats)[3];
};

// Produces the gains row by row: read both renditions, convert at most one, then take the ratio
// per channel or of the luminances. The conversion must come before the luminance, whose weights
// belong to the math primaries.
void computeGainsBand(void * context, uint32_t thread, uint32_t firstRow, uint32_t rowCount)
{
    const GainsJob & job = *static_cast<const GainsJob *>(context);
    const ComputePlan & plan = *job.plan;
    const RowScratch s = job.scratch->rows(thread);
    kestGainRowStats * stats = job.bandStats[firstRow / kBandRows];
    for (uint32_t y = firstRow; y < firstRow + rowCount; ++y) {
        plan.base.read(y, s.base);
        plan.alt.read(y, s.alt);
        if (plan.convertBase) {
            plan.kernels.convert(s.base, plan.width, plan.matrix);
        }
        if (plan.convertAlt) {
            plan.kernels.convert(s.alt, plan.width, plan.matrix);
        }
        // Computed as size_t because a pixel index can pass 32 bits: row 69999 of a picture 70000
        // wide starts near 4.9 billion.
        const size_t rowStart = static_cast<size_t>(y) * plan.width;
        if (plan.channels == 1) {
            plan.kernels.luma(s.base, plan.width, plan.luma, s.baseLuma);
            plan.kernels.luma(s.alt, plan.width, plan.luma, s.altLuma);
            // Luminance is formed with the math primaries' weights and uses the offsets of channel
            // 0, and the statistics go to channel 0 alone.
            plan.kernels.gains(s.baseLuma, s.altLuma, plan.width, plan.offsets[0], plan.working.plane(0) + rowStart, &stats[0]);
            continue;
        }
        for (uint32_t c = 0; c < 3; ++c) {
            plan.kernels.gains(s.base[c], s.alt[c], plan.width, plan.offsets[c], plan.working.plane(c) + rowStart, &stats[c]);
        }
    }
}

// The brightest values are taken over all channels together, as there is one headroom per
// rendition, while the gain extremes are kept per channel.
struct GainSummary {
    // Starting at 1 keeps the headroom from going below zero: a rendition that never exceeds 1.0
    // gets log2(1) = 0.
    float maxBase = 1.0f;
    float maxAlt = 1.0f;
    float low[3] = {};
    float high[3] = {};
};

// Runs the gain pass over all bands and reduces their statistics into summary. The working planes
// of every channel in use must already be allocated.
kestResult computeGains(const ComputePlan & plan, const ThreadScratch & scratch, GainSummary * summary)
{
    const uint32_t bands = bandCount(plan.height);
    // Held as a raw pointer and released by hand at the end, so a new early return after this
    // allocation would have to free it as well.
    kestGainRowStats (*bandStats)[3] = static_cast<kestGainRowStats (*)[3]>(kestAllocU64(static_cast<uint64_t>(bands) * sizeof(kestGainRowStats[3])));
    if (!bandStats) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    for (uint32_t band = 0; band < bands; ++band) {
        for (kestGainRowStats & s : bandStats[band]) {
            // Neutral starting values: 1.0 for the two brightest values, and infinities for low
            // and high so that the first finite gain replaces both.
            s = { 1.0f, 1.0f, INFINITY, -INFINITY };
        }
    }
    GainsJob job = { &plan, &scratch, bandStats };
    kestRunRowBands(plan.height, kBandRows, plan.maxThreads, computeGainsBand, &job);
    for (uint32_t c = 0; c < plan.channels; ++c) {
        float low = INFINITY;
        float high = -INFINITY;
        for (uint32_t band = 0; band < bands; ++band) {
            const kestGainRowStats & s = bandStats[band][c];
            summary->maxBase = s.maxBase > summary->maxBase ? s.maxBase : summary->maxBase;
            summary->maxAlt = s.maxAlt > summary->maxAlt ? s.maxAlt : summary->maxAlt;
            low = s.low < low ? s.low : low;
            high = s.high > high ? s.high : high;
        }
        // log2f is monotonic: the extreme ratios give the extreme gains as log2f gives them.
        summary->low[c] = plan.kernels.statsHoldRatios ? log2f(low) : low;
        // Kernels that keep ratios in their statistics spare a logarithm per comparison. A largest
        // ratio of 8 then becomes a gain of 3 here, while the other kernels already report 3.
        summary->high[c] = plan.kernels.statsHoldRatios ? log2f(high) : high;
    }
    kestFree(bandStats);
    return KEST_RESULT_OK;
}

// The outlier-trimmed range of one channel's stored gains times sign, whose extremes are known:
// each thread counts its bands into buckets of its own, and the counts are added.
struct BucketJob {
    kestFillBucketsFunction fill;
    const float * plane;
    uint32_t width;
    float sign;
    float low;
    float high;
    uint32_t bucketCount;
    // Blocks are per thread rather than per band: a thread adds to the same block for every band
    // it takes, and since counts are sums, it does not matter which bands it got.
    uint64_t * buckets; // bucketCount per thread
};

void fillBucketsBand(void * context, uint32_t thread, uint32_t firstRow, uint32_t rowCount)
{
    const BucketJob & job = *static_cast<const BucketJob *>(context);
    for (uint32_t y = firstRow; y < firstRow + rowCount; ++y) {
        job.fill(job.plane + static_cast<size_t>(y) * job.width, job.width, job.sign, job.low, job.high, job.bucketCount,
                 job.buckets + static_cast<size_t>(thread) * job.bucketCount);
    }
}

// Narrows [low, high] so that a few extreme pixels do not stretch the range the whole map is
// quantized over. It works in three steps: count the gains into buckets, merge the threads'
// counts, and let kestGainMapTrimRange choose the new ends. low and high must already have sign
// applied, because the gains are multiplied by it as they are counted.
kestResult trimRange(const ComputePlan & plan, uint32_t c, float sign, float low, float high, float * outMin, float * outMax)
{
    *outMin = low;
    *outMax = high;
    const int allowed = kestGainMapAllowedOutliers(static_cast<uint64_t>(plan.width) * plan.height);
    const uint32_t bucketCount = kestGainMapBucketCount(low, high, allowed);
    // No buckets means there is nothing to trim, and the full range set above stands.
    if (bucketCount == 0) {
        return KEST_RESULT_OK;
    }
    // Asked with the same height, band size and thread limit as the run below, so that each thread
    // index passed to the band function has a block. The scratch rows and the band images are
    // sized by the same call.
    const uint32_t threads = kestRowBandThreadCount(plan.height, kBandRows, plan.maxThreads);
    OwnedCounts buckets(static_cast<uint64_t *>(kestAllocU64(static_cast<uint64_t>(threads) * bucketCount * sizeof(uint64_t))));
    if (!buckets) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // The counters are only ever added to, so they have to start at zero.
    memset(buckets.get(), 0, static_cast<size_t>(threads) * bucketCount * sizeof(uint64_t));
    BucketJob job = { plan.kernels.fillBuckets, plan.working.plane(c), plan.width, sign, low, high, bucketCount, buckets.get() };
    kestRunRowBands(plan.height, kBandRows, plan.maxThreads, fillBucketsBand, &job);
    // Adds the other threads' blocks into the first one, which is why the loop starts at 1. Only
    // the first bucketCount entries are passed on.
    for (uint32_t t = 1; t < threads; ++t) {
        for (uint32_t i = 0; i < bucketCount; ++i) {
            buckets.get()[i] += buckets.get()[static_cast<size_t>(t) * bucketCount + i];
        }
    }
    kestGainMapTrimRange(buckets.get(), bucketCount, allowed, low, high, outMin, outMax);
    return KEST_RESULT_OK;
}

// Samples in [0, 1] into one row of an interleaved 8-bit image, quantized as kestSetRGBAPixel
// does (trunc(v * 255 + 0.5)); alpha opaque.
void writeRow8(uint8_t * row, uint32_t width, const kestRGBChannelLayout & layout, bool hasAlpha, const float * const sources[3])
{
    const uint32_t offsets[3] = { layout.offsetBytesR, layout.offsetBytesG, layout.offsetBytesB };
    for (int c = 0; c < 3; ++c) {
        uint8_t * out = row + offsets[c];
        for (uint32_t x = 0; x < width; ++x) {
            out[static_cast<size_t>(x) * layout.pixelBytes] = static_cast<uint8_t>(static_cast<uint32_t>(sources[c][x] * layout.maxChannelF + 0.5f));
        }
    }
    if (hasAlpha) {
        for (uint32_t x = 0; x < width; ++x) {
            row[static_cast<size_t>(x) * layout.pixelBytes + layout.offsetBytesA] = 255;
        }
    }
}

// Band-high RGB images of each thread's own, through which the gain map image is converted a
// band at a time while its rows are still in cache.
class BandRGBImages
{
public:
    // Frees only the images counted as allocated; the rest of the array was never given pixels.
    ~BandRGBImages()
    {
        for (uint32_t t = 0; t < count_; ++t) {
            kestRGBImageFreePixels(&images_[t]);
        }
    }
    // Sets up one image per thread, no taller than a band or than the picture itself. threads must
    // not exceed kMaxRowSlices, the size of the array.
    kestResult allocate(const kestImage * image, uint32_t threads)
    {
        // count_ moves on only after an allocation succeeds, so an early return leaves it at the
        // number of images the destructor has to free.
        for (; count_ < threads; ++count_) {
            kestRGBImageSetDefaults(&images_[count_], image);
            images_[count_].height = image->height < kBandRows ? image->height : kBandRows;
            KEST_CHECK_RESULT(kestRGBImageAllocatePixels(&images_[count_]));
        }
        return KEST_RESULT_OK;
    }
    const kestRGBImage & image(uint32_t thread) const { return images_[thread]; }

private:
    kestRGBImage images_[kMaxRowSlices] = {};
    uint32_t count_ = 0;
};

// The normalised gains of a band as RGB pixels, converted into the band's rows of the gain map
// image (at the base size). Each band keeps its result; the first failure in row order counts.
struct SamplesJob {
    const ComputePlan * plan;
    const ThreadScratch * scratch;
    const kestGainNormalisation * normalisation; // per channel
    const BandRGBImages * bandImages;
    const kestRGBChannelLayout * layout;
    const kestImage * image;
    kestResult * bandResults;
};

// Takes a band from stored gains to finished YUV rows: normalise into the thread's rows, pack as
// RGB, then convert through a view of the gain map image. Packing has three routes, chosen by
// pixel format: the four-byte kernel, plain bytes, and kestSetRGBAPixel for everything else.
void writeSamplesBand(void * context, uint32_t thread, uint32_t firstRow, uint32_t rowCount)
{
    const SamplesJob & job = *static_cast<const SamplesJob *>(context);
    const ComputePlan & plan = *job.plan;
    // A copy of the descriptor that still points at the thread's pixels. Only the copy's height is
    // changed, so a last band of 6 rows does not shorten the image for later use.
    kestRGBImage band = job.bandImages->image(thread);
    band.height = rowCount;
    const kestRGBImage * rgb = &band;
    const kestRGBChannelLayout & layout = *job.layout;
    // The byte route needs each channel in a byte of its own. RGB 565 packs its channels together
    // and gray formats have no separate R, G and B, so both take the general route.
    const bool bytes = !rgb->isFloat && layout.channelBytes == 1 && rgb->format != KEST_RGB_FORMAT_RGB_565 && !kestRGBFormatIsGray(rgb->format);
    const bool hasAlpha = kestRGBFormatHasAlpha(rgb->format);
    // The kernel writes R, G, B and alpha of four-byte pixels together, and the chosen kernel set
    // may not have one.
    const bool fourBytes = bytes && hasAlpha && layout.pixelBytes == 4 && plan.kernels.writeGains8x4;
    // One channel: the same plane and normalisation in R, G and B.
    const uint32_t channel[3] = { 0, plan.channels == 3 ? 1u : 0u, plan.channels == 3 ? 2u : 0u };
    const kestGainNormalisation * const normalisation[3] = { &job.normalisation[channel[0]], &job.normalisation[channel[1]], &job.normalisation[channel[2]] };
    const uint32_t offsets[4] = { layout.offsetBytesR, layout.offsetBytesG, layout.offsetBytesB, layout.offsetBytesA };
    const RowScratch s = job.scratch->rows(thread);
    // The base rows are free to reuse here because the renditions are no longer read. For one
    // channel, all three pointers name the same row.
    const float * const samples[3] = { s.base[channel[0]], s.base[channel[1]], s.base[channel[2]] };
    for (uint32_t y = firstRow; y < firstRow + rowCount; ++y) {
        const size_t rowStart = static_cast<size_t>(y) * plan.width;
        // The thread's image holds a single band, so its rows count from firstRow, while the gains
        // are indexed by the row in the whole picture.
        uint8_t * row = rgb->pixels + static_cast<size_t>(y - firstRow) * rgb->rowBytes;
        const float * const gains[3] = { plan.working.plane(channel[0]) + rowStart, plan.working.plane(channel[1]) + rowStart,
                                         plan.working.plane(channel[2]) + rowStart };
        // The kernel returns how many pixels it wrote, which may be fewer than the width. If it
        // did 1000 of 1003, the code below finishes the last 3, and with no kernel it does the
        // whole row.
        const uint32_t done = fourBytes ? plan.kernels.writeGains8x4(gains, plan.width, normalisation, offsets, row) : 0;
        const uint32_t rest = plan.width - done;
        // Normalises only what is left, and stores it from index 0 of the scratch row. Sample x
        // therefore belongs to pixel done + x, which is why the writes below are shifted by done.
        for (uint32_t c = 0; c < plan.channels; ++c) {
            kestNormaliseGainsRow(gains[c] + done, rest, *normalisation[c], s.base[c]);
        }
        if (bytes) {
            writeRow8(row + static_cast<size_t>(done) * layout.pixelBytes, rest, layout, hasAlpha, samples);
            continue;
        }
        for (uint32_t x = 0; x < rest; ++x) {
            const float rgba[4] = { samples[0][x], samples[1][x], samples[2][x], 1.0f };
            kestSetRGBAPixel(rgb, &layout, done + x, y - firstRow, rgba);
        }
    }
    // Bands start on even rows, so 4:2:0 chroma averages the same row pairs as over the whole image.
    kestImage view;
    memset(&view, 0, sizeof(view));
    const kestCropRect rect = { 0, firstRow, plan.width, rowCount };
    // The view refers to this band's rows within the shared planes. Bands cover separate rows, so
    // threads can convert into the same image at once.
    kestResult result = kestImageSetViewRect(&view, job.image, &rect);
    if (result == KEST_RESULT_OK) {
        result = kestImageRGBToYUV(&view, rgb);
    }
    // Stored rather than returned, because a band function has no return value. encodeGainMapImage
    // looks at the results once all bands have run.
    job.bandResults[firstRow / kBandRows] = result;
}

// The normalised gains into the gain map image's YUV planes, at the base size.
kestResult encodeGainMapImage(kestImage * image, const ComputePlan & plan, const ThreadScratch & scratch, const kestGainNormalisation normalisation[3],
                              kestDiagnostics * diag)
{
    // Never given pixels: it only supplies the default format and the channel layout, which the
    // threads' band images share because their defaults come from the same image.
    kestRGBImage rgb;
    kestRGBImageSetDefaults(&rgb, image);
    // The planes the whole image's conversion would allocate, alpha included when the RGB pixels
    // carry it, so that each band's view writes into them.
    const bool keepAlpha = kestRGBFormatHasAlpha(rgb.format) && !rgb.ignoreAlpha;
    KEST_CHECK_RESULT(kestImageAllocatePlanes(image, keepAlpha ? KEST_PLANES_ALL : KEST_PLANES_YUV));
    BandRGBImages bandImages;
    KEST_CHECK_RESULT(bandImages.allocate(image, kestRowBandThreadCount(plan.height, kBandRows, plan.maxThreads)));
    kestRGBChannelLayout layout;
    if (!kestPrepareRGBChannelLayout(&rgb, &layout)) {
        kestDiagnosticsPrintf(diag, "Unsupported RGB color space");
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    const uint32_t bands = bandCount(plan.height);
    // Left uninitialised, as every band stores its own result before the loop below reads it.
    Owned<kestResult, freeResults> bandResults(static_cast<kestResult *>(kestAllocU64(static_cast<uint64_t>(bands) * sizeof(kestResult))));
    if (!bandResults) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    SamplesJob job = { &plan, &scratch, normalisation, &bandImages, &layout, image, bandResults.get() };
    kestRunRowBands(plan.height, kBandRows, plan.maxThreads, writeSamplesBand, &job);
    for (uint32_t band = 0; band < bands; ++band) {
        KEST_CHECK_RESULT(bandResults.get()[band]);
    }
    return KEST_RESULT_OK;
}

// Metadata always has three channels, so for a one-channel map the range of channel 0 is written
// to all three. A value that cannot be expressed as a fraction makes the whole call fail, possibly
// with some fields already updated.
kestResult storeFractions(kestGainMap * gainMap, const float gainMin[3], const float gainMax[3], const kestGainOffsets offsets[3], uint32_t channels)
{
    for (int c = 0; c < 3; ++c) {
        const int k = channels == 3 ? c : 0;
        if (!kestDoubleToSignedFraction(gainMin[k], &gainMap->gainMapMin[c]) || !kestDoubleToSignedFraction(gainMax[k], &gainMap->gainMapMax[c]) ||
            !kestDoubleToSignedFraction(offsets[c].alternate, &gainMap->alternateOffset[c]) ||
            !kestDoubleToSignedFraction(offsets[c].base, &gainMap->baseOffset[c])) {
            return KEST_RESULT_INVALID_ARGUMENT;
        }
    }
    return KEST_RESULT_OK;
}

// Chooses the kernels first, because both row readers are initialised with them. If the base
// reader fails, the alternate one is not tried. Size and thread limit come from the base
// rendition, which is why the public function checks beforehand that the sizes match.
kestResult preparePlan(ComputePlan * plan,
                       const kestRGBImage * baseRgb,
                       kestTransferCharacteristics baseTransfer,
                       const kestRGBImage * altRgb,
                       kestTransferCharacteristics altTransfer,
                       kestDiagnostics * diag)
{
    // The exact path calls log2f for every gain; the rest is the same bits either way.
    plan->kernels = kestChooseGainRowKernels(baseRgb->avoidAcceleratedPaths != 0, kestCpuFeaturesDetect());
    kestResult result = plan->base.init(baseRgb, baseTransfer, plan->kernels);
    if (result == KEST_RESULT_OK) {
        result = plan->alt.init(altRgb, altTransfer, plan->kernels);
    }
    if (result == KEST_RESULT_NOT_IMPLEMENTED) {
        kestDiagnosticsPrintf(diag, "Unsupported RGB color space");
    }
    plan->width = baseRgb->width;
    plan->height = baseRgb->height;
    plan->maxThreads = baseRgb->maxThreads;
    return result;
}

// Runs the passes in order and fills gainMap as the values become known, so a failure can leave
// its metadata partly written. The image keeps its requested size until encoding starts and gets
// it back if encoding or scaling fails.
kestResult computeGainMap(const kestRGBImage * baseRgb,
                          kestColorPrimaries basePrimaries,
                          kestTransferCharacteristics baseTransfer,
                          const kestRGBImage * altRgb,
                          kestColorPrimaries altPrimaries,
                          kestTransferCharacteristics altTransfer,
                          kestGainMap * gainMap,
                          kestDiagnostics * diag)
{
    kestColorPrimaries mathPrimaries;
    KEST_CHECK_RESULT(kestChooseGainMapMathPrimaries(basePrimaries, altPrimaries, &mathPrimaries));
    ComputePlan plan;
    KEST_CHECK_RESULT(preparePlan(&plan, baseRgb, baseTransfer, altRgb, altTransfer, diag));

    const uint64_t count = static_cast<uint64_t>(plan.width) * plan.height;
    // Keeps the byte size below from wrapping: 2^62 floats of 4 bytes are exactly 2^64 bytes.
    if (count >= (1ull << 62)) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    plan.channels = gainMap->image->yuvFormat == KEST_PIXEL_FORMAT_YUV400 ? 1 : 3;
    for (uint32_t c = 0; c < plan.channels; ++c) {
        plan.working.planes[c].reset(static_cast<float *>(kestAllocLarge(count * sizeof(float))));
        if (!plan.working.plane(c)) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
    }
    ThreadScratch scratch;
    if (!scratch.allocate(kestRowBandThreadCount(plan.height, kBandRows, plan.maxThreads), plan.width)) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }

    writeStartingMetadata(gainMap);
    gainMap->useBaseColorSpace = mathPrimaries == basePrimaries ? KEST_TRUE : KEST_FALSE;
    kestLumaCoefficientsFromPrimaries(mathPrimaries, plan.luma);
    for (kestGainOffsets & offsets : plan.offsets) {
        offsets = { kDefaultOffset, kDefaultOffset };
    }
    // With equal primaries both renditions are already comparable, so there is no matrix and the
    // offsets stay at 1/64.
    if (basePrimaries != altPrimaries) {
        // The rendition not in the math primaries is converted into them.
        plan.convertAlt = gainMap->useBaseColorSpace != 0;
        plan.convertBase = !plan.convertAlt;
        const bool built = plan.convertAlt ? kestRGBToRGBMatrix(altPrimaries, basePrimaries, plan.matrix)
                                           : kestRGBToRGBMatrix(basePrimaries, altPrimaries, plan.matrix);
        if (!built) {
            kestDiagnosticsPrintf(diag, "Unsupported RGB color space conversion");
            return KEST_RESULT_NOT_IMPLEMENTED;
        }
        if (!conversionStaysNonNegative(plan)) {
            KEST_CHECK_RESULT(widenOffsets(&plan, scratch));
        }
    }

    GainSummary summary;
    KEST_CHECK_RESULT(computeGains(plan, scratch, &summary));
    // Headroom is the log2 of the brightest linear value: a peak of 4.0 gives 2 stops. As the
    // maxima start at 1, the result is not negative and suits an unsigned fraction.
    const double baseHeadroom = log2(summary.maxBase > 1e-10f ? summary.maxBase : 1e-10f);
    const double altHeadroom = log2(summary.maxAlt > 1e-10f ? summary.maxAlt : 1e-10f);
    if (!kestDoubleToUnsignedFraction(baseHeadroom, &gainMap->baseHdrHeadroom) ||
        !kestDoubleToUnsignedFraction(altHeadroom, &gainMap->alternateHdrHeadroom)) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    // Stops an empty picture before trimming: with no bands, the extremes would still be infinite.
    if (count == 0) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    // The base is the brighter rendition when altHeadroom < baseHeadroom: the map then holds
    // log2(base / alternate), the stored gains negated as they are read.
    const float sign = altHeadroom < baseHeadroom ? -1.0f : 1.0f;
    float gainMin[3] = {};
    float gainMax[3] = {};
    for (uint32_t c = 0; c < plan.channels; ++c) {
        // Negating a range also swaps its ends. Stored gains from -3 to 0.5 become -0.5 to 3 when
        // sign is -1, so low comes from the old high.
        const float low = sign < 0.0f ? -summary.high[c] : summary.low[c];
        const float high = sign < 0.0f ? -summary.low[c] : summary.high[c];
        KEST_CHECK_RESULT(trimRange(plan, c, sign, low, high, &gainMin[c], &gainMax[c]));
    }
    KEST_CHECK_RESULT(storeFractions(gainMap, gainMin, gainMax, plan.offsets, plan.channels));
    kestGainNormalisation normalisation[3];
    for (uint32_t c = 0; c < plan.channels; ++c) {
        // A flat map, where every gain is equal, gets a range of exactly 0, which the
        // normalisation has to handle without dividing by it. Gains from -0.5 to 3 give 3.5.
        const float range = gainMax[c] - gainMin[c] > 0.0f ? gainMax[c] - gainMin[c] : 0.0f;
        normalisation[c] = { sign, gainMin[c], gainMax[c], range, kestUnsignedFractionToFloat(gainMap->gainMapGamma[c]) };
    }

    kestImage * image = gainMap->image;
    const uint32_t requestedWidth = image->width;
    const uint32_t requestedHeight = image->height;
    // The gains exist at the base size, so the image takes that size for encoding and is scaled
    // only afterwards. Its old planes are released because they may not match the new dimensions.
    image->width = plan.width;
    image->height = plan.height;
    kestImageFreePlanes(image, KEST_PLANES_ALL);
    kestResult result = encodeGainMapImage(image, plan, scratch, normalisation, diag);
    if (result == KEST_RESULT_OK && (requestedWidth != plan.width || requestedHeight != plan.height)) {
        result = kestImageScale(image, requestedWidth, requestedHeight, diag);
    }
    if (result != KEST_RESULT_OK) {
        image->width = requestedWidth;
        image->height = requestedHeight;
    }
    return result;
}

// Checks the fields the caller must set to say what kind of map is wanted; planes are not
// required. The format test is a range, so it relies on the supported formats lying between these
// two enum values.
bool describesGainMapImage(const kestImage * image)
{
    return image->width != 0 && image->height != 0 && image->depth != 0 && image->yuvFormat >= KEST_PIXEL_FORMAT_YUV444 &&
           image->yuvFormat <= KEST_PIXEL_FORMAT_YUV400;
}

} // namespace

extern "C" {

// Checks the arguments and then hands over to computeGainMap. Calls rejected by these checks leave
// gainMap as it was, while a later failure frees the image's planes, including any the caller had
// put there.
kestResult kestRGBImageComputeGainMap(const kestRGBImage * baseRgbImage,
                                      kestColorPrimaries baseColorPrimaries,
                                      kestTransferCharacteristics baseTransferCharacteristics,
                                      const kestRGBImage * altRgbImage,
                                      kestColorPrimaries altColorPrimaries,
                                      kestTransferCharacteristics altTransferCharacteristics,
                                      kestGainMap * gainMap,
                                      kestDiagnostics * diag)
{
    kestDiagnosticsClearError(diag);
    if (!baseRgbImage || !altRgbImage || !gainMap || !gainMap->image) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    if (baseRgbImage->width != altRgbImage->width || baseRgbImage->height != altRgbImage->height) {
        kestDiagnosticsPrintf(diag, "Both images should have the same dimensions");
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    if (!describesGainMapImage(gainMap->image)) {
        kestDiagnosticsPrintf(diag, "gainMap->image should be non null with desired width, height, depth and yuvFormat set");
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    const kestResult result = computeGainMap(baseRgbImage, baseColorPrimaries, baseTransferCharacteristics, altRgbImage, altColorPrimaries,
                                             altTransferCharacteristics, gainMap, diag);
    if (result != KEST_RESULT_OK) {
        kestImageFreePlanes(gainMap->image, KEST_PLANES_ALL);
    }
    return result;
}

// Converts both images to default-format RGB and passes them on with their own primaries and
// transfer functions. The steps are chained on result, so the first failure skips the rest but
// still reaches the two frees at the end.
kestResult kestImageComputeGainMap(const kestImage * baseImage, const kestImage * altImage, kestGainMap * gainMap, kestDiagnostics * diag)
{
    kestDiagnosticsClearError(diag);
    if (!baseImage || !altImage || !gainMap) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    // Colour is described to the computation by primaries and transfer characteristics alone, so a
    // profile would have to be ignored; such images are refused instead.
    if (baseImage->icc.size != 0 || altImage->icc.size != 0) {
        kestDiagnosticsPrintf(diag, "Computing gain maps for images with ICC profiles is not supported");
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    if (baseImage->width != altImage->width || baseImage->height != altImage->height) {
        kestDiagnosticsPrintf(diag, "Image dimensions don't match, got %dx%d and %dx%d", static_cast<int>(baseImage->width),
                              static_cast<int>(baseImage->height), static_cast<int>(altImage->width), static_cast<int>(altImage->height));
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    kestRGBImage baseRgb;
    kestRGBImage altRgb;
    // Both descriptors are set up before anything can fail, because the shared exit frees the
    // pixels of both even if the second was never allocated.
    kestRGBImageSetDefaults(&baseRgb, baseImage);
    kestRGBImageSetDefaults(&altRgb, altImage);
    kestResult result = kestRGBImageAllocatePixels(&baseRgb);
    if (result == KEST_RESULT_OK) {
        result = kestImageYUVToRGB(baseImage, &baseRgb);
    }
    if (result == KEST_RESULT_OK) {
        result = kestRGBImageAllocatePixels(&altRgb);
    }
    if (result == KEST_RESULT_OK) {
        result = kestImageYUVToRGB(altImage, &altRgb);
    }
    if (result == KEST_RESULT_OK) {
        result = kestRGBImageComputeGainMap(&baseRgb, baseImage->colorPrimaries, baseImage->transferCharacteristics, &altRgb,
                                            altImage->colorPrimaries, altImage->transferCharacteristics, gainMap, diag);
    }
    if (result == KEST_RESULT_OK) {
        // Describes the alternate image only after success. Any earlier profile is dropped because
        // images with one were refused above, so it could not belong to this alternate.
        kestRWDataFree(&gainMap->altICC);
        gainMap->altColorPrimaries = altImage->colorPrimaries;
        gainMap->altTransferCharacteristics = altImage->transferCharacteristics;
        gainMap->altMatrixCoefficients = altImage->matrixCoefficients;
        gainMap->altDepth = altImage->depth;
        gainMap->altPlaneCount = altImage->yuvFormat == KEST_PIXEL_FORMAT_YUV400 ? 1 : 3;
        gainMap->altCLLI = altImage->clli;
    }
    kestRGBImageFreePixels(&baseRgb);
    kestRGBImageFreePixels(&altRgb);
    return result;
}

} // extern "C"
