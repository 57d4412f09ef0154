// A* box search over flat per-cell records.
//
// Every cell the search can enter lies in the "window": the bounding box of
// the in-grid gcells of the extended corridor, over all layers. Goals and
// starts are in it too, because their gcells are part of the extended
// corridor. Each window cell has one record holding its entry flags, its
// heuristic and the best cost and predecessor of its seven states; records
// carry a generation stamp, so a new search invalidates all of them without
// clearing memory. Cell facts (blocked, pad owner, hard, occupancy, marker,
// fixed, via-blocked) are looked up once, on the first touch of a cell.
#include "search/search.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace qv {

namespace {

// Cell record flags.
constexpr uint8_t kEnter = 1;       // passes the entry test (passable and corridor gate)
constexpr uint8_t kGoal = 2;        // a usable goal
constexpr uint8_t kOcc = 4;         // occupied by another net
constexpr uint8_t kMarker = 8;      // in the marker set
constexpr uint8_t kFixed = 16;      // in the fixed set
constexpr uint8_t kViaBlocked = 32; // no via from this position

constexpr uint32_t kNoPred = std::numeric_limits<uint32_t>::max();
constexpr int64_t kGcellFactor = 2000000;

struct CellRec {
    uint32_t stamp;      // generation of the search that initialised the record
    uint8_t flags;
    uint8_t closed;      // bit d set: state (cell, direction d) was expanded
    double h;            // heuristic, valid when kEnter
    double g[7];         // best cost per entry direction
    uint32_t pred[7];    // predecessor state id (window cell * 7 + direction)
};

struct OpenEntry {
    double f, g;
    int32_t ix, iy, layer;
    uint8_t dir;
    uint32_t cell;  // window cell id
};

// Open-list order: (f, g, ix, iy, layer, direction) ascending.
inline bool before(const OpenEntry& a, const OpenEntry& b) {
    if (a.f != b.f) return a.f < b.f;
    if (a.g != b.g) return a.g < b.g;
    if (a.ix != b.ix) return a.ix < b.ix;
    if (a.iy != b.iy) return a.iy < b.iy;
    if (a.layer != b.layer) return a.layer < b.layer;
    return a.dir < b.dir;
}
struct HeapOrder {
    bool operator()(const OpenEntry& a, const OpenEntry& b) const { return before(b, a); }
};

struct ViaMove {
    int32_t layer;  // the layer the via leads to (may lie outside the grid)
    double extra;
};

struct GcellPos {
    int64_t qx, qy;  // |gx|, |gy|: gcell coordinates with the sign of gc removed
};

int64_t floor_div(int64_t a, int64_t b) {  // b > 0
    int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}
int64_t ceil_div(int64_t a, int64_t b) {  // b > 0
    int64_t q = a / b;
    return (a % b != 0 && a > 0) ? q + 1 : q;
}

}  // namespace

struct SearchScratch::Impl {
    CellRec* recs = nullptr;  // zero-initialised on allocation; stamps start at 0
    size_t rec_cap = 0;
    uint32_t gen = 0;
    std::vector<OpenEntry> heap;
    std::vector<Cell> starts, goals;
    std::vector<GcellPos> gcells;
    std::vector<uint8_t> gate;       // window gcells of the extended corridor
    std::vector<int32_t> col_gcell;  // window column -> gate column
    std::vector<int32_t> row_gcell;  // window row -> gate row
    std::vector<uint32_t> via_begin; // per layer, into vias
    std::vector<ViaMove> vias;
    std::vector<uint32_t> chain;
    OccMap empty_occ;

    ~Impl() { std::free(recs); }

    // Makes room for n records and starts a new generation.
    void begin(size_t n) {
        if (n > rec_cap) {
            size_t cap = std::max(n, rec_cap + rec_cap / 2);
            std::free(recs);
            recs = nullptr;
            rec_cap = 0;
            // calloc: large blocks come as demand-zero pages, so memory that a
            // search never touches is never faulted in.
            recs = static_cast<CellRec*>(std::calloc(cap, sizeof(CellRec)));
            if (!recs) throw std::bad_alloc();
            rec_cap = cap;
        }
        if (++gen == 0) {
            std::memset(static_cast<void*>(recs), 0, rec_cap * sizeof(CellRec));
            gen = 1;
        }
    }
};

SearchScratch::SearchScratch() : impl(std::make_unique<Impl>()) {}
SearchScratch::~SearchScratch() = default;

namespace {

// One search: the input, the window geometry and the scratch it writes.
struct Search {
    const SearchInput& in;
    const Grid& grid;
    SearchScratch::Impl& s;
    SearchStats& stats;
    const OccMap& occ;
    int32_t net;
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // window, inclusive, inside the grid
    int64_t w = 0, h = 0, plane = 0;         // window width, height, w * h
    int64_t gate_h = 0;
    uint64_t relaxations = 0;

    Search(const SearchInput& i, SearchScratch& sc)
        : in(i),
          grid(*i.grid),
          s(*sc.impl),
          stats(sc.stats),
          occ(i.occ ? *i.occ : sc.impl->empty_occ),
          net(i.net) {}

    static bool has(const HashSet<int64_t>* set, int64_t k) { return set && !set->empty() && set->contains(k); }

    bool passable(const Cell& c) const {
        if (!grid.in_grid(c)) return false;
        int64_t idx = grid.index(c);
        return grid.open_for(idx, net) && !has(in.hard, idx);
    }

    uint32_t local(int32_t ix, int32_t iy, int32_t layer) const {
        return static_cast<uint32_t>((layer * h + (iy - y0)) * w + (ix - x0));
    }

    double heuristic(int32_t ix, int32_t iy, int32_t layer) const {
        int64_t best = std::numeric_limits<int64_t>::max();
        for (const Cell& g : s.goals) {
            int64_t d = std::abs(static_cast<int64_t>(ix) - g.ix) + std::abs(static_cast<int64_t>(iy) - g.iy) +
                        (layer != g.layer ? 2 : 0);
            best = std::min(best, d);
        }
        return static_cast<double>(best);
    }

    // Initialises the record of a window cell for this search.
    CellRec& touch(uint32_t id, int32_t ix, int32_t iy, int32_t layer, bool goal) {
        CellRec& r = s.recs[id];
        r.stamp = s.gen;
        r.closed = 0;
        for (int d = 0; d < 7; ++d) {
            r.g[d] = std::numeric_limits<double>::infinity();
            r.pred[d] = kNoPred;
        }
        r.h = 0.0;
        uint8_t f = 0;
        int64_t idx = grid.index(ix, iy, layer);
        bool gate = goal || s.gate[static_cast<size_t>(s.col_gcell[static_cast<size_t>(ix - x0)] * gate_h +
                                                      s.row_gcell[static_cast<size_t>(iy - y0)])];
        if (gate && grid.open_for(idx, net) && !has(in.hard, idx)) {
            f = kEnter;
            if (goal) {
                f |= kGoal;
            } else {
                r.h = heuristic(ix, iy, layer);
            }
            bool occupied = in.use_occ ? occupied_by_other(occ, in.delta, idx, net) : has(in.route_shape, idx);
            if (occupied) f |= kOcc;
            if (has(in.marker_pos, idx)) f |= kMarker;
            if (has(in.fixed, idx)) f |= kFixed;
            if (!grid.via_blocked.empty() && grid.via_blocked.contains(grid.plane_index(ix, iy))) f |= kViaBlocked;
        }
        r.flags = f;
        return r;
    }

    CellRec& rec(uint32_t id, int32_t ix, int32_t iy, int32_t layer) {
        CellRec& r = s.recs[id];
        return r.stamp == s.gen ? r : touch(id, ix, iy, layer, false);
    }

    void push(double f, double g, int32_t ix, int32_t iy, int32_t layer, uint8_t dir, uint32_t cell) {
        s.heap.push_back(OpenEntry{f, g, ix, iy, layer, dir, cell});
        std::push_heap(s.heap.begin(), s.heap.end(), HeapOrder{});
        ++stats.pushed;
    }

    // Prices the move from state e into (target, v) and relaxes it.
    void relax(const OpenEntry& e, uint32_t id, CellRec& t, int32_t ix, int32_t iy, int32_t layer, uint8_t v,
               double base) {
        double cost = base + ((e.dir == 6 || v == e.dir) ? 1.0 : 2.0);
        if (t.flags & kOcc) cost = cost + in.gg_drc;
        if (t.flags & kMarker) cost = cost + in.gg_marker;
        if (t.flags & kFixed) cost = cost + in.gg_fixed;
        double g2 = e.g + cost;
        if (std::isnan(g2)) throw InternalError("box search: a move cost is NaN");
        // A closed target may still improve (the heuristic can overestimate a
        // cheap via); it takes the new cost and predecessor but is never
        // expanded again, so its entry is not pushed.
        if (t.g[v] > g2 + 1e-12) {
            t.g[v] = g2;
            t.pred[v] = static_cast<uint32_t>(e.cell * 7u + e.dir);
            ++relaxations;
            if (!(t.closed & (1u << v))) push(t.h + g2, g2, ix, iy, layer, v, id);
        }
    }

    void expand(const OpenEntry& e) {
        const int32_t ix = e.ix, iy = e.iy, layer = e.layer;
        const uint32_t id = e.cell;
        auto planar = [&](bool inside, uint32_t tid, int32_t tx, int32_t ty, uint8_t v) {
            if (!inside) return;
            CellRec& t = rec(tid, tx, ty, layer);
            if (t.flags & kEnter) relax(e, tid, t, tx, ty, layer, v, 0.0);
        };
        planar(ix < x1, id + 1, ix + 1, iy, 1);
        planar(ix > x0, id - 1, ix - 1, iy, 5);
        planar(iy < y1, id + static_cast<uint32_t>(w), ix, iy + 1, 2);
        planar(iy > y0, id - static_cast<uint32_t>(w), ix, iy - 1, 3);

        if (s.recs[id].flags & kViaBlocked) return;
        for (uint32_t i = s.via_begin[static_cast<size_t>(layer)], end = s.via_begin[static_cast<size_t>(layer) + 1];
             i < end; ++i) {
            const ViaMove& m = s.vias[i];
            if (m.layer < 0 || m.layer >= grid.nz)
                throw InternalError("via rule leads from layer " + std::to_string(layer) + " to layer " +
                                    std::to_string(m.layer) + ", outside the grid");
            uint32_t tid = static_cast<uint32_t>(static_cast<int64_t>(id) + (m.layer - layer) * plane);
            CellRec& t = rec(tid, ix, iy, m.layer);
            if (!(t.flags & kEnter)) continue;
            if (m.layer == layer) {
                relax(e, tid, t, ix, iy, layer, 3, 0.0);
            } else {
                relax(e, tid, t, ix, iy, m.layer, m.layer > layer ? 4 : 0, m.extra);
            }
        }
    }

    // Per-layer via moves in rule order: a rule offers layer_b from layer_a,
    // else layer_a from layer_b.
    void build_via_table() {
        const auto& rules = grid.via_index;
        size_t nz = static_cast<size_t>(grid.nz);
        s.via_begin.assign(nz + 2, 0);
        auto inside = [&](int32_t l) { return l >= 0 && l < grid.nz; };
        for (const ViaRule& r : rules) {
            if (inside(r.layer_a)) ++s.via_begin[static_cast<size_t>(r.layer_a) + 2];
            if (inside(r.layer_b) && r.layer_b != r.layer_a) ++s.via_begin[static_cast<size_t>(r.layer_b) + 2];
        }
        for (size_t l = 2; l < nz + 2; ++l) s.via_begin[l] += s.via_begin[l - 1];
        s.vias.resize(s.via_begin[nz + 1]);
        for (const ViaRule& r : rules) {
            if (inside(r.layer_a)) s.vias[s.via_begin[static_cast<size_t>(r.layer_a) + 1]++] = {r.layer_b, r.extra};
            if (inside(r.layer_b) && r.layer_b != r.layer_a)
                s.vias[s.via_begin[static_cast<size_t>(r.layer_b) + 1]++] = {r.layer_a, r.extra};
        }
        // via_begin[l + 1] now holds the end of layer l, so [l, l + 1] spans it.
    }

    // The in-grid gcells of the extended corridor, and the window around them.
    void build_window() {
        const int32_t gc = in.gc;
        const int64_t m = gc < 0 ? -static_cast<int64_t>(gc) : gc;
        const int64_t qx_max = (grid.nx - 1) / m, qy_max = (grid.ny - 1) / m;
        s.gcells.clear();
        if (in.corridor) {
            // A caller key k matches the in-grid gcell (qx, qy) when
            // sign(gc) * (qx * 2000000 + qy) == k, since ix / gc truncates
            // toward zero. Keys this far out match no in-grid gcell.
            constexpr int64_t kFar = int64_t{1} << 60;
            in.corridor->for_each([&](int64_t k) {
                if (k > kFar || k < -kFar) return;
                int64_t kk = gc < 0 ? -k : k;
                int64_t lo = std::max<int64_t>(0, ceil_div(kk - qy_max, kGcellFactor));
                int64_t hi = std::min<int64_t>(qx_max, floor_div(kk, kGcellFactor));
                for (int64_t qx = lo; qx <= hi; ++qx) s.gcells.push_back({qx, kk - qx * kGcellFactor});
            });
        }
        for (const Cell& c : s.starts) s.gcells.push_back({c.ix / m, c.iy / m});
        for (const Cell& c : s.goals) s.gcells.push_back({c.ix / m, c.iy / m});

        int64_t gx0 = qx_max, gy0 = qy_max, gx1 = 0, gy1 = 0;
        for (const GcellPos& p : s.gcells) {
            gx0 = std::min(gx0, p.qx);
            gx1 = std::max(gx1, p.qx);
            gy0 = std::min(gy0, p.qy);
            gy1 = std::max(gy1, p.qy);
        }
        x0 = static_cast<int32_t>(gx0 * m);
        y0 = static_cast<int32_t>(gy0 * m);
        x1 = static_cast<int32_t>(std::min<int64_t>(gx1 * m + m - 1, grid.nx - 1));
        y1 = static_cast<int32_t>(std::min<int64_t>(gy1 * m + m - 1, grid.ny - 1));
        w = static_cast<int64_t>(x1) - x0 + 1;
        h = static_cast<int64_t>(y1) - y0 + 1;
        plane = w * h;
        // State ids (cell * 7 + direction) must fit below kNoPred.
        if (plane > static_cast<int64_t>(kNoPred / 7) / grid.nz) throw std::bad_alloc();

        gate_h = gy1 - gy0 + 1;
        s.gate.assign(static_cast<size_t>((gx1 - gx0 + 1) * gate_h), 0);
        for (const GcellPos& p : s.gcells) s.gate[static_cast<size_t>((p.qx - gx0) * gate_h + (p.qy - gy0))] = 1;
        s.col_gcell.resize(static_cast<size_t>(w));
        for (int64_t x = 0; x < w; ++x) s.col_gcell[static_cast<size_t>(x)] = static_cast<int32_t>((x0 + x) / m - gx0);
        s.row_gcell.resize(static_cast<size_t>(h));
        for (int64_t y = 0; y < h; ++y) s.row_gcell[static_cast<size_t>(y)] = static_cast<int32_t>((y0 + y) / m - gy0);
    }

    void build_path(const OpenEntry& goal, std::vector<Cell>& path) {
        s.chain.clear();
        uint32_t k = goal.cell * 7u + goal.dir;
        s.chain.push_back(k);
        // Without a cycle every link but the last was set by a distinct
        // relaxation; a longer chain means negative costs closed a loop.
        for (;;) {
            uint32_t p = s.recs[k / 7].pred[k % 7];
            if (p == kNoPred) break;
            if (s.chain.size() > relaxations) throw InternalError("box search: predecessor chain has a cycle");
            s.chain.push_back(p);
            k = p;
        }
        path.resize(s.chain.size());
        for (size_t i = 0; i < s.chain.size(); ++i) {
            int64_t cell = s.chain[s.chain.size() - 1 - i] / 7;
            int64_t layer = cell / plane, rest = cell % plane;
            path[i] = Cell{static_cast<int32_t>(x0 + rest % w), static_cast<int32_t>(y0 + rest / w),
                           static_cast<int32_t>(layer)};
        }
    }

    bool run(std::vector<Cell>& path) {
        s.goals.clear();
        s.starts.clear();
        if (in.goals)
            for (const Cell& c : *in.goals)
                if (passable(c)) s.goals.push_back(c);
        if (in.starts)
            for (const Cell& c : *in.starts)
                if (passable(c)) s.starts.push_back(c);
        if (s.starts.empty() || s.goals.empty()) return false;
        (void)gcell_key(s.starts.front().ix, s.starts.front().iy, in.gc);  // gc = 0 fails here

        if (std::isnan(in.gg_drc) || std::isnan(in.gg_marker) || std::isnan(in.gg_fixed))
            throw InternalError("box search: a cost weight is NaN");
        for (const ViaRule& r : grid.via_index)
            if (std::isnan(r.extra)) throw InternalError("box search: a via rule's extra cost is NaN");

        build_window();
        build_via_table();
        s.begin(static_cast<size_t>(plane * grid.nz));
        s.heap.clear();

        // Goals first, so that their records carry kGoal; a goal listed twice
        // finds its record already stamped and is kept once.
        size_t kept = 0;
        for (const Cell& c : s.goals) {
            uint32_t id = local(c.ix, c.iy, c.layer);
            if (s.recs[id].stamp == s.gen) continue;
            touch(id, c.ix, c.iy, c.layer, true);
            s.goals[kept++] = c;
        }
        s.goals.resize(kept);

        for (const Cell& c : s.starts) {
            uint32_t id = local(c.ix, c.iy, c.layer);
            CellRec& r = rec(id, c.ix, c.iy, c.layer);
            r.g[6] = 0.0;
            push(r.h, 0.0, c.ix, c.iy, c.layer, 6, id);
        }

        while (!s.heap.empty()) {
            std::pop_heap(s.heap.begin(), s.heap.end(), HeapOrder{});
            OpenEntry e = s.heap.back();
            s.heap.pop_back();
            CellRec& r = s.recs[e.cell];
            if (r.closed & (1u << e.dir)) continue;
            r.closed = static_cast<uint8_t>(r.closed | (1u << e.dir));
            ++stats.expanded;
            if (r.flags & kGoal) {
                build_path(e, path);
                return true;
            }
            expand(e);
        }
        return false;
    }
};

}  // namespace

bool maze_search(const SearchInput& in, SearchScratch& scratch, std::vector<Cell>& path) {
    path.clear();
    scratch.stats = SearchStats{};
    if (!in.grid) throw InternalError("box search: no grid");
    Search search(in, scratch);
    return search.run(path);
}

}  // namespace qv
