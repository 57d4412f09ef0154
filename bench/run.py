"""All benchmarks behind one command: one table per method (work size, time
per call, throughput), the route_boxes thread-scaling table, the route_boxes
reroute-budget table, the chip-scale table (the same boxes on ever larger
designs), a per-step cost table (the search's instructions per
relaxation counted by valgrind's callgrind, occ_init and occ_signature
nanoseconds per route cell) and the three native programs (the search's
expansions per second, the marker engine without the Python layer, and the
batch at several thread counts with its setup and serial tail measured by
its own phase clock).

    python bench/run.py [--quick] [--threads 1,2,4,8] [--no-native] [--no-callgrind]

The native programs are built by CMake (option QV_NATIVE_BENCH) into
build/bench-native; without cmake they are skipped with a note. Without
valgrind the instruction counts are skipped with a note.
"""
import argparse
import gc
import json
import os
import platform
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_box_maze  # noqa: E402
import bench_flexgc  # noqa: E402
import bench_load  # noqa: E402
import bench_reroute_budget  # noqa: E402
import bench_route_boxes  # noqa: E402
import bench_scale  # noqa: E402
import quorl_vozovid  # noqa: E402


def per_call(fn, min_seconds=0.3):
    """Best time of one call, repeating until min_seconds have passed."""
    best, spent, result = float("inf"), 0.0, None
    while spent < min_seconds or best == float("inf"):
        t = time.perf_counter()
        result = fn()
        dt = time.perf_counter() - t
        best, spent = min(best, dt), spent + dt
    return best, result


def maze_rows(quick):
    rng = random.Random(3)
    grid = bench_box_maze.build(rng)
    nx, gc = bench_box_maze.NX, bench_box_maze.GC
    all_gcells = [(gx, gy) for gx in range(nx // gc) for gy in range(nx // gc)]
    long_q = [(rng.randrange(bench_box_maze.NETS), bench_box_maze.free_cell(rng, 0, 0, 40, 40),
               bench_box_maze.free_cell(rng, 200, 200, 256, 256), all_gcells) for _ in range(4 if quick else 10)]
    short_q = []
    for _ in range(200):
        gx, gy = rng.randrange(nx // gc - 1), rng.randrange(nx // gc - 1)
        box = [(gx, gy), (gx + 1, gy), (gx, gy + 1), (gx + 1, gy + 1)]
        x0, y0 = gx * gc, gy * gc
        short_q.append((rng.randrange(bench_box_maze.NETS), bench_box_maze.free_cell(rng, x0, y0, x0 + 2 * gc, y0 + 2 * gc),
                        bench_box_maze.free_cell(rng, x0, y0, x0 + 2 * gc, y0 + 2 * gc), box))
    rows = []
    for name, q in (("across the grid", long_q), ("in a 2x2-gcell box", short_q)):
        for use_occ in (False, True):
            sps, cps, _ = bench_box_maze.bench(grid, q, use_occ, 1)
            rows.append(("box_maze", f"256x256x4, {name}, use_occ={use_occ}", 1.0 / sps, f"{sps:,.0f} searches/s"))
    return rows


def flexgc_rows(quick):
    n = 2000 if quick else 5000
    nx, ny, nz = bench_flexgc.NX, bench_flexgc.NY, bench_flexgc.NZ
    design = bench_flexgc.make_design(n, 0, nx, 1)
    grid = quorl_vozovid.Grid(nx, ny, nz, [], [], [], [])
    cells = sum(len(c) for _, c, _ in design)
    rows = []
    for label, region in (("no region", None), ("40x40 region", (140, 140, 179, 179))):
        # Only the time is kept: a result left alive (the no-region call's
        # 234,000 markers) would have the cyclic collector walk it during
        # the next case's calls.
        t = per_call(lambda: grid.flexgc(design, bench_flexgc.HALO, bench_flexgc.HALO, region,
                                         bench_flexgc.PRL_HALO, bench_flexgc.PRL_LEN, bench_flexgc.VERTICAL))[0]
        gc.collect()
        rows.append(("flexgc", f"{n} nets on {nx}x{ny}x{nz}, {label}", t, f"{cells / t / 1e6:.1f} M route cells/s"))
    return rows


def load_rows(quick):
    out = []
    for name, work, t, rate, ns in bench_load.run(5000 if quick else 20000, 50, 3):
        out.append((name, work, t, f"{ns:.0f} ns/cell"))
    return out


def route_boxes_rows(thread_counts, quick):
    routes, termsets, vias = bench_route_boxes.make_design()
    boxes = bench_route_boxes.checkerboard(bench_route_boxes.SIZE // bench_route_boxes.GC)
    layers = bench_route_boxes.LAYERS
    call = dict(boxes=boxes, gc=bench_route_boxes.GC, wire_halo=1, via_halo=1, ripup_all=False, maze_end_iter=3,
                gg_drc=8.0, gg_marker=4.0, gg_fixed=2.0, marker_decay=0.9, prl_halo=2, prl_len=4,
                vertical=[z % 2 == 1 for z in range(layers)])
    table, reference, base = [], None, None
    for n in thread_counts:
        best = float("inf")
        for _ in range(1 if quick else 2):
            g = bench_route_boxes.fresh_grid(routes, termsets, vias)
            t = time.perf_counter()
            out = g.route_boxes(**call, n_threads=n)
            best = min(best, time.perf_counter() - t)
            result = (out, g.occ_signature())
            reference = reference or result
            assert result == reference, "the result differs between thread counts"
        base = base or best
        table.append((n, best, base / best, len(boxes) / best))
    size = bench_route_boxes.SIZE
    work = f"{size}x{size}x{layers}, {bench_route_boxes.NETS} nets, {len(boxes)} boxes"
    row = ("route_boxes", work + f", {thread_counts[-1]} threads", table[-1][1], f"{table[-1][3]:.0f} boxes/s")
    return [row], table


def reroute_budget_rows(quick):
    """route_boxes time per maze_end_iter budget on the design batch and on a
    pair of nets whose markers never go away (every net uses its budget)."""
    b = bench_reroute_budget
    routes, termsets, vias = b.make_design()
    design_call = dict(
        boxes=b.checkerboard(b.SIZE // b.GC)[:4], gc=b.GC, wire_halo=1, via_halo=1, ripup_all=False, gg_drc=8.0,
        gg_marker=4.0, gg_fixed=2.0, marker_decay=0.9, prl_halo=2, prl_len=4,
        vertical=[z % 2 == 1 for z in range(b.LAYERS)], n_threads=1,
    )
    pair_call = dict(
        boxes=[(0, 0, 1, 1)], gc=8, wire_halo=1, via_halo=1, ripup_all=False, gg_drc=4.0, gg_marker=2.0,
        gg_fixed=0.5, marker_decay=0.5, prl_halo=2, prl_len=3, vertical=[False, True], n_threads=1,
    )
    rows = []
    for budget in b.BUDGETS[:3] if quick else b.BUDGETS:
        d, _ = b.best_time(lambda: b.fresh_grid(routes, termsets, vias), {**design_call, "maze_end_iter": budget}, 1)
        p, _ = b.best_time(b.pair_grid, {**pair_call, "maze_end_iter": budget}, 1 if quick else 3)
        rows.append((budget, d, p))
    return rows


NATIVE_PROGRAMS = ["qv_bench_search", "qv_bench_markers", "qv_bench_batch"]


def native_programs():
    """Build the native benchmark programs with CMake (option QV_NATIVE_BENCH)
    and run them; returns (name, output) pairs."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if shutil.which("cmake") is None:
        return [(name, "skipped: cmake is not on PATH") for name in NATIVE_PROGRAMS]
    build_dir = os.path.join(root, "build", "bench-native")
    configure = ["cmake", "-S", root, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DQV_MODULE=OFF",
                 "-DQV_NATIVE_BENCH=ON"] + (["-G", "Ninja"] if shutil.which("ninja") else [])
    build = ["cmake", "--build", build_dir, "--target", *NATIVE_PROGRAMS, "-j", str(os.cpu_count() or 1)]
    for cmd in (configure, build):
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode:
            return [(name, "build failed:\n" + " ".join(cmd) + "\n" + (r.stdout + r.stderr)[-2000:])
                    for name in NATIVE_PROGRAMS]
    results = []
    for name in NATIVE_PROGRAMS:
        r = subprocess.run([os.path.join(build_dir, name)], capture_output=True, text=True)
        results.append((name, r.stdout.rstrip() + (f"\n(exit status {r.returncode})" if r.returncode else "")))
    return results


def step_cost_rows(load):
    """Per-step costs that the next change can be judged against: the search's
    instructions per relaxation (valgrind's callgrind, machine-independent) and
    occ_init / occ_signature nanoseconds per route cell."""
    rows = []
    here = os.path.dirname(os.path.abspath(__file__))
    if shutil.which("valgrind"):
        # The penalties 4,1,2, then fractions of a step (costs that are not
        # whole numbers).
        for extra, suffix in (([], ""), (["--weights", "4.5,1.25,2.5"], ", penalties 4.5,1.25,2.5")):
            r = subprocess.run([sys.executable, os.path.join(here, "search_instructions.py"), "--json", *extra],
                               capture_output=True, text=True)
            if r.returncode != 0:
                rows.append(("box_maze" + suffix,
                             "instruction count failed: " + (r.stderr.strip().splitlines() or ["?"])[-1]))
                continue
            for case, t in json.loads(r.stdout).items():
                label = "route_boxes' searches" if case == "route_boxes" else f"box_maze {case}{suffix}"
                # A search that skips work it proves useless counts fewer
                # relaxations and so costs more per relaxation: the total of
                # the same searches is what the next change is judged by.
                per_search = t["new_instr_per_search"]
                rows.append((label, f"{t['new_instr_per_relaxation']:.0f} instructions per relaxation" +
                             (f", {per_search:,.0f} per search" if per_search
                              else f", {t['new_instr'] / 1e6:,.1f}M in the batch's searches")))
    else:
        rows.append(("box_maze", "instructions per relaxation: skipped (valgrind is not installed)"))
    for name, _work, _t, rate in load:
        rows.append((name, rate.replace("ns/cell", "ns per route cell")))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="smaller work sizes, for a fast look")
    ap.add_argument("--threads", help="comma-separated thread counts for route_boxes (default 1, 2, 4, ... cores)")
    ap.add_argument("--no-native", action="store_true", help="leave out the native programs")
    ap.add_argument("--no-callgrind", action="store_true",
                    help="leave out the per-step cost table (its instruction counts take about a minute)")
    a = ap.parse_args()
    cores = os.cpu_count() or 1
    if a.threads:
        counts = [int(x) for x in a.threads.split(",")]
    else:
        counts, t = [], 1
        while t < cores:
            counts.append(t)
            t *= 2
        counts.append(cores)
    print(f"machine: {platform.processor() or platform.machine()}, {cores} cores, Python {platform.python_version()}")
    load = load_rows(a.quick)
    rows = load + maze_rows(a.quick) + flexgc_rows(a.quick)
    rb_rows, scaling = route_boxes_rows(counts, a.quick)
    rows += rb_rows
    print(f"\n| method | work | time per call | throughput |\n|---|---|---|---|")
    for method, work, t, rate in rows:
        shown = f"{t * 1e3:.2f} ms" if t >= 1e-3 else f"{t * 1e6:.1f} us"
        print(f"| {method} | {work} | {shown} | {rate} |")
    print(f"\nroute_boxes thread scaling\n\n| threads | seconds | speedup | speedup / threads | boxes/s |\n|---|---|---|---|---|")
    for n, t, sp, bps in scaling:
        print(f"| {n} | {t:.3f} | {sp:.2f} | {sp / n:.2f} | {bps:.1f} |")
    print("\nroute_boxes reroute budget (one thread; pair: two pinned parallel nets whose markers stay)\n")
    print("| maze_end_iter | design batch seconds | pair seconds |\n|---|---|---|")
    for budget, d, p in reroute_budget_rows(a.quick):
        print(f"| {budget} | {d:.3f} | {p:.4f} |")
    print("\nroute_boxes at chip scale (the same 36 boxes, designs of k x k copies of one tile, one thread)\n")
    print("| design | nets | seconds | ratio to 1x1 |\n|---|---|---|---|")
    for design, nets, t, ratio, _ in bench_scale.run((1, 2, 4) if a.quick else (1, 2, 4, 8), 1 if a.quick else 2):
        print(f"| {design} | {nets:,} | {t:.3f} | {ratio:.2f} |")
    if not a.no_callgrind:
        print("\nper-step cost (instructions from callgrind; times on this machine)\n")
        print("| step | cost |\n|---|---|")
        for step, cost in step_cost_rows(load):
            print(f"| {step} | {cost} |")
    if not a.no_native:
        for name, text in native_programs():
            print(f"\nnative program {name}\n\n```\n{text}\n```")


if __name__ == "__main__":
    main()
