#include "png_filter.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

enum PngFilterType : uint8_t { kFilterNone = 0, kFilterSub = 1, kFilterUp = 2, kFilterAverage = 3, kFilterPaeth = 4 };

// The weight libpng's heuristic gives a filtered byte: its distance from zero read as a signed byte.
inline uint32_t magnitude(uint8_t value)
{
    return value < 128 ? value : 256u - value;
}

inline uint8_t paethPredictor(int left, int up, int upLeft)
{
    const int distanceLeft = std::abs(up - upLeft);
    const int distanceUp = std::abs(left - upLeft);
    const int distanceUpLeft = std::abs(left + up - 2 * upLeft);
    if (distanceLeft <= distanceUp && distanceLeft <= distanceUpLeft) {
        return static_cast<uint8_t>(left);
    }
    return static_cast<uint8_t>(distanceUp <= distanceUpLeft ? up : upLeft);
}

// The filters of one row. Filtering reads only unfiltered bytes (the row, the row above, and each
// bpp bytes to the left), so every loop below is free of carried dependencies and vectorises. The
// first bpp bytes have no left neighbour and are done apart.
struct RowFilter {
    const uint8_t * __restrict row;
    const uint8_t * __restrict up; // zeros above the first row
    size_t bytes;
    size_t bpp;

    uint64_t none() const
    {
        uint64_t sum = 0;
        for (size_t i = 0; i < bytes; ++i) {
            sum += magnitude(row[i]);
        }
        return sum;
    }

    uint64_t sub(uint8_t * __restrict out) const
    {
        uint64_t sum = 0;
        for (size_t i = 0; i < bpp; ++i) {
            out[i] = row[i];
            sum += magnitude(out[i]);
        }
        for (size_t i = bpp; i < bytes; ++i) {
            out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
            sum += magnitude(out[i]);
        }
        return sum;
    }

    uint64_t upFilter(uint8_t * __restrict out) const
    {
        uint64_t sum = 0;
        for (size_t i = 0; i < bytes; ++i) {
            out[i] = static_cast<uint8_t>(row[i] - up[i]);
            sum += magnitude(out[i]);
        }
        return sum;
    }

    uint64_t average(uint8_t * __restrict out) const
    {
        uint64_t sum = 0;
        for (size_t i = 0; i < bpp; ++i) {
            out[i] = static_cast<uint8_t>(row[i] - (up[i] >> 1));
            sum += magnitude(out[i]);
        }
        for (size_t i = bpp; i < bytes; ++i) {
            out[i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + up[i]) >> 1));
            sum += magnitude(out[i]);
        }
        return sum;
    }

    uint64_t paeth(uint8_t * __restrict out) const
    {
        uint64_t sum = 0;
        for (size_t i = 0; i < bpp; ++i) {
            out[i] = static_cast<uint8_t>(row[i] - up[i]); // the predictor of (0, up, 0) is up
            sum += magnitude(out[i]);
        }
        for (size_t i = bpp; i < bytes; ++i) {
            out[i] = static_cast<uint8_t>(row[i] - paethPredictor(row[i - bpp], up[i], up[i - bpp]));
            sum += magnitude(out[i]);
        }
        return sum;
    }
};

// A picture row as PNG stores it: 8-bit rows as they are, 16-bit samples swapped to big-endian.
class RowReader
{
public:
    explicit RowReader(const RgbPicture & picture)
        : picture_(picture)
    {
        if (picture.depth > 8) {
            buffers_[0].resize(picture.rowBytes());
            buffers_[1].resize(picture.rowBytes());
        }
    }

    // Rows are asked for in order, each at most twice in a row (as the row above, then as the row).
    const uint8_t * row(uint32_t y)
    {
        if (picture_.depth <= 8) {
            return picture_.row(y);
        }
        std::vector<uint8_t> & buffer = buffers_[y & 1];
        const uint8_t * source = picture_.row(y);
        for (size_t i = 0; i + 1 < buffer.size(); i += 2) {
            uint16_t sample;
            memcpy(&sample, source + i, 2);
            buffer[i] = static_cast<uint8_t>(sample >> 8);
            buffer[i + 1] = static_cast<uint8_t>(sample);
        }
        return buffer.data();
    }

private:
    const RgbPicture & picture_;
    std::array<std::vector<uint8_t>, 2> buffers_;
};

} // namespace

void filterPngRows(const RgbPicture & picture, uint32_t firstRow, uint32_t endRow, PngFilterChoice choice, uint8_t * out)
{
    const size_t bytes = picture.rowBytes();
    const size_t bpp = picture.pixelBytes();
    const std::vector<uint8_t> zeros(bytes, 0);
    std::array<std::vector<uint8_t>, 4> candidates; // sub, up, average, paeth
    if (choice == PngFilterChoice::kAdaptive) {
        for (std::vector<uint8_t> & candidate : candidates) {
            candidate.resize(bytes);
        }
    }
    RowReader reader(picture);
    const uint8_t * previous = firstRow > 0 ? reader.row(firstRow - 1) : zeros.data();
    for (uint32_t y = firstRow; y < endRow; ++y, out += bytes + 1) {
        const uint8_t * row = reader.row(y);
        if (choice == PngFilterChoice::kNone) {
            out[0] = kFilterNone;
            memcpy(out + 1, row, bytes);
            previous = row;
            continue;
        }
        const RowFilter filter = { row, previous, bytes, bpp };
        const std::array<uint64_t, 5> sums = { filter.none(), filter.sub(candidates[0].data()), filter.upFilter(candidates[1].data()),
                                               filter.average(candidates[2].data()), filter.paeth(candidates[3].data()) };
        size_t best = kFilterNone;
        for (size_t type = kFilterSub; type <= kFilterPaeth; ++type) {
            if (sums[type] < sums[best]) {
                best = type;
            }
        }
        out[0] = static_cast<uint8_t>(best);
        memcpy(out + 1, best == kFilterNone ? row : candidates[best - 1].data(), bytes);
        previous = row;
    }
}
