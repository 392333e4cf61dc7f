"""End-to-end scenarios: run the built program as a user would and check what they see.

    python3 -m pytest tests/e2e --target linux|windows --program PATH --fake-server PATH
           --fake-installer PATH [--deny-close-range PATH] [--artifacts DIR] [-k SCENARIO]

The Linux build runs natively (its headless tray writes status labels to standard error and
ends on SIGTERM). The Windows build runs under Wine in a virtual desktop with a taskbar, on the
display in $DISPLAY; a close request is sent with Wine's taskkill, the way Windows asks a
program to close. Each scenario gets its own data directory, runtime directory and port (the
fixture `s`, a driver.Scenario), and ends everything it started. A scenario that does not apply
to the target is marked so (driver.only_on) and reported as skipped.

The scenarios are grouped by area: tray_scenarios.py (the tray and its menu), server_scenarios.py
(the library server's lifetime), update_scenarios.py (updating), folder_scenarios.py (the
folders the program trusts) and installation_scenarios.py (the files an update's installer keeps
beside the installation). What they share is in tests/driver.py, and the Windows desktop as a
user handles it in tests/wine_desktop.py.
"""
import argparse

import pytest

from .. import wine_desktop
from ..driver import Scenario, Target
from ..harness import report_on_failure


def pytest_addoption(parser):
    parser.addoption("--deny-close-range", help="runs a program with close_range denied (Linux)")


@pytest.fixture(scope="session")
def target(build):
    """The build under test; under Wine, its prefix runs programs in the virtual desktop."""
    target = Target(argparse.Namespace(
        target=build.target, program=build.need("program"),
        fake_server=build.need("fake_server"), fake_installer=build.need("fake_installer"),
        deny_close_range=build.option("deny_close_range"), artifacts=build.artifacts))
    if target.name == "windows":
        wine_desktop.require_environment()
        wine_desktop.use_virtual_desktop()
    return target


@pytest.fixture
def s(target, request):
    """One run of the program with folders of its own, named after the scenario."""
    s = Scenario(target, request.node.name[len("test_"):])
    report_on_failure(request, lambda: s.standard_errors() + f"\n--- tray.log:\n{s.log()}")
    yield s
    s.close()
