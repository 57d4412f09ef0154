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
#include "search/search.h"
#include "store/store.h"
#include "worker/box.h"

namespace qv {

struct BoxParams {
    int32_t gc = 1;
    int32_t wire_halo = 0, via_halo = 0;
    bool ripup_all = false;
    int32_t maze_end_iter = 0;
    double gg_drc = 0.0, gg_marker = 0.0, gg_fixed = 0.0, marker_decay = 0.0;
    int32_t prl_halo = 0, prl_len = 0;
    std::vector<uint8_t> vertical;
};

struct BoxResult {
    std::vector<NetRoute> routes;  // changed nets, ascending net id; empty unless accepted
    LocalOccDelta occ_delta;       // the box's non-zero occupancy changes
    // occ_delta in the merge's form (occ_changes_of), prepared by run_box for
    // an accepted box. When it is empty the merge uses occ_delta itself.
    OccChanges occ_changes;
    bool accepted = false;
    // Set by the batch scheduler when it has replaced `routes`, on the worker
    // thread, by their composition with the stored routes (compose_route).
    // That keeps every route's in-box part, so composing goes on from them
    // as before, and a net's first box in the merge takes them as they are.
    bool routes_composed = false;
    // Set by the batch scheduler when it has replaced occ_changes, on the
    // worker thread, by occ_prepared: the same changes prepared for the
    // merge into the batch's occ (occ_prepare_changes).
    bool changes_prepared = false;
    PreparedChanges occ_prepared;
};

// Everything a worker reads and nobody writes during a batch.
struct World {
    const Grid* grid = nullptr;
    const RouteStore* store = nullptr;
    const WorkerConsts* consts = nullptr;
    const Occupancy* occ = nullptr;
    // Optional: off_grid_slots of the store, found once per batch; without
    // it every box finds them itself.
    const std::vector<uint32_t>* off_grid = nullptr;
};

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
// The cells of a hard set on the grid's layers as bits, for the searches.
TiledBits build_hard_bits(const Grid& grid, const HashSet<int64_t>& hard);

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
    // The work counters of every search run with this scratch (for benchmarks).
    SearchStats searches() const;
};

// Rips up and reroutes one box. `hard` is the batch's hard set
// (build_hard_set with p.wire_halo and p.via_halo) and `hard_bits`, when
// given, the same set as build_hard_bits makes it; the short form builds both.
BoxResult run_box(const World& world, const Box& box, const BoxParams& p, const HashSet<int64_t>& hard,
                  WorkerScratch& scratch, const TiledBits* hard_bits = nullptr);
BoxResult run_box(const World& world, const Box& box, const BoxParams& p, WorkerScratch& scratch);

}  // namespace qv
