#!/usr/bin/python3
"""Plants each fault of tests/mutants/ into a copy of the sources and
requires a test that guards the code to fail (scripts/mutate.sh runs it).

A fault is one file tests/mutants/<name>.mutant:

    what: the one line saying what the fault breaks
    guards: tqtrans_test reliability_test:ResetWith*
    file: src/trans/tqtrans.cpp
    <<<<
    text as it is in the file (exactly once)
    ====
    the text that replaces it
    >>>>

`guards` names the test programs that must catch the fault, each with an
optional GoogleTest filter after a colon. One fault may hold several
`file:` blocks; each block replaces one exact text. A text found nowhere
(the code moved) or more than once fails the run as "does not apply".

The copies are built once (with the guards' targets only); then each fault
is applied, its guards are rebuilt and run, and the file is put back. The
faults run in parallel across a few copies. The run fails when a fault
does not apply, does not build, or survives; each is named. The closing
line reads "mutants: N passed, M failed".
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CATALOG = os.path.join(ROOT, "tests", "mutants")


class Mutant:
    def __init__(self, name, what, guards, edits):
        self.name = name
        self.what = what
        self.guards = guards  # [(program, filter or None)]
        self.edits = edits  # [(file, old, new)]


def parse(path):
    name = os.path.basename(path)[: -len(".mutant")]
    what, guards, edits = None, [], []
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    current_file = None
    while i < len(lines):
        line = lines[i]
        if line.startswith("what:"):
            what = line[5:].strip()
        elif line.startswith("guards:"):
            for g in line[7:].split():
                prog, _, flt = g.partition(":")
                guards.append((prog, flt or None))
        elif line.startswith("file:"):
            current_file = line[5:].strip()
        elif line == "<<<<":
            old, new = [], []
            i += 1
            while i < len(lines) and lines[i] != "====":
                old.append(lines[i])
                i += 1
            i += 1
            while i < len(lines) and lines[i] != ">>>>":
                new.append(lines[i])
                i += 1
            if current_file is None or i >= len(lines):
                raise ValueError(f"{path}: a <<<< ==== >>>> block needs a file: line before it")
            edits.append((current_file, "\n".join(old) + "\n", "\n".join(new) + "\n"))
        elif line.strip() and not line.startswith("#"):
            raise ValueError(f"{path}:{i + 1}: unexpected line: {line}")
        i += 1
    if not what or not guards or not edits:
        raise ValueError(f"{path}: needs what:, guards: and at least one edit")
    return Mutant(name, what, guards, edits)


def applied(text, old, new):
    """text with old replaced by new, or None when old is not there once."""
    if text.count(old) != 1:
        return None
    return text.replace(old, new)


def run(cmd, cwd, log, timeout=None, env=None):
    with open(log, "ab") as out:
        try:
            return subprocess.run(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                                  timeout=timeout, env=env).returncode
        except subprocess.TimeoutExpired:
            out.write(f"\n*** timed out after {timeout} s\n".encode())
            return -1


class Copy:
    """One copy of the sources with a build of its own."""

    def __init__(self, base, index, jobs):
        self.src = os.path.join(base, f"copy{index}")
        self.build = os.path.join(self.src, "build")
        self.jobs = jobs
        self.log = os.path.join(base, f"copy{index}.log")

    def make(self, files, targets):
        for f in files:
            dst = os.path.join(self.src, f)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, f), dst)
        # Unoptimised and without debug information: the quickest to
        # rebuild, and the tests must hold in any build.
        rc = run(["cmake", "-S", self.src, "-B", self.build, "-G", "Ninja",
                  "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_C_FLAGS_DEBUG=-O0",
                  "-DCMAKE_CXX_FLAGS_DEBUG=-O0", "-DTQ_BUILD_BENCH=OFF",
                  "-DTQ_BUILD_PYTHON=OFF", "-DTQ_BUILD_MAN=OFF"], self.src, self.log)
        return rc == 0 and self.ninja(targets, self.log)

    def ninja(self, targets, log):
        return run(["ninja", "-C", self.build, f"-j{self.jobs}"] + sorted(targets), self.src,
                   log) == 0


def guard_run(copy, prog, flt, log, timeout):
    """(exit status, first failed test or None) of one guard program."""
    cmd = [os.path.join(copy.build, "tests", prog), "--gtest_fail_fast"]
    if flt:
        cmd.append(f"--gtest_filter={flt}")
    start = os.path.getsize(log) if os.path.exists(log) else 0
    rc = run(cmd, os.path.join(copy.build, "tests"), log, timeout=timeout)
    with open(log, encoding="utf-8", errors="replace") as f:
        f.seek(start)
        out = f.read()
    m = re.search(r"^\[  FAILED  \] (\S+)", out, re.M)
    if m:
        return rc, m.group(1).rstrip(",")
    if rc == -1:
        return rc, "(timed out)"
    return rc, f"(exit status {rc}: a crash or an abort)" if rc != 0 else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("names", nargs="*", help="faults to run (default: the whole catalog)")
    ap.add_argument("--copies", type=int, default=0, help="copies built side by side")
    ap.add_argument("--keep", action="store_true", help="keep the copies and logs")
    ap.add_argument("--check", action="store_true",
                    help="only check that every fault applies, build nothing")
    args = ap.parse_args()

    cpus = os.cpu_count() or 1
    env_jobs = os.environ.get("TQ_JOBS")
    if env_jobs:
        cpus = max(1, int(env_jobs))
    ncopies = args.copies or max(1, min(4, cpus // 4))
    jobs = max(1, cpus // ncopies)

    paths = sorted(os.path.join(CATALOG, p) for p in os.listdir(CATALOG) if p.endswith(".mutant"))
    mutants = [parse(p) for p in paths]
    if args.names:
        mutants = [m for m in mutants if m.name in args.names]
    t0 = time.monotonic()

    # Loud first: a fault whose text is gone or ambiguous (the code moved).
    failed = []
    runnable = []
    for m in mutants:
        bad = [f for f, old, _ in m.edits
               if applied(open(os.path.join(ROOT, f), encoding="utf-8").read(), old, "") is None]
        if bad:
            failed.append((m, "does not apply", ", ".join(bad)))
        else:
            runnable.append(m)
    for m, why, detail in failed:
        print(f"FAIL {m.name}: {why} ({detail})", flush=True)
    if args.check:
        print(f"mutants: {len(runnable)} passed, {len(failed)} failed")
        return 0 if not failed else 1

    files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=ROOT,
                           capture_output=True, text=True, check=True).stdout.split()
    files = [f for f in files if os.path.isfile(os.path.join(ROOT, f))]
    targets = {g for m in runnable for g, _ in m.guards}
    base = tempfile.mkdtemp(prefix="tq-mutate.")
    print(f"mutants: {len(runnable)} faults, {ncopies} copies of -j{jobs} in {base}", flush=True)
    copies = [Copy(base, i, jobs) for i in range(ncopies)]
    with concurrent.futures.ThreadPoolExecutor(ncopies) as ex:
        made = list(ex.map(lambda c: c.make(files, targets), copies))
    if not all(made):
        for c, ok in zip(copies, made):
            if not ok:
                print(f"FAIL the unchanged copy does not build: see {c.log}")
                sys.stdout.write(open(c.log, encoding="utf-8", errors="replace").read()[-4000:])
        return 1

    # Every guard passes on the unchanged code, or it would kill anything.
    baseline = {}
    guard_keys = sorted({(g, f) for m in runnable for g, f in m.guards}, key=str)

    def base_one(key, copy):
        log = os.path.join(base, "baseline.log")
        s = time.monotonic()
        rc, first = guard_run(copy, key[0], key[1], log + f".{key[0]}", timeout=600)
        return key, rc, first, time.monotonic() - s

    with concurrent.futures.ThreadPoolExecutor(ncopies) as ex:
        futs = [ex.submit(base_one, k, copies[i % ncopies]) for i, k in enumerate(guard_keys)]
        for fu in futs:
            key, rc, first, secs = fu.result()
            baseline[key] = secs
            if rc != 0:
                print(f"FAIL guard {key[0]}:{key[1] or '*'} fails on the unchanged code ({first})")
                return 1
    print(f"mutants: guards pass unchanged ({time.monotonic() - t0:.0f} s so far)", flush=True)

    free = list(copies)
    free_lock = threading.Condition()

    def one(m):
        with free_lock:
            while not free:
                free_lock.wait()
            copy = free.pop()
        log = os.path.join(base, m.name + ".log")
        originals = {}
        try:
            for f, old, new in m.edits:
                p = os.path.join(copy.src, f)
                text = originals.get(f) or open(p, encoding="utf-8").read()
                originals.setdefault(f, text)
                current = open(p, encoding="utf-8").read()
                out = applied(current, old, new)
                if out is None:
                    return m, "does not apply", f
                with open(p, "w", encoding="utf-8") as w:
                    w.write(out)
            progs = {g for g, _ in m.guards}
            if not copy.ninja(progs, log):
                return m, "does not build", log
            for prog, flt in m.guards:
                limit = max(60, 5 * baseline[(prog, flt)])
                rc, first = guard_run(copy, prog, flt, log, timeout=limit)
                if rc != 0:
                    return m, "killed", f"{prog}: {first}"
            return m, "survived", ", ".join(f"{g}:{f or '*'}" for g, f in m.guards)
        finally:
            for f, text in originals.items():
                with open(os.path.join(copy.src, f), "w", encoding="utf-8") as w:
                    w.write(text)
            with free_lock:
                free.append(copy)
                free_lock.notify()

    killed = 0
    with concurrent.futures.ThreadPoolExecutor(ncopies) as ex:
        for m, outcome, detail in ex.map(one, runnable):
            if outcome == "killed":
                killed += 1
                print(f"ok   {m.name}: killed by {detail}", flush=True)
            else:
                failed.append((m, outcome, detail))
                print(f"FAIL {m.name}: {outcome} ({detail}) - {m.what}", flush=True)

    secs = time.monotonic() - t0
    print(f"mutants: {len(mutants)} faults in {secs:.0f} s on {cpus} CPUs")
    for m, why, detail in failed:
        print(f"  {why}: {m.name} - {m.what}")
    if args.keep or failed:
        print(f"  logs in {base}")
    if not args.keep and not failed:
        shutil.rmtree(base, ignore_errors=True)
    print(f"mutants: {killed} passed, {len(failed)} failed")
    return 0 if not failed else 1


if __name__ == "__main__":
    sys.exit(main())
