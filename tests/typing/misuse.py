# Calls that the stub must reject.
from quorl_vozovid import Cell  # only Grid exists at run time
from quorl_vozovid import Grid

grid = Grid(8, 8, 2, [], [], [], [])
grid.occ_init([(1, [(0, 0, 0)], [])], 1)
grid.box_maze("net", [], [], [], [], [], [], 1.0, 1.0, 1.0, [], 8, False)
x: str = grid.occ_signature()


class MyGrid(Grid):  # Grid cannot be subclassed at run time
    pass
