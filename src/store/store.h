// Route store (per-net routes in fixed slots) and the constant tables that
// the box workers read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "grid/types.h"

namespace qv {

// Via cells of an edge list: both ends of every via edge, each cell once, in
// order of first appearance.
std::vector<Cell> via_cells_of(const std::vector<Edge>& edges);

struct RouteStore {
    std::vector<int32_t> nets;                   // net of each slot
    std::vector<std::vector<Cell>> route_cells;  // per slot, as given
    std::vector<std::vector<Cell>> via_cells;    // per slot, derived from edges
    std::vector<std::vector<Edge>> edges;        // per slot, as given
    HashMap<int32_t, size_t> slot_of;            // net -> slot (the last one listed)

    size_t slots() const { return nets.size(); }
    const size_t* find_slot(int32_t net) const { return slot_of.find(net); }
};

struct NetRoute {
    int32_t net = 0;
    std::vector<Cell> cells;
    std::vector<Edge> edges;
};

// Replaces the whole store; slot order is the order of `nets`.
void routes_init(RouteStore& store, std::vector<NetRoute>&& nets);
// Replaces one net's cells and edges in its slot; a net without slot is ignored.
void routes_update(RouteStore& store, int32_t net, std::vector<Cell>&& cells, std::vector<Edge>&& edges);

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

namespace qv {

// A worker's current route of a net it rerouted in its box.
struct LocalRoute {
    std::vector<Cell> cells;
    std::vector<Edge> edges;
};
using LocalRouteMap = HashMap<int32_t, LocalRoute>;

}  // namespace qv
