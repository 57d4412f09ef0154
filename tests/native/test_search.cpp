// The A* box search: move order, tie-breaks, occupancy modes, failures and
// scratch reuse.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "check.h"
#include "grid/grid.h"
#include "occupancy/occupancy.h"
#include "search/open_list.h"
#include "search/search.h"

using namespace qv;

namespace {

using Cells = std::vector<Cell>;

// One search's inputs, owning every set the SearchInput points at.
struct Query {
    Grid grid;
    OccMap occ;
    LocalOccDelta delta;
    bool with_delta = false;
    int32_t net = 1;
    Cells starts, goals;
    HashSet<int64_t> hard, shape, marker, fixed, corridor;
    const TiledBits* hard_bits = nullptr;
    double gg_drc = 0.0, gg_marker = 0.0, gg_fixed = 0.0;
    int32_t gc = 1;
    bool use_occ = false;
    BoxCellFacts* box_facts = nullptr;

    explicit Query(Grid g) : grid(std::move(g)) {}

    void add(HashSet<int64_t>& set, const Cells& cells) {
        for (const Cell& c : cells) set.insert(grid.index(c));
    }
    void all_gcells() {
        for (int32_t gx = 0; gx <= (grid.nx - 1) / gc; ++gx)
            for (int32_t gy = 0; gy <= (grid.ny - 1) / gc; ++gy) corridor.insert(corridor_key(gx, gy));
    }
    SearchInput input() const {
        SearchInput in;
        in.grid = &grid;
        in.occ = &occ;
        in.net = net;
        in.starts = &starts;
        in.goals = &goals;
        in.hard = &hard;
        in.hard_bits = hard_bits;
        in.route_shape = &shape;
        in.marker_pos = &marker;
        in.fixed = &fixed;
        in.gg_drc = gg_drc;
        in.gg_marker = gg_marker;
        in.gg_fixed = gg_fixed;
        in.corridor = &corridor;
        in.gc = gc;
        in.use_occ = use_occ;
        in.delta = with_delta ? &delta : nullptr;
        in.box_facts = box_facts;
        return in;
    }
    // The path, or a single cell (-1, -1, -1) when there is none.
    Cells run(SearchScratch& s) const {
        Cells path;
        if (!maze_search(input(), s, path)) return {{-1, -1, -1}};
        return path;
    }
    Cells run() const {
        SearchScratch s;
        return run(s);
    }
};

const Cells kNone{{-1, -1, -1}};

Grid empty_grid(int32_t nx, int32_t ny, int32_t nz, std::vector<ViaRule> vias = {}) {
    return make_grid(nx, ny, nz, {}, {}, {}, std::move(vias));
}

}  // namespace

TEST(search_worked_examples) {
    Query q(empty_grid(3, 1, 1));
    q.starts = {{0, 0, 0}};
    q.goals = {{2, 0, 0}};
    q.gc = 4;
    CHECK_EQ(q.run(), (Cells{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
    q.gc = 1;  // the middle cell's gcell holds neither a start nor a goal
    CHECK_EQ(q.run(), kNone);
    q.corridor.insert(corridor_key(1, 0));
    CHECK_EQ(q.run(), (Cells{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));

    Query sq(empty_grid(2, 2, 1));
    sq.starts = {{0, 0, 0}};
    sq.goals = {{1, 1, 0}};
    sq.gc = 2;
    CHECK_EQ(sq.run(), (Cells{{0, 0, 0}, {0, 1, 0}, {1, 1, 0}}));
}

// The work counters the benchmarks report: a relaxation is a candidate that
// is priced, so candidates off the window or shut by the gate or a hard cell
// are not counted, and neither are the goal's moves.
TEST(search_counts_its_work) {
    struct Case {
        const char* what;
        int32_t gc;
        bool hard_middle;
        uint64_t expanded, relaxed, pushed;
    };
    const Case cases[] = {
        // start, (1,0) by +x, goal; (1,0) relaxes both neighbours, and the
        // move back to the start, priced at infinity, pushes nothing.
        {"found", 4, false, 3, 3, 3},
        {"middle outside the corridor", 1, false, 1, 0, 1},
        {"middle hard", 4, true, 1, 0, 1},
    };
    for (const Case& c : cases) {
        Query q(empty_grid(3, 1, 1));
        q.starts = {{0, 0, 0}};
        q.goals = {{2, 0, 0}};
        q.gc = c.gc;
        if (c.hard_middle) q.add(q.hard, {{1, 0, 0}});
        SearchScratch s;
        q.run(s);
        CHECK_EQ(s.stats.expanded, c.expanded);
        CHECK_EQ(s.stats.relaxed, c.relaxed);
        CHECK_EQ(s.stats.pushed, c.pushed);
    }
}

// (1, 1) is reached at cost 3 by +x and by +y. The +x state comes out first
// and offers every move; the +y state, expanded second, offers only the one
// that goes on straight, which is the only move it can improve: +y into the
// goal at 4, where the +x state's bend costs 5. (0, 2) is hard, so no other
// path costs 4. Relaxations: 2 each from the start, (0, 1) and (1, 0), 3
// from (1, 1) by +x and 1 from (1, 1) by +y. Pushes: the start, (0, 1),
// (1, 0), both states of (1, 1) and the goal twice; the moves back into the
// start push nothing.
TEST(search_second_state_of_a_cell_goes_on_straight) {
    Query q(empty_grid(2, 3, 1));
    q.starts = {{0, 0, 0}};
    q.goals = {{1, 2, 0}};
    q.gc = 4;
    q.add(q.hard, {{0, 2, 0}});
    SearchScratch s;
    CHECK_EQ(q.run(s), (Cells{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 2, 0}}));
    CHECK_EQ(s.stats.expanded, 6u);
    CHECK_EQ(s.stats.relaxed, 10u);
    CHECK_EQ(s.stats.pushed, 7u);
}

// The same for a via: (1, 0, 1) is reached at cost 1 by +x from the start
// (0, 0, 1) and by a via up from the start (1, 0, 0). Its +x state comes out
// first and its via up into the goal costs 2 (a bend); the via-up state,
// second, goes on up at 1. Both the simple rules (one layer each way) and a
// rule list with a far via of no use take that path.
TEST(search_second_state_of_a_cell_goes_on_through_its_via) {
    const std::vector<ViaRule> simple{{0, 1, 0.0}, {1, 2, 0.0}};
    const std::vector<ViaRule> listed{{0, 1, 0.0}, {1, 2, 0.0}, {0, 2, 10.0}};
    for (const auto* rules : {&simple, &listed}) {
        Query q(empty_grid(2, 1, 3, *rules));
        q.starts = {{0, 0, 1}, {1, 0, 0}};
        q.goals = {{1, 0, 2}};
        q.gc = 4;
        CHECK_EQ(q.run(), (Cells{{1, 0, 0}, {1, 0, 1}, {1, 0, 2}}));
    }
}

TEST(search_start_on_goal_returns_least_cell) {
    Query q(empty_grid(4, 4, 2));
    q.gc = 4;
    q.starts = {{3, 1, 0}, {1, 2, 1}, {1, 2, 0}, {2, 0, 0}};
    q.goals = {{2, 0, 0}, {1, 2, 1}, {1, 2, 0}};
    CHECK_EQ(q.run(), (Cells{{1, 2, 0}}));
}

TEST(search_prefers_cheaper_via_rule_and_honours_duplicates) {
    // Two ways from layer 0 to layer 2: directly (extra 5) or through layer 1
    // (extras 0.5 and 0.25). The second costs less.
    Query q(empty_grid(1, 1, 3, {{0, 2, 5.0}, {0, 1, 0.5}, {1, 2, 0.25}}));
    q.starts = {{0, 0, 0}};
    q.goals = {{0, 0, 2}};
    CHECK_EQ(q.run(), (Cells{{0, 0, 0}, {0, 0, 1}, {0, 0, 2}}));
    // The direct via becomes cheaper than the two hops (1.5 + 2.25 = 3.75).
    q.grid.via_index[0].extra = 2.0;
    CHECK_EQ(q.run(), (Cells{{0, 0, 0}, {0, 0, 2}}));
}

TEST(search_same_layer_rule_is_a_planar_move_with_code_3) {
    // A rule (0, 0, x) offers the current cell as a same-layer move; its extra
    // is ignored and the state reached is direction 3, so from a start the
    // path may step in place. Here it cannot help, and the plain path wins.
    Query q(empty_grid(2, 1, 1, {{0, 0, -100.0}}));
    q.gc = 2;
    q.starts = {{0, 0, 0}};
    q.goals = {{1, 0, 0}};
    CHECK_EQ(q.run(), (Cells{{0, 0, 0}, {1, 0, 0}}));
}

TEST(search_occupancy_modes) {
    // Straight row y = 0 versus a detour through y = 1; the cell (1, 0, 0) is
    // occupied by net 2 in occ and also listed in route_shape by caller choice.
    Query q(empty_grid(3, 2, 1));
    q.gc = 4;
    q.net = 1;
    q.starts = {{0, 0, 0}};
    q.goals = {{2, 0, 0}};
    q.gg_drc = 10.0;
    const Cells straight{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const Cells detour{{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {2, 0, 0}};
    q.occ.add(q.grid.index(1, 0, 0), 2, 1);
    CHECK_EQ(q.run(), straight);  // use_occ false reads route_shape only
    q.use_occ = true;
    CHECK_EQ(q.run(), detour);
    q.occ.add(q.grid.index(1, 0, 0), 2, -1);
    q.occ.add(q.grid.index(1, 0, 0), 1, 3);  // only the searching net
    CHECK_EQ(q.run(), straight);
    q.use_occ = false;
    q.add(q.shape, {{1, 0, 0}});
    CHECK_EQ(q.run(), detour);

    // With a delta: a net whose count 1 meets a change of -1 frees the cell,
    // a net present only in the delta occupies it.
    q.use_occ = true;
    q.with_delta = true;
    q.occ.add(q.grid.index(1, 0, 0), 2, 1);
    q.delta[q.grid.index(1, 0, 0)].at(2).count = -1;
    CHECK_EQ(q.run(), straight);
    q.delta[q.grid.index(1, 0, 0)].at(7).count = 1;
    CHECK_EQ(q.run(), detour);
}

TEST(search_cost_terms_add_in_order) {
    // Marker and fixed penalties push the path to the detour only when their
    // sum with the move exceeds the detour's extra bends.
    Query q(empty_grid(3, 2, 1));
    q.gc = 4;
    q.starts = {{0, 0, 0}};
    q.goals = {{2, 0, 0}};
    q.add(q.marker, {{1, 0, 0}});
    q.add(q.fixed, {{1, 0, 0}});
    q.gg_marker = 2.0;
    q.gg_fixed = 0.5;  // straight 4.5, detour 1+2+1+2 = 6
    CHECK_EQ(q.run().size(), size_t{3});
    q.gg_fixed = 3.5;  // straight 7.5
    CHECK_EQ(q.run().size(), size_t{5});
}

TEST(search_failures) {
    Query q(empty_grid(3, 1, 1));
    q.starts = {{0, 0, 0}};
    q.goals = {{2, 0, 0}};
    q.gc = 0;
    CHECK_THROWS(q.run(), InternalError);
    q.goals = {{5, 0, 0}};  // no usable goal: absent before any division
    CHECK_EQ(q.run(), kNone);

    q.goals = {{2, 0, 0}};
    q.gc = 4;
    for (double* w : {&q.gg_drc, &q.gg_marker, &q.gg_fixed}) {
        *w = std::numeric_limits<double>::quiet_NaN();
        CHECK_THROWS(q.run(), InternalError);
        *w = 0.0;
    }
    // An infinite penalty meeting an opposite one prices a move at NaN.
    q.gg_drc = std::numeric_limits<double>::infinity();
    q.gg_marker = -std::numeric_limits<double>::infinity();
    q.add(q.shape, {{1, 0, 0}});
    q.add(q.marker, {{1, 0, 0}});
    CHECK_THROWS(q.run(), InternalError);

    Query v(empty_grid(2, 1, 2, {{0, 1, std::nan("")}}));
    v.gc = 2;
    v.starts = {{0, 0, 0}};
    v.goals = {{1, 0, 0}};
    CHECK_THROWS(v.run(), InternalError);
}

TEST(search_via_rule_outside_grid_fails_only_where_offered) {
    Grid g = make_grid(2, 1, 2, {}, {}, {{0, 0}}, {{1, 2, 0.0}, {0, 1, 0.0}});
    Query q(std::move(g));
    q.gc = 2;
    // Start at the via-blocked column on layer 0: no via offered there; the
    // rule (1, 2) is only offered from layer 1.
    q.starts = {{0, 0, 0}};
    q.goals = {{1, 0, 0}};
    CHECK_EQ(q.run(), (Cells{{0, 0, 0}, {1, 0, 0}}));
    // Reaching layer 1 at x = 1 offers the rule (1, 2): layer 2 is outside.
    q.goals = {{0, 0, 1}};
    CHECK_THROWS(q.run(), InternalError);
    // Without that rule the goal on layer 1 above the via-blocked column is
    // reached by a via at x = 1 and a planar step back.
    q.grid.via_index = {{0, 1, 0.0}};
    CHECK_EQ(q.run(), (Cells{{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}));
}

TEST(search_negative_cycle_ends_with_internal_error) {
    // Negative marker penalty makes stepping back and forth profitable; the
    // predecessor chain closes a loop and the walk must end.
    Query q(empty_grid(3, 1, 1));
    q.gc = 4;
    q.starts = {{0, 0, 0}};
    q.goals = {{2, 0, 0}};
    q.add(q.marker, {{0, 0, 0}, {1, 0, 0}});
    q.gg_marker = -10.0;
    CHECK_THROWS(q.run(), InternalError);
}

TEST(search_scratch_reuse_gives_fresh_results) {
    // Alternate a wide search and small ones on one scratch: each must equal
    // the same search on a fresh scratch.
    std::vector<BlockedEntry> blocked;
    for (int32_t y = 0; y < 14; ++y) blocked.push_back({0, 10, y});
    for (int32_t y = 2; y < 16; ++y) blocked.push_back({1, 5, y});
    Grid g = make_grid(16, 16, 2, blocked, {{0, 3, 3, 9}}, {{7, 7}}, {{0, 1, 0.5}});
    Query wide(g), small(g);
    wide.gc = 4;
    wide.all_gcells();
    wide.starts = {{0, 0, 0}};
    wide.goals = {{15, 0, 0}, {15, 15, 1}};
    wide.add(wide.marker, {{8, 15, 0}, {8, 14, 1}});
    wide.gg_marker = 1.5;
    small.gc = 4;
    small.starts = {{9, 9, 1}};
    small.goals = {{11, 10, 0}};
    SearchScratch s;
    Cells w0 = wide.run(), s0 = small.run();
    CHECK(w0 != kNone);
    CHECK(s0 != kNone);
    for (int i = 0; i < 3; ++i) {
        CHECK_EQ(wide.run(s), w0);
        CHECK(s.stats.expanded > 0);
        CHECK_EQ(small.run(s), s0);
    }
}

TEST(search_via_blocked_by_plane_index_in_small_and_large_windows) {
    // A via-blocked entry is a plane index: (-1, 1) names iy * nx + ix =
    // nx - 1, the position (nx - 1, 0). Small windows look the set up per
    // cell, large ones through a per-window table; both must agree.
    struct Case {
        int32_t n;  // n x n x 2 grid, window = whole grid
        Cells path;
    };
    const Case cases[] = {
        {2, {{1, 0, 0}, {0, 0, 0}, {0, 0, 1}, {1, 0, 1}}},
        {4, {{3, 0, 0}, {2, 0, 0}, {2, 0, 1}, {3, 0, 1}}},
    };
    for (const Case& c : cases) {
        Query q(make_grid(c.n, c.n, 2, {}, {}, {{-1, 1}}, {{0, 1, 0.0}}));
        q.gc = c.n;
        q.starts = {{c.n - 1, 0, 0}};
        q.goals = {{c.n - 1, 0, 1}};
        CHECK_EQ(q.run(), c.path);
    }
}

TEST(search_paths_through_vias_of_every_span) {
    // A path keeps each link as the move that made it; a via over many layers
    // is kept aside. Each case climbs or drops `span` layers in one via and
    // takes two planar steps; every link of the returned path must be one
    // legal move and the path must run from the start to the goal.
    struct Case {
        int32_t span;
        bool up;
    };
    const Case cases[] = {{1, true}, {1, false}, {28, true}, {29, false}, {30, true},
                          {30, false}, {31, true}, {45, false}};
    for (const Case& c : cases) {
        const int32_t nz = c.span + 2;
        Query q(empty_grid(2, 2, nz, {{1, 1 + c.span, 0.0}}));
        q.gc = 2;
        Cell lo{0, 0, 1}, hi{1, 1, 1 + c.span};
        q.starts = {c.up ? lo : hi};
        q.goals = {c.up ? hi : lo};
        Cells path = q.run();
        CHECK_EQ(path.size(), size_t{4});
        CHECK_EQ(path.front(), q.starts[0]);
        CHECK_EQ(path.back(), q.goals[0]);
        int vias = 0;
        for (size_t i = 1; i < path.size(); ++i) {
            const Cell& a = path[i - 1];
            const Cell& b = path[i];
            int planar = std::abs(a.ix - b.ix) + std::abs(a.iy - b.iy);
            bool via = planar == 0 && std::abs(a.layer - b.layer) == c.span;
            CHECK(via || (planar == 1 && a.layer == b.layer));
            vias += via ? 1 : 0;
        }
        CHECK_EQ(vias, 1);
    }
}

TEST(search_scratch_reuse_across_via_rules_layers_and_weights) {
    // One scratch runs searches whose via moves differ in rules, layer count,
    // weights, or rules changed in place on the same grid; each must equal
    // the same search on a fresh scratch, failures included.
    struct Case {
        int32_t nz;
        std::vector<ViaRule> vias;
        double gg_marker;
        Cell goal;
    };
    const Case cases[] = {
        {3, {{0, 1, 0.5}, {1, 2, 0.25}}, 0.0, {1, 1, 2}},
        {3, {{0, 2, 0.0}}, 0.0, {1, 1, 2}},                // same size, other rule
        {3, {{0, 2, 0.0}}, 2.5, {1, 1, 2}},                // same rule, other weight
        {4, {{0, 2, 0.0}}, 2.5, {1, 1, 3}},                // same rule, other layer count: layer 3 unreachable
        {2, {{0, 5, 1.0}, {0, 1, 0.0}}, 0.0, {1, 1, 1}},   // leads outside the grid: fails
        {3, {{0, 1, 0.5}, {1, 2, 0.25}}, 0.0, {1, 1, 2}},  // back to the first
    };
    const Cells failed{{-2, -2, -2}};
    auto result = [&](const Query& q, SearchScratch& s) {
        try {
            return q.run(s);
        } catch (const InternalError&) {
            return failed;
        }
    };
    SearchScratch shared;
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            Query q(empty_grid(2, 2, c.nz, c.vias));
            q.gc = 2;
            q.starts = {{0, 0, 0}};
            q.goals = {c.goal};
            q.add(q.marker, {{0, 0, 1}, {1, 0, 1}});
            q.gg_marker = c.gg_marker;
            SearchScratch fresh;
            const Cells expected = result(q, fresh);
            CHECK_EQ(expected == failed, c.nz == 2);
            CHECK_EQ(result(q, shared), expected);
        }
    }

    // Rules changed in place on one grid between searches.
    Query q(empty_grid(2, 2, 3, {{0, 1, 0.5}, {1, 2, 0.25}}));
    q.gc = 2;
    q.starts = {{0, 0, 0}};
    q.goals = {{0, 0, 2}};
    const Cells two_vias{{0, 0, 0}, {0, 0, 1}, {0, 0, 2}};
    CHECK_EQ(q.run(shared), two_vias);
    q.grid.via_index = {{0, 2, 0.5}};
    CHECK_EQ(q.run(shared), (Cells{{0, 0, 0}, {0, 0, 2}}));
    q.grid.via_index = {{0, 1, 0.5}, {1, 2, 0.25}};
    CHECK_EQ(q.run(shared), two_vias);
}

TEST(search_occupancy_read_from_dense_and_sparse_maps) {
    // The occupied test must read the same map content however the map keeps
    // a cell: a map without geometry (all sparse), one with the grid's plane
    // (dense by row and column, sparse beyond its dense layers), and one with
    // another plane (read by cell index).
    struct Case {
        int32_t map_nx, map_ny;  // 0: no geometry
        int32_t layer;
    };
    const Case cases[] = {{0, 0, 0}, {0, 0, 1}, {0, 0, 66}, {3, 2, 0}, {3, 2, 1},
                          {3, 2, 66}, {4, 4, 0}, {4, 4, 1}, {4, 4, 66}};
    for (const Case& c : cases) {
        Query q(empty_grid(3, 2, 67));
        if (c.map_nx) q.occ = OccMap(c.map_nx, c.map_ny);
        q.gc = 4;
        q.net = 1;
        q.use_occ = true;
        q.gg_drc = 10.0;
        q.starts = {{0, 0, c.layer}};
        q.goals = {{2, 0, c.layer}};
        const Cells straight{{0, 0, c.layer}, {1, 0, c.layer}, {2, 0, c.layer}};
        const Cells detour{{0, 0, c.layer}, {0, 1, c.layer}, {1, 1, c.layer}, {2, 1, c.layer}, {2, 0, c.layer}};
        const int64_t mid = q.grid.index(1, 0, c.layer);
        q.occ.add(mid, 2, 1);
        CHECK_EQ(q.run(), detour);
        q.occ.add(mid, 1, 1);  // the searching net as well: still another net there
        CHECK_EQ(q.run(), detour);
        q.occ.add(mid, 2, -1);  // only the searching net
        CHECK_EQ(q.run(), straight);
        q.occ.add(mid, 2, 1);  // another net after the searching one
        CHECK_EQ(q.run(), detour);
        q.occ.add(mid, 2, -1);
        q.with_delta = true;
        q.delta[mid].at(3).count = 1;  // a net only in the delta
        CHECK_EQ(q.run(), detour);
        q.delta[mid].at(3).count = 0;
        CHECK_EQ(q.run(), straight);
        // A fixed cell costs its penalty with a delta too.
        q.fixed.insert(mid);
        q.gg_fixed = 10.0;
        CHECK_EQ(q.run(), detour);
        q.fixed.clear();
        q.gg_fixed = 0.0;
        // Another cell of the same row on another layer does not count.
        q.occ.add(q.grid.index(1, 0, c.layer == 0 ? 66 : 0), 2, 1);
        CHECK_EQ(q.run(), straight);
    }
}

TEST(search_hard_bits_give_the_hard_set_results) {
    // Hard cells as bits by 32 x 32 tile must stop the search exactly where
    // the hash set does: cells on both sides of tile edges in x and in rows
    // (layer * ny + iy, so a layer change moves across bands too), cells of
    // tiles and bands that hold no hard cell, and keys off the grid's layers.
    const int32_t nx = 70, ny = 40, nz = 3;
    std::mt19937 rng(7);
    const int32_t edge_x[] = {0, 31, 32, 63, 64, 69};
    const int32_t edge_y[] = {0, 23, 24, 31, 32, 39};  // rows 63/64 and 95/96 fall on layers 1 and 2
    struct Case {
        int density;  // hard cells per 100 near the tile edges
        int32_t net;
        bool use_occ;
        bool with_delta;  // the occupancy as a box worker reads it
    };
    for (const Case c : {Case{15, 1, false, false}, Case{35, 2, true, false}, Case{60, 1, true, true}}) {
        Query q(empty_grid(nx, ny, nz, {{0, 1, 0.0}, {1, 2, 0.0}}));
        q.gc = 8;
        q.all_gcells();
        q.net = c.net;
        q.use_occ = c.use_occ;
        q.with_delta = c.with_delta;
        if (c.with_delta) q.occ = OccMap(nx, ny);
        q.gg_drc = 3.0;
        for (int32_t x = 0; x < nx; ++x)
            for (int32_t y = 0; y < ny; ++y)
                for (int32_t l = 0; l < nz; ++l) {
                    const bool near_x = std::any_of(std::begin(edge_x), std::end(edge_x), [&](int32_t e) { return std::abs(x - e) <= 2; });
                    const bool near_y = std::any_of(std::begin(edge_y), std::end(edge_y), [&](int32_t e) { return std::abs(y - e) <= 2; });
                    // Tiles of columns 33..62 on layer 0 rows 0..31 keep no hard cell.
                    if ((near_x || near_y) && !(l == 0 && y < 32 && x > 32 && x < 63) &&
                        static_cast<int>(rng() % 100) < c.density)
                        q.hard.insert(q.grid.index(x, y, l));
                    if (x % 5 == 0 && y % 3 == 0) q.occ.add(q.grid.index(x, y, l), 3, 1);
                    if (c.with_delta && x % 4 == 0) q.delta[q.grid.index(x, y, l)].at(y % 2 ? 3 : 4).count = y % 3 ? 1 : -1;
                }
        q.hard.insert(q.grid.index(5, 5, nz));  // beyond the grid's layers
        q.hard.insert(-3);
        TiledBits bits(nx, ny, nz);
        q.hard.for_each([&](int64_t k) { bits.insert(k); });
        for (int i = 0; i < 40; ++i) {
            const Cell a{static_cast<int32_t>(rng() % nx), static_cast<int32_t>(rng() % ny), static_cast<int32_t>(rng() % nz)};
            const Cell b{static_cast<int32_t>(rng() % nx), static_cast<int32_t>(rng() % ny), static_cast<int32_t>(rng() % nz)};
            q.starts = {a};
            q.goals = {b};
            if (i % 4 == 0) q.goals.push_back({static_cast<int32_t>(rng() % nx), 32, 1});
            q.hard_bits = nullptr;
            const Cells plain = q.run();
            q.hard_bits = &bits;
            CHECK_EQ(q.run(), plain);
        }
    }
}

TEST(search_box_facts_give_the_lookup_results) {
    // A box worker's search reads its cells from the box facts, in place
    // when they cover the window and keep the grid's bits. Its paths must be
    // those of the search that looks every cell up: blocked cells, pads of
    // the searching net and of others, via-blocked positions, hard cells,
    // markers, and the occupancy with a delta, some of it changed and
    // forgotten after the facts were made. The box rectangles cover the
    // whole grid, a part of it, or a part without the grid's bits. One
    // scratch serves every search that reads the facts, as a worker's does
    // over its boxes: what it keeps for one box must not serve another.
    const int32_t nx = 24, ny = 20, nz = 3;
    SearchScratch shared;
    std::mt19937 rng(11);
    const auto pick = [&](int32_t a, int32_t b) { return a + static_cast<int32_t>(rng() % static_cast<uint32_t>(b - a + 1)); };
    const auto any_cell = [&] { return Cell{pick(0, nx - 1), pick(0, ny - 1), pick(0, nz - 1)}; };
    int in_place = 0;
    for (int round = 0; round < 40; ++round) {
        std::vector<BlockedEntry> blocked;
        std::vector<PadEntry> pads;
        std::vector<PlanePos> no_via;
        for (int i = 0; i < 50; ++i) blocked.push_back({pick(0, nz - 1), pick(0, nx - 1), pick(0, ny - 1)});
        for (int i = 0; i < 40; ++i) pads.push_back({pick(0, nz - 1), pick(0, nx - 1), pick(0, ny - 1), pick(1, 3)});
        for (int i = 0; i < 25; ++i) no_via.push_back({pick(0, nx - 1), pick(0, ny - 1)});
        Query q(make_grid(nx, ny, nz, blocked, pads, no_via, {{0, 1, 0.5}, {1, 2, 1.0}}));
        q.occ = OccMap(nx, ny);
        q.use_occ = q.with_delta = true;
        q.gc = 4;
        q.gg_drc = 3.0;
        q.gg_marker = 2.0;
        for (int i = 0; i < 60; ++i) q.occ.add(q.grid.index(any_cell()), pick(1, 4), 1);
        for (int i = 0; i < 20; ++i) q.hard.insert(q.grid.index(any_cell()));
        for (int i = 0; i < 20; ++i) q.marker.insert(q.grid.index(any_cell()));
        for (int i = 0; i < 30; ++i) q.delta[q.grid.index(any_cell())].at(pick(1, 4)).count = pick(-1, 1);
        if (round % 3 == 0) {
            q.all_gcells();
        } else {
            for (int i = 0; i < 12; ++i) q.corridor.insert(corridor_key(pick(0, (nx - 1) / 4), pick(0, (ny - 1) / 4)));
        }
        const bool whole = round % 2 == 0, with_bits = round % 5 != 4;
        const int32_t bx0 = whole ? 0 : pick(0, 8), by0 = whole ? 0 : pick(0, 8);
        const int32_t bx1 = whole ? nx - 1 : pick(12, nx - 1), by1 = whole ? ny - 1 : pick(12, ny - 1);
        BoxCellFacts facts;
        CHECK(facts.reset(nx, ny, nz, bx0, by0, bx1, by1, q.occ, q.delta, q.hard, nullptr, q.marker,
                          with_bits ? q.grid.cell_bits.data() : nullptr));
        for (int i = 0; i < 12; ++i) {
            if (i % 4 == 3) {  // the delta changes where a route moved; the facts forget it
                Cells moved{any_cell(), any_cell()};
                for (const Cell& c : moved) q.delta[q.grid.index(c)].at(pick(1, 4)).count += pick(0, 1) ? 1 : -1;
                facts.forget(moved, 0);
            }
            q.net = pick(1, 3);
            q.starts = {any_cell()};
            q.goals = {any_cell()};
            const auto corridor = q.corridor;
            int32_t wx = 0;  // the one gcell's first column
            if (i % 3 == 1) {
                // A window of one gcell inside the box: windows of the same
                // shape at other places in the facts, from round to round.
                const int32_t gx = pick((bx0 + 3) / 4, (bx1 - 3) / 4), gy = pick((by0 + 3) / 4, (by1 - 3) / 4);
                q.corridor.clear();
                q.corridor.insert(corridor_key(gx, gy));
                wx = gx * 4;
                q.starts = {{gx * 4 + pick(0, 3), gy * 4 + pick(0, 3), pick(0, nz - 1)}};
                q.goals = {{gx * 4 + pick(0, 3), gy * 4 + pick(0, 3), pick(0, nz - 1)}};
            }
            q.box_facts = nullptr;
            const Cells looked_up = q.run();
            q.box_facts = &facts;
            CHECK_EQ(q.run(shared), looked_up);
            if (i % 3 == 1 && !whole) {
                // The same window in facts one column over (the same steps,
                // another offset), then in facts of another height (another
                // layer step): a search must not read them as the last one.
                const int32_t shift = bx1 + 1 < nx && wx > bx0 ? 1 : bx0 > 0 && wx + 3 < bx1 ? -1 : 0;
                BoxCellFacts moved, other_height;
                CHECK(moved.reset(nx, ny, nz, bx0 + shift, by0, bx1 + shift, by1, q.occ, q.delta, q.hard, nullptr,
                                  q.marker, with_bits ? q.grid.cell_bits.data() : nullptr));
                CHECK(other_height.reset(nx, ny, nz, bx0 + shift, by0, bx1 + shift, by1 == ny - 1 ? by1 - 1 : ny - 1,
                                         q.occ, q.delta, q.hard, nullptr, q.marker,
                                         with_bits ? q.grid.cell_bits.data() : nullptr));
                for (BoxCellFacts* f : {&moved, &other_height}) {
                    q.box_facts = f;
                    CHECK_EQ(q.run(shared), looked_up);
                }
            }
            q.corridor = corridor;
            if (with_bits && looked_up != kNone && facts.covers(0, 0, nx - 1, ny - 1)) ++in_place;
        }
    }
    CHECK(in_place > 20);  // many searches found a path reading the facts in place
}

// The open list against a sorted multiset of (f, g, id), f = h + g, under
// interleaved pushes and pops. Each row draws its keys its own way: small
// whole numbers (many ties and fronts of several ids), keys near the last
// one taken out (pushes into and below the front), spans of f wider than the
// ring, negative, fractional, huge and infinite g, heuristics beyond the
// direct layout, and whole keys that turn fractional halfway through a
// search (the switch to hashed buckets with a front in progress). One list
// serves every search, and some searches end with entries left over, as a
// search that reaches its goal does. Whole rows run once more through the
// promised fast push, each g after a pop raised above the g taken out last,
// as a search whose moves all cost at least 1 pushes them: once with any
// number of pushes between pops, and once with at most kBurst, where the
// list makes no more room than that promise needs.
TEST(open_list_matches_sorted_reference) {
    using search_detail::OpenList;
    using Rng = std::mt19937_64;
    struct Draw {
        Rng& rng;
        int step, steps;
        double last_g;  // g of the last entry taken out, 0 before any
        int64_t in(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1)); }
    };
    struct Row {
        const char* name;
        double (*g)(Draw&);
        uint32_t h_max;
        uint32_t id_max;
        int push_percent;
        bool whole = false;  // every g is whole: also run through push_rising()
    };
    const Row rows[] = {
        {"small whole", [](Draw& d) { return static_cast<double>(d.in(0, 12)); }, 8, 400, 60, true},
        // After "small whole", whose promise made rows up to h = 63.
        {"h at a row's edge", [](Draw& d) { return static_cast<double>(d.in(0, 20)); }, 64, 300, 60, true},
        {"heavy ties", [](Draw& d) { return static_cast<double>(d.in(0, 1)); }, 1, 60, 70, true},
        {"near the front", [](Draw& d) { return d.last_g + static_cast<double>(d.in(-2, 3)); }, 5, 200, 55, true},
        {"front ties", [](Draw& d) { return d.last_g + static_cast<double>(d.in(-1, 1)); }, 1, 30, 60, true},
        {"wide f span", [](Draw& d) { return static_cast<double>(d.in(0, 300)); }, 8, 1000, 60, true},
        {"negative whole", [](Draw& d) { return static_cast<double>(d.in(-30, 30)); }, 6, 300, 60, true},
        {"fractions", [](Draw& d) { return static_cast<double>(d.in(0, 40)) * 0.25; }, 6, 300, 60},
        {"whole, then fractions", [](Draw& d) {
             double g = static_cast<double>(d.in(0, 10));
             return d.step * 2 > d.steps ? g + 0.5 * static_cast<double>(d.in(0, 1)) : g;
         }, 4, 100, 60},
        {"joining the front, then fractions", [](Draw& d) {
             double g = d.last_g + static_cast<double>(d.in(0, 2) / 2);
             return d.step * 2 > d.steps && d.in(0, 2) == 0 ? g + 0.5 : g;
         }, 0, 30, 60},
        {"whole, then far", [](Draw& d) {
             return static_cast<double>(d.in(0, 6)) + (d.step * 3 > d.steps * 2 ? 1000.0 : 0.0);
         }, 4, 100, 60, true},
        {"huge and infinite", [](Draw& d) {
             static const double far[] = {0x1p50, 0x1p52, 0x1p53 + 2.0, 0x1p63, -0x1p63, 1e300, -1e300,
                                          std::numeric_limits<double>::infinity(), 3.0, 4.0};
             return d.in(0, 2) == 0 ? far[d.in(0, 9)] : static_cast<double>(d.in(0, 8));
         }, 4, 200, 60},
        {"tall heuristic", [](Draw& d) { return static_cast<double>(d.in(0, 20)); }, 5000, 300, 60, true},
        {"tall but direct", [](Draw& d) { return static_cast<double>(d.in(0, 20)); }, 4095, 300, 60, true},
        {"f at the ring's edge", [](Draw& d) { return d.last_g + static_cast<double>(d.in(1, 64)); }, 0, 200, 55, true},
        {"large ids", [](Draw& d) { return static_cast<double>(d.in(0, 5)); }, 3, search_detail::kNoId - 1, 60, true},
    };
    // The promised runs get a list of their own, so that their rows of h
    // are the ones their own promises made.
    OpenList shared, promised_list;
    using Key = std::tuple<double, double, uint32_t>;
    // Each row as it is, then each whole row with a direct h twice more with
    // the promise: the most pushes between pops is the run's `burst`.
    constexpr int kBurst = 3;
    const int steps = 1500;
    struct Run {
        const Row* row;
        int burst;  // 0: not promised
    };
    std::vector<Run> runs;
    for (const Row& row : rows) runs.push_back({&row, 0});
    for (const int burst : {steps, kBurst})
        for (const Row& row : rows)
            if (row.whole && row.h_max < OpenList::kHeights) runs.push_back({&row, burst});
    for (const auto& [row_p, burst] : runs) {
        const Row& row = *row_p;
        const bool promised = burst != 0;
        OpenList& open = promised ? promised_list : shared;
        for (uint64_t seed = 1; seed <= 12; ++seed) {
            Rng rng(seed * 7919 + static_cast<uint64_t>(row.h_max));
            Draw d{rng, 0, steps, 0.0};
            std::multiset<Key> ref;
            open.reset(promised, promised ? row.h_max : 0, static_cast<uint32_t>(burst));
            bool popped = false;
            int pushes = 0;  // since the last pop
            // Every third search stops early and leaves its entries behind.
            const int stop = seed % 3 == 0 ? steps / 2 : steps;
            bool ok = true;
            for (int i = 0; i < stop && ok; ++i) {
                d.step = i;
                if (ref.empty() || (d.in(1, 100) <= row.push_percent && (!promised || pushes < burst))) {
                    ++pushes;
                    double g = row.g(d);
                    if (promised && popped) g = std::max(g, d.last_g + 1.0);
                    uint32_t h = static_cast<uint32_t>(d.in(0, row.h_max));
                    uint32_t id = static_cast<uint32_t>(d.in(0, row.id_max));
                    if (promised)
                        open.push_rising(g, h, id);
                    else
                        open.push(g, h, id);
                    ref.insert({static_cast<double>(h) + g, g, id});
                    continue;
                }
                double g = -1.0;
                uint32_t id = 0;
                const bool got = open.pop(g, id);
                popped = true;
                pushes = 0;
                const Key want = *ref.begin();
                ref.erase(ref.begin());
                d.last_g = std::isfinite(std::get<1>(want)) ? std::get<1>(want) : 0.0;
                if (!got || g != std::get<1>(want) || id != std::get<2>(want)) {
                    std::ostringstream os;
                    os << row.name << (promised ? ", whole promised, burst " + std::to_string(burst) : "") << ", seed " << seed << ", step " << i
                       << ": got " << (got ? "" : "nothing ")
                       << "(g " << g << ", id " << id << "), expected (f " << std::get<0>(want) << ", g "
                       << std::get<1>(want) << ", id " << std::get<2>(want) << ")";
                    CHECK_EQ(os.str(), std::string());
                    ok = false;
                }
            }
            if (stop == steps && ok) {  // drain
                double g;
                uint32_t id;
                for (const Key& want : ref) {
                    if (!open.pop(g, id) || g != std::get<1>(want) || id != std::get<2>(want)) {
                        CHECK_EQ(std::string(row.name) + ": drain differs", std::string());
                        break;
                    }
                }
                CHECK(!open.pop(g, id));
            }
        }
    }
}

// Searches number their pool nodes on from the last one, so that the bucket
// heads they leave behind read as empty; when the numbers start over, those
// heads must be emptied. A list left with entries of the same keys, its
// numbering then moved past the point where it starts over, must give back
// exactly what the next search pushes.
TEST(open_list_starting_numbers_over_forgets_left_over_entries) {
    using search_detail::OpenList;
    for (const bool rising : {false, true}) {
        OpenList open;
        const auto push_all = [&](uint32_t first_id) {
            for (uint32_t i = 0; i < 24; ++i)
                rising ? open.push_rising(static_cast<double>(i % 4), i % 6, first_id + i)
                       : open.push(static_cast<double>(i % 4), i % 6, first_id + i);
        };
        open.reset(rising, 8, 24);
        push_all(1000);
        open.pool_n = OpenList::kRenumber + 1;  // as after many searches
        open.reset(rising, 8, 24);
        push_all(0);
        // (f, g, id) in the order of the list, and (g, id) as popped.
        std::vector<std::tuple<uint32_t, double, uint32_t>> want;
        for (uint32_t i = 0; i < 24; ++i) want.push_back({i % 6 + i % 4, i % 4, i});
        std::sort(want.begin(), want.end());
        std::vector<std::pair<double, uint32_t>> expected, got;
        for (const auto& [f, g, id] : want) expected.push_back({g, id});
        double g;
        uint32_t id;
        while (got.size() <= expected.size() && open.pop(g, id)) got.push_back({g, id});
        CHECK(got == expected);
    }
}

TEST(search_scratch_reuse_keeps_the_1e12_rule_after_whole_costs) {
    // The goal (3, 0, 0) is first relaxed from the via down at x = 2 (cost 3
    // + extra), then offered 3 along layer 0; an offer within 1e-12 keeps
    // the first relaxation. One scratch runs searches with whole costs
    // before and after each whose costs are not whole, so what it keeps from
    // the last search must not carry the comparison of whole costs over.
    struct Case {
        double extra;
        bool via_route;
    };
    const Case cases[] = {{0.0, true}, {1e-13, true}, {0.0, true}, {1e-9, false}, {0.0, true}, {1e-13, true}};
    const Cells via_route{{2, 0, 1}, {2, 0, 0}, {3, 0, 0}};
    const Cells planar_route{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    SearchScratch shared;
    for (const Case& c : cases) {
        Query q(make_grid(4, 1, 2, {}, {}, {{3, 0}}, {{0, 1, c.extra}}));
        q.gc = 4;
        q.starts = {{0, 0, 0}, {2, 0, 1}};
        q.goals = {{3, 0, 0}};
        const Cells expected = c.via_route ? via_route : planar_route;
        CHECK_EQ(q.run(), expected);
        CHECK_EQ(q.run(shared), expected);
    }
}

// The bucket sort against std::sort on sizes around each method's range and
// on spreads that put ids in one group, in many small groups, across the
// whole 32-bit range, with duplicates, in interleaved rising runs, with one
// group at the size sorted apart, or already in order either way. One
// sorter serves every case, so buffers grown for big cases are reused.
TEST(open_list_id_sorter_matches_std_sort) {
    using Rng = std::mt19937_64;
    struct Row {
        const char* name;
        uint32_t (*id)(Rng&, size_t i, size_t n);
    };
    const Row rows[] = {
        {"uniform", [](Rng& r, size_t, size_t) { return static_cast<uint32_t>(r() % 1000000); }},
        {"full range", [](Rng& r, size_t, size_t) { return static_cast<uint32_t>(r()); }},
        {"extremes", [](Rng& r, size_t, size_t) { return r() % 2 ? 0u : search_detail::kNoId; }},
        {"all equal", [](Rng&, size_t, size_t) { return 77u; }},
        {"clusters", [](Rng& r, size_t, size_t) {
             return static_cast<uint32_t>((r() % 4) * 1000000 + r() % 40);
         }},
        {"one big cluster", [](Rng& r, size_t i, size_t) {
             return i % 8 ? static_cast<uint32_t>(500 + r() % 200) : static_cast<uint32_t>(r() % 4000000000u);
         }},
        {"dense with duplicates", [](Rng& r, size_t, size_t n) { return static_cast<uint32_t>(r() % (n / 2 + 1)); }},
        {"ascending runs", [](Rng& r, size_t i, size_t) {
             return static_cast<uint32_t>((i % 7) * 100000 + i * 13 + r() % 5);
         }},
        {"descending", [](Rng&, size_t i, size_t n) { return static_cast<uint32_t>((n - i) * 3); }},
        // As a long search's buckets come: rising runs of a few ids, each
        // striding over a window of two million ids from its own start.
        {"interleaved rising runs", [](Rng& r, size_t i, size_t) {
             static uint32_t at = 0;
             if (i == 0 || r() % 7 == 0) at = static_cast<uint32_t>(r() % 400000);
             at += static_cast<uint32_t>(8000 + r() % 400);
             return at;
         }},
        // About 32 ids in one narrow range, the rest spread and descending,
        // so that one group is just below, at or just above the size that
        // is sorted apart.
        {"one crowded group", [](Rng& r, size_t i, size_t n) {
             return i < 31 + n % 3 ? static_cast<uint32_t>(700000 + r() % 40)
                                   : static_cast<uint32_t>((n - i) * 1000003 % 1000000);
         }},
    };
    const size_t sizes[] = {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 200, 1000, 5000, 70000};
    search_detail::IdSorter sorter;
    for (const Row& row : rows) {
        for (size_t n : sizes) {
            Rng rng(n * 31 + 7);
            std::vector<uint32_t> ids(n);
            for (size_t i = 0; i < n; ++i) ids[i] = row.id(rng, i, n);
            std::vector<uint32_t> want = ids;
            std::sort(want.begin(), want.end());
            const uint32_t* sorted = sorter.sort(ids.data(), n);
            if (!std::equal(want.begin(), want.end(), sorted)) CHECK_EQ(std::string(row.name) + ", " + std::to_string(n) + " ids: not sorted", std::string());
        }
    }
}

// A corridor key names the gcells (qx, qy) of the grid with sign(gc) * (qx *
// 2000000 + qy) equal to it, whatever (gx, gy) the caller built it from. On a
// 6 x 4 grid with gc = +-2 the path along row 0 needs gcell (1, 0) (cells x =
// 2..3); keys outside the grid's gcells, negative ones and the extremes of
// the key range open nothing. On a grid taller than the key factor one key
// names two gcells of the plane: (1, 0) and (0, 2000000).
TEST(search_corridor_keys_name_in_grid_gcells) {
    constexpr int64_t kF = 2000000;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        int32_t gc;
        std::vector<int64_t> keys;
        bool found;
    };
    const Case row_cases[] = {
        {2, {corridor_key(1, 0)}, true},
        {2, {}, false},
        {2, {corridor_key(0, 2000000)}, true},   // the same key as (1, 0)
        {2, {corridor_key(2, -2000000)}, true},  // and again
        {2, {corridor_key(1, 1)}, false},
        {2, {kMin, kMax, -1, -kF, corridor_key(3, 0), corridor_key(1, 2), corridor_key(-1, 0)}, false},
        {-2, {corridor_key(-1, 0)}, true},  // cell x = 2 lies in gcell 2 / -2 = -1
        {-2, {corridor_key(1, 0)}, false},
        {-2, {kMin, kMax, 1, kF + 1, corridor_key(-3, 0), corridor_key(-1, -2)}, false},
    };
    const Cells row{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}};
    SearchScratch shared;
    for (const Case& c : row_cases) {
        Query q(empty_grid(6, 4, 1));
        q.gc = c.gc;
        q.starts = {{0, 0, 0}};
        q.goals = {{4, 0, 0}};
        for (int64_t k : c.keys) q.corridor.insert(k);
        CHECK_EQ(q.run(shared), c.found ? row : kNone);
    }

    // One column of 2000002 cells, gc = +-1: the start's gcell is
    // (0, 1999999), the goal's (0, 2000001); the cell between them needs the
    // key of gcell (0, 2000000), which is also that of (1, 0).
    const Case tall_cases[] = {
        {1, {corridor_key(1, 0)}, true},
        {1, {corridor_key(0, 2000000)}, true},
        {1, {}, false},
        {1, {corridor_key(1, 1), corridor_key(2, 0), kMin, kMax}, false},
        {-1, {corridor_key(-1, 0)}, true},
        {-1, {corridor_key(1, 0)}, false},
    };
    Grid tall = empty_grid(1, 2000002, 1);
    const Cells column{{0, 1999999, 0}, {0, 2000000, 0}, {0, 2000001, 0}};
    for (const Case& c : tall_cases) {
        Query q(tall);
        q.gc = c.gc;
        q.starts = {column.front()};
        q.goals = {column.back()};
        for (int64_t k : c.keys) q.corridor.insert(k);
        CHECK_EQ(q.run(shared), c.found ? column : kNone);
    }
}

// Two searches on one scratch whose windows have the same size and the same
// corridor gcells, (0, 0), (0, 1) and (1, 1) of a 16 x 16 grid, but gcells of
// side 8 and 9. With side 9 the cells x = 8, y < 9 are in the corridor, so
// the path from (15, 15) to (8, 0) takes 23 cells; with the gcells of side 8
// it would need a detour.
TEST(search_window_follows_the_gcell_side) {
    SearchScratch shared;
    for (int32_t gc : {8, 9, 8}) {
        Query q(empty_grid(16, 16, 1));
        q.gc = gc;
        for (auto [gx, gy] : {std::pair{0, 0}, {0, 1}, {1, 1}}) q.corridor.insert(corridor_key(gx, gy));
        q.starts = {{15, 15, 0}};
        q.goals = {{gc == 9 ? 8 : 7, 0, 0}};
        const Cells got = q.run(shared);
        CHECK_EQ(got, q.run());
        CHECK_EQ(got.size(), static_cast<size_t>(gc == 9 ? 23 : 24));
    }
}

// Paths of hundreds and thousands of cells along each axis, in both senses,
// on either layer, on one scratch with a short search between them: each
// must be the straight line from start to goal.
TEST(search_long_straight_paths_on_one_scratch) {
    struct Case {
        int32_t nx, ny;
        Cell start, goal;
    };
    const Case cases[] = {
        {257, 1, {0, 0, 0}, {256, 0, 0}},      {600, 1, {599, 0, 1}, {0, 0, 1}},
        {2, 3, {0, 0, 0}, {1, 2, 0}},          {1, 1300, {0, 0, 0}, {0, 1299, 0}},
        {1, 700, {0, 699, 1}, {0, 0, 1}},      {300, 1, {0, 0, 1}, {299, 0, 1}},
        {2500, 1, {2499, 0, 0}, {0, 0, 0}},    {257, 1, {0, 0, 0}, {256, 0, 0}},
    };
    SearchScratch shared;
    for (const Case& c : cases) {
        Query q(empty_grid(c.nx, c.ny, 2, {{0, 1, 0.0}}));
        q.gc = 4096;
        q.starts = {c.start};
        q.goals = {c.goal};
        const Cells got = q.run(shared);
        CHECK_EQ(got, q.run());
        if (c.nx == 2) continue;  // the short search between long ones
        Cells want;
        const int32_t dx = c.goal.ix > c.start.ix ? 1 : c.goal.ix < c.start.ix ? -1 : 0;
        const int32_t dy = c.goal.iy > c.start.iy ? 1 : c.goal.iy < c.start.iy ? -1 : 0;
        for (Cell p = c.start;; p.ix += dx, p.iy += dy) {
            want.push_back(p);
            if (p.ix == c.goal.ix && p.iy == c.goal.iy) break;
        }
        CHECK_EQ(got, want);
    }
}

TEST(search_via_moves_do_not_depend_on_rule_order) {
    // Rules between neighbouring layers, listed in any order or with their
    // layers swapped, offer the same moves: every search must find the same
    // path with the same work. A duplicate rule (an extra candidate of equal
    // cost, which never improves) leaves the path alone too.
    std::mt19937 rnd(7);
    auto pick = [&](int32_t n) { return static_cast<int32_t>(rnd() % static_cast<uint32_t>(n)); };
    const int32_t nx = 12, ny = 10, nz = 4;
    for (int round = 0; round < 40; ++round) {
        std::vector<BlockedEntry> blocked;
        for (int i = 0; i < 60; ++i) blocked.push_back({pick(nz), pick(nx), pick(ny)});
        const std::vector<ViaRule> base{{0, 1, double(pick(3))}, {1, 2, double(pick(3))}, {2, 3, double(pick(3))}};
        std::vector<ViaRule> reversed(base.rbegin(), base.rend()), swapped = base, duplicated = base;
        for (ViaRule& r : swapped) std::swap(r.layer_a, r.layer_b);
        duplicated.push_back(base[1]);
        const Cell start{pick(nx), pick(ny), pick(nz)}, goal{pick(nx), pick(ny), pick(nz)};
        const Cells markers{{pick(nx), pick(ny), 1}, {pick(nx), pick(ny), 2}};
        auto search = [&](const std::vector<ViaRule>& rules, SearchStats& stats) {
            Query q(make_grid(nx, ny, nz, blocked, {}, {}, rules));
            q.gc = 4;
            q.all_gcells();
            q.starts = {start};
            q.goals = {goal};
            q.add(q.marker, markers);
            q.gg_marker = 3.0;
            SearchScratch s;
            const Cells path = q.run(s);
            stats = s.stats;
            return path;
        };
        SearchStats want_stats, stats;
        const Cells want = search(base, want_stats);
        for (const auto* rules : {&reversed, &swapped}) {
            CHECK_EQ(search(*rules, stats), want);
            CHECK_EQ(stats.expanded, want_stats.expanded);
            CHECK_EQ(stats.relaxed, want_stats.relaxed);
            CHECK_EQ(stats.pushed, want_stats.pushed);
        }
        CHECK_EQ(search(duplicated, stats), want);
    }
}
