// Metadata of a parsed file as a dict of plain Python values (ints, floats, strings, bytes,
// tuples, nested dicts), so that it pickles, prints and compares without the library.
#include "metadata.h"

#include "pixels.h"

namespace kestpy {

namespace {

// Empty data means the file has none, and shows as None instead of b"". Otherwise the bytes are
// copied, so the dict outlives the decoder.
py::object bytesOrNone(const kestRWData & data)
{
    if (data.size == 0) {
        return py::none();
    }
    return py::bytes(reinterpret_cast<const char *>(data.data), data.size);
}

// A zero denominator gives 0.0 instead of infinity or NaN. The cast comes before the division, so
// 1/2 is 0.5 and not the integer 0.
double fraction(const kestSignedFraction & f)
{
    return f.d == 0 ? 0.0 : static_cast<double>(f.n) / f.d;
}

// The same rule for unsigned fractions; having both overloads lets triple() serve either type.
double fraction(const kestUnsignedFraction & f)
{
    return f.d == 0 ? 0.0 : static_cast<double>(f.n) / f.d;
}

// Takes a reference to an array of exactly three, so any other length fails to compile.
template <typename Fraction>
py::tuple triple(const Fraction (&values)[3])
{
    return py::make_tuple(fraction(values[0]), fraction(values[1]), fraction(values[2]));
}

// None only when both values are 0. If just one is set, both are returned and the other shows as
// 0.
py::object lightLevels(const kestContentLightLevelInformationBox & clli)
{
    if (clli.maxCLL == 0 && clli.maxPALL == 0) {
        return py::none();
    }
    return py::make_tuple(clli.maxCLL, clli.maxPALL);
}

// Fractions become floats here, so the exact numerators and denominators are not kept.
py::dict describeGainMap(const kestGainMap & gainMap)
{
    py::dict out;
    out["gain_map_min"] = triple(gainMap.gainMapMin);
    out["gain_map_max"] = triple(gainMap.gainMapMax);
    out["gamma"] = triple(gainMap.gainMapGamma);
    out["base_offset"] = triple(gainMap.baseOffset);
    out["alternate_offset"] = triple(gainMap.alternateOffset);
    out["base_hdr_headroom"] = fraction(gainMap.baseHdrHeadroom);
    out["alternate_hdr_headroom"] = fraction(gainMap.alternateHdrHeadroom);
    out["use_base_color_space"] = gainMap.useBaseColorSpace != 0;
    out["alternate_cicp"] = py::make_tuple(gainMap.altColorPrimaries, gainMap.altTransferCharacteristics, gainMap.altMatrixCoefficients);
    out["alternate_icc"] = bytesOrNone(gainMap.altICC);
    out["alternate_depth"] = gainMap.altDepth;
    out["alternate_plane_count"] = gainMap.altPlaneCount;
    out["alternate_content_light_level"] = lightLevels(gainMap.altCLLI);
    // These three keys are missing, not None, when the gain map has no image, so readers have to
    // test for them.
    if (gainMap.image) {
        out["width"] = gainMap.image->width;
        out["height"] = gainMap.image->height;
        out["depth"] = gainMap.image->depth;
    }
    return out;
}

} // namespace

py::list frameDurations(const kestDecoder * decoder)
{
    py::list durations;
    for (int32_t i = 0; i < decoder->imageCount; ++i) {
        kestImageTiming timing;
        if (kestDecoderNthImageTiming(decoder, static_cast<uint32_t>(i), &timing) != KEST_RESULT_OK) {
            timing.duration = 0.0;
        }
        durations.append(timing.duration);
    }
    return durations;
}

// Needs a decoder whose image is already filled in, since the pointer is used without a test.
// Everything is copied into Python objects, and nothing in the result points back into the
// decoder.
py::dict describe(const kestDecoder * decoder)
{
    const kestImage * image = decoder->image;
    py::dict out;
    out["width"] = image->width;
    out["height"] = image->height;
    out["depth"] = image->depth;
    out["chroma"] = formatName(image->yuvFormat);
    out["range"] = image->yuvRange == KEST_RANGE_FULL ? "full" : "limited";
    out["cicp"] = py::make_tuple(image->colorPrimaries, image->transferCharacteristics, image->matrixCoefficients);
    out["icc"] = bytesOrNone(image->icc);
    out["exif"] = bytesOrNone(image->exif);
    out["xmp"] = bytesOrNone(image->xmp);
    out["alpha"] = decoder->alphaPresent != 0;
    out["alpha_premultiplied"] = image->alphaPremultiplied != 0;

    py::object clap = py::none();
    // The flag says whether the box is present; without it the clap fields are not read and the
    // entry is None.
    if (image->transformFlags & KEST_TRANSFORM_CLAP) {
        const kestCleanApertureBox & c = image->clap;
        py::dict box;
        box["width"] = py::make_tuple(c.cleanApertureWidthN, c.cleanApertureWidthD);
        box["height"] = py::make_tuple(c.cleanApertureHeightN, c.cleanApertureHeightD);
        // The offset numerators can be negative, so their bits are read as signed: 4294967293
        // becomes -3. Numerator and denominator stay a pair to keep the exact value.
        box["horizontal_offset"] = py::make_tuple(static_cast<int32_t>(c.horizOffN), c.horizOffD);
        box["vertical_offset"] = py::make_tuple(static_cast<int32_t>(c.vertOffN), c.vertOffD);
        kestCropRect rect;
        kestDiagnostics diag;
        // The fractions worked out to whole pixels as (x, y, width, height). It is None when the
        // library cannot turn the box into a rectangle, and the raw fractions above still show
        // what the file says.
        box["crop"] = kestCropRectFromCleanApertureBox(&rect, &c, image->width, image->height, &diag)
                          ? py::object(py::make_tuple(rect.x, rect.y, rect.width, rect.height))
                          : py::object(py::none());
        clap = box;
    }
    out["clean_aperture"] = clap;
    // Masking keeps the angle to 0 through 3 quarter turns, so 3 gives 270. No rotation and a
    // stored angle of 0 both show as 0.
    out["rotation"] = (image->transformFlags & KEST_TRANSFORM_IROT) ? (image->irot.angle & 3) * 90 : 0;
    // None marks the missing mirror, because axis 0 is a real value and could not stand for it.
    out["mirror"] = (image->transformFlags & KEST_TRANSFORM_IMIR) ? py::object(py::int_(image->imir.axis)) : py::object(py::none());
    out["pixel_aspect_ratio"] = (image->transformFlags & KEST_TRANSFORM_PASP)
                                    ? py::object(py::make_tuple(image->pasp.hSpacing, image->pasp.vSpacing))
                                    : py::object(py::none());
    out["content_light_level"] = lightLevels(image->clli);

    out["frame_count"] = decoder->imageCount;
    out["sequence"] = decoder->imageSequenceTrackPresent != 0;
    out["timescale"] = decoder->timescale;
    out["duration"] = decoder->duration;
    out["repetition_count"] = decoder->repetitionCount;
    out["progressive"] = kestProgressiveStateToString(decoder->progressiveState);
    // Both branches are wrapped in py::object because the conditional operator needs one common
    // type.
    out["gain_map"] = image->gainMap ? py::object(describeGainMap(*image->gainMap)) : py::object(py::none());
    return out;
}

} // namespace kestpy
