"""Checks of the runner's parts: what a pytest run of the package's plugin writes into its JUnit
file (a skip as skipped with its reason, a failure with the run's details, each fixture ended)
and what tools/test's closing line counts of it (results.py). No program is started."""
import os
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET

import pytest

from . import results

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REASON = "the Linux tray has no menu to click"

# A suite of one scenario per outcome, each on a fixture that records its end and describes the
# run on failure, as the package's scenario fixtures do.
SCENARIOS = {
    "passes": 'check(True, "never")',
    "fails": 'check(False, "the icon is missing")',
    "crashes": 'raise KeyError("port")',
    "skipped": "pass",
    "skipped_too": f'pytest.skip("{REASON}")',
}
MARKS = {"skipped": f'@only_on("windows", "{REASON}")\n'}


def run_suite(tmp_path, names):
    """(exit status, JUnit root, names whose fixture ended) of one pytest run over the named
    scenarios of SCENARIOS, in that order."""
    ended = tmp_path / "ended"
    (tmp_path / "pytest.ini").write_text("[pytest]\n")
    (tmp_path / "conftest.py").write_text('pytest_plugins = ("tests.conftest",)\n')
    body = textwrap.dedent(f"""\
        import pytest
        from tests.driver import check, only_on
        from tests.harness import report_on_failure


        @pytest.fixture
        def s(request):
            report_on_failure(request, lambda: "--- details of " + request.node.name)
            yield
            with open({str(ended)!r}, "a") as f:
                f.write(request.node.name[len("test_"):] + "\\n")
        """)
    for name in names:
        body += f"\n\n{MARKS.get(name, '')}def test_{name}(s):\n    {SCENARIOS[name]}\n"
    (tmp_path / "suite_test.py").write_text(body)
    junit = tmp_path / "results" / "suite.xml"
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q",
                           f"--rootdir={tmp_path}", f"--junitxml={junit}", "--target=linux",
                           str(tmp_path / "suite_test.py")],
                          cwd=ROOT, capture_output=True, text=True, timeout=120)
    root = ET.parse(junit).getroot()
    return done.returncode, root, ended.read_text().split() if ended.exists() else []


def test_each_outcome_is_written_and_counted_as_what_it_was(tmp_path):
    names = ["passes", "skipped", "fails", "crashes", "skipped_too"]
    status, root, ended = run_suite(tmp_path, names)
    assert status == 1
    # A scenario skipped by its mark starts nothing; every other one ends what it started.
    assert ended == ["passes", "fails", "crashes", "skipped_too"]
    cases = {case.get("name")[len("test_"):]: case for case in root.iter("testcase")}
    assert list(cases) == names
    for name, case in cases.items():
        assert case.get("classname").endswith("suite_test"), name
        assert case.get("time") is not None, name
    assert len(cases["passes"]) == 0
    for name in ("skipped", "skipped_too"):
        assert [c.tag for c in cases[name]] == ["skipped"], name
        assert REASON in cases[name].find("skipped").get("message"), name
    for name, message in (("fails", "the icon is missing"), ("crashes", "KeyError: 'port'")):
        assert [c.tag for c in cases[name]] == ["failure"], name
        failure = cases[name].find("failure")
        assert message in failure.get("message"), name
        assert f"--- details of test_{name}" in failure.text, name
    junit = tmp_path / "results" / "suite.xml"
    assert results.closing_line(*results.cases(junit)) == "1 passed, 2 failed, 2 skipped"


@pytest.mark.parametrize("names, line", [
    (["passes"], "1 passed, 0 failed, 0 skipped"),
    (["skipped", "passes"], "1 passed, 0 failed, 1 skipped"),
    (["skipped"], "0 passed, 0 failed, 1 skipped"),
])
def test_a_suite_without_failures_succeeds_whether_its_scenarios_ran_or_not(tmp_path, names,
                                                                             line):
    status, _, _ = run_suite(tmp_path, names)
    assert status == 0
    assert results.closing_line(*results.cases(tmp_path / "results" / "suite.xml")) == line


def test_programs_are_counted_by_their_own_cases_and_by_what_ctest_saw(tmp_path):
    def program(name, status, failed=False):
        failure = "<failure message='x'/>" if failed else ""
        return f"<testcase name='{name}' status='{status}'>{failure}</testcase>"

    (tmp_path / "ctest.xml").write_text("<testsuite>" + "".join([
        program("cases", "run"),                    # its own file: 2 passed, 1 skipped
        program("crashed", "fail", failed=True),    # its own file has no failure: one more
        program("failed_case", "fail", failed=True),  # its own file has the failure
        program("no_cases", "run"),                 # no file of its own: one case
        program("no_cases_failed", "fail", failed=True),
        program("not_run", "notrun"),
    ]) + "</testsuite>")
    (tmp_path / "cases.xml").write_text(
        "<testsuites><testsuite><testcase name='a'/><testcase name='b'/>"
        "<testcase name='c'><skipped message='not here'/></testcase></testsuite></testsuites>")
    (tmp_path / "crashed.xml").write_text("<testsuite><testcase name='a'/></testsuite>")
    (tmp_path / "failed_case.xml").write_text(
        "<testsuite><testcase name='a'><error message='x'/></testcase></testsuite>")
    problems = []
    assert results.count(str(tmp_path), problems) == (2 + 1 + 1, 1 + 1 + 1, 1 + 1)
    assert problems == ["crashed failed outside its cases (crash or timeout)",
                        "no_cases_failed failed"]
    assert results.count(str(tmp_path / "missing"), problems) == (0, 1, 0)
