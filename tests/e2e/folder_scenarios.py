"""Scenarios of the folders the program trusts (Linux): a data directory or runtime folder that
another user could change is refused, and a symbolic link planted in the data directory leads
nothing elsewhere. Windows keeps its per-user folders' access lists and is skipped."""
import os

from ..driver import check, expect_status_lines, failure_lines, only_on, read, wait_until

OTHER_USER = 12345  # a user of nobody's, made the owner where the runner may (root)


linux_only = only_on("linux", "Windows folders are protected by their access lists")


@linux_only
def test_planted_log_link_is_not_followed(s):
    # Someone put tray.log in the data directory as a link to a file of the user's own: the
    # server's output must not be appended to that file.
    os.makedirs(s.data_dir, mode=0o700)
    victim = os.path.join(s.dir, "victim.txt")
    with open(victim, "w") as f:
        f.write("the user's own file\n")
    os.symlink(victim, os.path.join(s.data_dir, "tray.log"))
    s.make_runtime(before="server output for the log\\n")
    proc = s.start()
    s.wait_ready()
    expect_status_lines(s, proc, f"Kestrelbay running on port {s.port}")
    s.target.request_close(proc)
    check(s.finish(proc) == 0, "the program did not end with status 0")
    check(read(victim) == "the user's own file\n", f"the linked file changed: {read(victim)!r}")
    check(os.path.islink(os.path.join(s.data_dir, "tray.log")), "the link was replaced")


@linux_only
def test_data_directory_others_can_change_is_refused(s):
    s.make_runtime()
    os.makedirs(s.data_dir)
    cases = [(0o777, f"{s.data_dir} can be written by its group or by others (mode 0777)")]
    if os.geteuid() == 0:
        cases.append((0o700, f"{s.data_dir} belongs to another user (uid {OTHER_USER})"))
    for mode, reason in cases:
        os.chmod(s.data_dir, mode)
        if mode == 0o700:
            os.chown(s.data_dir, OTHER_USER, -1)
        expected = f"the data directory {s.data_dir} can be changed by other users: {reason}"
        # Without XDG_RUNTIME_DIR the lock would lie in the data directory itself.
        tray = s.start(XDG_RUNTIME_DIR=None)
        check(s.finish(tray) == 1, f"tray mode ended with status {tray.returncode}")
        err = s.stderr(tray)
        check(f"Kestrelbay could not start\n{expected}\n" in err, f"stderr: {err!r}")
        smoke = s.start(["--smoke-test"], XDG_RUNTIME_DIR=None)
        check(s.finish(smoke) == 1, f"the smoke test ended with status {smoke.returncode}")
        check(s.stderr(smoke) == f"server did not start: {expected}\n",
              f"smoke test stderr: {s.stderr(smoke)!r}")
        check(os.listdir(s.data_dir) == [], f"written into it: {os.listdir(s.data_dir)}")
        check(not os.path.exists(s.ready_file), "the tray got ready")
        check(not s.target.processes_matching(s.tag), "the server was started")


@linux_only
def test_runtime_folder_others_can_change_is_refused(s):
    pid_file = os.path.join(s.dir, "server.pid")
    s.make_runtime(pid_file=pid_file)
    for name, mode in (("", 0o777), ("dist/server.js", 0o666), ("node-runtime", 0o775)):
        path = os.path.join(s.runtime, name) if name else s.runtime
        old = os.stat(path).st_mode & 0o7777
        os.chmod(path, mode)
        for f in (s.ready_file, os.path.join(s.data_dir, "tray.log")):
            if os.path.exists(f):
                os.remove(f)
        proc = s.start()
        check(s.finish(proc) == 1, f"{name or 'the folder'}: status {proc.returncode}")
        os.chmod(path, old)
        expected = (f"runtime folder {s.runtime} can be changed by other users: {path} can be "
                    f"written by its group or by others (mode {mode:04o})")
        check(failure_lines(s.log()) == [expected], f"tray.log: {s.log()!r}")
        check(expected in s.stderr(proc), f"the dialog's text is missing: {s.stderr(proc)!r}")
        check(not os.path.exists(pid_file), "the server ran")
    # Put right, the same folder runs.
    proc = s.start()
    s.wait_ready()
    wait_until(lambda: read(pid_file), "the server to start")
    s.target.request_close(proc)
    check(s.finish(proc) == 0, "the program did not end with status 0")
