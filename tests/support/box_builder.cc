/*
 * Serialises ISOBMFF boxes to byte vectors, from single properties up to whole tracks. BoxWriter
 * sends fields to a library stream and keeps a stack of markers for open boxes, so boxes close in
 * the reverse order of opening and result() expects none left open. The free functions write
 * through a writer of their own or join finished child boxes, which lets the output of one serve
 * as content for another. A failed write is recorded as a non-fatal test failure and the chain
 * carries on. Counts and sizes passed in are largely not checked against each other.
 */
#include "support/box_builder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kest_test {

// Ties the stream to data_: later writes name only the stream, and result() reads their bytes back
// from data_.
BoxWriter::BoxWriter()
{
    kestRWStreamInit(&stream_, &data_);
}

// The writer owns the buffer. A copy would share it and free it twice, which is why copying is
// deleted.
BoxWriter::~BoxWriter()
{
    kestRWDataFree(&data_);
}

// ADD_FAILURE marks the test as failed without leaving the function, so later writes still run and
// the returned bytes may be incomplete.
void BoxWriter::check(kestResult result)
{
    if (result != KEST_RESULT_OK) {
        ADD_FAILURE() << "box builder write failed: " << kestResultToString(result);
    }
}

BoxWriter & BoxWriter::u8(uint8_t v)
{
    check(kestRWStreamWriteU8(&stream_, v));
    return *this;
}

BoxWriter & BoxWriter::u16(uint16_t v)
{
    check(kestRWStreamWriteU16(&stream_, v));
    return *this;
}

BoxWriter & BoxWriter::u32(uint32_t v)
{
    check(kestRWStreamWriteU32(&stream_, v));
    return *this;
}

BoxWriter & BoxWriter::u64(uint64_t v)
{
    check(kestRWStreamWriteU64(&stream_, v));
    return *this;
}

// Width 0 writes nothing, which is how iloc() leaves out optional fields. Narrow widths keep the
// low bytes: 0x12345 with width 2 is written as 0x2345. An unsupported width such as 3 reports a
// failure and writes nothing.
BoxWriter & BoxWriter::ux(uint64_t v, uint32_t byteCount)
{
    switch (byteCount) {
        case 0:
            return *this;
        case 1:
            return u8(static_cast<uint8_t>(v));
        case 2:
            return u16(static_cast<uint16_t>(v));
        case 4:
            return u32(static_cast<uint32_t>(v));
        case 8:
            return u64(v);
        default:
            ADD_FAILURE() << "unsupported field width " << byteCount;
            return *this;
    }
}

// Callers here complete whole bytes before the next byte-sized write, pairing 4+4, 1+7 or 1+15
// bits.
BoxWriter & BoxWriter::bits(uint32_t v, uint32_t bitCount)
{
    check(kestRWStreamWriteBits(&stream_, v, bitCount));
    return *this;
}

BoxWriter & BoxWriter::zeros(size_t count)
{
    check(kestRWStreamWriteZeros(&stream_, count));
    return *this;
}

BoxWriter & BoxWriter::bytes(const Bytes & data)
{
    check(kestRWStreamWriteBytes(&stream_, data.data(), data.size()));
    return *this;
}

BoxWriter & BoxWriter::chars(const std::string & text)
{
    check(kestRWStreamWriteChars(&stream_, text.data(), text.size()));
    return *this;
}

BoxWriter & BoxWriter::cstring(const std::string & text)
{
    return chars(text).u8(0);
}

// The marker is pushed even if the write fails, so the matching end() still finds an entry.
BoxWriter & BoxWriter::begin(const char type[4])
{
    kestBoxMarker marker = 0;
    check(kestRWStreamBeginBox(&stream_, type, 0, &marker));
    open_.push_back(marker);
    return *this;
}

BoxWriter & BoxWriter::beginFull(const char type[4], uint8_t version, uint32_t flags)
{
    kestBoxMarker marker = 0;
    check(kestRWStreamBeginFullBox(&stream_, type, 0, version, flags, &marker));
    open_.push_back(marker);
    return *this;
}

// Closes the innermost open box, whether begin() or beginFull() opened it. A surplus call reports
// a failure and leaves the stream untouched.
BoxWriter & BoxWriter::end()
{
    if (open_.empty()) {
        ADD_FAILURE() << "end() without an open box";
        return *this;
    }
    check(kestRWStreamEndBox(&stream_, open_.back()));
    open_.pop_back();
    return *this;
}

// Returns a copy that outlives the writer. Its length comes from the stream's write position, and
// open boxes fail the test without stopping the return.
Bytes BoxWriter::result() const
{
    EXPECT_TRUE(open_.empty()) << "boxes left open";
    const size_t written = kestRWStreamGetOffset(&stream_);
    return Bytes(data_.data, data_.data + written);
}

// Naming the vector type selects the other overload; passing parts on unchanged would call this
// one again without end.
Bytes cat(std::initializer_list<Bytes> parts)
{
    return cat(std::vector<Bytes>(parts));
}

Bytes cat(const std::vector<Bytes> & parts)
{
    Bytes all;
    for (const Bytes & part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// For a full box the four version and flags bytes stay in the result: a 20-byte 'ispe' leaves 12
// bytes. Input shorter than a header gives an empty result.
Bytes contentOf(const Bytes & box)
{
    return box.size() < 8 ? Bytes() : Bytes(box.begin() + 8, box.end());
}

Bytes box(const char type[4], const Bytes & content)
{
    BoxWriter w;
    return w.begin(type).bytes(content).end().result();
}

Bytes fullBox(const char type[4], uint8_t version, uint32_t flags, const Bytes & content)
{
    BoxWriter w;
    return w.beginFull(type, version, flags).bytes(content).end().result();
}

// Exactly four characters are read from each brand, so shorter strings must not be passed. The
// minor version is 0, and one major plus three compatible brands make 28 bytes.
Bytes ftyp(const char majorBrand[4], std::initializer_list<const char *> compatibleBrands)
{
    BoxWriter w;
    w.begin("ftyp").chars(std::string(majorBrand, 4)).u32(0);
    for (const char * brand : compatibleBrands) {
        w.chars(std::string(brand, 4));
    }
    return w.end().result();
}

Bytes meta(const std::vector<Bytes> & children)
{
    return fullBox("meta", 0, 0, cat(children));
}

// The fields are pre_defined, the handler type, 12 reserved bytes and an empty name, of which only
// the terminator is written.
Bytes hdlr(const char handlerType[4])
{
    BoxWriter w;
    return w.beginFull("hdlr", 0, 0).u32(0).chars(std::string(handlerType, 4)).zeros(12).cstring("").end().result();
}

// Version 0 stores a 16-bit ID, so 65537 would become 1; other versions store 32 bits.
Bytes pitm(uint32_t itemID, uint8_t version)
{
    BoxWriter w;
    w.beginFull("pitm", version, 0);
    if (version == 0) {
        w.u16(static_cast<uint16_t>(itemID));
    } else {
        w.u32(itemID);
    }
    return w.end().result();
}

Bytes idat(const Bytes & content)
{
    return box("idat", content);
}

// The layout decides which fields exist and how wide they are, and offsets or lengths wider than
// their field lose their high bytes. With the default layout, one item with one extent takes 12 +
// 2 + 2 + 6 + 8 = 30 bytes.
Bytes iloc(const IlocLayout & layout, const std::vector<IlocItem> & items)
{
    BoxWriter w;
    const bool hasMethod = layout.version == 1 || layout.version == 2;
    w.beginFull("iloc", layout.version, 0).bits(layout.offsetSize, 4).bits(layout.lengthSize, 4);
    // The last four bits hold the index size only in versions 1 and 2; elsewhere they are reserved
    // and stay 0.
    w.bits(layout.baseOffsetSize, 4).bits(hasMethod ? layout.indexSize : 0, 4);
    if (layout.version < 2) {
        w.u16(static_cast<uint16_t>(items.size()));
    } else {
        w.u32(static_cast<uint32_t>(items.size()));
    }
    for (const IlocItem & item : items) {
        if (layout.version < 2) {
            w.u16(static_cast<uint16_t>(item.itemID));
        } else {
            w.u32(item.itemID);
        }
        if (hasMethod) {
            w.u16(item.constructionMethod);
        }
        // The first field is the data reference index, where 0 means the data is in this same
        // file.
        w.u16(0).ux(item.baseOffset, layout.baseOffsetSize).u16(static_cast<uint16_t>(item.extents.size()));
        for (const IlocExtent & extent : item.extents) {
            if (hasMethod) {
                w.ux(0, layout.indexSize);
            }
            w.ux(extent.offset, layout.offsetSize).ux(extent.length, layout.lengthSize);
        }
    }
    return w.end().result();
}

// Version 3 widens the ID to 32 bits; any other value uses the version 2 layout. The item name is
// fixed, and only 'mime' items carry a content type after it.
Bytes infe(uint32_t itemID, const char itemType[4], uint8_t version, const std::string & contentType)
{
    BoxWriter w;
    w.beginFull("infe", version, 0);
    if (version == 3) {
        w.u32(itemID);
    } else {
        w.u16(static_cast<uint16_t>(itemID));
    }
    w.u16(0).chars(std::string(itemType, 4)).cstring("item");
    if (!memcmp(itemType, "mime", 4)) {
        w.cstring(contentType);
    }
    return w.end().result();
}

Bytes iinf(const std::vector<Bytes> & entries, uint8_t version)
{
    BoxWriter w;
    w.beginFull("iinf", version, 0);
    if (version == 0) {
        w.u16(static_cast<uint16_t>(entries.size()));
    } else {
        w.u32(static_cast<uint32_t>(entries.size()));
    }
    return w.bytes(cat(entries)).end().result();
}

// The count is written as given, cut to 16 bits: 5 with two entries declares three more than
// follow.
Bytes iinfWithCount(uint32_t entryCount, const std::vector<Bytes> & entries)
{
    BoxWriter w;
    return w.beginFull("iinf", 0, 0).u16(static_cast<uint16_t>(entryCount)).bytes(cat(entries)).end().result();
}

// The version of the outer box sets the width of both the source and target IDs, as the reference
// boxes inside have no version of their own.
Bytes iref(const std::vector<Reference> & references, uint8_t version)
{
    BoxWriter w;
    w.beginFull("iref", version, 0);
    auto id = [&](uint32_t v) {
        if (version == 0) {
            w.u16(static_cast<uint16_t>(v));
        } else {
            w.u32(v);
        }
    };
    for (const Reference & reference : references) {
        w.begin(reference.type);
        id(reference.fromID);
        w.u16(static_cast<uint16_t>(reference.toIDs.size()));
        for (uint32_t to : reference.toIDs) {
            id(to);
        }
        // Closes this reference before the next begins; otherwise the next would be nested inside
        // it.
        w.end();
    }
    return w.end().result();
}

// The container is a plain box, while each group in it is a full box named by its grouping type.
Bytes grpl(const std::vector<EntityGroup> & groups)
{
    BoxWriter w;
    w.begin("grpl");
    for (const EntityGroup & group : groups) {
        w.beginFull(group.type, 0, 0).u32(group.groupID).u32(static_cast<uint32_t>(group.entityIDs.size()));
        for (uint32_t id : group.entityIDs) {
            w.u32(id);
        }
        w.end();
    }
    return w.end().result();
}

Bytes ispe(uint32_t width, uint32_t height)
{
    BoxWriter w;
    return w.beginFull("ispe", 0, 0).u32(width).u32(height).end().result();
}

// The default bytes describe 8-bit 4:2:0: 0x81 is the marker bit with version 1, and 0x0C sets
// both chroma subsampling bits. The fourth byte is 0 and no OBUs follow.
Bytes av1C(uint8_t firstByte, uint8_t secondByte, uint8_t thirdByte)
{
    BoxWriter w;
    return w.begin("av1C").u8(firstByte).u8(secondByte).u8(thirdByte).u8(0).end().result();
}

// The range flag is the top bit of the last byte and reserved fills the other seven, so full range
// with reserved 0 gives 0x80.
Bytes colrNclx(uint16_t primaries, uint16_t transfer, uint16_t matrix, bool fullRange, uint8_t reserved)
{
    BoxWriter w;
    w.begin("colr").chars("nclx").u16(primaries).u16(transfer).u16(matrix);
    return w.bits(fullRange ? 1 : 0, 1).bits(reserved, 7).end().result();
}

Bytes colrIcc(const char colourType[4], const Bytes & profile)
{
    BoxWriter w;
    return w.begin("colr").chars(std::string(colourType, 4)).bytes(profile).end().result();
}

// The channel count comes from the list: { 8, 8, 8 } writes 3, 8, 8, 8.
Bytes pixi(const std::vector<uint8_t> & depths)
{
    BoxWriter w;
    w.beginFull("pixi", 0, 0).u8(static_cast<uint8_t>(depths.size()));
    for (uint8_t depth : depths) {
        w.u8(depth);
    }
    return w.end().result();
}

Bytes pasp(uint32_t h, uint32_t v)
{
    BoxWriter w;
    return w.begin("pasp").u32(h).u32(v).end().result();
}

// The standard layout is eight values, four numerator and denominator pairs. The number given is
// not checked, so a shorter list yields a shorter box.
Bytes clap(const std::vector<uint32_t> & fields)
{
    BoxWriter w;
    w.begin("clap");
    for (uint32_t field : fields) {
        w.u32(field);
    }
    return w.end().result();
}

// The byte is written raw, so the reserved upper bits can be set too; the angle is in the low two
// bits, in steps of 90 degrees.
Bytes irot(uint8_t byte)
{
    return box("irot", { byte });
}

Bytes imir(uint8_t byte)
{
    return box("imir", { byte });
}

Bytes clli(uint16_t maxCLL, uint16_t maxPALL)
{
    BoxWriter w;
    return w.begin("clli").u16(maxCLL).u16(maxPALL).end().result();
}

Bytes a1op(uint8_t opIndex)
{
    return box("a1op", { opIndex });
}

Bytes lsel(uint16_t layerID)
{
    BoxWriter w;
    return w.begin("lsel").u16(layerID).end().result();
}

// Bit 0 of firstByte selects 32-bit sizes instead of 16-bit ones. Three sizes give a box of 15
// bytes with the bit clear and 21 with it set.
Bytes a1lx(uint8_t firstByte, const std::vector<uint32_t> & sizes)
{
    BoxWriter w;
    w.begin("a1lx").u8(firstByte);
    for (uint32_t size : sizes) {
        w.ux(size, (firstByte & 1) ? 4 : 2);
    }
    return w.end().result();
}

// The box type is a parameter because other boxes share this layout, such as 'auxi' in a track's
// sample entry.
Bytes auxC(const std::string & auxType, const char type[4])
{
    BoxWriter w;
    return w.beginFull(type, 0, 0).cstring(auxType).end().result();
}

// The order here matters: 'ipma' refers to these properties by 1-based position.
Bytes ipco(const std::vector<Bytes> & properties)
{
    return box("ipco", cat(properties));
}

// The version sets the ID width and bit 0 of flags the index width. An essential association with
// index 3 is the byte 0x83 with 7-bit indices and 0x80 0x03 with 15-bit ones. An entry's
// association count is one byte, so 255 is the limit.
Bytes ipma(const std::vector<IpmaEntry> & entries, uint8_t version, uint32_t flags)
{
    BoxWriter w;
    w.beginFull("ipma", version, flags).u32(static_cast<uint32_t>(entries.size()));
    for (const IpmaEntry & entry : entries) {
        if (version == 0) {
            w.u16(static_cast<uint16_t>(entry.itemID));
        } else {
            w.u32(entry.itemID);
        }
        w.u8(static_cast<uint8_t>(entry.associations.size()));
        for (const Association & association : entry.associations) {
            w.bits(association.essential ? 1 : 0, 1).bits(association.index, (flags & 1) ? 15 : 7);
        }
    }
    return w.end().result();
}

Bytes iprp(const std::vector<Bytes> & children)
{
    return box("iprp", cat(children));
}

Bytes moov(const std::vector<Bytes> & children)
{
    return box("moov", cat(children));
}

// A version 0 header of 108 bytes. The rate and volume are both 1.0, as 16.16 and 8.8 fixed point.
Bytes mvhd()
{
    BoxWriter w;
    // Times, timescale 1000, duration, rate, volume, reserved, matrix, pre_defined, next_track_ID.
    return w.beginFull("mvhd", 0, 0).u32(0).u32(0).u32(1000).u32(0).u32(0x00010000).u16(0x0100).zeros(10).zeros(36).zeros(24).u32(2).end().result();
}

Bytes trak(const std::vector<Bytes> & children)
{
    return box("trak", cat(children));
}

// Version 1 widens the times and the duration to 64 bits; otherwise the duration is cut to 32. The
// flags value 1 marks the track as enabled.
Bytes tkhd(uint32_t trackID, uint32_t width, uint32_t height, uint64_t duration, uint8_t version)
{
    BoxWriter w;
    w.beginFull("tkhd", version, 1);
    if (version == 1) {
        w.u64(0).u64(0).u32(trackID).u32(0).u64(duration);
    } else {
        w.u32(0).u32(0).u32(trackID).u32(0).u32(static_cast<uint32_t>(duration));
    }
    // The zeros cover the reserved fields, layer, group, volume and matrix. Sizes are 16.16 fixed
    // point, so 640 becomes 0x02800000 and 65535 is the largest that fits.
    return w.zeros(52).u32(width << 16).u32(height << 16).end().result();
}

Bytes tref(const char type[4], const std::vector<uint32_t> & trackIDs)
{
    BoxWriter w;
    w.begin("tref").begin(type);
    for (uint32_t id : trackIDs) {
        w.u32(id);
    }
    // Two calls are needed: the first closes the reference type box, the second 'tref' itself.
    return w.end().end().result();
}

Bytes edts(const std::vector<Bytes> & children)
{
    return box("edts", cat(children));
}

// Writes entryCount identical edits, each starting at media time 0 with rate 1. Bit 0 of the flags
// asks for the edit list to repeat.
Bytes elst(bool repeating, uint64_t segmentDuration, uint32_t entryCount, uint8_t version)
{
    BoxWriter w;
    w.beginFull("elst", version, repeating ? 1 : 0).u32(entryCount);
    for (uint32_t i = 0; i < entryCount; ++i) {
        if (version == 1) {
            w.u64(segmentDuration).u64(0);
        } else {
            w.u32(static_cast<uint32_t>(segmentDuration)).u32(0);
        }
        w.u16(1).u16(0); // media_rate
    }
    return w.end().result();
}

Bytes mdia(const std::vector<Bytes> & children)
{
    return box("mdia", cat(children));
}

Bytes mdhd(uint32_t timescale, uint64_t duration, uint8_t version)
{
    BoxWriter w;
    w.beginFull("mdhd", version, 0);
    if (version == 1) {
        w.u64(0).u64(0).u32(timescale).u64(duration);
    } else {
        w.u32(0).u32(0).u32(timescale).u32(static_cast<uint32_t>(duration));
    }
    // Each letter is packed in five bits, counted from a = 1: u = 21, n = 14, d = 4 gives 21*1024
    // + 14*32 + 4 = 0x55C4.
    return w.u16(0x55C4).u16(0).end().result(); // language 'und'
}

Bytes minf(const std::vector<Bytes> & children)
{
    return box("minf", cat(children));
}

Bytes stbl(const std::vector<Bytes> & children)
{
    return box("stbl", cat(children));
}

// Offsets count from the start of the file, not of 'mdat', so the size of everything in front must
// be known first. co64() is the 64-bit form.
Bytes stco(const std::vector<uint32_t> & offsets)
{
    BoxWriter w;
    w.beginFull("stco", 0, 0).u32(static_cast<uint32_t>(offsets.size()));
    for (uint32_t offset : offsets) {
        w.u32(offset);
    }
    return w.end().result();
}

Bytes co64(const std::vector<uint64_t> & offsets)
{
    BoxWriter w;
    w.beginFull("co64", 0, 0).u32(static_cast<uint32_t>(offsets.size()));
    for (uint64_t offset : offsets) {
        w.u64(offset);
    }
    return w.end().result();
}

// An entry applies from its first chunk until the next entry's, or to the last chunk. Chunk and
// description numbers start at 1.
Bytes stsc(const std::vector<SampleToChunk> & entries)
{
    BoxWriter w;
    w.beginFull("stsc", 0, 0).u32(static_cast<uint32_t>(entries.size()));
    for (const SampleToChunk & entry : entries) {
        w.u32(entry.firstChunk).u32(entry.samplesPerChunk).u32(entry.sampleDescriptionIndex);
    }
    return w.end().result();
}

// A non-zero sampleSize applies to every sample and needs no table. The table is written whenever
// given, and its length is not compared with sampleCount.
Bytes stsz(uint32_t sampleSize, uint32_t sampleCount, const std::vector<uint32_t> & sizes)
{
    BoxWriter w;
    w.beginFull("stsz", 0, 0).u32(sampleSize).u32(sampleCount);
    for (uint32_t size : sizes) {
        w.u32(size);
    }
    return w.end().result();
}

// Durations are run-length coded: { 3, 10 } means three samples of 10 ticks each.
Bytes stts(const std::vector<std::pair<uint32_t, uint32_t>> & countsAndDeltas)
{
    BoxWriter w;
    w.beginFull("stts", 0, 0).u32(static_cast<uint32_t>(countsAndDeltas.size()));
    for (const auto & entry : countsAndDeltas) {
        w.u32(entry.first).u32(entry.second);
    }
    return w.end().result();
}

// An empty list still writes the box, which declares that no sample is a sync sample; leaving the
// box out means that all are. trackFile() therefore skips it for an empty list.
Bytes stss(const std::vector<uint32_t> & sampleNumbers)
{
    BoxWriter w;
    w.beginFull("stss", 0, 0).u32(static_cast<uint32_t>(sampleNumbers.size()));
    for (uint32_t number : sampleNumbers) {
        w.u32(number);
    }
    return w.end().result();
}

Bytes stsd(const std::vector<Bytes> & entries, uint8_t version)
{
    BoxWriter w;
    return w.beginFull("stsd", version, 0).u32(static_cast<uint32_t>(entries.size())).bytes(cat(entries)).end().result();
}

// The fixed fields are all zero, the entry's own width and height included. At the default length
// the children start 86 bytes into the box.
Bytes sampleEntry(const char format[4], const std::vector<Bytes> & children, size_t fixedBytes)
{
    BoxWriter w;
    return w.begin(format).zeros(fixedBytes).bytes(cat(children)).end().result();
}

// The sample table is a placeholder: one sample of 100 bytes at file offset 1000, with no media
// behind it. Extra children, such as 'tref' or 'edts', go after 'mdia'.
Bytes videoTrack(uint32_t trackID, uint32_t width, uint32_t height, const char handlerType[4], const std::vector<Bytes> & extraChildren)
{
    const Bytes table = stbl({ stsd({ sampleEntry("av01", { av1C() }) }), stts({ { 1, 1 } }), stsc({ { 1, 1, 1 } }),
                               stsz(0, 1, { 100 }), stco({ 1000 }) });
    std::vector<Bytes> children = { tkhd(trackID, width, height),
                                    mdia({ mdhd(30, 1), hdlr(handlerType), minf({ table }) }) };
    children.insert(children.end(), extraChildren.begin(), extraChildren.end());
    return trak(children);
}

} // namespace kest_test
