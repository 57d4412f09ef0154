// Docstrings of the Grid methods: a text signature line, "--", a blank line and
// the description. Python derives inspect.signature from the first line.
#pragma once

namespace qv::py {

// Holds the help text of the Grid type and its methods as constant character arrays; nothing here
// runs. Python finds a signature only when the text starts with the function's own name and an
// opening parenthesis, and it ends the signature at the ")", "--" and blank line sequence.
// Argument binding goes by the parameter tables in module.cpp, so a name or position changed there
// has to change here too, or the displayed signature misleads callers.
inline constexpr const char BOX_MAZE_DOC[] =
    "box_maze($self, net, starts, goals, hard, route_shape, marker_pos, fixed, gg_drc, gg_marker, gg_fixed, corridor, gc, use_occ)\n"
    "--\n"
    "\n"
    "A* search (goal-distance heuristic) for one net's path from `starts` to\n"
    "`goals` inside the gcell `corridor`. Returns the cell path\n"
    "[(ix,iy,layer),...] or None. There is no via_halo argument on purpose: a\n"
    "move carries no halo, it is priced by its target cell and, for a via, by\n"
    "the via rule's `extra`.";

// The new occupancy is built aside and moved in at the end, so a failed call keeps the old one.
inline constexpr const char OCC_INIT_DOC[] =
    "occ_init($self, nets, wire_halo, via_halo)\n"
    "--\n"
    "\n"
    "(Re)initialize occ from scratch: clear it, set the halos, add every net's\n"
    "footprint. Called once after initial routing (occ then tracks the global\n"
    "signal routes; the parallel worker reads it + a local signed-delta and\n"
    "merges accepted deltas via occ_merge_local). nets = [(net_id, cells, via)].";

// Addition makes the map's iteration order irrelevant. Different signatures prove that two states
// differ, but equal ones do not prove them equal, since distinct sums can wrap to the same value.
inline constexpr const char OCC_SIGNATURE_DOC[] =
    "occ_signature($self)\n"
    "--\n"
    "\n"
    "Order-independent signature of the current occ (sum of per-(cell,net,count)\n"
    "contributions, wrapping). Two occ states with the same (cell,net)->count\n"
    "map give the same value -> a cheap drift guard: an incrementally maintained\n"
    "occ must equal a fresh occ_init from the same routes.";

// Markers come from the `nets` argument, not from the stored routes; of the Grid only nx and ny
// are read.
inline constexpr const char FLEXGC_DOC[] =
    "flexgc($self, nets, wire_halo, via_halo, region, prl_halo, prl_len, vertical)\n"
    "--\n"
    "\n"
    "Design-rule markers of a set of routes: cover-based short/spacing markers\n"
    "(a cell where >=2 nets' halo footprints overlap) + parallel-run-length\n"
    "spacing markers. `nets` = (net_id, route_cells, via_cells) in routes-dict\n"
    "order, which fixes the first-touch order of the result. Delegates to\n"
    "`flexgc_core`, the engine the box workers run too.";

// The exclusive borrow is taken before `nets` is converted, so an item that calls back into the
// same Grid during conversion gets a RuntimeError.
inline constexpr const char ROUTES_INIT_DOC[] =
    "routes_init($self, nets)\n"
    "--\n"
    "\n"
    "(Re)load the global routes into the native store, in routes-dict order\n"
    "(signal AND supply -- the marker check covers every net). `nets` = (net_id,\n"
    "route_cells, edges). A net's slot is fixed here; later `routes_update`\n"
    "mutates it in place, so the marker engine's owner/cover first-touch order\n"
    "stays equal to the flow's routes-dict order (its one order-dependent input).";

// route_boxes merges into occ but leaves the store alone, so the two disagree until its returned
// entries have been applied here.
inline constexpr const char ROUTES_UPDATE_DOC[] =
    "routes_update($self, net, cells, edges)\n"
    "--\n"
    "\n"
    "Replace one net's stored route+edges in place (the net keeps its slot, so\n"
    "order is preserved). Called after a worker box commits a global change.";

// Termsets, supply, obstacles and ranks share one constants object, which route_boxes hands to its
// workers.
inline constexpr const char SET_TERMSETS_DOC[] =
    "set_termsets($self, termsets)\n"
    "--\n"
    "\n"
    "Set the constant per-net terminal cell-sets (net id -> list of terminal\n"
    "cell sets), used by the worker's extract_box reroute targets. Set once.";

inline constexpr const char SET_WORKER_CONSTS_DOC[] =
    "set_worker_consts($self, supply, obstacles)\n"
    "--\n"
    "\n"
    "Set the supply net ids (hard keep-outs, never ripped) + global obstacle\n"
    "cells. Set once before the schedule.";

inline constexpr const char SET_NAME_RANK_DOC[] =
    "set_name_rank($self, ranks)\n"
    "--\n"
    "\n"
    "Set net id -> NAME-sorted rank (the worker queue order key). Set once.";

// An empty `boxes` returns an empty list at once. With 6 boxes, `n_threads` 0 runs as 1 and 16
// runs as 6. The exclusive borrow lasts while the interpreter lock is released, so another
// thread's borrowing call on this Grid fails instead of waiting.
inline constexpr const char ROUTE_BOXES_DOC[] =
    "route_boxes($self, boxes, gc, wire_halo, via_halo, ripup_all, maze_end_iter, gg_drc, gg_marker, gg_fixed, marker_decay, prl_halo, prl_len, vertical, n_threads)\n"
    "--\n"
    "\n"
    "Run one checkerboard batch of boxes in parallel (the boxes are region-\n"
    "disjoint including their design-rule halo, so they read the shared grid and\n"
    "the global occ read-only without interfering), then merge each box's occ\n"
    "delta and in-box route portion serially, in the given box order, so the\n"
    "outcome is the same for every `n_threads`. `n_threads` is chosen by the\n"
    "caller (for example os.cpu_count()) and clamped to [1, batch size].\n"
    "Returns the composed per-net result [(net, cells, edges), ...]; the caller\n"
    "applies it to the store with routes_update. `boxes` = [(gx0,gy0,gx1,gy1), ...].";

// There is no $self because this signature describes calling the type, before an instance exists.
inline constexpr const char GRID_DOC[] = "Grid(nx, ny, nz, blocked, pad_owner, via_blocked, via_index)\n--\n\n";

}  // namespace qv::py
