// The two built-in input sources: a caller's memory buffer and a file opened by path.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "kest/kest.h"

namespace {

// Borrows the caller's bytes: nothing is copied, so they must outlive the reader and every range
// it has handed out.
struct kestIOMemoryReader {
    kestIO io; // first, so that a kestIO pointer is the reader's pointer
    kestROData rodata;
};

struct kestIOFileReader {
    kestIO io;
    kestRWData buffer; // reused by every read, which is why the reader is not persistent
    FILE * file;
};

// Valid only for a kestIO embedded in a kestIOMemoryReader; the function pointers set at creation
// keep each cast paired with its own reader type.
kestIOMemoryReader * asMemoryReader(kestIO * io)
{
    return reinterpret_cast<kestIOMemoryReader *>(io);
}

kestIOFileReader * asFileReader(kestIO * io)
{
    return reinterpret_cast<kestIOFileReader *>(io);
}

// Frees the record alone, since the bytes belong to the caller.
void memoryReaderDestroy(kestIO * io)
{
    kestFree(asMemoryReader(io));
}

kestResult memoryReaderRead(kestIO * io, uint32_t readFlags, uint64_t offset, uint64_t size, kestROData * out)
{
    if (readFlags != 0) {
        return KEST_RESULT_IO_ERROR;
    }
    const kestROData & source = asMemoryReader(io)->rodata;
    // An offset equal to the size is allowed and gives an empty result, so reading at the end is
    // not an error.
    if (offset > source.size) {
        return KEST_RESULT_IO_ERROR;
    }
    // Avoids adding an offset to a null pointer when the reader was created without data.
    out->data = source.data ? source.data + offset : source.data;
    // Reads past the end are shortened: with 100 bytes, offset 90 and size 50, the result is 10
    // bytes.
    out->size = std::min(size, source.size - offset);
    return KEST_RESULT_OK;
}

void fileReaderDestroy(kestIO * io)
{
    kestIOFileReader * reader = asFileReader(io);
    if (reader->file) {
        fclose(reader->file);
    }
    kestRWDataFree(&reader->buffer);
    kestFree(reader);
}

// Seeks on every non-empty read, so calls may come in any order. The result points into the shared
// buffer and holds only until the next read or the destruction of the reader.
kestResult fileReaderRead(kestIO * io, uint32_t readFlags, uint64_t offset, uint64_t size, kestROData * out)
{
    if (readFlags != 0) {
        return KEST_RESULT_IO_ERROR;
    }
    kestIOFileReader * reader = asFileReader(io);
    const uint64_t fileSize = reader->io.sizeHint;
    if (offset > fileSize) {
        return KEST_RESULT_IO_ERROR;
    }
    uint64_t count = std::min(size, fileSize - offset);
    if (count != 0) {
        // off_t is signed, so an offset with the top bit set would turn negative in the cast
        // below.
        if (offset >= (UINT64_C(1) << 63)) {
            return KEST_RESULT_IO_ERROR;
        }
        if (count > SIZE_MAX) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        // The buffer only grows; its size may therefore exceed this read, and out->size must come
        // from count.
        if (reader->buffer.size < count) {
            const kestResult result = kestRWDataRealloc(&reader->buffer, static_cast<size_t>(count));
            if (result != KEST_RESULT_OK) {
                return result;
            }
        }
        if (fseeko(reader->file, static_cast<off_t>(offset), SEEK_SET) != 0) {
            return KEST_RESULT_IO_ERROR;
        }
        const size_t got = fread(reader->buffer.data, 1, static_cast<size_t>(count), reader->file);
        // A short read without a stream error means end of file, and is reported as success with
        // fewer bytes.
        if (got < count) {
            if (ferror(reader->file)) {
                return KEST_RESULT_IO_ERROR;
            }
            count = got; // the file shrank since it was opened
        }
    }
    out->data = reader->buffer.data;
    out->size = count;
    return KEST_RESULT_OK;
}

} // namespace

extern "C" {

kestIO * kestIOCreateMemoryReader(const uint8_t * data, size_t size)
{
    kestIOMemoryReader * reader = kestAllocZeroed<kestIOMemoryReader>();
    if (!reader) {
        return nullptr;
    }
    reader->io.destroy = memoryReaderDestroy;
    reader->io.read = memoryReaderRead;
    reader->io.sizeHint = size;
    reader->io.persistent = KEST_TRUE;
    reader->rodata.data = data;
    reader->rodata.size = size;
    return &reader->io;
}

kestIO * kestIOCreateFileReader(const char * filename)
{
    FILE * file = fopen(filename, "rb");
    if (!file) {
        return nullptr;
    }
    if (fseeko(file, 0, SEEK_END) != 0) {
        fclose(file);
        return nullptr;
    }
    // The size is taken once, at opening, and serves as the bound for every later read; bytes
    // appended afterwards are not seen.
    const off_t fileSize = ftello(file);
    if (fileSize < 0 || fseeko(file, 0, SEEK_SET) != 0) {
        fclose(file);
        return nullptr;
    }
    kestIOFileReader * reader = kestAllocZeroed<kestIOFileReader>();
    if (!reader) {
        fclose(file);
        return nullptr;
    }
    reader->io.destroy = fileReaderDestroy;
    reader->io.read = fileReaderRead;
    reader->io.sizeHint = static_cast<uint64_t>(fileSize);
    reader->io.persistent = KEST_FALSE;
    reader->file = file;
    // From here on the reader owns the file, so fileReaderDestroy closes it along with freeing the
    // record.
    if (kestRWDataRealloc(&reader->buffer, 1024) != KEST_RESULT_OK) {
        fileReaderDestroy(&reader->io);
        return nullptr;
    }
    return &reader->io;
}

void kestIODestroy(kestIO * io)
{
    if (io && io->destroy) {
        io->destroy(io);
    }
}

} // extern "C"
