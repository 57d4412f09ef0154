"""Whatever the caller passes: argument fuzzing of every method, reference and
memory leaks, concurrent use of one Grid, and hostile sizes."""
import gc as pygc
import math
import os
import sys
import threading

import numpy as np
import pytest
from hypothesis import assume, given, settings, strategies as st

from quorl_vozovid import Grid

SANITIZED = bool(os.environ.get("QV_SANITIZED"))
ALLOWED = (TypeError, ValueError, OverflowError, RuntimeError, MemoryError)

NX, NY, NZ = 12, 10, 3
BLOCKED = [(1, 4, 4), (0, 6, 2), (2, 0, 0)]
PADS = [(0, 1, 1, 5), (0, 9, 8, 6)]
VIA_BLOCKED = [(3, 3)]
VIA_RULES = [(0, 1, 1.0), (1, 2, 0.5)]


def design_routes():
    """Three signal nets with edges, terminal sets inside one gcell each."""
    r1 = [(x, 2, 0) for x in range(1, 10)]
    r2 = [(x, 3, 0) for x in range(2, 9)]
    r3 = [(5, y, 1) for y in range(1, 9)] + [(5, 1, 0)]
    routes = []
    for net, cells in ((5, r1), (6, r2), (7, r3)):
        edges = [(a, b) for a, b in zip(cells, cells[1:]) if abs(a[0] - b[0]) + abs(a[1] - b[1]) == 1 and a[2] == b[2]]
        routes.append((net, cells, edges))
    routes[2][2].append(((5, 1, 1), (5, 1, 0)))
    return routes


def make_grid():
    g = Grid(NX, NY, NZ, BLOCKED, PADS, VIA_BLOCKED, VIA_RULES)
    routes = design_routes()
    g.routes_init(routes)
    g.set_termsets([(5, [[(1, 2, 0)], [(9, 2, 0)]]), (6, [[(2, 3, 0)], [(8, 3, 0)]]), (7, [[(5, 1, 0)], [(5, 8, 1)]])])
    g.set_worker_consts([9], [(0, 9, 0)])
    g.set_name_rank([(5, 2), (6, 1), (7, 0)])
    g.occ_init([(n, c, [x for e in ed for x in e if e[0][:2] == e[1][:2]]) for n, c, ed in routes], 1, 1)
    return g


def good_args():
    """Well-formed arguments of every method and the constructor."""
    nets = [(n, c, [x for e in ed for x in e if e[0][:2] == e[1][:2]]) for n, c, ed in design_routes()]
    return {
        "__new__": [NX, NY, NZ, BLOCKED, PADS, VIA_BLOCKED, VIA_RULES],
        "box_maze": [5, [(1, 2, 0)], [(9, 2, 0)], [], [(4, 2, 0)], [(6, 2, 0)], [], 2.0, 1.0, 0.5,
                     [(0, 0), (1, 0)], 8, True],
        "occ_init": [nets, 1, 1],
        "flexgc": [nets, 1, 1, None, 2, 3, [False, True, False]],
        "routes_init": [design_routes()],
        "routes_update": [6, [(2, 3, 0), (3, 3, 0)], [((2, 3, 0), (3, 3, 0))]],
        "set_termsets": [[(5, [[(1, 2, 0)], [(9, 2, 0)]])]],
        "set_worker_consts": [[9], [(0, 9, 0)]],
        "set_name_rank": [[(5, 2), (6, 1)]],
        "route_boxes": [[(0, 0, 1, 1)], 8, 1, 1, False, 3, 2.0, 1.0, 0.5, 0.5, 2, 3, [False, True, False], 2],
        "occ_signature": [],
    }


def observe(g):
    """Everything a caller can see of a Grid's state."""
    return (
        g.occ_signature(),
        g.box_maze(6, [(2, 3, 0)], [(8, 5, 1)], [], [], [], [], 3.0, 1.0, 1.0, [(0, 0), (1, 0)], 8, True),
        g.flexgc([(1, [(2, 2, 0)], []), (2, [(3, 2, 0)], [])], 1, 1, None, 1, 1, []),
    )


class Boom(ValueError):
    pass


class Hostile:
    """An object whose conversions raise or call back into a Grid."""

    def __init__(self, mode, grid=None):
        self.mode, self.grid = mode, grid

    def _act(self):
        if self.mode == "raise":
            raise Boom("hostile")
        if self.mode == "reenter-shared":
            self.grid.occ_signature()
        if self.mode == "reenter-exclusive":
            self.grid.set_name_rank([])
        return 1

    def __index__(self):
        return self._act()

    def __float__(self):
        return float(self._act())

    def __bool__(self):
        self._act()
        return True

    def __len__(self):
        self._act()
        return 1

    def __getitem__(self, i):
        self._act()
        if i > 0:
            raise IndexError
        return (1, 1, 0)


def junk(grid):
    return st.one_of(
        st.none(),
        st.integers(-(2**70), 2**70),
        st.sampled_from([2**31, -(2**31) - 1, 2**31 - 1, -(2**31), 0, -1, True, False]),
        st.floats(allow_nan=True, allow_infinity=True),
        st.text(max_size=3),
        st.binary(max_size=3),
        st.sampled_from([np.int64(3), np.float64(1.5), np.bool_(True), np.int32(-1), np.uint64(2**63)]),
        st.sampled_from(["raise", "reenter-shared", "reenter-exclusive", "plain"]).map(lambda m: Hostile(m, grid)),
        st.recursive(
            st.one_of(st.integers(-5, 12), st.none(), st.floats(-2, 2)),
            lambda inner: st.one_of(st.lists(inner, max_size=4), st.tuples(inner), st.tuples(inner, inner, inner),
                                    st.tuples(inner, inner), st.tuples(inner, inner, inner, inner)),
            max_leaves=12,
        ),
    )


def near_miss(value):
    """Small deformations of a well-formed value."""
    if isinstance(value, tuple):
        return st.sampled_from([list(value), value[:-1], value + (0,), tuple(float(x) if isinstance(x, int) else x for x in value)])
    if isinstance(value, list):
        if not value:
            return st.sampled_from([(), range(0), "", {}, set()])
        return st.sampled_from([tuple(value), value[:1], value * 2, [near for near in value[::-1]],
                                [list(v) if isinstance(v, tuple) else v for v in value], iter(value)])
    if isinstance(value, bool):
        return st.sampled_from([1, 0, "True", None])
    if isinstance(value, int):
        return st.sampled_from([value + 2**32, -value, float(value), str(value), 2**31 - 1, -(2**31)])
    if isinstance(value, float):
        return st.sampled_from([math.nan, math.inf, -value, str(value), 1e308, -0.0])
    return st.none()


@st.composite
def mutated_args(draw, method, grid):
    args = good_args()[method]
    out = []
    for a in args:
        choice = draw(st.integers(0, 9))
        if choice == 0:
            out.append(draw(junk(grid)))
        elif choice == 1:
            out.append(draw(near_miss(a)))
        else:
            out.append(a)
    return out


METHODS = [m for m in good_args() if m != "occ_signature"]

# The sanitizers' allocator cannot fail an allocation with MemoryError (it
# aborts the process instead), so sanitized runs leave out constructor calls
# whose tables would not fit in memory; plain runs keep them.
SANITIZED_MAX_CELLS = 2**26


def too_large_for_sanitizers(method, args):
    if not SANITIZED or method != "__new__":
        return False
    cells = 1
    for v in args[:3]:
        if isinstance(v, Hostile):
            v = 1  # its __index__ gives 1 when it does not raise
        if not isinstance(v, (int, np.integer)) or not -(2**31) <= v < 2**31:
            return False  # not converted to a size (fails or stays small)
        cells *= int(v)
    return cells > SANITIZED_MAX_CELLS


@pytest.fixture(scope="module")
def internal(internal_error):
    return internal_error


@pytest.mark.parametrize("method", METHODS)
@settings(max_examples=40 if SANITIZED else 120, deadline=None)
@given(data=st.data())
def test_fuzz_every_method(method, data, internal_error):
    g = make_grid()
    before = observe(g)
    args = data.draw(mutated_args(method, g))
    assume(not too_large_for_sanitizers(method, args))
    try:
        if method == "__new__":
            Grid(*args)
        else:
            getattr(g, method)(*args)
        failed = False
    except (*ALLOWED, internal_error, Boom):
        failed = True
    # no call leaves a borrow behind
    g.set_name_rank([(5, 2), (6, 1), (7, 0)])
    if failed and method not in ("route_boxes",):
        assert observe(g) == before


@pytest.mark.parametrize("method", METHODS)
def test_well_formed_calls_succeed(method):
    g = make_grid()
    args = good_args()[method]
    if method == "__new__":
        Grid(*args)
    else:
        getattr(g, method)(*args)


# ---------------------------------------------------------------------------
# Leaks


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


ERROR_CALLS = {
    "box_maze": [5, [(1, 2, 0)], [(9, 2, 0)], [], [], [], [], 2.0, 1.0, 0.5, [(0, 0)], 8, 1],
    "occ_init": [[(1, [(1, 2, 0), (1, 2)], [])], 1, 1],
    "flexgc": [[(1, [(1, 2, 0)], [])], 1, 1, [0, 0, 1, 1], 2, 3, []],
    "routes_init": [[(1, [(1, 2, 0)], [((1, 2, 0), [1, 2, 0])])]],
    "routes_update": [6, [(2, 3, 0)], "edges"],
    "set_termsets": [[(5, [[(1, 2, 0)], "x"])]],
    "set_worker_consts": [[9, 2**40], []],
    "set_name_rank": [[(5, 2), (6,)]],
    "route_boxes": [[(0, 0, 1, 1)], 8, 1, 1, False, 3, 2.0, 1.0, 0.5, 0.5, 2, 3, [False, 1], 2],
}


@pytest.mark.skipif(SANITIZED, reason="sanitizer allocators keep freed memory in quarantine")
def test_memory_does_not_grow_over_many_calls(internal_error):
    g = make_grid()
    good = good_args()
    calls = [(m, good[m]) for m in METHODS if m != "__new__"] + list(ERROR_CALLS.items())
    calls += [("route_boxes", [[(0, 0, 1, 1)], 0] + good["route_boxes"][2:])]  # gc = 0: internal error

    def run(rounds):
        for _ in range(rounds):
            for m, a in calls:
                try:
                    getattr(g, m)(*a)
                except (*ALLOWED, internal_error):
                    pass
            Grid(*good["__new__"])
            g.occ_signature()

    run(200)  # warm up caches and allocator pools
    pygc.collect()
    start = rss_bytes()
    run(2000)
    pygc.collect()
    grown = rss_bytes() - start
    assert grown < 8 * 1024 * 1024, f"resident memory grew by {grown} bytes"


def test_reference_counts_of_arguments_are_unchanged(internal_error):
    g = make_grid()
    good = good_args()
    for m, a in [(m, good[m]) for m in METHODS if m != "__new__"] + list(ERROR_CALLS.items()):
        # containers only: small ints and None are shared with the results
        objs = [x for x in a] + [y for x in a if isinstance(x, (list, tuple)) for y in x]
        objs = [o for o in objs if isinstance(o, (list, tuple, str))]
        before = [sys.getrefcount(o) for o in objs]
        for _ in range(50):
            try:
                getattr(g, m)(*a)
            except (*ALLOWED, internal_error):
                pass
        after = [sys.getrefcount(o) for o in objs]
        assert before == after, m


# ---------------------------------------------------------------------------
# Concurrency


def big_design(grid_size=96, n_nets=300, seed=3):
    import random

    rng = random.Random(seed)
    g = Grid(grid_size, grid_size, 2, [], [], [], [(0, 1, 1.0)])
    routes, terms = [], []
    for net in range(1, n_nets + 1):
        y = rng.randrange(grid_size)
        x0 = rng.randrange(grid_size - 20)
        cells = [(x, y, 0) for x in range(x0, x0 + rng.randint(5, 20))]
        routes.append((net, cells, list(zip(cells, cells[1:]))))
        terms.append((net, [[cells[0]], [cells[-1]]]))
    g.routes_init(routes)
    g.set_termsets(terms)
    g.set_worker_consts([], [])
    g.set_name_rank([(n, n) for n in range(1, n_nets + 1)])
    g.occ_init([(n, c, []) for n, c, _ in routes], 1, 1)
    boxes = [(gx, gy, gx + 1, gy + 1) for gx in range(0, 12, 4) for gy in range(0, 12, 4)]
    return g, boxes


def batch_args(boxes):
    return [boxes, 8, 1, 1, True, 4, 4.0, 2.0, 1.0, 0.9, 2, 3, [False, True], 2]


def test_hammering_one_grid_while_route_boxes_runs():
    g, boxes = big_design()
    probe_nets = [(1, [(2, 2, 0)], []), (2, [(3, 2, 0)], [])]
    flex_alone = g.flexgc(probe_nets, 1, 1, None, 1, 1, [])
    maze_alone = g.box_maze(1, [(0, 0, 1)], [(20, 20, 1)], [], [], [], [], 1.0, 1.0, 1.0, [(0, 0), (1, 1), (2, 2)], 8, False)
    sig_before = g.occ_signature()
    twin, _ = big_design()
    expected_result = twin.route_boxes(*batch_args(boxes))
    sig_after = twin.occ_signature()

    stop = threading.Event()
    problems = []
    counts = {"ok": 0, "busy": 0}

    def hammer(k):
        while not stop.is_set():
            try:
                choice = k % 4
                if choice == 0:
                    assert g.flexgc(probe_nets, 1, 1, None, 1, 1, []) == flex_alone
                elif choice == 1:
                    assert g.occ_signature() in (sig_before, sig_after)
                elif choice == 2:
                    assert g.box_maze(1, [(0, 0, 1)], [(20, 20, 1)], [], [], [], [], 1.0, 1.0, 1.0,
                                      [(0, 0), (1, 1), (2, 2)], 8, False) == maze_alone
                else:
                    g.set_name_rank([(n, n) for n in range(1, 301)])
                counts["ok"] += 1
            except RuntimeError as e:
                if str(e) not in ("Already borrowed", "Already mutably borrowed"):
                    problems.append(repr(e))
                counts["busy"] += 1
            except BaseException as e:  # noqa: B036
                problems.append(repr(e))
            k += 4

    threads = [threading.Thread(target=hammer, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    result = g.route_boxes(*batch_args(boxes))
    stop.set()
    for t in threads:
        t.join()
    assert not problems, problems[:5]
    assert result == expected_result
    assert g.occ_signature() == sig_after
    g.set_name_rank([])  # the borrow counter is back at 0


def test_separate_grids_on_separate_threads_match_alone():
    alone = []
    for seed in range(3):
        g, boxes = big_design(seed=seed)
        alone.append((g.route_boxes(*batch_args(boxes)), g.occ_signature()))
    together = [None] * 3

    def work(seed):
        g, boxes = big_design(seed=seed)
        together[seed] = (g.route_boxes(*batch_args(boxes)), g.occ_signature())

    threads = [threading.Thread(target=work, args=(s,)) for s in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert together == alone


# ---------------------------------------------------------------------------
# Hostile sizes and broken invariants


def test_huge_halos_and_limits_finish_quickly():
    g = make_grid()
    big = 2**31 - 1
    g.occ_init(good_args()["occ_init"][0], big, big)
    markers = g.flexgc(good_args()["flexgc"][0], big, big, None, big, 1, [False, True])
    assert markers  # every net covers the whole plane of its layer
    g.occ_init(good_args()["occ_init"][0], 1, 1)
    g.route_boxes([(0, 0, 1, 1)], 8, big, big, True, 3, 2.0, 1.0, 0.5, 0.5, big, big, [False], 2)
    g.route_boxes([(0, 0, 1, 1)], 8, -big, -big, True, 3, 2.0, 1.0, 0.5, 0.5, -big, -big, [False], 2)
    # a box of 2**64 gcells cannot list its corridor: a clean MemoryError
    with pytest.raises(MemoryError):
        g.route_boxes([(-(2**31), -(2**31), 2**31 - 1, 2**31 - 1)], 8, 1, 1, True, 2, 2.0, 1.0, 0.5, 0.5,
                      2, 3, [False], 2)
    g.set_name_rank([])


@pytest.mark.parametrize(
    "call, pattern",
    [
        (lambda g: g.box_maze(5, [(1, 2, 0)], [(9, 2, 0)], [], [], [], [], 1.0, 1.0, 1.0, [], 0, False), "gc"),
        (lambda g: g.route_boxes([(0, 0, 1, 1)], 0, 1, 1, True, 3, 1.0, 1.0, 1.0, 0.5, 2, 3, [], 2), "gc|division"),
        (lambda g: g.box_maze(5, [(1, 2, 0)], [(9, 2, 0)], [], [], [], [], math.nan, 1.0, 1.0, [], 8, False), "NaN|nan"),
    ],
)
def test_broken_invariants_are_internal_errors(call, pattern, internal_error):
    g = make_grid()
    before = observe(g)
    with pytest.raises(internal_error, match=pattern):
        call(g)
    assert observe(g) == before


def test_bad_via_rule_and_negative_cycle(internal_error):
    g = Grid(4, 1, 2, [], [], [], [(0, 5, 1.0)])
    with pytest.raises(internal_error, match="layer"):
        g.box_maze(1, [(0, 0, 0)], [(3, 0, 1)], [], [], [], [], 1.0, 1.0, 1.0, [], 4, False)
    g.occ_init([], 0, 0)  # still usable
    # the via is never offered from a via-blocked position
    g = Grid(4, 1, 2, [], [], [(0, 0)], [(0, 5, 1.0)])
    assert g.box_maze(1, [(0, 0, 0)], [(1, 0, 0)], [], [], [], [], 1.0, 1.0, 1.0, [], 4, False) == [(0, 0, 0), (1, 0, 0)]
    # a via rule with a large negative extra makes up-and-down cycles pay off
    g = Grid(3, 1, 2, [], [], [], [(0, 1, -10.0)])
    try:
        path = g.box_maze(1, [(0, 0, 0)], [(2, 0, 0)], [], [], [], [], 1.0, 1.0, 1.0, [], 4, False)
        assert path is None or path[0] == (0, 0, 0)
    except internal_error as e:
        assert "cycle" in str(e) or "predecessor" in str(e)
