#include "worker/worker.h"

namespace qv {

struct WorkerScratch::Impl {};
WorkerScratch::WorkerScratch() : impl(std::make_unique<Impl>()) {}
WorkerScratch::~WorkerScratch() = default;

bool in_box(const Cell& c, const Box& b, int32_t gc) {
    int32_t gx = checked_div(c.ix, gc), gy = checked_div(c.iy, gc);
    return b.gx0 <= gx && gx <= b.gx1 && b.gy0 <= gy && gy <= b.gy1;
}

BoxResult run_box(const World&, const Box&, const BoxParams&, WorkerScratch&) {
    throw NotImplemented("route_boxes is not implemented yet");
}

}  // namespace qv
