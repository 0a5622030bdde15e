"""The examples, the README's Python snippets and the type stubs."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any, Dict, List

import pytest

import tq

from conftest import ROOT, TQD

PY = ROOT / "python"
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(
    [str(Path(tq.__file__).parent.parent), os.environ.get("PYTHONPATH", "")]))


def run(*args: str, **kw: Any) -> "subprocess.CompletedProcess[str]":
    return subprocess.run([sys.executable, *args], env=ENV, capture_output=True, text=True,
                          timeout=60, **kw)


def readme_blocks(lang: str = "") -> List[str]:
    """The fenced blocks of README.md (of one language, or all)."""
    blocks: List[str] = []
    current: List[str] = []
    opened = None
    for line in (ROOT / "README.md").read_text().splitlines(keepends=True):
        if line.startswith("```"):
            if opened is None:
                opened, current = line[3:].strip(), []
            else:
                if not lang or opened == lang:
                    blocks.append("".join(current))
                opened = None
        elif opened is not None:
            current.append(line)
    return blocks


@pytest.mark.parametrize("name", ["client.py", "aio_client.py"])
def test_readme_snippets_are_shown_and_print_their_output(tqd_sample: Any, name: str) -> None:
    src = (PY / "snippets" / name).read_text()
    out = (PY / "snippets" / (name + ".out")).read_text()
    blocks = readme_blocks()
    assert src in blocks, f"{name} is not shown in README.md as it stands"
    assert out in blocks, f"the output of {name} is not shown in README.md"
    res = run(str(PY / "snippets" / name), tqd_sample.sock)
    assert res.returncode == 0, res.stderr
    assert res.stdout == out


def test_every_python_block_of_the_readme_is_a_checked_snippet() -> None:
    snippets = {(PY / "snippets" / n).read_text() for n in ("client.py", "aio_client.py")}
    for block in readme_blocks("python"):
        assert block in snippets, block[:80]


def test_provisioning_example(tqd_sample: Any, tmp_path: Path) -> None:
    wanted: Dict[str, Any] = {"net": {"0": {"mtu": 1280, "mode": "static", "enabled": True},
                                      "2": {"mac": "aa:bb:cc:dd:ee:ff"}}}
    f = tmp_path / "wanted.json"
    f.write_text(json.dumps(wanted))
    res = run(str(PY / "examples" / "provision.py"), tqd_sample.sock, str(f))
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == [
        "net/0/mtu: 1500 -> 1280", "net/0/mode: dhcp -> static",
        "net/2/mac: 02:00:00:00:00:03 -> aa:bb:cc:dd:ee:ff",
        "3 changed, 1 unchanged, 0 refused"]
    f.write_text(json.dumps({"net": {"0": {"mtu": "x", "mode": "off"}}}))
    res = run(str(PY / "examples" / "provision.py"), tqd_sample.sock, str(f))
    assert res.returncode == 1 and "net/0/mtu: refused" in res.stderr
    assert "net/0/mode: static -> off" in res.stdout


def test_monitor_example(tqd_sample: Any) -> None:
    proc = subprocess.Popen([sys.executable, str(PY / "examples" / "monitor.py"),
                             tqd_sample.sock, "net", "2"], env=ENV, stdout=subprocess.PIPE,
                            text=True)
    assert proc.stdout is not None
    assert proc.stdout.readline() == "watching net\n"
    with tq.Client(tqd_sample.sock) as c:
        c.set("net", 1, "mtu", 900)
        c.set("net", 3, "hostname", "wan")
    out, _ = proc.communicate(timeout=30)
    assert proc.returncode == 0
    assert out.splitlines() == ["net/1/mtu = 900", "net/3/hostname = wan"]


def test_metadata_names_the_version_of_the_library() -> None:
    """The dist-info beside the package (built and installed with it) and
    pyproject.toml give the version tq.__version__ has: the C library's."""
    import importlib.metadata
    import re

    import tq
    cmake = re.search(r"project\(libtq VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())
    pyproject = re.search(r'^version = "([0-9.]+)"', (PY / "pyproject.toml").read_text(), re.M)
    assert cmake and pyproject
    assert importlib.metadata.version("tq") == tq.__version__ == cmake[1] == pyproject[1]


# Under a sanitizer (its runtimes preloaded into every process) the checks
# of packaging and typing only take time: they test no memory use.
sanitized = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                               reason="a packaging check, not run under the sanitizers")


@sanitized
def test_mypy_strict_passes_on_the_examples_and_the_package() -> None:
    try:
        import mypy  # noqa: F401
    except ImportError:
        pytest.skip("mypy is not installed (scripts/deps.sh installs python3-mypy)")
    env = dict(ENV, MYPYPATH=str(Path(tq.__file__).parent.parent))
    res = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                          "examples", "snippets", str(Path(tq.__file__).parent)], cwd=PY, env=env, capture_output=True,
                         text=True, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr


@sanitized
def test_pip_installs_against_an_installed_libtq(tmp_path: Path) -> None:
    build = os.environ.get("TQ_BUILD_DIR")
    if not build:
        pytest.skip("TQ_BUILD_DIR does not name the build (scripts/python_test.sh sets it)")
    # An installed libtq: the public headers and the shared library under a prefix.
    prefix = tmp_path / "prefix"
    (prefix / "lib").mkdir(parents=True)
    shutil.copytree(ROOT / "include", prefix / "include")
    for generated in (Path(build) / "include").glob("*.h"):  # tq_version.h
        shutil.copy(generated, prefix / "include")
    for lib in Path(build).glob("libtq.so*"):
        shutil.copy(lib, prefix / "lib", follow_symlinks=False)
    src = tmp_path / "src"
    shutil.copytree(PY, src, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    target = tmp_path / "site"
    env = dict(os.environ, TQ_PREFIX=str(prefix), PKG_CONFIG_PATH="/nonexistent")
    res = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation",
                          "--no-index", "--no-deps", "--target", str(target), str(src)],
                         env=env, capture_output=True, text=True, timeout=600)
    assert res.returncode == 0, res.stdout + res.stderr
    assert (target / "tq" / "py.typed").exists() and (target / "tq" / "_tq.pyi").exists()
    res = subprocess.run([sys.executable, "-c",
                          "import tq, tq.aio, tq._tq; print(tq._tq.__file__, tq._tq.VERSION)"],
                         env=dict(os.environ, PYTHONPATH=str(target)), capture_output=True,
                         text=True, timeout=60, cwd=tmp_path)
    assert res.returncode == 0, res.stderr
    assert res.stdout.startswith(str(target))


def test_provisioning_reads_what_tqctl_dump_writes(tqd_sample: Any, tmp_path: Path) -> None:
    tqctl = Path(TQD).parent / "tqctl"
    if not tqctl.exists():
        pytest.skip("no tqctl beside tqd")

    def ctl(*args: str) -> str:
        res = subprocess.run([str(tqctl), "--socket", tqd_sample.sock, *args],
                             capture_output=True, text=True, timeout=60)
        assert res.returncode == 0, res.stderr
        return res.stdout

    saved = ctl("dump", "net", "sys")
    f = tmp_path / "saved.json"
    f.write_text(saved)
    ctl("set", "net", "1", "mtu", "9000")
    ctl("set", "net", "0", "mode", "static")
    res = run(str(PY / "examples" / "provision.py"), tqd_sample.sock, str(f))
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert lines[:2] == ["net/1/mtu: 9000 -> 1500", "net/0/mode: static -> dhcp"]
    assert lines[2].startswith("2 changed, ") and lines[2].endswith(" unchanged, 0 refused")
    assert ctl("dump", "net", "sys") == saved
