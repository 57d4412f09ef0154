/*
 * Builds and edits the route store with its bin index, and fills the lookup tables of
 * WorkerConsts. routes_init fills a fresh store slot by slot through StoreIndex::add, while
 * routes_update swaps one slot's route by calling make_room, remove and add in that order. The
 * bins to clear are recomputed from a route's cells, so remove needs the same cells that were last
 * added for the slot. slots_near and off_grid_slots answer from the bins and extents alone,
 * without reading route cells.
 */
#include "store/store.h"

#include <algorithm>

namespace qv {

std::vector<Cell> via_cells_of(const std::vector<Edge>& edges) {
    std::vector<Cell> out;
    HashSet<Cell> seen;
    via_cells_into(edges, out, seen);
    return out;
}

void via_cells_into(const std::vector<Edge>& edges, std::vector<Cell>& out, HashSet<Cell>& seen) {
    out.clear();
    seen.clear();
    for (const Edge& e : edges) {
        if (!is_via_edge(e)) continue;
        if (seen.insert(e.a)) out.push_back(e.a);
        if (seen.insert(e.b)) out.push_back(e.b);
    }
}

void sort_unique_cells(std::vector<Cell>& cells) {
    std::sort(cells.begin(), cells.end(), CellLess{});
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
}

namespace {

// Bins are keyed by their floor-divided coordinates; arithmetic shifts keep
// cells off the plane (negative or far) in bins of their own.
int64_t bin_key(int64_t bx, int64_t by) {
    // The cast of by to 32 unsigned bits stops a negative value from sign-extending over bx: (1,
    // -1) gives 0x00000001ffffffff.
    return static_cast<int64_t>((static_cast<uint64_t>(bx) << 32) | static_cast<uint32_t>(by));
}
// With a shift of 4, positions 16 to 31 give 1 and -16 to -1 give -1; a division would put -1 into
// bin 0.
int64_t bin_coord(int64_t v) { return v >> StoreIndex::kBinShift; }

// Distinct bin keys of a route's cells.
void bin_keys_of(const std::vector<Cell>& cells, std::vector<int64_t>& keys) {
    keys.clear();
    for (const Cell& c : cells) {
        const int64_t k = bin_key(bin_coord(c.ix), bin_coord(c.iy));
        // Skipping runs of equal keys only shortens the sort; repeats further apart are dropped
        // after it. There is at most one key per cell, which routes_update relies on when it
        // reserves.
        if (keys.empty() || keys.back() != k) keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

StoreIndex::Extent extent_of(const std::vector<Cell>& cells) {
    StoreIndex::Extent e;
    for (const Cell& c : cells) {
        e.x0 = std::min(e.x0, c.ix), e.x1 = std::max(e.x1, c.ix);
        e.y0 = std::min(e.y0, c.iy), e.y1 = std::max(e.y1, c.iy);
        e.z0 = std::min(e.z0, c.layer), e.z1 = std::max(e.z1, c.layer);
    }
    return e;
}

}  // namespace

// extents_ must already have an entry for the slot. The keys are distinct, so the slot enters each
// bin once.
void StoreIndex::add(uint32_t slot, const std::vector<Cell>& cells, std::vector<int64_t>& keys) {
    bin_keys_of(cells, keys);
    for (int64_t k : keys) {
        auto [pos, fresh] = bin_of_.try_emplace(k);
        if (fresh) {
            *pos = static_cast<uint32_t>(bins_.size());
            // bins_ and bin_keys_ grow in step, so a bin's position also finds its key in
            // slots_near.
            bins_.emplace_back();
            bin_keys_.push_back(k);
        }
        bins_[*pos].push_back(slot);
    }
    extents_[slot] = extent_of(cells);
}

void StoreIndex::remove(uint32_t slot, const std::vector<Cell>& cells, std::vector<int64_t>& keys) {
    bin_keys_of(cells, keys);
    for (int64_t k : keys) {
        std::vector<uint32_t>& bin = bins_[*bin_of_.find(k)];
        auto it = std::find(bin.begin(), bin.end(), slot);
        *it = bin.back();
        // Overwriting with the last entry breaks the bin's order, which slots_near restores by
        // sorting. An emptied bin stays, so the positions held in bin_of_ remain valid.
        bin.pop_back();
    }
    extents_[slot] = Extent{};
}

void StoreIndex::slots_near(const Rect& r, std::vector<uint32_t>& out) const {
    out.clear();
    if (r.x0 > r.x1 || r.y0 > r.y1 || bins_.empty()) return;
    const int64_t bx0 = bin_coord(r.x0), bx1 = bin_coord(r.x1), by0 = bin_coord(r.y0), by1 = bin_coord(r.y1);
    const uint64_t w = static_cast<uint64_t>(bx1 - bx0) + 1, h = static_cast<uint64_t>(by1 - by0) + 1;
    // Testing w and h alone first keeps the product from overflowing. For x and y from 0 to 39, w
    // = h = 3, so with 5 bins the 9 positions lose and the bins are scanned.
    if (w > bins_.size() || h > bins_.size() || w * h > bins_.size()) {
        // More bin positions than bins: look at the bins instead.
        for (size_t i = 0; i < bins_.size(); ++i) {
            const int64_t bx = bin_keys_[i] >> 32, by = static_cast<int32_t>(bin_keys_[i] & 0xffffffff);
            if (bx0 <= bx && bx <= bx1 && by0 <= by && by <= by1) out.insert(out.end(), bins_[i].begin(), bins_[i].end());
        }
    } else {
        for (int64_t bx = bx0; bx <= bx1; ++bx)
            for (int64_t by = by0; by <= by1; ++by)
                if (const uint32_t* pos = bin_of_.find(bin_key(bx, by)))
                    out.insert(out.end(), bins_[*pos].begin(), bins_[*pos].end());
    }
    // A route that crosses several bins was collected once per bin.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

void routes_init(RouteStore& store, std::vector<NetRoute>&& nets) {
    // Build the new store aside, so an allocation failure leaves the old one.
    RouteStore fresh;
    fresh.slots_.reserve(nets.size());
    fresh.slot_of_.reserve(nets.size());
    fresh.index_.extents_.resize(nets.size());
    std::vector<int64_t> keys;
    for (NetRoute& r : nets) {
        const size_t s = fresh.slots_.size();
        if (size_t* earlier = fresh.slot_of_.find(r.net)) {
            // The first repeat also records the earlier slot: a net in slots 2, 5 and 9 ends with
            // [2, 5, 9] here and 9 in slot_of_.
            std::vector<uint32_t>& all = fresh.index_.repeated_[r.net];
            if (all.empty()) all.push_back(static_cast<uint32_t>(*earlier));
            all.push_back(static_cast<uint32_t>(s));
        }
        fresh.slot_of_[r.net] = s;
        // The index and the via list must be derived before the moves below take the cells and
        // edges out of r.
        fresh.index_.add(static_cast<uint32_t>(s), r.cells, keys);
        RouteSlot& slot = fresh.slots_.emplace_back();
        slot.net = r.net;
        slot.via = via_cells_of(r.edges);
        slot.cells = std::move(r.cells);
        slot.edges = std::move(r.edges);
    }
    store = std::move(fresh);
}

// Creates the missing bins and spare capacity for one more slot in each, so the add that follows
// need not allocate. If it fails midway, the extra empty bins add nothing to a query.
void StoreIndex::make_room(const std::vector<Cell>& cells, std::vector<int64_t>& keys) {
    bin_keys_of(cells, keys);
    bin_of_.reserve(bin_of_.size() + keys.size());
    bins_.reserve(bins_.size() + keys.size());
    bin_keys_.reserve(bin_keys_.size() + keys.size());
    for (int64_t k : keys) {
        auto [pos, fresh] = bin_of_.try_emplace(k);
        if (fresh) {
            *pos = static_cast<uint32_t>(bins_.size());
            bins_.emplace_back();
            bin_keys_.push_back(k);
        }
        bins_[*pos].reserve(bins_[*pos].size() + 1);
    }
}

void routes_update(RouteStore& store, int32_t net, std::vector<Cell>&& cells, std::vector<Edge>&& edges) {
    // For a net listed in several slots this is the last one; the earlier slots keep their routes.
    const size_t* s = store.slot_of_.find(net);
    if (!s) return;
    RouteSlot& slot = store.slots_[*s];
    std::vector<Cell> via = via_cells_of(edges);
    // Every allocation happens before the first change, so a failure leaves
    // the slot and its bins as they were.
    std::vector<int64_t> keys;
    keys.reserve(cells.size() + slot.cells.size());
    store.index_.make_room(cells, keys);
    // Must run while slot.cells still holds the old route, and before add, which sets the slot's
    // new extent.
    store.index_.remove(static_cast<uint32_t>(*s), slot.cells, keys);
    store.index_.add(static_cast<uint32_t>(*s), cells, keys);
    slot.via = std::move(via);
    slot.cells = std::move(cells);
    slot.edges = std::move(edges);
}

std::vector<uint32_t> off_grid_slots(const RouteStore& store, int32_t nx, int32_t ny, int32_t nz) {
    std::vector<uint32_t> out;
    for (size_t s = 0; s < store.slots(); ++s) {
        const StoreIndex::Extent& e = store.index().extent(s);
        if (e.x0 > e.x1) continue;
        // The extent decides exactly: each bound comes from a real cell, and a cell off the grid
        // pushes at least one bound past its limit.
        if (e.x0 < 0 || e.x1 >= nx || e.y0 < 0 || e.y1 >= ny || e.z0 < 0 || e.z1 >= nz)
            out.push_back(static_cast<uint32_t>(s));
    }
    return out;
}

void set_termsets(WorkerConsts& consts, std::vector<NetTermSets>&& termsets) {
    HashMap<int32_t, TermSets> fresh;
    fresh.reserve(termsets.size());
    // When a net is listed twice, the later entry replaces the earlier one.
    for (NetTermSets& t : termsets) fresh[t.net] = std::move(t.sets);
    consts.termsets = std::move(fresh);
}

void set_worker_consts(WorkerConsts& consts, int32_t nx, int32_t ny, const std::vector<int32_t>& supply,
                       const std::vector<Cell>& obstacles) {
    HashSet<int32_t> s;
    s.reserve(supply.size());
    for (int32_t n : supply) s.insert(n);
    HashSet<int64_t> o;
    o.reserve(obstacles.size());
    // The index depends on nx and ny, so lookups must use the same plane size.
    for (const Cell& c : obstacles) o.insert(cell_index(nx, ny, c));
    consts.supply = std::move(s);
    consts.obstacles = std::move(o);
}

void set_name_rank(WorkerConsts& consts, const std::vector<NetRank>& ranks) {
    HashMap<int32_t, int32_t> m;
    m.reserve(ranks.size());
    for (const NetRank& r : ranks) m[r.net] = r.rank;
    consts.name_rank = std::move(m);
}

}  // namespace qv
