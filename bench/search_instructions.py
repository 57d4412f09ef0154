"""Instructions per relaxation and per expanded state of the native box search.

Builds bench/bench_search_native.cpp, runs each of its four cases under
valgrind's callgrind (instruction counts, not seconds, so the figures do not
depend on the machine's load), subtracts a run that builds the same inputs
but searches nothing, and divides by the search's own counters. A relaxation
is one candidate move priced and compared with the best cost.

    python bench/search_instructions.py [--base REV] [--long-queries N] [-j N]

--base REV also measures the search of git revision REV (its src/ built with
this checkout's benchmark program), asserts that both builds return the same
paths (checksums) and do the same work, and prints both columns.

The program is built by CMake when the tree offers the QV_NATIVE_BENCH
option (target qv_bench_search), else with one g++ line using the flags
of a CMake Release build.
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
CASES = ["long-shape", "long-occ", "short-shape", "short-occ"]
CXXFLAGS = ["-O3", "-DNDEBUG", "-std=c++20"]


def engine_sources(src):
    out = []
    for sub in sorted(os.listdir(src)):
        if sub == "binding" or not os.path.isdir(os.path.join(src, sub)):
            continue
        out += [os.path.join(src, sub, f) for f in sorted(os.listdir(os.path.join(src, sub))) if f.endswith(".cpp")]
    return out


def build_gxx(src, out):
    cmd = ["g++", *CXXFLAGS, "-I" + src, BENCH_SRC, *engine_sources(src), "-lpthread", "-o", out]
    subprocess.run(cmd, check=True)
    return out


def build_cmake(build_dir):
    """The CMake-built program, or None when the option builds no such target."""
    r = subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DQV_MODULE=OFF", "-DQV_NATIVE_BENCH=ON"], stdout=subprocess.DEVNULL)
    if r.returncode == 0:
        r = subprocess.run(["cmake", "--build", build_dir, "--target", "qv_bench_search", "-j", "8"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        return None
    for dirpath, _, files in os.walk(build_dir):
        if "qv_bench_search" in files:
            return os.path.join(dirpath, "qv_bench_search")
    return None


def build_current(tmp):
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        if "QV_NATIVE_BENCH" in f.read():
            built = build_cmake(os.path.join(ROOT, "build", "bench-native"))
            if built:
                return built
    return build_gxx(os.path.join(ROOT, "src"), os.path.join(tmp, "bench_search_native"))


def build_revision(rev, tmp):
    data = subprocess.run(["git", "-C", ROOT, "archive", rev, "src"], check=True, stdout=subprocess.PIPE).stdout
    dest = os.path.join(tmp, "base")
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        if hasattr(tarfile, "data_filter"):
            t.extractall(dest, filter="data")
        else:
            t.extractall(dest)
    return build_gxx(os.path.join(dest, "src"), os.path.join(tmp, "bench_search_base"))


def callgrind(binary, args, tmp):
    """(instructions, the program's row for its one case or None)."""
    fd, out = tempfile.mkstemp(dir=tmp, suffix=".cg")
    os.close(fd)
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, binary, *args],
                       check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    m = re.search(r"Collected : (\d+)", r.stderr)
    if not m:
        sys.exit("no instruction count in callgrind's output:\n" + r.stderr)
    lines = r.stdout.split("\n")
    head = lines[0].split()
    row = dict(zip(head, lines[1].split())) if len(lines) > 1 and lines[1].strip() else None
    return int(m.group(1)), row


def measure(binary, case, queries, tmp):
    args = [case, "--reps", "1"] + (["--queries", str(queries)] if queries else [])
    total, row = callgrind(binary, args, tmp)
    zero, _ = callgrind(binary, args + ["--zero"], tmp)
    return {"instr": total - zero, **row}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--base", help="git revision to measure as the 'before' column")
    ap.add_argument("--long-queries", type=int, default=2, help="queries of the long cases (default 2 of 20)")
    ap.add_argument("-j", type=int, default=4, help="callgrind runs at once (default 4)")
    ap.add_argument("--json", action="store_true", help="print one JSON object instead of the table")
    a = ap.parse_args()
    if not shutil.which("valgrind"):
        sys.exit("valgrind is not installed")
    tmp = tempfile.mkdtemp(prefix="search_instr_")
    try:
        builds = {"new": build_current(tmp)}
        if a.base:
            builds = {"base": build_revision(a.base, tmp), **builds}
        jobs = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.j)) as ex:
            for name, binary in builds.items():
                for case in CASES:
                    q = a.long_queries if case.startswith("long") else 0
                    jobs[name, case] = ex.submit(measure, binary, case, q, tmp)
        res = {k: f.result() for k, f in jobs.items()}
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    names = list(builds)
    table = {}
    for case in CASES:
        rows = [res[n, case] for n in names]
        relaxed = next(int(r["relaxed"]) for r in rows if r["relaxed"] != "-")
        expanded = int(rows[-1]["expanded"])
        table[case] = {"searches": int(rows[-1]["searches"]), "expanded": expanded, "relaxed": relaxed,
                       **{f"{n}_instr_per_relaxation": res[n, case]["instr"] / relaxed for n in names},
                       **{f"{n}_instr_per_expanded": res[n, case]["instr"] / expanded for n in names},
                       "same_results": all((r["checksum"], r["expanded"], r["pushed"]) ==
                                           (rows[-1]["checksum"], rows[-1]["expanded"], rows[-1]["pushed"])
                                           for r in rows)}
    same = all(t["same_results"] for t in table.values())
    if a.json:
        print(json.dumps(table, indent=1))
        if not same:
            sys.exit("the builds differ in paths or work counters")
        return
    cols = [f"{n} instr/relax" for n in names] + [f"{n} instr/exp" for n in names]
    print(f"{'case':<12}{'searches':>9}{'expanded':>11}{'relaxed':>11}" + "".join(f"{c:>18}" for c in cols))
    for case, t in table.items():
        vals = [t[f"{n}_instr_per_relaxation"] for n in names] + [t[f"{n}_instr_per_expanded"] for n in names]
        print(f"{case:<12}{t['searches']:>9}{t['expanded']:>11}{t['relaxed']:>11}" +
              "".join(f"{v:>18.1f}" for v in vals))
    if not same:
        sys.exit("the builds differ in paths or work counters")
    if a.base:
        print("identical paths and counters in both builds")


if __name__ == "__main__":
    main()
