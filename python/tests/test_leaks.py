"""Nothing leaks: a loop of decodes, encodes and failures keeps the process's memory flat."""

import ctypes
import gc
import resource

import numpy as np
import pytest

import kest
from conftest import test_image


def resident_bytes():
    # Free heap memory goes back to the system first, so that what stays resident is what is held.
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


def test_memory_stays_flat_over_many_calls(corpus):
    pixels = test_image(96, 128, 4)
    still = kest.encode(pixels, quality=60, speed=10)
    sequence = kest.encode([pixels, pixels[::-1].copy()], speed=10)
    rotated = (corpus / "link-u/kimono.mirror-vertical.rotate270.crop.avif").read_bytes()

    def work():
        kest.read(still)
        kest.read(still, mode="YUV")
        kest.read(rotated)
        with kest.Decoder(sequence) as decoder:
            list(decoder)
        kest.encode(pixels, lossless=True, speed=10)
        kest.encode(pixels, grid=(2, 1), speed=10)
        for damaged in (still[:len(still) // 2], b"\x00\x00\x00\x08ftyp"):
            with pytest.raises(kest.Error):
                kest.read(damaged)
        with pytest.raises(ValueError):
            kest.encode(pixels[:, ::2])

    for _ in range(10):
        work()
    before = resident_bytes()
    for _ in range(60):
        work()
    grown = resident_bytes() - before
    # One lost 96x128 RGBA image a round would add 60 x 48 KiB = 2.9 MiB; allow for allocator noise.
    assert grown < 2 * 1024 * 1024, f"resident memory grew by {grown / 1024:.0f} KiB"
