#include "markers/markers.h"

namespace qv {

struct MarkerScratch::Impl {};
MarkerScratch::MarkerScratch() : impl(std::make_unique<Impl>()) {}
MarkerScratch::~MarkerScratch() = default;

std::vector<Marker> flexgc_core(int32_t, int32_t, const std::vector<NetView>&, const MarkerParams&, MarkerScratch&) {
    throw NotImplemented("flexgc is not implemented yet");
}

std::vector<Marker> box_local_markers(const Grid&, const RouteStore&, const LocalRouteMap&, int32_t, int32_t,
                                      const Region&, int32_t, int32_t, const std::vector<uint8_t>&, MarkerScratch&) {
    throw NotImplemented("flexgc is not implemented yet");
}

}  // namespace qv
