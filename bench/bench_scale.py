"""Times the same boxes on designs made of 1x1, 2x2, 4x4 and 8x8 copies of one tile.

The tile: 256 x 256 cells, two layers (horizontal 0, vertical 1), gc 8, about
1,500 two-pin nets routed as L shapes with a via at the corner. A design of
k x k tiles repeats the tile's nets (with new net ids) in every copy. The batch
is the same 36 boxes of 2x2 gcells inside the first tile, far from every other
copy, so every design gives the same result; only the cost may differ. Each
run starts from a fresh Grid and uses one thread.

    python bench/bench_scale.py [--repeat N] [--sizes 1,2,4,8]
"""

import argparse
import random
import time

from bench_route_boxes import fresh_grid

TILE, LAYERS, NETS, GC = 256, 2, 1500, 8
VIA_RULES = [(0, 1, 1.0)]
CALL = dict(
    gc=GC, wire_halo=1, via_halo=1, ripup_all=False, maze_end_iter=3, gg_drc=8.0, gg_marker=4.0,
    gg_fixed=2.0, marker_decay=0.9, prl_halo=2, prl_len=4, vertical=[False, True], n_threads=1,
)


def make_tile(seed=7):
    """Nets of one tile as (cells, via cells), coordinates inside the tile."""
    rng = random.Random(seed)
    nets = []
    for _ in range(NETS):
        x0, y0 = rng.randrange(TILE), rng.randrange(TILE)
        x1 = min(TILE - 1, max(0, x0 + rng.randint(-24, 24)))
        y1 = min(TILE - 1, max(0, y0 + rng.randint(-24, 24)))
        cells = [(x0, y0, 0)]
        while cells[-1][0] != x1:
            x, y, z = cells[-1]
            cells.append((x + (1 if x1 > x else -1), y, z))
        via = [cells[-1], (x1, y0, 1)]
        cells.append(via[1])
        while cells[-1][1] != y1:
            x, y, z = cells[-1]
            cells.append((x, y + (1 if y1 > y else -1), z))
        nets.append((cells, via))
    return nets


def make_design(tile, k):
    routes, termsets, vias = [], [], {}
    net = 0
    for tx in range(k):
        for ty in range(k):
            dx, dy = tx * TILE, ty * TILE
            for cells, via in tile:
                moved = [(x + dx, y + dy, z) for x, y, z in cells]
                routes.append((net, moved, list(zip(moved, moved[1:]))))
                termsets.append((net, [[moved[0]], [moved[-1]]]))
                vias[net] = [(x + dx, y + dy, z) for x, y, z in via]
                net += 1
    return routes, termsets, vias


def boxes_in_first_tile():
    # 36 boxes of 2x2 gcells on a checkerboard inside the tile's 32x32 gcells.
    return [(bx * 4 + 2, by * 4 + 2, bx * 4 + 3, by * 4 + 3) for bx in range(6) for by in range(6)]


def run(sizes=(1, 2, 4, 8), repeat=3):
    """Rows (design, nets, best seconds, ratio to the first design, nets returned);
    asserts that every design gives the result of the first."""
    tile = make_tile()
    boxes = boxes_in_first_tile()
    rows, base, reference = [], None, None
    for k in sizes:
        routes, termsets, vias = make_design(tile, k)
        best = None
        for _ in range(repeat):
            g = fresh_grid(routes, termsets, vias, TILE * k, LAYERS, VIA_RULES)
            t0 = time.perf_counter()
            out = g.route_boxes(boxes=boxes, **CALL)
            dt = time.perf_counter() - t0
            best = dt if best is None else min(best, dt)
            # Nets of the first tile keep their ids in every design; the
            # result must not depend on the copies around it.
            result = sorted(out)
            if reference is None:
                reference = result
            assert result == reference, f"result differs on the {k}x{k} design"
        base = base or best
        rows.append((f"{k}x{k}", len(routes), best, best / base, len(reference)))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3, help="runs per design; the best is reported")
    ap.add_argument("--sizes", default="1,2,4,8", help="tiles per side, comma separated")
    args = ap.parse_args()
    print(f"tile {TILE}x{TILE}x{LAYERS}, {NETS} nets, gc {GC}, {len(boxes_in_first_tile())} boxes of 2x2 gcells, "
          "1 thread")
    print(f"{'design':>7} {'nets':>7} {'seconds':>9} {'ratio':>6} {'changed':>8}")
    for design, nets, best, ratio, changed in run([int(s) for s in args.sizes.split(",")], args.repeat):
        print(design.rjust(7) + f" {nets:>7} {best:>9.3f} {ratio:>6.2f} {changed:>8}")


if __name__ == "__main__":
    main()
