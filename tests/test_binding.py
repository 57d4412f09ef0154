"""Module entry, the Grid type, argument binding, borrowing and conversions."""
import importlib
import inspect
import operator
import sys
import threading

import numpy as np
import pytest

import quorl_vozovid
from quorl_vozovid import Grid

from conftest import empty_grid

METHODS = {
    "box_maze": "net, starts, goals, hard, route_shape, marker_pos, fixed, gg_drc, gg_marker, gg_fixed, corridor, gc, use_occ",
    "occ_init": "nets, wire_halo, via_halo",
    "occ_signature": "",
    "flexgc": "nets, wire_halo, via_halo, region, prl_halo, prl_len, vertical",
    "routes_init": "nets",
    "routes_update": "net, cells, edges",
    "set_termsets": "termsets",
    "set_worker_consts": "supply, obstacles",
    "set_name_rank": "ranks",
    "route_boxes": "boxes, gc, wire_halo, via_halo, ripup_all, maze_end_iter, gg_drc, gg_marker, gg_fixed, marker_decay, prl_halo, prl_len, vertical, n_threads",
}

# Arguments that convert cleanly for every method (route_boxes with an empty batch).
GOOD = {
    "occ_init": ([], 1, 1),
    "flexgc": ([], 0, 0, None, 0, 0, []),
    "routes_init": ([],),
    "routes_update": (1, [], []),
    "set_termsets": ([],),
    "set_worker_consts": ([], []),
    "set_name_rank": ([],),
    "route_boxes": ([], 8, 1, 1, False, 3, 1.0, 1.0, 1.0, 0.5, 2, 4, [False], 2),
}


class TestModule:
    def test_module_attributes(self):
        assert quorl_vozovid.__all__ == ["Grid"]
        assert quorl_vozovid.__doc__ == ""
        assert {k for k in vars(quorl_vozovid) if not k.startswith("__")} == {"Grid"}
        assert Grid.__module__ == "builtins"
        assert Grid.__qualname__ == "Grid"
        assert Grid.__text_signature__ == "(nx, ny, nz, blocked, pad_owner, via_blocked, via_index)"

    def test_second_import_is_the_same_object(self):
        first = sys.modules.pop("quorl_vozovid")
        try:
            again = importlib.import_module("quorl_vozovid")
            assert again is first
            assert importlib.reload(again) is first
            assert again.__all__ == ["Grid"]
        finally:
            sys.modules["quorl_vozovid"] = first

    def test_methods_in_table_order_with_text_signatures(self):
        names = [k for k in vars(Grid) if not k.startswith("_")]
        assert names == list(METHODS)
        for name, params in METHODS.items():
            method = getattr(Grid, name)
            assert method.__text_signature__ == "($self" + (", " + params if params else "") + ")"
            assert method.__doc__.splitlines()[0] != ""
            sig = inspect.signature(method)
            assert [p for p in sig.parameters][1:] == [p for p in params.split(", ") if p]

    def test_docstring_text(self):
        assert Grid.set_name_rank.__doc__ == (
            "Set net id -> NAME-sorted rank (the worker queue order key). Set once."
        )
        assert Grid.routes_update.__doc__.startswith("Replace one net's stored route+edges in place")

    def test_internal_error_derives_directly_from_base_exception(self, internal_error):
        assert internal_error.__bases__ == (BaseException,)
        assert not issubclass(internal_error, Exception)
        with pytest.raises(internal_error, match="^capacity overflow$"):
            Grid(1000, 1000, -1, [], [], [], [])


class TestBinding:
    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda g: g.occ_init([], 1), "Grid.occ_init() missing 1 required positional argument: 'via_halo'"),
            (lambda g: g.occ_init([]), "Grid.occ_init() missing 2 required positional arguments: 'wire_halo' and 'via_halo'"),
            (
                lambda g: g.route_boxes([]),
                "Grid.route_boxes() missing 13 required positional arguments: 'gc', 'wire_halo', 'via_halo', "
                "'ripup_all', 'maze_end_iter', 'gg_drc', 'gg_marker', 'gg_fixed', 'marker_decay', 'prl_halo', "
                "'prl_len', 'vertical', and 'n_threads'",
            ),
            (lambda g: g.routes_init([], []), "Grid.routes_init() takes 1 positional arguments but 2 were given"),
            (lambda g: g.set_name_rank(), "Grid.set_name_rank() missing 1 required positional argument: 'ranks'"),
            (lambda g: g.routes_update(1, [], [], 4), "Grid.routes_update() takes 3 positional arguments but 4 were given"),
            (lambda g: g.routes_init(nets=[], net=1), "Grid.routes_init() got an unexpected keyword argument 'net'"),
            (lambda g: g.routes_init([], nets=[]), "Grid.routes_init() got multiple values for argument 'nets'"),
            # too many positionals is reported before any keyword is looked at
            (lambda g: g.routes_init([], [], bogus=1), "Grid.routes_init() takes 1 positional arguments but 2 were given"),
            # the first offending keyword ends binding
            (lambda g: g.occ_init([], bad=1, nets=[]), "Grid.occ_init() got an unexpected keyword argument 'bad'"),
            (lambda g: Grid(1, 2, 3, [], [], [], [], 8), "Grid.__new__() takes 7 positional arguments but 8 were given"),
            (lambda g: Grid(1, nx=1), "Grid.__new__() got multiple values for argument 'nx'"),
            (
                lambda g: Grid(1, 2, 3, [], []),
                "Grid.__new__() missing 2 required positional arguments: 'via_blocked' and 'via_index'",
            ),
            (lambda g: Grid(), "Grid.__new__() missing 7 required positional arguments: 'nx', 'ny', 'nz', "
             "'blocked', 'pad_owner', 'via_blocked', and 'via_index'"),
        ],
    )
    def test_binding_errors(self, call, message):
        with pytest.raises(TypeError) as exc:
            call(empty_grid())
        assert str(exc.value) == message

    def test_occ_signature_takes_no_arguments(self):
        with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
            empty_grid().occ_signature(1)

    def test_keyword_and_positional_forms_agree(self):
        nets = [(1, [(2, 2, 0), (3, 2, 0)], [(3, 2, 0)]), (2, [(0, 0, 0)], [])]
        a, b = empty_grid(), empty_grid()
        a.occ_init(nets, 1, 2)
        b.occ_init(via_halo=2, nets=nets, wire_halo=1)
        assert a.occ_signature() == b.occ_signature() != 0
        c = Grid(ny=5, nz=1, nx=5, via_index=[], via_blocked=[], pad_owner=[], blocked=[])
        c.occ_init(nets, 1, 2)
        assert c.occ_signature() == a.occ_signature()


class RaisingLen:
    """A sequence whose __len__ raises but which iterates correctly."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        return self.items[i]


class TypeErrorWithCause:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise TypeError("inner failure") from KeyError("root cause")


class OtherErrorSeq:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise KeyError("from iteration")


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class TestConversions:
    @pytest.mark.parametrize(
        "method, pos, value, exc, message",
        [
            ("routes_update", 1, [[1, 2, 3]], TypeError, "argument 'cells': 'list' object cannot be cast as 'tuple'"),
            ("routes_update", 1, [(1, 2)], ValueError, "expected tuple of length 3, but got tuple of length 2"),
            ("routes_update", 1, [(1, 2, 3, 4)], ValueError, "expected tuple of length 3, but got tuple of length 4"),
            ("routes_update", 2, [((1, 2, 3),)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
            ("routes_update", 2, [[(1, 2, 3), (1, 2, 3)]], TypeError, "argument 'edges': 'list' object cannot be cast as 'tuple'"),
            ("routes_update", 0, 1.5, TypeError, "argument 'net': 'float' object cannot be interpreted as an integer"),
            ("routes_update", 0, "7", TypeError, "argument 'net': 'str' object cannot be interpreted as an integer"),
            ("routes_update", 0, 2**31, OverflowError, "Python int too large to convert to C long"),
            ("routes_update", 0, -(2**31) - 1, OverflowError, "Python int too large to convert to C long"),
            ("routes_update", 0, 2**70, OverflowError, "Python int too large to convert to C long"),
            ("routes_update", 1, [(1, 2**31, 3)], OverflowError, "Python int too large to convert to C long"),
            ("set_worker_consts", 0, "abc", TypeError, "argument 'supply': a str cannot be converted to a sequence"),
            ("set_worker_consts", 1, {(1, 2, 3)}, TypeError, "argument 'obstacles': 'set' object cannot be cast as 'Sequence'"),
            ("set_worker_consts", 1, {1: 2}, TypeError, "argument 'obstacles': 'dict' object cannot be cast as 'Sequence'"),
            ("set_worker_consts", 1, (c for c in []), TypeError, "argument 'obstacles': 'generator' object cannot be cast as 'Sequence'"),
            ("set_worker_consts", 1, 5, TypeError, "argument 'obstacles': 'int' object cannot be cast as 'Sequence'"),
            ("occ_init", 0, [[1, [], []]], TypeError, "argument 'nets': 'list' object cannot be cast as 'tuple'"),
            ("occ_init", 0, [(1, "ab", [])], TypeError, "argument 'nets': a str cannot be converted to a sequence"),
            ("set_termsets", 0, [(4, ["ab"])], TypeError, "argument 'termsets': a str cannot be converted to a sequence"),
            ("set_name_rank", 0, [(1, 2, 3)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
            ("flexgc", 3, [0, 0, 5, 5], TypeError, "argument 'region': 'list' object cannot be cast as 'tuple'"),
            ("flexgc", 3, (0, 0, 5), ValueError, "expected tuple of length 4, but got tuple of length 3"),
            ("flexgc", 6, [1], TypeError, "argument 'vertical': 'int' object cannot be cast as 'bool'"),
            ("route_boxes", 4, 1, TypeError, "argument 'ripup_all': 'int' object cannot be cast as 'bool'"),
            ("route_boxes", 4, None, TypeError, "argument 'ripup_all': 'NoneType' object cannot be cast as 'bool'"),
            ("route_boxes", 6, "x", TypeError, "argument 'gg_drc': must be real number, not str"),
            ("route_boxes", 0, [[0, 0, 1, 1]], TypeError, "argument 'boxes': 'list' object cannot be cast as 'tuple'"),
            ("route_boxes", 12, "ab", TypeError, "argument 'vertical': a str cannot be converted to a sequence"),
        ],
    )
    def test_conversion_errors(self, method, pos, value, exc, message):
        args = list(GOOD[method])
        args[pos] = value
        with pytest.raises(exc) as e:
            getattr(empty_grid(), method)(*args)
        assert type(e.value) is exc
        assert str(e.value) == message

    def test_parameters_convert_in_order(self):
        # The first failing parameter is reported, even when later ones are worse.
        with pytest.raises(ValueError, match="length 2"):
            empty_grid().routes_update(1, [(1, 2)], "not edges")
        with pytest.raises(TypeError, match="^argument 'net'"):
            empty_grid().routes_update(None, [(1, 2)], [])

    @pytest.mark.parametrize(
        "value",
        [True, False, np.bool_(True), np.bool_(False)],
    )
    def test_bool_accepts_bool_and_numpy_bool(self, value):
        args = list(GOOD["route_boxes"])
        args[4] = value
        args[12] = [value, value]
        assert empty_grid().route_boxes(*args) == []

    def test_numpy_int_and_index_objects_are_ints(self):
        g = empty_grid()
        g.occ_init([(np.int64(3), [(Index(1), np.int32(1), 0)], [])], np.int16(0), True)
        ref = empty_grid()
        ref.occ_init([(3, [(1, 1, 0)], [])], 0, 1)
        assert g.occ_signature() == ref.occ_signature()

    def test_true_is_one_for_ints(self):
        a = Grid(True, 1, 1, [], [], [], [])
        a.occ_init([(1, [(0, 0, 0)], [])], 0, 0)
        b = Grid(1, 1, 1, [], [], [], [])
        b.occ_init([(1, [(0, 0, 0)], [])], 0, 0)
        assert a.occ_signature() == b.occ_signature()

    def test_sequence_shapes(self):
        # tuples, ranges, bytes and objects with a failing __len__ all iterate
        g = empty_grid()
        g.set_worker_consts(b"\x01\x02", ((1, 2, 0),))
        g.set_worker_consts(range(3), RaisingLen([(1, 1, 0), (2, 2, 0)]))
        a, b = empty_grid(), empty_grid()
        a.occ_init(RaisingLen([(1, RaisingLen([(1, 1, 0)]), ())]), 1, 1)
        b.occ_init([(1, [(1, 1, 0)], [])], 1, 1)
        assert a.occ_signature() == b.occ_signature()

    @pytest.mark.parametrize(
        "change, nets_read",
        [
            (lambda nets: nets.clear(), 1),
            (lambda nets: nets.pop(), 2),
            (lambda nets: nets.append((9, [(3, 3, 0)], [])), 4),
            (lambda nets: nets.insert(1, (8, [(3, 0, 0)], [])) if len(nets) < 4 else None, 4),
        ],
    )
    def test_list_changed_while_its_items_convert(self, change, nets_read):
        # The first net's x converts through __index__, which changes the
        # list of nets while that net is read: the nets read are those a
        # list iterator yields, as a Python loop over the list reads them.
        class Changing:
            def __index__(self):
                change(nets)
                return 1

        def design():
            return [(5, [(Changing(), 1, 0)], []), (6, [(2, 1, 0)], []), (7, [(2, 2, 0)], [])]

        nets = design()
        got = empty_grid()
        got.occ_init(nets, 1, 1)
        nets = design()
        iterated = [(n, [tuple(operator.index(v) for v in c) for c in cells], via) for n, cells, via in nets]
        assert len(iterated) == nets_read
        ref = empty_grid()
        ref.occ_init(iterated, 1, 1)
        assert got.occ_signature() == ref.occ_signature()

    def test_via_rule_extra_accepts_int(self):
        Grid(2, 2, 2, [], [], [], [(0, 1, 2)])
        with pytest.raises(TypeError, match="^argument 'via_index': must be real number, not str$"):
            Grid(2, 2, 2, [], [], [], [(0, 1, "2")])

    def test_type_error_rewrapped_with_cause(self):
        with pytest.raises(TypeError) as e:
            empty_grid().set_worker_consts(TypeErrorWithCause(), [])
        assert str(e.value) == "argument 'supply': inner failure"
        assert isinstance(e.value.__cause__, KeyError)

    def test_other_errors_from_iteration_pass_unchanged(self):
        with pytest.raises(KeyError, match="from iteration"):
            empty_grid().set_worker_consts([], OtherErrorSeq())

    def test_failed_conversion_changes_nothing(self):
        g = empty_grid()
        g.occ_init([(1, [(2, 2, 0)], [])], 1, 1)
        before = g.occ_signature()
        with pytest.raises(ValueError):
            g.occ_init([(2, [(0, 0, 0)], []), (3, [(1, 2)], [])], 1, 1)
        with pytest.raises(TypeError):
            g.occ_init([(2, [(0, 0, 0)], [])], 1, "x")
        assert g.occ_signature() == before

    def test_signature_above_2_63_is_positive(self):
        g = Grid(1, 1, 1, [], [], [], [])
        g.occ_init([(1, [(0, 0, 0)], [])], 0, 0)
        assert g.occ_signature() == 9460491110153905662


class Reentrant:
    """A sequence whose iteration calls back into a Grid."""

    def __init__(self, callback):
        self.callback = callback

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i > 0:
            raise IndexError
        self.callback()
        return (1, 1, 0)


class TestBorrowing:
    def test_exclusive_call_blocks_inner_calls(self):
        g = empty_grid()
        seen = []

        def inner():
            for call in (g.occ_signature, lambda: g.set_name_rank([])):
                try:
                    call()
                except RuntimeError as e:
                    seen.append(str(e))

        g.set_worker_consts([], Reentrant(inner))
        assert seen == ["Already mutably borrowed", "Already borrowed"]
        g.set_name_rank([])  # the borrow is released again

    def test_shared_call_allows_shared_inner_calls(self):
        g = empty_grid()
        seen = []

        def inner():
            seen.append(g.occ_signature())
            try:
                g.occ_init([], 0, 0)
            except RuntimeError as e:
                seen.append(str(e))

        # flexgc takes a shared borrow; its conversion runs the callback
        g.flexgc([(1, Reentrant(inner), [])], 0, 0, None, 0, 0, [])
        assert seen == [0, "Already borrowed"]

    def test_borrow_released_after_conversion_error_and_other_grids_unaffected(self):
        g, other = empty_grid(), empty_grid()

        def inner():
            other.occ_init([(1, [(0, 0, 0)], [])], 0, 0)  # a different Grid is free
            raise ValueError("stop")

        with pytest.raises(ValueError, match="stop"):
            g.occ_init([(1, Reentrant(inner), [])], 0, 0)
        g.occ_init([], 0, 0)
        assert other.occ_signature() != 0

    def test_parallel_threads_each_with_own_grid(self):
        results = {}

        def work(k):
            g = empty_grid(30, 30, 2)
            nets = [(n, [((n * 7 + i) % 30, (n * 3) % 30, n % 2) for i in range(10)], []) for n in range(k, k + 50)]
            for _ in range(20):
                g.occ_init(nets, 1, 2)
            results[k] = g.occ_signature()

        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for k in range(4):
            alone = empty_grid(30, 30, 2)
            alone.occ_init([(n, [((n * 7 + i) % 30, (n * 3) % 30, n % 2) for i in range(10)], []) for n in range(k, k + 50)], 1, 2)
            assert results[k] == alone.occ_signature()


@pytest.mark.parametrize("enabled", [True, False])
def test_large_results_leave_the_collector_state_as_it_was(enabled):
    import gc

    g = Grid(200, 200, 1, [], [], [], [])
    # two nets on every row pair: one cover marker per cell of the shared rows
    nets = [(1, [(x, y, 0) for y in range(0, 200, 2) for x in range(200)], []),
            (2, [(x, y, 0) for y in range(0, 200, 2) for x in range(200)], [])]
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        markers = g.flexgc(nets, 0, 0, None, 0, 0, [])
        assert len(markers) == 20000
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()
