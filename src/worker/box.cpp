#include "worker/box.h"

#include <algorithm>
#include <limits>
#include <new>

#include "search/search.h"

namespace qv {

namespace {

// Reduces a 64-bit value to 32 bits modulo 2^32: the result of doing the same
// ring arithmetic in wrapping 32-bit integers.
int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }


}  // namespace

bool in_box(const Cell& c, const Box& b, int32_t gc) {
    int32_t gx = checked_div(c.ix, gc), gy = checked_div(c.iy, gc);
    return b.gx0 <= gx && gx <= b.gx1 && b.gy0 <= gy && gy <= b.gy1;
}

InBox::InBox(const Box& b, int32_t gc) : box_(b), gc_(gc), by_rect_(gc >= 1) {
    if (by_rect_) rect_ = box_cells(b, gc);
}

Rect box_cells(const Box& b, int32_t gc) {
    // Division truncates toward zero, so gcell 0 reaches gc - 1 cells below
    // zero and every negative gcell ends nearer to zero.
    auto lo = [&](int64_t g) { return g > 0 ? g * gc : g * gc - (gc - 1); };
    auto hi = [&](int64_t g) { return g >= 0 ? g * gc + (gc - 1) : g * gc; };
    return Rect{lo(b.gx0), lo(b.gy0), hi(b.gx1), hi(b.gy1)};
}

Region check_region(int32_t nx, int32_t ny, const Box& b, int32_t gc, int32_t wire_halo, int32_t via_halo,
                    int32_t prl_halo) {
    const int64_t h = std::max({wire_halo, via_halo, prl_halo});
    // Every step is computed exactly in 64 bits and reduced to 32 bits before
    // each comparison, which equals step-by-step wrapping 32-bit arithmetic.
    auto low = [&](int32_t g0) {
        int32_t v = wrap32(int64_t{gc} * g0 - h - 1);
        return v > 0 ? v : 0;
    };
    auto high = [&](int32_t g1, int32_t n) {
        int32_t last = wrap32(int64_t{n} - 1);
        int32_t box_last = wrap32(int64_t{gc} * wrap32(int64_t{g1} + 1) - 1);
        int32_t inner = std::min(last, box_last);
        return std::min(last, wrap32(int64_t{inner} + h + 1));
    };
    return Region{low(b.gx0), low(b.gy0), high(b.gx1, nx), high(b.gy1, ny)};
}

HashSet<int64_t> box_corridor(const Box& b) {
    HashSet<int64_t> out;
    if (b.gx1 < b.gx0 || b.gy1 < b.gy0) return out;
    uint64_t w = static_cast<uint64_t>(int64_t{b.gx1} - b.gx0) + 1;
    uint64_t hgt = static_cast<uint64_t>(int64_t{b.gy1} - b.gy0) + 1;
    // w, hgt <= 2^32, so the product can only overflow size_t on 32-bit hosts.
    if (hgt != 0 && w > std::numeric_limits<size_t>::max() / hgt) throw std::bad_alloc();
    out.reserve(static_cast<size_t>(w * hgt));  // fails fast for absurd boxes
    for (int64_t gx = b.gx0; gx <= b.gx1; ++gx)
        for (int64_t gy = b.gy0; gy <= b.gy1; ++gy)
            out.insert(corridor_key(static_cast<int32_t>(gx), static_cast<int32_t>(gy)));
    return out;
}

bool route_touches_box(const std::vector<Cell>& cells, const Box& b, int32_t gc) {
    const InBox inside(b, gc);
    for (const Cell& c : cells)
        if (inside(c)) return true;
    return false;
}

void compose_route(NetRoute& route, const NetRoute& inside, const Box& b, int32_t gc) {
    const InBox in(b, gc);
    auto leaves = [&](const Edge& e) { return !in(e.a) || !in(e.b); };
    std::vector<Cell> cells;
    cells.reserve(route.cells.size() + inside.cells.size());
    for (const Cell& c : route.cells)
        if (!in(c)) cells.push_back(c);
    for (const Cell& c : inside.cells)
        if (in(c)) cells.push_back(c);
    sort_unique_cells(cells);

    std::vector<Edge> edges;
    edges.reserve(route.edges.size() + inside.edges.size());
    for (const Edge& e : route.edges)
        if (leaves(e)) edges.push_back(e);
    for (const Edge& e : inside.edges)
        if (!leaves(e)) edges.push_back(e);
    route.cells = std::move(cells);
    route.edges = std::move(edges);
}

}  // namespace qv
