// The box worker: one box of a route_boxes batch, ripped up and rerouted
// against the global occupancy plus a private signed delta.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "grid/grid.h"
#include "grid/types.h"
#include "occupancy/occupancy.h"
#include "store/store.h"

namespace qv {

struct Box {
    int32_t gx0 = 0, gy0 = 0, gx1 = 0, gy1 = 0;  // inclusive gcell rectangle
};

struct BoxParams {
    int32_t gc = 1;
    int32_t wire_halo = 0, via_halo = 0;
    bool ripup_all = false;
    int32_t maze_end_iter = 0;
    double gg_drc = 0.0, gg_marker = 0.0, gg_fixed = 0.0, marker_decay = 0.0;
    int32_t prl_halo = 0, prl_len = 0;
    std::vector<uint8_t> vertical;
};

struct BoxRoute {
    int32_t net = 0;
    std::vector<Cell> cells;
    std::vector<Edge> edges;
};

struct BoxResult {
    std::vector<BoxRoute> routes;  // changed nets, ascending net id; empty unless accepted
    LocalOccDelta occ_delta;
    bool accepted = false;
};

// Everything a worker reads and nobody writes during a batch.
struct World {
    const Grid* grid = nullptr;
    const RouteStore* store = nullptr;
    const WorkerConsts* consts = nullptr;
    const Occupancy* occ = nullptr;
};

// In-box test with truncating division (throws InternalError for gc = 0).
bool in_box(const Cell& c, const Box& b, int32_t gc);

// Reusable per-thread worker memory (search and marker scratch included).
struct WorkerScratch {
    WorkerScratch();
    ~WorkerScratch();
    WorkerScratch(const WorkerScratch&) = delete;
    WorkerScratch& operator=(const WorkerScratch&) = delete;
    struct Impl;
    std::unique_ptr<Impl> impl;
};

BoxResult run_box(const World& world, const Box& box, const BoxParams& p, WorkerScratch& scratch);

}  // namespace qv
