#!/usr/bin/env python3
"""The Windows setup program under Wine: install, update, uninstall, stops and signing; and the
release road, from tools/release to a running 1.0.3.

    installer_test.py setup --program Kestrelbay.exe --fake-server node-runtime.exe
                      --build-setup installer/windows/build-setup --results FILE.xml
                      [--artifacts DIR] [scenario ...]
    installer_test.py road --fake-server node-runtime.exe --build-root DIR --results FILE.xml
                      [--artifacts DIR] [scenario ...]

"setup": the setup programs are built here with build-setup from the given program and a
runtime of the fake library server whose dist/server.js names its release ("runtime 1.0.2"), so
that the installed version can be told from its files and from what its server writes to
tray.log.

"road": tools/release makes Windows releases 1.0.2 and 1.0.3 (the test key, a loopback base
address served here); 1.0.2 is installed with its setup program and started, finds 1.0.3, and
is told to install it, through its control endpoint or its menu; the new version must then be
running on its own. The release builds go to --build-root and are kept between runs, so that a
later run only recompiles what the version and the address change.

Both need WINEPREFIX (a booted 64-bit prefix whose programs run in a 1024x768 virtual desktop)
and DISPLAY, as tools/test provides them, and makensis, osslsigncode, openssl and xdotool.
Every scenario starts and ends with no Kestrelbay installed in the prefix (files, uninstall
entry, Run value, shortcut), and ends every process it started. Results go to a JUnit file.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
import traceback
import xml.etree.ElementTree as ET

from road_scenarios import ROAD_SCENARIOS, Road
from setup_fixture import Prefix, Releases, Scenario, driver, read
from setup_scenarios import SCENARIOS


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("suite", choices=["setup", "road"])
    ap.add_argument("--program")
    ap.add_argument("--fake-server", required=True)
    ap.add_argument("--build-setup")
    ap.add_argument("--build-root")
    ap.add_argument("--results", required=True)
    ap.add_argument("--artifacts")
    ap.add_argument("scenarios", nargs="*")
    args = ap.parse_intermixed_args()
    needed = ["program", "build_setup"] if args.suite == "setup" else ["build_root"]
    for option in needed:
        if not getattr(args, option):
            ap.error(f"{args.suite} needs --{option.replace('_', '-')}")
    known = SCENARIOS if args.suite == "setup" else ROAD_SCENARIOS
    names = args.scenarios or list(known)
    unknown = [n for n in names if n not in known]
    if unknown:
        ap.error(f"unknown scenarios: {', '.join(unknown)}; known: {', '.join(known)}")
    suite = ET.Element("testsuite", name=f"installer-windows-{args.suite}")
    passed = failed = skipped = 0
    work = tempfile.mkdtemp(prefix=f"kb-setup-{args.suite}-")
    fixture = None
    try:
        prefix = Prefix()
        fixture = Releases(args, work) if args.suite == "setup" else Road(args, work)
        for name in names:
            case = ET.SubElement(suite, "testcase", classname=f"installer.windows.{args.suite}",
                                 name=name)
            start = time.monotonic()
            s = None
            try:
                s = Scenario(prefix, fixture, name, args.artifacts)
                known[name](s)
                passed += 1
                print(f"[ PASSED ] {name} ({time.monotonic() - start:.1f} s)", flush=True)
            except driver.Skipped as e:
                skipped += 1
                ET.SubElement(case, "skipped", message=str(e))
                print(f"[ SKIPPED ] {name}: {e}", flush=True)
            except Exception as e:  # a scenario's failure, whatever raised it
                failed += 1
                detail = "".join(traceback.format_exception(e))
                if s:
                    for i, out in enumerate(s.outputs):
                        detail += f"\n--- output of start {i} ({s.procs[i].args[1]}):\n{read(out)}"
                    detail += f"\n--- setup log:\n{read(prefix.log)}"
                    detail += f"\n--- tray.log:\n{s.tray_log()}"
                ET.SubElement(case, "failure", message=str(e)).text = detail
                print(f"[ FAILED ] {name}: {e}\n{detail}", flush=True)
            finally:
                case.set("time", f"{time.monotonic() - start:.3f}")
                if s:
                    s.close()
    finally:
        if isinstance(fixture, Road):
            fixture.close()
        shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.dirname(os.path.abspath(args.results)), exist_ok=True)
    ET.ElementTree(suite).write(args.results)
    print(driver.closing_line(passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
