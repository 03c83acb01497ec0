"""Builds the extension module with CMake and Ninja and packages it as orvane_store/_native.abi3.so.

The package's Python source is src/orvane_store/: kept out of the repository root, so that an interpreter started
there imports the installed package, not the bare source folder that has no _native module beside it.

No package index is needed: `pip install --no-build-isolation .` uses the setuptools, CMake and Ninja
already on the machine.
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).parent.resolve()


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[], py_limited_api=True)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=" + os.environ.get("CMAKE_BUILD_TYPE", "Release"),
            "-DORVANE_TESTS=OFF",
            # Warnings stop development builds, not an installation with another compiler.
            "-DORVANE_WERROR=OFF",
            "-DPython3_EXECUTABLE=" + sys.executable,
        ]
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", "orvane_native"])
        built = build_dir / "orvane_store" / "_native.abi3.so"
        destination = Path(self.get_ext_fullpath(ext.name))
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, destination)


setup(
    packages=["orvane_store"],
    package_dir={"": "src"},
    ext_modules=[CMakeExtension("orvane_store._native")],
    cmdclass={"build_ext": CMakeBuild},
    options={"bdist_wheel": {"py_limited_api": "cp311"}},
    zip_safe=False,
)
