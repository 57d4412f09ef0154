"""Times route_boxes at growing reroute budgets (maze_end_iter).

Uses the generated design of bench_route_boxes.py, its first few boxes on
one thread (so the numbers are the sum of the box times), and a pair of pinned parallel nets
whose markers can never be removed, so that every net uses its whole
budget. Budgets above 64 let the worker skip whole periods of a reroute
loop that has started to repeat.

    python bench/bench_reroute_budget.py [--repeat N]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quorl_vozovid  # noqa: E402
from bench_route_boxes import GC, LAYERS, SIZE, checkerboard, fresh_grid, make_design  # noqa: E402

BUDGETS = [3, 64, 65, 1000, 100_000, 2**31 - 1]


def pair_grid():
    a = [(x, 5, 0) for x in range(2, 13)]
    b = [(x, 6, 0) for x in range(2, 13)]
    g = quorl_vozovid.Grid(16, 16, 2, [], [], [], [(0, 1, 1.0)])
    g.routes_init([(1, a, list(zip(a, a[1:]))), (2, b, list(zip(b, b[1:])))])
    g.set_termsets([(1, [[a[0]], [a[-1]]]), (2, [[b[0]], [b[-1]]])])
    g.set_worker_consts([], [])
    g.set_name_rank([(1, 0), (2, 1)])
    g.occ_init([(1, a, []), (2, b, [])], 1, 1)
    return g


def best_time(make, call, repeat):
    best = None
    for _ in range(repeat):
        g = make()
        t0 = time.perf_counter()
        out = g.route_boxes(**call)
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best, len(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3, help="runs per budget; the best is reported")
    ap.add_argument("--boxes", type=int, default=4, help="boxes of the design batch to run")
    args = ap.parse_args()
    routes, termsets, vias = make_design()
    design_call = dict(
        boxes=checkerboard(SIZE // GC)[: args.boxes], gc=GC, wire_halo=1, via_halo=1, ripup_all=False, gg_drc=8.0,
        gg_marker=4.0, gg_fixed=2.0, marker_decay=0.9, prl_halo=2, prl_len=4,
        vertical=[z % 2 == 1 for z in range(LAYERS)], n_threads=1,
    )
    pair_call = dict(
        boxes=[(0, 0, 1, 1)], gc=8, wire_halo=1, via_halo=1, ripup_all=False, gg_drc=4.0, gg_marker=2.0,
        gg_fixed=0.5, marker_decay=0.5, prl_halo=2, prl_len=3, vertical=[False, True], n_threads=1,
    )
    print(f"{'maze_end_iter':>13} {'design s':>9} {'nets':>5} {'pair s':>8} {'nets':>5}")
    for budget in BUDGETS:
        d, dn = best_time(lambda: fresh_grid(routes, termsets, vias), {**design_call, "maze_end_iter": budget},
                          args.repeat)
        p, pn = best_time(pair_grid, {**pair_call, "maze_end_iter": budget}, args.repeat)
        print(f"{budget:>13} {d:>9.3f} {dn:>5} {p:>8.4f} {pn:>5}")


if __name__ == "__main__":
    main()
