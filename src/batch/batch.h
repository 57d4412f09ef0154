// The batch scheduler of route_boxes: the worker threads with a shared
// next-box counter, and the serial merge in box order.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include "occupancy/occupancy.h"
#include "store/store.h"
#include "worker/worker.h"

namespace qv {

// The nets of a batch whose composed routes are final, handed to the
// calling thread while the batch runs; the hook may take them apart. It is
// called once more, with `last` set, after the threads are joined, with the
// rest (maybe none), and before anything else can fail. Returning false (or
// throwing) stops the batch like BatchPoll::stop_requested. Runs on the
// calling thread, between the polls.
using RoutesFinal = std::function<bool(std::vector<NetRoute>& routes, bool last)>;

// Lets the calling thread watch a running batch. Right after starting the
// workers, and then about every `every` until they have all ended, it calls
// `stop_requested`. Once that returns true (or throws), no worker takes a
// further box; the boxes already running finish, every thread is joined and
// no result is returned.
struct BatchPoll {
    std::function<bool()> stop_requested;
    std::chrono::milliseconds every{100};
};

// When the parts of one route_batch call happened, for measuring what of a
// batch runs on the calling thread alone: up to `first_began` and from
// `last_ended` on, no worker runs. A worker ends when it finds no further
// box. `boxes_busy` is the time the workers spent in boxes, summed over the
// workers: against the same batch on one thread it shows how much slower a
// box runs beside the others. Filled as far as the call got; a batch
// without boxes sets every point to `entry`.
struct BatchPhases {
    using Clock = std::chrono::steady_clock;
    Clock::time_point entry;        // the call began
    Clock::time_point spawning;     // the batch was set up; the first worker thread is being created
    Clock::time_point first_began;  // the first worker thread began to run
    Clock::time_point started;      // every worker thread was created
    Clock::time_point first_ended;  // the first worker ended
    Clock::time_point last_ended;   // the last worker ended
    Clock::time_point routes_done;  // every composed route was handed out (or composed, without a hook)
    Clock::time_point merged;       // the changes were merged into occ
    Clock::time_point returned;     // the results were freed and the routes sorted; the call returns
    Clock::duration boxes_busy{};
    SearchStats searches;  // the work counters of every search of the batch
};

// Thrown by run_batch_parallel and route_batch when a hook stopped the batch.
struct BatchStopped : std::exception {
    const char* what() const noexcept override { return "batch stopped by its caller"; }
};

// Runs every box on min(max(n_threads, 1), boxes.size()) threads and returns
// the results by box index, each delta in its flat form only (occ_changes;
// occ_delta is left empty). Touches no Python state; the caller releases the
// interpreter lock around it. Throws after all threads have ended:
// InternalError ("failed to spawn thread ..." when a thread could not be
// created, else the failure of the smallest failing box index, text kept),
// std::bad_alloc; then the exception of the poll hook, if it threw; then
// BatchStopped when the poll hook asked to stop.
std::vector<BoxResult> run_batch_parallel(const World& world, const std::vector<Box>& boxes, const BoxParams& p,
                                          int32_t n_threads, const BatchPoll* poll = nullptr);

// Merges accepted results in box order into `occ` and composes the changed
// nets' routes; returns them in ascending net id order. On any exception
// (InternalError for gc = 0, std::bad_alloc) `occ` is left unchanged.
std::vector<NetRoute> merge_batch(OccMap& occ, const RouteStore& store, const std::vector<Box>& boxes, int32_t gc,
                                  std::vector<BoxResult>&& results);

// The whole batch: run_batch_parallel, then merge_batch into `occ` (the map
// of world.occ), with the same results and failures. The routes are composed
// on the calling thread while the workers run, each net as soon as the boxes
// that can change it have ended; each worker prepares the changes of its
// accepted boxes for the merge (occ_prepare_changes) when `occ` is the map
// of world.occ. With `routes_final` given, every composed route goes to
// that hook (the last ones after the threads are joined, all before `occ`
// changes; only an allocation failure of the merge can follow the last call)
// and none is returned; otherwise they are returned in ascending net id
// order. With `phases` given, it receives the time points of the call.
std::vector<NetRoute> route_batch(OccMap& occ, const World& world, const std::vector<Box>& boxes,
                                  const BoxParams& p, int32_t n_threads, const BatchPoll* poll = nullptr,
                                  const RoutesFinal* routes_final = nullptr, BatchPhases* phases = nullptr);

}  // namespace qv
