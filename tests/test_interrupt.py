"""Ctrl-C during route_boxes: the batch stops early, raises KeyboardInterrupt,
merges nothing and leaves the Grid usable."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

# The child runs one box listed 200000 times on two threads: about 4 ms a
# box in a release build, so some seven minutes uninterrupted, while an
# interrupted batch only has to finish the boxes that are running.
CHILD = """
import json, sys, traceback
sys.path.insert(0, sys.argv[1])
from test_hardening import batch_args, big_design

g, _ = big_design()
twin, _ = big_design()
args = batch_args([(0, 0, 1, 1)] * 200_000)
before = g.occ_signature()
print("ready", flush=True)
try:
    g.route_boxes(*args)
    outcome = {"interrupted": False}
except KeyboardInterrupt as e:
    outcome = {"interrupted": True, "raised_in": traceback.extract_tb(e.__traceback__)[-1].line}
outcome["occ_unchanged"] = g.occ_signature() == before
small = batch_args([(0, 0, 1, 1), (4, 4, 5, 5)])
outcome["usable"] = (g.route_boxes(*small), g.occ_signature()) == (twin.route_boxes(*small), twin.occ_signature())
print(json.dumps(outcome), flush=True)
"""


@pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT")
def test_sigint_stops_a_long_batch_and_leaves_the_grid_usable(tmp_path):
    script = tmp_path / "long_batch.py"  # a file, so that the traceback shows its lines
    script.write_text(CHILD)
    here = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.Popen(
        [sys.executable, str(script), here], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(1.0)  # well inside the batch by now
        child.send_signal(signal.SIGINT)
        # Not a speed check: the batch alone runs for minutes.
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert json.loads(out) == {
        "interrupted": True,
        "raised_in": "g.route_boxes(*args)",
        "occ_unchanged": True,
        "usable": True,
    }
