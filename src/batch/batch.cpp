#include "batch/batch.h"
#include "batch/batch_testing.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace qv {

namespace {

constexpr size_t kWorkerStack = size_t{2} << 20;  // 2 MiB; workers keep their data on the heap
constexpr size_t kNoBox = std::numeric_limits<size_t>::max();

struct SharedBatch {
    const World* world;
    const std::vector<Box>* boxes;
    const BoxParams* params;
    const HashSet<int64_t>* hard;
    const std::vector<size_t>* order;  // box indices in the order they are handed out
    std::atomic<uint64_t> next{0};
    std::atomic<bool> stop{false};  // set by the calling thread: take no further box
    // Worker threads that have ended, for the calling thread's timed wait.
    std::mutex ended_mutex{};
    std::condition_variable ended_cv{};
    size_t ended = 0;
};

// One worker thread's private state; read by the calling thread after join.
struct WorkerThread {
    SharedBatch* batch = nullptr;
    std::vector<std::pair<size_t, BoxResult>> done;
    std::exception_ptr error;
    size_t error_pos = kNoBox;  // position in the hand-out order of the box that failed
};

const std::vector<Cell> kNoCells;
const std::vector<Edge> kNoEdges;

// The composition of a net's box route with its stored route (or with
// nothing when the net has no slot): what the merge makes of the net's
// first accepted box.
void compose_with_store(const RouteStore& store, const NetRoute& inside, const Box& box, int32_t gc, NetRoute& out,
                        std::vector<Cell>& scratch) {
    const size_t* s = store.find_slot(inside.net);
    compose_route(s ? store.slot(*s).cells : kNoCells, s ? store.slot(*s).edges : kNoEdges, inside, box, gc, out,
                  scratch);
}

// Replaces the routes of an accepted result by their composition with the
// stored routes, on the worker's thread.
void compose_on_store(const RouteStore& store, const Box& box, int32_t gc, BoxResult& r, NetRoute& composed,
                      std::vector<Cell>& scratch) {
    for (NetRoute& br : r.routes) {
        compose_with_store(store, br, box, gc, composed, scratch);
        std::swap(br.cells, composed.cells);
        std::swap(br.edges, composed.edges);
    }
    r.routes_composed = true;
}

void* worker_main(void* arg) {
    WorkerThread& t = *static_cast<WorkerThread*>(arg);
    SharedBatch& b = *t.batch;
    size_t pos = kNoBox;
    try {
        WorkerScratch scratch;
        NetRoute composed;
        std::vector<Cell> scratch_cells;
        const uint64_t n = b.boxes->size();
        while (!b.stop.load(std::memory_order_relaxed)) {
            uint64_t k = b.next.fetch_add(1, std::memory_order_relaxed);
            if (k >= n) break;
            pos = static_cast<size_t>(k);
            const size_t i = (*b.order)[pos];
            BoxResult r = run_box(*b.world, (*b.boxes)[i], *b.params, *b.hard, scratch);
            // The merge reads an accepted box's changes in their flat form
            // and a rejected box's not at all, so the map form is freed here,
            // off the calling thread.
            r.occ_delta = LocalOccDelta();
            if (r.accepted) compose_on_store(*b.world->store, (*b.boxes)[i], b.params->gc, r, composed, scratch_cells);
            t.done.emplace_back(i, std::move(r));
        }
    } catch (...) {
        // A failing worker stops; the other threads finish the batch.
        t.error = std::current_exception();
        t.error_pos = pos;
    }
    {
        std::lock_guard<std::mutex> lock(b.ended_mutex);
        ++b.ended;
    }
    b.ended_cv.notify_one();
    return nullptr;
}

// Waits until the `started` workers have ended, calling the poll hook once
// right away and then every poll->every meanwhile; once it asks to stop (or
// throws), the workers take no further box and the wait goes on untimed.
void watch_workers(SharedBatch& b, size_t started, const BatchPoll* poll, std::exception_ptr& poll_error) {
    if (!poll || !poll->stop_requested) return;
    std::unique_lock<std::mutex> lock(b.ended_mutex);
    const auto all_ended = [&] { return b.ended == started; };
    for (;;) {
        lock.unlock();
        bool stop = true;
        try {
            stop = poll->stop_requested();
        } catch (...) {
            poll_error = std::current_exception();
        }
        lock.lock();
        if (stop) {
            b.stop.store(true, std::memory_order_relaxed);
            break;
        }
        if (b.ended_cv.wait_for(lock, poll->every, all_ended)) return;
    }
    b.ended_cv.wait(lock, all_ended);
}

// Boxes are handed out busiest first, so that the last boxes of a batch are
// short ones and no thread is left with a long box while the others idle.
// The estimate is the number of stored nets near the box (from the store's
// index); results are placed by box index, so the order changes no result.
std::vector<size_t> hand_out_order(const std::vector<Box>& boxes, int32_t gc, const RouteStore& store) {
    std::vector<size_t> order(boxes.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    if (boxes.size() < 2 || gc < 1) return order;
    std::vector<std::pair<int64_t, size_t>> load(boxes.size());
    std::vector<uint32_t> near;
    for (size_t i = 0; i < boxes.size(); ++i) {
        store.index().slots_near(box_cells(boxes[i], gc), near);
        load[i] = {-static_cast<int64_t>(near.size()), i};
    }
    std::sort(load.begin(), load.end());
    for (size_t k = 0; k < load.size(); ++k) order[k] = load[k].second;
    return order;
}

// run_batch_parallel, with thread creation failing once `spawn_limit`
// threads have been started (a test seam; see batch_testing.h).
std::vector<BoxResult> run_batch(const World& world, const std::vector<Box>& boxes, const BoxParams& p,
                                 int32_t n_threads, const BatchPoll* poll, size_t spawn_limit) {
    if (boxes.empty()) return {};
    size_t n_workers = n_threads >= 2 ? static_cast<size_t>(n_threads) : 1;
    n_workers = std::min(n_workers, boxes.size());

    // The hard set depends only on batch-constant data: build it once and
    // let every worker read it.
    const HashSet<int64_t> hard = build_hard_set(world, p.wire_halo, p.via_halo);
    // Likewise the slots with cells off the grid, which every marker census
    // must know of.
    const std::vector<uint32_t> off_grid = off_grid_slots(*world.store, world.grid->nx, world.grid->ny, world.grid->nz);
    World batch_world = world;
    batch_world.off_grid = &off_grid;
    const std::vector<size_t> order = hand_out_order(boxes, p.gc, *world.store);
    std::vector<BoxResult> results(boxes.size());
    SharedBatch shared{&batch_world, &boxes, &p, &hard, &order};
    std::vector<WorkerThread> threads(n_workers);
    std::vector<pthread_t> ids(n_workers);
    for (WorkerThread& t : threads) t.batch = &shared;

    size_t started = 0;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, kWorkerStack);
        for (; rc == 0 && started < n_workers; ++started) {
            if (started >= spawn_limit) {
                rc = EAGAIN;
                break;
            }
            rc = pthread_create(&ids[started], &attr, worker_main, &threads[started]);
            if (rc != 0) break;
        }
        pthread_attr_destroy(&attr);
    }
    std::exception_ptr poll_error;
    watch_workers(shared, started, poll, poll_error);
    for (size_t t = 0; t < started; ++t) pthread_join(ids[t], nullptr);

    if (rc != 0) {
        throw InternalError("failed to spawn thread " + std::to_string(started + 1) + " of " +
                            std::to_string(n_workers) + ": " + std::generic_category().message(rc));
    }
    // Report the failure first in the hand-out order: every box before it
    // runs and succeeds whatever the thread count, and it runs too, so the
    // report does not depend on the thread count.
    const WorkerThread* failed = nullptr;
    for (const WorkerThread& t : threads)
        if (t.error && (!failed || t.error_pos < failed->error_pos)) failed = &t;
    if (failed) std::rethrow_exception(failed->error);
    if (poll_error) std::rethrow_exception(poll_error);
    if (shared.stop.load(std::memory_order_relaxed)) throw BatchStopped();

    for (WorkerThread& t : threads)
        for (auto& [i, r] : t.done) results[i] = std::move(r);
    return results;
}

}  // namespace

std::vector<BoxResult> run_batch_parallel(const World& world, const std::vector<Box>& boxes, const BoxParams& p,
                                          int32_t n_threads, const BatchPoll* poll) {
    return run_batch(world, boxes, p, n_threads, poll, std::numeric_limits<size_t>::max());
}

std::vector<BoxResult> batch_testing::run_batch_parallel_spawn_limited(const World& world,
                                                                       const std::vector<Box>& boxes,
                                                                       const BoxParams& p, int32_t n_threads,
                                                                       size_t spawn_limit) {
    return run_batch(world, boxes, p, n_threads, nullptr, spawn_limit);
}

std::vector<NetRoute> merge_batch(OccMap& occ, const RouteStore& store, const std::vector<Box>& boxes, int32_t gc,
                                  std::vector<BoxResult>&& results) {
    const size_t n = std::min(boxes.size(), results.size());

    // 1. Compose the routes; this may throw (gc = 0, bad_alloc) and touches
    //    nothing shared.
    //    A net's first box composes from its stored route (or from nothing
    //    when it has no slot), each further box from the entry so far.
    //    Routes the workers composed already are taken over as they are.
    HashMap<int32_t, NetRoute> composed;
    NetRoute next;
    std::vector<Cell> scratch;
    for (size_t i = 0; i < n; ++i) {
        BoxResult& r = results[i];
        if (!r.accepted) continue;
        for (NetRoute& br : r.routes) {
            auto [entry, fresh] = composed.try_emplace(br.net);
            if (fresh) {
                entry->net = br.net;
                if (r.routes_composed) {
                    entry->cells = std::move(br.cells);
                    entry->edges = std::move(br.edges);
                } else {
                    compose_with_store(store, br, boxes[i], gc, *entry, scratch);
                }
                continue;
            }
            compose_route(entry->cells, entry->edges, br, boxes[i], gc, next, scratch);
            std::swap(entry->cells, next.cells);
            std::swap(entry->edges, next.edges);
        }
    }
    std::vector<NetRoute> out;
    out.reserve(composed.size());
    composed.for_each([&](int32_t, NetRoute& r) { out.push_back(std::move(r)); });
    std::sort(out.begin(), out.end(), [](const NetRoute& a, const NetRoute& b) { return a.net < b.net; });

    // 2. Fold the accepted deltas into `occ` in box order, all or nothing.
    //    A result that carries no prepared changes is converted here.
    std::vector<OccChanges> converted(n);
    std::vector<const OccChanges*> deltas;
    for (size_t i = 0; i < n; ++i) {
        const BoxResult& r = results[i];
        if (!r.accepted) continue;
        if (r.occ_changes.empty() && !r.occ_delta.empty()) {
            occ_changes_of(r.occ_delta, converted[i]);
            deltas.push_back(&converted[i]);
        } else {
            deltas.push_back(&r.occ_changes);
        }
    }
    occ_merge_changes(occ, deltas);
    return out;
}

}  // namespace qv
