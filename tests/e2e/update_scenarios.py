"""Scenarios of updating: a signed release from a loopback release server, the control endpoint
the library server uses, the hand-over to the installer, the balloon that announces a ready update,
and the demo library in a browser."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import time

from .. import driver
from ..driver import check, only_on, read, wait_until, write_config
from ..wine_desktop import balloon_geometry, click_menu_entry, photograph_menu, screenshot


def downloaded_name(s, version):
    """The name the program gives the installer of `version` in updates/."""
    return f"Kestrelbay-{version}.exe"  # on Linux too: the self-extracting archive


class ReleaseServer:
    """A loopback release server: a signed manifest and an installer."""

    def __init__(self, scenario, version, installer):
        self.installer = installer
        self.dir = os.path.join(scenario.dir, "release")
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "Kestrelbay-Setup.exe"), "wb") as f:
            f.write(installer)
        self.server = driver.ReleaseServer()
        self.server.folder = self.dir
        url = f"{self.server.base}Kestrelbay-Setup.exe"
        digest = hashlib.sha256(installer).hexdigest()
        signature = sign(f"{version}\n{url}\n{digest}".encode(), scenario.dir)
        manifest = {"version": version, "url": url, "sha256": digest.upper(),
                    "signature": signature}
        with open(os.path.join(self.dir, "manifest.json"), "w") as f:
            json.dump(manifest, f)
        self.feed = f"{self.server.base}manifest.json"

    def close(self):
        self.server.close()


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


def test_newer_signed_release_becomes_ready(s):
    installer = os.urandom(300_000) + b"installer tail"
    release = ReleaseServer(s, "1.0.3", installer)
    try:
        proc = s.start(KESTRELBAY_TRAY_NO_AUTOSTART="1", KESTRELBAY_UPDATE_FEED_URL=release.feed)
        s.wait_ready()
        final = os.path.join(s.data_dir, "updates", downloaded_name(s, "1.0.3"))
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
        self.installer = os.path.join(s.data_dir, "updates", downloaded_name(s, "1.0.3"))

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


def test_library_server_installs_the_update_through_the_control_endpoint(s):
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


@only_on("linux", "the sealed copy in memory is Linux's")
def test_installer_runs_from_its_file_where_memory_files_are_refused(s):
    # Where the system refuses memfd_create, the installer still starts (from its own file),
    # and tray.log says that it could have been changed meanwhile.
    check(s.target.deny_close_range, "--deny-close-range is needed for the Linux scenarios")
    road = UpdateRoad(s, control="POST /install")
    try:
        env = dict(KESTRELBAY_UPDATE_FEED_URL=road.release.feed,
                   FAKE_INSTALLER_RECORD=s.target.host_path(road.record),
                   FAKE_INSTALLER_LINGER_MS="4000")
        proc = s.start(wrapper=(s.target.deny_close_range, "--memfd-create"), **env)
        s.wait_ready()
        wait_until(lambda: os.path.exists(road.installer), "the verified installer")
        road.let_go(1)
        road.expect_handover(proc)
        check("no sealed copy in memory (memfd_create: " in s.log(),
              f"tray.log does not say why: {s.log()!r}")
    finally:
        road.close()


def test_two_install_requests_start_one_installer(s):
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


def test_changed_installer_is_not_started(s):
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
        # The server was stopped for an installer that never started: a new start of the
        # program brings the library back, in place of this tray and with a server of its own.
        second = s.start()
        check(s.finish(proc) == 0, "the first tray did not end for the new start")
        wait_until(lambda: s.log().count("Server listening") >= 2, "the new start's server")
        s.target.request_close(second)
        check(s.finish(second) == 0, "the new start did not end with status 0")
    finally:
        road.close()


@only_on("windows", "the headless Linux tray has no menu to click")
def test_update_entry_installs_the_update(s):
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


@only_on("linux", "the demo library runs on the build machine's Node.js, not under Wine")
def test_browser_walks_the_update_road(s):
    """The demo library (Node.js) under the tray, in headless Chromium: the page shows the ready
    update, "Install" first waits for the thumbnail job, then hands over to the installer."""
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
                                                       downloaded_name(s, "1.0.3"))),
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


@only_on("windows", "the balloon is the Windows icon's; the Linux notification is tested in the "
                    "panel test")
def test_ready_update_shows_one_balloon_per_version(s):
    """The balloon that announces a ready update, once per version across restarts. Wine's
    balloon takes no clicks (it stays shown and the program hears nothing), so the click on it is
    left to the tray's unit tests (the shell's click message) and the core tests (what it does)."""
    road = UpdateRoad(s)
    config = write_config(s, openBrowserAtLaunch=False)
    config_path = os.path.join(s.data_dir, "desktop-config.json")
    notice = os.path.join(s.data_dir, "update-notice")
    try:
        check(balloon_geometry() is None, "a balloon was already shown")
        proc = road.start()
        s.wait_ready()
        wait_until(lambda: read(notice), "the notice to be remembered")
        check(read(notice) == "1.0.3\n", f"update-notice holds {read(notice)!r}")
        wait_until(balloon_geometry, "the balloon to show", timeout=15)
        if s.target.artifacts:
            screenshot(s, "update-balloon")
        noticed_at = os.stat(notice).st_mtime_ns
        s.target.request_close(proc)
        check(s.finish(proc) == 0, "the program did not end with status 0")
        wait_until(lambda: balloon_geometry() is None, "the balloon to go with the icon",
                   timeout=15)

        # Started again with the same update ready: no second balloon. Wine showed the first one
        # about two seconds after the update was ready; none may show in the seconds after.
        os.remove(s.ready_file)
        os.remove(road.server_env)  # the second server writes its own address and token
        proc = road.start()
        s.wait_ready()
        wait_until(lambda: '"state":"ready"' in road.control("GET", "/status")[1],
                   "the update to be ready again")
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            check(balloon_geometry() is None, "the same version was announced again")
            time.sleep(0.2)
        check(read(notice) == "1.0.3\n", f"update-notice holds {read(notice)!r}")
        check(os.stat(notice).st_mtime_ns == noticed_at, "update-notice was written again")
        with open(config_path, "rb") as f:
            check(f.read() == config, "desktop-config.json changed")
        s.target.request_close(proc)
        check(s.finish(proc) == 0, "the program did not end with status 0")
    finally:
        road.close()
