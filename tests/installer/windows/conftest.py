"""The Windows setup program under Wine: install, update, uninstall, stops and signing; and the
release road, from tools/release to a running 1.0.3.

    python3 -m pytest tests/installer/windows/setup_scenarios.py --program Kestrelbay.exe
                      --fake-server node-runtime.exe --build-setup installer/windows/build-setup
                      [--artifacts DIR] [-k SCENARIO]
    python3 -m pytest tests/installer/windows/road_scenarios.py
                      --fake-server node-runtime.exe --build-root DIR [--artifacts DIR]

setup_scenarios.py: the setup programs are built here with build-setup from the given program and a
runtime of the fake library server whose dist/server.js names its release ("runtime 1.0.2"), so
that the installed version can be told from its files and from what its server writes to
tray.log.

road_scenarios.py (marked road): tools/release makes Windows releases 1.0.2 and 1.0.3 (the test
key, a loopback base address served here); 1.0.2 is installed with its setup program and
started, finds 1.0.3, and is told to install it, through its control endpoint or its menu; the
new version must then be running on its own. The release builds go to --build-root and are kept
between runs, so that a later run only recompiles what the version and the address change.

Both need WINEPREFIX (a booted 64-bit prefix whose programs run in a 1024x768 virtual desktop)
and DISPLAY, as tools/test provides them, and makensis, osslsigncode, openssl and xdotool.
Every scenario starts and ends with no Kestrelbay installed in the prefix (files, uninstall
entry, Run value, shortcut), and ends every process it started (the fixture `s`, a
setup_fixture.Scenario, on the prefix; the setups, or the road's releases, are made once per run).
"""

import pytest

from ... import wine_desktop
from ...harness import report_on_failure
from .road_scenarios import Road
from .setup_fixture import Prefix, Releases, Scenario, read


def pytest_addoption(parser):
    parser.addoption("--build-setup", help="installer/windows/build-setup")


@pytest.fixture(scope="session")
def prefix():
    """The Wine prefix (WINEPREFIX, on DISPLAY) that the setups install into."""
    wine_desktop.require_environment()
    return Prefix()


@pytest.fixture(scope="session")
def releases(build, work):
    """The setup programs of the setup scenarios, built with build-setup on first use."""
    return Releases(build.needs("program", "fake_server", "build_setup"), work)


@pytest.fixture(scope="session")
def road(build, work):
    """The road's releases, made with tools/release by the first scenario that needs them."""
    road = Road(build.needs("fake_server", "build_root"), work)
    yield road
    road.close()


@pytest.fixture
def s(request, prefix, build):
    """One scenario on a prefix with nothing of Kestrelbay in it, named after the scenario; what
    it installs and starts is gone when it ends."""
    on_road = request.node.get_closest_marker("road") is not None
    made = request.getfixturevalue("road" if on_road else "releases")
    s = Scenario(prefix, made, request.node.name[len("test_"):], build.artifacts)

    def details():
        detail = ""
        for i, out in enumerate(s.outputs):
            detail += f"\n--- output of start {i} ({s.procs[i].args[1]}):\n{read(out)}"
        detail += f"\n--- setup log:\n{read(prefix.log)}"
        return detail + f"\n--- tray.log:\n{s.tray_log()}"

    report_on_failure(request, details)
    yield s
    s.close()
