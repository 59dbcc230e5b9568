// The choices gain map computation makes before its main pass: the primaries to work in, and the
// range of the log gains without their isolated outliers.
#include <cmath>
#include <cstring>

#include "core/memory.h"
#include "pixel/gain_map.h"

namespace {

// The most negative component among the three unit primaries converted by matrix (0 at most).
double smallestComponent(const kestMatrix3x3 matrix)
{
    // Starting at zero means a matrix that keeps all three primaries non-negative returns exactly
    // 0, however large its positive components are.
    double smallest = 0.0;
    for (int primary = 0; primary < 3; ++primary) {
        float rgb[3] = { 0.0f, 0.0f, 0.0f };
        rgb[primary] = 1.0f;
        // The conversion works in place, so the loop below reads the converted components from the
        // same array.
        kestLinearRGBConvertColorSpace(rgb, matrix);
        for (float v : rgb) {
            smallest = v < smallest ? v : smallest;
        }
    }
    return smallest;
}

} // namespace

// Picks the one of the two primaries whose gamut sticks out of the other's further. Identical
// primaries need no matrices, and when either matrix can't be built *mathPrimaries is left
// unwritten.
kestResult kestChooseGainMapMathPrimaries(kestColorPrimaries basePrimaries, kestColorPrimaries altPrimaries, kestColorPrimaries * mathPrimaries)
{
    if (basePrimaries == altPrimaries) {
        *mathPrimaries = basePrimaries;
        return KEST_RESULT_OK;
    }
    kestMatrix3x3 baseToAlt;
    kestMatrix3x3 altToBase;
    if (!kestRGBToRGBMatrix(basePrimaries, altPrimaries, baseToAlt) || !kestRGBToRGBMatrix(altPrimaries, basePrimaries, altToBase)) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    // The wider gamut represents the other's colours without going negative.
    const double baseMin = smallestComponent(altToBase);
    // This measures the base primaries in alt coordinates, so a more negative result means base is
    // the wider one: altMin -0.2 against baseMin 0 selects base. A tie also goes to base.
    const double altMin = smallestComponent(baseToAlt);
    *mathPrimaries = altMin <= baseMin ? basePrimaries : altPrimaries;
    return KEST_RESULT_OK;
}

// Rounds 0.05% of the count to the nearest integer, as the budget for each end of the range: 999
// values allow 0 outliers, 1000 allow 1.
int kestGainMapAllowedOutliers(uint64_t count)
{
    return static_cast<int>(floorf(static_cast<float>(count) * 0.001f * 0.5f + 0.5f));
}

uint32_t kestGainMapBucketCount(float lo, float hi, int allowed)
{
    const float span = hi - lo;
    // Zero tells the caller to keep the full range. Writing the test as a negated comparison sends
    // a NaN span here too.
    if (!(span > 0.02f) || allowed == 0) {
        return 0;
    }
    // Buckets are about 0.01 wide until the cap: a span of 1.5 gives 150, while 200 would need
    // 20000 and gets 10000 wider ones.
    return static_cast<uint32_t>(fminf(ceilf(span / 0.01f), 10000.0f));
}

// Only adds to the counts, so the caller must zero buckets first. lo and hi apply to the values
// after multiplication by sign.
void kestGainMapFillBuckets(const float * values, uint64_t count, float sign, float lo, float hi, uint32_t bucketCount, uint64_t * buckets)
{
    const float span = hi - lo;
    for (uint64_t i = 0; i < count; ++i) {
        const float value = sign * values[i];
        const float v = value < lo ? lo : (value > hi ? hi : value);
        // Rounding centres bucket i on lo + i * span / bucketCount. A value equal to hi lands on
        // bucketCount itself, one past the end, which the clamp below brings back to the last
        // bucket.
        const float position = floorf((v - lo) / span * static_cast<float>(bucketCount) + 0.5f);
        uint32_t bucket = static_cast<uint32_t>(position);
        bucket = bucket < bucketCount - 1 ? bucket : bucketCount - 1;
        ++buckets[bucket];
    }
}

void kestGainMapTrimRange(const uint64_t * buckets, uint32_t bucketCount, int allowed, float lo, float hi, float * outMin, float * outMax)
{
    const float span = hi - lo;
    *outMin = lo;
    *outMax = hi;
    // Empty buckets within the first and last `allowed` values separate outliers from the bulk.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < bucketCount; ++i) {
        sum += buckets[i];
        // Once the running count exceeds the budget the bulk has been reached, and later gaps must
        // not move the limit. With lo 0, hi 1, allowed 2 and ten buckets starting 1, 0, 0, 0, 50,
        // the minimum moves to 0.2, 0.3, then 0.4 before the break.
        if (sum > static_cast<uint64_t>(allowed)) {
            break;
        }
        if (buckets[i] == 0) {
            *outMin = lo + span * static_cast<float>(i + 1) / static_cast<float>(bucketCount);
        }
    }
    sum = 0;
    // Testing before decrementing lets the unsigned index reach bucket 0 without wrapping.
    for (uint32_t i = bucketCount; i-- > 0;) {
        sum += buckets[i];
        if (sum > static_cast<uint64_t>(allowed)) {
            break;
        }
        if (buckets[i] == 0) {
            *outMax = lo + span * static_cast<float>(i) / static_cast<float>(bucketCount);
        }
    }
}

// Both outputs receive the plain minimum and maximum before any trimming, so they already hold the
// full range when bucketing is skipped or the allocation fails.
kestResult kestFindGainMapMinMax(const float * values, uint64_t count, float * outMin, float * outMax)
{
    if (count == 0) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    float lo = values[0];
    float hi = values[0];
    for (uint64_t i = 1; i < count; ++i) {
        lo = values[i] < lo ? values[i] : lo;
        hi = values[i] > hi ? values[i] : hi;
    }
    *outMin = lo;
    *outMax = hi;
    const int allowed = kestGainMapAllowedOutliers(count);
    const uint32_t bucketCount = kestGainMapBucketCount(lo, hi, allowed);
    if (bucketCount == 0) {
        return KEST_RESULT_OK;
    }
    uint64_t * buckets = static_cast<uint64_t *>(kestAlloc(sizeof(uint64_t) * bucketCount));
    if (!buckets) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    memset(buckets, 0, sizeof(uint64_t) * bucketCount);
    kestGainMapFillBuckets(values, count, 1.0f, lo, hi, bucketCount, buckets);
    kestGainMapTrimRange(buckets, bucketCount, allowed, lo, hi, outMin, outMax);
    kestFree(buckets);
    return KEST_RESULT_OK;
}
