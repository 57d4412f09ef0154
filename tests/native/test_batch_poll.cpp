// The poll hook of run_batch_parallel: a hook that never stops changes no
// result; one that stops, or throws, ends the batch without a result.
#include <stdexcept>
#include <string>

#include "batch/batch.h"
#include "batch_design.h"
#include "check.h"

using namespace qv;

namespace {

enum class Hook { never_stops, stops, throws };

struct Outcome {
    std::string ended;  // "results", "stopped" or the text of the exception
    qvtest::BatchOutcome batch;
    int calls = 0;
};

Outcome run_with_hook(Hook hook, int32_t n_threads) {
    qvtest::BatchDesign d = qvtest::make_batch_design(11);
    Outcome o;
    BatchPoll poll{[&] {
                       ++o.calls;
                       if (hook == Hook::throws) throw std::runtime_error("hook failed");
                       return hook == Hook::stops;
                   },
                   std::chrono::milliseconds(1)};
    try {
        std::vector<BoxResult> results = run_batch_parallel(d.world(), d.boxes, d.params, n_threads, &poll);
        o.ended = "results";
        o.batch.routes = merge_batch(d.occ.map, d.store, d.boxes, d.params.gc, std::move(results));
    } catch (const BatchStopped&) {
        o.ended = "stopped";
    } catch (const std::runtime_error& e) {
        o.ended = e.what();
    }
    o.batch.occ_sig = occ_signature(d.occ.map);
    o.batch.occ_cells = d.occ.map.size();
    return o;
}

}  // namespace

TEST(batch_poll_hook_stops_the_batch_or_changes_nothing) {
    qvtest::BatchDesign ref_design = qvtest::make_batch_design(11);
    const uint64_t untouched = occ_signature(ref_design.occ.map);
    qvtest::BatchOutcome ref;
    ref.routes = merge_batch(ref_design.occ.map, ref_design.store, ref_design.boxes, ref_design.params.gc,
                             run_batch_parallel(ref_design.world(), ref_design.boxes, ref_design.params, 1));
    ref.occ_sig = occ_signature(ref_design.occ.map);
    ref.occ_cells = ref_design.occ.map.size();
    CHECK(ref.occ_sig != untouched);  // the batch must change occ for the comparison to mean something

    for (int32_t t : {1, 4}) {
        const Outcome quiet = run_with_hook(Hook::never_stops, t);
        CHECK_EQ(quiet.ended, std::string("results"));
        CHECK(qvtest::same_outcome(quiet.batch, ref));
        CHECK(quiet.calls >= 1);

        // A hook that asks to stop, or throws, is not asked again.
        const Outcome stopped = run_with_hook(Hook::stops, t);
        CHECK_EQ(stopped.ended, std::string("stopped"));
        CHECK_EQ(stopped.calls, 1);

        const Outcome failed = run_with_hook(Hook::throws, t);
        CHECK_EQ(failed.ended, std::string("hook failed"));
        CHECK_EQ(failed.calls, 1);
    }
}
