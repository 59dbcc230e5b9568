/*
 * Decodes the primary image of a HEIF file with libheif and hands out its planes as PlaneView
 * structs for sample comparison. A decode replaces the stored context and image, and plane and
 * depth then read from that stored image. The views borrow libheif's memory, so they are valid
 * until the next decode or the end of the object. Before a successful decode, or after a failed
 * one, plane gives an empty view and depth gives 0.
 */
#include "support/heif_reference.h"

#include <libheif/heif.h>

namespace kest_test {

namespace {

heif_chroma chromaOf(kestPixelFormat format)
{
    switch (format) {
        case KEST_PIXEL_FORMAT_YUV444:
            return heif_chroma_444;
        case KEST_PIXEL_FORMAT_YUV422:
            return heif_chroma_422;
        case KEST_PIXEL_FORMAT_YUV420:
            return heif_chroma_420;
        case KEST_PIXEL_FORMAT_YUV400:
            return heif_chroma_monochrome;
        default:
            return heif_chroma_undefined;
    }
}

heif_channel channelOf(kestChannelIndex channel)
{
    switch (channel) {
        case KEST_CHAN_Y:
            return heif_channel_Y;
        case KEST_CHAN_U:
            return heif_channel_Cb;
        case KEST_CHAN_V:
            return heif_channel_Cr;
        default:
            return heif_channel_Alpha;
    }
}

} // namespace

void HeifReference::ContextFree::operator()(heif_context * context) const
{
    heif_context_free(context);
}

void HeifReference::ImageFree::operator()(heif_image * image) const
{
    heif_image_release(image);
}

bool HeifReference::decode(const std::string & path, kestPixelFormat format, std::string * error)
{
    // The old image goes first, so that a failure further down cannot leave a previous file's
    // planes on show.
    image_.reset();
    context_.reset(heif_context_alloc());
    heif_error status = heif_context_read_from_file(context_.get(), path.c_str(), nullptr);
    if (status.code != heif_error_Ok) {
        *error = std::string("heif_context_read_from_file: ") + status.message;
        return false;
    }
    heif_image_handle * handle = nullptr;
    status = heif_context_get_primary_image_handle(context_.get(), &handle);
    if (status.code != heif_error_Ok) {
        *error = std::string("heif_context_get_primary_image_handle: ") + status.message;
        return false;
    }
    heif_decoding_options * options = heif_decoding_options_alloc();
    // Rotation, mirroring and cropping are skipped, which keeps the planes in the coded
    // orientation and size.
    options->ignore_transformations = 1;
    heif_image * image = nullptr;
    status = heif_decode_image(handle, &image, heif_colorspace_YCbCr, chromaOf(format), options);
    // Options and handle are released before the status is checked, so the failure path needs no
    // cleanup of its own.
    heif_decoding_options_free(options);
    heif_image_handle_release(handle);
    if (status.code != heif_error_Ok) {
        *error = std::string("heif_decode_image: ") + status.message;
        return false;
    }
    image_.reset(image);
    return true;
}

PlaneView HeifReference::plane(kestChannelIndex channel) const
{
    const heif_channel heifChannel = channelOf(channel);
    PlaneView view;
    if (!image_ || !heif_image_has_channel(image_.get(), heifChannel)) {
        return view;
    }
    int stride = 0;
    // The stride may exceed the width in bytes, so rows must be stepped by rowBytes.
    view.data = heif_image_get_plane_readonly(image_.get(), heifChannel, &stride);
    view.rowBytes = static_cast<size_t>(stride);
    view.width = static_cast<uint32_t>(heif_image_get_width(image_.get(), heifChannel));
    view.height = static_cast<uint32_t>(heif_image_get_height(image_.get(), heifChannel));
    // Samples above 8 bits come in 16-bit little-endian containers.
    view.bytesPerSample = depth(channel) > 8 ? 2 : 1;
    return view;
}

uint32_t HeifReference::depth(kestChannelIndex channel) const
{
    const heif_channel heifChannel = channelOf(channel);
    if (!image_ || !heif_image_has_channel(image_.get(), heifChannel)) {
        return 0;
    }
    // The range query gives the significant bits, such as 10, where the storage size of the same
    // sample would be 16.
    return static_cast<uint32_t>(heif_image_get_bits_per_pixel_range(image_.get(), heifChannel));
}

} // namespace kest_test
