"""Type information for the quorl_vozovid extension module."""
from collections.abc import Sequence
from typing import Optional, SupportsFloat, SupportsIndex, TypeAlias



__all__ = ["Grid"]

Cell: TypeAlias = tuple[int, int, int]
"""(ix, iy, layer)"""
Edge: TypeAlias = tuple[Cell, Cell]
GCell: TypeAlias = tuple[int, int]
"""(gx, gy)"""
Box: TypeAlias = tuple[int, int, int, int]
"""(gx0, gy0, gx1, gy1), inclusive gcell rectangle"""
Region: TypeAlias = tuple[int, int, int, int]
"""(x0, y0, x1, y1), inclusive cell rectangle"""
Int: TypeAlias = SupportsIndex
Float: TypeAlias = SupportsFloat | SupportsIndex
Marker: TypeAlias = tuple[list[Cell], int, list[int]]
"""(cells, layer, nets)"""
NetRoute: TypeAlias = tuple[int, list[Cell], list[Edge]]
"""(net, cells, edges)"""

class Grid:
    def __new__(
        cls,
        nx: Int,
        ny: Int,
        nz: Int,
        blocked: Sequence[tuple[int, int, int]],
        pad_owner: Sequence[tuple[int, int, int, int]],
        via_blocked: Sequence[tuple[int, int]],
        via_index: Sequence[tuple[int, int, float]],
    ) -> Grid: ...
    def box_maze(
        self,
        net: Int,
        starts: Sequence[Cell],
        goals: Sequence[Cell],
        hard: Sequence[Cell],
        route_shape: Sequence[Cell],
        marker_pos: Sequence[Cell],
        fixed: Sequence[Cell],
        gg_drc: Float,
        gg_marker: Float,
        gg_fixed: Float,
        corridor: Sequence[GCell],
        gc: Int,
        use_occ: bool,
    ) -> Optional[list[Cell]]: ...
    def occ_init(self, nets: Sequence[tuple[int, Sequence[Cell], Sequence[Cell]]], wire_halo: Int, via_halo: Int) -> None: ...
    def occ_signature(self) -> int: ...
    def flexgc(
        self,
        nets: Sequence[tuple[int, Sequence[Cell], Sequence[Cell]]],
        wire_halo: Int,
        via_halo: Int,
        region: Optional[Region],
        prl_halo: Int,
        prl_len: Int,
        vertical: Sequence[bool],
    ) -> list[Marker]: ...
    def routes_init(self, nets: Sequence[tuple[int, Sequence[Cell], Sequence[Edge]]]) -> None: ...
    def routes_update(self, net: Int, cells: Sequence[Cell], edges: Sequence[Edge]) -> None: ...
    def set_termsets(self, termsets: Sequence[tuple[int, Sequence[Sequence[Cell]]]]) -> None: ...
    def set_worker_consts(self, supply: Sequence[int], obstacles: Sequence[Cell]) -> None: ...
    def set_name_rank(self, ranks: Sequence[tuple[int, int]]) -> None: ...
    def route_boxes(
        self,
        boxes: Sequence[Box],
        gc: Int,
        wire_halo: Int,
        via_halo: Int,
        ripup_all: bool,
        maze_end_iter: Int,
        gg_drc: Float,
        gg_marker: Float,
        gg_fixed: Float,
        marker_decay: Float,
        prl_halo: Int,
        prl_len: Int,
        vertical: Sequence[bool],
        n_threads: Int,
    ) -> list[NetRoute]: ...
