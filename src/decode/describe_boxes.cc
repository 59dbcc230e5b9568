// The top-level boxes of a file description and its brands. The walk here is independent of the
// parse's, which stops once it has what it needs: it lists every box header up to the end of the
// file, the first one that cannot be read, or the first box that runs past the end.
#include <cstring>

#include "container/file_type.h"
#include "container/stream.h"
#include "core/array.h"
#include "core/result.h"
#include "decode/decoder.h"
#include "decode/describe.h"

namespace {

// Enough for the largest box header: size, type, 64-bit size and a 'uuid' extended type.
constexpr uint64_t kBoxHeaderReadSize = 32;
// A file of nothing but empty boxes would otherwise list millions of them.
constexpr uint32_t kMostTopLevelBoxesListed = 10000;

struct FileTypeSeen {
    bool seen = false;
    uint8_t majorBrand[4] = {};
    uint32_t minorVersion = 0;
    kestArray compatibleBrands = {}; // uint8_t[4] each
};

// The 'ftyp' parser keeps minor_version as the file's four bytes; read them as the number they are.
uint32_t minorVersionOf(const kestFileType & ftyp)
{
    const kestROData bytes = { ftyp.minorVersion, sizeof(ftyp.minorVersion) };
    kestROStream stream;
    kestROStreamStart(&stream, &bytes, nullptr, "Box[ftyp]");
    uint32_t minorVersion = 0;
    (void)kestROStreamReadU32(&stream, &minorVersion); // four bytes are there
    return minorVersion;
}

// The brands of the first 'ftyp' the walk meets; a box that does not parse is passed over.
kestResult readFileType(kestIO * io, uint64_t contentOffset, uint64_t contentSize, FileTypeSeen * fileType)
{
    kestROData content = { nullptr, 0 };
    kestFileType ftyp;
    kestDiagnostics ignored = {};
    if (io->read(io, 0, contentOffset, contentSize, &content) != KEST_RESULT_OK || content.size < contentSize ||
        !kestParseFileTypeBox(&ftyp, content.data, static_cast<size_t>(contentSize), &ignored)) {
        return KEST_RESULT_OK;
    }
    const uint32_t count = static_cast<uint32_t>(ftyp.compatibleBrandsCount);
    if (!kestArrayCreate(&fileType->compatibleBrands, 4, count > 0 ? count : 1)) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // The capacity was made for all of them.
        memcpy(kestArrayPush(&fileType->compatibleBrands), ftyp.compatibleBrands + 4 * static_cast<size_t>(i), 4);
    }
    memcpy(fileType->majorBrand, ftyp.majorBrand, 4);
    fileType->minorVersion = minorVersionOf(ftyp);
    fileType->seen = true;
    return KEST_RESULT_OK;
}

kestResult walkBoxes(kestIO * io, kestArray * boxes, FileTypeSeen * fileType)
{
    const uint64_t fileSize = io->sizeHint;
    uint64_t offset = 0;
    while (offset < fileSize && boxes->count < kMostTopLevelBoxesListed) {
        kestROData headerBytes = { nullptr, 0 };
        if (io->read(io, 0, offset, kBoxHeaderReadSize, &headerBytes) != KEST_RESULT_OK || headerBytes.size == 0) {
            break;
        }
        if (headerBytes.size > kBoxHeaderReadSize) {
            headerBytes.size = kBoxHeaderReadSize;
        }
        kestROStream stream;
        kestROStreamStart(&stream, &headerBytes, nullptr, "File-level box header");
        kestBoxHeader header;
        kestBoxDescription * box = kestArrayPushTyped<kestBoxDescription>(boxes);
        if (!box) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        box->offset = offset;
        if (!kestROStreamReadBoxHeaderPartial(&stream, &header, KEST_TRUE)) {
            box->size = fileSize - offset;
            box->unreadable = KEST_TRUE;
            break;
        }
        const uint64_t contentOffset = offset + kestROStreamOffset(&stream);
        const uint64_t available = fileSize > contentOffset ? fileSize - contentOffset : 0;
        const uint64_t contentSize = header.isSizeZeroBox ? available : header.size;
        const uint64_t headerSize = contentOffset - offset;
        memcpy(box->type, header.type, 4);
        box->size = contentSize > UINT64_MAX - headerSize ? UINT64_MAX : headerSize + contentSize;
        if (contentSize > available) {
            box->truncated = KEST_TRUE;
            break;
        }
        if (!fileType->seen && !memcmp(header.type, "ftyp", 4)) {
            KEST_CHECK_RESULT(readFileType(io, contentOffset, contentSize, fileType));
        }
        offset = contentOffset + contentSize;
    }
    return KEST_RESULT_OK;
}

kestResult copyBoxes(kestDescriptionStorage * storage, const kestArray & boxes)
{
    kestFileDescription & description = storage->description;
    auto ** list = kestDescriptionMake<const kestBoxDescription *>(storage, boxes.count);
    auto * records = kestDescriptionMake<kestBoxDescription>(storage, boxes.count);
    if (boxes.count > 0 && (!list || !records)) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    for (uint32_t i = 0; i < boxes.count; ++i) {
        records[i] = *kestArrayAt<kestBoxDescription>(&boxes, i);
        list[i] = &records[i];
    }
    description.boxes = list;
    description.boxCount = boxes.count;
    return KEST_RESULT_OK;
}

kestResult copyBrands(kestDescriptionStorage * storage, const uint8_t majorBrand[4], const kestArray & compatibleBrands)
{
    kestFileDescription & description = storage->description;
    uint8_t * brands = kestDescriptionMake<uint8_t>(storage, 4 * static_cast<size_t>(compatibleBrands.count));
    if (compatibleBrands.count > 0 && !brands) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    if (compatibleBrands.count > 0) {
        memcpy(brands, compatibleBrands.elements, 4 * static_cast<size_t>(compatibleBrands.count));
    }
    description.hasFileType = KEST_TRUE;
    memcpy(description.majorBrand, majorBrand, 4);
    description.compatibleBrands = brands;
    description.compatibleBrandCount = compatibleBrands.count;
    return KEST_RESULT_OK;
}

kestResult describe(kestDescriptionStorage * storage, const kestDecoderData * data, kestIO * io, kestArray * boxes, FileTypeSeen * fileType)
{
    KEST_CHECK_RESULT(walkBoxes(io, boxes, fileType));
    KEST_CHECK_RESULT(copyBoxes(storage, *boxes));
    // The brands the parse kept are those it judged the file by; the walk's are for a parse that
    // stopped before storing them (a file without an AVIF brand).
    if (data->majorBrand != 0) {
        const uint8_t major[4] = { static_cast<uint8_t>(data->majorBrand >> 24), static_cast<uint8_t>(data->majorBrand >> 16),
                                   static_cast<uint8_t>(data->majorBrand >> 8), static_cast<uint8_t>(data->majorBrand) };
        KEST_CHECK_RESULT(copyBrands(storage, major, data->compatibleBrands));
    } else if (fileType->seen) {
        KEST_CHECK_RESULT(copyBrands(storage, fileType->majorBrand, fileType->compatibleBrands));
    }
    storage->description.minorVersion = fileType->seen ? fileType->minorVersion : 0;
    return KEST_RESULT_OK;
}

} // namespace

kestResult kestDescribeBoxesAndBrands(kestDescriptionStorage * storage, const kestDecoderData * data, kestIO * io)
{
    kestArray boxes;
    if (!kestArrayCreate(&boxes, sizeof(kestBoxDescription), 8)) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    FileTypeSeen fileType;
    const kestResult result = describe(storage, data, io, &boxes, &fileType);
    kestArrayDestroy(&boxes);
    kestArrayDestroy(&fileType.compatibleBrands);
    return result;
}
