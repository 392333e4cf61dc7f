"""The release road on Windows: tools/release makes 1.0.2 and 1.0.3, 1.0.2 is installed and
started, finds 1.0.3 and installs it through its control endpoint or its menu. 1.0.3 is the
middle release of a change of signing key: signed with the key 1.0.2 trusts (the test key), its
programs trust that key and a new one, and take an update signed with the new key."""
import json
import os
import re
import shutil
import subprocess
import time

import pytest

from ... import driver, wine_desktop  # wine_desktop: the tray menu as a user clicks it
from .setup_fixture import (
    ROOT,
    UNINSTALL_KEY,
    Failure,
    Scenario,
    check,
    config_text,
    expect_no_leftovers,
    make_runtime,
    read,
    stripped,
    wait_for_probation_end,
    wait_until,
)
from .setup_scenarios import close_fatal_dialog

# The road's scenarios run on its releases (the fixture `road`), not on the setups.
pytestmark = pytest.mark.road


class Road:
    """Windows releases 1.0.2 and 1.0.3 made by tools/release, made once per run (by the first
    scenario that needs them), and the server of 1.0.3. The fake server of each release records
    its environment (the control endpoint's address and token) and its process id. 1.0.3 adds
    key B (made with kb-release once 1.0.2 has built it) to the keys its programs trust."""

    def __init__(self, args, work):
        self.work = work
        self.build_root = os.path.abspath(args.build_root)
        self.fake_server = stripped(args.fake_server, os.path.join(work, "node-runtime.exe"))
        self.server = driver.ReleaseServer()
        self.setups = {}
        self.kb_release = os.path.join(self.build_root, "linux-release", "bin", "kb-release")
        self.key_b = os.path.join(work, "key-b")
        self.pub_b = None
        self.variants = {}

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
            trust_b = []
            if version == "1.0.3":
                self.pub_b = self.keygen(self.key_b)
                trust_b = ["--trust-public-key", self.pub_b]
            started = time.monotonic()
            done = subprocess.run(
                [os.path.join(ROOT, "tools", "release"), "--version", version,
                 "--key", os.path.join(ROOT, "tests", "fixtures", "test-update-key.seed"),
                 "--allow-test-key", "--base-url", self.server.base, "--platform", "windows",
                 "--runtime-windows", runtime, "--out", out, "--build-root", self.build_root,
                 *(["--first-release"] if version == "1.0.2" else
                   ["--previous-release", os.path.join(self.work, "release-1.0.2")]),
                 *trust_b],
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

    def keygen(self, path):
        """A new signing key, made with the release build's kb-release; its public key."""
        return subprocess.run([self.kb_release, "keygen", "--out", path], capture_output=True,
                              text=True, check=True).stdout.strip()

    def offer(self, name, version, key):
        """A release folder that offers `version` (its "setup" any file), its manifest signed
        with `key`; the folder's path."""
        folder = os.path.join(self.work, name)
        setup = f"installers/Kestrelbay-{version}-win32-x64-setup.exe"
        os.makedirs(os.path.join(folder, "installers"))
        os.makedirs(os.path.join(folder, "updates", "win32-x64"))
        with open(os.path.join(folder, setup), "wb") as f:
            f.write(b"MZ the setup of " + version.encode())
        signed = subprocess.run([self.kb_release, "sign", "--key", key, "--version", version,
                                 "--url", self.server.base + setup,
                                 "--installer", os.path.join(folder, setup)],
                                capture_output=True, text=True, check=True)
        with open(os.path.join(folder, "updates", "win32-x64", "manifest.json"), "w") as f:
            f.write(signed.stdout)
        return folder

    def variant(self, name):
        """The folder of a 1.0.3 release made by tools/release whose runtime cannot start:
        "not-a-program" (its node-runtime.exe is a text file: the program's launch fails, it
        shows its fatal-error dialog and ends with status 1 once that is closed) or
        "never-ready" (the server runs but never says it listens). Same version, address and
        trusted keys as the good 1.0.3, so its build is reused."""
        if name not in self.variants:
            self.setup("1.0.3")
            runtime = os.path.join(self.work, f"runtime-1.0.3-{name}")
            settings = {"ready": "0"} if name == "never-ready" else {}
            make_runtime(runtime, self.fake_server, "1.0.3",
                         env_file=Scenario.win(self.record("server-env", "1.0.3")),
                         pid_file=Scenario.win(self.record("server-pid", "1.0.3")), **settings)
            if name == "not-a-program":
                with open(os.path.join(runtime, "node-runtime.exe"), "w") as f:
                    f.write("not a program\n")
            out = os.path.join(self.work, f"release-1.0.3-{name}")
            started = time.monotonic()
            done = subprocess.run(
                [os.path.join(ROOT, "tools", "release"), "--version", "1.0.3",
                 "--key", os.path.join(ROOT, "tests", "fixtures", "test-update-key.seed"),
                 "--allow-test-key", "--base-url", self.server.base, "--platform", "windows",
                 "--runtime-windows", runtime, "--out", out, "--build-root", self.build_root,
                 "--previous-release", os.path.join(self.work, "release-1.0.2"),
                 "--trust-public-key", self.pub_b],
                capture_output=True, text=True, timeout=1500)
            check(done.returncode == 0,
                  f"tools/release 1.0.3 ({name}) failed:\n{done.stdout}\n{done.stderr}")
            print(f"tools/release --version 1.0.3 ({name}) took "
                  f"{time.monotonic() - started:.1f} s", flush=True)
            self.variants[name] = out
        return self.variants[name]

    def close(self):
        self.server.close()


control = driver.control


def control_endpoint(road, version):
    """The control endpoint's address and token, as the server of the version received them."""
    path = road.record("server-env", version)
    text = wait_until(lambda: "KESTRELBAY_DESKTOP_TOKEN=" in read(path) and read(path),
                      f"the {version} server to start", timeout=60)
    env = dict(l.split("=", 1) for l in text.splitlines() if "=" in l)
    return env["KESTRELBAY_DESKTOP_CONTROL_URL"], env["KESTRELBAY_DESKTOP_TOKEN"]


def road_start_1_0_2(s, **extra):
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
    # Launch at login on, as earlier versions of the program wrote it: the update points it at
    # the launcher.
    p.set_run_value(f'"{p.win_instdir}\\Kestrelbay.exe"')
    run_value = f'"{p.win_launcher}"'
    # As a user starts it: the settings' port and the built-in release address.
    old = s.start_tray(KESTRELBAY_PORT=None, KESTRELBAY_UPDATE_FEED_URL=None, **extra)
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
    check(p.run_value() == run_value, f"the Run value does not start the launcher: "
                                      f"{p.run_value()!r}")
    wait_for_probation_end(s)
    expect_no_leftovers(s)
    s.close_trays()


def test_library_server_installs_the_update_through_the_control_endpoint(s):
    old, data, run_value = road_start_1_0_2(s)
    url, token = control_endpoint(s.releases, "1.0.2")
    status, body = control(url, token, "POST", "/install")
    check(status in (200, 202), f"POST /install: {status} {body}")
    road_expect_1_0_3(s, old, data, run_value)


def test_update_entry_of_the_menu_installs_the_update(s):
    old, data, run_value = road_start_1_0_2(s)
    try:
        wine_desktop.click_menu_entry("update", lambda: old.poll() is not None)
    except driver.Failure as e:
        raise Failure(str(e))
    road_expect_1_0_3(s, old, data, run_value)


def test_after_the_key_change_an_update_signed_with_the_new_key_is_taken(s):
    """1.0.2 (trusting key A) takes 1.0.3 (signed with A, trusting A and B); 1.0.3's program
    then refuses a 1.0.4 signed with a key it does not trust, and takes one signed with B."""
    road = s.releases
    old, _, _ = road_start_1_0_2(s)
    url, token = control_endpoint(road, "1.0.2")
    status, body = control(url, token, "POST", "/install")
    check(status in (200, 202), f"POST /install: {status} {body}")
    check(s.finish(old) == 0, f"1.0.2 did not end with status 0 ({old.returncode})")
    url, token = control_endpoint(road, "1.0.3")
    pub_a = read(os.path.join(ROOT, "tests", "fixtures", "test-update-key.pub")).strip()
    trusted = read(os.path.join(road.work, "release-1.0.3", "updates", "win32-x64",
                                "trusted-keys")).split()
    check(trusted == [pub_a, road.pub_b], f"1.0.3 lists as trusted: {trusted}")

    def status_until(part, what):
        return wait_until(lambda: (lambda body: part in body and body)(
            control(url, token, "GET", "/status")[1]), what, timeout=60)

    status_until('"currentVersion":"1.0.3"', "1.0.3 to run")
    status_until('"state":"current"', "1.0.3 to find itself up to date")
    updates = os.path.join(s.data_dir, "updates")
    try:
        road.keygen(os.path.join(road.work, "key-c"))
        road.server.folder = road.offer("offer-c", "1.0.4", os.path.join(road.work, "key-c"))
        control(url, token, "POST", "/check")
        body = status_until('"state":"error"', "1.0.3 to refuse 1.0.4 signed with key C")
        check('"message":"Update signature invalid"' in body and '"availableVersion":null' in body,
              f"1.0.3 offered 1.0.4 signed with key C: {body}")
        check(not os.path.exists(os.path.join(updates, "Kestrelbay-1.0.4.exe")),
              "1.0.3 downloaded the 1.0.4 signed with key C")

        road.server.folder = road.offer("offer-b", "1.0.4", road.key_b)
        control(url, token, "POST", "/check")
        # "availableVersion" comes with the verified manifest; the installer is in place once the
        # state is "ready".
        status_until('"availableVersion":"1.0.4"', "1.0.3 to take 1.0.4 signed with B")
        status_until('"state":"ready"', "1.0.3 to hold the verified 1.0.4")
        check(read(os.path.join(updates, "Kestrelbay-1.0.4.exe")) == "MZ the setup of 1.0.4",
              "the downloaded 1.0.4 is not the one offered")
    finally:
        road.server.folder = os.path.join(road.work, "release-1.0.3")
    s.close_trays()

def test_update_that_does_not_start_is_rolled_back_to_the_running_1_0_2(s):
    p, road = s.prefix, s.releases
    # How 1.0.3 fails, and the probation's bound: long enough to close the dialog first.
    for variant, bound in (("not-a-program", "30"), ("never-ready", "10")):
        p.clean()
        road.server.folder = road.variant(variant)
        for name in ("ready", "failed-restart"):
            if os.path.exists(os.path.join(s.dir, name)):
                os.remove(os.path.join(s.dir, name))
        if os.path.isdir(s.data_dir):
            shutil.rmtree(s.data_dir)
        # The probation's bound reaches the setup through the program that starts it.
        old, data, run_value = road_start_1_0_2(s, KESTRELBAY_INSTALLER_PROBATION=bound)
        url, token = control_endpoint(road, "1.0.2")
        os.remove(road.record("server-env", "1.0.2"))
        lines = len(p.log_lines())
        status, body = control(url, token, "POST", "/install")
        check(status in (200, 202), f"{variant}: POST /install: {status} {body}")
        failed_at = time.monotonic()
        check(s.finish(old) == 0, f"{variant}: 1.0.2 did not end for the update")
        if variant == "not-a-program":
            close_fatal_dialog(s)
        # 1.0.2 again, on its own, with its control endpoint.
        url, token = control_endpoint(road, "1.0.2")
        print(f"{variant}: 1.0.2 ran again {time.monotonic() - failed_at:.1f} s after "
              f"POST /install", flush=True)
        status, body = control(url, token, "GET", "/status")
        check(status == 200 and '"currentVersion":"1.0.2"' in body,
              f"{variant}: the restored program's status: {body}")
        new_lines = p.log_lines()[lines:]
        check(any("Kestrelbay 1.0.3 could not start; 1.0.2 was restored" in l
                  for l in new_lines), f"{variant}: the setup's log:\n" + "\n".join(new_lines))
        check(s.installed_version() == "1.0.2", f"{variant}: 1.0.2's runtime is not in place")
        check("1.0.3" in (p.marker(".failed-versions") or "").splitlines(),
              f"{variant}: .Kestrelbay.failed-versions {p.marker('.failed-versions')!r}")
        check((p.reg_values(UNINSTALL_KEY) or {}).get("DisplayVersion") == ("REG_SZ", "1.0.2"),
              f"{variant}: the uninstall entry does not say 1.0.2")
        check(s.data_snapshot(("desktop-config.json",)) == data,
              f"{variant}: desktop-config.json changed")
        check(p.run_value() == run_value, f"{variant}: Run value {p.run_value()!r}")
        expect_no_leftovers(s)
        failed_version_is_not_offered_again(road, url, token, variant)
        s.close_trays()


def failed_version_is_not_offered_again(road, url, token, what):
    """The restored 1.0.2 checks again: the 1.0.3 that could not start is neither offered nor
    fetched, and a 1.0.4 that the release server offers next is."""
    # The restored program's own first check ends first: a request made during it starts none.
    wait_until(lambda: re.search(r'"state":"(current|ready|error)"',
                                 control(url, token, "GET", "/status")[1]),
               f"{what}: 1.0.2's first check", timeout=60)

    def check_now():
        del road.server.requests[:]
        check(control(url, token, "POST", "/check")[0] == 202, f"{what}: POST /check")
        wait_until(lambda: any(p.endswith("/manifest.json") for p in road.server.requests),
                   f"{what}: the check's feed request")
        return wait_until(lambda: (lambda b: re.search(r'"state":"(current|ready|error)"', b) and b)(
            control(url, token, "GET", "/status")[1]), f"{what}: the check's end", timeout=60)

    try:
        body = check_now()
        check('"state":"current"' in body and '"availableVersion":null' in body,
              f"{what}: 1.0.3 is offered again: {body}")
        check(not [p for p in road.server.requests if p.startswith("/installers/")],
              f"{what}: fetched again: {road.server.requests}")
        road.server.folder = road.offer(f"offer-1.0.4-{what}", "1.0.4",
                                        os.path.join(ROOT, "tests", "fixtures",
                                                     "test-update-key.seed"))
        body = check_now()
        check('"state":"ready"' in body and '"availableVersion":"1.0.4"' in body,
              f"{what}: 1.0.4 is not offered: {body}")
    finally:
        road.server.folder = os.path.join(road.work, "release-1.0.3")
