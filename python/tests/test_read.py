"""Reading: corpus files give the C API's pixels, images come out upright, metadata and frames
are described, every kind of source reads the same."""

import io
import pathlib

import numpy as np
import pytest

import kest
from conftest import png_pixels, psnr

# (file, output depth of the comparison): 8-bit and deeper, every chroma format, odd sizes,
# monochrome, alpha, a grid.
CORPUS_FILES = [
    ("link-u/fox.profile0.8bpc.yuv420.avif", 8),
    ("link-u/fox.profile0.8bpc.yuv420.odd-width.odd-height.avif", 8),
    ("link-u/fox.profile1.8bpc.yuv444.avif", 8),
    ("link-u/hato.profile2.8bpc.yuv422.no-cdef.avif", 8),
    ("link-u/fox.profile0.8bpc.yuv420.monochrome.avif", 8),
    ("link-u/fox.profile0.10bpc.yuv420.avif", 8),  # Pillow reads 16-bit colour PNGs as 8-bit
    ("link-u/hato.profile2.12bpc.yuv422.monochrome.avif", 16),
    ("microsoft/bbb_alpha_inverted.avif", 8),
    ("microsoft/Summer_in_Tomsk_720p_5x4_grid.avif", 8),
]


@pytest.mark.parametrize("name,depth", CORPUS_FILES)
def test_corpus_pixels_match_the_c_api(corpus, tool_decode, name, depth):
    expected = tool_decode(corpus / name, depth)
    # The kest program converts with bilinear chroma upsampling and writes 8- or 16-bit PNGs.
    pixels = kest.read(corpus / name, orient=False, upsampling="bilinear", depth=depth)
    assert pixels.dtype == (np.uint8 if depth == 8 else np.uint16)
    assert pixels.shape == expected.shape
    np.testing.assert_array_equal(pixels, expected)


def test_deep_images_give_stored_values(corpus):
    pixels, info = kest.read(corpus / "link-u/fox.profile0.10bpc.yuv420.avif", metadata=True)
    assert (pixels.dtype, info["depth"], info["chroma"]) == (np.uint16, 10, "420")
    assert 1000 < pixels.max() <= 1023
    eight = kest.read(corpus / "link-u/fox.profile0.8bpc.yuv420.avif")
    assert psnr(pixels / 1023.0 * 255.0, eight) > 30


# Every kimono file, once its clean aperture, rotation and mirror are applied, shows kimono.png
# (the crop files kimono.crop.png); lossy encodes, so compared by PSNR.
KIMONO_FILES = [
    ("kimono.avif", "kimono.png"),
    ("kimono.rotate90.avif", "kimono.png"),
    ("kimono.rotate270.avif", "kimono.png"),
    ("kimono.mirror-horizontal.avif", "kimono.png"),
    ("kimono.mirror-vertical.avif", "kimono.png"),
    ("kimono.mirror-vertical.rotate270.avif", "kimono.png"),
    ("kimono.crop.avif", "kimono.crop.png"),
    ("kimono.mirror-vertical.rotate270.crop.avif", "kimono.crop.png"),
]


@pytest.mark.parametrize("name,reference", KIMONO_FILES)
def test_images_come_out_upright(corpus, name, reference):
    from PIL import Image

    with Image.open(corpus / "link-u" / reference) as image:
        expected = png_pixels(image.convert("RGB"))
    pixels = kest.read(corpus / "link-u" / name)
    assert pixels.shape == expected.shape
    assert pixels.flags.c_contiguous
    assert psnr(pixels, expected) > 30


def test_orient_false_keeps_the_stored_orientation(corpus):
    stored, info = kest.read(corpus / "link-u/kimono.rotate90.avif", orient=False, metadata=True)
    upright = kest.read(corpus / "link-u/kimono.rotate90.avif")
    # The file turns its stored image by three quarter turns anticlockwise.
    assert info["rotation"] == 270
    np.testing.assert_array_equal(np.rot90(stored, 3), upright)


def test_sources_read_alike(corpus, tmp_path):
    path = corpus / "link-u/fox.profile0.8bpc.yuv420.monochrome.avif"
    data = path.read_bytes()
    expected = kest.read(str(path))
    with open(path, "rb") as file:
        from_file = kest.read(file)
    for pixels in (kest.read(path), kest.read(data), kest.read(bytearray(data)), kest.read(memoryview(data)),
                   kest.read(io.BytesIO(data)), from_file):
        np.testing.assert_array_equal(pixels, expected)


def test_modes(corpus):
    path = corpus / "link-u/fox.profile0.8bpc.yuv420.avif"
    rgb = kest.read(path)
    assert rgb.shape[2] == 3
    rgba = kest.read(path, mode="RGBA")
    np.testing.assert_array_equal(rgba[..., :3], rgb)
    assert (rgba[..., 3] == 255).all()
    assert kest.read(path, mode="L").shape == rgb.shape[:2] + (1,)
    planes = kest.read(path, mode="YUV")
    assert planes["Y"].shape == rgb.shape[:2]
    assert planes["U"].shape == ((rgb.shape[0] + 1) // 2, (rgb.shape[1] + 1) // 2)
    assert "A" not in planes


def test_sequence_frames_and_timing(corpus):
    with kest.Decoder(corpus / "netflix-avis/alpha_video.avif") as decoder:
        info = decoder.metadata
        assert info["sequence"] and info["alpha"] and info["frame_count"] == len(decoder) > 1
        assert len(decoder.durations) == len(decoder)
        assert info["duration"] == pytest.approx(sum(decoder.durations))
        frames = [frame for _, frame in zip(range(3), decoder)]
        assert all(frame.shape[2] == 4 for frame in frames)
        assert decoder.index == 2
        np.testing.assert_array_equal(decoder.frame(1), frames[1])
        assert decoder.timing(0)["keyframe"]
        assert decoder.timing(1)["pts"] == pytest.approx(decoder.durations[0])
        decoder.reset()
        np.testing.assert_array_equal(next(decoder), frames[0])


def test_file_metadata(corpus):
    info = kest.info(corpus / "microsoft/Chimera_10bit_cropped_to_1920x1008_with_HDR_metadata.avif")
    assert info["content_light_level"] is not None
    assert info["depth"] == 10
    exif = kest.info(corpus / "microsoft/Ronda_rotate90.avif")
    assert exif["rotation"] == 270
    assert exif["exif"] is None or exif["exif"].find(b"MM\x00*") >= 0 or exif["exif"].find(b"II*\x00") >= 0


def test_threads_decode_alike(corpus):
    # Decoding runs without the GIL: threads decoding at once give the pixels of one alone.
    from concurrent.futures import ThreadPoolExecutor

    path = corpus / "link-u/fox.profile1.8bpc.yuv444.avif"
    expected = kest.read(path)
    with ThreadPoolExecutor(2) as pool:
        for pixels in pool.map(lambda _: kest.read(path), range(4)):
            np.testing.assert_array_equal(pixels, expected)


@pytest.mark.parametrize("name", ["link-u/fox.profile0.8bpc.yuv420.avif", "link-u/kimono.mirror-vertical.rotate270.crop.avif"])
def test_decode_into_a_given_array(corpus, name):
    expected = kest.read(corpus / name)
    out = np.zeros(expected.shape, expected.dtype)
    assert kest.read(corpus / name, out=out) is out
    np.testing.assert_array_equal(out, expected)
    # Rows of a larger array are filled in place.
    big = np.zeros((expected.shape[0] + 3, expected.shape[1] + 5, expected.shape[2]), expected.dtype)
    with kest.Decoder(corpus / name) as decoder:
        decoder.frame(0, out=big[1:-2, 2:-3])
    np.testing.assert_array_equal(big[1:-2, 2:-3], expected)
    assert not big[0].any() and not big[:, :2].any()
