#include "markers/markers.h"

#include <algorithm>

#include "occupancy/occupancy.h"
#include "markers/run_groups.h"
#include "occupancy/tiled.h"

namespace qv {

namespace {

using namespace marker_parts;

// One covered cell in first-touch order; its nets are a singly linked list
// in `CoverNode`s, also in first-touch order, ended by kEndOfNets.
struct CoverSlot {
    Cell cell;
    uint32_t head = 0;
};
struct CoverNode {
    int32_t net = 0;
    uint32_t next = 0;
};
constexpr uint32_t kEndOfNets = UINT32_MAX;

// Cell index -> entry (a value-initialised T is "none"): dense by tile for
// the cells of the grid's layers, hashed for other indices. Entries are
// cleared one by one after use, so a call pays only for the cells it touched.
template <class T>
class CellTable {
public:
    // Fits the table to an nx x ny plane; call when it holds no entries.
    void prepare(int32_t nx, int32_t ny) {
        if (nx != nx_ || ny != ny_ || dense_.tiles() > kKeepTiles) {
            dense_ = TiledTable<T>(nx, ny);
            nx_ = nx;
            ny_ = ny;
        }
        recycle(sparse_);
    }

    // The entry of a cell on the grid plane (0 <= x < nx, 0 <= y < ny).
    T& at_plane(int32_t x, int32_t y, int32_t z) {
        const int64_t row = int64_t{z} * ny_ + y;
        if (dense_.in_rows(row)) return dense_.at(row, x);
        return at_index(cell_index(nx_, ny_, x, y, z));
    }
    T find_plane(int32_t x, int32_t y, int32_t z) const {
        const int64_t row = int64_t{z} * ny_ + y;
        if (dense_.in_rows(row)) {
            const T* e = dense_.find(row, x);
            return e ? *e : T{};
        }
        return find_index(cell_index(nx_, ny_, x, y, z));
    }
    // Calls f(entry, y) for the cells (x, y0..y1, z) of the plane in order.
    template <class F>
    void for_run(int32_t x, int32_t y0, int32_t y1, int32_t z, F&& f) {
        const int64_t row0 = int64_t{z} * ny_ + y0, row1 = row0 + (y1 - y0);
        if (!dense_.in_rows(row0) || !dense_.in_rows(row1)) {
            for (int32_t y = y0;; ++y) {
                f(at_plane(x, y, z), y);
                if (y == y1) break;
            }
            return;
        }
        int32_t y = y0;
        for (int64_t r = row0; r <= row1;) {
            // The rows of one tile column are adjacent entries.
            const int64_t end = std::min(row1, r | (TiledTable<T>::kSide - 1));
            T* e = &dense_.at(r, x);
            for (; r <= end; ++r, ++e, ++y) f(*e, y);
        }
    }
    // The entry of any cell, on the plane or not.
    T& at_cell(const Cell& c) {
        if (in_plane(c)) return at_plane(c.ix, c.iy, c.layer);
        return at_index(cell_index(nx_, ny_, c));
    }
    // Sets the entries of `cells` (with `cell_of(element)` its cell) back
    // to none: one by one when they are few, else by clearing every tile.
    template <class V, class C>
    void forget_all(const std::vector<V>& cells, C&& cell_of) {
        if (cells.size() > dense_.tiles() * (TiledTable<T>::kTileCells / 8)) {
            dense_.clear_slots();
            recycle(sparse_);
            return;
        }
        for (const V& v : cells) forget(cell_of(v));
    }
    // Sets the entry of a cell back to none.
    void forget(const Cell& c) {
        if (in_plane(c)) {
            const int64_t row = int64_t{c.layer} * ny_ + c.iy;
            if (dense_.in_rows(row)) {
                if (T* e = dense_.find(row, c.ix)) *e = T{};
                return;
            }
        }
        int64_t r, col;
        const int64_t idx = cell_index(nx_, ny_, c);
        if (dense_.locate(idx, r, col)) {
            if (T* e = dense_.find(r, col)) *e = T{};
        } else {
            sparse_.erase(idx);
        }
    }

private:
    static constexpr size_t kKeepTiles = 4096;  // dropped after a call beyond this

    bool in_plane(const Cell& c) const { return c.ix >= 0 && c.ix < nx_ && c.iy >= 0 && c.iy < ny_; }
    T& at_index(int64_t idx) {
        int64_t r, c;
        if (dense_.locate(idx, r, c)) return dense_.at(r, c);
        return sparse_[idx];
    }
    T find_index(int64_t idx) const {
        int64_t r, c;
        if (dense_.locate(idx, r, c)) {
            const T* e = dense_.find(r, c);
            return e ? *e : T{};
        }
        const T* e = sparse_.find(idx);
        return e ? *e : T{};
    }

    int32_t nx_ = -1, ny_ = -1;
    TiledTable<T> dense_;
    HashMap<int64_t, T> sparse_;
};

// A covered cell's entry: its cover slot + 1 (0 = not covered), the net that
// covered it last, so that the repeat coverings of one entry stop here, and
// the last node of its net list, so that a new net is linked without reading
// the list.
struct CoverRef {
    uint32_t slot = 0;
    int32_t last = 0;
    uint32_t tail = 0;
};

}  // namespace

struct MarkerScratch::Impl {
    std::vector<int64_t> via;  // sorted via-cell indices of the current net
    CellTable<CoverRef> cover_of;
    std::vector<CoverSlot> cover;
    std::vector<CoverNode> nodes;
    HashSet<int32_t> seen_nets;  // net ids of the entries covered so far
    CellTable<uint32_t> owner_of;  // cell -> slot of `owned` + 1
    std::vector<Owned> owned;
    HashMap<GroupKey, uint32_t, GroupKeyHash> group_of;
    std::vector<GroupKey> groups;
    std::vector<uint64_t> runs;  // (group slot << 32) | biased along coordinate

    void forget_owners() {
        owner_of.forget_all(owned, [](const Owned& o) -> const Cell& { return o.cell; });
        owned.clear();
    }
    void reset(int32_t nx, int32_t ny) {
        cover_of.forget_all(cover, [](const CoverSlot& c) -> const Cell& { return c.cell; });
        forget_owners();
        cover_of.prepare(nx, ny);
        owner_of.prepare(nx, ny);
        recycle(group_of);
        recycle(seen_nets);
        cover.clear();
        nodes.clear();
        groups.clear();
        runs.clear();
    }
};

MarkerScratch::MarkerScratch() : impl(std::make_unique<Impl>()) {}
MarkerScratch::~MarkerScratch() = default;

namespace {

// `fresh_net`: no earlier entry of the net source had this net id, so a cell
// whose last net is another one does not list it yet.
void cover_cell(MarkerScratch::Impl& s, CoverRef& ref, int32_t x, int32_t y, int32_t z, int32_t net,
                bool fresh_net) {
    const uint32_t node = static_cast<uint32_t>(s.nodes.size());
    if (ref.slot == 0) {
        ref = CoverRef{static_cast<uint32_t>(s.cover.size()) + 1, net, node};
        s.nodes.push_back({net, kEndOfNets});
        s.cover.push_back({Cell{x, y, z}, node});
        return;
    }
    // All cells of one entry are covered before the next entry starts, so the
    // common repeat is the net added last.
    if (ref.last == net) return;
    ref.last = net;
    if (!fresh_net)
        for (uint32_t i = s.cover[ref.slot - 1].head; i != kEndOfNets; i = s.nodes[i].next)
            if (s.nodes[i].net == net) return;
    s.nodes.push_back({net, kEndOfNets});
    s.nodes[ref.tail].next = node;
    ref.tail = node;
}

void own_cell(MarkerScratch::Impl& s, const Cell& c, int32_t net) {
    uint32_t& slot = s.owner_of.at_cell(c);
    if (slot != 0) return;
    s.owned.push_back({c, net});
    slot = static_cast<uint32_t>(s.owned.size());
}

// The cells that may be covered: the grid plane cut to the region.
void cover_spans(int32_t nx, int32_t ny, const Region* region, Span& x, Span& y) {
    x = {0, int64_t{nx} - 1};
    y = {0, int64_t{ny} - 1};
    if (region) {
        x = {std::max<int64_t>(x.lo, region->x0), std::min<int64_t>(x.hi, region->x1)};
        y = {std::max<int64_t>(y.lo, region->y0), std::min<int64_t>(y.hi, region->y1)};
    }
}

// With a region only owned cells whose cross coordinate lies within prl_halo
// of the region's cross range can take part in a listed pair: the scanning
// cell or its partner must be inside the region. Along the wires nothing is
// cut, since a run keeps its full length. `x` bounds the cross coordinate on
// vertical layers, `y` on horizontal ones.
void owner_strip(const Region& region, int64_t prl_halo, Span& x, Span& y) {
    x = {int64_t{region.x0} - prl_halo, int64_t{region.x1} + prl_halo};
    y = {int64_t{region.y0} - prl_halo, int64_t{region.y1} + prl_halo};
}

// A clipped halo square: columns xl..xh, rows yl..yh on one layer; empty
// when xl > xh.
struct Square {
    int64_t xl = 0, xh = -1, yl = 0, yh = -1;
    int32_t layer = 0;
};


}  // namespace

void flexgc_core(int32_t nx, int32_t ny, const std::vector<NetView>& source, const MarkerParams& p,
                 MarkerScratch& scratch, MarkerList& out) {
    MarkerScratch::Impl& s = *scratch.impl;
    s.reset(nx, ny);
    out.clear();

    const Region* region = p.region;
    if (region && (region->x0 > region->x1 || region->y0 > region->y1)) return;  // covers and lists nothing

    Span cover_x, cover_y;
    cover_spans(nx, ny, region, cover_x, cover_y);
    const FootprintClip clip{cover_x.lo, cover_y.lo, cover_x.hi, cover_y.hi};
    const bool cover_on = std::max(p.wire_halo, p.via_halo) >= 0 && clip.x0 <= clip.x1 && clip.y0 <= clip.y1;

    const bool prl_on = p.prl_halo > 0 && p.prl_len > 0;
    const int64_t prl_halo = p.prl_halo;
    Span strip_x, strip_y;
    if (region) owner_strip(*region, prl_halo, strip_x, strip_y);
    // The strip is exact only while distinct cells have distinct indices; a
    // cell off the grid plane can share an index with a cell far away, so its
    // first owner may lie outside the strip. Then the owner pass is redone
    // over all cells.
    bool strip_owners = region != nullptr;
    bool own_all_again = false;

    const uint8_t* vdata = p.vertical ? p.vertical->data() : nullptr;
    const size_t vsize = p.vertical ? p.vertical->size() : 0;

    // Cover pass, and the owner pass in the same walk over the net source:
    // each entry's footprint, then its route cells.
    for (const NetView& e : source) {
        const bool cover_e = cover_on && (e.passes & kCoverPass);
        const bool own_e = prl_on && (e.passes & kOwnerPass);
        if (!cover_e && !own_e) continue;
        const std::vector<Cell>& cells = *e.cells;
        const std::vector<Cell>& via_cells = *e.via;
        if (cover_e) {
            const bool fresh_net = s.seen_nets.insert(e.net);
            // The via lookup is built only when a route cell reaches the
            // clip window.
            bool via_ready = via_cells.empty();
            if (via_ready) s.via.clear();
            auto is_via = [&](const Cell& c) {
                if (!via_ready) {
                    s.via.clear();
                    for (const Cell& v : via_cells) s.via.push_back(cell_index(nx, ny, v));
                    std::sort(s.via.begin(), s.via.end());
                    via_ready = true;
                }
                return !s.via.empty() && std::binary_search(s.via.begin(), s.via.end(), cell_index(nx, ny, c));
            };
            const int32_t net = e.net;
            auto run = [&](int64_t x, int64_t y0, int64_t y1, int32_t z) {
                s.cover_of.for_run(static_cast<int32_t>(x), static_cast<int32_t>(y0), static_cast<int32_t>(y1), z,
                                   [&](CoverRef& ref, int32_t y) {
                                       if (ref.slot == 0 || ref.last != net)
                                           cover_cell(s, ref, static_cast<int32_t>(x), y, z, net, fresh_net);
                                   });
            };
            // The footprint in the order of the halo loops (dx outer, dy
            // inner), leaving out the cells of the square the entry covered
            // just before on the same layer: they already list this net, so
            // covering them again would change nothing.
            const int64_t max_h = std::max(p.wire_halo, p.via_halo);
            Square prev;
            for (const Cell& c : cells) {
                const int64_t x = c.ix, y = c.iy;
                if (x + max_h < clip.x0 || x - max_h > clip.x1 || y + max_h < clip.y0 || y - max_h > clip.y1) {
                    prev = Square{};
                    continue;
                }
                const int64_t h = is_via(c) ? p.via_halo : p.wire_halo;
                const Square sq{std::max(x - h, clip.x0), std::min(x + h, clip.x1), std::max(y - h, clip.y0),
                                std::min(y + h, clip.y1), c.layer};
                if (sq.yl > sq.yh || sq.xl > sq.xh) {
                    prev = Square{};
                    continue;
                }
                const bool overlap = prev.layer == sq.layer && prev.xl <= prev.xh && prev.yl <= sq.yh &&
                                     sq.yl <= prev.yh;
                for (int64_t cx = sq.xl; cx <= sq.xh; ++cx) {
                    if (!overlap || cx < prev.xl || cx > prev.xh) {
                        run(cx, sq.yl, sq.yh, sq.layer);
                        continue;
                    }
                    if (sq.yl < prev.yl) run(cx, sq.yl, prev.yl - 1, sq.layer);
                    if (sq.yh > prev.yh) run(cx, prev.yh + 1, sq.yh, sq.layer);
                }
                prev = sq;
            }
        }
        if (!own_e) continue;
        for (const Cell& c : cells) {
            if (own_all_again) break;
            if (strip_owners) {
                if (c.ix < 0 || c.ix >= nx || c.iy < 0 || c.iy >= ny) {
                    own_all_again = true;
                    continue;
                }
                const bool vert = c.layer >= 0 && static_cast<size_t>(c.layer) < vsize && vdata[c.layer] != 0;
                const int64_t cross = vert ? c.ix : c.iy;
                const Span& strip = vert ? strip_x : strip_y;
                if (static_cast<uint64_t>(cross - strip.lo) > static_cast<uint64_t>(strip.hi - strip.lo)) continue;
            }
            own_cell(s, c, e.net);
        }
    }

    // Cover markers: one cell each, with the cell's nets in first-touch order.
    size_t n_cover = 0, n_nets = 0;
    for (const CoverSlot& c : s.cover)
        if (s.nodes[c.head].next != kEndOfNets) {
            ++n_cover;
            for (uint32_t i = c.head; i != kEndOfNets; i = s.nodes[i].next) ++n_nets;
        }
    out.cells.resize(n_cover);
    out.nets.resize(n_nets);
    out.ends.resize(n_cover);
    n_cover = n_nets = 0;
    for (const CoverSlot& c : s.cover) {
        if (s.nodes[c.head].next == kEndOfNets) continue;
        for (uint32_t i = c.head; i != kEndOfNets; i = s.nodes[i].next) out.nets[n_nets++] = s.nodes[i].net;
        out.cells[n_cover] = c.cell;
        out.ends[n_cover] = {n_cover + 1, n_nets};
        ++n_cover;
    }
    if (!prl_on) return;

    if (own_all_again) {
        s.forget_owners();
        for (const NetView& e : source)
            if (e.passes & kOwnerPass)
                for (const Cell& c : *e.cells) own_cell(s, c, e.net);
    }

    // Scan each owned cell's positive cross neighbours up to prl_halo away.
    // The cells of a wire come one after another and mostly find the same
    // neighbours as the cell before, so the group of the last pair found at
    // each small d is kept and looked up without hashing.
    constexpr int64_t kMemo = 4;
    GroupKey memo_key[kMemo + 1];
    uint32_t memo_slot[kMemo + 1];
    bool memo_set[kMemo + 1] = {};
    for (const Owned& o : s.owned) {
        const int32_t z = o.cell.layer;
        const bool vert = layer_vertical(p.vertical, z);
        const int64_t cross = vert ? o.cell.ix : o.cell.iy;
        const int32_t along = vert ? o.cell.iy : o.cell.ix;
        const int64_t cross_end = vert ? nx : ny;   // neighbours at or past it are off the grid
        const int64_t along_end = vert ? ny : nx;
        if (along < 0 || along >= along_end) continue;
        // With a region, only pairs that list a cell inside it.
        const Span in = !region ? Span{} : vert ? Span{region->x0, region->x1} : Span{region->y0, region->y1};
        int64_t d_lo, d_hi;
        if (!partner_offsets(cross, cross_end, prl_halo, region ? &in : nullptr, d_lo, d_hi)) continue;
        for (int64_t d = d_lo; d <= d_hi; ++d) {
            const int64_t nb = cross + d;
            const int32_t x = vert ? static_cast<int32_t>(nb) : o.cell.ix;
            const int32_t y = vert ? o.cell.iy : static_cast<int32_t>(nb);
            const uint32_t other_slot = s.owner_of.find_plane(x, y, z);
            if (other_slot == 0) continue;
            const int32_t other = s.owned[other_slot - 1].net;
            if (other == o.net) continue;
            const GroupKey k{z, static_cast<uint8_t>(vert), static_cast<int32_t>(cross), static_cast<int32_t>(nb),
                             std::min(o.net, other), std::max(o.net, other)};
            uint32_t group;
            if (d <= kMemo && memo_set[d] && memo_key[d] == k) {
                group = memo_slot[d];
            } else {
                auto [slot, fresh] = s.group_of.try_emplace(k);
                if (fresh) {
                    *slot = static_cast<uint32_t>(s.groups.size());
                    s.groups.push_back(k);
                }
                group = *slot;
                if (d <= kMemo) {
                    memo_key[d] = k;
                    memo_slot[d] = group;
                    memo_set[d] = true;
                }
            }
            // A group's cross pair fixes the scanning cell for each along
            // value, and every owned cell is scanned once, so no value repeats.
            s.runs.push_back(static_cast<uint64_t>(group) << 32 | bias(along));
        }
    }

    // Emit maximal runs of consecutive along values, by group slot and then
    // ascending along coordinate.
    std::sort(s.runs.begin(), s.runs.end());
    const int64_t prl_len = p.prl_len;
    auto inside = [&](int32_t x, int32_t y) {
        return !region || (region->x0 <= x && x <= region->x1 && region->y0 <= y && y <= region->y1);
    };
    for_each_run(s.runs, [&](uint32_t slot, size_t i, size_t j) {
        if (static_cast<int64_t>(j - i) < prl_len) return;
        const GroupKey& k = s.groups[slot];
        const size_t before = out.cells.size();
        run_cells(k, s.runs, i, j, inside, [&](const Cell& c) { out.cells.push_back(c); });
        if (out.cells.size() > before) {
            out.nets.push_back(k.net_lo);
            out.nets.push_back(k.net_hi);
            out.close();
        }
    });
}

MarkerList flexgc_core(int32_t nx, int32_t ny, const std::vector<NetView>& source, const MarkerParams& p,
                       MarkerScratch& scratch) {
    MarkerList out;
    flexgc_core(nx, ny, source, p, scratch, out);
    return out;
}

}  // namespace qv
