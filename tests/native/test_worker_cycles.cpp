// The reroute loop's cycle skipping: run_box with skipping forced on must
// return exactly what the plain loop returns, and must make huge reroute
// budgets finish.
#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <limits>
#include <cstdint>
#include <random>
#include <vector>

#include "check.h"
#include "grid/grid.h"
#include "occupancy/occupancy.h"
#include "store/store.h"
#include "worker/cycles.h"
#include "worker/loop_control.h"
#include "worker/worker.h"

using namespace qv;

namespace {

struct Design {
    Grid grid;
    RouteStore store;
    WorkerConsts consts;
    Occupancy occ;
    BoxParams p;
    Box box{0, 0, 0, 0};

    World world() const { return World{&grid, &store, &consts, &occ}; }

    void load(std::vector<NetRoute> nets, std::vector<NetTermSets> terms, std::vector<int32_t> supply = {}) {
        std::vector<NetFootprint> fp;
        for (const NetRoute& r : nets) fp.push_back(NetFootprint{r.net, r.cells, via_cells_of(r.edges)});
        occ_init(occ, grid.nx, grid.ny, fp, 1, 1);
        routes_init(store, std::move(nets));
        set_termsets(consts, std::move(terms));
        set_worker_consts(consts, grid.nx, grid.ny, supply, {});
    }

    BoxResult run(CycleSkip mode, uint64_t* skipped = nullptr) const {
        WorkerScratch scratch;
        LoopControl ctl;
        ctl.cycle_skip = mode;
        HashSet<int64_t> hard = build_hard_set(world(), p.wire_halo, p.via_halo);
        BoxResult r = run_box_controlled(world(), box, p, hard, scratch, ctl);
        if (skipped) *skipped = ctl.skipped_takes;
        return r;
    }
};

void set_params(BoxParams& p, int32_t gc, int32_t iters, double decay, bool ripup_all) {
    p.gc = gc;
    p.wire_halo = 1;
    p.via_halo = 1;
    p.ripup_all = ripup_all;
    p.maze_end_iter = iters;
    p.gg_drc = 8.0;
    p.gg_marker = 4.0;
    p.gg_fixed = 2.0;
    p.marker_decay = decay;
    p.prl_halo = 2;
    p.prl_len = 3;
    p.vertical = {0, 1};
}

// A route walking x first on layer 0, a via, then y on layer 1.
NetRoute l_route(int32_t net, Cell from, Cell to) {
    NetRoute r;
    r.net = net;
    Cell c = from;
    r.cells.push_back(c);
    auto step = [&](Cell next) {
        r.edges.push_back(Edge{c, next});
        r.cells.push_back(next);
        c = next;
    };
    while (c.ix != to.ix) step(Cell{c.ix + (to.ix > c.ix ? 1 : -1), c.iy, 0});
    step(Cell{c.ix, c.iy, 1});
    while (c.iy != to.iy) step(Cell{c.ix, c.iy + (to.iy > c.iy ? 1 : -1), 1});
    return r;
}

// A 12 x 12 two-layer design with the box on cells 0..5: a few nets with
// pins crowded into the box, some of them right next to a pin of another
// net, so that some markers cannot be removed and the loop runs to its
// budget. Optionally a supply net.
Design random_design(uint32_t seed, int32_t iters, double decay) {
    std::mt19937 rng(seed);
    auto pick = [&](int32_t lo, int32_t hi) {
        return lo + static_cast<int32_t>(rng() % static_cast<uint32_t>(hi - lo + 1));
    };
    Design d;
    d.grid = make_grid(12, 12, 2, {}, {}, {}, {ViaRule{0, 1, 1.0}});
    set_params(d.p, 6, iters, decay, rng() % 2 == 0);
    const int32_t n_nets = pick(2, 3);
    std::vector<NetRoute> nets;
    std::vector<NetTermSets> terms;
    std::vector<NetRank> ranks;
    Cell last_pin{pick(1, 5), pick(1, 5), 0};
    for (int32_t net = 1; net <= n_nets; ++net) {
        Cell a{pick(0, 7), pick(0, 7), 0};
        if (rng() % 2 == 0) a = Cell{std::min(last_pin.ix + 1, 11), last_pin.iy, 0};  // beside another pin
        Cell b{pick(0, 7), pick(0, 7), 0};
        NetRoute r = l_route(net, a, b);
        TermSets ts = {{a}, {r.cells.back()}};
        if (rng() % 4 == 0) ts.push_back({Cell{pick(0, 5), pick(0, 5), 0}});
        terms.push_back(NetTermSets{net, std::move(ts)});
        ranks.push_back(NetRank{net, pick(0, 3)});
        nets.push_back(std::move(r));
        last_pin = a;
    }
    std::vector<int32_t> supply;
    if (rng() % 3 == 0) {
        Cell s{pick(0, 5), pick(0, 5), 0};
        nets.push_back(NetRoute{99, {s}, {}});
        supply.push_back(99);
    }
    d.load(std::move(nets), std::move(terms), supply);
    set_name_rank(d.consts, ranks);
    return d;
}

bool same_delta(const LocalOccDelta& a, const LocalOccDelta& b) {
    if (a.size() != b.size()) return false;
    bool same = true;
    a.for_each([&](int64_t k, const NetCounts& x) {
        const NetCounts* y = b.find(k);
        if (!y || y->size() != x.size()) {
            same = false;
            return;
        }
        for (uint32_t i = 0; i < x.size(); ++i)
            if (x.begin()[i].net != y->begin()[i].net || x.begin()[i].count != y->begin()[i].count) same = false;
    });
    return same;
}

bool same_result(const BoxResult& a, const BoxResult& b) {
    if (a.accepted != b.accepted || a.routes.size() != b.routes.size()) return false;
    for (size_t i = 0; i < a.routes.size(); ++i) {
        const NetRoute &x = a.routes[i], &y = b.routes[i];
        if (x.net != y.net || x.cells != y.cells || x.edges != y.edges) return false;
    }
    return same_delta(a.occ_delta, b.occ_delta);
}

// Two straight nets on neighbouring rows, both pinned at their ends: the
// markers between them cannot go away, so both are rerouted until their
// budget runs out.
Design parallel_pair(int32_t iters, double decay) {
    Design d;
    d.grid = make_grid(16, 16, 2, {}, {}, {}, {ViaRule{0, 1, 1.0}});
    set_params(d.p, 1, iters, decay, false);
    d.box = Box{0, 0, 15, 15};
    std::vector<NetRoute> nets;
    std::vector<NetTermSets> terms;
    for (int32_t net : {1, 2}) {
        NetRoute r{net, {}, {}};
        for (int32_t x = 2; x <= 12; ++x) r.cells.push_back(Cell{x, 4 + net, 0});
        for (size_t i = 0; i + 1 < r.cells.size(); ++i) r.edges.push_back(Edge{r.cells[i], r.cells[i + 1]});
        terms.push_back(NetTermSets{net, {{r.cells.front()}, {r.cells.back()}}});
        nets.push_back(std::move(r));
    }
    d.load(std::move(nets), std::move(terms));
    set_name_rank(d.consts, {NetRank{1, 0}, NetRank{2, 1}});
    return d;
}

}  // namespace

TEST(cycle_skipping_returns_the_plain_loop_result) {
    // Decays below 1 settle at float fixed points, 1.0 grows for ever, 1.5
    // grows until the counts reach infinity (a fixed point again), negative
    // ones flip sign; each budget ends the loop at a different point of a
    // period. The plain loop is slow at large budgets, so those get fewer
    // designs and only decays that settle quickly.
    const std::vector<double> all = {0.0, 0.5, 0.9, 1.0, 1.5, -0.5};
    struct Case { int32_t iters; uint32_t designs; std::vector<double> decays; };
    const Case cases[] = {
        {65, 4, all},          {100, 2, {0.0, 0.5, 1.5, -0.5}}, {257, 2, {0.0, 0.5, -0.5}},
        {1000, 1, {0.0, 0.5}}, {5000, 1, {0.0}},
    };
    int runs = 0, skipped_runs = 0;
    for (const Case& k : cases) {
        for (double decay : k.decays) {
            for (uint32_t seed = 0; seed < k.designs; ++seed) {
                Design d = random_design(seed * 7919u + static_cast<uint32_t>(k.iters), k.iters, decay);
                uint64_t skipped = 0;
                BoxResult fast = d.run(CycleSkip::on, &skipped);
                BoxResult plain = d.run(CycleSkip::off);
                const bool same = same_result(fast, plain);
                if (!same)
                    std::cerr << "differs: maze_end_iter " << k.iters << " decay " << decay << " seed " << seed << "\n";
                CHECK(same);
                ++runs;
                if (skipped > 0) ++skipped_runs;
            }
        }
    }
    // The comparison only proves something if skipping really happened in
    // a good share of the runs.
    CHECK(skipped_runs * 4 >= runs);
}

TEST(cycle_skipping_ends_a_huge_budget) {
    Design d = parallel_pair(INT32_MAX, 0.0);
    uint64_t skipped = 0;
    BoxResult huge = d.run(CycleSkip::automatic, &skipped);
    // Both nets ran through nearly all of their budget.
    CHECK(skipped > uint64_t{INT32_MAX});
    CHECK(!huge.occ_delta.empty());
}

TEST(cycle_skipping_stays_off_for_small_budgets_in_automatic_mode) {
    struct Case { int32_t iters; bool skips; };
    for (const Case& k : {Case{64, false}, Case{65, true}, Case{300, true}}) {
        Design d = parallel_pair(k.iters, 0.0);
        uint64_t skipped = 0;
        BoxResult fast = d.run(CycleSkip::automatic, &skipped);
        CHECK_EQ(skipped > 0, k.skips);
        CHECK(same_result(fast, d.run(CycleSkip::off)));
    }
}

TEST(cycle_skipper_skips_only_proven_repeats_and_keeps_a_margin) {
    // A synthetic loop with period 2: net 1 is taken at every take, net 2 at
    // every second one, net 3 has used up its budget and net 4 is never
    // taken. The state proper (queue, routes, markers) alternates between two
    // values; only the fingerprints say so.
    const int32_t limit = 1000;
    std::vector<int32_t> queue = {1, 2};
    LocalRouteMap local;
    local[1] = NetRoute{1, {Cell{1, 1, 0}}, {}};
    MarkerCounts markers;
    markers[7] = 1.0;
    RerouteCounts counts;
    counts[1] = 3;
    counts[2] = 1;
    counts[3] = limit;
    counts[4] = 5;
    CycleSkipper skipper(limit, 0.9);
    uint64_t skipped = 0;
    int32_t before1 = 0, before2 = 0;
    for (int take = 0; take < 40 && skipped == 0; ++take) {
        const bool odd = take % 2 == 1;
        markers[7] = odd ? 0.5 : 1.0;
        before1 = counts[1];
        before2 = counts[2];
        skipped = skipper.step(odd ? 11 : 22, queue, 0, local, markers, counts);
        if (skipped == 0) {
            ++counts[1];
            if (odd) ++counts[2];
        }
    }
    CHECK(skipped > 0);
    CHECK_EQ(skipped % 2, uint64_t{0});  // whole periods only
    // Net 1 gains 2 per period: it keeps more than two periods of budget.
    CHECK(counts[1] < limit - 4);
    CHECK(counts[1] >= limit - 8);
    CHECK_EQ(int64_t{counts[1]}, before1 + static_cast<int64_t>(skipped));
    CHECK_EQ(int64_t{counts[2]}, before2 + static_cast<int64_t>(skipped / 2));
    CHECK_EQ(counts[3], limit);
    CHECK_EQ(counts[4], 5);

    // The same fingerprints over states that never repeat are collisions:
    // nothing is skipped, whichever part of the state differs.
    for (int part = 0; part < 4; ++part) {
        CycleSkipper fooled(limit, 0.9);
        std::vector<int32_t> q = queue;
        LocalRouteMap l = local;
        MarkerCounts m = markers;
        RerouteCounts c;
        for (int32_t t = 0; t < 64; ++t) {
            c[1] = t;  // counts that would allow a skip
            if (part == 0) m[7] += 1.0;
            if (part == 1) l[1].cells.push_back(Cell{t, 0, 0});
            if (part == 2) l[1].edges.push_back(Edge{Cell{t, 0, 0}, Cell{t, 1, 0}});
            if (part == 3) q.push_back(t + 10);
            CHECK_EQ(fooled.step(t % 2 ? 11 : 22, q, 0, l, m, c), uint64_t{0});
        }
    }
}

TEST(marker_count_classes_keep_only_what_decides_the_future) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double count, decay;
        bool blank;
        double cls;  // NaN stands for the NaN class
    };
    const Case cases[] = {
        {0.0, 0.9, true, 0.0},          {-0.0, 0.9, true, 0.0},       {0x1p-60, 0.9, true, 0.0},
        {-0x1p-60, -0.5, true, 0.0},    {0x1p-50, 0.9, false, 0x1p-50}, {0x1p-60, 1.5, false, 0x1p-60},
        {0.75, 0.9, false, 0.75},       {0.75, 1.0, false, inf},       {3.0, 2.0, false, inf},
        {inf, 1.0, false, inf},         {0.25, 1.0, false, 0.25},      {nan, 0.9, false, nan},
        {1.0, nan, false, 1.0},         {nan, nan, false, nan},
    };
    for (const Case& c : cases) {
        CHECK_EQ(marker_count_blank(c.count, c.decay), c.blank);
        const double got = marker_count_class(c.count, c.decay);
        if (std::isnan(c.cls)) CHECK(std::isnan(got));
        else CHECK_EQ(got, c.cls);
    }
    // 1.0 added to a blank count gives exactly what an absent entry gets.
    CHECK_EQ(0x1p-55 + 1.0, 1.0);
    CHECK_EQ(-0x1p-55 + 1.0, 1.0);
    // Blank entries hash like absent ones; live counts with decay >= 1 hash alike.
    MarkerCounts a, b;
    a[3] = 2.0;
    b[3] = 7.0;
    b[9] = 0x1p-70;
    CHECK(marker_counts_hash(a, 0.5) != marker_counts_hash(b, 0.5));
    CHECK_EQ(marker_counts_hash(a, 1.0), marker_counts_hash(b, 1.0));
    b[3] = 2.0;
    CHECK_EQ(marker_counts_hash(a, 0.5), marker_counts_hash(b, 0.5));
}

TEST(marker_counts_share_a_count_by_cell_index) {
    // A 10x10x2 grid with the box x 2..5, y 3..6: cells in it are counted in
    // the table, the others in the map, and a cell off the grid shares the
    // count of the cell on it that has its index, wherever that one is kept.
    const auto index = [](int32_t x, int32_t y, int32_t z) { return cell_index(10, 10, x, y, z); };
    MarkerCounts m;
    m.reset(10, 10, 2, 2, 3, 5, 6);
    m.at({3, 4, 1}) += 1.0;   // in the box
    m.at({13, 3, 1}) += 2.0;  // off the grid, with the index of (3, 4, 1)
    m.at({8, 8, 0}) += 1.0;   // on the grid, outside the box
    m[index(8, 8, 0)] += 4.0;
    m.at({3, 4, 2}) += 8.0;   // a layer the grid does not have: an index of its own
    m[index(5, 6, 0)] += 16.0;
    // Just outside each side of the box, and the cell inside next to each.
    m.at({1, 6, 0}) += 32.0;
    m.at({4, 2, 1}) += 64.0;
    m.at({6, 3, 0}) += 128.0;
    m.at({2, 7, 1}) += 256.0;
    m.at({2, 6, 0}) += 512.0;
    m.at({4, 3, 1}) += 1024.0;
    m.at({5, 3, 0}) += 2048.0;
    m.at({2, 6, 1}) += 4096.0;
    const std::vector<std::pair<int64_t, double>> want{
        {index(3, 4, 1), 3.0},    {index(8, 8, 0), 5.0},     {index(3, 4, 2), 8.0},     {index(5, 6, 0), 16.0},
        {index(1, 6, 0), 32.0},   {index(4, 2, 1), 64.0},    {index(6, 3, 0), 128.0},   {index(2, 7, 1), 256.0},
        {index(2, 6, 0), 512.0},  {index(4, 3, 1), 1024.0},  {index(5, 3, 0), 2048.0},  {index(2, 6, 1), 4096.0}};
    for (const auto& [k, v] : want) {
        const double* got = m.find(k);
        CHECK(got && *got == v);
    }
    CHECK(m.find(index(3, 5, 1)) == nullptr);
    // Each count once in a walk, and a copy keeps them all.
    const MarkerCounts copy = m;
    size_t entries = 0;
    copy.for_each([&](int64_t k, double v) {
        ++entries;
        CHECK(std::find(want.begin(), want.end(), std::pair{k, v}) != want.end());
    });
    CHECK_EQ(entries, want.size());
}

TEST(marker_counts_scale_as_one_count_at_a_time) {
    // Every count times the decay, bit for bit, and the crossings of 0.5 in
    // entry order, for lists of every length up to a few pairs (the last
    // count of an odd list goes alone).
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double pool[] = {0.5,  0.49999999999999994, 1.0, 0.75, 0.9, 0.25, 2.0,  -1.0, 0x1p-1074,
                           -0.0, inf,                 -inf, nan, 1e300, 0.6, 0.55, 3.0};
    const double decays[] = {0.5, 0.9, 1.0, 2.0, -1.0, 0.0, nan, inf, 0.8333333333333334};
    for (const double d : decays)
        for (size_t n = 0; n <= 9; ++n)
            for (size_t shift = 0; shift < std::size(pool); shift += 3) {
                MarkerCounts m;
                std::vector<int64_t> cells;
                std::vector<double> want;
                for (size_t i = 0; i < n; ++i) {
                    cells.push_back(static_cast<int64_t>(100 + 7 * i));
                    want.push_back(pool[(i + shift) % std::size(pool)]);
                    m[cells.back()] = want.back();
                }
                std::vector<std::pair<int64_t, uint64_t>> want_crossed, crossed;
                for (size_t i = 0; i < n; ++i) {
                    const bool was = want[i] >= 0.5;
                    want[i] *= d;
                    if (was != (want[i] >= 0.5)) want_crossed.push_back({cells[i], std::bit_cast<uint64_t>(want[i])});
                }
                m.scale(d, [&](int64_t k, double v) { crossed.push_back({k, std::bit_cast<uint64_t>(v)}); });
                CHECK(crossed == want_crossed);
                size_t i = 0;
                m.for_each([&](int64_t k, double v) {
                    CHECK_EQ(k, cells[i]);
                    CHECK_EQ(std::bit_cast<uint64_t>(v), std::bit_cast<uint64_t>(want[i]));
                    ++i;
                });
                CHECK_EQ(i, n);
            }
}

TEST(marker_counts_add_one_each_as_at) {
    // The same counts and the same rises as adding 1.0 through at() one
    // cell at a time, for cells in the box, outside it, off the grid, new
    // and repeated, and counts that stay below 0.5 or are NaN; the first
    // cells also given by their places in the box's table (one place past
    // the table's end, which takes the cell instead), or not.
    const std::vector<Cell> cells{{3, 4, 1}, {3, 4, 1}, {2, 6, 0}, {4, 3, 1}, {5, 6, 0}, {2, 3, 1},
                                  {13, 3, 1}, {8, 8, 0}, {1, 6, 0}, {3, 4, 2}, {2, 6, 0}, {2, 7, 1}, {8, 8, 0}};
    const auto place = [](const Cell& c) { return static_cast<uint32_t>((c.layer * 4 + c.iy - 3) * 4 + c.ix - 2); };
    std::vector<uint32_t> slots;
    for (size_t i = 0; i < 6; ++i) slots.push_back(place(cells[i]));
    slots[5] = 4 * 4 * 2 + 5;
    for (const bool by_place : {false, true}) {
        MarkerCounts m, want;
        for (MarkerCounts* c : {&m, &want}) {
            c->reset(10, 10, 2, 2, 3, 5, 6);
            c->at({2, 6, 0}) = -3.0;
            c->at({4, 3, 1}) = std::numeric_limits<double>::quiet_NaN();
            c->at({5, 6, 0}) = 0.25;
            c->at({8, 8, 0}) = 0.75;
        }
        CHECK(m.table_is(2, 3, 4, 4));
        CHECK(!m.table_is(2, 3, 4, 5));
        std::vector<std::pair<Cell, uint64_t>> rose, want_rose;
        for (const Cell& c : cells) {
            double& v = want.at(c);
            const bool was = v >= 0.5;
            v += 1.0;
            if (!was) want_rose.push_back({c, std::bit_cast<uint64_t>(v)});
        }
        const auto note = [&](const Cell& c, double v) { rose.push_back({c, std::bit_cast<uint64_t>(v)}); };
        if (by_place) m.add_one_each_at(slots, cells, note);
        m.add_one_each(cells, by_place ? slots.size() : 0, note);
        CHECK(rose == want_rose);
        std::vector<std::pair<int64_t, uint64_t>> got, expected;
        m.for_each([&](int64_t k, double v) { got.push_back({k, std::bit_cast<uint64_t>(v)}); });
        want.for_each([&](int64_t k, double v) { expected.push_back({k, std::bit_cast<uint64_t>(v)}); });
        CHECK(got == expected);
    }
}
