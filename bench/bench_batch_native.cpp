// Native batch benchmark: one route_batch on a generated design at several
// thread counts, with the batch's own phase clock, so that the part of a
// batch that runs on the calling thread alone is measured directly rather
// than bounded from outside.
//
//   qv_bench_batch [--threads 1,2,4,8,15] [--repeat N] [--all]
//
// The design is shaped like bench/bench_route_boxes.py's (its own
// generator): 256 x 256 x 4 cells, 2,000 two-pin nets routed as L shapes
// with a via (horizontal on layer 0 or 2, vertical on the layer above),
// gc 8, supply nets 0 and 1, ranks by net id, occ with halo 1, and a
// checkerboard batch of 2x2-gcell boxes. Every run starts from a freshly
// built occ (not timed); the composed routes go to a hook that collects
// them, as the module's result builder takes them while the workers run.
// The thread counts are run in turn, --repeat rounds (default 5), and per
// count the fastest run is shown, its speedup taken against the first
// count's fastest run (per T: speedup x first count / T):
//
//   batch ms   the whole call
//   setup ms   entry until every worker thread was created; the workers
//              created first already run meanwhile
//   before     entry until the first worker began: no worker runs yet
//   spread ms  first worker ended until the last one ended (load imbalance)
//   tail ms    last worker ended until the call returned: no worker runs
//              any more. Split into compose (the routes not handed out
//              yet), merge (the changes folded into occ) and free (results
//              freed, routes sorted, the call's own state released)
//   s+t %      (setup + tail) / batch
//   serial %   (before + tail) / batch: the share of the batch in which
//              only the calling thread works
//   box ms     time the workers spent in boxes, summed over the workers
//   box x      box ms against the first count's: how much slower each box
//              runs beside the others (shared cores, caches, memory, clock)
//
// Every run's routes and occ must give the same checksum; the program exits
// with status 1 otherwise. --all prints every run, not only the fastest. The
// last line gives the work counters of the box searches of one run (builds
// whose phase clock has them), which bench/search_instructions.py divides
// into the instructions spent inside the searches.
//
// Built with -DQV_NATIVE_BENCH=ON:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_MODULE=OFF -DQV_NATIVE_BENCH=ON
//   ninja -C build/bench qv_bench_batch && ./build/bench/qv_bench_batch
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "grid/grid.h"
#include "occupancy/occupancy.h"
#include "store/store.h"
#include "worker/worker.h"

using namespace qv;

namespace {

constexpr int32_t kSize = 256, kLayers = 4, kNets = 2000, kGc = 8;

struct Design {
    Grid grid;
    RouteStore store;
    WorkerConsts consts;
    std::vector<NetFootprint> footprints;
    std::vector<Box> boxes;
    BoxParams params;
};

Design make_design(uint32_t seed) {
    Design d;
    std::vector<ViaRule> vias;
    for (int32_t z = 0; z + 1 < kLayers; ++z) vias.push_back(ViaRule{z, z + 1, 1.0});
    d.grid = make_grid(kSize, kSize, kLayers, {}, {}, {}, vias);
    std::mt19937 rng(seed);
    const auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
    std::vector<NetRoute> nets;
    std::vector<NetTermSets> terms;
    std::vector<NetRank> ranks;
    for (int32_t net = 0; net < kNets; ++net) {
        const int32_t x0 = pick(0, kSize - 1), y0 = pick(0, kSize - 1);
        const int32_t x1 = std::clamp(x0 + pick(-24, 24), 0, kSize - 1);
        const int32_t y1 = std::clamp(y0 + pick(-24, 24), 0, kSize - 1);
        const int32_t lo = 2 * pick(0, (kLayers - 2) / 2);
        NetRoute r;
        r.net = net;
        Cell c{x0, y0, lo};
        r.cells.push_back(c);
        const auto step = [&](Cell next) {
            r.edges.push_back(Edge{c, next});
            r.cells.push_back(next);
            c = next;
        };
        while (c.ix != x1) step(Cell{c.ix + (x1 > c.ix ? 1 : -1), c.iy, lo});
        step(Cell{c.ix, c.iy, lo + 1});
        while (c.iy != y1) step(Cell{c.ix, c.iy + (y1 > c.iy ? 1 : -1), lo + 1});
        terms.push_back(NetTermSets{net, {{r.cells.front()}, {c}}});
        ranks.push_back(NetRank{net, net});
        d.footprints.push_back(NetFootprint{net, r.cells, via_cells_of(r.edges)});
        nets.push_back(std::move(r));
    }
    routes_init(d.store, std::move(nets));
    set_termsets(d.consts, std::move(terms));
    set_worker_consts(d.consts, kSize, kSize, {0, 1}, {});
    set_name_rank(d.consts, ranks);

    const int32_t n = kSize / kGc / 2;
    for (int32_t bx = 0; bx < n; ++bx)
        for (int32_t by = 0; by < n; ++by)
            if ((bx + by) % 2 == 0) d.boxes.push_back(Box{2 * bx, 2 * by, 2 * bx + 1, 2 * by + 1});
    // gc, wire and via halo, ripup_all, maze_end_iter, gg_drc, gg_marker,
    // gg_fixed, marker_decay, prl_halo, prl_len, vertical per layer.
    d.params = BoxParams{kGc, 1, 1, false, 3, 8.0, 4.0, 2.0, 0.9, 2, 4, {0, 1, 0, 1}};
    static_assert(kLayers == 4, "one vertical flag per layer");
    return d;
}

struct Run {
    double batch = 0, setup = 0, before = 0, busy = 0, spread = 0, tail = 0, compose = 0, merge = 0, free = 0;
    uint64_t checksum = 0;
    size_t routes = 0;
    uint64_t expanded = 0, relaxed = 0;  // by the batch's searches; 0 when the build does not count them
};

// The search counters of a phase clock that has them.
template <class P>
void search_counts(const P& ph, Run& r) {
    if constexpr (requires { ph.searches.relaxed; }) {
        r.expanded = ph.searches.expanded;
        r.relaxed = ph.searches.relaxed;
    }
}

struct Fnv {
    uint64_t h = 0xcbf29ce484222325ULL;
    void add(int64_t v) {
        for (int i = 0; i < 8; ++i, v >>= 8) h = (h ^ static_cast<uint8_t>(v)) * 0x100000001b3ULL;
    }
    void add(const Cell& c) { add(c.ix), add(c.iy), add(c.layer); }
};

double ms(BatchPhases::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Run run_once(const Design& d, int32_t threads) {
    Occupancy occ;
    occ_init(occ, kSize, kSize, d.footprints, 1, 1);
    const World world{&d.grid, &d.store, &d.consts, &occ};
    std::vector<NetRoute> routes;
    routes.reserve(static_cast<size_t>(kNets));
    const RoutesFinal collect = [&](std::vector<NetRoute>& ready, bool) {
        for (NetRoute& r : ready) routes.push_back(std::move(r));
        return true;
    };
    BatchPhases ph;
    const BatchPhases::Clock::time_point t0 = BatchPhases::Clock::now();
    route_batch(occ.map, world, d.boxes, d.params, threads, nullptr, &collect, &ph);
    const BatchPhases::Clock::time_point t1 = BatchPhases::Clock::now();

    Run r;
    r.batch = ms(t1 - t0);
    r.setup = ms(ph.started - t0);
    r.before = ms(ph.first_began - t0);
    r.busy = ms(ph.boxes_busy);
    r.spread = ms(ph.last_ended - ph.first_ended);
    r.tail = ms(t1 - ph.last_ended);
    r.compose = ms(ph.routes_done - ph.last_ended);
    r.merge = ms(ph.merged - ph.routes_done);
    r.free = ms(t1 - ph.merged);
    search_counts(ph, r);
    std::sort(routes.begin(), routes.end(), [](const NetRoute& a, const NetRoute& b) { return a.net < b.net; });
    Fnv f;
    for (const NetRoute& nr : routes) {
        f.add(nr.net);
        f.add(static_cast<int64_t>(nr.cells.size()));
        for (const Cell& c : nr.cells) f.add(c);
        f.add(static_cast<int64_t>(nr.edges.size()));
        for (const Edge& e : nr.edges) f.add(e.a), f.add(e.b);
    }
    f.add(static_cast<int64_t>(occ_signature(occ.map)));
    r.checksum = f.h;
    r.routes = routes.size();
    return r;
}

std::vector<int32_t> parse_counts(const char* text) {
    std::vector<int32_t> out;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p || v < 1 || v > 1024) return {};
        out.push_back(static_cast<int32_t>(v));
        p = *end == ',' ? end + 1 : end;
        if (*end && *end != ',') return {};
    }
    return out;
}

// `base` is the fastest run of the first count, `base_threads`.
void print_row(int32_t threads, const Run& r, const Run& base, int32_t base_threads) {
    const double speedup = base.batch / r.batch;
    std::printf("%7d %9.2f %8.2f %6.2f %8.2f %7.2f %9.2f %8.2f %8.2f %6.2f %6.2f %6.1f%% %7.1f%% %8.1f %6.2f\n",
                threads, r.batch, speedup, speedup * base_threads / threads, r.setup, r.before, r.spread, r.tail,
                r.compose, r.merge, r.free, 100.0 * (r.setup + r.tail) / r.batch,
                100.0 * (r.before + r.tail) / r.batch, r.busy, r.busy / base.busy);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int32_t> counts{1, 2, 4, 8, 15};
    int repeat = 5;
    bool all = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            counts = parse_counts(argv[++i]);
        } else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) {
            repeat = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--all")) {
            all = true;
        } else {
            counts.clear();
        }
        if (counts.empty() || repeat < 1) {
            std::fprintf(stderr, "usage: %s [--threads 1,2,4,8,15] [--repeat N] [--all]\n", argv[0]);
            return 2;
        }
    }
    const Design d = make_design(1);
    std::printf("%dx%dx%d cells, %d nets, gc %d, %zu boxes of 2x2 gcells, best of %d runs\n", kSize, kSize, kLayers,
                kNets, kGc, d.boxes.size(), repeat);

    // The counts take turns, so that a change in the machine's load spreads
    // over all of them.
    std::vector<std::vector<Run>> runs(counts.size());
    for (int k = 0; k < repeat; ++k)
        for (size_t c = 0; c < counts.size(); ++c) runs[c].push_back(run_once(d, counts[c]));

    const uint64_t checksum = runs[0][0].checksum;
    bool same = true;
    for (const std::vector<Run>& rs : runs)
        for (const Run& r : rs) same = same && r.checksum == checksum && r.routes == runs[0][0].routes;

    std::printf("%7s %9s %8s %6s %8s %7s %9s %8s %8s %6s %6s %7s %8s %8s %6s\n", "threads", "batch ms", "speedup",
                "per T", "setup ms", "before", "spread ms", "tail ms", "compose", "merge", "free", "s+t", "serial",
                "box ms", "box x");
    const auto fastest = [](const std::vector<Run>& rs) {
        return *std::min_element(rs.begin(), rs.end(), [](const Run& a, const Run& b) { return a.batch < b.batch; });
    };
    // Speedups are against the first count (one thread by default).
    const Run base = fastest(runs[0]);
    for (size_t c = 0; c < counts.size(); ++c) {
        if (all)
            for (const Run& r : runs[c]) print_row(counts[c], r, base, counts[0]);
        print_row(counts[c], fastest(runs[c]), base, counts[0]);
        if (all) std::printf("\n");
    }
    std::printf("%zu routes, checksum %016llx%s\n", runs[0][0].routes, static_cast<unsigned long long>(checksum),
                same ? ", identical in every run" : "");
    std::printf("searches of one batch: %llu expanded, %llu relaxed\n",
                static_cast<unsigned long long>(runs[0][0].expanded), static_cast<unsigned long long>(runs[0][0].relaxed));
    if (!same) {
        std::printf("results differ between runs:\n");
        for (size_t c = 0; c < counts.size(); ++c)
            for (const Run& r : runs[c])
                std::printf("  %d threads: %zu routes, checksum %016llx\n", counts[c], r.routes,
                            static_cast<unsigned long long>(r.checksum));
        return 1;
    }
    return 0;
}
