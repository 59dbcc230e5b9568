// Still-image encoding: libkest next to libaom alone (the same planes and the same
// configuration: the floor any AVIF encoder built on libaom stands on) and next to libheif with
// its aom encoder at the same speed, quality and threads. The pictures are the decoded
// microsoft/Summer_Nature_4k.avif (8-bit 4:2:0, 3840x2160), the same converted to 10-bit 4:4:4
// (cut to 1920x1080 to keep runs short), and a 512x512 crop for libaom's default speed.
//
// Encoders run in alternating turns inside one benchmark so that each sees the same machine; the
// reported time is libkest's, with "peer_ms", "ratio" (libkest / peer; "cpu_ratio" the same in
// processor time) and both file sizes as counters. BM_PeakHeap reports the peak heap of one 4K encode against its input and output.
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <benchmark/benchmark.h>
#include <libheif/heif.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kest/kest.h"

#include "corpus_file.h"
#include "heap_accounting.h"
#include "turns.h"

namespace {

// ---- Pictures ---------------------------------------------------------------------------------

kestImage * decodedPhoto()
{
    // Decoded once and kept until the process ends. Callers share this one image and must not
    // destroy it.
    static kestImage * photo = nullptr;
    if (!photo) {
        const std::vector<uint8_t> file = readCorpusFile("microsoft/Summer_Nature_4k.avif");
        photo = kestImageCreateEmpty();
        kestDecoder * decoder = kestDecoderCreate();
        // readCorpusFile returns an empty vector for an unreadable file. Without the photo there
        // is nothing to encode, so the program stops here.
        if (file.empty() || kestDecoderReadMemory(decoder, photo, file.data(), file.size()) != KEST_RESULT_OK) {
            fprintf(stderr, "cannot decode microsoft/Summer_Nature_4k.avif (set KEST_TEST_CORPUS)\n");
            exit(1);
        }
        kestDecoderDestroy(decoder);
    }
    return photo;
}

// A copy of the top-left width x height of the photo.
kestImage * cropOfPhoto(uint32_t width, uint32_t height)
{
    // The view is set up over the shared photo and then copied, so the caller gets an image of its
    // own to keep or destroy. Starting at 0, 0 keeps the crop aligned with the 2x2 blocks that
    // share a chroma sample in 4:2:0.
    kestImage view = {};
    const kestCropRect rect = { 0, 0, width, height };
    kestImageSetViewRect(&view, decodedPhoto(), &rect);
    kestImage * crop = kestImageCreateEmpty();
    kestImageCopy(crop, &view, KEST_PLANES_ALL);
    return crop;
}

// The photo's top-left 1920x1080 through RGB into 10-bit 4:4:4.
kestImage * tenBit444()
{
    kestImage * crop = cropOfPhoto(1920, 1080);
    kestRGBImage rgb;
    kestRGBImageSetDefaults(&rgb, crop);
    // The depth must be set before the allocation: 10-bit samples need two bytes per channel
    // instead of one.
    rgb.depth = 10;
    kestRGBImageAllocatePixels(&rgb);
    kestImageYUVToRGB(crop, &rgb);
    kestImage * deep = kestImageCreate(1920, 1080, 10, KEST_PIXEL_FORMAT_YUV444);
    // Range and matrix must be in place before kestImageRGBToYUV, which needs them to compute the
    // samples. Taking them from the crop makes the way back use the same matrix as the way out.
    // Primaries and transfer are only carried along for the encoders to signal.
    deep->yuvRange = crop->yuvRange;
    deep->colorPrimaries = crop->colorPrimaries;
    deep->transferCharacteristics = crop->transferCharacteristics;
    deep->matrixCoefficients = crop->matrixCoefficients;
    kestImageRGBToYUV(deep, &rgb);
    kestRGBImageFreePixels(&rgb);
    kestImageDestroy(crop);
    return deep;
}

// The values are benchmark arguments as well as indexes into the array in picture(), so a new
// entry needs a larger array and a branch there.
enum Picture { kPhoto4K = 0, kTenBit444 = 1, kCrop512 = 2 };

// Builds each picture on first use and keeps it, so a filtered run only prepares what it needs.
// The kPhoto4K slot holds the same pointer as decodedPhoto(); none of them may be destroyed by
// callers.
kestImage * picture(int which)
{
    static kestImage * pictures[3] = {};
    if (!pictures[which]) {
        pictures[which] = which == kPhoto4K ? decodedPhoto() : which == kTenBit444 ? tenBit444() : cropOfPhoto(512, 512);
    }
    return pictures[which];
}

// One set of values for all the encoders, each of which translates it to its own controls. A
// negative speed is passed to libkest as it is, while the other two skip their speed call.
struct Settings {
    int speed; // -1: libaom's default
    int quality; // 100: lossless
    int threads;
};

// ---- Encoders ---------------------------------------------------------------------------------

size_t encodeWithKest(const kestImage * image, const Settings & s)
{
    kestEncoder * encoder = kestEncoderCreate();
    encoder->speed = s.speed;
    encoder->quality = s.quality;
    encoder->maxThreads = s.threads;
    kestRWData output = {};
    const bool ok = kestEncoderWrite(encoder, image, &output) == KEST_RESULT_OK;
    // The size is read before the output is freed. Zero stands for a failed encode, which
    // BM_Encode checks for.
    const size_t size = ok ? static_cast<size_t>(output.size) : 0;
    kestRWDataFree(&output);
    kestEncoderDestroy(encoder);
    return size;
}

// libaom configured as the library configures it for a still: all-intra usage, constant quality,
// SSIM tuning, the same quantizer and threads.
size_t encodeWithAOM(const kestImage * image, const Settings & s)
{
    const bool deep = image->depth > 8;
    aom_img_fmt_t format = image->yuvFormat == KEST_PIXEL_FORMAT_YUV444 ? AOM_IMG_FMT_I444 : AOM_IMG_FMT_I420;
    if (deep) {
        // This flag tells libaom that samples are 16 bits wide in memory. It has to agree with
        // AOM_CODEC_USE_HIGHBITDEPTH at initialisation below, so both follow from the same test.
        format = static_cast<aom_img_fmt_t>(format | AOM_IMG_FMT_HIGHBITDEPTH);
    }
    aom_codec_enc_cfg_t config;
    // Fills the whole struct, so it must come before the individual settings.
    aom_codec_enc_config_default(aom_codec_av1_cx(), &config, AOM_USAGE_ALL_INTRA);
    config.rc_end_usage = AOM_Q;
    // AV1 profile 0 covers 4:2:0 at 8 and 10 bits; 4:4:4 needs profile 1.
    config.g_profile = image->yuvFormat == KEST_PIXEL_FORMAT_YUV444 ? 1 : 0;
    config.g_bit_depth = static_cast<aom_bit_depth_t>(image->depth);
    config.g_input_bit_depth = image->depth;
    config.g_w = image->width;
    config.g_h = image->height;
    // Announces a single frame, so the encoder need not plan for more.
    config.g_limit = 1;
    // The full quantizer range is left open so that it does not clamp the level chosen from the
    // quality below.
    config.rc_min_quantizer = 0;
    config.rc_max_quantizer = 63;
    if (s.threads >= 2) {
        config.g_threads = static_cast<unsigned int>(s.threads);
    }
    aom_codec_ctx_t context;
    if (aom_codec_enc_init(&context, aom_codec_av1_cx(), &config, deep ? AOM_CODEC_USE_HIGHBITDEPTH : 0) != AOM_CODEC_OK) {
        return 0;
    }
    // Maps quality 0..100 onto quantizer 63..0, rounded to nearest: 50 gives 3200 / 100 = 32, 90
    // gives 680 / 100 = 6, 100 gives 50 / 100 = 0. Quality 99 still gives 1, so only 100 reaches
    // the lossless branch.
    const int quantizer = (63 * (100 - s.quality) + 50) / 100;
    aom_codec_control(&context, AOME_SET_CQ_LEVEL, quantizer);
    if (quantizer == 0) {
        aom_codec_control(&context, AV1E_SET_LOSSLESS, 1);
    }
    if (s.speed >= 0) {
        aom_codec_control(&context, AOME_SET_CPUUSED, s.speed);
    }
    aom_codec_control(&context, AV1E_SET_COLOR_PRIMARIES, static_cast<int>(image->colorPrimaries));
    aom_codec_control(&context, AV1E_SET_TRANSFER_CHARACTERISTICS, static_cast<int>(image->transferCharacteristics));
    aom_codec_control(&context, AV1E_SET_MATRIX_COEFFICIENTS, static_cast<int>(image->matrixCoefficients));
    aom_codec_control(&context, AV1E_SET_COLOR_RANGE, static_cast<int>(image->yuvRange));
    // No later frame predicts from a still, so the encoder need not apply the filters to its own
    // reconstruction.
    aom_codec_control(&context, AV1E_SET_SKIP_POSTPROC_FILTERING, 1);
    // Lossless coding has no distortion to tune for, so the metric is set only for lossy runs.
    if (s.quality != 100) {
        aom_codec_control(&context, AOME_SET_TUNING, AOM_TUNE_SSIM);
    }
    aom_image_t wrapped;
    // Wrapping copies no pixels, and it derives the plane pointers as if all planes lay in one
    // block. The loop below replaces them with the image's real planes and strides. The pixels
    // still belong to the image.
    aom_img_wrap(&wrapped, format, image->width, image->height, 1, image->yuvPlanes[0]);
    for (int p = 0; p < 3; ++p) {
        wrapped.planes[p] = image->yuvPlanes[p];
        wrapped.stride[p] = static_cast<int>(image->yuvRowBytes[p]);
    }
    wrapped.range = static_cast<aom_color_range_t>(image->yuvRange);
    size_t size = 0;
    // The first pass sends the picture, the second sends null to flush whatever the encoder held
    // back. Packets are collected after both, and the sum is the bare AV1 data without any file
    // container.
    for (aom_image_t * frame : { &wrapped, static_cast<aom_image_t *>(nullptr) }) {
        aom_codec_encode(&context, frame, 0, 1, 0);
        aom_codec_iter_t iter = nullptr;
        while (const aom_codec_cx_pkt_t * packet = aom_codec_get_cx_data(&context, &iter)) {
            if (packet->kind == AOM_CODEC_CX_FRAME_PKT) {
                size += packet->data.frame.sz;
            }
        }
    }
    aom_codec_destroy(&context);
    return size;
}

// Appends instead of assigning, so output that arrives in several calls adds up in order.
heif_error writeToVector(heif_context *, const void * data, size_t size, void * userdata)
{
    auto * bytes = static_cast<std::vector<uint8_t> *>(userdata);
    bytes->insert(bytes->end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
    return heif_error{ heif_error_Ok, heif_suberror_Unspecified, "" };
}

// The planes have to be copied into an image that libheif owns, and that copy is part of the
// peer's timed turn. The result is the size of the complete file, container included.
size_t encodeWithLibheif(const kestImage * image, const Settings & s)
{
    const bool is444 = image->yuvFormat == KEST_PIXEL_FORMAT_YUV444;
    heif_image * heifImage = nullptr;
    heif_image_create(static_cast<int>(image->width), static_cast<int>(image->height), heif_colorspace_YCbCr,
                      is444 ? heif_chroma_444 : heif_chroma_420, &heifImage);
    const heif_channel channels[3] = { heif_channel_Y, heif_channel_Cb, heif_channel_Cr };
    for (int p = 0; p < 3; ++p) {
        const kestChannelIndex channel = static_cast<kestChannelIndex>(p);
        const uint32_t width = kestImagePlaneWidth(image, channel);
        const uint32_t height = kestImagePlaneHeight(image, channel);
        heif_image_add_plane(heifImage, channels[p], static_cast<int>(width), static_cast<int>(height), static_cast<int>(image->depth));
        int stride = 0;
        uint8_t * plane = heif_image_get_plane(heifImage, channels[p], &stride);
        // Row length in bytes: two per sample above 8 bits. Rows are copied one at a time because
        // the two images may pad theirs differently.
        const size_t rowSize = width * (image->depth > 8 ? 2u : 1u);
        for (uint32_t y = 0; y < height; ++y) {
            memcpy(plane + static_cast<size_t>(y) * stride, image->yuvPlanes[p] + static_cast<size_t>(y) * image->yuvRowBytes[p], rowSize);
        }
    }
    // Gives libheif the same colour description that encodeWithAOM signals. It is attached to the
    // image before encoding; the profile struct can be freed at once because libheif keeps its own
    // copy.
    heif_color_profile_nclx * nclx = heif_nclx_color_profile_alloc();
    nclx->color_primaries = static_cast<heif_color_primaries>(image->colorPrimaries);
    nclx->transfer_characteristics = static_cast<heif_transfer_characteristics>(image->transferCharacteristics);
    nclx->matrix_coefficients = static_cast<heif_matrix_coefficients>(image->matrixCoefficients);
    nclx->full_range_flag = image->yuvRange == KEST_RANGE_FULL;
    heif_image_set_nclx_color_profile(heifImage, nclx);
    heif_nclx_color_profile_free(nclx);

    heif_context * context = heif_context_alloc();
    const heif_encoder_descriptor * descriptor = nullptr;
    // The name filter asks for the aom plugin, so another installed AV1 encoder is not picked in
    // its place.
    heif_context_get_encoder_descriptors(context, heif_compression_AV1, "aom", &descriptor, 1);
    heif_encoder * encoder = nullptr;
    heif_context_get_encoder(context, descriptor, &encoder);
    if (s.quality == 100) {
        heif_encoder_set_lossless(encoder, 1);
    } else {
        heif_encoder_set_lossy_quality(encoder, s.quality);
    }
    if (s.speed >= 0) {
        heif_encoder_set_parameter_integer(encoder, "speed", s.speed);
    }
    heif_encoder_set_parameter_integer(encoder, "threads", s.threads);
    // Must match the planes added above; with another value libheif would convert the chroma and
    // the encoders would no longer do the same work.
    heif_encoder_set_parameter_string(encoder, "chroma", is444 ? "444" : "420");
    heif_encoding_options * options = heif_encoding_options_alloc();
    heif_image_handle * handle = nullptr;
    heif_context_encode_image(context, heifImage, encoder, options, &handle);
    heif_encoding_options_free(options);
    std::vector<uint8_t> file;
    heif_writer writer = { 1, writeToVector };
    heif_context_write(context, &writer, &file);
    heif_image_handle_release(handle);
    heif_encoder_release(encoder);
    heif_image_release(heifImage);
    heif_context_free(context);
    return file.size();
}

// ---- Benchmarks -------------------------------------------------------------------------------

using EncodeFunction = size_t (*)(const kestImage *, const Settings &);

// args: picture, speed, quality, threads, peer (0: libaom alone, 1: libheif)
void BM_Encode(benchmark::State & state)
{
    const kestImage * image = picture(static_cast<int>(state.range(0)));
    const Settings s = { static_cast<int>(state.range(1)), static_cast<int>(state.range(2)), static_cast<int>(state.range(3)) };
    const EncodeFunction peer = state.range(4) == 0 ? encodeWithAOM : encodeWithLibheif;
    // libaom sets up its tables on the first encode of a process; nobody's turn should pay it.
    static const bool warmedUp = encodeWithKest(picture(kCrop512), { 9, 50, 1 }) > 0 && encodeWithAOM(picture(kCrop512), { 9, 50, 1 }) > 0;
    // warmedUp is a function-level static, so the warm-up encodes run once per process, however
    // many cases follow. This line uses the otherwise unread value.
    benchmark::DoNotOptimize(warmedUp);
    TurnTotals totals;
    size_t oursSize = 0;
    size_t peerSize = 0;
    for (auto _ : state) {
        // Each iteration runs one encode per side, back to back on the same picture and settings.
        // The sizes are overwritten each time, so the last iteration's are reported.
        const TurnTime ours = timeOf([&] { oursSize = encodeWithKest(image, s); });
        const TurnTime theirs = timeOf([&] { peerSize = peer(image, s); });
        state.SetIterationTime(totals.add(ours, theirs));
    }
    // Leaves before the report, so that a failed encode never shows up as a fast time or a small
    // file.
    if (oursSize == 0 || peerSize == 0) {
        state.SkipWithError("an encode failed");
        return;
    }
    reportTurns(state, totals, oursSize, peerSize);
}

// The order of the values in Args must match both ArgNames and the state.range indexes in
// BM_Encode. In total this registers 48 cases: 30 against libaom and 18 against libheif.
void encodeArguments(benchmark::internal::Benchmark * b)
{
    b->ArgNames({ "picture", "speed", "quality", "threads", "peer" });
    for (int peer : { 0, 1 }) {
        for (int image : { kPhoto4K, kTenBit444 }) {
            if (peer == 1 && image == kTenBit444) {
                continue; // libheif 1.15 sets a profile libaom 3.6 asserts on for 10-bit 4:4:4
            }
            for (int speed : { 9, 6 }) {
                for (int quality : { 50, 90, 100 }) {
                    for (int threads : { 1, 2 }) {
                        b->Args({ image, speed, quality, threads, peer });
                    }
                }
            }
        }
        // Runs for both peers, since the continue above only skips a picture. -1 keeps libaom's
        // default speed, which is slow enough to call for the small crop.
        for (int quality : { 50, 90, 100 }) {
            for (int threads : { 1, 2 }) {
                b->Args({ kCrop512, -1, quality, threads, peer });
            }
        }
    }
}

// Manual time makes the reported figure the one passed to SetIterationTime, not the whole loop
// with the peer's turn in it.
BENCHMARK(BM_Encode)->Apply(encodeArguments)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// Peak heap of one 4K encode (speed 9, quality 50), against libaom's own, the input planes and
// the file.
void BM_PeakHeap(benchmark::State & state)
{
    // Fetched before measuring, so that decoding the photo does not count towards the peak of the
    // encodes.
    const kestImage * image = picture(kPhoto4K);
    size_t size = 0;
    double mib = 0;
    double aomMiB = 0;
    for (auto _ : state) {
        mib = peakHeapMiB([&] { size = encodeWithKest(image, { 9, 50, 1 }); });
        aomMiB = peakHeapMiB([&] { encodeWithAOM(image, { 9, 50, 1 }); });
    }
    // 8-bit 4:2:0 takes 1.5 bytes per pixel: one for luma and a quarter for each chroma plane. At
    // 3840x2160 that is 12,441,600 bytes, about 11.9 MiB.
    const double inputMiB = static_cast<double>(image->width) * image->height * 1.5 / (1024.0 * 1024.0);
    state.counters["peak_MiB"] = mib;
    state.counters["libaom_peak_MiB"] = aomMiB;
    state.counters["input_MiB"] = inputMiB;
    state.counters["output_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
}

// One iteration is enough because the result is in the counters, which each pass would overwrite;
// the time shown covers both encodes.
BENCHMARK(BM_PeakHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
