"""Grid.flexgc: cover markers and parallel-run-length markers."""

import gc

import pytest
from hypothesis import given
from hypothesis import strategies as st

import quorl_vozovid


def grid(nx, ny, nz=2):
    return quorl_vozovid.Grid(nx, ny, nz, [], [], [], [])


def reference_flexgc(nx, ny, nets, wire_halo, via_halo, region, prl_halo, prl_len, vertical):
    """The marker rules written out plainly, without any shortcut."""

    def index(x, y, z):
        return (z * ny + y) * nx + x

    def inside(x, y):
        return region is None or (region[0] <= x <= region[2] and region[1] <= y <= region[3])

    cover = {}  # cell index -> (cell, nets); dicts keep first-insertion order
    for net, cells, via in nets:
        via_set = {index(*v) for v in via}
        for x, y, z in cells:
            h = via_halo if index(x, y, z) in via_set else wire_halo
            for dx in range(-h, h + 1):
                for dy in range(-h, h + 1):
                    cx, cy = x + dx, y + dy
                    if not (0 <= cx < nx and 0 <= cy < ny and inside(cx, cy)):
                        continue
                    entry = cover.setdefault(index(cx, cy, z), ((cx, cy, z), []))
                    if net not in entry[1]:
                        entry[1].append(net)
    out = [([c], c[2], list(ns)) for c, ns in cover.values() if len(ns) >= 2]
    if prl_halo <= 0 or prl_len <= 0:
        return out

    owner, owned = {}, []
    for net, cells, _ in nets:
        for c in cells:
            if index(*c) not in owner:
                owner[index(*c)] = net
                owned.append((c, net))
    groups = {}
    for (x, y, z), n in owned:
        vert = 0 <= z < len(vertical) and bool(vertical[z])
        cross, along = (x, y) if vert else (y, x)
        for d in range(1, prl_halo + 1):
            px, py = (x + d, y) if vert else (x, y + d)
            if not (0 <= px < nx and 0 <= py < ny):
                continue
            o = owner.get(index(px, py, z))
            if o is None or o == n:
                continue
            groups.setdefault((z, vert, cross, cross + d, min(n, o), max(n, o)), set()).add(along)
    for (z, vert, lo, hi, n0, n1), along in groups.items():
        values = sorted(along)
        runs, start = [], 0
        for i in range(1, len(values) + 1):
            if i == len(values) or values[i] != values[i - 1] + 1:
                runs.append(values[start:i])
                start = i
        for run in runs:
            if len(run) < prl_len:
                continue
            cells = []
            for a in run:
                for cr in (lo, hi):
                    c = (cr, a, z) if vert else (a, cr, z)
                    if inside(c[0], c[1]):
                        cells.append(c)
            if cells:
                out.append((cells, z, [n0, n1]))
    return out


def row(net, y, xs, z=0):
    return (net, [(x, y, z) for x in xs], [])


def pairs(xs, y_lo, y_hi, z=0):
    return [c for x in xs for c in ((x, y_lo, z), (x, y_hi, z))]


TWO_DOTS = [(1, [(2, 2, 0)], []), (2, [(4, 2, 0)], [])]
SIDE_BY_SIDE = [row(5, 5, range(10)), row(2, 6, range(10))]
BROKEN = [row(5, 5, range(10)), row(2, 6, [0, 1, 2, 3, 5, 6, 7, 8, 9])]
# Nets A=30, B=10, C=20 on rows 0, 1 and 2 of horizontal layer 0.
THREE_WIRES = [row(30, 0, range(5)), row(10, 1, range(5)), row(20, 2, range(5))]

# (grid nx, ny), nets, (wire_halo, via_halo, region, prl_halo, prl_len, vertical), expected markers
CASES = {
    "no nets": ((6, 4), [], (1, 1, None, 2, 2, []), []),
    "cover first touch order": (
        (6, 4),
        TWO_DOTS,
        (1, 1, None, 0, 0, []),
        [([(3, 1, 0)], 0, [1, 2]), ([(3, 2, 0)], 0, [1, 2]), ([(3, 3, 0)], 0, [1, 2])],
    ),
    "cover outside region": ((6, 4), TWO_DOTS, (1, 1, (0, 0, 2, 3), 0, 0, []), []),
    "cover on region border": ((6, 4), TWO_DOTS, (1, 1, (3, 2, 5, 2), 0, 0, []), [([(3, 2, 0)], 0, [1, 2])]),
    "inverted region": ((10, 7), TWO_DOTS + SIDE_BY_SIDE, (1, 1, (5, 0, 4, 6), 1, 1, []), []),
    "nets in source order": ((4, 4), [(7, [(1, 1, 0)], []), (3, [(1, 1, 0)], [])], (0, 0, None, 0, 0, []),
                             [([(1, 1, 0)], 0, [7, 3])]),
    "repeated id and cell listed once": (
        (4, 4),
        [(7, [(1, 1, 0), (1, 1, 0)], []), (3, [(1, 1, 0)], []), (7, [(1, 1, 0)], [])],
        (0, 0, None, 0, 0, []),
        [([(1, 1, 0)], 0, [7, 3])],
    ),
    # Net 1's via cell gets the smaller via halo; its via cell (0, 0, 0) is no
    # route cell and covers nothing.
    "via halo even when smaller": (
        (7, 5),
        [(1, [(2, 2, 0)], [(2, 2, 0), (0, 0, 0)]), (2, [(4, 2, 0), (0, 0, 0)], [])],
        (2, 0, None, 0, 0, []),
        [([(2, 2, 0)], 0, [1, 2])],
    ),
    "zero halos cover the cell only": ((4, 4), [(1, [(1, 1, 0)], []), (2, [(1, 1, 0)], [])], (0, 0, None, 0, 0, []),
                                       [([(1, 1, 0)], 0, [1, 2])]),
    "negative wire halo covers nothing": ((4, 4), [(1, [(1, 1, 0)], []), (2, [(1, 1, 0)], [])],
                                          (-1, 5, None, 0, 0, []), []),
    "negative via halo covers nothing": ((4, 4), [(1, [(1, 1, 0)], [(1, 1, 0)]), (2, [(1, 1, 0)], [(1, 1, 0)])],
                                         (5, -1, None, 0, 0, []), []),
    # (-1, 2, 0) lies off the grid but covers the in-grid column x = 0.
    "route cell off the grid covers": (
        (4, 4),
        [(1, [(-1, 2, 0)], []), (2, [(0, 2, 0)], [])],
        (1, 1, None, 0, 0, []),
        [([(0, 1, 0)], 0, [1, 2]), ([(0, 2, 0)], 0, [1, 2]), ([(0, 3, 0)], 0, [1, 2])],
    ),
    "parallel run": ((10, 7), SIDE_BY_SIDE, (0, 0, None, 1, 10, []), [(pairs(range(10), 5, 6), 0, [2, 5])]),
    "parallel run one short": ((10, 7), SIDE_BY_SIDE, (0, 0, None, 1, 11, []), []),
    "prl_halo zero": ((10, 7), SIDE_BY_SIDE, (0, 0, None, 0, 1, []), []),
    "prl_len zero": ((10, 7), SIDE_BY_SIDE, (0, 0, None, 1, 0, []), []),
    "broken run": (
        (10, 7),
        BROKEN,
        (0, 0, None, 1, 4, []),
        [(pairs(range(4), 5, 6), 0, [2, 5]), (pairs(range(5, 10), 5, 6), 0, [2, 5])],
    ),
    "run crossing the region keeps its length": (
        (10, 7),
        SIDE_BY_SIDE,
        (0, 0, (7, 6, 20, 20), 1, 10, []),
        [([(7, 6, 0), (8, 6, 0), (9, 6, 0)], 0, [2, 5])],
    ),
    "run wholly outside the region dropped": ((10, 7), SIDE_BY_SIDE, (0, 0, (0, 0, 9, 4), 1, 10, []), []),
    "three wires, found through the middle one": (
        (5, 3),
        THREE_WIRES,
        (0, 0, None, 2, 5, []),
        [
            (pairs(range(5), 0, 1), 0, [10, 30]),
            (pairs(range(5), 0, 2), 0, [20, 30]),
            (pairs(range(5), 1, 2), 0, [10, 20]),
        ],
    ),
    "layer beyond vertical is horizontal": (
        (10, 7),
        [row(5, 5, range(10), z=1), row(2, 6, range(10), z=1)],
        (0, 0, None, 1, 10, [True]),
        [(pairs(range(10), 5, 6, z=1), 1, [2, 5])],
    ),
    "vertical layer scans along x": ((10, 7), SIDE_BY_SIDE, (0, 0, None, 1, 1, [True]), []),
    "net beside itself": ((10, 7), [row(5, 5, range(10)), row(5, 6, range(10))], (0, 0, None, 1, 1, []), []),
    # On vertical layer 0 the off-grid column x = -1 is owned and scanned; only
    # the neighbour has to lie on the grid.
    "route cells off the grid run in parallel": (
        (4, 3),
        [(1, [(-1, y, 0) for y in range(3)], []), (2, [(0, y, 0) for y in range(3)], [])],
        (0, 0, None, 1, 3, [True]),
        [([(-1, 0, 0), (0, 0, 0), (-1, 1, 0), (0, 1, 0), (-1, 2, 0), (0, 2, 0)], 0, [1, 2])],
    ),
}


@pytest.mark.parametrize("size, nets, args, expected", CASES.values(), ids=CASES.keys())
def test_worked_examples(size, nets, args, expected):
    got = grid(*size).flexgc(nets, *args)
    assert got == expected
    assert got == reference_flexgc(*size, nets, *args)


def test_cover_markers_precede_run_markers():
    nets = SIDE_BY_SIDE + [(9, [(3, 5, 0)], [])]
    got = grid(10, 7).flexgc(nets, 0, 0, None, 1, 10, [])
    assert got == [([(3, 5, 0)], 0, [5, 9]), (pairs(range(10), 5, 6), 0, [2, 5])]


def test_keywords_and_huge_halos():
    # Halos at the top of the 32-bit range are clipped to the grid instead
    # of being walked.
    big = 2**31 - 1
    got = grid(3, 2).flexgc(
        nets=TWO_DOTS, wire_halo=big, via_halo=big, region=None, prl_halo=big, prl_len=big, vertical=[]
    )
    assert got == [([(x, y, 0)], 0, [1, 2]) for x in range(3) for y in range(2)]


def test_call_from_a_collection_during_result_building():
    # A Grid keeps its marker memory between calls. A collection while the
    # result is built runs Python code, and a call made there on the same
    # Grid must neither use nor change the memory the outer call still reads.
    g = grid(10, 7)
    outer_args = (SIDE_BY_SIDE, 1, 1, None, 1, 4, [])
    inner_args = (TWO_DOTS, 0, 0, None, 0, 0, [])
    inner = []

    def call_again(phase, info):
        if phase == "start" and len(inner) < 3:
            inner.append(g.flexgc(*inner_args))

    # Tuples and lists taken from the interpreter's free lists count as no
    # allocation for the collector, so while earlier code left them full the
    # result could be built without one. Holding more than they keep (2000
    # tuples of a size, 80 lists) empties them for the call.
    hold = [(i, 0, 0) for i in range(2100)] + [[i] for i in range(100)]
    threshold = gc.get_threshold()
    gc.callbacks.append(call_again)
    gc.set_threshold(1)  # collect at nearly every allocation
    try:
        outer = g.flexgc(*outer_args)
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(call_again)
    del hold
    assert inner, "no collection ran during the call"
    assert outer == reference_flexgc(10, 7, *outer_args)
    assert all(r == reference_flexgc(10, 7, *inner_args) for r in inner)


# Random designs: wires along x or y, repeated ids, via cells picked from the
# route cells or anywhere, cells now and then off the grid.
@st.composite
def designs(draw):
    nx, ny, nz = draw(st.integers(1, 10)), draw(st.integers(1, 10)), draw(st.integers(1, 3))
    nets = []
    for _ in range(draw(st.integers(0, 7))):
        cells = []
        for _ in range(draw(st.integers(0, 3))):
            x, y = draw(st.integers(-1, nx)), draw(st.integers(-1, ny))
            z, along_x, n = draw(st.integers(0, nz - 1)), draw(st.booleans()), draw(st.integers(1, 8))
            cells += [(x + i, y, z) if along_x else (x, y + i, z) for i in range(n)]
        via = draw(st.lists(st.sampled_from(cells), max_size=3)) if cells else []
        via += draw(st.lists(st.tuples(st.integers(0, nx), st.integers(0, ny), st.integers(0, nz)), max_size=1))
        nets.append((draw(st.integers(0, 5)), cells, via))
    halos = draw(st.tuples(st.integers(-1, 2), st.integers(-1, 2)))
    prl = draw(st.tuples(st.integers(-1, 3), st.integers(-1, 4)))
    vertical = draw(st.lists(st.booleans(), max_size=3))
    x0, y0 = draw(st.integers(-2, nx)), draw(st.integers(-2, ny))
    region = (x0, y0, x0 + draw(st.integers(-1, nx)), y0 + draw(st.integers(-1, ny)))
    return nx, ny, nets, halos, prl, vertical, region


@given(designs())
def test_matches_reference(design):
    nx, ny, nets, (wh, vh), (ph, pl), vertical, region = design
    g = grid(nx, ny)
    for reg in (None, region):
        assert g.flexgc(nets, wh, vh, reg, ph, pl, vertical) == reference_flexgc(nx, ny, nets, wh, vh, reg, ph, pl,
                                                                                 vertical)


@given(designs())
def test_region_result_is_the_filtered_full_result(design):
    nx, ny, nets, (wh, vh), (ph, pl), vertical, region = design
    g = grid(nx, ny)
    x0, y0, x1, y1 = region

    def inside(c):
        return x0 <= c[0] <= x1 and y0 <= c[1] <= y1

    full = g.flexgc(nets, wh, vh, None, ph, pl, vertical)
    # Without a region a run marker lists at least one pair of cells, so a
    # one-cell marker is a cover marker.
    cover = [m for m in full if len(m[0]) == 1 and inside(m[0][0])]
    runs = [([c for c in cells if inside(c)], z, ns) for cells, z, ns in full if len(cells) > 1]
    assert g.flexgc(nets, wh, vh, region, ph, pl, vertical) == cover + [m for m in runs if m[0]]


# The engine's cover and owner tables are dense by tiles of 32 cells for the
# grid's first 64 layers and hashed beyond: designs that cross tile borders,
# use layers on both sides of that range and route off the plane must give
# the reference result, with and without a region.
def _wire(net, x0, y0, z, length, along_x):
    return [(x0 + i, y0, z) if along_x else (x0, y0 + i, z) for i in range(length)]


EDGE_DESIGNS = {
    "tile borders": (70, 70, [(1, _wire(1, 25, 31, 0, 45, True), []), (2, _wire(2, 30, 20, 0, 50, False), []),
                              (3, _wire(3, 26, 32, 0, 40, True), [(40, 32, 0)]), (4, _wire(4, 31, 20, 0, 50, False), [])]),
    "layers outside the dense range": (40, 40, [(n, _wire(n, 3, 3 + n % 2, z, 9, True), [(5, 3 + n % 2, z)])
                                                for n, z in ((5, 63), (6, 63), (7, 64), (8, 64), (9, 200), (10, 200),
                                                             (11, -1), (12, -1))]),
    "off-plane cells alias in-plane keys": (40, 33, [(1, _wire(1, -3, 32, 0, 8, True), []),
                                                     (2, _wire(2, 37, 31, 0, 8, True), []),
                                                     (3, _wire(3, 39, -2, 1, 6, False), [])]),
}


@pytest.mark.parametrize("nx, ny, nets", EDGE_DESIGNS.values(), ids=EDGE_DESIGNS.keys())
def test_dense_table_edges_match_reference(nx, ny, nets):
    g = grid(nx, ny)
    for region in (None, (20, 20, 45, 45), (0, 0, 2, 40)):
        for ph, pl in ((0, 0), (2, 2)):
            assert g.flexgc(nets, 1, 2, region, ph, pl, [False, True]) == reference_flexgc(
                nx, ny, nets, 1, 2, region, ph, pl, [False, True])
