#include "occupancy/occupancy.h"

#include <algorithm>
#include <new>

namespace qv {

namespace {

uint32_t add_wrapping(int32_t a, uint32_t b) { return static_cast<uint32_t>(a) + b; }

// The merge rule on a cell kept as a short array: v = count + change, v > 0
// stores v, else the net goes.
void fold_counts(NetCounts& cell, int32_t net, int32_t change) {
    NetCount* e = cell.find(net);
    const int64_t v = (e ? static_cast<int64_t>(e->count) : 0) + change;
    if (v > 0) {
        if (!e) e = &cell.at(net);
        e->count = static_cast<int32_t>(v);
    } else if (e) {
        cell.erase(e);
    }
}

}  // namespace

OccSlot* OccMap::slot_of(int64_t idx) {
    int64_t r, c;
    return dense_.locate(idx, r, c) ? &dense_.at(r, c) : nullptr;
}

uint32_t OccMap::new_node() {
    if (free_) {
        uint32_t n = free_;
        free_ = nodes_[n].next;
        --free_count_;
        return n;
    }
    if (nodes_.size() > UINT32_MAX) throw std::bad_alloc();
    if (nodes_.empty()) nodes_.emplace_back();
    nodes_.emplace_back();
    return static_cast<uint32_t>(nodes_.size() - 1);
}

void OccMap::cover_slot(OccSlot& s, int64_t idx, int32_t net, bool fresh_net) {
    if (s.count == 0) {
        s = OccSlot{net, 1, 0};
        ++size_;
        return;
    }
    if (!fresh_net) {
        for (uint32_t i = s.next; i; i = nodes_[i].next) {
            if (nodes_[i].net == net) {
                nodes_[i].count = static_cast<int32_t>(add_wrapping(nodes_[i].count, 1));
                return;
            }
        }
    }
    const uint32_t n = new_node();
    nodes_[n] = OccNode{s.net, s.count, s.next, idx};
    s = OccSlot{net, 1, n};
}

void OccMap::cover_off_rows(int64_t idx, int32_t net) {
    if (OccSlot* s = slot_of(idx)) {
        if (s->count != 0 && s->net == net)
            s->count = static_cast<int32_t>(add_wrapping(s->count, 1));
        else
            cover_slot(*s, idx, net, false);
        return;
    }
    auto [cell, fresh] = sparse_.try_emplace(idx);
    if (fresh) ++size_;
    NetCount& e = cell->at(net);
    e.count = static_cast<int32_t>(add_wrapping(e.count, 1));
}

void OccMap::free_node(uint32_t n) {
    nodes_[n].count = 0;
    nodes_[n].next = free_;
    free_ = n;
    ++free_count_;
}

// Folds one change into a dense cell by the merge rule. A net that is new to
// a cell holding others takes a node, from the free list or from reserved
// capacity, so this does not allocate when the caller made room for it.
void OccMap::fold(OccSlot& s, int64_t idx, int32_t net, int32_t change) {
    if (s.count == 0) {
        if (change > 0) {
            s = OccSlot{net, change, 0};
            ++size_;
        }
        return;
    }
    if (s.net == net) {
        const int64_t v = int64_t{s.count} + change;
        if (v > 0) {
            s.count = static_cast<int32_t>(v);
        } else if (const uint32_t n = s.next) {
            s = OccSlot{nodes_[n].net, nodes_[n].count, nodes_[n].next};
            free_node(n);
        } else {
            s = OccSlot{};
            --size_;
        }
        return;
    }
    for (uint32_t* link = &s.next; *link; link = &nodes_[*link].next) {
        OccNode& e = nodes_[*link];
        if (e.net != net) continue;
        const int64_t v = int64_t{e.count} + change;
        if (v > 0) {
            e.count = static_cast<int32_t>(v);
        } else {
            const uint32_t n = *link;
            *link = e.next;
            free_node(n);
        }
        return;
    }
    if (change > 0) {
        const uint32_t n = new_node();
        nodes_[n] = OccNode{net, change, s.next, idx};
        s.next = n;
    }
}

void occ_init(Occupancy& occ, int32_t nx, int32_t ny, const std::vector<NetFootprint>& nets, int32_t wire_halo,
              int32_t via_halo) {
    OccMap map(nx, ny);
    const FootprintClip plane = plane_clip(nx, ny);
    HashSet<int64_t> via_set;
    HashSet<int32_t> seen;  // net ids of the entries so far
    for (const NetFootprint& n : nets) {
        const bool fresh_net = seen.insert(n.net);
        via_set.clear();
        for (const Cell& v : n.via) via_set.insert(cell_index(nx, ny, v));
        footprint_squares(
            n.cells, wire_halo, via_halo, plane,
            [&](const Cell& c) { return !via_set.empty() && via_set.contains(cell_index(nx, ny, c)); },
            [&](int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t layer) {
                map.cover_square(x0, x1, y0, y1, layer, n.net, fresh_net);
            });
    }
    occ.map = std::move(map);
    occ.wire_halo = wire_halo;
    occ.via_halo = via_halo;
}

namespace {

uint64_t signature_term(int64_t k, int32_t net, int32_t count) {
    uint64_t t = (static_cast<uint64_t>(k) * 1000003ULL) ^
                 (static_cast<uint64_t>(static_cast<int64_t>(net)) * 2654435761ULL) ^
                 (static_cast<uint64_t>(static_cast<uint32_t>(count)) * 40503ULL);
    return t * kHashMul;
}

}  // namespace

uint64_t occ_signature(const OccMap& map) {
    uint64_t s = 0;
    // The dense cells' newest nets, then the node pool, each in memory
    // order; empty slots and free nodes are summed masked to 0, so the loops
    // have no branch that depends on the occupancy pattern.
    map.for_each_tile([&](const OccSlot* t, int64_t k0, int64_t row_step) {
        for (int64_t c = 0; c < OccMap::kSide; ++c) {
            const OccSlot* col = t + c * OccMap::kSide;
            int64_t k = k0 + c;
            for (int64_t r = 0; r < OccMap::kSide; ++r, k += row_step)
                s += signature_term(k, col[r].net, col[r].count) & (0 - static_cast<uint64_t>(col[r].count != 0));
        }
    });
    for (const OccNode& n : map.nodes_)
        s += signature_term(n.cell, n.net, n.count) & (0 - static_cast<uint64_t>(n.count != 0));
    map.for_each_sparse([&](int64_t k, int32_t net, int32_t count) { s += signature_term(k, net, count); });
    return s;
}

void occ_changes_of(const LocalOccDelta& delta, OccChanges& out) {
    out.clear();
    delta.for_each([&](int64_t k, const NetCounts& changes) {
        for (const NetCount& e : changes)
            if (e.count != 0) out.push_back(OccChange{k, e.net, e.count});
    });
    std::sort(out.begin(), out.end(), [](const OccChange& a, const OccChange& b) {
        return a.cell != b.cell ? a.cell < b.cell : a.net < b.net;
    });
}

void occ_prepare_changes(const OccMap& occ, const OccChanges& changes, PreparedChanges& out) {
    out.changes.clear();
    out.growth = out.without_slot = 0;
    out.changes.reserve(changes.size());
    for (const OccChange& e : changes) {
        if (e.change == 0) continue;
        PreparedChange p{nullptr, e.cell, e.net, e.change};
        int64_t r, c;
        if (occ.dense_.locate(e.cell, r, c)) {
            p.slot = const_cast<OccSlot*>(occ.dense_.find(r, c));
            out.growth += e.change > 0;
        }
        out.without_slot += p.slot == nullptr;
        out.changes.push_back(p);
    }
    // Memory order; the changes of one cell (one slot, or the cells without
    // a slot) keep their order.
    std::stable_sort(out.changes.begin(), out.changes.end(), [](const PreparedChange& a, const PreparedChange& b) {
        return reinterpret_cast<uintptr_t>(a.slot) < reinterpret_cast<uintptr_t>(b.slot);
    });
}

void occ_merge_prepared(OccMap& occ, const std::vector<const PreparedChanges*>& deltas) {
    // 1. Make room without changing the content: the tile of every dense
    //    cell a positive change reaches, a node for every positive change
    //    (each adds at most one net to a cell), and the sparse cells folded
    //    aside in order (their short arrays may grow). Only the changes
    //    prepared without a slot need a look.
    size_t growth = 0;
    HashMap<int64_t, NetCounts> staged;
    for (const PreparedChanges* d : deltas) {
        growth += d->growth;
        for (size_t k = 0; k < d->without_slot; ++k) {
            const PreparedChange& e = d->changes[k];
            int64_t r, c;
            if (occ.dense_.locate(e.cell, r, c)) {
                if (e.change > 0) occ.dense_.at(r, c);
                continue;
            }
            auto [cell, fresh] = staged.try_emplace(e.cell);
            if (fresh)
                if (const NetCounts* cur = occ.sparse_.find(e.cell)) *cell = *cur;
            fold_counts(*cell, e.net, e.change);
        }
    }
    if (growth > occ.free_count_) {
        const size_t need = occ.nodes_.size() + (occ.nodes_.empty() ? 1 : 0) + (growth - occ.free_count_);
        if (need > size_t{UINT32_MAX} + 1) throw std::bad_alloc();
        // The bound is loose, so the pool grows geometrically rather than to
        // the bound of each batch; exactly as far when that much is not free.
        if (need > occ.nodes_.capacity()) {
            try {
                occ.nodes_.reserve(std::max(need, occ.nodes_.capacity() * 2));
            } catch (const std::bad_alloc&) {
                occ.nodes_.reserve(need);
            }
        }
    }
    size_t sparse_cells = 0;
    staged.for_each([&](int64_t k, const NetCounts& v) { sparse_cells += !v.empty() && !occ.sparse_.contains(k); });
    occ.sparse_.reserve(occ.sparse_.size() + sparse_cells);

    // 2. Commit: nothing here allocates, so `occ` is either untouched or
    //    fully merged. Applying the deltas in place one after the other is the
    //    sequential fold whether or not their cells overlap.
    for (const PreparedChanges* d : deltas) {
        for (size_t k = 0; k < d->without_slot; ++k) {
            const PreparedChange& e = d->changes[k];
            int64_t r, c;
            if (!occ.dense_.locate(e.cell, r, c)) continue;
            // Without a tile the cell is empty, and only a negative change
            // reaches it: nothing to do.
            if (OccSlot* s = occ.dense_.find(r, c)) occ.fold(*s, e.cell, e.net, e.change);
        }
        for (size_t k = d->without_slot; k < d->changes.size(); ++k) {
            const PreparedChange& e = d->changes[k];
            occ.fold(*e.slot, e.cell, e.net, e.change);
        }
    }
    staged.for_each([&](int64_t k, NetCounts& v) {
        if (v.empty()) {
            if (occ.sparse_.erase(k)) --occ.size_;
            return;
        }
        auto [cell, fresh] = occ.sparse_.try_emplace(k);
        if (fresh) ++occ.size_;
        *cell = std::move(v);
    });
}

void occ_merge_changes(OccMap& occ, const std::vector<const OccChanges*>& deltas) {
    std::vector<PreparedChanges> prepared(deltas.size());
    std::vector<const PreparedChanges*> ptrs;
    ptrs.reserve(deltas.size());
    for (size_t i = 0; i < deltas.size(); ++i) {
        occ_prepare_changes(occ, *deltas[i], prepared[i]);
        ptrs.push_back(&prepared[i]);
    }
    occ_merge_prepared(occ, ptrs);
}

void occ_merge_batch(OccMap& occ, const std::vector<const LocalOccDelta*>& deltas) {
    std::vector<OccChanges> flat(deltas.size());
    std::vector<const OccChanges*> ptrs;
    ptrs.reserve(deltas.size());
    for (size_t i = 0; i < deltas.size(); ++i) {
        occ_changes_of(*deltas[i], flat[i]);
        ptrs.push_back(&flat[i]);
    }
    occ_merge_changes(occ, ptrs);
}

void occ_merge_local(OccMap& occ, const LocalOccDelta& delta) { occ_merge_batch(occ, {&delta}); }

void OccMap::add(int64_t idx, int32_t net, int32_t change) {
    LocalOccDelta d;
    d[idx].at(net).count = change;
    occ_merge_local(*this, d);
}

[[gnu::always_inline]] inline void BoxCellFacts::find_facts(Entry& e, int64_t idx, int32_t ix, int64_t row) const {
    const uint8_t marker = e.same & kMarked;
    if (hard_bits_ ? hard_bits_->contains(row, ix) : hard_->contains(idx)) {
        e.same = e.other = kHard | marker;
        return;
    }
    // The nets whose count plus change is positive: none, one, or more.
    const CellNets g = occ_->find_row(ix, row, idx);
    const NetCounts* d = delta_->find(idx);
    int found = 0;
    int32_t only = 0;
    auto take = [&](int32_t n) {
        only = n;
        return ++found == 2;
    };
    if (!d) {
        g.any([&](int32_t n, int32_t) { return take(n); });
    } else if (!g.any([&](int32_t n, int32_t c) { return static_cast<int64_t>(c) + d->count(n) > 0 && take(n); })) {
        for (const NetCount& c : *d)
            if (c.count > 0 && !g.has(c.net) && take(c.net)) break;
    }
    e.net = only;
    e.same = static_cast<uint8_t>((found == 2 ? kOccupied : 0) | marker);
    e.other = static_cast<uint8_t>((found != 0 ? kOccupied : 0) | marker);
}

bool BoxCellFacts::reset(int32_t nx, int32_t ny, int32_t nz, int64_t x0, int64_t y0, int64_t x1, int64_t y1,
                         const OccMap& occ, const LocalOccDelta& delta, const HashSet<int64_t>& hard,
                         const TiledBits* hard_bits, const HashSet<int64_t>& marker, const uint8_t* cell_bits) {
    // Beyond this many entries a box's searches ask for a small part of
    // them; the lookups they replace are then cheaper than the clearing.
    constexpr int64_t kMostEntries = int64_t{1} << 20;
    clear();
    x0 = std::max<int64_t>(x0, 0);
    y0 = std::max<int64_t>(y0, 0);
    x1 = std::min<int64_t>(x1, int64_t{nx} - 1);
    y1 = std::min<int64_t>(y1, int64_t{ny} - 1);
    if (nx <= 0 || ny <= 0 || nz <= 0 || x0 > x1 || y0 > y1) return false;
    const int64_t w = x1 - x0 + 1, h = y1 - y0 + 1;
    if (w * h > kMostEntries / nz) return false;
    // Unmarked; find_facts below fills in the rest.
    entries_.assign(static_cast<size_t>(w * h * nz), Entry{});
    const size_t rows = static_cast<size_t>(int64_t{ny} * nz);
    if (row_base_.size() != rows) row_base_.assign(rows, kOutside);
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t y = y0; y <= y1; ++y) row_base_[static_cast<size_t>(z * ny + y)] = (z * h + (y - y0)) * w;
    x0_ = x0;
    y0_ = y0;
    h_ = h;
    w_ = static_cast<uint64_t>(w);
    nx_ = nx;
    ny_ = ny;
    nz_ = nz;
    occ_ = &occ;
    delta_ = &delta;
    hard_ = &hard;
    hard_bits_ = hard_bits && hard_bits->has_grid(nx, ny, nz) ? hard_bits : nullptr;
    // The box's searches ask for nearly every cell of the box, so all are
    // found now, row by row, which costs less than one at a time.
    Entry* e = entries_.data();
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t y = y0; y <= y1; ++y) {
            const int64_t row = z * ny + y;
            for (int64_t x = x0; x <= x1; ++x, ++e) {
                find_facts(*e, row * nx + x, static_cast<int32_t>(x), row);
                if (cell_bits) e->cell = cell_bits[row * nx + x];
            }
        }
    has_cell_bits_ = cell_bits != nullptr;
    marker.for_each([&](int64_t k) { set_marker(k, true); });
    return true;
}

void BoxCellFacts::clear() {
    if (w_ != 0)
        for (int64_t z = 0; z < nz_; ++z)
            std::fill_n(row_base_.begin() + static_cast<std::ptrdiff_t>(z * ny_ + y0_), h_, kOutside);
    w_ = 0;
    has_cell_bits_ = false;
    entries_.clear();
}

void BoxCellFacts::fill(Entry& e, int64_t idx, int32_t ix, int64_t row) const { find_facts(e, idx, ix, row); }

void BoxCellFacts::forget(const std::vector<Cell>& cells, int32_t halo) {
    if (w_ == 0) return;
    const FootprintClip clip{x0_, y0_, x0_ + static_cast<int64_t>(w_) - 1, y0_ + h_ - 1};
    footprint_runs(cells, halo, halo, clip, [](const Cell&) { return false; },
                   [&](int32_t x, int32_t y0, int32_t y1, int32_t layer) {
                       if (layer < 0 || layer >= nz_) return;
                       // The run's cells are entries w_ apart.
                       Entry* e;
                       if (!find(x, int64_t{layer} * ny_ + y0, e)) return;
                       for (int32_t y = y0;; ++y, e += w_) {
                           e->same = e->other = static_cast<uint8_t>(kUnknown | (e->same & kMarked));
                           if (y == y1) break;
                       }
                   });
}

void BoxCellFacts::set_marker(int64_t idx, bool on) {
    if (w_ == 0 || idx < 0 || idx >= int64_t{nx_} * ny_ * nz_) return;
    const int64_t row = idx / nx_;
    Entry* e;
    if (!find(static_cast<int32_t>(idx - row * nx_), row, e)) return;
    const uint8_t keep = static_cast<uint8_t>(~kMarked), bit = on ? kMarked : 0;
    e->same = static_cast<uint8_t>((e->same & keep) | bit);
    e->other = static_cast<uint8_t>((e->other & keep) | bit);
}

namespace {

// apply_occ_delta, calling changed(x, y, layer, k, count after) per change.
template <class Changed>
void apply_footprint(LocalOccDelta& delta, int32_t nx, int32_t ny, const Occupancy& occ, int32_t net,
                     const std::vector<Cell>& cells, const std::vector<Cell>& via_cells, bool add,
                     HashSet<int64_t>& via_set, Changed&& changed) {
    const uint32_t d = add ? 1u : ~0u;  // +1 or -1 modulo 2^32
    for_each_footprint_cell(nx, ny, cells, via_cells, occ.wire_halo, occ.via_halo, via_set,
                            [&](int32_t x, int32_t y, int32_t layer, int64_t k) {
                                NetCount& e = delta[k].at(net);
                                e.count = static_cast<int32_t>(add_wrapping(e.count, d));
                                changed(x, y, layer, k, e.count);
                            });
}

}  // namespace

void apply_occ_delta(LocalOccDelta& delta, int32_t nx, int32_t ny, const Occupancy& occ, int32_t net,
                     const std::vector<Cell>& cells, const std::vector<Cell>& via_cells, bool add,
                     HashSet<int64_t>& via_set, BoxCellFacts* facts) {
    if (!facts) {
        apply_footprint(delta, nx, ny, occ, net, cells, via_cells, add, via_set,
                        [](int32_t, int32_t, int32_t, int64_t, int32_t) {});
        return;
    }
    const int32_t nz = facts->layers();
    apply_footprint(delta, nx, ny, occ, net, cells, via_cells, add, via_set,
                    [&](int32_t x, int32_t y, int32_t layer, int64_t k, int32_t after) {
                        if (static_cast<uint32_t>(layer) < static_cast<uint32_t>(nz))
                            facts->count_changed(x, int64_t{layer} * ny + y, k, net, after, add);
                    });
}

}  // namespace qv
