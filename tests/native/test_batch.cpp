// Batch scheduler: the serial merge (occupancy fold and route composition)
// and the thread pool's failure reporting.
#include <string>

#include "batch/batch.h"
#include "batch/batch_testing.h"
#include "batch_design.h"
#include "check.h"
#include "grid/grid.h"
#include "occupancy/occupancy.h"
#include "store/store.h"

using namespace qv;

namespace {

Cell C(int32_t x, int32_t y, int32_t l = 0) { return Cell{x, y, l}; }
Edge E(Cell a, Cell b) { return Edge{a, b}; }

void put(LocalOccDelta& m, int64_t k, int32_t net, int32_t count) { m[k].at(net).count = count; }
void put(OccMap& m, int64_t k, int32_t net, int32_t count) {
    LocalOccDelta d;
    put(d, k, net, count);
    occ_merge_local(m, d);
}

int32_t at(const OccMap& m, int64_t k, int32_t net) { return m.find(k).count(net); }

BoxResult accepted(std::vector<NetRoute> routes, LocalOccDelta delta = {}) {
    BoxResult r;
    r.accepted = true;
    r.routes = std::move(routes);
    r.occ_delta = std::move(delta);
    return r;
}

}  // namespace

TEST(merge_folds_accepted_deltas_and_drops_zero_counts) {
    OccMap occ;
    put(occ, 10, 1, 1);
    put(occ, 10, 2, 2);
    put(occ, 11, 1, 1);
    put(occ, 12, 4, 3);

    LocalOccDelta d;
    put(d, 10, 1, -1);  // count reaches 0: net removed, cell keeps net 2
    put(d, 10, 2, 0);   // zero change: untouched
    put(d, 11, 1, -1);  // last net of the cell: cell removed
    put(d, 13, 5, -1);  // negative change where occ has nothing: nothing left
    put(d, 14, 3, 2);   // new cell
    put(d, 14, 6, 0);   // zero change at a new cell creates no entry
    LocalOccDelta rejected_delta;
    put(rejected_delta, 12, 4, -3);
    BoxResult rejected;
    rejected.occ_delta = std::move(rejected_delta);
    LocalOccDelta zeros;
    put(zeros, 12, 4, 0);

    std::vector<BoxResult> results;
    results.push_back(accepted({}, std::move(d)));
    results.push_back(std::move(rejected));
    results.push_back(accepted({}, std::move(zeros)));
    RouteStore store;
    std::vector<Box> boxes(3);
    std::vector<NetRoute> out = merge_batch(occ, store, boxes, 4, std::move(results));

    CHECK(out.empty());
    CHECK_EQ(occ.size(), size_t{3});
    CHECK_EQ(occ.find(10).size(), 1u);
    CHECK_EQ(at(occ, 10, 2), 2);
    CHECK(!occ.contains(11));
    CHECK(!occ.contains(13));
    CHECK_EQ(at(occ, 12, 4), 3);
    CHECK_EQ(occ.find(14).size(), 1u);
    CHECK_EQ(at(occ, 14, 3), 2);
}

TEST(merge_applies_deltas_in_box_order) {
    // Box 0 removes the cell, box 1 adds the net back: the result is the
    // sequential fold, not a sum taken at the end with clipping.
    OccMap occ;
    put(occ, 5, 1, 1);
    LocalOccDelta first, second;
    put(first, 5, 1, -2);
    put(second, 5, 1, 1);
    std::vector<BoxResult> results;
    results.push_back(accepted({}, std::move(first)));
    results.push_back(accepted({}, std::move(second)));
    merge_batch(occ, RouteStore{}, std::vector<Box>(2), 4, std::move(results));
    CHECK_EQ(at(occ, 5, 1), 1);
}

// gc 4; box A = gcell (0,0) covers ix 0..3, box B = gcell (2,0) covers ix 8..11.
TEST(merge_composes_a_net_rerouted_in_two_boxes_in_box_order) {
    RouteStore store;
    std::vector<Cell> row;
    std::vector<Edge> row_edges;
    for (int32_t x = 0; x < 12; ++x) row.push_back(C(x, 1));
    for (int32_t x = 0; x + 1 < 12; ++x) row_edges.push_back(E(C(x, 1), C(x + 1, 1)));
    routes_init(store, {NetRoute{7, row, row_edges}, NetRoute{3, {C(0, 0)}, {}}});

    const std::vector<Box> boxes = {{0, 0, 0, 0}, {2, 0, 2, 0}};
    // Box A moves the in-box part to row 2; its cells outside A (here (5,1)
    // and (20,20)) are ignored, and its new edge that leaves A is dropped.
    NetRoute a{7,
               {C(0, 2), C(1, 2), C(2, 2), C(3, 1), C(3, 2), C(5, 1), C(20, 20)},
               {E(C(3, 1), C(4, 1)), E(C(0, 2), C(1, 2)), E(C(1, 2), C(2, 2)), E(C(3, 2), C(4, 2))}};
    // Box B: a via stack inside B.
    NetRoute b{7, {C(8, 1), C(9, 1), C(9, 1, 1), C(10, 1, 1), C(11, 1)},
               {E(C(7, 1), C(8, 1)), E(C(9, 1), C(9, 1, 1)), E(C(9, 1, 1), C(10, 1, 1))}};
    // A net without a slot composes from an empty base.
    NetRoute lone{42, {C(1, 1), C(6, 6)}, {E(C(1, 1), C(1, 1, 1)), E(C(1, 1), C(6, 6))}};

    std::vector<BoxResult> results;
    results.push_back(accepted({a, lone}));
    results.push_back(accepted({b}));
    OccMap occ;
    std::vector<NetRoute> out = merge_batch(occ, store, boxes, 4, std::move(results));

    CHECK_EQ(out.size(), size_t{2});
    CHECK_EQ(out[0].net, 7);  // ascending net id
    CHECK_EQ(out[1].net, 42);
    std::vector<Cell> cells = {C(0, 2),  C(1, 2),    C(2, 2),     C(3, 1),  C(3, 2), C(4, 1), C(5, 1),
                               C(6, 1),  C(7, 1),    C(8, 1),     C(9, 1),  C(9, 1, 1), C(10, 1, 1), C(11, 1)};
    CHECK(out[0].cells == cells);
    std::vector<Edge> edges;
    // Stored edges with an end outside A and an end outside B, in store order.
    for (int32_t x = 3; x <= 7; ++x) edges.push_back(E(C(x, 1), C(x + 1, 1)));
    edges.push_back(E(C(0, 2), C(1, 2)));
    edges.push_back(E(C(1, 2), C(2, 2)));
    edges.push_back(E(C(9, 1), C(9, 1, 1)));
    edges.push_back(E(C(9, 1, 1), C(10, 1, 1)));
    CHECK(out[0].edges == edges);
    CHECK((out[1].cells == std::vector<Cell>{C(1, 1)}));
    CHECK((out[1].edges == std::vector<Edge>{E(C(1, 1), C(1, 1, 1))}));
}

TEST(merge_failure_leaves_occ_unchanged) {
    // gc 0 fails in the composition; the delta of the same box must not
    // have reached occ.
    OccMap occ;
    put(occ, 1, 1, 1);
    LocalOccDelta d;
    put(d, 1, 1, -1);
    put(d, 2, 1, 1);
    std::vector<BoxResult> results;
    results.push_back(accepted({NetRoute{1, {C(0, 0)}, {}}}, std::move(d)));
    const uint64_t before = occ_signature(occ);
    CHECK_THROWS(merge_batch(occ, RouteStore{}, std::vector<Box>(1), 0, std::move(results)), InternalError);
    CHECK_EQ(occ_signature(occ), before);
    CHECK_EQ(occ.size(), size_t{1});
}

TEST(batch_reports_a_thread_that_cannot_be_created) {
    Grid g = make_grid(8, 8, 1, {}, {}, {}, {});
    RouteStore store;
    WorkerConsts consts;
    Occupancy occ;
    World w{&g, &store, &consts, &occ};
    std::vector<Box> boxes(3);
    BoxParams p;
    p.gc = 4;
    p.vertical = {0};
    std::string msg;
    try {
        batch_testing::run_batch_parallel_spawn_limited(w, boxes, p, 2, 0);
    } catch (const InternalError& e) {
        msg = e.what();
    }
    CHECK_EQ(msg.rfind("failed to spawn thread", 0), size_t{0});
    CHECK(run_batch_parallel(w, {}, p, 8).empty());
}

namespace {

qvtest::BatchOutcome run_design(qvtest::BatchDesign& d, int32_t n_threads) {
    std::vector<BoxResult> results = run_batch_parallel(d.world(), d.boxes, d.params, n_threads);
    qvtest::BatchOutcome o;
    o.routes = merge_batch(d.occ.map, d.store, d.boxes, d.params.gc, std::move(results));
    o.occ_sig = occ_signature(d.occ.map);
    o.occ_cells = d.occ.map.size();
    return o;
}

std::string failure_text(const qvtest::BatchDesign& d, int32_t n_threads, size_t spawn_limit = SIZE_MAX) {
    try {
        batch_testing::run_batch_parallel_spawn_limited(d.world(), d.boxes, d.params, n_threads, spawn_limit);
    } catch (const InternalError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(batch_result_is_the_same_for_every_thread_count) {
    qvtest::BatchDesign base = qvtest::make_batch_design(11);
    qvtest::BatchOutcome ref = run_design(base, 1);
    CHECK(!ref.routes.empty());  // the design must actually reroute something
    for (size_t i = 1; i < ref.routes.size(); ++i) CHECK(ref.routes[i - 1].net < ref.routes[i].net);
    for (int32_t t : {0, -5, 2, 3, 8, 100}) {
        qvtest::BatchDesign d = qvtest::make_batch_design(11);
        CHECK(same_outcome(run_design(d, t), ref));
    }
}

TEST(batch_worker_failure_is_reported_after_the_batch) {
    qvtest::BatchDesign d = qvtest::make_batch_design(11);
    d.params.gc = 0;
    const uint64_t before = occ_signature(d.occ.map);
    for (int32_t t : {1, 4}) CHECK_EQ(failure_text(d, t), std::string("integer division by zero (gc = 0)"));
    CHECK_EQ(occ_signature(d.occ.map), before);
}

TEST(batch_spawn_failure_after_some_threads_started) {
    qvtest::BatchDesign d = qvtest::make_batch_design(11);
    CHECK_EQ(failure_text(d, 4, 1).rfind("failed to spawn thread 2 of 4", 0), size_t{0});
}

TEST(batch_allocation_failure_in_a_worker_is_rethrown_as_bad_alloc) {
    // A box too large to enumerate fails its worker with bad_alloc; the
    // other boxes still run and the call rethrows it unchanged.
    qvtest::BatchDesign d = qvtest::make_batch_design(11);
    d.boxes.insert(d.boxes.begin() + 1, Box{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX});
    for (int32_t t : {1, 3}) CHECK_THROWS(run_batch_parallel(d.world(), d.boxes, d.params, t), std::bad_alloc);
}

TEST(batch_with_off_grid_list_matches_boxes_run_without_it) {
    // run_batch_parallel hands every worker the store's off-grid slots; boxes
    // run one by one, each finding them itself, must give the same batch.
    for (uint32_t seed : {3u, 11u}) {
        qvtest::BatchDesign d = qvtest::make_batch_design(seed, 96, 260);
        d.params.prl_len = 2;
        qvtest::BatchDesign plain = qvtest::make_batch_design(seed, 96, 260);
        plain.params.prl_len = 2;
        const qvtest::BatchOutcome fast = run_design(d, 4);

        const World w = plain.world();
        CHECK(w.off_grid == nullptr);
        const HashSet<int64_t> hard = build_hard_set(w, plain.params.wire_halo, plain.params.via_halo);
        WorkerScratch scratch;
        std::vector<BoxResult> results;
        for (const Box& b : plain.boxes) results.push_back(run_box(w, b, plain.params, hard, scratch));
        qvtest::BatchOutcome slow;
        slow.routes = merge_batch(plain.occ.map, plain.store, plain.boxes, plain.params.gc, std::move(results));
        slow.occ_sig = occ_signature(plain.occ.map);
        slow.occ_cells = plain.occ.map.size();
        CHECK(!slow.routes.empty());
        CHECK(same_outcome(fast, slow));
    }
}
