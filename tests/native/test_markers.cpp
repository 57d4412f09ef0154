// The marker engine against a literal, unoptimised model of the marker rules,
// and the box-local check against the engine run on the substituted store.
#include <algorithm>
#include <map>
#include <random>
#include <unordered_map>

#include "check.h"
#include "markers/census.h"
#include "markers/markers.h"

using namespace qv;

namespace {

bool same(const MarkerList& a, const std::vector<Marker>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!std::ranges::equal(a[i].cells, b[i].cells) || a[i].layer != b[i].layer ||
            !std::ranges::equal(a[i].nets, b[i].nets))
            return false;
    return true;
}
bool same(const MarkerList& a, const MarkerList& b) { return a == b; }

// Straight transcription of the rules: full halo loops, no clipping shortcut,
// owner pass over every cell, scan of every d, std containers only.
std::vector<Marker> model(int32_t nx, int32_t ny, const std::vector<NetView>& src, const MarkerParams& p) {
    std::vector<Marker> out;
    auto in_region = [&](int64_t x, int64_t y) {
        const Region* r = p.region;
        return !r || (r->x0 <= x && x <= r->x1 && r->y0 <= y && y <= r->y1);
    };
    std::unordered_map<int64_t, size_t> cover_of;
    std::vector<std::pair<Cell, std::vector<int32_t>>> cover;
    for (const NetView& e : src) {
        std::vector<int64_t> via;
        for (const Cell& v : *e.via) via.push_back(cell_index(nx, ny, v));
        for (const Cell& c : *e.cells) {
            bool is_via = std::find(via.begin(), via.end(), cell_index(nx, ny, c)) != via.end();
            int64_t h = is_via ? p.via_halo : p.wire_halo;
            for (int64_t dx = -h; dx <= h; ++dx)
                for (int64_t dy = -h; dy <= h; ++dy) {
                    int64_t x = c.ix + dx, y = c.iy + dy;
                    if (x < 0 || x >= nx || y < 0 || y >= ny || !in_region(x, y)) continue;
                    Cell k{int32_t(x), int32_t(y), c.layer};
                    auto [it, fresh] = cover_of.try_emplace(cell_index(nx, ny, k), cover.size());
                    if (fresh) cover.push_back({k, {}});
                    auto& nets = cover[it->second].second;
                    if (std::find(nets.begin(), nets.end(), e.net) == nets.end()) nets.push_back(e.net);
                }
        }
    }
    for (auto& [c, nets] : cover)
        if (nets.size() >= 2) out.push_back({{c}, c.layer, nets});
    if (p.prl_halo <= 0 || p.prl_len <= 0) return out;

    auto vert = [&](int32_t z) { return p.vertical && z >= 0 && size_t(z) < p.vertical->size() && (*p.vertical)[z]; };
    std::unordered_map<int64_t, int32_t> owner;
    std::vector<std::pair<Cell, int32_t>> owned;
    for (const NetView& e : src)
        for (const Cell& c : *e.cells)
            if (owner.try_emplace(cell_index(nx, ny, c), e.net).second) owned.push_back({c, e.net});
    using Key = std::tuple<int32_t, bool, int32_t, int32_t, int32_t, int32_t>;
    std::map<Key, size_t> group_of;
    std::vector<std::pair<Key, std::vector<int32_t>>> groups;
    for (auto& [c, n] : owned) {
        bool v = vert(c.layer);
        int32_t cr = v ? c.ix : c.iy, al = v ? c.iy : c.ix;
        for (int64_t d = 1; d <= p.prl_halo; ++d) {
            int64_t x = v ? c.ix + d : c.ix, y = v ? c.iy : c.iy + d;
            if (x < 0 || x >= nx || y < 0 || y >= ny) continue;
            auto it = owner.find(cell_index(nx, ny, int32_t(x), int32_t(y), c.layer));
            if (it == owner.end() || it->second == n) continue;
            Key k{c.layer, v, cr, int32_t(cr + d), std::min(n, it->second), std::max(n, it->second)};
            auto [g, fresh] = group_of.try_emplace(k, groups.size());
            if (fresh) groups.push_back({k, {}});
            auto& along = groups[g->second].second;
            if (std::find(along.begin(), along.end(), al) == along.end()) along.push_back(al);
        }
    }
    for (auto& [k, along] : groups) {
        auto [z, v, lo, hi, n0, n1] = k;
        std::sort(along.begin(), along.end());
        for (size_t i = 0, j; i < along.size(); i = j) {
            for (j = i + 1; j < along.size() && int64_t(along[j]) == int64_t(along[j - 1]) + 1;) ++j;
            if (int64_t(j - i) < p.prl_len) continue;
            Marker m{{}, z, {n0, n1}};
            for (size_t r = i; r < j; ++r)
                for (int32_t cr : {lo, hi}) {
                    Cell c = v ? Cell{cr, along[r], z} : Cell{along[r], cr, z};
                    if (in_region(c.ix, c.iy)) m.cells.push_back(c);
                }
            if (!m.cells.empty()) out.push_back(m);
        }
    }
    return out;
}

struct Design {
    std::vector<int32_t> ids;
    std::vector<std::vector<Cell>> cells, via;
    std::vector<NetView> views() const {
        std::vector<NetView> v;
        for (size_t i = 0; i < ids.size(); ++i) v.push_back({ids[i], &cells[i], &via[i]});
        return v;
    }
};

// Wires along both directions, repeated net ids, vias that are and are not
// route cells, and now and then a cell off the grid plane.
Design random_design(std::mt19937& rng, int32_t nx, int32_t ny, int32_t nz, int nets,
                     const std::vector<uint8_t>& vertical, bool off_plane) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Design d;
    bool have_prev = false, prev_along_x = false;
    Cell prev;
    int prev_len = 0;
    for (int i = 0; i < nets; ++i) {
        d.ids.push_back(pick(0, nets));  // some ids repeat
        std::vector<Cell> cells, via;
        for (int w = pick(0, 5) ? pick(1, 3) : 0; w > 0; --w) {
            int32_t z = pick(0, nz - 1), x = pick(-1, nx), y = pick(-1, ny);
            bool along_x = pick(0, 4) ? !(size_t(z) < vertical.size() && vertical[z]) : pick(0, 1);
            int len = pick(1, 12);
            if (have_prev && pick(0, 1)) {
                // Beside an earlier wire, so that parallel runs are common.
                z = prev.layer, along_x = prev_along_x, len = prev_len + pick(-3, 3);
                x = prev.ix + (along_x ? pick(-2, 2) : pick(1, 3));
                y = prev.iy + (along_x ? pick(1, 3) : pick(-2, 2));
            }
            have_prev = true, prev = {x, y, z}, prev_along_x = along_x, prev_len = len;
            for (int s = len; s > 0; --s) {
                if (!off_plane && (x < 0 || x >= nx || y < 0 || y >= ny)) break;
                cells.push_back({x, y, z});
                if (pick(0, 9) == 0) via.push_back({x, y, z});
                (along_x ? x : y) += 1;
            }
        }
        if (pick(0, 3) == 0) via.push_back({pick(0, nx - 1), pick(0, ny - 1), pick(0, nz - 1)});
        if (off_plane && pick(0, 5) == 0) cells.push_back({pick(-3 * nx, 3 * nx), pick(-3, 3), pick(-2, nz + 1)});
        d.cells.push_back(std::move(cells));
        d.via.push_back(std::move(via));
    }
    return d;
}

}  // namespace

TEST(flexgc_core_matches_model_on_random_designs) {
    std::mt19937 rng(11);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    MarkerScratch scratch;  // reused on purpose: no state may leak between calls
    int nonempty = 0, prl = 0;
    for (int round = 0; round < 400; ++round) {
        int32_t nx = pick(1, 16), ny = pick(1, 16), nz = pick(1, 3);
        std::vector<uint8_t> vertical;
        for (int z = pick(0, nz); z > 0; --z) vertical.push_back(uint8_t(pick(0, 2)));
        Design d = random_design(rng, nx, ny, nz, pick(0, 16), vertical, pick(0, 3) == 0);
        Region r{pick(-3, nx), pick(-3, ny), 0, 0};
        r.x1 = r.x0 + pick(-1, nx), r.y1 = r.y0 + pick(-1, ny);  // now and then inverted
        MarkerParams p;
        p.wire_halo = pick(-1, 2);
        p.via_halo = pick(-1, 3);
        p.prl_halo = pick(0, 5) ? pick(1, 4) : -1;
        p.prl_len = pick(0, 5) ? pick(1, 5) : 0;
        p.vertical = &vertical;
        p.region = pick(0, 3) ? &r : nullptr;
        std::vector<NetView> src = d.views();
        MarkerList got = flexgc_core(nx, ny, src, p, scratch);
        std::vector<Marker> want = model(nx, ny, src, p);
        CHECK(same(got, want));
        if (!same(got, want)) return;
        nonempty += !want.empty();
        prl += std::any_of(want.begin(), want.end(), [](const Marker& m) { return m.cells.size() > 1; });
    }
    // The designs are not vacuous: many rounds produce markers of both kinds.
    CHECK(nonempty > 100);
    CHECK(prl > 40);
}

TEST(flexgc_core_survives_extreme_values) {
    // Huge halos and coordinates at the ends of the 32-bit range must be
    // clipped without overflow and without looping over the full halo.
    std::vector<int32_t> ids{1, 2};
    std::vector<std::vector<Cell>> cells{{{INT32_MIN, INT32_MAX, 0}, {2, 2, 0}}, {{3, 2, 0}, {INT32_MAX, 0, INT32_MIN}}};
    std::vector<std::vector<Cell>> via{{{2, 2, 0}}, {}};
    std::vector<NetView> src{{1, &cells[0], &via[0]}, {2, &cells[1], &via[1]}};
    std::vector<uint8_t> vertical{1};
    Region r{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
    MarkerScratch scratch;
    for (const Region* reg : std::vector<const Region*>{nullptr, &r}) {
        MarkerParams p{INT32_MAX, INT32_MAX, reg, INT32_MAX, 1, &vertical};
        MarkerList m = flexgc_core(5, 4, src, p, scratch);
        // Every in-grid cell of layer 0 is covered by both nets, then the
        // (2,2)-(3,2) pair on vertical layer 0.
        CHECK_EQ(m.size(), size_t{5 * 4 + 1});
        CHECK(std::ranges::equal(m.back().cells, std::vector<Cell>{{2, 2, 0}, {3, 2, 0}}));
    }
}

namespace {

// Store nets in slot order with the local routes substituted, built the
// obvious way, for comparison with the box-local check.
struct Substituted {
    std::vector<std::vector<Cell>> cells, via;
    std::vector<NetView> views;
    Substituted(const RouteStore& st, const LocalRouteMap& local) {
        for (size_t s = 0; s < st.slots(); ++s) {
            const NetRoute* r = local.find(st.slot(s).net);
            cells.push_back(r ? r->cells : st.slot(s).cells);
            via.push_back(r ? via_cells_of(r->edges) : st.slot(s).via);
        }
        for (size_t s = 0; s < st.slots(); ++s) views.push_back({st.slot(s).net, &cells[s], &via[s]});
    }
};

std::vector<Edge> path_edges(const std::vector<Cell>& cells) {
    std::vector<Edge> e;
    for (size_t i = 1; i < cells.size(); ++i) e.push_back({cells[i - 1], cells[i]});
    return e;
}

}  // namespace

TEST(box_local_markers_fixed_cases) {
    Grid g = make_grid(12, 8, 2, {}, {}, {}, {});
    // Net 5 and net 2 run side by side along x on layer 0; net 9 crosses
    // them through a via stack at (6, 5).
    std::vector<Cell> a, b;
    for (int32_t x = 0; x < 10; ++x) a.push_back({x, 5, 0}), b.push_back({x, 6, 0});
    std::vector<Cell> c{{6, 4, 1}, {6, 5, 1}, {6, 5, 0}};
    RouteStore st;
    routes_init(st, {{5, a, path_edges(a)}, {2, b, path_edges(b)}, {9, c, path_edges(c)}});
    std::vector<uint8_t> vertical{0, 1};
    Region region{3, 3, 8, 7};
    MarkerScratch scratch;

    auto check_case = [&](const LocalRouteMap& local, bool expect_prl) {
        Substituted sub(st, local);
        MarkerParams p{1, 0, &region, 1, 4, &vertical};
        MarkerList want = flexgc_core(g.nx, g.ny, sub.views, p, scratch);
        MarkerList got = box_local_markers(g, st, local, p, scratch);
        CHECK(same(got, want));
        bool has_prl = std::any_of(want.begin(), want.end(), [](MarkerRef m) { return m.cells.size() > 1; });
        CHECK_EQ(has_prl, expect_prl);
        return want;
    };

    LocalRouteMap none;
    MarkerList before = check_case(none, true);

    LocalRouteMap emptied;
    emptied[2] = NetRoute{};  // rerouted to nothing: its markers vanish
    MarkerList after = check_case(emptied, false);
    for (MarkerRef m : after) CHECK(std::find(m.nets.begin(), m.nets.end(), 2) == m.nets.end());

    LocalRouteMap stranger;
    stranger[77] = NetRoute{0, b, path_edges(b)};  // no slot: takes no part
    CHECK(same(check_case(stranger, true), before));

    // Net 9 rerouted over the same cells but without via edges: its cells no
    // longer count as vias, so the wire halo applies at (6, 5, 0).
    LocalRouteMap flat;
    flat[9] = NetRoute{0, c, {}};
    MarkerList wired = check_case(flat, true);
    CHECK(wired.size() > before.size());
}

TEST(box_local_markers_match_engine_on_random_stores) {
    std::mt19937 rng(5);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    MarkerScratch scratch;
    for (int round = 0; round < 150; ++round) {
        int32_t nx = pick(4, 30), ny = pick(4, 30), nz = pick(1, 3);
        Grid g = make_grid(nx, ny, nz, {}, {}, {}, {});
        std::vector<uint8_t> vertical{1, 0, 1};
        Design d = random_design(rng, nx, ny, nz, pick(0, 15), vertical, pick(0, 3) == 0);
        std::vector<NetRoute> routes;
        for (size_t i = 0; i < d.ids.size(); ++i) routes.push_back({d.ids[i], d.cells[i], path_edges(d.cells[i])});
        RouteStore st;
        routes_init(st, std::move(routes));
        LocalRouteMap local;
        Design moved = random_design(rng, nx, ny, nz, pick(0, 5), vertical, pick(0, 3) == 0);
        for (size_t i = 0; i < moved.ids.size(); ++i) {
            // Net ids up to the store size, so some overrides miss every slot.
            std::vector<Edge> e = path_edges(moved.cells[i]);
            if (!e.empty() && pick(0, 1)) e.push_back({e.back().b, {e.back().b.ix, e.back().b.iy, e.back().b.layer + 1}});
            local[moved.ids[i] + pick(0, 3)] = NetRoute{0, moved.cells[i], e};
        }
        Region region{pick(-2, nx), pick(-2, ny), 0, 0};
        region.x1 = region.x0 + pick(0, nx / 2), region.y1 = region.y0 + pick(0, ny / 2);
        int32_t wh = pick(0, 2), vh = pick(0, 2), ph = pick(0, 3), pl = pick(1, 4);
        Substituted sub(st, local);
        MarkerParams p{wh, vh, &region, ph, pl, &vertical};
        std::vector<Marker> want = model(nx, ny, sub.views, p);
        MarkerList got = box_local_markers(g, st, local, p, scratch);
        CHECK(same(got, want));
        if (!same(got, want)) return;
    }
}

// ---------------------------------------------------------------------------
// The worker's census must give what the box-local check gives in the three
// respects the worker reads: the number of markers, the listed cells with
// their repeats, and the set of named nets.

namespace {

struct CensusView {
    uint64_t count = 0;
    std::vector<Cell> cells;
    std::vector<int32_t> nets;
    friend bool operator==(const CensusView&, const CensusView&) = default;
};

CensusView view_of(const MarkerList& markers) {
    CensusView v;
    v.count = markers.size();
    for (MarkerRef m : markers) {
        v.cells.insert(v.cells.end(), m.cells.begin(), m.cells.end());
        v.nets.insert(v.nets.end(), m.nets.begin(), m.nets.end());
    }
    std::sort(v.cells.begin(), v.cells.end(), cell_less);
    std::sort(v.nets.begin(), v.nets.end());
    v.nets.erase(std::unique(v.nets.begin(), v.nets.end()), v.nets.end());
    return v;
}

CensusView view_of(const MarkerCensus& c) {
    CensusView v{c.count, c.cells, c.nets};
    std::sort(v.cells.begin(), v.cells.end(), cell_less);
    return v;
}

CensusView census_of(const Grid& g, const RouteStore& st, const LocalRouteMap& local, const MarkerParams& p,
                     CensusScratch& scratch) {
    CensusArea area;
    prepare_census_area(g, st, p, area);
    MarkerCensus c;
    marker_census(g, st, local, p, area, off_grid_slots(st, g.nx, g.ny, g.nz), scratch, c);
    return view_of(c);
}

}  // namespace

TEST(census_matches_box_local_markers_on_random_stores) {
    std::mt19937 rng(23);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    MarkerScratch markers;
    CensusScratch census;  // reused across rounds
    int nonempty = 0, prl = 0, off_grid = 0;
    for (int round = 0; round < 1500; ++round) {
        int32_t nx = pick(4, 40), ny = pick(4, 40), nz = pick(1, 3);
        Grid g = make_grid(nx, ny, nz, {}, {}, {}, {});
        // Layer directions: all horizontal, all vertical, or mixed; now and
        // then fewer flags than layers.
        std::vector<uint8_t> vertical;
        const int kind = pick(0, 2);
        for (int z = pick(0, 4) ? nz : pick(0, nz); z > 0; --z) vertical.push_back(uint8_t(kind == 2 ? pick(0, 1) : kind));
        // Random stores: repeated ids, empty routes, via edges, now and then
        // cells off the grid (whose indices alias cells on it).
        const bool off = pick(0, 3) == 0;
        Design d = random_design(rng, nx, ny, nz, pick(0, 60), vertical, off);
        std::vector<NetRoute> routes;
        for (size_t i = 0; i < d.ids.size(); ++i) {
            std::vector<Edge> e = path_edges(d.cells[i]);
            if (!d.cells[i].empty() && pick(0, 2) == 0) {
                const Cell c = d.cells[i][size_t(pick(0, int(d.cells[i].size()) - 1))];
                e.push_back({c, {c.ix, c.iy, c.layer + 1}});
            }
            routes.push_back({d.ids[i], d.cells[i], e});
        }
        RouteStore st;
        routes_init(st, std::move(routes));
        // Updates move routes between bins of the store's index.
        Design later = random_design(rng, nx, ny, nz, pick(0, 6), vertical, off);
        for (size_t i = 0; i < later.ids.size(); ++i) routes_update(st, later.ids[i], std::vector<Cell>(later.cells[i]), path_edges(later.cells[i]));

        LocalRouteMap local;
        Design moved = random_design(rng, nx, ny, nz, pick(0, 4), vertical, pick(0, 3) == 0);
        for (size_t i = 0; i < moved.ids.size(); ++i) {
            std::vector<Edge> e = path_edges(moved.cells[i]);
            if (!e.empty() && pick(0, 1)) e.push_back({e.back().b, {e.back().b.ix, e.back().b.iy, e.back().b.layer + 1}});
            local[moved.ids[i] + pick(0, 3)] = NetRoute{0, moved.cells[i], e};
        }
        if (st.slots() && pick(0, 3) == 0) local[st.slot(size_t(pick(0, int(st.slots()) - 1))).net] = NetRoute{};

        // Regions anywhere (partly or wholly off the grid), now and then
        // inverted; halos from none to far beyond the grid; run lengths 0,
        // 1 and longer.
        Region region{pick(-4, nx), pick(-4, ny), 0, 0};
        region.x1 = region.x0 + pick(-1, nx / 2), region.y1 = region.y0 + pick(-1, ny / 2);
        auto halo = [&] { return pick(0, 9) == 0 ? (pick(0, 1) ? INT32_MAX : -1) : pick(0, 2); };
        int32_t wh = halo(), vh = halo();
        int32_t ph = pick(0, 9) == 0 ? INT32_MAX : pick(0, 3);
        int32_t pl = pick(0, 9) == 0 ? (pick(0, 1) ? INT32_MAX : 0) : pick(0, 3) == 0 ? 1 : pick(2, 6);
        MarkerParams p{wh, vh, &region, ph, pl, &vertical};

        const MarkerList want = box_local_markers(g, st, local, p, markers);
        const CensusView got = census_of(g, st, local, p, census);
        CHECK(got == view_of(want));
        if (!(got == view_of(want))) {
            std::cerr << "round " << round << ": census " << got.count << " markers, check " << want.size() << "\n";
            return;
        }
        nonempty += !want.empty();
        off_grid += off && !want.empty();
        prl += std::any_of(want.begin(), want.end(), [](MarkerRef m) { return m.cells.size() > 1; });
    }
    // Not vacuous: many rounds give markers of both kinds, also with cells
    // off the grid.
    CHECK(nonempty > 400);
    CHECK(prl > 150);
    CHECK(off_grid > 50);
}

TEST(census_respects_cells_off_the_grid_plane) {
    // Nets 4 and 6 run side by side on vertical layer 0 at x = 2 and 3, in
    // the region. Net 8 lies far off at x = 12: its cell (12, 0, 0) is off
    // the 10-wide plane and has the index of (2, 1, 0), so when it comes
    // first it owns that cell before net 4 and breaks the run there.
    Grid g = make_grid(10, 10, 1, {}, {}, {}, {});
    std::vector<Cell> far{{12, 0, 0}}, a, b;
    for (int32_t y = 0; y < 6; ++y) a.push_back({2, y, 0}), b.push_back({3, y, 0});
    const std::vector<Cell> on_plane{{9, 9, 0}}, onto_b{{13, 0, 0}};  // (13, 0, 0) has the index of (3, 1, 0)
    // A rerouted net 8 just left of the plane beside net 4 at x = 1; its
    // cells (-1, y, 0) have the indices of (9, y - 1, 0), where net 3 lies.
    std::vector<Cell> left, col1, col9;
    for (int32_t y = 0; y < 6; ++y) left.push_back({-1, y, 0}), col1.push_back({1, y, 0});
    for (int32_t y = 0; y < 5; ++y) col9.push_back({9, y, 0});
    // A cell on the plane but on layer 1 of this one-layer grid has the
    // index of (2, 0, 0) + one plane: net 8 there owns nothing of layer 0.
    const std::vector<Cell> above{{2, 0, 1}};
    const std::vector<uint8_t> vertical{1};
    const Region region{1, 0, 4, 6};

    struct Case {
        const char* name;
        std::vector<NetRoute> store;
        std::vector<Cell> net8_local;  // empty: net 8 not rerouted
        uint64_t markers;
        size_t cells;  // listed cells: 12 for the whole 4-6 run
    };
    const std::vector<Case> cases{
        {"far net first", {{8, far, {}}, {4, a, {}}, {6, b, {}}}, {}, 1, 8},
        {"far net last", {{4, a, {}}, {6, b, {}}, {8, far, {}}}, {}, 1, 12},
        {"far net rerouted onto the plane", {{8, far, {}}, {4, a, {}}, {6, b, {}}}, on_plane, 1, 12},
        {"far net rerouted off the plane", {{8, on_plane, {}}, {4, a, {}}, {6, b, {}}}, onto_b, 1, 8},
        // Net 3 owns the indices of net 8's cells first: only (-1, 0, 0)
        // stays net 8's, which leaves a run of one.
        {"far net owns a rerouted net's indices", {{3, col9, {}}, {4, col1, {}}, {8, on_plane, {}}}, left, 0, 0},
        {"net above the layers", {{8, above, {}}, {4, a, {}}, {6, b, {}}}, {}, 1, 12},
    };
    for (const Case& c : cases) {
        RouteStore st;
        routes_init(st, std::vector<NetRoute>(c.store));
        LocalRouteMap local;
        if (!c.net8_local.empty()) local[8] = NetRoute{8, c.net8_local, {}};
        MarkerScratch markers;
        CensusScratch census;
        const MarkerParams p{0, 0, &region, 2, 2, &vertical};
        const MarkerList want = box_local_markers(g, st, local, p, markers);
        const CensusView got = census_of(g, st, local, p, census);
        if (!(got == view_of(want))) std::cerr << "case: " << c.name << "\n";
        CHECK(got == view_of(want));
        CHECK_EQ(got.count, c.markers);
        CHECK_EQ(got.cells.size(), c.cells);
        if (got.count) CHECK(got.nets == (std::vector<int32_t>{4, 6}));
    }
}

TEST(census_tally_follows_reroutes) {
    // A box worker reroutes one net at a time; the census that reads what
    // the tally holds must equal the one that counts every marker, after the
    // start and after every reroute.
    std::mt19937 rng(31);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    CensusScratch census;
    CensusTally tally;  // reused across rounds
    int compared = 0, with_markers = 0, with_runs = 0, refused = 0, with_slots = 0, with_run_places = 0;
    for (int round = 0; round < 300; ++round) {
        int32_t nx = pick(4, 32), ny = pick(4, 32), nz = pick(1, 3);
        Grid g = make_grid(nx, ny, nz, {}, {}, {}, {});
        std::vector<uint8_t> vertical;
        for (int32_t z = 0; z < nz; ++z) vertical.push_back(uint8_t(pick(0, 1)));
        Design d = random_design(rng, nx, ny, nz, pick(0, 40), vertical, pick(0, 3) == 0);
        std::vector<NetRoute> routes;
        for (size_t i = 0; i < d.ids.size(); ++i) {
            std::vector<Edge> e = path_edges(d.cells[i]);
            for (const Cell& v : d.via[i]) e.push_back({v, {v.ix, v.iy, v.layer + 1}});
            routes.push_back({d.ids[i], d.cells[i], e});
        }
        RouteStore st;
        routes_init(st, std::move(routes));
        Region region{pick(-3, nx - 2), pick(-3, ny - 2), 0, 0};
        region.x1 = region.x0 + pick(0, nx / 2), region.y1 = region.y0 + pick(0, ny / 2);
        const MarkerParams p{pick(-1, 2), pick(0, 2), &region, pick(0, 2), pick(1, 4), &vertical};
        CensusArea area;
        prepare_census_area(g, st, p, area);
        const std::vector<uint32_t> off_grid = off_grid_slots(st, g.nx, g.ny, g.nz);

        // A new route for a net: wires of a random design, now and then
        // none, or one with a cell on a layer the grid does not have.
        auto new_route = [&](int32_t net) {
            Design r = random_design(rng, nx, ny, nz, 1, vertical, pick(0, 3) == 0);
            NetRoute out{net, pick(0, 6) ? r.cells[0] : std::vector<Cell>{}, {}};
            out.edges = path_edges(out.cells);
            for (const Cell& v : r.via[0]) out.edges.push_back({v, {v.ix, v.iy, v.layer + 1}});
            if (pick(0, 40) == 0) out.cells.push_back({pick(0, nx - 1), pick(0, ny - 1), nz});
            return out;
        };
        // Mostly nets of the store (some listed in several slots), now and
        // then one it does not hold.
        auto some_net = [&] { return st.slots() && pick(0, 5) ? st.slot(size_t(pick(0, int(st.slots()) - 1))).net : pick(100, 103); };
        LocalRouteMap local;
        if (pick(0, 2) == 0) {
            const int32_t net = some_net();
            local[net] = new_route(net);
        }
        bool on = start_census_tally(g, st, local, p, area, off_grid, tally);
        for (int step = 0; on; ++step) {
            MarkerCensus counted, read;
            marker_census(g, st, local, p, area, off_grid, census, counted);
            marker_census(g, st, local, p, area, off_grid, census, read, &tally);
            ++compared;
            with_markers += counted.count > 0;
            with_runs += counted.cells.size() > counted.count;  // a cover marker lists one cell
            CHECK(view_of(read) == view_of(counted));
            // The census that reads the tally gives the places of its cells
            // in the cover table too: each the place of its cell in the box
            // it names.
            CHECK(read.slots.size() <= read.cells.size());
            with_slots += !read.slots.empty();
            with_run_places += read.slots.size() == read.cells.size() && read.cells.size() > read.count;
            const auto& b = read.slot_box;
            for (size_t i = 0; i < read.slots.size(); ++i) {
                const Cell& c = read.cells[i];
                CHECK(c.ix >= b.x0 && c.ix < b.x0 + b.w && c.iy >= b.y0 && c.iy < b.y0 + b.h && c.layer >= 0);
                CHECK_EQ(int64_t{read.slots[i]}, (int64_t{c.layer} * b.h + c.iy - b.y0) * b.w + c.ix - b.x0);
            }
            CHECK(counted.slots.empty());
            if (!(view_of(read) == view_of(counted))) {
                std::cerr << "round " << round << ", step " << step << ": tally " << read.count << " markers, counted "
                          << counted.count << "\n";
                return;
            }
            if (step == 8) break;
            const int32_t net = some_net();
            local[net] = new_route(net);
            on = update_census_tally(g, st, local, p, area, net, tally);
        }
        refused += !on;
    }
    // Not vacuous: many states with markers, parallel runs among them, and
    // tallies refused.
    CHECK(compared > 1500);
    CHECK(with_markers > 600);
    CHECK(with_runs > 200);
    CHECK(refused > 10);
    CHECK(with_slots > 600);
    CHECK(with_run_places > 100);
}
