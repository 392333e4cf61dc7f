#!/usr/bin/env python3
"""End-to-end scenarios: run the built program as a user would and check what they see.

    e2e.py --target linux|windows --program PATH --fake-server PATH --results FILE.xml
           [--artifacts DIR] [scenario ...]

The Linux build runs natively (its headless tray writes status labels to standard error and
ends on SIGTERM). The Windows build runs under Wine in a virtual desktop with a taskbar, on the
display in $DISPLAY; a close request is sent with Wine's taskkill, the way Windows asks a
program to close. Each scenario gets its own data directory, runtime directory and port.
Results are written as a JUnit file so that the project's test runner counts them.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import xml.etree.ElementTree as ET

FAILURE_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d): (.*)$")
TIMEOUT = 45.0
# Lines that Wine itself writes to a program's standard error ("wine client error:5f4: ...",
# "0024:err:module:..."), which are not the program's.
WINE_NOISE = re.compile(r"^(wine: |wine client error:|[0-9a-f]{4}:(err|fixme|warn|trace):)")


class Failure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


def wait_until(cond, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.05)
    raise Failure(f"timed out waiting for {what}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


class Target:
    """How the program is started, asked to close and looked at, per build."""

    def __init__(self, args):
        self.name = args.target
        self.program = os.path.abspath(args.program)
        self.fake_server = os.path.abspath(args.fake_server)
        self.fake_installer = os.path.abspath(args.fake_installer)
        self.deny_close_range = args.deny_close_range and os.path.abspath(args.deny_close_range)
        self.artifacts = args.artifacts
        self.exe_suffix = ".exe" if self.name == "windows" else ""
        if self.name == "windows":
            self.prepare_wine()

    # --- Wine ---
    def prepare_wine(self):
        check(os.environ.get("WINEPREFIX"), "WINEPREFIX must be set for the Windows scenarios")
        check(os.environ.get("DISPLAY"), "DISPLAY must be set for the Windows scenarios")
        # Every program of this prefix runs in a virtual desktop that has a taskbar with a
        # notification area, so the tray icon has somewhere to live and can be photographed.
        for key, name, value in [
            (r"HKCU\Software\Wine\Explorer", "Desktop", "Default"),
            (r"HKCU\Software\Wine\Explorer\Desktops", "Default", "1024x768"),
        ]:
            subprocess.run(["wine", "reg", "add", key, "/v", name, "/d", value, "/f"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

    def host_path(self, path):
        """A path as the program sees it."""
        if self.name == "windows":
            return "Z:" + os.path.abspath(path).replace("/", "\\")
        return path

    def command(self, args=()):
        if self.name == "windows":
            return ["wine", self.program, *args]
        return [self.program, *args]

    def request_close(self, proc):
        if self.name == "windows":
            # Without /F, taskkill asks the program's windows to close.
            subprocess.run(["wine", "taskkill", "/IM", os.path.basename(self.program)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        else:
            proc.send_signal(signal.SIGTERM)

    def commands_matching(self, text):
        """(pid, command line) of the processes whose command line holds the text."""
        out = subprocess.run(["pgrep", "-af", re.escape(text)], capture_output=True,
                             text=True).stdout
        found = []
        for line in out.splitlines():
            pid, _, command = line.partition(" ")
            if int(pid) != os.getpid():
                found.append((int(pid), command))
        return found

    def processes_matching(self, text):
        """Processes whose command line holds the text (a name without path separators, since
        Wine shows Windows paths)."""
        out = subprocess.run(["pgrep", "-f", re.escape(text)], capture_output=True,
                             text=True).stdout
        return [int(p) for p in out.split() if int(p) != os.getpid()]


class Scenario:
    """One run of the program with its own folders."""

    def __init__(self, target, name):
        self.target = target
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=f"kb-e2e-{name}-")
        self.tag = os.path.basename(self.dir)  # unique; in every command line of this run's server
        self.data_dir = os.path.join(self.dir, "data")
        self.runtime = os.path.join(self.dir, "runtime")
        self.bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(self.bin_dir)
        self.port = free_port()
        self.ready_file = os.path.join(self.dir, "ready")
        self.browser_log = os.path.join(self.dir, "browser.log")
        self.procs = []
        # A stand-in browser launcher: records what it was asked to open.
        xdg = os.path.join(self.bin_dir, "xdg-open")
        with open(xdg, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.browser_log}"\n')
        os.chmod(xdg, 0o755)

    def make_runtime(self, **settings):
        os.makedirs(os.path.join(self.runtime, "dist"), exist_ok=True)
        shutil.copy(self.target.fake_server,
                    os.path.join(self.runtime, "node-runtime" + self.target.exe_suffix))
        with open(os.path.join(self.runtime, "dist", "server.js"), "w") as f:
            for k, v in settings.items():
                f.write(f"{k}={v}\n")

    def env(self, **extra):
        env = dict(os.environ)
        for k in list(env):
            if k.startswith("KESTRELBAY_"):
                del env[k]
        env.update({
            "KESTRELBAY_TRAY_DATA_DIR": self.target.host_path(self.data_dir),
            "KESTRELBAY_TRAY_READY_FILE": self.target.host_path(self.ready_file),
            "KESTRELBAY_PORT": str(self.port),
            "KESTRELBAY_RUNTIME_DIR": self.target.host_path(self.runtime),
            "KESTRELBAY_UPDATE_FEED_URL": "http://127.0.0.1:9/manifest.json",
            "XDG_RUNTIME_DIR": self.dir,
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "PATH": self.bin_dir + os.pathsep + env.get("PATH", ""),
        })
        env.update({k: v for k, v in extra.items() if v is not None})
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
        return env

    def start(self, args=(), cwd=None, wrapper=(), **env):
        stderr_path = os.path.join(self.dir, f"stderr-{len(self.procs)}.txt")
        err = open(stderr_path, "wb")
        proc = subprocess.Popen([*wrapper, *self.target.command(args)], env=self.env(**env),
                                cwd=cwd or self.dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=err)
        proc.stderr_path = stderr_path
        self.procs.append(proc)
        return proc

    def stderr(self, proc):
        return read(proc.stderr_path)

    def wait_ready(self):
        marker = wait_until(lambda: read(self.ready_file), "the ready marker")
        check(re.fullmatch(r"\d{13}", marker), f"ready marker is not 13 digits: {marker!r}")

    def log(self):
        return read(os.path.join(self.data_dir, "tray.log"))

    def finish(self, proc, timeout=TIMEOUT):
        try:
            return proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end")

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for pid in self.target.processes_matching(self.tag):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)


def expect_status_lines(s, proc, *labels):
    """The headless Linux tray writes each status label to standard error."""
    if s.target.name != "linux":
        return
    for label in labels:
        wait_until(lambda: label in s.stderr(proc), f"status {label!r} on standard error")


def failure_lines(log):
    return [m.group(2) for m in map(FAILURE_LINE.match, log.splitlines()) if m]


# ---------------------------------------------------------------------------------------------
# Scenarios


# The tray menu: its entries from the top, None for a separator. Under Wine the popup has
# 3-pixel borders and 9-pixel separators; the entries share the rest of its height.
MENU_LAYOUT = ["status", "version", None, "launch at login", "open browser", None, "update",
               None, "quit"]
MENU_POINTER = (1013, 757)  # the icon: bottom right of the 1024x768 virtual desktop


def menu_geometry():
    """(left, top, width, height) of the program's open popup menu, or None."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = re.search(r'\("kestrelbay\.exe" "kestrelbay\.exe"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)',
                      line, re.IGNORECASE)
        if m and int(m.group(2)) > 60:
            w, h, x, y = map(int, m.groups())
            return x, y, w, h
    return None


def menu_entry_point(geometry, entry):
    x, y, w, h = geometry
    separators = MENU_LAYOUT.count(None)
    row = (h - 6 - 9 * separators) / (len(MENU_LAYOUT) - separators)
    top = y + 3
    for item in MENU_LAYOUT:
        if item == entry:
            return x + w // 2, int(top + row / 2)
        top += 9 if item is None else row
    raise ValueError(entry)


def click_menu_entry(entry, done):
    """Opens the tray menu as a user would (a right click on the icon), finds where the popup
    opened and clicks the entry; tried again (up to three times) until `done()` holds."""
    for _ in range(3):
        subprocess.run(["xdotool", "mousemove", *map(str, MENU_POINTER), "click", "3"],
                       check=False)
        try:
            geometry = wait_until(menu_geometry, "the menu to open", timeout=5)
            time.sleep(0.3)  # mapped is not yet ready for clicks
            x, y = menu_entry_point(geometry, entry)
            subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=False)
            return wait_until(done, f"the click on {entry!r} to take effect", timeout=10)
        except Failure:
            subprocess.run(["xdotool", "key", "Escape"], check=False)
    raise Failure(f"clicking {entry!r} in the tray menu had no effect")


def scenario_starts_and_quits(s):
    proc = s.start(KESTRELBAY_TRAY_NO_AUTOSTART="1")
    s.wait_ready()
    expect_status_lines(s, proc, "Kestrelbay stopped")
    if s.target.name == "windows":
        if s.target.artifacts:
            screenshot(s, "tray-icon")
        # Quit from the menu, as a user would.
        click_menu_entry("quit", lambda: proc.poll() is not None)
    else:
        s.target.request_close(proc)
    check(s.finish(proc) == 0, "the program did not end with status 0 after Quit")
    check(not os.path.exists(os.path.join(s.data_dir, "tray.log")), "no server ran, no log")


RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


def run_value():
    """The data of the Run value "Kestrelbay", or None when there is none."""
    out = subprocess.run(["wine", "reg", "query", RUN_KEY, "/v", "Kestrelbay"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return None
    for line in out.stdout.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[0] == "Kestrelbay":
            return parts[2].strip()
    return None


def scenario_launch_at_login_entry_switches_the_run_value(s):
    if s.target.name != "windows":
        return  # the Linux tray has no menu to click; its toggle is tested in core_test
    subprocess.run(["wine", "reg", "delete", RUN_KEY, "/v", "Kestrelbay", "/f"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    proc = s.start(KESTRELBAY_TRAY_NO_AUTOSTART="1")
    try:
        s.wait_ready()
        click_menu_entry("launch at login", lambda: run_value() is not None)
        expected = '"' + s.target.host_path(s.target.program) + '"'
        check(run_value().lower() == expected.lower(), f"Run value {run_value()!r}")
        config = wait_until(lambda: read(os.path.join(s.data_dir, "desktop-config.json")),
                            "the configuration file")
        check('"launchAtLogin": true' in config, f"configuration: {config!r}")
        click_menu_entry("launch at login", lambda: run_value() is None)
        check('"launchAtLogin": false' in read(os.path.join(s.data_dir, "desktop-config.json")),
              "the configuration still says on")
        click_menu_entry("quit", lambda: proc.poll() is not None)
        check(s.finish(proc) == 0, "the program did not end with status 0 after Quit")
    finally:
        subprocess.run(["wine", "reg", "delete", RUN_KEY, "/v", "Kestrelbay", "/f"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def screenshot(s, name):
    os.makedirs(s.target.artifacts, exist_ok=True)
    path = os.path.join(s.target.artifacts, f"{name}.png")
    time.sleep(1.0)  # let the taskbar paint the icon; nothing to wait on from outside
    subprocess.run(["import", "-window", "root", path], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check(os.path.getsize(path) > 0 if os.path.exists(path) else False, "no screenshot")


def photograph_menu(s, name):
    """Under Wine, opens the menu as a user would (a right click on the icon in the taskbar's
    notification area, bottom right of the 1024x768 virtual desktop) and keeps a screenshot."""
    if s.target.name != "windows" or not s.target.artifacts:
        return
    subprocess.run(["xdotool", "mousemove", "1013", "757", "click", "3"], check=False)
    screenshot(s, name)
    subprocess.run(["xdotool", "key", "Escape"], check=False)


def scenario_second_instance_is_refused(s):
    first = s.start(KESTRELBAY_TRAY_NO_AUTOSTART="1")
    s.wait_ready()
    second = s.start(KESTRELBAY_TRAY_NO_AUTOSTART="1")
    check(s.finish(second) == 0, "the second start did not end with status 0")
    err = s.stderr(second)
    check("Kestrelbay tray is already running\n" in err.replace("\r\n", "\n"),
          f"second start's message: {err!r}")
    check(first.poll() is None, "the first tray ended")
    s.target.request_close(first)
    check(s.finish(first) == 0, "the first tray did not end cleanly")
    # The guard is released: a new start succeeds.
    os.remove(s.ready_file)
    third = s.start(KESTRELBAY_TRAY_NO_AUTOSTART="1")
    s.wait_ready()
    s.target.request_close(third)
    check(s.finish(third) == 0, "a start after Quit did not run")


def scenario_server_runs_and_close_ends_its_tree(s):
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


def scenario_close_request_during_start_up_ends_cleanly(s):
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


def scenario_killed_tray_leaves_no_server(s):
    # However the tray ends, even killed outright, nothing of the server's tree outlives it. On
    # Linux also where the close_range system call is denied (older kernels, seccomp profiles):
    # the group guard must still let go of the tray's pipe, or it would never fire.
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
        # The server leads its own process group, which holds its child and the group guard.
        group = int(read(pid_file).strip())
        check(len(process_group_members(group)) >= 3, "no server, child and guard in the group")
        proc.kill()
        proc.wait()
        what = "every process of the server's group to end" + (" (close_range denied)"
                                                              if wrapper else "")
        wait_until(lambda: not process_group_members(group), what, timeout=limit)
        wait_until(lambda: not s.target.processes_matching(s.tag), what, timeout=limit)


def scenario_killed_during_a_stalled_check_leaves_nothing_of_the_check(s):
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


def scenario_ready_marker_comes_before_the_server_starts(s):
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


def scenario_closed_standard_error_changes_nothing(s):
    if s.target.name != "linux":
        return  # the Windows program has no console stream of its own to lose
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


def scenario_smoke_test_failure_reports_on_standard_error(s):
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


def scenario_server_exits_by_itself(s):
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


def scenario_crashing_server_last_words_reach_the_log(s):
    s.make_runtime(ready="0", exit="3", last_words="fatal: the disk is on fire\\n")
    proc = s.start()
    s.wait_ready()
    expect_status_lines(s, proc, "Kestrelbay failed to start")
    wait_until(lambda: "fatal: the disk is on fire\n" in s.log(), "the last words in tray.log")
    s.target.request_close(proc)
    check(s.finish(proc) == 0, "the program did not end with status 0")


def scenario_missing_runtime_shows_the_dialog(s):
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


def scenario_smoke_test_flag_is_exact_and_first(s):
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


class ReleaseServer:
    """A loopback release server: a signed manifest and an installer."""

    def __init__(self, scenario, version, installer):
        import http.server
        import threading
        self.installer = installer
        self.dir = os.path.join(scenario.dir, "release")
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "Kestrelbay-Setup.exe"), "wb") as f:
            f.write(installer)
        directory = self.dir

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a):
                super().__init__(*a, directory=directory)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        port = self.httpd.server_address[1]
        url = f"http://127.0.0.1:{port}/Kestrelbay-Setup.exe"
        digest = __import__("hashlib").sha256(installer).hexdigest()
        signature = sign(f"{version}\n{url}\n{digest}".encode(), scenario.dir)
        manifest = {"version": version, "url": url, "sha256": digest.upper(),
                    "signature": signature}
        with open(os.path.join(self.dir, "manifest.json"), "w") as f:
            __import__("json").dump(manifest, f)
        self.feed = f"http://127.0.0.1:{port}/manifest.json"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def sign(message, workdir):
    """Ed25519 signature with the test key, in standard base64."""
    import base64
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "fixtures", "test-update-key.seed")) as f:
        seed = base64.b64decode(f.read().strip())
    der = bytes.fromhex("302e020100300506032b657004220420") + seed
    key = os.path.join(workdir, "key.pem")
    with open(key, "w") as f:
        f.write("-----BEGIN PRIVATE KEY-----\n" + base64.b64encode(der).decode() +
                "\n-----END PRIVATE KEY-----\n")
    msg = os.path.join(workdir, "message")
    with open(msg, "wb") as f:
        f.write(message)
    sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", msg],
                         capture_output=True, check=True).stdout
    return base64.b64encode(sig).decode()


def scenario_newer_signed_release_becomes_ready(s):
    installer = os.urandom(300_000) + b"installer tail"
    release = ReleaseServer(s, "1.0.3", installer)
    try:
        proc = s.start(KESTRELBAY_TRAY_NO_AUTOSTART="1", KESTRELBAY_UPDATE_FEED_URL=release.feed)
        s.wait_ready()
        final = os.path.join(s.data_dir, "updates", "Kestrelbay-1.0.3.exe")
        wait_until(lambda: os.path.exists(final), "the verified installer")
        with open(final, "rb") as f:
            check(f.read() == installer, "the installer differs from the served bytes")
        check(not os.path.exists(final + ".part"), "a partial file was left behind")
        if s.target.name == "linux":
            check(os.stat(final).st_mode & 0o777 == 0o700, "the installer is not owner-only")
        photograph_menu(s, "tray-menu-update-ready")
        s.target.request_close(proc)
        check(s.finish(proc) == 0, "the program did not end with status 0")
    finally:
        release.close()


class UpdateRoad:
    """A tray with a verified update ready to install (the fake installer, served by a loopback
    release server) and a fake library server that talks to the control endpoint when the test
    lets it."""

    def __init__(self, s, control="", readiness=None):
        self.s = s
        with open(s.target.fake_installer, "rb") as f:
            self.release = ReleaseServer(s, "1.0.3", f.read())
        self.go = os.path.join(s.dir, "go")
        self.control_log = os.path.join(s.dir, "control.log")
        self.readiness = os.path.join(s.dir, "readiness")
        self.record = os.path.join(s.dir, "installer.record")
        self.set_readiness(readiness or {"ready": True, "reasons": []})
        s.make_runtime(child="1", check_token="1", control=control,
                       control_go_file=s.target.host_path(self.go),
                       control_log=s.target.host_path(self.control_log),
                       readiness_file=s.target.host_path(self.readiness),
                       env_file=s.target.host_path(os.path.join(s.dir, "server-env")))
        self.server_env = os.path.join(s.dir, "server-env")
        self.installer = os.path.join(s.data_dir, "updates", "Kestrelbay-1.0.3.exe")

    def start(self):
        return self.s.start(KESTRELBAY_UPDATE_FEED_URL=self.release.feed,
                            FAKE_INSTALLER_RECORD=self.s.target.host_path(self.record),
                            FAKE_INSTALLER_LINGER_MS="4000")

    def set_readiness(self, reply, delay_ms=0):
        import json
        tmp = self.readiness + ".tmp"
        with open(tmp, "w") as f:
            f.write("readiness_body=" + json.dumps(reply) + "\n")
            f.write(f"readiness_delay_ms={delay_ms}\n")
        os.replace(tmp, self.readiness)

    def control(self, method, path):
        """(status, body) of a request to the tray's control endpoint, made as the library
        server makes it: with the address and token from the server's environment."""
        import urllib.error
        import urllib.request
        env = wait_until(lambda: "KESTRELBAY_DESKTOP_TOKEN=" in read(self.server_env) and
                         read(self.server_env), "the server's environment")
        url = re.search(r"^KESTRELBAY_DESKTOP_CONTROL_URL=(.*)$", env, re.M).group(1).strip()
        token = re.search(r"^KESTRELBAY_DESKTOP_TOKEN=(.*)$", env, re.M).group(1).strip()
        request = urllib.request.Request(url + path, method=method,
                                         data=b"" if method == "POST" else None,
                                         headers={"x-kestrelbay-desktop-token": token})
        try:
            with urllib.request.urlopen(request, timeout=15) as reply:
                return reply.status, reply.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def installers_started(self):
        return read(self.record).splitlines().count("started")

    def let_go(self, n):
        tmp = self.go + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{n}\n")
        os.replace(tmp, self.go)

    def control_lines(self):
        return read(self.control_log).splitlines()

    def server_processes(self):
        return [p for p, c in self.s.target.commands_matching(self.s.tag) if "Kestrelbay-1.0.3"
                not in c and "installer" not in c]

    def expect_handover(self, proc):
        """The installer runs with its two switches, the server's tree is gone and the tray has
        ended with status 0 while the installer still runs."""
        record = wait_until(lambda: "started" in read(self.record) and read(self.record),
                            "the installer to start")
        args = [l[len("args="):] for l in record.splitlines() if l.startswith("args=")]
        check(args[1:] == ["/SILENT", "/CLOSEAPPLICATIONS"], f"installer arguments {args!r}")
        check(self.s.finish(proc) == 0, "the tray did not end with status 0")
        check("finished" not in read(self.record), "the installer ended before the tray")
        wait_until(lambda: not self.server_processes(), "every process of the server to end",
                   timeout=15)
        wait_until(lambda: "finished" in read(self.record), "the installer to finish")

    def close(self):
        self.release.close()


def scenario_library_server_installs_the_update_through_the_control_endpoint(s):
    road = UpdateRoad(s, control="GET /status,POST /install,GET /status,POST /install",
                      readiness={"ready": False, "reasons": ["thumbnails are being generated"]})
    try:
        proc = road.start()
        s.wait_ready()
        wait_until(lambda: os.path.exists(road.installer), "the verified installer")
        road.let_go(3)
        lines = wait_until(lambda: len(road.control_lines()) >= 3 and road.control_lines(),
                           "the library server's first requests")
        check(lines[0].startswith('GET /status 200 {"state":"ready","currentVersion":"1.0.2",'
                                  '"availableVersion":"1.0.3"'), f"status: {lines[0]!r}")
        check(lines[1] == 'POST /install 409 {"error":"Background work must finish before '
                          'installing"}', f"refusal: {lines[1]!r}")
        check('"message":"Update waits for: thumbnails are being generated"' in lines[2],
              f"status after the refusal: {lines[2]!r}")
        check(proc.poll() is None, "the tray ended although the server was busy")
        check(not os.path.exists(road.record), "an installer started although the server was busy")
        road.set_readiness({"ready": True, "reasons": []})
        road.let_go(4)
        road.expect_handover(proc)
        # What the server was given: the endpoint's address and the token it must send.
        env = read(os.path.join(s.dir, "server-env"))
        check(re.search(r"^KESTRELBAY_DESKTOP_CONTROL_URL=http://127\.0\.0\.1:\d+$", env, re.M),
              "no control URL in the server's environment")
    finally:
        road.close()


def scenario_two_install_requests_start_one_installer(s):
    # The library server takes a second to say it may be stopped; a second request comes 0.2 s
    # after the first. Both may be accepted, but one installer works on the installation.
    import threading
    road = UpdateRoad(s)
    road.set_readiness({"ready": True, "reasons": []}, delay_ms=1000)
    try:
        proc = road.start()
        s.wait_ready()
        wait_until(lambda: os.path.exists(road.installer), "the verified installer")
        wait_until(lambda: "Server listening" in s.log(), "the server to run")
        replies = []

        def install():
            try:
                replies.append(road.control("POST", "/install")[0])
            except OSError as e:  # the endpoint may be closing by then
                replies.append(str(e))

        first = threading.Thread(target=install)
        first.start()
        time.sleep(0.2)  # the spacing of the two requests is the scenario
        second = threading.Thread(target=install)
        second.start()
        first.join(30)
        second.join(30)
        check(replies and replies[0] == 202, f"replies {replies!r}")
        road.expect_handover(proc)
        check(road.installers_started() == 1,
              f"{road.installers_started()} installers started:\n{read(road.record)}")
    finally:
        road.close()


def scenario_changed_installer_is_not_started(s):
    # The installer waits in the data directory, possibly for days: bytes changed there since
    # its download never run. The file goes, the entry says so, and the next check fetches it
    # again.
    def swap_in_place(path):
        info = os.stat(path)
        with open(path, "r+b") as f:
            f.seek(info.st_size // 2)
            byte = f.read(1)
            f.seek(info.st_size // 2)
            f.write(bytes([byte[0] ^ 1]))
        os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))

    def cut_short(path):
        os.truncate(path, os.stat(path).st_size - 1)

    road = UpdateRoad(s)
    try:
        proc = road.start()
        s.wait_ready()
        wait_until(lambda: "Server listening" in s.log(), "the server to run")
        for n, change in enumerate((swap_in_place, cut_short)):
            if n:
                check(road.control("POST", "/check")[0] == 202, "the check was not accepted")
            wait_until(lambda: os.path.exists(road.installer) and
                       '"state":"ready"' in road.control("GET", "/status")[1],
                       "the verified installer")
            change(road.installer)
            status, body = road.control("POST", "/install")
            check(status == 202, f"install request: {status} {body!r}")
            wait_until(lambda: '"message":"Update launch failed"' in road.control("GET",
                                                                                  "/status")[1],
                       f"'Update launch failed' after {change.__name__}")
            check(not os.path.exists(road.installer), f"{change.__name__}: the file is still there")
            check(road.installers_started() == 0, f"{change.__name__}: an installer started")
            check(proc.poll() is None, "the tray ended")
        s.target.request_close(proc)
        check(s.finish(proc) == 0, "the program did not end with status 0")
    finally:
        road.close()


def scenario_update_entry_installs_the_update(s):
    if s.target.name != "windows":
        return  # the Linux tray has no menu to click
    road = UpdateRoad(s)
    try:
        proc = road.start()
        s.wait_ready()
        wait_until(lambda: os.path.exists(road.installer), "the verified installer")
        wait_until(lambda: "Server listening" in s.log(), "the server to run")
        click_menu_entry("update", lambda: os.path.exists(road.record))
        road.expect_handover(proc)
    finally:
        road.close()


def scenario_browser_walks_the_update_road(s):
    """The demo library (Node.js) under the tray, in headless Chromium: the page shows the ready
    update, "Install" first waits for the thumbnail job, then hands over to the installer."""
    if s.target.name != "linux":
        return  # the demo library runs on the build machine's Node.js
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    node = shutil.which("node") or shutil.which("nodejs")
    check(node, "Node.js is needed for the demo library")
    with open(s.target.fake_installer, "rb") as f:
        release = ReleaseServer(s, "1.0.3", f.read())
    record = os.path.join(s.dir, "installer.record")
    try:
        os.makedirs(os.path.join(s.runtime, "dist"))
        os.symlink(node, os.path.join(s.runtime, "node-runtime"))
        shutil.copy(os.path.join(root, "runtime", "dist", "server.js"),
                    os.path.join(s.runtime, "dist", "server.js"))
        os.symlink(os.path.join(root, "runtime", "library"), os.path.join(s.runtime, "library"))
        proc = s.start(KESTRELBAY_UPDATE_FEED_URL=release.feed, KESTRELBAY_DEMO_JOB_SECONDS="25",
                       FAKE_INSTALLER_RECORD=record, FAKE_INSTALLER_LINGER_MS="3000")
        s.wait_ready()
        wait_until(lambda: os.path.exists(os.path.join(s.data_dir, "updates",
                                                       "Kestrelbay-1.0.3.exe")),
                   "the verified installer")
        wait_until(lambda: f"Kestrelbay running on port {s.port}" in s.stderr(proc),
                   "the library to run")
        artifacts = os.path.join(s.target.artifacts or s.dir, "browser")
        driver = subprocess.run(
            [node, os.path.join(root, "tests", "browser", "update_road.js"),
             "--url", f"http://127.0.0.1:{s.port}", "--artifacts", artifacts,
             "--timeout-ms", "60000"],
            capture_output=True, text=True, timeout=240)
        check(driver.returncode == 0,
              f"the browser's road failed: {driver.stderr.strip() or driver.stdout.strip()}")
        wait_until(lambda: "started" in read(record), "the installer to start")
        check(s.finish(proc) == 0, "the tray did not end with status 0")
        wait_until(lambda: not s.target.processes_matching(os.path.join(s.tag, "runtime")),
                   "the library server to end", timeout=15)
    finally:
        release.close()


def xdotool_search(name):
    out = subprocess.run(["xdotool", "search", "--name", name], capture_output=True,
                         text=True).stdout.split()
    return out[0] if out else None


SCENARIOS = {
    name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")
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
