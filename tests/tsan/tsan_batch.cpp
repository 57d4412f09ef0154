// Runs generated batches on several worker threads and checks each result
// against the one-thread run; built by the QV_TSAN CMake option (-fsanitize=thread).
#include <cstdio>

#include "batch/batch.h"
#include "batch_design.h"

namespace {

// Each call rebuilds the design from its seed, so no map or store carries over from an earlier run
// and only the thread count differs between runs of one seed.
qvtest::BatchOutcome run(uint32_t seed, int32_t n_threads, size_t& accepted) {
    qvtest::BatchDesign d = qvtest::make_batch_design(seed);
    std::vector<qv::BoxResult> results = qv::run_batch_parallel(d.world(), d.boxes, d.params, n_threads);
    // Must be summed before the merge, which takes results by move.
    accepted = 0;
    for (const qv::BoxResult& r : results) accepted += r.accepted;
    qvtest::BatchOutcome o;
    o.routes = qv::merge_batch(d.occ.map, d.store, d.boxes, d.params.gc, std::move(results));
    // Signature and size are read after merge_batch, so they describe the map as the merge leaves
    // it.
    o.occ_sig = qv::occ_signature(d.occ.map);
    o.occ_cells = d.occ.map.size();
    return o;
}

}  // namespace

int main() {
    int failures = 0;
    for (uint32_t seed : {3u, 11u, 29u}) {
        size_t accepted = 0;
        const qvtest::BatchOutcome ref = run(seed, 1, accepted);
        for (int32_t t : {2, 4, 8}) {
            size_t a = 0;
            // The accepted count in a is dropped; only the outcomes decide a mismatch.
            if (!qvtest::same_outcome(run(seed, t, a), ref)) {
                std::printf("seed %u: %d threads differ from 1 thread\n", seed, t);
                // Counting on instead of stopping reports every differing pair, at most 9 from 3
                // seeds and 3 thread counts.
                ++failures;
            }
        }
        std::printf("seed %u: %zu accepted boxes, %zu nets returned\n", seed, accepted, ref.routes.size());
    }
    std::printf(failures ? "FAILED\n" : "ok\n");
    return failures ? 1 : 0;
}
