/*
 * Plays a partly arrived file to a decoder through the kestIO callbacks. The decoder's reads land
 * in streamingRead(), which logs them and serves or refuses them by the current prefix. After a
 * refusal the test calls growToLastRefusal() and lets the decoder try again.
 */
#include "support/streaming_io.h"

#include <algorithm>
#include <utility>

namespace kest_test {

namespace {

kestResult streamingRead(kestIO * io, uint32_t readFlags, uint64_t offset, uint64_t size, kestROData * out)
{
    StreamingIO * self = static_cast<StreamingIO *>(io->data);
    const uint64_t total = self->bytes.size();
    if (readFlags != 0 || offset > total) {
        return KEST_RESULT_IO_ERROR;
    }
    const uint64_t count = std::min<uint64_t>(size, total - offset);
    const bool served = offset + count <= self->available || offset >= self->tailStart;
    // Logged before the refusal returns, since lastRefusedEnd() depends on refused entries.
    self->requests.push_back({ offset, size, served });
    if (!served) {
        return KEST_RESULT_WAITING_ON_IO;
    }
    const uint8_t * start = self->bytes.data() + offset;
    if (io->persistent) {
        out->data = start;
    } else {
        // Overwrites the old bytes first, so that those beyond a shorter new read change too.
        std::fill(self->scratch.begin(), self->scratch.end(), 0xEE);
        self->scratch.assign(start, start + count);
        out->data = self->scratch.data();
    }
    out->size = static_cast<size_t>(count);
    return KEST_RESULT_OK;
}

void streamingDestroy(kestIO * io)
{
    // io is a member of the record deleted here, so it is gone afterwards.
    delete static_cast<StreamingIO *>(io->data);
}

} // namespace

StreamingIO * StreamingIO::create(std::vector<uint8_t> file, bool persistent, bool knownSize)
{
    StreamingIO * self = new StreamingIO();
    self->io = {};
    self->io.destroy = streamingDestroy;
    self->io.read = streamingRead;
    self->io.persistent = persistent ? KEST_TRUE : KEST_FALSE;
    // Must read the size before file is moved from below.
    self->io.sizeHint = knownSize ? file.size() : 0;
    self->io.data = self;
    self->bytes = std::move(file);
    return self;
}

uint64_t StreamingIO::lastRefusedEnd() const
{
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
        if (!it->served) {
            // Cut at the file's end: 500 bytes asked at 900 of 1000 give 1000.
            return it->offset + std::min<uint64_t>(it->size, bytes.size() - it->offset);
        }
    }
    return 0;
}

bool StreamingIO::growToLastRefusal()
{
    const uint64_t end = lastRefusedEnd();
    requests.clear();
    if (end <= available) {
        return false;
    }
    available = end;
    return true;
}

} // namespace kest_test
