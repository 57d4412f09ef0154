#include "grid/grid.h"

namespace qv {

Grid make_grid(int32_t nx, int32_t ny, int32_t nz, const std::vector<BlockedEntry>& blocked,
               const std::vector<PadEntry>& pad_owner, const std::vector<PlanePos>& via_blocked,
               std::vector<ViaRule> via_index) {
    Grid g;
    g.nx = nx;
    g.ny = ny;
    g.nz = nz;
    int64_t plane = 0, n = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(nx), static_cast<int64_t>(ny), &plane) ||
        __builtin_mul_overflow(plane, static_cast<int64_t>(nz), &n) || n < 0)
        throw InternalError("capacity overflow");
    g.plane = plane;
    g.ncells = n;
    if (static_cast<uint64_t>(n) > g.pad_owner.max_size()) throw std::bad_alloc();
    g.cell_bits.assign(static_cast<size_t>(n), 0);
    g.pad_owner.assign(static_cast<size_t>(n), -1);
    for (const auto& b : blocked)
        if (g.in_grid(b.ix, b.iy, b.layer)) g.cell_bits[static_cast<size_t>(g.index(b.ix, b.iy, b.layer))] |= kCellBlocked;
    // The last entry of a cell sets its owner and its pad bit; it may take
    // the owner back to none.
    for (const auto& p : pad_owner)
        if (g.in_grid(p.ix, p.iy, p.layer)) {
            const size_t i = static_cast<size_t>(g.index(p.ix, p.iy, p.layer));
            g.pad_owner[i] = p.owner;
            g.cell_bits[i] = static_cast<uint8_t>(p.owner < 0 ? g.cell_bits[i] & ~kCellPad : g.cell_bits[i] | kCellPad);
        }
    g.via_blocked.reserve(via_blocked.size());
    for (const auto& v : via_blocked) g.via_blocked.insert(g.plane_index(v.ix, v.iy));
    // The set holds plane indices; an in-grid position is blocked when its
    // own index is in it, whichever position was given.
    g.via_blocked.for_each([&](PlaneIndex p) {
        if (p < 0 || p >= plane) return;
        for (int64_t l = 0; l < nz; ++l) g.cell_bits[static_cast<size_t>(l * plane + p)] |= kCellNoVia;
    });
    g.via_index = std::move(via_index);
    return g;
}

}  // namespace qv
