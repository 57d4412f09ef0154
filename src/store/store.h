// Route store (per-net routes in fixed slots, with a spatial index of where
// they lie) and the constant tables that the box workers read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "grid/types.h"

namespace qv {

// One net's route: its cells and its edges. The store's routes_init input,
// a box worker's local routes and the batch results all use this record.
struct NetRoute {
    int32_t net = 0;
    std::vector<Cell> cells;
    std::vector<Edge> edges;
};

// A worker's current routes of the nets it rerouted in its box, by net id.
using LocalRouteMap = HashMap<int32_t, NetRoute>;

// Via cells of an edge list: both ends of every via edge, each cell once, in
// order of first appearance. The second form reuses the caller's buffers.
std::vector<Cell> via_cells_of(const std::vector<Edge>& edges);
void via_cells_into(const std::vector<Edge>& edges, std::vector<Cell>& out, HashSet<Cell>& seen);

// Sorts cells into cell order and drops repeats.
void sort_unique_cells(std::vector<Cell>& cells);

class RouteStore;

// Inclusive rectangle of plane positions; empty when x0 > x1 or y0 > y1.
struct Rect {
    int64_t x0 = 0, y0 = 0, x1 = -1, y1 = -1;
};

// Where the stored routes lie: for each bin of kBinSize x kBinSize plane
// positions (on every layer) the slots with a route cell in it, and for each
// slot the bounding box of its cells, layers included. Kept up to date by
// routes_init and routes_update, so a question about one region costs in
// proportion to the routes near it, not to the size of the store.
class StoreIndex {
public:
    static constexpr int kBinShift = 4;
    static constexpr int64_t kBinSize = int64_t{1} << kBinShift;

    struct Extent {
        int32_t x0 = INT32_MAX, y0 = INT32_MAX, z0 = INT32_MAX;
        int32_t x1 = INT32_MIN, y1 = INT32_MIN, z1 = INT32_MIN;  // x0 > x1 when the route has no cells
    };

    // Ascending slots with a cell in a bin that meets `r`: every slot with a
    // cell inside `r` and possibly a few more nearby.
    void slots_near(const Rect& r, std::vector<uint32_t>& out) const;
    // Calls f(slot) for every slot that holds `net` (a net may be listed in
    // several slots).
    template <class F>
    void for_each_slot_of(int32_t net, const HashMap<int32_t, size_t>& slot_of, F&& f) const {
        if (const std::vector<uint32_t>* all = repeated_.find(net)) {
            for (uint32_t s : *all) f(static_cast<size_t>(s));
        } else if (const size_t* s = slot_of.find(net)) {
            f(*s);
        }
    }
    const Extent& extent(size_t slot) const { return extents_[slot]; }

private:
    friend void routes_init(RouteStore&, std::vector<NetRoute>&&);
    friend void routes_update(RouteStore&, int32_t, std::vector<Cell>&&, std::vector<Edge>&&);
    void make_room(const std::vector<Cell>& cells, std::vector<int64_t>& keys);
    void add(uint32_t slot, const std::vector<Cell>& cells, std::vector<int64_t>& keys);
    void remove(uint32_t slot, const std::vector<Cell>& cells, std::vector<int64_t>& keys);

    HashMap<int64_t, uint32_t> bin_of_;            // bin key -> position in bins_
    std::vector<int64_t> bin_keys_;                 // key of each bin
    std::vector<std::vector<uint32_t>> bins_;       // slots of each bin, unordered, each once
    std::vector<Extent> extents_;                   // per slot
    HashMap<int32_t, std::vector<uint32_t>> repeated_;  // nets listed in several slots -> ascending slots
};

// One slot of the store.
struct RouteSlot {
    int32_t net = 0;
    std::vector<Cell> cells;  // route cells, as given
    std::vector<Cell> via;    // via cells, derived from the edges
    std::vector<Edge> edges;  // as given
};

// The per-net routes in fixed slots (routes-dict order). Only routes_init
// and routes_update write it, so the slots and the index always agree.
class RouteStore {
public:
    size_t slots() const { return slots_.size(); }
    const RouteSlot& slot(size_t s) const { return slots_[s]; }
    // The slot of a net (the last one listed for it), or null.
    const size_t* find_slot(int32_t net) const { return slot_of_.find(net); }
    const StoreIndex& index() const { return index_; }
    template <class F>
    void for_each_slot_of(int32_t net, F&& f) const {
        index_.for_each_slot_of(net, slot_of_, f);
    }

private:
    friend void routes_init(RouteStore&, std::vector<NetRoute>&&);
    friend void routes_update(RouteStore&, int32_t, std::vector<Cell>&&, std::vector<Edge>&&);
    std::vector<RouteSlot> slots_;
    HashMap<int32_t, size_t> slot_of_;
    StoreIndex index_;
};

// Replaces the whole store; slot order is the order of `nets`.
void routes_init(RouteStore& store, std::vector<NetRoute>&& nets);
// Replaces one net's cells and edges in its slot; a net without slot is ignored.
void routes_update(RouteStore& store, int32_t net, std::vector<Cell>&& cells, std::vector<Edge>&& edges);

// Ascending slots with a route cell off the grid (outside the plane or the
// layer range). Their cell indices may equal those of cells on the grid.
std::vector<uint32_t> off_grid_slots(const RouteStore& store, int32_t nx, int32_t ny, int32_t nz);

using TermSets = std::vector<std::vector<Cell>>;

struct WorkerConsts {
    HashMap<int32_t, TermSets> termsets;  // net -> terminal cell sets, in order
    HashSet<int32_t> supply;              // supply nets: hard keep-outs, never ripped
    HashSet<int64_t> obstacles;           // cell indices of global obstacles
    HashMap<int32_t, int32_t> name_rank;  // net -> rank in name order
};

struct NetTermSets {
    int32_t net = 0;
    TermSets sets;
};
struct NetRank {
    int32_t net = 0, rank = 0;
};

void set_termsets(WorkerConsts& consts, std::vector<NetTermSets>&& termsets);
void set_worker_consts(WorkerConsts& consts, int32_t nx, int32_t ny, const std::vector<int32_t>& supply,
                       const std::vector<Cell>& obstacles);
void set_name_rank(WorkerConsts& consts, const std::vector<NetRank>& ranks);

}  // namespace qv
