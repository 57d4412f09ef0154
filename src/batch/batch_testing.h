// Test seams of the batch scheduler, for the native tests only: production
// code calls run_batch_parallel (batch.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "batch/batch.h"

namespace qv::batch_testing {

// run_batch_parallel with thread creation failing (EAGAIN) once
// `spawn_limit` threads have been started.
std::vector<BoxResult> run_batch_parallel_spawn_limited(const World& world, const std::vector<Box>& boxes,
                                                        const BoxParams& p, int32_t n_threads, size_t spawn_limit);

}  // namespace qv::batch_testing
