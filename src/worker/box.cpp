#include "worker/box.h"

#include <algorithm>
#include <iterator>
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

namespace {

bool strictly_ascending(std::vector<Cell>::const_iterator first, std::vector<Cell>::const_iterator last) {
    return std::adjacent_find(first, last, [](const Cell& a, const Cell& b) { return !cell_less(a, b); }) == last;
}

}  // namespace

void compose_route(const std::vector<Cell>& base_cells, const std::vector<Edge>& base_edges, const NetRoute& inside,
                   const Box& b, int32_t gc, NetRoute& out, std::vector<Cell>& scratch) {
    const InBox in(b, gc);
    auto leaves = [&](const Edge& e) { return !in(e.a) || !in(e.b); };
    scratch.clear();
    for (const Cell& c : base_cells)
        if (!in(c)) scratch.push_back(c);
    const auto n_outside = static_cast<std::ptrdiff_t>(scratch.size());
    for (const Cell& c : inside.cells)
        if (in(c)) scratch.push_back(c);
    const std::vector<Cell>::const_iterator first = scratch.begin(), mid = first + n_outside, last = scratch.end();
    // Both parts usually come in cell order without repeats (stored routes
    // that were composed before, and every worker route), and no cell lies
    // in both; merging them then gives the sorted cells without the sort.
    out.cells.clear();
    if (strictly_ascending(first, mid) && strictly_ascending(mid, last)) {
        out.cells.reserve(scratch.size());
        std::merge(first, mid, mid, last, std::back_inserter(out.cells), CellLess{});
    } else {
        out.cells.assign(first, last);
        sort_unique_cells(out.cells);
    }

    out.edges.clear();
    out.edges.reserve(base_edges.size() + inside.edges.size());
    for (const Edge& e : base_edges)
        if (leaves(e)) out.edges.push_back(e);
    for (const Edge& e : inside.edges)
        if (!leaves(e)) out.edges.push_back(e);
}

}  // namespace qv
