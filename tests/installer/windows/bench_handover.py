#!/usr/bin/env python3
"""The hand-over under Wine, measured as on Linux (tools/bench-handover): from POST /install to
the new version's control endpoint answering, with a given runtime and with the demo runtime,
in the same run.

    python3 -m tests.installer.windows.bench_handover --fake-server node-runtime.exe
                    --build-root DIR [--runtime DIR] [--runs 5]

--runtime DIR: a folder whose files (a copy of them) are the payload of the runtime of both
releases, beside the fake library server as node-runtime.exe; without it the demo runtime (the
fake server and its dist/server.js) alone is measured. For each runtime tools/release makes
Windows releases 1.0.2 and 1.0.3 (the test key, a loopback base address served here; the
release builds kept in --build-root, as the road test keeps them). Each run installs 1.0.2 with
its setup program, starts it, waits until it holds the verified 1.0.3, asks it to install through
its control endpoint and waits for 1.0.3's control endpoint to answer; the runs of the two
runtimes take turns. Needs WINEPREFIX and DISPLAY as the setup tests do (tools/test provides
them). Wine's file system is not Windows's: the figure says little of the time on Windows.

The last line holds the medians and their ratio:
    hand-over median of 5 under Wine: runtime DIR 1500.0 ms, demo runtime 1200.0 ms, 1.25x
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from ... import driver
from .setup_fixture import (
    ROOT, Prefix, Scenario, check, config_text, make_runtime, read, stripped,
    wait_for_probation_end, wait_until)


control = driver.control


def server_environment(path):
    text = read(path)
    if "KESTRELBAY_DESKTOP_TOKEN=" not in text:
        return None
    env = dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
    return env.get("KESTRELBAY_DESKTOP_CONTROL_URL"), env.get("KESTRELBAY_DESKTOP_TOKEN")


class Bench:
    """The two releases of one runtime and the hand-over times of its runs."""

    def __init__(self, label, work, payload, fake_server, server, build_root):
        self.label, self.work, self.server = label, work, server
        self.env_file = os.path.join(work, f"server-env-{label}")
        runtime = os.path.join(work, f"runtime-{label}")
        if payload:
            shutil.copytree(payload, runtime, symlinks=True,
                            ignore=lambda folder, names: [n for n in names if folder == payload
                                                          and n in ("node-runtime", "dist")])
        # One settings file for both versions: the runtime is the same, so the update finds it
        # unchanged.
        make_runtime(runtime, fake_server, "shared", env_file=Scenario.win(self.env_file))
        self.setups = {}
        for version in ("1.0.2", "1.0.3"):
            out = os.path.join(work, f"release-{label}-{version}")
            started = time.monotonic()
            done = subprocess.run(
                [os.path.join(ROOT, "tools", "release"), "--version", version,
                 "--key", os.path.join(ROOT, "tests", "fixtures", "test-update-key.seed"),
                 "--allow-test-key", "--base-url", server.base, "--platform", "windows",
                 "--runtime-windows", runtime, "--out", out, "--build-root", build_root,
                 *(["--first-release"] if version == "1.0.2" else
                   ["--previous-release", os.path.join(work, f"release-{label}-1.0.2")])],
                capture_output=True, text=True, timeout=1500)
            check(done.returncode == 0,
                  f"tools/release {version} failed:\n{done.stdout}\n{done.stderr}")
            setup = os.path.join(out, "installers", f"Kestrelbay-{version}-win32-x64-setup.exe")
            print(f"{label}: tools/release {version} took {time.monotonic() - started:.1f} s, "
                  f"setup {os.path.getsize(setup)} bytes", flush=True)
            self.setups[version] = setup
        self.handover = []

    def setup(self, version):
        return self.setups[version]

    def run(self, prefix, number):
        self.server.folder = os.path.join(self.work, f"release-{self.label}-1.0.3")
        s = Scenario(prefix, self, f"handover-{self.label}-{number}", None)
        try:
            if os.path.exists(self.env_file):
                os.remove(self.env_file)
            check(s.setup("1.0.2", "/SILENT") == 0, "the 1.0.2 setup failed:\n" + read(prefix.log))
            os.makedirs(s.data_dir)
            with open(os.path.join(s.data_dir, "desktop-config.json"), "w") as f:
                f.write(config_text(s.port))
            old = s.start_tray(KESTRELBAY_PORT=None, KESTRELBAY_UPDATE_FEED_URL=None)
            url, token = wait_until(lambda: server_environment(self.env_file),
                                    "the 1.0.2 server to start", timeout=60)
            wait_until(lambda: '"state":"ready"' in control(url, token, "GET", "/status")[1],
                       "1.0.2 to hold the verified 1.0.3", timeout=120)
            os.remove(self.env_file)
            asked = time.monotonic_ns()
            status, body = control(url, token, "POST", "/install")
            check(status in (200, 202), f"POST /install: {status} {body}")
            deadline = time.monotonic() + 120
            while True:  # a tight poll: the moment is what is measured
                found = server_environment(self.env_file)
                if found and found[0]:
                    try:
                        if control(*found, "GET", "/status", timeout=2)[0] == 200:
                            break
                    except OSError:
                        pass
                check(time.monotonic() < deadline, "1.0.3's control endpoint never answered")
                time.sleep(0.005)
            self.handover.append(time.monotonic_ns() - asked)
            check(s.finish(old) == 0, "1.0.2 did not end with status 0")
            log = read(prefix.log)
            reused = "reused the installed runtime" in log
            print(f"{self.label} run {number}: hand-over {self.handover[-1] / 1e6:.1f} ms "
                  f"(runtime {'reused' if reused else 'unpacked'})", flush=True)
            wait_for_probation_end(s)
            s.close_trays()
        finally:
            s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fake-server", required=True)
    ap.add_argument("--build-root", required=True)
    ap.add_argument("--runtime")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    if args.runtime and not os.path.isdir(args.runtime):
        sys.exit(f"{args.runtime} is not a folder")
    if args.runs < 1:
        sys.exit("--runs takes a whole number from 1")
    work = tempfile.mkdtemp(prefix="kb-bench-handover-windows-")
    server = driver.ReleaseServer()
    prefix = Prefix()
    try:
        fake = stripped(args.fake_server, os.path.join(work, "node-runtime.exe"))
        build_root = os.path.abspath(args.build_root)
        benches = ([Bench("given", work, os.path.abspath(args.runtime), fake, server, build_root)]
                   if args.runtime else [])
        benches.append(Bench("demo", work, None, fake, server, build_root))
        for number in range(1, args.runs + 1):
            for bench in benches:
                bench.run(prefix, number)
        medians = {b.label: statistics.median(b.handover) / 1e6 for b in benches}
    finally:
        server.close()
        prefix.clean()
        shutil.rmtree(work, ignore_errors=True)
    if args.runtime:
        print(f"hand-over median of {args.runs} under Wine: runtime {args.runtime} "
              f"{medians['given']:.1f} ms, demo runtime {medians['demo']:.1f} ms, "
              f"{medians['given'] / medians['demo']:.2f}x")
    else:
        print(f"hand-over median of {args.runs} under Wine: demo runtime {medians['demo']:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
