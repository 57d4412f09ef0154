"""The type stub: its signatures match the runtime, and mypy accepts typed use
and rejects misuse."""
import ast
import inspect
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

from quorl_vozovid import Grid

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "stubs" / "quorl_vozovid.pyi"
TYPING = pathlib.Path(__file__).resolve().parent / "typing"


def stub_signatures():
    tree = ast.parse(STUB.read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Grid")
    return {f.name: [a.arg for a in f.args.args] for f in cls.body if isinstance(f, ast.FunctionDef)}


def test_stub_signatures_match_runtime_text_signatures():
    stub = stub_signatures()
    runtime = {name: ["self"] + list(inspect.signature(getattr(Grid, name)).parameters)[1:]
               for name in vars(Grid) if not name.startswith("_")}
    assert {k: v for k, v in stub.items() if k != "__new__"} == runtime
    assert stub["__new__"][1:] == list(inspect.signature(Grid).parameters)


def test_stub_public_names_exist_at_runtime():
    # a public alias in the stub passes the type check of `from quorl_vozovid
    # import X` and then fails at import time
    import quorl_vozovid

    tree = ast.parse(STUB.read_text())
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
    public = {n for n in names if not n.startswith("_")}
    assert public == {"Grid"}
    assert all(hasattr(quorl_vozovid, n) for n in public)


def run_mypy(target, mypypath=None):
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    env.pop("LD_PRELOAD", None)  # mypy itself does not run under the sanitizers
    if mypypath:
        env["MYPYPATH"] = str(mypypath)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull, "--strict-optional",
         "--python-version", "3.10", str(target)],
        capture_output=True, text=True, env=env, cwd=target.parent,
    )


@pytest.fixture(scope="module")
def stub_dir(tmp_path_factory):
    pytest.importorskip("mypy")
    d = tmp_path_factory.mktemp("stubs")
    shutil.copy(STUB, d / "quorl_vozovid.pyi")
    return d


def test_mypy_accepts_typed_usage(stub_dir):
    r = run_mypy(TYPING / "usage.py", stub_dir)
    assert r.returncode == 0, r.stdout + r.stderr


def test_mypy_rejects_misuse(stub_dir):
    r = run_mypy(TYPING / "misuse.py", stub_dir)
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stdout.count("error:") == 5, r.stdout
    for what in ("Cell", "final"):
        assert what in r.stdout, r.stdout


def installed_stub():
    for key in ("platlib", "purelib"):
        p = pathlib.Path(sysconfig.get_paths()[key]) / "quorl_vozovid-stubs" / "__init__.pyi"
        if p.exists():
            return p
    return None


@pytest.mark.skipif(installed_stub() is None, reason="the package is not installed as a wheel here")
def test_installed_stub_package_is_found_by_mypy():
    pytest.importorskip("mypy")
    assert installed_stub().read_text() == STUB.read_text()
    r = run_mypy(TYPING / "usage.py")
    assert r.returncode == 0, r.stdout + r.stderr
