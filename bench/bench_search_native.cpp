// Native box-search benchmark: searches per second and the work counters
// (expanded states, relaxations, pushes) that the Python benchmark cannot
// see, plus a checksum of every path so that two builds can be shown to
// return the same results. bench/search_instructions.py builds it and runs it
// under callgrind to count instructions per relaxation.
//
//   bench_search_native [CASE ...] [--reps N] [--queries N] [--zero]
//                       [--weights DRC,MARKER,FIXED]
//
// CASE is one of long-shape, long-occ, short-shape, short-occ (default: all).
// --reps repeats each case's query list (default 5 for long, 50 for short),
// --queries uses only the first N queries of each case, and --zero builds
// everything but runs no search (the setup baseline for instruction counts).
// --weights replaces the penalties 4,1,2 (fractional ones make many distinct
// path costs, the open list's hardest case).
//
// Built with -DQV_NATIVE_BENCH=ON:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_MODULE=OFF -DQV_NATIVE_BENCH=ON
//   ninja -C build/bench qv_bench_search && ./build/bench/qv_bench_search
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "grid/grid.h"
#include "occupancy/occupancy.h"
#include "search/search.h"

using namespace qv;

namespace {

struct Query {
    int32_t net;
    std::vector<Cell> s, g;
    HashSet<int64_t> corridor;
};

struct Case {
    const char* name;
    bool long_q;
    bool use_occ;
};

const Case kCases[] = {
    {"long-shape", true, false},
    {"long-occ", true, true},
    {"short-shape", false, false},
    {"short-occ", false, true},
};

// Relaxations (candidates priced and compared) are counted only by builds
// whose SearchStats has the field; older builds print "-".
template <class S>
constexpr bool kCountsRelaxed = requires(const S& s) { s.relaxed; };

template <class S>
uint64_t relaxed_of(const S& s) {
    if constexpr (kCountsRelaxed<S>) {
        return s.relaxed;
    } else {
        return 0;
    }
}

uint64_t fold(uint64_t h, uint64_t v) { return mix64(h ^ (v + 0x632be59bd9b4e019ULL + (h << 6))); }

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: bench_search_native [long-shape|long-occ|short-shape|short-occ ...] "
                         "[--reps N] [--queries N] [--zero] [--weights DRC,MARKER,FIXED]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const Case*> cases;
    int reps_arg = 0;
    size_t queries_arg = 0;
    bool zero = false;
    double weights[3] = {4.0, 1.0, 2.0};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--reps" && i + 1 < argc) {
            reps_arg = std::atoi(argv[++i]);
        } else if (a == "--queries" && i + 1 < argc) {
            queries_arg = static_cast<size_t>(std::atol(argv[++i]));
        } else if (a == "--weights" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%lf,%lf,%lf", &weights[0], &weights[1], &weights[2]) != 3) usage();
        } else if (a == "--zero") {
            zero = true;
        } else {
            const Case* found = nullptr;
            for (const Case& c : kCases)
                if (a == c.name) found = &c;
            if (!found) usage();
            cases.push_back(found);
        }
    }
    if (cases.empty())
        for (const Case& c : kCases) cases.push_back(&c);

    const int32_t nx = 256, ny = 256, nz = 4, gc = 8, nets = 300;
    std::mt19937 rng(3);
    auto rnd = [&](int n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
    std::vector<BlockedEntry> blocked;
    for (int i = 0; i < 400; ++i) {
        int32_t l = rnd(nz), x = rnd(nx - 6), y = rnd(ny - 6), w = 1 + rnd(6), h = 1 + rnd(6);
        for (int32_t dx = 0; dx < w; ++dx)
            for (int32_t dy = 0; dy < h; ++dy) blocked.push_back({l, x + dx, y + dy});
    }
    std::vector<PadEntry> pads;
    for (int i = 0; i < 2000; ++i) pads.push_back({0, rnd(nx), rnd(ny), rnd(nets)});
    std::vector<PlanePos> vb;
    for (int i = 0; i < 500; ++i) vb.push_back({rnd(nx), rnd(ny)});
    std::vector<ViaRule> vias;
    for (int32_t l = 0; l + 1 < nz; ++l) vias.push_back({l, l + 1, 1.0});
    Grid grid = make_grid(nx, ny, nz, blocked, pads, vb, vias);
    std::vector<NetFootprint> fps;
    for (int n = 0; n < nets; ++n) {
        NetFootprint f;
        f.net = n;
        int32_t x = rnd(nx), y = rnd(ny), l = rnd(nz), len = 10 + rnd(50);
        for (int i = 0; i < len; ++i) {
            f.cells.push_back({x, y, l});
            if (l % 2 == 0) x = std::min(nx - 1, x + 1); else y = std::min(ny - 1, y + 1);
        }
        fps.push_back(std::move(f));
    }
    Occupancy occ;
    occ_init(occ, nx, ny, fps, 1, 1);

    HashSet<int64_t> empty, all;
    for (int32_t gx = 0; gx < nx / gc; ++gx)
        for (int32_t gy = 0; gy < ny / gc; ++gy) all.insert(corridor_key(gx, gy));
    std::vector<Query> longq, shortq;
    for (int i = 0; i < 20; ++i)
        longq.push_back({rnd(nets), {{rnd(40), rnd(40), 0}}, {{200 + rnd(56), 200 + rnd(56), 0}}, all});
    for (int i = 0; i < 400; ++i) {
        int32_t gx = rnd(nx / gc - 1), gy = rnd(ny / gc - 1);
        HashSet<int64_t> box;
        for (int32_t a = 0; a < 2; ++a)
            for (int32_t b = 0; b < 2; ++b) box.insert(corridor_key(gx + a, gy + b));
        int32_t x0 = gx * gc, y0 = gy * gc;
        shortq.push_back({rnd(nets), {{x0 + rnd(2 * gc), y0 + rnd(2 * gc), 0}},
                          {{x0 + rnd(2 * gc), y0 + rnd(2 * gc), 0}}, box});
    }

    std::printf("%-12s %8s %12s %12s %12s %12s %16s\n", "case", "searches", "searches/s", "expanded", "relaxed",
                "pushed", "checksum");
    SearchScratch scratch;
    std::vector<Cell> path;
    for (const Case* c : cases) {
        const std::vector<Query>& qs = c->long_q ? longq : shortq;
        size_t nq = queries_arg ? std::min(queries_arg, qs.size()) : qs.size();
        int reps = zero ? 0 : reps_arg > 0 ? reps_arg : c->long_q ? 5 : 50;
        uint64_t n = 0, expanded = 0, relaxed = 0, pushed = 0, sum = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r)
            for (size_t i = 0; i < nq; ++i) {
                const Query& q = qs[i];
                SearchInput in;
                in.grid = &grid;
                in.occ = &occ.map;
                in.net = q.net;
                in.starts = &q.s;
                in.goals = &q.g;
                in.hard = in.route_shape = in.marker_pos = in.fixed = &empty;
                in.gg_drc = weights[0];
                in.gg_marker = weights[1];
                in.gg_fixed = weights[2];
                in.corridor = &q.corridor;
                in.gc = gc;
                in.use_occ = c->use_occ;
                bool found = maze_search(in, scratch, path);
                ++n;
                expanded += scratch.stats.expanded;
                pushed += scratch.stats.pushed;
                relaxed += relaxed_of(scratch.stats);
                sum = fold(sum, found ? path.size() : ~uint64_t{0});
                for (const Cell& p : path)
                    sum = fold(sum, static_cast<uint32_t>(p.ix) | static_cast<uint64_t>(static_cast<uint32_t>(p.iy)) << 24 |
                                        static_cast<uint64_t>(static_cast<uint32_t>(p.layer)) << 48);
            }
        double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::string rel = kCountsRelaxed<SearchStats> ? std::to_string(relaxed) : "-";
        std::printf("%-12s %8llu %12.0f %12llu %12s %12llu %016llx\n", c->name, static_cast<unsigned long long>(n),
                    dt > 0 ? static_cast<double>(n) / dt : 0.0, static_cast<unsigned long long>(expanded), rel.c_str(),
                    static_cast<unsigned long long>(pushed), static_cast<unsigned long long>(sum));
    }
}
