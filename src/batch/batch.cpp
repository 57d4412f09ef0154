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
// How long the calling thread lets finished boxes gather before it takes
// them, while every worker is busy.
constexpr std::chrono::milliseconds kGather{12};

struct SharedBatch {
    const World* world;
    const std::vector<Box>* boxes;
    const BoxParams* params;
    const HashSet<int64_t>* hard;
    const TiledBits* hard_bits;
    const std::vector<size_t>* order;  // box indices in the order they are handed out
    std::vector<BoxResult>* results;   // by box index; each written once, by the worker that ran the box
    const OccMap* merge_into;          // the map the accepted changes are prepared for, or null
    std::atomic<uint64_t> next{0};
    std::atomic<bool> stop{false};  // set by the calling thread: take no further box
    // Finished boxes and ended threads, for the calling thread's watch.
    std::mutex mutex{};
    std::condition_variable cv{};
    std::vector<size_t> finished{};  // boxes whose result is in place, not yet seen by the calling thread
    size_t ended = 0;
    bool wake_on_box = false;  // the calling thread waits for the next finished box
};

// One worker thread's private state; read by the calling thread after join.
struct WorkerThread {
    SharedBatch* batch = nullptr;
    std::exception_ptr error;
    size_t error_pos = kNoBox;  // position in the hand-out order of the box that failed
    // When the thread began and left its loop, and its time in boxes.
    BatchPhases::Clock::time_point began_at{}, ended_at{};
    BatchPhases::Clock::duration busy{};
    SearchStats searches;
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

// Sees finished boxes (their indices) on the calling thread, their results
// in place; false stops the batch.
using TakeBoxes = std::function<bool(const std::vector<size_t>&)>;

// Composes the changed routes of a batch net by net, in box order, from the
// accepted boxes' results as they come in. A net is final once every box
// near its slot has come in (no other box can change it, see
// slots_near_boxes), or, at the latest, when finish() is called after the
// last box. Nets are handed out each once, in no particular order.
class BatchComposer {
public:
    BatchComposer(const RouteStore& store, const std::vector<Box>& boxes, int32_t gc,
                  const std::vector<std::vector<uint32_t>>& near)
        : store_(store), boxes_(boxes), gc_(gc), near_(near), pending_(store.slots(), 0) {
        for (const std::vector<uint32_t>& slots : near_)
            for (uint32_t s : slots)
                if (owns(s)) ++pending_[s];
    }

    // Takes the routes of box i (if accepted) and appends the nets that are
    // final now to `ready`.
    void box_done(size_t i, BoxResult& r, std::vector<NetRoute>& ready) {
        if (r.accepted) {
            for (NetRoute& br : r.routes) parts_[br.net].push_back(Part{i, r.routes_composed, std::move(br)});
            r.routes.clear();
        }
        if (i >= near_.size()) return;
        for (uint32_t s : near_[i]) {
            if (pending_[s] == 0 || --pending_[s] != 0) continue;
            const int32_t net = store_.slot(s).net;
            if (std::vector<Part>* parts = parts_.find(net)) {
                ready.push_back(compose(net, *parts));
                parts_.erase(net);
            }
        }
    }

    // Every box has come in: appends the nets not handed out yet.
    void finish(std::vector<NetRoute>& ready) {
        parts_.for_each([&](int32_t net, std::vector<Part>& parts) { ready.push_back(compose(net, parts)); });
        parts_ = {};
    }

private:
    struct Part {
        size_t box = 0;
        bool composed = false;  // already composed with the stored route (compose_on_store)
        NetRoute route;
    };

    // The slot that the workers read for its net (a net listed in several
    // slots is read from the last one).
    bool owns(uint32_t s) const {
        const size_t* own = store_.find_slot(store_.slot(s).net);
        return own && *own == s;
    }

    // A net's first accepted box composes from its stored route (or from
    // nothing when it has no slot), each further box from the route so far.
    NetRoute compose(int32_t net, std::vector<Part>& parts) {
        std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.box < b.box; });
        NetRoute out;
        out.net = net;
        for (size_t k = 0; k < parts.size(); ++k) {
            Part& part = parts[k];
            const Box& box = boxes_[part.box];
            if (k == 0 && part.composed) {
                out.cells = std::move(part.route.cells);
                out.edges = std::move(part.route.edges);
            } else if (k == 0) {
                compose_with_store(store_, part.route, box, gc_, out, scratch_);
            } else {
                compose_route(out.cells, out.edges, part.route, box, gc_, next_, scratch_);
                std::swap(out.cells, next_.cells);
                std::swap(out.edges, next_.edges);
            }
        }
        return out;
    }

    const RouteStore& store_;
    const std::vector<Box>& boxes_;
    int32_t gc_;
    const std::vector<std::vector<uint32_t>>& near_;
    std::vector<uint32_t> pending_;  // per slot that owns its net: boxes near it not come in yet
    HashMap<int32_t, std::vector<Part>> parts_;
    NetRoute next_;
    std::vector<Cell> scratch_;
};

// Folds the accepted boxes' deltas into `occ` in box order, all or nothing.
// A result whose changes the worker did not prepare is prepared here.
void merge_deltas(OccMap& occ, const std::vector<BoxResult>& results) {
    std::vector<PreparedChanges> prepared(results.size());
    std::vector<const PreparedChanges*> deltas;
    OccChanges flat;
    for (size_t i = 0; i < results.size(); ++i) {
        const BoxResult& r = results[i];
        if (!r.accepted) continue;
        if (r.changes_prepared) {
            deltas.push_back(&r.occ_prepared);
            continue;
        }
        const OccChanges* changes = &r.occ_changes;
        if (r.occ_changes.empty() && !r.occ_delta.empty()) {
            occ_changes_of(r.occ_delta, flat);
            changes = &flat;
        }
        occ_prepare_changes(occ, *changes, prepared[i]);
        deltas.push_back(&prepared[i]);
    }
    occ_merge_prepared(occ, deltas);
}

void sort_by_net(std::vector<NetRoute>& routes) {
    std::sort(routes.begin(), routes.end(), [](const NetRoute& a, const NetRoute& b) { return a.net < b.net; });
}

void* worker_main(void* arg) {
    WorkerThread& t = *static_cast<WorkerThread*>(arg);
    SharedBatch& b = *t.batch;
    using Clock = BatchPhases::Clock;
    t.began_at = Clock::now();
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
            const Clock::time_point box_began = Clock::now();
            BoxResult r = run_box(*b.world, (*b.boxes)[i], *b.params, *b.hard, scratch, b.hard_bits);
            // The merge reads an accepted box's changes in their flat form
            // and a rejected box's not at all, so the map form is freed here,
            // off the calling thread.
            r.occ_delta = LocalOccDelta();
            if (r.accepted) {
                compose_on_store(*b.world->store, (*b.boxes)[i], b.params->gc, r, composed, scratch_cells);
                if (b.merge_into) {
                    occ_prepare_changes(*b.merge_into, r.occ_changes, r.occ_prepared);
                    r.occ_changes = OccChanges();
                    r.changes_prepared = true;
                }
            }
            (*b.results)[i] = std::move(r);
            t.busy += Clock::now() - box_began;
            bool wake = false;
            {
                std::lock_guard<std::mutex> lock(b.mutex);
                b.finished.push_back(i);
                wake = b.wake_on_box;
            }
            if (wake) b.cv.notify_one();
        }
        t.searches = scratch.searches();
    } catch (...) {
        // A failing worker stops; the other threads finish the batch.
        t.error = std::current_exception();
        t.error_pos = pos;
    }
    t.ended_at = Clock::now();
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        ++b.ended;
    }
    b.cv.notify_one();
    return nullptr;
}

// Waits until the `started` workers have ended. Meanwhile it hands every
// finished box to `take` (when given) as soon as its result is in place, and
// calls the poll hook right away and then about every poll->every. Once the
// hook asks to stop or throws, or `take` returns false or throws, the workers
// take no further box, nothing more is taken and the wait goes on for the
// threads alone; `stopped` tells which.
void watch_workers(SharedBatch& b, size_t started, const BatchPoll* poll, const TakeBoxes* take, bool& stopped,
                   std::exception_ptr& error) {
    const bool polling = poll && poll->stop_requested;
    if (!polling && !take) return;
    using Clock = std::chrono::steady_clock;
    Clock::time_point next_poll = Clock::now();
    std::vector<size_t> taken;
    std::unique_lock<std::mutex> lock(b.mutex);
    for (;;) {
        // A worker publishes its last box before it counts as ended, so
        // once all have ended, every box is in `taken` now.
        const bool all_ended = b.ended == started;
        if (take) taken.swap(b.finished);
        lock.unlock();
        try {
            if (take && !stopped && !taken.empty() && !(*take)(taken)) stopped = true;
            if (polling && !stopped && Clock::now() >= next_poll) {
                stopped = poll->stop_requested();
                next_poll = Clock::now() + poll->every;
            }
        } catch (...) {
            error = std::current_exception();
            stopped = true;
        }
        taken.clear();
        if (stopped) b.stop.store(true, std::memory_order_relaxed);
        if (all_ended) return;
        lock.lock();
        const auto ended = [&] { return b.ended == started; };
        if (stopped) {
            b.cv.wait(lock, ended);
            continue;
        }
        // While every worker is busy, let finished boxes gather for a while:
        // the calling thread's caches go cold while it sleeps, so one round
        // over several boxes costs much less than a round per box. Once a
        // worker has ended, a core is free and the batch is near its end:
        // each box is taken as soon as it is in place, so that little is
        // left for after the last one.
        const Clock::time_point gathered = Clock::now() + kGather;
        b.cv.wait_until(lock, polling ? std::min(gathered, next_poll) : gathered, [&] { return b.ended > 0; });
        const auto wake = [&] { return ended() || !b.finished.empty(); };
        b.wake_on_box = true;
        if (polling)
            b.cv.wait_until(lock, next_poll, wake);
        else
            b.cv.wait(lock, wake);
        b.wake_on_box = false;
    }
}

// For every box, the ascending slots of the stored routes near it (from the
// store's index): a superset of the slots with a cell in the box, and so of
// the nets the box can change. Empty lists for gc < 1, where the box has no
// cell rectangle.
std::vector<std::vector<uint32_t>> slots_near_boxes(const std::vector<Box>& boxes, int32_t gc,
                                                    const RouteStore& store) {
    std::vector<std::vector<uint32_t>> near(boxes.size());
    if (gc < 1) return near;
    for (size_t i = 0; i < boxes.size(); ++i) store.index().slots_near(box_cells(boxes[i], gc), near[i]);
    return near;
}

// Boxes are handed out busiest first, so that the last boxes of a batch are
// short ones and no thread is left with a long box while the others idle.
// The estimate is the number of stored nets near the box; results are placed
// by box index, so the order changes no result.
std::vector<size_t> hand_out_order(const std::vector<std::vector<uint32_t>>& near) {
    std::vector<size_t> order(near.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    if (near.size() < 2) return order;
    std::vector<std::pair<int64_t, size_t>> load(near.size());
    for (size_t i = 0; i < near.size(); ++i) load[i] = {-static_cast<int64_t>(near[i].size()), i};
    std::sort(load.begin(), load.end());
    for (size_t k = 0; k < load.size(); ++k) order[k] = load[k].second;
    return order;
}

// run_batch_parallel, with thread creation failing once `spawn_limit`
// threads have been started (a test seam; see batch_testing.h).
// `near` is slots_near_boxes of the batch; `take` (optional) sees each
// finished box on the calling thread (see watch_workers).
// `results` receives the results by box index; with `merge_into`, the
// workers prepare the accepted changes for the merge into that map, which
// must be world.occ's. With `phases`, sets its spawning, first_began,
// started, first_ended and last_ended points and boxes_busy.
void run_batch(const World& world, const std::vector<Box>& boxes, const BoxParams& p, int32_t n_threads,
               const BatchPoll* poll, size_t spawn_limit, const std::vector<std::vector<uint32_t>>& near,
               const TakeBoxes* take, const OccMap* merge_into, std::vector<BoxResult>& results,
               BatchPhases* phases) {
    results.clear();
    if (boxes.empty()) return;
    size_t n_workers = n_threads >= 2 ? static_cast<size_t>(n_threads) : 1;
    n_workers = std::min(n_workers, boxes.size());

    // The hard set depends only on batch-constant data: build it once and
    // let every worker read it, with its bits for the searches.
    const HashSet<int64_t> hard = build_hard_set(world, p.wire_halo, p.via_halo);
    const TiledBits hard_bits = build_hard_bits(*world.grid, hard);
    // Likewise the slots with cells off the grid, which every marker census
    // must know of.
    const std::vector<uint32_t> off_grid = off_grid_slots(*world.store, world.grid->nx, world.grid->ny, world.grid->nz);
    World batch_world = world;
    batch_world.off_grid = &off_grid;
    const std::vector<size_t> order = hand_out_order(near);
    results.resize(boxes.size());
    SharedBatch shared{&batch_world, &boxes, &p, &hard, &hard_bits, &order, &results, merge_into};
    std::vector<WorkerThread> threads(n_workers);
    std::vector<pthread_t> ids(n_workers);
    for (WorkerThread& t : threads) t.batch = &shared;

    size_t started = 0;
    if (phases) phases->spawning = BatchPhases::Clock::now();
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
    if (phases) phases->started = BatchPhases::Clock::now();
    std::exception_ptr watch_error;
    bool stopped = false;
    watch_workers(shared, started, poll, take, stopped, watch_error);
    for (size_t t = 0; t < started; ++t) pthread_join(ids[t], nullptr);
    if (phases && started > 0) {
        phases->first_began = threads[0].began_at;
        phases->first_ended = phases->last_ended = threads[0].ended_at;
        phases->boxes_busy = {};
        phases->searches = {};
        for (size_t t = 0; t < started; ++t) {
            phases->searches += threads[t].searches;
            phases->first_began = std::min(phases->first_began, threads[t].began_at);
            phases->first_ended = std::min(phases->first_ended, threads[t].ended_at);
            phases->last_ended = std::max(phases->last_ended, threads[t].ended_at);
            phases->boxes_busy += threads[t].busy;
        }
    }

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
    if (watch_error) std::rethrow_exception(watch_error);
    if (stopped) throw BatchStopped();
    // Boxes not seen by `take` yet (all of them without a watch), in box
    // order.
    if (take) {
        std::vector<size_t>& rest = shared.finished;
        std::sort(rest.begin(), rest.end());
        if (!rest.empty() && !(*take)(rest)) throw BatchStopped();
    }
}

}  // namespace

std::vector<BoxResult> run_batch_parallel(const World& world, const std::vector<Box>& boxes, const BoxParams& p,
                                          int32_t n_threads, const BatchPoll* poll) {
    std::vector<BoxResult> results;
    run_batch(world, boxes, p, n_threads, poll, std::numeric_limits<size_t>::max(),
              slots_near_boxes(boxes, p.gc, *world.store), nullptr, nullptr, results,
              nullptr);
    return results;
}

std::vector<BoxResult> batch_testing::run_batch_parallel_spawn_limited(const World& world,
                                                                       const std::vector<Box>& boxes,
                                                                       const BoxParams& p, int32_t n_threads,
                                                                       size_t spawn_limit) {
    std::vector<BoxResult> results;
    run_batch(world, boxes, p, n_threads, nullptr, spawn_limit, slots_near_boxes(boxes, p.gc, *world.store), nullptr,
              nullptr, results, nullptr);
    return results;
}

std::vector<NetRoute> route_batch(OccMap& occ, const World& world, const std::vector<Box>& boxes,
                                  const BoxParams& p, int32_t n_threads, const BatchPoll* poll,
                                  const RoutesFinal* routes_final, BatchPhases* phases) {
    const auto stamp = [phases](BatchPhases::Clock::time_point BatchPhases::*point) {
        if (phases) phases->*point = BatchPhases::Clock::now();
    };
    stamp(&BatchPhases::entry);
    if (boxes.empty()) {
        if (phases) {
            const BatchPhases::Clock::time_point t = phases->entry;
            *phases = BatchPhases{t, t, t, t, t, t, t, t, t, {}, {}};
        }
        return {};
    }
    const std::vector<std::vector<uint32_t>> near = slots_near_boxes(boxes, p.gc, *world.store);
    BatchComposer composer(*world.store, boxes, p.gc, near);
    const RoutesFinal* hook = routes_final && *routes_final ? routes_final : nullptr;
    std::vector<NetRoute> ready, out;
    std::vector<BoxResult> results;
    const auto deliver = [&](bool last) {
        bool go_on = true;
        if (!hook) {
            for (NetRoute& r : ready) out.push_back(std::move(r));
        } else if (!ready.empty() || last) {
            go_on = (*hook)(ready, last);
        }
        ready.clear();
        return go_on;
    };
    const TakeBoxes take = [&](const std::vector<size_t>& done) {
        for (size_t i : done) composer.box_done(i, results[i], ready);
        return deliver(false);
    };
    // The workers prepare their changes against the map they read, which
    // is the one merged into here as a rule.
    const OccMap* merge_into = world.occ && &world.occ->map == &occ ? &occ : nullptr;
    run_batch(world, boxes, p, n_threads, poll, std::numeric_limits<size_t>::max(), near, &take, merge_into,
              results, phases);
    composer.finish(ready);
    if (!deliver(true)) throw BatchStopped();
    stamp(&BatchPhases::routes_done);
    merge_deltas(occ, results);
    stamp(&BatchPhases::merged);
    results = std::vector<BoxResult>();
    sort_by_net(out);
    stamp(&BatchPhases::returned);
    return out;
}

std::vector<NetRoute> merge_batch(OccMap& occ, const RouteStore& store, const std::vector<Box>& boxes, int32_t gc,
                                  std::vector<BoxResult>&& results) {
    const size_t n = std::min(boxes.size(), results.size());
    results.resize(n);
    // Compose first: this may throw (gc = 0, bad_alloc) and touches nothing
    // shared. Without the near lists no net is final before finish().
    const std::vector<std::vector<uint32_t>> near;
    BatchComposer composer(store, boxes, gc, near);
    std::vector<NetRoute> out;
    for (size_t i = 0; i < n; ++i) composer.box_done(i, results[i], out);
    composer.finish(out);
    sort_by_net(out);
    merge_deltas(occ, results);
    return out;
}

}  // namespace qv
