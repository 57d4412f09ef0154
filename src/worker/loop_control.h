// Test seam of the box worker's reroute loop, kept out of worker.h: only the
// tests that compare the loop with and without cycle skipping include it.
#pragma once

#include <cstdint>

#include "worker/worker.h"

namespace qv {

// The loop skips whole periods once it has provably become periodic (same
// results, far fewer takes); `automatic` does so only when maze_end_iter is
// large enough for it to matter (> 64), so small budgets run the plain loop.
// Tests force it on or off to compare.
enum class CycleSkip : uint8_t { automatic, off, on };
struct LoopControl {
    CycleSkip cycle_skip = CycleSkip::automatic;  // in
    uint64_t skipped_takes = 0;                   // out: queue takes fast-forwarded
};

// run_box with the loop's cycle skipping under the caller's control.
BoxResult run_box_controlled(const World& world, const Box& box, const BoxParams& p, const HashSet<int64_t>& hard,
                             WorkerScratch& scratch, LoopControl& control);

}  // namespace qv
