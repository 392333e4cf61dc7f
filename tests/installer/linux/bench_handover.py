"""The hand-over on Linux: from POST /install to the new version's control endpoint answering,
with a given runtime and with the demo runtime, in the same run.

    tools/bench-handover [--runtime DIR] [RUNS]      (default 5 runs each; medians printed)
    (python3 -m tests.installer.linux.bench_handover from the repository root, as that does)

DIR is a library server runtime folder whose node-runtime is the fake library server (preset
linux builds it as build/linux/bin/node-runtime), with whatever else it holds as payload: the
same DIR is the runtime of both releases, so that the update finds it unchanged. The demo
runtime is the fake server and its dist/server.js alone. For each runtime it makes releases
1.0.2 and 1.0.3 with tools/release (test key, a loopback base address it serves; builds kept in
build/bench-handover), and each run installs 1.0.2 afresh into a home of its own, starts it
from the launcher (the cold start, to the server's readiness line), lets it find 1.0.3, asks it
to install through its control endpoint and waits for 1.0.3's control endpoint to answer; the
runs of the two runtimes take turns. The installer's log lines of each hand-over are printed
with their times.

The last line holds the two medians and their ratio:
    hand-over median: runtime DIR 512.3 ms, demo runtime 401.0 ms, 1.28x
"""
import datetime
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

from . import installer_test as t  # the installer tests' helpers

ROOT = t.ROOT


def ready_moment(work):
    """The monotonic time (ns) at which the last started server wrote its readiness line."""
    start = t.read(os.path.join(work, "server-start")).strip()
    marker = t.read(os.path.join(work, "server-ready")).strip()
    if not (start and marker):
        return None
    return int(start) + int(marker) * 1000


def installer_steps(log, since):
    """(milliseconds after `since` (wall clock), step) of the last installer's log lines."""
    lines = log.splitlines()
    first = max(i for i, line in enumerate(lines) if "installer started" in line)
    steps = []
    for line in lines[first:]:
        m = re.match(r"(\S+) \[\d+\] (.*)", line)
        if m:
            at = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f%z").timestamp()
            steps.append(((at - since) * 1000, m.group(2)))
    return steps


def answering(url, token):
    try:
        return t.control(url, token, "GET", "/status")[0] == 200
    except OSError:
        return False


def make_releases(label, runtime, server, work, build_root):
    releases = {}
    for version in ("1.0.2", "1.0.3"):
        out = os.path.join(work, f"release-{label}-{version}")
        args = type("Args", (), {"build_root": build_root})
        trust = (["--first-release"] if version == "1.0.2" else
                 ["--previous-release", os.path.join(work, f"release-{label}-1.0.2")])
        started = time.monotonic()
        result = t.release(args, version, runtime, server.base, out, "--allow-test-key", *trust)
        if result.returncode != 0:
            sys.exit(f"tools/release {version} failed:\n{result.stdout}{result.stderr}")
        installer = os.path.join(out, "installers", f"Kestrelbay-{version}-linux-x64.run")
        print(f"{label}: tools/release {version} took {time.monotonic() - started:.1f}s, "
              f"installer {os.path.getsize(installer)} bytes", flush=True)
        releases[version] = installer
    return releases


class Bench:
    """A home of its own in which 1.0.2 is installed afresh and updated to 1.0.3, once a run."""

    def __init__(self, label, releases):
        self.label, self.releases = label, releases
        self.s = t.Sandbox(f"bench-handover-{label}", home_name="home")
        self.files = {name: os.path.join(self.s.dir, f"server-{name}")
                      for name in ("env", "start", "ready")}
        self.env = self.s.env(KESTRELBAY_UPDATE_FEED_URL=None, KESTRELBAY_PORT=None,
                              FAKE_SERVER_ENV_FILE=self.files["env"],
                              FAKE_SERVER_START_TIME_FILE=self.files["start"],
                              FAKE_SERVER_MARKER_TIME_FILE=self.files["ready"])
        t.write(os.path.join(self.s.data, "desktop-config.json"), t.config_text(self.s.port),
                0o600)
        self.handover = []

    def run(self, server, number):
        """One update from 1.0.2 to 1.0.3; its hand-over time goes into self.handover."""
        s, files, env = self.s, self.files, self.env
        server.folder = os.path.dirname(os.path.dirname(self.releases["1.0.3"]))
        shutil.rmtree(s.lib, ignore_errors=True)
        t.check(s.run_installer(self.releases["1.0.2"], args=(), env=env) == 0,
                f"installing 1.0.2 failed:\n{s.log()}")
        for path in files.values():
            if os.path.exists(path):
                os.remove(path)
        started = time.monotonic_ns()
        old = subprocess.Popen([s.launcher], env=env, cwd=s.home, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        s.procs.append(old)
        cold = t.wait_until(lambda: ready_moment(s.dir), "the 1.0.2 server") - started
        url, token = t.server_environment(files["env"])
        t.wait_until(lambda: '"state":"ready"' in t.control(url, token, "GET", "/status")[1],
                     "1.0.2 to have 1.0.3 ready", timeout=60)
        for path in files.values():
            os.remove(path)
        asked, asked_wall = time.monotonic_ns(), time.time()
        status, body = t.control(url, token, "POST", "/install")
        t.check(status == 202, f"POST /install: {status} {body}")
        deadline = time.monotonic() + 60
        while True:  # a tight poll: the moment is what is measured
            if t.read(files["env"]):
                new_url, new_token = t.server_environment(files["env"])
                if new_url and answering(new_url, new_token):
                    break
            t.check(time.monotonic() < deadline, "1.0.3's control endpoint never answered")
            time.sleep(0.002)
        self.handover.append(time.monotonic_ns() - asked)
        t.check(old.wait(timeout=t.TIMEOUT) == 0, "1.0.2 did not end cleanly")
        t.wait_until(lambda: not os.path.exists(s.beside("probation")),
                     "1.0.3's probation to end", timeout=60)
        t.check(s.installed_version() == "1.0.3", f"version {s.installed_version()!r}")
        t.stop_program(t.started_program(s, old_pids=[old.pid]))
        print(f"{self.label} run {number}: cold start {cold / 1e6:.1f} ms, "
              f"hand-over {self.handover[-1] / 1e6:.1f} ms", flush=True)
        for at, step in installer_steps(s.log(), asked_wall):
            print(f"    +{at:7.1f} ms  installer: {step[:100]}")

    def close(self):
        self.s.close()


def main():
    argv = sys.argv[1:]
    runtime = None
    if argv[:1] == ["--runtime"]:
        if len(argv) < 2 or not os.path.isfile(os.path.join(argv[1], "node-runtime")):
            sys.exit("usage: tools/bench-handover [--runtime DIR] [RUNS] (DIR holds node-runtime)")
        runtime = os.path.abspath(argv[1])
        argv = argv[2:]
    if len(argv) > 1 or (argv and not argv[0].isdigit()) or (argv and int(argv[0]) < 1):
        sys.exit("usage: tools/bench-handover [--runtime DIR] [RUNS]")
    runs = int(argv[0]) if argv else 5
    if runtime and not os.path.isfile(os.path.join(runtime, "dist", "server.js")):
        sys.exit(f"{runtime} has no dist/server.js")
    build = subprocess.run(["cmake", "--build", "--preset", "linux", "--target", "node-runtime"],
                           cwd=ROOT, capture_output=True, text=True)
    if build.returncode != 0:
        sys.exit(f"building the fake server failed:\n{build.stdout}{build.stderr}")
    fake_server = os.path.join(ROOT, "build", "linux", "bin", "node-runtime")
    build_root = os.path.join(ROOT, "build", "bench-handover")
    work = os.path.join(build_root, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    demo = os.path.join(work, "runtime-demo")
    t.make_runtime(demo, fake_server, "demo")
    server = t.driver.ReleaseServer()
    benches = []
    try:
        for label, folder in (([("given", runtime)] if runtime else []) + [("demo", demo)]):
            benches.append(Bench(label, make_releases(label, folder, server, work, build_root)))
        # The runtimes take turns, so that whatever else the machine does meets both alike.
        for number in range(1, runs + 1):
            for bench in benches:
                bench.run(server, number)
        medians = {b.label: statistics.median(b.handover) / 1e6 for b in benches}
    finally:
        for bench in benches:
            bench.close()
        server.close()
        shutil.rmtree(work, ignore_errors=True)
    if runtime:
        print(f"hand-over median of {runs}: runtime {runtime} {medians['given']:.1f} ms, "
              f"demo runtime {medians['demo']:.1f} ms, {medians['given'] / medians['demo']:.2f}x")
    else:
        print(f"hand-over median of {runs}: demo runtime {medians['demo']:.1f} ms")


if __name__ == "__main__":
    main()
