// Test fixtures: ISOBMFF boxes composed in memory through the library's write stream. Every
// helper returns a whole box (8-byte header included); contentOf() strips the header for the
// parsers, which take a box's content.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "container/write_stream.h"

namespace kest_test {

using Bytes = std::vector<uint8_t>;

// A thin fluent wrapper over kestRWStream that keeps a stack of open boxes.
class BoxWriter
{
public:
    BoxWriter();
    ~BoxWriter();
    BoxWriter(const BoxWriter &) = delete;
    BoxWriter & operator=(const BoxWriter &) = delete;

    BoxWriter & u8(uint8_t v);
    BoxWriter & u16(uint16_t v);
    BoxWriter & u32(uint32_t v);
    BoxWriter & u64(uint64_t v);
    // A big-endian value of byteCount (0, 1, 2, 4 or 8) bytes.
    BoxWriter & ux(uint64_t v, uint32_t byteCount);
    BoxWriter & bits(uint32_t v, uint32_t bitCount);
    BoxWriter & zeros(size_t count);
    BoxWriter & bytes(const Bytes & data);
    BoxWriter & chars(const std::string & text); // without terminator
    BoxWriter & cstring(const std::string & text); // with terminator
    BoxWriter & begin(const char type[4]);
    BoxWriter & beginFull(const char type[4], uint8_t version, uint32_t flags);
    BoxWriter & end();

    // The bytes written so far.
    Bytes result() const;

private:
    void check(kestResult result);

    kestRWData data_ = {};
    kestRWStream stream_ = {};
    std::vector<kestBoxMarker> open_;
};

// Concatenation of byte strings.
Bytes cat(std::initializer_list<Bytes> parts);
Bytes cat(const std::vector<Bytes> & parts);
// The content of a box written by these helpers (its 8-byte header removed).
Bytes contentOf(const Bytes & box);

Bytes box(const char type[4], const Bytes & content);
Bytes fullBox(const char type[4], uint8_t version, uint32_t flags, const Bytes & content);

// File level.
Bytes ftyp(const char majorBrand[4], std::initializer_list<const char *> compatibleBrands);

// 'meta' and its children.
Bytes meta(const std::vector<Bytes> & children);
Bytes hdlr(const char handlerType[4]);
Bytes pitm(uint32_t itemID, uint8_t version = 0);
Bytes idat(const Bytes & content);

struct IlocExtent {
    uint64_t offset;
    uint64_t length;
};
struct IlocItem {
    uint32_t itemID;
    std::vector<IlocExtent> extents;
    uint64_t baseOffset = 0;
    uint8_t constructionMethod = 0; // versions 1 and 2
};
struct IlocLayout {
    uint8_t version = 0;
    uint8_t offsetSize = 4;
    uint8_t lengthSize = 4;
    uint8_t baseOffsetSize = 0;
    uint8_t indexSize = 0; // versions 1 and 2; extent indices are written as 0
};
Bytes iloc(const IlocLayout & layout, const std::vector<IlocItem> & items);

Bytes infe(uint32_t itemID, const char itemType[4], uint8_t version = 2, const std::string & contentType = "");
Bytes iinf(const std::vector<Bytes> & entries, uint8_t version = 0);
// Like iinf but with an explicit entry_count that may differ from the entries given.
Bytes iinfWithCount(uint32_t entryCount, const std::vector<Bytes> & entries);

struct Reference {
    const char * type;
    uint32_t fromID;
    std::vector<uint32_t> toIDs;
};
Bytes iref(const std::vector<Reference> & references, uint8_t version = 0);

struct EntityGroup {
    const char * type;
    uint32_t groupID;
    std::vector<uint32_t> entityIDs;
};
Bytes grpl(const std::vector<EntityGroup> & groups);

// Item properties.
Bytes ispe(uint32_t width, uint32_t height);
Bytes av1C(uint8_t firstByte = 0x81, uint8_t secondByte = 0x00, uint8_t thirdByte = 0x0C);
Bytes colrNclx(uint16_t primaries, uint16_t transfer, uint16_t matrix, bool fullRange, uint8_t reserved = 0);
Bytes colrIcc(const char colourType[4], const Bytes & profile);
Bytes pixi(const std::vector<uint8_t> & depths);
Bytes pasp(uint32_t h, uint32_t v);
Bytes clap(const std::vector<uint32_t> & fields);
Bytes irot(uint8_t byte);
Bytes imir(uint8_t byte);
Bytes clli(uint16_t maxCLL, uint16_t maxPALL);
Bytes a1op(uint8_t opIndex);
Bytes lsel(uint16_t layerID);
Bytes a1lx(uint8_t firstByte, const std::vector<uint32_t> & sizes);
Bytes auxC(const std::string & auxType, const char type[4] = "auxC");
Bytes ipco(const std::vector<Bytes> & properties);

struct Association {
    bool essential;
    uint16_t index;
};
struct IpmaEntry {
    uint32_t itemID;
    std::vector<Association> associations;
};
Bytes ipma(const std::vector<IpmaEntry> & entries, uint8_t version = 0, uint32_t flags = 0);
Bytes iprp(const std::vector<Bytes> & children);

// 'moov' and below.
Bytes moov(const std::vector<Bytes> & children);
Bytes mvhd();
Bytes trak(const std::vector<Bytes> & children);
Bytes tkhd(uint32_t trackID, uint32_t width, uint32_t height, uint64_t duration = 1000, uint8_t version = 0);
Bytes tref(const char type[4], const std::vector<uint32_t> & trackIDs);
Bytes edts(const std::vector<Bytes> & children);
Bytes elst(bool repeating, uint64_t segmentDuration, uint32_t entryCount = 1, uint8_t version = 0);
Bytes mdia(const std::vector<Bytes> & children);
Bytes mdhd(uint32_t timescale, uint64_t duration, uint8_t version = 0);
Bytes minf(const std::vector<Bytes> & children);
Bytes stbl(const std::vector<Bytes> & children);
Bytes stco(const std::vector<uint32_t> & offsets);
Bytes co64(const std::vector<uint64_t> & offsets);
struct SampleToChunk {
    uint32_t firstChunk;
    uint32_t samplesPerChunk;
    uint32_t sampleDescriptionIndex;
};
Bytes stsc(const std::vector<SampleToChunk> & entries);
Bytes stsz(uint32_t sampleSize, uint32_t sampleCount, const std::vector<uint32_t> & sizes = {});
Bytes stts(const std::vector<std::pair<uint32_t, uint32_t>> & countsAndDeltas);
Bytes stss(const std::vector<uint32_t> & sampleNumbers);
Bytes stsd(const std::vector<Bytes> & entries, uint8_t version = 0);
// A visual sample entry: the 78 fixed bytes, then the child boxes. fixedBytes shortens the fixed
// part to build entries that are too small.
Bytes sampleEntry(const char format[4], const std::vector<Bytes> & children, size_t fixedBytes = 78);

// A complete visual track: tkhd, mdia with hdlr, mdhd and a one-sample table of an 'av01' entry.
Bytes videoTrack(uint32_t trackID, uint32_t width, uint32_t height, const char handlerType[4] = "pict",
                 const std::vector<Bytes> & extraChildren = {});

} // namespace kest_test
