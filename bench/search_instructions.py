"""Instructions per relaxation and per expanded state of the native box search.

Builds bench/bench_search_native.cpp, runs each of its four cases under
valgrind's callgrind (instruction counts, not seconds, so the figures do not
depend on the machine's load), subtracts a run that builds the same inputs
but searches nothing, and divides by the search's own counters. A relaxation
is one candidate move priced and compared with the best cost.

A fifth case, route_boxes, runs one batch of bench/bench_batch_native.cpp on
one worker thread with callgrind collecting only inside the box searches,
and divides by the batch's search counters: the search as the box worker
uses it (occupancy with the worker's delta, small corridors, many searches).

    python bench/search_instructions.py [--base REV] [--long-queries N] [-j N] [--no-batch]
                                        [--weights DRC,MARKER,FIXED]

--weights replaces the search cases' penalties 4,1,2 (the route_boxes case,
whose design fixes its own, is then left out): fractions such as 4.5,1.25,2.5
measure the searches whose costs are not whole numbers.

--base REV also measures the search of git revision REV (its src/ built as
its own CMake project builds it, per-file flags included, with this
checkout's benchmark programs), asserts that both builds return the
same paths (checksums), and prints both builds' figures side by side. Each
build's figures are divided by its own counters: a build that skips work
(states it proves cannot change the result) counts fewer relaxations, so
the instructions per search and the ratio of all instructions to the base's
say what the skipping saved; the table also gives the new build's
instructions per relaxation of the base's work.

The programs are built by CMake when the tree offers the QV_NATIVE_BENCH
option (targets qv_bench_search and qv_bench_batch), else with one g++ line
each using the flags of a CMake Release build.
"""

import argparse
import concurrent.futures
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import json
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH_SRC = os.path.join(ROOT, "bench", "bench_search_native.cpp")
BATCH_SRC = os.path.join(ROOT, "bench", "bench_batch_native.cpp")
CASES = ["long-shape", "long-occ", "short-shape", "short-occ"]
BATCH_CASE = "route_boxes"
PROGRAMS = {"search": ("qv_bench_search", BENCH_SRC), "batch": ("qv_bench_batch", BATCH_SRC)}
CXXFLAGS = ["-O3", "-DNDEBUG", "-std=c++20"]


def engine_sources(src):
    out = []
    for sub in sorted(os.listdir(src)):
        if sub == "binding" or not os.path.isdir(os.path.join(src, sub)):
            continue
        out += [os.path.join(src, sub, f) for f in sorted(os.listdir(os.path.join(src, sub))) if f.endswith(".cpp")]
    return out


def build_gxx(src, bench_src, out):
    cmd = ["g++", *CXXFLAGS, "-I" + src, bench_src, *engine_sources(src), "-lpthread", "-o", out]
    subprocess.run(cmd, check=True)
    return out


def offers_bench(tree):
    """Whether the CMake project in `tree` offers the native benchmark targets."""
    path = os.path.join(tree, "CMakeLists.txt")
    if not os.path.exists(path):
        return False
    with open(path) as f:
        return "QV_NATIVE_BENCH" in f.read()


def build_cmake(build_dir, targets, source):
    """{target: program} as CMake built them, or None when the option builds no such targets."""
    r = subprocess.run(["cmake", "-S", source, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DQV_MODULE=OFF", "-DQV_NATIVE_BENCH=ON"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    if r.returncode == 0:
        r = subprocess.run(["cmake", "--build", build_dir, "--target", *targets, "-j", "8"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        return None
    found = {}
    for dirpath, _, files in os.walk(build_dir):
        for t in targets:
            if t in files:
                found[t] = os.path.join(dirpath, t)
    return found if len(found) == len(targets) else None


def build_tree(tree, build_dir, tmp, prefix, kinds):
    """{kind: program} of the sources in `tree`: built by its CMake project
    into build_dir when it offers the targets, else (with a note, since the
    project's per-file flags are then left out) with one g++ line each."""
    if offers_bench(tree):
        built = build_cmake(build_dir, [PROGRAMS[k][0] for k in kinds], source=tree)
        if built:
            return {k: built[PROGRAMS[k][0]] for k in kinds}
        print(f"note: CMake did not build {tree}; one g++ line each, without the project's per-file flags",
              file=sys.stderr)
    src = os.path.join(tree, "src")
    return {k: build_gxx(src, PROGRAMS[k][1], os.path.join(tmp, prefix + PROGRAMS[k][0])) for k in kinds}


def build_current(tmp, kinds):
    """{kind: program} of this checkout."""
    return build_tree(ROOT, os.path.join(ROOT, "build", "bench-native"), tmp, "", kinds)


def build_revision(rev, tmp, kinds):
    """{kind: program} of revision rev's src/, built as that revision's CMake
    project builds it (its per-file flags included) with this checkout's
    benchmark programs, or with one g++ line when it offers no such targets."""
    paths = ["src"]
    if subprocess.run(["git", "-C", ROOT, "cat-file", "-e", rev + ":CMakeLists.txt"],
                      stderr=subprocess.DEVNULL).returncode == 0:
        paths.append("CMakeLists.txt")
    data = subprocess.run(["git", "-C", ROOT, "archive", rev, *paths], check=True, stdout=subprocess.PIPE).stdout
    dest = os.path.join(tmp, "base")
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        if hasattr(tarfile, "data_filter"):
            t.extractall(dest, filter="data")
        else:
            t.extractall(dest)
    if offers_bench(dest):
        shutil.copytree(os.path.join(ROOT, "bench"), os.path.join(dest, "bench"), dirs_exist_ok=True)
    return build_tree(dest, os.path.join(tmp, "base-build"), tmp, "base_", kinds)


def callgrind(binary, args, tmp, extra=()):
    """(instructions, the program's standard output)."""
    fd, out = tempfile.mkstemp(dir=tmp, suffix=".cg")
    os.close(fd)
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, *extra, binary, *args],
                       check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    m = re.search(r"Collected : (\d+)", r.stderr)
    if not m:
        sys.exit("no instruction count in callgrind's output:\n" + r.stderr)
    return int(m.group(1)), r.stdout


def program_row(stdout):
    """The search program's row for its one case, as {column: text}."""
    lines = stdout.split("\n")
    head = lines[0].split()
    return dict(zip(head, lines[1].split())) if len(lines) > 1 and lines[1].strip() else None


def measure(binary, case, queries, weights, tmp):
    args = [case, "--reps", "1"] + (["--queries", str(queries)] if queries else [])
    args += ["--weights", weights] if weights else []
    total, out = callgrind(binary, args, tmp)
    zero, _ = callgrind(binary, args + ["--zero"], tmp)
    return {"instr": total - zero, **program_row(out)}


def measure_batch(binary, tmp):
    """Instructions inside the box searches of one one-thread batch, and its counters."""
    total, out = callgrind(binary, ["--threads", "1", "--repeat", "1"], tmp, ["--toggle-collect=qv::maze_search*"])
    m = re.search(r"checksum ([0-9a-f]+)", out)
    c = re.search(r"searches of one batch: (\d+) expanded, (\d+) relaxed", out)
    expanded, relaxed = (c.group(1), c.group(2)) if c and c.group(2) != "0" else ("-", "-")
    return {"instr": total, "searches": "-", "expanded": expanded, "relaxed": relaxed,
            "pushed": "-", "checksum": m.group(1) if m else "?"}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--base", help="git revision to measure as the 'before' column")
    ap.add_argument("--long-queries", type=int, default=2, help="queries of the long cases (default 2 of 20)")
    ap.add_argument("-j", type=int, default=4, help="callgrind runs at once (default 4)")
    ap.add_argument("--json", action="store_true", help="print one JSON object instead of the table")
    ap.add_argument("--no-batch", action="store_true", help="leave out the route_boxes case (about 30 s more)")
    ap.add_argument("--weights", help="the search cases' penalties DRC,MARKER,FIXED (default 4,1,2; no route_boxes)")
    a = ap.parse_args()
    if a.weights:
        a.no_batch = True
    if not shutil.which("valgrind"):
        sys.exit("valgrind is not installed")
    tmp = tempfile.mkdtemp(prefix="search_instr_")
    try:
        kinds = ["search"] + ([] if a.no_batch else ["batch"])
        builds = {"new": build_current(tmp, kinds)}
        if a.base:
            builds = {"base": build_revision(a.base, tmp, kinds), **builds}
        cases = CASES + ([] if a.no_batch else [BATCH_CASE])
        jobs = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.j)) as ex:
            for name, programs in builds.items():
                if not a.no_batch:
                    jobs[name, BATCH_CASE] = ex.submit(measure_batch, programs["batch"], tmp)
                for case in CASES:
                    q = a.long_queries if case.startswith("long") else 0
                    jobs[name, case] = ex.submit(measure, programs["search"], case, q, a.weights, tmp)
        res = {k: f.result() for k, f in jobs.items()}
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    names = list(builds)
    table = {}
    for case in cases:
        t = {"searches": None}
        for n in names:
            r = res[n, case]
            if r["relaxed"] == "-":
                sys.exit(f"{case}: the {n} build does not count relaxations")
            relaxed, expanded = int(r["relaxed"]), int(r["expanded"])
            searches = int(r["searches"]) if r["searches"] != "-" else None
            t["searches"] = searches
            t.update({f"{n}_relaxed": relaxed, f"{n}_expanded": expanded, f"{n}_instr": r["instr"],
                      f"{n}_instr_per_relaxation": r["instr"] / relaxed,
                      f"{n}_instr_per_expanded": r["instr"] / expanded,
                      f"{n}_instr_per_search": r["instr"] / searches if searches else None})
        if "base" in names:
            t["new_instr_per_base_relaxation"] = t["new_instr"] / t["base_relaxed"]
            t["new_over_base_instr"] = t["new_instr"] / t["base_instr"]
        t["same_paths"] = len({res[n, case]["checksum"] for n in names}) == 1
        t["same_work"] = len({(res[n, case]["expanded"], res[n, case]["pushed"]) for n in names}) == 1
        table[case] = t
    same = all(t["same_paths"] for t in table.values())
    if a.json:
        print(json.dumps(table, indent=1))
        if not same:
            sys.exit("the builds differ in paths")
        return
    cols = [(f"{n} relaxed", f"{n}_relaxed", "d") for n in names]
    cols += [(f"{n} instr/relax", f"{n}_instr_per_relaxation", ".1f") for n in names]
    cols += [(f"{n} instr/exp", f"{n}_instr_per_expanded", ".1f") for n in names]
    cols += [(f"{n} instr/search", f"{n}_instr_per_search", ".0f") for n in names]
    if "base" in names:
        cols += [("new per base relax", "new_instr_per_base_relaxation", ".1f"),
                 ("new/base instr", "new_over_base_instr", ".3f")]
    print(f"{'case':<12}{'searches':>9}" + "".join(f"{c[0]:>19}" for c in cols))
    for case, t in table.items():
        searches = t["searches"] if t["searches"] is not None else "-"
        cells = ["-" if t[k] is None else format(t[k], f) for _, k, f in cols]
        print(f"{case:<12}{searches:>9}" + "".join(f"{c:>19}" for c in cells))
    if not same:
        sys.exit("the builds differ in paths")
    if a.base:
        work = all(t["same_work"] for t in table.values())
        print("identical paths in both builds" + ("" if work else "; the work counters differ"))


if __name__ == "__main__":
    main()
