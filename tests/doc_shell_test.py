#!/usr/bin/python3
"""The shell examples of README.md and docs/*.md, run against tqd.

Every fenced block that runs tqctl is run: a ```sh block command by command
(its tqctl commands; the tqd lines in it start the daemons this test
provides; each must exit 0), and a transcript (a plain block of "$ "
commands and their output) with each command's output, standard error
included, compared to the lines shown. Each block
gets fresh daemons: one for each socket path it names, and one for the
commands that name none, whose tqctl is then given its socket. A command
in which one tqctl names --socket and another does not is a fault of the
example (the second would reach another daemon). A watch runs until it
says it is watching, then ends on SIGINT with status 0. A block that cannot
run here (it needs other users, or files it does not make) has
"<!-- not run: REASON -->" on the line before it.

usage: doc_shell_test.py TOOLS_DIR SOURCE_ROOT
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Optional, Tuple

TOOLS = Path(sys.argv[1]).resolve()
ROOT = Path(sys.argv[2]).resolve()
LIMIT = 30.0  # seconds: the longest wait for anything that is bound to happen
failures: List[str] = []


def blocks(doc: Path) -> List[Tuple[int, str, List[str], bool]]:
    """(line, language, lines, not_run) of every fenced block."""
    out = []
    lines = doc.read_text().splitlines()
    i = 0
    while i < len(lines):
        if lines[i].startswith("```"):
            lang, start = lines[i][3:].strip(), i + 1
            before = next((l for l in reversed(lines[:i]) if l.strip()), "")
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            out.append((start, lang, lines[i + 1:j], before.startswith("<!-- not run:")))
            i = j
        i += 1
    return out


def joined(lines: List[str]) -> List[str]:
    """Lines with their continuations ("\\" at the end) joined."""
    out: List[str] = []
    cont = False
    for l in lines:
        if cont:
            out[-1] = out[-1][:-1] + " " + l.strip()
        else:
            out.append(l)
        cont = out[-1].endswith("\\")
    return out


TQCTL = re.compile(r"(^|[|&;]\s*)tqctl\b")


def segments(cmd: str) -> List[str]:
    """The tqctl invocations of a command, each up to the next | & or ;."""
    return [cmd[m.end():].split("|")[0].split("&&")[0].split(";")[0]
            for m in TQCTL.finditer(cmd)]


class Daemons:
    def __init__(self, work: Path) -> None:
        self.work, self.procs, self.paths = work, [], {}  # type: ignore[var-annotated]

    def socket(self, name: str) -> str:
        if name not in self.paths:
            path = str(self.work / f"d{len(self.paths)}.sock")
            log = self.work / f"d{len(self.paths)}.log"
            with open(log, "wb") as f:
                p = subprocess.Popen([str(TOOLS / "tqd"), "--socket", path], stderr=f)
            self.procs.append(p)
            end = time.monotonic() + LIMIT
            while b"listening on" not in log.read_bytes():
                if p.poll() is not None or time.monotonic() > end:
                    raise RuntimeError(f"tqd did not start: {log.read_text()}")
                time.sleep(0.01)
            self.paths[name] = path
        return self.paths[name]

    def stop(self) -> None:
        for p in self.procs:
            p.terminate()
            p.wait()


def rewrite(cmd: str, d: Daemons, where: str) -> Optional[str]:
    """The command with the block's sockets replaced by the test's."""
    segs = segments(cmd)
    named = [bool(re.search(r"--socket[ =]", s)) for s in segs]
    if any(named) and not all(named):
        failures.append(f"{where}: one tqctl names --socket and another does not: {cmd}")
        return None
    cmd = re.sub(r"--socket([ =])(\S+)", lambda m: "--socket" + m.group(1) + d.socket(m.group(2)),
                 cmd)
    if segs and not any(named):
        cmd = TQCTL.sub(lambda m: m.group(0) + " --socket " + d.socket(""), cmd)
    return cmd


def run(cmd: str, work: Path) -> subprocess.CompletedProcess:  # type: ignore[type-arg]
    env = dict(os.environ, PATH=f"{TOOLS}:{os.environ['PATH']}")
    return subprocess.run(["bash", "-c", cmd], cwd=work, env=env, capture_output=True, text=True,
                          timeout=LIMIT)


def run_watch(cmd: str, work: Path, where: str) -> None:
    env = dict(os.environ, PATH=f"{TOOLS}:{os.environ['PATH']}")
    err = work / "watch.err"
    with open(err, "w") as e:
        p = subprocess.Popen(["bash", "-c", "exec " + cmd], cwd=work, env=env,
                             stdout=subprocess.DEVNULL, stderr=e)
    end = time.monotonic() + LIMIT
    while "watching" not in err.read_text() and p.poll() is None and time.monotonic() < end:
        time.sleep(0.01)
    p.send_signal(signal.SIGINT)
    try:
        status = p.wait(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        p.kill()
        status = p.wait()
    if status != 0:
        failures.append(f"{where}: {cmd}: status {status} after SIGINT: {err.read_text()}")


def check_block(doc: Path, line: int, lang: str, lines: List[str]) -> int:
    where = f"{doc.relative_to(ROOT)}:{line}"
    work = Path(tempfile.mkdtemp(prefix="tq-doc-shell."))
    d = Daemons(work)
    ran = 0
    try:
        if lang in ("sh", "bash"):
            for cmd in joined(lines):
                if not TQCTL.search(cmd):
                    continue
                full = rewrite(cmd, d, where)
                if full is None:
                    continue
                ran += 1
                if any(re.search(r"\swatch\s", s) for s in segments(cmd)):
                    run_watch(full, work, where)
                    continue
                r = run(full, work)
                if r.returncode != 0:
                    failures.append(f"{where}: {cmd}: status {r.returncode}: {r.stderr}")
        else:
            items: List[Tuple[str, List[str]]] = []
            for l in joined(lines):
                if l.startswith("$ "):
                    items.append((l[2:], []))
                elif items:
                    items[-1][1].append(l)
            for cmd, shown in items:
                full = rewrite(cmd, d, where)
                if full is None:
                    continue
                ran += 1
                r = run(full + " 2>&1", work)
                got = r.stdout.splitlines()
                # What a terminal shows: a failure shows its message.
                if got != shown:
                    failures.append(f"{where}: {cmd}: status {r.returncode}, printed\n"
                                    + "\n".join(got) + "\ninstead of\n" + "\n".join(shown))
    finally:
        d.stop()
        shutil.rmtree(work, ignore_errors=True)
    return ran


def main() -> int:
    total = 0
    for doc in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        for line, lang, lines, not_run in blocks(doc):
            transcript = lang == "" and bool(lines) and lines[0].startswith("$ ")
            if not_run or not (lang in ("sh", "bash") or transcript):
                continue
            if not any(TQCTL.search(l.lstrip("$ ")) for l in lines):
                continue
            n = check_block(doc, line, lang, lines)
            print(f"{doc.relative_to(ROOT)}:{line}: {n} commands")
            total += n
    for f in failures:
        print("FAILED: " + f, file=sys.stderr)
    print(f"{total} commands run, {len(failures)} failed")
    return 1 if failures or total == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
