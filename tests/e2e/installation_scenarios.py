"""Scenarios of the program started from an installation folder, beside which an update's
installer keeps its files (P/.B.<suffix>, D = P/B the folder that holds the program): the proof
that a new version started, the versions that could not start, and the report of a restore."""
import json
import os
import re
import shutil
import subprocess
import urllib.error
import urllib.request

from ..driver import check, failure_lines, read, wait_until
from ..wine_desktop import balloon_geometry, screenshot
from .update_scenarios import ReleaseServer


class Installation:
    """A copy of the built program in `<scenario>/programs/<name>/`, run with the scenario's
    runtime (KESTRELBAY_RUNTIME_DIR), data directory and port."""

    def __init__(self, s):
        self.s = s
        self.name = "Kestrelbay" if s.target.name == "windows" else "kestrelbay"
        self.parent = os.path.join(s.dir, "programs")
        self.dir = os.path.join(self.parent, self.name)
        os.makedirs(self.dir)
        self.program = os.path.join(self.dir, os.path.basename(s.target.program))
        shutil.copy2(s.target.program, self.program)
        self.server_env = os.path.join(s.dir, "server-env")
        s.make_runtime(env_file=s.target.host_path(self.server_env))

    def marker(self, suffix):
        return os.path.join(self.parent, f".{self.name}.{suffix}")

    def write(self, suffix, text):
        with open(self.marker(suffix), "wb") as f:
            f.write(text.encode())

    def start(self, **env):
        """As Scenario.start, with the installed copy instead of the built program."""
        s = self.s
        stderr_path = os.path.join(s.dir, f"stderr-{len(s.procs)}.txt")
        command = ["wine", self.program] if s.target.name == "windows" else [self.program]
        with open(stderr_path, "wb") as err:
            proc = subprocess.Popen(command, env=s.env(**env), cwd=s.dir,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=err)
        proc.stderr_path = stderr_path
        s.procs.append(proc)
        return proc

    def status(self):
        """The control endpoint's GET /status, asked as the library server asks it."""
        env = wait_until(lambda: "KESTRELBAY_DESKTOP_TOKEN=" in read(self.server_env) and
                         read(self.server_env), "the server's environment")
        url = re.search(r"^KESTRELBAY_DESKTOP_CONTROL_URL=(.*)$", env, re.M).group(1).strip()
        token = re.search(r"^KESTRELBAY_DESKTOP_TOKEN=(.*)$", env, re.M).group(1).strip()
        request = urllib.request.Request(url + "/status",
                                         headers={"x-kestrelbay-desktop-token": token})
        with urllib.request.urlopen(request, timeout=15) as reply:
            return json.loads(reply.read().decode())

    def end(self, proc):
        self.s.target.request_close(proc)
        check(self.s.finish(proc) == 0, "the program did not end with status 0")
        os.remove(self.server_env)  # the next server writes its own address and token
        os.remove(self.s.ready_file)


def test_installed_program_proves_its_start_and_reports_a_restore(s):
    """A probation for another version gets no proof; one for this version gets it at the first
    "running". The note of a restore gives one failure line (and on Windows a balloon) and goes;
    the failed version, offered by the release server, is neither downloaded nor offered."""
    inst = Installation(s)
    inst.write("probation", "0.0.1\n0.0.0\n")
    proc = inst.start()
    s.wait_ready()
    # The library opens once the server runs: the proof would have been written by then.
    wait_until(lambda: read(s.browser_log), "the browser to be opened")
    version = inst.status()["currentVersion"]
    check(not os.path.exists(inst.marker("proved")), "a proof for another version's probation")
    inst.end(proc)

    installer = os.urandom(50_000)
    release = ReleaseServer(s, "9.9.9", installer)
    try:
        inst.write("probation", f"{version}\n0.0.0\n")
        inst.write("restored", f"9.9.9\n{version}\n")
        inst.write("failed-versions", "0.0.2\n9.9.9\n")
        if s.target.name == "windows":
            check(balloon_geometry() is None, "a balloon was already shown")
        proc = inst.start(KESTRELBAY_UPDATE_FEED_URL=release.feed)
        s.wait_ready()
        report = f"Kestrelbay 9.9.9 could not start; {version} was restored"
        check(failure_lines(s.log()).count(report) == 1, f"tray.log: {s.log()!r}")
        check(not os.path.exists(inst.marker("restored")), "the note of the restore stayed")
        wait_until(lambda: len(read(s.browser_log).splitlines()) == 2, "the browser to be opened")
        proved = wait_until(lambda: read(inst.marker("proved")), "the proof of the start")
        check(proved == f"{version}\n", f"the proof holds {proved!r}")
        if s.target.name == "linux":
            mode = os.stat(inst.marker("proved")).st_mode & 0o777
            check(mode == 0o600, f"the proof has mode {mode:o}")
        leftovers = sorted(n for n in os.listdir(inst.parent) if n != inst.name)
        check(leftovers == [f".{inst.name}.{x}" for x in ("failed-versions", "probation", "proved")],
              f"beside the installation: {leftovers!r}")

        def checked():
            status = inst.status()
            return status["state"] in ("current", "ready", "error") and status

        state = wait_until(checked, "the first update check")
        check(state["state"] == "current" and state["availableVersion"] is None,
              f"the failed version was offered: {state!r}")
        updates = os.path.join(s.data_dir, "updates")
        check(not os.path.exists(updates) or os.listdir(updates) == [],
              f"downloaded: {os.listdir(updates) if os.path.exists(updates) else []!r}")
        if s.target.name == "windows":
            wait_until(balloon_geometry, "the balloon of the restore", timeout=15)
            if s.target.artifacts:
                screenshot(s, "restore-balloon")
        inst.end(proc)
        check(failure_lines(s.log()).count(report) == 1, f"tray.log: {s.log()!r}")
    finally:
        release.close()
