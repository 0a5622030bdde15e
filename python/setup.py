"""Builds tq._tq against an installed libtq (headers and libtq.so found by
pkg-config tq, else in the compiler's default paths; TQ_PREFIX names another
install prefix)."""

import os
import shlex
import subprocess

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup


def pkg_config(*args: str) -> list:
    try:
        out = subprocess.run(["pkg-config", *args, "tq"], check=True, capture_output=True,
                             text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return []
    return shlex.split(out)


include_dirs, library_dirs = [], []
prefix = os.environ.get("TQ_PREFIX")
if prefix:
    include_dirs.append(os.path.join(prefix, "include"))
    for lib in ("lib", "lib64", "lib/x86_64-linux-gnu"):
        if os.path.isdir(os.path.join(prefix, lib)):
            library_dirs.append(os.path.join(prefix, lib))
include_dirs += [f[2:] for f in pkg_config("--cflags-only-I")]
library_dirs += [f[2:] for f in pkg_config("--libs-only-L")]

setup(
    packages=["tq"],
    package_data={"tq": ["py.typed", "_tq.pyi"]},
    ext_modules=[
        Pybind11Extension("tq._tq", ["src/tqmodule.cpp"], cxx_std=20, include_dirs=include_dirs,
                          library_dirs=library_dirs, runtime_library_dirs=library_dirs,
                          libraries=["tq"])
    ],
)
