// Occupancy: the net footprint rule with wire and via halos, the global map
// cell index -> (net -> count) with its signature and batch merge, and a box
// worker's sparse signed delta.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "grid/types.h"
#include "occupancy/tiled.h"

namespace qv {

struct NetCount {
    int32_t net = 0;
    int32_t count = 0;
};

// The nets at one cell with their counts: a short array with room for two
// entries inline, since most cells are covered by one or two nets.
class NetCounts {
public:
    NetCounts() = default;
    NetCounts(const NetCounts& o) { assign(o); }
    NetCounts& operator=(const NetCounts& o) {
        if (this != &o) {
            release();
            assign(o);
        }
        return *this;
    }
    NetCounts(NetCounts&& o) noexcept { take(o); }
    NetCounts& operator=(NetCounts&& o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    ~NetCounts() { release(); }

    uint32_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const NetCount* begin() const { return data(); }
    const NetCount* end() const { return data() + size_; }
    NetCount* begin() { return data(); }
    NetCount* end() { return data() + size_; }

    NetCount* find(int32_t net) {
        for (NetCount& e : *this)
            if (e.net == net) return &e;
        return nullptr;
    }
    const NetCount* find(int32_t net) const { return const_cast<NetCounts*>(this)->find(net); }
    int32_t count(int32_t net) const {
        const NetCount* e = find(net);
        return e ? e->count : 0;
    }
    // The entry of `net`, created with count 0 when absent.
    NetCount& at(int32_t net) {
        if (NetCount* e = find(net)) return *e;
        if (size_ == cap_) grow();
        NetCount* d = data();
        d[size_] = NetCount{net, 0};
        return d[size_++];
    }
    void erase(NetCount* e) {
        *e = data()[size_ - 1];
        --size_;
    }

private:
    NetCount* data() { return heap_ ? heap_ : inline_; }
    const NetCount* data() const { return heap_ ? heap_ : inline_; }
    void grow() {
        uint32_t cap = cap_ * 2;
        NetCount* h = new NetCount[cap];
        std::copy(data(), data() + size_, h);
        delete[] heap_;
        heap_ = h;
        cap_ = cap;
    }
    void release() {
        delete[] heap_;
        heap_ = nullptr;
        size_ = 0;
        cap_ = 2;
    }
    void assign(const NetCounts& o) {
        if (o.size_ > 2) {
            heap_ = new NetCount[o.size_];
            cap_ = o.size_;
        }
        std::copy(o.data(), o.data() + o.size_, data());
        size_ = o.size_;
    }
    void take(NetCounts& o) {
        size_ = o.size_;
        cap_ = o.cap_;
        heap_ = o.heap_;
        if (!heap_) std::copy(o.inline_, o.inline_ + o.size_, inline_);
        o.heap_ = nullptr;
        o.size_ = 0;
        o.cap_ = 2;
    }

    uint32_t size_ = 0, cap_ = 2;
    NetCount* heap_ = nullptr;
    NetCount inline_[2];
};

// A box worker's signed occupancy delta: cell index -> net -> change, sparse
// (only the cells its reroutes touched).
using LocalOccDelta = HashMap<int64_t, NetCounts>;

// A delta as the merge reads it: the non-zero changes as a flat list sorted by
// cell index, then net. A box worker prepares it on its own thread, so the
// serial merge walks each box's changes once, in memory order.
struct OccChange {
    int64_t cell = 0;
    int32_t net = 0;
    int32_t change = 0;
};
using OccChanges = std::vector<OccChange>;

// The non-zero changes of `delta` into `out` (replacing its content), sorted.
void occ_changes_of(const LocalOccDelta& delta, OccChanges& out);

struct OccSlot;

// One change with the slot of its cell in the dense table of the map it was
// prepared against, or null when the cell has no slot there yet (its tile
// was never written) or lies outside the dense table.
struct PreparedChange {
    OccSlot* slot = nullptr;
    int64_t cell = 0;
    int32_t net = 0;
    int32_t change = 0;
};

// A delta prepared for the merge into one map (occ_prepare_changes): its
// non-zero changes in the order of their slots in memory (the cells without
// a slot first, in cell order), so that the merge finds no cell itself and
// walks each tile in order. Valid until the map is destroyed or replaced; a
// tile, once allocated, never moves.
struct PreparedChanges {
    std::vector<PreparedChange> changes;
    size_t growth = 0;      // positive changes at dense cells: each may add a net to its cell
    size_t without_slot = 0;  // changes whose slot was null
};

// ---------------------------------------------------------------------------
// Footprint rule

// Inclusive x and y window that footprints are cut to.
struct FootprintClip {
    int64_t x0 = 0, y0 = 0, x1 = -1, y1 = -1;
};

// The grid plane.
inline FootprintClip plane_clip(int32_t nx, int32_t ny) { return {0, 0, int64_t{nx} - 1, int64_t{ny} - 1}; }

// The net footprint: for each route cell in order, h = via_halo when
// is_via(cell) else wire_halo, and for dx = -h..h (outer), dy = -h..h (inner)
// the cell (ix+dx, iy+dy, layer) when it lies in `clip`. The layer is not
// checked. is_via is asked only for route cells whose largest square reaches
// the window, so a caller may build its via lookup on first use.
// This form calls square(x0, x1, y0, y1, layer) once per route cell: the
// covered cells (x0..x1 outer, y0..y1 inner, layer).
template <class IsVia, class Square>
void footprint_squares(const std::vector<Cell>& cells, int32_t wire_halo, int32_t via_halo, const FootprintClip& clip,
                       IsVia&& is_via, Square&& square) {
    const int64_t max_h = std::max(wire_halo, via_halo);
    if (max_h < 0 || clip.x0 > clip.x1 || clip.y0 > clip.y1) return;
    for (const Cell& c : cells) {
        const int64_t x = c.ix, y = c.iy;
        if (x + max_h < clip.x0 || x - max_h > clip.x1 || y + max_h < clip.y0 || y - max_h > clip.y1) continue;
        const int64_t h = is_via(c) ? via_halo : wire_halo;
        const int64_t xl = std::max(x - h, clip.x0), xh = std::min(x + h, clip.x1);
        const int64_t yl = std::max(y - h, clip.y0), yh = std::min(y + h, clip.y1);
        if (yl > yh || xl > xh) continue;
        square(static_cast<int32_t>(xl), static_cast<int32_t>(xh), static_cast<int32_t>(yl), static_cast<int32_t>(yh),
               c.layer);
    }
}

// The same footprint as run(x, y0, y1, layer) once per dx: the covered cells
// (x, y0..y1, layer), in ascending y.
template <class IsVia, class Run>
void footprint_runs(const std::vector<Cell>& cells, int32_t wire_halo, int32_t via_halo, const FootprintClip& clip,
                    IsVia&& is_via, Run&& run) {
    footprint_squares(cells, wire_halo, via_halo, clip, is_via,
                      [&](int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t layer) {
                          for (int32_t x = x0;; ++x) {
                              run(x, y0, y1, layer);
                              if (x == x1) break;
                          }
                      });
}

// The same footprint one covered cell at a time: f(x, y, layer).
template <class IsVia, class F>
void footprint(const std::vector<Cell>& cells, int32_t wire_halo, int32_t via_halo, const FootprintClip& clip,
               IsVia&& is_via, F&& f) {
    footprint_runs(cells, wire_halo, via_halo, clip, is_via, [&](int32_t x, int32_t y0, int32_t y1, int32_t layer) {
        for (int32_t y = y0;; ++y) {
            f(x, y, layer);
            if (y == y1) break;
        }
    });
}

// The footprint on the grid plane with the via cells given as a list; calls
// f(x, y, layer, cell index) per covering. `via_set` is caller scratch
// (cleared here) so repeated calls do not allocate.
template <class F>
void for_each_footprint_cell(int32_t nx, int32_t ny, const std::vector<Cell>& cells, const std::vector<Cell>& via,
                             int32_t wire_halo, int32_t via_halo, HashSet<int64_t>& via_set, F&& f) {
    via_set.clear();
    for (const Cell& v : via) via_set.insert(cell_index(nx, ny, v));
    footprint(
        cells, wire_halo, via_halo, plane_clip(nx, ny),
        [&](const Cell& c) { return !via_set.empty() && via_set.contains(cell_index(nx, ny, c)); },
        [&](int32_t x, int32_t y, int32_t layer) { f(x, y, layer, cell_index(nx, ny, x, y, layer)); });
}

// The same, calling f(cell index) per covering.
template <class F>
void for_each_footprint(int32_t nx, int32_t ny, const std::vector<Cell>& cells, const std::vector<Cell>& via,
                        int32_t wire_halo, int32_t via_halo, HashSet<int64_t>& via_set, F&& f) {
    for_each_footprint_cell(nx, ny, cells, via, wire_halo, via_halo, via_set,
                            [&](int32_t, int32_t, int32_t, int64_t k) { f(k); });
}

struct NetFootprint {
    int32_t net = 0;
    std::vector<Cell> cells;
    std::vector<Cell> via;
};

// ---------------------------------------------------------------------------
// Global map

// The newest (net, count) of a cell; count 0 marks an empty cell. `next`
// links the cell's further nets in the map's node pool (0 = none).
struct OccSlot {
    int32_t net = 0;
    int32_t count = 0;
    uint32_t next = 0;
};

// A further (net, count) of a cell, with the cell's index so that the pool
// can be read in order; count 0 marks a free node.
struct OccNode {
    int32_t net = 0;
    int32_t count = 0;
    uint32_t next = 0;
    int64_t cell = 0;
};

// Read-only view of the nets at one cell of an OccMap; empty for a cell the
// map does not hold. Valid until the map changes.
class CellNets {
public:
    CellNets() = default;
    CellNets(const OccSlot* head, const OccNode* nodes) : head_(head), nodes_(nodes) {}
    explicit CellNets(const NetCounts* sparse) : sparse_(sparse) {}

    bool empty() const { return !head_ && !sparse_; }
    // Calls f(net, count) per net until it returns true; returns whether it did.
    template <class F>
    bool any(F&& f) const {
        if (sparse_) {
            for (const NetCount& e : *sparse_)
                if (f(e.net, e.count)) return true;
            return false;
        }
        if (!head_) return false;
        if (f(head_->net, head_->count)) return true;
        for (uint32_t i = head_->next; i; i = nodes_[i].next)
            if (f(nodes_[i].net, nodes_[i].count)) return true;
        return false;
    }
    uint32_t size() const {
        uint32_t n = 0;
        any([&](int32_t, int32_t) { return ++n, false; });
        return n;
    }
    // The count of `net`, 0 when absent.
    int32_t count(int32_t net) const {
        int32_t c = 0;
        any([&](int32_t n, int32_t k) { return n == net ? (c = k, true) : false; });
        return c;
    }
    bool has(int32_t net) const {
        return any([&](int32_t n, int32_t) { return n == net; });
    }

private:
    const OccSlot* head_ = nullptr;
    const OccNode* nodes_ = nullptr;
    const NetCounts* sparse_ = nullptr;
};

// Cell index -> nets with counts, every stored count >= 1 and every stored
// cell with at least one net. The cells of the grid's layers live in a dense
// tiled table (one slot per cell, the newest net inline and further nets in a
// node pool); other indices (a layer out of range) live in a sparse map, so
// every key is stored exactly. A default-constructed map has no geometry and
// keeps everything sparse. Reading is const and touches no shared mutable
// state, so any number of threads may read at once.
class OccMap {
public:
    OccMap() = default;
    OccMap(int32_t nx, int32_t ny) : dense_(nx, ny), nx_(nx), ny_(ny) {}

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    CellNets find(int64_t idx) const {
        int64_t r, c;
        if (dense_.locate(idx, r, c)) {
            const OccSlot* s = dense_.find(r, c);
            return s && s->count != 0 ? CellNets(s, nodes_.data()) : CellNets();
        }
        if (sparse_.empty()) return {};
        const NetCounts* n = sparse_.find(idx);
        return n ? CellNets(n) : CellNets();
    }
    bool contains(int64_t idx) const { return !find(idx).empty(); }
    // Whether the map's cell indices are those of an nx x ny plane.
    bool has_plane(int32_t nx, int32_t ny) const { return nx_ == nx && ny_ == ny; }
    // find() for the cell (x, y, layer) of the map's plane whose index is
    // `idx`: the dense slot is addressed by row and column, with no division.
    CellNets find_cell(int32_t x, int32_t y, int32_t layer, int64_t idx) const {
        return find_row(x, int64_t{layer} * ny_ + y, idx);
    }
    // The dense slot of (x, row) as find_row reads it: false when the row has
    // none (find_row then decides); else s is the slot, or null for a cell
    // without one. A slot of count 0 holds no net.
    bool banded_slot(int32_t x, int64_t row, const OccSlot*& s) const {
        if (!dense_.in_banded(row)) [[unlikely]]
            return false;
        s = dense_.find_banded(row, x);
        return true;
    }
    // find_cell() given the cell's row, layer * ny + y.
    CellNets find_row(int32_t x, int64_t row, int64_t idx) const {
        if (!dense_.in_banded(row)) [[unlikely]]
            return dense_.in_rows(row) ? CellNets() : find(idx);
        const OccSlot* s = dense_.find_banded(row, x);
        return s && s->count != 0 ? CellNets(s, nodes_.data()) : CellNets();
    }

    // Calls f(cell index, net, count) for every stored triple, in no
    // particular order.
    template <class F>
    void for_each(F&& f) const {
        for_each_tile([&](const OccSlot* t, int64_t k0, int64_t row_step) {
            for (int64_t c = 0; c < kSide; ++c) {
                for (int64_t r = 0; r < kSide; ++r) {
                    const OccSlot& s = t[c * kSide + r];
                    if (s.count == 0) continue;
                    f(k0 + c + r * row_step, s.net, s.count);
                }
            }
        });
        for (const OccNode& n : nodes_)
            if (n.count != 0) f(n.cell, n.net, n.count);
        for_each_sparse(f);
    }

    // Adds one covering of `net` at (x, y, layer); x and y lie on the plane.
    // `fresh_net` promises that `net` was not added before the current
    // entry, so a cell whose newest net is another one does not hold it.
    void cover(int32_t x, int32_t y, int32_t layer, int32_t net, bool fresh_net) {
        const int64_t row = int64_t{layer} * ny_ + y;
        if (dense_.in_rows(row)) {
            cover_in(dense_.at(row, x), row, x, net, fresh_net);
            return;
        }
        cover_off_rows(cell_index(nx_, ny_, x, y, layer), net);
    }
    // Adds one covering of `net` at each of (x, y0..y1, layer), on the plane.
    void cover_run(int32_t x, int32_t y0, int32_t y1, int32_t layer, int32_t net, bool fresh_net) {
        const int64_t row0 = int64_t{layer} * ny_ + y0, row1 = row0 + (y1 - y0);
        if (!dense_.in_rows(row0) || !dense_.in_rows(row1)) {
            for (int32_t y = y0;; ++y) {
                cover(x, y, layer, net, fresh_net);
                if (y == y1) break;
            }
            return;
        }
        for (int64_t r = row0; r <= row1;) {
            // The rows of one tile column are adjacent slots.
            const int64_t end = std::min(row1, r | (kSide - 1));
            OccSlot* s = &dense_.at(r, x);
            for (; r <= end; ++r, ++s) cover_in(*s, r, x, net, fresh_net);
        }
    }

    // cover_run for x = x0..x1 in turn. The columns of a square whose rows
    // lie in one band of tiles are neighbouring columns of one tile (or of
    // the next one), so the tile is found once per tile and each column's
    // slots are kSide slots past the last column's.
    void cover_square(int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t layer, int32_t net, bool fresh_net) {
        const int64_t row0 = int64_t{layer} * ny_ + y0, row1 = row0 + (y1 - y0);
        if (!dense_.in_rows(row0) || !dense_.in_rows(row1) || (row0 >> kShift) != (row1 >> kShift)) {
            for (int32_t x = x0;; ++x) {
                cover_run(x, y0, y1, layer, net, fresh_net);
                if (x == x1) break;
            }
            return;
        }
        OccSlot* column = nullptr;
        for (int32_t x = x0;; ++x) {
            column = x == x0 || (x & (kSide - 1)) == 0 ? &dense_.at(row0, x) : column + kSide;
            OccSlot* s = column;
            for (int64_t r = row0; r <= row1; ++r, ++s) cover_in(*s, r, x, net, fresh_net);
            if (x == x1) break;
        }
    }

    // Folds one change into the count of `net` at cell `idx`, as the merge
    // does: a count reaching 0 or below removes the net.
    void add(int64_t idx, int32_t net, int32_t change);

    friend uint64_t occ_signature(const OccMap& map);
    friend void occ_prepare_changes(const OccMap& occ, const OccChanges& changes, PreparedChanges& out);
    friend void occ_merge_prepared(OccMap& occ, const std::vector<const PreparedChanges*>& deltas);

private:
    static constexpr int64_t kSide = TiledTable<OccSlot>::kSide;
    static constexpr int kShift = TiledTable<OccSlot>::kShift;

    // f(tile, cell index of its slot 0, index step per row) per dense tile;
    // slot c * kSide + r is the cell k0 + c + r * row_step.
    template <class F>
    void for_each_tile(F&& f) const {
        dense_.for_each_tile([&](int64_t row0, int64_t col0, const OccSlot* t) { f(t, row0 * nx_ + col0, int64_t{nx_}); });
    }
    template <class F>
    void for_each_sparse(F&& f) const {
        sparse_.for_each([&](int64_t k, const NetCounts& nets) {
            for (const NetCount& e : nets) f(k, e.net, e.count);
        });
    }
    OccSlot* slot_of(int64_t idx);
    // One covering of `net` at s, the dense slot of (row, x). The slot holds
    // the net added last, so the repeat coverings of one entry stop here.
    void cover_in(OccSlot& s, int64_t row, int32_t x, int32_t net, bool fresh_net) {
        if (s.count != 0 && s.net == net)
            s.count = static_cast<int32_t>(static_cast<uint32_t>(s.count) + 1u);
        else
            cover_slot(s, row * nx_ + x, net, fresh_net);
    }
    uint32_t new_node();
    void free_node(uint32_t n);
    void cover_slot(OccSlot& s, int64_t idx, int32_t net, bool fresh_net);
    void cover_off_rows(int64_t idx, int32_t net);
    void fold(OccSlot& s, int64_t idx, int32_t net, int32_t change);

    TiledTable<OccSlot> dense_;
    std::vector<OccNode> nodes_;  // node 0, made with the first node, is the end marker
    uint32_t free_ = 0;       // free nodes, linked by `next`
    size_t free_count_ = 0;   // their number
    HashMap<int64_t, NetCounts> sparse_;
    size_t size_ = 0;  // stored cells
    int32_t nx_ = 0, ny_ = 0;
};

struct Occupancy {
    OccMap map;
    int32_t wire_halo = 0, via_halo = 0;  // the halos of the last occ_init
};

// Replaces the map by the footprints of `nets` over an nx x ny plane and
// stores the halos. The new map is built aside, so a failure (out of memory)
// leaves `occ` as it was.
void occ_init(Occupancy& occ, int32_t nx, int32_t ny, const std::vector<NetFootprint>& nets, int32_t wire_halo,
              int32_t via_halo);

// Sum over (cell k, net n, count c) of
// ((k * 1000003) ^ (n * 2654435761) ^ (c * 40503)) * 0x9E3779B97F4A7C15, wrapping.
uint64_t occ_signature(const OccMap& map);

// Folds signed deltas into the global map one after the other, in the given
// order: a count reaching 0 or below removes the net, and a cell without nets
// is removed. All or nothing: on failure (out of memory) `occ` is unchanged.
void occ_merge_changes(OccMap& occ, const std::vector<const OccChanges*>& deltas);
// Prepares sorted changes (occ_changes_of) for occ_merge_prepared into `occ`.
// Only reads `occ`, so box workers may prepare their deltas while others
// read the map.
void occ_prepare_changes(const OccMap& occ, const OccChanges& changes, PreparedChanges& out);
// occ_merge_changes for deltas prepared against `occ`.
void occ_merge_prepared(OccMap& occ, const std::vector<const PreparedChanges*>& deltas);
// The same for deltas in their map form.
void occ_merge_batch(OccMap& occ, const std::vector<const LocalOccDelta*>& deltas);
void occ_merge_local(OccMap& occ, const LocalOccDelta& delta);

// ---------------------------------------------------------------------------
// Local delta

class BoxCellFacts;

// Adds (add = true) or subtracts one net's footprint to/from the delta, with
// the halos stored in `occ` by its last occ_init. Inner entries are created
// at 0 and never removed; values change by wrapping 32-bit addition.
// `via_set` is caller scratch. `facts`, when given, are cell facts kept
// over this delta, brought up to date with each count that changes (see
// BoxCellFacts::count_changed).
void apply_occ_delta(LocalOccDelta& delta, int32_t nx, int32_t ny, const Occupancy& occ, int32_t net,
                     const std::vector<Cell>& cells, const std::vector<Cell>& via_cells, bool add,
                     HashSet<int64_t>& via_set, BoxCellFacts* facts = nullptr);

// ---------------------------------------------------------------------------
// A box worker's cell facts

// What the searches of one box worker read of a cell, kept for the cells of
// one rectangle of the plane (on every layer) over the box's searches:
// whether the cell is hard, which nets occupy it (occ plus the worker's
// delta: those whose count plus change is positive) and whether it is in the
// marker set. Every cell is found when the rectangle is set; the occupancy
// part follows each change of the delta (count_changed), or is forgotten
// where the delta changed (forget) and found again on the cell's next use;
// the marker bits are set with the marker set. A box's searches each ask
// for a few hundred cells, most of them asked before by an earlier search
// of the box, so they find them here instead of in the map, the delta and
// the sets.
class BoxCellFacts {
public:
    // A cell's facts as a search of one net reads them: bits of its own
    // (kOccupied: occupied by another net, kMarked) or kHard, with kUnknown
    // while the occupancy part is not found (the marker bit stays valid).
    static constexpr uint8_t kOccupied = 1, kMarked = 2, kHard = 64, kUnknown = 128;
    struct Entry {
        int32_t net;    // the only net occupying the cell, when there is one
        uint8_t same;   // the facts for a search of `net`
        uint8_t other;  // the facts for a search of any other net
        uint8_t cell;   // the grid's bits of the cell, when reset was given them (else 0)
        uint8_t pad;
    };
    static uint8_t facts_for(const Entry& e, int32_t net) { return e.net == net ? e.same : e.other; }

    // Starts over, for the cells (x0..x1, y0..y1, every layer) of an
    // nx x ny x nz grid and the given sources, which must outlive the use
    // and change only as count_changed(), forget() and set_marker() are
    // told: every entry found, marked as in `marker`. `hard_bits`, when
    // given, holds the cells of `hard` (see build_hard_bits). `cell_bits`,
    // when given, are the grid's bits by cell index, kept in each entry (see
    // has_cell_bits).
    // False (and nothing kept) for an empty or too large rectangle.
    bool reset(int32_t nx, int32_t ny, int32_t nz, int64_t x0, int64_t y0, int64_t x1, int64_t y1, const OccMap& occ,
               const LocalOccDelta& delta, const HashSet<int64_t>& hard, const TiledBits* hard_bits,
               const HashSet<int64_t>& marker, const uint8_t* cell_bits = nullptr);
    // The layer count given to reset (0 before).
    int32_t layers() const { return nz_; }
    // Whether each entry keeps its cell's grid bits.
    bool has_cell_bits() const { return has_cell_bits_; }
    // Keeps nothing (every cell outside).
    void clear();

    // The entry of the cell at column ix and grid row `row` (layer * ny + iy),
    // false outside the rectangle; requires 0 <= row < nz * ny.
    bool find(int32_t ix, int64_t row, Entry*& e) {
        const uint64_t c = static_cast<uint64_t>(static_cast<int64_t>(ix) - x0_);
        if (c >= w_) return false;  // always when nothing is kept
        const int64_t i = row_base_[static_cast<size_t>(row)] + static_cast<int64_t>(c);
        if (i < 0) return false;
        e = entries_.data() + i;
        return true;
    }
    // Whether the entries cover every cell of columns x0..x1 and rows
    // y0..y1 (on every layer). Their layout is then layer by layer, row by
    // row: the cell (ix, iy, layer) has entry
    // layer * layer_step() + iy * row_step() + ix - origin(),
    // which a caller can step through without find's tests.
    bool covers(int64_t x0, int64_t y0, int64_t x1, int64_t y1) const {
        return w_ != 0 && x0 >= x0_ && y0 >= y0_ && x1 < x0_ + static_cast<int64_t>(w_) && y1 < y0_ + h_;
    }
    int64_t row_step() const { return static_cast<int64_t>(w_); }
    int64_t layer_step() const { return h_ * static_cast<int64_t>(w_); }
    int64_t origin() const { return y0_ * static_cast<int64_t>(w_) + x0_; }
    Entry* entries() { return entries_.data(); }

    // Finds the occupancy part of an unknown entry, that of the cell of
    // index idx at (ix, row).
    void fill(Entry& e, int64_t idx, int32_t ix, int64_t row) const;

    // Forgets the occupancy of the cells within `halo` of the given ones
    // (whose delta may have changed).
    void forget(const std::vector<Cell>& cells, int32_t halo);
    // Follows one change of the delta: the count of `net` at the cell of
    // index idx at (ix, row) went by one (up when `up`) to `after`, the map
    // unchanged. Most changes settle the entry from the entry and the count
    // alone; some read the map's count of the net, and an entry that only a
    // full lookup can settle is forgotten.
    void count_changed(int32_t ix, int64_t row, int64_t idx, int32_t net, int32_t after, bool up);
    // Sets (on) or clears the marker bit of the cell of index idx.
    void set_marker(int64_t idx, bool on);

private:
    void find_facts(Entry& e, int64_t idx, int32_t ix, int64_t row) const;

    // An outside row's base: any column's entry index stays negative.
    static constexpr int64_t kOutside = int64_t{-1} << 40;

    std::vector<Entry> entries_;
    std::vector<int64_t> row_base_;  // per grid row: entry index of column x0_, or kOutside
    int64_t x0_ = 0, y0_ = 0, h_ = 0;
    uint64_t w_ = 0;  // 0: nothing kept
    int32_t nx_ = 0, ny_ = 0, nz_ = 0;
    const OccMap* occ_ = nullptr;
    const LocalOccDelta* delta_ = nullptr;
    const HashSet<int64_t>* hard_ = nullptr;
    const TiledBits* hard_bits_ = nullptr;
    bool has_cell_bits_ = false;
};

// The entry's facts are the nets whose total (map count plus delta count)
// is positive: none, only e.net, or two or more. The map's counts are never
// below 1, so a delta count of 1 or more makes the total positive by itself.
[[gnu::always_inline]] inline void BoxCellFacts::count_changed(int32_t ix, int64_t row, int64_t idx, int32_t net,
                                                                int32_t after, bool up) {
    Entry* e;
    if (!find(ix, row, e)) return;
    const uint8_t other = e->other;
    if (other & (kHard | kUnknown)) return;  // hard cells ignore occupancy; unknown is found on use
    const uint8_t mark = other & kMarked;
    const auto forget_entry = [&] { e->same = e->other = static_cast<uint8_t>(kUnknown | mark); };
    // A count that wrapped around jumped by 2^32 - 1.
    if (after == (up ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max())) {
        forget_entry();
        return;
    }
    const bool occupied = other & kOccupied, many = e->same & kOccupied;
    const bool holds = occupied && (many || e->net == net);  // the net may be one of the nets
    const auto total = [&] { return int64_t{occ_->find_row(ix, row, idx).count(net)} + after; };
    if (up) {
        // A net already there stays; one that was not (its total at most 0)
        // comes when its total reaches 1.
        if (holds || (after < 1 && total() <= 0)) return;
        if (occupied) {
            e->same = e->other = static_cast<uint8_t>(kOccupied | mark);
        } else {
            e->net = net;
            e->same = mark;
            e->other = static_cast<uint8_t>(kOccupied | mark);
        }
    } else {
        // Only a net that was there can leave, when its total falls to 0.
        if (!holds || after >= 1 || total() != 0) return;
        if (many)
            forget_entry();  // how many stay takes a lookup of them all
        else
            e->same = e->other = mark;
    }
}

// Whether cell `idx` counts as occupied by a net other than `net`: any other
// net listed in `occ` when there is no delta entry; with a delta entry, some
// other net whose global count plus change is positive.
// `g` is what `occ` lists at the cell and `d` the cell's delta entry, or null.
[[gnu::always_inline]] inline bool occupied_by_other(const CellNets& g, const NetCounts* d, int32_t net) {
    if (!d) return g.any([net](int32_t n, int32_t) { return n != net; });
    if (g.any([&](int32_t n, int32_t c) { return n != net && static_cast<int64_t>(c) + d->count(n) > 0; }))
        return true;
    for (const NetCount& e : *d)
        if (e.net != net && e.count > 0 && !g.has(e.net)) return true;
    return false;
}
// The same with the delta entry of cell `idx` looked up in `delta` (or none).
[[gnu::always_inline]] inline bool occupied_by_other(const CellNets& g, const LocalOccDelta* delta, int64_t idx, int32_t net) {
    return occupied_by_other(g, delta ? delta->find(idx) : nullptr, net);
}

inline bool occupied_by_other(const OccMap& occ, const LocalOccDelta* delta, int64_t idx, int32_t net) {
    return occupied_by_other(occ.find(idx), delta, idx, net);
}

}  // namespace qv
