"""The fixtures of the Linux installer's scenarios (installer_test.py): a sandboxed home per
scenario, the archives made once per run (the archive scenarios), and the release road's options
and releases, made on first use and kept for the run (the scenarios marked road)."""

import pytest

from ...harness import report_on_failure
from .installer_test import Archives, Sandbox


def pytest_addoption(parser):
    parser.addoption("--exchange-helper", help="the folder-swap helper (kb-exchange-dirs)")
    parser.addoption("--stand-in-proof", action="store_true",
                     help="road: where the program does not write its proof of start, the "
                          "driver writes it in its place")


@pytest.fixture(scope="session")
def archives(build, work):
    """build-archive's archives of this build's program: 1.0.2, 1.0.3 and their variants."""
    return Archives(build.needs("program", "fake_server", "exchange_helper"), work)


@pytest.fixture(scope="session")
def args(build, work):
    """The release road's options, and its releases (road_releases), made on first use."""
    args = build.needs("fake_server", "build_root")
    args.work, args.releases = work, None
    args.stand_in_proof = build.option("stand_in_proof")
    yield args
    if args.releases:
        args.releases.close()


@pytest.fixture
def s(request, build):
    """A home of its own for the scenario. One build packed as two versions never names the
    archive's version as its own, so in the archive scenarios the driver proves the new
    version's start in the program's place; on the road only with --stand-in-proof."""
    road = request.node.get_closest_marker("road") is not None
    Sandbox.STAND_IN_PROOF = bool(build.option("stand_in_proof")) if road else True
    s = Sandbox(request.node.name[len("test_"):])
    report_on_failure(request, lambda: f"\n--- installer log:\n{s.log()}")
    yield s
    s.close()
