"""The Linux desktop tray in a real panel, and the fatal-error dialog on a real display.

    python3 -m pytest tests/panel --program PATH --fake-server PATH --fake-installer PATH
                      --fake-notifications PATH --artifacts DIR [-k SCENARIO]

Each scenario has its own desktop (the fixture `desktop`, see conftest.py): an X server (Xvfb,
on a free display from :180 to :189), a private session bus (dbus-daemon, with the standard
service folders so that xfconfd starts on demand) and xfce4-panel with only its status tray
plugin, configured through its xfconf file so that no first-run dialog appears; the scenario
starts it, with or without the panel. It runs the built program as a user would (the fixture
`s`), looks at the screen with ImageMagick's import and clicks with xdotool; screenshots are
kept in the artifacts folder. A scenario that needs a notifications service starts the fake one
(tests/fixtures/fake_notifications) on the desktop's bus, and watches the item's method calls
with dbus-monitor. Every process a scenario starts is ended by its fixtures.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import time

from .. import driver
from ..driver import MENU_LAYOUT, Failure, check, read
from ..e2e.update_scenarios import ReleaseServer  # a signed release on 127.0.0.1

TIMEOUT = 30.0
PANEL_HEIGHT = 32
SCREEN = (800, 600)
ITEM_NAME = re.compile(r"org\.kde\.StatusNotifierItem-(\d+)-1")

PANEL_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="%d"/>
      <property name="background-style" type="uint" value="1"/>
      <property name="background-rgba" type="array">
        <value type="double" value="0.2"/>
        <value type="double" value="0.2"/>
        <value type="double" value="0.2"/>
        <value type="double" value="1"/>
      </property>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
""" % PANEL_HEIGHT
PANEL_BACKGROUND = (0x33, 0x33, 0x33)


def wait_until(cond, what, timeout=TIMEOUT):
    """Polls a condition that nobody announces (the screen, another program's state)."""
    return driver.wait_until(cond, what, timeout)


class Screenshot:
    """The root window's pixels, read from a PPM that import writes."""

    def __init__(self, env):
        out = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], env=env,
                             capture_output=True, timeout=TIMEOUT).stdout
        m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", out)
        check(m, "import gave no screenshot")
        self.width, self.height = int(m.group(1)), int(m.group(2))
        self.data = out[m.end():]

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def box_unlike(self, colour, left, top, right, bottom):
        """(left, top, right, bottom) of the pixels in the area that differ from the colour."""
        xs, ys = [], []
        for y in range(top, bottom):
            for x in range(left, right):
                if max(abs(a - b) for a, b in zip(self.pixel(x, y), colour)) > 24:
                    xs.append(x)
                    ys.append(y)
        return (min(xs), min(ys), max(xs) + 1, max(ys) + 1) if xs else None


class Desktop:
    """Xvfb, a private session bus and xfce4-panel with the status tray plugin."""

    def __init__(self, root, fake_notifications=None):
        self.root = root
        self.fake_notifications = fake_notifications
        self.procs = []
        self.display = None
        for n in range(180, 190):
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                continue
            self.display = f":{n}"
            break
        check(self.display, "no free display from :180 to :189")
        self.home = os.path.join(root, "home")
        self.config = os.path.join(root, "config")
        self.runtime_dir = os.path.join(root, "xdg-runtime")
        for d in (self.home, self.config, self.runtime_dir):
            os.makedirs(d, mode=0o700)
        xfconf = os.path.join(self.config, "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(xfconf)
        with open(os.path.join(xfconf, "xfce4-panel.xml"), "w") as f:
            f.write(PANEL_CONFIG)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config,
            "XDG_CACHE_HOME": os.path.join(root, "cache"),
            "XDG_DATA_HOME": os.path.join(root, "data-home"),
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "DISPLAY": self.display,
            "LANG": "C.UTF-8",
        }

    def spawn(self, args, log_name, **kw):
        log = open(os.path.join(self.root, log_name), "wb")
        proc = subprocess.Popen(args, env=kw.pop("env", self.env), stdin=subprocess.DEVNULL,
                                stdout=kw.pop("stdout", log), stderr=log, **kw)
        self.procs.append(proc)
        return proc

    def start(self, panel=True):
        """The X server and the bus; and, unless `panel` is false (a desktop without a status
        area), the panel with its watcher."""
        self.spawn(["Xvfb", self.display, "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                    "-nolisten", "tcp"], "xvfb.log")
        wait_until(lambda: subprocess.run(["xdpyinfo"], env=self.env, capture_output=True)
                   .returncode == 0, "the X server")
        bus_config = os.path.join(self.root, "bus.conf")
        with open(bus_config, "w") as f:
            f.write(f"<busconfig><type>session</type><listen>unix:dir={self.root}</listen>"
                    "<standard_session_servicedirs/><auth>EXTERNAL</auth>"
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>')
        bus = self.spawn(["dbus-daemon", "--nofork", "--print-address=1",
                          f"--config-file={bus_config}"], "dbus.log", stdout=subprocess.PIPE)
        address = bus.stdout.readline().decode().strip()
        check(address, "dbus-daemon gave no address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        if not panel:
            return
        # Without a window manager the panel waits for one a while unless told not to.
        self.spawn(["xfce4-panel", "--disable-wm-check"], "panel.log")
        wait_until(lambda: self.name_has_owner("org.kde.StatusNotifierWatcher"),
                   "the panel's status-notifier watcher")

    def start_notifications(self, record):
        """The fake notifications service on this desktop's bus, recording each Notify as a JSON
        line in `record`; returns once it owns its name."""
        proc = self.spawn([self.fake_notifications, record], "notifications.log",
                          stdout=subprocess.PIPE)
        check(proc.stdout.readline() == b"ready\n", "the notifications service did not start")
        return proc

    def monitor(self, log_name, rule):
        """dbus-monitor on this desktop's bus, writing the messages that match `rule` to the file;
        returns once it watches."""
        path = os.path.join(self.root, log_name)
        self.spawn(["dbus-monitor", "--address", self.env["DBUS_SESSION_BUS_ADDRESS"], rule],
                   log_name)
        # It becomes a monitor first, and tells so as its first message.
        wait_until(lambda: "NameLost" in read(path) or "NameAcquired" in read(path),
                   "dbus-monitor to watch")
        return path

    def bus_call(self, *args):
        return subprocess.run(["dbus-send", "--session", "--print-reply", *args], env=self.env,
                              capture_output=True, text=True, timeout=TIMEOUT).stdout

    def name_has_owner(self, name):
        out = self.bus_call("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner", f"string:{name}")
        return "boolean true" in out

    def registered_items(self):
        """The services the watcher holds, as it names them ("<bus name>/<object path>")."""
        out = self.bus_call("--dest=org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                            "org.freedesktop.DBus.Properties.Get",
                            "string:org.kde.StatusNotifierWatcher",
                            "string:RegisteredStatusNotifierItems")
        return re.findall(r'string "([^"]*)"', out)

    def screenshot(self):
        return Screenshot(self.env)

    def save_screenshot(self, artifacts, name):
        os.makedirs(artifacts, exist_ok=True)
        path = os.path.join(artifacts, f"{name}.png")
        subprocess.run(["import", "-window", "root", path], env=self.env, check=False,
                       timeout=TIMEOUT)
        check(os.path.exists(path) and os.path.getsize(path) > 0, f"no screenshot {path}")
        return path

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=False, timeout=TIMEOUT)

    def windows(self):
        """(name, left, top, width, height) of the root window's children that are mapped."""
        out = subprocess.run(["xwininfo", "-root", "-children"], env=self.env,
                             capture_output=True, text=True, timeout=TIMEOUT).stdout
        found = []
        for line in out.splitlines():
            m = re.search(r'(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\)).*?\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)',
                          line)
            if not m:
                continue
            state = subprocess.run(["xwininfo", "-id", m.group(1)], env=self.env,
                                   capture_output=True, text=True, timeout=TIMEOUT).stdout
            if "IsViewable" not in state:
                continue
            w, h, x, y = map(int, m.groups()[2:])
            found.append((m.group(2) or "", x, y, w, h))
        return found

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        # Programs the bus started on demand (xfconfd) and the panel's plugin wrappers live in
        # this run's environment only: end them by the address of this run's bus.
        address = self.env.get("DBUS_SESSION_BUS_ADDRESS")
        if address:
            for pid in pids_with_environment("DBUS_SESSION_BUS_ADDRESS=" + address):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass


def pids_with_environment(entry):
    """Processes whose environment holds the entry exactly."""
    found = []
    wanted = entry.encode()
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if wanted in f.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            pass
    return found


class Scenario(driver.Scenario):
    """One program folder on one desktop: an end-to-end scenario of the Linux build whose
    program runs on the scenario's own desktop."""

    def __init__(self, target, args, name, desktop):
        super().__init__(target, name)
        self.args = args
        self.desktop = desktop

    def base_env(self):
        return dict(self.desktop.env)

    def server_processes(self):
        """The server and its children: their command lines hold the runtime folder."""
        out = subprocess.run(["pgrep", "-f", re.escape(self.runtime)], capture_output=True,
                             text=True).stdout
        return [int(p) for p in out.split() if int(p) != os.getpid()]

    def artifact(self, name):
        return self.desktop.save_screenshot(self.args.artifacts, name)



# ---------------------------------------------------------------------------------------------
# The item in the panel and its menu


def wait_for_icon(s, proc):
    """Waits until the panel has the program's item and paints its icon; gives the icon's box."""
    name = f"org.kde.StatusNotifierItem-{proc.pid}-1"
    wait_until(lambda: any(name in item for item in s.desktop.registered_items()),
               "the item's registration")
    return wait_until(lambda: s.desktop.screenshot().box_unlike(
        PANEL_BACKGROUND, 0, 0, SCREEN[0], PANEL_HEIGHT), "the icon in the panel")


def menu_window(s):
    """(left, top, width, height) of the open menu: the window below the panel that is as tall
    as nine entries, or None."""
    for name, x, y, w, h in s.desktop.windows():
        if y >= PANEL_HEIGHT - 1 and h > 100 and w > 100 and x >= 0:
            return x, y, w, h
    return None


def open_menu(s, icon):
    """Right-clicks the icon, as a user opens the menu; gives the menu's geometry."""
    left, top, right, bottom = icon
    s.desktop.xdotool("mousemove", str((left + right) // 2), str((top + bottom) // 2), "click", "3")
    return wait_until(lambda: menu_window(s), "the menu to open")


def separator_rows(shot, menu):
    """The rows of the menu's separators: rows of one colour, unlike the menu's background,
    across the menu's middle."""
    x, y, w, h = menu
    background = shot.pixel(x + w - 4, y + h // 2)
    rows = []
    for row in range(y + 2, y + h - 2):
        colours = {shot.pixel(px, row) for px in range(x + 8, x + w - 8, 4)}
        if len(colours) == 1 and colours != {background}:
            if not rows or rows[-1] != row - 1:
                rows.append(row)
    return rows


def entry_point(s, menu, entry):
    """Where to click for an entry: the menu is cut at its three separators into runs of
    entries of equal height (the entries' height depends on the theme, the cut does not)."""
    shot = s.desktop.screenshot()
    x, y, w, h = menu
    seps = separator_rows(shot, menu)
    check(len(seps) == MENU_LAYOUT.count(None), f"separators at {seps} in the menu {menu}")
    bounds = [y] + seps + [y + h]
    runs, run = [], []
    for e in MENU_LAYOUT:
        if e is None:
            runs.append(run)
            run = []
        else:
            run.append(e)
    runs.append(run)
    for i, names in enumerate(runs):
        if entry in names:
            top, bottom = bounds[i] + 1, bounds[i + 1]
            row = (bottom - top) / len(names)
            return x + w // 3, int(top + row * (names.index(entry) + 0.5))
    raise Failure(f"no entry {entry}")


def click_entry(s, icon, entry, until):
    menu = open_menu(s, icon)
    px, py = entry_point(s, menu, entry)
    s.desktop.xdotool("mousemove", str(px), str(py))
    s.desktop.xdotool("click", "1")
    wait_until(until, f"what clicking {entry!r} does")
    wait_until(lambda: menu_window(s) is None, "the menu to close")


def test_panel_shows_the_item_and_its_menu_runs_the_entries(s):
    s.desktop.start()
    pid_file = os.path.join(s.dir, "server.pid")
    s.make_runtime(child="1", ready_delay_ms="100", pid_file=pid_file)
    proc = s.start()
    s.wait_ready()
    icon = wait_for_icon(s, proc)
    left, top, right, bottom = icon
    check(right - left >= 16 and bottom - top >= 16, f"the icon is {icon}")
    wait_until(lambda: f"Kestrelbay running on port {s.port}" in s.stderr(proc),
               "the status line of the running server")
    wait_until(lambda: len(s.server_processes()) >= 2, "the server and its child")
    s.artifact("panel-icon")

    menu = open_menu(s, icon)
    s.artifact("panel-menu")
    shot = s.desktop.screenshot()
    check(len(separator_rows(shot, menu)) == 3, "the menu's three separators")
    s.desktop.xdotool("key", "Escape")
    wait_until(lambda: menu_window(s) is None, "the menu to close")

    # Launch at login (entry 4): on, then off.
    entry = os.path.join(s.desktop.config, "autostart", "kestrelbay.desktop")
    config = os.path.join(s.data_dir, "desktop-config.json")
    click_entry(s, icon, "launch at login", lambda: os.path.exists(entry))
    check(f'Exec="{os.path.abspath(s.args.program)}"' in read(entry), f"autostart: {read(entry)!r}")
    wait_until(lambda: '"launchAtLogin": true' in read(config), "the setting saved")
    click_entry(s, icon, "launch at login", lambda: not os.path.exists(entry))
    wait_until(lambda: '"launchAtLogin": false' in read(config), "the setting saved")

    # Open in browser at launch (entry 5): on at first, off after a click.
    click_entry(s, icon, "open browser", lambda: '"openBrowserAtLaunch": false' in read(config))

    # Quit ends the program and the server with it.
    click_entry(s, icon, "quit", lambda: proc.poll() is not None)
    check(s.finish(proc) == 0, "the program did not end with status 0 after Quit")
    wait_until(lambda: not s.server_processes(), "every process of the server to end")
    wait_until(lambda: not s.desktop.screenshot().box_unlike(
        PANEL_BACKGROUND, 0, 0, SCREEN[0], PANEL_HEIGHT), "the icon to leave the panel")


def test_missing_runtime_shows_xmessage(s):
    s.desktop.start()
    # Only xmessage among the dialog programs, as on a desktop without zenity and kdialog.
    os.symlink(shutil.which("xmessage"), os.path.join(s.bin_dir, "xmessage"))
    proc = s.start(PATH=s.bin_dir, KESTRELBAY_RUNTIME_DIR=None)
    wait_until(lambda: [w for w in s.desktop.windows() if w[0] == "Kestrelbay could not start"],
               "the dialog")
    wait_until(lambda: s.desktop.screenshot().box_unlike((0, 0, 0), 0, PANEL_HEIGHT, SCREEN[0],
                                                         SCREEN[1]), "the dialog painted")
    s.artifact("fatal-error-xmessage")
    check(proc.poll() is None, "the program did not wait for the dialog")
    # Return presses the dialog's default button.
    s.desktop.xdotool("search", "--limit", "1", "--name", "^Kestrelbay could not start$",
                      "windowfocus", "--sync", "key", "Return")
    check(s.finish(proc) == 1, "the program did not end with status 1")
    err = s.stderr(proc)
    check("Kestrelbay could not start\nKestrelbay runtime not found" in err,
          f"the text on standard error: {err!r}")


# ---------------------------------------------------------------------------------------------
# A primary click on the icon, and the notification of a ready update


def item_name(proc):
    return f"org.kde.StatusNotifierItem-{proc.pid}-1"


def primary_click(s, icon, proc, activate_log, count):
    """Left-clicks the icon and waits until the panel's Activate call is the `count`th the
    monitor saw, then until the program has handled it: the program answers calls in order, so
    once it answers a later one (Ping), the click's handler has run."""
    left, top, right, bottom = icon
    s.desktop.xdotool("mousemove", str((left + right) // 2), str((top + bottom) // 2), "click", "1")
    wait_until(lambda: read(activate_log).count("member=Activate") >= count,
               "the panel's Activate call")
    check(read(activate_log).count("member=Activate") == count, "more than one Activate call")
    out = s.desktop.bus_call(f"--dest={item_name(proc)}", "/StatusNotifierItem",
                             "org.freedesktop.DBus.Peer.Ping")
    check("method return" in out, f"the program did not answer a Ping: {out!r}")


def test_primary_click_opens_the_running_library(s):
    s.desktop.start()
    driver.write_config(s, openBrowserAtLaunch=False)
    activate_log = s.desktop.monitor(
        "activate.log", "type='method_call',interface='org.kde.StatusNotifierItem',"
        "member='Activate'")

    # A server that never says it is ready: the program stays at "starting".
    s.make_runtime(ready="0")
    proc = s.start()
    icon = wait_for_icon(s, proc)
    wait_until(lambda: "Kestrelbay starting..." in s.stderr(proc), "the starting status line")
    primary_click(s, icon, proc, activate_log, 1)
    check(not read(s.browser_log), f"a click while starting opened {read(s.browser_log)!r}")
    check(f"running on port {s.port}" not in s.stderr(proc), "the server got ready meanwhile")
    proc.send_signal(signal.SIGTERM)
    check(s.finish(proc) == 0, "the starting program did not end with status 0")
    wait_until(lambda: not s.server_processes(), "the server to end")

    # The server running: one click, one browser.
    s.make_runtime()
    proc = s.start()
    s.wait_ready()
    wait_until(lambda: f"Kestrelbay running on port {s.port}" in s.stderr(proc),
               "the status line of the running server")
    icon = wait_for_icon(s, proc)
    primary_click(s, icon, proc, activate_log, 2)
    wait_until(lambda: read(s.browser_log), "the browser")
    check(read(s.browser_log) == f"http://127.0.0.1:{s.port}\n",
          f"the browser was asked for {read(s.browser_log)!r}")
    check(menu_window(s) is None, "the menu opened on a primary click")
    proc.send_signal(signal.SIGTERM)
    check(s.finish(proc) == 0, "the program did not end with status 0")
    check(read(s.browser_log) == f"http://127.0.0.1:{s.port}\n",
          f"the browser was asked for {read(s.browser_log)!r} in all")


def notify_calls(record):
    return [json.loads(line) for line in read(record).splitlines()]


def update_entry_ready(s, proc, version):
    """Whether the menu's update entry offers the version (the check made it ready)."""
    out = s.desktop.bus_call(f"--dest={item_name(proc)}", "/MenuBar",
                             "com.canonical.dbusmenu.GetLayout", "int32:0", "int32:-1",
                             "array:string:")
    return f'string "Install Kestrelbay {version}"' in out


def test_ready_update_notified_once_its_click_installs(s):
    s.desktop.start()
    record = os.path.join(s.dir, "notifications.jsonl")
    service = s.desktop.start_notifications(record)
    config = driver.write_config(s, openBrowserAtLaunch=False)
    with open(s.args.fake_installer, "rb") as f:
        release = ReleaseServer(s, "1.0.3", f.read())
    installer_record = os.path.join(s.dir, "installer.record")
    notice = os.path.join(s.data_dir, "update-notice")
    title = "Kestrelbay 1.0.3 is ready to install"
    s.make_runtime(child="1")

    def start():
        return s.start(KESTRELBAY_UPDATE_FEED_URL=release.feed,
                       FAKE_INSTALLER_RECORD=installer_record, FAKE_INSTALLER_LINGER_MS="4000")

    try:
        proc = start()
        s.wait_ready()
        wait_for_icon(s, proc)
        wait_until(lambda: notify_calls(record), "the notification")
        wait_until(lambda: update_entry_ready(s, proc, "1.0.3"), "the update entry")
        calls = notify_calls(record)
        check(len(calls) == 1, f"{len(calls)} notifications: {calls!r}")
        c = calls[0]
        check(c["app_name"] == "Kestrelbay" and c["summary"] == title and c["replaces_id"] == 0
              and c["expire_timeout"] == -1 and c["image_data"],
              f"the notification: {c!r}")
        check(c["actions"] == ["default", "", "install", "Install"],
              f"its actions: {c['actions']!r}")
        # Remembered once the service has taken it.
        wait_until(lambda: read(notice), "update-notice")
        check(read(notice) == "1.0.3\n", f"update-notice holds {read(notice)!r}")
        with open(os.path.join(s.data_dir, "desktop-config.json"), "rb") as f:
            check(f.read() == config, "desktop-config.json changed")

        # A click on the notification's button (the service's ActionInvoked for it) does what
        # the menu's update entry does: the installer starts and the program hands over to it.
        service.send_signal(signal.SIGUSR1)
        wait_until(lambda: "started" in read(installer_record), "the installer to start")
        check(s.finish(proc) == 0, "the program did not end with status 0 after the hand-over")
        wait_until(lambda: not s.server_processes(), "the server to end")
        wait_until(lambda: "finished" in read(installer_record), "the installer to finish")

        # The same version again after a restart (the fake installer installs nothing): the
        # update is offered, and not notified a second time.
        os.remove(s.ready_file)
        proc = start()
        s.wait_ready()
        wait_for_icon(s, proc)
        wait_until(lambda: update_entry_ready(s, proc, "1.0.3"), "the update entry after the restart")
        # The program decides on the notification as it offers the update. Its tray sends what
        # it was given before it answers a later call (Ping), and the service takes that before
        # it answers a call made after.
        check("method return" in s.desktop.bus_call(f"--dest={item_name(proc)}",
                                                    "/StatusNotifierItem",
                                                    "org.freedesktop.DBus.Peer.Ping"),
              "the program did not answer a Ping")
        s.desktop.bus_call("--dest=org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications.GetServerInformation")
        check(len(notify_calls(record)) == 1,
              f"notified again after the restart: {notify_calls(record)!r}")
        proc.send_signal(signal.SIGTERM)
        check(s.finish(proc) == 0, "the program did not end with status 0")
        check(read(notice) == "1.0.3\n", f"update-notice holds {read(notice)!r}")
        with open(os.path.join(s.data_dir, "desktop-config.json"), "rb") as f:
            check(f.read() == config, "desktop-config.json changed")
    finally:
        release.close()


# ---------------------------------------------------------------------------------------------
# Starting the program again, and a desktop without a status area

UNSEEN_TEXT = ("This desktop shows no tray icons. Start Kestrelbay again to open the library; "
               "quit it from its menu entry.")


def start_again(s, *args):
    proc = s.start(list(args))
    return s.finish(proc), s.stderr(proc)


def test_no_status_area_notice(s):
    s.desktop.start(panel=False)  # a bus and a notifications service, no watcher
    record = os.path.join(s.dir, "notifications.jsonl")
    service = s.desktop.start_notifications(record)
    driver.write_config(s, openBrowserAtLaunch=False)
    s.make_runtime()
    url = f"http://127.0.0.1:{s.port}"
    proc = s.start()
    s.wait_ready()
    started = time.monotonic()
    wait_until(lambda: item_name(proc) and s.desktop.name_has_owner(item_name(proc)),
               "the item on the bus")
    wait_until(lambda: notify_calls(record), "the notification", timeout=TIMEOUT)
    check(time.monotonic() - started >= 9.0, "the notification came before the watcher's time")
    calls = notify_calls(record)
    check(len(calls) == 1, f"{len(calls)} notifications: {calls!r}")
    c = calls[0]
    check(c["summary"] == f"Kestrelbay is running at {url}" and c["body"] == UNSEEN_TEXT
          and c["actions"] == ["default", "", "open", "Open"] and c["image_data"],
          f"the notification: {c!r}")
    wait_until(lambda: f"Kestrelbay running on port {s.port}" in s.stderr(proc), "the server")
    # Its button opens the library.
    service.send_signal(signal.SIGUSR1)
    wait_until(lambda: read(s.browser_log), "the Open button to open the library")
    check(read(s.browser_log) == url + "\n", f"the browser was asked for {read(s.browser_log)!r}")
    # Starting the program again opens it too; --quit ends it.
    status, err = start_again(s)
    check(status == 0 and "Kestrelbay tray is already running" in err, f"{status} {err!r}")
    wait_until(lambda: read(s.browser_log).count("\n") == 2, "the second start's opening")
    check(read(s.browser_log) == (url + "\n") * 2, f"opened {read(s.browser_log)!r}")
    status, err = start_again(s, "--quit")
    check(status == 0, f"--quit: {status} {err!r}")
    check(s.finish(proc) == 0, "the program did not end with status 0")
    wait_until(lambda: not s.server_processes(), "the server to end")
    check(len(notify_calls(record)) == 1, f"notifications: {notify_calls(record)!r}")


def test_panel_second_start(s):
    s.desktop.start()
    record = os.path.join(s.dir, "notifications.jsonl")
    s.desktop.start_notifications(record)
    driver.write_config(s, openBrowserAtLaunch=False)
    s.make_runtime()
    url = f"http://127.0.0.1:{s.port}"
    proc = s.start()
    s.wait_ready()
    started = time.monotonic()
    wait_for_icon(s, proc)
    wait_until(lambda: f"Kestrelbay running on port {s.port}" in s.stderr(proc), "the server")
    status, err = start_again(s)
    check(status == 0 and "Kestrelbay tray is already running" in err, f"{status} {err!r}")
    wait_until(lambda: read(s.browser_log), "the second start's opening")
    check(read(s.browser_log) == url + "\n", f"opened {read(s.browser_log)!r}")
    # Past the watcher's time: the program has sent what it meant to before it answers a later
    # call (Ping), and the service has taken that before it answers a call made after.
    time.sleep(max(0.0, 11.0 - (time.monotonic() - started)))
    check("method return" in s.desktop.bus_call(f"--dest={item_name(proc)}", "/StatusNotifierItem",
                                                "org.freedesktop.DBus.Peer.Ping"),
          "the program did not answer a Ping")
    s.desktop.bus_call("--dest=org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                       "org.freedesktop.Notifications.GetServerInformation")
    check(notify_calls(record) == [], f"notified with the item in the panel: {notify_calls(record)!r}")
    status, err = start_again(s, "--quit")
    check(status == 0, f"--quit: {status} {err!r}")
    check(s.finish(proc) == 0, "the program did not end with status 0")


# ---------------------------------------------------------------------------------------------
# Figures: memory and idle wake-ups of the program with the item in the panel, against the
# headless program in the same run


def memory_kb(pid):
    figures = {}
    for line in read(f"/proc/{pid}/smaps_rollup").splitlines():
        m = re.match(r"(Rss|Pss_Anon):\s+(\d+) kB", line)
        if m:
            figures[m.group(1)] = int(m.group(2))
    return figures


def wakeups(pid):
    """Context switches of every thread of the process so far, by thread id."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        status = read(f"/proc/{pid}/task/{tid}/status")
        counts[tid] = sum(int(n) for n in re.findall(r"ctxt_switches:\s+(\d+)", status))
    return counts


def quiet_for(pid, seconds):
    """The wake-ups of the process's threads within the next `seconds` (a measurement)."""
    before = wakeups(pid)
    time.sleep(seconds)
    after = wakeups(pid)
    return sum(after.get(t, n) - n for t, n in before.items())


def test_figures_item_against_headless(s):
    s.desktop.start()
    s.make_runtime(ready_delay_ms="50")
    lines = []
    results = {}
    for mode, extra in [("status item", {}),
                        ("headless", {"DBUS_SESSION_BUS_ADDRESS":
                                      "unix:path=/nonexistent/kestrelbay-no-bus"})]:
        if os.path.exists(s.ready_file):
            os.remove(s.ready_file)
        proc = s.start(**extra)
        s.wait_ready()
        wait_until(lambda: f"Kestrelbay running on port {s.port}" in s.stderr(proc),
                   "the running server")
        if mode == "status item":
            wait_for_icon(s, proc)
        # The start's last work (the first update check, the browser) is over once a second
        # passes without a wake-up; then ten seconds are counted.
        wait_until(lambda: quiet_for(proc.pid, 1.0) == 0, "the program to settle")
        woke = quiet_for(proc.pid, 10.0)
        mem = memory_kb(proc.pid)
        results[mode] = (mem, woke)
        lines.append(f"{mode}: Pss_Anon {mem.get('Pss_Anon')} kB, Rss {mem.get('Rss')} kB, "
                     f"{woke} wake-ups in 10 s")
        proc.send_signal(signal.SIGTERM)
        check(s.finish(proc) == 0, f"{mode}: the program did not end with status 0")
        wait_until(lambda: not s.server_processes(), "the server to end")
    os.makedirs(s.args.artifacts, exist_ok=True)
    with open(os.path.join(s.args.artifacts, "panel-figures.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines), flush=True)
    check(results["status item"][1] == 0,
          f"the program woke {results['status item'][1]} times in 10 s with the item shown")
