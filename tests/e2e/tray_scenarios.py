"""Scenarios of the tray itself: starting and quitting, the menu's "Launch at login" entry, the
single instance, and opening the library with a double-click on the icon."""
import os
import re
import signal
import subprocess
import time

from ..driver import check, expect_status_lines, only_on, read, wait_until, write_config
from ..wine_desktop import (click_icon, click_menu_entry, double_click_icon, menu_geometry,
                            screenshot)

def test_starts_and_quits(s):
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


@only_on("windows", "the headless Linux tray has no menu to click; the panel test clicks its "
                    "entry, core_test tests the toggle")
def test_launch_at_login_entry_switches_the_run_value(s):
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
        # The program writes its configuration after the Run value, as for switching on.
        wait_until(lambda: '"launchAtLogin": false' in read(os.path.join(s.data_dir,
                                                                         "desktop-config.json")),
                   "the configuration to say off")
        click_menu_entry("quit", lambda: proc.poll() is not None)
        check(s.finish(proc) == 0, "the program did not end with status 0 after Quit")
    finally:
        subprocess.run(["wine", "reg", "delete", RUN_KEY, "/v", "Kestrelbay", "/f"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def test_second_instance_is_refused(s):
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


@only_on("windows", "a double-click is the Windows icon's; the Linux item's click is tested in "
                    "core_test and the panel test")
def test_double_click_opens_the_running_library(s):
    # The opening at launch is off, so that every opening comes from a double-click; the server
    # takes seconds to start, long enough for a double-click while it starts.
    write_config(s, openBrowserAtLaunch=False)
    pid_file = os.path.join(s.dir, "server.pid")
    s.make_runtime(child="1", ready_delay_ms="4000", pid_file=s.target.host_path(pid_file))
    url = f"http://127.0.0.1:{s.port}"
    proc = s.start()
    s.wait_ready()
    wait_until(lambda: read(pid_file), "the server to start")
    check("Server listening" not in s.log(), "the server was ready too early for the scenario")
    double_click_icon()
    # An opening the double-click wrongly started would reach the browser well within the
    # seconds the server still takes to start.
    wait_until(lambda: "Server listening" in s.log(), "the server to run")
    check(read(s.browser_log) == "", f"opened while starting: {read(s.browser_log)!r}")
    # A single click does nothing: no menu opens, and the one opening below is the
    # double-click's. The pause keeps the click apart from the double-click (beyond the
    # double-click time) and lets a menu it wrongly opened show.
    click_icon()
    time.sleep(1.0)
    check(menu_geometry() is None, "a single click opened the menu")
    double_click_icon()
    wait_until(lambda: read(s.browser_log), "the double-click to open the library")
    # Every opening started so far has ended (none is still on its way to the browser).
    wait_until(lambda: not s.target.processes_matching(f"127.0.0.1:{s.port}"),
               "the browser launcher to end", timeout=15)
    opened = read(s.browser_log)
    # Wine's browser bridge hands the URL on with a final "/".
    check(re.fullmatch(re.escape(url) + r"/?\n", opened),
          f"the browser was asked to open {opened!r}, not {url!r} once")
    click_menu_entry("quit", lambda: proc.poll() is not None)
    check(s.finish(proc) == 0, "the program did not end with status 0 after Quit")


# --- Starting the program again, and --quit ---

ALREADY_RUNNING = "Kestrelbay tray is already running\n"


def start_again(s, *args, **env):
    """A second start, as from the desktop's menu: gives its exit status and standard error."""
    proc = s.start(list(args), **env)
    status = s.finish(proc)
    return status, s.stderr(proc).replace("\r\n", "\n")


def openings(s):
    """What the browser was asked to open, one entry per opening, once every opening started
    so far has reached the stand-in browser."""
    wait_until(lambda: not s.target.processes_matching(f"127.0.0.1:{s.port}"),
               "the browser launcher to end", timeout=15)
    # Wine's browser bridge hands the URL on with a final "/".
    return [line.rstrip("/") for line in read(s.browser_log).splitlines()]


def test_second_start_opens_the_running_library(s):
    write_config(s, openBrowserAtLaunch=False)  # every opening comes from a second start
    s.make_runtime()
    url = f"http://127.0.0.1:{s.port}"
    first = s.start()
    s.wait_ready()
    wait_until(lambda: "Server listening" in s.log(), "the server to run")
    for n in (1, 2):  # once per start
        status, err = start_again(s)
        check(status == 0, f"the second start ended with status {status}")
        check(ALREADY_RUNNING in err, f"second start's message: {err!r}")
        wait_until(lambda: len(read(s.browser_log).splitlines()) >= n, f"opening {n}")
        check(openings(s) == [url] * n, f"the browser was asked to open {openings(s)!r}")
    check(first.poll() is None, "the first tray ended")
    check(s.log().count("Server listening") == 1, "a second server started")
    status, err = start_again(s, "--quit")
    check(status == 0, f"--quit ended with status {status}: {err!r}")
    check(first.poll() is not None, "--quit returned before the tray had ended")
    check(s.finish(first) == 0, "the tray did not end with status 0 after --quit")
    check(not s.target.processes_matching(s.tag), "the server outlived the tray")


def test_second_start_after_the_server_ended_runs_a_new_tray(s):
    write_config(s, openBrowserAtLaunch=False)
    s.make_runtime()
    # The first tray's server (which inherits its environment) ends by itself after it ran.
    first = s.start(FAKE_SERVER_EXIT="3", FAKE_SERVER_EXIT_DELAY_MS="100")
    s.wait_ready()
    expect_status_lines(s, first, "Kestrelbay failed to start")
    wait_until(lambda: "Server listening" in s.log(), "the first server to run")
    wait_until(lambda: not s.target.processes_matching(s.tag), "the first server to end")
    os.remove(s.ready_file)
    second = s.start()
    check(s.finish(first) == 0, "the first tray did not end with status 0")
    s.wait_ready()  # the second start runs its own tray
    wait_until(lambda: s.log().count("Server listening") == 2, "a new server to run")
    check(second.poll() is None, "the new tray ended")
    check(ALREADY_RUNNING in s.stderr(second).replace("\r\n", "\n"),
          f"second start's message: {s.stderr(second)!r}")
    check("the new start takes its place" in s.log(), f"tray.log: {s.log()!r}")
    check(read(s.browser_log) == "", "the library opened without being asked")
    # The new tray answers like the first: a further start opens its running library.
    status, _ = start_again(s)
    check(status == 0, f"a third start ended with status {status}")
    # The answer comes once the opening has been handed on; under Wine it reaches the stand-in
    # browser a moment later.
    wait_until(lambda: read(s.browser_log).strip(), "the opening to reach the browser")
    check(openings(s) == [f"http://127.0.0.1:{s.port}"], f"opened {openings(s)!r}")
    status, err = start_again(s, "--quit")
    check(status == 0, f"--quit ended with status {status}: {err!r}")
    check(s.finish(second) == 0, "the new tray did not end with status 0")


def test_second_start_while_the_server_starts_does_nothing(s):
    write_config(s, openBrowserAtLaunch=False)
    pid_file = os.path.join(s.dir, "server.pid")
    s.make_runtime(ready_delay_ms="4000", pid_file=s.target.host_path(pid_file))
    first = s.start()
    s.wait_ready()
    wait_until(lambda: read(pid_file), "the server to start")
    check("Server listening" not in s.log(), "the server was ready too early for the scenario")
    status, err = start_again(s)
    check(status == 0 and ALREADY_RUNNING in err, f"second start: {status} {err!r}")
    check("started again while the server is starting: nothing opens" in s.log(),
          f"tray.log: {s.log()!r}")
    wait_until(lambda: "Server listening" in s.log(), "the server to run")
    check(first.poll() is None, "the first tray ended")
    check(openings(s) == [], f"opened while starting: {openings(s)!r}")
    check(s.log().count("Server listening") == 1, "a second server started")
    status, err = start_again(s, "--quit")
    check(status == 0, f"--quit ended with status {status}: {err!r}")
    check(s.finish(first) == 0, "the tray did not end with status 0 after --quit")


def stop_processes(s, sig):
    """Stops (SIGSTOP) or continues (SIGCONT) the tray's own processes: the program, and under
    Wine the process that runs it."""
    name = os.path.basename(s.target.program)
    for pid in s.target.processes_matching(name):
        try:
            os.kill(pid, sig)
        except OSError:
            pass


def test_quit_argument(s):
    # None runs: status 0 at once, and nothing starts.
    status, err = start_again(s, "--quit")
    check(status == 0, f"--quit with no tray: status {status} {err!r}")
    check(not os.path.exists(s.ready_file), "--quit started a tray")
    # A tray runs, then is held (stopped) so that it can't end: status 1 and a line.
    first = s.start(KESTRELBAY_TRAY_NO_AUTOSTART="1")
    s.wait_ready()
    stop_processes(s, signal.SIGSTOP)
    try:
        started = time.monotonic()
        status, err = start_again(s, "--quit")
        waited = time.monotonic() - started
    finally:
        stop_processes(s, signal.SIGCONT)
    check(status == 1, f"--quit with a held tray: status {status} {err!r}")
    check("Kestrelbay did not end within 10 seconds" in err, f"--quit's message: {err!r}")
    check(waited >= 9.5, f"--quit gave up after {waited:.1f} s")
    # Once it goes on, the tray ends on --quit (or already on the request it took late).
    status, err = start_again(s, "--quit")
    check(status == 0, f"--quit ended with status {status}: {err!r}")
    check(s.finish(first) == 0, "the tray did not end with status 0 after --quit")
    # Other arguments change nothing: a start with them is a tray that answers --quit.
    os.remove(s.ready_file)
    again = s.start(["--quit-not", "--quit"], KESTRELBAY_TRAY_NO_AUTOSTART="1")
    s.wait_ready()
    status, _ = start_again(s, "--quit", "ignored")
    check(status == 0 and s.finish(again) == 0, "a tray started with other arguments")
