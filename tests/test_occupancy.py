"""The grid constructor's tables as the occupancy sees them, and occ_init /
occ_signature against a small reference of the footprint rule."""
import os
from collections import defaultdict

import pytest
from hypothesis import given, strategies as st

from quorl_vozovid import Grid

from conftest import empty_grid

M64 = (1 << 64) - 1


def reference_occ(nx, ny, nets, wire_halo, via_halo):
    occ = defaultdict(lambda: defaultdict(int))
    for net, cells, via in nets:
        via_keys = {(c[2] * ny + c[1]) * nx + c[0] for c in via}
        for ix, iy, layer in cells:
            h = via_halo if (layer * ny + iy) * nx + ix in via_keys else wire_halo
            for dx in range(-h, h + 1):
                for dy in range(-h, h + 1):
                    x, y = ix + dx, iy + dy
                    if 0 <= x < nx and 0 <= y < ny:
                        occ[(layer * ny + y) * nx + x][net] += 1
    return occ


def reference_signature(occ):
    s = 0
    for k, nets in occ.items():
        for n, c in nets.items():
            t = ((k & M64) * 1000003) ^ ((n & M64) * 2654435761) ^ ((c & 0xFFFFFFFF) * 40503)
            s = (s + ((t & M64) * 0x9E3779B97F4A7C15)) & M64
    return s


def signature_of(nx, ny, nets, wire_halo, via_halo):
    return reference_signature(reference_occ(nx, ny, nets, wire_halo, via_halo))


def occ_sig(nx, ny, nets, wire_halo, via_halo, nz=1):
    g = Grid(nx, ny, nz, [], [], [], [])
    g.occ_init(nets, wire_halo, via_halo)
    return g.occ_signature()


@pytest.mark.parametrize(
    "nets, wire_halo, via_halo, expected",
    [
        # one cell with halo 1: a 3x3 square of count 1
        ([(7, [(2, 2, 0)], [])], 1, 0, {(x, y): {7: 1} for x in (1, 2, 3) for y in (1, 2, 3)}),
        # neighbouring squares add up; nothing outside the grid
        (
            [(7, [(0, 0, 0), (1, 0, 0)], [])],
            1,
            0,
            {(0, 0): {7: 2}, (1, 0): {7: 2}, (0, 1): {7: 2}, (1, 1): {7: 2}, (2, 0): {7: 1}, (2, 1): {7: 1}},
        ),
        # a cell listed twice counts twice
        ([(7, [(2, 2, 0), (2, 2, 0)], [])], 0, 0, {(2, 2): {7: 2}}),
        # a via cell that is a route cell takes the via halo; other cells the wire halo
        ([(1, [(0, 0, 0), (4, 4, 0)], [(0, 0, 0)])], 0, 1, {(0, 0): {1: 1}, (1, 0): {1: 1}, (0, 1): {1: 1}, (1, 1): {1: 1}, (4, 4): {1: 1}}),
        # via cells that are not route cells add nothing; a negative halo covers nothing
        ([(1, [(2, 2, 0)], [(3, 3, 0)])], -1, 5, {}),
        # a net listed in two entries accumulates
        ([(1, [(2, 2, 0)], []), (1, [(2, 2, 0)], []), (2, [(2, 2, 0)], [])], 0, 0, {(2, 2): {1: 2, 2: 1}}),
        ([], 1, 1, {}),
    ],
)
def test_footprint_cases(nets, wire_halo, via_halo, expected):
    occ = {y * 5 + x: counts for (x, y), counts in expected.items()}
    assert occ_sig(5, 5, nets, wire_halo, via_halo) == reference_signature(occ)


def test_single_entry_signature_constant():
    g = Grid(1, 1, 1, [], [], [], [])
    g.occ_init([(1, [(0, 0, 0)], [])], 0, 0)
    assert g.occ_signature() == 9460491110153905662 == 0x834A6A8A7576E5FE


def test_empty_occ_signature_is_zero():
    g = empty_grid()
    assert g.occ_signature() == 0
    g.occ_init([(1, [(1, 1, 0)], [])], 2, 2)
    assert g.occ_signature() != 0
    g.occ_init([], 2, 2)
    assert g.occ_signature() == 0


def test_reinit_and_order_independence():
    nets = [(n, [(n % 7, n % 5, 0), ((n + 1) % 7, n % 5, 0)], []) for n in range(12)]
    g = empty_grid(7, 5)
    g.occ_init(nets, 1, 1)
    once = g.occ_signature()
    g.occ_init(nets, 1, 1)
    assert g.occ_signature() == once
    g.occ_init(nets[::-1], 1, 1)
    assert g.occ_signature() == once


def test_layers_outside_the_grid_are_stored_under_the_plain_index():
    # layer 3 on a one-layer grid is not rejected and is keyed by the formula
    nets = [(4, [(1, 1, 3), (-2, 1, 0)], [])]
    assert occ_sig(5, 5, nets, 1, 1) == signature_of(5, 5, nets, 1, 1)


cells = st.tuples(st.integers(-3, 9), st.integers(-3, 9), st.integers(-1, 2))
nets_strategy = st.lists(
    st.tuples(st.integers(-3, 6), st.lists(cells, max_size=8), st.lists(cells, max_size=3)), max_size=6
)


@given(nets=nets_strategy, wire_halo=st.integers(-1, 3), via_halo=st.integers(-1, 3),
       nx=st.integers(0, 8), ny=st.integers(0, 8))
def test_signature_matches_reference(nets, wire_halo, via_halo, nx, ny):
    # cell index keys wrap and may coincide for cells outside the grid; the
    # reference reproduces the same keys
    assert occ_sig(nx, ny, nets, wire_halo, via_halo, nz=3) == signature_of(nx, ny, nets, wire_halo, via_halo)


class TestConstructor:
    @pytest.mark.parametrize("nx, ny, nz", [(0, 5, 5), (5, 0, 1), (-1, -1, 1), (-2, 3, -1), (3, 3, 0)])
    def test_degenerate_sizes_build(self, nx, ny, nz):
        Grid(nx, ny, nz, [(0, 0, 0)], [(0, 0, 0, 1)], [(0, 0)], [(0, 1, 1.0)])

    @pytest.mark.parametrize("nx, ny, nz", [(1000, 1000, -1), (-1000, 1000, 1), (2**31 - 1, 2**31 - 1, 2**31 - 1)])
    def test_capacity_overflow(self, internal_error, nx, ny, nz):
        with pytest.raises(internal_error, match="^capacity overflow$"):
            Grid(nx, ny, nz, [], [], [], [])

    @pytest.mark.parametrize(
        "nx, ny, nz",
        [
            (2**31 - 1, 2**31 - 1, 2),
            # a real failed allocation; AddressSanitizer aborts on those instead of throwing
            pytest.param(2**20, 2**20, 1, marks=pytest.mark.skipif(
                bool(os.environ.get("QV_SANITIZED")), reason="sanitizer allocator aborts on out-of-memory")),
        ],
    )
    def test_too_large_to_allocate_is_memory_error(self, nx, ny, nz):
        with pytest.raises(MemoryError):
            Grid(nx, ny, nz, [], [], [], [])
        empty_grid()  # the process goes on

    def test_table_entry_shapes(self):
        with pytest.raises(ValueError, match="^expected tuple of length 4, but got tuple of length 3$"):
            Grid(4, 3, 2, [], [(0, 1, 1)], [], [])
        with pytest.raises(TypeError, match="^argument 'blocked': 'int' object cannot be cast as 'Sequence'$"):
            Grid(4, 3, 2, 5, [], [], [])
        # out-of-range entries are skipped silently
        Grid(4, 3, 2, [(2, 0, 0), (0, 4, 0), (-1, 0, 0)], [(5, 0, 0, 1)], [(99, 99)], [(7, 9, 0.5)])


def _wire(net, x0, y0, z, length, along_x, via_every=0):
    cells = [(x0 + i, y0, z) if along_x else (x0, y0 + i, z) for i in range(length)]
    via = cells[::via_every] if via_every else []
    return (net, cells, via)


# The map stores the cells of a grid's layers densely, by square tiles of 32
# cells, and every other index (a layer below 0 or beyond the dense range of
# 64 layers) beside them: footprints that cross tile borders and layers on
# both sides of those ranges must count exactly as the plain rule.
EDGE_DESIGNS = {
    "tile borders": (70, 70, [_wire(1, 25, 31, 0, 45, True, 7), _wire(2, 31, 20, 0, 50, False, 5),
                              _wire(3, 63, 60, 1, 9, True), _wire(1, 32, 32, 1, 3, False)], 2, 3),
    "layers outside the dense range": (40, 40, [_wire(5, 3, 3, z, 6, True, 2) for z in (63, 64, 65, 200, -1, -7)]
                                       + [_wire(6, 5, 2, 64, 4, False)], 1, 2),
    "off-plane route cells": (40, 33, [_wire(7, -3, 32, 0, 8, True), _wire(8, 39, -2, 2, 6, False)], 2, 1),
}


@pytest.mark.parametrize("nx, ny, nets, wire_halo, via_halo", EDGE_DESIGNS.values(), ids=EDGE_DESIGNS.keys())
def test_dense_edges_match_reference(nx, ny, nets, wire_halo, via_halo):
    assert occ_sig(nx, ny, nets, wire_halo, via_halo, nz=4) == signature_of(nx, ny, nets, wire_halo, via_halo)
