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

// Key of the corridor gcell (gx, gy) as the caller lists it.
inline GcellKey corridor_key(int32_t gx, int32_t gy) { return gcell_key(gx, gy); }

// How a search state was entered. The codes are fixed: they are part of the
// state key (cell index * 7 + code) and the last tie-break of the open list.
enum class Direction : uint8_t {
    kViaDown = 0,  // via to a lower layer
    kPlusX = 1,    // planar step ix + 1
    kPlusY = 2,    // planar step iy + 1
    // A planar step iy - 1, and also every other same-layer move: a via rule
    // whose two layers are equal offers the cell itself under this code.
    kMinusYOrOtherSameLayer = 3,
    kViaUp = 4,    // via to a higher layer
    kMinusX = 5,   // planar step ix - 1
    kStart = 6,    // not entered: a start state
};
inline constexpr int kDirections = 7;

struct SearchInput {
    const Grid* grid = nullptr;
    const OccMap* occ = nullptr;          // the global occupancy (read when use_occ)
    int32_t net = 0;
    const std::vector<Cell>* starts = nullptr;
    const std::vector<Cell>* goals = nullptr;
    const HashSet<CellIndex>* hard = nullptr;         // never entered
    // The cells of *hard on the grid's layers as bits over the grid's plane
    // (TiledBits of nx, ny, nz), or null; when given, a cell of the grid is
    // looked up here instead of in *hard. The result is the same either way.
    const TiledBits* hard_bits = nullptr;
    const HashSet<CellIndex>* route_shape = nullptr;  // occupied cells when !use_occ
    const HashSet<CellIndex>* marker_pos = nullptr;   // cells costing gg_marker
    const HashSet<CellIndex>* fixed = nullptr;        // cells costing gg_fixed
    double gg_drc = 0.0, gg_marker = 0.0, gg_fixed = 0.0;
    const HashSet<GcellKey>* corridor = nullptr;
    int32_t gc = 1;
    bool use_occ = false;
    const LocalOccDelta* delta = nullptr;           // the box worker's delta, or null
    // The facts of occ, delta, hard and marker_pos that the box worker keeps
    // for its box (BoxCellFacts::reset with these sources, and with the
    // grid's cell bits when given any), or null. Read, and filled where
    // unknown, by a search with a delta and no fixed cells.
    BoxCellFacts* box_facts = nullptr;
};

// Counters of the last search run with a scratch (for benchmarks).
struct SearchStats {
    uint64_t expanded = 0;  // states taken from the open list and expanded
    uint64_t relaxed = 0;   // candidate moves priced and compared with the best cost
    uint64_t pushed = 0;    // open-list entries pushed

    SearchStats& operator+=(const SearchStats& o) {
        expanded += o.expanded;
        relaxed += o.relaxed;
        pushed += o.pushed;
        return *this;
    }
};

// Reusable per-thread search memory; nothing in it carries over between
// searches except capacity (and cost tables, rebuilt when the weights change).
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
