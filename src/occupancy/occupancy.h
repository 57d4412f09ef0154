// Occupancy map: cell index -> (net -> count), the net footprint rule with
// wire and via halos, and the order-independent signature.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "grid/types.h"

namespace qv {

struct NetCount {
    int32_t net = 0;
    int32_t count = 0;
};

// The nets at one cell with their counts: a short array with room for two
// entries inline, since most cells are covered by one or two nets.
class NetCounts {
public:
    NetCounts() = default;
    NetCounts(const NetCounts& o) { assign(o); }
    NetCounts& operator=(const NetCounts& o) {
        if (this != &o) {
            release();
            assign(o);
        }
        return *this;
    }
    NetCounts(NetCounts&& o) noexcept { take(o); }
    NetCounts& operator=(NetCounts&& o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    ~NetCounts() { release(); }

    uint32_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const NetCount* begin() const { return data(); }
    const NetCount* end() const { return data() + size_; }
    NetCount* begin() { return data(); }
    NetCount* end() { return data() + size_; }

    NetCount* find(int32_t net) {
        for (NetCount& e : *this)
            if (e.net == net) return &e;
        return nullptr;
    }
    const NetCount* find(int32_t net) const { return const_cast<NetCounts*>(this)->find(net); }
    int32_t count(int32_t net) const {
        const NetCount* e = find(net);
        return e ? e->count : 0;
    }
    // The entry of `net`, created with count 0 when absent.
    NetCount& at(int32_t net) {
        if (NetCount* e = find(net)) return *e;
        if (size_ == cap_) grow();
        NetCount* d = data();
        d[size_] = NetCount{net, 0};
        return d[size_++];
    }
    void erase(NetCount* e) {
        *e = data()[size_ - 1];
        --size_;
    }

private:
    NetCount* data() { return heap_ ? heap_ : inline_; }
    const NetCount* data() const { return heap_ ? heap_ : inline_; }
    void grow() {
        uint32_t cap = cap_ * 2;
        NetCount* h = new NetCount[cap];
        std::copy(data(), data() + size_, h);
        delete[] heap_;
        heap_ = h;
        cap_ = cap;
    }
    void release() {
        delete[] heap_;
        heap_ = nullptr;
        size_ = 0;
        cap_ = 2;
    }
    void assign(const NetCounts& o) {
        if (o.size_ > 2) {
            heap_ = new NetCount[o.size_];
            cap_ = o.size_;
        }
        std::copy(o.data(), o.data() + o.size_, data());
        size_ = o.size_;
    }
    void take(NetCounts& o) {
        size_ = o.size_;
        cap_ = o.cap_;
        heap_ = o.heap_;
        if (!heap_) std::copy(o.inline_, o.inline_ + o.size_, inline_);
        o.heap_ = nullptr;
        o.size_ = 0;
        o.cap_ = 2;
    }

    uint32_t size_ = 0, cap_ = 2;
    NetCount* heap_ = nullptr;
    NetCount inline_[2];
};

// Cell index -> nets with counts. The global map holds counts >= 1 only; a
// worker's local delta has the same shape with signed changes.
using OccMap = HashMap<int64_t, NetCounts>;
using LocalOccDelta = OccMap;

struct Occupancy {
    OccMap map;
    int32_t wire_halo = 0, via_halo = 0;  // the halos of the last occ_init
};

// Footprint enumeration: for each route cell in order, h = via_halo when the
// cell is one of `via` else wire_halo, and for dx = -h..h, dy = -h..h the cell
// (ix+dx, iy+dy, layer) clipped to the plane. Calls f(cell index) per covering.
// `via_set` is caller scratch (cleared here) so repeated calls do not allocate.
template <class F>
void for_each_footprint(int32_t nx, int32_t ny, const std::vector<Cell>& cells, const std::vector<Cell>& via,
                        int32_t wire_halo, int32_t via_halo, HashSet<int64_t>& via_set, F&& f) {
    via_set.clear();
    for (const Cell& v : via) via_set.insert(cell_index(nx, ny, v));
    for (const Cell& c : cells) {
        int64_t h = (!via_set.empty() && via_set.contains(cell_index(nx, ny, c))) ? via_halo : wire_halo;
        if (h < 0) continue;
        int64_t x_lo = std::max<int64_t>(-h, -static_cast<int64_t>(c.ix));
        int64_t x_hi = std::min<int64_t>(h, static_cast<int64_t>(nx) - 1 - c.ix);
        int64_t y_lo = std::max<int64_t>(-h, -static_cast<int64_t>(c.iy));
        int64_t y_hi = std::min<int64_t>(h, static_cast<int64_t>(ny) - 1 - c.iy);
        for (int64_t dx = x_lo; dx <= x_hi; ++dx) {
            int32_t x = static_cast<int32_t>(c.ix + dx);
            for (int64_t dy = y_lo; dy <= y_hi; ++dy) {
                f(cell_index(nx, ny, x, static_cast<int32_t>(c.iy + dy), c.layer));
            }
        }
    }
}

struct NetFootprint {
    int32_t net = 0;
    std::vector<Cell> cells;
    std::vector<Cell> via;
};

// Clears the map, stores the halos and adds every net's footprint.
void occ_init(Occupancy& occ, int32_t nx, int32_t ny, const std::vector<NetFootprint>& nets, int32_t wire_halo,
              int32_t via_halo);

// Sum over (cell k, net n, count c) of
// ((k * 1000003) ^ (n * 2654435761) ^ (c * 40503)) * 0x9E3779B97F4A7C15, wrapping.
uint64_t occ_signature(const OccMap& map);

// Folds a signed delta into the global map: counts reaching 0 or below remove
// the net, and cells without nets are removed.
void occ_merge_local(OccMap& occ, const LocalOccDelta& delta);

// Whether cell `idx` counts as occupied by a net other than `net`: any other
// net listed in `occ` when there is no delta entry; with a delta entry, some
// other net whose global count plus change is positive.
inline bool occupied_by_other(const OccMap& occ, const LocalOccDelta* delta, int64_t idx, int32_t net) {
    const NetCounts* g = occ.find(idx);
    const NetCounts* d = delta ? delta->find(idx) : nullptr;
    if (!d) {
        if (!g) return false;
        for (const NetCount& e : *g)
            if (e.net != net) return true;
        return false;
    }
    if (g) {
        for (const NetCount& e : *g) {
            if (e.net == net) continue;
            if (static_cast<int64_t>(e.count) + d->count(e.net) > 0) return true;
        }
    }
    for (const NetCount& e : *d) {
        if (e.net == net) continue;
        if (g && g->find(e.net)) continue;
        if (e.count > 0) return true;
    }
    return false;
}

}  // namespace qv
