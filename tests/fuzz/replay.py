#!/usr/bin/env python3
"""Replays a fuzz target's committed corpus once (no fuzzing) and writes one JUnit case per file.

  replay.py --name NAME --junit OUT.xml TARGET CORPUS_DIR

libFuzzer runs each file given as an argument once. A file that crashes, hangs (over 2 seconds),
leaks or draws a sanitizer report fails its case; the files after it are run again without it.
Exits non-zero when any case failed or the corpus is empty.
"""
import argparse
import os
import subprocess
import sys
import time
import xml.etree.ElementTree as ET


def run(target, files):
    """Runs the target over the files: (names that ran clean, the failing name or None, output)."""
    proc = subprocess.run([target, "-timeout=2", "-rss_limit_mb=2048", *files],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    output = proc.stdout.decode("utf-8", "replace")
    done, current = [], None
    for line in output.splitlines():
        if line.startswith("Running: "):
            current = line[len("Running: "):]
        elif line.startswith("Executed ") and current is not None:
            done.append(current)
            current = None
    if proc.returncode == 0:
        return done, None, output
    # The file that was running when the target stopped; the first not done if none was named.
    failed = current or next((f for f in files if f not in done), files[0])
    return done, failed, output


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--junit", required=True)
    parser.add_argument("target")
    parser.add_argument("corpus")
    args = parser.parse_args()

    files = sorted(os.path.join(args.corpus, f) for f in os.listdir(args.corpus)
                   if os.path.isfile(os.path.join(args.corpus, f)))
    suite = ET.Element("testsuite", name=f"fuzz-{args.name}")
    failures = 0
    started = time.monotonic()
    remaining = files
    while remaining:
        done, failed, output = run(args.target, remaining)
        for f in done:
            ET.SubElement(suite, "testcase", classname=f"fuzz.{args.name}", name=os.path.basename(f))
        if failed is None:
            break
        failures += 1
        case = ET.SubElement(suite, "testcase", classname=f"fuzz.{args.name}",
                             name=os.path.basename(failed))
        ET.SubElement(case, "failure", message="the target failed on this input").text = output[-8000:]
        print(f"{args.name}: FAILED on {failed}\n{output[-4000:]}", file=sys.stderr)
        remaining = [f for f in remaining if f not in done and f != failed]
    suite.set("tests", str(len(suite)))
    suite.set("failures", str(failures))
    suite.set("time", f"{time.monotonic() - started:.3f}")
    os.makedirs(os.path.dirname(args.junit), exist_ok=True)
    ET.ElementTree(suite).write(args.junit, encoding="utf-8", xml_declaration=True)
    print(f"{args.name}: {len(files) - failures} of {len(files)} corpus files ran clean")
    if not files:
        print(f"{args.name}: the corpus {args.corpus} is empty", file=sys.stderr)
    return 1 if failures or not files else 0


if __name__ == "__main__":
    sys.exit(main())
