"""The fixtures of the panel scenarios (panel_test.py): each scenario's own desktop, not yet
started, and the program's run on it."""
import argparse
import os
import shutil
import tempfile

import pytest

from ..driver import Target, read
from ..harness import report_on_failure
from .panel_test import Desktop, Scenario


def pytest_addoption(parser):
    parser.addoption("--fake-notifications", help="the fake notifications service")


@pytest.fixture(scope="session")
def panel_args(build):
    return build.needs("program", "fake_server", "fake_installer", "fake_notifications",
                       "artifacts")


@pytest.fixture(scope="session")
def target(panel_args):
    """The Linux build, whose program runs on each scenario's desktop."""
    a = panel_args
    return Target(argparse.Namespace(
        target="linux", program=a.program, fake_server=a.fake_server,
        fake_installer=a.fake_installer, deny_close_range=None, artifacts=a.artifacts))


@pytest.fixture
def desktop(panel_args):
    """Xvfb, a private session bus and xfce4-panel (Desktop.start); every process of it, and of
    its bus, ends with the scenario."""
    root = tempfile.mkdtemp(prefix="kb-panel-desktop-")
    desktop = Desktop(os.path.join(root, "desktop"), panel_args.fake_notifications)
    yield desktop
    desktop.close()
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def s(target, panel_args, desktop, request):
    """One run of the program on the scenario's desktop, named after the scenario."""
    s = Scenario(target, panel_args, request.node.name[len("test_"):], desktop)
    panel_log = os.path.join(desktop.root, "panel.log")
    report_on_failure(request, lambda: s.standard_errors() + f"\n--- panel.log:\n{read(panel_log)}")
    yield s
    s.close()
