"""Writing: lossless round trips are exact at every depth and channel count, lossy ones stay
close, sequences, grids, layers and metadata survive a round trip."""

import numpy as np
import pytest

import kest
from conftest import psnr, test_image

# (depth, channels): 8, 10, 12, 16 bits; gray, gray with alpha, RGB, RGBA.
LOSSLESS_CASES = [(8, 1), (8, 2), (8, 3), (8, 4), (10, 3), (10, 4), (12, 1), (12, 3), (16, 3), (16, 4), (16, 1)]


@pytest.mark.parametrize("depth,channels", LOSSLESS_CASES)
def test_lossless_round_trip_is_exact(depth, channels):
    pixels = test_image(27, 34, channels, depth)
    data = kest.encode(pixels, lossless=True, depth=depth, speed=10)
    decoded, info = kest.read(data, metadata=True)
    assert info["depth"] == depth
    assert decoded.dtype == pixels.dtype
    np.testing.assert_array_equal(decoded, pixels)


@pytest.mark.parametrize("depth,channels,chroma", [(8, 3, "420"), (8, 4, "444"), (10, 3, "422"), (12, 1, None)])
def test_lossy_round_trip_is_close(depth, channels, chroma):
    pixels = test_image(64, 80, channels, depth)
    data = kest.encode(pixels, quality=80, speed=10, depth=depth, chroma=chroma)
    decoded = kest.read(data)
    assert decoded.shape == pixels.shape
    assert psnr(decoded, pixels, peak=(1 << depth) - 1) > 32
    assert len(data) < pixels.nbytes


def test_rows_of_a_larger_array_need_no_copy():
    big = test_image(40, 60, 3)
    view = big[5:35, 10:50]
    assert not view.flags.c_contiguous
    np.testing.assert_array_equal(kest.read(kest.encode(view, lossless=True)), view)
    frozen = big.copy()
    frozen.flags.writeable = False
    np.testing.assert_array_equal(kest.read(kest.encode(frozen, lossless=True)), big)


def test_sequence_with_alpha_timing_and_loop(tmp_path):
    frames = [test_image(32, 48, 4, seed=i) for i in range(3)]
    path = tmp_path / "seq.avif"
    kest.write(path, frames, durations=[0.1, 0.2, 0.3], loop=2, lossless=True, speed=10)
    with kest.Decoder(path) as decoder:
        info = decoder.metadata
        assert (info["sequence"], info["frame_count"], info["alpha"], info["repetition_count"]) == (True, 3, True, 2)
        assert decoder.durations == pytest.approx([0.1, 0.2, 0.3])
        for decoded, frame in zip(decoder, frames):
            np.testing.assert_array_equal(decoded, frame)
    forever = kest.info(kest.encode(frames[:2], speed=10))
    assert forever["repetition_count"] == -1


@pytest.mark.parametrize("shape,grid", [((130, 200, 3), (2, 2)), ((200, 131, 4), (2, 3))])
def test_grid_round_trip(shape, grid):
    pixels = test_image(*shape)
    decoded = kest.read(kest.encode(pixels, grid=grid, lossless=True, speed=10))
    np.testing.assert_array_equal(decoded, pixels)


@pytest.mark.parametrize("tiles", [(1, 1), "auto"])
def test_tiles(tiles):
    pixels = test_image(80, 136, 3)
    np.testing.assert_array_equal(kest.read(kest.encode(pixels, tiles=tiles, lossless=True, speed=10)), pixels)


def test_layers_read_progressively():
    coarse, fine = test_image(32, 32, 3, seed=1), test_image(32, 32, 3, seed=2)
    encoder = kest.Encoder(layers=2, speed=10, quality=90)
    encoder.add(coarse)
    encoder.add(fine)
    data = encoder.finish()
    assert kest.info(data, progressive=True)["frame_count"] == 2
    assert psnr(kest.read(data), fine) > 30


def test_metadata_round_trip():
    # Big-endian Exif with orientation 6 (turn right): stored as a 270 degree anticlockwise 'irot'.
    exif = bytes.fromhex("4d4d002a00000008000101120003000000010006000000000000")
    icc = b"not parsed by the library, carried as is" * 4
    xmp = b"<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"
    pixels = test_image(16, 24, 3)
    data = kest.encode(pixels, icc=icc, exif=exif, xmp=xmp, cicp=(9, 16, 9), lossless=False, speed=10)
    decoded, info = kest.read(data, metadata=True)
    assert (info["icc"], info["exif"], info["xmp"], info["cicp"]) == (icc, exif, xmp, (9, 16, 9))
    assert info["rotation"] == 270
    assert decoded.shape == (24, 16, 3)


def test_write_to_a_file_object(tmp_path):
    pixels = test_image(8, 8, 3)
    with open(tmp_path / "x.avif", "wb") as file:
        kest.write(file, pixels, lossless=True)
    np.testing.assert_array_equal(kest.read(tmp_path / "x.avif"), pixels)


def test_gain_map_from_an_hdr_array_and_headroom():
    base = test_image(64, 96, 3)
    hdr = (test_image(64, 96, 3, depth=10).astype(np.uint32) * 3 // 4).astype(np.uint16)
    # BT.709 primaries on both sides, so that renditions compare sample by sample.
    data = kest.encode(base, gain_map=hdr, hdr_depth=10, hdr_cicp=(1, 16, 0), quality=90, speed=9)
    gain_map = kest.info(data)["gain_map"]
    assert gain_map["alternate_cicp"] == (1, 16, 0)
    assert gain_map["alternate_hdr_headroom"] > gain_map["base_hdr_headroom"]
    assert kest.info(data, gain_map=True)["gain_map"]["width"] == 48
    np.testing.assert_array_equal(kest.read(data), kest.read(kest.encode(base, quality=90, speed=9)))
    # At the base's headroom the base (here in its own sRGB transfer), at the alternate's the HDR
    # rendition (in PQ), both as 16-bit arrays.
    sdr = kest.read(data, headroom=gain_map["base_hdr_headroom"], transfer=13)
    assert sdr.dtype == np.uint16 and psnr(sdr / 257.0, base) > 32
    alternate = kest.read(data, headroom=gain_map["alternate_hdr_headroom"])
    assert psnr(alternate / 65535.0 * 1023, hdr, peak=1023) > 32
