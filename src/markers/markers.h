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

// One entry of an ordered net source, read in place.
struct NetView {
    int32_t net = 0;
    const std::vector<Cell>* cells = nullptr;  // route cells
    const std::vector<Cell>* via = nullptr;    // via cells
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

// Markers of the route store (slot order) with `local` substituting the routes
// of the nets it holds, clipped to `region`.
std::vector<Marker> box_local_markers(const Grid& grid, const RouteStore& store, const LocalRouteMap& local,
                                      int32_t wire_halo, int32_t via_halo, const Region& region, int32_t prl_halo,
                                      int32_t prl_len, const std::vector<uint8_t>& vertical, MarkerScratch& scratch);

}  // namespace qv
