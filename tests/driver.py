"""What every scenario of the package uses: checks and waits, the build under test (Target), one
run of the program with folders of its own (Scenario), the menu as the program builds it, and a
release server on 127.0.0.1."""
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import urllib.request
import time

import pytest

FAILURE_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d): (.*)$")
TIMEOUT = 45.0
# Lines that Wine itself writes to a program's standard error ("wine client error:5f4: ...",
# "0024:err:module:..."), which are not the program's.
WINE_NOISE = re.compile(r"^(wine: |wine client error:|[0-9a-f]{4}:(err|fixme|warn|trace):)")
# The tray menu as the program builds it: its entries from the top, None for a separator.
MENU_LAYOUT = ["status", "version", None, "launch at login", "open browser", None, "update",
               None, "quit"]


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

    def base_env(self):
        """What the program's environment starts from: the test runner's, with folders of the
        scenario's own for the per-user settings."""
        env = dict(os.environ)
        env.update({
            "XDG_RUNTIME_DIR": self.dir,
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
        })
        return env

    def env(self, **extra):
        env = self.base_env()
        for k in list(env):
            if k.startswith("KESTRELBAY_"):
                del env[k]
        env.update({
            "KESTRELBAY_TRAY_DATA_DIR": self.target.host_path(self.data_dir),
            "KESTRELBAY_TRAY_READY_FILE": self.target.host_path(self.ready_file),
            "KESTRELBAY_PORT": str(self.port),
            "KESTRELBAY_RUNTIME_DIR": self.target.host_path(self.runtime),
            "KESTRELBAY_UPDATE_FEED_URL": "http://127.0.0.1:9/manifest.json",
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

    def standard_errors(self):
        """What each start of the program wrote to standard error, for a failure's report."""
        return "".join(f"\n--- stderr of start {i}:\n{self.stderr(p)}"
                       for i, p in enumerate(self.procs))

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


def write_config(s, **fields):
    """Writes the scenario's desktop-config.json in the program's own layout, with the fields
    given over the defaults; gives the bytes written."""
    os.makedirs(s.data_dir, exist_ok=True)
    config = {"port": s.port, "launchAtLogin": False, "openBrowserAtLaunch": True, **fields}
    content = json.dumps(config, indent=2).encode()
    with open(os.path.join(s.data_dir, "desktop-config.json"), "wb") as f:
        f.write(content)
    return content


def failure_lines(log):
    return [m.group(2) for m in map(FAILURE_LINE.match, log.splitlines()) if m]


def control(url, token, method, path, timeout=10):
    """One request to a program's control endpoint with its desktop token: (status, body)."""
    request = urllib.request.Request(url + path, method=method,
                                     headers={"x-kestrelbay-desktop-token": token})
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return reply.status, reply.read().decode()


class ReleaseServer:
    """Serves a folder on 127.0.0.1, as the release server serves a release; `requests` holds
    the path of every request, in order."""

    def __init__(self):
        self.folder = None
        self.requests = []
        outer = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a):
                super().__init__(*a, directory=outer.folder)

            def log_request(self, *a):
                outer.requests.append(self.path)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def only_on(target, reason):
    """Marks a scenario that applies to one target's build only: on the other it is reported as
    skipped, with the reason, before anything starts."""
    return pytest.mark.skipif(f"config.getoption('target') != {target!r}", reason=reason)
