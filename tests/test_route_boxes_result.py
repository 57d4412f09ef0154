"""Grid.route_boxes: the returned entries when an edge ends off the entry's
cells or the values are far apart.

The result shares one tuple per cell between an entry's cells and its edges
and one int object per value; these cases reach the ends and values that
cannot be shared that way. One net on an 8x16 grid of two layers, gcells of
4x4 cells, the box (0, 0, 1, 1) over x and y 0..7; its stored detour inside
the box is straightened, while the stored edges that leave the box stay.
"""

import pytest

import quorl_vozovid


def path(*cells):
    return list(zip(cells, cells[1:]))


DETOUR = [(5, 5, 0), (6, 5, 0), (6, 6, 0), (6, 7, 0), (5, 7, 0)]
STRAIGHT = [(5, 5, 0), (5, 6, 0), (5, 7, 0)]
RETRACED = [((5, 7, 0), (5, 6, 0)), ((5, 6, 0), (5, 5, 0))]
LEAVING = ((5, 7, 0), (5, 8, 0))  # (5, 8, 0) is not one of the stored cells
FAR = (5, 9, 400000)  # a stored cell on a layer far above the grid's

CASES = {
    "edge end off the cells": (
        1000000, sorted(DETOUR), path(*DETOUR) + [LEAVING],
        (STRAIGHT, [LEAVING] + RETRACED)),
    "values too far apart for one table": (
        7, sorted(DETOUR) + [FAR], path(*DETOUR) + [LEAVING, ((5, 8, 0), FAR)],
        (STRAIGHT + [FAR], [LEAVING, ((5, 8, 0), FAR)] + RETRACED)),
    "stored cells out of order": (
        -3, DETOUR[::-1], path(*DETOUR),
        (STRAIGHT, path(*STRAIGHT))),
}


@pytest.mark.parametrize("case", list(CASES))
def test_entry_with_ends_and_values_that_are_not_shared(case):
    net, cells, edges, (want_cells, want_edges) = CASES[case]
    g = quorl_vozovid.Grid(8, 16, 2, [], [], [], [(0, 1, 0.5)])
    g.routes_init([(net, cells, edges)])
    g.set_termsets([(net, [[(5, 5, 0)], [(5, 7, 0)]])])
    g.set_worker_consts([], [])
    g.set_name_rank([])
    g.occ_init([(net, cells, [])], 0, 1)

    out = g.route_boxes([(0, 0, 1, 1)], 4, 0, 0, True, 3, 8.0, 4.0, 2.0, 0.9, 1, 3, [False, True], 1)

    assert out == [(net, want_cells, want_edges)]
