// The batch scheduler of route_boxes: the worker threads with a shared
// next-box counter, and the serial merge in box order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "occupancy/occupancy.h"
#include "store/store.h"
#include "worker/worker.h"

namespace qv {

// Runs every box on min(max(n_threads, 1), boxes.size()) threads and returns
// the results by box index. Touches no Python state; the caller releases the
// interpreter lock around it. Throws after all threads have ended:
// InternalError ("failed to spawn thread ..." when a thread could not be
// created, else the failure of the smallest failing box index, text kept),
// std::bad_alloc. `spawn_limit` lets tests make thread creation fail after
// that many threads.
std::vector<BoxResult> run_batch_parallel(const World& world, const std::vector<Box>& boxes, const BoxParams& p,
                                          int32_t n_threads,
                                          size_t spawn_limit = std::numeric_limits<size_t>::max());

// Merges accepted results in box order into `occ` and composes the changed
// nets' routes; returns them in ascending net id order. On any exception
// (InternalError for gc = 0, std::bad_alloc) `occ` is left unchanged.
std::vector<NetRoute> merge_batch(OccMap& occ, const RouteStore& store, const std::vector<Box>& boxes, int32_t gc,
                                  std::vector<BoxResult>&& results);

}  // namespace qv
