#include "markers/census.h"

#include <algorithm>

#include "markers/run_groups.h"

namespace qv {

namespace {

using namespace marker_parts;

// Which cells can take part in a marker listed in the region.
//  - Cover: only cells of the region on the plane are covered, by route
//    cells within their halo of them.
//  - Parallel runs: a listed pair has its scanning cell or its partner in
//    the region, so both lie within prl_halo of the region across the wire.
//    Along the wire a run of at least prl_len with a listed cell keeps at
//    least prl_len positions within prl_len - 1 of the region, and a shorter
//    one never counts; so owners beyond that window change no marker that
//    lists a cell in the region, and cutting every run to the window keeps
//    its listed cells.
struct Reach {
    Span cover_x, cover_y;
    int64_t wire_h = 0, via_h = 0, max_h = 0;
    bool cover_on = false;
    bool prl_on = false;
    int64_t prl_halo = 0, prl_len = 0;
    Span in_x, in_y;                 // the region
    Span vert_cross, vert_along;     // vertical layers: cross = ix, along = iy
    Span horz_cross, horz_along;     // horizontal layers: cross = iy, along = ix
    const std::vector<uint8_t>* vertical_ = nullptr;
    uint64_t vertical_bits = 0;      // bit z: layer z < 64 is vertical

    Reach(const Grid& g, const MarkerParams& p) : vertical_(p.vertical) {
        for (int32_t z = 0; z < 64; ++z)
            if (layer_vertical(p.vertical, z)) vertical_bits |= uint64_t{1} << z;
        const Region& r = *p.region;
        in_x = {r.x0, r.x1};
        in_y = {r.y0, r.y1};
        cover_x = {std::max<int64_t>(0, r.x0), std::min<int64_t>(int64_t{g.nx} - 1, r.x1)};
        cover_y = {std::max<int64_t>(0, r.y0), std::min<int64_t>(int64_t{g.ny} - 1, r.y1)};
        wire_h = p.wire_halo, via_h = p.via_halo;
        max_h = std::max(wire_h, via_h);
        const bool region_ok = !in_x.empty() && !in_y.empty();
        cover_on = region_ok && max_h >= 0 && !cover_x.empty() && !cover_y.empty();
        prl_on = region_ok && p.prl_halo > 0 && p.prl_len > 0;
        prl_halo = p.prl_halo, prl_len = p.prl_len;
        const int64_t ext = prl_len - 1;
        vert_cross = {in_x.lo - prl_halo, in_x.hi + prl_halo};
        vert_along = {in_y.lo - ext, in_y.hi + ext};
        horz_cross = {in_y.lo - prl_halo, in_y.hi + prl_halo};
        horz_along = {in_x.lo - ext, in_x.hi + ext};
    }

    // Whether the cell's largest halo square meets the covered cells.
    bool covers(const Cell& c) const {
        const int64_t x = c.ix, y = c.iy;
        return cover_on && x + max_h >= cover_x.lo && x - max_h <= cover_x.hi && y + max_h >= cover_y.lo &&
               y - max_h <= cover_y.hi;
    }

    // layer_vertical(p.vertical, z).
    bool vertical(int32_t z) const {
        return static_cast<uint32_t>(z) < 64 ? (vertical_bits >> z) & 1 : layer_vertical(vertical_, z);
    }

    // Whether an owner of this cell can matter (cells on the grid only).
    bool owns(const Cell& c, bool vert) const {
        return vert ? vert_cross.holds(c.ix) && vert_along.holds(c.iy) : horz_cross.holds(c.iy) && horz_along.holds(c.ix);
    }

    // The cross offsets [lo, hi] at which owned cell c of grid g, on a
    // layer of direction vert, can have a partner whose pair lists a cell
    // of the region; false for none.
    bool partners(const Grid& g, const Cell& c, bool vert, int64_t& lo, int64_t& hi) const {
        const int64_t cross = vert ? c.ix : c.iy;
        const int32_t along = vert ? c.iy : c.ix;
        const int64_t cross_end = vert ? g.nx : g.ny;  // neighbours at or past it are off the grid
        const int64_t along_end = vert ? g.ny : g.nx;
        if (along < 0 || along >= along_end || !(vert ? vert_along : horz_along).holds(along)) return false;
        return partner_offsets(cross, cross_end, prl_halo, vert ? &in_x : &in_y, lo, hi);
    }
};

// The owner cut on the plane, clipped to it: the cells whose owners can
// matter (see Reach::owns).
void owner_cut(const Grid& g, const Reach& k, int64_t& x0, int64_t& y0, int64_t& x1, int64_t& y1) {
    x0 = std::max<int64_t>(0, std::min(k.vert_cross.lo, k.horz_along.lo));
    x1 = std::min(int64_t{g.nx} - 1, std::max(k.vert_cross.hi, k.horz_along.hi));
    y0 = std::max<int64_t>(0, std::min(k.vert_along.lo, k.horz_cross.lo));
    y1 = std::min(int64_t{g.ny} - 1, std::max(k.vert_along.hi, k.horz_cross.hi));
}

// Whether every cell lies on the grid. Unsigned, so that one comparison per
// coordinate tests both ends; no branch per cell.
bool all_on_grid(const Grid& g, const std::vector<Cell>& cells) {
    const auto ux = static_cast<uint32_t>(g.nx), uy = static_cast<uint32_t>(g.ny), uz = static_cast<uint32_t>(g.nz);
    bool on = true;
    for (const Cell& c : cells)
        on &= (static_cast<uint32_t>(c.ix) < ux) & (static_cast<uint32_t>(c.iy) < uy) & (static_cast<uint32_t>(c.layer) < uz);
    return on;
}

// Tables by cell over a box of plane positions times the grid's layers:
// positions up to this count are kept.
constexpr uint64_t kBoxLimit = uint64_t{1} << 18;

// Whether the box x0..x1, y0..y1 on nz layers is not empty and within
// kBoxLimit.
bool box_fits(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int32_t nz) {
    const uint64_t w = static_cast<uint64_t>(x1 - x0 + 1), h = static_cast<uint64_t>(y1 - y0 + 1);
    return x1 >= x0 && y1 >= y0 && w <= kBoxLimit && h <= kBoxLimit && w * h <= kBoxLimit / static_cast<uint64_t>(nz);
}

// The cell at slot i of a box of w x h positions from (x0, y0), layer by
// layer.
Cell box_cell(uint32_t i, int64_t x0, int64_t y0, int64_t w, int64_t h) {
    const int64_t row = i / w;
    return Cell{static_cast<int32_t>(x0 + (i - row * w)), static_cast<int32_t>(y0 + row % h), static_cast<int32_t>(row / h)};
}

void sorted_indices(const Grid& g, const std::vector<Cell>& cells, std::vector<int64_t>& out) {
    out.clear();
    for (const Cell& c : cells) out.push_back(g.index(c));
    std::sort(out.begin(), out.end());
}

// The cover state of one cell: the first net that covers it and the last
// one, and whether two or more distinct nets do.
struct CoverState {
    int32_t first = 0, last = 0;
    uint32_t multi = 0;
};

struct Override {
    uint32_t slot = 0;
    const NetRoute* route = nullptr;
};

// Dense cell tables: one slot per cell of a box of plane positions times
// the grid's layers, each with the stamp of the call that last wrote it, so
// nothing is cleared between calls. The slots written are listed in the
// order of their first write.
template <class V>
class DenseCells {
public:
    struct Slot {
        uint32_t stamp;
        V val;
    };

    // False when the box does not fit (box_fits). x0..x1, y0..y1 must lie
    // on the plane and 0 <= z < nz.
    bool start(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int32_t nz) {
        if (!box_fits(x0, y0, x1, y1, nz)) return false;
        x0_ = x0, y0_ = y0, w_ = x1 - x0 + 1, h_ = y1 - y0 + 1;
        const size_t n = static_cast<size_t>(w_ * h_) * static_cast<size_t>(nz);
        if (slots_.size() < n) {
            slots_.assign(n, Slot{});
            // Each slot is listed at most once per call.
            touched_ = std::make_unique_for_overwrite<uint32_t[]>(n);
            gen_ = 0;
        }
        if (++gen_ == 0) {  // stamps wrapped: forget them all once
            for (Slot& s : slots_) s.stamp = 0;
            gen_ = 1;
        }
        n_touched_ = 0;
        return true;
    }

    // The slot of cell (x, y, z), inside the box; the slot of (x, y + 1, z)
    // lies y_step() slots on.
    Slot* at(int64_t x, int64_t y, int32_t z) {
        return slots_.data() + ((int64_t{z} * h_ + (y - y0_)) * w_ + (x - x0_));
    }
    int64_t y_step() const { return w_; }
    bool live(const Slot& s) const { return s.stamp == gen_; }
    // Makes slot s live in this call without listing it, for tables whose
    // slots are never walked; s must not be live.
    V& mark(Slot& s) {
        s.stamp = gen_;
        return s.val;
    }
    // Makes slot s live in this call and lists it; s must not be live.
    V& claim(Slot& s) {
        s.stamp = gen_;
        touched_[n_touched_++] = static_cast<uint32_t>(&s - slots_.data());
        return s.val;
    }
    int64_t x_end() const { return x0_ + w_; }
    int64_t y_end() const { return y0_ + h_; }
    // f(cell, value) for each live slot whose value passes keep(value), in
    // the order of their first writes.
    template <class Keep, class F>
    void for_each_if(Keep&& keep, F&& f) const {
        for (size_t k = 0; k < n_touched_; ++k) {
            const uint32_t i = touched_[k];
            if (keep(slots_[i].val)) f(box_cell(i, x0_, y0_, w_, h_), slots_[i].val);
        }
    }

private:
    int64_t x0_ = 0, y0_ = 0, w_ = 0, h_ = 0;
    std::vector<Slot> slots_;
    uint32_t gen_ = 0;
    std::unique_ptr<uint32_t[]> touched_;
    size_t n_touched_ = 0;
};

// A table of values by cell: DenseCells while every cell it is asked about
// lies on the grid (then positions and cell indices name the same cells),
// else a hash map by cell index, whose values keep their cell. Dense tables
// are read and written through cells(), hashed ones through try_emplace and
// find.
template <class V>
class CellTable {
public:
    struct Hashed {
        V val;
        Cell cell;
    };

    void start_hashed() {
        dense_ = false;
        recycle(map_);
    }
    bool start_dense(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int32_t nz) {
        dense_ = cells_.start(x0, y0, x1, y1, nz);
        return dense_;
    }
    bool dense() const { return dense_; }
    DenseCells<V>& cells() { return cells_; }

    // A hashed table's value of cell c of an nx x ny grid, and whether it
    // is new (then it is V()).
    std::pair<V*, bool> try_emplace(int32_t nx, int32_t ny, const Cell& c) {
        auto [e, fresh] = map_.try_emplace(cell_index(nx, ny, c));
        if (fresh) e->cell = c;
        return {&e->val, fresh};
    }
    // A hashed table's value of cell (x, y, z), null for cells never written.
    const V* find(int32_t nx, int32_t ny, int32_t x, int32_t y, int32_t z) const {
        const Hashed* e = map_.find(cell_index(nx, ny, x, y, z));
        return e ? &e->val : nullptr;
    }
    // f(cell, value) for each cell written whose value passes keep(value);
    // dense tables in the order of their first writes.
    template <class Keep, class F>
    void for_each_if(Keep&& keep, F&& f) const {
        if (dense_)
            cells_.for_each_if(keep, f);
        else
            map_.for_each([&](int64_t, const Hashed& e) {
                if (keep(e.val)) f(e.cell, e.val);
            });
    }

private:
    bool dense_ = false;
    DenseCells<V> cells_;
    HashMap<int64_t, Hashed> map_;
};

}  // namespace

struct CensusScratch::Impl {
    std::vector<Override> overrides;
    std::vector<int64_t> via;  // sorted via-cell indices of the current route
    std::vector<Cell> via_cells;
    HashSet<Cell> via_seen;
    CellTable<CoverState> cover;
    CellTable<int32_t> owner;
    std::vector<Owned> owned;
    HashMap<GroupKey, uint32_t, GroupKeyHash> group_of;
    std::vector<GroupKey> groups;
    std::vector<uint64_t> runs;  // (group slot << 32) | biased along coordinate
    HashSet<int32_t> named;

    void reset() {
        recycle(group_of);
        recycle(named);
        overrides.clear();
        owned.clear();
        groups.clear();
        runs.clear();
    }
};

MarkerList box_local_markers(const Grid& grid, const RouteStore& store, const LocalRouteMap& local,
                             const MarkerParams& p, MarkerScratch& scratch) {
    // Via cells of the substituted routes, derived once per net; the walk
    // order of `local` only decides where each list is kept.
    HashMap<int32_t, uint32_t> sub_of;
    std::vector<std::vector<Cell>> sub_via;
    std::vector<const NetRoute*> sub_route;
    local.for_each([&](const int32_t& net, const NetRoute& r) {
        sub_of[net] = static_cast<uint32_t>(sub_via.size());
        sub_via.push_back(via_cells_of(r.edges));
        sub_route.push_back(&r);
    });
    std::vector<NetView> views;
    views.reserve(store.slots());
    for (size_t slot = 0; slot < store.slots(); ++slot) {
        const RouteSlot& st = store.slot(slot);
        if (const uint32_t* o = sub_of.find(st.net))
            views.push_back({st.net, &sub_route[*o]->cells, &sub_via[*o]});
        else
            views.push_back({st.net, &st.cells, &st.via});
    }
    return flexgc_core(grid.nx, grid.ny, views, p, scratch);
}

CensusScratch::CensusScratch() : impl(std::make_unique<Impl>()) {}
CensusScratch::~CensusScratch() = default;

struct CensusTally::Impl {
    static constexpr uint32_t kNone = UINT32_MAX;
    // Parallel runs are tallied up to this prl_halo: an owner change
    // revisits the cells up to prl_halo away on both sides.
    static constexpr int64_t kRunsHalo = 16;

    // ---- covers ----

    // One net's squares over one cell; the nets of a cell form a list.
    struct Node {
        int32_t net;
        uint32_t count;
        uint32_t next;  // kNone at the end
    };
    struct CellNets {
        uint32_t head = kNone;
        uint32_t distinct = 0;  // nets in the list
        uint32_t multi_at = 0;  // place in `multi` while distinct >= 2
    };
    // A covering cell of a route, with its halo.
    struct Square {
        Cell cell;
        int64_t halo;
    };

    bool covers_on = false;
    // The region on the plane, on every layer: cell (x, y, z) at
    // (z * h + y - y0) * w + x - x0.
    int64_t x0 = 0, y0 = 0, w = 0, h = 0;
    int32_t nz = 0;
    std::vector<CellNets> cells;
    std::vector<Node> pool;
    uint32_t free_node = kNone;
    std::vector<Cell> multi;               // the cells two or more nets cover
    std::vector<uint32_t> multi_slots;     // their places in `cells`, in the same order
    HashMap<int32_t, uint32_t> net_multi;  // how many of them each net covers

    // ---- parallel runs ----

    // One slot's cells at one cell; the slots at a cell form a list, and
    // the cell's owner is the net of the least slot.
    struct SlotNode {
        uint32_t slot;
        int32_t net;
        uint32_t count;
        uint32_t next;  // kNone at the end
    };
    struct OwnerCell {
        uint32_t head = kNone;
        int32_t owner = 0;
        bool owned = false;
    };
    // A parallel-run group and the positions along it where its two nets
    // lie side by side, ascending; its markers are found again when it
    // changed.
    struct Group {
        GroupKey key;
        std::vector<int32_t> along;
        bool dirty = true;
        uint64_t markers = 0;
        std::vector<Cell> cells;
        // The cells' places in the cover table, found with them while covers
        // are on (else empty).
        std::vector<uint32_t> places;
    };

    bool runs_on = false;
    // The owner cut on the plane, on every layer, as the census's owner table.
    int64_t ox0 = 0, oy0 = 0, ow = 0, oh = 0;
    std::vector<OwnerCell> owner_cells;
    std::vector<SlotNode> slot_pool;
    uint32_t free_slot_node = kNone;
    HashMap<GroupKey, uint32_t, GroupKeyHash> group_of;
    std::vector<Group> groups;
    std::vector<uint32_t> dirty;  // the groups whose markers are to be found again

    // ---- both ----

    // The covering cells of each substituted net's local route as the
    // tally counts them, for each of the net's slots, and the cells of that
    // route that can own a cell in the parallel-run pass, in route order.
    HashMap<int32_t, std::vector<Square>> local_squares;
    HashMap<int32_t, std::vector<Cell>> local_owners;
    std::vector<Square> fresh, stored_squares, old_squares, new_squares;
    std::vector<Cell> fresh_owners, stored_owners, old_sorted, new_sorted;
    std::vector<Cell> via_cells;
    HashSet<Cell> via_seen;
    std::vector<int64_t> via;
    std::vector<uint32_t> slots;

    // A node of `nodes` to fill: the first of the free list that starts at
    // `free` (linked by next), else a new one.
    template <class N>
    static uint32_t take_node(std::vector<N>& nodes, uint32_t& free) {
        if (free == kNone) {
            nodes.emplace_back();
            return static_cast<uint32_t>(nodes.size() - 1);
        }
        const uint32_t n = free;
        free = nodes[n].next;
        return n;
    }

    uint32_t region_slot(const Cell& c) const {
        return static_cast<uint32_t>((int64_t{c.layer} * h + (c.iy - y0)) * w + (c.ix - x0));
    }

    void add(uint32_t i, int32_t net) {
        for (uint32_t n = cells[i].head; n != kNone; n = pool[n].next)
            if (pool[n].net == net) {
                ++pool[n].count;
                return;
            }
        const uint32_t n = take_node(pool, free_node);
        CellNets& c = cells[i];
        pool[n] = Node{net, 1, c.head};
        c.head = n;
        if (++c.distinct == 2) {
            c.multi_at = static_cast<uint32_t>(multi.size());
            multi.push_back(box_cell(i, x0, y0, w, h));
            multi_slots.push_back(i);
            for (uint32_t m = c.head; m != kNone; m = pool[m].next) ++net_multi[pool[m].net];
        } else if (c.distinct > 2) {
            ++net_multi[net];
        }
    }

    void remove(uint32_t i, int32_t net) {
        CellNets& c = cells[i];
        uint32_t* link = &c.head;
        while (*link != kNone && pool[*link].net != net) link = &pool[*link].next;
        const uint32_t n = *link;
        if (n == kNone) throw InternalError("census tally: a square taken away that was never counted");
        if (--pool[n].count != 0) return;
        *link = pool[n].next;
        pool[n].next = free_node;
        free_node = n;
        if (--c.distinct >= 1) --*net_multi.find(net);
        if (c.distinct == 1) {
            // No longer covered twice: the net that stays leaves it too.
            --*net_multi.find(pool[c.head].net);
            const Cell last = multi.back();
            multi[c.multi_at] = last;
            multi_slots[c.multi_at] = multi_slots.back();
            cells[multi_slots.back()].multi_at = c.multi_at;
            multi.pop_back();
            multi_slots.pop_back();
        }
    }

    // The square of q, clipped to the region, added or taken away.
    void square(const Square& q, int32_t net, bool on) {
        const int64_t x = q.cell.ix, y = q.cell.iy;
        const int64_t xl = std::max(x - q.halo, x0), xh = std::min(x + q.halo, x0 + w - 1);
        const int64_t yl = std::max(y - q.halo, y0), yh = std::min(y + q.halo, y0 + h - 1);
        for (int64_t cx = xl; cx <= xh; ++cx)
            for (int64_t cy = yl; cy <= yh; ++cy) {
                const uint32_t i = region_slot({static_cast<int32_t>(cx), static_cast<int32_t>(cy), q.cell.layer});
                if (on)
                    add(i, net);
                else
                    remove(i, net);
            }
    }

    // The covering cells of a route with their halos, as the census finds
    // them; false for one on a layer the grid does not have.
    bool route_squares(const Grid& g, const Reach& k, const std::vector<Cell>& route, const std::vector<Edge>& edges,
                       std::vector<Square>& out) {
        out.clear();
        bool via_ready = false;
        for (const Cell& c : route) {
            if (!k.covers(c)) continue;
            if (c.layer < 0 || c.layer >= nz) return false;
            if (!via_ready) {
                via_cells_into(edges, via_cells, via_seen);
                sorted_indices(g, via_cells, via);
                via_ready = true;
            }
            const bool is_via = !via.empty() && std::binary_search(via.begin(), via.end(), g.index(c));
            out.push_back({c, is_via ? k.via_h : k.wire_h});
        }
        return true;
    }

    static void route_owners(const Reach& k, const std::vector<Cell>& route, std::vector<Cell>& out) {
        out.clear();
        if (!k.prl_on) return;
        for (const Cell& c : route)
            if (k.owns(c, k.vertical(c.layer))) out.push_back(c);
    }
    const std::vector<Cell>& owners_of(int32_t net) const {
        const std::vector<Cell>* o = local_owners.find(net);
        if (!o) throw InternalError("census tally: a substituted net it does not follow");
        return *o;
    }

    // ---- parallel runs ----

    uint32_t owner_index(int64_t x, int64_t y, int32_t z) const {
        return static_cast<uint32_t>((int64_t{z} * oh + (y - oy0)) * ow + (x - ox0));
    }

    // The cross offsets [lo, hi] at which owned cell c can have a partner
    // that the census pairs it with (see its scan); false for none.
    bool partner_range(const Grid& g, const Reach& k, const Cell& c, int64_t& lo, int64_t& hi) const {
        const bool vert = k.vertical(c.layer);
        if (!k.partners(g, c, vert, lo, hi)) return false;
        hi = std::min(hi, (vert ? ox0 + ow : oy0 + oh) - 1 - (vert ? c.ix : c.iy));
        return lo <= hi;
    }

    // The entry of the pair (s, its partner at d), as owned now, added to
    // or taken from its group; nothing when the two are not owned by two
    // nets. Most pairs are not, so that test is made where the pairs are
    // walked.
    [[gnu::always_inline]] void pair_entry(const Reach& k, const Cell& s, int64_t d, bool on) {
        const bool vert = k.vertical(s.layer);
        const OwnerCell& a = owner_cells[owner_index(s.ix, s.iy, s.layer)];
        const OwnerCell& b = owner_cells[vert ? owner_index(s.ix + d, s.iy, s.layer) : owner_index(s.ix, s.iy + d, s.layer)];
        if (!a.owned || !b.owned || a.owner == b.owner) return;
        group_entry(s, d, vert, a.owner, b.owner, on);
    }
    // pair_entry for a pair owned by nets na and nb, na != nb.
    [[gnu::noinline]] void group_entry(const Cell& s, int64_t d, bool vert, int32_t na, int32_t nb, bool on) {
        const int32_t cross = vert ? s.ix : s.iy, along = vert ? s.iy : s.ix;
        const GroupKey key{s.layer, static_cast<uint8_t>(vert), cross, static_cast<int32_t>(cross + d),
                           std::min(na, nb), std::max(na, nb)};
        auto [gi, fresh] = group_of.try_emplace(key);
        if (fresh) {
            *gi = static_cast<uint32_t>(groups.size());
            groups.push_back(Group{key, {}, true, 0, {}, {}});
            dirty.push_back(*gi);
        }
        Group& gr = groups[*gi];
        if (!gr.dirty) {
            gr.dirty = true;
            dirty.push_back(*gi);
        }
        const auto at = std::lower_bound(gr.along.begin(), gr.along.end(), along);
        const bool there = at != gr.along.end() && *at == along;
        if (on == there) throw InternalError("census tally: a parallel-run position counted twice or never");
        if (on)
            gr.along.insert(at, along);
        else
            gr.along.erase(at);
    }

    // The entries of every pair that cell c takes part in, as scanning cell
    // or as partner, added or taken away.
    void pairs_of(const Grid& g, const Reach& k, const Cell& c, bool on) {
        // c is one of the two cells of each of these pairs, so none has an
        // entry while c is not owned.
        if (!owner_cells[owner_index(c.ix, c.iy, c.layer)].owned) return;
        int64_t lo, hi;
        if (partner_range(g, k, c, lo, hi))
            for (int64_t d = lo; d <= hi; ++d) pair_entry(k, c, d, on);
        const bool vert = k.vertical(c.layer);
        const int64_t cross = vert ? c.ix : c.iy, first = vert ? ox0 : oy0;
        for (int64_t d = 1; d <= k.prl_halo && cross - d >= first; ++d) {
            const Cell s = vert ? Cell{static_cast<int32_t>(c.ix - d), c.iy, c.layer}
                                : Cell{c.ix, static_cast<int32_t>(c.iy - d), c.layer};
            if (partner_range(g, k, s, lo, hi) && lo <= d && d <= hi) pair_entry(k, s, d, on);
        }
    }

    // Slot `slot` of `net` has cell c once more (on) or once less.
    void own(const Grid& g, const Reach& k, const Cell& c, uint32_t slot, int32_t net, bool on) {
        OwnerCell& oc = owner_cells[owner_index(c.ix, c.iy, c.layer)];
        uint32_t* link = &oc.head;
        while (*link != kNone && slot_pool[*link].slot != slot) link = &slot_pool[*link].next;
        if (on) {
            if (*link != kNone) {
                ++slot_pool[*link].count;
                return;
            }
            const uint32_t n = take_node(slot_pool, free_slot_node);
            slot_pool[n] = SlotNode{slot, net, 1, oc.head};
            oc.head = n;
        } else {
            const uint32_t n = *link;
            if (n == kNone) throw InternalError("census tally: an owner taken away that was never counted");
            if (--slot_pool[n].count != 0) return;
            *link = slot_pool[n].next;
            slot_pool[n].next = free_slot_node;
            free_slot_node = n;
        }
        // The owner is the net of the least slot; the pairs of the cell
        // change with it.
        bool owned = false;
        int32_t owner = 0;
        uint32_t least = kNone;
        for (uint32_t n = oc.head; n != kNone; n = slot_pool[n].next)
            if (slot_pool[n].slot < least) {
                least = slot_pool[n].slot;
                owner = slot_pool[n].net;
                owned = true;
            }
        if (owned == oc.owned && (!owned || owner == oc.owner)) return;
        pairs_of(g, k, c, false);
        OwnerCell& now = owner_cells[owner_index(c.ix, c.iy, c.layer)];
        now.owned = owned;
        now.owner = owner;
        pairs_of(g, k, c, true);
    }

    // Calls change(x, false) for each element of `before` that `after`
    // lacks (as many times as it lacks it), and change(x, true) for each of
    // `after` that `before` lacks: what both have would be taken away and
    // added again. Both are walked in `less` order; one that is not in
    // order is sorted into its buffer (local routes keep their cells in
    // order already).
    template <class T, class Less, class Change>
    static void replace(const std::vector<T>& before, const std::vector<T>& after, std::vector<T>& was,
                        std::vector<T>& now, Less less, Change&& change) {
        const auto sorted = [&](const std::vector<T>& from, std::vector<T>& buffer) -> const std::vector<T>& {
            if (std::is_sorted(from.begin(), from.end(), less)) return from;
            buffer.assign(from.begin(), from.end());
            std::sort(buffer.begin(), buffer.end(), less);
            return buffer;
        };
        const std::vector<T>& a = sorted(before, was);
        const std::vector<T>& b = sorted(after, now);
        size_t i = 0, j = 0;
        while (i < a.size() || j < b.size()) {
            if (j == b.size() || (i < a.size() && less(a[i], b[j])))
                change(a[i++], false);
            else if (i == a.size() || less(b[j], a[i]))
                change(b[j++], true);
            else
                ++i, ++j;
        }
    }

    // Slot `slot` of `net` changes from the owning cells `before` to `after`.
    void replace_owners(const Grid& g, const Reach& k, const std::vector<Cell>& before, const std::vector<Cell>& after,
                        uint32_t slot, int32_t net) {
        replace(before, after, old_sorted, new_sorted, CellLess{},
                [&](const Cell& c, bool on) { own(g, k, c, slot, net, on); });
    }

    // `times` slots of `net` change from the squares `before` to `after`.
    void replace_squares(const std::vector<Square>& before, const std::vector<Square>& after, int32_t net,
                         size_t times) {
        const auto less = [](const Square& a, const Square& b) {
            return cell_less(a.cell, b.cell) || (a.cell == b.cell && a.halo < b.halo);
        };
        replace(before, after, old_squares, new_squares, less, [&](const Square& q, bool on) {
            for (size_t n = 0; n < times; ++n) square(q, net, on);
        });
    }

    // The markers of group gr (runs of at least prl_len listing a cell of
    // the region), found again.
    void find_markers(const Reach& k, Group& gr) {
        gr.markers = 0;
        gr.cells.clear();
        gr.places.clear();
        const GroupKey& g = gr.key;
        size_t i = 0;
        while (i < gr.along.size()) {
            size_t j = i + 1;
            while (j < gr.along.size() && int64_t{gr.along[j]} == int64_t{gr.along[j - 1]} + 1) ++j;
            if (static_cast<int64_t>(j - i) >= k.prl_len) {
                const size_t before = gr.cells.size();
                for (size_t r = i; r < j; ++r)
                    for (int32_t cr : {g.cross_lo, g.cross_hi}) {
                        const Cell c = g.vertical ? Cell{cr, gr.along[r], g.layer} : Cell{gr.along[r], cr, g.layer};
                        if (!k.in_x.holds(c.ix) || !k.in_y.holds(c.iy)) continue;
                        gr.cells.push_back(c);
                        // On the grid (runs are on) and in the region: in
                        // the cover table.
                        if (covers_on) gr.places.push_back(region_slot(c));
                    }
                gr.markers += gr.cells.size() > before;
            }
            i = j;
        }
        gr.dirty = false;
    }
    void find_changed_markers(const Reach& k) {
        for (uint32_t g : dirty) find_markers(k, groups[g]);
        dirty.clear();
    }

    // ---- both ----

    // The slots of `net`, ascending.
    const std::vector<uint32_t>& slots_of(const RouteStore& store, int32_t net) {
        slots.clear();
        store.for_each_slot_of(net, [&](size_t slot) { slots.push_back(static_cast<uint32_t>(slot)); });
        std::sort(slots.begin(), slots.end());
        return slots;
    }

    // The area's index of a near slot, or -1 for a slot far away (which
    // covers and owns nothing).
    static int64_t near_index(const CensusArea& area, uint32_t slot) {
        const auto it = std::lower_bound(area.near.begin(), area.near.end(), slot);
        return it == area.near.end() || *it != slot ? -1 : it - area.near.begin();
    }

    // The local route of `net` replaces what the tally counts for its slots:
    // their stored routes the first time, else its previous local route.
    void substitute(const Grid& g, const RouteStore& store, const Reach& k, const CensusArea& area, int32_t net,
                    const NetRoute& r) {
        const std::vector<uint32_t>& own_slots = slots_of(store, net);
        if (own_slots.empty()) return;  // a net without a slot takes no part
        if (covers_on && !route_squares(g, k, r.cells, r.edges, fresh)) covers_on = false;
        if (covers_on) {
            auto [old, first] = local_squares.try_emplace(net);
            if (!first) {
                replace_squares(*old, fresh, net, own_slots.size());
            } else {
                for (uint32_t slot : own_slots) {
                    // The stored route's covering cells, as the area lists them.
                    stored_squares.clear();
                    if (const int64_t i = near_index(area, slot); i >= 0)
                        for (uint32_t j = area.begin[i]; j < area.begin[i + 1]; ++j)
                            if (area.cells[j].covers) stored_squares.push_back({area.cells[j].cell, area.cells[j].halo});
                    replace_squares(stored_squares, fresh, net, 1);
                }
            }
            old->swap(fresh);
        }
        route_owners(k, r.cells, fresh_owners);
        // A route with a cell off the grid makes the census read every
        // stored route for owners, which the tally does not follow.
        if (runs_on && !all_on_grid(g, r.cells)) runs_on = false;
        auto [old_owners, first] = local_owners.try_emplace(net);
        if (runs_on) {
            for (uint32_t slot : own_slots) {
                if (!first) {
                    replace_owners(g, k, *old_owners, fresh_owners, slot, net);
                    continue;
                }
                // The stored route's cells that own, as the area lists them.
                stored_owners.clear();
                if (const int64_t i = near_index(area, slot); i >= 0)
                    for (uint32_t j = area.begin[i]; j < area.begin[i + 1]; ++j)
                        if (area.cells[j].owns) stored_owners.push_back(area.cells[j].cell);
                replace_owners(g, k, stored_owners, fresh_owners, slot, net);
            }
        }
        old_owners->swap(fresh_owners);
        if (runs_on) find_changed_markers(k);
    }
};

CensusTally::CensusTally() : impl(std::make_unique<Impl>()) {}
CensusTally::~CensusTally() = default;

bool start_census_tally(const Grid& grid, const RouteStore& store, const LocalRouteMap& local, const MarkerParams& p,
                        const CensusArea& area, const std::vector<uint32_t>& off_grid, CensusTally& tally) {
    CensusTally::Impl& t = *tally.impl;
    const Reach k(grid, p);
    using Impl = CensusTally::Impl;
    t.nz = grid.nz;
    t.local_squares = {};
    t.local_owners = {};

    // Covers: a table over the region, while no covering cell lies on a
    // layer the grid does not have.
    t.covers_on = k.cover_on && box_fits(k.cover_x.lo, k.cover_y.lo, k.cover_x.hi, k.cover_y.hi, grid.nz);
    if (t.covers_on) {
        t.x0 = k.cover_x.lo, t.y0 = k.cover_y.lo, t.w = k.cover_x.hi - k.cover_x.lo + 1,
        t.h = k.cover_y.hi - k.cover_y.lo + 1;
        t.cells.assign(static_cast<size_t>(t.w * t.h) * static_cast<size_t>(grid.nz), Impl::CellNets{});
        t.pool.clear();
        t.free_node = Impl::kNone;
        t.multi.clear();
        t.multi_slots.clear();
        recycle(t.net_multi);
        for (size_t i = 0; i < area.near.size() && t.covers_on; ++i) {
            const int32_t net = store.slot(area.near[i]).net;
            if (local.find(net)) continue;  // substituted
            for (uint32_t j = area.begin[i]; j < area.begin[i + 1]; ++j) {
                const CensusArea::NearCell& nc = area.cells[j];
                if (!nc.covers) continue;
                if (nc.cell.layer < 0 || nc.cell.layer >= grid.nz) {
                    t.covers_on = false;
                    break;
                }
                t.square({nc.cell, nc.halo}, net, true);
            }
        }
    }

    // Parallel runs: the census's dense owner table, while every route that
    // takes part lies on the grid (a stored route off it counts until its
    // net is substituted), and prl_halo is small.
    int64_t ox0, oy0, ox1, oy1;
    owner_cut(grid, k, ox0, oy0, ox1, oy1);
    t.runs_on = k.prl_on && k.prl_halo <= Impl::kRunsHalo && box_fits(ox0, oy0, ox1, oy1, grid.nz);
    for (uint32_t slot : off_grid)
        if (t.runs_on && !local.find(store.slot(slot).net)) t.runs_on = false;
    local.for_each([&](const int32_t& net, const NetRoute& r) {
        if (t.runs_on && !t.slots_of(store, net).empty() && !all_on_grid(grid, r.cells)) t.runs_on = false;
    });
    if (t.runs_on) {
        t.ox0 = ox0, t.oy0 = oy0, t.ow = ox1 - ox0 + 1, t.oh = oy1 - oy0 + 1;
        t.owner_cells.assign(static_cast<size_t>(t.ow * t.oh) * static_cast<size_t>(grid.nz), Impl::OwnerCell{});
        t.slot_pool.clear();
        t.free_slot_node = Impl::kNone;
        recycle(t.group_of);
        t.groups.clear();
        t.dirty.clear();
        for (size_t i = 0; i < area.near.size(); ++i) {
            const int32_t net = store.slot(area.near[i]).net;
            if (local.find(net)) continue;
            for (uint32_t j = area.begin[i]; j < area.begin[i + 1]; ++j)
                if (area.cells[j].owns) t.own(grid, k, area.cells[j].cell, area.near[i], net, true);
        }
    }

    // The local routes, in every slot of their nets; the first substitution
    // of a net takes nothing away, as its stored routes were left out.
    local.for_each([&](const int32_t& net, const NetRoute& r) {
        const std::vector<uint32_t>& own_slots = t.slots_of(store, net);
        if (own_slots.empty()) return;
        if (t.covers_on) {
            std::vector<Impl::Square>& squares = *t.local_squares.try_emplace(net).first;
            if (!t.route_squares(grid, k, r.cells, r.edges, squares)) {
                t.covers_on = false;
            } else {
                for (size_t n = 0; n < own_slots.size(); ++n)
                    for (const Impl::Square& q : squares) t.square(q, net, true);
            }
        }
        std::vector<Cell>& owners = *t.local_owners.try_emplace(net).first;
        Impl::route_owners(k, r.cells, owners);
        if (t.runs_on)
            for (uint32_t slot : own_slots)
                for (const Cell& c : owners) t.own(grid, k, c, slot, net, true);
    });
    if (t.runs_on) t.find_changed_markers(k);
    return t.covers_on || t.runs_on;
}

bool update_census_tally(const Grid& grid, const RouteStore& store, const LocalRouteMap& local, const MarkerParams& p,
                         const CensusArea& area, int32_t net, CensusTally& tally) {
    const NetRoute* r = local.find(net);
    if (!r) throw InternalError("census tally: no local route for the net updated");
    const Reach k(grid, p);
    CensusTally::Impl& t = *tally.impl;
    t.substitute(grid, store, k, area, net, *r);
    return t.covers_on || t.runs_on;
}

namespace {

// Dense tables while every cell lies on the grid: the cover table over the
// region on the plane, the owner table over the owner cut on the plane.
void start_tables(const Grid& g, const Reach& k, bool off_grid_part, CensusScratch::Impl& s) {
    if (off_grid_part || !k.cover_on || !s.cover.start_dense(k.cover_x.lo, k.cover_y.lo, k.cover_x.hi, k.cover_y.hi, g.nz))
        s.cover.start_hashed();
    bool owner_dense = false;
    if (!off_grid_part && k.prl_on) {
        int64_t x0, y0, x1, y1;
        owner_cut(g, k, x0, y0, x1, y1);
        owner_dense = s.owner.start_dense(x0, y0, x1, y1, g.nz);
    }
    if (!owner_dense) s.owner.start_hashed();
}

}  // namespace

void prepare_census_area(const Grid& grid, const RouteStore& store, const MarkerParams& p, CensusArea& area) {
    area.near.clear();
    area.begin.clear();
    area.cells.clear();
    const Reach k(grid, p);
    Rect r{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
    auto add = [&](const Span& x, const Span& y) {
        r.x0 = std::min(r.x0, x.lo), r.x1 = std::max(r.x1, x.hi);
        r.y0 = std::min(r.y0, y.lo), r.y1 = std::max(r.y1, y.hi);
    };
    if (k.cover_on)
        add({k.cover_x.lo - k.max_h, k.cover_x.hi + k.max_h}, {k.cover_y.lo - k.max_h, k.cover_y.hi + k.max_h});
    if (k.prl_on) {
        add(k.vert_cross, k.vert_along);
        add(k.horz_along, k.horz_cross);
    }
    // Not clipped to the plane: a cell just off it still covers cells on it.
    store.index().slots_near(r, area.near);

    std::vector<int64_t> via;
    for (uint32_t slot : area.near) {
        area.begin.push_back(static_cast<uint32_t>(area.cells.size()));
        const RouteSlot& st = store.slot(slot);
        bool via_ready = false;
        for (const Cell& c : st.cells) {
            const bool covers = k.covers(c);
            const bool owns = k.prl_on && k.owns(c, k.vertical(c.layer));
            if (!covers && !owns) continue;
            int64_t h = k.wire_h;
            if (covers) {
                if (!via_ready) {
                    sorted_indices(grid, st.via, via);
                    via_ready = true;
                }
                if (!via.empty() && std::binary_search(via.begin(), via.end(), grid.index(c))) h = k.via_h;
            }
            area.cells.push_back({c, static_cast<int32_t>(h), static_cast<uint8_t>(covers), static_cast<uint8_t>(owns)});
        }
    }
    area.begin.push_back(static_cast<uint32_t>(area.cells.size()));
}

void marker_census(const Grid& grid, const RouteStore& store, const LocalRouteMap& local, const MarkerParams& p,
                   const CensusArea& area, const std::vector<uint32_t>& off_grid, CensusScratch& scratch,
                   MarkerCensus& out, const CensusTally* census_tally) {
    const CensusTally::Impl* const tally = census_tally ? census_tally->impl.get() : nullptr;
    out.count = 0;
    out.cells.clear();
    out.nets.clear();
    out.slots.clear();
    CensusScratch::Impl& s = *scratch.impl;
    s.reset();
    const Reach k(grid, p);
    if (!k.cover_on && !k.prl_on) return;
    const int32_t nx = grid.nx, ny = grid.ny;
    // What the tally holds is read; the rest is counted from the routes.
    const bool covers_read = tally && tally->covers_on, runs_read = tally && tally->runs_on;
    const bool count_covers = k.cover_on && !covers_read, count_owners = k.prl_on && !runs_read;
    const bool walk = count_covers || count_owners;

    // Substituted routes, by slot. A net listed in several slots is
    // substituted in each.
    bool off_grid_part = false;  // a route that takes part has a cell off the grid
    if (walk) local.for_each([&](const int32_t& net, const NetRoute& r) {
        bool has_slot = false;
        store.for_each_slot_of(net, [&](size_t slot) {
            s.overrides.push_back({static_cast<uint32_t>(slot), &r});
            has_slot = true;
        });
        if (has_slot && !off_grid_part) off_grid_part = !all_on_grid(grid, r.cells);
    });
    std::sort(s.overrides.begin(), s.overrides.end(),
              [](const Override& a, const Override& b) { return a.slot < b.slot; });
    if (walk && !off_grid_part)
        for (uint32_t slot : off_grid) {
            auto it = std::lower_bound(s.overrides.begin(), s.overrides.end(), slot,
                                       [](const Override& o, uint32_t v) { return o.slot < v; });
            if (it == s.overrides.end() || it->slot != slot) {
                off_grid_part = true;
                break;
            }
        }
    // Owners are only exact from the routes near the region while no route
    // that takes part has a cell off the grid; covers always are, as cells
    // cover only within their halo.
    const bool every_route = count_owners && off_grid_part;
    if (walk) start_tables(grid, k, off_grid_part, s);

    // Adds a net to out.nets once. The two nets named last are kept aside:
    // a conflict most often names the nets of the one before it.
    int32_t named_last[2] = {0, 0};
    bool named_any = false;
    auto name = [&](int32_t net) {
        if (named_any && (net == named_last[0] || net == named_last[1])) return;
        named_last[1] = named_any ? named_last[0] : net;
        named_last[0] = net;
        named_any = true;
        if (s.named.insert(net)) out.nets.push_back(net);
    };
    // Cell state e covered by `net` once more; fresh: e is new.
    auto cover_state = [&](CoverState& e, bool fresh, int32_t net) {
        if (fresh) {
            e = CoverState{net, net, 0};
            return;
        }
        if (e.last == net) return;
        // Not multi yet means every earlier net was `first` (== last).
        if (!e.multi) {
            e.multi = 1;
            name(e.first);
        }
        e.last = net;
        name(net);
    };
    auto cover_square = [&](const Cell& c, int64_t h, int32_t net) {
        const int64_t x = c.ix, y = c.iy;
        const int64_t xl = std::max(x - h, k.cover_x.lo), xh = std::min(x + h, k.cover_x.hi);
        const int64_t yl = std::max(y - h, k.cover_y.lo), yh = std::min(y + h, k.cover_y.hi);
        if (xl > xh || yl > yh) return;
        if (s.cover.dense()) {
            // Columns in turn, each from yl up, as the hashed table below
            // visits them: the slots of a column lie y_step() apart.
            DenseCells<CoverState>& t = s.cover.cells();
            DenseCells<CoverState>::Slot* const first = t.at(xl, yl, c.layer);
            const int64_t step = t.y_step(), rows = yh - yl;
            for (int64_t cx = 0; cx <= xh - xl; ++cx) {
                for (int64_t cy = 0, at = cx; cy <= rows; ++cy, at += step) {
                    DenseCells<CoverState>::Slot& e = first[at];
                    if (!t.live(e))
                        t.claim(e) = CoverState{net, net, 0};
                    else if (e.val.last != net)
                        cover_state(e.val, false, net);
                }
            }
            return;
        }
        for (int64_t cx = xl; cx <= xh; ++cx)
            for (int64_t cy = yl; cy <= yh; ++cy) {
                auto [e, fresh] = s.cover.try_emplace(nx, ny, Cell{static_cast<int32_t>(cx), static_cast<int32_t>(cy), c.layer});
                cover_state(*e, fresh, net);
            }
    };
    const bool owner_dense = s.owner.dense();
    DenseCells<int32_t>& owners = s.owner.cells();
    auto own_cell = [&](const Cell& c, int32_t net) __attribute__((always_inline)) {
        if (owner_dense) {
            DenseCells<int32_t>::Slot& o = *owners.at(c.ix, c.iy, c.layer);
            if (owners.live(o)) return;
            owners.mark(o) = net;
        } else {
            auto [o, fresh] = s.owner.try_emplace(nx, ny, c);
            if (!fresh) return;
            *o = net;
        }
        s.owned.push_back({c, net});
    };
    // A whole route: the substituted one, or a stored one when the area's
    // cut does not apply.
    auto walk_route = [&](int32_t net, const std::vector<Cell>& cells, const NetRoute* sub, const RouteSlot& st) {
        bool via_ready = false;
        for (const Cell& c : cells) {
            if (count_covers && k.covers(c)) {
                if (!via_ready) {
                    const std::vector<Cell>* via = &st.via;
                    if (sub) {
                        via_cells_into(sub->edges, s.via_cells, s.via_seen);
                        via = &s.via_cells;
                    }
                    sorted_indices(grid, *via, s.via);
                    via_ready = true;
                }
                const bool is_via = !s.via.empty() && std::binary_search(s.via.begin(), s.via.end(), grid.index(c));
                cover_square(c, is_via ? k.via_h : k.wire_h, net);
            }
            if (count_owners && (every_route || k.owns(c, k.vertical(c.layer)))) own_cell(c, net);
        }
    };

    // Cover pass and owner pass in one walk, slots in ascending order: the
    // near slots (cut to their cells that matter) merged with the
    // substituted ones, or every slot while owners need every cell.
    size_t oi = 0, ni = 0;
    const size_t n_near = every_route ? 0 : area.near.size();
    size_t next_all = 0;
    while (walk) {
        size_t slot;
        const NetRoute* sub = nullptr;
        bool cut = false;
        if (every_route) {
            if (next_all >= store.slots()) break;
            slot = next_all++;
        } else {
            const size_t a = ni < n_near ? area.near[ni] : SIZE_MAX;
            const size_t b = oi < s.overrides.size() ? s.overrides[oi].slot : SIZE_MAX;
            if (a == SIZE_MAX && b == SIZE_MAX) break;
            slot = std::min(a, b);
            cut = a == slot && b != slot;
        }
        while (oi < s.overrides.size() && s.overrides[oi].slot < slot) ++oi;
        if (oi < s.overrides.size() && s.overrides[oi].slot == slot) sub = s.overrides[oi].route;
        while (ni < n_near && area.near[ni] < slot) ++ni;
        const RouteSlot& st = store.slot(slot);
        if (cut) {
            for (uint32_t i = area.begin[ni], e = area.begin[ni + 1]; i < e; ++i) {
                const CensusArea::NearCell& nc = area.cells[i];
                if (nc.covers && count_covers) cover_square(nc.cell, nc.halo, st.net);
                if (nc.owns && count_owners) own_cell(nc.cell, st.net);
            }
        } else if (tally && sub && !count_covers && !every_route) {
            // The tally has the cells of the substituted route that can own.
            for (const Cell& c : tally->owners_of(st.net)) own_cell(c, st.net);
        } else {
            walk_route(st.net, sub ? sub->cells : st.cells, sub, st);
        }
        if (ni < n_near && area.near[ni] == slot) ++ni;
        if (sub) ++oi;
    }

    if (covers_read) {
        out.count = tally->multi.size();
        out.cells.assign(tally->multi.begin(), tally->multi.end());
        out.slots.assign(tally->multi_slots.begin(), tally->multi_slots.end());
        out.slot_box = {tally->x0, tally->y0, tally->w, tally->h};
        tally->net_multi.for_each([&](int32_t net, uint32_t cells) {
            if (cells) name(net);
        });
    } else if (count_covers) {
        s.cover.for_each_if([](const CoverState& e) { return e.multi != 0; },
                            [&](const Cell& c, const CoverState&) {
                                ++out.count;
                                out.cells.push_back(c);
                            });
    }

    if (runs_read) {
        // The places go on while every cell before has one.
        bool places = covers_read;
        for (const CensusTally::Impl::Group& g : tally->groups) {
            if (!g.markers) continue;
            out.count += g.markers;
            places = places && g.places.size() == g.cells.size();
            if (places) out.slots.insert(out.slots.end(), g.places.begin(), g.places.end());
            out.cells.insert(out.cells.end(), g.cells.begin(), g.cells.end());
            name(g.key.net_lo);
            name(g.key.net_hi);
        }
    } else if (k.prl_on) {
        // Scan each owned cell's positive cross neighbours up to prl_halo
        // away, for pairs that list a cell in the region.
        struct LastGroup {
            GroupKey key;
            uint32_t id = 0;
            bool valid = false;
        };
        constexpr uint32_t kLastGroups = 16;
        LastGroup last_group[kLastGroups];
        // Owned cell o and its partner at cross offset d, owned by another
        // net: one position of their group's run. Out of line, as most
        // owned cells have no partner.
        const auto pair = [&](const Owned& o, bool vert, int64_t cross, int32_t along, int64_t d,
                              int32_t other) __attribute__((noinline)) {
            const int32_t z = o.cell.layer;
            GroupKey g{z, static_cast<uint8_t>(vert), static_cast<int32_t>(cross), static_cast<int32_t>(cross + d),
                       std::min(o.net, other), std::max(o.net, other)};
            // Cells along one wire beside the same partner share their
            // group: the group found last for this layer and offset is
            // tried first.
            LastGroup& last = last_group[(static_cast<uint32_t>(z) * 4 + static_cast<uint32_t>(d)) % kLastGroups];
            if (!(last.valid && last.key == g)) {
                auto [gs, fresh] = s.group_of.try_emplace(g);
                if (fresh) {
                    *gs = static_cast<uint32_t>(s.groups.size());
                    s.groups.push_back(g);
                }
                last = {g, *gs, true};
            }
            s.runs.push_back(static_cast<uint64_t>(last.id) << 32 | bias(along));
        };
        for (const Owned& o : s.owned) {
            const int32_t z = o.cell.layer;
            const bool vert = k.vertical(z);
            int64_t d_lo, d_hi;
            if (!k.partners(grid, o.cell, vert, d_lo, d_hi)) continue;
            const int64_t cross = vert ? o.cell.ix : o.cell.iy;
            const int32_t along = vert ? o.cell.iy : o.cell.ix;
            if (owner_dense) {
                // The owned cell lies in the table's box and its partners
                // beyond it across the wire: only the box's far side can
                // leave them out.
                d_hi = std::min(d_hi, (vert ? owners.x_end() : owners.y_end()) - 1 - cross);
                const DenseCells<int32_t>::Slot* const here = owners.at(o.cell.ix, o.cell.iy, z);
                const int64_t step = vert ? 1 : owners.y_step();
                for (int64_t d = d_lo; d <= d_hi; ++d) {
                    const DenseCells<int32_t>::Slot& t = here[d * step];
                    if (owners.live(t) && t.val != o.net) pair(o, vert, cross, along, d, t.val);
                }
                continue;
            }
            for (int64_t d = d_lo; d <= d_hi; ++d) {
                const int64_t nb = cross + d;
                const int32_t x = vert ? static_cast<int32_t>(nb) : o.cell.ix;
                const int32_t y = vert ? o.cell.iy : static_cast<int32_t>(nb);
                const int32_t* other = s.owner.find(nx, ny, x, y, z);
                if (other && *other != o.net) pair(o, vert, cross, along, d, *other);
            }
        }

        // Maximal runs of consecutive along values per group; those of at
        // least prl_len that list a cell in the region are markers.
        std::sort(s.runs.begin(), s.runs.end());
        const auto in_region = [&](int32_t x, int32_t y) { return k.in_x.holds(x) && k.in_y.holds(y); };
        for_each_run(s.runs, [&](uint32_t gs, size_t i, size_t j) {
            if (static_cast<int64_t>(j - i) < k.prl_len) return;
            const GroupKey& g = s.groups[gs];
            const size_t before = out.cells.size();
            run_cells(g, s.runs, i, j, in_region, [&](const Cell& c) { out.cells.push_back(c); });
            if (out.cells.size() > before) {
                ++out.count;
                name(g.net_lo);
                name(g.net_hi);
            }
        });
    }
    std::sort(out.nets.begin(), out.nets.end());
}

}  // namespace qv
