#!/usr/bin/env python3
"""End-to-end scenarios: run the built program as a user would and check what they see.

    e2e.py --target linux|windows --program PATH --fake-server PATH --results FILE.xml
           [--artifacts DIR] [scenario ...]

The Linux build runs natively (its headless tray writes status labels to standard error and
ends on SIGTERM). The Windows build runs under Wine in a virtual desktop with a taskbar, on the
display in $DISPLAY; a close request is sent with Wine's taskkill, the way Windows asks a
program to close. Each scenario gets its own data directory, runtime directory and port.
Results are written as a JUnit file so that the project's test runner counts them.

The scenarios are grouped by area: tray_scenarios.py (the tray and its menu), server_scenarios.py
(the library server's lifetime) and update_scenarios.py (updating). What they share is in
driver.py, and the Windows desktop as a user handles it in wine_desktop.py.
"""
import argparse
import os
import sys
import time
import traceback
import xml.etree.ElementTree as ET

import server_scenarios
import tray_scenarios
import update_scenarios
from driver import Scenario, Target

# Every scenario by name (the function's name without "scenario_"), in the order they run.
SCENARIOS = {
    name[len("scenario_"):]: fn
    for module in (tray_scenarios, server_scenarios, update_scenarios)
    for name, fn in vars(module).items() if name.startswith("scenario_")
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target", choices=["linux", "windows"], required=True)
    ap.add_argument("--program", required=True)
    ap.add_argument("--fake-server", required=True)
    ap.add_argument("--fake-installer", required=True)
    ap.add_argument("--deny-close-range", help="runs a program with close_range denied (Linux)")
    ap.add_argument("--results", required=True)
    ap.add_argument("--artifacts")
    ap.add_argument("scenarios", nargs="*")
    args = ap.parse_args()
    target = Target(args)
    names = args.scenarios or list(SCENARIOS)
    suite = ET.Element("testsuite", name=f"e2e-{args.target}")
    failed = 0
    for name in names:
        s = Scenario(target, name)
        case = ET.SubElement(suite, "testcase", classname=f"e2e.{args.target}", name=name)
        start = time.monotonic()
        try:
            SCENARIOS[name](s)
            print(f"[ PASSED ] {name}", flush=True)
        except Exception as e:  # a scenario's failure, whatever raised it
            failed += 1
            detail = "".join(traceback.format_exception(e))
            for i, p in enumerate(s.procs):
                detail += f"\n--- stderr of start {i}:\n{s.stderr(p)}"
            detail += f"\n--- tray.log:\n{s.log()}"
            ET.SubElement(case, "failure", message=str(e)).text = detail
            print(f"[ FAILED ] {name}: {e}\n{detail}", flush=True)
        finally:
            case.set("time", f"{time.monotonic() - start:.3f}")
            s.close()
    os.makedirs(os.path.dirname(os.path.abspath(args.results)), exist_ok=True)
    ET.ElementTree(suite).write(args.results)
    print(f"{len(names) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
