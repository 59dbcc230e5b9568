"""The README's Dask example converts three small PNG files to AVIF on a LocalCluster of two
worker processes."""

import os
import pathlib

import pytest
from PIL import Image

import kest
from conftest import psnr, test_image

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"


# Debian's tornado warns about its own event loop set-up under distributed.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_dask_example_converts_a_folder(tmp_path, monkeypatch):
    pytest.importorskip("distributed")
    # The workers are new processes: they find kest and the example through PYTHONPATH.
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(EXAMPLES), os.environ.get("PYTHONPATH", "")]))
    monkeypatch.syspath_prepend(str(EXAMPLES))
    import dask_convert

    originals = {}
    for index, channels in enumerate((3, 4, 3)):
        pixels = test_image(40 + index, 56, channels, seed=index)
        Image.fromarray(pixels).save(tmp_path / f"image{index}.png")
        originals[f"image{index}"] = pixels
    results = dask_convert.convert_folder(tmp_path, tmp_path / "avif", quality=70, speed=9)
    assert len(results) == 3
    for path, size in results:
        name = pathlib.Path(path).stem
        assert size == pathlib.Path(path).stat().st_size > 0
        decoded = kest.read(path)
        assert decoded.shape == originals[name].shape
        assert psnr(decoded, originals[name]) > 30
