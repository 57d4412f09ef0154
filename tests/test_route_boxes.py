"""Grid.route_boxes: thread independence, the drift guard, borrowing while a
batch runs, and failures that must leave occ unchanged."""

import random
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quorl_vozovid

VIA_RULES = [(0, 1, 1.0)]


def via_cells(edges):
    out, seen = [], set()
    for a, b in edges:
        if a[:2] == b[:2] and a[2] != b[2]:
            for c in (a, b):
                if c not in seen:
                    seen.add(c)
                    out.append(c)
    return out


class Design:
    """Random two-terminal nets routed as L shapes with one via; every
    terminal set lies on its route and inside one gcell."""

    def __init__(self, rng, size, n_nets, gc, n_supply=1, occ_halo=1):
        self.size, self.gc, self.occ_halo = size, gc, occ_halo
        self.routes = {}
        self.termsets = []
        for net in range(n_nets):
            x0, y0 = rng.randrange(size), rng.randrange(size)
            x1 = min(size - 1, max(0, x0 + rng.randint(-2 * gc, 2 * gc)))
            y1 = min(size - 1, max(0, y0 + rng.randint(-2 * gc, 2 * gc)))
            cells = [(x0, y0, 0)]
            while cells[-1][0] != x1:
                x, y, _ = cells[-1]
                cells.append((x + (1 if x1 > x else -1), y, 0))
            cells.append((cells[-1][0], cells[-1][1], 1))
            while cells[-1][1] != y1:
                x, y, _ = cells[-1]
                cells.append((x, y + (1 if y1 > y else -1), 1))
            edges = list(zip(cells, cells[1:]))
            self.routes[net] = (cells, edges)
            self.termsets.append((net, [self._terminal(cells, 0, 1), self._terminal(cells, -1, -1)]))
        self.supply = list(range(n_supply))
        self.ranks = [(net, (net * 7) % 5) for net in range(n_nets)]  # equal ranks occur

    def _terminal(self, cells, i, step):
        # The end cell, plus its route neighbour when both share a gcell.
        end, nxt = cells[i], cells[i + step]
        gcell = lambda c: (c[0] // self.gc, c[1] // self.gc)  # noqa: E731 - cells are non-negative
        return [end, nxt] if gcell(end) == gcell(nxt) and nxt != end else [end]

    def grid(self, routes=None):
        g = quorl_vozovid.Grid(self.size, self.size, 2, [], [], [], VIA_RULES)
        routes = self.routes if routes is None else routes
        g.routes_init([(n, c, e) for n, (c, e) in routes.items()])
        g.set_termsets(self.termsets)
        g.set_worker_consts(self.supply, [])
        g.set_name_rank(self.ranks)
        g.occ_init([(n, c, via_cells(e)) for n, (c, e) in routes.items()], self.occ_halo, self.occ_halo)
        return g

    def boxes(self, phase=0):
        # 1x1-gcell boxes one gcell apart, shifted by the phase.
        n = self.size // self.gc
        ox, oy = phase % 2, (phase // 2) % 2
        return [(gx, gy, gx, gy) for gx in range(ox, n, 2) for gy in range(oy, n, 2)]


def batch_args(boxes, gc, n_threads, halo=1, ripup_all=False, maze_end_iter=3):
    return dict(
        boxes=boxes,
        gc=gc,
        wire_halo=halo,
        via_halo=halo,
        ripup_all=ripup_all,
        maze_end_iter=maze_end_iter,
        gg_drc=8.0,
        gg_marker=4.0,
        gg_fixed=2.0,
        marker_decay=0.9,
        prl_halo=2,
        prl_len=3,
        vertical=[False, True],
        n_threads=n_threads,
    )


@pytest.fixture(scope="module")
def design():
    return Design(random.Random(5), size=48, n_nets=90, gc=6)


@pytest.mark.parametrize("ripup_all", [False, True])
def test_result_and_occ_do_not_depend_on_thread_count(design, ripup_all):
    outcomes = []
    for n_threads in (0, 1, 2, 8, 1):
        g = design.grid()
        out = g.route_boxes(**batch_args(design.boxes(), design.gc, n_threads, ripup_all=ripup_all))
        outcomes.append((out, g.occ_signature()))
    assert outcomes[0][0], "the batch must change some nets"
    assert [net for net, _, _ in outcomes[0][0]] == sorted({net for net, _, _ in outcomes[0][0]})
    assert all(o == outcomes[0] for o in outcomes)


def test_empty_batch_and_batch_without_accepted_boxes(design):
    g = design.grid()
    sig = g.occ_signature()
    assert g.route_boxes(**batch_args([], design.gc, 4)) == []
    # A budget of zero reroutes accepts nothing.
    assert g.route_boxes(**batch_args(design.boxes(), design.gc, 4, maze_end_iter=0)) == []
    assert g.occ_signature() == sig


@settings(max_examples=25)
@given(
    seed=st.integers(0, 2**32 - 1),
    n_nets=st.integers(2, 14),
    halo=st.integers(0, 2),
    ripup_all=st.booleans(),
    n_threads=st.sampled_from([1, 3]),
)
def test_drift_guard_holds_over_several_batches(seed, n_nets, halo, ripup_all, n_threads):
    d = Design(random.Random(seed), size=24, n_nets=n_nets, gc=4, n_supply=seed % 2)
    routes = dict(d.routes)
    g = d.grid()
    for phase in range(3):
        out = g.route_boxes(**batch_args(d.boxes(phase), d.gc, n_threads, halo=halo, ripup_all=ripup_all))
        for net, cells, edges in out:
            g.routes_update(net, cells, edges)
            routes[net] = (cells, edges)
        assert g.occ_signature() == d.grid(routes).occ_signature()


def test_borrow_conflicts_while_a_batch_runs_and_other_grids_work():
    d = Design(random.Random(9), size=80, n_nets=600, gc=8)
    g, other = d.grid(), quorl_vozovid.Grid(4, 4, 1, [], [], [], [])
    other.occ_init([(1, [(0, 0, 0)], [])], 1, 1)
    other_sig = other.occ_signature()
    started = threading.Event()

    def batch():
        started.set()
        g.route_boxes(**batch_args(d.boxes(), d.gc, 1, ripup_all=True))

    worker = threading.Thread(target=batch)
    worker.start()
    started.wait()
    seen = None
    while worker.is_alive():
        try:
            g.occ_signature()
        except RuntimeError as e:
            seen = str(e)
            break
    assert seen == "Already mutably borrowed", "the batch ended before a conflict could be seen"
    with pytest.raises(RuntimeError) as exc:
        g.routes_update(0, [], [])
    assert str(exc.value) == "Already borrowed"
    assert worker.is_alive()
    assert other.occ_signature() == other_sig
    assert other.box_maze(1, [(0, 0, 0)], [(3, 0, 0)], [], [], [], [], 1.0, 1.0, 1.0, [], 4, True) == [
        (0, 0, 0),
        (1, 0, 0),
        (2, 0, 0),
        (3, 0, 0),
    ]
    worker.join()
    g.occ_signature()  # released again


@pytest.mark.parametrize("n_threads", [1, 4])
def test_gc_zero_is_an_internal_error_that_leaves_occ_unchanged(design, internal_error, n_threads):
    g = design.grid()
    sig = g.occ_signature()
    # ripup_all tests every multi-terminal net against each box, so the
    # division by gc happens at once.
    with pytest.raises(internal_error, match="division by zero"):
        g.route_boxes(**batch_args(design.boxes(), 0, n_threads, ripup_all=True))
    assert g.occ_signature() == sig
    # The Grid is still usable and gives what a fresh one gives.
    out = g.route_boxes(**batch_args(design.boxes(), design.gc, n_threads))
    fresh = design.grid()
    assert out == fresh.route_boxes(**batch_args(design.boxes(), design.gc, n_threads))
    assert g.occ_signature() == fresh.occ_signature()


def test_box_too_large_to_enumerate_is_a_memory_error(design):
    g = design.grid()
    sig = g.occ_signature()
    huge = (-(2**31), -(2**31), 2**31 - 1, 2**31 - 1)
    with pytest.raises(MemoryError):
        g.route_boxes(**batch_args(design.boxes()[:3] + [huge], design.gc, 2))
    assert g.occ_signature() == sig


def parallel_pair():
    """Two pinned straight nets on neighbouring rows: their markers cannot go
    away, so each is rerouted until its reroute budget is used up."""
    a = [(x, 5, 0) for x in range(2, 13)]
    b = [(x, 6, 0) for x in range(2, 13)]
    routes = {1: (a, list(zip(a, a[1:]))), 2: (b, list(zip(b, b[1:])))}
    termsets = [(1, [[a[0]], [a[-1]]]), (2, [[b[0]], [b[-1]]])]
    ranks = [(1, 0), (2, 1)]

    def grid(routes):
        g = quorl_vozovid.Grid(16, 16, 2, [], [], [], VIA_RULES)
        g.routes_init([(n, c, e) for n, (c, e) in routes.items()])
        g.set_termsets(termsets)
        g.set_worker_consts([], [])
        g.set_name_rank(ranks)
        g.occ_init([(n, c, via_cells(e)) for n, (c, e) in routes.items()], 1, 1)
        return g

    return routes, grid, [(0, 0, 1, 1)], 8


def small_design():
    d = Design(random.Random(11), size=24, n_nets=12, gc=4)
    return dict(d.routes), d.grid, d.boxes(), d.gc


@pytest.mark.parametrize("make", [parallel_pair, small_design])
@pytest.mark.parametrize("ripup_all", [False, True])
def test_huge_reroute_budget_finishes_and_keeps_the_drift_guard(make, ripup_all):
    routes, grid, boxes, gc = make()
    g = grid(routes)
    for n_threads in (1, 3):
        args = batch_args(boxes, gc, n_threads, ripup_all=ripup_all, maze_end_iter=2**31 - 1)
        args["marker_decay"] = 0.5
        out = g.route_boxes(**args)
        for net, cells, edges in out:
            g.routes_update(net, cells, edges)
            routes[net] = (cells, edges)
        assert g.occ_signature() == grid(routes).occ_signature()
