#!/usr/bin/env python3
"""Speed of the Python module, as ratios measured side by side in one process, turn by turn:

1. Decoding the corpus 4K still (microsoft/Summer_Nature_4k.avif) into a NumPy array with
   kest.read, against the same decode and RGB conversion through the C interface (a small peer
   built from python_peer_decode.c and called through ctypes, which holds no GIL either).
   The binding should take at most 1.05x the C time: it adds no copy.
2. Converting a folder's worth of images (decode, then encode at speed 9) with a thread pool of
   2 threads against 1: the module releases the GIL, so on 2 idle cores 2 threads should be
   close to 2x as fast. On a shared machine the ratio shows what the cores gave.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_binding.py [--build build/release] [--turns 15]
"""

import argparse
import ctypes
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = pathlib.Path(__file__).resolve().parents[1]


def build_peer(build):
    library = build / "libkest.so"
    out = pathlib.Path(tempfile.mkdtemp()) / "python_peer_decode.so"
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-I", str(ROOT / "include"), str(ROOT / "bench/python_peer_decode.c"),
                    "-o", str(out), "-L", str(build), "-lkest", f"-Wl,-rpath,{build}"], check=True)
    peer = ctypes.CDLL(str(out))
    peer.peerDecode.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int32]
    peer.peerDecode.restype = ctypes.c_int
    return peer


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def alternate(turns, sides):
    """Runs each side once per turn, in alternating order, and returns each side's times."""
    times = {name: [] for name in sides}
    names = list(sides)
    for turn in range(turns):
        for name in names if turn % 2 == 0 else reversed(names):
            times[name].append(timed(sides[name]))
    return times


def report(title, times, numerator, denominator):
    print(title)
    for name, values in times.items():
        print(f"  {name:>12}: median {statistics.median(values) * 1000:8.1f} ms, best {min(values) * 1000:8.1f} ms")
    print(f"  ratio {numerator}/{denominator}: median {statistics.median(times[numerator]) / statistics.median(times[denominator]):.3f},"
          f" best {min(times[numerator]) / min(times[denominator]):.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build/release"))
    parser.add_argument("--turns", type=int, default=15)
    parser.add_argument("--corpus", default=os.environ.get("KEST_TEST_CORPUS", str(ROOT.parent / "shared/corpus")))
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    sys.path.insert(0, str(build / "python"))
    import kest

    corpus = pathlib.Path(args.corpus)
    still = (corpus / "microsoft/Summer_Nature_4k.avif").read_bytes()
    peer = build_peer(build)
    channels = 4 if kest.info(still)["alpha"] else 3
    assert kest.read(still, orient=False).shape[2] == channels
    if peer.peerDecode(still, len(still), channels) != 0:
        raise SystemExit("the C peer cannot decode the 4K still")
    times = alternate(args.turns, {
        "kest.read": lambda: kest.read(still, orient=False),
        "C API": lambda: peer.peerDecode(still, len(still), channels),
    })
    report("4K still to RGB (Summer_Nature_4k.avif):", times, "kest.read", "C API")

    sources = sorted((corpus / "link-u").glob("fox.profile*8bpc*.avif"))[:8]
    blobs = [path.read_bytes() for path in sources]

    def convert(data):
        return len(kest.encode(kest.read(data), quality=60, speed=9))

    def pool(threads):
        with ThreadPoolExecutor(threads) as executor:
            return sum(executor.map(convert, blobs))

    # Processor time over wall time of the 2-thread turns: above 1 only when both threads ran at
    # once, which the GIL would prevent; unlike the speed-up it shows even on a busy machine.
    busy = {"cpu": 0.0, "wall": 0.0}

    def pool_of_two():
        cpu, wall = time.process_time(), time.perf_counter()
        pool(2)
        busy["cpu"] += time.process_time() - cpu
        busy["wall"] += time.perf_counter() - wall

    times = alternate(max(3, args.turns // 2), {"1 thread": lambda: pool(1), "2 threads": pool_of_two})
    report(f"folder of {len(blobs)} images, decode + encode (speed 9), thread pool:", times, "1 thread", "2 threads")
    print(f"  2 threads: {busy['cpu'] / busy['wall']:.2f} processor seconds per second")
    print(f"  (load average now {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores)")


if __name__ == "__main__":
    main()
