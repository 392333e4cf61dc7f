"""The Linux installer, tried as a user's machine would meet it, in a sandboxed home.

    python3 -m pytest tests/installer/linux -m "not road" --program PATH --fake-server PATH
                      --exchange-helper PATH [-k SCENARIO]
    python3 -m pytest tests/installer/linux -m road --fake-server PATH --build-root DIR
                      [--stand-in-proof] [-k SCENARIO]

The archive scenarios (unmarked): installer/linux/build-archive packs the given program twice
(1.0.2 and 1.0.3, the fake library server as the runtime), and each scenario installs, updates,
interrupts and uninstalls them in a home of its own. The archive is started as the program
starts it: opened, and run through /proc/self/fd/N with /SILENT /CLOSEAPPLICATIONS.

The release road (marked road): tools/release makes releases 1.0.2 and 1.0.3 (test key, a
loopback base address that this driver serves), and an installed 1.0.2 updates itself to a
running 1.0.3. The release builds go to --build-root, kept between runs so that a second run
only recompiles what the version and the address change. Releases whose 1.0.3 cannot start,
never gets ready or is fine are handed over to and rolled back (or kept), also with the update's
probation cut short (--stand-in-proof lets the driver write a new version's proof of start in
the program's place).

An update keeps the previous version until the new program proves that it starts. In the archive
suite the one build's program never names the archive's version as its own, so the driver
writes that proof in its place (ProofStandIn). Each scenario has a home of its own (the fixture
`s`, a Sandbox); the archives, and the road's releases, are made once per run (conftest.py).
"""
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time

import pytest

from ... import driver  # the checks and waits the end-to-end scenarios use

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
TIMEOUT = 30.0

Failure, check, read, free_port = driver.Failure, driver.check, driver.read, driver.free_port


def wait_until(cond, what, timeout=TIMEOUT):
    return driver.wait_until(cond, what, timeout)


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(text, bytes) else "w") as f:
        f.write(text)
    os.chmod(path, mode)


def processes():
    """(pid, executable) of every process whose executable can be read."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                found.append((int(name), os.readlink(f"/proc/{name}/exe")))
            except OSError:
                pass
    return found


def processes_under(folder):
    prefix = folder.rstrip("/") + "/"
    return [(pid, exe) for pid, exe in processes() if exe.startswith(prefix)]


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (state first), or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def state(pid):
    fields = stat_fields(pid)
    return fields[0] if fields else None


def alive(pid):
    """True while the process exists and is not a zombie."""
    return state(pid) not in (None, "Z")


def desktop_exec(path):
    """The Exec value the program writes into its autostart entry for `path`."""
    quoted = '"' + "".join(("\\" + c if c in '"`$\\' else "%%" if c == "%" else c)
                           for c in path) + '"'
    return quoted.replace("\\", "\\\\")


def exec_argv(value):
    """The command a desktop entry's Exec value runs, read by the desktop entry rules (written
    apart from the writers, to check them): the string escapes first, then the arguments split
    at spaces, with double-quoted ones unescaped, and the field code %% taken for %."""
    plain, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            plain += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(
                value[i + 1], "\\" + value[i + 1])
            i += 2
        else:
            plain += value[i]
            i += 1
    argv, word, quoted, i = [], None, False, 0
    while i < len(plain):
        c = plain[i]
        if quoted:
            if c == "\\":
                check(i + 1 < len(plain) and plain[i + 1] in '"`$\\',
                      f"a backslash before {plain[i + 1:i + 2]!r} in quotes: {value!r}")
                word += plain[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                word += c
        elif c == " ":
            if word is not None:
                argv.append(word)
            word = None
        elif c == '"':
            check(word is None, f"a quote inside an argument: {value!r}")
            word, quoted = "", True
        else:
            check(c not in "\t\n'\\><~|&;$*?#()`", f"{c!r} outside quotes: {value!r}")
            word = (word or "") + c
        i += 1
    check(not quoted, f"an unclosed quote: {value!r}")
    if word is not None:
        argv.append(word)
    out = []
    for arg in argv:
        check(re.fullmatch(r"(%%|[^%])*", arg), f"a field code in {arg!r}: {value!r}")
        out.append(arg.replace("%%", "%"))
    return out


def entry_groups(text):
    """The groups of a desktop entry: {group name: {key: value}}."""
    groups, current = {}, None
    for line in text.splitlines():
        if line.startswith("[") and line.endswith("]"):
            current = groups.setdefault(line[1:-1], {})
        elif "=" in line and not line.startswith("#"):
            check(current is not None, f"a key before the first group: {line!r}")
            key, value = line.split("=", 1)
            current[key] = value
    return groups


def autostart_text(program):
    """The autostart entry as the program writes it for "launch at login"."""
    return ("[Desktop Entry]\nType=Application\nName=Kestrelbay\n"
            f"Exec={desktop_exec(program)}\nX-GNOME-Autostart-enabled=true\n")


def config_text(port):
    """desktop-config.json as the program writes it."""
    return (f'{{\n  "port": {port},\n  "launchAtLogin": true,\n'
            f'  "openBrowserAtLaunch": false\n}}')


def make_runtime(folder, fake_server, version, **settings):
    """A runtime folder with the fake library server; `version` is a comment in its settings."""
    os.makedirs(os.path.join(folder, "dist"), exist_ok=True)
    shutil.copy(fake_server, os.path.join(folder, "node-runtime"))
    lines = [f"# Kestrelbay {version} (test runtime)"] + [f"{k}={v}" for k, v in settings.items()]
    write(os.path.join(folder, "dist", "server.js"), "\n".join(lines) + "\n")


class ProofStandIn:
    """Writes a new version's proof of start in the program's place: once the installation holds
    the version that .kestrelbay.probation names and, after that file was written, a tray has
    started (its ready file) and a library server has printed its readiness line (the fake
    server's marker file, which Sandbox.env points at), the version goes into .kestrelbay.proved
    as the program writes it. For programs whose
    built-in version is not the one their archive installs (the archive suite packs one build as
    two versions), which therefore never prove themselves."""

    def __init__(self, sandbox):
        self.s = sandbox
        self.marker = os.path.join(sandbox.dir, "server-ready-marker")
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        probation = os.path.join(self.s.lib, ".kestrelbay.probation")
        proved = os.path.join(self.s.lib, ".kestrelbay.proved")
        while not self.done.wait(0.02):
            try:
                new = read(probation).split("\n")[0]
                since = os.stat(probation).st_mtime_ns
                # A tray (its ready file) whose server is running: not a --smoke-test.
                if (new and self.s.installed_version() == new and read(proved) != new + "\n"
                        and os.stat(self.s.ready_file).st_mtime_ns >= since
                        and os.stat(self.marker).st_mtime_ns >= since):
                    write(proved + ".tmp", new + "\n", 0o600)
                    os.rename(proved + ".tmp", proved)
            except OSError:
                pass

    def close(self):
        self.done.set()
        self.thread.join(timeout=TIMEOUT)


class Sandbox:
    """A home of its own, with the places the installer and the program use inside it. The home's
    name holds a space, quotes, a dollar sign and a percent sign, which the entries must carry.
    With `stand_in_proof`, the driver writes the new version's proof of start in the program's
    place (ProofStandIn); by default as the suite says (STAND_IN_PROOF)."""
    STAND_IN_PROOF = False

    def __init__(self, name, home_name="home of \"o'neil\" $USER 100%", stand_in_proof=None):
        self.dir = tempfile.mkdtemp(prefix=f"kb-installer-{name}-")
        self.home = os.path.join(self.dir, home_name)
        self.tmp = os.path.join(self.dir, "tmp")
        self.run_dir = os.path.join(self.dir, "run")
        self.bin_dir = os.path.join(self.dir, "bin")
        for d in (self.home, self.tmp, self.run_dir, self.bin_dir):
            os.makedirs(d, mode=0o700)
        self.lib = os.path.join(self.home, ".local", "lib")
        self.dest = os.path.join(self.lib, "kestrelbay")
        self.program = os.path.join(self.dest, "kestrelbay")
        self.launcher = os.path.join(self.home, ".local", "bin", "kestrelbay")
        self.menu_entry = os.path.join(self.home, ".local", "share", "applications",
                                       "kestrelbay.desktop")
        self.autostart = os.path.join(self.home, ".config", "autostart", "kestrelbay.desktop")
        self.data = os.path.join(self.home, ".config", "Kestrelbay")
        self.log_file = os.path.join(self.home, ".local", "state", "kestrelbay", "installer.log")
        self.ready_file = os.path.join(self.dir, "ready")
        self.port = free_port()
        self.procs = []
        # A stand-in browser launcher, should anything try to open one.
        write(os.path.join(self.bin_dir, "xdg-open"), "#!/bin/sh\nexit 0\n", 0o755)
        if stand_in_proof is None:
            stand_in_proof = Sandbox.STAND_IN_PROOF
        self.proof = ProofStandIn(self) if stand_in_proof else None

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("KESTRELBAY_", "XDG_", "FAKE_SERVER_"))}
        env.update({
            "HOME": self.home,
            "TMPDIR": self.tmp,
            "XDG_RUNTIME_DIR": self.run_dir,
            "PATH": self.bin_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
            "KESTRELBAY_TRAY_READY_FILE": self.ready_file,
            "KESTRELBAY_PORT": str(self.port),
            "KESTRELBAY_UPDATE_FEED_URL": "http://127.0.0.1:9/manifest.json",
        })
        if self.proof:
            env["FAKE_SERVER_MARKER_TIME_FILE"] = self.proof.marker
        for k, v in extra.items():  # None takes a variable away
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def run_installer(self, archive, args=("/SILENT", "/CLOSEAPPLICATIONS"), env=None,
                      stop_at=None, wait=True, stdout=subprocess.DEVNULL, timeout=120):
        """Starts the archive as the program does: an open descriptor on it, executed through
        /proc/self/fd/N, in a session of its own. Returns the exit status, or the process when
        `wait` is False or it was told to stop at a point."""
        env = dict(env or self.env())
        if stop_at:
            env["KESTRELBAY_INSTALLER_TEST_STOP_AT"] = stop_at
        fd = os.open(archive, os.O_RDONLY | os.O_NOFOLLOW)
        try:
            proc = subprocess.Popen([f"/proc/self/fd/{fd}", *args], pass_fds=(fd,), env=env,
                                    cwd=self.dir, stdin=subprocess.DEVNULL, stdout=stdout,
                                    stderr=stdout, start_new_session=True)
        finally:
            os.close(fd)
        self.procs.append(proc)
        if stop_at:
            line = wait_until(lambda: re.search(rf"\[(\d+)\] stopped at {stop_at} ", self.log()),
                              f"the installer to stop at {stop_at}", timeout=timeout)
            pid = int(line.group(1))
            wait_until(lambda: state(pid) == "T", f"the installer ({pid}) to be stopped")
            return proc
        if not wait:
            return proc
        try:
            proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"the installer did not end within {timeout}s (or something it "
                          "started holds its output open)")
        return proc.returncode

    def kill_group(self, proc):
        """Ends the installer at once, with everything in its session (a power cut, as far as
        its processes are concerned)."""
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=TIMEOUT)

    def start_program(self, path=None, **env):
        err = open(os.path.join(self.dir, f"program-{len(self.procs)}.err"), "wb")
        proc = subprocess.Popen([path or self.launcher], env=self.env(**env), cwd=self.home,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        self.procs.append(proc)
        return proc

    def smoke_test(self, path=None, command=None):
        """Runs --smoke-test through the launcher (or the command given as a list); returns the
        folder the server ran in."""
        cwd_file = os.path.join(self.dir, "smoke-cwd")
        if os.path.exists(cwd_file):
            os.remove(cwd_file)
        out = subprocess.run([*(command or [path or self.launcher]), "--smoke-test"], cwd=self.home,
                             env=self.env(FAKE_SERVER_CWD_FILE=cwd_file),
                             capture_output=True, text=True, timeout=TIMEOUT)
        check(out.returncode == 0 and '"stoppedCleanly":true' in out.stdout,
              f"--smoke-test failed ({out.returncode}): {out.stdout!r} {out.stderr!r}")
        return read(cwd_file).strip()

    def wait_installer_end(self):
        """Waits for the last installer to log its end; returns that line."""
        def last_end():
            lines = self.log().splitlines()
            starts = [i for i, line in enumerate(lines) if "installer started" in line]
            ends = [line for line in lines[starts[-1]:] if line.endswith("] done") or
                    "] FAILED: " in line] if starts else []
            return ends[-1] if ends else None
        return wait_until(last_end, "the installer to end")

    def entry_command(self, path, group="Desktop Entry"):
        """The command that the desktop entry's group runs."""
        groups = entry_groups(read(path))
        check(group in groups and "Exec" in groups[group], f"{path} has no Exec in [{group}]")
        return exec_argv(groups[group]["Exec"])

    def installed_version(self):
        return read(os.path.join(self.dest, "version")).strip()

    def beside(self, suffix):
        """The path of .kestrelbay.<suffix> beside the installation."""
        return os.path.join(self.lib, ".kestrelbay." + suffix)

    def log(self):
        return read(self.log_file)

    def leftovers(self):
        """What of an installer's work is left beside the installation."""
        if not os.path.isdir(self.lib):
            return []
        return sorted(n for n in os.listdir(self.lib)
                      if n.startswith(".kestrelbay.") and n != ".kestrelbay.lock")

    def snapshot(self, skip=(), folder_times=True):
        """Every file and folder of the home: path, type, mode, size, modification time (of a
        folder only with `folder_times`: a folder made and removed again changes its parent's)."""
        found = {}
        for top, dirs, files in os.walk(self.home):
            for name in dirs + files:
                path = os.path.join(top, name)
                if path in skip:
                    continue
                st = os.lstat(path)
                folder = stat.S_ISDIR(st.st_mode)
                found[os.path.relpath(path, self.home)] = (
                    st.st_mode, None if folder else st.st_size,
                    None if folder and not folder_times else st.st_mtime_ns)
        return found

    def data_files(self):
        """The data directory's files and their contents."""
        found = {}
        for top, _, files in os.walk(self.data):
            for name in files:
                path = os.path.join(top, name)
                found[os.path.relpath(path, self.data)] = read(path)
        return found

    def check_data_kept(self, before):
        """Every file of the data directory is still there and as it was; the program's own log
        may only have grown (the program ran meanwhile)."""
        after = self.data_files()
        for name, content in before.items():
            check(name in after, f"{name} is gone from the data directory")
            check(after[name] == content or (name == "tray.log" and
                                             after[name].startswith(content)),
                  f"{name} changed: {content!r} became {after[name]!r}")

    def close(self):
        if self.proof:
            self.proof.close()
        for p in self.procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except OSError:
                    p.kill()
                p.wait()
        for pid, _ in processes_under(self.dir):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_gone(pids, what, timeout=TIMEOUT):
    wait_until(lambda: not any(alive(p) for p in pids), what, timeout)


def started_program(s, old_pids=()):
    """The program the installer started, once it is up (the ready file): the one process of
    the installation's program whose parent is none of them (its server's guard is its own).
    A child that the program starts detached is a copy of it for a moment, until it runs what
    it was started for; such a copy is waited out."""
    wait_until(lambda: read(s.ready_file), "the installed program to start again")

    def the_one():
        programs = {pid for pid, exe in processes_under(s.dest) if exe == s.program}
        running = [pid for pid in programs - set(old_pids)
                   if int((stat_fields(pid) or [0, 0])[1]) not in programs]
        return running[0] if len(running) == 1 else None

    return wait_until(the_one, "one program of the installation to run")


def stop_program(pid):
    os.kill(pid, signal.SIGTERM)
    wait_gone([pid], "the program to end")


# ---------------------------------------------------------------------------------------------
# Archive scenarios


class Archives:
    def __init__(self, args, work):
        self.a = os.path.join(work, "Kestrelbay-1.0.2-linux-x64.run")
        self.b = os.path.join(work, "Kestrelbay-1.0.3-linux-x64.run")
        for version, out in (("1.0.2", self.a), ("1.0.3", self.b)):
            runtime = os.path.join(work, f"runtime-{version}")
            make_runtime(runtime, args.fake_server, version)
            subprocess.run([os.path.join(ROOT, "installer", "linux", "build-archive"),
                            "--version", version, "--program", args.program,
                            "--runtime", runtime, "--out", out,
                            "--exchange-helper", args.exchange_helper, "--test-stop-points"],
                           check=True)
        # A 1.0.3 whose server's program can't be executed: the launch fails, and the program,
        # without a desktop, exits with status 1.
        self.broken = os.path.join(work, "broken", "Kestrelbay-1.0.3-linux-x64.run")
        runtime = os.path.join(work, "runtime-broken")
        make_runtime(runtime, args.fake_server, "1.0.3")
        write(os.path.join(runtime, "node-runtime"), "#!/nonexistent/interpreter\n", 0o755)
        os.makedirs(os.path.dirname(self.broken))
        subprocess.run([os.path.join(ROOT, "installer", "linux", "build-archive"),
                        "--version", "1.0.3", "--program", args.program, "--runtime", runtime,
                        "--out", self.broken, "--exchange-helper", args.exchange_helper,
                        "--test-stop-points"], check=True)


        # 1.0.3s that carry 1.0.2's runtime as it is: one whole, one whose runtime member is
        # damaged (only an installer that reads the member notices), one whose program exits
        # with status 1 at once.
        runtime = os.path.join(work, "runtime-1.0.2")
        failing = os.path.join(work, "failing-program")
        write(failing, "#!/bin/sh\nexit 1\n", 0o755)
        self.same, self.same_damaged, self.same_failing = (
            os.path.join(work, name, "Kestrelbay-1.0.3-linux-x64.run")
            for name in ("same", "same-damaged", "same-failing"))
        for out, program in ((self.same, args.program), (self.same_failing, failing)):
            os.makedirs(os.path.dirname(out))
            subprocess.run([os.path.join(ROOT, "installer", "linux", "build-archive"),
                            "--version", "1.0.3", "--program", program, "--runtime", runtime,
                            "--out", out, "--exchange-helper", args.exchange_helper,
                            "--test-stop-points"], check=True)
        # 1.0.2 built as a release's installer is: without the test stop points.
        self.release = os.path.join(work, "release", "Kestrelbay-1.0.2-linux-x64.run")
        os.makedirs(os.path.dirname(self.release))
        subprocess.run([os.path.join(ROOT, "installer", "linux", "build-archive"),
                        "--version", "1.0.2", "--program", args.program,
                        "--runtime", os.path.join(work, "runtime-1.0.2"), "--out", self.release,
                        "--exchange-helper", args.exchange_helper], check=True)
        whole = bytearray(open(self.same, "rb").read())
        offset, size = head_number(whole, "runtime_offset"), head_number(whole, "runtime_size")
        middle = offset + size // 2
        whole[middle:middle + 4096] = bytes(b ^ 0x5A for b in whole[middle:middle + 4096])
        os.makedirs(os.path.dirname(self.same_damaged))
        write(self.same_damaged, bytes(whole), 0o755)


def head_number(archive_bytes, name):
    """A number of the archive's head (archive_<name>=...)."""
    return int(re.search(rb"\narchive_" + name.encode() + rb"=(\d+)\n", archive_bytes).group(1))


def head_digest(path):
    """The runtime digest the archive's head carries."""
    with open(path, "rb") as f:
        return re.search(rb"\narchive_runtime_digest=([0-9a-f]{64})\n", f.read(1 << 16)) \
            .group(1).decode()


def runtime_digest(folder):
    out = subprocess.run([os.path.join(ROOT, "installer", "linux", "runtime-digest"), folder],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def runtime_inodes(tree):
    """{relative path: (inode, link count)} of the files of a tree's runtime."""
    root = os.path.join(tree, "resources", "runtime")
    found = {}
    for top, _, files in os.walk(root):
        for name in files:
            st = os.lstat(os.path.join(top, name))
            found[os.path.relpath(os.path.join(top, name), root)] = (st.st_ino, st.st_nlink)
    return found


def check_runtime_record(tree, how):
    """The record beside a tree's runtime describes that tree's own entries (a reused runtime's
    folders and copies are new ones), so that the next update with the same runtime reuses it
    again instead of taking it for changed."""
    listing = subprocess.run(
        ["find", os.path.join(tree, "resources", "runtime"), "-mindepth", "1", "-printf",
         "%y %m %s %i %T@ %P\n"], capture_output=True, text=True, check=True).stdout
    check(sorted(listing.splitlines()) ==
          read(os.path.join(tree, "resources", "runtime.files")).splitlines(),
          f"the {how} runtime's record is not the one of its tree")


def last_run_log(s):
    """The log lines of the last installer run."""
    lines = s.log().splitlines()
    starts = [i for i, line in enumerate(lines) if "installer started" in line]
    return "\n".join(lines[starts[-1]:]) if starts else ""


def test_fresh_install_lays_out_the_program_and_its_entries(s, archives):
    check(s.run_installer(archives.a) == 0, f"install failed:\n{s.log()}")
    modes = {s.dest: 0o755, s.program: 0o755, os.path.join(s.dest, "uninstall"): 0o755,
             os.path.join(s.dest, "kestrelbay.png"): 0o644, s.launcher: 0o755,
             s.menu_entry: 0o644,
             os.path.join(s.dest, "resources", "runtime", "node-runtime"): 0o755,
             os.path.join(s.dest, "resources", "runtime", "dist", "server.js"): 0o644}
    for path, mode in modes.items():
        check(os.path.exists(path), f"missing: {path}")
        check(stat.S_IMODE(os.stat(path).st_mode) == mode,
              f"{path}: mode {stat.S_IMODE(os.stat(path).st_mode):o}, expected {mode:o}")
    check(s.installed_version() == "1.0.2", f"version {s.installed_version()!r}")
    entry = read(s.menu_entry)
    for line in ("Type=Application", "Name=Kestrelbay", f"Exec={desktop_exec(s.launcher)}",
                 f"Icon={os.path.join(s.dest, 'kestrelbay.png')}", "Terminal=false",
                 "Actions=quit;", "[Desktop Action quit]", "Name=Quit Kestrelbay",
                 f"Exec={desktop_exec(s.launcher)} --quit"):
        check(line + "\n" in entry, f"menu entry lacks {line!r}:\n{entry}")
    # Read back by the desktop entry rules, the entry and its action run the launcher, whose
    # path holds a space, quotes, a dollar sign and a percent sign.
    check(s.entry_command(s.menu_entry) == [s.launcher],
          f"the menu entry runs {s.entry_command(s.menu_entry)!r}")
    check(s.entry_command(s.menu_entry, "Desktop Action quit") == [s.launcher, "--quit"],
          f"the quit action runs {s.entry_command(s.menu_entry, 'Desktop Action quit')!r}")
    check(not os.path.exists(s.autostart), "an autostart entry appeared")
    check(not os.path.exists(s.data), "the data directory was created")
    check(s.leftovers() == [], f"left beside the installation: {s.leftovers()}")
    check(os.listdir(s.tmp) == [], f"left in TMPDIR: {os.listdir(s.tmp)}")
    check(not processes_under(s.dest), "a fresh silent install started the program")
    check("installed Kestrelbay 1.0.2" in s.log(), f"log:\n{s.log()}")
    # The launcher, also as the menu entry runs it, starts the program, which finds its
    # runtime beside itself.
    for command in ([s.launcher], s.entry_command(s.menu_entry)):
        ran_in = s.smoke_test(command=command)
        check(ran_in == os.path.join(s.dest, "resources", "runtime"),
              f"{command}: the server ran in {ran_in!r}")


def test_entries_carry_a_home_with_control_characters(s, archives):
    """A home folder whose name holds a tab, a line feed and a backslash: the entries escape
    them, and read back they run the launcher."""
    t = Sandbox("controls", home_name="tab\there\nnew line \\ back")
    try:
        check(t.run_installer(archives.a) == 0, f"install failed:\n{t.log()}")
        write(t.autostart, autostart_text(t.program), 0o600)
        check(t.run_installer(archives.b) == 0, f"update failed:\n{t.log()}")
        stop_program(started_program(t))
        for path in (t.menu_entry, t.autostart):
            text = read(path)
            check(len(entry_groups(text)["Desktop Entry"]) > 2 and "\t" not in text,
                  f"{path} is not one entry per line:\n{text}")
            check(t.entry_command(path) == [t.launcher], f"{path} runs {t.entry_command(path)!r}")
        check(t.entry_command(t.menu_entry, "Desktop Action quit") == [t.launcher, "--quit"],
              "the quit action")
        check(t.smoke_test(command=t.entry_command(t.menu_entry)) ==
              os.path.join(t.dest, "resources", "runtime"), "the menu entry's command")
    finally:
        t.close()


def test_update_closes_the_program_and_starts_the_new_one(s, archives):
    check(s.run_installer(archives.a) == 0, f"install failed:\n{s.log()}")
    # The user's data, and an autostart entry written for another copy of the program.
    write(os.path.join(s.data, "desktop-config.json"), config_text(s.port), 0o600)
    write(os.path.join(s.data, "tray.log"), "earlier lines\n", 0o600)
    elsewhere = autostart_text("/opt/elsewhere/kestrelbay")
    write(s.autostart, elsewhere, 0o600)
    data_before = s.data_files()
    server_pid_file = os.path.join(s.dir, "server.pid")
    old = s.start_program(FAKE_SERVER_PID_FILE=server_pid_file, KB_TEST_MARK="inherited")
    wait_until(lambda: read(s.ready_file), "the program to start")
    old_server = int(wait_until(lambda: read(server_pid_file).strip(), "the server to start"))
    os.remove(s.ready_file)
    os.remove(server_pid_file)

    # As the program would hand over: the installer's environment is the program's, and its
    # output a pipe here, which the started program must not keep open.
    status = s.run_installer(archives.b, env=s.env(FAKE_SERVER_PID_FILE=server_pid_file,
                                                   KB_TEST_MARK="inherited"),
                             stdout=subprocess.PIPE)
    check(status == 0, f"update failed ({status}):\n{s.log()}")
    check(old.wait(timeout=TIMEOUT) == 0, "the old program did not end cleanly on SIGTERM")
    wait_gone([old_server], "the old server to end")
    check(s.installed_version() == "1.0.3", f"version {s.installed_version()!r}")

    pid = started_program(s, old_pids=[old.pid])
    check(os.readlink(f"/proc/{pid}/cwd") == s.home, "the new program's working directory")
    fields = stat_fields(pid)
    check(int(fields[3]) == pid and int(fields[4]) == 0,
          f"the new program leads no session of its own or has a terminal: {fields[:6]}")
    fds = {int(n): os.readlink(f"/proc/{pid}/fd/{n}") for n in os.listdir(f"/proc/{pid}/fd")}
    check(all(fds[n] == "/dev/null" for n in (0, 1, 2)), f"standard streams: {fds}")
    check(not any(archives.b in t or s.tmp in t for t in fds.values()),
          f"the new program holds the installer's files: {fds}")
    with open(f"/proc/{pid}/environ", "rb") as f:
        env = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
    check(env.get(b"KB_TEST_MARK") == b"inherited", "the environment was not handed on")
    check(b"USER_PWD" not in env and b"ARCHIVE_DIR" not in env,
          "the archive's own variables reached the program")
    wait_until(lambda: read(server_pid_file), "the new server to start")

    check(read(s.autostart) == autostart_text(s.launcher),
          f"autostart entry:\n{read(s.autostart)}")
    s.check_data_kept(data_before)
    check(s.leftovers() == [], f"left beside the installation: {s.leftovers()}")
    check("replaced Kestrelbay 1.0.2 with 1.0.3" in s.log(), f"log:\n{s.log()}")
    stop_program(pid)


def test_running_program_without_closeapplications_is_waited_for(s, archives):
    check(s.run_installer(archives.a) == 0, f"install failed:\n{s.log()}")
    program = s.start_program()
    wait_until(lambda: read(s.ready_file), "the program to start")
    status = s.run_installer(archives.b, args=("/SILENT",),
                             env=s.env(KESTRELBAY_INSTALLER_CLOSE_WAIT="1"))
    check(status == 4, f"exit status {status}, expected 4:\n{s.log()}")
    check("Kestrelbay is still running; nothing was changed" in s.log(), f"log:\n{s.log()}")
    check(program.poll() is None, "the program was ended")
    check(s.installed_version() == "1.0.2", "the installation changed")
    check(s.leftovers() == [], f"left beside the installation: {s.leftovers()}")
    program.send_signal(signal.SIGTERM)
    check(program.wait(timeout=TIMEOUT) == 0, "the program did not end cleanly")


# (point where the update is killed, two renames instead of one swap, version that then starts,
# the 1.0.3 installed: "b" unpacks its own runtime, "same" links 1.0.2's)
KILL_POINTS = [
    ("unpacked", False, "1.0.2", "b"),
    ("closed", False, "1.0.2", "b"),
    ("swapped", False, "1.0.3", "b"),
    ("renamed-aside", True, "1.0.2", "b"),
    ("swapped", True, "1.0.3", "b"),
    ("linked", False, "1.0.2", "same"),
    ("swapped", False, "1.0.3", "same"),
]


def test_killed_update_leaves_a_program_that_starts(s, archives):
    for point, two_renames, survivor, update in KILL_POINTS:
        case = f"{update}: killed at {point}{' (two renames)' if two_renames else ''}"
        update = getattr(archives, update)
        if os.path.exists(s.dest):
            shutil.rmtree(os.path.join(s.home, ".local"))
            shutil.rmtree(os.path.join(s.home, ".config"), ignore_errors=True)
        check(s.run_installer(archives.a) == 0, f"{case}: install failed:\n{s.log()}")
        # Entries as earlier versions wrote them, naming the program itself.
        write(s.autostart, autostart_text(s.program), 0o600)
        write(s.menu_entry, read(s.menu_entry).replace(
            f"Exec={desktop_exec(s.launcher)}", f"Exec={desktop_exec(s.program)}"))
        check(s.entry_command(s.menu_entry) == [s.program], f"{case}: the menu entry's set-up")
        env = s.env(KESTRELBAY_INSTALLER_TEST_NO_EXCHANGE="1" if two_renames else None)
        s.kill_group(s.run_installer(update, env=env, stop_at=point))
        # The launcher, the menu entry and the autostart entry start a whole version, from
        # wherever it is.
        for how, command in (("the launcher", [s.launcher]),
                             ("the menu entry", s.entry_command(s.menu_entry)),
                             ("the autostart entry", s.entry_command(s.autostart))):
            check(os.path.exists(command[0]), f"{case}: {how} runs {command!r}, which is missing")
            ran_in = s.smoke_test(command=command)
            version = read(os.path.join(os.path.dirname(os.path.dirname(ran_in)),
                                        "version")).strip()
            check(version == survivor,
                  f"{case}: {how} started version {version!r}, expected {survivor}")
        # The next run finishes the update. It does not start the program (no terminal to ask
        # at), so 1.0.2 is kept until the first start from the launcher proves 1.0.3.
        check(s.run_installer(update, args=()) == 0, f"{case}: next run failed:\n{s.log()}")
        check(s.installed_version() == "1.0.3", f"{case}: version {s.installed_version()!r}")
        check(s.leftovers() == [".kestrelbay.previous", ".kestrelbay.probation"],
              f"{case}: left beside the installation: {s.leftovers()}")
        check(read(s.beside("probation")) == "1.0.3\n1.0.2\n",
              f"{case}: probation {read(s.beside('probation'))!r}")
        check(s.smoke_test() == os.path.join(s.dest, "resources", "runtime"),
              f"{case}: the program does not start from the installation")
        if os.path.exists(s.ready_file):
            os.remove(s.ready_file)
        s.start_program()  # the launcher, as the menu runs it
        wait_until(lambda: s.leftovers() == [], f"{case}: the first start to end the probation")
        check(s.installed_version() == "1.0.3", f"{case}: version {s.installed_version()!r}")
        stop_program(started_program(s))


def test_release_installer_has_no_test_stop_points(s, archives):
    """An archive built without --test-stop-points, as a release's is, and the uninstaller it
    installs run through every point that KESTRELBAY_INSTALLER_TEST_STOP_AT names."""
    for point in ("locked", "unpacked", "closed", "swapped"):
        status = s.run_installer(archives.release, timeout=60,
                                 env=s.env(KESTRELBAY_INSTALLER_TEST_STOP_AT=point))
        check(status == 0, f"install with the stop point {point}: status {status}:\n{s.log()}")
        check(s.installed_version() == "1.0.2", f"version {s.installed_version()!r}")
        uninstall = subprocess.run([os.path.join(s.dest, "uninstall"), "/SILENT"], cwd=s.home,
                                   env=s.env(KESTRELBAY_INSTALLER_TEST_STOP_AT=point),
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        check(uninstall.returncode == 0, f"uninstall with the stop point {point}: status "
                                         f"{uninstall.returncode}:\n{s.log()}")
        check(not os.path.exists(s.dest), f"uninstall with the stop point {point} left it")
    check("stopped at" not in s.log(), f"a release's installer stopped:\n{s.log()}")


def test_second_installer_waits_and_writes_nothing(s, archives):
    check(s.run_installer(archives.a) == 0, f"install failed:\n{s.log()}")
    first = s.run_installer(archives.b, stop_at="unpacked")
    before = s.snapshot(skip=(s.log_file,))
    started = time.monotonic()
    status = s.run_installer(archives.b, env=s.env(KESTRELBAY_INSTALLER_LOCK_WAIT="1"))
    check(status == 3, f"second installer: exit status {status}, expected 3:\n{s.log()}")
    check(time.monotonic() - started < 15, "the second installer did not give up in time")
    check(s.snapshot(skip=(s.log_file,)) == before, "the second installer changed files")
    check("another installer of" in s.log() and "nothing was changed" in s.log(),
          f"log:\n{s.log()}")
    # The first one goes on undisturbed.
    os.killpg(first.pid, signal.SIGCONT)
    check(first.wait(timeout=120) == 0, f"the first installer failed:\n{s.log()}")
    check(s.installed_version() == "1.0.3", f"version {s.installed_version()!r}")
    stop_program(started_program(s))


def test_one_installer_at_a_time_across_an_uninstall(s, archives):
    """The run that holds the lock ends while an installer waits for it, and a second installer
    comes after: the two installers still run one after the other. The run that held it is an
    uninstaller, or an installer whose lock file was removed meanwhile (as an uninstaller of an
    earlier version did)."""
    for case in ("an uninstaller", "an installer, its lock file removed"):
        if os.path.exists(s.home):
            shutil.rmtree(s.home)
            os.makedirs(s.home, mode=0o700)
        check(s.run_installer(archives.a) == 0, f"{case}: install failed:\n{s.log()}")
        command = ([os.path.join(s.dest, "uninstall"), "/SILENT"] if case == "an uninstaller"
                   else [archives.b])
        holder = subprocess.Popen(
            command, cwd=s.home, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True,
            env=s.env(KESTRELBAY_INSTALLER_TEST_STOP_AT="locked"))
        s.procs.append(holder)
        wait_until(lambda: "stopped at locked" in s.log(), f"{case} to hold the lock")
        first = s.run_installer(archives.b, wait=False,
                                env=s.env(KESTRELBAY_INSTALLER_TEST_STOP_AT="unpacked"))
        wait_until(lambda: "waiting up to" in s.log(), f"{case}: an installer to wait for it")
        if case != "an uninstaller":
            os.remove(os.path.join(s.lib, ".kestrelbay.lock"))
        os.killpg(holder.pid, signal.SIGCONT)
        check(holder.wait(timeout=120) == 0, f"{case} failed:\n{s.log()}")
        wait_until(lambda: re.search(r"stopped at unpacked ", s.log()),
                   f"{case}: the waiting installer to take the lock and unpack")
        unpacked = os.path.join(s.lib, ".kestrelbay.new")
        check(os.path.isdir(unpacked), f"{case}: the waiting installer's unpacked tree is missing")

        status = s.run_installer(archives.b, env=s.env(KESTRELBAY_INSTALLER_LOCK_WAIT="1"))
        check(status == 3, f"{case}: a second installer ran beside the first (exit status "
                           f"{status}):\n{s.log()}")
        check(os.path.isdir(unpacked), f"{case}: the first installer's unpacked tree was removed")
        os.killpg(first.pid, signal.SIGCONT)
        check(first.wait(timeout=120) == 0, f"{case}: the first installer failed:\n{s.log()}")
        check(s.installed_version() == "1.0.3", f"{case}: version {s.installed_version()!r}")
        check(s.leftovers() == [], f"{case}: left beside the installation: {s.leftovers()}")
        if case != "an uninstaller":  # an update, which starts the program again
            stop_program(started_program(s))


def test_update_during_a_probation_waits_for_it(s, archives):
    """The installer that watches a new version's first start holds the lock: a second update
    waits for the probation to end, and then replaces the version that proved itself."""
    check(s.run_installer(archives.a) == 0, f"install failed:\n{s.log()}")
    watcher = s.run_installer(archives.b, stop_at="probation")
    check(os.path.isdir(s.beside("previous")), "1.0.2 is not kept during the probation")
    # The new program runs meanwhile: its proof of start and its own log are its, not the
    # waiting update's.
    wait_until(lambda: read(s.beside("proved")) == "1.0.3\n", "1.0.3's proof of start")
    skip = (s.log_file, os.path.join(s.data, "tray.log"))
    before = s.snapshot(skip=skip)
    status = s.run_installer(archives.a, env=s.env(KESTRELBAY_INSTALLER_LOCK_WAIT="1"))
    check(status == 3, f"an update ran beside the probation (exit status {status}):\n{s.log()}")
    check(s.snapshot(skip=skip) == before, "the waiting update changed files")
    # The second one waits while the first goes on; 1.0.3 proves itself and 1.0.2 replaces it.
    second = s.run_installer(archives.a, wait=False)
    wait_until(lambda: "waiting up to 120s for another installer" in s.log(),
               "the second update to wait")
    os.killpg(watcher.pid, signal.SIGCONT)
    check(watcher.wait(timeout=TIMEOUT) == 0, f"the probation failed:\n{s.log()}")
    check(second.wait(timeout=TIMEOUT) == 0, f"the second update failed:\n{s.log()}")
    log = s.log()
    check(log.index("Kestrelbay 1.0.3 started: the previous version is removed") <
          log.index("replaced Kestrelbay 1.0.3 with 1.0.2"), f"out of order:\n{log}")
    check(s.installed_version() == "1.0.2", f"version {s.installed_version()!r}")
    check(s.leftovers() == [], f"left beside the installation: {s.leftovers()}")
    stop_program(started_program(s))


# (point where the rollback is killed, or None; two renames instead of one swap)
ROLLBACK_POINTS = [
    (None, False),
    (None, True),
    ("put-back", False),
    ("failed-aside", True),
    ("put-back", True),
]


def test_rollback_cut_short_is_finished_by_the_launcher(s, archives):
    """A 1.0.3 that cannot start is rolled back, in one swap or two renames; a rollback killed
    at any of its points is finished by the next start from the launcher. Each ends with 1.0.2
    running, 1.0.3 recorded as failed and the restored notice written."""
    for point, two_renames in ROLLBACK_POINTS:
        case = f"killed at {point}" if point else "not killed"
        case += " (two renames)" if two_renames else ""
        if os.path.exists(s.dest):
            shutil.rmtree(os.path.join(s.home, ".local"))
        if os.path.exists(s.ready_file):
            os.remove(s.ready_file)
        check(s.run_installer(archives.a) == 0, f"{case}: install failed:\n{s.log()}")
        env = s.env(KESTRELBAY_INSTALLER_TEST_NO_EXCHANGE="1" if two_renames else None,
                    KESTRELBAY_INSTALLER_PROBATION="20")
        if point:
            s.kill_group(s.run_installer(archives.broken, env=env, stop_at=point))
            check(s.installed_version() != "1.0.2" or os.path.exists(s.beside("probation")),
                  f"{case}: the rollback's records were written before its end")
            s.start_program()  # the launcher, as the menu runs it
        else:
            status = s.run_installer(archives.broken, env=env)
            check(status == 1, f"{case}: exit status {status}, expected 1:\n{s.log()}")
            check(s.log().splitlines()[-1].endswith(
                "FAILED: Kestrelbay 1.0.3 could not start; 1.0.2 was restored"),
                f"{case}: last log line {s.log().splitlines()[-1]!r}")
        wait_until(lambda: not os.path.exists(s.beside("probation")),
                   f"{case}: the rollback to end")
        check(s.installed_version() == "1.0.2", f"{case}: version {s.installed_version()!r}")
        check(read(s.beside("failed-versions")) == "1.0.3\n",
              f"{case}: failed versions {read(s.beside('failed-versions'))!r}")
        check(read(s.beside("restored")) == "1.0.3\n1.0.2\n" or
              "1.0.3 could not start" in read(os.path.join(s.data, "tray.log")),
              f"{case}: no notice of the rollback")
        check(set(s.leftovers()) <= {".kestrelbay.failed-versions", ".kestrelbay.restored"},
              f"{case}: left beside the installation: {s.leftovers()}")
        stop_program(started_program(s))


def test_uninstall_removes_the_program_and_keeps_the_data(s, archives):
    check(s.run_installer(archives.a) == 0, f"install failed:\n{s.log()}")
    write(os.path.join(s.data, "desktop-config.json"), config_text(s.port), 0o600)
    write(s.autostart, autostart_text(s.program), 0o600)
    data_before = s.data_files()
    program = s.start_program()
    wait_until(lambda: read(s.ready_file), "the program to start")
    out = subprocess.run([os.path.join(s.dest, "uninstall"), "/SILENT"], env=s.env(),
                         cwd=s.home, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=120)
    check(out.returncode == 0, f"uninstall failed ({out.returncode}): {out.stderr}\n{s.log()}")
    check(program.wait(timeout=TIMEOUT) == 0, "the program did not end cleanly")
    for path in (s.dest, s.launcher, s.menu_entry, s.autostart):
        check(not os.path.exists(path), f"still there: {path}")
    # The lock file stays: an installer that waits for it must find the file it waits on.
    check(os.listdir(s.lib) == [".kestrelbay.lock"], f"left in {s.lib}: {os.listdir(s.lib)}")
    check(not processes_under(s.dir), "a process of the installation still runs")
    s.check_data_kept(data_before)
    check("Kestrelbay is uninstalled" in s.log(), f"log:\n{s.log()}")


def test_unknown_arguments_are_refused_before_anything_is_written(s, archives):
    out = subprocess.run([archives.a, "/SILENT", "/DIR=elsewhere"], env=s.env(),
                         capture_output=True, text=True, timeout=TIMEOUT)
    check(out.returncode == 2, f"exit status {out.returncode}, expected 2")
    check("unknown argument '/DIR=elsewhere'" in out.stderr, f"message: {out.stderr!r}")
    check(s.snapshot() == {}, f"files written: {sorted(s.snapshot())}")


def test_damaged_archive_changes_nothing(s, archives):
    """A download cut short, or bytes changed inside the program's tree, is refused with a
    message that says so, and the installed version stays as it was."""
    check(s.run_installer(archives.a) == 0, f"install failed:\n{s.log()}")
    whole = open(archives.b, "rb").read()
    head = whole.index(b"\nexit $?\n") + len(b"\nexit $?\n")
    middle = head + (len(whole) - head) // 2
    cases = [
        ("cut in the program's tree", whole[:middle], "is not a whole Kestrelbay installer"),
        ("only its head", whole[:head], "is not a whole Kestrelbay installer"),
        ("bytes changed in the tree",
         whole[:middle] + bytes(b ^ 0x5A for b in whole[middle:middle + 4096])
         + whole[middle + 4096:], "cannot unpack the new version"),
    ]
    for case, data, message in cases:
        damaged = os.path.join(s.dir, "damaged.run")
        write(damaged, data, 0o755)
        before = s.snapshot(skip=(s.log_file,), folder_times=False)
        status = s.run_installer(damaged)
        check(status == 1, f"{case}: exit status {status}, expected 1:\n{s.log()}")
        last = s.log().splitlines()[-1]
        check("FAILED: " in last and message in last, f"{case}: last log line {last!r}")
        check(s.snapshot(skip=(s.log_file,), folder_times=False) == before,
              f"{case}: files changed")
        check(damaged in last, f"{case}: the message does not name the file: {last!r}")
        check(s.installed_version() == "1.0.2", f"{case}: version {s.installed_version()!r}")


def test_update_with_the_same_runtime_links_it_and_skips_its_member(s, archives):
    """A 1.0.3 whose runtime is the installed one links it into the new tree instead of
    unpacking it: during the probation both trees share the runtime's files, and the runtime
    member is never read (a damaged one installs all the same, while it is refused where the
    installed runtime differs). Removing the previous tree leaves the new one whole."""
    digest = head_digest(archives.a)
    check(head_digest(archives.same) == digest and head_digest(archives.b) != digest,
          "the archives' runtime digests: the same runtime must give the same digest, "
          "another runtime another one")
    check(s.run_installer(archives.a) == 0, f"install failed:\n{s.log()}")
    check("unpacked the runtime" in last_run_log(s), f"a first install unpacks:\n{s.log()}")
    check(read(os.path.join(s.dest, "resources", "runtime.sha256")) == digest + "\n",
          "the installed runtime's recorded digest")
    check(runtime_digest(os.path.join(s.dest, "resources", "runtime")) == digest,
          "the installed runtime's digest is not the one its archive carries")

    watcher = s.run_installer(archives.same, stop_at="probation")
    log = last_run_log(s)
    check("reusing the installed runtime" in log and "unpacked the runtime" not in log,
          f"the installed runtime was not reused:\n{log}")
    new, kept = runtime_inodes(s.dest), runtime_inodes(s.beside("previous"))
    check(new and new.keys() == kept.keys(), f"the runtime's files: {new} and {kept}")
    for name, (inode, links) in new.items():
        check(inode == kept[name][0] and links == 2,
              f"{name} is not one file shared by both trees: {(inode, links)} {kept[name]}")
    check_runtime_record(s.dest, "linked")
    os.killpg(watcher.pid, signal.SIGCONT)
    check(watcher.wait(timeout=TIMEOUT) == 0, f"the probation failed:\n{s.log()}")
    check(s.leftovers() == [], f"left beside the installation: {s.leftovers()}")
    check(all(links == 1 for _, links in runtime_inodes(s.dest).values()),
          "the previous tree's links outlived it")
    check(runtime_digest(os.path.join(s.dest, "resources", "runtime")) == digest,
          "removing the previous tree changed the new one's runtime")
    stop_program(started_program(s))
    check(s.smoke_test() == os.path.join(s.dest, "resources", "runtime"),
          "the program does not start from the installation")

    # The runtime member made unreadable: skipped where it is not needed, refused where it is.
    for case, first, status, message in (
            ("over the same runtime", archives.a, 0, "reusing the installed runtime"),
            ("over another runtime", archives.b, 1, "cannot unpack the new version's runtime")):
        shutil.rmtree(os.path.join(s.home, ".local"))
        check(s.run_installer(first, args=()) == 0, f"{case}: install failed:\n{s.log()}")
        before = s.snapshot(skip=(s.log_file,), folder_times=False)
        got = s.run_installer(archives.same_damaged, args=())
        check(got == status, f"{case}: exit status {got}, expected {status}:\n{s.log()}")
        check(message in last_run_log(s), f"{case}: log:\n{last_run_log(s)}")
        if status:
            check(s.snapshot(skip=(s.log_file,), folder_times=False) == before,
                  f"{case}: files changed")
        else:
            check(s.installed_version() == "1.0.3", f"{case}: {s.installed_version()!r}")
            s.smoke_test()


def test_reused_runtime_is_copied_where_hard_links_fail(s, archives):
    """Where the file system refuses hard links (a cp that fails to link, here), the installed
    runtime is copied into the new tree instead, and its member still skipped."""
    check(s.run_installer(archives.a) == 0, f"install failed:\n{s.log()}")
    write(os.path.join(s.bin_dir, "cp"),
          '#!/bin/sh\n[ "$1" = -al ] && { echo "cp: cannot create hard link" >&2; exit 1; }\n'
          'exec /bin/cp "$@"\n', 0o755)
    check(s.run_installer(archives.same_damaged, args=()) == 0, f"update failed:\n{s.log()}")
    check("copied into the new version (no hard links here)" in last_run_log(s),
          f"log:\n{last_run_log(s)}")
    new, kept = runtime_inodes(s.dest), runtime_inodes(s.beside("previous"))
    check(new.keys() == kept.keys() and
          not {i for i, _ in new.values()} & {i for i, _ in kept.values()},
          "the copied runtime shares files with the previous tree")
    check(runtime_digest(os.path.join(s.dest, "resources", "runtime")) == head_digest(archives.a),
          "the copied runtime is not whole")
    check_runtime_record(s.dest, "copied")
    check(s.smoke_test() == os.path.join(s.dest, "resources", "runtime"),
          "the program does not start from the installation")


def test_update_with_another_runtime_unpacks_it(s, archives):
    """A 1.0.3 whose runtime differs unpacks its own: the new tree shares no file with the
    previous one, and its runtime is the archive's."""
    check(s.run_installer(archives.a) == 0, f"install failed:\n{s.log()}")
    watcher = s.run_installer(archives.b, stop_at="probation")
    log = last_run_log(s)
    check("unpacked the runtime" in log and "reusing the installed runtime" not in log,
          f"the new runtime was not unpacked:\n{log}")
    new, kept = runtime_inodes(s.dest), runtime_inodes(s.beside("previous"))
    check(not {i for i, _ in new.values()} & {i for i, _ in kept.values()},
          "the new tree shares files with the previous one")
    check(runtime_digest(os.path.join(s.dest, "resources", "runtime")) == head_digest(archives.b),
          "the unpacked runtime is not the archive's")
    os.killpg(watcher.pid, signal.SIGCONT)
    check(watcher.wait(timeout=TIMEOUT) == 0, f"the probation failed:\n{s.log()}")
    stop_program(started_program(s))


def _changed_content(runtime):
    path = os.path.join(runtime, "dist", "server.js")
    text = read(path)
    with open(path, "w") as f:  # the same length, other bytes, in place
        f.write(text[:-2] + "x\n")


def _replaced(runtime):
    path = os.path.join(runtime, "node-runtime")
    shutil.copy2(path, path + ".tmp")  # the same bytes and times, another file
    os.rename(path + ".tmp", path)


# (what was done to the installed runtime, how)
DAMAGES = [
    ("a file's content changed", _changed_content),
    ("a file removed", lambda r: os.remove(os.path.join(r, "dist", "server.js"))),
    ("a file added", lambda r: write(os.path.join(r, "dist", "extra.js"), "x\n")),
    ("a file's mode changed", lambda r: os.chmod(os.path.join(r, "node-runtime"), 0o644)),
    ("a file replaced by a copy", _replaced),
    ("the record of its files gone",
     lambda r: os.remove(os.path.join(os.path.dirname(r), "runtime.files"))),
]


def test_damaged_installed_runtime_is_unpacked_instead_of_reused(s, archives):
    """An installed runtime that is no longer as it was installed is not linked into the new
    version: the new one unpacks its own runtime, which is whole again."""
    for case, damage in DAMAGES:
        if os.path.exists(s.dest):
            shutil.rmtree(os.path.join(s.home, ".local"))
        check(s.run_installer(archives.a, args=()) == 0, f"{case}: install failed:\n{s.log()}")
        damage(os.path.join(s.dest, "resources", "runtime"))
        check(s.run_installer(archives.same, args=()) == 0, f"{case}: update failed:\n{s.log()}")
        log = last_run_log(s)
        check("unpacked the runtime" in log and "reusing the installed runtime" not in log,
              f"{case}: the damaged runtime was reused:\n{log}")
        check(runtime_digest(os.path.join(s.dest, "resources", "runtime")) ==
              head_digest(archives.same), f"{case}: the new runtime is not whole")
        check(s.smoke_test() == os.path.join(s.dest, "resources", "runtime"),
              f"{case}: the program does not start from the installation")


def test_rollback_after_a_reused_runtime_restores_the_whole_previous_version(s, archives):
    """A 1.0.3 that exits at once, with 1.0.2's runtime linked into it, is rolled back: 1.0.2
    is back whole (its runtime's files no longer shared with anything), and starts."""
    check(s.run_installer(archives.a) == 0, f"install failed:\n{s.log()}")
    digest = head_digest(archives.a)
    status = s.run_installer(archives.same_failing, env=s.env(KESTRELBAY_INSTALLER_PROBATION="20"))
    check(status == 1, f"exit status {status}, expected 1:\n{s.log()}")
    check("reusing the installed runtime" in last_run_log(s), f"log:\n{last_run_log(s)}")
    check(s.log().splitlines()[-1].endswith(
        "FAILED: Kestrelbay 1.0.3 could not start; 1.0.2 was restored"),
        f"last log line {s.log().splitlines()[-1]!r}")
    check(s.installed_version() == "1.0.2", f"version {s.installed_version()!r}")
    check(set(s.leftovers()) <= {".kestrelbay.failed-versions", ".kestrelbay.restored"},
          f"left beside the installation: {s.leftovers()}")
    check(all(links == 1 for _, links in runtime_inodes(s.dest).values()),
          "the failed tree's links outlived it")
    check(runtime_digest(os.path.join(s.dest, "resources", "runtime")) == digest,
          "the restored runtime is not whole")
    stop_program(started_program(s))
    check(s.smoke_test() == os.path.join(s.dest, "resources", "runtime"),
          "the restored program does not start from the installation")


# ---------------------------------------------------------------------------------------------
# The release road


def release(args, version, runtime, base, out, *extra):
    command = [os.path.join(ROOT, "tools", "release"), "--version", version,
               "--key", os.path.join(ROOT, "tests", "fixtures", "test-update-key.seed"),
               "--base-url", base, "--runtime-linux", runtime, "--runtime-windows", runtime,
               "--out", out, "--platform", "linux", "--build-root", args.build_root, *extra]
    return subprocess.run(command, capture_output=True, text=True, timeout=1500)


@pytest.mark.road
def test_release_refuses_the_test_key(s, args):
    runtime = os.path.join(s.dir, "runtime")
    make_runtime(runtime, args.fake_server, "1.0.3")
    out = os.path.join(s.dir, "release")
    build_root = os.path.join(s.dir, "builds")
    result = subprocess.run(
        [os.path.join(ROOT, "tools", "release"), "--version", "1.0.3", "--key",
         os.path.join(ROOT, "tests", "fixtures", "test-update-key.seed"), "--base-url",
         "https://releases.example.org/", "--runtime-linux", runtime, "--runtime-windows",
         runtime, "--out", out, "--build-root", build_root, "--first-release"],
        capture_output=True, text=True, timeout=TIMEOUT)
    check(result.returncode != 0, "the test key was accepted")
    check("tests/fixtures/test-update-key.seed" in result.stderr and "--allow-test-key" in
          result.stderr, f"message: {result.stderr!r}")
    check(not os.path.exists(out) and not os.path.exists(build_root),
          "something was made before the refusal")


@pytest.mark.road
def test_signing_key_changes_without_stranding_a_program(s, args):
    """The signing key changes over two releases: 1.0.2 trusts key A (the test key); 1.0.3 is
    signed with A and trusts A and a new key B; 1.0.4 is signed with B and trusts B alone. An
    installed 1.0.2 refuses 1.0.4, takes 1.0.3, and 1.0.3 then takes 1.0.4."""
    server = driver.ReleaseServer()
    try:
        releases = {}
        runtimes = {}
        for version in ("1.0.2", "1.0.3", "1.0.4"):
            runtimes[version] = os.path.join(s.dir, f"runtime-{version}")
            make_runtime(runtimes[version], args.fake_server, version,
                         env_file=os.path.join(s.dir, f"server-env-{version}"),
                         pid_file=os.path.join(s.dir, f"server-pid-{version}"))

        def make(version, *options):
            out = os.path.join(s.dir, f"release-{version}")
            started = time.monotonic()
            result = release(args, version, runtimes[version], server.base, out, *options)
            check(result.returncode == 0,
                  f"tools/release {version} failed:\n{result.stdout}\n{result.stderr}")
            print(f"tools/release --version {version} took {time.monotonic() - started:.1f}s",
                  flush=True)
            releases[version] = out
            return read(os.path.join(out, "updates", "linux-x64", "trusted-keys")).split()

        pub_a = read(os.path.join(ROOT, "tests", "fixtures", "test-update-key.pub")).strip()
        check(make("1.0.2", "--allow-test-key", "--first-release") == [pub_a],
              "1.0.2 does not list key A alone as trusted")
        # The release build made kb-release; key B is made with it, as a release manager would.
        tool = os.path.join(args.build_root, "linux-release", "bin", "kb-release")
        key_b = os.path.join(s.dir, "key-b")
        pub_b = subprocess.run([tool, "keygen", "--out", key_b], capture_output=True, text=True,
                               check=True).stdout.strip()
        trusted = make("1.0.3", "--allow-test-key", "--previous-release", releases["1.0.2"],
                       "--trust-public-key", pub_b)
        check(trusted == [pub_a, pub_b], f"1.0.3 lists as trusted: {trusted}")
        # Signed with B while the installed programs trust only A: refused before anything is
        # built. (The later --key takes the place of the test key.)
        out = os.path.join(s.dir, "release-1.0.4-refused")
        refused = release(args, "1.0.4", runtimes["1.0.4"], server.base, out, "--key", key_b,
                          "--previous-release", releases["1.0.2"])
        check(refused.returncode == 1 and "is not a key the installed linux programs trust" in
              refused.stderr and pub_a in refused.stderr and pub_b in refused.stderr,
              f"tools/release signed with B for programs that trust A: {refused.returncode}\n"
              f"{refused.stderr}")
        check(not os.path.exists(out), "the refused release left a folder")
        trusted = make("1.0.4", "--key", key_b, "--previous-release", releases["1.0.3"])
        check(trusted == [pub_b], f"1.0.4 lists as trusted: {trusted}")

        def endpoint(version):
            path = os.path.join(s.dir, f"server-env-{version}")
            return server_environment(wait_until(lambda: read(path) and path,
                                                 f"the {version} server", timeout=60))

        def status_until(url, token, part, what):
            return wait_until(lambda: (lambda body: part in body and body)(
                control(url, token, "GET", "/status")[1]), what, timeout=60)

        # 1.0.2, offered 1.0.4 (signed with B alone), refuses it and downloads nothing.
        server.folder = releases["1.0.4"]
        installer = os.path.join(releases["1.0.2"], "installers", "Kestrelbay-1.0.2-linux-x64.run")
        env = s.env(KESTRELBAY_PORT=None, KESTRELBAY_UPDATE_FEED_URL=None)
        check(s.run_installer(installer, env=env) == 0, f"install failed:\n{s.log()}")
        write(os.path.join(s.data, "desktop-config.json"), config_text(s.port), 0o600)
        first = subprocess.Popen([s.launcher], env=env, cwd=s.home, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        s.procs.append(first)
        url, token = endpoint("1.0.2")
        body = status_until(url, token, '"state":"error"', "1.0.2 to refuse 1.0.4")
        check('"message":"Update signature invalid"' in body and
              '"currentVersion":"1.0.2"' in body and '"availableVersion":null' in body,
              f"1.0.2 offered 1.0.4: {body}")
        updates = os.path.join(s.data, "updates")
        downloaded = os.listdir(updates) if os.path.isdir(updates) else []
        check(not [n for n in downloaded if "1.0.4" in n],
              f"1.0.2 downloaded something of 1.0.4: {downloaded}")

        # 1.0.2 takes 1.0.3, signed with A; 1.0.3 at its start finds 1.0.4 and takes it.
        for old, new, offered_next in (("1.0.2", "1.0.3", "1.0.4"), ("1.0.3", "1.0.4", None)):
            if old == "1.0.2":
                server.folder = releases["1.0.3"]
                control(url, token, "POST", "/check")
            status_until(url, token, f'"availableVersion":"{new}"', f"{old} to take {new}")
            status, body = control(url, token, "POST", "/install")
            check(status in (200, 202), f"POST /install on {old}: {status} {body}")
            if offered_next:
                server.folder = releases[offered_next]
            url, token = endpoint(new)
            body = status_until(url, token, f'"currentVersion":"{new}"', f"{new} to run")
            check(s.installed_version() == new, f"installed version {s.installed_version()!r}")
            check(s.wait_installer_end().endswith("] done"), f"the installer failed:\n{s.log()}")
        body = status_until(url, token, '"state":"current"', "1.0.4 to find itself up to date")
        stop_program(started_program(s, old_pids=[first.pid]))
        wait_gone([int(read(os.path.join(s.dir, "server-pid-1.0.4")))], "the 1.0.4 server")
    finally:
        server.close()


control = driver.control


def server_environment(path):
    env = dict(line.split("=", 1) for line in read(path).splitlines() if "=" in line)
    return env["KESTRELBAY_DESKTOP_CONTROL_URL"], env["KESTRELBAY_DESKTOP_TOKEN"]


@pytest.mark.road
def test_installed_release_updates_itself_to_the_next(s, args):
    server = driver.ReleaseServer()
    try:
        releases = {}
        for version in ("1.0.2", "1.0.3"):
            runtime = os.path.join(s.dir, f"runtime-{version}")
            make_runtime(runtime, args.fake_server, version,
                         env_file=os.path.join(s.dir, f"server-env-{version}"),
                         pid_file=os.path.join(s.dir, f"server-pid-{version}"))
            out = os.path.join(s.dir, f"release-{version}")
            started = time.monotonic()
            trust = (["--first-release"] if version == "1.0.2" else
                     ["--previous-release", releases["1.0.2"]])
            result = release(args, version, runtime, server.base, out, "--allow-test-key", *trust)
            check(result.returncode == 0,
                  f"tools/release {version} failed:\n{result.stdout}\n{result.stderr}")
            print(f"tools/release --version {version} took {time.monotonic() - started:.1f}s",
                  flush=True)
            releases[version] = out
            # The table: one line per file made, with its size and its full SHA-256.
            for rel in (f"updates/linux-x64/manifest.json",
                        f"installers/Kestrelbay-{version}-linux-x64.run"):
                with open(os.path.join(out, rel), "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                check(re.search(rf"^{re.escape(rel)}\s+\d+\s+{digest}$", result.stdout, re.M),
                      f"no line for {rel} in:\n{result.stdout}")
            manifest = json.loads(read(os.path.join(out, "updates/linux-x64/manifest.json")))
            check(manifest["url"] == f"{server.base}installers/Kestrelbay-{version}-linux-x64.run",
                  f"manifest url {manifest['url']!r}")
        server.folder = releases["1.0.3"]

        # Installed silently, set up as a user would have it, and started.
        installer = os.path.join(releases["1.0.2"], "installers", "Kestrelbay-1.0.2-linux-x64.run")
        env = s.env(KESTRELBAY_PORT=None, KESTRELBAY_UPDATE_FEED_URL=None)
        check(s.run_installer(installer, env=env) == 0, f"install failed:\n{s.log()}")
        write(os.path.join(s.data, "desktop-config.json"), config_text(s.port), 0o600)
        write(s.autostart, autostart_text(s.program), 0o600)
        config_before = read(os.path.join(s.data, "desktop-config.json"))
        old = subprocess.Popen([s.launcher], env=env, cwd=s.home, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        s.procs.append(old)
        wait_until(lambda: os.path.exists(os.path.join(s.data, "updates",
                                                       "Kestrelbay-1.0.3.exe")),
                   "1.0.2 to download 1.0.3")
        url, token = server_environment(wait_until(
            lambda: read(os.path.join(s.dir, "server-env-1.0.2")) and
            os.path.join(s.dir, "server-env-1.0.2"), "the 1.0.2 server"))
        old_server = int(read(os.path.join(s.dir, "server-pid-1.0.2")))
        status, body = control(url, token, "GET", "/status")
        check('"currentVersion":"1.0.2"' in body and '"availableVersion":"1.0.3"' in body,
              f"status before: {body}")
        os.remove(s.ready_file)

        status, body = control(url, token, "POST", "/install")
        check(status in (200, 202), f"POST /install: {status} {body}")
        check(old.wait(timeout=TIMEOUT) == 0, "the 1.0.2 program did not end cleanly")
        new_env = wait_until(lambda: read(os.path.join(s.dir, "server-env-1.0.3")) and
                             os.path.join(s.dir, "server-env-1.0.3"),
                             "the 1.0.3 program and its server to start", timeout=60)
        url, token = server_environment(new_env)
        status, body = control(url, token, "GET", "/status")
        check('"currentVersion":"1.0.3"' in body, f"status after: {body}")
        check(s.installed_version() == "1.0.3", f"version {s.installed_version()!r}")
        check(s.wait_installer_end().endswith("] done"), f"the installer failed:\n{s.log()}")
        check(not alive(old_server), "the 1.0.2 server still runs")
        check(not [p for p, exe in processes() if exe.endswith(" (deleted)") and
                   exe.startswith(s.dir)], "something of 1.0.2 still runs")
        check(read(os.path.join(s.data, "desktop-config.json")) == config_before,
              "desktop-config.json changed")
        check(read(s.autostart) == autostart_text(s.launcher),
              f"the autostart entry does not run the launcher:\n{read(s.autostart)}")
        check(s.leftovers() == [], f"left beside the installation: {s.leftovers()}")
        stop_program(started_program(s, old_pids=[old.pid]))
        new_server = int(read(os.path.join(s.dir, "server-pid-1.0.3")))
        wait_gone([new_server], "the 1.0.3 server to end")
    finally:
        server.close()


# ---- A new version that does not start is rolled back


class RoadReleases:
    """Releases made by tools/release once per run, served on one loopback address: 1.0.2, and
    three 1.0.3s: "fine"; "cannot start", whose node-runtime can't be executed (the launch fails
    and the program, without a desktop, exits with status 1); "never ready", whose server never
    prints its readiness line. The servers record their environment, pid and readiness under
    `records`, by version; a scenario clears them first (clear())."""

    VARIANTS = ("1.0.2", "fine", "cannot start", "never ready")

    def __init__(self, args, work):
        self.args, self.work = args, work
        self.records = os.path.join(work, "records")
        os.makedirs(self.records)
        self.server = driver.ReleaseServer()
        self.made = {}

    def record(self, name, version):
        return os.path.join(self.records, f"{name}-{version}")

    def clear(self):
        for name in os.listdir(self.records):
            os.remove(os.path.join(self.records, name))

    def installer(self, variant):
        """The .run of the variant, made on first use; the release server then serves it."""
        version = "1.0.2" if variant == "1.0.2" else "1.0.3"
        if variant not in self.made:
            if variant != "1.0.2":
                self.installer("1.0.2")
            runtime = os.path.join(self.work, f"runtime-{variant.replace(' ', '-')}")
            settings = {"env_file": self.record("server-env", version),
                        "pid_file": self.record("server-pid", version),
                        "marker_time_file": self.record("server-ready", version)}
            if variant == "never ready":
                settings["ready"] = 0
            make_runtime(runtime, self.args.fake_server, version, **settings)
            if variant == "cannot start":
                write(os.path.join(runtime, "node-runtime"),
                      "#!/nonexistent/interpreter-of-node-runtime\n", 0o755)
            out = os.path.join(self.work, f"release-{variant.replace(' ', '-')}")
            trust = (["--first-release"] if variant == "1.0.2" else
                     ["--previous-release", os.path.dirname(os.path.dirname(self.made["1.0.2"]))])
            started = time.monotonic()
            result = release(self.args, version, runtime, self.server.base, out,
                             "--allow-test-key", "--test-stop-points", *trust)
            check(result.returncode == 0, f"tools/release {version} ({variant}) failed:\n"
                                          f"{result.stdout}\n{result.stderr}")
            print(f"tools/release --version {version} ({variant}) took "
                  f"{time.monotonic() - started:.1f}s", flush=True)
            self.made[variant] = os.path.join(out, "installers",
                                              f"Kestrelbay-{version}-linux-x64.run")
        return self.made[variant]

    def serve(self, variant):
        self.server.folder = os.path.dirname(os.path.dirname(self.installer(variant)))

    def close(self):
        self.server.close()


def road_releases(args):
    if getattr(args, "releases", None) is None:
        args.releases = RoadReleases(args, args.work)
    return args.releases


def road_env(s, probation):
    """The environment a user's session gives the program (the port and the update feed its
    own), with the probation's bound."""
    return s.env(KESTRELBAY_PORT=None, KESTRELBAY_UPDATE_FEED_URL=None,
                 KESTRELBAY_INSTALLER_PROBATION=str(probation))


def install_first(s, r, env):
    """1.0.2 installed silently and set up as a user would have it; returns the data files."""
    check(s.run_installer(r.installer("1.0.2"), env=env) == 0, f"install failed:\n{s.log()}")
    write(os.path.join(s.data, "desktop-config.json"), config_text(s.port), 0o600)
    write(s.autostart, autostart_text(s.program), 0o600)
    return s.data_files()


def hand_over(s, r, variant, env):
    """The installed 1.0.2 started from the launcher finds the variant's 1.0.3 and is asked to
    install it (POST /install); returns once 1.0.2 has ended."""
    r.serve(variant)
    old = subprocess.Popen([s.launcher], env=env, cwd=s.home, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    s.procs.append(old)
    wait_until(lambda: os.path.exists(os.path.join(s.data, "updates", "Kestrelbay-1.0.3.exe")),
               "1.0.2 to download 1.0.3")
    env_file = r.record("server-env", "1.0.2")
    url, token = server_environment(wait_until(lambda: read(env_file) and env_file,
                                               "the 1.0.2 server"))
    status, body = control(url, token, "GET", "/status")
    check('"availableVersion":"1.0.3"' in body, f"status before: {body}")
    r.clear()
    if os.path.exists(s.ready_file):
        os.remove(s.ready_file)
    status, body = control(url, token, "POST", "/install")
    check(status in (200, 202), f"POST /install: {status} {body}")
    check(old.wait(timeout=TIMEOUT) == 0, "the 1.0.2 program did not end cleanly")
    return old


def installer_end(s):
    """The last installer's last line, once it has logged its end; else None."""
    lines = s.log().splitlines()
    starts = [i for i, line in enumerate(lines) if "installer started" in line]
    ends = [line for line in lines[starts[-1]:] if line.endswith("] done") or
            "] FAILED: " in line] if starts else []
    return ends[-1] if ends else None


def running_version(s, r, version, timeout=TIMEOUT):
    """Waits for `version`'s server to be up, and returns the control endpoint's status."""
    env_file = r.record("server-env", version)
    url, token = server_environment(wait_until(lambda: read(env_file) and env_file,
                                               f"the {version} server", timeout=timeout))
    return wait_until(lambda: control(url, token, "GET", "/status")[1],
                      f"the {version} control endpoint")


def check_rolled_back(s, r, what, data_before, config_before):
    """1.0.2 runs again in place of a 1.0.3 that did not start, and the rollback's records say
    so; nothing of 1.0.3 is left, the user's files are as they were."""
    body = running_version(s, r, "1.0.2")
    check('"currentVersion":"1.0.2"' in body, f"{what}: status after: {body}")
    check(s.installed_version() == "1.0.2", f"{what}: version {s.installed_version()!r}")
    check(read(s.beside("failed-versions")) == "1.0.3\n",
          f"{what}: failed versions {read(s.beside('failed-versions'))!r}")
    # The restored program takes the notice once it has told the user (its log line).
    notice = "Kestrelbay 1.0.3 could not start; 1.0.2 was restored"
    wait_until(lambda: read(s.beside("restored")) == "1.0.3\n1.0.2\n" or
               notice in read(os.path.join(s.data, "tray.log")),
               f"{what}: the notice of the rollback")
    check(set(s.leftovers()) <= {".kestrelbay.failed-versions", ".kestrelbay.restored"},
          f"{what}: left beside the installation: {s.leftovers()}")
    for pid_file in (r.record("server-pid", "1.0.3"),):
        if read(pid_file).strip():
            wait_gone([int(read(pid_file))], f"{what}: the 1.0.3 server to end")
    check(not [p for p, exe in processes() if exe.endswith(" (deleted)") and
               exe.startswith(s.dir)], f"{what}: something of 1.0.3 still runs")
    check(read(os.path.join(s.data, "desktop-config.json")) == config_before,
          f"{what}: desktop-config.json changed")
    check(read(s.autostart) == autostart_text(s.launcher),
          f"{what}: the autostart entry:\n{read(s.autostart)}")
    s.check_data_kept(data_before)


# (1.0.3 served, the probation's bound in seconds, the installer's last log line)
HANDOVER_CASES = [
    ("cannot start", 20, "FAILED: Kestrelbay 1.0.3 could not start; 1.0.2 was restored"),
    ("never ready", 3, "FAILED: Kestrelbay 1.0.3 could not start; 1.0.2 was restored"),
    ("fine", 30, "done"),
]


def update_through_the_program(s, args, cases):
    """From 1.0.2, each 1.0.3 is installed through POST /install: one that does not start ends
    with 1.0.2 running again, a fine one with 1.0.3 running and no previous version kept."""
    r = road_releases(args)
    for variant, probation, last in cases:
        what = f"1.0.3 {variant}"
        if os.path.exists(os.path.join(s.home, ".local")):
            shutil.rmtree(os.path.join(s.home, ".local"))
            shutil.rmtree(os.path.join(s.home, ".config"))
        r.clear()
        env = road_env(s, probation)
        data_before = install_first(s, r, env)
        config_before = read(os.path.join(s.data, "desktop-config.json"))
        old = hand_over(s, r, variant, env)
        wait_until(lambda: "Kestrelbay 1.0.3 installer started" in s.log(),
                   f"{what}: the installer to start")
        end = wait_until(lambda: installer_end(s), f"{what}: the installer to end",
                         timeout=probation + TIMEOUT)
        check(end.endswith("] " + last), f"{what}: the installer ended with {end!r}:\n{s.log()}")
        if variant == "fine":
            body = running_version(s, r, "1.0.3")
            check('"currentVersion":"1.0.3"' in body, f"{what}: status after: {body}")
            check(s.installed_version() == "1.0.3", f"{what}: version {s.installed_version()!r}")
            check(s.leftovers() == [], f"{what}: left beside the installation: {s.leftovers()}")
            check("Kestrelbay 1.0.3 started: the previous version is removed" in s.log(),
                  f"{what}: log:\n{s.log()}")
            s.check_data_kept(data_before)
        else:
            check_rolled_back(s, r, what, data_before, config_before)
            failed_version_is_not_offered_again(s, r, args, what)
        stop_program(started_program(s, old_pids=[old.pid]))


def failed_version_is_not_offered_again(s, r, args, what):
    """The restored 1.0.2 checks again: the 1.0.3 that could not start is neither offered nor
    fetched, and a 1.0.4 that the release server offers next is."""
    url, token = server_environment(r.record("server-env", "1.0.2"))
    # The restored program's own first check ends first: a request made during it starts none.
    wait_until(lambda: re.search(r'"state":"(current|ready|error)"',
                                 control(url, token, "GET", "/status")[1]),
               f"{what}: 1.0.2's first check")

    def check_now():
        del r.server.requests[:]
        check(control(url, token, "POST", "/check")[0] == 202, f"{what}: POST /check")
        wait_until(lambda: any(p.endswith("/manifest.json") for p in r.server.requests),
                   f"{what}: the check's feed request")
        return wait_until(lambda: (b := control(url, token, "GET", "/status")[1]) and
                          re.search(r'"state":"(current|ready|error)"', b) and b,
                          f"{what}: the check's end")

    body = check_now()
    check('"state":"current"' in body and '"availableVersion":null' in body,
          f"{what}: 1.0.3 is offered again: {body}")
    check(not [p for p in r.server.requests if p.startswith("/installers/")],
          f"{what}: fetched again: {r.server.requests}")
    # A later release is offered as usual (its "installer" only has to match its digest).
    folder = os.path.join(s.dir, "release-1.0.4")
    installer = os.path.join(folder, "installers", "Kestrelbay-1.0.4-linux-x64.run")
    os.makedirs(os.path.dirname(installer))
    os.makedirs(os.path.join(folder, "updates", "linux-x64"))
    write(installer, "#!/bin/sh\n# the installer of 1.0.4\n", 0o755)
    signed = subprocess.run(
        [os.path.join(args.build_root, "linux-release", "bin", "kb-release"), "sign",
         "--key", os.path.join(ROOT, "tests", "fixtures", "test-update-key.seed"),
         "--version", "1.0.4", "--url",
         r.server.base + "installers/Kestrelbay-1.0.4-linux-x64.run", "--installer", installer],
        capture_output=True, text=True, check=True)
    write(os.path.join(folder, "updates", "linux-x64", "manifest.json"), signed.stdout, 0o644)
    r.server.folder = folder
    body = check_now()
    check('"state":"ready"' in body and '"availableVersion":"1.0.4"' in body,
          f"{what}: 1.0.4 is not offered: {body}")
    shutil.rmtree(folder)


@pytest.mark.road
def test_update_that_does_not_start_is_rolled_back(s, args):
    update_through_the_program(s, args, HANDOVER_CASES[:2])


@pytest.mark.road
def test_update_that_starts_keeps_nothing_of_the_old(s, args):
    update_through_the_program(s, args, HANDOVER_CASES[2:])


# (how the probation is cut short, 1.0.3 served, version that runs after the launcher's start)
CUT_SHORT_CASES = [
    ("the watcher killed", "never ready", "1.0.2"),
    ("everything killed", "never ready", "1.0.2"),
    ("the watcher killed", "fine", "1.0.3"),
    ("everything killed", "fine", "1.0.3"),
]


def cut_short(s, args, cases):
    """The installer of a silent update is killed while it waits for the new version's proof,
    alone or with everything of the installation (the machine off); the next start from the
    launcher finishes the probation, ending with a program that runs: 1.0.2 again in place of a
    1.0.3 that never gets ready, a fine 1.0.3 kept."""
    r = road_releases(args)
    for how, variant, survivor in cases:
        what = f"{how}, 1.0.3 {variant}"
        if os.path.exists(os.path.join(s.home, ".local")):
            shutil.rmtree(os.path.join(s.home, ".local"))
            shutil.rmtree(os.path.join(s.home, ".config"))
        r.clear()
        if os.path.exists(s.ready_file):
            os.remove(s.ready_file)
        data_before = install_first(s, r, road_env(s, 3))
        config_before = read(os.path.join(s.data, "desktop-config.json"))
        # A bound far beyond the test's: only the kill ends this probation.
        watcher = s.run_installer(r.installer(variant), env=road_env(s, 600), stop_at="probation")
        check(read(s.beside("probation")) == "1.0.3\n1.0.2\n",
              f"{what}: probation {read(s.beside('probation'))!r}")
        running_version(s, r, "1.0.3")
        if variant == "fine":
            wait_until(lambda: read(s.beside("proved")) == "1.0.3\n", f"{what}: the proof")
        s.kill_group(watcher)
        if how == "everything killed":
            for pid, _ in processes_under(s.dir):
                os.kill(pid, signal.SIGKILL)
            wait_until(lambda: not processes_under(s.dir), f"{what}: everything to end")
        check(os.path.isdir(s.beside("previous")), f"{what}: 1.0.2 was not kept")
        r.clear()
        if how == "everything killed" and os.path.exists(s.ready_file):
            os.remove(s.ready_file)
        launcher = s.start_program(KESTRELBAY_PORT=None, KESTRELBAY_UPDATE_FEED_URL=None,
                                   KESTRELBAY_INSTALLER_PROBATION="3")
        if survivor == "1.0.2":
            check_rolled_back(s, r, what, data_before, config_before)
            check(launcher.wait(timeout=TIMEOUT) == 1, f"{what}: the launcher's watcher did not "
                                                       f"end as a rollback:\n{s.log()}")
        else:
            wait_until(lambda: s.leftovers() == [], f"{what}: the probation to end")
            check(s.installed_version() == "1.0.3", f"{what}: version {s.installed_version()!r}")
            check(s.log().count("Kestrelbay 1.0.3 started: the previous version is removed") == 1,
                  f"{what}: log:\n{s.log()}")
            if how == "everything killed":
                body = running_version(s, r, "1.0.3")
                check('"currentVersion":"1.0.3"' in body, f"{what}: status after: {body}")
            s.check_data_kept(data_before)
        stop_program(started_program(s))


@pytest.mark.road
def test_probation_cut_short_puts_back_a_version_that_never_gets_ready(s, args):
    cut_short(s, args, CUT_SHORT_CASES[:2])


@pytest.mark.road
def test_probation_cut_short_keeps_a_version_that_started(s, args):
    cut_short(s, args, CUT_SHORT_CASES[2:])
