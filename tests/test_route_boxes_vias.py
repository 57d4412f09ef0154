"""Grid.route_boxes: reroutes that keep a net's cells but move its vias.

The occupancy footprint gives a net's via cells the via halo and its other
cells the wire halo, so such a reroute changes the footprint, and the box's
delta carries that change. When the box is accepted, the net must come back
with its new edges: after routes_update of every returned entry, occ equals
a fresh occ_init of the routes. A net whose cells and via cells both stayed
is not returned, and a via change alone does not make a box accepted.

Every grid here has two layers, gcells of 4x4 cells, one via rule with
extra 0.5 and the occupancy halos wire 0 / via 1. The nets keep well apart,
so no box sees a marker and a box is accepted exactly when some net's cells
changed.
"""

import pytest

import quorl_vozovid
from test_route_boxes import via_cells

GC = 4
WIRE_HALO, VIA_HALO = 0, 1


def path(*cells):
    return list(zip(cells, cells[1:]))


def net(edges, pins):
    """A stored route: the cells of its edges, sorted, each once."""
    return sorted({c for e in edges for c in e}), edges, [[p] for p in pins]


# Four pins on a 2x2 square over two layers, stored as the path A-C-D-B with
# a via at both positions. The reroute joins A to B on layer 0, C by a via
# from A, then D along layer 1 from C (cheaper than a second via): the same
# four cells, the via at (2, 1) gone.
A, B, C, D = (1, 1, 0), (2, 1, 0), (1, 1, 1), (2, 1, 1)
VIA_DROPPED = net(path(A, C, D, B), [A, B, C, D])
VIA_DROPPED_NEW = (sorted([A, B, C, D]), path(A, B) + [(A, C), (C, D)])

# Stored with a detour; the straightened reroute changes its cells, which
# makes its box accepted.
DETOUR = net(path((5, 5, 0), (6, 5, 0), (6, 6, 0), (6, 7, 0), (5, 7, 0)), [(5, 5, 0), (5, 7, 0)])
DETOUR_NEW = ([(5, 5, 0), (5, 6, 0), (5, 7, 0)], path((5, 5, 0), (5, 6, 0), (5, 7, 0)))

# Stored with its edges reversed; the reroute lists them forwards: other
# edges, the same cells and no vias.
REVERSED = net(path((3, 5, 0), (2, 5, 0), (1, 5, 0)), [(1, 5, 0), (3, 5, 0)])

# On a 16x8 grid with the boxes x 0..3 and x 8..11: a net with a detour in
# the first box and, in the second, the via square of VIA_DROPPED entered
# from the left, stored as ...-(8,1,0)-A2-C2-D2-B2.
A2, B2, C2, D2 = (9, 1, 0), (10, 1, 0), (9, 1, 1), (10, 1, 1)
ROW = [(x, 1, 0) for x in range(3, 9)]
TWO_BOXES = net(path((1, 1, 0), (1, 2, 0), (2, 2, 0), (2, 1, 0), *ROW) + path(ROW[-1], A2, C2, D2, B2),
                [(1, 1, 0), B2, C2, D2])
TWO_BOXES_CELLS = sorted({(x, 1, 0) for x in range(1, 11)} | {C2, D2})
STRAIGHT_START = path((3, 1, 0), (2, 1, 0), (1, 1, 0))
DETOUR_2 = net(path((9, 5, 0), (10, 5, 0), (10, 6, 0), (10, 7, 0), (9, 7, 0)), [(9, 5, 0), (9, 7, 0)])
DETOUR_2_NEW = ([(9, 5, 0), (9, 6, 0), (9, 7, 0)], path((9, 5, 0), (9, 6, 0), (9, 7, 0)))

SMALL = (8, 8, [(0, 0, 1, 1)])
WIDE = (16, 8, [(0, 0, 0, 1), (2, 0, 2, 1)])

CASES = {
    "via dropped, box accepted by another net": (
        SMALL, {1: VIA_DROPPED, 2: DETOUR}, {1: VIA_DROPPED_NEW, 2: DETOUR_NEW}),
    "via dropped alone: box not accepted": (SMALL, {1: VIA_DROPPED}, {}),
    "only the edges changed: not returned": (SMALL, {1: REVERSED, 2: DETOUR}, {2: DETOUR_NEW}),
    "cells changed in one box, via dropped in the other": (
        WIDE,
        {1: TWO_BOXES, 2: DETOUR_2},
        {1: (TWO_BOXES_CELLS, path(*ROW) + STRAIGHT_START + path(ROW[-1], A2, B2) + [(A2, C2), (C2, D2)]),
         2: DETOUR_2_NEW}),
    "cells changed in one box, via dropped in a box not accepted": (
        WIDE, {1: TWO_BOXES}, {1: (TWO_BOXES_CELLS, path(*ROW) + path(ROW[-1], A2, C2, D2, B2) + STRAIGHT_START)}),
}


def occ_signature_of(nx, ny, routes):
    g = quorl_vozovid.Grid(nx, ny, 2, [], [], [], [])
    g.occ_init([(n, c, via_cells(e)) for n, (c, e) in routes.items()], WIRE_HALO, VIA_HALO)
    return g.occ_signature()


@pytest.mark.parametrize("n_threads", [1, 3])
@pytest.mark.parametrize("case", list(CASES))
def test_accepted_box_returns_nets_whose_vias_moved(case, n_threads):
    (nx, ny, boxes), nets, expected = CASES[case]
    g = quorl_vozovid.Grid(nx, ny, 2, [], [], [], [(0, 1, 0.5)])
    g.routes_init([(n, c, e) for n, (c, e, _) in nets.items()])
    g.set_termsets([(n, pins) for n, (_, _, pins) in nets.items()])
    g.set_worker_consts([], [])
    g.set_name_rank([])
    g.occ_init([(n, c, via_cells(e)) for n, (c, e, _) in nets.items()], WIRE_HALO, VIA_HALO)

    out = g.route_boxes(boxes, GC, 0, 0, True, 3, 8.0, 4.0, 2.0, 0.9, 1, 3, [False, True], n_threads)

    assert out == [(n, cells, edges) for n, (cells, edges) in sorted(expected.items())]
    routes = {n: (c, e) for n, (c, e, _) in nets.items()}
    for n, cells, edges in out:
        g.routes_update(n, cells, edges)
        routes[n] = (cells, edges)
    assert g.occ_signature() == occ_signature_of(nx, ny, routes)
