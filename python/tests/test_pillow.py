"""The Pillow plugin through Pillow's own API: lazy opening, stills and sequences with their
info, saving every mode Pillow uses, and refusing files that are not AVIF."""

import io

import numpy as np
import pytest
from PIL import Image, ImageOps, ImageSequence, UnidentifiedImageError

import kest
import kest.pillow  # noqa: F401  registers the plugin
from conftest import psnr, test_image


def test_open_is_lazy_and_upright(corpus):
    path = corpus / "link-u/kimono.rotate90.avif"
    with Image.open(path) as image:
        assert (image.format, image.mode) == ("AVIF", "RGB")
        expected = kest.read(path)
        assert image.size == (expected.shape[1], expected.shape[0])
        assert image.im is None  # nothing decoded yet
        np.testing.assert_array_equal(np.asarray(image), expected)


def test_deep_files_open_in_pillow_modes(corpus):
    with Image.open(corpus / "link-u/fox.profile2.10bpc.yuv422.monochrome.avif") as gray:
        assert gray.mode == "I;16"
        assert np.asarray(gray).max() > 60000
    with Image.open(corpus / "link-u/fox.profile0.10bpc.yuv420.avif") as colour:
        assert colour.mode == "RGB"
        eight = kest.read(corpus / "link-u/fox.profile0.8bpc.yuv420.avif")
        assert psnr(np.asarray(colour), eight) > 30


def test_sequence_frames(corpus):
    path = corpus / "netflix-avis/alpha_video.avif"
    with Image.open(path) as image, kest.Decoder(path) as decoder:
        assert (image.mode, image.n_frames, image.is_animated) == ("RGBA", len(decoder), True)
        image.seek(2)
        assert image.tell() == 2
        assert image.info["duration"] == round(decoder.durations[2] * 1000)
        np.testing.assert_array_equal(np.asarray(image), decoder.frame(2))
        image.seek(0)
        np.testing.assert_array_equal(np.asarray(image), decoder.frame(0))
        with pytest.raises(EOFError):
            image.seek(len(decoder))


@pytest.mark.parametrize("mode,channels,depth", [("L", 1, 8), ("LA", 2, 8), ("RGB", 3, 8), ("RGBA", 4, 8), ("I;16", 1, 16)])
def test_save_and_open_every_mode_losslessly(tmp_path, mode, channels, depth):
    pixels = test_image(24, 40, channels, depth)
    image = Image.fromarray(pixels[..., 0] if channels == 1 else pixels, mode)
    image.save(tmp_path / "x.avif", lossless=True, speed=10)
    with Image.open(tmp_path / "x.avif") as back:
        assert back.mode == mode
        np.testing.assert_array_equal(np.asarray(back), np.asarray(image))


def test_save_lossy_and_converted_modes(tmp_path):
    pixels = test_image(64, 64, 3)
    buffer = io.BytesIO()
    Image.fromarray(pixels).save(buffer, format="AVIF", quality=75, speed=10)
    assert psnr(kest.read(buffer.getvalue()), pixels) > 30
    buffer.seek(0)
    with Image.open(buffer) as reopened:
        np.testing.assert_array_equal(np.asarray(reopened), kest.read(buffer.getvalue()))
    palette = Image.fromarray(pixels).convert("P")
    palette.save(tmp_path / "p.avif", lossless=True)
    np.testing.assert_array_equal(kest.read(tmp_path / "p.avif"), np.asarray(palette.convert("RGB")))


def test_save_all_sequence_with_timing_and_loop(tmp_path):
    frames = [Image.fromarray(test_image(32, 32, 4, seed=i)) for i in range(3)]
    frames[0].save(tmp_path / "s.avif", save_all=True, append_images=frames[1:], duration=[100, 200, 300], loop=3,
                   lossless=True, speed=10)
    with Image.open(tmp_path / "s.avif") as image:
        assert (image.n_frames, image.info["loop"]) == (3, 3)
        for index, (frame, original) in enumerate(zip(ImageSequence.Iterator(image), frames)):
            assert frame.info["duration"] == [100, 200, 300][index]
            np.testing.assert_array_equal(np.asarray(frame), np.asarray(original))
    frames[0].save(tmp_path / "forever.avif", save_all=True, append_images=frames[1:], speed=10)
    with Image.open(tmp_path / "forever.avif") as image:
        assert image.info["loop"] == 0


def test_metadata_through_pillow(tmp_path):
    exif = Image.Exif()
    exif[0x0112] = 6  # turn right to view
    exif[0x010F] = "kest"
    icc = b"profile bytes, carried as is" * 3
    xmp = b"<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"
    Image.fromarray(test_image(20, 30, 3)).save(tmp_path / "m.avif", exif=exif, icc_profile=icc, xmp=xmp, speed=10)
    with Image.open(tmp_path / "m.avif") as image:
        assert image.info["icc_profile"] == icc
        assert image.info["xmp"] == xmp
        # The orientation became the file's rotation; the pixels come upright and the Exif
        # says so, so exif_transpose leaves the image as it is.
        assert image.size == (20, 30)
        assert image.getexif()[0x0112] == 1
        assert image.getexif()[0x010F] == "kest"
        assert ImageOps.exif_transpose(image).size == (20, 30)


def test_other_files_go_to_other_plugins(tmp_path, corpus):
    heic_like = b"\x00\x00\x00\x18ftypheic\x00\x00\x00\x00mif1heic" + bytes(64)
    (tmp_path / "x.heic").write_bytes(heic_like)
    with pytest.raises(UnidentifiedImageError):
        Image.open(tmp_path / "x.heic")
    with Image.open(corpus / "link-u/fox.png") as png:
        assert png.format == "PNG"
