// A* box search: one net's cheapest path from a set of start cells to a set
// of goal cells inside a corridor of gcells. Plain C++, callable from any
// thread; each thread keeps its own SearchScratch.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "grid/grid.h"
#include "grid/types.h"
#include "occupancy/occupancy.h"

namespace qv {

// Gcell key (ix / gc) * 2000000 + (iy / gc); throws InternalError for gc = 0
// and for the overflowing quotient INT32_MIN / -1.
inline int64_t gcell_key(int32_t ix, int32_t iy, int32_t gc) {
    return wrap_add(wrap_mul(checked_div(ix, gc), 2000000), checked_div(iy, gc));
}
inline int64_t corridor_key(int32_t gx, int32_t gy) { return wrap_add(wrap_mul(gx, 2000000), gy); }

struct SearchInput {
    const Grid* grid = nullptr;
    const OccMap* occ = nullptr;          // the global occupancy (read when use_occ)
    int32_t net = 0;
    const std::vector<Cell>* starts = nullptr;
    const std::vector<Cell>* goals = nullptr;
    const HashSet<int64_t>* hard = nullptr;         // cell indices never entered
    const HashSet<int64_t>* route_shape = nullptr;  // occupied cells when !use_occ
    const HashSet<int64_t>* marker_pos = nullptr;   // cells costing gg_marker
    const HashSet<int64_t>* fixed = nullptr;        // cells costing gg_fixed
    double gg_drc = 0.0, gg_marker = 0.0, gg_fixed = 0.0;
    const HashSet<int64_t>* corridor = nullptr;     // gcell keys
    int32_t gc = 1;
    bool use_occ = false;
    const LocalOccDelta* delta = nullptr;           // the box worker's delta, or null
};

// Counters of the last search run with a scratch (for benchmarks).
struct SearchStats {
    uint64_t expanded = 0;  // states taken from the open list and expanded
    uint64_t pushed = 0;    // open-list entries pushed
};

// Reusable per-thread search memory; nothing in it carries over between
// searches except capacity.
struct SearchScratch {
    SearchScratch();
    ~SearchScratch();
    SearchScratch(const SearchScratch&) = delete;
    SearchScratch& operator=(const SearchScratch&) = delete;
    struct Impl;
    std::unique_ptr<Impl> impl;
    SearchStats stats;
};

// Runs the search. Returns true and fills `path` (start to goal, both ends
// included) when a path exists; false otherwise. Throws InternalError on a
// broken invariant (gc = 0, a via rule naming a layer outside the grid, NaN
// costs, a predecessor cycle).
bool maze_search(const SearchInput& in, SearchScratch& scratch, std::vector<Cell>& path);

}  // namespace qv
