"""A small but complete detailed-routing flow on top of quorl_vozovid.

It generates a design (a grid with blockages, pins with pads, via rules, a
few supply straps and signal nets with a name order), routes every signal net
once with `box_maze`, loads the route store and the worker constants, builds
the occupancy map, counts design-rule markers with `flexgc`, and then runs
rip-up-and-reroute iterations: each iteration walks the die in checkerboard
batches of boxes and calls `route_boxes` for each batch, applies the returned
routes and checks the drift guard (`occ_signature` against a fresh
`occ_init` of the flow's own routes) after every batch.

    python examples/route_demo.py [--seed 1] [--size 96] [--nets 200] [--layers 4]
                                  [--threads N] [--iterations 4] [--png routes.png]
"""
from __future__ import annotations

import argparse
import os
import random
import sys
import time
from dataclasses import dataclass, field

from quorl_vozovid import Grid

Cell = tuple[int, int, int]
Edge = tuple[Cell, Cell]

# Routing costs and design-rule parameters of the flow.
GC = 8               # gcell size in cells
BOX = 2              # box size in gcells
WIRE_HALO = 1
VIA_HALO = 1
PRL_HALO = 2
PRL_LEN = 4
GG_DRC = 8.0         # entering a cell that another net occupies
GG_MARKER = 4.0      # entering a cell of a design-rule marker
GG_FIXED = 16.0
MARKER_DECAY = 0.9
MAZE_END_ITER = 4
VIA_EXTRA = 1.0


@dataclass
class Design:
    nx: int
    ny: int
    nz: int
    blocked: list[tuple[int, int, int]]            # (layer, ix, iy)
    pads: list[tuple[int, int, int, int]]          # (layer, ix, iy, owner)
    via_blocked: list[tuple[int, int]]
    via_rules: list[tuple[int, int, float]]
    vertical: list[bool]
    pins: dict[int, list[list[Cell]]]              # net -> terminal sets
    names: dict[int, str]
    supply: dict[int, tuple[list[Cell], list[Edge]]] = field(default_factory=dict)


def generate(seed: int, size: int, n_nets: int, layers: int) -> Design:
    """A random design whose every terminal set lies inside one gcell."""
    rng = random.Random(seed)
    nx = ny = size
    vertical = [z % 2 == 1 for z in range(layers)]
    via_rules = [(z, z + 1, VIA_EXTRA) for z in range(layers - 1)]
    blocked_cells: set[Cell] = set()
    for _ in range(size * size // 300):
        z = rng.randrange(1, layers) if layers > 1 else 0
        x, y = rng.randrange(nx), rng.randrange(ny)
        w, h = (1, rng.randint(2, 6)) if vertical[z] else (rng.randint(2, 6), 1)
        for ix in range(x, min(nx, x + w)):
            for iy in range(y, min(ny, y + h)):
                blocked_cells.add((ix, iy, z))
    via_blocked = sorted({(rng.randrange(nx), rng.randrange(ny)) for _ in range(size * size // 400)})

    used: set[tuple[int, int]] = set()
    pins: dict[int, list[list[Cell]]] = {}
    pads: list[tuple[int, int, int, int]] = []
    names: dict[int, str] = {}
    gx_n, gy_n = (nx + GC - 1) // GC, (ny + GC - 1) // GC
    first_signal = 100
    for k in range(n_nets):
        net = first_signal + k
        names[net] = f"net_{rng.randrange(10**6):06d}_{k}"
        # pins within a local window so most nets stay short, as in real designs
        gx0, gy0 = rng.randrange(gx_n), rng.randrange(gy_n)
        span = rng.choice([1, 1, 2, 2, 3, 4])
        sets: list[list[Cell]] = []
        for _ in range(rng.choice([2, 2, 2, 3, 3, 4])):
            for _attempt in range(20):
                gx = min(gx_n - 1, max(0, gx0 + rng.randint(-span, span)))
                gy = min(gy_n - 1, max(0, gy0 + rng.randint(-span, span)))
                # a pin: one or two cells on layer 0 inside gcell (gx, gy)
                x = gx * GC + rng.randrange(1, GC - 2)
                y = gy * GC + rng.randrange(1, GC - 1)
                # pins of different nets keep clear of each other's halos
                gap = 2 * WIRE_HALO
                if x >= nx - 1 or y >= ny or any((x + dx, y + dy) in used for dx in range(-gap, gap + 2)
                                                 for dy in range(-gap, gap + 1)):
                    continue
                cells = [(x, y, 0)] + ([(x + 1, y, 0)] if rng.random() < 0.5 else [])
                for c in cells:
                    used.add(c[:2])
                    pads.append((0, c[0], c[1], net))
                    blocked_cells.discard(c)
                sets.append(cells)
                break
        if len(sets) >= 2:
            pins[net] = sets
    # keep pins reachable: nothing blocked directly above a pin
    for sets in pins.values():
        for s in sets:
            for x, y, _ in s:
                for z in range(layers):
                    blocked_cells.discard((x, y, z))
    via_blocked = [p for p in via_blocked if p not in used]

    # supply straps on the top layer, every 24 rows, never ripped up
    supply: dict[int, tuple[list[Cell], list[Edge]]] = {}
    top = layers - 1
    for i, y in enumerate(range(GC // 2, ny, 24)):
        cells = [(x, y, top) for x in range(nx) if (x, y, top) not in blocked_cells]
        run = [c for c in cells]
        edges = [(a, b) for a, b in zip(run, run[1:]) if b[0] == a[0] + 1]
        supply[1 + i] = (run, edges)
        names[1 + i] = f"VDD_{i}"
    blocked = sorted((z, x, y) for x, y, z in blocked_cells)
    return Design(nx, ny, layers, blocked, pads, via_blocked, via_rules, vertical, pins, names, supply)


def via_cells_of(edges: list[Edge]) -> list[Cell]:
    seen: dict[Cell, None] = {}
    for a, b in edges:
        if a[:2] == b[:2] and a[2] != b[2]:
            seen.setdefault(a)
            seen.setdefault(b)
    return list(seen)


class Flow:
    def __init__(self, d: Design, threads: int, progress: bool):
        self.d = d
        self.threads = threads
        self.progress = progress
        self.grid = Grid(d.nx, d.ny, d.nz, d.blocked, d.pads, d.via_blocked, d.via_rules)
        self.checker = Grid(d.nx, d.ny, d.nz, [], [], [], [])  # fresh occ for the drift guard
        self.order = sorted(d.names, key=lambda n: d.names[n])  # routes-dict order: by name
        self.rank = {n: i for i, n in enumerate(self.order)}
        self.routes: dict[int, tuple[list[Cell], list[Edge]]] = {}
        self.times: dict[str, float] = {}
        self.guard_trips = 0

    def timed(self, phase: str, fn, *args):
        t = time.perf_counter()
        r = fn(*args)
        self.times[phase] = self.times.get(phase, 0.0) + time.perf_counter() - t
        return r

    # -- initial routing ----------------------------------------------------
    def route_net(self, net: int, occupied: set[Cell]) -> tuple[list[Cell], list[Edge]] | None:
        sets = self.d.pins[net]
        xs = [c[0] // GC for s in sets for c in s]
        ys = [c[1] // GC for s in sets for c in s]
        gx_max, gy_max = (self.d.nx - 1) // GC, (self.d.ny - 1) // GC
        corridor = [(gx, gy) for gx in range(max(0, min(xs) - 1), min(gx_max, max(xs) + 1) + 1)
                    for gy in range(max(0, min(ys) - 1), min(gy_max, max(ys) + 1) + 1)]
        x0, x1 = min(xs) * GC - GC, (max(xs) + 2) * GC
        y0, y1 = min(ys) * GC - GC, (max(ys) + 2) * GC
        shape = [c for c in occupied if x0 <= c[0] < x1 and y0 <= c[1] < y1]
        connected: list[Cell] = list(sets[0])
        cells = set(connected)
        edges: list[Edge] = []
        # supply straps and their halo are hard keep-outs
        hard = [(x + dx, y + dy, z) for s in self.d.supply.values() for (x, y, z) in s[0]
                if x0 <= x < x1 and y0 - WIRE_HALO <= y < y1 + WIRE_HALO
                for dx in range(-WIRE_HALO, WIRE_HALO + 1) for dy in range(-WIRE_HALO, WIRE_HALO + 1)]
        for target in sets[1:]:
            if cells & set(target):
                continue
            path = self.grid.box_maze(net, sorted(cells), target, hard, shape, [], [], GG_DRC, 0.0, GG_FIXED,
                                      corridor, GC, False)
            if path is None:
                return None
            cells.update(path)
            edges.extend(zip(path, path[1:]))
        return sorted(cells), edges

    def initial_route(self) -> int:
        # every pin is known up front: nets keep clear of other nets' pins
        occupied: set[Cell] = set()
        reach = 2 * WIRE_HALO
        pin_owner: dict[Cell, int] = {}
        for net, sets in self.d.pins.items():
            for s in sets:
                for x, y, z in s:
                    for dx in range(-reach, reach + 1):
                        for dy in range(-reach, reach + 1):
                            pin_owner.setdefault((x + dx, y + dy, z), net)
        failed = 0
        for net in self.order:
            if net in self.d.supply:
                self.routes[net] = self.d.supply[net]
            elif net in self.d.pins:
                r = self.route_net(net, occupied | {c for c, n in pin_owner.items() if n != net})
                if r is None:
                    failed += 1
                    continue
                self.routes[net] = r
                # other nets keep clear of this net's cells by both halos
                reach = 2 * WIRE_HALO
                for x, y, z in r[0]:
                    for dx in range(-reach, reach + 1):
                        for dy in range(-reach, reach + 1):
                            occupied.add((x + dx, y + dy, z))
        return failed

    # -- state loading -------------------------------------------------------
    def signal_nets(self):
        return [(n, self.routes[n][0], via_cells_of(self.routes[n][1]))
                for n in self.order if n in self.routes and n not in self.d.supply]

    def all_nets(self):
        return [(n, self.routes[n][0], via_cells_of(self.routes[n][1])) for n in self.order if n in self.routes]

    def load(self):
        g = self.grid
        g.routes_init([(n, self.routes[n][0], self.routes[n][1]) for n in self.order if n in self.routes])
        g.set_termsets([(n, s) for n, s in self.d.pins.items()])
        g.set_worker_consts(sorted(self.d.supply), [])
        g.set_name_rank([(n, self.rank[n]) for n in self.order])
        g.occ_init(self.signal_nets(), WIRE_HALO, VIA_HALO)

    def markers(self) -> list:
        return self.grid.flexgc(self.all_nets(), WIRE_HALO, VIA_HALO, None, PRL_HALO, PRL_LEN, self.d.vertical)

    def drift_guard(self) -> bool:
        self.checker.occ_init(self.signal_nets(), WIRE_HALO, VIA_HALO)
        return self.checker.occ_signature() == self.grid.occ_signature()

    # -- rip-up and reroute --------------------------------------------------
    def batches(self, iteration: int) -> list[list[tuple[int, int, int, int]]]:
        """Checkerboard batches: boxes of BOX x BOX gcells, offset per
        iteration; boxes of one batch are a whole box apart, which keeps
        their check regions (box plus halo) disjoint."""
        gx_n, gy_n = (self.d.nx + GC - 1) // GC, (self.d.ny + GC - 1) // GC
        off = iteration % BOX
        starts_x = list(range(-off, gx_n, BOX))
        starts_y = list(range(-off, gy_n, BOX))
        out = []
        for px in (0, 1):
            for py in (0, 1):
                batch = []
                for i, gx in enumerate(starts_x):
                    for j, gy in enumerate(starts_y):
                        if i % 2 == px and j % 2 == py:
                            batch.append((max(0, gx), max(0, gy), min(gx_n - 1, gx + BOX - 1), min(gy_n - 1, gy + BOX - 1)))
                if batch:
                    out.append(batch)
        return out

    def run_batch(self, boxes, ripup_all: bool) -> tuple[int, int]:
        result = self.timed("route_boxes", self.grid.route_boxes, boxes, GC, WIRE_HALO, VIA_HALO, ripup_all,
                            MAZE_END_ITER, GG_DRC, GG_MARKER, GG_FIXED, MARKER_DECAY, PRL_HALO, PRL_LEN,
                            self.d.vertical, self.threads)
        touched_boxes = set()
        for net, cells, edges in result:
            old = set(self.routes.get(net, ([], []))[0])
            for x, y, _ in old.symmetric_difference(cells):
                for b, (gx0, gy0, gx1, gy1) in enumerate(boxes):
                    if gx0 <= x // GC <= gx1 and gy0 <= y // GC <= gy1:
                        touched_boxes.add(b)
            self.routes[net] = (cells, edges)
            self.grid.routes_update(net, cells, edges)
        if not self.timed("drift guard", self.drift_guard):
            # A terminal set straddling a box edge can let a search leave the
            # box; rebuild occ from the routes, as a real flow must.
            self.guard_trips += 1
            print("\ndrift guard tripped: rebuilding occ from the routes", file=sys.stderr)
            self.grid.occ_init(self.signal_nets(), WIRE_HALO, VIA_HALO)
        return len(result), len(touched_boxes)


def wirelength_and_vias(routes) -> tuple[int, int]:
    wl = vias = 0
    for cells, edges in routes.values():
        for a, b in edges:
            if a[2] != b[2]:
                vias += 1
            else:
                wl += 1
    return wl, vias


def progress_bar(done: int, total: int, text: str) -> None:
    width = 30
    fill = width * done // max(1, total)
    sys.stderr.write(f"\r[{'#' * fill}{'.' * (width - fill)}] {done}/{total} {text}   ")
    sys.stderr.flush()


def draw(flow: Flow, markers, path: str) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("--png needs matplotlib: pip install \".[plot]\"", file=sys.stderr)
        return
    d = flow.d
    fig, axes = plt.subplots(1, d.nz, figsize=(4 * d.nz, 4.2), squeeze=False)
    colours = plt.get_cmap("tab20")
    for z in range(d.nz):
        ax = axes[0][z]
        ax.set_title(f"layer {z} ({'V' if d.vertical[z] else 'H'})")
        ax.set_xlim(-0.5, d.nx - 0.5)
        ax.set_ylim(-0.5, d.ny - 0.5)
        ax.set_aspect("equal")
        bx = [x for (l, x, y) in d.blocked if l == z]
        by = [y for (l, x, y) in d.blocked if l == z]
        ax.scatter(bx, by, s=2, c="0.75", marker="s")
        for k, (net, (cells, edges)) in enumerate(flow.routes.items()):
            for a, b in edges:
                if a[2] == z and b[2] == z:
                    ax.plot([a[0], b[0]], [a[1], b[1]], lw=0.8, c=colours(k % 20))
        mx = [c[0] for m in markers for c in m[0] if c[2] == z]
        my = [c[1] for m in markers for c in m[0] if c[2] == z]
        ax.scatter(mx, my, s=10, facecolors="none", edgecolors="red", lw=0.8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"wrote {path}")


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Route a generated design with quorl_vozovid.")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--size", type=int, default=96, help="grid size in cells (x and y)")
    ap.add_argument("--nets", type=int, default=200)
    ap.add_argument("--layers", type=int, default=4)
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--iterations", type=int, default=4)
    ap.add_argument("--png", help="write a picture of the routed layers with the final markers")
    ap.add_argument("--no-progress", action="store_true")
    ap.add_argument("--check", action="store_true",
                    help="exit 1 unless the drift guard held and the markers did not increase")
    a = ap.parse_args(argv)
    if a.layers < 2:
        ap.error("--layers must be at least 2")

    t0 = time.perf_counter()
    design = generate(a.seed, a.size, a.nets, a.layers)
    flow = Flow(design, a.threads, not a.no_progress and sys.stderr.isatty())
    flow.times["generate"] = time.perf_counter() - t0
    failed = flow.timed("initial routing", flow.initial_route)
    flow.timed("load + occ_init", flow.load)
    markers = flow.timed("flexgc", flow.markers)
    print(f"design {a.size}x{a.size}x{a.layers}, {len(design.pins)} signal nets, {len(design.supply)} supply straps, "
          f"{a.threads} threads; {failed} nets unroutable at first")
    rows = []
    wl, vias = wirelength_and_vias(flow.routes)
    rows.append(("initial", len(markers), wl, vias, "-", "-"))
    guard_ok = flow.drift_guard()
    plan = [flow.batches(it) for it in range(a.iterations)]
    total = sum(len(p) for p in plan)
    done = 0
    for it, batches in enumerate(plan):
        changed = accepted = 0
        for boxes in batches:
            n, b = flow.run_batch(boxes, ripup_all=False)
            changed += n
            accepted += b
            done += 1
            if flow.progress:
                progress_bar(done, total, f"iteration {it + 1}, markers {len(markers)}")
        markers = flow.timed("flexgc", flow.markers)
        wl, vias = wirelength_and_vias(flow.routes)
        rows.append((f"iteration {it + 1}", len(markers), wl, vias, str(accepted), str(changed)))
        if flow.progress:
            progress_bar(done, total, f"iteration {it + 1}, markers {len(markers)}")
    if flow.progress:
        sys.stderr.write("\n")

    print(f"\n{'pass':<14}{'markers':>9}{'wirelength':>12}{'vias':>7}{'boxes accepted':>16}{'nets changed':>14}")
    for r in rows:
        print(f"{r[0]:<14}{r[1]:>9}{r[2]:>12}{r[3]:>7}{r[4]:>16}{r[5]:>14}")
    print(f"\n{'phase':<18}{'seconds':>9}")
    for phase, t in flow.times.items():
        print(f"{phase:<18}{t:>9.3f}")
    print(f"\ndrift guard: {'held' if flow.guard_trips == 0 and guard_ok else f'tripped {flow.guard_trips} times'}")
    if a.png:
        draw(flow, markers, a.png)
    if a.check and (flow.guard_trips or not guard_ok or rows[-1][1] > rows[0][1]):
        print("check failed: the drift guard tripped or the markers increased", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
