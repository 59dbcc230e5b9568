"""Errors: wrong arguments are TypeError or ValueError, failures of the library kest.Error with
its result code and message, never a crash; hostile and truncated files included."""

import io

import numpy as np
import pytest

import kest
from conftest import test_image

GOOD = test_image(16, 16, 3)


@pytest.mark.parametrize("array,kwargs,error", [
    (GOOD.astype(np.float32), {}, TypeError),
    (GOOD.astype(np.int16), {}, TypeError),
    (np.zeros((4, 4, 5), np.uint8), {}, ValueError),
    (np.zeros((2, 4, 4, 3), np.uint8), {}, ValueError),
    (np.zeros((0, 4, 3), np.uint8), {}, ValueError),
    (GOOD.astype(np.uint16), {}, ValueError),  # uint16 without its depth
    (GOOD, {"depth": 10}, ValueError),  # uint8 is 8-bit
    (np.full((4, 4, 3), 1024, np.uint16), {"depth": 10}, ValueError),
    (GOOD[:, ::2], {}, ValueError),  # pixels not contiguous within a row
    (np.asfortranarray(GOOD), {}, ValueError),
    (GOOD, {"quality": 101}, ValueError),
    (GOOD, {"speed": -2}, ValueError),
    (GOOD, {"codec": "x264"}, ValueError),
    (GOOD, {"chroma": "411"}, ValueError),
    (GOOD, {"lossless": True, "chroma": "420"}, ValueError),
    (GOOD, {"depth": 9}, ValueError),
    (GOOD, {"grid": (3, 9)}, ValueError),
    (GOOD, {"icc": "text"}, TypeError),
    (GOOD, {"tiles": (7, 0)}, ValueError),
    (GOOD, {"tiles": "many"}, ValueError),
])
def test_wrong_arrays_and_settings(array, kwargs, error):
    with pytest.raises(error):
        kest.encode(array, **kwargs)


def test_library_refusals_are_kest_errors():
    with pytest.raises(kest.Error) as caught:
        kest.encode(GOOD, codec="dav1d")  # dav1d only decodes
    assert caught.value.code == kest.RESULT_NO_CODEC_AVAILABLE
    assert caught.value.result


@pytest.fixture(scope="module")
def valid_file():
    return kest.encode(test_image(40, 40, 4), quality=60, speed=10)


@pytest.mark.parametrize("data,code", [
    (b"\x89PNG\r\n\x1a\n" + bytes(100), kest.RESULT_BMFF_PARSE_FAILED),
    (b"\x00\x00\x00\x14ftypheic\x00\x00\x00\x00mif1heic" + bytes(64), kest.RESULT_INVALID_FTYP),
])
def test_not_an_avif_file(data, code):
    with pytest.raises(kest.Error) as caught:
        kest.read(data)
    assert caught.value.code == code
    assert not kest.is_avif(data[:32])


@pytest.mark.parametrize("keep", [0.1, 0.5, 0.9, 0.99])
def test_truncated_files(valid_file, keep):
    with pytest.raises(kest.Error) as caught:
        kest.read(valid_file[:int(len(valid_file) * keep)])
    assert caught.value.code in (kest.RESULT_TRUNCATED_DATA, kest.RESULT_BMFF_PARSE_FAILED, kest.RESULT_DECODE_COLOR_FAILED,
                                 kest.RESULT_DECODE_ALPHA_FAILED, kest.RESULT_INVALID_FTYP)


def test_hostile_bytes_never_crash(valid_file):
    # Every byte of the boxes and some of the payload replaced in turn: an error or an image,
    # never a crash.
    rng = np.random.default_rng(7)
    for position in list(range(0, 400)) + list(rng.integers(400, len(valid_file), 100)):
        damaged = bytearray(valid_file)
        damaged[position] ^= 0xA5
        try:
            pixels = kest.read(bytes(damaged))
            assert pixels.ndim == 3
        except kest.Error as error:
            assert error.code != kest.RESULT_OK and str(error)


def test_non_compliant_corpus_file(corpus):
    try:
        kest.read(corpus / "apple/edge_case_testing/non_compliant/truncated_elementary_stream.avif")
    except kest.Error:
        pass


def test_limits_refuse_large_images(valid_file):
    with pytest.raises(kest.Error):
        kest.read(valid_file, size_limit=40 * 39)
    with pytest.raises(kest.Error):
        kest.read(valid_file, dimension_limit=39)
    assert kest.read(valid_file, size_limit=40 * 40).shape == (40, 40, 4)


def test_wrong_sources(tmp_path, valid_file):
    with pytest.raises(FileNotFoundError):
        kest.read(tmp_path / "missing.avif")
    with pytest.raises(TypeError):
        kest.read(42)
    closed = io.BytesIO(valid_file)
    closed.close()
    with pytest.raises(ValueError):
        kest.read(closed)
    (tmp_path / "x.avif").write_bytes(valid_file)
    with open(tmp_path / "x.avif", "r", encoding="latin-1") as text:
        with pytest.raises(TypeError):
            kest.read(text)


def test_wrong_read_options(valid_file):
    for kwargs in ({"mode": "CMYK"}, {"threads": 0}, {"depth": 7}, {"upsampling": "cubic"}, {"codec": "svt2"}):
        with pytest.raises(ValueError):
            kest.read(valid_file, **kwargs)
    with pytest.raises(TypeError):
        kest.read(valid_file, strict="yes")


def test_closed_decoder_and_frame_index(valid_file):
    decoder = kest.Decoder(valid_file)
    with pytest.raises(IndexError):
        decoder.frame(1)
    decoder.close()
    with pytest.raises(ValueError):
        next(decoder)


def test_wrong_gain_map_arguments():
    with pytest.raises(ValueError):
        kest.encode(GOOD, gain_map=GOOD[:8])  # another size
    with pytest.raises(ValueError):
        kest.encode(GOOD, gain_map=GOOD.astype(np.uint16))  # uint16 without hdr_depth
    with pytest.raises(ValueError):
        kest.read(kest.encode(GOOD), headroom=1.0)  # no gain map in the file
    with pytest.raises(ValueError):
        kest.read(kest.encode(GOOD), headroom=-1.0)


def test_wrong_output_arrays(valid_file):
    shape = (40, 40, 4)
    frozen = np.zeros(shape, np.uint8)
    frozen.flags.writeable = False
    for out, error in ((frozen, ValueError), (np.zeros((40, 41, 4), np.uint8), ValueError), (np.zeros(shape, np.uint16), TypeError),
                       (np.zeros((40, 80, 4), np.uint8)[:, ::2], ValueError), ([[0]], TypeError)):
        with pytest.raises(error):
            kest.read(valid_file, out=out)
    with pytest.raises(ValueError):
        kest.read(valid_file, out=np.zeros(shape, np.uint8), mode="YUV")
