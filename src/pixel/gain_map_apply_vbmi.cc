// AVX-512 VBMI kernels of the gain map table lookups: 8-bit base pixels to linear light and 8-bit
// gain map pixels to factors. A byte permute looks up 64 bytes at once in a 128-entry table, so a
// 256-entry float table is held as four planes of bytes (byte 0 of every entry, byte 1, ...) and
// 64 values take eight byte permutes, four selects and eight unpacks back into floats: about a
// third of the work of holding the table as sixteen float registers and looking up sixteen values
// with eight two-register permutes, and far less than gathers, which on AMD processors move one
// element at a time. The values are the table's, so the results are the portable stages' bit for
// bit. Compiled for AVX-512 VBMI through
// function attributes and chosen at run time.
#include <array>

#include "pixel/gain_map_apply_chunks.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KEST_GAIN_MAP_VBMI 1
#endif

#if defined(KEST_GAIN_MAP_VBMI)

#if !defined(__clang__)
// GCC fuses products into sums by default in C++ (-ffp-contract=fast), which would round
// differently from the portable stages.
#pragma GCC optimize("fp-contract=off")
// GCC 12's headers trip its own uninitialised-value warnings in the permute intrinsics.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define KEST_TARGET_VBMI __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi")))

namespace {

constexpr uint32_t kLanes = 16;
constexpr uint32_t kGroup = 64; // values per lookup
static_assert(kGainMapChunkPixels % kGroup == 0, "chunks hold whole groups");

// The unpacks that rebuild floats from byte planes interleave within 128-bit lanes: position
// p = 16L + 4k + e of the index bytes (L the lane, k and e two bits each) comes out as element
// 4L + e of float vector k. Indices are therefore laid out in that order: position p holds the
// index of value 16k + 4L + e, and the four float vectors come out as values 0..15, 16..31, ...
constexpr uint32_t valueAtPosition(uint32_t p)
{
    return 16 * ((p >> 2) & 3) + 4 * (p >> 4) + (p & 3);
}

typedef std::array<uint8_t, kGroup> ByteVector;

constexpr ByteVector makeValueOrder()
{
    ByteVector order = {};
    for (uint32_t p = 0; p < kGroup; ++p) {
        order[p] = static_cast<uint8_t>(valueAtPosition(p));
    }
    return order;
}

// For four-byte pixels in four registers (pixels 0..15, 16..31, ...): the byte at byteOffset of
// each position's pixel, as an index into a pair of registers (0 and 1 for the first 32 pixels,
// 2 and 3 for the rest; the high half of the index bit picks the second register of a pair).
constexpr ByteVector makeChannelSelect(uint32_t byteOffset)
{
    ByteVector select = {};
    for (uint32_t p = 0; p < kGroup; ++p) {
        const uint32_t pixel = valueAtPosition(p);
        select[p] = static_cast<uint8_t>((pixel % 32) * 4 + byteOffset);
    }
    return select;
}

// For 64 floats in four registers: byte plane of each position's float (positions 0..31 from the
// first pair of registers, 32..63 from the second).
constexpr ByteVector makePlaneSelect(uint32_t plane)
{
    ByteVector select = {};
    for (uint32_t p = 0; p < kGroup; ++p) {
        select[p] = static_cast<uint8_t>((p % 32) * 4 + plane);
    }
    return select;
}

constexpr ByteVector kValueOrder = makeValueOrder();
constexpr ByteVector kChannelSelect[4] = { makeChannelSelect(0), makeChannelSelect(1), makeChannelSelect(2), makeChannelSelect(3) };
constexpr ByteVector kPlaneSelect[4] = { makePlaneSelect(0), makePlaneSelect(1), makePlaneSelect(2), makePlaneSelect(3) };

// Positions taken from the second pair of registers: values 32..63 (k of 2 or 3) in index order,
// or the upper 32 bytes of a plane.
constexpr __mmask64 kSecondPairInOrder = 0xFF00FF00FF00FF00ull; // positions with bit 3 set
constexpr __mmask64 kUpperHalf = 0xFFFFFFFF00000000ull;

KEST_TARGET_VBMI inline __m512i loadBytes(const ByteVector & bytes)
{
    return _mm512_loadu_si512(bytes.data());
}

// 256 floats as four planes of bytes, each in four registers (entries 0..63, 64..127, ...).
class ByteTable
{
public:
    KEST_TARGET_VBMI explicit ByteTable(const float * values)
    {
        for (int plane = 0; plane < 4; ++plane) {
            const __m512i select = loadBytes(kPlaneSelect[plane]);
            for (int part = 0; part < 4; ++part) {
                const float * v = values + 64 * part;
                const __m512i low = _mm512_permutex2var_epi8(_mm512_castps_si512(_mm512_loadu_ps(v)), select,
                                                             _mm512_castps_si512(_mm512_loadu_ps(v + 16)));
                const __m512i high = _mm512_permutex2var_epi8(_mm512_castps_si512(_mm512_loadu_ps(v + 32)), select,
                                                              _mm512_castps_si512(_mm512_loadu_ps(v + 48)));
                planes_[plane][part] = _mm512_mask_blend_epi8(kUpperHalf, low, high);
            }
        }
    }

    // The entries of 64 indices in index order (see valueAtPosition): values 0..15 into out[0],
    // 16..31 into out[1], and so on.
    KEST_TARGET_VBMI void lookup(__m512i indices, __m512 out[4]) const
    {
        const __mmask64 upperEntries = _mm512_movepi8_mask(indices);
        __m512i bytes[4];
        for (int plane = 0; plane < 4; ++plane) {
            const __m512i low = _mm512_permutex2var_epi8(planes_[plane][0], indices, planes_[plane][1]);
            const __m512i high = _mm512_permutex2var_epi8(planes_[plane][2], indices, planes_[plane][3]);
            bytes[plane] = _mm512_mask_blend_epi8(upperEntries, low, high);
        }
        const __m512i low01 = _mm512_unpacklo_epi8(bytes[0], bytes[1]);
        const __m512i high01 = _mm512_unpackhi_epi8(bytes[0], bytes[1]);
        const __m512i low23 = _mm512_unpacklo_epi8(bytes[2], bytes[3]);
        const __m512i high23 = _mm512_unpackhi_epi8(bytes[2], bytes[3]);
        out[0] = _mm512_castsi512_ps(_mm512_unpacklo_epi16(low01, low23));
        out[1] = _mm512_castsi512_ps(_mm512_unpackhi_epi16(low01, low23));
        out[2] = _mm512_castsi512_ps(_mm512_unpacklo_epi16(high01, high23));
        out[3] = _mm512_castsi512_ps(_mm512_unpackhi_epi16(high01, high23));
    }

private:
    __m512i planes_[4][4];
};

// The lanes of a count of remaining pixels (any, even none) in a register of sixteen.
inline __mmask16 lanesOf(uint32_t remaining)
{
    return remaining >= kLanes ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << remaining) - 1u);
}

// 64 four-byte pixels (fewer at the end of a row: the rest read as 0).
struct PixelGroup {
    __m512i registers[4];

    KEST_TARGET_VBMI PixelGroup(const uint8_t * pixels, uint32_t remaining)
    {
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t first = k * kLanes;
            registers[k] = _mm512_maskz_loadu_epi32(lanesOf(remaining > first ? remaining - first : 0), pixels + 4 * first);
        }
    }

    // The byte at byteOffset of every pixel, in index order.
    KEST_TARGET_VBMI __m512i indices(uint32_t byteOffset) const
    {
        const __m512i select = loadBytes(kChannelSelect[byteOffset]);
        const __m512i first = _mm512_permutex2var_epi8(registers[0], select, registers[1]);
        const __m512i second = _mm512_permutex2var_epi8(registers[2], select, registers[3]);
        return _mm512_mask_blend_epi8(kSecondPairInOrder, first, second);
    }
};

KEST_TARGET_VBMI void storeGroup(float * v, const __m512 values[4])
{
    for (uint32_t k = 0; k < 4; ++k) {
        _mm512_store_ps(v + k * kLanes, values[k]);
    }
}

// (v + baseOffset) * factor - alternateOffset over 64 values of one channel.
KEST_TARGET_VBMI void gainGroup(float * v, const __m512 factors[4], float baseOffset, float alternateOffset)
{
    for (uint32_t k = 0; k < 4; ++k) {
        const __m512 boosted = _mm512_mul_ps(_mm512_add_ps(_mm512_load_ps(v + k * kLanes), _mm512_set1_ps(baseOffset)), factors[k]);
        _mm512_store_ps(v + k * kLanes, _mm512_sub_ps(boosted, _mm512_set1_ps(alternateOffset)));
    }
}

// Whole groups: the chunk arrays hold a multiple of 64 floats, and lanes past n hold leftovers
// that nobody reads.
KEST_TARGET_VBMI void readBase8x4(const kestGainMapApplyPlan & plan, const uint8_t * pixels, uint32_t n, kestGainMapChunk & c)
{
    const kestRGBChannelLayout & layout = plan.baseLayout;
    const ByteTable table(plan.linearTable);
    for (uint32_t i = 0; i < n; i += kGroup) {
        const PixelGroup group(pixels + static_cast<size_t>(i) * 4, n - i);
        __m512 values[4];
        table.lookup(group.indices(layout.offsetBytesR), values);
        storeGroup(c.r + i, values);
        table.lookup(group.indices(layout.offsetBytesG), values);
        storeGroup(c.g + i, values);
        table.lookup(group.indices(layout.offsetBytesB), values);
        storeGroup(c.b + i, values);
    }
}

// Four-channel 8-bit gain map pixels, one channel (and its table) at a time.
KEST_TARGET_VBMI void applyGain8x4(const kestGainMapApplyPlan & plan, const uint8_t * pixels, uint32_t n, kestGainMapChunk & c)
{
    const kestRGBChannelLayout & layout = plan.gainMapLayout;
    float * channels[3] = { c.r, c.g, c.b };
    const uint32_t offsets[3] = { layout.offsetBytesR, layout.offsetBytesG, layout.offsetBytesB };
    for (int k = 0; k < 3; ++k) {
        const ByteTable factors(plan.factorTables[k]);
        for (uint32_t i = 0; i < n; i += kGroup) {
            const PixelGroup group(pixels + static_cast<size_t>(i) * 4, n - i);
            __m512 values[4];
            factors.lookup(group.indices(offsets[k]), values);
            gainGroup(channels[k] + i, values, plan.baseOffset[k], plan.alternateOffset[k]);
        }
    }
}

// One-channel (gray) 8-bit gain map pixels: one sample scales all three channels.
KEST_TARGET_VBMI void applyGain8x1(const kestGainMapApplyPlan & plan, const uint8_t * pixels, uint32_t n, kestGainMapChunk & c)
{
    float * channels[3] = { c.r, c.g, c.b };
    const __m512i order = loadBytes(kValueOrder);
    // Equal tables (metadata alike in every channel): one lookup serves all three channels.
    const int tables = plan.sameFactorTables ? 1 : 3;
    for (int t = 0; t < tables; ++t) {
        const ByteTable factors(plan.factorTables[t]);
        const int first = tables == 1 ? 0 : t;
        const int last = tables == 1 ? 2 : t;
        for (uint32_t i = 0; i < n; i += kGroup) {
            const uint32_t remaining = n - i;
            const __mmask64 lanes = remaining >= kGroup ? ~0ull : (1ull << remaining) - 1u;
            __m512 values[4];
            factors.lookup(_mm512_permutexvar_epi8(order, _mm512_maskz_loadu_epi8(lanes, pixels + i)), values);
            for (int k = first; k <= last; ++k) {
                gainGroup(channels[k] + i, values, plan.baseOffset[k], plan.alternateOffset[k]);
            }
        }
    }
}

} // namespace

const kestGainMapKernelSet & kestGainMapVBMIKernels()
{
    static constexpr kestGainMapKernelSet kKernels = { readBase8x4, nullptr, applyGain8x4, applyGain8x1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr };
    return kKernels;
}

#else

const kestGainMapKernelSet & kestGainMapVBMIKernels()
{
    static constexpr kestGainMapKernelSet kNone = {};
    return kNone;
}

#endif
