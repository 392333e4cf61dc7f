"""tools/release and the key the installed programs trust: a key file whose public key is not the
one they trust is refused before anything is built, and so are unreadable keys and trust lists;
the right key gets past the check (each accepted case then stops at the missing runtime, so that
nothing is built here; the release road tests make whole releases).

    python3 -m pytest tests/release --kb-release PATH [-k CASE]
"""
import base64
import os
import shutil
import subprocess
from types import SimpleNamespace

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RELEASE = os.path.join(ROOT, "tools", "release")
ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
NOT_TRUSTED = "is not a key the installed"
NO_RUNTIME = "has no node-runtime"


def other_spelling(text):
    """The same bytes with an unused bit of the last character before "=" set."""
    at = len(text.rstrip("=")) - 1
    spelled = text[:at] + ALPHABET[ALPHABET.index(text[at]) | 1] + text[at + 1:]
    assert spelled != text and base64.b64decode(spelled) == base64.b64decode(text)
    return spelled


@pytest.fixture(scope="module")
def k(build, work):
    """Two release keys (a, b), a copy of a spelled otherwise, the repository's test key, and
    previous releases whose trust lists name them."""
    kb_release = build.need("kb_release")
    work = os.path.join(work, "trusted-key")
    os.makedirs(work)

    def keygen(name):
        path = os.path.join(work, name)
        done = subprocess.run([kb_release, "keygen", "--out", path], capture_output=True,
                              text=True, check=True)
        shown = subprocess.run([kb_release, "public-key", "--key", path],
                               capture_output=True, text=True, check=True)
        assert shown.stdout == done.stdout, (shown.stdout, done.stdout)
        return path, done.stdout.strip()

    k = SimpleNamespace(work=work)
    k.key_a, k.pub_a = keygen("a.key")
    k.key_b, k.pub_b = keygen("b.key")
    with open(os.path.join(ROOT, "tests", "fixtures", "test-update-key.pub")) as f:
        k.test_pub = f.read().strip()
    k.respelled_key = os.path.join(work, "respelled.key")
    with open(k.key_a) as f, open(k.respelled_key, "w") as out:
        out.write(other_spelling(f.read().strip()) + "\n")
    os.chmod(k.respelled_key, 0o600)

    def previous_release(name, text, tag="linux-x64"):
        folder = os.path.join(work, name)
        os.makedirs(os.path.join(folder, "updates", tag))
        with open(os.path.join(folder, "updates", tag, "trusted-keys"), "w") as f:
            f.write(text)
        return folder

    k.trusts_a = previous_release("trusts-a", k.pub_a + "\n")
    k.trusts_b = previous_release("trusts-b", k.pub_b + "\n")
    k.trusts_both = previous_release("trusts-both", f"{k.pub_b}\n\n{k.pub_a}\n")
    k.damaged = previous_release("damaged", other_spelling(k.pub_a) + "\n")
    k.bare = os.path.join(work, "bare")
    os.makedirs(k.bare)
    return k


# name: (key file, options, exit status, parts of the message), of the keys above
CASES = {
    "another key expected": lambda k: (
        k.key_a, ["--expect-public-key", k.pub_b], 1,
        [NOT_TRUSTED, k.pub_a, k.pub_b, "--expect-public-key"]),
    "one of the expected keys": lambda k: (
        k.key_a, ["--expect-public-key", k.pub_b, "--expect-public-key", k.pub_a], 1,
        [NO_RUNTIME]),
    "the previous release trusts another key": lambda k: (
        k.key_a, ["--previous-release", k.trusts_b], 1,
        [NOT_TRUSTED, k.pub_a, k.pub_b, os.path.join(k.trusts_b, "updates", "linux-x64")]),
    "the previous release trusts this key": lambda k: (
        k.key_a, ["--previous-release", k.trusts_a], 1, [NO_RUNTIME]),
    "the previous release trusts it among others": lambda k: (
        k.key_a, ["--previous-release", k.trusts_both], 1, [NO_RUNTIME]),
    "the previous release has no trust list": lambda k: (
        k.key_a, ["--previous-release", k.bare], 1,
        ["has no updates/linux-x64/trusted-keys", "--expect-public-key"]),
    "the previous release is not there": lambda k: (
        k.key_a, ["--previous-release", os.path.join(k.work, "missing")], 1,
        ["no such folder"]),
    "the previous release's list spells a key otherwise": lambda k: (
        k.key_a, ["--previous-release", k.damaged], 1, ["is damaged"]),
    "the previous release has no programs of the platform": lambda k: (
        k.key_a, ["--previous-release", k.trusts_a, "--platform", "windows",
                  "--runtime-windows", k.work], 1,
        ["has no updates/win32-x64/trusted-keys"]),
    "an expected key spelled otherwise": lambda k: (
        k.key_a, ["--expect-public-key", other_spelling(k.pub_a)], 2,
        ["is not the standard base64"]),
    "a key file spelled otherwise": lambda k: (
        k.respelled_key, ["--expect-public-key", k.pub_a], 1, ["is not a release signing key"]),
    "no word on the installed programs": lambda k: (k.key_a, [], 2, ["--first-release"]),
    "two words on them": lambda k: (
        k.key_a, ["--first-release", "--expect-public-key", k.pub_a], 2, ["in one way"]),
    "a first release": lambda k: (k.key_a, ["--first-release"], 1, [NO_RUNTIME]),
    # A change of signing key: the new key is trusted only once a release has added it.
    "the new key before a release added it": lambda k: (
        k.key_b, ["--previous-release", k.trusts_a], 1,
        [NOT_TRUSTED, k.pub_b, k.pub_a, "--trust-public-key"]),
    "the new key once a release added it": lambda k: (
        k.key_b, ["--previous-release", k.trusts_both], 1, [NO_RUNTIME]),
    "the old key adding the new one": lambda k: (
        k.key_a, ["--previous-release", k.trusts_a, "--trust-public-key", k.pub_b], 1,
        [NO_RUNTIME]),
    "a key to add spelled otherwise": lambda k: (
        k.key_a, ["--first-release", "--trust-public-key", other_spelling(k.pub_b)], 2,
        ["--trust-public-key", "is not the standard base64"]),
    "the test key to add": lambda k: (
        k.key_a, ["--first-release", "--trust-public-key", k.test_pub], 1,
        ["is the repository's test key", "--allow-test-key"]),
    "the test key to add, allowed": lambda k: (
        k.key_a, ["--first-release", "--trust-public-key", k.test_pub, "--allow-test-key"], 1,
        [NO_RUNTIME]),
}


@pytest.mark.parametrize("name", list(CASES))
def test_release_checks_the_key_the_installed_programs_trust(k, name):
    key, options, status, parts = CASES[name](k)
    out = os.path.join(k.work, "out")
    build_root = os.path.join(k.work, "builds")
    command = [RELEASE, "--version", "1.0.3", "--key", key, "--base-url",
               "https://releases.example.org/", "--out", out, "--build-root", build_root]
    if "--platform" not in options:
        command += ["--platform", "linux", "--runtime-linux", os.path.join(k.work, "nowhere")]
    done = subprocess.run(command + options, capture_output=True, text=True, timeout=120)
    problems = []
    if done.returncode != status:
        problems.append(f"exit status {done.returncode}, expected {status}")
    problems += [f"no {part!r} in the message" for part in parts if part not in done.stderr]
    if NOT_TRUSTED in done.stderr and NOT_TRUSTED not in parts:
        problems.append("refused as a key the programs do not trust")
    if os.path.exists(out) or os.path.exists(build_root):
        problems.append("something was made")
        shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(build_root, ignore_errors=True)
    assert not problems, f"{name}: {'; '.join(problems)}\n{done.stderr}"
