#include "occupancy/occupancy.h"

namespace qv {

namespace {

uint32_t add_wrapping(int32_t a, uint32_t b) { return static_cast<uint32_t>(a) + b; }

// The sequential fold of one delta into a sparse copy of the touched cells.
void fold_delta(HashMap<int64_t, NetCounts>& staged, const LocalOccDelta& delta) {
    delta.for_each([&](int64_t k, const NetCounts& changes) {
        NetCounts* cell = nullptr;
        for (const NetCount& ch : changes) {
            if (ch.count == 0) continue;
            if (!cell) cell = &staged[k];
            NetCount* e = cell->find(ch.net);
            int64_t v = (e ? static_cast<int64_t>(e->count) : 0) + ch.count;
            if (v > 0) {
                if (!e) e = &cell->at(ch.net);
                e->count = static_cast<int32_t>(v);
            } else if (e) {
                cell->erase(e);
            }
        }
        if (cell && cell->empty()) staged.erase(k);
    });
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

// Sets the nets of a dense cell (null or empty = remove the cell). Takes
// nodes from the free list or from reserved capacity only, so it does not
// allocate when the caller reserved room for every net beyond the first.
void OccMap::replace(OccSlot& s, int64_t idx, const NetCounts* nets) {
    for (uint32_t i = s.next; i;) {
        const uint32_t next = nodes_[i].next;
        nodes_[i].count = 0;
        nodes_[i].next = free_;
        free_ = i;
        i = next;
    }
    const bool had = s.count != 0;
    if (!nets || nets->empty()) {
        s = OccSlot{};
        if (had) --size_;
        return;
    }
    if (!had) ++size_;
    const NetCount* e = nets->begin();
    s = OccSlot{e->net, e->count, 0};
    for (++e; e != nets->end(); ++e) {
        const uint32_t n = new_node();
        nodes_[n] = OccNode{e->net, e->count, s.next, idx};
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
        footprint_runs(
            n.cells, wire_halo, via_halo, plane,
            [&](const Cell& c) { return !via_set.empty() && via_set.contains(cell_index(nx, ny, c)); },
            [&](int32_t x, int32_t y0, int32_t y1, int32_t layer) { map.cover_run(x, y0, y1, layer, n.net, fresh_net); });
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

void occ_merge_batch(OccMap& occ, const std::vector<const LocalOccDelta*>& deltas) {
    // 1. Fold the deltas, in order, into copies of the touched cells.
    std::vector<int64_t> touched;
    HashSet<int64_t> seen;
    HashMap<int64_t, NetCounts> staged;
    for (const LocalOccDelta* d : deltas) {
        d->for_each([&](int64_t k, const NetCounts&) {
            if (!seen.insert(k)) return;
            touched.push_back(k);
            NetCounts cur;
            occ.find(k).any([&](int32_t net, int32_t count) {
                cur.at(net).count = count;
                return false;
            });
            if (!cur.empty()) staged[k] = std::move(cur);
        });
    }
    for (const LocalOccDelta* d : deltas) fold_delta(staged, *d);

    // 2. Make room: the tiles of the dense cells that will hold nets, nodes
    //    for every net beyond a cell's first, and sparse slots. Allocating
    //    empty tiles leaves the content as it was.
    size_t extra_nodes = 0, sparse_cells = 0;
    for (int64_t k : touched) {
        const NetCounts* v = staged.find(k);
        if (!v) continue;
        if (occ.slot_of(k))
            extra_nodes += v->size() - 1;
        else
            ++sparse_cells;
    }
    occ.nodes_.reserve(occ.nodes_.size() + extra_nodes + 1);
    occ.sparse_.reserve(occ.sparse_.size() + sparse_cells);

    // 3. Commit: nothing here allocates, so `occ` is either untouched or
    //    fully merged.
    for (int64_t k : touched) {
        NetCounts* v = staged.find(k);
        int64_t r, c;
        if (occ.dense_.locate(k, r, c)) {
            if (OccSlot* s = occ.dense_.find(r, c)) occ.replace(*s, k, v);
        } else if (v) {
            auto [cell, fresh] = occ.sparse_.try_emplace(k);
            if (fresh) ++occ.size_;
            *cell = std::move(*v);
        } else if (occ.sparse_.erase(k)) {
            --occ.size_;
        }
    }
}

void occ_merge_local(OccMap& occ, const LocalOccDelta& delta) { occ_merge_batch(occ, {&delta}); }

void OccMap::add(int64_t idx, int32_t net, int32_t change) {
    LocalOccDelta d;
    d[idx].at(net).count = change;
    occ_merge_local(*this, d);
}

void apply_occ_delta(LocalOccDelta& delta, int32_t nx, int32_t ny, const Occupancy& occ, int32_t net,
                     const std::vector<Cell>& cells, const std::vector<Cell>& via_cells, bool add,
                     HashSet<int64_t>& via_set) {
    const uint32_t d = add ? 1u : ~0u;  // +1 or -1 modulo 2^32
    for_each_footprint(nx, ny, cells, via_cells, occ.wire_halo, occ.via_halo, via_set, [&](int64_t k) {
        NetCount& e = delta[k].at(net);
        e.count = static_cast<int32_t>(add_wrapping(e.count, d));
    });
}

}  // namespace qv
