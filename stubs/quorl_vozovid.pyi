"""Type information for the quorl_vozovid extension module."""
from collections.abc import Sequence
from typing import Optional, SupportsFloat, SupportsIndex, TypeAlias, final

__all__ = ["Grid"]

# Names for the shapes below. They exist only in this stub, so they are
# private: the module itself exports nothing but Grid.

_Cell: TypeAlias = tuple[int, int, int]
"""(ix, iy, layer)"""
_Edge: TypeAlias = tuple[_Cell, _Cell]
_GCell: TypeAlias = tuple[int, int]
"""(gx, gy)"""
_Box: TypeAlias = tuple[int, int, int, int]
"""(gx0, gy0, gx1, gy1), inclusive gcell rectangle"""
_Region: TypeAlias = tuple[int, int, int, int]
"""(x0, y0, x1, y1), inclusive cell rectangle"""
_Int: TypeAlias = SupportsIndex
_Float: TypeAlias = SupportsFloat | SupportsIndex
_Marker: TypeAlias = tuple[list[_Cell], int, list[int]]
"""(cells, layer, nets)"""
_NetRoute: TypeAlias = tuple[int, list[_Cell], list[_Edge]]
"""(net, cells, edges)"""

@final
class Grid:
    def __new__(
        cls,
        nx: _Int,
        ny: _Int,
        nz: _Int,
        blocked: Sequence[tuple[int, int, int]],
        pad_owner: Sequence[tuple[int, int, int, int]],
        via_blocked: Sequence[tuple[int, int]],
        via_index: Sequence[tuple[int, int, float]],
    ) -> Grid: ...
    def box_maze(
        self,
        net: _Int,
        starts: Sequence[_Cell],
        goals: Sequence[_Cell],
        hard: Sequence[_Cell],
        route_shape: Sequence[_Cell],
        marker_pos: Sequence[_Cell],
        fixed: Sequence[_Cell],
        gg_drc: _Float,
        gg_marker: _Float,
        gg_fixed: _Float,
        corridor: Sequence[_GCell],
        gc: _Int,
        use_occ: bool,
    ) -> Optional[list[_Cell]]: ...
    def occ_init(self, nets: Sequence[tuple[int, Sequence[_Cell], Sequence[_Cell]]], wire_halo: _Int, via_halo: _Int) -> None: ...
    def occ_signature(self) -> int: ...
    def flexgc(
        self,
        nets: Sequence[tuple[int, Sequence[_Cell], Sequence[_Cell]]],
        wire_halo: _Int,
        via_halo: _Int,
        region: Optional[_Region],
        prl_halo: _Int,
        prl_len: _Int,
        vertical: Sequence[bool],
    ) -> list[_Marker]: ...
    def routes_init(self, nets: Sequence[tuple[int, Sequence[_Cell], Sequence[_Edge]]]) -> None: ...
    def routes_update(self, net: _Int, cells: Sequence[_Cell], edges: Sequence[_Edge]) -> None: ...
    def set_termsets(self, termsets: Sequence[tuple[int, Sequence[Sequence[_Cell]]]]) -> None: ...
    def set_worker_consts(self, supply: Sequence[int], obstacles: Sequence[_Cell]) -> None: ...
    def set_name_rank(self, ranks: Sequence[tuple[int, int]]) -> None: ...
    def route_boxes(
        self,
        boxes: Sequence[_Box],
        gc: _Int,
        wire_halo: _Int,
        via_halo: _Int,
        ripup_all: bool,
        maze_end_iter: _Int,
        gg_drc: _Float,
        gg_marker: _Float,
        gg_fixed: _Float,
        marker_decay: _Float,
        prl_halo: _Int,
        prl_len: _Int,
        vertical: Sequence[bool],
        n_threads: _Int,
    ) -> list[_NetRoute]: ...
