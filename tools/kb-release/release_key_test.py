#!/usr/bin/env python3
"""tools/release and the key the installed programs trust: a key file whose public key is not the
one they trust is refused before anything is built, and so are unreadable keys and trust lists;
the right key gets past the check (each accepted case then stops at the missing runtime, so that
nothing is built here; the release road tests make whole releases).

    release_key_test.py --kb-release PATH --work DIR
"""
import argparse
import base64
import os
import shutil
import subprocess
import sys
import time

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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kb-release", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    def keygen(name):
        path = os.path.join(work, name)
        done = subprocess.run([args.kb_release, "keygen", "--out", path], capture_output=True,
                              text=True, check=True)
        shown = subprocess.run([args.kb_release, "public-key", "--key", path],
                               capture_output=True, text=True, check=True)
        assert shown.stdout == done.stdout, (shown.stdout, done.stdout)
        return path, done.stdout.strip()

    key_a, pub_a = keygen("a.key")
    key_b, pub_b = keygen("b.key")
    with open(os.path.join(ROOT, "tests", "fixtures", "test-update-key.pub")) as f:
        test_pub = f.read().strip()
    respelled_key = os.path.join(work, "respelled.key")
    with open(key_a) as f, open(respelled_key, "w") as out:
        out.write(other_spelling(f.read().strip()) + "\n")
    os.chmod(respelled_key, 0o600)

    def previous_release(name, text, tag="linux-x64"):
        folder = os.path.join(work, name)
        os.makedirs(os.path.join(folder, "updates", tag))
        with open(os.path.join(folder, "updates", tag, "trusted-keys"), "w") as f:
            f.write(text)
        return folder

    trusts_a = previous_release("trusts-a", pub_a + "\n")
    trusts_b = previous_release("trusts-b", pub_b + "\n")
    trusts_both = previous_release("trusts-both", f"{pub_b}\n\n{pub_a}\n")
    damaged = previous_release("damaged", other_spelling(pub_a) + "\n")
    bare = os.path.join(work, "bare")
    os.makedirs(bare)

    # name, key file, options, exit status, parts of the message
    cases = [
        ("another key expected", key_a, ["--expect-public-key", pub_b], 1,
         [NOT_TRUSTED, pub_a, pub_b, "--expect-public-key"]),
        ("one of the expected keys", key_a,
         ["--expect-public-key", pub_b, "--expect-public-key", pub_a], 1, [NO_RUNTIME]),
        ("the previous release trusts another key", key_a, ["--previous-release", trusts_b], 1,
         [NOT_TRUSTED, pub_a, pub_b, os.path.join(trusts_b, "updates", "linux-x64")]),
        ("the previous release trusts this key", key_a, ["--previous-release", trusts_a], 1,
         [NO_RUNTIME]),
        ("the previous release trusts it among others", key_a,
         ["--previous-release", trusts_both], 1, [NO_RUNTIME]),
        ("the previous release has no trust list", key_a, ["--previous-release", bare], 1,
         ["has no updates/linux-x64/trusted-keys", "--expect-public-key"]),
        ("the previous release is not there", key_a,
         ["--previous-release", os.path.join(work, "missing")], 1, ["no such folder"]),
        ("the previous release's list spells a key otherwise", key_a,
         ["--previous-release", damaged], 1, ["is damaged"]),
        ("the previous release has no programs of the platform", key_a,
         ["--previous-release", trusts_a, "--platform", "windows", "--runtime-windows", work], 1,
         ["has no updates/win32-x64/trusted-keys"]),
        ("an expected key spelled otherwise", key_a,
         ["--expect-public-key", other_spelling(pub_a)], 2, ["is not the standard base64"]),
        ("a key file spelled otherwise", respelled_key, ["--expect-public-key", pub_a], 1,
         ["is not a release signing key"]),
        ("no word on the installed programs", key_a, [], 2, ["--first-release"]),
        ("two words on them", key_a, ["--first-release", "--expect-public-key", pub_a], 2,
         ["in one way"]),
        ("a first release", key_a, ["--first-release"], 1, [NO_RUNTIME]),
        # A change of signing key: the new key is trusted only once a release has added it.
        ("the new key before a release added it", key_b, ["--previous-release", trusts_a], 1,
         [NOT_TRUSTED, pub_b, pub_a, "--trust-public-key"]),
        ("the new key once a release added it", key_b, ["--previous-release", trusts_both], 1,
         [NO_RUNTIME]),
        ("the old key adding the new one", key_a,
         ["--previous-release", trusts_a, "--trust-public-key", pub_b], 1, [NO_RUNTIME]),
        ("a key to add spelled otherwise", key_a,
         ["--first-release", "--trust-public-key", other_spelling(pub_b)], 2,
         ["--trust-public-key", "is not the standard base64"]),
        ("the test key to add", key_a, ["--first-release", "--trust-public-key", test_pub], 1,
         ["is the repository's test key", "--allow-test-key"]),
        ("the test key to add, allowed", key_a,
         ["--first-release", "--trust-public-key", test_pub, "--allow-test-key"], 1,
         [NO_RUNTIME]),
    ]
    failures = []
    slowest = 0.0
    for name, key, options, status, parts in cases:
        out = os.path.join(work, "out")
        build_root = os.path.join(work, "builds")
        command = [RELEASE, "--version", "1.0.3", "--key", key, "--base-url",
                   "https://releases.example.org/", "--out", out, "--build-root", build_root]
        if "--platform" not in options:
            command += ["--platform", "linux", "--runtime-linux", os.path.join(work, "nowhere")]
        started = time.monotonic()
        done = subprocess.run(command + options, capture_output=True, text=True, timeout=120)
        slowest = max(slowest, time.monotonic() - started)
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
        if problems:
            failures.append(f"{name}: {'; '.join(problems)}\n{done.stderr}")
    print(f"{len(cases)} cases, the slowest answered in {slowest:.2f}s")
    for failure in failures:
        print(f"FAILED {failure}", file=sys.stderr)
    shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
