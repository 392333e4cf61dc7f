"""The pytest plugin of the package: what a failing scenario reports beside its traceback.

A scenario's fixture says how its run is described (the program's standard error, tray.log, the
installer's log, ...) with `report_on_failure(request, describe)`; when the scenario fails,
describe() is called once, after the failure and before the fixture ends the run, and its text
is added to the failure's report, on the terminal and in the JUnit file alike."""
import pytest

_DESCRIBE = pytest.StashKey()


def report_on_failure(request, describe):
    """describe() gives the text that a failure of the requesting test adds to its report."""
    request.node.stash[_DESCRIBE] = describe


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    describe = item.stash.get(_DESCRIBE, None)
    if not report.failed or describe is None or not hasattr(report.longrepr, "addsection"):
        return
    try:
        text = describe()
    except Exception as e:  # the description must not hide the failure itself
        text = f"(the run could not be described: {e!r})"
    report.longrepr.addsection(f"details of {item.name}", text)
