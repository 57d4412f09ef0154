#include "batch/batch.h"

namespace qv {

std::vector<BoxResult> run_batch_parallel(const World&, const std::vector<Box>&, const BoxParams&, int32_t) {
    throw NotImplemented("route_boxes is not implemented yet");
}

std::vector<NetRoute> merge_batch(OccMap&, const RouteStore&, const std::vector<Box>&, int32_t,
                                  std::vector<BoxResult>&&) {
    throw NotImplemented("route_boxes is not implemented yet");
}

}  // namespace qv
