"""Scenarios of the library server's lifetime under the program: start, readiness, the end of its
whole tree however the program ends, its own exit, crashes, and the smoke test."""
import os
import re
import signal
import subprocess
import time

from ..driver import (TIMEOUT, WINE_NOISE, check, expect_status_lines, failure_lines, only_on,
                      read, wait_until)
from ..wine_desktop import photograph_menu, xdotool_search

def test_server_runs_and_close_ends_its_tree(s):
    pid_file = os.path.join(s.dir, "server.pid")
    s.make_runtime(before="hello from the library server\\n", child="1", ready_delay_ms="200",
                   pid_file=s.target.host_path(pid_file))
    proc = s.start()
    s.wait_ready()
    expect_status_lines(s, proc, "Kestrelbay starting...",
                        f"Kestrelbay running on port {s.port}")
    opened = wait_until(lambda: read(s.browser_log), "the browser to be opened")
    check(f"http://127.0.0.1:{s.port}" in opened, f"browser opened {opened!r}")
    log = wait_until(lambda: "Server listening" in s.log() and s.log(), "the readiness line")
    check("hello from the library server\n" in log, f"tray.log: {log!r}")
    check(failure_lines(log) == [], f"unexpected failure lines: {log!r}")
    wait_until(lambda: len(s.target.processes_matching(s.tag)) >= 2,
               "the server and its child")
    photograph_menu(s, "tray-menu-running")
    s.target.request_close(proc)
    check(s.finish(proc) == 0, "the program did not end with status 0")
    wait_until(lambda: not s.target.processes_matching(s.tag),
               "every process of the server to end", timeout=15)
    check(read(s.browser_log).count("127.0.0.1") == 1, "the browser was opened more than once")


def test_close_request_during_start_up_ends_cleanly(s):
    # Asked to close while the server is still starting: the exit sequence runs all the same.
    pid_file = os.path.join(s.dir, "server.pid")
    # Long enough that a close request reaches the tray first even on a loaded machine, where
    # Wine's taskkill alone can take seconds; the close ends the wait.
    s.make_runtime(child="1", ready_delay_ms="20000", pid_file=s.target.host_path(pid_file))
    proc = s.start()
    wait_until(lambda: read(pid_file), "the server to start")
    if s.target.name == "windows":
        s.wait_ready()  # the close request goes to the tray's window, which must exist
    s.target.request_close(proc)
    check(s.finish(proc) == 0, f"the program ended with status {proc.returncode}")
    check("Server listening" not in s.log(), "the server reached running before the close")
    wait_until(lambda: not s.target.processes_matching(s.tag),
               "every process of the server to end", timeout=15)


def live_process(pid):
    """(state, parent pid) of a live process, or None once it has ended (a zombie has)."""
    fields = read(f"/proc/{pid}/stat").rpartition(")")[2].split()
    if len(fields) < 2 or fields[0] == "Z":
        return None
    return fields[0], int(fields[1])


def process_group_members(pgid):
    """Live processes of the group (a zombie has ended; who reaps it is up to the system)."""
    out = subprocess.run(["pgrep", "-g", str(pgid)], capture_output=True, text=True).stdout
    return [pid for pid in map(int, out.split()) if live_process(pid)]


def test_killed_tray_leaves_no_server(s):
    # However the tray ends, even killed outright, nothing of the server's tree outlives it. On
    # Linux also where the close_range system call is denied (older kernels, seccomp profiles):
    # the guards must still close every descriptor of the tray that they hold.
    runs = [((), 1.0)]
    if s.target.name == "linux":
        check(s.target.deny_close_range, "--deny-close-range is needed for the Linux scenarios")
        runs.append(((s.target.deny_close_range,), 3.0))
    pid_file = os.path.join(s.dir, "server.pid")
    for wrapper, limit in runs:
        for f in (s.ready_file, pid_file, os.path.join(s.data_dir, "tray.log")):
            if os.path.exists(f):
                os.remove(f)
        s.make_runtime(child="1", pid_file=s.target.host_path(pid_file))
        proc = s.start(wrapper=wrapper)
        s.wait_ready()
        wait_until(lambda: "Server listening" in s.log(), "the server to run")
        wait_until(lambda: len(s.target.processes_matching(s.tag)) >= 2, "the server and its child")
        if s.target.name == "windows":
            subprocess.run(["wine", "taskkill", "/F", "/IM", os.path.basename(s.target.program)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            s.finish(proc)
            wait_until(lambda: not s.target.processes_matching(s.tag),
                       "every process of the server to end", timeout=15)
            continue
        # The server leads its own process group, which holds its child and the inner guard.
        group = int(read(pid_file).strip())
        check(len(process_group_members(group)) >= 3, "no server, child and guard in the group")
        proc.kill()
        proc.wait()
        what = "every process of the server's group to end" + (" (close_range denied)"
                                                              if wrapper else "")
        wait_until(lambda: not process_group_members(group), what, timeout=limit)
        wait_until(lambda: not s.target.processes_matching(s.tag), what, timeout=limit)


def test_killed_during_a_stalled_check_leaves_nothing_of_the_check(s):
    """An update check whose release server never answers, and the program is killed outright:
    nothing of the check outlives it. On Linux the request runs in a helper process of the
    program, which ends with it; on both systems the connection to the release server closes."""
    import socket
    stalled = socket.create_server(("127.0.0.1", 0))
    try:
        feed = f"http://127.0.0.1:{stalled.getsockname()[1]}/manifest.json"
        proc = s.start(KESTRELBAY_TRAY_NO_AUTOSTART="1", KESTRELBAY_UPDATE_FEED_URL=feed)
        s.wait_ready()
        stalled.settimeout(TIMEOUT)
        conn, _ = stalled.accept()
        conn.settimeout(TIMEOUT)
        request = b""
        while b"\r\n\r\n" not in request:
            piece = conn.recv(4096)
            check(piece, f"the request broke off: {request!r}")
            request += piece
        check(request.startswith(b"GET /manifest.json "), f"request: {request!r}")
        helpers = []
        if s.target.name == "linux":
            helpers = [pid for pid, _ in s.target.commands_matching("--kestrelbay-http-helper")
                       if (live_process(pid) or (None, 0))[1] == proc.pid]
            check(len(helpers) == 1, f"the program's HTTP helpers: {helpers}")
            proc.kill()
            proc.wait()
        else:
            subprocess.run(["wine", "taskkill", "/F", "/IM", os.path.basename(s.target.program)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            s.finish(proc)
        wait_until(lambda: not any(live_process(pid) for pid in helpers),
                   "the HTTP helper to end with the program", timeout=2)
        check(conn.recv(1) == b"", "the connection to the release server stayed open")
        conn.close()
    finally:
        stalled.close()


def test_ready_marker_comes_before_the_server_starts(s):
    # Whoever set KESTRELBAY_TRAY_READY_FILE is told the tray is up (icon shown, first status
    # label set) before the server is started: the marker is there when the server's main()
    # begins, and its time is not later than the server's start.
    started = os.path.join(s.dir, "server-started")
    seen = os.path.join(s.dir, "marker-seen")
    s.make_runtime(start_time_file=s.target.host_path(started),
                   seen_file=s.target.host_path(s.ready_file), seen_record=s.target.host_path(seen))
    proc = s.start()
    s.wait_ready()
    wait_until(lambda: read(started), "the server to start")
    check(read(seen) == "present\n", "the server started before the ready marker was written")
    marker_time = os.stat(s.ready_file).st_mtime_ns
    server_time = os.stat(started).st_mtime_ns
    check(marker_time <= server_time,
          f"the ready marker was written {(marker_time - server_time) / 1e6:.3f} ms after the "
          "server started")
    s.target.request_close(proc)
    check(s.finish(proc) == 0, "the program did not end with status 0")


@only_on("linux", "the Windows program has no console stream of its own to lose")
def test_closed_standard_error_changes_nothing(s):
    # Like `kestrelbay 2>&1 | head -n 1`: the reader goes away after the first line, and later
    # status lines go nowhere.
    s.make_runtime(ready_delay_ms="300", child="1")
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(s.target.command(), env=s.env(), cwd=s.dir,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=write_end)
    s.procs.append(proc)
    proc.stderr_path = os.devnull
    os.close(write_end)
    with os.fdopen(read_end, "rb") as reader:
        first = reader.readline()
    check(first == b"Kestrelbay\n", f"first line {first!r}")
    wait_until(lambda: "Server listening" in s.log(), "the server to run")
    wait_until(lambda: read(s.browser_log), "the browser to be opened")
    check(proc.poll() is None, f"the tray ended when its reader went away ({proc.returncode})")
    s.target.request_close(proc)
    check(s.finish(proc) == 0, "the program did not end with status 0")
    wait_until(lambda: not s.target.processes_matching(s.tag),
               "every process of the server to end", timeout=15)


def test_smoke_test_failure_reports_on_standard_error(s):
    # The server ends before it listens: after the full wait, one line on standard error and
    # status 1; nothing on standard output.
    s.make_runtime(ready="0", exit="3")
    proc = s.start(["--smoke-test"])
    check(s.finish(proc, timeout=60) == 1, f"status {proc.returncode}")
    check(proc.stdout.read() == b"", "the smoke test wrote to standard output")
    err = s.stderr(proc)
    if s.target.name == "windows":
        # Wine's own processes may share the stream and report their own troubles there.
        err = "".join(l for l in err.splitlines(keepends=True) if not WINE_NOISE.match(l))
    check(err == "server did not reach running state (state=error)\n", f"stderr {err!r}")


def test_server_exits_by_itself(s):
    for status, label in ((0, "Kestrelbay stopped"), (3, "Kestrelbay failed to start")):
        s.make_runtime(exit=str(status), exit_delay_ms="100")
        if os.path.exists(s.ready_file):
            os.remove(s.ready_file)
        proc = s.start()
        s.wait_ready()
        expect_status_lines(s, proc, f"Kestrelbay running on port {s.port}", label)
        wait_until(lambda: not s.target.processes_matching(s.tag), "the server to exit")
        check(proc.poll() is None, "the tray ended with its server")
        check(failure_lines(s.log()) == [], f"a failure line was written: {s.log()!r}")
        s.target.request_close(proc)
        check(s.finish(proc) == 0, "the program did not end with status 0")


def test_crashing_server_last_words_reach_the_log(s):
    s.make_runtime(ready="0", exit="3", last_words="fatal: the disk is on fire\\n")
    proc = s.start()
    s.wait_ready()
    expect_status_lines(s, proc, "Kestrelbay failed to start")
    wait_until(lambda: "fatal: the disk is on fire\n" in s.log(), "the last words in tray.log")
    s.target.request_close(proc)
    check(s.finish(proc) == 0, "the program did not end with status 0")


def test_missing_runtime_shows_the_dialog(s):
    # No override and no runtime beside the program or the working directory.
    proc = s.start(KESTRELBAY_RUNTIME_DIR=None)
    expected = "Kestrelbay runtime not found; set KESTRELBAY_RUNTIME_DIR"
    if s.target.name == "windows":
        win = wait_until(lambda: xdotool_search("Kestrelbay could not start"), "the dialog")
        time.sleep(0.5)  # the box must be mapped before it takes keys
        subprocess.run(["xdotool", "key", "--window", win, "Return"], check=False)
    check(s.finish(proc) == 1, "the program did not end with status 1")
    if s.target.name == "linux":
        # The tray is up, with its status lines, before the server's launch can fail.
        err = s.stderr(proc)
        check(expected in err, f"dialog text missing: {err!r}")
        check("Kestrelbay starting...\nKestrelbay failed to start\n" in err,
              f"status lines missing: {err!r}")
    check(failure_lines(s.log()) == [expected], f"tray.log: {s.log()!r}")


def test_smoke_test_flag_is_exact_and_first(s):
    s.make_runtime(ready_delay_ms="50")
    # Only an exact first argument selects the smoke test; anything else starts the tray.
    for args in (["--Smoke-Test"], ["extra", "--smoke-test"]):
        if os.path.exists(s.ready_file):
            os.remove(s.ready_file)
        proc = s.start(args, KESTRELBAY_TRAY_NO_AUTOSTART="1")
        s.wait_ready()
        s.target.request_close(proc)
        check(s.finish(proc) == 0, f"tray mode for {args} did not end cleanly")
    os.remove(s.ready_file)
    proc = s.start(["--smoke-test", "ignored"])
    check(s.finish(proc) == 0, f"smoke test failed: {s.stderr(proc)!r}")
    out = proc.stdout.read().decode()
    check(re.fullmatch(r'\{"serverStartupMs":\d+,"stoppedCleanly":true\}\n', out),
          f"smoke test output: {out!r}")
    check(not os.path.exists(s.ready_file), "the smoke test wrote the ready marker")


def session_of(pid):
    fields = read(f"/proc/{pid}/stat").rpartition(")")[2].split()
    return int(fields[3]) if len(fields) > 3 else None


def test_descendants_that_escape_end_with_the_program(s):
    """The server starts a process that leaves its tree the usual ways (Linux: a session of its
    own, a double-forked daemon; Windows: a detached process, one that asks to break away from the
    job); however the program ends, nothing of the server is left within 2 seconds (Windows,
    under Wine: 15). Linux also kills the guard that is the server's parent, or the guard above
    it, and right after it the program."""
    pid_file = os.path.join(s.dir, "server.pid")
    escape_file = os.path.join(s.dir, "escape.pid")
    linux = s.target.name == "linux"
    no_core = ("prlimit", "--core=0", "--")  # a crash of the program leaves no core file

    def parent_of(pid):
        return (live_process(pid) or (None, 0))[1]

    def quit(proc, server):
        s.target.request_close(proc)
        check(s.finish(proc) == 0, "the program did not end with status 0 after Quit")

    def kill_program(sig):
        def end(proc, server):
            proc.send_signal(sig)
            proc.wait()
        return end

    def kill_guard_then_program(levels):
        def end(proc, server):
            guard = server
            for _ in range(levels):
                guard = parent_of(guard)
            check(guard not in (0, 1, proc.pid), f"no guard {levels} above the server")
            os.kill(guard, signal.SIGKILL)
            proc.kill()
            proc.wait()
        return end

    def kill_program_windows(proc, server):
        subprocess.run(["wine", "taskkill", "/F", "/IM", os.path.basename(s.target.program)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        s.finish(proc)

    if linux:
        escapes = ["setsid", "daemon"]
        endings = [("Quit", quit), ("SIGKILL of the program", kill_program(signal.SIGKILL)),
                   ("a crash of the program", kill_program(signal.SIGSEGV)),
                   ("SIGKILL of the server's parent, then of the program",
                    kill_guard_then_program(1)),
                   ("SIGKILL of the guard above it, then of the program",
                    kill_guard_then_program(2))]
        limit = 2.0
    else:
        escapes = ["detached", "breakaway"]
        endings = [("Quit", quit), ("taskkill /F of the program", kill_program_windows)]
        limit = 15.0
    timings = []
    for escape in escapes:
        for how, end in endings:
            for f in (s.ready_file, pid_file, escape_file, os.path.join(s.data_dir, "tray.log")):
                if os.path.exists(f):
                    os.remove(f)
            s.make_runtime(escape=escape, child="1", pid_file=s.target.host_path(pid_file),
                           escape_pid_file=s.target.host_path(escape_file))
            proc = s.start(wrapper=no_core if linux else ())
            s.wait_ready()
            wait_until(lambda: "Server listening" in s.log(), "the server to run")
            escaped = wait_until(lambda: read(escape_file).endswith("\n") and read(escape_file),
                                 "the escaping process to start")
            if escaped.startswith("refused: "):
                # The system kept it in the job: nothing got away.
                print(f"    {escape}: {escaped.strip()}", flush=True)
            else:
                wait_until(lambda: len(s.target.processes_matching(s.tag)) >= 3,
                           "the server, its child and the escaping process")
            server = int(read(pid_file).strip())
            if linux:
                check(session_of(int(escaped)) not in (None, session_of(server)),
                      f"the {escape} process did not leave the server's session")
            # The guards between the program and the server (Linux) end with the rest.
            guards = []
            if linux:
                ancestor = parent_of(server)
                while ancestor not in (0, 1, proc.pid):
                    guards.append(ancestor)
                    ancestor = parent_of(ancestor)
            started = time.monotonic()
            end(proc, server)
            wait_until(lambda: not s.target.processes_matching(s.tag)
                       and not any(live_process(g) for g in guards if g > 1),
                       f"every process of the server to end after {how} ({escape})",
                       timeout=limit)
            timings.append(f"{escape}, {how}: {time.monotonic() - started:.3f} s")
    print("    " + "\n    ".join(timings), flush=True)
