// route_batch: the batch with its routes composed while the workers run and
// handed out as soon as they are final, the last ones in one closing call. Whatever the thread count and
// whether or not a hook takes the routes, the batch must equal
// run_batch_parallel followed by merge_batch; a hook that fails stops it
// before occ changes.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "batch_design.h"
#include "check.h"

using namespace qv;

namespace {

struct Design {
    uint32_t seed;
    int32_t size, nets;
};

// Designs whose batches change some net in two accepted boxes, so that the
// composition across boxes is part of the comparison.
constexpr Design kDesigns[] = {{3, 64, 200}, {3, 96, 260}, {5, 96, 400}};

// With `decoys`, every third net is listed twice in the store: first with
// its route moved by half the grid in x (wrapping around), then as
// generated. The workers read the second slot only, while the store's index
// also places the net near other boxes at the first.
qvtest::BatchDesign make(const Design& d, bool decoys = false) {
    qvtest::BatchDesign b = qvtest::make_batch_design(d.seed, d.size, d.nets);
    if (!decoys) return b;
    std::vector<NetRoute> listed;
    for (size_t s = 0; s < b.store.slots(); ++s) {
        const RouteSlot& slot = b.store.slot(s);
        if (s % 3 == 0) {
            NetRoute moved{slot.net, slot.cells, slot.edges};
            const auto move = [&](Cell& c) { c.ix = (c.ix + d.size / 2) % d.size; };
            for (Cell& c : moved.cells) move(c);
            for (Edge& e : moved.edges) move(e.a), move(e.b);
            listed.push_back(std::move(moved));
        }
        listed.push_back(NetRoute{slot.net, slot.cells, slot.edges});
    }
    routes_init(b.store, std::move(listed));
    return b;
}

qvtest::BatchOutcome outcome_of(const qvtest::BatchDesign& d, std::vector<NetRoute> routes) {
    qvtest::BatchOutcome o;
    o.routes = std::move(routes);
    o.occ_sig = occ_signature(d.occ.map);
    o.occ_cells = d.occ.map.size();
    return o;
}

// The reference, and the number of nets changed by more than one accepted box.
qvtest::BatchOutcome reference(const Design& design, bool decoys, size_t& shared_nets) {
    qvtest::BatchDesign d = make(design, decoys);
    std::vector<BoxResult> results = run_batch_parallel(d.world(), d.boxes, d.params, 1);
    HashMap<int32_t, int> boxes_of;
    for (const BoxResult& r : results)
        if (r.accepted)
            for (const NetRoute& br : r.routes) ++boxes_of[br.net];
    shared_nets = 0;
    boxes_of.for_each([&](int32_t, int n) { shared_nets += n > 1; });
    std::vector<NetRoute> routes = merge_batch(d.occ.map, d.store, d.boxes, d.params.gc, std::move(results));
    return outcome_of(d, std::move(routes));
}

}  // namespace

TEST(route_batch_equals_run_and_merge_for_every_thread_count_with_or_without_hook) {
    for (const auto& [design, decoys] : {std::pair{kDesigns[0], false}, std::pair{kDesigns[1], false},
                                         std::pair{kDesigns[2], false}, std::pair{kDesigns[1], true}}) {
        size_t shared_nets = 0;
        const qvtest::BatchOutcome ref = reference(design, decoys, shared_nets);
        CHECK(!ref.routes.empty());
        CHECK(shared_nets > 0);
        for (int32_t t : {1, 2, 4, 8}) {
            qvtest::BatchDesign plain = make(design, decoys);
            std::vector<NetRoute> returned = route_batch(plain.occ.map, plain.world(), plain.boxes, plain.params, t);
            CHECK(qvtest::same_outcome(outcome_of(plain, std::move(returned)), ref));

            // With a hook every route goes to it, each net once, all of them
            // before occ changes; nothing is returned.
            qvtest::BatchDesign hooked = make(design, decoys);
            const uint64_t before = occ_signature(hooked.occ.map);
            std::vector<NetRoute> taken;
            bool occ_unchanged_in_hook = true;
            int last_calls = 0, calls_after_last = 0;
            const RoutesFinal hook = [&](std::vector<NetRoute>& routes, bool last) {
                occ_unchanged_in_hook = occ_unchanged_in_hook && occ_signature(hooked.occ.map) == before;
                calls_after_last += last_calls;
                last_calls += last;
                for (NetRoute& r : routes) taken.push_back(std::move(r));
                return true;
            };
            std::vector<NetRoute> rest =
                route_batch(hooked.occ.map, hooked.world(), hooked.boxes, hooked.params, t, nullptr, &hook);
            CHECK(rest.empty());
            CHECK(occ_unchanged_in_hook);
            CHECK_EQ(last_calls, 1);
            CHECK_EQ(calls_after_last, 0);
            std::sort(taken.begin(), taken.end(), [](const NetRoute& a, const NetRoute& b) { return a.net < b.net; });
            CHECK(std::adjacent_find(taken.begin(), taken.end(), [](const NetRoute& a, const NetRoute& b) {
                      return a.net == b.net;
                  }) == taken.end());
            CHECK(qvtest::same_outcome(outcome_of(hooked, std::move(taken)), ref));
        }
    }
}

TEST(route_batch_hook_that_refuses_or_throws_stops_the_batch_before_occ_changes) {
    enum class Fail { refuses, throws };
    for (Fail fail : {Fail::refuses, Fail::throws}) {
        for (int32_t t : {1, 4}) {
            qvtest::BatchDesign d = make(kDesigns[0]);
            const uint64_t before = occ_signature(d.occ.map);
            const size_t cells = d.occ.map.size();
            int calls = 0;
            const RoutesFinal hook = [&](std::vector<NetRoute>&, bool) -> bool {
                ++calls;
                if (fail == Fail::throws) throw std::runtime_error("builder failed");
                return false;
            };
            std::string ended = "returned";
            try {
                route_batch(d.occ.map, d.world(), d.boxes, d.params, t, nullptr, &hook);
            } catch (const BatchStopped&) {
                ended = "stopped";
            } catch (const std::runtime_error& e) {
                ended = e.what();
            }
            CHECK_EQ(ended, std::string(fail == Fail::throws ? "builder failed" : "stopped"));
            CHECK_EQ(calls, 1);  // not asked again once it failed
            CHECK_EQ(occ_signature(d.occ.map), before);
            CHECK_EQ(d.occ.map.size(), cells);
        }
    }
}

TEST(route_batch_reports_worker_failures_like_run_batch_parallel) {
    qvtest::BatchDesign d = qvtest::make_batch_design(11);
    d.params.gc = 0;
    const uint64_t before = occ_signature(d.occ.map);
    for (int32_t t : {1, 4}) {
        std::string msg;
        try {
            route_batch(d.occ.map, d.world(), d.boxes, d.params, t);
        } catch (const InternalError& e) {
            msg = e.what();
        }
        CHECK_EQ(msg, std::string("integer division by zero (gc = 0)"));
    }
    CHECK_EQ(occ_signature(d.occ.map), before);
}

// The phase clock: measuring changes no result, the points come in the
// batch's order, and the hook's closing call lies between the last worker's
// end and routes_done.
TEST(route_batch_phases_follow_the_batch_and_change_no_result) {
    using Clock = BatchPhases::Clock;
    size_t shared_nets = 0;
    const qvtest::BatchOutcome ref = reference(kDesigns[0], false, shared_nets);
    for (int32_t t : {1, 3, 8}) {
        qvtest::BatchDesign d = make(kDesigns[0]);
        Clock::time_point last_call{};
        std::vector<NetRoute> taken;
        const RoutesFinal hook = [&](std::vector<NetRoute>& routes, bool last) {
            if (last) last_call = Clock::now();
            for (NetRoute& r : routes) taken.push_back(std::move(r));
            return true;
        };
        BatchPhases ph;
        const Clock::time_point before = Clock::now();
        CHECK(route_batch(d.occ.map, d.world(), d.boxes, d.params, t, nullptr, &hook, &ph).empty());
        const Clock::time_point after = Clock::now();
        std::sort(taken.begin(), taken.end(), [](const NetRoute& a, const NetRoute& b) { return a.net < b.net; });
        CHECK(qvtest::same_outcome(outcome_of(d, std::move(taken)), ref));
        const Clock::time_point order[] = {before,        ph.entry,       ph.spawning,   ph.first_began,
                                           ph.first_ended, ph.last_ended,  last_call,     ph.routes_done,
                                           ph.merged,      ph.returned,    after};
        CHECK(std::is_sorted(std::begin(order), std::end(order)));
        CHECK(ph.spawning <= ph.started && ph.started <= ph.routes_done);
        // The workers are busy for part of the time between the first
        // began and the last ended, on each thread.
        CHECK(ph.boxes_busy > Clock::duration::zero());
        CHECK(ph.boxes_busy <= t * (ph.last_ended - ph.first_began));
        if (t == 1) CHECK(ph.first_ended == ph.last_ended);
    }
    // Without boxes every point is the entry.
    qvtest::BatchDesign d = make(kDesigns[0]);
    BatchPhases ph;
    ph.returned = Clock::time_point::max();
    ph.boxes_busy = Clock::duration(1);
    CHECK(route_batch(d.occ.map, d.world(), {}, d.params, 4, nullptr, nullptr, &ph).empty());
    CHECK(ph.entry != Clock::time_point{});
    for (Clock::time_point p : {ph.spawning, ph.first_began, ph.started, ph.first_ended, ph.last_ended,
                                ph.routes_done, ph.merged, ph.returned})
        CHECK(p == ph.entry);
    CHECK(ph.boxes_busy == Clock::duration::zero());
}
