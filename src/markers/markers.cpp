#include "markers/markers.h"

#include <algorithm>

namespace qv {

namespace {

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
        h = h * 0x9E3779B97F4A7C15ULL + static_cast<uint32_t>(k.cross_lo);
        h = h * 0x9E3779B97F4A7C15ULL + static_cast<uint32_t>(k.cross_hi);
        h = h * 0x9E3779B97F4A7C15ULL + static_cast<uint32_t>(k.net_lo);
        h = h * 0x9E3779B97F4A7C15ULL + static_cast<uint32_t>(k.net_hi);
        return mix64(h);
    }
};

// One covered cell in first-touch order; its nets are a singly linked list
// in `CoverNode`s, also in first-touch order.
struct CoverSlot {
    Cell cell;
    uint32_t n = 0;
    uint32_t head = 0, tail = 0;
};
struct CoverNode {
    int32_t net = 0;
    uint32_t next = 0;
};

struct Owned {
    Cell cell;
    int32_t net = 0;
};

// Inclusive 64-bit range; empty when lo > hi.
struct Span {
    int64_t lo = 0, hi = -1;
};

// Maps above this size are dropped instead of cleared after a call, so one
// large call does not make every later small call pay for clearing its
// capacity.
constexpr size_t kKeepLimit = size_t{1} << 14;

template <class M>
void recycle(M& m) {
    if (m.size() > kKeepLimit)
        m = M();
    else
        m.clear();
}

}  // namespace

struct MarkerScratch::Impl {
    std::vector<int64_t> via;  // sorted via-cell indices of the current net
    HashMap<int64_t, uint32_t> cover_of;
    std::vector<CoverSlot> cover;
    std::vector<CoverNode> nodes;
    HashMap<int64_t, int32_t> owner;
    std::vector<Owned> owned;
    HashMap<GroupKey, uint32_t, GroupKeyHash> group_of;
    std::vector<GroupKey> groups;
    std::vector<uint64_t> runs;  // (group slot << 32) | biased along coordinate

    void reset() {
        recycle(cover_of);
        recycle(owner);
        recycle(group_of);
        cover.clear();
        nodes.clear();
        owned.clear();
        groups.clear();
        runs.clear();
    }
};

MarkerScratch::MarkerScratch() : impl(std::make_unique<Impl>()) {}
MarkerScratch::~MarkerScratch() = default;

namespace {

bool layer_vertical(const std::vector<uint8_t>* vertical, int32_t layer) {
    return vertical && layer >= 0 && static_cast<size_t>(layer) < vertical->size() && (*vertical)[layer] != 0;
}

void cover_cell(MarkerScratch::Impl& s, int32_t nx, int32_t ny, int32_t x, int32_t y, int32_t z, int32_t net) {
    auto [slot, fresh] = s.cover_of.try_emplace(cell_index(nx, ny, x, y, z));
    if (fresh) {
        *slot = static_cast<uint32_t>(s.cover.size());
        uint32_t node = static_cast<uint32_t>(s.nodes.size());
        s.nodes.push_back({net, 0});
        s.cover.push_back({Cell{x, y, z}, 1, node, node});
        return;
    }
    CoverSlot& c = s.cover[*slot];
    // All cells of one entry are covered before the next entry starts, so the
    // common repeat is the net added last.
    if (s.nodes[c.tail].net == net) return;
    for (uint32_t i = c.head, k = 0; k < c.n; i = s.nodes[i].next, ++k)
        if (s.nodes[i].net == net) return;
    uint32_t node = static_cast<uint32_t>(s.nodes.size());
    s.nodes.push_back({net, 0});
    s.nodes[c.tail].next = node;
    c.tail = node;
    ++c.n;
}

void own_cell(MarkerScratch::Impl& s, int32_t nx, int32_t ny, const Cell& c, int32_t net) {
    auto [owner, fresh] = s.owner.try_emplace(cell_index(nx, ny, c));
    if (!fresh) return;
    *owner = net;
    s.owned.push_back({c, net});
}

// The cells that may be covered: the grid plane cut to the region.
void cover_spans(int32_t nx, int32_t ny, const Region* region, Span& x, Span& y) {
    x = {0, int64_t{nx} - 1};
    y = {0, int64_t{ny} - 1};
    if (region) {
        x = {std::max<int64_t>(x.lo, region->x0), std::min<int64_t>(x.hi, region->x1)};
        y = {std::max<int64_t>(y.lo, region->y0), std::min<int64_t>(y.hi, region->y1)};
    }
}

// With a region only owned cells whose cross coordinate lies within prl_halo
// of the region's cross range can take part in a listed pair: the scanning
// cell or its partner must be inside the region. Along the wires nothing is
// cut, since a run keeps its full length. `x` bounds the cross coordinate on
// vertical layers, `y` on horizontal ones.
void owner_strip(const Region& region, int64_t prl_halo, Span& x, Span& y) {
    x = {int64_t{region.x0} - prl_halo, int64_t{region.x1} + prl_halo};
    y = {int64_t{region.y0} - prl_halo, int64_t{region.y1} + prl_halo};
}

// Biases a signed coordinate so that unsigned order equals signed order.
uint64_t bias(int32_t v) { return static_cast<uint32_t>(v) ^ 0x80000000u; }
int32_t unbias(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) ^ 0x80000000u); }

}  // namespace

std::vector<Marker> flexgc_core(int32_t nx, int32_t ny, const std::vector<NetView>& source, const MarkerParams& p,
                                MarkerScratch& scratch) {
    MarkerScratch::Impl& s = *scratch.impl;
    s.reset();
    std::vector<Marker> out;

    const Region* region = p.region;
    if (region && (region->x0 > region->x1 || region->y0 > region->y1)) return out;  // covers and lists nothing

    Span cover_x, cover_y;
    cover_spans(nx, ny, region, cover_x, cover_y);
    const int64_t wire_h = p.wire_halo, via_h = p.via_halo;
    const int64_t max_h = std::max(wire_h, via_h);
    const bool cover_on = max_h >= 0 && cover_x.lo <= cover_x.hi && cover_y.lo <= cover_y.hi;

    const bool prl_on = p.prl_halo > 0 && p.prl_len > 0;
    const int64_t prl_halo = p.prl_halo;
    Span strip_x, strip_y;
    if (region) owner_strip(*region, prl_halo, strip_x, strip_y);
    // The strip is exact only while distinct cells have distinct indices; a
    // cell off the grid plane can share an index with a cell far away, so its
    // first owner may lie outside the strip. Then the owner pass is redone
    // over all cells.
    bool strip_owners = region != nullptr;
    bool own_all_again = false;

    const uint8_t* vdata = p.vertical ? p.vertical->data() : nullptr;
    const size_t vsize = p.vertical ? p.vertical->size() : 0;

    // Cover pass, and the owner pass in the same walk over the net source.
    for (const NetView& e : source) {
        const bool cover_e = cover_on && (e.passes & kCoverPass);
        const bool own_e = prl_on && (e.passes & kOwnerPass);
        if (!cover_e && !own_e) continue;
        const std::vector<Cell>& cells = *e.cells;
        const std::vector<Cell>& via_cells = *e.via;
        bool via_ready = via_cells.empty();
        if (via_ready) s.via.clear();
        for (const Cell& c : cells) {
            if (cover_e) {
                const int64_t x = c.ix, y = c.iy;
                if (x + max_h >= cover_x.lo && x - max_h <= cover_x.hi && y + max_h >= cover_y.lo &&
                    y - max_h <= cover_y.hi) {
                    if (!via_ready) {
                        s.via.clear();
                        for (const Cell& v : via_cells) s.via.push_back(cell_index(nx, ny, v));
                        std::sort(s.via.begin(), s.via.end());
                        via_ready = true;
                    }
                    const int64_t h =
                        (!s.via.empty() && std::binary_search(s.via.begin(), s.via.end(), cell_index(nx, ny, c)))
                            ? via_h
                            : wire_h;
                    const int64_t xl = std::max(x - h, cover_x.lo), xh = std::min(x + h, cover_x.hi);
                    const int64_t yl = std::max(y - h, cover_y.lo), yh = std::min(y + h, cover_y.hi);
                    for (int64_t cx = xl; cx <= xh; ++cx)
                        for (int64_t cy = yl; cy <= yh; ++cy)
                            cover_cell(s, nx, ny, static_cast<int32_t>(cx), static_cast<int32_t>(cy), c.layer, e.net);
                }
            }
            if (!own_e || own_all_again) continue;
            if (strip_owners) {
                if (c.ix < 0 || c.ix >= nx || c.iy < 0 || c.iy >= ny) {
                    own_all_again = true;
                    continue;
                }
                const bool vert = c.layer >= 0 && static_cast<size_t>(c.layer) < vsize && vdata[c.layer] != 0;
                const int64_t cross = vert ? c.ix : c.iy;
                const Span& strip = vert ? strip_x : strip_y;
                if (static_cast<uint64_t>(cross - strip.lo) > static_cast<uint64_t>(strip.hi - strip.lo)) continue;
            }
            own_cell(s, nx, ny, c, e.net);
        }
    }

    for (const CoverSlot& c : s.cover) {
        if (c.n < 2) continue;
        Marker m;
        m.cells.push_back(c.cell);
        m.layer = c.cell.layer;
        m.nets.reserve(c.n);
        for (uint32_t i = c.head, k = 0; k < c.n; i = s.nodes[i].next, ++k) m.nets.push_back(s.nodes[i].net);
        out.push_back(std::move(m));
    }
    if (!prl_on) return out;

    if (own_all_again) {
        s.owner.clear();
        s.owned.clear();
        for (const NetView& e : source)
            if (e.passes & kOwnerPass)
                for (const Cell& c : *e.cells) own_cell(s, nx, ny, c, e.net);
    }

    // Scan each owned cell's positive cross neighbours up to prl_halo away.
    for (const Owned& o : s.owned) {
        const int32_t z = o.cell.layer;
        const bool vert = layer_vertical(p.vertical, z);
        const int64_t cross = vert ? o.cell.ix : o.cell.iy;
        const int32_t along = vert ? o.cell.iy : o.cell.ix;
        const int64_t cross_end = vert ? nx : ny;   // neighbours at or past it are off the grid
        const int64_t along_end = vert ? ny : nx;
        if (along < 0 || along >= along_end) continue;
        int64_t d_lo = std::max<int64_t>(1, -cross);
        int64_t d_hi = std::min(prl_halo, cross_end - 1 - cross);
        if (region) {
            // Keep only pairs that list a cell inside the region.
            const Span in = vert ? Span{region->x0, region->x1} : Span{region->y0, region->y1};
            if (cross > in.hi) continue;
            if (cross < in.lo) {
                d_lo = std::max(d_lo, in.lo - cross);
                d_hi = std::min(d_hi, in.hi - cross);
            }
        }
        for (int64_t d = d_lo; d <= d_hi; ++d) {
            const int64_t nb = cross + d;
            const int32_t x = vert ? static_cast<int32_t>(nb) : o.cell.ix;
            const int32_t y = vert ? o.cell.iy : static_cast<int32_t>(nb);
            const int32_t* other = s.owner.find(cell_index(nx, ny, x, y, z));
            if (!other || *other == o.net) continue;
            GroupKey k{z, static_cast<uint8_t>(vert), static_cast<int32_t>(cross), static_cast<int32_t>(nb),
                       std::min(o.net, *other), std::max(o.net, *other)};
            auto [slot, fresh] = s.group_of.try_emplace(k);
            if (fresh) {
                *slot = static_cast<uint32_t>(s.groups.size());
                s.groups.push_back(k);
            }
            // A group's cross pair fixes the scanning cell for each along
            // value, and every owned cell is scanned once, so no value repeats.
            s.runs.push_back(static_cast<uint64_t>(*slot) << 32 | bias(along));
        }
    }

    // Emit maximal runs of consecutive along values, by group slot and then
    // ascending along coordinate.
    std::sort(s.runs.begin(), s.runs.end());
    const int64_t prl_len = p.prl_len;
    auto inside = [&](int32_t x, int32_t y) {
        return !region || (region->x0 <= x && x <= region->x1 && region->y0 <= y && y <= region->y1);
    };
    size_t i = 0;
    while (i < s.runs.size()) {
        const uint64_t slot = s.runs[i] >> 32;
        size_t j = i + 1;
        while (j < s.runs.size() && (s.runs[j] >> 32) == slot &&
               (s.runs[j] & 0xffffffffu) == (s.runs[j - 1] & 0xffffffffu) + 1)
            ++j;
        if (static_cast<int64_t>(j - i) >= prl_len) {
            const GroupKey& k = s.groups[slot];
            Marker m;
            for (size_t r = i; r < j; ++r) {
                const int32_t a = unbias(s.runs[r] & 0xffffffffu);
                for (int32_t cr : {k.cross_lo, k.cross_hi}) {
                    const Cell c = k.vertical ? Cell{cr, a, k.layer} : Cell{a, cr, k.layer};
                    if (inside(c.ix, c.iy)) m.cells.push_back(c);
                }
            }
            if (!m.cells.empty()) {
                m.layer = k.layer;
                m.nets = {k.net_lo, k.net_hi};
                out.push_back(std::move(m));
            }
        }
        i = j;
    }
    return out;
}

}  // namespace qv
