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
MarkerList box_local_markers(const Grid& grid, const RouteStore& store, const LocalRouteMap& local,
                             const MarkerParams& p, MarkerScratch& scratch);

struct MarkerCensus {
    uint64_t count = 0;          // number of markers
    std::vector<Cell> cells;     // every listed cell, as often as markers list it; order unspecified
    std::vector<int32_t> nets;   // every named net once, ascending
};

// The stored routes that can matter to one check region, found once per
// region: ascending slots with a cell within reach of it (a covering halo, a
// parallel-run partner, or a run long enough to reach into it), and of each
// such route only those cells, in stored order, with their halo.
struct CensusArea {
    struct NearCell {
        Cell cell;
        int32_t halo = 0;    // via_halo or wire_halo
        uint8_t covers = 0;  // its halo square meets the region
        uint8_t owns = 0;    // it lies in the owner cut of the parallel-run pass
    };
    std::vector<uint32_t> near;    // ascending slots
    std::vector<uint32_t> begin;   // near[i]'s cells are cells[begin[i] .. begin[i + 1])
    std::vector<NearCell> cells;
};

// `p.region` must be set. The area holds for these `p` and this store only.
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

// The census of box_local_markers(grid, store, local, p): the same count,
// the same cells with the same repeats, the same set of nets. `area` must
// come from prepare_census_area with these `p` on this store, `off_grid`
// from off_grid_slots(store, grid.nx, grid.ny, grid.nz). While some route that takes part has a cell off the grid (whose
// index may equal that of a cell far away on it) the census reads every
// stored route instead, and stays exact.
void marker_census(const Grid& grid, const RouteStore& store, const LocalRouteMap& local, const MarkerParams& p,
                   const CensusArea& area, const std::vector<uint32_t>& off_grid, CensusScratch& scratch,
                   MarkerCensus& out);

}  // namespace qv
