import os

import pytest
from hypothesis import HealthCheck, settings

import quorl_vozovid

# Property tests stay bounded so the suite is quick, also under the sanitizers.
settings.register_profile(
    "ci",
    max_examples=60 if os.environ.get("QV_SANITIZED") else 150,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
    # CI runs the same examples every time, so a red run can be reproduced
    derandomize=bool(os.environ.get("CI")),
)
settings.load_profile("ci")


def internal_error_class():
    """The module's internal-error exception class (not a module attribute)."""
    try:
        quorl_vozovid.Grid(1000, 1000, -1, [], [], [], [])
    except BaseException as e:  # noqa: B036 - the class derives from BaseException
        return type(e)
    raise AssertionError("a negative grid size must fail")


@pytest.fixture(scope="session")
def internal_error():
    return internal_error_class()


def empty_grid(nx=5, ny=5, nz=1):
    return quorl_vozovid.Grid(nx, ny, nz, [], [], [], [])
