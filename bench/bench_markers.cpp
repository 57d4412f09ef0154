// Marker engine benchmark: flexgc_core over a whole design with and without a
// region, and the box-local check for one small box. Built with
// -DQV_NATIVE_BENCH=ON:
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_MODULE=OFF -DQV_NATIVE_BENCH=ON
//   ninja -C build/bench qv_bench_markers && ./build/bench/qv_bench_markers
//
// Prints one row per case: time per call (for flexgc_core the best call,
// engine only), route cells read per second, the number of markers and, for
// flexgc_core, a digest of the markers, so that two builds can be checked
// for identical output.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "markers/census.h"
#include "markers/markers.h"

using namespace qv;

namespace {

// Nets of three to five straight segments along each layer's preferred
// direction, joined by vias; net i starts in x range [x_lo, x_hi).
std::vector<NetRoute> make_design(int nets, int32_t x_lo, int32_t x_hi, int32_t ny, int32_t nz, uint32_t seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<NetRoute> out;
    for (int n = 0; n < nets; ++n) {
        NetRoute r;
        r.net = n + static_cast<int>(seed) * 1000000;
        Cell c{pick(x_lo, x_hi - 1), pick(0, ny - 1), pick(0, nz - 1)};
        r.cells.push_back(c);
        for (int seg = pick(3, 5); seg > 0; --seg) {
            bool vert = c.layer % 2 == 1;
            int len = pick(4, 16), step = pick(0, 1) ? 1 : -1;
            for (int i = 0; i < len; ++i) {
                Cell next = c;
                (vert ? next.iy : next.ix) += step;
                if (next.ix < x_lo || next.ix >= x_hi || next.iy < 0 || next.iy >= ny) break;
                r.edges.push_back({c, next});
                r.cells.push_back(next);
                c = next;
            }
            Cell up = c;
            up.layer = c.layer + 1 < nz ? c.layer + 1 : c.layer - 1;
            r.edges.push_back({c, up});
            r.cells.push_back(up);
            c = up;
        }
        out.push_back(std::move(r));
    }
    return out;
}

template <class F>
double seconds_per_call(F&& f) {
    using clock = std::chrono::steady_clock;
    int reps = 1;
    for (;;) {
        auto t0 = clock::now();
        for (int i = 0; i < reps; ++i) f();
        double s = std::chrono::duration<double>(clock::now() - t0).count();
        if (s > 0.3) return s / reps;
        reps *= 2;
    }
}

// Best time of one flexgc_core call over at least 0.3 s of calls; the
// previous call's markers are freed outside the timed part, so the figure is
// the engine alone.
template <class F>
double best_engine_call(MarkerList& m, F&& f) {
    using clock = std::chrono::steady_clock;
    double best = 1e9, spent = 0;
    while (spent < 0.3) {
        m = {};
        auto t0 = clock::now();
        m = f();
        double s = std::chrono::duration<double>(clock::now() - t0).count();
        best = std::min(best, s);
        spent += s;
    }
    return best;
}

// FNV-1a over every marker's cells, layer and nets, in order.
uint64_t digest(const MarkerList& markers) {
    uint64_t h = 0xcbf29ce484222325ULL;
    auto add = [&](int64_t v) {
        for (int i = 0; i < 8; ++i, v >>= 8) h = (h ^ static_cast<uint8_t>(v)) * 0x100000001b3ULL;
    };
    for (MarkerRef m : markers) {
        add(static_cast<int64_t>(m.cells.size()));
        for (const Cell& c : m.cells) add(c.ix), add(c.iy), add(c.layer);
        add(m.layer);
        add(static_cast<int64_t>(m.nets.size()));
        for (int32_t n : m.nets) add(n);
    }
    return h;
}

void report(const char* name, size_t cells, double s, size_t markers, const MarkerList* list = nullptr) {
    std::printf("%-44s %10.3f ms %12.1f Mcells/s %8zu markers", name, s * 1e3, cells / s / 1e6, markers);
    if (list) std::printf("  digest %016llx", static_cast<unsigned long long>(digest(*list)));
    std::printf("\n");
}

}  // namespace

int main() {
    const int32_t nx = 400, ny = 400, nz = 4;
    const std::vector<uint8_t> vertical{0, 1, 0, 1};
    const int32_t halo = 1, prl_halo = 2, prl_len = 4;
    // A 2x2-gcell box (gc 8) at gcells (20, 20)..(21, 21), widened by the
    // largest halo plus one on each side.
    const int32_t margin = std::max({halo, halo, prl_halo}) + 1;
    const Region box{160 - margin, 160 - margin, 175 + margin, 175 + margin};
    const Region r40{140, 140, 179, 179};

    std::vector<NetRoute> design = make_design(5000, 0, nx, ny, nz, 1);
    // The same design plus as many nets again in a second half of the plane,
    // away from both regions.
    std::vector<NetRoute> doubled = design;
    for (NetRoute& r : make_design(5000, nx, 2 * nx, ny, nz, 2)) doubled.push_back(std::move(r));

    std::printf("%-44s %13s %21s %16s\n", "case", "per call", "route cells/s", "");
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<NetRoute>& d = pass ? doubled : design;
        const int32_t gx = pass ? 2 * nx : nx;
        Grid g = make_grid(gx, ny, nz, {}, {}, {}, {});
        RouteStore store;
        routes_init(store, std::vector<NetRoute>(d));
        size_t cells = 0;
        std::vector<NetView> src;
        for (size_t s = 0; s < store.slots(); ++s) {
            const RouteSlot& slot = store.slot(s);
            cells += slot.cells.size();
            src.push_back({slot.net, &slot.cells, &slot.via});
        }
        MarkerScratch scratch;
        MarkerList m;
        char name[96];
        const char* tag = pass ? "doubled design" : "5000 nets";

        MarkerParams p{halo, halo, nullptr, prl_halo, prl_len, &vertical};
        if (!pass) {
            double s = best_engine_call(m, [&] { return flexgc_core(g.nx, g.ny, src, p, scratch); });
            std::snprintf(name, sizeof name, "%s, %dx%dx%d, no region", tag, gx, ny, nz);
            report(name, cells, s, m.size(), &m);
        }
        p.region = &r40;
        double s = best_engine_call(m, [&] { return flexgc_core(g.nx, g.ny, src, p, scratch); });
        std::snprintf(name, sizeof name, "%s, %dx%dx%d, 40x40 region", tag, gx, ny, nz);
        report(name, cells, s, m.size(), &m);

        LocalRouteMap none;
        const MarkerParams bp{halo, halo, &box, prl_halo, prl_len, &vertical};
        s = seconds_per_call([&] { m = box_local_markers(g, store, none, bp, scratch); });
        std::snprintf(name, sizeof name, "%s, box-local %dx%d region", tag, box.x1 - box.x0 + 1, box.y1 - box.y0 + 1);
        report(name, cells, s, m.size());

        // The worker's census of the same region, its area prepared once
        // as a box does.
        CensusArea area;
        prepare_census_area(g, store, bp, area);
        const std::vector<uint32_t> off_grid = off_grid_slots(store, g.nx, g.ny, g.nz);
        CensusScratch census_scratch;
        MarkerCensus census;
        s = seconds_per_call([&] { marker_census(g, store, none, bp, area, off_grid, census_scratch, census); });
        std::snprintf(name, sizeof name, "%s, worker census", tag);
        report(name, cells, s, census.count);
    }
    return 0;
}
