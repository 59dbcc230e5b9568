"""Shared fixtures of the Python tests: the corpus of real files, the kest program (the C API's
own decode, to compare pixels with) and image helpers."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def corpus():
    path = pathlib.Path(os.environ.get("KEST_TEST_CORPUS", REPOSITORY.parent / "shared" / "corpus"))
    if not path.is_dir():
        pytest.skip(f"no test corpus at {path}")
    return path


@pytest.fixture(scope="session")
def kest_tool():
    tool = os.environ.get("KEST_TOOL")
    if not tool or not os.access(tool, os.X_OK):
        pytest.skip("the kest program is not built (KEST_TOOL)")
    return tool


@pytest.fixture
def tool_decode(kest_tool, tmp_path):
    """Decodes a file with the kest program to PNG and returns its pixels, as stored (no
    transforms), at the given output depth."""
    from PIL import Image

    def decode(path, depth):
        out = tmp_path / "decoded.png"
        subprocess.run([kest_tool, "decode", "--stored", "--depth", str(depth), str(path), str(out)], check=True, capture_output=True)
        with Image.open(out) as image:
            return png_pixels(image)

    return decode


def png_pixels(image):
    """A Pillow image's pixels as (height, width, channels), 16-bit PNGs as uint16."""
    if image.mode in ("I;16", "I;16B", "I"):
        return np.asarray(image, dtype=np.uint16)[..., None]
    pixels = np.asarray(image)
    return pixels if pixels.ndim == 3 else pixels[..., None]


def psnr(a, b, peak=255.0):
    error = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if error == 0 else 10 * np.log10(peak * peak / error)


def test_image(height, width, channels, depth=8, seed=0):
    """Smooth gradients with some noise: compresses like a photo, exercises every channel."""
    rng = np.random.default_rng(seed)
    peak = (1 << depth) - 1
    y, x = np.mgrid[0:height, 0:width]
    base = [(x / max(width - 1, 1)), (y / max(height - 1, 1)), ((x + y) / max(width + height - 2, 1)), 1 - x / max(width - 1, 1)]
    planes = [np.clip(base[c] * peak + rng.normal(0, peak / 64, (height, width)), 0, peak) for c in range(channels)]
    dtype = np.uint8 if depth == 8 else np.uint16
    return np.stack(planes, axis=-1).round().astype(dtype)


# Not a test, despite its name.
test_image.__test__ = False
