#include "store/store.h"

namespace qv {

std::vector<Cell> via_cells_of(const std::vector<Edge>& edges) {
    std::vector<Cell> out;
    HashSet<Cell> seen;
    for (const Edge& e : edges) {
        if (!is_via_edge(e)) continue;
        if (seen.insert(e.a)) out.push_back(e.a);
        if (seen.insert(e.b)) out.push_back(e.b);
    }
    return out;
}

void routes_init(RouteStore& store, std::vector<NetRoute>&& nets) {
    // Build the new store aside, so an allocation failure leaves the old one.
    RouteStore fresh;
    fresh.nets.reserve(nets.size());
    fresh.route_cells.reserve(nets.size());
    fresh.via_cells.reserve(nets.size());
    fresh.edges.reserve(nets.size());
    fresh.slot_of.reserve(nets.size());
    for (NetRoute& r : nets) {
        size_t s = fresh.nets.size();
        fresh.via_cells.push_back(via_cells_of(r.edges));
        fresh.slot_of[r.net] = s;
        fresh.nets.push_back(r.net);
        fresh.route_cells.push_back(std::move(r.cells));
        fresh.edges.push_back(std::move(r.edges));
    }
    store = std::move(fresh);
}

void routes_update(RouteStore& store, int32_t net, std::vector<Cell>&& cells, std::vector<Edge>&& edges) {
    const size_t* s = store.slot_of.find(net);
    if (!s) return;
    std::vector<Cell> via = via_cells_of(edges);
    store.via_cells[*s] = std::move(via);
    store.route_cells[*s] = std::move(cells);
    store.edges[*s] = std::move(edges);
}

void set_termsets(WorkerConsts& consts, std::vector<NetTermSets>&& termsets) {
    HashMap<int32_t, TermSets> fresh;
    fresh.reserve(termsets.size());
    for (NetTermSets& t : termsets) fresh[t.net] = std::move(t.sets);
    consts.termsets = std::move(fresh);
}

void set_worker_consts(WorkerConsts& consts, int32_t nx, int32_t ny, const std::vector<int32_t>& supply,
                       const std::vector<Cell>& obstacles) {
    HashSet<int32_t> s;
    s.reserve(supply.size());
    for (int32_t n : supply) s.insert(n);
    HashSet<int64_t> o;
    o.reserve(obstacles.size());
    for (const Cell& c : obstacles) o.insert(cell_index(nx, ny, c));
    consts.supply = std::move(s);
    consts.obstacles = std::move(o);
}

void set_name_rank(WorkerConsts& consts, const std::vector<NetRank>& ranks) {
    HashMap<int32_t, int32_t> m;
    m.reserve(ranks.size());
    for (const NetRank& r : ranks) m[r.net] = r.rank;
    consts.name_rank = std::move(m);
}

}  // namespace qv
