"""How long a silent update takes under Wine, with the runtime unchanged between the two
releases: a small runtime (the fake library server) and a large one (the same plus EXTRA_MB of
module-like files), each with the setups of this tree and, with --before REV, with the setups of
installer/windows as it was at that revision (which unpack the runtime every time).

    python3 -m tests.installer.windows.bench_update --program Kestrelbay.exe
                    --fake-server node-runtime.exe [--extra-mb 100] [--runs 5] [--before REV]
                    [--work DIR]                              (from the repository root)

Each run installs 1.0.2 (not timed), then runs the 1.0.3 setup /SILENT over it and measures the
time from its start until the new program's tray is up (its ready file), and until the setup
ends (its probation over, the previous version removed). Prints the sizes of the setups, the
time makensis took for each, the medians of each measure, and as its last line the medians of
the large runtime's update with the old setups and with these.

Needs WINEPREFIX and DISPLAY as the setup tests do (tools/test provides them); it installs into
that prefix and removes what it installed. Wine's file system is not Windows's: the figures
compare the two setups, they say little of the time on Windows.
"""
import argparse
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from .setup_fixture import Prefix, Scenario, check, make_runtime, read, stripped, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))


def module_text(rng, words, size):
    """Text that compresses about as JavaScript does (a few times)."""
    out, length = [], 0
    while length < size:
        line = " ".join(rng.choices(words, k=12)) + ";\n"
        out.append(line)
        length += len(line)
    return "".join(out)[:size]


def large_runtime(folder, fake_server, extra_mb):
    make_runtime(folder, fake_server, "shared")
    rng = random.Random(26)
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = ["".join(rng.choices(letters, k=rng.randint(2, 10))) for _ in range(4000)]
    words += ["function", "return", "const", "=>", "{", "}", "(", ")", "this", "require"]
    per_file = 1024 * 1024
    for i in range(extra_mb):
        sub = os.path.join(folder, "node_modules", f"package{i // 10}", "lib")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"part{i % 10}.js"), "w") as f:
            f.write(module_text(rng, words, per_file))


def old_tree(rev, work):
    """installer/windows and the icon as they were at a revision."""
    out = os.path.join(work, f"tree-{rev}")
    os.makedirs(out)
    archive = subprocess.run(["git", "-C", ROOT, "archive", rev, "installer/windows",
                              "tray/main/icon"], capture_output=True, check=True).stdout
    subprocess.run(["tar", "-x", "-C", out], input=archive, check=True)
    return os.path.join(out, "installer", "windows", "build-setup")


def build(build_setup, version, program, runtime, out):
    """(seconds, processor seconds) that build-setup (makensis, mostly) took."""
    started = time.monotonic()
    cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run([build_setup, "--version", version, "--program", program, "--runtime",
                           runtime, "--out", out], capture_output=True, text=True)
    check(done.returncode == 0, f"{build_setup}: {done.stderr}{done.stdout}")
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (time.monotonic() - started,
            after.ru_utime + after.ru_stime - cpu.ru_utime - cpu.ru_stime)


class Setups:
    def __init__(self):
        self.setups = {}


def measure(prefix, setups, name, old, new, runs, expect_reuse):
    """[(seconds to the new tray, seconds to the setup's end)] of the runs."""
    results = []
    for i in range(runs):
        s = Scenario(prefix, setups, f"{name}-{i}", None)
        try:
            check(s.finish(s.start([old, "/SILENT"]), timeout=300) == 0, "the install failed")
            ready = os.path.join(s.dir, "ready")
            started = time.monotonic()
            proc = s.start([new, "/SILENT"])
            wait_until(lambda: read(ready), "the new tray", timeout=300)
            up = time.monotonic() - started
            check(s.finish(proc, timeout=300) == 0,
                  "the update failed:\n" + "\n".join(prefix.log_lines()))
            done = time.monotonic() - started
            reused = any("reused the installed runtime" in l for l in prefix.log_lines())
            check(reused == expect_reuse, f"reused the runtime: {reused}:\n" +
                  "\n".join(prefix.log_lines()))
            results.append((up, done))
            s.close_trays()
        finally:
            s.close()
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--fake-server", required=True)
    ap.add_argument("--extra-mb", type=int, default=100)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--before", help="a revision whose setups unpack the runtime every time")
    ap.add_argument("--work")
    args = ap.parse_args()
    work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="kb-bench-update-"))
    os.makedirs(work, exist_ok=True)
    program = stripped(args.program, os.path.join(work, "Kestrelbay.exe"))
    fake = stripped(args.fake_server, os.path.join(work, "node-runtime.exe"))
    small = os.path.join(work, "runtime-small")
    large = os.path.join(work, "runtime-large")
    if not os.path.isdir(small):
        make_runtime(small, fake, "shared")
    if not os.path.isdir(large):
        large_runtime(large, fake, args.extra_mb)
    tools = {"new": os.path.join(ROOT, "installer", "windows", "build-setup")}
    if args.before:
        tools["old"] = old_tree(args.before, work)
    prefix = Prefix()
    setups = Setups()
    medians = {}
    for runtime_name, runtime in (("small", small), ("large", large)):
        for tool_name, tool in tools.items():
            key = f"{runtime_name}-{tool_name}"
            pair = []
            for version in ("1.0.2", "1.0.3"):
                out = os.path.join(work, f"Kestrelbay-{version}-{key}-setup.exe")
                took, cpu = build(tool, version, program, runtime, out)
                pair.append(out)
                print(f"{key}: setup {version}: {os.path.getsize(out)} bytes, built in "
                      f"{took:.1f} s ({cpu:.1f} s of processor time)", flush=True)
            results = measure(prefix, setups, key, pair[0], pair[1], args.runs,
                              tool_name == "new")
            up = statistics.median(r[0] for r in results)
            done = statistics.median(r[1] for r in results)
            medians[key] = up
            print(f"{key}: update to the new tray {[round(r[0], 2) for r in results]} s, "
                  f"median {up:.2f} s; to the setup's end median {done:.2f} s", flush=True)
    line = [f"{k} {v:.2f} s" for k, v in medians.items()]
    if "large-old" in medians:
        line.append(f"large new/old {medians['large-new'] / medians['large-old']:.2f}x")
    line.append(f"large/small (new) {medians['large-new'] / medians['small-new']:.2f}x")
    print("medians: " + ", ".join(line))
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
