#!/usr/bin/env python3
"""Converts a folder of PNG files to AVIF on a Dask distributed cluster: a LocalCluster of 2
worker processes here, any cluster's Client elsewhere. Each task reads one PNG with Pillow and
writes it with kest.

    PYTHONPATH=build/release/python /usr/bin/python3 python/examples/dask_convert.py PNG_DIR AVIF_DIR [--quality 60]
"""

import argparse
import pathlib


def convert(png, avif, quality=60, speed=6):
    """One file: PNG in, AVIF out. Returns the output path and its size in bytes."""
    import numpy as np
    from PIL import Image

    import kest

    with Image.open(png) as image:
        alpha = image.mode in ("RGBA", "LA", "PA") or "transparency" in image.info
        pixels = np.asarray(image.convert("RGBA" if alpha else "RGB"))
    kest.write(avif, pixels, quality=quality, speed=speed)
    return str(avif), pathlib.Path(avif).stat().st_size


def convert_folder(source, target, quality=60, speed=6, workers=2):
    """Every *.png of source to target/*.avif, spread over the cluster's workers."""
    from dask.distributed import Client, LocalCluster

    source, target = pathlib.Path(source), pathlib.Path(target)
    target.mkdir(parents=True, exist_ok=True)
    pngs = sorted(source.glob("*.png"))
    outputs = [target / (png.stem + ".avif") for png in pngs]
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        futures = client.map(convert, pngs, outputs, quality=quality, speed=speed)
        return client.gather(futures)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Convert a folder of PNG files to AVIF on a Dask cluster.")
    parser.add_argument("source")
    parser.add_argument("target")
    parser.add_argument("--quality", type=int, default=60)
    parser.add_argument("--speed", type=int, default=6)
    args = parser.parse_args()
    for path, size in convert_folder(args.source, args.target, args.quality, args.speed):
        print(f"{path}: {size} bytes")
