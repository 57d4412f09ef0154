// Box geometry shared by the box worker and the batch merge: the in-box
// test, the cell rectangle of a box, its check region and corridor, and the
// composition of a worker's in-box route with the route outside the box.
#pragma once

#include <cstdint>
#include <vector>

#include "grid/types.h"
#include "markers/markers.h"
#include "store/store.h"

namespace qv {

struct Box {
    int32_t gx0 = 0, gy0 = 0, gx1 = 0, gy1 = 0;  // inclusive gcell rectangle
};

// In-box test with truncating division (throws InternalError for gc = 0).
bool in_box(const Cell& c, const Box& b, int32_t gc);

// in_box for one box, as a rectangle test where gc >= 1 (the division then
// cannot fail and the rectangle holds exactly the cells in the box), else
// by the division itself.
class InBox {
public:
    InBox(const Box& b, int32_t gc);
    bool operator()(const Cell& c) const {
        if (!by_rect_) return in_box(c, box_, gc_);
        return rect_.x0 <= c.ix && c.ix <= rect_.x1 && rect_.y0 <= c.iy && c.iy <= rect_.y1;
    }

private:
    Box box_;
    int32_t gc_;
    bool by_rect_;
    Rect rect_;
};

// The positions (ix, iy) that in_box places in the box, as one rectangle in
// 64-bit arithmetic (gc >= 1).
Rect box_cells(const Box& b, int32_t gc);

// The cell rectangle in which a box asks for markers: the box widened by
// max(wire_halo, via_halo, prl_halo) + 1 and clipped to the grid. The
// products and sums wrap as 32-bit values (boxes are expected on the grid).
Region check_region(int32_t nx, int32_t ny, const Box& b, int32_t gc, int32_t wire_halo, int32_t via_halo,
                    int32_t prl_halo);

// Gcell keys of every gcell of the box. Throws std::bad_alloc for a box too
// large to enumerate.
HashSet<int64_t> box_corridor(const Box& b);

// True when some cell of the route lies in the box (edges are not tested).
bool route_touches_box(const std::vector<Cell>& cells, const Box& b, int32_t gc);

// Sets the cells and edges of `out` to the part of a base route outside the
// box plus the in-box part of `inside`: the base cells outside the box and
// the in-box cells of `inside`, in cell order without repeats; the base edges
// with an end outside, then the edges of `inside` with both ends in the box.
// `out` must not hold the base; `scratch` is caller memory.
void compose_route(const std::vector<Cell>& base_cells, const std::vector<Edge>& base_edges, const NetRoute& inside,
                   const Box& b, int32_t gc, NetRoute& out, std::vector<Cell>& scratch);

}  // namespace qv
