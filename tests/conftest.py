"""What every suite of the package shares under pytest: the failure details (harness.py), the
options that name the build under test (the fixture `build`) and a folder for what a run makes
once (the fixture `work`)."""
import argparse
import os
import shutil
import tempfile

import pytest

pytest_plugins = ("tests.harness",)


def pytest_addoption(parser):
    group = parser.getgroup("kestrelbay", "the build under test")
    group.addoption("--target", choices=["linux", "windows"], default="linux",
                    help="the build's system (default: linux)")
    group.addoption("--program", help="the built program")
    group.addoption("--fake-server", help="the fake library server (node-runtime)")
    group.addoption("--fake-installer", help="the fake installer")
    group.addoption("--build-root", help="where the release builds of a release road are kept")
    group.addoption("--artifacts", help="where screenshots and figures are kept")


class Build:
    """The options of the run: paths made absolute, a missing one named when it is needed."""

    def __init__(self, config):
        self.config = config
        self.target = config.getoption("target")
        self.artifacts = self.option("artifacts")

    def option(self, name):
        value = self.config.getoption(name)
        return os.path.abspath(value) if isinstance(value, str) else value

    def need(self, name):
        value = self.option(name)
        if not value:
            raise pytest.UsageError(f"these tests need --{name.replace('_', '-')}")
        return value

    def needs(self, *names):
        """The named options, each needed, as the attributes of one namespace."""
        return argparse.Namespace(**{name: self.need(name) for name in names})


@pytest.fixture(scope="session")
def build(pytestconfig):
    return Build(pytestconfig)


@pytest.fixture(scope="session")
def work():
    """A folder for what the run makes once (setups, archives, runtimes, releases), removed at
    its end."""
    work = tempfile.mkdtemp(prefix="kb-test-work-")
    yield work
    shutil.rmtree(work, ignore_errors=True)
