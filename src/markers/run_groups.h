// Pieces shared by the marker engine (markers.cpp) and the worker's marker
// census (census.cpp): the parallel-run group key, owned-cell records, layer
// directions, sortable along coordinates and the scratch-map recycling rule.
// Internal to src/markers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "grid/types.h"

namespace qv::marker_parts {

// Key of one parallel-run group: two nets side by side on one layer at a
// fixed pair of cross coordinates.
struct GroupKey {
    int32_t layer = 0;
    uint8_t vertical = 0;
    int32_t cross_lo = 0, cross_hi = 0;
    int32_t net_lo = 0, net_hi = 0;
    friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct GroupKeyHash {
    uint64_t operator()(const GroupKey& k) const {
        uint64_t h = static_cast<uint32_t>(k.layer) * 2ULL + k.vertical;
        h = h * kHashMul + static_cast<uint32_t>(k.cross_lo);
        h = h * kHashMul + static_cast<uint32_t>(k.cross_hi);
        h = h * kHashMul + static_cast<uint32_t>(k.net_lo);
        h = h * kHashMul + static_cast<uint32_t>(k.net_hi);
        return mix64(h);
    }
};

// A cell of the owner pass with the first net, in net-source order, that owns it.
struct Owned {
    Cell cell;
    int32_t net = 0;
};

// A layer is vertical when `vertical` lists it as such; every other layer
// (beyond the list, or negative) is horizontal.
inline bool layer_vertical(const std::vector<uint8_t>* vertical, int32_t layer) {
    return vertical && layer >= 0 && static_cast<size_t>(layer) < vertical->size() && (*vertical)[layer] != 0;
}

// Biases a signed coordinate so that unsigned order equals signed order.
inline uint64_t bias(int32_t v) { return static_cast<uint32_t>(v) ^ 0x80000000u; }
inline int32_t unbias(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) ^ 0x80000000u); }

// Maps above this size are dropped instead of cleared after a call, so one
// large call does not make every later small call pay for clearing them.
constexpr size_t kKeepLimit = size_t{1} << 14;

template <class M>
void recycle(M& m) {
    if (m.size() > kKeepLimit)
        m = M();
    else
        m.clear();
}

}  // namespace qv::marker_parts
