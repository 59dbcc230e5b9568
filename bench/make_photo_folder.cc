// Makes the folder of photos that bench/batch_command.sh converts: COUNT different PNG files from 1
// to 12 megapixels, crops and scalings of the corpus's photographs (decoded by libkest, scaled by
// kestImageScale, written by the program's PNG writer). Sizes rise evenly from the first file to
// the last; each takes its picture from the photographs large enough for it, in turn.
//
//   make_photo_folder CORPUS OUT_FOLDER [COUNT (100)] [LARGEST_MEGAPIXELS (12)]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "png_writer.h"

namespace {

constexpr const char * kPhotographs[] = {
    "microsoft/Summer_in_Tomsk_720p_5x4_grid.avif", "microsoft/Summer_Nature_4k.avif", "microsoft/bbb_4k.avif",
    "microsoft/Mexico.avif", "microsoft/Chimera_10bit_cropped_to_1920x1008.avif", "microsoft/Ronda_rotate90.avif",
    "microsoft/kids_720p.avif", "microsoft/Tomsk_with_thumbnails.avif", "microsoft/Mexico_YUV444.avif", "microsoft/Irvine_CA.avif",
};

struct ImageDeleter {
    void operator()(kestImage * image) const { kestImageDestroy(image); }
};
using ImagePtr = std::unique_ptr<kestImage, ImageDeleter>;

ImagePtr decodeFile(const std::string & path)
{
    ImagePtr image(kestImageCreateEmpty());
    kestDecoder * decoder = kestDecoderCreate();
    const kestResult result = kestDecoderReadFile(decoder, image.get(), path.c_str());
    if (result != KEST_RESULT_OK) {
        fprintf(stderr, "make_photo_folder: %s: %s\n", path.c_str(), decoder->diag.error);
        image.reset();
    }
    kestDecoderDestroy(decoder);
    return image;
}

// The part of source to keep (a crop) or all of it, at width x height: scaled when the sizes differ.
ImagePtr picture(const kestImage & source, const kestCropRect & part, uint32_t width, uint32_t height)
{
    ImagePtr view(kestImageCreateEmpty());
    ImagePtr copy(kestImageCreateEmpty());
    kestDiagnostics diag = {};
    if (kestImageSetViewRect(view.get(), &source, &part) != KEST_RESULT_OK || kestImageCopy(copy.get(), view.get(), KEST_PLANES_ALL) != KEST_RESULT_OK ||
        ((copy->width != width || copy->height != height) && kestImageScale(copy.get(), width, height, &diag) != KEST_RESULT_OK)) {
        fprintf(stderr, "make_photo_folder: cannot cut or scale a picture: %s\n", diag.error);
        return nullptr;
    }
    return copy;
}

bool writePicture(const kestImage & image, const std::string & path)
{
    kestRGBImage rgb;
    kestRGBImageSetDefaults(&rgb, &image);
    rgb.depth = 8;
    rgb.format = KEST_RGB_FORMAT_RGB;
    rgb.maxThreads = 2;
    bool written = kestRGBImageAllocatePixels(&rgb) == KEST_RESULT_OK && kestImageYUVToRGB(&image, &rgb) == KEST_RESULT_OK;
    RgbPicture picture;
    picture.width = rgb.width;
    picture.height = rgb.height;
    picture.channels = 3;
    picture.depth = 8;
    picture.pixels.resize(picture.rowBytes() * picture.height);
    for (uint32_t y = 0; written && y < rgb.height; ++y) {
        memcpy(picture.row(y), rgb.pixels + static_cast<size_t>(y) * rgb.rowBytes, picture.rowBytes());
    }
    kestRGBImageFreePixels(&rgb);
    FILE * file = written ? fopen(path.c_str(), "wb") : nullptr;
    std::string error;
    std::vector<std::string> warnings;
    written = file && writePng(file, picture, PngMetadata(), 6, 2, &error, &warnings);
    if (file && fclose(file) != 0) {
        written = false;
    }
    if (!written) {
        fprintf(stderr, "make_photo_folder: cannot write %s %s\n", path.c_str(), error.c_str());
    }
    return written;
}

uint32_t even(double value)
{
    return std::max<uint32_t>(64, 2 * static_cast<uint32_t>(std::lround(value / 2)));
}

} // namespace

int main(int argc, char ** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: make_photo_folder CORPUS OUT_FOLDER [COUNT] [LARGEST_MEGAPIXELS]\n");
        return 2;
    }
    const std::string corpus = argv[1];
    const std::string folder = argv[2];
    const int count = argc > 3 ? atoi(argv[3]) : 100;
    const double largest = argc > 4 ? atof(argv[4]) : 12.0;
    if (count < 1 || largest < 1.0) {
        fprintf(stderr, "make_photo_folder: COUNT must be at least 1 and LARGEST_MEGAPIXELS at least 1\n");
        return 2;
    }
    std::vector<ImagePtr> photographs;
    for (const char * name : kPhotographs) {
        ImagePtr image = decodeFile(corpus + "/" + name);
        if (!image) {
            return 1;
        }
        photographs.push_back(std::move(image));
    }
    size_t turn = 0;
    for (int i = 0; i < count; ++i) {
        const double megapixels = count == 1 ? largest : 1.0 + (largest - 1.0) * i / (count - 1);
        // The next photograph in turn of at least half the size, so that no picture is blown up
        // more than about 1.4 times a side.
        const kestImage * source = nullptr;
        for (size_t tried = 0; tried < photographs.size() && !source; ++tried, ++turn) {
            const kestImage & candidate = *photographs[turn % photographs.size()];
            if (2.0 * candidate.width * candidate.height >= megapixels * 1e6) {
                source = &candidate;
            }
        }
        if (!source) {
            source = photographs[0].get();
        }
        const double aspect = static_cast<double>(source->width) / source->height;
        const uint32_t width = even(std::sqrt(megapixels * 1e6 * aspect));
        const uint32_t height = even(width / aspect);
        // Every other picture that fits is a crop from a place that moves along the photograph; the
        // others show all of it, scaled.
        kestCropRect part = { 0, 0, source->width & ~1u, source->height & ~1u };
        if (i % 2 == 0 && width <= source->width && height <= source->height) {
            const double along = (i * 0.37) - std::floor(i * 0.37);
            part = { 2 * static_cast<uint32_t>((source->width - width) * along / 2), 2 * static_cast<uint32_t>((source->height - height) * (1 - along) / 2), width, height };
        }
        ImagePtr photo = picture(*source, part, width, height);
        char name[32];
        snprintf(name, sizeof(name), "/photo-%03d.png", i);
        if (!photo || !writePicture(*photo, folder + name)) {
            return 1;
        }
    }
    return 0;
}
