"""The parts the scripts share (tools/lib): the installation of missing Debian packages, as each
tool asks for it, and the virtual display of the Windows runs.

The package tests put stand-ins for dpkg-query, apt-get and sudo first on PATH: dpkg-query
lists the packages named in a file as installed, apt-get records each call and refuses to
install, so that every tool stops right after asking and nothing is installed or built.
"""
import os
import shutil
import signal
import subprocess
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIB = os.path.join(ROOT, "tools", "lib")
TEST_SEED = os.path.join(ROOT, "tests", "fixtures", "test-update-key.seed")

STAND_INS = {
    "dpkg-query": """#!/bin/sh
# dpkg-query -W -f=FORMAT PACKAGE: installed when the package is listed in $STUB_INSTALLED.
for last; do :; done
if grep -qx -- "$last" "$STUB_INSTALLED"; then
  printf 'install ok installed\\n'
else
  echo "dpkg-query: no packages found matching $last" >&2
  exit 1
fi
""",
    "apt-get": """#!/bin/sh
echo "$DEBIAN_FRONTEND $*" >>"$STUB_APT_LOG"
[ "$1" = update ] && exit 0
echo "E: the stand-in apt-get installs nothing"
exit 100
""",
    "sudo": """#!/bin/sh
exec "$@"
""",
}


@pytest.fixture
def apt(tmp_path):
    """A PATH with the stand-ins, the file of installed packages and apt-get's record."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in STAND_INS.items():
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    installed = tmp_path / "installed"
    installed.write_text("")
    log = tmp_path / "apt-log"

    class Apt:
        path = tmp_path
        env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}",
                   STUB_INSTALLED=str(installed), STUB_APT_LOG=str(log))

        @staticmethod
        def set_installed(packages):
            installed.write_text("".join(p + "\n" for p in packages))

        @staticmethod
        def calls():
            return log.read_text().splitlines() if log.exists() else []

    return Apt


def group(name):
    out = subprocess.run(["bash", "-c", f'source "{LIB}/packages.sh" && kb_package_group {name}'],
                         capture_output=True, text=True, check=True)
    return out.stdout.split()


def release_command(tmp_path):
    runtime = tmp_path / "runtime"
    (runtime / "dist").mkdir(parents=True)
    (runtime / "dist" / "server.js").write_text("")
    (runtime / "node-runtime").write_text("#!/bin/sh\n")
    (runtime / "node-runtime").chmod(0o755)
    return [os.path.join(ROOT, "tools", "release"), "--version", "1.0.3", "--key", TEST_SEED,
            "--allow-test-key", "--base-url", "http://127.0.0.1:9/", "--platform", "linux",
            "--runtime-linux", str(runtime), "--first-release", "--out", str(tmp_path / "out"),
            "--build-root", str(tmp_path / "builds")]


# Each tool, and what it must ask for on a machine that has nothing: the groups and packages.
TOOLS = [
    ("tools/test linux", lambda t: [os.path.join(ROOT, "tools", "test"), "linux"],
     ["@build", "@test-build", "@linux-build", "xfce4-panel", "xvfb", "dbus", "pigz"]),
    ("tools/test windows", lambda t: [os.path.join(ROOT, "tools", "test"), "windows"],
     ["@build", "@test-build", "@windows-build", "@wine", "nsis", "osslsigncode"]),
    ("tools/run", lambda t: [os.path.join(ROOT, "tools", "run"), "--smoke-test"],
     ["@build", "@test-build", "@linux-build", "nodejs"]),
    ("tools/run --windows", lambda t: [os.path.join(ROOT, "tools", "run"), "--windows"],
     ["@build", "@test-build", "@linux-build", "@windows-build", "@wine", "nodejs"]),
    ("tools/fuzz", lambda t: [os.path.join(ROOT, "tools", "fuzz"), "--all", "--seconds", "1"],
     ["@build", "@linux-build", "clang-14", "libclang-rt-14-dev"]),
    # The release tool comes from the Linux release build, which needs sd-bus and libpng.
    ("tools/release", release_command,
     ["@build", "@linux-build", "tar", "gzip", "pigz", "python3", "openssl"]),
]


@pytest.mark.parametrize("name,command,expected", TOOLS, ids=[t[0] for t in TOOLS])
def test_tool_asks_once_for_what_is_missing_and_stops_when_it_cannot_be_installed(
        apt, name, command, expected):
    apt.set_installed(["cmake", "nodejs"])
    done = subprocess.run(command(apt.path), env=apt.env, cwd=apt.path, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=120)
    assert done.returncode != 0, f"{name} went on without its packages:\n{done.stderr}"
    calls = apt.calls()
    assert calls[0] == "noninteractive update -qq", calls
    assert len(calls) == 2 and calls[1].startswith(
        "noninteractive install -y -qq --no-install-recommends "), calls
    asked = calls[1].split()[5:]
    assert len(asked) == len(set(asked)), f"{name} asked for a package twice: {asked}"
    wanted = [p for item in expected for p in (group(item[1:]) if item[0] == "@" else [item])]
    assert set(wanted) - {"cmake", "nodejs"} <= set(asked), f"{name} asked for {asked}"
    assert "cmake" not in asked and "nodejs" not in asked, f"{name} asked again for {asked}"
    assert "E: the stand-in apt-get installs nothing" in done.stderr, done.stderr
    assert f"apt-get install {' '.join(asked)} failed" in done.stderr, done.stderr
    assert not os.path.exists(apt.path / "out") and not os.path.exists(apt.path / "builds")


def test_nothing_is_installed_when_nothing_is_missing(apt):
    packages = group("build") + group("wine")
    apt.set_installed(packages)
    done = subprocess.run([os.path.join(LIB, "install-packages"), "a-tool", "@build", "@wine",
                           "wine"], env=apt.env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert apt.calls() == []


@pytest.mark.parametrize("items,message", [
    (["@no-such-group"], "a-tool: no package group named no-such-group"),
    ([], "usage: tools/lib/install-packages WHO ITEM..."),
])
def test_install_packages_refuses_what_it_does_not_know(apt, items, message):
    args = ["a-tool", *items] if items else []
    done = subprocess.run([os.path.join(LIB, "install-packages"), *args], env=apt.env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode != 0 and message in done.stderr, done.stderr
    assert apt.calls() == []


def test_without_dpkg_it_names_the_packages_and_goes_on(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("bash", "dirname"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    done = subprocess.run([os.path.join(LIB, "install-packages"), "a-tool", "@wine", "wine"],
                          env=dict(os.environ, PATH=str(bin_dir)), capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ("a-tool: not a Debian system: make sure these are installed: "
                           "wine wine64 xvfb\n")


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


@pytest.mark.skipif(shutil.which("Xvfb") is None or shutil.which("xdpyinfo") is None,
                    reason="needs Xvfb and xdpyinfo")
def test_a_virtual_display_answers_until_its_owner_ends_it():
    script = f"""
        source "{LIB}/wine.sh"
        kb_start_display 800x600 || exit 1
        echo "$DISPLAY $kb_display_pid"
        xdpyinfo | grep dimensions
        kb_stop_display
        echo "stopped [$kb_display_pid]"
    """
    done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    first, dimensions, stopped = done.stdout.splitlines()
    display, pid = first.split()
    assert display.startswith(":") and display[1:].isdigit(), first
    assert "800x600 pixels" in dimensions
    assert stopped == "stopped []"
    assert not alive(int(pid)), f"Xvfb {pid} outlived kb_stop_display"


@pytest.mark.skipif(shutil.which("Xvfb") is None, reason="needs Xvfb")
@pytest.mark.parametrize("status", [0, 3])
def test_a_command_with_a_display_of_its_own(status):
    """wine-desktop with-display gives the command's status, and its display ends with it,
    also when the command is ended by a signal."""
    done = subprocess.run(
        [os.path.join(LIB, "wine-desktop"), "with-display", "640x480", "bash", "-c",
         f'echo "$DISPLAY $KB_VIRTUAL_DISPLAY"; pgrep -P $PPID -x Xvfb; exit {status}'],
        capture_output=True, text=True, timeout=60)
    assert done.returncode == status, done.stderr
    names, pid = done.stdout.split("\n")[:2]
    display, virtual = names.split()
    assert display == virtual and display.startswith(":"), names
    deadline = time.monotonic() + 5
    while alive(int(pid)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not alive(int(pid)), f"Xvfb {pid} outlived the command"


@pytest.mark.skipif(shutil.which("Xvfb") is None, reason="needs Xvfb")
def test_a_display_of_its_own_ends_when_the_wrapper_is_interrupted():
    # The line comes from a builtin once pgrep has ended: a shell that gets Ctrl+C while it
    # waits for a child that then ends by itself goes on, as a shell does.
    proc = subprocess.Popen([os.path.join(LIB, "wine-desktop"), "with-display", "640x480", "bash",
                             "-c", 'x=$(pgrep -P $PPID -x Xvfb); echo "$x"; exec sleep 60'],
                            stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        pid = int(proc.stdout.readline())
        os.killpg(proc.pid, signal.SIGINT)
        proc.wait(timeout=20)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    deadline = time.monotonic() + 5
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not alive(pid), f"Xvfb {pid} outlived the interrupted command"
