// libFuzzer target: the input becomes a small image and encoder settings; the image is encoded,
// the file decoded again, and a lossless encode must come back sample for sample.
//
// The first bytes choose the picture (size, depth, format, range, alpha, CICP, transforms) and
// the settings (quality, speed, tiling, layers, grid); the rest fills the planes, repeating when
// it runs out. Pictures stay small (at most 64 x 64 per cell) so each run takes milliseconds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kest/kest.h"

namespace {

// Reads settings bytes front to back; past the end it yields zeros.
class ByteReader
{
public:
    ByteReader(const uint8_t * data, size_t size) : data_(data), size_(size) {}

    uint8_t next() { return offset_ < size_ ? data_[offset_++] : 0; }
    uint32_t below(uint32_t n) { return next() % n; }
    const uint8_t * rest() const { return data_ + offset_; }
    size_t restSize() const { return size_ - (offset_ < size_ ? offset_ : size_); }

private:
    const uint8_t * data_;
    size_t size_;
    size_t offset_ = 0;
};

constexpr kestPixelFormat kFormats[] = { KEST_PIXEL_FORMAT_YUV444, KEST_PIXEL_FORMAT_YUV422, KEST_PIXEL_FORMAT_YUV420, KEST_PIXEL_FORMAT_YUV400 };
constexpr uint32_t kDepths[] = { 8, 10, 12 };

struct Picture {
    uint32_t width, height, depth;
    kestPixelFormat format;
    kestRange range;
    bool alpha;
    uint16_t cicp[3];
};

// Fills every plane from the pixel bytes, masked to the depth.
void fillPlanes(kestImage * image, const uint8_t * bytes, size_t size)
{
    size_t position = 0;
    auto nextSample = [&]() -> uint16_t {
        if (size == 0) {
            return 0;
        }
        const uint16_t lo = bytes[position++ % size];
        const uint16_t hi = bytes[position++ % size];
        return static_cast<uint16_t>((hi << 8 | lo) & ((1u << image->depth) - 1));
    };
    for (uint32_t c = KEST_CHAN_Y; c <= KEST_CHAN_A; ++c) {
        const kestChannelIndex channel = static_cast<kestChannelIndex>(c);
        uint8_t * plane = kestImagePlane(image, channel);
        if (!plane) {
            continue;
        }
        const uint32_t rowBytes = kestImagePlaneRowBytes(image, channel);
        for (uint32_t y = 0; y < kestImagePlaneHeight(image, channel); ++y) {
            for (uint32_t x = 0; x < kestImagePlaneWidth(image, channel); ++x) {
                const uint16_t v = nextSample();
                if (image->depth > 8) {
                    memcpy(plane + static_cast<size_t>(y) * rowBytes + x * 2u, &v, 2);
                } else {
                    plane[static_cast<size_t>(y) * rowBytes + x] = static_cast<uint8_t>(v);
                }
            }
        }
    }
}

kestImage * makeImage(const Picture & p, const uint8_t * bytes, size_t size)
{
    kestImage * image = kestImageCreate(p.width, p.height, p.depth, p.format);
    if (!image) {
        return nullptr;
    }
    image->yuvRange = p.range;
    image->colorPrimaries = p.cicp[0];
    image->transferCharacteristics = p.cicp[1];
    image->matrixCoefficients = p.cicp[2];
    const kestPlanesFlags planes = p.alpha ? (KEST_PLANES_YUV | KEST_PLANES_A) : KEST_PLANES_YUV;
    if (kestImageAllocatePlanes(image, planes) != KEST_RESULT_OK) {
        kestImageDestroy(image);
        return nullptr;
    }
    fillPlanes(image, bytes, size);
    return image;
}

bool samePlane(const kestImage * a, const kestImage * b, kestChannelIndex channel, uint32_t x0, uint32_t y0)
{
    const uint8_t * pa = kestImagePlane(a, channel);
    const uint8_t * pb = kestImagePlane(b, channel);
    if (!pb) {
        return true;
    }
    if (!pa) {
        // An opaque still is written without its alpha plane.
        return channel == KEST_CHAN_A && kestImageIsOpaque(b);
    }
    const uint32_t bytesPerSample = b->depth > 8 ? 2 : 1;
    const bool chroma = channel == KEST_CHAN_U || channel == KEST_CHAN_V;
    kestPixelFormatInfo info;
    kestGetPixelFormatInfo(b->yuvFormat, &info);
    const uint32_t shiftX = chroma ? static_cast<uint32_t>(info.chromaShiftX) : 0;
    const uint32_t shiftY = chroma ? static_cast<uint32_t>(info.chromaShiftY) : 0;
    for (uint32_t y = 0; y < kestImagePlaneHeight(b, channel); ++y) {
        const uint8_t * rowA = pa + static_cast<size_t>((y0 >> shiftY) + y) * kestImagePlaneRowBytes(a, channel) + (x0 >> shiftX) * bytesPerSample;
        const uint8_t * rowB = pb + static_cast<size_t>(y) * kestImagePlaneRowBytes(b, channel);
        if (memcmp(rowA, rowB, kestImagePlaneWidth(b, channel) * bytesPerSample) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
    ByteReader reader(data, size);
    Picture p;
    p.format = kFormats[reader.below(4)];
    p.depth = kDepths[reader.below(3)];
    p.range = reader.below(2) ? KEST_RANGE_FULL : KEST_RANGE_LIMITED;
    p.alpha = reader.below(3) == 0;
    p.cicp[0] = static_cast<uint16_t>(reader.below(13));
    p.cicp[1] = static_cast<uint16_t>(reader.below(19));
    p.cicp[2] = static_cast<uint16_t>(1 + reader.below(14)); // identity (0) only fits 4:4:4
    const bool grid = reader.below(8) == 0;
    p.width = grid ? 64 : 1 + reader.below(64);
    p.height = grid ? 64 : 1 + reader.below(64);

    kestEncoder * encoder = kestEncoderCreate();
    if (!encoder) {
        return 0;
    }
    const bool lossless = reader.below(2) == 0;
    encoder->quality = lossless ? 100 : static_cast<int32_t>(reader.below(101));
    encoder->qualityAlpha = lossless ? 100 : static_cast<int32_t>(reader.below(101));
    encoder->speed = 6 + static_cast<int32_t>(reader.below(5));
    encoder->tileRowsLog2 = static_cast<int32_t>(reader.below(3));
    encoder->tileColsLog2 = static_cast<int32_t>(reader.below(3));
    const uint32_t extraLayers = grid ? 0 : reader.below(4) == 0 ? 1 : 0;
    encoder->extraLayerCount = extraLayers;
    const uint8_t transforms = reader.next();

    const uint32_t cellCount = grid ? 2 : 1;
    kestImage * cells[2] = {};
    bool made = true;
    for (uint32_t i = 0; i < cellCount; ++i) {
        cells[i] = makeImage(p, reader.rest() + i, reader.restSize() > i ? reader.restSize() - i : 0);
        made = made && cells[i];
    }
    if (made && (transforms & 1)) {
        cells[0]->transformFlags |= KEST_TRANSFORM_IROT;
        cells[0]->irot.angle = static_cast<uint8_t>((transforms >> 1) & 3);
    }
    if (made && (transforms & 8)) {
        cells[0]->transformFlags |= KEST_TRANSFORM_IMIR;
        cells[0]->imir.axis = (transforms >> 4) & 1;
    }

    kestRWData output = {};
    kestResult result = made ? KEST_RESULT_OK : KEST_RESULT_OUT_OF_MEMORY;
    if (result == KEST_RESULT_OK && grid) {
        result = kestEncoderAddImageGrid(encoder, 2, 1, cells, KEST_ADD_IMAGE_FLAG_NONE);
    } else if (result == KEST_RESULT_OK && extraLayers) {
        for (uint32_t layer = 0; layer <= extraLayers && result == KEST_RESULT_OK; ++layer) {
            result = kestEncoderAddImage(encoder, cells[0], 1, KEST_ADD_IMAGE_FLAG_NONE);
        }
    } else if (result == KEST_RESULT_OK) {
        result = kestEncoderAddImage(encoder, cells[0], 1, KEST_ADD_IMAGE_FLAG_SINGLE);
    }
    if (result == KEST_RESULT_OK) {
        result = kestEncoderFinish(encoder, &output);
    }
    // Every image the fuzzer makes is valid: an encode may only fail for lack of memory.
    if (made && result != KEST_RESULT_OK && result != KEST_RESULT_OUT_OF_MEMORY) {
        abort();
    }

    if (result == KEST_RESULT_OK) {
        // The decoder's own image is compared where it stands: a copy of it would cost as much as
        // the comparison and check nothing more.
        kestDecoder * decoder = kestDecoderCreate();
        if (decoder) {
            kestResult decodeResult = kestDecoderSetIOMemory(decoder, output.data, static_cast<size_t>(output.size));
            if (decodeResult == KEST_RESULT_OK) {
                decodeResult = kestDecoderParse(decoder);
            }
            if (decodeResult == KEST_RESULT_OK) {
                decodeResult = kestDecoderNextImage(decoder);
            }
            if (decodeResult != KEST_RESULT_OK && decodeResult != KEST_RESULT_OUT_OF_MEMORY) {
                abort(); // what we write we must read
            }
            if (decodeResult == KEST_RESULT_OK && lossless) {
                for (uint32_t i = 0; i < cellCount; ++i) {
                    for (uint32_t c = KEST_CHAN_Y; c <= KEST_CHAN_A; ++c) {
                        if (!samePlane(decoder->image, cells[i], static_cast<kestChannelIndex>(c), i * 64, 0)) {
                            abort(); // lossless must come back exactly
                        }
                    }
                }
            }
            kestDecoderDestroy(decoder);
        }
    }
    kestRWDataFree(&output);
    for (kestImage * cell : cells) {
        if (cell) {
            kestImageDestroy(cell);
        }
    }
    kestEncoderDestroy(encoder);
    return 0;
}
