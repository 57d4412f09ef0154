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
    """Random two-terminal nets; every terminal set lies on its route and
    inside one gcell. By default each net is an L shape with one via on two
    layers. With more layers a net climbs a via stack from its pin on layer 0
    to the layer of its x run and changes layer again for its y run; with
    `double_back` it then goes through another via stack and back over the
    end of its y run on another layer, so that it holds cells on two layers at
    the same positions and a reroute can keep every cell while its vias move.
    Except for the plain L shapes, routes are stored as the flow stores
    returned routes: cells sorted, each once (a via stack that comes back
    down through a layer passes a cell twice)."""

    def __init__(self, rng, size, n_nets, gc, n_supply=1, occ_halo=1, layers=2, via_extras=(1.0,),
                 occ_via_halo=None, double_back=False):
        self.size, self.gc, self.layers = size, gc, layers
        self.occ_halo = occ_halo
        self.occ_via_halo = occ_halo if occ_via_halo is None else occ_via_halo
        self.via_rules = [(z, z + 1, extra) for z, extra in zip(range(layers - 1), via_extras)]
        self.routes = {}
        self.termsets = []
        for net in range(n_nets):
            x0, y0 = rng.randrange(size), rng.randrange(size)
            x1 = min(size - 1, max(0, x0 + rng.randint(-2 * gc, 2 * gc)))
            y1 = min(size - 1, max(0, y0 + rng.randint(-2 * gc, 2 * gc)))
            if layers == 2 and not double_back:
                zx, zy = 0, 1
            else:
                zx, zy = rng.randrange(1, layers), rng.randrange(1, layers)
            cells = [(x0, y0, 0)]

            def to_layer(z):
                x, y, layer = cells[-1]
                while layer != z:
                    layer += 1 if z > layer else -1
                    cells.append((x, y, layer))

            def run(dx, dy, n):
                for _ in range(n):
                    x, y, layer = cells[-1]
                    cells.append((x + dx, y + dy, layer))

            to_layer(zx)
            run(1 if x1 > x0 else -1, 0, abs(x1 - x0))
            to_layer(zy)
            run(0, 1 if y1 > y0 else -1, abs(y1 - y0))
            if double_back and y1 != y0:
                to_layer(rng.choice([z for z in range(layers) if z != zy]))
                run(0, -1 if y1 > y0 else 1, rng.randint(1, min(gc, abs(y1 - y0))))
            edges = list(zip(cells, cells[1:]))
            self.routes[net] = (sorted(set(cells)) if layers > 2 or double_back else cells, edges)
            self.termsets.append((net, [self._terminal(cells, 0, 1), self._terminal(cells, -1, -1)]))
        self.supply = list(range(n_supply))
        self.ranks = [(net, (net * 7) % 5) for net in range(n_nets)]  # equal ranks occur

    def _terminal(self, cells, i, step):
        # The end cell, plus its route neighbour when both share a gcell.
        end, nxt = cells[i], cells[i + step]
        gcell = lambda c: (c[0] // self.gc, c[1] // self.gc)  # noqa: E731 - cells are non-negative
        return [end, nxt] if gcell(end) == gcell(nxt) and nxt != end else [end]

    def grid(self, routes=None):
        g = quorl_vozovid.Grid(self.size, self.size, self.layers, [], [], [], self.via_rules)
        routes = self.routes if routes is None else routes
        g.routes_init([(n, c, e) for n, (c, e) in routes.items()])
        g.set_termsets(self.termsets)
        g.set_worker_consts(self.supply, [])
        g.set_name_rank(self.ranks)
        g.occ_init([(n, c, via_cells(e)) for n, (c, e) in routes.items()], self.occ_halo, self.occ_via_halo)
        return g

    def boxes(self, phase=0):
        # 1x1-gcell boxes one gcell apart, shifted by the phase.
        n = self.size // self.gc
        ox, oy = phase % 2, (phase // 2) % 2
        return [(gx, gy, gx, gy) for gx in range(ox, n, 2) for gy in range(oy, n, 2)]


def batch_args(boxes, gc, n_threads, halo=1, ripup_all=False, maze_end_iter=3, layers=2):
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
        vertical=[z % 2 == 1 for z in range(layers)],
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


@settings(max_examples=60)
@given(
    seed=st.integers(0, 2**32 - 1),
    n_nets=st.integers(2, 20),
    halo=st.integers(0, 2),
    layers=st.integers(2, 4),
    via_extras=st.lists(st.sampled_from([0.0, 0.25, 0.5, 0.75, 1.0]), min_size=3, max_size=3),
    occ_via_halo=st.integers(0, 3),
    double_back=st.booleans(),
    ripup_all=st.booleans(),
    n_threads=st.sampled_from([1, 3]),
)
def test_drift_guard_holds_over_several_batches(seed, n_nets, halo, layers, via_extras, occ_via_halo, double_back,
                                                ripup_all, n_threads):
    # Via stacks and double-backs give reroutes that keep a net's cells and
    # move its vias; with a via halo unlike the wire halo that changes the
    # net's footprint, which the returned routes must carry.
    d = Design(random.Random(seed), size=24, n_nets=n_nets, gc=4, n_supply=seed % 2, layers=layers,
               via_extras=via_extras, occ_via_halo=occ_via_halo, double_back=double_back)
    routes = dict(d.routes)
    g = d.grid()
    for batch in range(8):
        out = g.route_boxes(**batch_args(d.boxes(batch), d.gc, n_threads, halo=halo, ripup_all=ripup_all,
                                         layers=layers))
        for net, cells, edges in out:
            g.routes_update(net, cells, edges)
            routes[net] = (cells, edges)
        assert g.occ_signature() == d.grid(routes).occ_signature(), f"occ drifted in batch {batch}"


def checkerboard(n_gcells, width, ox, oy):
    """Boxes of width x width gcells, one box apart in x and y, the pattern
    shifted by (ox, oy) gcells and clipped to the n_gcells x n_gcells die."""
    step, last = 2 * width, n_gcells - 1
    return [(max(0, gx), max(0, gy), min(last, gx + width - 1), min(last, gy + width - 1))
            for gx in range(ox - step, n_gcells, step) for gy in range(oy - step, n_gcells, step)
            if gx + width > 0 and gy + width > 0]


def test_drift_guard_holds_on_a_full_size_design_over_30_iterations():
    # Each iteration covers the die with four checkerboard batches of boxes
    # of one or two gcells, shifted from one iteration to the next.
    d = Design(random.Random(1), size=96, n_nets=100, gc=8, n_supply=2, occ_halo=1, layers=3, via_extras=(0.0, 0.5),
               occ_via_halo=2, double_back=True)
    n_gcells = d.size // d.gc
    routes = dict(d.routes)
    g = d.grid()
    vias_moved = 0
    for it in range(30):
        width = 1 + it % 2
        shift = (it // 2) % width
        for px, py in [(0, 0), (width, 0), (0, width), (width, width)]:
            boxes = checkerboard(n_gcells, width, shift + px, shift + py)
            out = g.route_boxes(**batch_args(boxes, d.gc, 4, ripup_all=it % 3 == 1, layers=d.layers))
            for net, cells, edges in out:
                vias_moved += cells == routes[net][0]
                g.routes_update(net, cells, edges)
                routes[net] = (cells, edges)
            assert g.occ_signature() == d.grid(routes).occ_signature(), f"occ drifted in iteration {it}"
    assert vias_moved, "no reroute kept a net's cells and moved its vias: the design no longer tests that"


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
