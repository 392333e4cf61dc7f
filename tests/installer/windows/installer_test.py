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
import getpass
import hashlib
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import driver  # noqa: E402  (the checks and waits the end-to-end scenarios use)
import wine_desktop  # noqa: E402  (the tray menu as a user clicks it)

TIMEOUT = 45.0
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrelbay"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
# Processes of an installed Kestrelbay (program or server), by Windows or Unix path.
INSTALLED_PROCESS = r"Programs[\\/]Kestrelbay(\.old|\.new|\.removing)?[\\/]"


def config_text(port):
    """desktop-config.json as the program writes it."""
    return (f'{{\n  "port": {port},\n  "launchAtLogin": true,\n'
            f'  "openBrowserAtLaunch": true\n}}')


Failure, check, wait_until, free_port = (driver.Failure, driver.check, driver.wait_until,
                                         driver.free_port)


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return "" if mode == "r" else b""


def sha256(path):
    return hashlib.sha256(read(path, "rb")).hexdigest()


class Prefix:
    """The Wine prefix: where the setup installs, and what is running in it."""

    def __init__(self):
        check(os.environ.get("WINEPREFIX"), "WINEPREFIX must be set (tools/test sets it)")
        check(os.environ.get("DISPLAY"), "DISPLAY must be set (tools/test sets it)")
        self.root = os.path.abspath(os.environ["WINEPREFIX"])
        user = getpass.getuser()
        home = os.path.join(self.root, "drive_c", "users", user)
        check(os.path.isdir(home), f"the prefix has no user folder {home} (is it booted?)")
        self.programs = os.path.join(home, "AppData", "Local", "Programs")
        self.instdir = os.path.join(self.programs, "Kestrelbay")
        self.win_instdir = rf"C:\users\{user}\AppData\Local\Programs\Kestrelbay"
        self.log = os.path.join(self.programs, "Kestrelbay-setup.log")
        self.shortcut = os.path.join(home, "AppData", "Roaming", "Microsoft", "Windows",
                                     "Start Menu", "Programs", "Kestrelbay.lnk")
        # Wine's menu builder would copy the Start-menu shortcut into the host's own menus.
        overrides = os.environ.get("WINEDLLOVERRIDES", "")
        self.env = dict(os.environ, WINEDLLOVERRIDES=(overrides + ";" if overrides else "") +
                        "winemenubuilder.exe=d")

    def path(self, *parts):
        return os.path.join(self.instdir, *parts)

    def wine(self, *args, **kw):
        return subprocess.run(["wine", *args], env=self.env, capture_output=True, text=True,
                              timeout=60, **kw)

    def reg_values(self, key):
        """{name: (type, data)} of a registry key, or None when it does not exist."""
        out = self.wine("reg", "query", key)
        if out.returncode != 0:
            return None
        values = {}
        for line in out.stdout.splitlines():
            m = re.match(r"^\s+(\S+)\s+(REG_\w+)\s*(.*)$", line)
            if m:
                values[m.group(1)] = (m.group(2), m.group(3).strip())
        return values

    def run_value(self):
        values = self.reg_values(RUN_KEY) or {}
        return values.get("Kestrelbay", (None, None))[1]

    def set_run_value(self, data):
        out = self.wine("reg", "add", RUN_KEY, "/v", "Kestrelbay", "/t", "REG_SZ", "/d", data,
                        "/f")
        check(out.returncode == 0, f"reg add failed: {out.stdout}{out.stderr}")

    def processes(self, pattern=INSTALLED_PROCESS):
        """(pid, command line) of the live processes of this prefix whose command line matches."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
                with open(f"/proc/{entry}/environ", "rb") as f:
                    environ = f.read().split(b"\0")
            except OSError:
                continue
            if not cmdline or not re.search(pattern, cmdline):
                continue
            if f"WINEPREFIX={self.root}".encode() in environ:
                found.append((int(entry), cmdline))
        return found

    def log_lines(self):
        return read(self.log).splitlines()

    def clean(self):
        """No Kestrelbay in the prefix: running programs ended, files, entries and log gone."""
        if self.processes():
            self.wine("taskkill", "/IM", "Kestrelbay.exe")
            try:
                wait_until(lambda: not self.processes(), "Kestrelbay to close", timeout=20)
            except Failure:
                self.wine("taskkill", "/F", "/IM", "Kestrelbay.exe")
                self.wine("taskkill", "/F", "/IM", "node-runtime.exe")
                wait_until(lambda: not self.processes(), "Kestrelbay to end", timeout=20)
        for suffix in ("", ".new", ".old", ".removing"):
            shutil.rmtree(self.instdir + suffix, ignore_errors=True)
        for path in (self.log, self.shortcut):
            if os.path.exists(path):
                os.remove(path)
        self.wine("reg", "delete", UNINSTALL_KEY, "/f")
        self.wine("reg", "delete", RUN_KEY, "/v", "Kestrelbay", "/f")


def stripped(source, target):
    """A copy of a program without its debugging information (smaller, so quicker to compress;
    the same code)."""
    strip = shutil.which("x86_64-w64-mingw32-strip")
    if not strip or subprocess.run([strip, "-o", target, source]).returncode != 0:
        shutil.copyfile(source, target)
    return target


def make_runtime(folder, fake_server, version, **settings):
    """A runtime folder of the fake library server that says which release it is."""
    os.makedirs(os.path.join(folder, "dist"))
    shutil.copyfile(fake_server, os.path.join(folder, "node-runtime.exe"))
    with open(os.path.join(folder, "dist", "server.js"), "w") as f:
        f.write(f"before=runtime {version}\\n\n")
        for key, value in settings.items():
            f.write(f"{key}={value}\n")


class Releases:
    """Setup programs built once per run with build-setup, from stripped copies of the build's
    programs."""

    def __init__(self, args, work):
        self.build_setup = os.path.abspath(args.build_setup)
        self.work = work
        self.program = self.stripped(args.program, "Kestrelbay.exe")
        self.fake_server = self.stripped(args.fake_server, "node-runtime.exe")
        self.setups = {}

    def stripped(self, source, name):
        return stripped(source, os.path.join(self.work, name))

    def runtime(self, version):
        folder = os.path.join(self.work, f"runtime-{version}")
        if not os.path.isdir(folder):
            make_runtime(folder, self.fake_server, version)
        return folder

    def build(self, version, out, *extra):
        done = subprocess.run([self.build_setup, "--version", version, "--program", self.program,
                               "--runtime", self.runtime(version), "--out", out, *extra],
                              capture_output=True, text=True, timeout=300)
        check(done.returncode == 0, f"build-setup {version} failed:\n{done.stderr}{done.stdout}")
        return done.stdout

    def short_setup(self, version):
        """A setup of the version that expects one runtime byte more than it carries: to the
        setup, what an unpack cut short by a full disk leaves. Made with makensis as build-setup
        makes it, with that one number changed."""
        script = os.path.join(os.path.dirname(self.build_setup), "kestrelbay.nsi")
        icon = os.path.join(os.path.dirname(self.build_setup), "..", "..", "tray", "main",
                            "icon", "kestrelbay.ico")
        work = os.path.join(self.work, f"short-{version}")
        os.makedirs(work)
        uninstaller = os.path.join(work, "Uninstall.exe")
        runtime = self.runtime(version)
        files = [os.path.join(d, f) for d, _, fs in os.walk(runtime) for f in fs]
        setup = os.path.join(work, f"Kestrelbay-{version}-short-setup.exe")

        def makensis(**defines):
            done = subprocess.run(["makensis", "-NOCD", "-V2", f"-DVERSION={version}",
                                   f"-DICON={icon}", *(f"-D{k}={v}" for k, v in defines.items()),
                                   script], capture_output=True, text=True, timeout=300)
            check(done.returncode == 0, f"makensis: {done.stdout}{done.stderr}")

        makensis(OUTFILE=os.path.join(work, "maker.exe"), EXPORT_UNINSTALLER=uninstaller)
        makensis(OUTFILE=setup, UNINSTALLER=uninstaller, PROGRAM=self.program, RUNTIME=runtime,
                 PROGRAM_BYTES=os.path.getsize(self.program),
                 UNINSTALLER_BYTES=os.path.getsize(uninstaller),
                 RUNTIME_BYTES=sum(map(os.path.getsize, files)) + 1, RUNTIME_FILES=len(files))
        return setup

    def setup(self, version):
        if version not in self.setups:
            out = os.path.join(self.work, f"Kestrelbay-{version}-win32-x64-setup.exe")
            self.build(version, out)
            self.setups[version] = out
        return self.setups[version]


class Scenario:
    """One scenario's folders, environment and processes."""

    def __init__(self, prefix, releases, name, artifacts):
        self.prefix = prefix
        self.releases = releases
        self.name = name
        self.artifacts = artifacts
        self.dir = tempfile.mkdtemp(prefix=f"kb-setup-{name}-")
        self.data_dir = os.path.join(self.dir, "data")
        self.bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(self.bin_dir)
        self.port = free_port()
        self.procs = []
        self.outputs = []
        # A stand-in browser launcher, so that a started Kestrelbay opens no real browser.
        xdg = os.path.join(self.bin_dir, "xdg-open")
        with open(xdg, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.dir}/browser.log"\n')
        os.chmod(xdg, 0o755)
        prefix.clean()

    @staticmethod
    def win(path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def env(self, ready="ready", **extra):
        env = {k: v for k, v in self.prefix.env.items() if not k.startswith("KESTRELBAY_")}
        env.update({
            "KESTRELBAY_TRAY_DATA_DIR": self.win(self.data_dir),
            "KESTRELBAY_TRAY_READY_FILE": self.win(os.path.join(self.dir, ready)),
            "KESTRELBAY_PORT": str(self.port),
            "KESTRELBAY_UPDATE_FEED_URL": "http://127.0.0.1:9/manifest.json",
            "PATH": self.bin_dir + os.pathsep + env.get("PATH", ""),
        })
        env.update({k: v for k, v in extra.items() if v is not None})
        for k in [k for k, v in extra.items() if v is None]:
            env.pop(k, None)
        return env

    def start(self, args, cwd=None, ready="ready", **extra):
        out = os.path.join(self.dir, f"output-{len(self.procs)}.txt")
        with open(out, "wb") as f:
            proc = subprocess.Popen(["wine", *args], env=self.env(ready, **extra),
                                    cwd=cwd or self.dir, stdin=subprocess.DEVNULL, stdout=f,
                                    stderr=subprocess.STDOUT)
        self.procs.append(proc)
        self.outputs.append(out)
        return proc

    def finish(self, proc, timeout=TIMEOUT):
        try:
            return proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"{proc.args[1]} did not end within {timeout} s")

    def setup(self, version, *args, **extra):
        """Runs the setup program of a version (or the one at a path) to its end; its exit
        status."""
        program = version if os.path.isfile(version) else self.releases.setup(version)
        return self.finish(self.start([program, *args], **extra), timeout=120)

    def install(self, version):
        check(self.setup(version, "/SILENT") == 0, f"the silent install of {version} failed:\n"
              + "\n".join(self.prefix.log_lines()))
        check(self.installed_version() == version, f"not {version} after installing it")

    def installed_version(self, folder=None):
        text = read(os.path.join(folder or self.prefix.instdir, "resources", "runtime", "dist",
                                 "server.js"))
        m = re.match(r"before=runtime (\S+)\\n", text)
        return m.group(1) if m else None

    def smoke_test(self, folder=None):
        """The installed program starts its server and stops it (runtime found beside it)."""
        exe = os.path.join(folder or self.prefix.instdir, "Kestrelbay.exe")
        check(os.path.isfile(exe), f"no {exe}")
        proc = self.start([exe, "--smoke-test"])
        status = self.finish(proc, timeout=60)
        output = read(self.outputs[-1])
        check(status == 0 and '"stoppedCleanly":true' in output,
              f"{exe} --smoke-test: status {status}, output {output!r}")

    def tray_log(self):
        return read(os.path.join(self.data_dir, "tray.log"))

    def start_tray(self, ready="ready", **extra):
        proc = self.start([self.prefix.path("Kestrelbay.exe")], ready=ready, **extra)
        wait_until(lambda: read(os.path.join(self.dir, ready)), "the tray to be up")
        return proc

    def close_trays(self):
        """Asks every Kestrelbay of the prefix to close (as Windows does) and waits for every
        process of the installation to end."""
        self.prefix.wine("taskkill", "/IM", "Kestrelbay.exe")
        wait_until(lambda: not self.prefix.processes(), "every Kestrelbay process to end",
                   timeout=20)

    def uninstall(self, command):
        """Runs the quiet uninstall command; waits for the uninstaller's last log line."""
        before = len(self.prefix.log_lines())
        exe, args = re.fullmatch(r'"([^"]+)"\s*(.*)', command).groups()
        check(exe.lower().startswith(self.prefix.win_instdir.lower() + "\\"),
              f"uninstall command outside the installation: {command}")
        unix = os.path.join(self.prefix.instdir, exe[len(self.prefix.win_instdir) + 1:])
        self.finish(self.start([unix, *args.split()]))
        line = wait_until(lambda: next((l for l in self.prefix.log_lines()[before:]
                                        if re.search(r"uninstall [\d.]+: (uninstalled|failed)",
                                                     l)), None),
                          "the uninstaller to finish")
        wait_until(lambda: not self.prefix.processes(r"~nsu[^\\/]*[\\/]"),
                   "the uninstaller to end")
        return line

    def make_data_dir(self):
        """A user's data directory as the program leaves it; returns its snapshot."""
        os.makedirs(os.path.join(self.data_dir, "updates"), exist_ok=True)
        with open(os.path.join(self.data_dir, "desktop-config.json"), "w") as f:
            f.write(config_text(self.port))
        with open(os.path.join(self.data_dir, "tray.log"), "w") as f:
            f.write("2024-01-01T00:00:00Z: an earlier line\n")
        with open(os.path.join(self.data_dir, "updates", "Kestrelbay-1.0.3.exe"), "wb") as f:
            f.write(b"a downloaded installer")
        return self.data_snapshot()

    def data_snapshot(self, names=("desktop-config.json", "updates")):
        snap = {}
        for name in names:
            path = os.path.join(self.data_dir, name)
            if os.path.isdir(path):
                for folder, _, files in os.walk(path):
                    for f in files:
                        full = os.path.join(folder, f)
                        snap[os.path.relpath(full, self.data_dir)] = sha256(full)
            elif os.path.exists(path):
                snap[name] = sha256(path)
        return snap

    def screenshot(self, name):
        if not self.artifacts:
            return
        os.makedirs(self.artifacts, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(self.artifacts, name + ".png")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        try:
            self.prefix.clean()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


def tree_snapshot(root):
    """{relative path: (size, mtime)} of a folder tree; {} when it does not exist."""
    snap = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(folder, name)
            st = os.lstat(full)
            snap[os.path.relpath(full, root)] = (st.st_size, st.st_mtime_ns)
    return snap


def expect_no_leftovers(s):
    for suffix in (".new", ".old", ".removing"):
        check(not os.path.exists(s.prefix.instdir + suffix), f"Kestrelbay{suffix} was left")


# ---------------------------------------------------------------------------------------------
# Scenarios


def scenario_silent_install_and_uninstall(s):
    data = s.make_data_dir()
    check(s.setup("1.0.2", "/SILENT") == 0, "the silent install failed")
    p = s.prefix
    check(sha256(p.path("Kestrelbay.exe")) == sha256(s.releases.program),
          "the installed Kestrelbay.exe is not the program given to build-setup")
    check(sha256(p.path("resources", "runtime", "node-runtime.exe")) ==
          sha256(s.releases.fake_server), "the runtime's node-runtime.exe differs")
    check(s.installed_version() == "1.0.2", "the runtime's dist/server.js differs")
    check(os.path.isfile(p.path("Uninstall.exe")), "no Uninstall.exe")
    expect_no_leftovers(s)
    # A first install starts nothing.
    check(not any("started C:" in l for l in p.log_lines()), "a fresh install started Kestrelbay")

    exe = p.win_instdir + r"\Kestrelbay.exe"
    entry = p.reg_values(UNINSTALL_KEY)
    check(entry is not None, "no uninstall entry")
    expected = {
        "DisplayName": ("REG_SZ", "Kestrelbay"),
        "DisplayVersion": ("REG_SZ", "1.0.2"),
        "Publisher": ("REG_SZ", "Kestrelbay"),
        "DisplayIcon": ("REG_SZ", exe + ",0"),
        "InstallLocation": ("REG_SZ", p.win_instdir),
        "UninstallString": ("REG_SZ", f'"{p.win_instdir}\\Uninstall.exe"'),
        "QuietUninstallString": ("REG_SZ", f'"{p.win_instdir}\\Uninstall.exe" /SILENT'),
    }
    for name, value in expected.items():
        check(entry.get(name) == value, f"uninstall entry {name}: {entry.get(name)!r}")
    size_kb = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(p.instdir)
                  for f in fs) // 1024
    kind, data_kb = entry.get("EstimatedSize", (None, "0"))
    check(kind == "REG_DWORD" and abs(int(data_kb, 16) - size_kb) <= 2,
          f"EstimatedSize {data_kb} for {size_kb} KB")
    lnk = read(p.shortcut, "rb")
    check(exe.encode("utf-16-le") in lnk or exe.encode() in lnk,
          "the Start-menu shortcut does not start the installed program")

    s.smoke_test()
    # Launch at login on, as the program writes it, and the program running: uninstall ends
    # the program (its exit sequence runs) and takes both away.
    p.set_run_value(f'"{exe}"')
    tray = s.start_tray()
    line = s.uninstall(entry["QuietUninstallString"][1])
    check("uninstalled" in line, f"uninstall: {line}")
    check(s.finish(tray) == 0, f"the running Kestrelbay ended with status {tray.returncode}")
    check(not os.path.exists(p.instdir), "the installation folder is still there")
    expect_no_leftovers(s)
    check(p.reg_values(UNINSTALL_KEY) is None, "the uninstall entry is still there")
    check(p.run_value() is None, "the Run value is still there")
    check(not os.path.exists(p.shortcut), "the shortcut is still there")
    check(s.data_snapshot() == data, "the data directory changed")
    check(read(os.path.join(s.data_dir, "tray.log")).startswith("2024-01-01T00:00:00Z: an "),
          "tray.log changed")


def scenario_update_closes_the_running_program_and_starts_the_new_one(s):
    p = s.prefix
    s.install("1.0.2")
    data = s.make_data_dir()
    p.set_run_value(r'"C:\an earlier place\Kestrelbay.exe"')
    old = s.start_tray(ready="ready-old")
    wait_until(lambda: "runtime 1.0.2" in s.tray_log() and "Server listening" in s.tray_log(),
               "the 1.0.2 server to run")
    # The setup runs in a folder with a runtime of its own: the restarted program must not take
    # the setup's working directory for its own.
    decoy = os.path.join(s.dir, "setup-cwd")
    os.makedirs(os.path.join(decoy, "runtime", "dist"))
    shutil.copyfile(s.releases.fake_server, os.path.join(decoy, "runtime", "node-runtime.exe"))
    with open(os.path.join(decoy, "runtime", "dist", "server.js"), "w") as f:
        f.write("before=the setup's folder\\n\n")
    args_file = os.path.join(s.dir, "server-args")
    env_file = os.path.join(s.dir, "server-env")
    status = s.setup("1.0.3", "/SILENT", "/CLOSEAPPLICATIONS", cwd=decoy, ready="ready-new",
                     KB_SETUP_TEST_MARK="inherited", FAKE_SERVER_ARGS_FILE=s.win(args_file),
                     FAKE_SERVER_ENV_FILE=s.win(env_file))
    check(status == 0, "the update failed:\n" + "\n".join(p.log_lines()))
    check(s.finish(old) == 0, f"the old Kestrelbay did not run its exit sequence ({old.returncode})")
    check(s.installed_version() == "1.0.3", "1.0.3 is not installed")
    expect_no_leftovers(s)
    wait_until(lambda: read(os.path.join(s.dir, "ready-new")), "the new Kestrelbay to start")
    wait_until(lambda: "runtime 1.0.3" in s.tray_log(), "the 1.0.3 server to run")
    check("the setup's folder" not in s.tray_log(), "the new Kestrelbay ran the setup's runtime")
    server = read(args_file).splitlines()[0]
    check(server.lower() == (p.win_instdir + r"\resources\runtime\node-runtime.exe").lower(),
          f"the new server runs from {server!r}")
    check("KB_SETUP_TEST_MARK=inherited" in read(env_file).splitlines(),
          "the new Kestrelbay did not get the setup's environment")
    running = p.processes()
    check(len(running) == 2, f"not one program and one server: {running}")
    check(p.run_value() == f'"{p.win_instdir}\\Kestrelbay.exe"', f"Run value {p.run_value()!r}")
    check((p.reg_values(UNINSTALL_KEY) or {}).get("DisplayVersion") == ("REG_SZ", "1.0.3"),
          "the uninstall entry still names the old version")
    check(s.data_snapshot() == data, "the data directory changed")
    s.close_trays()


def scenario_running_program_without_close_switch_fails_and_changes_nothing(s):
    p = s.prefix
    s.install("1.0.2")
    tray = s.start_tray()
    before = tree_snapshot(p.instdir)
    started = time.monotonic()
    status = s.setup("1.0.3", "/SILENT")
    waited = time.monotonic() - started
    check(status == 4, f"exit status {status}, not 4 (Kestrelbay kept running)")
    check(waited >= 9, f"the setup gave up after {waited:.1f} s without waiting")
    check(any("failed: Kestrelbay is still running" in l for l in p.log_lines()),
          "no log line says why:\n" + "\n".join(p.log_lines()))
    check(tray.poll() is None, "the running Kestrelbay was ended")
    check(tree_snapshot(p.instdir) == before, "the installed files changed")
    expect_no_leftovers(s)
    s.close_trays()
    check(s.finish(tray) == 0, "Kestrelbay did not end after the close request")


def scenario_stopped_update_leaves_a_program_that_starts(s):
    p = s.prefix
    # Where the update is stopped, and what then holds a whole program: the previous version
    # in its place, the previous version moved aside, the new version in its place.
    for point, folder, version in (("unpacked", "", "1.0.2"), ("swap", ".old", "1.0.2"),
                                   ("swapped", "", "1.0.3")):
        p.clean()
        s.install("1.0.2")
        first = s.start([s.releases.setup("1.0.3"), "/SILENT"],
                        KESTRELBAY_SETUP_PAUSE_AT=point)
        wait_until(lambda: any(f"paused at {point}" in l for l in p.log_lines()),
                   f"the setup to reach {point}")
        if point == "unpacked":
            # A second setup meanwhile waits for the first, gives up and writes nothing.
            files = tree_snapshot(p.programs)
            entry = p.reg_values(UNINSTALL_KEY)
            status = s.setup("1.0.3", "/SILENT")
            check(status == 3, f"the second setup's exit status {status}, not 3")
            check(any("another setup or uninstall of Kestrelbay is running" in l
                      for l in p.log_lines()), "the second setup did not log why it gave up")
            after = tree_snapshot(p.programs)
            log_name = os.path.basename(p.log)
            check({k: v for k, v in after.items() if k != log_name} ==
                  {k: v for k, v in files.items() if k != log_name},
                  "the second setup changed files")
            check(p.reg_values(UNINSTALL_KEY) == entry, "the second setup changed the registry")
        first.kill()  # as a power cut would
        first.wait()
        whole = p.instdir + folder
        check(s.installed_version(whole) == version,
              f"stopped at {point}: Kestrelbay{folder} does not hold {version}")
        s.smoke_test(whole)
        # The next run finishes the update (and, an update, starts the program).
        check(s.setup("1.0.3", "/SILENT") == 0,
              f"the run after the stop at {point} failed:\n" + "\n".join(p.log_lines()))
        check(s.installed_version() == "1.0.3", f"after the stop at {point}: not 1.0.3")
        expect_no_leftovers(s)
        wait_until(lambda: read(os.path.join(s.dir, "ready")), "the updated Kestrelbay to start")
        s.close_trays()
        os.remove(os.path.join(s.dir, "ready"))
        s.smoke_test()


def scenario_incomplete_unpack_fails_and_keeps_the_installed_program(s):
    p = s.prefix
    s.install("1.0.2")
    lines = len(p.log_lines())
    status = s.setup(s.releases.short_setup("1.0.3"), "/SILENT", "/CLOSEAPPLICATIONS")
    check(status == 2, f"exit status {status}, not 2")
    new_lines = p.log_lines()[lines:]
    check(any(re.search(r"failed: the unpacked .*runtime is incomplete: (\d+) bytes and 2 files "
                        r"where (\d+) bytes and 2 files were expected", l) for l in new_lines),
          "no log line says why:\n" + "\n".join(new_lines))
    check(not any("started C:" in l for l in new_lines), "the failed setup started Kestrelbay")
    check(s.installed_version() == "1.0.2", "the installed version changed")
    expect_no_leftovers(s)
    check((p.reg_values(UNINSTALL_KEY) or {}).get("DisplayVersion") == ("REG_SZ", "1.0.2"),
          "the uninstall entry changed")
    s.smoke_test()


def scenario_interactive_install_ends_with_a_start_choice(s):
    p = s.prefix
    proc = s.start([s.releases.setup("1.0.3")])
    title = "Kestrelbay 1.0.3 Setup"

    def window():
        out = subprocess.run(["xdotool", "search", "--name", title], capture_output=True,
                             text=True).stdout.split()
        return out[0] if out else None

    def press_return(page):
        # A page takes keys once it is mapped and drawn; nothing to wait on from outside.
        time.sleep(1.0)
        s.screenshot(f"setup-{page}")
        subprocess.run(["xdotool", "key", "--window", window(), "Return"], check=False)

    wait_until(window, "the setup's window")
    press_return("welcome")  # Install
    wait_until(lambda: any("installed Kestrelbay 1.0.3" in l for l in p.log_lines()),
               "the install to finish")
    press_return("finish")  # Finish, with "Start Kestrelbay" ticked
    check(s.finish(proc) == 0, f"the setup's exit status {proc.returncode}")
    wait_until(lambda: read(os.path.join(s.dir, "ready")), "Kestrelbay to start")
    s.close_trays()


def scenario_signed_setup_verifies(s):
    # A self-signed code-signing certificate in a password-protected PKCS#12 file.
    cert = os.path.join(s.dir, "cert.pem")
    key = os.path.join(s.dir, "key.pem")
    pfx = os.path.join(s.dir, "signing.pfx")
    password = os.path.join(s.dir, "password")
    with open(password, "w") as f:
        f.write("a test password\n")
    for cmd in (["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                 "-subj", "/CN=Kestrelbay test signing", "-keyout", key, "-out", cert,
                 "-addext", "extendedKeyUsage=codeSigning",
                 "-addext", "keyUsage=critical,digitalSignature"],
                ["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", pfx,
                 "-passout", f"file:{password}"]):
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
        check(done.returncode == 0, f"{' '.join(cmd[:2])}: {done.stderr}")
    program_digest = sha256(s.releases.program)
    setup = os.path.join(s.dir, "Kestrelbay-1.0.3-win32-x64-setup.exe")
    out = s.releases.build("1.0.3", setup, "--sign-pfx", pfx, "--sign-password-file", password)
    check("signed and verified" in out, f"build-setup said: {out}")
    check(sha256(s.releases.program) == program_digest, "the build's program was changed")

    def verify(path):
        return subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", path],
                              capture_output=True, text=True, timeout=60)

    check(verify(s.releases.setup("1.0.2")).returncode != 0,
          "an unsigned setup program passed verification")
    check(s.setup(setup, "/SILENT") == 0, "the signed setup did not install")
    for path in (setup, s.prefix.path("Kestrelbay.exe"), s.prefix.path("Uninstall.exe")):
        done = verify(path)
        check(done.returncode == 0, f"{os.path.basename(path)}: {done.stdout}{done.stderr}")
    # The signatures leave the programs working: the signed uninstaller still finds its data.
    s.smoke_test()
    line = s.uninstall(s.prefix.reg_values(UNINSTALL_KEY)["QuietUninstallString"][1])
    check("uninstalled" in line, f"the signed uninstaller: {line}")


def scenario_build_setup_refuses_bad_input(s):
    r = s.releases
    good = {"--version": "1.0.3", "--program": r.program, "--runtime": r.runtime("1.0.3")}
    not_a_program = os.path.join(s.dir, "notes.txt")
    with open(not_a_program, "w") as f:
        f.write("not a program")
    no_server = os.path.join(s.dir, "runtime-without-server")
    os.makedirs(no_server)
    shutil.copyfile(r.fake_server, os.path.join(no_server, "node-runtime.exe"))
    two_cases = os.path.join(s.dir, "runtime-with-two-cases")
    shutil.copytree(r.runtime("1.0.3"), two_cases)
    for name in ("Readme.txt", "README.txt"):
        with open(os.path.join(two_cases, "dist", name), "w") as f:
            f.write(name)
    cases = [
        ({"--version": "1.0"}, "is not major.minor.patch"),
        ({"--version": "1.0.3-beta"}, "is not major.minor.patch"),
        ({"--version": "01.0.3"}, "is not major.minor.patch"),
        ({"--version": "1.0.70000"}, "at most 65535"),
        ({"--program": os.path.join(s.dir, "missing.exe")}, "no such file"),
        ({"--program": not_a_program}, "not a Windows program"),
        ({"--runtime": os.path.join(s.dir, "missing")}, "no such folder"),
        ({"--runtime": no_server}, "no dist/server.js in it"),
        ({"--runtime": two_cases}, "differ only in case"),
        ({"--sign-pfx": os.path.join(s.dir, "missing.pfx")}, "no such file"),
        ({"--sign-password-file": not_a_program}, "--sign-password-file needs --sign-pfx"),
    ]
    out = os.path.join(s.dir, "setup.exe")
    with open(out, "wb") as f:
        f.write(b"the previous setup")
    for change, message in cases:
        options = {**good, **change, "--out": out}
        cmd = [r.build_setup] + [x for kv in options.items() for x in kv]
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
        check(done.returncode == 1, f"{change}: exit status {done.returncode}")
        check(done.stderr.startswith("build-setup: ") and message in done.stderr,
              f"{change}: {done.stderr!r}")
        check(read(out, "rb") == b"the previous setup", f"{change}: --out was touched")
    check(sorted(os.listdir(s.dir)) == sorted(["bin", "notes.txt", "runtime-with-two-cases",
                                               "runtime-without-server", "setup.exe"]),
          f"files were left behind: {os.listdir(s.dir)}")


SCENARIOS = {
    name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")
}


# ---------------------------------------------------------------------------------------------
# The release road


class ReleaseServer:
    """Serves a folder on 127.0.0.1, as the release server serves a release."""

    def __init__(self):
        self.folder = None
        outer = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a):
                super().__init__(*a, directory=outer.folder)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Road:
    """Windows releases 1.0.2 and 1.0.3 made by tools/release, made once per run (by the first
    scenario that needs them), and the server of 1.0.3. The fake server of each release records
    its environment (the control endpoint's address and token) and its process id."""

    def __init__(self, args, work):
        self.work = work
        self.build_root = os.path.abspath(args.build_root)
        self.fake_server = stripped(args.fake_server, os.path.join(work, "node-runtime.exe"))
        self.server = ReleaseServer()
        self.setups = {}

    def record(self, name, version):
        return os.path.join(self.work, f"{name}-{version}")

    def setup(self, version):
        if not self.setups:
            self.make_releases()
        return self.setups[version]

    def make_releases(self):
        for version in ("1.0.2", "1.0.3"):
            runtime = os.path.join(self.work, f"runtime-{version}")
            make_runtime(runtime, self.fake_server, version,
                         env_file=Scenario.win(self.record("server-env", version)),
                         pid_file=Scenario.win(self.record("server-pid", version)))
            out = os.path.join(self.work, f"release-{version}")
            started = time.monotonic()
            done = subprocess.run(
                [os.path.join(ROOT, "tools", "release"), "--version", version,
                 "--key", os.path.join(ROOT, "tests", "fixtures", "test-update-key.seed"),
                 "--allow-test-key", "--base-url", self.server.base, "--platform", "windows",
                 "--runtime-windows", runtime, "--out", out, "--build-root", self.build_root],
                capture_output=True, text=True, timeout=1500)
            check(done.returncode == 0,
                  f"tools/release {version} failed:\n{done.stdout}\n{done.stderr}")
            print(f"tools/release --version {version} --platform windows took "
                  f"{time.monotonic() - started:.1f} s", flush=True)
            setup = f"installers/Kestrelbay-{version}-win32-x64-setup.exe"
            manifest = json.loads(read(os.path.join(out, "updates/win32-x64/manifest.json")))
            check(manifest["version"] == version and manifest["url"] == self.server.base + setup,
                  f"manifest of {version}: {manifest}")
            self.setups[version] = os.path.join(out, setup)
        self.server.folder = os.path.join(self.work, "release-1.0.3")

    def close(self):
        self.server.close()


def control(url, token, method, path):
    request = urllib.request.Request(url + path, method=method,
                                     headers={"x-kestrelbay-desktop-token": token})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return reply.status, reply.read().decode()


def control_endpoint(road, version):
    """The control endpoint's address and token, as the server of the version received them."""
    path = road.record("server-env", version)
    text = wait_until(lambda: "KESTRELBAY_DESKTOP_TOKEN=" in read(path) and read(path),
                      f"the {version} server to start", timeout=60)
    env = dict(l.split("=", 1) for l in text.splitlines() if "=" in l)
    return env["KESTRELBAY_DESKTOP_CONTROL_URL"], env["KESTRELBAY_DESKTOP_TOKEN"]


def road_start_1_0_2(s):
    """1.0.2 installed from its setup program, set up as a user has it (settings, launch at
    login), started, and holding the verified 1.0.3. Returns the running program, the
    control endpoint and what must not change."""
    p, road = s.prefix, s.releases
    for version in ("1.0.2", "1.0.3"):
        for name in ("server-env", "server-pid"):
            if os.path.exists(road.record(name, version)):
                os.remove(road.record(name, version))
    check(s.setup("1.0.2", "/SILENT") == 0, "the 1.0.2 setup failed:\n" + read(p.log))
    os.makedirs(s.data_dir)
    with open(os.path.join(s.data_dir, "desktop-config.json"), "w") as f:
        f.write(config_text(s.port))
    data = s.data_snapshot(("desktop-config.json",))
    p.set_run_value(f'"{p.win_instdir}\\Kestrelbay.exe"')
    run_value = p.run_value()
    # As a user starts it: the settings' port and the built-in release address.
    old = s.start_tray(KESTRELBAY_PORT=None, KESTRELBAY_UPDATE_FEED_URL=None)
    wait_until(lambda: os.path.exists(os.path.join(s.data_dir, "updates",
                                                   "Kestrelbay-1.0.3.exe")),
               "1.0.2 to download and verify 1.0.3", timeout=60)
    url, token = control_endpoint(road, "1.0.2")
    status, body = control(url, token, "GET", "/status")
    check('"currentVersion":"1.0.2"' in body and '"availableVersion":"1.0.3"' in body,
          f"1.0.2's status: {body}")
    os.remove(os.path.join(s.dir, "ready"))
    return old, data, run_value


def road_expect_1_0_3(s, old, data, run_value):
    """The old program has ended, the setup has run, and 1.0.3 has started on its own."""
    p, road = s.prefix, s.releases
    check(s.finish(old) == 0, f"1.0.2 did not end with status 0 ({old.returncode})")
    wait_until(lambda: read(os.path.join(s.dir, "ready")), "1.0.3 to start on its own",
               timeout=90)
    url, token = control_endpoint(road, "1.0.3")
    status, body = control(url, token, "GET", "/status")
    check(status == 200 and '"currentVersion":"1.0.3"' in body, f"1.0.3's status: {body}")
    check(s.installed_version() == "1.0.3", "the installed runtime is not 1.0.3's")
    check((p.reg_values(UNINSTALL_KEY) or {}).get("DisplayVersion") == ("REG_SZ", "1.0.3"),
          "the uninstall entry does not say 1.0.3")
    log = read(p.log)
    # The setup that ran is the one the program downloaded, with the program's two switches.
    check(re.search(r"setup 1\.0\.3: started: \"?Z:.*\\data\\updates\\Kestrelbay-1\.0\.3\.exe\"? "
                    r"/SILENT /CLOSEAPPLICATIONS$", log, re.M), f"the setup's log:\n{log}")
    # Nothing of 1.0.2 runs: one program and one server, the new ones.
    running = p.processes()
    check(len(running) == 2, f"not one program and one server: {running}")
    check(read(road.record("server-pid", "1.0.2")) != read(road.record("server-pid", "1.0.3")),
          "the server was not started again")
    check(s.data_snapshot(("desktop-config.json",)) == data, "desktop-config.json changed")
    check(p.run_value() == run_value, f"the Run value changed: {p.run_value()!r}")
    expect_no_leftovers(s)
    s.close_trays()


def road_scenario_library_server_installs_the_update_through_the_control_endpoint(s):
    old, data, run_value = road_start_1_0_2(s)
    url, token = control_endpoint(s.releases, "1.0.2")
    status, body = control(url, token, "POST", "/install")
    check(status in (200, 202), f"POST /install: {status} {body}")
    road_expect_1_0_3(s, old, data, run_value)


def road_scenario_update_entry_of_the_menu_installs_the_update(s):
    old, data, run_value = road_start_1_0_2(s)
    try:
        wine_desktop.click_menu_entry("update", lambda: old.poll() is not None)
    except driver.Failure as e:
        raise Failure(str(e))
    road_expect_1_0_3(s, old, data, run_value)


ROAD_SCENARIOS = {
    name[len("road_scenario_"):]: fn for name, fn in globals().items()
    if name.startswith("road_scenario_")
}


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
    failed = 0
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
                print(f"[ PASSED ] {name} ({time.monotonic() - start:.1f} s)", flush=True)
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
    print(f"{len(names) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
