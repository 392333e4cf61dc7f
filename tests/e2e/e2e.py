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
(the library server's lifetime), update_scenarios.py (updating), folder_scenarios.py (the
folders the program trusts) and installation_scenarios.py (the files an update's installer keeps
beside the installation). What they share is in
driver.py, and the Windows desktop as a user handles it in wine_desktop.py.
"""
import argparse
import sys

import folder_scenarios
import installation_scenarios
import server_scenarios
import tray_scenarios
import update_scenarios
from driver import Scenario, Target, run_suite

# Every scenario by name (the function's name without "scenario_"), in the order they run.
SCENARIOS = {
    name[len("scenario_"):]: fn
    for module in (tray_scenarios, server_scenarios, update_scenarios, folder_scenarios,
                   installation_scenarios)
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

    def details(s):
        out = "".join(f"\n--- stderr of start {i}:\n{s.stderr(p)}" for i, p in enumerate(s.procs))
        return out + f"\n--- tray.log:\n{s.log()}"

    return run_suite(f"e2e-{args.target}", f"e2e.{args.target}", names, SCENARIOS,
                     lambda name: Scenario(target, name), details, args.results)

if __name__ == "__main__":
    sys.exit(main())
