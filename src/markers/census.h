// The marker census of the box worker: what the box-local check would report
// for one check region, reduced to what the worker reads from it (the number
// of markers, the cells they list with repeats, the nets they name), and
// computed from the stored routes that can reach the region only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "grid/grid.h"
#include "markers/markers.h"
#include "store/store.h"

namespace qv {

// Markers of the route store (slot order) with `local` substituting the
// routes of the nets it holds (in every slot of such a net), clipped to
// p.region (which must be set): flexgc_core over that net source.
std::vector<Marker> box_local_markers(const Grid& grid, const RouteStore& store, const LocalRouteMap& local,
                                      const MarkerParams& p, MarkerScratch& scratch);

struct MarkerCensus {
    uint64_t count = 0;          // number of markers
    std::vector<Cell> cells;     // every listed cell, as often as markers list it; order unspecified
    std::vector<int32_t> nets;   // every named net once, ascending
};

// The stored routes that can matter to one check region: ascending slots
// with a cell within reach of the region (a covering halo, a parallel-run
// partner, or a run long enough to reach into it), found once per region.
struct CensusArea {
    Region region;
    std::vector<uint32_t> near;
};

// `p.region` must be set; the area keeps a copy of it.
void prepare_census_area(const Grid& grid, const RouteStore& store, const MarkerParams& p, CensusArea& area);

// Reusable per-thread census memory.
struct CensusScratch {
    CensusScratch();
    ~CensusScratch();
    CensusScratch(const CensusScratch&) = delete;
    CensusScratch& operator=(const CensusScratch&) = delete;
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// The census of box_local_markers(grid, store, local, p) for p.region =
// area.region: the same count, the same cells with the same repeats, the same
// set of nets. `area` must come from prepare_census_area with these `p` on
// this store, `off_grid` from off_grid_slots(store, grid.nx, grid.ny,
// grid.nz). While some route that takes part has a cell off the grid (whose
// index may equal that of a cell far away on it) the census reads every
// stored route instead, and stays exact.
void marker_census(const Grid& grid, const RouteStore& store, const LocalRouteMap& local, const MarkerParams& p,
                   const CensusArea& area, const std::vector<uint32_t>& off_grid, CensusScratch& scratch,
                   MarkerCensus& out);

}  // namespace qv
