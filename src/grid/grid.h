// The routing grid: geometry, per-cell tables and via rules, fixed at
// construction and read by every engine.
#pragma once

#include <cstdint>
#include <vector>

#include "grid/types.h"

namespace qv {

struct ViaRule {
    int32_t layer_a = 0, layer_b = 0;
    double extra = 0.0;
};

// Bits of Grid::cell_bits, so that one byte answers the common questions
// about a cell.
inline constexpr uint8_t kCellBlocked = 1;  // blocked for every net
inline constexpr uint8_t kCellPad = 2;      // pad_owner names a net (is not negative)
inline constexpr uint8_t kCellNoVia = 4;    // its plane position is in via_blocked (on every layer)

struct Grid {
    int32_t nx = 0, ny = 0, nz = 0;
    int64_t plane = 0;    // nx * ny
    int64_t ncells = 0;   // nx * ny * nz
    std::vector<uint8_t> cell_bits;   // kCell* bits; by cell index
    std::vector<int32_t> pad_owner;   // owning net, negative = none; by cell index
    std::vector<ViaRule> via_index;   // in the order given
    HashSet<PlaneIndex> via_blocked;  // plane indices where no via may be placed

    bool in_grid(int32_t ix, int32_t iy, int32_t layer) const {
        return ix >= 0 && ix < nx && iy >= 0 && iy < ny && layer >= 0 && layer < nz;
    }
    bool in_grid(const Cell& c) const { return in_grid(c.ix, c.iy, c.layer); }
    bool in_plane(int64_t ix, int64_t iy) const { return ix >= 0 && ix < nx && iy >= 0 && iy < ny; }
    CellIndex index(const Cell& c) const { return cell_index(nx, ny, c); }
    CellIndex index(int32_t ix, int32_t iy, int32_t layer) const { return cell_index(nx, ny, ix, iy, layer); }
    PlaneIndex plane_index(int32_t ix, int32_t iy) const { return qv::plane_index(nx, ix, iy); }

    // Open for net n: not blocked and not owned by another net. Cell must lie
    // in the grid.
    bool open_for(CellIndex idx, int32_t net) const { return open_for(idx, cell_bits[static_cast<size_t>(idx)], net); }
    // The same, given the cell's bits.
    bool open_for(CellIndex idx, uint8_t bits, int32_t net) const {
        if (!(bits & (kCellBlocked | kCellPad))) return true;
        return !(bits & kCellBlocked) && pad_owner[static_cast<size_t>(idx)] == net;
    }
};

struct BlockedEntry { int32_t layer, ix, iy; };
struct PadEntry { int32_t layer, ix, iy, owner; };
struct PlanePos { int32_t ix, iy; };

// Builds the grid. Throws InternalError("capacity overflow") when
// nx * ny * nz is negative or does not fit in 64 bits, std::bad_alloc when
// the tables cannot be allocated. Out-of-range table entries are skipped.
Grid make_grid(int32_t nx, int32_t ny, int32_t nz, const std::vector<BlockedEntry>& blocked,
               const std::vector<PadEntry>& pad_owner, const std::vector<PlanePos>& via_blocked,
               std::vector<ViaRule> via_index);

}  // namespace qv
