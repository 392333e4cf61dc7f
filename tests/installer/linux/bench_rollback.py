"""How long a rollback and a probation take on Linux, with releases made by tools/release.

    python3 -m tests.installer.linux.bench_rollback --fake-server PATH --build-root DIR [RUNS]
                                                    [--stand-in-proof]
    (from the repository root)

Each run installs 1.0.2, starts it, and hands over (POST /install) to a 1.0.3 whose node-runtime
can't be executed: the time from the installer starting 1.0.3 to 1.0.2's server printing its
readiness line again. Then, to a 1.0.3 that is fine: the time from the installer starting it to
the previous version being removed (the probation of a good update). Medians of RUNS (5). The
second needs the program's proof of start (or --stand-in-proof, which writes it in the program's
place, polling every 20 ms).
"""
import argparse
import datetime
import os
import re
import shutil
import statistics
import tempfile

from . import installer_test as t


def log_time(log, pattern):
    """The wall time (seconds) of the last log line matching `pattern`."""
    found = [line for line in log.splitlines() if re.search(pattern, line)]
    t.check(found, f"no log line matches {pattern!r}:\n{log}")
    stamp = found[-1].split(" ", 1)[0]
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%f%z").timestamp()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fake-server", required=True)
    ap.add_argument("--build-root", required=True)
    ap.add_argument("--stand-in-proof", action="store_true")
    ap.add_argument("runs", nargs="?", type=int, default=5)
    args = ap.parse_args()
    args.fake_server = os.path.abspath(args.fake_server)
    args.build_root = os.path.abspath(args.build_root)
    args.work = tempfile.mkdtemp(prefix="kb-bench-rollback-")
    args.releases = None
    r = t.road_releases(args)
    rollback, probation = [], []
    try:
        for variant in ("cannot start", "fine"):
            for run in range(args.runs):
                s = t.Sandbox("bench", stand_in_proof=variant == "fine" and
                              args.stand_in_proof)
                try:
                    r.clear()
                    env = t.road_env(s, 30)
                    t.install_first(s, r, env)
                    old = t.hand_over(s, r, variant, env)
                    t.wait_until(lambda: "Kestrelbay 1.0.3 installer started" in s.log(),
                                 "the installer")
                    end = t.wait_until(lambda: t.installer_end(s), "the installer's end", 60)
                    log = s.log()
                    started = log_time(log, r"\] starting .*/kestrelbay$")
                    if variant == "cannot start":
                        t.check("could not start; 1.0.2 was restored" in end, end)
                        t.running_version(s, r, "1.0.2")
                        # The second-last start is 1.0.3's, the last the restored 1.0.2's.
                        starts = [x for x in log.splitlines() if "] starting " in x]
                        started = log_time(starts[-2], "starting")
                        ready = os.stat(r.record("server-ready", "1.0.2")).st_mtime
                        rollback.append((ready - started) * 1000)
                        print(f"run {run + 1}: 1.0.3 started to 1.0.2 ready again "
                              f"{rollback[-1]:.0f} ms", flush=True)
                    else:
                        t.check(end.endswith("] done"), end)
                        gone = log_time(log, "the previous version is removed")
                        probation.append((gone - started) * 1000)
                        print(f"run {run + 1}: 1.0.3 started to the previous version removed "
                              f"{probation[-1]:.0f} ms", flush=True)
                    t.stop_program(t.started_program(s, old_pids=[old.pid]))
                finally:
                    s.close()
        print(f"median of {args.runs}: a failed start to the old version running again "
              f"{statistics.median(rollback):.0f} ms" +
              (f"; a good update's probation {statistics.median(probation):.0f} ms"
               if probation else "; a good update's probation: not measured (no proof of start)"))
    finally:
        r.close()
        shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
