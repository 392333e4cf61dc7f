#!/usr/bin/env python3
"""Checks of the scenario runner (driver.run_suite): what it counts and what its JUnit file says.

    driver_test.py        (Python's unittest; no program is started)
"""
import contextlib
import io
import os
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver import Skipped, check, run_suite  # noqa: E402


class FakeScenario:
    def __init__(self, name, closed):
        self.name = name
        self.closed = closed

    def close(self):
        self.closed.append(self.name)


def passes(s):
    check(True, "never")


def fails(s):
    check(False, "the icon is missing")


def crashes(s):
    raise KeyError("port")


def does_not_apply(s):
    raise Skipped("the Linux tray has no menu to click")


class RunSuiteTest(unittest.TestCase):
    def run_suite(self, scenarios):
        """(exit status, output lines, JUnit root, names closed) of one run over `scenarios`."""
        closed = []
        with tempfile.TemporaryDirectory() as folder:
            results = os.path.join(folder, "results", "suite.xml")
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                status = run_suite("suite", "suite.target", list(scenarios), scenarios,
                                   lambda name: FakeScenario(name, closed),
                                   lambda s: f"\n--- details of {s.name}", results)
            root = ET.parse(results).getroot()
        return status, out.getvalue().splitlines(), root, closed

    def test_each_outcome_is_counted_and_written_as_what_it_was(self):
        status, lines, root, closed = self.run_suite({
            "passes": passes, "skipped": does_not_apply, "fails": fails, "crashes": crashes,
            "skipped_too": does_not_apply})
        self.assertEqual(status, 1)
        self.assertEqual(lines[-1], "1 passed, 2 failed, 2 skipped")
        self.assertIn("[ SKIPPED ] skipped: the Linux tray has no menu to click", lines)
        self.assertIn("[ PASSED ] passes", lines)
        self.assertFalse(any(line.startswith("[ PASSED ] skipped") for line in lines))
        self.assertEqual(closed, ["passes", "skipped", "fails", "crashes", "skipped_too"])
        self.assertEqual((root.get("tests"), root.get("failures"), root.get("skipped")),
                         ("5", "2", "2"))
        cases = {case.get("name"): case for case in root.iter("testcase")}
        self.assertEqual(list(cases), ["passes", "skipped", "fails", "crashes", "skipped_too"])
        for name, case in cases.items():
            self.assertEqual(case.get("classname"), "suite.target", name)
            self.assertIsNotNone(case.get("time"), name)
        self.assertEqual(len(cases["passes"]), 0)
        for name in ("skipped", "skipped_too"):
            self.assertEqual([(c.tag, c.get("message")) for c in cases[name]],
                             [("skipped", "the Linux tray has no menu to click")], name)
        for name, message in (("fails", "the icon is missing"), ("crashes", "'port'")):
            self.assertEqual([c.tag for c in cases[name]], ["failure"], name)
            failure = cases[name].find("failure")
            self.assertEqual(failure.get("message"), message, name)
            self.assertIn(f"--- details of {name}", failure.text, name)

    def test_a_suite_without_failures_succeeds_whether_its_scenarios_ran_or_not(self):
        for scenarios, line in (
                ({"passes": passes}, "1 passed, 0 failed, 0 skipped"),
                ({"skipped": does_not_apply, "passes": passes}, "1 passed, 0 failed, 1 skipped"),
                ({"skipped": does_not_apply}, "0 passed, 0 failed, 1 skipped")):
            status, lines, _, _ = self.run_suite(scenarios)
            self.assertEqual((status, lines[-1]), (0, line), list(scenarios))


if __name__ == "__main__":
    unittest.main()
