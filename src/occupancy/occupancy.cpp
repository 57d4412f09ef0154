#include "occupancy/occupancy.h"

namespace qv {

void occ_init(Occupancy& occ, int32_t nx, int32_t ny, const std::vector<NetFootprint>& nets, int32_t wire_halo,
              int32_t via_halo) {
    occ.map.clear();
    occ.wire_halo = wire_halo;
    occ.via_halo = via_halo;
    HashSet<int64_t> via_set;
    // The squares of neighbouring route cells overlap, so one net covers most
    // of its cells several times: count them in a small map that stays in
    // cache, then add each covered cell to the large map once.
    HashMap<int64_t, int32_t> local;
    std::vector<int64_t> keys;
    for (const NetFootprint& n : nets) {
        keys.clear();
        for_each_footprint(nx, ny, n.cells, n.via, wire_halo, via_halo, via_set, [&](int64_t k) {
            auto [c, fresh] = local.try_emplace(k);
            if (fresh) keys.push_back(k);
            *c = static_cast<int32_t>(static_cast<uint32_t>(*c) + 1u);
        });
        for (int64_t k : keys) {
            NetCount& e = occ.map[k].at(n.net);
            e.count = static_cast<int32_t>(static_cast<uint32_t>(e.count) + static_cast<uint32_t>(*local.find(k)));
            local.erase(k);
        }
    }
}

uint64_t occ_signature(const OccMap& map) {
    uint64_t s = 0;
    map.for_each([&](int64_t k, const NetCounts& nets) {
        for (const NetCount& e : nets) {
            uint64_t t = (static_cast<uint64_t>(k) * 1000003ULL) ^
                         (static_cast<uint64_t>(static_cast<int64_t>(e.net)) * 2654435761ULL) ^
                         (static_cast<uint64_t>(static_cast<uint32_t>(e.count)) * 40503ULL);
            s += t * 0x9E3779B97F4A7C15ULL;
        }
    });
    return s;
}

void occ_merge_local(OccMap& occ, const LocalOccDelta& delta) {
    delta.for_each([&](int64_t k, const NetCounts& changes) {
        NetCounts* cell = nullptr;
        for (const NetCount& ch : changes) {
            if (ch.count == 0) continue;
            if (!cell) cell = &occ[k];
            NetCount* e = cell->find(ch.net);
            int64_t v = (e ? static_cast<int64_t>(e->count) : 0) + ch.count;
            if (v > 0) {
                if (!e) e = &cell->at(ch.net);
                e->count = static_cast<int32_t>(v);
            } else if (e) {
                cell->erase(e);
            }
        }
        if (cell && cell->empty()) occ.erase(k);
    });
}

}  // namespace qv
