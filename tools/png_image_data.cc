#include "png_image_data.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <utility>

#include "png_filter.h"

namespace {

// Pieces smaller than this lose more to the history they cannot refer back to than the threads
// gain.
constexpr size_t kMinimumPieceBytes = size_t(1) << 20;

// Several pieces per thread, taken in turn by whichever thread is free: the pieces finish close
// together even though all but the last need an extra pass (finding their final block), and each
// thread filters into one buffer of a few megabytes that stays warm instead of a fresh one the
// size of its share of the picture.
constexpr size_t kPiecesPerThread = 4;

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

// Filters and compresses pieces until none is left; next is the index of the next piece to take.
void compressPieces(const RgbPicture & picture, int level, std::vector<Piece> * pieces, std::atomic<size_t> * next)
{
    PieceCompressor compressor(kLibdeflateLevels[static_cast<size_t>(level)]);
    const PngFilterChoice filter = level == 0 ? PngFilterChoice::kNone : PngFilterChoice::kAdaptive;
    ByteBuffer filtered;
    for (size_t index = (*next)++; index < pieces->size(); index = (*next)++) {
        Piece & piece = (*pieces)[index];
        filtered.resize(size_t(piece.endRow - piece.firstRow) * filteredRowBytes(picture));
        filterPngRows(picture, piece.firstRow, piece.endRow, filter, filtered.data());
        piece.ok = compressor.compress(filtered.data(), filtered.size(), piece.last, &piece.deflated, &piece.error);
    }
}

} // namespace

bool compressPngImageData(const RgbPicture & picture, int level, int threads, ZlibStream * zlibStream, std::string * error)
{
    level = std::min(std::max(level, 0), 9);
    const size_t totalBytes = size_t(picture.height) * filteredRowBytes(picture);
    const size_t wanted = size_t(std::max(threads, 1)) * (threads > 1 ? kPiecesPerThread : 1);
    const size_t pieceCount = std::max<size_t>(1, std::min({ wanted, totalBytes / kMinimumPieceBytes, size_t(picture.height) }));

    std::vector<Piece> pieces(pieceCount);
    for (size_t i = 0; i < pieceCount; ++i) {
        pieces[i].firstRow = static_cast<uint32_t>(uint64_t(picture.height) * i / pieceCount);
        pieces[i].endRow = static_cast<uint32_t>(uint64_t(picture.height) * (i + 1) / pieceCount);
        pieces[i].last = i + 1 == pieceCount;
    }
    const size_t workerCount = std::min<size_t>(size_t(std::max(threads, 1)), pieceCount);
    std::atomic<size_t> next { 0 };
    std::vector<std::thread> workers;
    for (size_t i = 1; i < workerCount; ++i) {
        workers.emplace_back(compressPieces, std::cref(picture), level, &pieces, &next);
    }
    compressPieces(picture, level, &pieces, &next); // the calling thread works too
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
