// The box worker: one box of a route_boxes batch, ripped up and rerouted
// against the global occupancy plus a private signed delta.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "grid/grid.h"
#include "grid/types.h"
#include "markers/markers.h"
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
    // Optional extents of the store's routes (built with the batch's
    // `vertical`); the marker checks then pass over nets far from the box.
    const StoreReach* reach = nullptr;
};

// ---------------------------------------------------------------------------
// Box geometry

// In-box test with truncating division (throws InternalError for gc = 0).
bool in_box(const Cell& c, const Box& b, int32_t gc);

// The cell rectangle in which a box asks for markers: the box widened by
// max(wire_halo, via_halo, prl_halo) + 1 and clipped to the grid. The
// products and sums wrap as 32-bit values (boxes are expected on the grid).
Region check_region(int32_t nx, int32_t ny, const Box& b, int32_t gc, int32_t wire_halo, int32_t via_halo,
                    int32_t prl_halo);

// Gcell keys of every gcell of the box. Throws std::bad_alloc for a box too
// large to enumerate.
HashSet<int64_t> box_corridor(const Box& b);

// True when some cell of the route lies in the box (edges are not tested).
bool route_touches_box(const std::vector<Cell>& cells, const Box& b, int32_t gc);

// One net's route cut at the box boundary.
struct Extracted {
    std::vector<Cell> kept_cells;                // outside cells and boundary cells, cell order, unique
    std::vector<Edge> kept_edges;                // edges with an end outside, in stored order
    std::vector<std::vector<Cell>> targets;      // boundary singletons (cell order), then in-box terminal sets
};

// Splits a route: cells outside the box and the in-box ends of crossing
// edges survive; the rest of the in-box part becomes targets to reconnect.
// `termsets` may be null (no terminal sets).
void extract_box(const std::vector<Cell>& cells, const std::vector<Edge>& edges, const TermSets* termsets,
                 const Box& b, int32_t gc, Extracted& out);

// Cells no search may enter during a batch: the obstacles plus the keep-out
// squares of every supply net's stored route (halos of the batch call).
HashSet<int64_t> build_hard_set(const World& world, int32_t wire_halo, int32_t via_halo);

// ---------------------------------------------------------------------------
// The worker

// Reusable per-thread worker memory (search and marker scratch included).
struct WorkerScratch {
    WorkerScratch();
    ~WorkerScratch();
    WorkerScratch(const WorkerScratch&) = delete;
    WorkerScratch& operator=(const WorkerScratch&) = delete;
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Rips up and reroutes one box. `hard` is the batch's hard set
// (build_hard_set with p.wire_halo and p.via_halo); the short form builds it.
BoxResult run_box(const World& world, const Box& box, const BoxParams& p, const HashSet<int64_t>& hard,
                  WorkerScratch& scratch);
BoxResult run_box(const World& world, const Box& box, const BoxParams& p, WorkerScratch& scratch);

// Test hook for the reroute loop. The loop skips whole periods once it has
// provably become periodic (same results, far fewer takes); `automatic` does
// so only when maze_end_iter is large enough for it to matter (> 64), so
// small budgets run the plain loop. Tests force it on or off to compare.
enum class CycleSkip : uint8_t { automatic, off, on };
struct LoopControl {
    CycleSkip cycle_skip = CycleSkip::automatic;  // in
    uint64_t skipped_takes = 0;                   // out: queue takes fast-forwarded
};
BoxResult run_box(const World& world, const Box& box, const BoxParams& p, const HashSet<int64_t>& hard,
                  WorkerScratch& scratch, LoopControl& control);

}  // namespace qv
