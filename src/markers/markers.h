// Design-rule markers: the marker engine flexgc_core (cover markers, then
// parallel-run-length markers) and the box-local marker check over the route
// store with a worker's rerouted nets substituted.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "grid/grid.h"
#include "grid/types.h"
#include "store/store.h"

namespace qv {

struct Marker {
    std::vector<Cell> cells;
    int32_t layer = 0;
    std::vector<int32_t> nets;
};

// Passes of flexgc_core an entry of the net source takes part in.
enum : uint8_t { kCoverPass = 1, kOwnerPass = 2, kBothPasses = kCoverPass | kOwnerPass };

// One entry of an ordered net source, read in place.
struct NetView {
    int32_t net = 0;
    const std::vector<Cell>* cells = nullptr;  // route cells
    const std::vector<Cell>* via = nullptr;    // via cells
    // An entry without kCoverPass covers nothing; one without kOwnerPass owns
    // nothing in the parallel-run pass.
    uint8_t passes = kBothPasses;
};

struct Region {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // inclusive
};

struct MarkerParams {
    int32_t wire_halo = 0, via_halo = 0;
    const Region* region = nullptr;  // null = no clipping
    int32_t prl_halo = 0, prl_len = 0;
    const std::vector<uint8_t>* vertical = nullptr;  // per layer, 1 = vertical
};

// Reusable per-thread marker memory.
struct MarkerScratch {
    MarkerScratch();
    ~MarkerScratch();
    MarkerScratch(const MarkerScratch&) = delete;
    MarkerScratch& operator=(const MarkerScratch&) = delete;
    struct Impl;
    std::unique_ptr<Impl> impl;
};

std::vector<Marker> flexgc_core(int32_t nx, int32_t ny, const std::vector<NetView>& source, const MarkerParams& p,
                                MarkerScratch& scratch);

// Where each slot's stored route cells lie, for a stretch (one batch) in which
// the store does not change. With it the box-local check passes over stored
// nets that can neither cover a cell of its region nor own a cell that a
// parallel-run pair listed in the region can see.
struct StoreReach {
    struct Extent {
        // Bounding box of the slot's route cells (x0 > x1 when it has none).
        int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
        // Cross coordinate ranges: ix of the cells on vertical layers, iy of
        // the cells on horizontal layers (lo > hi when there are none).
        int32_t vert_lo = INT32_MAX, vert_hi = INT32_MIN;
        int32_t horz_lo = INT32_MAX, horz_hi = INT32_MIN;
    };
    std::vector<Extent> slots;
    std::vector<uint32_t> off_plane;  // slots with a route cell outside the grid plane, ascending
    std::vector<uint8_t> vertical;    // the layer directions the cross ranges were taken with
};

StoreReach build_store_reach(const Grid& grid, const RouteStore& store, const std::vector<uint8_t>& vertical);

// Markers of the route store (slot order) with `local` substituting the routes
// of the nets it holds, clipped to `region`. `reach`, when given, must have
// been built from this store; the markers are the same with or without it.
// Throws InternalError when the store's arrays, or `reach`, do not match the
// store's slot count.
std::vector<Marker> box_local_markers(const Grid& grid, const RouteStore& store, const LocalRouteMap& local,
                                      int32_t wire_halo, int32_t via_halo, const Region& region, int32_t prl_halo,
                                      int32_t prl_len, const std::vector<uint8_t>& vertical, MarkerScratch& scratch,
                                      const StoreReach* reach = nullptr);

}  // namespace qv
