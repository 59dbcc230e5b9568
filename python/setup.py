"""Lets pip build and install the kest package from the repository, with Debian's own setuptools
and no downloads:

    /usr/bin/python3 -m pip install --no-build-isolation ./python

(inside a virtual environment made with --system-site-packages, or with
--break-system-packages for the system's interpreter). It runs the project's CMake on the
repository one level up, building libkest statically into the extension, so that the installed
package needs only the AV1 codec libraries the library itself uses.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


def project_version():
    header = (ROOT / "include/kest/kest.h").read_text()
    parts = [re.search(rf"#define KEST_VERSION_{part} ([0-9]+)", header).group(1) for part in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


class CMakeBuild(build_ext):
    def build_extension(self, extension):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_SHARED_LIBS=OFF",
                        "-DKEST_BUILD_TESTS=OFF", "-DKEST_BUILD_TOOLS=OFF", "-DKEST_BUILD_PYTHON=ON",
                        f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build), "-j", jobs, "--target", "kest_python"], check=True)
        built = next((build / "python" / "kest").glob("_kest*.so"))
        target = pathlib.Path(self.get_ext_fullpath(extension.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


# setuptools' own metadata goes under build/, beside its other output, not into the sources.
os.makedirs(HERE / "build", exist_ok=True)

setup(
    name="kest",
    version=project_version(),
    description="Read and write AVIF images with libkest, as NumPy arrays; a Pillow plugin",
    packages=["kest"],
    package_dir={"kest": "kest"},
    ext_modules=[Extension("kest._kest", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"egg_info": {"egg_base": "build"}},
    install_requires=["numpy"],
    python_requires=">=3.9",
)
