"""What the Windows setup program's tests share: the Wine prefix, the releases and runtimes
they install, one scenario's processes and checks, and the look of a prefix with nothing
installed."""
import getpass
import hashlib
import importlib.machinery
import os
import re
import signal
import shutil
import subprocess
import tempfile
import types

from ... import driver  # the checks and waits the end-to-end scenarios use
from ...wine_desktop import require_environment

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))

TIMEOUT = 45.0
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrelbay"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
# Processes of an installed Kestrelbay (program or server), by Windows or Unix path.
INSTALLED_PROCESS = (r"Programs[\\/](Kestrelbay(\.old|\.new|\.removing|\.failed)?|"
                     r"\.Kestrelbay\.previous)[\\/]")
# What an update's probation keeps beside the installation folder.
PROBATION_FILES = (".Kestrelbay.probation", ".Kestrelbay.proved", ".Kestrelbay.restored",
                   ".Kestrelbay.failed-versions")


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
        require_environment()
        self.root = os.path.abspath(os.environ["WINEPREFIX"])
        user = getpass.getuser()
        home = os.path.join(self.root, "drive_c", "users", user)
        check(os.path.isdir(home), f"the prefix has no user folder {home} (is it booted?)")
        self.programs = os.path.join(home, "AppData", "Local", "Programs")
        self.instdir = os.path.join(self.programs, "Kestrelbay")
        self.win_instdir = rf"C:\users\{user}\AppData\Local\Programs\Kestrelbay"
        # The launcher that the shortcut and the Run value start, beside the installation.
        self.launcher = self.instdir + ".exe"
        self.win_launcher = self.win_instdir + ".exe"
        self.log = os.path.join(self.programs, "Kestrelbay-setup.log")
        # The previous version, kept while a new one is on probation after an update.
        self.previous = os.path.join(self.programs, ".Kestrelbay.previous")
        self.shortcut = os.path.join(home, "AppData", "Roaming", "Microsoft", "Windows",
                                     "Start Menu", "Programs", "Kestrelbay.lnk")
        # Wine's menu builder would copy the Start-menu shortcut into the host's own menus.
        overrides = os.environ.get("WINEDLLOVERRIDES", "")
        self.env = dict(os.environ, WINEDLLOVERRIDES=(overrides + ";" if overrides else "") +
                        "winemenubuilder.exe=d")

    def path(self, *parts):
        return os.path.join(self.instdir, *parts)

    def unix(self, windows_path):
        """The host's path of a path on the prefix's drive C:."""
        check(windows_path[:3].upper() == "C:\\", f"not on drive C: {windows_path!r}")
        return os.path.join(self.root, "drive_c", *windows_path[3:].split("\\"))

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

    def marker(self, suffix):
        """The text of a probation file beside the installation (".probation", ...), or None."""
        path = os.path.join(self.programs, ".Kestrelbay" + suffix)
        return read(path) if os.path.exists(path) else None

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
                try:
                    wait_until(lambda: not self.processes(), "Kestrelbay to end", timeout=20)
                except Failure:
                    # What Wine's taskkill did not end is the test's own to end: say what it
                    # was, and end it, so that the next scenario starts clean.
                    left = self.processes()
                    print(f"ended with SIGKILL after taskkill /F: {left}", flush=True)
                    for pid, _ in left:
                        try:
                            os.kill(pid, signal.SIGKILL)
                        except OSError:
                            pass
                    wait_until(lambda: not self.processes(), "Kestrelbay to end", timeout=20)
        for suffix in ("", ".new", ".old", ".removing", ".failed"):
            shutil.rmtree(self.instdir + suffix, ignore_errors=True)
        shutil.rmtree(self.previous, ignore_errors=True)
        for name in PROBATION_FILES:
            if os.path.exists(os.path.join(self.programs, name)):
                os.remove(os.path.join(self.programs, name))
        for path in (self.log, self.shortcut, self.launcher, self.launcher + ".new"):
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
        launcher = os.path.join(work, "launcher.exe")
        done = subprocess.run(["makensis", "-NOCD", "-V2", f"-DVERSION={version}",
                               f"-DICON={icon}", f"-DOUTFILE={launcher}",
                               os.path.join(os.path.dirname(script), "launcher.nsi")],
                              capture_output=True, text=True, timeout=300)
        check(done.returncode == 0, f"makensis (the launcher): {done.stdout}{done.stderr}")
        runtime_list = os.path.join(work, "runtime-files.nsh")
        tool = self.build_setup_module()
        tool.write_runtime_list(runtime_list, runtime)
        makensis(OUTFILE=setup, UNINSTALLER=uninstaller, PROGRAM=self.program, RUNTIME=runtime,
                 RUNTIME_DIGEST=tool.runtime_digest(runtime), RUNTIME_LIST=runtime_list,
                 LAUNCHER=launcher, LAUNCHER_BYTES=os.path.getsize(launcher),
                 PROGRAM_BYTES=os.path.getsize(self.program),
                 UNINSTALLER_BYTES=os.path.getsize(uninstaller),
                 RUNTIME_BYTES=sum(map(os.path.getsize, files)) + 1, RUNTIME_FILES=len(files))
        return setup

    def build_setup_module(self):
        """build-setup's own functions (the runtime's digest and file list)."""
        loader = importlib.machinery.SourceFileLoader("build_setup", self.build_setup)
        module = types.ModuleType("build_setup")
        module.__file__ = self.build_setup
        loader.exec_module(module)
        return module

    def shared_runtime(self):
        """A runtime that releases 1.0.2 and 1.0.3 of shared_setup() both carry, unchanged:
        the fake server and a few more files in folders of their own."""
        folder = os.path.join(self.work, "runtime-shared")
        if not os.path.isdir(folder):
            make_runtime(folder, self.fake_server, "shared")
            os.makedirs(os.path.join(folder, "modules", "a", "b"))
            for name, size in (("a/one.js", 40000), ("a/b/two.dat", 3), ("three.txt", 0)):
                with open(os.path.join(folder, "modules", *name.split("/")), "wb") as f:
                    f.write(bytes(i % 251 for i in range(size)))
        return folder

    def shared_setup(self, version):
        """A setup of the version with the runtime of shared_runtime()."""
        key = f"{version}-shared"
        if key not in self.setups:
            out = os.path.join(self.work, f"Kestrelbay-{key}-win32-x64-setup.exe")
            done = subprocess.run([self.build_setup, "--version", version, "--program",
                                   self.program, "--runtime", self.shared_runtime(), "--out",
                                   out], capture_output=True, text=True, timeout=300)
            check(done.returncode == 0, f"build-setup {key}: {done.stderr}{done.stdout}")
            self.setups[key] = out
        return self.setups[key]

    def variant_setup(self, version, variant):
        """A setup of the version whose runtime cannot start: "not-a-program" (its
        node-runtime.exe is a text file: the launch fails, the program shows its fatal-error
        dialog and ends with status 1 once it is closed) or "never-ready" (the server runs but
        never says it listens)."""
        key = f"{version}-{variant}"
        if key not in self.setups:
            folder = os.path.join(self.work, f"runtime-{key}")
            if variant == "not-a-program":
                make_runtime(folder, self.fake_server, version)
                with open(os.path.join(folder, "node-runtime.exe"), "w") as f:
                    f.write("not a program\n")
            else:
                make_runtime(folder, self.fake_server, version, ready="0")
            out = os.path.join(self.work, f"Kestrelbay-{key}-win32-x64-setup.exe")
            done = subprocess.run([self.build_setup, "--version", version, "--program",
                                   self.program, "--runtime", folder, "--out", out],
                                  capture_output=True, text=True, timeout=300)
            check(done.returncode == 0, f"build-setup {key}: {done.stderr}{done.stdout}")
            self.setups[key] = out
        return self.setups[key]

    def setup(self, version):
        """A setup of the version built for tests: it pauses where KESTRELBAY_SETUP_PAUSE_AT
        says."""
        if version not in self.setups:
            out = os.path.join(self.work, f"Kestrelbay-{version}-win32-x64-setup.exe")
            self.build(version, out, "--test-stop-points")
            self.setups[version] = out
        return self.setups[version]

    def release_setup(self, version):
        """A setup of the version built as a release's is: without the test stop points."""
        key = f"{version}-release"
        if key not in self.setups:
            out = os.path.join(self.work, f"Kestrelbay-{key}-win32-x64-setup.exe")
            self.build(version, out)
            self.setups[key] = out
        return self.setups[key]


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

    def version_started_by(self, command, what):
        """Runs the command (a Windows command line: a quoted program and its arguments) with
        --smoke-test, waits for the server it starts and for every process of the installation
        to end; the version whose server ran."""
        m = re.fullmatch(r'"([^"]+)"\s*(.*)', command)
        check(m, f"{what}: not a quoted program: {command!r}")
        exe = self.prefix.unix(m.group(1))
        check(os.path.isfile(exe), f"{what}: {m.group(1)} is not there")
        args_file = os.path.join(self.dir, "started-server-args")
        if os.path.exists(args_file):
            os.remove(args_file)
        proc = self.start([exe, *m.group(2).split(), "--smoke-test"],
                          FAKE_SERVER_ARGS_FILE=self.win(args_file))
        server = wait_until(lambda: read(args_file).splitlines()[:1], f"{what}: a server to start",
                            timeout=60)[0]
        self.finish(proc, timeout=60)
        wait_until(lambda: not self.prefix.processes(), f"{what}: the smoke test to end",
                   timeout=60)
        # <installation folder>\resources\runtime\node-runtime.exe
        return self.installed_version(self.prefix.unix(server.rsplit("\\", 3)[0]))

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
    for suffix in (".new", ".old", ".removing", ".failed"):
        check(not os.path.exists(s.prefix.instdir + suffix), f"Kestrelbay{suffix} was left")
    check(not os.path.exists(s.prefix.previous), ".Kestrelbay.previous was left")
    for suffix in (".probation", ".proved"):
        check(s.prefix.marker(suffix) is None, f".Kestrelbay{suffix} was left")


def wait_for_probation_end(s):
    """The setup that ran the update ends the new version's probation moments after the new
    program said it started: the previous version and the markers go."""
    wait_until(lambda: not os.path.exists(s.prefix.previous) and
               s.prefix.marker(".probation") is None, "the update's probation to end")


def program_version(path):
    """The version text in a Windows program's version record (ProductVersion)."""
    data = read(path, "rb")
    key = "ProductVersion".encode("utf-16-le")
    at = data.find(key)
    check(at >= 0, f"{path} has no ProductVersion")
    start = at + len(key)
    while data[start:start + 2] == b"\0\0":
        start += 2
    end = start
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[start:end].decode("utf-16-le")


# ---------------------------------------------------------------------------------------------
# Scenarios
