// A generated routing design for batch tests: random two-terminal nets
// routed as L shapes with a via, overlapping enough to make markers, a few
// supply nets, and a batch of 1x1-gcell boxes one gcell apart.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "grid/grid.h"
#include "occupancy/occupancy.h"
#include "store/store.h"
#include "worker/worker.h"

namespace qvtest {

// Builds a complete, repeatable input for run_box from one seed. make_batch_design generates the
// nets first, then fills occupancy, store and constants from them and lays out the boxes. world()
// hands out pointers to this object's members, so the design must outlive, and stay in place
// under, any World taken from it. same_outcome tells whether two flattened results agree exactly.
struct BatchDesign {
    qv::Grid grid;
    qv::RouteStore store;
    qv::WorkerConsts consts;
    qv::Occupancy occ;
    std::vector<qv::Box> boxes;
    qv::BoxParams params;

    qv::World world() const { return qv::World{&grid, &store, &consts, &occ}; }
};

// Equal arguments give equal designs: the standard fixes mt19937's output, and pick reduces it by
// a plain modulo rather than by a library distribution, whose results may differ between
// implementations.
inline BatchDesign make_batch_design(uint32_t seed, int32_t size = 64, int32_t n_nets = 120, int32_t gc = 8) {
    using qv::Cell;
    using qv::Edge;
    BatchDesign d;
    const int32_t nz = 2;
    d.grid = qv::make_grid(size, size, nz, {}, {}, {}, {qv::ViaRule{0, 1, 1.0}});
    std::mt19937 rng(seed);
    // Both ends are included: pick(-16, 16) takes rng() % 33 and shifts it down by 16.
    auto pick = [&](int32_t lo, int32_t hi) { return lo + static_cast<int32_t>(rng() % static_cast<uint32_t>(hi - lo + 1)); };

    std::vector<qv::NetRoute> nets;
    std::vector<qv::NetTermSets> terms;
    std::vector<qv::NetRank> ranks;
    for (int32_t net = 0; net < n_nets; ++net) {
        int32_t x0 = pick(0, size - 1), y0 = pick(0, size - 1);
        int32_t x1 = std::clamp(x0 + pick(-2 * gc, 2 * gc), 0, size - 1);
        int32_t y1 = std::clamp(y0 + pick(-2 * gc, 2 * gc), 0, size - 1);
        qv::NetRoute r;
        r.net = net;
        Cell c{x0, y0, 0};
        r.cells.push_back(c);
        // c is captured by reference and advanced, so every edge starts where the previous one
        // ended.
        auto step = [&](Cell next) {
            r.edges.push_back(Edge{c, next});
            r.cells.push_back(next);
            c = next;
        };
        while (c.ix != x1) step(Cell{c.ix + (x1 > c.ix ? 1 : -1), c.iy, 0});
        // The via is added even when a leg has no length, so the second terminal is on layer 1 for
        // every net.
        step(Cell{c.ix, c.iy, 1});
        while (c.iy != y1) step(Cell{c.ix, c.iy + (y1 > c.iy ? 1 : -1), 1});
        terms.push_back(qv::NetTermSets{net, {{Cell{x0, y0, 0}}, {c}}});
        // Every third net shares rank 0, so equal ranks occur.
        ranks.push_back(qv::NetRank{net, net % 3 == 0 ? 0 : n_nets - net});
        nets.push_back(std::move(r));
    }
    std::vector<qv::NetFootprint> fp;
    // Footprints must be taken before routes_init, which is handed nets by move.
    for (const qv::NetRoute& r : nets) fp.push_back(qv::NetFootprint{r.net, r.cells, qv::via_cells_of(r.edges)});
    qv::occ_init(d.occ, size, size, fp, 1, 1);
    qv::routes_init(d.store, std::move(nets));
    qv::set_termsets(d.consts, std::move(terms));
    qv::set_worker_consts(d.consts, size, size, {1, 2}, {Cell{size / 2, size / 2, 0}});
    qv::set_name_rank(d.consts, ranks);

    // With size 64 and gc 8 the indices are 0, 2, 4 and 6 on each axis, giving 16 boxes.
    for (int32_t gx = 0; gx < size / gc; gx += 2)
        for (int32_t gy = 0; gy < size / gc; gy += 2) d.boxes.push_back(qv::Box{gx, gy, gx, gy});
    qv::BoxParams& p = d.params;
    p.gc = gc;
    p.wire_halo = 1;
    p.via_halo = 1;
    p.ripup_all = false;
    p.maze_end_iter = 3;
    p.gg_drc = 8.0;
    p.gg_marker = 4.0;
    p.gg_fixed = 2.0;
    p.marker_decay = 0.9;
    p.prl_halo = 2;
    p.prl_len = 3;
    p.vertical = {0, 1};
    return d;
}

// Everything a batch returns, flattened for comparison.
struct BatchOutcome {
    std::vector<qv::NetRoute> routes;
    uint64_t occ_sig = 0;
    size_t occ_cells = 0;
};

inline bool same_outcome(const BatchOutcome& a, const BatchOutcome& b) {
    // Equal route counts are established here, so the loop may index b.routes by a's positions.
    if (a.occ_sig != b.occ_sig || a.occ_cells != b.occ_cells || a.routes.size() != b.routes.size()) return false;
    for (size_t i = 0; i < a.routes.size(); ++i) {
        const qv::NetRoute &x = a.routes[i], &y = b.routes[i];
        if (x.net != y.net || x.cells != y.cells || x.edges != y.edges) return false;
    }
    return true;
}

}  // namespace qvtest
