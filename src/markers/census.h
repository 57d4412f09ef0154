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
    // The first slots.size() cells again, as places in a table by cell over
    // the positions of slot_box on every layer of the grid: cell (x, y, z)
    // at (z * h + y - y0) * w + x - x0. Empty where the census does not read
    // its cells from such a table.
    std::vector<uint32_t> slots;
    struct {
        int64_t x0 = 0, y0 = 0, w = 0, h = 0;
    } slot_box;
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

// The markers of one check region, kept up to date while the local routes
// change one net at a time, so that a census after a reroute reads them
// instead of counting every route again; a change costs what the net's old
// and new route hold.
//  - Covers: for each cell of the region on the plane, on every layer, the
//    nets whose halo squares cover it with how many squares each, the cells
//    that two or more nets cover, and for each net how many of those it
//    covers.
//  - Parallel runs: for each cell of the owner cut, the slots that have it
//    (its owner is the net of the least), and for each group of two nets
//    side by side the positions along it where they are, with its markers.
// Either part can be off, when the census is to count it itself.
struct CensusTally {
    CensusTally();
    ~CensusTally();
    CensusTally(const CensusTally&) = delete;
    CensusTally& operator=(const CensusTally&) = delete;
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Starts `tally` for the census of (grid, store, local, p, area, off_grid),
// arguments as for marker_census. Covers are off when the region covers
// nothing, is too large for a table by cell, or a route that covers it has
// a cell on a layer the grid does not have; parallel runs are off without
// them, for a cut too large, a prl_halo above 16, or a route that takes part
// with a cell off the grid. False when both are off.
bool start_census_tally(const Grid& grid, const RouteStore& store, const LocalRouteMap& local, const MarkerParams& p,
                        const CensusArea& area, const std::vector<uint32_t>& off_grid, CensusTally& tally);

// Brings a started tally up to date after the route of `net` in `local`
// changed, or was added (the other arguments as for start_census_tally).
// A part goes off for good when the new route has a covering cell on a
// layer the grid does not have (covers), or any cell off the grid
// (parallel runs). False when both are off: the tally is no longer to be
// used.
bool update_census_tally(const Grid& grid, const RouteStore& store, const LocalRouteMap& local, const MarkerParams& p,
                         const CensusArea& area, int32_t net, CensusTally& tally);

// The census of box_local_markers(grid, store, local, p): the same count,
// the same cells with the same repeats, the same set of nets. `area` must
// come from prepare_census_area with these `p` on this store, `off_grid`
// from off_grid_slots(store, grid.nx, grid.ny, grid.nz). While some route that takes part has a cell off the grid (whose
// index may equal that of a cell far away on it) the census reads every
// stored route instead, and stays exact.
// With a tally (started and kept up to date for these arguments) the parts
// it holds are read from it instead of counted.
void marker_census(const Grid& grid, const RouteStore& store, const LocalRouteMap& local, const MarkerParams& p,
                   const CensusArea& area, const std::vector<uint32_t>& off_grid, CensusScratch& scratch,
                   MarkerCensus& out, const CensusTally* tally = nullptr);

}  // namespace qv
