"""Times one route_boxes batch on a generated design at 1, 2, 4, ... threads.

The design: 256 x 256 x 4 cells, 2,000 nets routed as random L shapes with
vias (so they overlap and make markers), gc 8, and a checkerboard batch of
2x2-gcell boxes. Every timing run starts from a freshly built Grid.

The "serial" column is the experimentally determined serial fraction
(1/speedup - 1/T) / (1 - 1/T): the share of the one-thread time that the
run behaves as if it could not spread over threads (setup, merge, and
whatever imbalance or contention the machine adds). The "caller" columns
give the CPU time of the calling thread inside the call, in milliseconds and
as a share of the batch: reading the arguments and the setup; while the
workers run, composing the routes of the boxes that have ended and building
their Python entries; after the last worker has ended, the entries still
missing and the merge into occ. Only the first and the last part hold up the
batch, so the columns are an upper bound of its serial part. The closing
digest identifies the result, so that two builds can be compared.

    python bench/bench_route_boxes.py [--repeat N]
"""

import argparse
import hashlib
import os
import random
import time

import quorl_vozovid

SIZE, LAYERS, NETS, GC = 256, 4, 2000, 8
VIA_RULES = [(z, z + 1, 1.0) for z in range(LAYERS - 1)]


def make_design(seed=1):
    rng = random.Random(seed)
    routes, termsets, vias = [], [], {}
    for net in range(NETS):
        x0, y0 = rng.randrange(SIZE), rng.randrange(SIZE)
        x1 = min(SIZE - 1, max(0, x0 + rng.randint(-24, 24)))
        y1 = min(SIZE - 1, max(0, y0 + rng.randint(-24, 24)))
        lo = rng.randrange(0, LAYERS - 1, 2)  # horizontal on lo, vertical on lo + 1
        cells = [(x0, y0, lo)]
        while cells[-1][0] != x1:
            x, y, z = cells[-1]
            cells.append((x + (1 if x1 > x else -1), y, z))
        via = [cells[-1], (x1, y0, lo + 1)]
        cells.append(via[1])
        while cells[-1][1] != y1:
            x, y, z = cells[-1]
            cells.append((x, y + (1 if y1 > y else -1), z))
        edges = list(zip(cells, cells[1:]))
        routes.append((net, cells, edges))
        termsets.append((net, [[cells[0]], [cells[-1]]]))
        vias[net] = via
    return routes, termsets, vias


def fresh_grid(routes, termsets, vias, size=SIZE, layers=LAYERS, via_rules=VIA_RULES):
    """A Grid loaded with the design: routes, terminal sets, supply nets 0 and 1,
    name ranks by net id, occ with halo 1."""
    g = quorl_vozovid.Grid(size, size, layers, [], [], [], via_rules)
    g.routes_init(routes)
    g.set_termsets(termsets)
    g.set_worker_consts([0, 1], [])
    g.set_name_rank([(net, net) for net, _, _ in routes])
    g.occ_init([(net, cells, vias[net]) for net, cells, _ in routes], 1, 1)
    return g


def checkerboard(n_gcells, box=2):
    n = n_gcells // box
    return [
        (bx * box, by * box, bx * box + box - 1, by * box + box - 1)
        for bx in range(n)
        for by in range(n)
        if (bx + by) % 2 == 0
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3, help="runs per thread count; the best is reported")
    args = ap.parse_args()
    routes, termsets, vias = make_design()
    boxes = checkerboard(SIZE // GC)
    call = dict(
        boxes=boxes, gc=GC, wire_halo=1, via_halo=1, ripup_all=False, maze_end_iter=3, gg_drc=8.0,
        gg_marker=4.0, gg_fixed=2.0, marker_decay=0.9, prl_halo=2, prl_len=4,
        vertical=[z % 2 == 1 for z in range(LAYERS)],
    )
    counts, t = [], 1
    while t <= (os.cpu_count() or 1):
        counts.append(t)
        t *= 2
    if counts[-1] != (os.cpu_count() or 1):
        counts.append(os.cpu_count() or 1)

    print(f"{SIZE}x{SIZE}x{LAYERS} cells, {NETS} nets, gc {GC}, {len(boxes)} boxes of 2x2 gcells")
    print(f"{'threads':>7} {'seconds':>9} {'speedup':>8} {'per T':>6} {'serial':>7} {'caller ms':>9} {'caller':>7} "
          f"{'boxes/s':>9} {'nets':>6}")
    base = None
    reference = None
    for n in counts:
        best = caller = None
        for _ in range(args.repeat):
            g = fresh_grid(routes, termsets, vias)
            c0, t0 = time.thread_time(), time.perf_counter()
            out = g.route_boxes(**call, n_threads=n)
            dt, dc = time.perf_counter() - t0, time.thread_time() - c0
            best = dt if best is None else min(best, dt)
            caller = dc if caller is None else min(caller, dc)
            result = (out, g.occ_signature())
            if reference is None:
                reference = result
            assert result == reference, "result differs between thread counts"
        base = base or best
        speedup = base / best
        serial = f"{(1 / speedup - 1 / n) / (1 - 1 / n):>7.3f}" if n > 1 else f"{'':>7}"
        print(f"{n:>7} {best:>9.3f} {speedup:>8.2f} {speedup / n:>6.2f} {serial} {caller * 1e3:>9.1f} "
              f"{caller / best:>7.1%} {len(boxes) / best:>9.1f} {len(reference[0]):>6}")
    routes_out, signature = reference
    digest = hashlib.sha256(repr((sorted(routes_out), signature)).encode()).hexdigest()[:16]
    print(f"result digest {digest}")


if __name__ == "__main__":
    main()
