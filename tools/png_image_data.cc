#include "png_image_data.h"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "png_filter.h"

namespace {

// Pieces smaller than this lose more to the history they cannot refer back to, and to starting a
// thread, than the thread gains.
constexpr size_t kMinimumPieceBytes = size_t(1) << 20;

// libdeflate's level (0 to 12) for each of ours (0 to 9). Level for level, libdeflate is at least
// twice as fast as zlib and within 2% of its size on photographs (a little larger up to 8), so the
// default 6 stays 6. 9 asks for the smallest file: libdeflate's 12 (near-optimal parsing) is
// still faster than zlib's 9 and 2% smaller.
constexpr std::array<int, 10> kLibdeflateLevels = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 12 };

struct Piece {
    uint32_t firstRow = 0;
    uint32_t endRow = 0;
    bool last = false;
    DeflatePiece deflated;
    std::string error;
    bool ok = false;
};

void compressPiece(const RgbPicture & picture, int level, Piece * piece)
{
    ByteBuffer filtered(size_t(piece->endRow - piece->firstRow) * filteredRowBytes(picture));
    filterPngRows(picture, piece->firstRow, piece->endRow, level == 0 ? PngFilterChoice::kNone : PngFilterChoice::kAdaptive, filtered.data());
    const int deflateLevel = kLibdeflateLevels[static_cast<size_t>(level)];
    piece->ok = compressDeflatePiece(filtered.data(), filtered.size(), deflateLevel, piece->last, &piece->deflated, &piece->error);
}

} // namespace

bool compressPngImageData(const RgbPicture & picture, int level, int threads, ZlibStream * zlibStream, std::string * error)
{
    level = std::min(std::max(level, 0), 9);
    const size_t totalBytes = size_t(picture.height) * filteredRowBytes(picture);
    const size_t pieceCount = std::max<size_t>(1, std::min({ size_t(std::max(threads, 1)), totalBytes / kMinimumPieceBytes, size_t(picture.height) }));

    std::vector<Piece> pieces(pieceCount);
    for (size_t i = 0; i < pieceCount; ++i) {
        pieces[i].firstRow = static_cast<uint32_t>(uint64_t(picture.height) * i / pieceCount);
        pieces[i].endRow = static_cast<uint32_t>(uint64_t(picture.height) * (i + 1) / pieceCount);
        pieces[i].last = i + 1 == pieceCount;
    }
    std::vector<std::thread> workers;
    for (size_t i = 1; i < pieceCount; ++i) {
        workers.emplace_back(compressPiece, std::cref(picture), level, &pieces[i]);
    }
    compressPiece(picture, level, &pieces[0]); // the calling thread takes the first piece
    for (std::thread & worker : workers) {
        worker.join();
    }

    std::vector<DeflatePiece> deflated;
    deflated.reserve(pieceCount);
    for (Piece & piece : pieces) {
        if (!piece.ok) {
            *error = piece.error;
            return false;
        }
        deflated.push_back(std::move(piece.deflated));
    }
    *zlibStream = makeZlibStream(std::move(deflated), kLibdeflateLevels[static_cast<size_t>(level)]);
    return true;
}
