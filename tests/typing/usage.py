# A small typed use of the module; the test suite runs mypy over it.
from typing import Optional

from quorl_vozovid import Grid

Cell = tuple[int, int, int]

grid = Grid(8, 8, 2, [(0, 3, 3)], [(1, 0, 0, 7)], [(5, 5)], [(0, 1, 1.0)])
path: Optional[list[Cell]] = grid.box_maze(1, [(0, 0, 0)], [(7, 7, 1)], [], [], [], [], 1.0, 2.0, 0.5, [(0, 0)], 8, False)
if path is not None:
    first: Cell = path[0]
grid.routes_init([(1, [(0, 0, 0), (1, 0, 0)], [((0, 0, 0), (1, 0, 0))])])
grid.occ_init([(1, [(0, 0, 0), (1, 0, 0)], [])], 1, 1)
signature: int = grid.occ_signature()
for cells, layer, nets in grid.flexgc([(1, [(0, 0, 0)], [])], 1, 1, None, 2, 4, [False, True]):
    n: int = layer + len(cells) + len(nets)
for net, new_cells, edges in grid.route_boxes([(0, 0, 0, 0)], 8, 1, 1, False, 3, 1.0, 1.0, 0.0, 0.5, 2, 4, [False, True], 2):
    grid.routes_update(net, new_cells, edges)
