// Pieces shared by the marker engine (markers.cpp) and the worker's marker
// census (census.cpp): the parallel-run group key, owned-cell records, layer
// directions, sortable along coordinates and the scratch-map recycling rule.
// Internal to src/markers.
#pragma once

#include <algorithm>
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

// Inclusive 64-bit range; empty when lo > hi.
struct Span {
    int64_t lo = 0, hi = -1;
    bool holds(int64_t v) const { return lo <= v && v <= hi; }
    bool empty() const { return lo > hi; }
};

// The cross offsets [lo, hi] (lo >= 1) at which a cell at `cross` can have a
// parallel-run partner: at most prl_halo away and on the grid (cross
// coordinates below cross_end), and, when `in` is given, inside it, so that
// the pair lists a cell there. False when no pair of the cell can list a
// cell of `in` (the partner lies beyond the cell, and the cell beyond `in`).
inline bool partner_offsets(int64_t cross, int64_t cross_end, int64_t prl_halo, const Span* in, int64_t& lo,
                            int64_t& hi) {
    if (in && cross > in->hi) return false;
    lo = std::max<int64_t>(1, -cross);
    hi = std::min(prl_halo, cross_end - 1 - cross);
    if (in && cross < in->lo) {
        lo = std::max(lo, in->lo - cross);
        hi = std::min(hi, in->hi - cross);
    }
    return true;
}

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

// Walks `runs`, sorted values (group << 32 | biased along coordinate), as
// maximal runs of consecutive along values within one group: f(group, i, j)
// for each run held in runs[i, j), in ascending order.
template <class F>
void for_each_run(const std::vector<uint64_t>& runs, F&& f) {
    size_t i = 0;
    while (i < runs.size()) {
        const uint64_t group = runs[i] >> 32;
        size_t j = i + 1;
        while (j < runs.size() && (runs[j] >> 32) == group &&
               (runs[j] & 0xffffffffu) == (runs[j - 1] & 0xffffffffu) + 1)
            ++j;
        f(static_cast<uint32_t>(group), i, j);
        i = j;
    }
}

// The cells a run of group `k` lists: for each along value in ascending
// order the cell at cross_lo, then the one at cross_hi, each only when
// inside(x, y) holds.
template <class Inside, class Out>
void run_cells(const GroupKey& k, const std::vector<uint64_t>& runs, size_t i, size_t j, Inside&& inside,
               Out&& out) {
    for (size_t r = i; r < j; ++r) {
        const int32_t a = unbias(runs[r] & 0xffffffffu);
        for (int32_t cr : {k.cross_lo, k.cross_hi}) {
            const Cell c = k.vertical ? Cell{cr, a, k.layer} : Cell{a, cr, k.layer};
            if (inside(c.ix, c.iy)) out(c);
        }
    }
}

}  // namespace qv::marker_parts
