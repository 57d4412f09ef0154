"""Grid.box_maze: worked examples, move-model details and a pure-Python
reference of the exact search, compared on random grids."""

import heapq
import math

import pytest
from hypothesis import given, settings, strategies as st

import quorl_vozovid

from conftest import internal_error_class

INF = math.inf
FACTOR = 2000000


InternalError = internal_error_class()


# ---------------------------------------------------------------------------
# Reference model


def tdiv(a, b):
    """32-bit style division truncating toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


class World:
    """One grid plus its occupancy, as the tests build them."""

    def __init__(self, nx, ny, nz, blocked=(), pads=(), via_blocked=(), vias=(), occ_nets=(), wire_halo=0, via_halo=0):
        self.nx, self.ny, self.nz = nx, ny, nz
        self.blocked = set(blocked)  # (ix, iy, layer)
        self.pads = dict(pads)  # (ix, iy, layer) -> owner
        self.via_blocked = set(via_blocked)
        self.vias = list(vias)
        self.grid = quorl_vozovid.Grid(
            nx, ny, nz,
            [(l, x, y) for (x, y, l) in self.blocked],
            [(l, x, y, o) for (x, y, l), o in self.pads.items()],
            list(self.via_blocked), self.vias,
        )
        self.occ = {}  # cell -> set of nets
        if occ_nets:
            self.grid.occ_init(list(occ_nets), wire_halo, via_halo)
            for net, cells, via in occ_nets:
                for (x, y, l) in cells:
                    h = via_halo if (x, y, l) in set(via) else wire_halo
                    for dx in range(-h, h + 1):
                        for dy in range(-h, h + 1):
                            if 0 <= x + dx < nx and 0 <= y + dy < ny:
                                self.occ.setdefault((x + dx, y + dy, l), set()).add(net)

    def maze(self, net, starts, goals, hard=(), shape=(), marker=(), fixed=(), drc=0.0, mk=0.0, fx=0.0,
             corridor=(), gc=1, use_occ=False):
        return self.grid.box_maze(net, list(starts), list(goals), list(hard), list(shape), list(marker),
                                  list(fixed), drc, mk, fx, list(corridor), gc, use_occ)

    def in_grid(self, c):
        return 0 <= c[0] < self.nx and 0 <= c[1] < self.ny and 0 <= c[2] < self.nz

    def open_for(self, c, net):
        return c not in self.blocked and (self.pads.get(c, -1) < 0 or self.pads[c] == net)

    def candidates(self, c, net):
        """Candidate moves of cell c in order: (target, extra, is_via)."""
        x, y, l = c
        out = []
        for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
            t = (x + dx, y + dy, l)
            if 0 <= t[0] < self.nx and 0 <= t[1] < self.ny and self.open_for(t, net):
                out.append((t, 0.0, False))
        if (x, y) not in self.via_blocked:
            for a, b, extra in self.vias:
                if a == l:
                    o = b
                elif b == l:
                    o = a
                else:
                    continue
                if not 0 <= o < self.nz:
                    raise RuntimeError("via rule outside the grid")
                t = (x, y, o)
                if self.open_for(t, net):
                    out.append((t, extra, o != l))
        return out


def direction(a, b):
    if a[2] != b[2]:
        return 4 if a[2] < b[2] else 0
    dx, dy = b[0] - a[0], b[1] - a[1]
    if dx == 1 and dy == 0:
        return 1
    if dx == -1 and dy == 0:
        return 5
    if dx == 0 and dy == 1:
        return 2
    return 3


class Problem:
    """The per-search context of the move model."""

    def __init__(self, w, net, starts, goals, hard=(), shape=(), marker=(), fixed=(), drc=0.0, mk=0.0, fx=0.0,
                 corridor=(), gc=1, use_occ=False):
        self.w, self.net = w, net
        self.hard, self.shape, self.marker, self.fixed = set(hard), set(shape), set(marker), set(fixed)
        self.drc, self.mk, self.fx, self.gc, self.use_occ = drc, mk, fx, gc, use_occ
        self.args = dict(net=net, starts=starts, goals=goals, hard=hard, shape=shape, marker=marker, fixed=fixed,
                         drc=drc, mk=mk, fx=fx, corridor=corridor, gc=gc, use_occ=use_occ)
        self.goal_list = []
        for g in goals:
            if self.passable(g) and g not in self.goal_list:
                self.goal_list.append(g)
        self.goal_set = set(self.goal_list)
        self.starts = [s for s in starts if self.passable(s)]
        self.ext = {gx * FACTOR + gy for gx, gy in corridor}
        if self.starts and self.goal_list:
            self.ext |= {self.gkey(c) for c in self.starts + self.goal_list}

    def passable(self, c):
        return self.w.in_grid(c) and self.w.open_for(c, self.net) and c not in self.hard

    def gkey(self, c):
        return tdiv(c[0], self.gc) * FACTOR + tdiv(c[1], self.gc)

    def enterable(self, c):
        return (c in self.goal_set or self.gkey(c) in self.ext) and self.passable(c)

    def occupied(self, c):
        if not self.use_occ:
            return c in self.shape
        return bool(self.w.occ.get(c, set()) - {self.net})

    def cost(self, d, v, is_via, extra, t):
        base = extra if is_via else 0.0
        step = 1.0 if d == 6 or v == d else 2.0
        cost = base + step
        if self.occupied(t):
            cost = cost + self.drc
        if t in self.marker:
            cost = cost + self.mk
        if t in self.fixed:
            cost = cost + self.fx
        return cost

    def moves(self, c, d):
        """(target, direction, cost) of every enterable candidate, in order."""
        for t, extra, is_via in self.w.candidates(c, self.net):
            if self.enterable(t):
                v = direction(c, t)
                yield t, v, self.cost(d, v, is_via, extra, t)

    def h(self, c):
        return float(min(abs(c[0] - g[0]) + abs(c[1] - g[1]) + (2 if c[2] != g[2] else 0) for g in self.goal_list))

    def key(self, c, v):
        return ((c[2] * self.w.ny + c[1]) * self.w.nx + c[0]) * 7 + v

    def decode(self, k):
        idx = k // 7
        plane = self.w.nx * self.w.ny
        rest = idx % plane
        return (rest % self.w.nx, rest // self.w.nx, idx // plane)


def reference_search(p, closed_rule="relax"):
    """The search routine, step by step. closed_rule "skip" ignores closed
    targets instead (a wrong variant, used to show a test can tell)."""
    if not p.starts or not p.goal_list:
        return None
    best, pred, closed, heap = {}, {}, set(), []
    for s in p.starts:
        k = p.key(s, 6)
        best[k] = 0.0
        heapq.heappush(heap, (p.h(s), 0.0, s[0], s[1], s[2], 6, k))
    while heap:
        f, g, x, y, l, d, k = heapq.heappop(heap)
        if k in closed:
            continue
        closed.add(k)
        if (x, y, l) in p.goal_set:
            keys = [k]
            while keys[-1] in pred:
                if len(keys) > len(pred):  # only a negative-cost loop makes the chain this long
                    raise RuntimeError("predecessor cycle")
                keys.append(pred[keys[-1]])
            return [p.decode(q) for q in reversed(keys)]
        for t, v, c in p.moves((x, y, l), d):
            g2 = g + c
            k2 = p.key(t, v)
            if closed_rule == "skip" and k2 in closed:
                continue
            if best.get(k2, INF) > g2 + 1e-12:
                best[k2] = g2
                pred[k2] = k
                heapq.heappush(heap, (p.h(t) + g2, g2, t[0], t[1], t[2], v, k2))
    return None


def dijkstra_cost(p):
    """Cheapest cost from any usable start to any usable goal."""
    if not p.starts or not p.goal_list:
        return None
    dist, heap = {}, [(0.0, s, 6) for s in p.starts]
    heapq.heapify(heap)
    while heap:
        g, c, d = heapq.heappop(heap)
        if (c, d) in dist:
            continue
        dist[(c, d)] = g
        if c in p.goal_set:
            return g
        for t, v, cost in p.moves(c, d):
            if (t, v) not in dist:
                heapq.heappush(heap, (g + cost, t, v))
    return None


def path_cost(p, path):
    """Cost of a path under the move model, with the cheapest rule per via."""
    total, d = 0.0, 6
    for a, b in zip(path, path[1:]):
        v = direction(a, b)
        costs = [p.cost(d, v, iv, extra, b) for t, extra, iv in p.w.candidates(a, p.net) if t == b]
        assert costs, f"illegal step {a} -> {b}"
        total += min(costs)
        d = v
    return total


def run(p):
    return p.w.maze(**p.args)


# ---------------------------------------------------------------------------
# Worked examples


@pytest.mark.parametrize(
    "gc, corridor, expected",
    [
        (4, [], [(0, 0, 0), (1, 0, 0), (2, 0, 0)]),
        (1, [], None),  # the middle cell's gcell holds neither a start nor a goal
        (1, [(1, 0)], [(0, 0, 0), (1, 0, 0), (2, 0, 0)]),
    ],
)
def test_three_cell_row(gc, corridor, expected):
    w = World(3, 1, 1)
    assert w.maze(0, [(0, 0, 0)], [(2, 0, 0)], corridor=corridor, gc=gc) == expected


def test_equal_cost_paths_break_ties_by_direction():
    w = World(2, 2, 1)
    assert w.maze(0, [(0, 0, 0)], [(1, 1, 0)], gc=2) == [(0, 0, 0), (0, 1, 0), (1, 1, 0)]


def test_start_that_is_a_goal_returns_least_cell():
    w = World(4, 4, 2)
    starts = [(3, 1, 0), (1, 2, 1), (1, 2, 0), (2, 0, 0)]
    goals = [(2, 0, 0), (1, 2, 1), (1, 2, 0)]
    assert w.maze(0, starts, goals, gc=4) == [(1, 2, 0)]


@pytest.mark.parametrize("side", ["starts", "goals"])
@pytest.mark.parametrize(
    "cell, why",
    [((1, 1, 0), "blocked"), ((2, 1, 0), "pad of net 9"), ((3, 1, 0), "hard"), ((7, 1, 0), "outside"),
     ((1, 1, -1), "below layer 0")],
)
def test_unusable_starts_or_goals_give_none(side, cell, why):
    w = World(4, 3, 1, blocked=[(1, 1, 0)], pads=[((2, 1, 0), 9)])
    ends = {"starts": [(0, 0, 0)], "goals": [(3, 2, 0)]}
    ends[side] = [cell]
    # gc = 0 would fail once a start and a goal are usable: the result comes first.
    assert w.maze(1, ends["starts"], ends["goals"], hard=[(3, 1, 0)], gc=0) is None, why


def test_own_pad_is_entered_and_other_pads_are_not():
    w = World(3, 2, 1, pads=[((1, 0, 0), 5), ((2, 0, 0), 5)])
    assert w.maze(5, [(0, 0, 0)], [(2, 0, 0)], gc=4) == [(0, 0, 0), (1, 0, 0), (2, 0, 0)]
    assert w.maze(6, [(0, 0, 0)], [(2, 1, 0)], gc=4) == [(0, 0, 0), (0, 1, 0), (1, 1, 0), (2, 1, 0)]
    assert w.maze(6, [(0, 0, 0)], [(2, 0, 0)], gc=4) is None


def test_a_state_dearer_by_less_than_a_step_is_not_dropped():
    # (1,1) is entered rightwards for 3.5 (the marker on (0,1) costs 0.5)
    # and upwards for 3. The dearer state is not worse: going on to the
    # right costs it 1 where the cheaper one turns for 2, and that is the
    # only path of 6.5; every other costs 7.
    w = World(5, 2, 1, blocked=[(3, 0, 0), (4, 0, 0)])
    p = Problem(w, net=1, starts=[(0, 0, 0)], goals=[(4, 1, 0)], marker=[(0, 1, 0)], mk=0.5, gc=8)
    expected = [(0, 0, 0), (0, 1, 0), (1, 1, 0), (2, 1, 0), (3, 1, 0), (4, 1, 0)]
    assert reference_search(p) == expected
    assert run(p) == expected


def test_a_via_that_lowers_f_by_a_whole_step_keeps_the_search_order_with_fractional_costs():
    # Vias of 1 onto the goal's layer lower f by 1 (the heuristic counts 2
    # for the layer), and the marker's half makes the costs fractions. The
    # search returns the path of 4.5 that its order finds first, although
    # (0,1,2), (0,2,2), (0,2,1), (0,2,0) costs 4.
    w = World(2, 3, 3, blocked=[(1, 2, 0), (1, 2, 1), (0, 0, 0)], vias=[(0, 1, 0.0), (1, 2, 0.0)])
    p = Problem(w, net=1, starts=[(1, 0, 0), (0, 1, 2)], goals=[(0, 2, 0)], marker=[(0, 1, 1)], mk=0.5, gc=8)
    expected = [(0, 1, 2), (0, 1, 1), (0, 1, 0), (0, 2, 0)]
    assert reference_search(p) == expected
    assert run(p) == expected


def test_duplicate_goals_and_starts_change_nothing():
    w = World(5, 4, 2, blocked=[(2, 1, 0), (2, 2, 0)], vias=[(0, 1, 0.5)])
    once = w.maze(0, [(0, 1, 0)], [(4, 1, 0), (4, 3, 1)], gc=2, corridor=[(1, 0), (1, 1)])
    twice = w.maze(0, [(0, 1, 0), (0, 1, 0)], [(4, 1, 0), (4, 3, 1), (4, 1, 0)], gc=2, corridor=[(1, 0), (1, 1)])
    assert once == twice and once is not None


@pytest.mark.parametrize(
    "extra, expected",
    [
        # The goal state (3,0,0) entered by +x is first relaxed from the via
        # down at x = 2 (cost 3 + extra), then offered 3.0 along layer 0.
        (0.0, [(2, 0, 1), (2, 0, 0), (3, 0, 0)]),
        (1e-13, [(2, 0, 1), (2, 0, 0), (3, 0, 0)]),  # within 1e-12: the first stays
        (1e-9, [(0, 0, 0), (1, 0, 0), (2, 0, 0), (3, 0, 0)]),
    ],
)
def test_costs_within_1e12_keep_the_first_relaxation(extra, expected):
    w = World(4, 1, 2, vias=[(0, 1, extra)], via_blocked=[(3, 0)])
    p = Problem(w, 0, [(0, 0, 0), (2, 0, 1)], [(3, 0, 0)], gc=4)
    assert reference_search(p) == expected
    assert run(p) == expected


def test_via_blocked_position_offers_no_via():
    w = World(3, 1, 2, via_blocked=[(0, 0)], vias=[(0, 1, 0.0)])
    assert w.maze(0, [(0, 0, 0)], [(0, 0, 1)], gc=4) == [(0, 0, 0), (1, 0, 0), (1, 0, 1), (0, 0, 1)]
    w = World(1, 1, 2, via_blocked=[(0, 0)], vias=[(0, 1, 0.0)])
    assert w.maze(0, [(0, 0, 0)], [(0, 0, 1)], gc=4) is None


def test_use_occ_reads_occ_and_route_shape_alternatively():
    straight = [(0, 0, 0), (1, 0, 0), (2, 0, 0)]
    detour = [(0, 0, 0), (0, 1, 0), (1, 1, 0), (2, 1, 0), (2, 0, 0)]
    w = World(3, 2, 1, occ_nets=[(2, [(1, 0, 0)], []), (1, [(0, 1, 0)], [])])
    kw = dict(drc=10.0, gc=4)
    assert w.maze(1, [(0, 0, 0)], [(2, 0, 0)], use_occ=True, **kw) == detour
    assert w.maze(1, [(0, 0, 0)], [(2, 0, 0)], use_occ=False, **kw) == straight
    assert w.maze(1, [(0, 0, 0)], [(2, 0, 0)], use_occ=False, shape=[(1, 0, 0)], **kw) == detour
    # route_shape is not read when use_occ is true
    assert w.maze(2, [(0, 0, 0)], [(2, 0, 0)], use_occ=True, shape=[(1, 0, 0)], **kw) == straight
    assert World(3, 2, 1).maze(1, [(0, 0, 0)], [(2, 0, 0)], use_occ=True, **kw) == straight


@pytest.mark.parametrize("use_occ", [False, True])
@pytest.mark.parametrize("kind", ["hard", "marker", "fixed"])
def test_cell_sets_are_read_with_and_without_the_occupancy(kind, use_occ):
    # Another net occupies a cell off both routes, so that a search with
    # use_occ reads the occupancy too; the set's cell on the straight route
    # sends the path round it.
    straight = [(0, 0, 0), (1, 0, 0), (2, 0, 0)]
    detour = [(0, 0, 0), (0, 1, 0), (1, 1, 0), (2, 1, 0), (2, 0, 0)]
    w = World(3, 3, 1, occ_nets=[(2, [(0, 2, 0)], [])])
    kw = dict(mk=10.0, fx=10.0, gc=4, use_occ=use_occ)
    assert w.maze(1, [(0, 0, 0)], [(2, 0, 0)], **kw) == straight
    assert w.maze(1, [(0, 0, 0)], [(2, 0, 0)], **{kind: [(1, 0, 0)]}, **kw) == detour


@pytest.mark.parametrize(
    "vias, expected",
    [
        # direct via 0 -> 2 (extra 5) against two hops (0.5 + 0.25)
        ([(0, 2, 5.0), (0, 1, 0.5), (1, 2, 0.25)], [(0, 0, 0), (0, 0, 1), (0, 0, 2)]),
        ([(0, 2, 2.0), (0, 1, 0.5), (1, 2, 0.25)], [(0, 0, 0), (0, 0, 2)]),
        # the same pair listed twice: the cheaper duplicate decides
        ([(0, 2, 9.0), (0, 1, 0.5), (1, 2, 9.0), (2, 1, 0.0), (2, 0, 1.0)], [(0, 0, 0), (0, 0, 2)]),
        ([(0, 2, 9.0), (0, 1, 0.5), (1, 2, 0.0)], [(0, 0, 0), (0, 0, 1), (0, 0, 2)]),
    ],
)
def test_via_extra_decides_between_routes(vias, expected):
    assert World(1, 1, 3, vias=vias).maze(0, [(0, 0, 0)], [(0, 0, 2)], gc=1) == expected


def test_via_extra_decides_between_layers_for_a_long_route():
    # Layer 0 has a wall at x = 2; going round costs 4 more than going up and
    # down, so the via extras decide.
    wall = [(2, y, 0) for y in range(3)]
    for extra, up in [(0.5, True), (1.0, True), (2.5, False)]:
        w = World(5, 4, 2, blocked=wall, vias=[(0, 1, extra)])
        path = w.maze(0, [(0, 0, 0)], [(4, 0, 0)], gc=8)
        assert any(c[2] == 1 for c in path) == up, extra


def test_failures_are_internal_errors():
    w = World(3, 1, 1)
    with pytest.raises(InternalError):
        w.maze(0, [(0, 0, 0)], [(2, 0, 0)], gc=0)
    for kw in ({"drc": math.nan}, {"mk": math.nan}, {"fx": math.nan}):
        with pytest.raises(InternalError):
            w.maze(0, [(0, 0, 0)], [(2, 0, 0)], gc=4, **kw)
    with pytest.raises(InternalError):
        World(2, 1, 2, vias=[(0, 1, math.nan)]).maze(0, [(0, 0, 0)], [(1, 0, 0)], gc=4)
    # A rule to layer 5 fails when offered ...
    bad = World(2, 1, 2, vias=[(1, 5, 0.0), (0, 1, 0.0)])
    with pytest.raises(InternalError):
        bad.maze(0, [(0, 0, 0)], [(1, 0, 1)], gc=4)
    # ... and not while it is never offered (layer 0 only).
    assert bad.maze(0, [(0, 0, 0)], [(1, 0, 0)], gc=4) == [(0, 0, 0), (1, 0, 0)]
    # A negative-cost cycle ends with the internal error instead of looping.
    with pytest.raises(InternalError):
        w.maze(0, [(0, 0, 0)], [(2, 0, 0)], marker=[(0, 0, 0), (1, 0, 0)], mk=-10.0, gc=4)
    assert w.maze(0, [(0, 0, 0)], [(2, 0, 0)], gc=4) is not None  # the Grid stays usable


# A closed state receiving a lower cost later. Both starts have f = 2 (the
# heuristic charges 2 for the layer change); the one on layer 1 comes out
# first and closes (0,0,0) entered from above at cost 1.5. Then the start on
# layer 2 offers the same state for 1.0: the state takes the new cost and
# predecessor, and the path follows it. Ignoring closed targets would keep
# the first start.
CLOSED_CASE = dict(
    world=dict(nx=2, ny=1, nz=3, vias=[(1, 0, 0.5), (2, 0, 0.0)], blocked=[(1, 0, 1), (1, 0, 2)]),
    search=dict(net=0, starts=[(0, 0, 1), (0, 0, 2)], goals=[(1, 0, 0)], gc=4),
)


def test_closed_state_can_still_improve():
    w = World(**CLOSED_CASE["world"])
    p = Problem(w, **CLOSED_CASE["search"])
    expected = [(0, 0, 2), (0, 0, 0), (1, 0, 0)]
    assert reference_search(p) == expected
    assert reference_search(p, closed_rule="skip") == [(0, 0, 1), (0, 0, 0), (1, 0, 0)]
    assert run(p) == expected


# A window whose cell records outgrow a core's cache (here 120 x 120 cells
# on two layers, about 1.9 MB of records) is searched by loops of their own:
# one case for each way a first touch reads the cell's facts, and one whose
# costs are not all whole numbers. The walls of layer 0 and layer 1 cross, so
# the route changes layers and the search expands thousands of states.
LARGE = 120
LARGE_WALLS = (
    [(x, y, 0) for x in range(8, LARGE - 4, 16) for y in range(LARGE) if y % 40 != (x // 16) % 40]
    + [(x, y, 1) for y in range(12, LARGE - 4, 24) for x in range(LARGE) if x % 30 != 7]
)
LARGE_NETS = [(2, [(x, 60, 0) for x in range(LARGE)], []), (3, [(60, y, 1) for y in range(LARGE)], [])]


@pytest.mark.parametrize(
    "case, search",
    [
        ("none", dict()),
        ("occupancy", dict(use_occ=True, drc=4.0)),
        ("cell sets", dict(shape=[(x, x, 0) for x in range(LARGE)], marker=[(30, y, 1) for y in range(LARGE)],
                           fixed=[(x, 90, 0) for x in range(LARGE)], drc=2.0, mk=1.0, fx=3.0)),
        ("fractional costs", dict(shape=[(x, x, 0) for x in range(LARGE)], drc=0.5)),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_large_window_matches_reference(case, search):
    w = World(LARGE, LARGE, 2, blocked=LARGE_WALLS, vias=[(0, 1, 1.0)],
              occ_nets=LARGE_NETS if case == "occupancy" else ())
    p = Problem(w, net=1, starts=[(1, 1, 0)], goals=[(LARGE - 2, LARGE - 3, 0)], gc=LARGE, **search)
    expected = reference_search(p)
    assert expected is not None and len(expected) > LARGE
    assert run(p) == expected


def test_large_windows_off_the_origin_match_reference():
    # Windows of 2 x 2 gcells at three places of one grid, searched in turn,
    # with and without the occupancy: a large window's cells are found from
    # its corner, which each search must take anew. The occupancy is two
    # fences with gaps, one per layer, so a cell found a row or column off
    # changes the path.
    n, gc = 3 * LARGE // 2, LARGE // 2
    nets = [(2, [(100, y, 0) for y in range(n) if y % 9 != 4], []), (3, [(x, 100, 1) for x in range(n) if x % 9 != 4], [])]
    w = World(n, n, 2, blocked=[(x, y, l) for (x, y, l) in LARGE_WALLS if x < n and y < n], vias=[(0, 1, 1.0)],
              occ_nets=nets)
    for gx, gy in [(1, 1), (0, 1), (1, 0), (1, 1)]:
        x0, y0 = gx * gc, gy * gc
        corridor = [(gx + a, gy + b) for a in range(2) for b in range(2)]
        for search in [dict(), dict(use_occ=True, drc=4.0)]:
            p = Problem(w, net=1, starts=[(x0 + 1, y0 + 2, 0)], goals=[(x0 + 2 * gc - 3, y0 + 2 * gc - 2, 0)],
                        corridor=corridor, gc=gc, **search)
            expected = reference_search(p)
            assert expected is not None and len(expected) > gc
            assert run(p) == expected, (gx, gy, search)


@pytest.mark.parametrize("mk", [1.0, 0.5], ids=["whole", "binary fraction"])
def test_window_past_the_open_lists_rows_matches_reference(mk):
    # The window's heuristic reaches 4096 and more, past the rows of the
    # open list's ring, so the search keeps its entries in hashed buckets.
    n = 4100
    w = World(n, 3, 2, blocked=[(x, 1, 0) for x in range(50, n - 50, 97)], vias=[(0, 1, 1.0)])
    p = Problem(w, net=1, starts=[(0, 1, 0)], goals=[(n - 1, 1, 0)], marker=[(x, 0, 0) for x in range(0, n, 13)],
                mk=mk, gc=n)
    expected = reference_search(p)
    assert expected is not None and len(expected) > n
    assert run(p) == expected


# ---------------------------------------------------------------------------
# Random grids


EXTRAS_ANY = [0.0, 0.25, 0.5, 1.0, 1.5, 3.0]
EXTRAS_GE1 = [1.0, 1.5, 2.0, 3.0]


WEIGHTS = dict(drc=[0.0, 1.0, 4.0], mk=[0.0, 0.5, 2.0], fx=[0.0, 3.0])
# Costs that are not sums of binary fractions, and negative ones: ties within
# 1e-12, f values that fall between integers and decreasing costs.
EXTRAS_ODD = [-1.0, -0.75, 0.0, 0.1, 1 / 3, 0.7, 2.0]
WEIGHTS_ODD = dict(drc=[0.0, 0.1, 0.2, 1 / 3], mk=[0.0, 0.3, -0.5, -1.0], fx=[0.0, 0.7, 1e-13])


@st.composite
def problems(draw, extras=EXTRAS_ANY, weights=WEIGHTS, occ_only=False):
    """A search problem; occ_only: ends in the grid, the first two kept free,
    one goal, vias between neighbouring layers, some occupancy, and a search
    that reads the occupancy and no cell set."""
    nx, ny, nz = draw(st.integers(1, 7)), draw(st.integers(1, 7)), draw(st.sampled_from([1, 2, 2, 3, 3]))
    cell = st.tuples(st.integers(0, nx - 1), st.integers(0, ny - 1), st.integers(0, nz - 1))
    loose = st.tuples(st.integers(-1, nx), st.integers(-1, ny), st.integers(-1, nz))
    end = cell if occ_only else st.one_of(cell, cell, cell, loose)
    starts = draw(st.lists(end, min_size=1, max_size=3))
    goals = draw(st.lists(end, min_size=1, max_size=1 if occ_only else 3))
    if draw(st.integers(0, 3)) < 3:  # mostly searches that have to move
        goals = [g for g in goals if g not in starts] or goals
    # The first start and goal stay free of blockages most of the time, so
    # that most examples search; the others may be unusable.
    keep = {starts[0], goals[0]} if occ_only or draw(st.integers(0, 4)) < 4 else set()
    free_cells = st.lists(cell, max_size=nx * ny * nz // 5).map(lambda cs: [c for c in cs if c not in keep])
    small = st.lists(cell, max_size=3)
    layer = st.integers(0, nz - 1)
    if occ_only:
        # vias between neighbouring layers only, each pair once
        vias = [(l, l + 1, draw(st.sampled_from(extras))) for l in range(nz - 1) if draw(st.booleans())]
    else:
        # layer_b may name the layer just above the grid
        vias = draw(st.lists(st.tuples(layer, st.one_of(layer, layer, st.just(nz)), st.sampled_from(extras)),
                             max_size=4))
    pads = [(c, o) for c, o in draw(st.lists(st.tuples(cell, st.sampled_from([-1, 1, 2])), max_size=4))
            if not (c in keep and o == 2)]
    w = World(
        nx, ny, nz,
        blocked=draw(free_cells),
        pads=pads,
        via_blocked=draw(st.lists(st.tuples(st.integers(0, nx - 1), st.integers(0, ny - 1)), max_size=2)),
        vias=vias,
        occ_nets=draw(st.lists(st.tuples(st.sampled_from([1, 3]), st.lists(cell, min_size=int(occ_only),
                                                                            max_size=8 if occ_only else 4),
                                         st.just([])),
                               min_size=int(occ_only), max_size=2)),
        wire_halo=draw(st.integers(0, 1)),
    )
    gc = draw(st.sampled_from([1, 2, 3, 7, -2]))
    gmax = max(nx, ny)
    if draw(st.booleans()):
        corridor = [(tdiv(x, gc), tdiv(y, gc)) for x in range(nx) for y in range(ny)]
    else:
        corridor = draw(st.lists(st.tuples(st.integers(-1, gmax), st.integers(-1, gmax)), max_size=6))
    sets = {} if occ_only else dict(hard=[c for c in draw(small) if c not in keep], shape=draw(small),
                                    marker=draw(small), fixed=draw(small))
    return Problem(
        w, net=1, starts=starts, goals=goals, **sets,
        drc=draw(st.sampled_from(weights["drc"])), mk=draw(st.sampled_from(weights["mk"])),
        fx=draw(st.sampled_from(weights["fx"])),
        corridor=corridor, gc=gc, use_occ=occ_only or draw(st.booleans()),
    )


def legal_path(p, path):
    assert path[0] in p.starts and path[-1] in p.goal_set
    for c in path:
        assert p.passable(c)  # in the grid, not blocked, not hard, no other net's pad
    for a, b in zip(path, path[1:]):
        assert any(t == b for t, _, _ in p.w.candidates(a, p.net)), (a, b)
        assert p.enterable(b)


def outcome(p, fn):
    try:
        return fn(p)
    except (RuntimeError, InternalError) as e:
        return type(e).__name__


@settings(max_examples=400, deadline=None)
@given(problems())
def test_matches_reference_search(p):
    expected = outcome(p, reference_search)
    got = outcome(p, run)
    if expected == "RuntimeError":
        assert got == "InternalError"
    else:
        assert got == expected
        if got is not None:
            legal_path(p, got)


# A search with whole costs and one goal that reads the occupancy and no cell
# set reads it in a loop of its own; the occupancy holds the searching net's
# cells as well as others'.
@settings(max_examples=200, deadline=None)
@given(problems(extras=[0.0, 1.0, 3.0], weights=dict(drc=[1.0, 4.0], mk=[0.0], fx=[0.0]), occ_only=True))
def test_matches_reference_reading_only_the_occupancy(p):
    test_matches_reference_search.hypothesis.inner_test(p)


@settings(max_examples=400, deadline=None)
@given(problems(extras=EXTRAS_ODD, weights=WEIGHTS_ODD))
def test_matches_reference_with_fractional_and_negative_costs(p):
    test_matches_reference_search.hypothesis.inner_test(p)


# Costs that are binary fractions (halves down to sixteenths), vias of 1.5 and
# more among them: whole multiples of a power of two's reciprocal, which a
# search may scale into whole numbers.
WEIGHTS_BINARY = dict(drc=[0.5, 2.25], mk=[0.0, 0.125, 1.5], fx=[0.0, 0.0625, 3.0])


@settings(max_examples=400, deadline=None)
@given(st.booleans().flatmap(lambda occ_only: problems(extras=[0.0, 0.5, 0.75, 1.0, 2.75], weights=WEIGHTS_BINARY,
                                                        occ_only=occ_only)))
def test_matches_reference_with_binary_fraction_costs(p):
    test_matches_reference_search.hypothesis.inner_test(p)


# Whole-number costs far apart: f values that spread over a wide range within
# one search, negative whole extras (pushes below the entry taken out last),
# whole costs that a small window sums exactly however long its paths (2^30,
# 2^45), costs that only short paths sum exactly (2^50) and whole costs too
# large to be summed exactly.
EXTRAS_WIDE = [-1.0, 0.0, 1.0, 40.0, 100.0, 2.0**16, 2.0**16 + 1]
WEIGHTS_WIDE = dict(drc=[0.0, 70.0, 2.0**16, 2.0**30], mk=[0.0, 5.0, 2.0**60],
                    fx=[0.0, 100.0, 2.0**45, 2.0**50, 1e300])


@settings(max_examples=300, deadline=None)
@given(problems(extras=EXTRAS_WIDE, weights=WEIGHTS_WIDE))
def test_matches_reference_with_widely_spread_whole_costs(p):
    test_matches_reference_search.hypothesis.inner_test(p)


@settings(max_examples=200, deadline=None)
@given(problems(extras=EXTRAS_GE1))
def test_cheapest_when_every_via_extra_is_at_least_one(p):
    try:
        path = run(p)
        best = dijkstra_cost(p)
    except (InternalError, RuntimeError):
        return  # a via rule outside the grid was offered
    if path is None:
        assert best is None
        return
    legal_path(p, path)
    assert math.isclose(path_cost(p, path), best, rel_tol=0, abs_tol=1e-9)
