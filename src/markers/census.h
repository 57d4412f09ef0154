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

// The cover markers of one check region, kept up to date while the local
// routes change one net at a time, so that a census after a reroute
// recounts only the halo squares of that net's old and new route: for each
// cell of the region on the plane, on every layer, the nets whose squares
// cover it with how many squares each, the cells that two or more nets
// cover, and for each net how many of those cells it covers. It also keeps
// the cells of each local route that can own a cell in the parallel-run
// pass, so that the census need not walk the whole route for them.
struct CoverTally {
    CoverTally();
    ~CoverTally();
    CoverTally(const CoverTally&) = delete;
    CoverTally& operator=(const CoverTally&) = delete;
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Starts `tally` with the covers of the census of (grid, store, local, p,
// area); `area` as for marker_census. False when the census is to count
// its covers itself: the region covers nothing, it is too large for a table
// by cell, or a route that covers it has a cell on a layer that the grid
// does not have.
bool start_cover_tally(const Grid& grid, const RouteStore& store, const LocalRouteMap& local, const MarkerParams& p,
                       const CensusArea& area, CoverTally& tally);

// Brings a started tally up to date after the route of `net` in `local`
// changed, or was added (the arguments as for start_cover_tally). False,
// with the tally no longer to be used, for a covering cell on a layer that
// the grid does not have.
bool update_cover_tally(const Grid& grid, const RouteStore& store, const LocalRouteMap& local, const MarkerParams& p,
                        const CensusArea& area, int32_t net, CoverTally& tally);

// The census of box_local_markers(grid, store, local, p): the same count,
// the same cells with the same repeats, the same set of nets. `area` must
// come from prepare_census_area with these `p` on this store, `off_grid`
// from off_grid_slots(store, grid.nx, grid.ny, grid.nz). While some route that takes part has a cell off the grid (whose
// index may equal that of a cell far away on it) the census reads every
// stored route instead, and stays exact.
// With a tally (started and kept up to date for these arguments) the
// covers are read from it instead of counted.
void marker_census(const Grid& grid, const RouteStore& store, const LocalRouteMap& local, const MarkerParams& p,
                   const CensusArea& area, const std::vector<uint32_t>& off_grid, CensusScratch& scratch,
                   MarkerCensus& out, const CoverTally* tally = nullptr);

}  // namespace qv
