"""box_maze throughput on a 256x256x4 grid with blockages and a few hundred
other nets in occ: long searches across the grid (corridor = all gcells) and
short in-box searches (one 2x2-gcell corridor), with use_occ true and false.

Run: PYTHONPATH=<build dir> python bench/bench_box_maze.py
"""

import random
import time

import quorl_vozovid

NX = NY = 256
NZ = 4
GC = 8
NETS = 300


def build(rng):
    blocked = []
    for _ in range(400):  # rectangular obstacles, a few cells each
        l = rng.randrange(NZ)
        x, y = rng.randrange(NX - 6), rng.randrange(NY - 6)
        for dx in range(rng.randint(1, 6)):
            for dy in range(rng.randint(1, 6)):
                blocked.append((l, x + dx, y + dy))
    pads = [(0, rng.randrange(NX), rng.randrange(NY), rng.randrange(NETS)) for _ in range(2000)]
    via_blocked = [(rng.randrange(NX), rng.randrange(NY)) for _ in range(500)]
    vias = [(l, l + 1, 1.0) for l in range(NZ - 1)]
    grid = quorl_vozovid.Grid(NX, NY, NZ, blocked, pads, via_blocked, vias)
    nets = []
    for n in range(NETS):  # L-shaped routes, horizontal on even layers, vertical on odd
        x, y = rng.randrange(NX), rng.randrange(NY)
        l = rng.randrange(NZ)
        cells = []
        for _ in range(rng.randint(10, 60)):
            cells.append((x, y, l))
            if l % 2 == 0:
                x = min(NX - 1, x + 1)
            else:
                y = min(NY - 1, y + 1)
        nets.append((n, cells, []))
    grid.occ_init(nets, 1, 1)
    return grid


def free_cell(rng, x0, y0, x1, y1):
    return (rng.randrange(x0, x1), rng.randrange(y0, y1), 0)


def bench(grid, queries, use_occ, repeat):
    n = cells = found = 0
    t0 = time.perf_counter()
    for _ in range(repeat):
        for net, s, g, corridor in queries:
            path = grid.box_maze(net, [s], [g], [], [], [], [], 4.0, 1.0, 2.0, corridor, GC, use_occ)
            n += 1
            if path is not None:
                found += 1
                cells += len(path)
    dt = time.perf_counter() - t0
    return n / dt, cells / dt, found / n


def main():
    rng = random.Random(3)
    grid = build(rng)
    all_gcells = [(gx, gy) for gx in range(NX // GC) for gy in range(NY // GC)]
    long_q = []
    for _ in range(20):
        long_q.append((rng.randrange(NETS), free_cell(rng, 0, 0, 40, 40), free_cell(rng, 200, 200, 256, 256),
                       all_gcells))
    short_q = []
    for _ in range(400):
        gx, gy = rng.randrange(NX // GC - 1), rng.randrange(NY // GC - 1)
        box = [(gx, gy), (gx + 1, gy), (gx, gy + 1), (gx + 1, gy + 1)]
        x0, y0 = gx * GC, gy * GC
        short_q.append((rng.randrange(NETS), free_cell(rng, x0, y0, x0 + 2 * GC, y0 + 2 * GC),
                        free_cell(rng, x0, y0, x0 + 2 * GC, y0 + 2 * GC), box))
    print(f"{'case':<24}{'use_occ':>8}{'searches/s':>14}{'path cells/s':>15}{'found':>8}")
    for name, q, rep in (("long (all gcells)", long_q, 2), ("short (2x2 gcells)", short_q, 5)):
        for use_occ in (False, True):
            sps, cps, found = bench(grid, q, use_occ, rep)
            print(f"{name:<24}{str(use_occ):>8}{sps:>14.1f}{cps:>15.0f}{found:>8.2f}")


if __name__ == "__main__":
    main()
