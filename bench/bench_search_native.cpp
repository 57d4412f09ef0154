// Native box-search benchmark reporting expansions per second, which the
// Python benchmark cannot see. Built with -DQV_NATIVE_BENCH=ON:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_MODULE=OFF -DQV_NATIVE_BENCH=ON
//   ninja -C build/bench qv_bench_search && ./build/bench/qv_bench_search
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "grid/grid.h"
#include "occupancy/occupancy.h"
#include "search/search.h"

using namespace qv;

int main() {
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
    struct Q { int32_t net; std::vector<Cell> s, g; HashSet<int64_t> corridor; };
    std::vector<Q> longq, shortq;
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
    std::printf("%-22s %7s %12s %14s %14s\n", "case", "use_occ", "searches/s", "expanded/s", "pushed/s");
    SearchScratch scratch;
    std::vector<Cell> path;
    for (auto* qs : {&longq, &shortq}) {
        for (bool use_occ : {false, true}) {
            uint64_t n = 0, expanded = 0, pushed = 0;
            int reps = qs == &longq ? 5 : 50;
            auto t0 = std::chrono::steady_clock::now();
            for (int r = 0; r < reps; ++r)
                for (const Q& q : *qs) {
                    SearchInput in;
                    in.grid = &grid;
                    in.occ = &occ.map;
                    in.net = q.net;
                    in.starts = &q.s;
                    in.goals = &q.g;
                    in.hard = in.route_shape = in.marker_pos = in.fixed = &empty;
                    in.gg_drc = 4.0;
                    in.gg_marker = 1.0;
                    in.gg_fixed = 2.0;
                    in.corridor = &q.corridor;
                    in.gc = gc;
                    in.use_occ = use_occ;
                    maze_search(in, scratch, path);
                    ++n;
                    expanded += scratch.stats.expanded;
                    pushed += scratch.stats.pushed;
                }
            double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("%-22s %7s %12.0f %14.3g %14.3g\n", qs == &longq ? "long (all gcells)" : "short (2x2 gcells)",
                        use_occ ? "true" : "false", n / dt, expanded / dt, pushed / dt);
        }
    }
}
