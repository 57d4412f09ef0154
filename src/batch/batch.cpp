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

void* worker_main(void* arg) {
    WorkerThread& t = *static_cast<WorkerThread*>(arg);
    SharedBatch& b = *t.batch;
    size_t pos = kNoBox;
    try {
        WorkerScratch scratch;
        const uint64_t n = b.boxes->size();
        while (!b.stop.load(std::memory_order_relaxed)) {
            uint64_t k = b.next.fetch_add(1, std::memory_order_relaxed);
            if (k >= n) break;
            pos = static_cast<size_t>(k);
            const size_t i = (*b.order)[pos];
            BoxResult r = run_box(*b.world, (*b.boxes)[i], *b.params, *b.hard, scratch);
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
// The estimate is the number of stored nets whose bounding box meets the box;
// results are placed by box index, so the order changes no result.
std::vector<size_t> hand_out_order(const std::vector<Box>& boxes, int32_t gc, const StoreReach& reach) {
    std::vector<size_t> order(boxes.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    // The estimate is a cheap pass; past this size it would cost more than it saves.
    if (boxes.size() < 2 || static_cast<double>(boxes.size()) * static_cast<double>(reach.slots.size()) > 2e7)
        return order;
    std::vector<std::pair<int64_t, size_t>> load(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        const Box& b = boxes[i];
        const int64_t x0 = int64_t{b.gx0} * gc, y0 = int64_t{b.gy0} * gc;
        const int64_t x1 = (int64_t{b.gx1} + 1) * gc - 1, y1 = (int64_t{b.gy1} + 1) * gc - 1;
        int64_t nets = 0;
        for (const StoreReach::Extent& e : reach.slots)
            nets += e.x0 <= x1 && x0 <= e.x1 && e.y0 <= y1 && y0 <= e.y1;
        load[i] = {-nets, i};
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
    // Likewise the extents of the stored routes, which let every marker check
    // pass over the nets far from its box.
    const StoreReach reach = build_store_reach(*world.grid, *world.store, p.vertical);
    World batch_world = world;
    batch_world.reach = &reach;
    const std::vector<size_t> order = hand_out_order(boxes, p.gc, reach);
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

namespace {

bool edge_leaves(const Edge& e, const Box& b, int32_t gc) { return !in_box(e.a, b, gc) || !in_box(e.b, b, gc); }

// Replaces `route` by its part outside the box plus the worker's in-box part.
void compose(NetRoute& route, const BoxRoute& r, const Box& b, int32_t gc) {
    std::vector<Cell> cells;
    cells.reserve(route.cells.size() + r.cells.size());
    for (const Cell& c : route.cells)
        if (!in_box(c, b, gc)) cells.push_back(c);
    for (const Cell& c : r.cells)
        if (in_box(c, b, gc)) cells.push_back(c);
    std::sort(cells.begin(), cells.end(), cell_less);
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());

    std::vector<Edge> edges;
    edges.reserve(route.edges.size() + r.edges.size());
    for (const Edge& e : route.edges)
        if (edge_leaves(e, b, gc)) edges.push_back(e);
    for (const Edge& e : r.edges)
        if (!edge_leaves(e, b, gc)) edges.push_back(e);
    route.cells = std::move(cells);
    route.edges = std::move(edges);
}

}  // namespace

std::vector<NetRoute> merge_batch(OccMap& occ, const RouteStore& store, const std::vector<Box>& boxes, int32_t gc,
                                  std::vector<BoxResult>&& results) {
    const size_t n = std::min(boxes.size(), results.size());

    // 1. Compose the routes; this may throw (gc = 0, bad_alloc) and touches
    //    nothing shared.
    HashMap<int32_t, NetRoute> composed;
    for (size_t i = 0; i < n; ++i) {
        const BoxResult& r = results[i];
        if (!r.accepted) continue;
        for (const BoxRoute& br : r.routes) {
            auto [entry, fresh] = composed.try_emplace(br.net);
            if (fresh) {
                entry->net = br.net;
                if (const size_t* s = store.find_slot(br.net)) {
                    entry->cells = store.route_cells[*s];
                    entry->edges = store.edges[*s];
                }
            }
            compose(*entry, br, boxes[i], gc);
        }
    }
    std::vector<NetRoute> out;
    out.reserve(composed.size());
    composed.for_each([&](int32_t, NetRoute& r) { out.push_back(std::move(r)); });
    std::sort(out.begin(), out.end(), [](const NetRoute& a, const NetRoute& b) { return a.net < b.net; });

    // 2. Fold the accepted deltas into `occ` in box order, all or nothing.
    std::vector<const LocalOccDelta*> deltas;
    for (size_t i = 0; i < n; ++i)
        if (results[i].accepted) deltas.push_back(&results[i].occ_delta);
    occ_merge_batch(occ, deltas);
    return out;
}

}  // namespace qv
