"""A small but complete detailed-routing flow on top of quorl_vozovid.

It generates a design (a grid with blockages, pins with pads, via rules, a
few supply straps and signal nets with a name order), routes every signal net
once with `box_maze`, loads the route store and the worker constants, builds
the occupancy map, counts design-rule markers with `flexgc`, and then runs
rip-up-and-reroute iterations: each iteration walks the die in checkerboard
batches of boxes and calls `route_boxes` for each batch, applies the returned
routes and checks the drift guard (`occ_signature` against a fresh
`occ_init` of the flow's own routes) after every batch.

The design rules are the ones a marker-driven flow can see: a cover marker is
a short (`wire_halo` = `via_halo` = 0: two nets on one cell), and spacing is a
parallel-run marker (wires of two nets side by side within `prl_halo` cells
for `prl_len` cells or more). Each iteration uses its own box size and box
offset, so that a violation on a box edge in one iteration lies inside a box
in the next.

    python examples/route_demo.py [--seed 1] [--size 96] [--nets 200] [--layers 4]
                                  [--threads N] [--iterations 6] [--dense]
                                  [--wire-halo 0] [--via-halo 0] [--prl-halo 1] [--prl-len 3]
                                  [--png routes.png] [--check [--min-drop 0.8]]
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

GC = 8               # gcell size in cells
GG_DRC = 8.0         # entering a cell that another net occupies
GG_MARKER = 4.0      # entering a cell of a marker that the box worker still counts
GG_FIXED = 16.0
MARKER_DECAY = 0.9
VIA_EXTRA = 1.0


@dataclass(frozen=True)
class Rules:
    wire_halo: int = 0   # 0: a cover marker is a short
    via_halo: int = 0
    prl_halo: int = 1    # parallel wires one cell apart are a spacing violation ...
    prl_len: int = 3     # ... once they run side by side for this many cells

    @property
    def spacing(self) -> int:
        """How far apart the wires of two nets must stay for neither kind of marker."""
        return max(2 * self.wire_halo, 2 * self.via_halo, self.prl_halo) + 1


@dataclass(frozen=True)
class Pass:
    box: int             # box size in gcells
    offset: int          # shift of the box pattern, in gcells
    ripup_all: bool      # reroute every multi-pin net in the box, not only marker nets
    maze_end_iter: int   # reroutes per net and box


# The rip-up-and-reroute schedule, repeated when more iterations are asked for.
# The first pass rips up every multi-pin net of its boxes: right after the
# quick initial routing every net is rough, and rerouting a whole box at once
# finds room that marker nets alone cannot. Later passes reroute only the
# nets of markers (a whole-box rip-up would let a box end with up to five
# times its markers and undo converged work), with box sizes and offsets
# that change from pass to pass so that no marker stays on a box edge, and a
# growing reroute budget for the stubborn ones.
SCHEDULE = [
    Pass(box=2, offset=0, ripup_all=True, maze_end_iter=3),
    Pass(box=3, offset=1, ripup_all=False, maze_end_iter=4),
    Pass(box=2, offset=1, ripup_all=False, maze_end_iter=6),
    Pass(box=4, offset=2, ripup_all=False, maze_end_iter=4),
    Pass(box=3, offset=2, ripup_all=False, maze_end_iter=6),
    Pass(box=2, offset=0, ripup_all=False, maze_end_iter=6),
]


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


def generate(seed: int, size: int, n_nets: int, layers: int, pin_gap: int) -> Design:
    """A random design whose every terminal set lies inside one gcell; pins of
    different nets are at least `pin_gap` cells apart."""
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
                if x >= nx - 1 or y >= ny or any((x + dx, y + dy) in used for dx in range(-pin_gap, pin_gap + 2)
                                                 for dy in range(-pin_gap, pin_gap + 1)):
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

    # supply straps on the top layer along its preferred direction, every 24
    # rows or columns, never ripped up
    supply: dict[int, tuple[list[Cell], list[Edge]]] = {}
    top = layers - 1
    for i, k in enumerate(range(GC // 2, nx if vertical[top] else ny, 24)):
        line = [(k, j, top) for j in range(ny)] if vertical[top] else [(j, k, top) for j in range(nx)]
        run = [c for c in line if c not in blocked_cells]
        edges = [(a, b) for a, b in zip(run, run[1:]) if abs(b[0] - a[0]) + abs(b[1] - a[1]) == 1]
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


def square(cells, r: int):
    """Every cell within Chebyshev distance r of one of `cells`, on its own layer."""
    return {(x + dx, y + dy, z) for x, y, z in cells for dx in range(-r, r + 1) for dy in range(-r, r + 1)}


class Flow:
    def __init__(self, d: Design, rules: Rules, threads: int, progress: bool):
        self.d = d
        self.rules = rules
        self.threads = threads
        self.progress = progress
        self.grid = Grid(d.nx, d.ny, d.nz, d.blocked, d.pads, d.via_blocked, d.via_rules)
        self.checker = Grid(d.nx, d.ny, d.nz, [], [], [], [])  # fresh occ for the drift guard
        self.order = sorted(d.names, key=lambda n: d.names[n])  # routes-dict order: by name
        self.rank = {n: i for i, n in enumerate(self.order)}
        self.routes: dict[int, tuple[list[Cell], list[Edge]]] = {}
        self.times: dict[str, float] = {}
        self.guard_trips = 0
        self.batches_run = 0

    def timed(self, phase: str, fn, *args, **kw):
        t = time.perf_counter()
        r = fn(*args, **kw)
        self.times[phase] = self.times.get(phase, 0.0) + time.perf_counter() - t
        return r

    # -- initial routing ----------------------------------------------------
    def route_net(self, net: int, crowded: set[Cell]) -> tuple[list[Cell], list[Edge]] | None:
        sets = self.d.pins[net]
        xs = [c[0] // GC for s in sets for c in s]
        ys = [c[1] // GC for s in sets for c in s]
        gx_max, gy_max = (self.d.nx - 1) // GC, (self.d.ny - 1) // GC
        corridor = [(gx, gy) for gx in range(max(0, min(xs) - 1), min(gx_max, max(xs) + 1) + 1)
                    for gy in range(max(0, min(ys) - 1), min(gy_max, max(ys) + 1) + 1)]
        x0, x1 = min(xs) * GC - GC, (max(xs) + 2) * GC
        y0, y1 = min(ys) * GC - GC, (max(ys) + 2) * GC
        shape = [c for c in crowded if x0 <= c[0] < x1 and y0 <= c[1] < y1]
        connected: list[Cell] = list(sets[0])
        cells = set(connected)
        edges: list[Edge] = []
        # supply straps and the spacing around them are hard keep-outs
        keep = self.rules.spacing - 1
        hard = sorted(square([c for s in self.d.supply.values() for c in s[0]
                              if x0 <= c[0] < x1 and y0 - keep <= c[1] < y1 + keep], keep))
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
        """Net by net in name order, a quick first cut: the cells of another
        net's pins and wires, widened by both cover halos, are priced (gg_drc,
        not forbidden) through `route_shape`, so a route that the cover check
        would flag looks occupied to the search; parallel-run spacing is left
        to the rip-up-and-reroute iterations. With halos 0 the widening is 0."""
        keep = 2 * max(self.rules.wire_halo, self.rules.via_halo, 0)
        pin_owner: dict[Cell, int] = {}
        for net, sets in self.d.pins.items():
            for c in square([c for s in sets for c in s], keep):
                pin_owner.setdefault(c, net)
        crowded: set[Cell] = set()
        failed = 0
        for net in self.order:
            if net in self.d.supply:
                self.routes[net] = self.d.supply[net]
            elif net in self.d.pins:
                r = self.route_net(net, crowded | {c for c, n in pin_owner.items() if n != net})
                if r is None:
                    failed += 1
                    continue
                self.routes[net] = r
                crowded |= square(r[0], keep)
        return failed

    # -- state loading -------------------------------------------------------
    def signal_nets(self):
        return [(n, self.routes[n][0], via_cells_of(self.routes[n][1]))
                for n in self.order if n in self.routes and n not in self.d.supply]

    def all_nets(self):
        return [(n, self.routes[n][0], via_cells_of(self.routes[n][1])) for n in self.order if n in self.routes]

    def load(self):
        g, r = self.grid, self.rules
        g.routes_init([(n, self.routes[n][0], self.routes[n][1]) for n in self.order if n in self.routes])
        g.set_termsets([(n, s) for n, s in self.d.pins.items()])
        g.set_worker_consts(sorted(self.d.supply), [])
        g.set_name_rank([(n, self.rank[n]) for n in self.order])
        g.occ_init(self.signal_nets(), r.wire_halo, r.via_halo)

    def markers(self) -> list:
        r = self.rules
        return self.grid.flexgc(self.all_nets(), r.wire_halo, r.via_halo, None, r.prl_halo, r.prl_len,
                                self.d.vertical)

    def drift_guard(self) -> bool:
        self.checker.occ_init(self.signal_nets(), self.rules.wire_halo, self.rules.via_halo)
        return self.checker.occ_signature() == self.grid.occ_signature()

    # -- rip-up and reroute --------------------------------------------------
    def batches(self, p: Pass) -> list[list[tuple[int, int, int, int]]]:
        """Checkerboard batches of p.box x p.box gcells, shifted by p.offset:
        boxes of one batch are a whole box apart, which keeps their check
        regions (box plus halo) disjoint as long as the halo is below a box."""
        gx_n, gy_n = (self.d.nx + GC - 1) // GC, (self.d.ny + GC - 1) // GC
        off = p.offset % p.box
        starts_x = list(range(-off, gx_n, p.box))
        starts_y = list(range(-off, gy_n, p.box))
        out = []
        for px in (0, 1):
            for py in (0, 1):
                batch = [(max(0, gx), max(0, gy), min(gx_n - 1, gx + p.box - 1), min(gy_n - 1, gy + p.box - 1))
                         for i, gx in enumerate(starts_x) for j, gy in enumerate(starts_y)
                         if i % 2 == px and j % 2 == py]
                if batch:
                    out.append(batch)
        return out

    def run_batch(self, boxes, p: Pass) -> tuple[int, int]:
        r = self.rules
        result = self.timed("route_boxes", self.grid.route_boxes, boxes, GC, r.wire_halo, r.via_halo, p.ripup_all,
                            p.maze_end_iter, GG_DRC, GG_MARKER, GG_FIXED, MARKER_DECAY, r.prl_halo, r.prl_len,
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
        self.batches_run += 1
        if not self.timed("drift guard", self.drift_guard):
            # A search may also use the gcells of its starts and goals, so a
            # terminal set straddling a box edge can let a route leave the box;
            # rebuild occ from the routes, as a real flow must.
            self.guard_trips += 1
            print("\ndrift guard tripped: rebuilding occ from the routes", file=sys.stderr)
            self.grid.occ_init(self.signal_nets(), r.wire_halo, r.via_halo)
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


def marker_kinds(markers) -> tuple[int, int]:
    """(cover, parallel-run): flexgc returns the cover markers (one cell each) first."""
    cover = sum(1 for cells, _, _ in markers if len(cells) == 1)
    return cover, len(markers) - cover


def progress_bar(done: int, total: int, text: str) -> None:
    width = 30
    fill = width * done // max(1, total)
    sys.stderr.write(f"\r[{'#' * fill}{'.' * (width - fill)}] {done}/{total} {text}   ")
    sys.stderr.flush()


def draw(flow: Flow, initial_markers, markers, history, path: str) -> None:
    """One figure: a panel per layer with the wires (one colour per net),
    supply straps, blockages, pins, vias and the markers by kind (the initial
    ones faint, the final ones bold), a legend, and the markers per iteration."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch, Rectangle

    d = flow.d
    cols = 2 if d.nz > 1 else 1
    rows = (d.nz + cols - 1) // cols
    fig = plt.figure(figsize=(5.2 * cols + 4.2, 5.2 * rows + 0.4))
    panels = fig.add_gridspec(rows, cols + 1, width_ratios=[1] * cols + [0.8])
    # wire colours without the reds and oranges of the markers
    tab = plt.get_cmap("tab20")
    palette = [tab(i) for i in range(20) if i not in (2, 3, 6, 7, 12, 13)]
    colour = {net: palette[k % len(palette)] for k, net in enumerate(n for n in flow.order if n not in d.supply)}
    halo0 = flow.rules.wire_halo <= 0 and flow.rules.via_halo <= 0
    cover_name = "short" if halo0 else "cover (halo overlap)"

    def draw_markers(ax, ms, z, faint):
        alpha, lw = (0.5, 0.9) if faint else (1.0, 1.6)
        sx = [c[0] for cells, layer, _ in ms if layer == z and len(cells) == 1 for c in cells]
        sy = [c[1] for cells, layer, _ in ms if layer == z and len(cells) == 1 for c in cells]
        ax.scatter(sx, sy, s=70 if not faint else 50, marker="x", c="red", alpha=alpha, lw=lw, zorder=6)
        for cells, layer, _ in ms:
            if layer != z or len(cells) == 1:
                continue
            xs, ys = [c[0] for c in cells], [c[1] for c in cells]
            box = (min(xs) - 0.5, min(ys) - 0.5), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1
            if faint:
                ax.add_patch(Rectangle(*box, fill=False, ec="darkorange", lw=lw, alpha=alpha, ls="--", zorder=6))
            else:
                ax.add_patch(Rectangle(*box, fc=(1.0, 0.55, 0.0, 0.35), ec="darkorange", lw=lw, zorder=6))

    for z in range(d.nz):
        ax = fig.add_subplot(panels[z // cols, z % cols])
        was = sum(1 for m in initial_markers if m[1] == z)
        now = sum(1 for m in markers if m[1] == z)
        ax.set_title(f"layer {z} ({'vertical' if d.vertical[z] else 'horizontal'}): markers {was} -> {now}",
                     fontsize=10)
        ax.set_xlim(-0.5, d.nx - 0.5)
        ax.set_ylim(-0.5, d.ny - 0.5)
        ax.set_aspect("equal")
        ax.tick_params(labelsize=7)
        blocked = [[0.0] * d.nx for _ in range(d.ny)]
        for layer, x, y in d.blocked:
            if layer == z:
                blocked[y][x] = 1.0
        ax.imshow(blocked, origin="lower", cmap="Greys", vmin=0, vmax=4, interpolation="nearest",
                  extent=(-0.5, d.nx - 0.5, -0.5, d.ny - 0.5), zorder=0)
        segs, cols_ = [], []
        for net, (cells, edges) in flow.routes.items():
            if net in d.supply:
                continue
            for a, b in edges:
                if a[2] == z and b[2] == z:
                    segs.append(((a[0], a[1]), (b[0], b[1])))
                    cols_.append(colour[net])
        ax.add_collection(LineCollection(segs, colors=cols_, linewidths=1.6, zorder=2, capstyle="round"))
        straps = [((c[0], c[1]), (c2[0], c2[1])) for cells, edges in d.supply.values() for c, c2 in edges
                  if c[2] == z and c2[2] == z]
        ax.add_collection(LineCollection(straps, colors="0.25", linewidths=4.0, zorder=1))
        vx, vy = [], []
        for net, (cells, edges) in flow.routes.items():
            for a, b in edges:
                if a[:2] == b[:2] and a[2] != b[2] and z in (a[2], b[2]):
                    vx.append(a[0])
                    vy.append(a[1])
        ax.scatter(vx, vy, s=9, marker="o", facecolors="white", edgecolors="black", lw=0.6, zorder=4)
        if z == 0:
            for net, sets in d.pins.items():
                pts = [c for s in sets for c in s]
                ax.scatter([c[0] for c in pts], [c[1] for c in pts], s=9, marker="s", c=[colour[net]],
                           edgecolors="black", lw=0.4, zorder=5)
        draw_markers(ax, initial_markers, z, faint=True)
        draw_markers(ax, markers, z, faint=False)

    if d.nz % cols:
        # an odd layer count leaves a panel free: the legend goes there
        lax = fig.add_subplot(panels[rows - 1, cols - 1])
        hax = fig.add_subplot(panels[:, cols])
    else:
        side = panels[:, cols].subgridspec(2, 1)
        lax, hax = fig.add_subplot(side[0]), fig.add_subplot(side[1])
    lax.axis("off")
    handles = [
        Line2D([], [], color=palette[0], lw=1.6, label="wire (one colour per net)"),
        Line2D([], [], color="0.25", lw=4.0, label="supply strap (never ripped up)"),
        Patch(fc="0.75", label="blocked cell"),
        Line2D([], [], ls="", marker="s", mfc=palette[4], mec="black", label="pin (layer 0, net colour)"),
        Line2D([], [], ls="", marker="o", mfc="white", mec="black", ms=5, label="via"),
        Line2D([], [], ls="", marker="x", color="red", mew=1.6, ms=8, label=f"{cover_name} marker, final"),
        Line2D([], [], ls="", marker="x", color="red", alpha=0.5, ms=7, label=f"{cover_name} marker, initial"),
        Patch(fc=(1.0, 0.55, 0.0, 0.35), ec="darkorange", lw=1.6, label="parallel-run marker, final"),
        Patch(fc="none", ec="darkorange", lw=0.9, ls="--", alpha=0.5, label="parallel-run marker, initial"),
    ]
    lax.legend(handles=handles, loc="upper left", frameon=False, fontsize=9)
    r = flow.rules
    lax.text(0.0, 0.08, f"{d.nx}x{d.ny}x{d.nz} cells, {len(d.pins)} signal nets, gcell {GC}\n"
                        f"wire_halo {r.wire_halo}, via_halo {r.via_halo}, prl_halo {r.prl_halo}, prl_len {r.prl_len}",
             transform=lax.transAxes, fontsize=9, va="bottom")

    its = list(range(len(history)))
    cover = [h[0] for h in history]
    prl = [h[1] for h in history]
    total = [a + b for a, b in zip(cover, prl)]
    hax.plot(its, total, "-o", color="black", lw=1.8, ms=4, label="all markers")
    hax.plot(its, cover, "-x", color="red", lw=1.0, label=f"{cover_name}")
    hax.plot(its, prl, "-s", color="darkorange", lw=1.0, ms=3, label="parallel-run")
    for i, t in zip(its, total):
        hax.annotate(str(t), (i, t), textcoords="offset points", xytext=(0, 5), ha="center", fontsize=8)
    hax.set_xticks(its)
    hax.set_xticklabels(["initial"] + [str(i) for i in its[1:]], fontsize=8)
    hax.set_xlabel("rip-up-and-reroute iteration", fontsize=9)
    hax.set_ylabel("markers", fontsize=9)
    hax.set_ylim(bottom=0, top=max(total) * 1.15 + 1)
    hax.tick_params(labelsize=8)
    hax.grid(alpha=0.3)
    hax.legend(fontsize=8, frameon=False)
    hax.set_title("markers per iteration", fontsize=10)
    fig.suptitle(f"quorl_vozovid route demo: markers {total[0]} -> {total[-1]} in {len(history) - 1} iterations",
                 fontsize=12)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


PRESETS = {
    # name: (size, nets, layers). The default design routes clean in two or
    # three iterations; the dense one (the same die with one routing layer
    # less and twice the nets) keeps the engine busy on a design that does
    # not route clean within the default iterations.
    "default": (96, 200, 4),
    "dense": (96, 400, 3),
}


def parse_args(argv):
    ap = argparse.ArgumentParser(description="Route a generated design with quorl_vozovid.")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--size", type=int, help="grid size in cells, x and y (default 96)")
    ap.add_argument("--nets", type=int, help="signal nets to generate (default 200; --dense: 400)")
    ap.add_argument("--dense", action="store_true",
                    help="a crowded design that does not route clean: the engine at work on a hard case")
    ap.add_argument("--layers", type=int, help="routing layers (default 4; --dense: 3)")
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--iterations", type=int, default=len(SCHEDULE),
                    help=f"rip-up-and-reroute iterations (default {len(SCHEDULE)}); the flow stops early at 0 markers")
    rules = ap.add_argument_group("design rules")
    rules.add_argument("--wire-halo", type=int, default=Rules.wire_halo,
                       help="cover halo of a wire cell (default 0: cover markers are shorts); see README on halos")
    rules.add_argument("--via-halo", type=int, default=Rules.via_halo, help="cover halo of a via cell (default 0)")
    rules.add_argument("--prl-halo", type=int, default=Rules.prl_halo,
                       help="parallel-run spacing in cells (default 1)")
    rules.add_argument("--prl-len", type=int, default=Rules.prl_len,
                       help="shortest parallel run that is a violation (default 3)")
    ap.add_argument("--png", help="write a picture: the routed layers with pins, vias and the final markers, "
                                  "and the markers per iteration (needs matplotlib)")
    ap.add_argument("--no-progress", action="store_true")
    ap.add_argument("--check", action="store_true",
                    help="exit 1 unless the drift guard held after every batch and the markers fell by --min-drop")
    ap.add_argument("--min-drop", type=float, default=0.0, metavar="FRACTION",
                    help="with --check: the least fraction of the initial markers that must be gone (e.g. 0.8)")
    a = ap.parse_args(argv)
    size, nets, layers = PRESETS["dense" if a.dense else "default"]
    a.size = a.size if a.size is not None else size
    a.nets = a.nets if a.nets is not None else nets
    a.layers = a.layers if a.layers is not None else layers
    if a.layers < 2:
        ap.error("--layers must be at least 2")
    if not 0.0 <= a.min_drop <= 1.0:
        ap.error("--min-drop must lie between 0 and 1")
    if a.png:
        # fail now, not after the run
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            ap.error("--png needs matplotlib, which is not installed: pip install \".[plot]\" "
                     "(or pip install matplotlib)")
    return a


def main(argv=None) -> int:
    a = parse_args(argv)
    rules = Rules(a.wire_halo, a.via_halo, a.prl_halo, a.prl_len)
    t_start = t0 = time.perf_counter()
    design = generate(a.seed, a.size, a.nets, a.layers, pin_gap=rules.spacing - 1)
    flow = Flow(design, rules, a.threads, not a.no_progress and sys.stderr.isatty())
    flow.times["generate"] = time.perf_counter() - t0
    failed = flow.timed("initial routing", flow.initial_route)
    flow.timed("load + occ_init", flow.load)
    markers = flow.timed("flexgc", flow.markers)
    print(f"design {a.size}x{a.size}x{a.layers}, {len(design.pins)} signal nets, {len(design.supply)} supply straps, "
          f"{a.threads} threads; {failed} nets unroutable at first")
    print(f"rules: wire_halo {rules.wire_halo}, via_halo {rules.via_halo}, "
          f"prl_halo {rules.prl_halo}, prl_len {rules.prl_len}")
    if rules.wire_halo > 0 or rules.via_halo > 0:
        print("note: with halos above 0 the search cannot see most cover markers (see README), "
              "so expect the flow to stall", file=sys.stderr)
    wl, vias = wirelength_and_vias(flow.routes)
    rows = [("initial", "", *marker_kinds(markers), len(markers), wl, vias, "-", "-")]
    history = [marker_kinds(markers)]
    initial_markers = markers
    guard_ok = flow.drift_guard()
    plan = [SCHEDULE[it % len(SCHEDULE)] for it in range(a.iterations)]
    for it, p in enumerate(plan):
        if not markers:
            break
        changed = accepted = 0
        batches = flow.batches(p)
        for k, boxes in enumerate(batches):
            n, b = flow.run_batch(boxes, p)
            changed += n
            accepted += b
            if flow.progress:
                progress_bar(k + 1, len(batches), f"iteration {it + 1}/{len(plan)}, markers {len(markers)}")
        markers = flow.timed("flexgc", flow.markers)
        wl, vias = wirelength_and_vias(flow.routes)
        box = f"{p.box}x{p.box}+{p.offset}{' all' if p.ripup_all else ''}"
        rows.append((f"iteration {it + 1}", box, *marker_kinds(markers), len(markers), wl, vias,
                     str(accepted), str(changed)))
        history.append(marker_kinds(markers))
    if flow.progress:
        sys.stderr.write("\n")
    wall = time.perf_counter() - t_start

    print(f"\n{'pass':<13}{'boxes':<11}{'cover':>6}{'prl':>6}{'markers':>9}{'wirelength':>12}{'vias':>6}"
          f"{'accepted':>10}{'changed':>9}")
    for r in rows:
        print(f"{r[0]:<13}{r[1]:<11}{r[2]:>6}{r[3]:>6}{r[4]:>9}{r[5]:>12}{r[6]:>6}{r[7]:>10}{r[8]:>9}")
    print("boxes: size x size gcells + offset ('all': ripup_all); accepted boxes and changed nets per iteration")
    print(f"\n{'phase':<18}{'seconds':>9}")
    for phase, t in flow.times.items():
        print(f"{phase:<18}{t:>9.3f}")
    print(f"{'total':<18}{wall:>9.3f}")
    held = flow.guard_trips == 0 and guard_ok
    print(f"\ndrift guard: {'held' if held else f'tripped {flow.guard_trips} times'} "
          f"over {flow.batches_run} batches")
    first, last = rows[0][4], rows[-1][4]
    drop = 1.0 - last / first if first else 0.0
    print(f"markers: {first} -> {last} ({100 * abs(drop):.1f}% {'fewer' if drop >= 0 else 'more'})")
    if a.png:
        flow.timed("picture", draw, flow, initial_markers, markers, history, a.png)
        print(f"wrote {a.png}")
    if a.check:
        if not held:
            print("check failed: the drift guard tripped", file=sys.stderr)
            return 1
        if last > first or (first and drop < a.min_drop):
            print(f"check failed: markers {first} -> {last}, less than {100 * a.min_drop:.0f}% fewer",
                  file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
