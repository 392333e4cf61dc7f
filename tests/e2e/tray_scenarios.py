"""Scenarios of the tray itself: starting and quitting, the menu's "Launch at login" entry, the
single instance, and opening the library with a double-click on the icon."""
import os
import re
import subprocess
import time

from driver import check, expect_status_lines, read, wait_until, write_config
from driver import Skipped
from wine_desktop import click_icon, click_menu_entry, double_click_icon, menu_geometry, screenshot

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
        raise Skipped("the headless Linux tray has no menu to click; the panel test clicks its "
                      "entry, core_test tests the toggle")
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


def scenario_double_click_opens_the_running_library(s):
    if s.target.name != "windows":
        raise Skipped("a double-click is the Windows icon's; the Linux item's click is tested in "
                      "core_test and the panel test")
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
