"""The closing count of tools/test: one line "N passed, M failed, K skipped" over every test case
that ran, from the JUnit files under build/<preset>/test-results.

    python3 -m tests.results PRESET...     (from the repository root; status 1 on a failure)

CTest writes one JUnit file over its test programs (ctest.xml); each program writes its own
cases (GoogleTest, pytest) to test-results/<its CTest name>.xml. A program that CTest saw fail
without a failed case of its own (a crash, a hang ended by the timeout, an error outside any
case) counts as one more failure, and a program that writes no cases of its own counts as one
case. A case that did not apply (skipped) counts as skipped, never as passed."""
import os
import sys
import xml.etree.ElementTree as ET


def cases(path):
    """(passed, failed, skipped) of one JUnit file, or None when it is missing or unreadable."""
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        return None
    p = f = s = 0
    for case in root.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            f += 1
        elif case.get("result") == "skipped" or case.find("skipped") is not None:
            s += 1
        else:
            p += 1
    return p, f, s


def count(results, problems):
    """(passed, failed, skipped) of one preset's test-results folder; what failed outside the
    cases is appended to `problems`."""
    passed = failed = skipped = 0
    ctest = os.path.join(results, "ctest.xml")
    try:
        programs = list(ET.parse(ctest).getroot().iter("testcase"))
    except (OSError, ET.ParseError):
        problems.append("no CTest results (the build or CTest itself failed)")
        return 0, 1, 0
    for program in programs:
        name = program.get("name")
        ok = program.get("status") in ("run", "passed") and program.find("failure") is None
        if program.get("status") in ("disabled", "notrun") and program.find("failure") is None:
            skipped += 1
            continue
        own = cases(os.path.join(results, f"{name}.xml"))
        if own is None:
            if ok:
                passed += 1
            else:
                failed += 1
                problems.append(f"{name} failed")
            continue
        p, f, s = own
        passed, skipped = passed + p, skipped + s
        failed += f
        if not ok and f == 0:
            failed += 1
            problems.append(f"{name} failed outside its cases (crash or timeout)")
    return passed, failed, skipped


def closing_line(passed, failed, skipped):
    return f"{passed} passed, {failed} failed, {skipped} skipped"


def main(presets):
    passed = failed = skipped = 0
    for preset in presets:
        problems = []
        p, f, s = count(f"build/{preset}/test-results", problems)
        for problem in problems:
            print(f"{preset}: {problem}", file=sys.stderr)
        passed, failed, skipped = passed + p, failed + f, skipped + s
    print(closing_line(passed, failed, skipped))
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
