// Box worker: box geometry, route extraction, the local occupancy delta, the
// hard set, and run_box end to end on small hand-made boxes.
#include <algorithm>
#include <climits>
#include <string>

#include <iostream>

#include "check.h"
#include "grid/grid.h"
#include "occupancy/occupancy.h"
#include "store/store.h"
#include "worker/worker.h"

using namespace qv;

namespace {

Cell C(int32_t x, int32_t y, int32_t l = 0) { return Cell{x, y, l}; }
Edge E(Cell a, Cell b) { return Edge{a, b}; }

int32_t delta_at(const LocalOccDelta& d, const Grid& g, Cell c, int32_t net) {
    const NetCounts* e = d.find(g.index(c));
    return e ? e->count(net) : 0;
}

}  // namespace

TEST(in_box_uses_truncating_gcell_division) {
    const Box b{2, 3, 2, 3};  // gc 4: ix 8..11, iy 12..15
    struct Case { Cell c; bool in; };
    const Case cases[] = {
        {C(8, 12), true},   {C(11, 15), true}, {C(8, 15, 7), true},  // layer plays no part
        {C(12, 12), false}, {C(7, 12), false}, {C(8, 11), false}, {C(8, 16), false},
    };
    for (const Case& k : cases) CHECK_EQ(in_box(k.c, b, 4), k.in);
    // Truncation toward zero: -3 / 4 == 0, so ix -3 is in gcell column 0.
    CHECK(in_box(C(-3, 0), Box{0, 0, 0, 0}, 4));
    CHECK(!in_box(C(-4, 0), Box{0, 0, 0, 0}, 4));
}

TEST(box_cells_hold_exactly_the_cells_in_the_box) {
    // Truncating division puts -3..3 into gcell 0 for gc 4; the rectangle
    // must follow, or nets just off the plane would be missed.
    const std::vector<Box> boxes = {{0, 0, 0, 0}, {-2, -1, 1, 0}, {1, 2, 3, 2}, {-3, -3, -2, -2}};
    for (int32_t gc : {1, 3, 4}) {
        for (const Box& b : boxes) {
            const Rect r = box_cells(b, gc);
            for (int32_t x = -20; x <= 20; ++x)
                for (int32_t y = -20; y <= 20; ++y) {
                    const bool in_rect = r.x0 <= x && x <= r.x1 && r.y0 <= y && y <= r.y1;
                    CHECK_EQ(in_box(C(x, y), b, gc), in_rect);
                    CHECK_EQ(InBox(b, gc)(C(x, y)), in_rect);
                }
        }
    }
}

TEST(in_box_reports_undefined_divisions) {
    CHECK_THROWS(in_box(C(1, 1), Box{0, 0, 0, 0}, 0), InternalError);
    CHECK_THROWS(InBox(Box{0, 0, 0, 0}, 0)(C(1, 1)), InternalError);
    CHECK_THROWS(InBox(Box{0, 0, 0, 0}, -1)(C(INT32_MIN, 0)), InternalError);
    CHECK_THROWS(in_box(C(INT32_MIN, 0), Box{0, 0, 0, 0}, -1), InternalError);
    CHECK_THROWS(in_box(C(0, INT32_MIN), Box{0, 0, 0, 0}, -1), InternalError);
    CHECK(in_box(C(INT32_MAX, 0), Box{-INT32_MAX, 0, -INT32_MAX, 0}, -1));
    // An empty route needs no division and cannot fail.
    CHECK(!route_touches_box({}, Box{0, 0, 0, 0}, 0));
}

TEST(check_region_clips_at_the_grid_corners) {
    // 20 x 16 cells, gc 4, H = max(1, 2, 0) = 2, margin 3.
    struct Case { Box b; Region r; };
    const Case cases[] = {
        {{0, 0, 0, 0}, {0, 0, 6, 6}},        // near corner: low side raised to 0
        {{4, 3, 4, 3}, {13, 9, 19, 15}},     // far corner: clipped to nx-1, ny-1
        {{2, 1, 2, 1}, {5, 1, 14, 10}},      // interior
        {{4, 3, 9, 9}, {13, 9, 19, 15}},     // box reaching past the grid
    };
    for (const Case& k : cases) {
        Region r = check_region(20, 16, k.b, 4, 1, 2, 0);
        CHECK_EQ(r.x0, k.r.x0);
        CHECK_EQ(r.y0, k.r.y0);
        CHECK_EQ(r.x1, k.r.x1);
        CHECK_EQ(r.y1, k.r.y1);
    }
    // prl_halo widens the region as well.
    CHECK_EQ(check_region(20, 16, Box{2, 1, 2, 1}, 4, 0, 0, 3).x0, 4);
}

TEST(check_region_wraps_like_32_bit_arithmetic) {
    // gc * gx0 - H - 1 = INT32_MIN - 1 wraps to INT32_MAX, which is positive
    // and therefore kept; gx1 + 1 wraps to INT32_MIN, and the high side then
    // comes back to the grid's last column.
    Region r = check_region(10, 10, Box{INT32_MIN, 0, INT32_MAX, 0}, 1, 0, 0, 0);
    CHECK_EQ(r.x0, INT32_MAX);
    CHECK_EQ(r.x1, 9);
    // Large products wrap too: 65536 * 32768 = 2^31 -> INT32_MIN.
    Region s = check_region(10, 10, Box{32768, 0, 32767, 0}, 65536, INT32_MAX, 0, 0);
    CHECK_EQ(s.x0, 0);  // INT32_MIN - INT32_MAX - 1 wraps to 0
    CHECK_EQ(s.x1, INT32_MIN + 9);  // 9 + INT32_MAX + 1 wraps below zero
}

TEST(corridor_holds_every_gcell_of_the_box) {
    HashSet<int64_t> c = box_corridor(Box{1, 2, 2, 4});
    CHECK_EQ(c.size(), size_t{6});
    for (int32_t gx = 1; gx <= 2; ++gx)
        for (int32_t gy = 2; gy <= 4; ++gy) CHECK(c.contains(int64_t{gx} * 2000000 + gy));
    CHECK(box_corridor(Box{3, 0, 2, 0}).empty());
    HashSet<int64_t> edge = box_corridor(Box{INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN});
    CHECK_EQ(edge.size(), size_t{1});
    CHECK(edge.contains(int64_t{INT32_MAX} * 2000000 + INT32_MIN));
    CHECK_THROWS(box_corridor(Box{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}), std::bad_alloc);
}

// Box (1,1,1,1) with gc 4 covers ix, iy 4..7.
TEST(extract_box_splits_a_crossing_route) {
    const Box b{1, 1, 1, 1};
    std::vector<Cell> cells = {C(9, 5), C(8, 5), C(7, 5), C(6, 5), C(5, 5), C(4, 5), C(3, 5), C(2, 5),
                               C(3, 4), C(4, 3), C(4, 4), C(5, 5, 1)};
    std::vector<Edge> edges = {
        E(C(9, 5), C(8, 5)),  E(C(8, 5), C(7, 5)),   // crossing: (7,5) is a boundary cell
        E(C(7, 5), C(6, 5)),  E(C(6, 5), C(5, 5)),   // in box: ripped
        E(C(5, 5), C(5, 5, 1)),                      // in-box via: ripped
        E(C(4, 5), C(3, 5)),  E(C(3, 5), C(2, 5)),   // crossing, then outside
        E(C(3, 4), C(4, 4)),  E(C(4, 3), C(4, 4)),   // two crossings sharing (4,4)
    };
    TermSets ts = {
        {C(20, 20)},                             // outside: not a target
        {},                                      // empty: never a target
        {C(12, 12), C(5, 6), C(13, 13), C(0, 0)},  // one cell in box: taken whole
    };
    Extracted ex;
    extract_box(cells, edges, &ts, b, 4, ex);

    std::vector<Cell> kept = {C(2, 5), C(3, 4), C(3, 5), C(4, 3), C(4, 4), C(4, 5), C(7, 5), C(8, 5), C(9, 5)};
    CHECK(ex.kept_cells == kept);
    std::vector<Edge> kept_edges = {edges[0], edges[1], edges[5], edges[6], edges[7], edges[8]};
    CHECK(ex.kept_edges == kept_edges);
    std::vector<std::vector<Cell>> targets = {{C(4, 4)}, {C(4, 5)}, {C(7, 5)}, ts[2]};
    CHECK(ex.targets == targets);
}

TEST(extract_box_on_routes_wholly_inside_or_outside) {
    const Box b{1, 1, 1, 1};
    TermSets ts = {{C(4, 4)}, {C(7, 7), C(30, 30)}, {C(0, 0)}};

    // Inside: everything is ripped, a terminal cell included; it returns
    // only through its terminal set.
    Extracted in;
    extract_box({C(4, 4), C(5, 4), C(5, 5)}, {E(C(4, 4), C(5, 4)), E(C(5, 4), C(5, 5))}, &ts, b, 4, in);
    CHECK(in.kept_cells.empty());
    CHECK(in.kept_edges.empty());
    CHECK((in.targets == std::vector<std::vector<Cell>>{ts[0], ts[1]}));

    // Outside: all edges kept, repeated cells kept once, no boundary cells.
    Extracted out;
    std::vector<Edge> edges = {E(C(0, 0), C(1, 0)), E(C(1, 0), C(1, 0, 1))};
    extract_box({C(1, 0), C(0, 0), C(1, 0), C(1, 0, 1)}, edges, &ts, b, 4, out);
    CHECK((out.kept_cells == std::vector<Cell>{C(0, 0), C(1, 0), C(1, 0, 1)}));
    CHECK(out.kept_edges == edges);
    CHECK((out.targets == std::vector<std::vector<Cell>>{ts[0], ts[1]}));

    // Without terminal sets only boundary cells are targets.
    Extracted none;
    extract_box({}, {E(C(3, 4), C(4, 4))}, nullptr, b, 4, none);
    CHECK((none.targets == std::vector<std::vector<Cell>>{{C(4, 4)}}));
}

TEST(apply_occ_delta_footprints_with_the_stored_halos) {
    Grid g = make_grid(12, 12, 2, {}, {}, {}, {});
    Occupancy occ;
    occ.wire_halo = 1;
    occ.via_halo = 2;
    HashSet<int64_t> scratch;

    // Two adjacent cells: the six shared cells get 2, the other six get 1.
    LocalOccDelta d;
    apply_occ_delta(d, g.nx, g.ny, occ, 7, {C(5, 5), C(6, 5)}, {}, true, scratch);
    CHECK_EQ(d.size(), size_t{12});
    for (int32_t y = 4; y <= 6; ++y) {
        CHECK_EQ(delta_at(d, g, C(4, y), 7), 1);
        CHECK_EQ(delta_at(d, g, C(5, y), 7), 2);
        CHECK_EQ(delta_at(d, g, C(6, y), 7), 2);
        CHECK_EQ(delta_at(d, g, C(7, y), 7), 1);
    }
    // Removing the same route leaves the entries in place at 0.
    apply_occ_delta(d, g.nx, g.ny, occ, 7, {C(5, 5), C(6, 5)}, {}, false, scratch);
    CHECK_EQ(d.size(), size_t{12});
    d.for_each([&](int64_t, const NetCounts& nc) { CHECK_EQ(nc.count(7), 0); });

    // A via cell takes the via halo; a listed via cell that is not a route
    // cell adds nothing; a corner cell is clipped to the grid; the layer stays.
    LocalOccDelta v;
    apply_occ_delta(v, g.nx, g.ny, occ, 3, {C(0, 0, 1), C(11, 11, 1), C(0, 0, 1)}, {C(11, 11, 1), C(6, 6, 0)}, true,
                    scratch);
    CHECK_EQ(delta_at(v, g, C(0, 0, 1), 3), 2);  // repeated cell counts twice
    CHECK_EQ(delta_at(v, g, C(1, 1, 1), 3), 2);
    CHECK_EQ(delta_at(v, g, C(9, 9, 1), 3), 1);
    CHECK_EQ(delta_at(v, g, C(6, 6, 0), 3), 0);
    CHECK_EQ(v.size(), size_t{4 + 9});
    v.for_each([&](int64_t k, const NetCounts&) { CHECK(k >= g.plane && k < 2 * g.plane); });
}

TEST(apply_occ_delta_edge_halos) {
    Grid g = make_grid(6, 6, 1, {}, {}, {}, {});
    HashSet<int64_t> scratch;
    Occupancy zero;  // both halos 0: a cell touches only itself
    LocalOccDelta d;
    apply_occ_delta(d, g.nx, g.ny, zero, 1, {C(2, 2)}, {}, true, scratch);
    CHECK_EQ(d.size(), size_t{1});
    CHECK_EQ(delta_at(d, g, C(2, 2), 1), 1);

    Occupancy negative;
    negative.wire_halo = -1;
    LocalOccDelta n;
    apply_occ_delta(n, g.nx, g.ny, negative, 1, {C(2, 2)}, {}, true, scratch);
    CHECK(n.empty());

    // Counts change by wrapping 32-bit addition (no overflow trap).
    LocalOccDelta w;
    w[g.index(C(2, 2))].at(1).count = INT32_MAX;
    apply_occ_delta(w, g.nx, g.ny, zero, 1, {C(2, 2)}, {}, true, scratch);
    CHECK_EQ(delta_at(w, g, C(2, 2), 1), INT32_MIN);
}

TEST(hard_set_holds_obstacles_and_supply_keepouts_with_batch_halos) {
    Grid g = make_grid(10, 10, 2, {}, {}, {}, {});
    RouteStore store;
    routes_init(store, {NetRoute{1, {C(0, 0), C(5, 5, 1)}, {E(C(5, 5, 0), C(5, 5, 1))}},
                        NetRoute{2, {C(8, 8)}, {}}});
    WorkerConsts consts;
    set_worker_consts(consts, g.nx, g.ny, {1, 99}, {C(3, 3, 1), C(40, 0, 0)});
    Occupancy occ;
    occ.wire_halo = 5;  // stored halos play no part here
    World w{&g, &store, &consts, &occ};

    HashSet<int64_t> hard = build_hard_set(w, 1, 0);
    // (0,0) with wire halo 1 clipped: 4 cells; (5,5,1) is a via cell: halo 0.
    // Net 99 has no slot; net 2 is not a supply net. Obstacles are stored
    // unchecked.
    CHECK_EQ(hard.size(), size_t{4 + 1 + 2});
    CHECK(hard.contains(g.index(C(1, 1))));
    CHECK(hard.contains(g.index(C(5, 5, 1))));
    CHECK(!hard.contains(g.index(C(5, 4, 1))));
    CHECK(hard.contains(g.index(C(3, 3, 1))));
    CHECK(hard.contains(cell_index(10, 10, 40, 0, 0)));
    CHECK(!hard.contains(g.index(C(8, 8))));
}

// ---------------------------------------------------------------------------
// run_box on a 12 x 12 single-layer grid, gc 4, box (1,1,1,1) = cells 4..7.
// Halos are 0 everywhere, so a marker is a cell that two nets route through.

namespace {

struct BoxFixture {
    Grid grid = make_grid(12, 12, 1, {}, {}, {}, {});
    RouteStore store;
    WorkerConsts consts;
    Occupancy occ;
    BoxParams p;
    Box box{1, 1, 1, 1};

    BoxFixture() {
        p.gc = 4;
        p.maze_end_iter = 3;
        p.gg_drc = 0.0;
        p.gg_marker = 100.0;
        p.marker_decay = 0.5;
        p.vertical = {0};
    }
    void load(std::vector<NetRoute> nets, std::vector<int32_t> supply = {}, std::vector<NetTermSets> ts = {}) {
        std::vector<NetFootprint> fp;
        for (const NetRoute& n : nets) fp.push_back(NetFootprint{n.net, n.cells, via_cells_of(n.edges)});
        occ_init(occ, grid.nx, grid.ny, fp, 0, 0);
        routes_init(store, std::move(nets));
        set_worker_consts(consts, grid.nx, grid.ny, supply, {});
        set_termsets(consts, std::move(ts));
    }
    BoxResult run() {
        WorkerScratch scratch;
        return run_box(World{&grid, &store, &consts, &occ}, box, p, scratch);
    }
};

const NetRoute* route_of(const BoxResult& r, int32_t net) {
    for (const NetRoute& br : r.routes)
        if (br.net == net) return &br;
    return nullptr;
}

std::vector<Cell> chain(std::initializer_list<Cell> cells) { return std::vector<Cell>(cells); }
std::vector<Edge> chain_edges(const std::vector<Cell>& cells) {
    std::vector<Edge> e;
    for (size_t i = 0; i + 1 < cells.size(); ++i) e.push_back(E(cells[i], cells[i + 1]));
    return e;
}

}  // namespace

TEST(run_box_single_boundary_target_is_removed_without_search) {
    // Net 1 runs into the box and meets supply net 2 at (5,5): one marker.
    // Its only target is the boundary cell (4,5), so its in-box tail goes and
    // the step counts as a reroute: the marker is gone and the box accepted.
    BoxFixture f;
    std::vector<Cell> n1 = chain({C(2, 5), C(3, 5), C(4, 5), C(5, 5)});
    f.load({NetRoute{1, n1, chain_edges(n1)}, NetRoute{2, {C(5, 5)}, {}}}, {2});
    BoxResult r = f.run();
    CHECK(r.accepted);
    CHECK_EQ(r.routes.size(), size_t{1});
    const NetRoute* b = route_of(r, 1);
    CHECK(b != nullptr);
    if (b) {
        CHECK((b->cells == std::vector<Cell>{C(2, 5), C(3, 5), C(4, 5)}));
        CHECK(b->edges == chain_edges({C(2, 5), C(3, 5), C(4, 5)}));
    }
    CHECK_EQ(delta_at(r.occ_delta, f.grid, C(5, 5), 1), -1);
    CHECK_EQ(delta_at(r.occ_delta, f.grid, C(4, 5), 1), 0);
    CHECK_EQ(delta_at(r.occ_delta, f.grid, C(5, 5), 2), 0);
}

TEST(run_box_connects_targets_by_the_sharing_and_touching_rules) {
    BoxFixture f;
    f.p.ripup_all = true;
    // Net 1: T0 and T1 share (6,6): joined without a search.
    // Net 3: T0 -> T1 is searched; T2 touches that path at (6,5) and is
    // skipped, so (6,7) stays out; T3 is reached from the connected cells.
    f.load({NetRoute{1, {C(4, 4)}, {}}, NetRoute{3, {C(4, 9), C(4, 8)}, {E(C(4, 9), C(4, 8))}}}, {},
           {NetTermSets{1, {{C(7, 4), C(6, 6)}, {C(6, 6), C(7, 6)}}},
            NetTermSets{3, {{C(4, 5)}, {C(7, 5)}, {C(6, 5), C(6, 7)}, {C(5, 7)}}}});
    // Net 3's stored route lies outside the box but its terminal sets reach in.
    routes_update(f.store, 3, {C(5, 6)}, {});
    BoxResult r = f.run();
    CHECK(r.accepted);
    CHECK_EQ(r.routes.size(), size_t{2});
    CHECK(r.routes.size() == 2 && r.routes[0].net == 1 && r.routes[1].net == 3);
    const NetRoute* a = route_of(r, 1);
    CHECK(a && (a->cells == std::vector<Cell>{C(6, 6), C(7, 4), C(7, 6)}) && a->edges.empty());
    const NetRoute* b = route_of(r, 3);
    CHECK(b != nullptr);
    if (b) {
        CHECK((b->cells == std::vector<Cell>{C(4, 5), C(5, 5), C(5, 6), C(5, 7), C(6, 5), C(7, 5)}));
        std::vector<Edge> edges = chain_edges({C(4, 5), C(5, 5), C(6, 5), C(7, 5)});
        edges.push_back(E(C(5, 5), C(5, 6)));
        edges.push_back(E(C(5, 6), C(5, 7)));
        CHECK(b->edges == edges);
    }
}

TEST(run_box_ripup_all_candidates_from_the_store_index) {
    // ripup_all tests a net with the route of its last slot and lists it
    // once per slot; a cell just below zero still lies in gcell 0.
    struct Case {
        const char* name;
        Box box;
        std::vector<NetRoute> store;
        std::vector<NetTermSets> termsets;
        std::vector<int32_t> rerouted;  // nets in the accepted result
    };
    const std::vector<Case> cases{
        {"repeated nets",
         Box{1, 1, 1, 1},
         // Net 5: first slot far off, last slot in the box: a candidate.
         // Net 6: first slot in the box, last slot far off: not one.
         {{5, {C(0, 0)}, {}}, {6, {C(7, 7)}, {}}, {5, {C(5, 5)}, {}}, {6, {C(10, 10)}, {}}},
         {{5, {{C(4, 4)}, {C(5, 4)}}}, {6, {{C(6, 7)}, {C(7, 6)}}}},
         {5}},
        {"cell left of the plane", Box{0, 0, 0, 0}, {{8, {C(-2, 1)}, {}}}, {{8, {{C(0, 0)}, {C(1, 0)}}}}, {8}},
    };
    for (const Case& c : cases) {
        BoxFixture f;
        f.p.ripup_all = true;
        f.box = c.box;
        f.load(c.store, {}, c.termsets);
        const BoxResult r = f.run();
        std::vector<int32_t> nets;
        for (const NetRoute& route : r.routes) nets.push_back(route.net);
        if (nets != c.rerouted) std::cerr << "case: " << c.name << "\n";
        CHECK(r.accepted);
        CHECK(nets == c.rerouted);
    }
}

TEST(run_box_with_no_reroute_budget_queues_nothing) {
    for (int32_t iters : {0, -1}) {
        BoxFixture f;
        f.p.ripup_all = true;
        f.p.maze_end_iter = iters;
        f.load({NetRoute{1, {C(4, 4)}, {}}}, {}, {NetTermSets{1, {{C(5, 5)}, {C(5, 5)}}}});
        BoxResult r = f.run();
        CHECK(!r.accepted);
        CHECK(r.routes.empty());
        CHECK(r.occ_delta.empty());
    }
}

TEST(run_box_marker_decay_decides_later_marker_costs) {
    // Nets 1 and 2 meet at (4,5). Net 1 is rerouted first and vanishes; net
    // 2 is then searched from (4,4) to (5,5). Its usual path runs through
    // (4,5); only if the initial marker there has not decayed away does the
    // marker cost push it to (5,4).
    struct Case { double decay; bool net2_moves; };
    for (const Case& k : {Case{0.0, false}, Case{1.0, true}}) {
        BoxFixture f;
        f.p.marker_decay = k.decay;
        std::vector<Cell> n2 = chain({C(4, 4), C(4, 5), C(5, 5)});
        f.load({NetRoute{1, {C(4, 5)}, {}}, NetRoute{2, n2, chain_edges(n2)}}, {},
               {NetTermSets{2, {{C(4, 4)}, {C(5, 5)}}}});
        BoxResult r = f.run();
        CHECK(r.accepted);
        const NetRoute* one = route_of(r, 1);
        CHECK(one && one->cells.empty());
        const NetRoute* two = route_of(r, 2);
        CHECK_EQ(two != nullptr, k.net2_moves);
        if (two) CHECK((two->cells == std::vector<Cell>{C(4, 4), C(5, 4), C(5, 5)}));
    }
}

TEST(run_box_acceptance_threshold) {
    // Supply nets 8 and 9 overlap at three cells: three lasting markers.
    // Net 1's two terminal sets share (7,7), so its new route is their union
    // without a search; `extra` of those cells lie on net 8 and each adds a
    // marker. With ripup_all the threshold is 5 x initial, else the initial
    // count (which then includes net 1's own marker at (4,5)).
    std::vector<Cell> s8, s9 = {C(4, 4), C(5, 4), C(6, 4)};
    for (int32_t x = 4; x <= 8; ++x)
        for (int32_t y = 4; y <= 7; ++y)
            if (!(x == 7 && y == 7)) s8.push_back(C(x, y));
    std::vector<Cell> free8;  // net 8 cells that net 9 does not cover
    for (const Cell& c : s8)
        if (std::find(s9.begin(), s9.end(), c) == s9.end()) free8.push_back(c);

    struct Case { bool ripup_all; int extra; bool accepted; };
    const Case cases[] = {{true, 12, true}, {true, 13, false}, {false, 1, true}, {false, 2, false}};
    for (const Case& k : cases) {
        BoxFixture f;
        f.p.ripup_all = k.ripup_all;
        f.p.maze_end_iter = 1;
        std::vector<Cell> t1 = {C(7, 7)};
        for (int i = 0; i < k.extra; ++i) t1.push_back(free8[static_cast<size_t>(i)]);
        // Without ripup_all net 1 must start on a marker to be queued.
        std::vector<Cell> start = k.ripup_all ? std::vector<Cell>{C(7, 7)} : std::vector<Cell>{C(4, 5)};
        f.load({NetRoute{8, s8, {}}, NetRoute{9, s9, {}}, NetRoute{1, start, {}}}, {8, 9},
               {NetTermSets{1, {{C(7, 7)}, t1}}});
        BoxResult r = f.run();
        CHECK_EQ(r.accepted, k.accepted);
        CHECK_EQ(r.routes.empty(), !k.accepted);
        CHECK(!r.occ_delta.empty());  // a rejected box still carries its delta
    }
}
