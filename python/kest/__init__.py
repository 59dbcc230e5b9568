"""Read and write AVIF images with libkest, as NumPy arrays.

    import kest
    pixels = kest.read("photo.avif")                 # (height, width, 3 or 4), uint8 or uint16
    pixels, info = kest.read("photo.avif", metadata=True)
    kest.write("out.avif", pixels, quality=80)

Arrays are uint8 for 8-bit images and uint16 for deeper ones, holding the stored values (a 10-bit
image gives 0 to 1023; ``info["depth"]`` says which). Decoded images are upright: the clean
aperture, rotation and mirror of the file are applied unless ``orient=False``. Failures of the
library raise :class:`kest.Error` (with ``code``, ``result`` and ``message``); wrong arguments
raise ``TypeError`` or ``ValueError``. Decoding, encoding and conversion release the GIL, so
threads run them in parallel.
"""

import os as _os

from ._kest import Decoder, Encoder, Error, codec_versions, is_avif, version, version_number  # noqa: F401
from . import _kest

__version__ = version()

# The library's result codes: kest.RESULT_TRUNCATED_DATA and so on, to compare with Error.code.
globals().update({name: value for name, value in vars(_kest).items() if name.startswith("RESULT_")})

__all__ = ["Decoder", "Encoder", "Error", "read", "write", "encode", "info", "is_avif", "version", "version_number",
           "codec_versions"]


def read(source, *, index=0, metadata=False, out=None, **options):
    """Decodes one frame (the first by default) of an AVIF file into a NumPy array.

    source is a path, a bytes-like object or a binary file object. options are those of
    kest.Decoder: mode ("RGB", "RGBA", "L", "LA", or "YUV" for a dict of the stored planes; by
    default colour or gray as stored, with alpha when the image has it), orient, depth (of the
    array, scaled by the conversion; default as stored), upsampling ("automatic", "fastest",
    "best", "nearest", "bilinear"), strict (False reads the faults of older writers),
    size_limit, dimension_limit, threads, codec, progressive, ignore_exif, ignore_xmp, gain_map,
    headroom (apply the gain map for a display of this HDR headroom: 16-bit output in transfer,
    PQ by default). With metadata=True, returns (array, metadata dict). out: a writeable array of
    the result's shape and dtype to decode into (returned).
    """
    with Decoder(source, **options) as decoder:
        pixels = next(decoder) if index == 0 and out is None else decoder.frame(index, out=out)
        return (pixels, decoder.metadata) if metadata else pixels


def info(source, **options):
    """The metadata of an AVIF file (a dict of plain values), without decoding pixels."""
    with Decoder(source, **options) as decoder:
        return decoder.metadata


def encode(images, *, durations=None, grid=None, gain_map=None, **options):
    """Encodes an array (a still image) or a list of arrays (a sequence, or the layers given by
    layers=) and returns the AVIF file as bytes. durations: seconds, one number for every frame
    or one per frame. options are those of kest.Encoder: quality, alpha_quality, speed,
    lossless, depth (needed for uint16 arrays: 10, 12 or 16), chroma ("444", "422", "420",
    "400"), range, cicp, icc, exif, xmp, codec, threads, tiles ("auto" or (columns_log2,
    rows_log2)), timescale, loop (repetitions after the
    first play; None repeats forever), keyframe_interval, layers, sample_transform, premultiplied,
    gain_map_quality, codec_options. gain_map: the HDR rendition of a still image, an array of the
    same size (uint16 ones need hdr_depth=), described by hdr_cicp (default BT.2020 PQ: (9, 16, 0));
    a gain map computed from it is stored with the image.
    """
    frames = [images] if _is_single(images) else list(images)
    if not frames:
        raise ValueError("no image to encode")
    if durations is None or isinstance(durations, (int, float)):
        durations = [durations] * len(frames)
    elif len(durations) != len(frames):
        raise ValueError(f"{len(durations)} durations for {len(frames)} frames")
    encoder = Encoder(**options)
    for frame, duration in zip(frames, durations):
        encoder.add(frame, duration=duration, grid=grid, gain_map=gain_map)
    return encoder.finish()


def write(path, images, **options):
    """Encodes like kest.encode and writes the file to path (a path or a binary file object)."""
    data = encode(images, **options)
    if hasattr(path, "write"):
        path.write(data)
    else:
        with open(_os.fspath(path), "wb") as file:
            file.write(data)


def _is_single(images):
    return hasattr(images, "__array_interface__") or hasattr(images, "__array__") and not isinstance(images, (list, tuple))
