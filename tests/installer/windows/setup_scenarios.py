"""The setup program's scenarios: install, update, uninstall, stops, signing and build-setup's
refusals, each starting and ending with nothing installed."""
import os
import re
import shutil
import signal
import subprocess
import time

from .setup_fixture import (
    UNINSTALL_KEY,
    Failure,
    check,
    expect_no_leftovers,
    program_version,
    read,
    sha256,
    tree_snapshot,
    wait_until,
)


def test_silent_install_and_uninstall(s):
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
    launcher = p.win_launcher
    check(launcher.encode("utf-16-le") in lnk or launcher.encode() in lnk,
          "the Start-menu shortcut does not start the launcher")

    s.smoke_test()
    check(s.version_started_by(f'"{launcher}"', "the launcher") == "1.0.2",
          "the launcher started another version")
    # Launch at login on, as the installed program writes it, and the program running:
    # uninstall ends the program (its exit sequence runs) and takes both away.
    p.set_run_value(f'"{launcher}"')
    tray = s.start_tray()
    line = s.uninstall(entry["QuietUninstallString"][1])
    check("uninstalled" in line, f"uninstall: {line}")
    check(s.finish(tray) == 0, f"the running Kestrelbay ended with status {tray.returncode}")
    check(not os.path.exists(p.instdir), "the installation folder is still there")
    expect_no_leftovers(s)
    check(p.reg_values(UNINSTALL_KEY) is None, "the uninstall entry is still there")
    check(p.run_value() is None, "the Run value is still there")
    check(not os.path.exists(p.shortcut), "the shortcut is still there")
    check(not os.path.exists(p.launcher), "the launcher is still there")
    check(s.data_snapshot() == data, "the data directory changed")
    check(read(os.path.join(s.data_dir, "tray.log")).startswith("2024-01-01T00:00:00Z: an "),
          "tray.log changed")


def test_update_closes_the_running_program_and_starts_the_new_one(s):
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
    check(p.run_value() == f'"{p.win_launcher}"', f"Run value {p.run_value()!r}")
    check((p.reg_values(UNINSTALL_KEY) or {}).get("DisplayVersion") == ("REG_SZ", "1.0.3"),
          "the uninstall entry still names the old version")
    check(s.data_snapshot() == data, "the data directory changed")
    s.close_trays()


def test_running_program_without_close_switch_fails_and_changes_nothing(s):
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


def test_stopped_update_leaves_a_program_that_starts(s):
    p = s.prefix
    # Where the update is stopped, and what then holds a whole program: the previous version
    # in its place, the previous version moved aside, the new version in its place.
    for point, folder, version in (("unpacked", "", "1.0.2"), ("swap", ".old", "1.0.2"),
                                   ("swapped", "", "1.0.3")):
        p.clean()
        s.install("1.0.2")
        # Launch at login on, as earlier versions of the program wrote it.
        p.set_run_value(f'"{p.win_instdir}\\Kestrelbay.exe"')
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
        # What the Run value and the Start-menu shortcut start is a whole program too.
        check(s.version_started_by(p.run_value(), "the Run value") == version,
              f"stopped at {point}: the Run value {p.run_value()!r} did not start {version}")
        lnk = read(p.shortcut, "rb")
        check(p.win_launcher.encode("utf-16-le") in lnk,
              f"stopped at {point}: the shortcut does not start the launcher")
        log_before = len(s.tray_log())
        shortcut = s.start(["start", "/unix", p.shortcut], ready="ready-shortcut")
        try:
            wait_until(lambda: read(os.path.join(s.dir, "ready-shortcut")),
                       f"stopped at {point}: the shortcut to start Kestrelbay")
        except Failure as e:
            raise Failure(f"{e}; running: {p.processes(r'Kestrelbay|start')}")
        wait_until(lambda: f"runtime {version}" in s.tray_log()[log_before:],
                   f"stopped at {point}: the shortcut's Kestrelbay to run {version}'s server")
        s.finish(shortcut)
        os.remove(os.path.join(s.dir, "ready-shortcut"))
        # The next run finishes the update (and, an update, starts the program). Between the
        # renames, the previous version the shortcut started from Kestrelbay.old is still
        # running: that run closes it first.
        running = point == "swap"
        if not running:
            s.close_trays()
        switches = ("/SILENT", "/CLOSEAPPLICATIONS") if running else ("/SILENT",)
        check(s.setup("1.0.3", *switches) == 0,
              f"the run after the stop at {point} failed:\n" + "\n".join(p.log_lines()))
        check(s.installed_version() == "1.0.3", f"after the stop at {point}: not 1.0.3")
        expect_no_leftovers(s)
        wait_until(lambda: read(os.path.join(s.dir, "ready")), "the updated Kestrelbay to start")
        s.close_trays()
        os.remove(os.path.join(s.dir, "ready"))
        s.smoke_test()


def test_release_setup_has_no_pause_points(s):
    """A setup built without --test-stop-points, as a release's is, runs through every point
    that KESTRELBAY_SETUP_PAUSE_AT names."""
    p = s.prefix
    for point in ("unpacked", "swap", "swapped"):
        p.clean()
        status = s.setup(s.releases.release_setup("1.0.2"), "/SILENT",
                         KESTRELBAY_SETUP_PAUSE_AT=point)
        check(status == 0, f"the install with the pause point {point}: exit status {status}")
        check(not any("paused at" in l for l in p.log_lines()),
              f"a release's setup paused at {point}:\n" + "\n".join(p.log_lines()))
        check(s.installed_version() == "1.0.2", f"not 1.0.2 after the install ({point})")


def test_incomplete_unpack_fails_and_keeps_the_installed_program(s):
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


def test_interactive_install_ends_with_a_start_choice(s):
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


def test_signed_setup_verifies(s):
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
    for path in (setup, s.prefix.path("Kestrelbay.exe"), s.prefix.path("Uninstall.exe"),
                 s.prefix.launcher):
        done = verify(path)
        check(done.returncode == 0, f"{os.path.basename(path)}: {done.stdout}{done.stderr}")
    # The signatures leave the programs working: the signed uninstaller still finds its data.
    s.smoke_test()
    line = s.uninstall(s.prefix.reg_values(UNINSTALL_KEY)["QuietUninstallString"][1])
    check("uninstalled" in line, f"the signed uninstaller: {line}")


def test_build_setup_refuses_bad_input(s):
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


def close_fatal_dialog(s):
    """Closes the program's "Kestrelbay could not start" box, as a user would."""
    def window():
        out = subprocess.run(["xdotool", "search", "--name", "Kestrelbay could not start"],
                             capture_output=True, text=True).stdout.split()
        return out[0] if out else None

    win = wait_until(window, "the fatal-error dialog", timeout=60)
    time.sleep(0.5)  # the box must be mapped before it takes keys
    subprocess.run(["xdotool", "key", "--window", win, "Return"], check=False)


def expect_restored(s, data, lines_before, failed, servers_before):
    """The previous version (1.0.2) is back and running, and the failure recorded."""
    p = s.prefix
    version = program_version(s.releases.program)
    new_lines = p.log_lines()[lines_before:]
    check(any(f"Kestrelbay {version} could not start; {version} was restored" in l
              for l in new_lines), "no log line says 1.0.3 was rolled back:\n" +
          "\n".join(new_lines))
    check(s.installed_version() == "1.0.2", f"not 1.0.2 in place: {s.installed_version()}")
    expect_no_leftovers(s)
    check(version in (p.marker(".failed-versions") or "").splitlines(),
          f".Kestrelbay.failed-versions: {p.marker('.failed-versions')!r}")
    # The restored program removes .restored once it has said so; until then it names both.
    restored = p.marker(".restored")
    check(restored in (None, f"{version}\n{version}\n"), f".Kestrelbay.restored: {restored!r}")
    check(restored is not None or failed in s.tray_log(),
          ".Kestrelbay.restored was removed, but tray.log does not say what happened")
    wait_until(lambda: s.tray_log().count("runtime 1.0.2") > servers_before,
               "the restored 1.0.2 to start its server", timeout=60)
    check(s.data_snapshot() == data, "the data directory changed")
    check((p.reg_values(UNINSTALL_KEY) or {}).get("DisplayVersion") == ("REG_SZ", version),
          "the uninstall entry does not name the restored version")


def test_update_that_does_not_start_puts_the_previous_version_back(s):
    p = s.prefix
    version = program_version(s.releases.program)
    failed_line = f"Kestrelbay {version} could not start; {version} was restored"
    # How 1.0.3 fails, the probation's bound, and what the setup's log says of it.
    for variant, bound, how in (("not-a-program", 60, "ended with status 1"),
                                ("never-ready", 6, "did not start its library server within 6 s")):
        p.clean()
        for name in ("ready", "ready-old"):
            if os.path.exists(os.path.join(s.dir, name)):
                os.remove(os.path.join(s.dir, name))
        s.install("1.0.2")
        data = s.make_data_dir()
        p.set_run_value(f'"{p.win_launcher}"')
        old = s.start_tray(ready="ready-old")
        wait_until(lambda: "runtime 1.0.2" in s.tray_log() and "Server listening" in s.tray_log(),
                   "the 1.0.2 server to run")
        lines = len(p.log_lines())
        started = time.monotonic()
        setup = s.start([s.releases.variant_setup("1.0.3", variant), "/SILENT",
                         "/CLOSEAPPLICATIONS"], KESTRELBAY_INSTALLER_PROBATION=str(bound))
        check(s.finish(old) == 0, f"{variant}: 1.0.2 did not close for the update")
        if variant == "not-a-program":
            close_fatal_dialog(s)
        status = s.finish(setup, timeout=bound + 90)
        print(f"{variant}: the setup put 1.0.2 back {time.monotonic() - started:.1f} s after it "
              f"started", flush=True)
        check(status == 5, f"{variant}: the setup's exit status {status}, not 5:\n" +
              "\n".join(p.log_lines()[lines:]))
        check(any(how in l for l in p.log_lines()[lines:]),
              f"{variant}: the log does not say {how!r}:\n" + "\n".join(p.log_lines()[lines:]))
        expect_restored(s, data, lines, failed_line, 1)
        check(p.run_value() == f'"{p.win_launcher}"', f"{variant}: Run value {p.run_value()!r}")
        s.close_trays()


def test_probation_whose_watcher_was_stopped_is_finished_by_the_launcher(s):
    p = s.prefix
    version = program_version(s.releases.program)
    # The setup alone killed, or everything (as a power cut would), while a 1.0.3 that never
    # gets ready is on probation.
    for everything in (False, True):
        p.clean()
        if os.path.exists(os.path.join(s.dir, "ready")):
            os.remove(os.path.join(s.dir, "ready"))
        s.install("1.0.2")
        data = s.make_data_dir()
        lines = len(p.log_lines())
        setup = s.start([s.releases.variant_setup("1.0.3", "never-ready"), "/SILENT"],
                        KESTRELBAY_INSTALLER_PROBATION="120")
        wait_until(lambda: any("waiting up to 120 s for Kestrelbay" in l
                               for l in p.log_lines()[lines:]), "the setup's probation")
        setup.kill()
        setup.wait()
        if everything:
            p.wine("taskkill", "/F", "/IM", "Kestrelbay.exe")
            p.wine("taskkill", "/F", "/IM", "node-runtime.exe")
            wait_until(lambda: not p.processes(), "every Kestrelbay process to end")
        check(os.path.isdir(p.previous) and s.installed_version(p.previous) == "1.0.2",
              "1.0.2 is not kept in .Kestrelbay.previous during the probation")
        check(p.marker(".probation") == f"{version}\n{version}\n",
              f".Kestrelbay.probation: {p.marker('.probation')!r}")
        check(s.installed_version() == "1.0.3", "1.0.3 is not in place during its probation")
        # The launcher (as the shortcut or the Run value starts it) watches the probation
        # again, and puts 1.0.2 back when it passes.
        launcher = s.start([p.launcher], KESTRELBAY_INSTALLER_PROBATION="6")
        status = s.finish(launcher, timeout=90)
        check(status == 0, f"the launcher ended with status {status}")
        check(any("watching it again" in l for l in p.log_lines()[lines:]),
              "the launcher did not take the probation over:\n" +
              "\n".join(p.log_lines()[lines:]))
        expect_restored(s, data, lines,
                        f"Kestrelbay {version} could not start; {version} was restored", 0)
        wait_until(lambda: read(os.path.join(s.dir, "ready")), "the restored Kestrelbay's tray")
        s.close_trays()


def test_interactive_update_that_does_not_start_says_so_and_puts_it_back(s):
    p = s.prefix
    version = program_version(s.releases.program)
    s.install("1.0.2")
    data = s.make_data_dir()
    lines = len(p.log_lines())
    proc = s.start([s.releases.variant_setup("1.0.3", "never-ready")],
                   KESTRELBAY_INSTALLER_PROBATION="5")
    title = "Kestrelbay 1.0.3 Setup"

    def window():
        out = subprocess.run(["xdotool", "search", "--name", title], capture_output=True,
                             text=True).stdout.split()
        return out[0] if out else None

    def press_return(page):
        # A page takes keys once it is mapped and drawn; nothing to wait on from outside.
        time.sleep(1.0)
        s.screenshot(f"setup-update-{page}")
        subprocess.run(["xdotool", "key", "--window", window(), "Return"], check=False)

    wait_until(window, "the setup's window")
    press_return("welcome")  # Install
    wait_until(lambda: any("was restored" in l for l in p.log_lines()[lines:]),
               "the update to be rolled back", timeout=60)
    press_return("finish")  # Finish: the page offers no start after an update
    check(s.finish(proc) == 5, f"the setup's exit status {proc.returncode}, not 5")
    expect_restored(s, data, lines, f"Kestrelbay {version} could not start; {version} was "
                                    f"restored", 0)
    wait_until(lambda: read(os.path.join(s.dir, "ready")), "the restored Kestrelbay's tray")
    s.close_trays()


def test_second_update_waits_for_the_probation_of_the_first(s):
    p = s.prefix
    s.install("1.0.2")
    lines = len(p.log_lines())
    # The bound is longer than a second setup's usual 10 s wait for the lock.
    first = s.start([s.releases.variant_setup("1.0.3", "never-ready"), "/SILENT"],
                    KESTRELBAY_INSTALLER_PROBATION="14")
    wait_until(lambda: any("waiting up to 14 s for Kestrelbay" in l
                           for l in p.log_lines()[lines:]), "the first setup's probation")
    second = s.start([s.releases.variant_setup("1.0.3", "never-ready"), "/SILENT",
                      "/CLOSEAPPLICATIONS"], KESTRELBAY_INSTALLER_PROBATION="5")
    check(s.finish(first, timeout=60) == 5, f"the first setup's status {first.returncode}")
    check(s.finish(second, timeout=90) == 5, f"the second setup's status {second.returncode}")
    new_lines = p.log_lines()[lines:]
    check(any("is on probation: waiting up to" in l for l in new_lines),
          "the second setup did not wait for the probation:\n" + "\n".join(new_lines))
    check(not any("another setup or uninstall of Kestrelbay is running" in l for l in new_lines),
          "the second setup gave up:\n" + "\n".join(new_lines))
    # Each one rolled its own update back: 1.0.2, the last version that started, remains.
    check(sum("was restored" in l for l in new_lines) == 2,
          "not two rollbacks:\n" + "\n".join(new_lines))
    check(s.installed_version() == "1.0.2", f"not 1.0.2 in place: {s.installed_version()}")
    expect_no_leftovers(s)
    # The program the second setup restored runs 1.0.2's server (the second setup may close
    # the first restored program before its server is up).
    wait_until(lambda: "Server listening" in s.tray_log().rsplit("runtime 1.0.3", 1)[-1] and
               "runtime 1.0.2" in s.tray_log().rsplit("runtime 1.0.3", 1)[-1],
               "the second restored Kestrelbay's server")
    s.close_trays()


def runtime_files(folder):
    """{relative path: SHA-256} of the files of a runtime folder."""
    found = {}
    for d, _, names in os.walk(folder):
        for name in names:
            full = os.path.join(d, name)
            found[os.path.relpath(full, folder)] = sha256(full)
    return found


def test_update_with_an_unchanged_runtime_links_it(s):
    p = s.prefix
    runtime = s.releases.shared_runtime()
    digest = s.releases.build_setup_module().runtime_digest(runtime)
    expected = runtime_files(runtime)
    installed = p.path("resources", "runtime")
    check(s.setup(s.releases.shared_setup("1.0.2"), "/SILENT") == 0, "the install failed")
    check(read(p.path("resources", "runtime.sha256")) == digest + "\n",
          f"runtime.sha256: {read(p.path('resources', 'runtime.sha256'))!r}, not {digest}")
    uninstaller = sha256(p.path("Uninstall.exe"))
    data = s.make_data_dir()

    # A 1.0.3 with the same runtime whose server never gets ready: during its probation its
    # runtime files are the previous version's, linked; the rollback restores 1.0.2 whole.
    lines = len(p.log_lines())
    setup = s.start([s.releases.shared_setup("1.0.3"), "/SILENT"],
                    KESTRELBAY_INSTALLER_PROBATION="8", FAKE_SERVER_READY="0")
    wait_until(lambda: any("waiting up to 8 s for Kestrelbay" in l
                           for l in p.log_lines()[lines:]), "the probation of 1.0.3")
    # The server's program is copied (a running program is deleted under none of its names,
    # which would keep 1.0.2's tree from going once 1.0.3 runs); the other files are linked.
    check(any(f"reused the installed runtime (digest {digest}): {len(expected) - 1} files "
              f"hard-linked, 1 copied" in l for l in p.log_lines()[lines:]),
          "the setup did not say it linked the runtime:\n" + "\n".join(p.log_lines()[lines:]))
    for rel in expected:
        new, old = (os.stat(os.path.join(root, rel))
                    for root in (installed, os.path.join(p.previous, "resources", "runtime")))
        linked = new.st_ino == old.st_ino and new.st_nlink == 2
        check(linked == (rel != "node-runtime.exe"),
              f"{rel} of 1.0.3 and 1.0.2's: linked {linked} ({new.st_ino}/{new.st_nlink} and "
              f"{old.st_ino}/{old.st_nlink})")
    check(sha256(p.path("Uninstall.exe")) != uninstaller, "1.0.3 is not in place")
    check(s.finish(setup, timeout=90) == 5, f"the setup's exit status {setup.returncode}, not 5")
    check(any("was restored" in l for l in p.log_lines()[lines:]), "no rollback was logged")
    check(sha256(p.path("Uninstall.exe")) == uninstaller, "1.0.2 is not back in place")
    check(runtime_files(installed) == expected, "the restored 1.0.2's runtime is not whole")
    check(all(os.stat(os.path.join(installed, rel)).st_nlink == 1 for rel in expected),
          "the failed tree's links were left somewhere")
    expect_no_leftovers(s)
    check(s.data_snapshot() == data, "the data directory changed")
    # The restored program has the setup's environment: its server never gets ready either.
    # Ended until none is left: on a busy machine it may still be starting its server.
    def end_all():
        p.wine("taskkill", "/F", "/IM", "Kestrelbay.exe")
        p.wine("taskkill", "/F", "/IM", "node-runtime.exe")
        # Under a busy Wine, taskkill /F has been seen to leave the never-ready server running:
        # it is this test's own process, ended here from outside.
        for pid, _ in p.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        return not p.processes()

    try:
        wait_until(end_all, "every Kestrelbay process to end")
    except Failure as e:
        raise Failure(f"{e}; still running: {p.processes()}") from None
    s.smoke_test()

    # The same runtime again, with a 1.0.3 that starts: once its probation ends and 1.0.2's
    # tree is removed (while 1.0.3 runs), the linked files are still there, whole.
    lines = len(p.log_lines())
    check(s.setup(s.releases.shared_setup("1.0.3"), "/SILENT") == 0,
          "the update failed:\n" + "\n".join(p.log_lines()[lines:]))
    check(any(f"{len(expected) - 1} files hard-linked, 1 copied" in l
              for l in p.log_lines()[lines:]),
          "the setup did not link the runtime:\n" + "\n".join(p.log_lines()[lines:]))
    expect_no_leftovers(s)
    check(sha256(p.path("Uninstall.exe")) != uninstaller, "1.0.3 is not in place")
    check(runtime_files(installed) == expected, "1.0.3's runtime is not whole")
    check(all(os.stat(os.path.join(installed, rel)).st_nlink == 1 for rel in expected),
          "a file of the removed 1.0.2 is still linked somewhere")
    s.close_trays()
    s.smoke_test()


def test_update_unpacks_a_runtime_that_changed_or_is_damaged(s):
    p = s.prefix
    r = s.releases
    installed = p.path("resources", "runtime")

    def append_to(*parts):
        with open(os.path.join(installed, *parts), "ab") as f:
            f.write(b"x")

    # What the installed runtime (the shared one, as shared_setup installs it) is made into, the
    # reason the setup logs, and the runtime it must then hold. Each update is installed over
    # the one before.
    cases = [
        ("a file of another size", lambda: append_to("modules", "a", "one.js"),
         "the installed runtime's modules\\a\\one.js is not the one recorded (40001 bytes where "
         "40000 were installed)", r.shared_setup("1.0.3"), r.shared_runtime()),
        ("a file missing", lambda: os.remove(os.path.join(installed, "dist", "server.js")),
         "the installed runtime has no dist\\server.js", r.shared_setup("1.0.3"),
         r.shared_runtime()),
        ("no digest recorded", lambda: os.remove(p.path("resources", "runtime.sha256")),
         "the installed version records no runtime digest", r.shared_setup("1.0.3"),
         r.shared_runtime()),
        ("the runtime changed", lambda: None, "the runtime changed", r.setup("1.0.3"),
         r.runtime("1.0.3")),
    ]
    check(s.setup(r.shared_setup("1.0.2"), "/SILENT") == 0, "the install failed")
    for what, damage, why, setup, runtime in cases:
        damage()
        lines = len(p.log_lines())
        check(s.setup(setup, "/SILENT") == 0,
              f"{what}: the update failed:\n" + "\n".join(p.log_lines()[lines:]))
        new_lines = p.log_lines()[lines:]
        check(any(f"unpacking the runtime: {why}" in l for l in new_lines) and
              not any("reused the installed runtime" in l for l in new_lines),
              f"{what}: the log does not say {why!r}:\n" + "\n".join(new_lines))
        check(runtime_files(installed) == runtime_files(runtime),
              f"{what}: the installed runtime is not the setup's")
        digest = r.build_setup_module().runtime_digest(runtime)
        check(read(p.path("resources", "runtime.sha256")) == digest + "\n",
              f"{what}: runtime.sha256 does not record {digest}")
        expect_no_leftovers(s)
        s.close_trays()
