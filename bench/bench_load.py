"""Cost of converting and loading a large design: routes_init and occ_init of
20,000 nets of 50 cells each (halo 1), in ns per cell, and the memory the
occupancy map holds per route cell.

    python bench/bench_load.py [--nets 20000] [--cells 50] [--repeat 5]

After the table, one line per figure in the form `metric <name> <value> <unit>`
for scripts.
"""
import argparse
import ctypes
import ctypes.util
import random
import time

from quorl_vozovid import Grid


def make_design(n_nets, n_cells, size, seed=1):
    rng = random.Random(seed)
    routes, footprints = [], []
    for net in range(n_nets):
        x, y, z = rng.randrange(size), rng.randrange(size), rng.randrange(4)
        cells, edges = [(x, y, z)], []
        for _ in range(n_cells - 1):
            if rng.random() < 0.1:
                nz = (z + 1) % 4
                nxt = (x, y, nz)
            else:
                dx, dy = rng.choice([(1, 0), (-1, 0), (0, 1), (0, -1)])
                nxt = (min(max(x + dx, 0), size - 1), min(max(y + dy, 0), size - 1), z)
            edges.append(((x, y, z), nxt))
            x, y, z = nxt
            cells.append(nxt)
        via = sorted({c for e in edges if e[0][:2] == e[1][:2] and e[0][2] != e[1][2] for c in e})
        routes.append((net, cells, edges))
        footprints.append((net, cells, via))
    return routes, footprints


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def run(n_nets=20000, n_cells=50, repeat=5, size=1000):
    routes, footprints = make_design(n_nets, n_cells, size)
    g = Grid(size, size, 4, [], [], [], [])
    total = n_nets * n_cells
    t_routes = best_of(repeat, lambda: g.routes_init(routes))
    t_occ = best_of(repeat, lambda: g.occ_init(footprints, 1, 1))
    t_sig = best_of(repeat, g.occ_signature)
    return [
        ("routes_init", f"{n_nets} nets x {n_cells} cells", t_routes, total / t_routes, t_routes / total * 1e9),
        ("occ_init", f"{n_nets} nets x {n_cells} cells, halo 1", t_occ, total / t_occ, t_occ / total * 1e9),
        ("occ_signature", "same occ", t_sig, total / t_sig, t_sig / total * 1e9),
    ]


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def occ_memory_per_route_cell(n_nets=20000, n_cells=50, size=1000):
    """Resident bytes the occupancy map adds per route cell, or None where it
    cannot be measured (no /proc, no malloc_trim). Freed memory is handed back
    to the system before each reading, so the conversion buffers of the call
    do not count."""
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c"))
        trim = libc.malloc_trim
        _rss_bytes()
    except (OSError, AttributeError):
        return None
    _, footprints = make_design(n_nets, n_cells, size)
    warm = Grid(size, size, 4, [], [], [], [])
    warm.occ_init(footprints, 1, 1)
    del warm
    g = Grid(size, size, 4, [], [], [], [])
    trim(0)
    before = _rss_bytes()
    g.occ_init(footprints, 1, 1)
    trim(0)
    return (_rss_bytes() - before) / (n_nets * n_cells)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nets", type=int, default=20000)
    ap.add_argument("--cells", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=5)
    a = ap.parse_args()
    print(f"{'method':<15} {'work':<38} {'time':>10} {'cells/s':>12} {'ns/cell':>8}")
    rows = run(a.nets, a.cells, a.repeat)
    for name, work, t, rate, ns in rows:
        print(f"{name:<15} {work:<38} {t * 1e3:>8.1f}ms {rate:>12.3g} {ns:>8.1f}")
    mem = occ_memory_per_route_cell(a.nets, a.cells)
    if mem is not None:
        print(f"occ memory: {mem:.1f} bytes per route cell")
    for name, _, _, _, ns in rows:
        print(f"metric {name} {ns:.1f} ns_per_route_cell")
    if mem is not None:
        print(f"metric occ_memory {mem:.1f} bytes_per_route_cell")


if __name__ == "__main__":
    main()
